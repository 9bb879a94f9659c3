// The dialog's step tables: what follows a finished prompt or message, a
// read that timed out and an aborted read; the user-name and domain steps
// and the PIN checks.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/eventtext/eventtext.h"
#include "platform/host/host.h"
#include "remote/dialgate/challenge.h"
#include "remote/dialgate/settings.h"
#include "remote/dialgate/texts.h"
#include "remote/dialgate/userdata.h"

namespace dialgate {

namespace {

constexpr char kModule[] = "RASSTEP";

// snprintf cuts the copy to size - 1 characters and always terminates it.
void Copy(char* to, size_t size, const char* from) { std::snprintf(to, size, "%s", from); }

// Matches only strings of equal length, comparing each byte's lower case.
bool EqualNoCase(const char* a, const std::string& b) {
  if (std::strlen(a) != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void LowerCase(char* s) {
  for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

void PromptUserName(UserData* u) {
  u->upperCase = 0;
  StartPrompt(u, PROMPT_USERNAME, text::kUsername, kEcho);
}

void PromptDomain(UserData* u) {
  u->upperCase = 1;
  StartPrompt(u, PROMPT_DOMAIN, text::kDomain, kEcho);
}

// An empty name asks again. With the domain prompt disabled, kDomainSkip makes Dispatch set step
// PROMPT_DOMAIN and call DomainStep.
void UserNameStep(UserData* u) {
  if (u->inputLength == 0) return PromptUserName(u);
  Copy(u->completion.UserName, sizeof u->completion.UserName, u->input);
  Copy(u->userName, sizeof u->userName, u->input);
  if (settings::Flag("DomainPromptDisabled")) return SetState(u, kDomainSkip);
  PromptDomain(u);
}

void ResolveForLog(UserData* u, bool onThisMachine) {
  std::string sid, name;
  // The old SID and log name are cleared first, so a failed lookup leaves none. LogSid then falls
  // back, and ValidateUsernames rejects the user.
  std::free(u->userSid);
  u->userSid = nullptr;
  u->nameToLog[0] = '\0';
  if (!challenge::ResolveAccount(u->userName, onThisMachine, &sid, &name)) return;
  u->userSid = strdup(sid.c_str());
  Copy(u->nameToLog, sizeof u->nameToLog, name.c_str());
}

// Gives "6" when both limits are 6, and "4 to 8" otherwise.
std::string LengthText(const UserData* u) {
  char buf[32];
  if (u->minPinLen == u->maxPinLen) {
    std::snprintf(buf, sizeof buf, "%d", u->minPinLen);
  } else {
    std::snprintf(buf, sizeof buf, "%d to %d", u->minPinLen, u->maxPinLen);
  }
  return buf;
}

const char* KindText(const UserData* u) { return u->alphanumeric ? "characters" : "digits"; }

// The input is lowercased before it is checked and stored; REENTER_PIN lowercases the second entry
// too, so the match ignores case. With limits 4 to 8 and digits only, "12a4" fails and "1234"
// passes.
void CheckPin(UserData* u) {
  LowerCase(u->input);
  size_t n = std::strlen(u->input);
  bool ok = n >= u->minPinLen && n <= u->maxPinLen;
  if (!u->alphanumeric) {
    for (size_t i = 0; ok && i < n; ++i) ok = std::isdigit(static_cast<unsigned char>(u->input[i])) != 0;
  }
  if (!ok) {
    std::snprintf(u->message, sizeof u->message, text::kPinInvalid, LengthText(u).c_str(), KindText(u));
    return StartMessage(u, PIN_INVALID, u->message);
  }
  Copy(u->newPin, kMaxInput + 1, u->input);
  StartPrompt(u, REENTER_PIN, text::kReenterPin, kNoEcho);
}

void ShowSystemPin(UserData* u) {
  std::snprintf(u->message, sizeof u->message, text::kShowSystemPin, u->systemPin);
  // The shown PIN gets a ten-second deadline; its time-out leads to the "shown" message rather
  // than ending the dialog.
  StartPrompt(u, SHOW_SYSTEM_PIN, u->message, kNoEcho, NowSeconds() + 10);
}

void ToClose(UserData* u) { SetState(u, kClose); }

}  // namespace

// selectable 0 offers only a generated PIN, 1 offers either kind, and 2 offers only the user's
// own. The menu is built in the record's buffer because the prompt keeps only a pointer.
void NewPinPrompt(UserData* u) {
  std::string length = LengthText(u);
  char enter[160];
  std::snprintf(enter, sizeof enter, text::kNewPinEnter, length.c_str(), KindText(u));
  std::string t;
  uint32_t step = 0;
  switch (u->selectable) {
    case 0:
      t = std::string(text::kNewPinGenerate) + text::kNewPinDisplay + text::kNewPinCancel;
      step = NEW_PIN_SYSTEM;
      break;
    case 1:
      t = std::string(enter) + text::kNewPinGenerate + text::kNewPinDisplay + text::kNewPinCancel;
      step = NEW_PIN_EITHER;
      break;
    case 2:
      t = std::string(enter) + text::kNewPinCancel;
      step = NEW_PIN_USER;
      break;
    default:
      // A mode the dialog does not know ends it.
      u->status.store(kStatusAborted);
      SetResult(u, SECURITYMSG_FAILURE, ERROR_AUTHENTICATION_FAILURE);
      return SetState(u, kClose);
  }
  Copy(u->message, sizeof u->message, t.c_str());
  StartPrompt(u, step, u->message, kNoEcho);
}

void DomainStep(UserData* u) {
  // With the prompt disabled, DefaultDomain replaces the input; when that cannot be read, the
  // domain is empty.
  if (settings::Flag("DomainPromptDisabled")) {
    std::string domain;
    settings::Text("DefaultDomain", kMaxInput, &domain);
    Copy(u->input, sizeof u->input, domain.c_str());
    u->inputLength = static_cast<uint32_t>(std::strlen(u->input));
  }
  u->upperCase = 0;
  Copy(u->domain, kMaxInput + 1, u->input);
  // The host's completion carries at most 15 characters of the domain.
  std::snprintf(u->completion.Domain, sizeof u->completion.Domain, "%.15s", u->input);

  std::string computer;
  qv::host::GetComputerName(&computer);
  bool local = u->domain[0] == '\0' || EqualNoCase(u->domain, computer);
  if (!settings::Flag("NoUsernameInEventLog")) {
    ResolveForLog(u, challenge::ThisMachineIsDomainController() || local);
  }
  if (settings::Flag("ValidateUsernames") && !u->userSid) {
    return StartMessage(u, INVALID_USERNAME, text::kInvalidUsername);
  }

  uint32_t type = 0;
  std::string group;
  settings::ChallengeSettings(&type, &group);
  std::string user = local ? std::string(u->userName) : std::string(u->domain) + "\\" + u->userName;
  uint32_t event = 0;
  uint32_t challenged = challenge::Decide(user.c_str(), group.c_str(), type, &event);
  const char* strings[2] = {u->nameToLog, group.c_str()};
  // The decision's event is logged for every user, challenged or not, with the log name and the
  // group as its strings.
  QVLogEventControlEx(1, 3, event, QV_SID_NONE, 2, strings);
  QV_TRACE(8, 6, kModule, "User %s: %s", user.c_str(), challenged ? "challenged" : "not challenged");
  if (challenged) return SetState(u, kInit);
  SetResult(u, SECURITYMSG_SUCCESS, 0);
  // A user who is not challenged gets a success result, and after the message the dialog ends at
  // kAuthDone without an init or a close.
  StartMessage(u, PASSCODE_NOT_REQUIRED, text::kPasscodeNotRequired);
}

void OnUserIODone(UserData* u) {
  // An aborted dialog goes to Close whatever step it was on.
  if (u->status.load() == kStatusAborted) return ToClose(u);
  switch (u->step) {
    case USER_START:
    case NEW_PIN_ACCEPTED:
    case NEW_PIN_REJECTED:
    case ACCESS_DENIED:
    case CANCEL_NEW_PIN:
      return StartDialogStep(u);
    case PROMPT_USERNAME:
      return UserNameStep(u);
    case PROMPT_PASSCODE:
      Copy(u->passcode, kMaxInput + 1, u->input);
      return SetState(u, kCheck);
    case PROMPT_DOMAIN:
      return DomainStep(u);
    case INVALID_USERNAME:
      // Resetting to USER_START makes StartDialogStep's default path ask for the user name again.
      u->step = USER_START;
      return SetState(u, kStart);
    case CONFIRM_SYSTEM_PIN:
      // Only an answer starting with y or Y shows the system PIN; any other answer brings back the
      // new-PIN menu.
      if (u->input[0] == 'y' || u->input[0] == 'Y') return ShowSystemPin(u);
      return NewPinPrompt(u);
    case REENTER_PIN:
      LowerCase(u->input);
      if (std::strcmp(u->input, u->newPin) == 0) {
        u->cancelPin = 0;
        return SetState(u, kPin);
      }
      return StartMessage(u, PIN_MISMATCH, text::kPinMismatch);
    case SHOW_SYSTEM_PIN:
      return StartMessage(u, SYSTEM_PIN_SHOWN, text::kSystemPinShown);
    case PIN_MISMATCH:
    case PIN_INVALID:
      return NewPinPrompt(u);
    case PASSCODE_ACCEPTED:
      SetResult(u, SECURITYMSG_SUCCESS, 0);
      return ToClose(u);
    case NEW_PIN_SYSTEM:
      return StartPrompt(u, CONFIRM_SYSTEM_PIN, text::kConfirmSystemPin, kEcho);
    case NEW_PIN_EITHER:
      // Under NEW_PIN_EITHER, an empty entry chooses the generated PIN and any other entry is
      // checked as the user's own.
      if (u->inputLength == 0) return StartPrompt(u, CONFIRM_SYSTEM_PIN, text::kConfirmSystemPin, kEcho);
      return CheckPin(u);
    case NEW_PIN_USER:
      return CheckPin(u);
    case PROMPT_NEXT_CODE:
      Copy(u->nextCode, kMaxInput + 1, u->input);
      return SetState(u, kNext);
    case ACCESS_DENIED_FINAL:
      SetResult(u, SECURITYMSG_FAILURE, ERROR_AUTHENTICATION_FAILURE);
      return ToClose(u);
    case SYSTEM_PIN_SHOWN:
      // The PIN just shown becomes the new PIN that is sent.
      Copy(u->newPin, kMaxInput + 1, u->systemPin);
      u->cancelPin = 0;
      return SetState(u, kPin);
    case SERVER_NOT_RESPONDING:
    case PASSCODE_NOT_REQUIRED:
      // These steps skip Close; a handle still open is closed when Free runs.
      return SetState(u, kAuthDone);
    default:
      return ToClose(u);
  }
}

void OnUserIOTimeout(UserData* u) {
  // A timed-out name or domain prompt is simply asked again, and a shown PIN moves on. A time-out
  // on any other step fails the dialog through Close.
  switch (u->step) {
    case PROMPT_USERNAME:
      return PromptUserName(u);
    case PROMPT_DOMAIN:
      return PromptDomain(u);
    case SHOW_SYSTEM_PIN:
      return StartMessage(u, SYSTEM_PIN_SHOWN, text::kSystemPinShown);
    default:
      u->status.store(kStatusAborted);
      SetResult(u, SECURITYMSG_FAILURE, ERROR_AUTHENTICATION_FAILURE);
      return ToClose(u);
  }
}

void OnIOAborted(UserData* u) {
  if (u->status.load() == kStatusAborted) return ToClose(u);
  // Name-phase aborts report a disconnected port and end without Close. Passcode-phase aborts go
  // through Close, where OnCloseDone marks them failed. PIN-phase aborts send a PIN cancel.
  // Time-outs log one code; other aborts log per step.
  bool timedOut = u->timedOut.load() != 0;
  switch (u->step) {
    case PROMPT_USERNAME:
    case PROMPT_DOMAIN:
    case INVALID_USERNAME:
      if (timedOut) {
        LogImmediate(u, 0xC00007D1, false);
      } else if (u->step == PROMPT_USERNAME) {
        // An empty name is logged as text::kBlank so the event still carries a name.
        Copy(u->userName, sizeof u->userName, u->inputLength ? u->input : text::kBlank);
        Copy(u->nameToLog, sizeof u->nameToLog, u->userName);
        LogControl(u, 2, 0x40000BC4);
      }
      SetResult(u, SECURITYMSG_ERROR, ERROR_PORT_DISCONNECTED);
      return SetState(u, kAuthDone);
    case PROMPT_PASSCODE:
    case PROMPT_NEXT_CODE:
      if (timedOut) {
        LogImmediate(u, 0xC00007D1, false);
      } else {
        LogControl(u, 2, u->step == PROMPT_PASSCODE ? 0x40000BC4 : 0x40000BBA);
      }
      return ToClose(u);
    case CONFIRM_SYSTEM_PIN:
    case REENTER_PIN:
    case NEW_PIN_SYSTEM:
    case NEW_PIN_EITHER:
    case NEW_PIN_USER:
      // The PIN is emptied and cancelPin is set, so DoPin sends the cancel request instead of a
      // PIN.
      u->newPin[0] = '\0';
      u->cancelPin = 1;
      if (timedOut) {
        LogImmediate(u, 0xC00007D1, false);
      } else {
        LogControl(u, 2, 0x40000BB9);
      }
      return SetState(u, kPin);
    case SHOW_SYSTEM_PIN:
      return StartMessage(u, SYSTEM_PIN_SHOWN, text::kSystemPinShown);
    case PASSCODE_ACCEPTED:
      SetResult(u, SECURITYMSG_SUCCESS, 0);
      return SetState(u, kAuthDone);
    default:
      u->status.store(kStatusAborted);
      return ToClose(u);
  }
}

}  // namespace dialgate
