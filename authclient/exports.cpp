// The exported entries of libauthclient.so.
#include <cstring>
#include <string>

#include "authclient/clock.h"
#include "authclient/handle_state.h"
#include "authclient/radius_backend.h"
#include "authclient/runtime.h"
#include "authclient/storefile.h"
#include "authclient/textcodec.h"
#include "kelclient.h"

// C linkage keeps the symbol names unmangled. Default visibility exports them even when the
// library is built with hidden visibility.
#define KEL_EXPORT extern "C" __attribute__((visibility("default")))

using kel::FindHandle;
using kel::HandlePtr;
using kel::Request;

namespace {

// A text from the caller: false for NULL or longer than `max`.
bool Text(const char* p, size_t max, std::string* out) {
  // strnlen looks at no more than max+1 bytes, so an overlong text is detected without scanning
  // past that bound. With max 3, "abcd" gives n = 4 > 3 and is refused. An empty text is accepted.
  if (!p) return false;
  size_t n = strnlen(p, max + 1);
  if (n > max) return false;
  out->assign(p, n);
  return true;
}

void CopyOut(const std::string& s, char* out, size_t size) {
  // At most size-1 bytes are copied and the remainder is zero-filled, so the output is always
  // terminated and no earlier bytes survive. For example, "abc" into 8 bytes copies 3 bytes and
  // writes 5 zeros.
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(out, s.data(), n);
  std::memset(out + n, 0, size - n);
}

// Reads a rule of a handle in new-PIN mode; -1 otherwise.
template <typename F>
int Rule(KEL_HANDLE handle, F get) {
  // Returns -1 both for an unknown handle and for a handle that is not in new-PIN mode. The rule
  // is read under the handle's lock.
  HandlePtr h = FindHandle(handle);
  if (!h) return -1;
  std::lock_guard<std::mutex> lock(h->mutex);
  if (h->pending.kind != kel::Pending::kNewPin) return -1;
  return get(h->rules);
}

// The pointer-to-member chooses which input field is set. The text is validated before the handle
// is looked up, so bad text returns ACM_SYNTAX_ERR_3 even for an unknown handle. The old value is
// wiped before it is replaced.
int SetInput(KEL_HANDLE handle, const char* text, size_t max, std::string kel::Handle::*field) {
  std::string value;
  if (!Text(text, max, &value)) return ACM_SYNTAX_ERR_3;
  HandlePtr h = FindHandle(handle);
  if (!h) return ACM_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(h->mutex);
  kel::Wipe((*h).*field);
  (*h).*field = std::move(value);
  return ACM_OK;
}

}  // namespace

KEL_EXPORT int KelInitialize(void) { return 1; }

// A NULL directory is passed on as an empty string.
KEL_EXPORT int KelInitializeEx(const char* store_dir) {
  kel::SetStoreDirForProcess(store_dir ? store_dir : "");
  return 1;
}

// Differs from KelCleanup only in the flag and the expiry callback that it passes to
// kel::Shutdown.
KEL_EXPORT int KelShutdown(KEL_CALLBACK expire) {
  kel::Shutdown(true, expire);
  return ACM_OK;
}

KEL_EXPORT int KelCleanup(void) {
  kel::Shutdown(false, nullptr);
  return ACM_OK;
}

KEL_EXPORT int QV_Init(KEL_HANDLE* handle) {
  if (!handle) return ACM_SYNTAX_ERR_3;
  *handle = kel::OpenHandle(nullptr, nullptr);
  return *handle ? ACM_OK : ACM_NO_RESOURCES;
}

KEL_EXPORT int QV_Check(KEL_HANDLE handle, const char* passcode, const char* username) {
  // The handle is looked up before the texts are checked, so an invalid handle takes precedence
  // over bad text. Bad text clears any pending step and the authenticated flag under the lock, so
  // a malformed retry ends a new-PIN or next-code mode. The result is stored as the handle's
  // status.
  HandlePtr h = FindHandle(handle);
  if (!h) return ACM_INVALID_HANDLE;
  std::string pass, user;
  if (!Text(passcode, KEL_MAX_CODE_LEN, &pass) || !Text(username, KEL_MAX_USER_LEN, &user)) {
    std::lock_guard<std::mutex> lock(h->mutex);
    h->ClearPending();
    h->authenticated = false;
    return h->status = ACM_SYNTAX_ERR_3;
  }
  int status = kel::DoCheck(*h, pass, user);
  kel::Wipe(pass);
  return status;
}

KEL_EXPORT int QV_Pin(KEL_HANDLE handle, const char* pin) {
  HandlePtr h = FindHandle(handle);
  if (!h) return ACM_INVALID_HANDLE;
  std::string value;
  if (!Text(pin, KEL_MAX_CODE_LEN, &value)) value.clear();  // unreadable: ends the mode without a change
  int status = kel::DoPin(*h, value);
  kel::Wipe(value);
  return status;
}

