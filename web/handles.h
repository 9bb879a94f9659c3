// Authentication handles kept alive across the requests of one web log-in.
//
// Each handle of the authentication client carries an entry (its user data)
// with the last user name, the failed tries and the last result. A handle is
// live while the client library knows it and its entry; the browser holds
// its number in the KelHandle cookie. Handles are bound to the client
// address that opened them: from another address they are not live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kelclient.h"

namespace lantra {

inline constexpr int kHandleNotLive = 101;
inline constexpr int kNoHandle = 402;
inline constexpr uint32_t kHandleTimeout = 300;
inline constexpr int kMaxTries = 3;

struct LANTRA_AUTH {
  char user[33] = {};  // a cookie's longest user name (32) fits whole
  int32_t tries = 0;
  int32_t last_result = 0;
  char client[64] = {};  // the address the handle was opened from
  bool in_use = false;   // a request is working on the handle
  bool expired = false;  // expired while in use: the request frees it
  int64_t expires_at = 0;  // when the handle's time-out fires (LocalTime seconds)
};

// Copies `text` into `out`, cut to fit with its terminating zero.
template <size_t N>
void CopyCut(char (&out)[N], const char* text) {
  size_t n = text ? strnlen(text, N - 1) : 0;
  std::memcpy(out, text ? text : "", n);
  out[n] = 0;
}

// True when `client` (nullptr: any) is the address the entry was opened from.
bool SameClient(const LANTRA_AUTH& e, const char* client);

// The live entry of *handle, or a new entry on a newly opened handle
// (*handle updated), or nullptr. The entry is marked in use until
// ReleaseLantraAuth or FreeLantraAuth.
LANTRA_AUTH* GetLantraAuth(KEL_HANDLE* handle, const char* client_address = nullptr);
// The entry of a live handle that no request is working on, taken for this
// one (whatever its client address); nullptr otherwise.
LANTRA_AUTH* TakeIdleLantraAuth(KEL_HANDLE handle);
// Ends a request's use of a live entry.
void ReleaseLantraAuth(LANTRA_AUTH* entry);
// Closes the handle, sets it to 0 and frees the entry; the close result.
int FreeLantraAuth(KEL_HANDLE* handle, LANTRA_AUTH* entry);

int LantraKelInit(KEL_HANDLE* handle, const char* client_address = nullptr);
// `shell` holds KEL_SHELL_SIZE bytes.
int LantraKelCheck(KEL_HANDLE* handle, const char* passcode, const char* user, char* shell,
                   const char* client_address = nullptr);
// The PIN and next-tokencode steps belong to the user the handle checked:
// a `user` that differs from it is a failed attempt (ACM_NEW_PIN_REJECTED or
// ACM_NEXT_CODE_REJECTED, with its event) and the step is not taken.
int LantraKelPin(KEL_HANDLE* handle, const char* pin, const char* user, const char* client_address = nullptr);
int LantraKelNext(KEL_HANDLE* handle, const char* next_code, const char* user, char* shell,
                  const char* client_address = nullptr);
extern "C" void LantraKelExpireCallback(KEL_HANDLE handle);

}  // namespace lantra
