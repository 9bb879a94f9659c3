// The agent's half of the challenge: ask the workstation for a session
// certificate, otherwise run the passcode loop against the authentication
// server, then issue a session certificate or deny access.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "authcore.h"
#include "platform/eventtext/eventtext.h"
#include "platform/resolver/netsock.h"
#include "qvcert.h"
#include "qvprotocol.h"
#include "runtime/auth/protocol/roles.h"
#include "runtime/auth/settings.h"
#include "runtime/session/session_manager.h"

namespace qv::protocol {
// Declared here without a header; PerformAuthentication calls it only while ServerTimeOffset still
// reads 0, so once a nonzero offset is stored it is not recomputed.
void SetServerTimeOffset(int32_t offset);
}

namespace {

using qv::protocol::CopyText;

constexpr char kModule[] = "AMagent";
// Counted failures end the passcode loop at this number. A wrong passcode, a rejected next code,
// an invalid server, an unknown check status and a reply for another user each count one. New-PIN
// outcomes and cancels count none.
constexpr int kMaxFailedAttempts = 3;

// Zeroes through a volatile pointer so the stores cannot be dropped as dead writes. The buffers
// holding a passcode, PIN, token code or PIN rules go out of scope right after.
void Wipe(void* p, size_t n) {
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  while (n--) *b++ = 0;
}

// Logs `code` with one text and one number and no session. Controlled below uses the control
// variant instead, with the user as its only text and no number.
void Plain(QVSTATUS code, const char* text, uint32_t number) {
  QVLogEvent(9, code, QV_SID_NONE, text, number);
}

void Controlled(QVSTATUS code, const char* user) {
  QVLogEventControl(2, 9, code, QV_SID_NONE, user, 0);
}

// The workstation's IPv4 address on the session's socket, in host order;
// 0 when it has none.
uint32_t WorkstationAddress(int socket) {
  uint32_t peer = 0;
  // A failed lookup gives 0. A socket pair, for example, has no IPv4 peer.
  if (qv::net::PeerAddress(socket, &peer) != 0) return 0;
  const auto* b = reinterpret_cast<const uint8_t*>(&peer);  // network order
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// `count` is the running total for this challenge, so the third failure logs 3.
void FailedAttempt(const char* user, int count) {
  Plain(QVE_AM_FAILED_ATTEMPT, user, static_cast<uint32_t>(count));
}

// Reads the reply's type and checks it is `expected`; a cancel gives
// QVS_AM_USER_CANCELLED.
QVSTATUS ReplyType(HQVEXTOBJ msg, uint16_t expected) {
  uint16_t type = 0;
  // A reply without a readable Type is a protocol error. So is any type other than the expected
  // one or a cancel.
  if (errQVNetMsgGetU16(msg, "Type", &type) != QV_OK) return QVS_AM_PROTOCOL_ERROR;
  if (type == expected) return QV_OK;
  // A cancel becomes QVS_AM_USER_CANCELLED so callers can tell the user's choice from a broken
  // exchange.
  return type == AM_CANCEL ? QVS_AM_USER_CANCELLED : QVS_AM_PROTOCOL_ERROR;
}

// The reply's names against the challenged ones: the same user (without
// case) and the same or no domain, or any names when AcceptOtherTokenName
// lets the reply's replace them (with an event naming both).
QVSTATUS TakeReplyNames(const AMPasscode& reply, char* user, char* domain) {
  // Example: the challenge is for alice in CORP. ALICE with domain corp, or with an empty domain,
  // passes. alice in OTHER or bob in CORP does not.
  const bool sameUser = qv::protocol::EqualWithoutCase(reply.Username, user);
  const bool sameDomain =
      reply.Domain[0] == '\0' || qv::protocol::EqualWithoutCase(reply.Domain, domain);
  if (sameUser && sameDomain) return QV_OK;
  // The order is challenged user, replying user, challenged domain, replying domain, and it is the
  // insert order of both events below.
  const char* names[4] = {user, reply.Username, domain, reply.Domain};
  if (!qv::auth::AcceptOtherTokenName()) {
    QV_TRACE(8, 6, kModule, "Passcode reply for another user refused");
    QVILogEventEx(1, 9, QVS_AM_OTHER_USER_ANSWERED, QV_SID_NONE, 4, names);
    // PerformAuthentication counts this as one failed attempt and ends the loop; the passcode is
    // never checked.
    return QVS_AM_OTHER_USER_ANSWERED;
  }
  QVILogEventEx(1, 9, QVE_AM_OTHER_TOKEN_NAME, QV_SID_NONE, 4, names);
  // The caller's buffers are overwritten here, so the rest of the challenge, including any
  // certificate issued, uses the reply's names.
  CopyText(user, AM_NAME_BUFFER, reply.Username);
  CopyText(domain, AM_NAME_BUFFER, reply.Domain);
  return QV_OK;
}

// Checks the reply's passcode with the authentication server and leaves the verdict in *status.
// The return value only says whether the reply could be used, so a wrong passcode still returns
// QV_OK. With `named` false the reply's names are adopted unchecked.
QVSTATUS ProcessPasscodeResponse(HQVEXTOBJ msg, char* user, char* domain, bool named,
                                 KEL_HANDLE handle, int32_t* status) {
  QVSTATUS result = ReplyType(msg, AM_PASSCODE);
  if (result != QV_OK) return result;
  AMPasscode reply{};
  result = errAMReadPasscode(msg, &reply);
  if (result == QV_OK && named) result = TakeReplyNames(reply, user, domain);
  if (result != QV_OK) {
    // The reply may already hold the passcode, so it is wiped on this path as well.
    Wipe(&reply, sizeof reply);
    return result;
  }
  if (!named) {
    CopyText(user, AM_NAME_BUFFER, reply.Username);
    CopyText(domain, AM_NAME_BUFFER, reply.Domain);
  }

  char name[33];
  if (qv::auth::SendDomainName()) {
    // Room for two full name buffers, the backslash and the terminator.
    char joined[AM_NAME_BUFFER * 2 + 2];
    std::snprintf(joined, sizeof joined, "%s\\%s", domain, user);
    CopyText(name, sizeof name, joined);
  } else {
    CopyText(name, sizeof name, user);
  }
  // Without a client API the verdict is ACM_INVALID_HANDLE instead of a check.
  const kel::ClientApi* api = qv::protocol::AuthClient();
  *status = api != nullptr ? api->QV_Check(handle, reply.Passcode, name) : ACM_INVALID_HANDLE;
  Wipe(&reply, sizeof reply);
  return QV_OK;
}

// Every path reports a PIN to the server, so *status is set even when an error is returned. The
// path with a readable reply sends the new PIN; a wrong, cancelled or unreadable reply sends an
// empty one.
QVSTATUS ProcessNewPinResponse(HQVEXTOBJ msg, KEL_HANDLE handle, int32_t* status) {
  const kel::ClientApi* api = qv::protocol::AuthClient();
  auto pin = [&](const char* text) {
    *status = api != nullptr ? api->QV_Pin(handle, text) : ACM_INVALID_HANDLE;
  };
  QVSTATUS result = ReplyType(msg, AM_NEWPIN);
  if (result != QV_OK) {
    pin("");  // ends the server's new-PIN mode
    return result;
  }
  char newPin[AM_ANSWER_BUFFER] = {};
  result = errAMReadNewPin(msg, newPin);
  if (result != QV_OK) {
    pin("");
    return result;
  }
  pin(newPin);
  // Wiped only after the server has been given the PIN.
  Wipe(newPin, sizeof newPin);
  return QV_OK;
}

// Unlike the new-PIN step, a wrong or unreadable reply leaves the server untouched and *status
// unchanged. The caller then ends the loop on the error.
QVSTATUS ProcessNextTokenCodeResponse(HQVEXTOBJ msg, KEL_HANDLE handle, int32_t* status) {
  QVSTATUS result = ReplyType(msg, AM_NEXTCODE);
  if (result != QV_OK) return result;
  char code[AM_ANSWER_BUFFER] = {};
  result = errAMReadNextCode(msg, code);
  if (result != QV_OK) return result;
  const kel::ClientApi* api = qv::protocol::AuthClient();
  *status = api != nullptr ? api->QV_Next(handle, code) : ACM_INVALID_HANDLE;
  Wipe(code, sizeof code);
  return QV_OK;
}

}  // namespace

// The request, wait and processing steps run in a fixed order, and each Perform*Transaction below
// follows it. The reply is destroyed only once it exists; earlier returns have none to free.
QVSTATUS PerformPasscodeTransaction(QVNetSession* session, int socket, char* user, char* domain,
                                    bool named, KEL_HANDLE handle, int32_t* status) {
  // The request carries the previous verdict, so a repeated prompt reflects the last outcome. The
  // first request of a challenge carries the loop's initial ACM_OK.
  QVSTATUS result = SendPasscodeRequest(session, socket, user, domain, *status);
  if (result != QV_OK) return result;
  HQVEXTOBJ reply = nullptr;
  result = WaitForDesktopResponse(session, socket, &reply);
  if (result != QV_OK) return result;
  result = ProcessPasscodeResponse(reply, user, domain, named, handle, status);
  errQVNetMsgDestroy(reply);
  return result;
}

QVSTATUS PerformNewPinTransaction(QVNetSession* session, int socket, KEL_HANDLE handle,
                                  int32_t* status) {
  const kel::ClientApi* api = qv::protocol::AuthClient();
  KEL_PIN_PARAMS rules{};
  // A failed lookup leaves the rules zeroed, and the request is still sent.
  if (api != nullptr) (void)api->KelGetPinParams(handle, &rules);
  QVSTATUS result = SendNewPinRequest(session, socket, &rules);
  // Wiped before the send result is checked, so the rules are cleared on both outcomes.
  Wipe(&rules, sizeof rules);
  if (result != QV_OK) return result;
  HQVEXTOBJ reply = nullptr;
  result = WaitForDesktopResponse(session, socket, &reply);
  if (result != QV_OK) return result;
  result = ProcessNewPinResponse(reply, handle, status);
  errQVNetMsgDestroy(reply);
  return result;
}

QVSTATUS PerformNextTokenCodeTransaction(QVNetSession* session, int socket, KEL_HANDLE handle,
                                         int32_t* status) {
  QVSTATUS result = SendNextTokenCodeRequest(session, socket);
  if (result != QV_OK) return result;
  HQVEXTOBJ reply = nullptr;
  result = WaitForDesktopResponse(session, socket, &reply);
  if (result != QV_OK) return result;
  result = ProcessNextTokenCodeResponse(reply, handle, status);
  errQVNetMsgDestroy(reply);
  return result;
}

// Asks the desktop for a cached session certificate. A missing or rejected certificate returns
// QV_OK with *valid false, and the caller falls back to passcodes. Only a failed send or wait, a
// wrong reply type or a malformed certificate field return an error.
QVSTATUS PerformCertificateTransaction(QVNetSession* session, int socket, const char* user,
                                       const char* domain, const char* workstation, bool* valid) {
  QV_TRACE(2, 6, kModule, "Entering PerformCertificateTransaction");
  *valid = false;
  QVSTATUS status = SendSessionCertificateRequest(session, socket, user, domain);
  if (status != QV_OK) {
    QV_TRACE(8, 6, kModule, "SendSessionCertificateRequest failed, err=%d", static_cast<int>(status));
    return status;
  }
  HQVEXTOBJ reply = nullptr;
  status = WaitForDesktopResponse(session, socket, &reply);
  if (status != QV_OK) {
    QV_TRACE(8, 6, kModule, "WaitForDesktopResponse failed, err=%d", static_cast<int>(status));
    return status;
  }
  uint16_t type = 0;
  if (errQVNetMsgGetU16(reply, "Type", &type) != QV_OK || type != AM_SESSIONCERT) {
    QV_TRACE(8, 6, kModule, "Protocol error, AM_SESSIONCERT expected");
    errQVNetMsgDestroy(reply);
    return QVS_AM_PROTOCOL_ERROR;
  }
  const char* names[3] = {user, domain, workstation};
  HQVEXTOBJ cert = nullptr;
  status = errQVNetMsgGetObjField(reply, AM_SESSION_CERT_TYPE, &cert);
  // The reply is destroyed as soon as the field has been taken. The certificate object has its own
  // handle and is destroyed after verification.
  errQVNetMsgDestroy(reply);
  // An absent field means the desktop has no certificate cached. The event names user, domain and
  // workstation, and the challenge goes on.
  if (status == QVS_EXTOBJ_NO_ATTRIBUTE) {
    QVLogEventControlEx(1, 9, QVE_AM_NO_SESSION_CERT, QV_SID_NONE, 3, names);
    return QV_OK;
  }
  if (status != QV_OK) {
    // A node of another kind under the certificate's name is a protocol error.
    QV_TRACE(8, 6, kModule, "errQVNetMsgGetObjField failed, err=%d", static_cast<int>(status));
    return QVS_AM_PROTOCOL_ERROR;
  }
  // Verification binds the certificate to all three names. One issued for another workstation, or
  // checked past its lifetime, is rejected.
  QVSTATUS verified = CMVerifySessionCert(user, domain, workstation, cert);
  errQVNetMsgDestroy(cert);
  if (verified == QV_OK) {
    *valid = true;
  } else {
    // The verifier's own status is logged first, then the rejection with the three names.
    // RunChallenge then prompts for a passcode.
    Plain(verified, nullptr, 0);
    QVILogEventEx(4, 9, QVS_AM_SESSION_CERT_REJECTED, QV_SID_NONE, 3, names);
  }
  QV_TRACE(4, 6, kModule, "Leaving PerformCertificateTransaction, ret=0");
  return QV_OK;
}

// Runs the passcode loop and reports the outcome in *authenticated. It returns an error only when
// no handle can be opened. After a handle is opened, the function closes it after the loop and
// returns QV_OK whether or not the user got in.
QVSTATUS PerformAuthentication(QVNetSession* session, int socket, char* user, char* domain,
                               bool* authenticated) {
  QV_TRACE(2, 6, kModule, "Entering PerformAuthentication");
  *authenticated = false;
  const kel::ClientApi* api = qv::protocol::AuthClient();
  KEL_HANDLE handle = 0;
  int acm = api != nullptr ? api->QV_Init(&handle) : ACM_NO_RESOURCES;
  if (acm != ACM_OK) {
    QV_TRACE(8, 6, kModule, "QV_Init failed, acmRet=%d", acm);
    // RunChallenge logs this status and sends it to the desktop as the denial's reason.
    return QVS_AM_AUTHCLIENT_FAILED;
  }
  // Failed checks are counted per user and workstation address.
  api->KelSetUserClientAddress(handle, WorkstationAddress(socket));
  // The offset is server time minus local time minus AM_KELTIME_OFFSET; a server 5 s ahead gives 5
  // - AM_KELTIME_OFFSET. It is computed in 64 bits before narrowing. A failed KelGetTime leaves
  // the offset at 0, so the next challenge tries again.
  if (qv::protocol::ServerTimeOffset() == 0) {
    uint32_t serverTime = 0;
    if (api->KelGetTime(handle, &serverTime) == ACM_OK) {
      int64_t offset = int64_t{serverTime} - static_cast<int64_t>(time(nullptr)) - AM_KELTIME_OFFSET;
      qv::protocol::SetServerTimeOffset(static_cast<int32_t>(offset));
    }
  }

  // A challenge that already names a user checks the reply's names against it. An empty user
  // adopts the reply's names.
  const bool named = user[0] != '\0';
  int32_t status = ACM_OK;
  int failed = 0;
  // The loop ends on success, on the third counted failure, or on a break for a failed exchange.
  while (failed < kMaxFailedAttempts && !*authenticated) {
    QVSTATUS result =
        PerformPasscodeTransaction(session, socket, user, domain, named, handle, &status);
    if (result != QV_OK) {
      QV_TRACE(8, 6, kModule, "PerformPasscodeTransaction failed, err=%d", static_cast<int>(result));
      // Only a reply for another user counts here. A cancel, timeout or protocol error ends the
      // loop uncounted and without the events logged in the leave path below.
      if (result == QVS_AM_OTHER_USER_ANSWERED) FailedAttempt(user, ++failed);
      break;
    }
    bool leave = false;
    // The verdict lets the user in, counts a failure, or leads to a follow-up exchange. Otherwise
    // the loop prompts again, and `status` rides along in the next request.
    switch (status) {
      case ACM_OK:
        *authenticated = true;
        break;
      case ACM_ACCESS_DENIED:
      case ACM_SYNTAX_ERR_3:
        FailedAttempt(user, ++failed);
        break;
      // After a successful exchange, ACM_OK lets the user in. Any other verdict counts one failure
      // and the user is prompted again.
      case ACM_NEXT_CODE_REQUIRED:
        result = PerformNextTokenCodeTransaction(session, socket, handle, &status);
        if (result != QV_OK) {
          leave = true;
        } else if (status == ACM_OK) {
          Controlled(QVE_AM_NEXT_CODE_ACCEPTED, user);
          *authenticated = true;
        } else {
          Plain(QVS_AM_NEXT_CODE_REJECTED, user, 0);
          FailedAttempt(user, ++failed);
        }
        break;
      // No failure is counted here whatever the outcome. The loop goes on to a fresh passcode
      // prompt.
      case ACM_NEW_PIN_REQUIRED:
        result = PerformNewPinTransaction(session, socket, handle, &status);
        if (result != QV_OK) {
          leave = true;
        } else if (status == ACM_NEW_PIN_ACCEPTED) {
          Controlled(QVE_AM_NEW_PIN_ACCEPTED, user);
        } else if (status == ACM_NEW_PIN_REJECTED) {
          Plain(QVS_AM_NEW_PIN_REJECTED, user, 0);
        } else {
          Controlled(QVE_AM_NEW_PIN_OTHER, user);
          // The next passcode request then carries a rejection instead of the unknown value.
          status = ACM_NEW_PIN_REJECTED;
        }
        break;
      case ACM_INVALID_SERVER:
        Plain(QVS_AM_INVALID_SERVER, user, 0);
        FailedAttempt(user, ++failed);
        break;
      default:
        // Counted, so a server that keeps answering so cannot prompt forever.
        Plain(QVE_AM_UNEXPECTED_CHECK, user, static_cast<uint32_t>(status));
        FailedAttempt(user, ++failed);
        break;
    }
    // `leave` is set only when a next-code or new-PIN exchange failed. A cancel gets its own
    // event; anything else is logged with its status as the number.
    if (leave) {
      if (result == QVS_AM_USER_CANCELLED) {
        Controlled(QVE_AM_PROMPT_CANCELLED, user);
      } else {
        Plain(QVE_AM_TRANSACTION_FAILED, user, result);
      }
      break;
    }
  }

  // Every loop exit reaches this point, so the handle opened by QV_Init is always closed. A failed
  // close is only traced.
  int closed = api->QV_Close(handle);
  if (closed != ACM_OK) QV_TRACE(8, 6, kModule, "QV_Close failed, acmRet=%d", closed);
  QV_TRACE(4, 6, kModule, "Leaving PerformAuthentication, ret=0");
  return QV_OK;
}

// The certificate step runs first, then passcodes. A valid certificate gets only a success
// message. A passcode success gets a new session certificate built with the desktop's peer
// certificate. Any other completed outcome sends an access denial and returns
// QVS_AM_ACCESS_DENIED.
QVSTATUS RunChallenge(QVNetSession* session, int socket, const uint8_t* peerCert,
                      uint32_t peerCertLength, char* user, char* domain, const char* workstation) {
  bool valid = false;
  QVSTATUS status = PerformCertificateTransaction(session, socket, user, domain, workstation, &valid);
  if (status != QV_OK) {
    // An exchange failure in the certificate step returns its own status. No denial is sent to the
    // desktop.
    Plain(status, nullptr, 0);
    return status;
  }
  if (valid) {
    QVSTATUS sent = SendAuthenticationSuccessful(session, socket);
    if (sent != QV_OK) QV_TRACE(8, 6, kModule, "SendAuthenticationSuccessful failed, err=%d", static_cast<int>(sent));
    return QV_OK;
  }
  bool authenticated = false;
  status = PerformAuthentication(session, socket, user, domain, &authenticated);
  QVSTATUS result = QV_OK;
  QVSTATUS sent = QV_OK;
  if (status != QV_OK) {
    Plain(status, nullptr, 0);
    // The denial carries the status as its reason, e.g. QVS_AM_AUTHCLIENT_FAILED. A loop that
    // simply ended without success sends reason 0.
    sent = SendAccessDenied(session, socket, static_cast<int32_t>(status));
    result = QVS_AM_ACCESS_DENIED;
  } else if (authenticated) {
    sent = SendSessionCertificate(session, socket, peerCert, peerCertLength, user, domain,
                                  workstation);
  } else {
    sent = SendAccessDenied(session, socket, 0);
    result = QVS_AM_ACCESS_DENIED;
  }
  // A failed closing message is only traced; it never changes the result.
  if (sent != QV_OK) QV_TRACE(8, 6, kModule, "Final message failed, err=%d", static_cast<int>(sent));
  return result;
}

namespace {

// Opens a session to the workstation's client port, runs `conversation` on it
// and closes it; a session that cannot be opened is logged and its status
// returned.
template <typename Conversation>
QVSTATUS OnWorkstationSession(const char* workstation, Conversation conversation) {
  SMPeerCert peer{};
  int socket = -1;
  SMSession* session = nullptr;
  QVSTATUS status = SMClientOpenSession(workstation, KelClientPort, 0, 0, &peer, &socket, &session);
  if (status != QV_OK) {
    Plain(status, nullptr, 0);
  } else {
    status = conversation(session, socket, peer);
    // The context is deleted only when the session opened. The peer certificate is freed on both
    // paths.
    SMDeleteContext(socket, session);
  }
  SMFreePeerCert(&peer);
  return status;
}

}  // namespace

// `user` and `domain` may be rewritten, by an unnamed challenge or under AcceptOtherTokenName. The
// caller then holds the names that were authenticated.
extern "C" QVSTATUS AMSubauthAuthenticateUser(char* user, char* domain, const char* workstation) {
  QV_TRACE(2, 6, kModule, "Entering AMSubauthAuthenticateUser");
  QVSTATUS status = OnWorkstationSession(workstation, [&](SMSession* session, int socket,
                                                          const SMPeerCert& peer) {
    return RunChallenge(session, socket, peer.pbCert, peer.dwCertLen, user, domain, workstation);
  });
  QV_TRACE(4, 6, kModule, "Leaving AMSubauthAuthenticateUser, ret=0x%08X", status);
  return status;
}

// Opens a session and sends only the success message, with no challenge, which exercises the path
// to the workstation's client port.
extern "C" QVSTATUS AMSubauthTest(const char* workstation) {
  QV_TRACE(2, 6, kModule, "Entering AMSubauthTest");
  QVSTATUS status =
      OnWorkstationSession(workstation, [](SMSession* session, int socket, const SMPeerCert&) {
        return SendAuthenticationSuccessful(session, socket);
      });
  QV_TRACE(4, 6, kModule, "Leaving AMSubauthTest, ret=0x%08X", status);
  return status;
}
