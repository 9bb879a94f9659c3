// A waiting sign-in as kept in a shared state store (sealed, see
// handle_seal.h): the web door's entry, when the handle expires, and the
// client library's saved handle.
//
// Layout (version 1, integers little-endian): "LAH" 1, expires_at i64,
// user (length byte + bytes), tries i32, last_result i32, client (length
// byte + bytes), handle state (u16 length + bytes). Nothing may follow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lantra {

struct HandleRecord {
  int64_t expires_at = 0;  // seconds since 1970 on the local clock
  std::string user;        // at most 32 bytes
  int32_t tries = 0;
  int32_t last_result = 0;
  std::string client;  // at most 63 bytes
  std::string state;   // KelSaveHandle's bytes (holds the system PIN)

  void Wipe();
};

// The key of handle `number` in the store.
std::string HandleKey(uint32_t number);
bool EncodeHandleRecord(const HandleRecord& record, std::string* out);
// False for bytes that are not exactly one version-1 record; `out` is then
// wiped.
bool DecodeHandleRecord(std::string_view bytes, HandleRecord* out);

}  // namespace lantra
