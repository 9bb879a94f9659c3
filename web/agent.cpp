/*
 * Brings up and tears down the agent's process-wide state, all held in one heap Agent reached
 * through g_agent. LantraInitWith binds the client library and starts it, reads the URL and the
 * template path from the global metabase key, and starts the templates. It then creates the shared
 * cookie API block, whose manager thread answers requests from other processes. On any failure it
 * runs LantraTerm, which uses the started flags and the joinable thread to undo only the steps
 * that were done. LantraInitJudging does only the settings and templates part, and bAlive is 1
 * only between a full start and the next LantraTerm.
 */
#include "web/agent.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "platform/eventtext/eventtext.h"
#include "platform/kobj/kobj.h"
#include "platform/metabase/metabase.h"
#include "web/client.h"
#include "web/cookieapi_block.h"
#include "web/handles.h"
#include "web/properties.h"
#include "web/settings.h"
#include "web/templates.h"
#include "web/timebase.h"
#include "web/trace.h"

extern "C" {
// C linkage with default visibility lets another library look this variable up by the name
// "bAlive" in the loaded agent.
__attribute__((visibility("default"))) int bAlive = 0;
}

namespace lantra {
namespace {

constexpr char kModule[] = "LantraInit";

// Everything one start creates. The two started flags and the joinable manager thread tell
// LantraTerm which steps to undo, so a start that stopped part way is torn down by the same path.
struct Agent {
  kel::ClientBinding client;
  bool client_started = false;
  std::string url;
  std::string templates;
  bool templates_started = false;
  qv::kobj::Mutex mutex;
  qv::kobj::Event request, ready;
  qv::kobj::SharedMemory memory;
  qv::kobj::SharedView view;
  std::thread manager;
  // Stored before request is signalled in LantraTerm, so the manager thread that this signal wakes
  // sees it and leaves its loop.
  std::atomic<bool> stop{false};
};

// At most one agent: every start first runs LantraTerm on an existing one.
Agent* g_agent = nullptr;

// Answers one request of the cookie API.
void Answer(Agent& a) {
  auto* block = static_cast<uint8_t*>(a.view.data());
  uint32_t instance = GetLE32(block + kOffInstance);
  uint8_t record[kWireSize];
  // An instance outside 1..kMaxInstance, or one with no settings record to copy, is refused by
  // writing 0 into the instance field. The requester treats anything but its own number as
  // failure.
  if (instance >= 1 && instance <= static_cast<uint32_t>(kMaxInstance) &&
      LantraCopySettingsWire(static_cast<int>(instance), record)) {
    PutLE32(block + kOffDelta, static_cast<uint32_t>(time_delta.load()));
    // The seed written back mixes the requester's value with the local time and this process id.
    // The requester derives the same key from the seed it reads after ready, so the key itself
    // never crosses the block.
    uint32_t seed = GetLE32(block + kOffSeed) + static_cast<uint32_t>(LocalTime()) + static_cast<uint32_t>(::getpid());
    PutLE32(block + kOffSeed, seed);
    uint8_t key[8];
    DeriveExchangeKey(seed, key);
    if (EncryptRecord(key, record)) {
      std::memcpy(block + kOffRecord, record, kWireSize);
    } else {
      // When encryption fails the record is not copied, and the zeroed instance makes the
      // requester fail.
      PutLE32(block + kOffInstance, 0);
    }
    // The key and the record buffer are wiped on both outcomes of the encryption.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(record, sizeof record);
  } else {
    PutLE32(block + kOffInstance, 0);
  }
  // Ready is set on every path, refusals included, so a requester is never left waiting until its
  // timeout.
  a.ready.Set();
}

// Serves one request per signal until stop is set. A wait that ends other than signalled is simply
// retried. The stop check after waking keeps LantraTerm's wake-up signal from being answered as a
// request.
void ManagerThread(Agent* a) {
  while (!a->stop.load()) {
    if (a->request.Wait(qv::kobj::kInfinite) != qv::kobj::WaitResult::Signaled) continue;
    if (a->stop.load()) break;
    Answer(*a);
  }
}

// Reads string `id` under the global key's empty subpath. Returns false when the key cannot be
// opened, the value cannot be read, or it is longer than `max` characters.
bool ReadGlobal(uint32_t id, std::string* out, size_t max) {
  qv::mb::Key global;
  if (qv::mb::OpenKeyRetry(kGlobalKey, qv::mb::METADATA_PERMISSION_READ, &global) != qv::mb::S_OK) return false;
  return global.GetString("", id, out) == qv::mb::S_OK && out->size() <= max;
}

// The mutex must come back Created, not just opened, so a start fails if the named mutex already
// exists. The mapping must be exactly kSharedSize. Whatever was opened before a failure is left
// for LantraTerm to close.
bool StartSharedBlock(Agent& a) {
  using qv::kobj::Access;
  using qv::kobj::IsOpen;
  // The block carries the cookie secret: only the agent's group may use it.
  if (a.mutex.Create(kSharedMutex, true, Access::Group) != qv::kobj::OpenStatus::Created ||
      !IsOpen(a.request.Create(kSharedRequest, false, false, Access::Group)) ||
      !IsOpen(a.ready.Create(kSharedReady, false, false, Access::Group)) ||
      !IsOpen(a.memory.Create(kSharedObject, kSharedSize, Access::Group)) || a.memory.size() != kSharedSize ||
      !a.memory.Map(a.view)) {
    LANTRA_TRACE(8, "Failed to create shared memory interface");
    return false;
  }
  // The thread starts only after the view is mapped, because Answer writes through it. std::thread
  // reports a failed start by throwing, which is caught here.
  try {
    a.manager = std::thread(ManagerThread, &a);
  } catch (...) {
    LANTRA_TRACE(8, "Failed to create cookie API manager thread");
    return false;
  }
  return true;
}

// Returned by the accessors when there is no agent, so they can hand out a reference in either
// case.
const std::string kEmpty;

// A secret file of the store found open to others is narrowed by the writer;
// the agent's process logs it as the registry's repairs are logged.
void SecretFileNarrowed(const char* file, uint32_t old_mode) {
  QVLogPrivateKeyNarrowed("metabase", file, old_mode);
}

}  // namespace

bool LantraInitWith(const char* client_library) {
  LANTRA_ENTER("LantraInit");
  // A repeated start tears down the earlier agent rather than leaking it.
  if (g_agent) LantraTerm();
  g_agent = new (std::nothrow) Agent;
  if (!g_agent) return false;
  Agent& a = *g_agent;
  qv::mb::SetPermissionRepairHandler(SecretFileNarrowed);
  bool ok = false;
  do {
    if (kel::BindClient(client_library, &a.client) != QV_OK) break;
    if (a.client.api.KelInitialize() == 0) break;
    // Marked right after initialisation succeeds, so LantraTerm calls KelShutdown only for a
    // client that was initialised.
    a.client_started = true;
    LantraSetClient(&a.client.api);
    if (!ReadGlobal(MD_LANTRA_URL, &a.url, 511)) {
      LANTRA_TRACE(8, "Failed to load Lantra URL");
      break;
    }
    if (!ReadGlobal(MD_TEMPLATES_PATH, &a.templates, 127)) {
      LANTRA_TRACE(8, "Failed to load Template Path");
      break;
    }
    if (!InitTemplates(a.templates)) {
      LANTRA_TRACE(8, "Lantra settings failed initialization");
      break;
    }
    a.templates_started = true;
    if (!StartSharedBlock(a)) break;
    // The mutex was created held. Releasing it only now keeps FetchAgentRecord callers, who wait
    // on it, out until the manager thread is running.
    a.mutex.Release();
    ok = true;
  } while (false);
  if (!ok) {
    LantraTerm();
    LANTRA_TRACE(4, "Leaving LantraInit(), return FALSE");
    return false;
  }
  // Raised only after every step has succeeded.
  bAlive = 1;
  LANTRA_TRACE(4, "Leaving LantraInit(), return TRUE");
  return true;
}

// No client is bound and no block is made, so LantraTerm finds client_started false and no
// joinable thread, and skips KelShutdown and the thread stop.
bool LantraInitJudging() {
  LANTRA_ENTER("LantraInitJudging");
  if (g_agent) LantraTerm();
  g_agent = new (std::nothrow) Agent;
  if (!g_agent) return false;
  Agent& a = *g_agent;
  if (!ReadGlobal(MD_LANTRA_URL, &a.url, 511) || !ReadGlobal(MD_TEMPLATES_PATH, &a.templates, 127) ||
      !InitTemplates(a.templates)) {
    LantraTerm();
    return false;
  }
  a.templates_started = true;
  bAlive = 1;
  return true;
}

bool LantraInit() { return LantraInitWith("AUTHCLIENT"); }

void LantraTerm() {
  LANTRA_ENTER("LantraTerm");
  // Cleared first, so the filter checker stops seeing a live agent before anything is torn down.
  bAlive = 0;
  Agent* a = g_agent;
  if (!a) return;
  if (a->templates_started) TermTemplates();
  FreeAllSettings();
  // Stop is stored before request is set so the woken thread sees it. The join comes before the
  // view is unmapped because Answer writes through the view.
  if (a->manager.joinable()) {
    a->stop.store(true);
    a->request.Set();
    a->manager.join();
  }
  a->view.Unmap();
  a->memory.Close();
  a->mutex.Close();
  a->request.Close();
  a->ready.Close();
  if (a->client_started) a->client.api.KelShutdown(LantraKelExpireCallback);
  LantraSetClient(nullptr);
  kel::UnbindClient(&a->client);
  // Cleared before the delete, so the accessors return kEmpty afterwards instead of a freed
  // string.
  g_agent = nullptr;
  delete a;
  LANTRA_LEAVE_VOID("LantraTerm");
}

// The references stay valid only until the next LantraTerm or start, either of which deletes the
// agent.
const std::string& LantraUrl() { return g_agent ? g_agent->url : kEmpty; }
const std::string& GlobalTemplatesPath() { return g_agent ? g_agent->templates : kEmpty; }

}  // namespace lantra
