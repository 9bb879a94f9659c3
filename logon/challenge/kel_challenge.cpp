// The direct road: the prompt library asks, the authentication client
// library judges; the reserve password when either cannot be had.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kelclient.h"
#include "logon/challenge/challenge.h"
#include "logon/challenge/dialogs.h"
#include "logon/challenge/gate_state.h"
#include "logon/challenge/reserve_guard.h"
#include "logon/challenge/settings.h"
#include "logon/reserve/reserve_cipher.h"
#include "platform/eventtext/eventtext.h"
#include "platform/registry/registry.h"
#include "promptdata.h"
#include "qvstatus.h"
#include "runtime/auth/protocol/prompt_binding.h"

namespace qv::logon {
namespace {

// The name of this module as it appears in trace lines.
constexpr char kModule[] = "GNKEL";
// Wrong passcodes or next codes allowed in one challenge before it denies.
constexpr int kMaxFailures = 3;
// With the one-second sleep between polls, this waits up to about a minute for the network before
// falling back.
constexpr int kNetworkPolls = 60;
// The passcode that follows needs the token's next code.
constexpr char kNewPinAcceptedText[] =
    "New PIN accepted.\nWait for the code on your token to change, then log on with the new PIN and the new code.";

// Volatile writes keep the compiler from dropping the clearing of secrets that are about to go out
// of scope.
void Wipe(void* p, size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

const char* FullName() { return State().fullUserName.c_str(); }

void LogControl(uint32_t eventClass, QVSTATUS code) {
  QVLogEventControl(eventClass, kEventCategory, code, EventSid(), FullName(), 0);
}

void LogImmediate(uint32_t eventClass, QVSTATUS code) {
  QVILogEvent(eventClass, kEventCategory, code, EventSid(), FullName(), 0);
}

void LogImmediateNumber(QVSTATUS code, uint32_t number) {
  QVILogEvent(1, kEventCategory, code, EventSid(), FullName(), number);
}

void LogFailure(int counter) {
  static const QVSTATUS kCodes[] = {QVS_LG_FIRST_FAILURE, QVS_LG_SECOND_FAILURE,
                                    QVS_LG_THIRD_FAILURE};
  // Counts outside 1 to 3 log nothing, so LogFailure(0) does nothing.
  if (counter >= 1 && counter <= 3) LogImmediate(1, kCodes[counter - 1]);
}

bool BindClient() {
  GateState& s = State();
  if (s.clientBound) return true;
  // The client library is bound once per process and kept until ReleaseChallengeResources; a
  // failed bind logs the library name as the insert.
  if (kel::BindClient("AUTHCLIENT.DLL", &s.client) != QV_OK) {
    QVILogEvent(1, kEventCategory, QVS_LG_AUTHCLIENT_NOT_BOUND, EventSid(), "AUTHCLIENT.DLL", 0);
    return false;
  }
  // A failing KelInitialize is only traced: the binding still counts as made, and QV_Init decides
  // later.
  if (s.client.api.KelInitialize() == 0) QV_TRACE(8, 6, kModule, "KelInitialize() failed");
  s.clientBound = true;
  return true;
}

// The user name the server is given, cut to the block's field.
void SetBlockUser(PROMPT_DATA& block, const char* user, const char* domain) {
  std::string name;
  // With SendDomainName on, user "alice" and domain "CORP" give "CORP\alice"; a null part becomes
  // empty, so a null domain gives "\alice".
  if (checkRegistryValue(kLogonGateKey, "SendDomainName")) {
    name = std::string(domain != nullptr ? domain : "") + "\\" + (user != nullptr ? user : "");
  } else {
    name = user != nullptr ? user : "";
  }
  // A longer name is cut to fit the fixed field, always leaving room for the terminator.
  size_t n = std::min(name.size(), sizeof block.szUsername - 1);
  std::memcpy(block.szUsername, name.data(), n);
  block.szUsername[n] = '\0';
}

void CopyPinParams(PROMPT_DATA& block, const KEL_PIN_PARAMS& params) {
  block.bMinPinLen = params.cMinPinLen;
  block.bMaxPinLen = params.cMaxPinLen;
  block.bPinSelectable = params.bSelectable;
  block.bAlphanumeric = params.bAlphanumeric;
  // strnlen bounds the read in case the library's field is not terminated; the copy is then cut to
  // the block's smaller field.
  size_t n = strnlen(params.szSystemPin, sizeof params.szSystemPin);
  if (n > sizeof block.szSystemPin - 1) n = sizeof block.szSystemPin - 1;
  std::memcpy(block.szSystemPin, params.szSystemPin, n);
  block.szSystemPin[n] = '\0';
}

// The store gives the user no token, so no passcode could pass: refused
// unless AllowUsersWithoutToken is on. Either way it is logged.
bool LetThroughWithoutToken() {
  if (checkRegistryValue(kLogonGateKey, "AllowUsersWithoutToken")) {
    LogImmediate(1, QVE_LG_NO_TOKEN_ALLOWED);
    return true;
  }
  LogImmediate(1, QVS_LG_NO_TOKEN_REFUSED);
  DoMessageBoxA("Access denied: no token assigned to this account.", MB_ICONHAND);
  return false;
}

}  // namespace

// Used when a component fails in a caller that is not trusted. It logs the user and the component,
// tells the user, and denies without offering the reserve password.
void DenyLocalFailure(const char* component) {
  const char* inserts[] = {FullName(), component};
  QVILogEventEx(1, kEventCategory, QVS_LG_LOCAL_FAILURE, EventSid(), 2, inserts);
  DoMessageBoxA("KEL/Dazar initialization failed.", MB_ICONHAND);
  ShowAccessDenied();
}

int checkNetworkActive() { return service::NetworkActive() ? 1 : 0; }

int KELChallengeUser(const char* user, const char* domain) {
  QV_TRACE(2, 6, kModule, "Entering KELChallengeUser()");
  GateState& s = State();
  bool network = false, promptReady = false, clientBound = false, handleOpen = false;
  int result = 0;
  PROMPT_DATA block;
  std::memset(&block, 0, sizeof block);
  protocol::PromptBinding prompts;
  KEL_HANDLE handle = 0;
  long offset = 0;

  // Polls once per second; the first active poll ends the wait.
  for (int i = 0; i < kNetworkPolls; ++i) {
    if (checkNetworkActive() == 1) {
      network = true;
      break;
    }
    SleepMs(1000);
  }
  if (network) {
    block.wVersion = 1;
    block.bFlags = PROMPT_FLAG_NO_SOFTTOKEN | PROMPT_FLAG_TIMEOUTS;
    SetBlockUser(block, user, domain);
    // A result of -1 means the prompt library could not be set up, and every later step depends on
    // it.
    promptReady = prompts.Init(&block) != -1;
    if (promptReady) {
      clientBound = BindClient();
      if (clientBound && s.client.api.QV_Init(&handle) == ACM_OK) {
        // The caller's address lets the token server count failed checks by address; it is 0 when
        // there is none.
        s.client.api.KelSetUserClientAddress(handle, s.clientAddress);
        uint32_t serverTime = 0;
        s.client.api.KelGetTime(handle, &serverTime);
        // The offset is server time minus local time; for example, server 1005 and local 1000 give
        // 5. It is added to each prompt's dwServerTime.
        offset = static_cast<long>(serverTime) - static_cast<long>(std::time(nullptr));
        handleOpen = true;
      }
    }
  }

  // If any step is missing, the prompt setup is undone, and then the caller is either denied
  // outright or sent on to the reserve password.
  if (!(network && promptReady && clientBound && handleOpen)) {
    QV_TRACE(8, 6, kModule, "Something failed. Network=%d, PROMPTUI=%d, KEL/Client=%d, QVInit=%d",
             network, promptReady, clientBound, handleOpen);
    if (promptReady) prompts.Close(&block);
    // Only a caller that is not trusted and whose network came up is denied here; without a
    // network, every caller goes on to the reserve password.
    if (network && !s.trustedCaller) {
      // The server may well be up: the caller can make a load fail here.
      DenyLocalFailure(!promptReady ? "PROMPTUI" : !clientBound ? "AUTHCLIENT.DLL" : "QV_Init");
      Wipe(&block, sizeof block);
      QV_TRACE(4, 6, kModule, "Leaving KELChallengeUser(), return code: %d", 0);
      return 0;
    }
    // 1 means the reserve password is off, so the failure is reported and access is denied. 3
    // means the entry was accepted. 2 denies with nothing more shown here.
    int reserve = AskReservePassword();
    if (reserve == 1) {
      DoMessageBoxA("KEL/Dazar initialization failed.", MB_ICONHAND);
      ShowAccessDenied();
    }
    Wipe(&block, sizeof block);
    // Only an accepted reserve password lets the user in.
    result = reserve == 3 ? 1 : 0;
    QV_TRACE(4, 6, kModule, "Leaving KELChallengeUser(), return code: %d", result);
    return result;
  }

  const kel::ClientApi& api = s.client.api;
  int counter = 0;
  int cancelled = 0;  // the prompt result that ended the loop, 0 for none
  // A zero answer means the user has no token: LetThroughWithoutToken sets the result and the
  // passcode loop is skipped.
  if (api.KelUserHasToken(block.szUsername) == 0) {
    result = LetThroughWithoutToken() ? 1 : 0;
    counter = kMaxFailures;  // no passcode is asked
  }
  while (counter < kMaxFailures) {
    // Refreshed on every try, so each prompt carries the server's current time.
    block.dwServerTime = static_cast<uint32_t>(std::time(nullptr) + offset);
    QV_TRACE(8, 6, kModule, "Prompting for Passcode, try number %d", counter + 1);
    int r = prompts.Check(&block);
    // Any prompt result other than OK ends the challenge; the value is kept to choose the event
    // logged below.
    if (r != PROMPT_RESULT_OK) {
      cancelled = r;
      break;
    }
    int status = api.QV_Check(handle, block.szPasscode, block.szUsername);
    // The passcode is wiped right after the check, so it stays in the block only between the
    // prompt and QV_Check.
    Wipe(block.szPasscode, sizeof block.szPasscode);
    if (status == ACM_OK) {
      LogControl(1, QVE_LG_PASSCODE_ACCEPTED);
      result = 1;
      break;
    }
    // The server wants the token's following code. A wrong one counts as a failure, and the loop
    // then asks for a new passcode.
    if (status == ACM_NEXT_CODE_REQUIRED) {
      r = prompts.Next(&block);
      if (r != PROMPT_RESULT_OK) {
        cancelled = r;
        break;
      }
      int next = api.QV_Next(handle, block.szNextCode);
      Wipe(block.szNextCode, sizeof block.szNextCode);
      if (next == ACM_OK) {
        LogControl(2, QVE_LG_NEXT_CODE_ACCEPTED);
        result = 1;
        break;
      }
      ++counter;
      ShowAccessDenied();
      LogImmediate(1, QVS_LG_NEXT_CODE_REJECTED);
      LogFailure(counter);
      continue;
    }
    // The PIN rules go into the block for the prompt. Whatever the outcome, counter is unchanged
    // and the loop asks for a passcode again, with dwNewPinStatus telling the prompt how the PIN
    // went.
    if (status == ACM_NEW_PIN_REQUIRED) {
      KEL_PIN_PARAMS params;
      std::memset(&params, 0, sizeof params);
      api.KelGetPinParams(handle, &params);
      CopyPinParams(block, params);
      Wipe(&params, sizeof params);
      r = prompts.Pin(&block);
      if (r != PROMPT_RESULT_OK) {
        // An empty PIN is sent to the handle before a cancelled PIN prompt leaves the loop.
        api.QV_Pin(handle, "");
        cancelled = r;
        break;
      }
      int pin = api.QV_Pin(handle, block.szNewPin);
      Wipe(block.szNewPin, sizeof block.szNewPin);
      Wipe(block.szSystemPin, sizeof block.szSystemPin);
      if (pin == ACM_NEW_PIN_ACCEPTED) {
        DoMessageBoxA(kNewPinAcceptedText, MB_ICONEXCLAMATION);
        LogControl(2, QVE_LG_NEW_PIN_ACCEPTED);
        block.dwNewPinStatus = PROMPT_NEWPIN_ACCEPTED;
      } else if (pin == ACM_NEW_PIN_REJECTED) {
        DoMessageBoxA("New PIN rejected.", MB_ICONEXCLAMATION);
        LogImmediate(4, QVS_LG_NEW_PIN_REJECTED);
        block.dwNewPinStatus = PROMPT_NEWPIN_REJECTED;
      } else {
        ShowAccessDenied();
        LogControl(2, QVE_LG_NEW_PIN_CANCELLED);
        block.dwNewPinStatus = PROMPT_NEWPIN_REJECTED;
      }
      continue;
    }
    // Each ordinary rejection costs one of the kMaxFailures tries; for example, the third logs
    // QVS_LG_THIRD_FAILURE and ends the loop.
    if (status == ACM_ACCESS_DENIED || status == ACM_SYNTAX_ERR_3 ||
        status == ACM_INVALID_SERVER) {
      if (status == ACM_INVALID_SERVER) LogImmediate(1, QVS_LG_INVALID_SERVER);
      ++counter;
      ShowAccessDenied();
      LogFailure(counter);
      continue;
    }
    DoMessageBoxA("Unexpected Error from KEL/Dazar.", MB_ICONEXCLAMATION);
    LogFailure(counter);
  }

  // A cancelled or failed prompt denies. PROMPT_RESULT_CANCEL is logged as the user's cancel, and
  // any other code as a prompt failure.
  if (cancelled != 0) {
    ShowAccessDenied();
    if (cancelled == PROMPT_RESULT_CANCEL) {
      LogControl(2, QVE_LG_PROMPT_CANCELLED);
    } else {
      LogImmediate(4, QVS_LG_PROMPT_FAILED);
    }
    result = 0;
  }
  // Reached only with the handle open, so every path through the loop closes it and the prompt
  // library.
  api.QV_Close(handle);
  prompts.Close(&block);
  Wipe(&block, sizeof block);
  QV_TRACE(4, 6, kModule, "Leaving KELChallengeUser(), return code: %d", result);
  return result;
}

// Returns 1 with the deciphered password in buffer only when ReserveOption is a nonzero number and
// ReservePassword holds exactly kStoredSize bytes that OpenPassword accepts. Otherwise it returns
// 0.
int IsReservePasswordOn(char* buffer) {
  reg::Key key;
  if (key.Open(reg::HKEY_LOCAL_MACHINE, kLogonGateKey, reg::KEY_QUERY_VALUE) !=
      reg::ERROR_SUCCESS) {
    return 0;
  }
  char option[5] = {};
  // Reads at most 4 bytes into a zeroed 5-byte buffer, so the text stays terminated for atoi.
  uint32_t size = 4;
  if (reg::QueryValue(key.get(), "ReserveOption", nullptr, option, &size) != reg::ERROR_SUCCESS) {
    return 0;
  }
  if (std::atoi(option) == 0) return 0;
  uint8_t stored[reserve::kStoredSize] = {};
  size = sizeof stored;
  if (reg::QueryValue(key.get(), "ReservePassword", nullptr, stored, &size) !=
          reg::ERROR_SUCCESS ||
      size != sizeof stored) {
    return 0;
  }
  bool good = reserve::OpenPassword(stored, buffer);
  Wipe(stored, sizeof stored);
  // The deciphered text is a secret: never traced.
  QV_TRACE(1, 6, kModule, "Decrypted ReservePassword to %s", QVMask(good ? buffer : nullptr));
  return good ? 1 : 0;
}

namespace {

// Tells the user and the log why no entry is taken now; false then.
bool TurnOpen(const ReserveState& state) {
  // A delayed turn logs and shows the seconds still to wait; a locked turn logs the failure count.
  if (state.turn == ReserveTurn::kOpen) return true;
  char text[160];
  if (state.turn == ReserveTurn::kDelayed) {
    LogImmediateNumber(QVS_LG_RESERVE_DELAYED, state.waitSeconds);
    std::snprintf(text, sizeof text,
                  "Too many wrong reserve passwords: try again in %u seconds.", state.waitSeconds);
  } else {
    LogImmediateNumber(QVS_LG_RESERVE_LOCKED, state.failures);
    std::snprintf(text, sizeof text,
                  "The reserve password is locked after too many wrong entries.");
  }
  DoMessageBoxA(text, MB_ICONHAND);
  return false;
}

}  // namespace

// Returns 1 when the reserve password is off and 3 when an entry matched. It returns 2 otherwise:
// a cancel, a closed turn, a host without dialogs, or three wrong entries.
int AskReservePassword() {
  QV_TRACE(2, 6, kModule, "Entering AskReservePassword()");
  char stored[reserve::kStoredSize] = {};
  int result = 2;
  if (IsReservePasswordOn(stored) == 0) {
    QV_TRACE(8, 6, kModule, "Reserve Password not enabled");
    result = 1;
  } else {
    // One count of failures per machine, whatever process asks: every
    // entry is counted before it is compared.
    ReserveRules rules = ReadReserveRules();
    int tries = 0;
    for (; tries < 3; ++tries) {
      // Peeking first tells a delayed or locked user before they type anything, and counts
      // nothing.
      if (!TurnOpen(PeekReserveTurn(rules))) break;
      char entry[kReserveEntryLength + 1] = {};
      int answer = ModuleDialog(kReserveTemplate, ReservePasswordDlgProc,
                                reinterpret_cast<LPARAM>(entry));
      if (answer != IDOK) {
        Wipe(entry, sizeof entry);
        break;
      }
      // The turn is claimed after the entry is typed but before it is compared, so the failure is
      // already stored whatever happens next. A wait or lock that began while the dialog was open
      // still stops the entry here.
      ReserveState claimed = ClaimReserveTurn(rules);
      if (!TurnOpen(claimed)) {
        Wipe(entry, sizeof entry);
        break;
      }
      bool same = reserve::SamePassword(entry, stored);
      Wipe(entry, sizeof entry);
      if (same) {
        // A right entry resets the count that all processes share.
        ClearReserveFailures();
        LogControl(2, QVE_LG_RESERVE_ACCEPTED);
        result = 3;
        break;
      }
      // claimed.failures already includes this entry.
      LogImmediateNumber(QVS_LG_RESERVE_WRONG, claimed.failures);
      ShowAccessDenied();
    }
    // At most three entries are asked for per call, while the shared count keeps growing across
    // calls and processes.
    if (tries == 3) QV_TRACE(8, 6, kModule, "Max tries exceeded");
  }
  Wipe(stored, sizeof stored);
  QV_TRACE(4, 6, kModule, "Leaving AskReservePassword(), return code: %d", result);
  return result;
}

}  // namespace qv::logon