KEL_EXPORT int QV_Next(KEL_HANDLE handle, const char* next_code) {
  HandlePtr h = FindHandle(handle);
  if (!h) return ACM_INVALID_HANDLE;
  std::string value;
  // As in QV_Pin, unreadable text reaches DoNext as an empty code.
  if (!Text(next_code, KEL_MAX_CODE_LEN, &value)) value.clear();
  int status = kel::DoNext(*h, value);
  kel::Wipe(value);
  return status;
}

KEL_EXPORT int QV_Close(KEL_HANDLE handle) { return kel::CloseHandle(handle) ? ACM_OK : ACM_INVALID_HANDLE; }

KEL_EXPORT int KelUserHasToken(const char* username) {
  std::string user;
  if (!Text(username, KEL_MAX_USER_LEN, &user)) return -1;
  return kel::UserHasToken(user);
}

// The lowercase entries forward to the QV_ entries unchanged.
KEL_EXPORT int qv_init(KEL_HANDLE* handle) { return QV_Init(handle); }
KEL_EXPORT int qv_check(KEL_HANDLE handle, const char* passcode, const char* username) {
  return QV_Check(handle, passcode, username);
}
KEL_EXPORT int qv_pin(KEL_HANDLE handle, const char* pin) { return QV_Pin(handle, pin); }
KEL_EXPORT int qv_next(KEL_HANDLE handle, const char* next_code) { return QV_Next(handle, next_code); }
KEL_EXPORT int qv_close(KEL_HANDLE handle) { return QV_Close(handle); }

// The handle is ignored. The result is the server clock plus the RADIUS clock offset, truncated to
// 32 bits.
KEL_EXPORT int KelGetTime(KEL_HANDLE, uint32_t* seconds) {
  if (!seconds) return ACM_SYNTAX_ERR_3;
  *seconds = static_cast<uint32_t>(kel::ServerNow() + kel::RadiusClockOffset());
  return ACM_OK;
}

// Returns 1 or 0, not an ACM code, and fills `params` only in new-PIN mode. The memset zeroes
// every field that is not set below.
KEL_EXPORT int KelGetPinParams(KEL_HANDLE handle, KEL_PIN_PARAMS* params) {
  if (!params) return 0;
  HandlePtr h = FindHandle(handle);
  if (!h) return 0;
  std::lock_guard<std::mutex> lock(h->mutex);
  if (h->pending.kind != kel::Pending::kNewPin) return 0;
  std::memset(params, 0, sizeof *params);
  params->cMinPinLen = static_cast<signed char>(h->rules.min_len);
  params->cMaxPinLen = static_cast<signed char>(h->rules.max_len);
  params->bSelectable = static_cast<unsigned char>(h->rules.mode);
  params->bAlphanumeric = h->rules.alphanumeric ? 1 : 0;
  CopyOut(h->system_pin, params->szSystemPin, sizeof params->szSystemPin);
  return 1;
}

KEL_EXPORT int KelGetMinPinLen(KEL_HANDLE handle) {
  return Rule(handle, [](const kel::PinRules& r) { return r.min_len; });
}
KEL_EXPORT int KelGetMaxPinLen(KEL_HANDLE handle) {
  return Rule(handle, [](const kel::PinRules& r) { return r.max_len; });
}
KEL_EXPORT int KelGetUserSelectable(KEL_HANDLE handle) {
  return Rule(handle, [](const kel::PinRules& r) { return r.mode; });
}
KEL_EXPORT int KelGetAlphanumeric(KEL_HANDLE handle) {
  return Rule(handle, [](const kel::PinRules& r) { return r.alphanumeric ? 1 : 0; });
}

// The caller's buffer must hold KEL_SYSTEM_PIN_SIZE bytes, because CopyOut writes all of them.
KEL_EXPORT int KelGetSystemPin(KEL_HANDLE handle, char* pin) {
  if (!pin) return 0;
  HandlePtr h = FindHandle(handle);
  if (!h) return 0;
  std::lock_guard<std::mutex> lock(h->mutex);
  if (h->pending.kind != kel::Pending::kNewPin) return 0;
  CopyOut(h->system_pin, pin, KEL_SYSTEM_PIN_SIZE);
  return 1;
}

KEL_EXPORT int KelSetUserData(KEL_HANDLE handle, void* data) {
  HandlePtr h = FindHandle(handle);
  if (!h) return ACM_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(h->mutex);
  h->user_data = data;
  return ACM_OK;
}

// Returns 1 for any known handle, even when `data` is NULL, so the call can also test whether a
// handle exists.
KEL_EXPORT int KelGetUserData(KEL_HANDLE handle, void** data) {
  HandlePtr h = FindHandle(handle);
  if (!h) return 0;
  std::lock_guard<std::mutex> lock(h->mutex);
  if (data) *data = h->user_data;
  return 1;
}

