/*
 * Asks a running agent for one server instance's settings record and time_delta through named
 * kernel objects. FetchAgentSettings opens and takes the mutex, then opens both events and the
 * fixed-size shared block. Exchange writes the instance and the process id, sets the request event
 * and waits for the ready event. The answer is decrypted with a key derived from the seed field.
 * Holding the mutex keeps a single client in the block from its request until the answer is read.
 */
#include "web/cookieapi/fetch.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstring>

#include "platform/kobj/kobj.h"
#include "web/cookieapi_block.h"

namespace lantra::cookieapi {
namespace {

using qv::kobj::OpenStatus;
using qv::kobj::WaitResult;

bool Exchange(int instance, qv::kobj::SharedView& view, qv::kobj::Event& request, qv::kobj::Event& ready,
              LANTRA_SETTINGS* s, int32_t* delta, uint32_t wait_ms) {
  auto* block = static_cast<uint8_t*>(view.data());
  PutLE32(block + kOffInstance, static_cast<uint32_t>(instance));
  PutLE32(block + kOffSeed, static_cast<uint32_t>(::getpid()));
  // A client that gave up earlier may have left the answer meant for it.
  ready.Reset();
  if (!request.Set() || ready.Wait(wait_ms) != WaitResult::Signaled) return false;
  // An answer whose instance field differs from the instance asked for is refused before anything
  // else is read.
  if (GetLE32(block + kOffInstance) != static_cast<uint32_t>(instance)) return false;
  *delta = static_cast<int32_t>(GetLE32(block + kOffDelta));
  uint8_t record[kWireSize], key[8];
  std::memcpy(record, block + kOffRecord, kWireSize);
  // The encrypted record is cleared from the shared block as soon as it is copied, so a later
  // client cannot read it.
  std::memset(block + kOffRecord, 0, kWireSize);
  DeriveExchangeKey(GetLE32(block + kOffSeed), key);
  bool ok = DecryptRecord(key, record);
  if (ok) SettingsFromWire(record, s);
  OPENSSL_cleanse(record, sizeof record);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

}  // namespace

bool FetchAgentSettings(int instance, LANTRA_SETTINGS* s, int32_t* delta, uint32_t wait_ms) {
  qv::kobj::Mutex mutex;
  if (mutex.Open(kSharedMutex) != OpenStatus::Opened) return false;  // no agent
  // An owner that died leaves the mutex abandoned: the block is ours then.
  WaitResult w = mutex.Wait(wait_ms);
  if (w != WaitResult::Signaled && w != WaitResult::Abandoned) return false;
  qv::kobj::Event request, ready;
  qv::kobj::SharedMemory memory;
  qv::kobj::SharedView view;
  bool ok = request.Open(kSharedRequest) == OpenStatus::Opened && ready.Open(kSharedReady) == OpenStatus::Opened &&
            memory.Open(kSharedObject) == OpenStatus::Opened && memory.size() == kSharedSize && memory.Map(view) &&
            Exchange(instance, view, request, ready, s, delta, wait_ms);
  view.Unmap();
  mutex.Release();
  return ok;
}

}  // namespace lantra::cookieapi
