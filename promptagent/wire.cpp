/*
 * Framing and encoding of the agent protocol. A frame is a four-byte little-endian length followed
 * by the body. A request body is one operation byte, then a raw PROMPT_DATA for block operations,
 * or style, timeout, caption and text for messages. A reply body is the operation with kReply set,
 * a four-byte result, and the block when the operation carries one. Encoders and decoders both
 * zero pTokenList, and decoders refuse unknown operations and leftover bytes.
 */
#include "promptagent/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qv::promptagent {
namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  // Little-endian: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutText(std::vector<uint8_t>& out, const std::string& text) {
  // Longer texts are cut to kMaxText bytes. The length goes as two bytes, low first, so 300 is
  // sent as 2C 01.
  size_t n = text.size() < kMaxText ? text.size() : kMaxText;
  out.push_back(static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

void PutBlock(std::vector<uint8_t>& out, const PROMPT_DATA& block) {
  // The block travels byte for byte, so both ends must agree on PROMPT_DATA's layout and byte
  // order.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&block);
  out.insert(out.end(), p, p + sizeof block);
}

// Reads forward through a body; every read checks what is left.
struct Cursor {
  const uint8_t* at;
  size_t left;

  bool Take(void* out, size_t n) {
    if (n > left) return false;
    std::memcpy(out, at, n);
    at += n;
    left -= n;
    return true;
  }
  bool U32(uint32_t& v) {
    uint8_t b[4];
    if (!Take(b, 4)) return false;
    // b[3] is widened before the shift by 24, so a high top byte does not overflow a signed int.
    v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    return true;
  }
  bool Text(std::string& text) {
    uint8_t b[2];
    if (!Take(b, 2)) return false;
    size_t n = b[0] | (b[1] << 8);
    // The declared length must fit both the limit and what is left: a length of 5 with 3 bytes
    // remaining fails.
    if (n > kMaxText || n > left) return false;
    text.assign(reinterpret_cast<const char*>(at), n);
    at += n;
    left -= n;
    return true;
  }
};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A partial send
    // moves the pointer and sends the rest.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send returning 0 counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> EncodeRequest(const Request& request) {
  std::vector<uint8_t> out;
  out.push_back(request.op);
  if (CarriesBlock(request.op)) {
    PROMPT_DATA copy = request.block;
    copy.pTokenList = 0;  // the agent's own business
    PutBlock(out, copy);
  } else if (request.op == kMessage) {
    Put32(out, request.style);
    Put32(out, request.timeout);
    PutText(out, request.caption);
    PutText(out, request.text);
  }
  return out;
}

bool DecodeRequest(const uint8_t* body, size_t size, Request& request) {
  Cursor c{body, size};
  uint8_t op = 0;
  if (!c.Take(&op, 1)) return false;
  // The check relies on operation values running without gaps from kInit to kState.
  if (op < kInit || op > kState) return false;
  request.op = static_cast<Op>(op);
  if (CarriesBlock(op)) {
    if (!c.Take(&request.block, sizeof request.block)) return false;
    request.block.pTokenList = 0;
  } else if (op == kMessage) {
    if (!c.U32(request.style) || !c.U32(request.timeout) || !c.Text(request.caption) ||
        !c.Text(request.text)) {
      return false;
    }
  }
  // A body must be used up exactly; one extra byte makes the whole request invalid.
  return c.left == 0;
}

std::vector<uint8_t> EncodeReply(const Reply& reply) {
  std::vector<uint8_t> out;
  // The kReply bit is what lets DecodeReply tell a reply from a request carrying the same
  // operation.
  out.push_back(static_cast<uint8_t>(reply.op | kReply));
  Put32(out, static_cast<uint32_t>(reply.result));
  if (CarriesBlock(reply.op)) {
    PROMPT_DATA copy = reply.block;
    copy.pTokenList = 0;
    PutBlock(out, copy);
  }
  return out;
}

bool DecodeReply(const uint8_t* body, size_t size, Reply& reply) {
  Cursor c{body, size};
  uint8_t op = 0;
  uint32_t result = 0;
  if (!c.Take(&op, 1) || (op & kReply) == 0) return false;
  op = static_cast<uint8_t>(op & ~kReply);
  // kCloseWindows never gets an answer, so a reply naming it is refused.
  if (op < kInit || op > kState || op == kCloseWindows) return false;
  reply.op = static_cast<Op>(op);
  if (!c.U32(result)) return false;
  reply.result = static_cast<int32_t>(result);
  if (CarriesBlock(op)) {
    if (!c.Take(&reply.block, sizeof reply.block)) return false;
    reply.block.pTokenList = 0;
  }
  return c.left == 0;
}

bool SendFrame(int fd, const std::vector<uint8_t>& body) {
  // Bodies above kMaxFrame are refused here as well, since the receiver would reject them anyway.
  if (body.size() > kMaxFrame) return false;
  std::vector<uint8_t> frame;
  Put32(frame, static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return WriteAll(fd, frame.data(), frame.size());
}

Receive ReceiveFrame(int fd, std::vector<uint8_t>& body, int wakeFd, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // With a negative timeoutMs the deadline is never read, and wait stays -1, so the call blocks
  // until data, wake or close.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t header[4];
  size_t have = 0;
  size_t need = sizeof header;
  bool inBody = false;
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Receive::kTimedOut;
      wait = static_cast<int>(left.count());
    }
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // The wake descriptor counts only before a frame has begun.
    int n = ::poll(fds, (wakeFd >= 0 && have == 0 && !inBody) ? 2 : 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Receive::kClosed;
    // A poll timeout loops back so the time left is recomputed, which then returns kTimedOut.
    if (n == 0) continue;
    if (wakeFd >= 0 && have == 0 && !inBody && fds[1].revents != 0) return Receive::kWoken;
    uint8_t* target = inBody ? body.data() : header;
    ssize_t got = ::recv(fd, target + have, need - have, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of stream or an error before any byte is a clean close; the same in mid-frame makes the
    // stream unusable (kBad).
    if (got <= 0) return (have == 0 && !inBody) ? Receive::kClosed : Receive::kBad;
    have += static_cast<size_t>(got);
    if (have < need) continue;
    if (inBody) return Receive::kFrame;
    uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) |
                      (static_cast<uint32_t>(header[3]) << 24);
    // A zero length is refused, so every body holds at least its operation byte.
    if (length == 0 || length > kMaxFrame) return Receive::kBad;
    body.assign(length, 0);
    inBody = true;
    have = 0;
    need = length;
  }
}

void WipeBlock(PROMPT_DATA& block) {
  // Each code field is cleared through a volatile pointer, so the compiler cannot drop the stores
  // to a block that is about to go away.
  for (char* field : {block.szPasscode, block.szNextCode, block.szOldPin, block.szNewPin,
                      block.szSpareCode, block.szTokencode, block.szSystemPin}) {
    volatile char* p = field;
    for (size_t i = 0; i < PROMPT_CODE_SIZE; ++i) p[i] = 0;
  }
}

}  // namespace qv::promptagent
