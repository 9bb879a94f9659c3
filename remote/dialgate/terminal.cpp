// The terminal thread: sends prompts and messages and reads the answers one
// character at a time for every line in dialogue.
#include <chrono>
#include <cstring>
#include <string>

#include "platform/eventtext/eventtext.h"
#include "remote/dialgate/settings.h"
#include "remote/dialgate/userdata.h"

namespace dialgate {

namespace {

// Module tag passed to QV_TRACE with each trace line this thread writes.
constexpr char kModule[] = "RASIO";
constexpr char kCarriageReturn[] = "\r";

// Copies the bytes into the record's own send buffer and hands that buffer to the host's send.
// Zero bytes send nothing and return 0. More than sendSize is refused with ERROR_INVALID_HANDLE
// before anything is copied.
uint32_t SendBytes(UserData* u, const char* bytes, size_t n) {
  if (n == 0) return 0;
  if (n > u->sendSize) return ERROR_INVALID_HANDLE;
  std::memcpy(u->sendBuffer, bytes, n);
  return Proc().host.send(u->port, u->sendBuffer, static_cast<uint16_t>(n));
}

// Hands the record back to the management thread.
void Finish(UserData* u, uint32_t state) {
  // The state is stored before the manager is woken, so the woken manager finds the record already
  // handed back.
  u->state.store(state);
  WakeManager();
}

bool Aborted(const UserData* u) { return u->status.load() == kStatusAborted; }

// With a deadline, the remaining seconds are used, never less than 1: deadline 100 at now 90 gives
// 10, and at now 105 gives 1. Without one, the user-name prompt uses initTimeOut (10 by default)
// and every other step uses regTimeOut (180).
uint32_t PromptTimeOut(const UserData* u) {
  if (u->deadline != 0) {
    uint32_t now = NowSeconds();
    return u->deadline > now ? u->deadline - now : 1;
  }
  return u->step == PROMPT_USERNAME ? Proc().initTimeOut : Proc().regTimeOut;
}

// Asks the host for readLength bytes (1 by default) into recvBuffer, with completion signalled on
// userIoEvent's descriptor. PENDING counts as started because the byte is collected later by
// ServeReading.
bool StartReceive(UserData* u) {
  uint16_t length = u->readLength;
  uint32_t rc = Proc().host.receive(u->port, u->recvBuffer, &length, PromptTimeOut(u),
                                    Proc().userIoEvent.fd());
  return rc == 0 || rc == PENDING;
}

// Clears the previous answer, sends the greeting only before the user-name prompt, sends the
// prompt, and starts the first one-byte receive. Any failure hands the record back as aborted.
// Storing kUserIOReading last makes the next wake route the record to ServeReading.
void ServePrompt(UserData* u) {
  if (Aborted(u)) return Finish(u, kIOAborted);
  u->inputLength = 0;
  u->input[0] = '\0';
  if (u->step == PROMPT_USERNAME && QVRasDialogGreeting(u) != 0) return Finish(u, kIOAborted);
  if (QVRasDialogSend(u, u->prompt) != 0) return Finish(u, kIOAborted);
  if (!StartReceive(u)) return Finish(u, kIOAborted);
  u->state.store(kUserIOReading);
}

// A message only sends its text and hands the record straight back; nothing is read.
void ServeMessage(UserData* u) {
  if (Aborted(u)) return Finish(u, kIOAborted);
  Finish(u, QVRasDialogSend(u, u->prompt) == 0 ? kUserIODone : kIOAborted);
}

// Redraws the prompt line after a backspace, in one send.
bool Redraw(UserData* u) {
  // The leading CR returns the cursor to the line start so the prompt and the remaining input are
  // rewritten in place. The line is cut to sendSize so SendBytes does not refuse it.
  std::string line = kCarriageReturn;
  line += u->prompt ? u->prompt : "";
  line.append(u->input, u->inputLength);
  if (line.size() > u->sendSize) line.resize(u->sendSize);
  return SendBytes(u, line.data(), line.size()) == 0;
}

// One byte typed. False when the record was finished (no further receive).
bool TakeByte(UserData* u, uint8_t c) {
  // CR (13) ends the answer and Ctrl-D (4) cancels it. Both send a CR so the next output starts on
  // a new line. Ctrl-D, or a failed send, hands the record back as aborted.
  if (c == 13 || c == 4) {
    u->input[u->inputLength] = '\0';
    bool sent = SendBytes(u, kCarriageReturn, 1) == 0;
    Finish(u, (!sent || c == 4) ? kIOAborted : kUserIODone);
    return false;
  }
  // Only bytes 32 to 127 are taken, and only while the input is below both inputLimit and
  // kMaxInput (32). Because input holds 33 chars, the terminator always fits; bytes past the limit
  // are dropped without a reply.
  if (c >= 32 && c <= 127 && u->inputLength < u->inputLimit && u->inputLength < kMaxInput) {
    char ch = static_cast<char>(c);
    if (u->echoMode == kEcho) {
      // Upper-casing applies only in echo mode, and the converted character is both stored and
      // echoed.
      if (u->upperCase && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      u->input[u->inputLength++] = ch;
      u->input[u->inputLength] = '\0';
      if (SendBytes(u, &ch, 1) != 0) {
        Finish(u, kIOAborted);
        return false;
      }
    } else {
      // Without echo the byte is stored exactly as typed, and nothing is sent back.
      u->input[u->inputLength++] = ch;
      u->input[u->inputLength] = '\0';
    }
    return true;
  }
  // Backspace (8) on empty input, like any other byte not handled above, is ignored and reading
  // goes on.
  if (c == 8 && u->inputLength > 0) {
    u->input[--u->inputLength] = '\0';
    if (u->echoMode == kEcho && !Redraw(u)) {
      Finish(u, kIOAborted);
      return false;
    }
  }
  return true;
}

// Each receive delivers one byte. PENDING leaves the record in Reading for a later wake. Success
// with zero bytes means the prompt's time-out ran out, so timedOut is set and the record goes back
// as kUserIOTimeout. After a byte is taken, a new receive is started unless TakeByte finished the
// record.
void ServeReading(UserData* u) {
  if (Aborted(u)) return Finish(u, kIOAborted);
  RAS_SECURITY_INFO& info = u->recvInfo;
  // Cleared first so that no value from the previous receive can be read if getInfo leaves fields
  // unset.
  std::memset(&info, 0, sizeof info);
  if (Proc().host.getInfo(u->port, &info) != 0 || Aborted(u)) return Finish(u, kIOAborted);
  if (info.LastError == PENDING) return;
  if (info.LastError == 0 && info.BytesReceived == 0) {
    u->timedOut.store(1);
    return Finish(u, kUserIOTimeout);
  }
  if (info.LastError != 0) return Finish(u, kIOAborted);
  if (!TakeByte(u, u->recvBuffer[0])) return;
  // Status is checked again because another thread can abort the record while the byte is being
  // handled.
  if (Aborted(u)) return Finish(u, kIOAborted);
  if (!StartReceive(u)) Finish(u, kIOAborted);
}

}  // namespace

// A null text sends nothing. Longer text goes out in sendSize pieces: with sendSize 8, 20
// characters are sent as 8, 8 and 4. The first failing piece's code is returned. A zero sendSize
// fails for any non-empty text.
uint32_t QVRasDialogSend(UserData* u, const char* text) {
  if (!text) return 0;
  size_t left = std::strlen(text);
  if (u->sendSize == 0) return left == 0 ? 0 : ERROR_INVALID_HANDLE;
  uint32_t rc = 0;
  while (left > u->sendSize) {
    rc = SendBytes(u, text, u->sendSize);
    if (rc != 0) return rc;
    text += u->sendSize;
    left -= u->sendSize;
  }
  return SendBytes(u, text, left);
}

// Sends the banner only when BannerEnabled is set and BannerText (up to 1000 characters) is
// non-empty. A CR is added when the banner does not end in CR or LF, so the prompt starts on a
// fresh line.
uint32_t QVRasDialogGreeting(UserData* u) {
  if (!settings::Flag("BannerEnabled")) return 0;
  std::string banner;
  if (!settings::Text("BannerText", 1000, &banner) || banner.empty()) return 0;
  uint32_t rc = QVRasDialogSend(u, banner.c_str());
  char last = banner.back();
  if (rc == 0 && last != '\r' && last != '\n') rc = QVRasDialogSend(u, kCarriageReturn);
  return rc;
}

// Each wake takes listSemaphore for the whole walk over the list and releases it at the top of the
// next loop. The holding flag keeps a failed wait from releasing a semaphore that was never taken.
// Records in states other than the three User_IO states are passed over.
void UserIOThread() {
  Process& p = Proc();
  bool holding = false;
  for (;;) {
    if (holding) p.listSemaphore.Release();
    holding = false;
    p.userIoEvent.Wait(-1);
    if (p.listSemaphore.Wait(qv::kobj::kInfinite) != qv::kobj::WaitResult::Signaled) continue;
    holding = true;
    for (UserData* u = p.head.load(); u; u = u->next.load()) {
      switch (u->state.load()) {
        case kUserIOPrompt:
          QV_TRACE(8, 6, kModule, "Port %lu: prompt (step %u)", static_cast<unsigned long>(u->port), u->step);
          ServePrompt(u);
          break;
        case kUserIOMessage:
          ServeMessage(u);
          break;
        case kUserIOReading:
          ServeReading(u);
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace dialgate
