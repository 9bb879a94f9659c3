/*
 * Keeps one settings record per server instance, loaded from the configuration store on demand and
 * shared by every request of this process. LantraGetCachedSettings is the entry point. It checks
 * the instance number and sets time_delta once. It reloads a record only when the store's change
 * count has moved since that record's last good load. The table lock guards both slot arrays and
 * is always taken before a record's own lock, which guards its load and derived fields. Records
 * stay until FreeAllSettings.
 */
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/metabase/metabase.h"
#include "platform/registry/registry.h"
#include "web/client.h"
#include "web/metabase_ops.h"
#include "web/secret_notice.h"
#include "web/settings.h"
#include "web/timebase.h"
#include "web/trace.h"

namespace lantra {
namespace {

constexpr char kModule[] = "LantraSettings";

std::mutex g_table_lock;
std::array<LANTRA_SETTINGS*, kMaxInstance + 1> g_table{};
std::atomic<const kel::ClientApi*> g_client{nullptr};

// When a record was last loaded: it is read from the store again only when
// the stored files may have changed since (written by this process or
// another, as the store's watch tells), so a changed setting holds from the
// next connection or subrequest on.
struct Freshness {
  bool loaded = false;
  uint64_t changes = 0;
};
std::array<Freshness, kMaxInstance + 1> g_fresh{};

}  // namespace

const kel::ClientApi* LantraClient() { return g_client.load(std::memory_order_acquire); }
void LantraSetClient(const kel::ClientApi* api) { g_client.store(api, std::memory_order_release); }

// time_delta is set only while it is still 0: the server's time, less this machine's, less a
// further 100000. For example, a server time of 1,000,100,000 and a local time of 999,000,000 give
// 1,000,000. A result of exactly 0 leaves it unset, so a later call tries again.
void LantraFixTimeDelta(const kel::ClientApi& api, KEL_HANDLE handle) {
  if (time_delta.load() != 0) return;
  uint32_t server = 0;
  if (api.KelGetTime(handle, &server) != ACM_OK) return;
  int32_t delta = static_cast<int32_t>(static_cast<int64_t>(server) - LocalTime() - 100000);
  LANTRA_TRACE(8, "Setting time_delta to %d", delta);
  time_delta.store(delta);
}

// Only the presence of the value counts, since QueryValue is asked for its size alone. Any stored
// data, even 0, gives 1, and a missing key or value gives 0.
int32_t ReadIgnoreBrowserIPAddress() {
  qv::reg::Key key;
  if (key.Open(qv::reg::HKEY_LOCAL_MACHINE, "Software\\Tavrik\\Lantra", qv::reg::KEY_READ) !=
      qv::reg::ERROR_SUCCESS) {
    return 0;
  }
  uint32_t size = 0;
  return qv::reg::QueryValue(key.get(), "IgnoreBrowserIPAddress", nullptr, nullptr, &size) ==
                 qv::reg::ERROR_SUCCESS
             ? 1
             : 0;
}

// The text must be a whole decimal number from 1 to kMaxInstance. The returned record stays owned
// by the table and is valid until FreeAllSettings.
LANTRA_SETTINGS* LantraGetCachedSettings(const char* instance_id) {
  char* end = nullptr;
  long n = instance_id ? std::strtol(instance_id, &end, 10) : 0;
  if (!instance_id || end == instance_id || *end || n < 1 || n > kMaxInstance) {
    LANTRA_TRACE(8, "Tried getting cached settings for illegal server instance %ld.", n);
    return nullptr;
  }
  std::lock_guard<std::mutex> table(g_table_lock);
  if (time_delta.load() == 0) {
    if (const kel::ClientApi* api = LantraClient()) {
      KEL_HANDLE h = 0;
      if (api->QV_Init(&h) == ACM_OK) {
        LANTRA_TRACE(8, "Successfull QV_Init()");
        LantraFixTimeDelta(*api, h);
        api->QV_Close(h);
      }
    }
  }
  LANTRA_SETTINGS* record = g_table[n];
  Freshness& freshness = g_fresh[n];
  // Taken before the load they cover: a write racing with it is seen next time.
  uint64_t changes = qv::mb::StoreChanges();
  if (record && freshness.loaded && freshness.changes == changes) return record;
  // Cleared first, so a failed load below leaves the slot stale and the next call reads the store
  // again.
  freshness.loaded = false;
  std::string site = "/LM/W3SVC/" + std::to_string(n);
  // A new record is held here until it has loaded and passed the secret check. It is declared
  // outside the locked block, so its lock is released before an early return frees it.
  std::unique_ptr<LANTRA_SETTINGS> fresh;
  if (!record) {
    fresh.reset(new (std::nothrow) LANTRA_SETTINGS);
    if (!fresh) {
      LANTRA_TRACE(8, "memory allocation failed");
      return nullptr;
    }
    record = fresh.get();
  }
  {
    std::lock_guard<std::mutex> lock(record->lock);
    int32_t before = record->LastSavedTime;
    qv::mb::HRESULT hr = Lantra_LoadSettings("Localhost", site.c_str(), record);
    if (qv::mb::Failed(hr)) {
      if (fresh) {
        LANTRA_TRACE(8, "Lantra_LoadSettings() failed");
        return nullptr;
      }
      // Keep serving the values loaded before.
    } else {
      freshness = {true, changes};
    }
    // The cookie name's '=' and the hash pads derive from loaded values, so they are remade only
    // when a load brought a new LastSavedTime. For example, a 9-character name in a 32-byte field
    // gets '=' at index 9 and the terminator at 10; a full field is left unchanged.
    if (!qv::mb::Failed(hr) && record->LastSavedTime != before) {
      size_t len = std::strlen(record->CookieName);
      if (len + 1 < sizeof record->CookieName) {
        record->CookieName[len] = '=';
        record->CookieName[len + 1] = '\0';
      }
      RebuildPads(record);
      record->IgnoreBrowserIPAddress = ReadIgnoreBrowserIPAddress();
    }
    if (!record->secret_stored) {
      // Refused rather than judged with a secret no other process shares.
      LANTRA_TRACE(8, "%s has no saved cookie secret: refused", site.c_str());
      NoteSiteWithoutSecret(static_cast<int>(n));
      return nullptr;
    }
  }
  // Published only now, so other threads never find a record that failed to load or has no saved
  // secret.
  if (fresh) g_table[n] = fresh.release();
  return record;
}

LANTRA_SETTINGS* LantraFindSettings(int instance) {
  if (instance < 1 || instance > kMaxInstance) return nullptr;
  std::lock_guard<std::mutex> table(g_table_lock);
  return g_table[instance];
}

bool LantraCopySettingsWire(int instance, uint8_t out[kWireSize]) {
  if (instance < 1 || instance > kMaxInstance) return false;
  std::lock_guard<std::mutex> table(g_table_lock);
  LANTRA_SETTINGS* s = g_table[instance];
  if (!s) return false;
  std::lock_guard<std::mutex> lock(s->lock);
  if (!s->secret_stored) return false;  // its secret was taken away since
  SettingsToWire(*s, out);
  return true;
}

// Every pointer handed out earlier is invalid afterwards, and the reset freshness makes the next
// lookup load from scratch.
void FreeAllSettings() {
  std::lock_guard<std::mutex> table(g_table_lock);
  for (LANTRA_SETTINGS*& s : g_table) {
    delete s;
    s = nullptr;
  }
  for (Freshness& f : g_fresh) f = Freshness();
}

}  // namespace lantra