// No lock is taken here. SetTimeout receives both the handle object and its id.
KEL_EXPORT int KelSetTimeout(KEL_HANDLE handle, uint32_t seconds, KEL_CALLBACK expire) {
  HandlePtr h = FindHandle(handle);
  if (!h) return ACM_INVALID_HANDLE;
  kel::SetTimeout(*h, handle, seconds, expire);
  return ACM_OK;
}

KEL_EXPORT int KelGetShell(KEL_HANDLE handle, char* shell) {
  if (!shell) return 0;
  HandlePtr h = FindHandle(handle);
  if (!h) return 0;
  std::lock_guard<std::mutex> lock(h->mutex);
  // The shell is given out only after a successful check. Until then, the caller's buffer is left
  // untouched.
  if (!h->authenticated) return 0;
  CopyOut(h->shell, shell, KEL_SHELL_SIZE);
  return 1;
}

KEL_EXPORT int KelSetUserClientAddress(KEL_HANDLE handle, uint32_t address) {
  HandlePtr h = FindHandle(handle);
  if (!h) return ACM_INVALID_HANDLE;
  std::lock_guard<std::mutex> lock(h->mutex);
  h->client_address = address;
  return ACM_OK;
}

// The handle is opened with the caller's data and the init request is queued. ACM_REQUEST_PENDING
// is the only result that means the request started. Any other result closes the handle again and
// zeroes *handle, and that result is returned to the caller.
KEL_EXPORT int KelInit(KEL_HANDLE* handle, void* data, KEL_CALLBACK done) {
  if (!handle) return ACM_SYNTAX_ERR_3;
  KEL_HANDLE id = kel::OpenHandle(data, nullptr);
  *handle = id;
  if (!id) return ACM_NO_RESOURCES;
  int rc = kel::Submit(id, Request::kInit, done);
  if (rc != ACM_REQUEST_PENDING) {
    kel::CloseHandle(id);
    *handle = 0;
  }
  return rc;
}

KEL_EXPORT int KelSetUsername(KEL_HANDLE handle, const char* username) {
  return SetInput(handle, username, KEL_MAX_USER_LEN, &kel::Handle::in_user);
}
KEL_EXPORT int KelSetPasscode(KEL_HANDLE handle, const char* passcode) {
  return SetInput(handle, passcode, KEL_MAX_CODE_LEN, &kel::Handle::in_passcode);
}
KEL_EXPORT int KelSetNextPasscode(KEL_HANDLE handle, const char* next_code) {
  return SetInput(handle, next_code, KEL_MAX_CODE_LEN, &kel::Handle::in_next);
}
KEL_EXPORT int KelSetPin(KEL_HANDLE handle, const char* pin) {
  return SetInput(handle, pin, KEL_MAX_CODE_LEN, &kel::Handle::in_pin);
}

// These submit requests use the inputs stored beforehand by the KelSet entries. The result of the
// request arrives through `done`.
KEL_EXPORT int KelCheck(KEL_HANDLE handle, KEL_CALLBACK done) { return kel::Submit(handle, Request::kCheck, done); }
KEL_EXPORT int KelSendNextPasscode(KEL_HANDLE handle, KEL_CALLBACK done) {
  return kel::Submit(handle, Request::kNext, done);
}
KEL_EXPORT int KelSendPin(KEL_HANDLE handle, KEL_CALLBACK done) { return kel::Submit(handle, Request::kPin, done); }
KEL_EXPORT int KelCancelPin(KEL_HANDLE handle, KEL_CALLBACK done) {
  return kel::Submit(handle, Request::kCancelPin, done);
}
KEL_EXPORT int KelClose(KEL_HANDLE handle, KEL_CALLBACK done) { return kel::Submit(handle, Request::kClose, done); }

KEL_EXPORT int KelGetAuthenticationStatus(KEL_HANDLE handle, int* status) {
  HandlePtr h = FindHandle(handle);
  if (!h) return 0;
  std::lock_guard<std::mutex> lock(h->mutex);
  if (status) *status = h->status;
  return 1;
}

// Performs a single check on a temporary handle. The shell is emptied whenever the check fails or
// no shell can be read, and the handle is closed in every case after QV_Init succeeds.
KEL_EXPORT int KelClientCheck(const char* username, const char* passcode, char* shell) {
  KEL_HANDLE h = 0;
  int rc = QV_Init(&h);
  if (rc != ACM_OK) return rc;
  rc = QV_Check(h, passcode, username);
  if (shell && (rc != ACM_OK || !KelGetShell(h, shell))) shell[0] = '\0';
  QV_Close(h);
  return rc;
}

