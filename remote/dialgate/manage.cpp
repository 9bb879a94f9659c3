// The management thread: runs every line's dialog state machine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "authclient/binding.h"
#include "platform/eventtext/eventtext.h"
#include "remote/dialgate/settings.h"
#include "remote/dialgate/texts.h"
#include "remote/dialgate/userdata.h"

namespace dialgate {

namespace {

constexpr char kModule[] = "RASMGMT";
constexpr uint32_t kCategory = 3;

// Used only for traces; a state not listed shows as "Unknown".
const char* StateName(uint32_t s) {
  switch (s) {
    case kStart: return "Start";
    case kInit: return "Init";
    case kInitWait: return "Init_Wait";
    case kInitDone: return "Init_Done";
    case kCheck: return "Check";
    case kCheckWait: return "Check_Wait";
    case kCheckDone: return "Check_Done";
    case kNext: return "Next";
    case kNextWait: return "Next_Wait";
    case kNexDone: return "Nex_Done";
    case kPin: return "Pin";
    case kPinWait: return "Pin_Wait";
    case kPinDone: return "Pin_Done";
    case kClose: return "Close";
    case kCloseWait: return "Close_Wait";
    case kCloseDone: return "Close_Done";
    case kAuthDone: return "Auth_Done";
    case kDomainSkip: return "Domain_Skip";
    case kUserIOPrompt: return "User_IO_Prompt";
    case kUserIOReading: return "User_IO_Reading";
    case kUserIOMessage: return "User_IO_Message";
    case kIOAborted: return "IO_Aborted";
    case kUserIODone: return "User_IO_Done";
    case kUserIOTimeout: return "User_IO_Timeout";
  }
  return "Unknown";
}

const char* LogName(const UserData* u) { return u->nameToLog; }

// Records whose account was not resolved log with QV_SID_UNSET instead of a null SID.
QVSID LogSid(const UserData* u) { return u->userSid ? u->userSid : QV_SID_UNSET; }

// Denial routine: by the authentication status.
void Deny(UserData* u) {
  switch (u->authStatus) {
    case 1:
    case 4:
    case 24:
      StartMessage(u, ACCESS_DENIED, text::kAccessDenied);
      break;
    case 21:
    case 22:
    case 101:
      StartMessage(u, ACCESS_DENIED_FINAL, text::kAccessDenied);
      break;
    default:
      // The text is copied into the record because StartMessage keeps only the pointer, so the
      // text must outlive this call.
      std::snprintf(u->message, sizeof u->message, "%s", text::kServerNotResponding);
      SetResult(u, SECURITYMSG_FAILURE, ERROR_AUTHENTICATION_FAILURE);
      StartMessage(u, SERVER_NOT_RESPONDING, u->message);
      break;
  }
}

// After an asynchronous request: one that did not start is logged and
// denied (the denial's message takes the record back from the Wait state).
void Started(UserData* u, int rc) {
  // A pending request is left to KelCallback; the Wait state already stored is what the callback
  // turns into the Done state.
  if (rc == ACM_REQUEST_PENDING) return;
  LogImmediate(u, 0xC00007D6);
  Deny(u);
}

void DoInit(UserData* u) {
  // Stored before the call so that a callback arriving before KelInit returns still finds
  // kInitWait and maps it to kInitDone.
  u->state.store(kInitWait);
  if (KelInit(&u->authHandle, u, KelCallback) == ACM_REQUEST_PENDING) {
    // handleOpen is set only for a pending init; DoClose and Free rely on it to decide whether a
    // close is needed.
    u->handleOpen = true;
    return;
  }
  Deny(u);
}

// The caller's IPv4 address on a TCP line, which the host names
// "tcp:ADDRESS:PORT"; 0 for any other line.
uint32_t PeerAddress(HPORT port) {
  RAS_SECURITY_INFO info{};
  if (!Proc().host.getInfo || Proc().host.getInfo(port, &info) != 0) return 0;
  // Forces a terminator so the string_view stops inside the array even when the host filled it
  // completely.
  info.DeviceName[sizeof info.DeviceName - 1] = '\0';
  std::string_view device(info.DeviceName);
  if (device.substr(0, 4) != "tcp:") return 0;
  device.remove_prefix(4);
  const size_t colon = device.rfind(':');
  if (colon == std::string_view::npos) return 0;
  return kel::ClientAddressFromText(std::string(device.substr(0, colon)).c_str());
}

void DoCheck(UserData* u) {
  u->state.store(kCheckWait);
  std::string name = u->userName;
  // With the flag set, domain "SALES" and user "bob" are sent as "SALES\bob", cut to 33
  // characters.
  if (settings::Flag("SendDomainName")) {
    name = std::string(u->domain) + "\\" + u->userName;
    if (name.size() > 33) name.resize(33);
  }
  KelSetPasscode(u->authHandle, u->passcode);
  KelSetUsername(u->authHandle, name.c_str());
  // Failed checks are counted per user and caller's address.
  KelSetUserClientAddress(u->authHandle, PeerAddress(u->port));
  Started(u, KelCheck(u->authHandle, KelCallback));
}

// The first and second failures are logged with their own codes and passed to Deny with the status
// as received. From the third failure on, authStatus is forced to 21, which Deny treats as final.
void OnCheckDone(UserData* u) {
  switch (u->authStatus) {
    case ACM_OK:
      LogControl(u, 1, 0x40000BC1);
      StartMessage(u, PASSCODE_ACCEPTED, text::kPasscodeAccepted);
      return;
    case ACM_INVALID_SERVER:
      LogImmediate(u, 0xC0000BC7);
      // An invalid-server status is logged and then counted as a failed attempt, like an access
      // denial.
      [[fallthrough]];
    case ACM_ACCESS_DENIED: {
      ++u->failures;
      if (u->failures == 1) {
        LogImmediate(u, 0xC0000BBB);
      } else if (u->failures == 2) {
        LogImmediate(u, 0xC0000BBC);
      } else {
        LogImmediate(u, 0xC0000BBD);
        u->authStatus = 21;
      }
      Deny(u);
      return;
    }
    case ACM_NEXT_CODE_REQUIRED:
      StartPrompt(u, PROMPT_NEXT_CODE, text::kNextCode, kNoEcho);
      return;
    case ACM_NEW_PIN_REQUIRED:
      NewPinPrompt(u);
      return;
    case ACM_SYNTAX_ERR_3:
      Deny(u);
      return;
    default:
      // A status the dialog does not know ends it rather than leaving the
      // line waiting for the host.
      SetResult(u, SECURITYMSG_FAILURE, ERROR_AUTHENTICATION_FAILURE);
      SetState(u, kClose);
      return;
  }
}

void DoNext(UserData* u) {
  u->state.store(kNextWait);
  KelSetNextPasscode(u->authHandle, u->nextCode);
  Started(u, KelSendNextPasscode(u->authHandle, KelCallback));
}

void OnNextDone(UserData* u) {
  if (u->authStatus == ACM_OK) {
    LogControl(u, 2, 0x40000BC3);
    StartMessage(u, PASSCODE_ACCEPTED, text::kPasscodeAccepted);
    return;
  }
  LogControl(u, 2, 0xC0000BC0);
  Deny(u);
}

void DoPin(UserData* u) {
  u->state.store(kPinWait);
  KelSetPin(u->authHandle, u->newPin);
  // newPin is passed in either case; after an aborted PIN step it is empty and cancelPin selects
  // the cancel request.
  Started(u, u->cancelPin ? KelCancelPin(u->authHandle, KelCallback) : KelSendPin(u->authHandle, KelCallback));
}

void OnPinDone(UserData* u) {
  if (u->authStatus == ACM_NEW_PIN_ACCEPTED) {
    LogControl(u, 2, 0x40000BBF);
    StartMessage(u, NEW_PIN_ACCEPTED, text::kNewPinAccepted);
  } else if (u->authStatus == ACM_NEW_PIN_REJECTED) {
    LogControl(u, 2, 0xC0000BBE);
    StartMessage(u, NEW_PIN_REJECTED, text::kNewPinRejected);
  } else {
    // Any other status cancels the new-PIN dialog; CANCEL_NEW_PIN then ends in failure through
    // StartDialogStep.
    StartMessage(u, CANCEL_NEW_PIN, text::kAccessDenied);
  }
}

// Every dialog that did not reach PASSCODE_ACCEPTED is marked aborted here, so ReportCompletion
// overrides its result with a failure.
void OnCloseDone(UserData* u) {
  u->handleOpen = false;
  if (u->step != PASSCODE_ACCEPTED) u->status.store(kStatusAborted);
  SetState(u, kAuthDone);
}

void DoClose(UserData* u) {
  u->state.store(kCloseWait);
  // With no open handle, or a close that did not go pending, the close finishes at once instead of
  // waiting for a callback.
  if (!u->handleOpen || KelClose(u->authHandle, KelCallback) != ACM_REQUEST_PENDING) {
    OnCloseDone(u);
  }
}

// Takes listMutex and then listSemaphore, the same order on every path. It returns the successor
// so ManageThread can keep walking. Removing the last record moves tail back to prev.
UserData* Unlink(UserData* prev, UserData* u) {
  Process& p = Proc();
  p.listMutex.Wait(qv::kobj::kInfinite);
  p.listSemaphore.Wait(qv::kobj::kInfinite);
  UserData* next = u->next.load();
  if (prev) {
    prev->next.store(next);
  } else {
    p.head.store(next);
  }
  if (p.tail == u) p.tail = prev;
  p.count.fetch_sub(1);
  p.listSemaphore.Release();
  p.listMutex.Release();
  return next;
}

// Clearing the handle's user data makes KelCallback's search look for null, which matches no
// record. Its loop therefore ends at the list's end and it only wakes the manager.
void Free(UserData* u) {
  // A handle left open by an ending that skips Close is closed now; its
  // callback finds no record and only wakes this thread.
  if (u->handleOpen) {
    KelSetUserData(u->authHandle, nullptr);
    KelClose(u->authHandle, KelCallback);
  }
  // Secret and input buffers are zeroed before the record is deleted; userSid was allocated with
  // strdup, so it is released with free.
  std::memset(u->passcode, 0, sizeof u->passcode);
  std::memset(u->newPin, 0, sizeof u->newPin);
  std::memset(u->nextCode, 0, sizeof u->nextCode);
  std::memset(u->input, 0, sizeof u->input);
  std::memset(u->systemPin, 0, sizeof u->systemPin);
  std::memset(u->message, 0, sizeof u->message);
  std::free(u->userSid);
  delete u;
}

// Wait states and user-I/O states fall to the default and are left alone; the callback or the
// terminal thread moves them on.
void Dispatch(UserData* u) {
  switch (u->state.load()) {
    case kStart:
      StartDialogStep(u);
      break;
    case kInit:
      DoInit(u);
      break;
    case kInitDone:
      if (u->authStatus == ACM_OK) {
        StartPrompt(u, PROMPT_PASSCODE, text::kPasscode, kNoEcho);
      } else {
        Deny(u);
      }
      break;
    case kCheck:
      DoCheck(u);
      break;
    case kCheckDone:
      OnCheckDone(u);
      break;
    case kNext:
      DoNext(u);
      break;
    case kNexDone:
      OnNextDone(u);
      break;
    case kPin:
      DoPin(u);
      break;
    case kPinDone:
      OnPinDone(u);
      break;
    case kClose:
      DoClose(u);
      break;
    case kCloseDone:
      OnCloseDone(u);
      break;
    case kDomainSkip:
      u->step = PROMPT_DOMAIN;
      DomainStep(u);
      break;
    case kIOAborted:
      OnIOAborted(u);
      break;
    case kUserIODone:
      OnUserIODone(u);
      break;
    case kUserIOTimeout:
      OnUserIOTimeout(u);
      break;
    default:
      break;
  }
}

}  // namespace

// Wall-clock seconds since the epoch, cut to 32 bits; deadlines such as NowSeconds() + 10 are
// built from it.
uint32_t NowSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void WakeManager() { Proc().manageEvent.Set(); }
void WakeTerminal() { Proc().userIoEvent.Set(); }

void ReportCompletion(UserData* u, bool failure) {
  // The exchange makes the callback run at most once per record, although both End and
  // ManageThread call this. A failure overrides any result set earlier.
  if (u->reported.exchange(true)) return;
  if (failure) SetResult(u, SECURITYMSG_FAILURE, ERROR_AUTHENTICATION_FAILURE);
  QV_TRACE(8, 6, kModule, "Port %lu: completion %u, error %u", static_cast<unsigned long>(u->port),
           u->completion.dwMsgId, u->completion.dwError);
  if (u->complete) u->complete(&u->completion);
}

void SetResult(UserData* u, uint32_t id, uint32_t error) {
  u->completion.dwMsgId = id;
  u->completion.dwError = error;
}

// Each state change wakes the manager so that the new state is dispatched on its next pass.
void SetState(UserData* u, uint32_t state) {
  u->state.store(state);
  WakeManager();
}

// The prompt fields are filled before the state is stored, and only then is the terminal thread
// woken. A deadline stays with the record; ShowSystemPin passes one ten seconds ahead.
void StartPrompt(UserData* u, uint32_t step, const char* textToSend, uint16_t echo, uint32_t deadline) {
  u->step = step;
  u->prompt = textToSend;
  u->echoMode = echo;
  u->inputLimit = kMaxInput;
  u->deadline = deadline;
  u->state.store(kUserIOPrompt);
  WakeTerminal();
}

void StartMessage(UserData* u, uint32_t step, const char* textToSend) {
  u->step = step;
  u->prompt = textToSend;
  u->state.store(kUserIOMessage);
  WakeTerminal();
}

// After a retryable outcome the passcode is asked again, CANCEL_NEW_PIN ends in failure, and any
// other step, USER_START included, starts with the user name.
void StartDialogStep(UserData* u) {
  switch (u->step) {
    case NEW_PIN_ACCEPTED:
    case NEW_PIN_REJECTED:
    case ACCESS_DENIED:
      StartPrompt(u, PROMPT_PASSCODE, text::kPasscode, kNoEcho);
      break;
    case CANCEL_NEW_PIN:
      SetResult(u, SECURITYMSG_FAILURE, ERROR_AUTHENTICATION_FAILURE);
      SetState(u, kClose);
      break;
    default:
      StartPrompt(u, PROMPT_USERNAME, text::kUsername, kEcho);
      break;
  }
}

void LogControl(UserData* u, uint32_t eventClass, uint32_t code) {
  QVLogEventControl(eventClass, kCategory, code, LogSid(u), LogName(u), 0);
}

void LogImmediate(UserData* u, uint32_t code, bool withName) {
  if (withName) {
    QVILogEvent(1, kCategory, code, LogSid(u), LogName(u), 0);
  } else {
    QVILogEvent(1, kCategory, code, LogSid(u), nullptr, 0);
  }
}

// Runs for each completed client request. The record is looked up by pointer under listMutex, so a
// record already unlinked is never touched. Each Wait state becomes its Done state; in other
// states only the status is recorded.
void KelCallback(KEL_HANDLE handle) {
  void* data = nullptr;
  if (KelGetUserData(handle, &data) != 1) return;
  Process& p = Proc();
  p.listMutex.Wait(qv::kobj::kInfinite);
  UserData* u = p.head.load();
  while (u && u != data) u = u->next.load();
  if (u) {
    int status = 0;
    KelGetAuthenticationStatus(handle, &status);
    u->authStatus = status;
    uint32_t state = u->state.load();
    uint32_t next = state;
    switch (state) {
      case kInitWait: next = kInitDone; break;
      case kCheckWait: next = kCheckDone; break;
      case kNextWait: next = kNexDone; break;
      case kPinWait: next = kPinDone; break;
      case kCloseWait: next = kCloseDone; break;
      default: break;
    }
    // PIN rules are copied only when a check asks for a new PIN. The system PIN is cut to 15
    // characters, and the client's copy is zeroed afterwards.
    if (next == kCheckDone && status == ACM_NEW_PIN_REQUIRED) {
      KEL_PIN_PARAMS params{};
      if (KelGetPinParams(handle, &params) == 1) {
        std::snprintf(u->systemPin, sizeof u->systemPin, "%.15s", params.szSystemPin);
        u->minPinLen = static_cast<uint8_t>(params.cMinPinLen);
        u->maxPinLen = static_cast<uint8_t>(params.cMaxPinLen);
        u->selectable = params.bSelectable;
        u->alphanumeric = params.bAlphanumeric;
        std::memset(&params, 0, sizeof params);
      }
    }
    if (next != state) u->state.store(next);
  }
  p.listMutex.Release();
  // The manager is woken even when no record matched.
  WakeManager();
}

// Each wake walks the whole list. Finished records are reported, unlinked and freed; every other
// record is dispatched once per pass. This thread is the only one that unlinks, so prev stays
// valid during the walk.
void ManageThread() {
  Process& p = Proc();
  for (;;) {
    p.manageEvent.Wait(qv::kobj::kInfinite);
    UserData* prev = nullptr;
    UserData* u = p.head.load();
    while (u) {
      uint32_t state = u->state.load();
      if (state == kAuthDone) {
        ReportCompletion(u, u->status.load() == kStatusAborted);
        UserData* next = Unlink(prev, u);
        Free(u);
        u = next;
        continue;
      }
      QV_TRACE(8, 6, kModule, "Port %lu: state %s, step %u", static_cast<unsigned long>(u->port),
               StateName(state), u->step);
      Dispatch(u);
      prev = u;
      u = u->next.load();
    }
  }
}

}  // namespace dialgate
