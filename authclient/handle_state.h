// A handle's state as bytes, so that another process can carry on with it.
//
// Layout (version 1, integers little-endian, texts as a length byte and the
// bytes): "KHS" 1, status i32, user, checked user, pending kind u8, counter
// i64, proven PIN, PIN rules (4 bytes), system PIN, shell, authenticated u8,
// client address u32, RADIUS State, RADIUS server, RADIUS milliseconds left
// i64. Nothing may follow. The PINs are secrets: callers wipe the bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "authclient/judge.h"

namespace kel {

inline constexpr size_t kHandleStateMax = 1024;

struct HandleState {
  int status = 0;
  std::string user;     // user of the last check
  std::string in_user;  // user named for the next request
  Pending pending;
  PinRules rules;
  std::string system_pin;
  std::string shell;
  bool authenticated = false;
  uint32_t client_address = 0;
  std::string radius_state;
  std::string radius_server;
  int64_t radius_left_ms = 0;  // 0: no RADIUS challenge

  void Wipe();
};

// False when a text is longer than the layout carries.
bool EncodeHandleState(const HandleState& state, std::string* out);
// False for a buffer that is not exactly one version-1 state with values in
// range; `out` is then wiped.
bool DecodeHandleState(std::string_view bytes, HandleState* out);

}  // namespace kel
