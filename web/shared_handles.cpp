/*
 * Moves a waiting sign-in handle between this process and a shared store, sealed under a key.
 * ParkHandle runs after a request step: it saves the handle's state, closes the handle here, then
 * puts the sealed record with the time it has left. UnparkHandle runs before a step. It takes the
 * record out and checks that it opens, has time left and belongs to the same browser, then
 * restores the handle with a new timeout. Both do nothing while the store or key is unset.
 */
#include "web/shared_handles.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "web/client.h"
#include "web/handle_record.h"
#include "web/handles.h"
#include "web/timebase.h"
#include "web/trace.h"

namespace lantra {
namespace {

constexpr char kModule[] = "LantraShared";

std::atomic<StateStore*> g_store{nullptr};
std::atomic<const SealKey*> g_key{nullptr};

// Closes a handle here; the number stays with the caller (its cookie).
void CloseHere(KEL_HANDLE handle, LANTRA_AUTH* e) {
  KEL_HANDLE h = handle;
  FreeLantraAuth(&h, e);
}

}  // namespace

void SetHandleSharing(StateStore* store, const SealKey* key) {
  bool on = store && key && store->Shared();
  // The key is set before the store and cleared before it. When turning on, a reader that sees a
  // store also sees a key. When turning off, a reader may see a store without a key, which both
  // paths treat as off.
  g_key.store(on ? key : nullptr);
  g_store.store(on ? store : nullptr);
}

bool HandleSharingOn() { return g_store.load() != nullptr; }

Unpark UnparkHandle(KEL_HANDLE handle, const char* client) {
  StateStore* store = g_store.load();
  const SealKey* key = g_key.load();
  const kel::ClientApi* api = LantraClient();
  if (!store || !key || !api) return Unpark::kLive;
  if (!handle) return Unpark::kNotLive;
  void* data = nullptr;
  // A result of 1 from KelGetUserData is taken as the handle being live here already, so the store
  // is not touched.
  if (api->KelGetUserData(handle, &data) == 1) return Unpark::kLive;
  std::string name = HandleKey(handle), sealed, plain;
  // Take removes the value, so from here the record exists only in this call. Every refusal below
  // discards it, except the one for another browser, which puts it back.
  ValueAnswer taken = store->Take(name, &sealed);
  if (taken == ValueAnswer::kUnavailable) return Unpark::kUnavailable;
  if (taken == ValueAnswer::kMissing) return Unpark::kNotLive;
  HandleRecord record;
  bool opened = OpenValue(*key, name, sealed, &plain) && DecodeHandleRecord(plain, &record);
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  if (!opened) {
    LogEvent(
        QVS_WEB_PIN_ERROR,
        (name + " in the shared state store does not open (changed, or moved from another key)")
            .c_str());
    return Unpark::kNotLive;
  }
  // The remaining time, carried into the new timeout and, when the record is put back, into its
  // lifetime in the store.
  int64_t left = record.expires_at - LocalTime();
  if (left <= 0) {
    record.Wipe();
    return Unpark::kNotLive;
  }
  auto* e = new (std::nothrow) LANTRA_AUTH;
  if (!e) {
    record.Wipe();
    return Unpark::kNotLive;
  }
  CopyCut(e->user, record.user.c_str());
  CopyCut(e->client, record.client.c_str());
  if (!SameClient(*e, client)) {
    // Not this browser's: left for its owner, as a handle here would be.
    store->Put(name, sealed, left);
    delete e;
    record.Wipe();
    return Unpark::kNotLive;
  }
  e->tries = record.tries;
  e->last_result = record.last_result;
  e->expires_at = record.expires_at;
  int rc =
      api->KelRestoreHandle(handle, reinterpret_cast<const unsigned char*>(record.state.data()),
                            static_cast<uint32_t>(record.state.size()), e);
  record.Wipe();
  if (rc != ACM_OK) {
    delete e;
    return rc == ACM_INVALID_HANDLE ? Unpark::kLive : Unpark::kNotLive;
  }
  if (api->KelSetTimeout(handle, static_cast<uint32_t>(left), LantraKelExpireCallback) != ACM_OK) {
    CloseHere(handle, e);
    return Unpark::kNotLive;
  }
  LANTRA_TRACE(8, "Handle %u taken from the shared store.", handle);
  return Unpark::kRestored;
}

bool ParkHandle(KEL_HANDLE handle) {
  StateStore* store = g_store.load();
  const SealKey* key = g_key.load();
  const kel::ClientApi* api = LantraClient();
  if (!store || !key || !api || !handle) return true;
  LANTRA_AUTH* e = TakeIdleLantraAuth(handle);
  if (!e) return true;
  int64_t left = e->expires_at - LocalTime();
  if (left <= 0 || (e->last_result == 0 && e->tries == 0)) {
    CloseHere(handle, e);
    return true;
  }
  HandleRecord record;
  record.expires_at = e->expires_at;
  record.user = e->user;
  record.tries = e->tries;
  record.last_result = e->last_result;
  record.client = e->client;
  unsigned char state[KEL_HANDLE_STATE_MAX];
  uint32_t length = 0;
  // The state buffer is wiped whether or not the save worked.
  bool saved = api->KelSaveHandle(handle, state, sizeof state, &length) == ACM_OK;
  if (saved) record.state.assign(reinterpret_cast<const char*>(state), length);
  OPENSSL_cleanse(state, sizeof state);
  // Closed here before the store has it: never live here and there at once.
  CloseHere(handle, e);
  std::string name = HandleKey(handle), plain, sealed;
  bool ok = saved && EncodeHandleRecord(record, &plain) && SealValue(*key, name, plain, &sealed);
  record.Wipe();
  if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return true;  // cannot be carried: the sign-in starts over, as after a time-out
  // Only the store's own refusal reports false.
  return store->Put(name, sealed, left) == ValueAnswer::kDone;
}

}  // namespace lantra
