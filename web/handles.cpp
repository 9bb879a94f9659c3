/*
 * Tracks each waiting sign-in as a LANTRA_AUTH entry attached as user data to a client-library
 * handle, and drives the check, new-PIN and next-tokencode steps on it. A request takes an entry
 * by marking it in_use under g_entries and runs one library call. It then releases the entry to
 * keep it for the browser's next step, or frees it by detaching, deleting and closing the handle.
 * The expiry callback detaches an entry on the library's thread. It deletes an idle entry, or
 * marks a busy one expired so that ReleaseLantraAuth deletes it.
 */
#include "web/handles.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "web/client.h"
#include "web/counters.h"
#include "web/timebase.h"
#include "web/trace.h"

namespace lantra {
namespace {

constexpr char kModule[] = "LantraAuth";

// Guards the entries' in_use/expired marks against the expiry callback,
// which runs on the client library's thread.
std::mutex g_entries;

// kBusy means the entry exists but another request holds it; callers then give up instead of
// creating a second entry.
enum class Lookup { kLive, kNotLive, kBusy };

// Takes a live entry for this request.
Lookup TakeLive(const kel::ClientApi& api, KEL_HANDLE handle, const char* client, LANTRA_AUTH** out) {
  *out = nullptr;
  if (!handle) return Lookup::kNotLive;
  // The lock spans reading the user data and marking in_use, so the expiry callback cannot delete
  // the entry in between.
  std::lock_guard<std::mutex> lock(g_entries);
  void* data = nullptr;
  if (api.KelGetUserData(handle, &data) != 1 || !data) return Lookup::kNotLive;
  auto* e = static_cast<LANTRA_AUTH*>(data);
  // A handle presented from another client address is treated as absent, not as busy.
  if (e->expired || !SameClient(*e, client)) return Lookup::kNotLive;
  if (e->in_use) return Lookup::kBusy;
  e->in_use = true;
  *out = e;
  return Lookup::kLive;
}

void Log(uint32_t level, QVSTATUS code, const char* text) {
  // Level 0 logs without a level; the steps pass 1 for an accepted passcode and 2 for progress
  // events.
  if (level) {
    LogEventLevel(level, code, text);
  } else {
    LogEvent(code, text);
  }
}

// The start of a PIN or next-tokencode step: a live handle waiting in
// `mode`. Otherwise the step ends with 101 (the handle closed or forgotten).
LANTRA_AUTH* TakeForStep(const kel::ClientApi* api, KEL_HANDLE* handle, const char* client, int mode,
                         QVSTATUS expired_code, const char* wrong_mode) {
  LANTRA_AUTH* e = nullptr;
  // When no entry can be taken, the caller's handle is zeroed and the step ends with null.
  if (!api || TakeLive(*api, *handle, client, &e) != Lookup::kLive) {
    Log(0, expired_code, "Expired KEL/Dazar handle");
    *handle = 0;
    return nullptr;
  }
  // A step in the wrong mode closes the handle and frees the entry. An example is a PIN sent while
  // a next tokencode is awaited.
  if (e->last_result != mode) {
    Log(0, QVS_WEB_NEXT_CODE_ERROR, wrong_mode);
    FreeLantraAuth(handle, e);
    return nullptr;
  }
  return e;
}

// A step's result in the sign-in counters.
void CountStep(int result) {
  // ACM_INVALID_SERVER, which the check treats as a denial, falls to the error counter here.
  switch (result) {
    case ACM_OK:
    case ACM_NEXT_CODE_ACCEPTED:
      counters::Add(counters::kSignInAccepted);
      break;
    case ACM_ACCESS_DENIED:
    case ACM_SYNTAX_ERR_3:
      counters::Add(counters::kSignInDenied);
      break;
    case ACM_NEXT_CODE_REQUIRED:
      counters::Add(counters::kSignInNextCode);
      break;
    case ACM_NEW_PIN_REQUIRED:
      counters::Add(counters::kSignInNewPin);
      break;
    case ACM_NEW_PIN_ACCEPTED:
      counters::Add(counters::kSignInPinChanged);
      break;
    case ACM_NEW_PIN_REJECTED:
    case ACM_NEXT_CODE_REJECTED:
      counters::Add(counters::kSignInRejected);
      break;
    default:
      counters::Add(counters::kSignInError);
      break;
  }
}

// A later step names the user the handle checked, exactly.
bool SameUser(const LANTRA_AUTH& e, const char* user) { return user && std::strcmp(e.user, user) == 0; }

// The event text of a step that names another user than the handle's.
std::string AnotherUser(const LANTRA_AUTH& e, const char* user) {
  // The named user is cut to 64 bytes before it enters the event text.
  std::string named(user ? user : "", 0, 64);
  return named + " (on the sign-in of " + e.user + ")";
}

}  // namespace

bool SameClient(const LANTRA_AUTH& e, const char* client) {
  // A null client matches any entry; otherwise at most sizeof client - 1 bytes are compared.
  return !client || std::strncmp(e.client, client, sizeof e.client - 1) == 0;
}

LANTRA_AUTH* GetLantraAuth(KEL_HANDLE* handle, const char* client_address) {
  const kel::ClientApi* api = LantraClient();
  if (!api) return nullptr;
  LANTRA_AUTH* e = nullptr;
  Lookup found = TakeLive(*api, *handle, client_address, &e);
  if (found == Lookup::kLive) {
    LANTRA_TRACE(8, "Reusing an existing authentication list entry.");
    return e;
  }
  // On kBusy, *handle is left as it was, so the request holding the entry keeps it.
  if (found == Lookup::kBusy) return nullptr;  // another request of the same browser is on it
  LANTRA_TRACE(8, "Creating a new authentication list entry.");
  // A missing, expired or foreign entry leads to a fresh handle, which replaces the caller's
  // handle value on success.
  e = new (std::nothrow) LANTRA_AUTH;
  if (!e) {
    LogEvent(QVS_WEB_NO_MEMORY, "GetLantraAuth()");
    return nullptr;
  }
  KEL_HANDLE fresh = 0;
  if (api->QV_Init(&fresh) != ACM_OK) {
    delete e;
    *handle = 0;
    return nullptr;
  }
  LANTRA_TRACE(8, "Successfull QV_Init()");
  LantraFixTimeDelta(*api, fresh);
  CopyCut(e->client, client_address);
  // The entry is marked in_use before it is attached. An expiry firing right after KelSetTimeout
  // can then only flag it, not delete it under this request.
  e->in_use = true;
  e->expires_at = LocalTime() + kHandleTimeout;
  if (api->KelSetUserData(fresh, e) != ACM_OK ||
      api->KelSetTimeout(fresh, kHandleTimeout, LantraKelExpireCallback) != ACM_OK) {
    api->QV_Close(fresh);
    delete e;
    *handle = 0;
    return nullptr;
  }
  *handle = fresh;
  return e;
}

LANTRA_AUTH* TakeIdleLantraAuth(KEL_HANDLE handle) {
  const kel::ClientApi* api = LantraClient();
  LANTRA_AUTH* e = nullptr;
  if (!api || TakeLive(*api, handle, nullptr, &e) != Lookup::kLive) return nullptr;
  return e;
}

void ReleaseLantraAuth(LANTRA_AUTH* entry) {
  if (!entry) return;
  std::lock_guard<std::mutex> lock(g_entries);
  entry->in_use = false;
  // An entry that expired while in use was already detached by the callback, so the releasing
  // request deletes it.
  if (entry->expired) delete entry;
}

int FreeLantraAuth(KEL_HANDLE* handle, LANTRA_AUTH* entry) {
  const kel::ClientApi* api = LantraClient();
  {
    // Detached first, so that an expiry running now cannot reach the entry.
    std::lock_guard<std::mutex> lock(g_entries);
    // User data is cleared before the delete under the lock, so a concurrent expiry finds nothing
    // to delete. QV_Close runs after the lock is dropped.
    if (api && *handle) api->KelSetUserData(*handle, nullptr);
    delete entry;
  }
  // With no library or a zero handle the result is ACM_INVALID_HANDLE and nothing is closed.
  int result = api && *handle ? api->QV_Close(*handle) : ACM_INVALID_HANDLE;
  *handle = 0;
  return result;
}

int LantraKelInit(KEL_HANDLE* handle, const char* client_address) {
  // Creates or reuses the entry only to obtain a live handle, then releases it at once.
  LANTRA_AUTH* e = GetLantraAuth(handle, client_address);
  if (!e) {
    *handle = 0;
    return kNoHandle;
  }
  ReleaseLantraAuth(e);
  return ACM_OK;
}

int LantraKelCheck(KEL_HANDLE* handle, const char* passcode, const char* user, char* shell,
                   const char* client_address) {
  LANTRA_AUTH* e = GetLantraAuth(handle, client_address);
  const kel::ClientApi* api = LantraClient();
  if (!e || !api) {
    *handle = 0;
    return kNoHandle;
  }
  // The user is stored so that later PIN and tokencode steps can insist on the same name.
  CopyCut(e->user, user);
  // The browser's address: failed checks are counted per user and address.
  api->KelSetUserClientAddress(*handle, kel::ClientAddressFromText(client_address));
  LANTRA_TRACE(8, "Calling QV_Check with username=%s, passcode=%s.", user ? user : "", QVMask(passcode));
  int64_t start = counters::NowMicros();
  int result = api->QV_Check(*handle, passcode, user);
  counters::Observe(counters::kCheckLatency, counters::NowMicros() - start);
  CountStep(result);
  e->last_result = result;
  switch (result) {
    case ACM_OK:
      // The shell buffer is filled only when the caller passed one; a failed lookup leaves it
      // empty.
      if (shell && api->KelGetShell(*handle, shell) != 1) shell[0] = 0;
      Log(1, QVE_WEB_PASSCODE_ACCEPTED, e->user);
      // An accepted passcode ends the sign-in, so the handle is closed.
      FreeLantraAuth(handle, e);
      return result;
    case ACM_ACCESS_DENIED:
    case ACM_SYNTAX_ERR_3:
    case ACM_INVALID_SERVER:
      Log(0, QVE_WEB_ACCESS_DENIED, e->user);
      // Counts the failure. Once kMaxTries is reached the handle is closed, and the next check
      // starts with a new one.
      ++e->tries;
      LANTRA_TRACE(8, "Access denied for %s, try number %d.", e->user, e->tries);
      if (e->tries >= kMaxTries) {
        counters::Add(counters::kSignInTriesExhausted);
        FreeLantraAuth(handle, e);
        return result;
      }
      break;
    // Next-code and new-PIN results keep the entry with last_result set, which TakeForStep checks
    // on the following step.
    case ACM_NEXT_CODE_REQUIRED:
      Log(2, QVE_WEB_NEXT_CODE_REQUIRED, e->user);
      break;
    case ACM_NEW_PIN_REQUIRED:
      Log(2, QVE_WEB_NEW_PIN_REQUIRED, e->user);
      break;
    // Any other result closes the handle, library errors included.
    default:
      Log(0, QVS_WEB_CHECK_ERROR, e->user);
      FreeLantraAuth(handle, e);
      return result;
  }
  ReleaseLantraAuth(e);
  return result;
}

int LantraKelPin(KEL_HANDLE* handle, const char* pin, const char* user, const char* client_address) {
  const kel::ClientApi* api = LantraClient();
  LANTRA_AUTH* e = TakeForStep(api, handle, client_address, ACM_NEW_PIN_REQUIRED, QVS_WEB_PIN_ERROR,
                               "Invalid KEL/Dazar handle, not in New PIN mode");
  if (!e) return kHandleNotLive;
  // A PIN for another user is refused without calling the library. With last_result set to
  // rejected, a further PIN on this handle fails TakeForStep's mode check and closes the handle.
  if (!SameUser(*e, user)) {
    Log(0, QVE_WEB_PIN_REJECTED, AnotherUser(*e, user).c_str());
    e->last_result = ACM_NEW_PIN_REJECTED;  // out of new-PIN mode, as a refused PIN
    CountStep(ACM_NEW_PIN_REJECTED);
    ReleaseLantraAuth(e);
    return ACM_NEW_PIN_REJECTED;
  }
  int64_t start = counters::NowMicros();
  int result = api->QV_Pin(*handle, pin);
  counters::Observe(counters::kCheckLatency, counters::NowMicros() - start);
  CountStep(result);
  e->last_result = result;
  if (result == ACM_NEW_PIN_ACCEPTED) {
    Log(2, QVE_WEB_PIN_ACCEPTED, e->user);
    FreeLantraAuth(handle, e);
  } else if (result == ACM_NEW_PIN_REJECTED) {
    Log(0, QVE_WEB_PIN_REJECTED, e->user);
    ReleaseLantraAuth(e);
  } else {
    Log(0, QVS_WEB_PIN_ERROR, e->user);
    FreeLantraAuth(handle, e);
  }
  return result;
}

int LantraKelNext(KEL_HANDLE* handle, const char* next_code, const char* user, char* shell,
                  const char* client_address) {
  const kel::ClientApi* api = LantraClient();
  LANTRA_AUTH* e = TakeForStep(api, handle, client_address, ACM_NEXT_CODE_REQUIRED, QVS_WEB_NEXT_CODE_ERROR,
                               "Invalid KEL/Dazar handle, not in Next Code mode");
  if (!e) return kHandleNotLive;
  bool same = SameUser(*e, user);
  int64_t start = counters::NowMicros();
  // Another user's tokencode counts as a rejection without calling the library, and only real
  // calls are timed.
  int result = same ? api->QV_Next(*handle, next_code) : ACM_NEXT_CODE_REJECTED;
  if (same) counters::Observe(counters::kCheckLatency, counters::NowMicros() - start);
  CountStep(result);
  e->last_result = result;
  if (result == ACM_OK || result == ACM_NEXT_CODE_ACCEPTED) {
    if (shell && api->KelGetShell(*handle, shell) != 1) shell[0] = 0;
    Log(2, QVE_WEB_NEXT_CODE_ACCEPTED, e->user);
    FreeLantraAuth(handle, e);
  } else if (result == ACM_NEXT_CODE_REJECTED) {
    Log(0, QVE_WEB_NEXT_CODE_REJECTED, same ? e->user : AnotherUser(*e, user).c_str());
    // Tokencode rejections count toward the same try limit as the passcode check.
    ++e->tries;
    LANTRA_TRACE(8, "Access denied for %s, try number %d.", e->user, e->tries);
    if (e->tries >= kMaxTries) {
      counters::Add(counters::kSignInTriesExhausted);
      FreeLantraAuth(handle, e);
    } else {
      ReleaseLantraAuth(e);
    }
  } else {
    Log(0, QVS_WEB_NEXT_CODE_ERROR, e->user);
    FreeLantraAuth(handle, e);
  }
  return result;
}

extern "C" void LantraKelExpireCallback(KEL_HANDLE handle) {
  const kel::ClientApi* api = LantraClient();
  // Runs on the library's thread, and the lock orders it against TakeLive, ReleaseLantraAuth and
  // FreeLantraAuth.
  std::lock_guard<std::mutex> lock(g_entries);
  void* data = nullptr;
  if (!api || api->KelGetUserData(handle, &data) != 1 || !data) {
    LANTRA_TRACE(8, "Invalid handle in LantraKelExpireCallback()!");
    return;
  }
  auto* e = static_cast<LANTRA_AUTH*>(data);
  LANTRA_TRACE(8, "Web Auth expired for user %s", e->user);
  // The entry is detached first, so no later TakeLive finds it, whether it is deleted here or by
  // the releasing request.
  api->KelSetUserData(handle, nullptr);
  if (e->in_use) {
    e->expired = true;  // the request working on it frees it
  } else {
    delete e;
  }
}

}  // namespace lantra
