// The desktop's half of the challenge: wait for the agent's request, prompt
// the user through the prompt library, answer, and at the end keep the
// session certificate or tell the user that access was denied.
#include <cstring>
#include <string>

#include "platform/desktop/desktop.h"
#include "platform/eventtext/eventtext.h"
#include "qvcert.h"
#include "qvprotocol.h"
#include "runtime/auth/protocol/prompt_binding.h"
#include "runtime/auth/protocol/roles.h"
#include "runtime/auth/timed_message_box.h"

namespace {

using qv::protocol::CopyText;

constexpr char kModule[] = "AMdesktop";

// State shared by the request handlers across one conversation: the socket, the caller's domain
// buffer and outcome, and the prompt block that carries names, PIN data and codes between prompts
// and replies.
struct Conversation {
  Conversation(QVNetSession* s, int fd, char* d, int32_t* o)
      : session(s), socket(fd), domain(d), outcome(o), block() {}
  QVNetSession* session;
  int socket;
  char* domain;
  // Written when a prompt ends without OK; later passcode requests read it to refuse without
  // prompting.
  int32_t* outcome;
  PROMPT_DATA block;
  // Set once the prompt library has been initialised, so Close runs only for a conversation that
  // opened it.
  bool uiStarted = false;
  qv::protocol::PromptBinding prompts;
};

// What a request's action asks of the loop.
enum class Next { kContinue, kEnd };

void Tell(const char* text) {
  AMTimedMessageBox(nullptr, text, qv::protocol::kMessageCaption, qv::protocol::kMessageStyle);
}

// Volatile stores keep the compiler from dropping the zeroing of a buffer that is not read again.
void Wipe(void* p, size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

// The desktop refuses to prompt: type 12, event, end without a failure.
Next Refuse(Conversation& c, const char* user, QVSTATUS* status) {
  // The refusal ends the loop with QV_OK even if sending the cancel fails; only a trace records
  // it.
  QVSTATUS sent = SendCancel(c.session, c.socket);
  if (sent != QV_OK) QV_TRACE(8, 6, kModule, "SendCancel failed, err=0x%08X", sent);
  QVLogEvent(9, QVS_AM_ACCESS_DENIED, QV_SID_NONE, user, 0);
  *status = QV_OK;
  return Next::kEnd;
}

bool InputIsScreenSaver() {
  std::string name;
  // If the name cannot be read, the desktop is treated as not the screen saver and prompting goes
  // on.
  if (qv::desktop::InputDesktopName(name) != QV_OK) return false;
  return qv::protocol::EqualWithoutCase(name.c_str(), qv::desktop::kScreenSaverDesktop);
}

Next ProcessGetSessionCertificate(Conversation& c, HQVEXTOBJ msg, QVSTATUS* status) {
  AMSessionCertReq req{};
  *status = errAMReadSessionCertReq(msg, &req);
  if (*status != QV_OK) return Next::kEnd;
  *status = SendSessionCertificateReply(c.session, c.socket, req.Username, req.Domain);
  return *status == QV_OK ? Next::kContinue : Next::kEnd;
}

Next ProcessPasscodeRequest(Conversation& c, HQVEXTOBJ msg, QVSTATUS* status) {
  AMPasscodeReq req{};
  QVSTATUS read = errAMReadPasscodeReq(msg, &req);
  // The block's name, when set, wins over the request's for the event.
  const char* eventUser = c.block.szUsername[0] != '\0' ? c.block.szUsername : req.Username;

  // After a cancelled or timed-out prompt every later passcode request is refused, even one that
  // could not be read.
  if (*c.outcome == PROMPT_RESULT_CANCEL || *c.outcome == PROMPT_RESULT_TIMEOUT) {
    return Refuse(c, eventUser, status);
  }
  if (!c.uiStarted) {
    // Checked only before the first prompt; once the UI is up a screen saver no longer stops it.
    if (InputIsScreenSaver()) {
      QV_TRACE(8, 6, kModule, "The screen saver holds the input desktop: not prompting");
      return Refuse(c, eventUser, status);
    }
    // A failed start sends a cancel and ends with QVS_AM_PROMPT_UNAVAILABLE, which the end of the
    // loop turns into an "Authentication Failed." box.
    if (c.prompts.Init(&c.block) == -1) {
      QVSTATUS sent = SendCancel(c.session, c.socket);
      if (sent != QV_OK) QV_TRACE(8, 6, kModule, "SendCancel failed, err=0x%08X", sent);
      *status = QVS_AM_PROMPT_UNAVAILABLE;
      return Next::kEnd;
    }
    c.uiStarted = true;
  }
  if (read != QV_OK) {
    *status = read;
    return Next::kEnd;
  }
  // The caller's name is kept when given; otherwise the request's name is copied and cut to the
  // buffer.
  if (c.block.szUsername[0] == '\0') CopyText(c.block.szUsername, AM_NAME_BUFFER, req.Username);
  // Fills the caller's domain buffer only when empty, which is how the request's domain reaches
  // the caller.
  if (c.domain[0] == '\0') CopyText(c.domain, AM_NAME_BUFFER, req.Domain);
  c.block.dwServerTime = static_cast<uint32_t>(req.ServerTime);

  // KELReturn reports the previous step; its box is shown before the next prompt, and other values
  // such as ACM_OK show none.
  switch (req.KELReturn) {
    case ACM_ACCESS_DENIED:
    case ACM_NEXT_CODE_REJECTED:
    case ACM_SYNTAX_ERR_3:
    case ACM_INVALID_SERVER:
      c.block.dwNewPinStatus = PROMPT_NEWPIN_NONE;
      Tell("Access Denied.");
      break;
    case ACM_NEW_PIN_ACCEPTED:
      c.block.dwNewPinStatus = PROMPT_NEWPIN_ACCEPTED;
      // The passcode that follows needs the token's next code.
      Tell("New PIN Accepted.\nWait for the code on your token to change, then enter the new PIN and the new code.");
      break;
    case ACM_NEW_PIN_REJECTED:
      c.block.dwNewPinStatus = PROMPT_NEWPIN_REJECTED;
      Tell("New PIN Rejected.");
      break;
    default:
      c.block.dwNewPinStatus = PROMPT_NEWPIN_NONE;
      break;
  }

  // A non-OK result is kept in outcome so the loop's end and later requests can tell a cancel or
  // timeout.
  int32_t result = c.prompts.Check(&c.block);
  if (result == PROMPT_RESULT_OK) {
    *status = SendPasscodeReply(c.session, c.socket, &c.block, c.domain);
  } else {
    *c.outcome = result;
    *status = SendCancel(c.session, c.socket);
  }
  // The passcode is wiped after every answer, sent or not.
  Wipe(c.block.szPasscode, sizeof c.block.szPasscode);
  return *status == QV_OK ? Next::kContinue : Next::kEnd;
}

Next ProcessNewPinRequest(Conversation& c, HQVEXTOBJ msg, QVSTATUS* status) {
  AMNewPinReq req{};
  *status = errAMReadNewPinReq(msg, &req);
  if (*status != QV_OK) return Next::kEnd;
  CopyText(c.block.szSystemPin, sizeof c.block.szSystemPin, req.SystemPIN);
  c.block.bAlphanumeric = static_cast<uint8_t>(req.Alphanumeric);
  c.block.bPinSelectable = static_cast<uint8_t>(req.Selectable);
  c.block.bMinPinLen = req.MinLength;
  c.block.bMaxPinLen = req.MaxLength;
  // The request's copy of the system PIN is wiped once the block holds it.
  Wipe(req.SystemPIN, sizeof req.SystemPIN);

  int32_t result = c.prompts.Pin(&c.block);
  if (result == PROMPT_RESULT_OK) {
    *status = SendNewPinReply(c.session, c.socket, &c.block);
  } else {
    *c.outcome = result;
    *status = SendCancel(c.session, c.socket);
  }
  // The new PIN stays until the conversation ends: a software token builds
  // the next passcode from it. The block is wiped then.
  Wipe(c.block.szSystemPin, sizeof c.block.szSystemPin);
  return *status == QV_OK ? Next::kContinue : Next::kEnd;
}

Next ProcessNextTokenCodeRequest(Conversation& c, HQVEXTOBJ msg, QVSTATUS* status) {
  *status = errAMReadEmpty(msg, AM_NEXTCODEREQ);
  if (*status != QV_OK) return Next::kEnd;
  int32_t result = c.prompts.Next(&c.block);
  if (result == PROMPT_RESULT_OK) {
    *status = SendNextTokenCodeReply(c.session, c.socket, &c.block);
  } else {
    *c.outcome = result;
    *status = SendCancel(c.session, c.socket);
  }
  // Both codes are wiped whether the reply or a cancel went out.
  Wipe(c.block.szNextCode, sizeof c.block.szNextCode);
  Wipe(c.block.szPasscode, sizeof c.block.szPasscode);
  return *status == QV_OK ? Next::kContinue : Next::kEnd;
}

Next ProcessStoreSessionCertificate(HQVEXTOBJ msg, QVSTATUS* status) {
  AMStoreSessionCert store{};
  *status = errAMReadStoreSessionCert(msg, &store);
  if (*status != QV_OK) return Next::kEnd;
  // A placeholder certificate ends the loop with the QV_OK from the read, storing nothing.
  if (store.Dummy) {
    QV_TRACE(8, 6, kModule, "Placeholder session certificate: nothing stored");
    return Next::kEnd;
  }
  QVSTATUS stored = CMStoreSessionCert(store.Username, store.Domain, store.Certificate);
  // The certificate is destroyed after the store attempt whatever its result.
  errQVNetMsgDestroy(store.Certificate);
  // Replacing a cached certificate is logged but counts as success.
  if (stored == QVE_CM_CERT_REPLACED) {
    QVLogEvent(9, stored, QV_SID_NONE, store.Username, 0);
    stored = QV_OK;
  }
  *status = stored;
  return Next::kEnd;
}

}  // namespace

// Runs the desktop's side of one challenge: waits for each agent request, hands it to its handler,
// and ends on a handler's kEnd, a result message or any error; then closes the prompts, wipes the
// block and tells the user of a failure.
QVSTATUS ProcessUITransactions(QVNetSession* session, int socket, const char* user, char* domain,
                               uint32_t useSoftTokens, int32_t* outcome, bool* granted) {
  QV_TRACE(2, 6, kModule, "Entering ProcessUITransactions");
  if (granted != nullptr) *granted = false;
  char ownDomain[AM_NAME_BUFFER] = {};
  Conversation c(session, socket, domain != nullptr ? domain : ownDomain, outcome);
  c.block.wVersion = 1;
  c.block.bFlags = useSoftTokens ? (PROMPT_FLAG_TOPMOST | PROMPT_FLAG_TIMEOUTS)
                                 : (PROMPT_FLAG_TOPMOST | PROMPT_FLAG_TIMEOUTS |
                                    PROMPT_FLAG_NO_SOFTTOKEN);
  // At most 33 characters, so the block's name always keeps its terminating zero.
  CopyText(c.block.szUsername, sizeof c.block.szUsername, user);

  QVSTATUS status = QV_OK;
  for (;;) {
    HQVEXTOBJ msg = nullptr;
    uint16_t type = 0;
    status = WaitForServerRequest(session, socket, &msg, &type);
    if (status != QV_OK) {
      QV_TRACE(8, 6, kModule, "WaitForServerRequest failed, err=0x%08X", status);
      break;
    }
    // kEnd by default, so result messages and unknown types end the loop.
    Next next = Next::kEnd;
    switch (type) {
      case AM_SESSIONCERTREQ: next = ProcessGetSessionCertificate(c, msg, &status); break;
      case AM_PASSCODEREQ: next = ProcessPasscodeRequest(c, msg, &status); break;
      case AM_NEWPINREQ: next = ProcessNewPinRequest(c, msg, &status); break;
      case AM_NEXTCODEREQ: next = ProcessNextTokenCodeRequest(c, msg, &status); break;
      case AM_STORESESSIONCERT:
        next = ProcessStoreSessionCertificate(msg, &status);
        if (granted != nullptr) *granted = true;
        break;
      case AM_ACCESSDENIED: status = QVS_AM_ACCESS_DENIED; break;
      case AM_AUTHSUCCESS:
        status = QV_OK;
        if (granted != nullptr) *granted = true;
        break;
      default:
        QV_TRACE(8, 6, kModule, "Unexpected request type %u", type);
        status = QVS_AM_PROTOCOL_ERROR;
        break;
    }
    errQVNetMsgDestroy(msg);
    if (next == Next::kEnd) break;
  }

  if (c.uiStarted) c.prompts.Close(&c.block);
  Wipe(&c.block, sizeof c.block);

  // A timeout ends silently; a denial shows "Access Denied." and any other error the formatted
  // failure. A refusal returns QV_OK and so shows no box.
  if (status != QV_OK && *outcome != PROMPT_RESULT_TIMEOUT) {
    if (status == QVS_AM_ACCESS_DENIED) {
      Tell("Access Denied.");
    } else {
      char text[512];
      QVFormatError(text, sizeof text, "Authentication Failed.\n%s", status);
      Tell(text);
    }
  }
  QV_TRACE(4, 6, kModule, "Leaving ProcessUITransactions, ret=0x%08X", status);
  return status;
}
