// The prompt agent's protocol: the network authentication service (root)
// asks the agent in the user's session to run the prompt library's
// operations and message boxes there.
//
// A frame is a 32-bit little-endian body length (at most kMaxFrame) and the
// body. Request bodies: the operation byte, then for kInit..kClose the
// 232-byte prompt data block; for kMessage the style and the time-out
// (32-bit little-endian each), then the caption and the text (each a 16-bit
// little-endian length and the bytes); nothing for kCloseWindows and kState.
// Reply bodies: the operation byte with kReply set, the 32-bit result, and
// for kInit..kClose the block. kCloseWindows has no reply; kState answers 1
// when the session's screen saver runs, else 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "promptdata.h"

namespace qv::promptagent {

enum Op : uint8_t {
  kInit = 1,
  kCheck = 2,
  kPin = 3,
  kNext = 4,
  kClose = 5,
  kMessage = 6,
  kCloseWindows = 7,
  kState = 8,
};
inline constexpr uint8_t kReply = 0x80;
inline constexpr size_t kMaxFrame = 16384;
inline constexpr size_t kMaxText = 4096;

// True for the operations that carry a prompt data block.
inline bool CarriesBlock(uint8_t op) { return op >= kInit && op <= kClose; }

struct Request {
  Op op = kState;
  PROMPT_DATA block{};
  uint32_t style = 0;
  uint32_t timeout = 0;
  std::string caption;
  std::string text;
};

struct Reply {
  Op op = kState;
  int32_t result = 0;
  PROMPT_DATA block{};
};

std::vector<uint8_t> EncodeRequest(const Request& request);
// False for a body that is not exactly one well-formed request.
bool DecodeRequest(const uint8_t* body, size_t size, Request& request);

std::vector<uint8_t> EncodeReply(const Reply& reply);
// False for a body that is not exactly one well-formed reply.
bool DecodeReply(const uint8_t* body, size_t size, Reply& reply);

// Writes one frame; false when the peer is gone.
bool SendFrame(int fd, const std::vector<uint8_t>& body);

enum class Receive { kFrame, kClosed, kTimedOut, kWoken, kBad };
// Reads one frame, waiting up to `timeoutMs` (-1: no limit) in all; returns
// kWoken as soon as `wakeFd` (when >= 0) becomes readable, leaving the frame
// unread.
Receive ReceiveFrame(int fd, std::vector<uint8_t>& body, int wakeFd, int timeoutMs);

// Overwrites the block's secret fields.
void WipeBlock(PROMPT_DATA& block);

}  // namespace qv::promptagent