KEL_EXPORT int KelStartAuth(KEL_HANDLE* handle, const char* username) {
  int rc = QV_Init(handle);
  if (rc != ACM_OK) return rc;
  // If the username is refused, the just-opened handle is closed and zeroed, so the caller holds
  // no handle on failure.
  rc = KelSetUsername(*handle, username);
  if (rc != ACM_OK) {
    QV_Close(*handle);
    *handle = 0;
  }
  return rc;
}

KEL_EXPORT int KelContinueAuth(KEL_HANDLE handle, const char* text) {
  HandlePtr h = FindHandle(handle);
  if (!h) return ACM_INVALID_HANDLE;
  kel::Pending::Kind kind;
  std::string user;
  {
    // The pending kind and user are copied, and the lock is released before dispatching. QV_Check
    // locks the same mutex on bad input, and std::mutex is not recursive.
    std::lock_guard<std::mutex> lock(h->mutex);
    kind = h->pending.kind;
    user = h->in_user;
  }
  // The handle's mode decides what the text is: a next tokencode, a new PIN, or otherwise a
  // passcode for the user named by KelSetUsername.
  if (kind == kel::Pending::kNextCode) return QV_Next(handle, text);
  if (kind == kel::Pending::kNewPin) return QV_Pin(handle, text);
  return QV_Check(handle, text, user.c_str());
}

KEL_EXPORT int KelCloseAuth(KEL_HANDLE handle) { return QV_Close(handle); }

KEL_EXPORT int KelSaveHandle(KEL_HANDLE handle, unsigned char* state, uint32_t size, uint32_t* length) {
  // The state is snapshotted under the lock and encoded outside it. *length is set whenever
  // encoding succeeds, even if `state` is NULL or too small. In that case the call still returns
  // ACM_SYNTAX_ERR_3, so a caller can learn the size it needs.
  if (!length) return ACM_SYNTAX_ERR_3;
  HandlePtr h = FindHandle(handle);
  if (!h) return ACM_INVALID_HANDLE;
  kel::HandleState s;
  {
    std::lock_guard<std::mutex> lock(h->mutex);
    s.status = h->status;
    s.user = h->user;
    s.in_user = h->in_user;
    s.pending = h->pending;
    s.rules = h->rules;
    s.system_pin = h->system_pin;
    s.shell = h->shell;
    s.authenticated = h->authenticated;
    s.client_address = h->client_address;
    s.radius_state = h->radius_state;
    s.radius_server = h->radius_server;
    if (!s.radius_state.empty() || !s.radius_server.empty()) {
      // The absolute expiry becomes the time remaining: expiring 3000 ms from now stores 3000.
      // Zero is kept for "no challenge", so a time already past is stored as 1.
      int64_t left = h->radius_expires_ms - kel::SteadyMs();
      s.radius_left_ms = left > 0 ? left : 1;  // run out: the next step starts a new check, as here
    }
  }
  std::string bytes;
  bool ok = kel::EncodeHandleState(s, &bytes);
  s.Wipe();
  int rc = ACM_SYNTAX_ERR_3;
  if (ok) {
    *length = static_cast<uint32_t>(bytes.size());
    if (state && size >= bytes.size()) {
      std::memcpy(state, bytes.data(), bytes.size());
      rc = ACM_OK;
    }
  }
  // Both the snapshot and the encoded bytes hold PINs, so both are wiped before returning.
  kel::Wipe(bytes);
  return rc;
}

KEL_EXPORT int KelRestoreHandle(KEL_HANDLE handle, const unsigned char* state, uint32_t length, void* data) {
  if (!state) return ACM_SYNTAX_ERR_3;
  kel::HandleState s;
  // The bytes are decoded before a handle is opened, so a bad buffer creates no handle.
  if (!kel::DecodeHandleState(std::string_view(reinterpret_cast<const char*>(state), length), &s))
    return ACM_SYNTAX_ERR_3;
  HandlePtr h;
  int rc = kel::OpenHandleAs(handle, data, &h);
  if (rc == ACM_OK) {
    std::lock_guard<std::mutex> lock(h->mutex);
    h->status = s.status;
    h->user = std::move(s.user);
    h->in_user = std::move(s.in_user);
    h->pending = s.pending;
    h->rules = s.rules;
    h->system_pin = s.system_pin;
    h->shell = std::move(s.shell);
    h->authenticated = s.authenticated;
    h->client_address = s.client_address;
    h->radius_state = s.radius_state;
    h->radius_server = std::move(s.radius_server);
    // The remaining time is rebased on this process's steady clock: 3000 ms left becomes
    // SteadyMs() + 3000. Zero restores "no challenge".
    h->radius_expires_ms = s.radius_left_ms ? kel::SteadyMs() + s.radius_left_ms : 0;
  }
  s.Wipe();
  return rc;
}
