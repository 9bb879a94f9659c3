/*
 * Fetches one site's settings record from the agent's cookie API block. Holding the named mutex
 * keeps requesters one at a time. The requester writes the instance and a seed, signals request,
 * and reads the answer once ready is set. The instance coming back unchanged means success, since
 * the agent zeroes it on refusal. The record is copied out, cleared from the block, and decrypted
 * with a key derived from the seed the agent wrote back. The mutex must already exist (Opened), so
 * without a running agent the fetch fails at once.
 */
#include <unistd.h>

#include <cstring>

#include "platform/kobj/kobj.h"
#include "web/cookieapi_block.h"

namespace lantra {

bool FetchAgentRecord(uint32_t instance, uint32_t wait_ms, int32_t* delta, uint8_t record[kWireSize]) {
  qv::kobj::Mutex mutex;
  qv::kobj::Event request, ready;
  qv::kobj::SharedMemory memory;
  qv::kobj::SharedView view;
  if (mutex.Open(kSharedMutex) != qv::kobj::OpenStatus::Opened ||
      mutex.Wait(wait_ms) != qv::kobj::WaitResult::Signaled) {
    return false;
  }
  bool ok = request.Open(kSharedRequest) == qv::kobj::OpenStatus::Opened &&
            ready.Open(kSharedReady) == qv::kobj::OpenStatus::Opened &&
            memory.Open(kSharedObject) == qv::kobj::OpenStatus::Opened && memory.Map(view);
  if (ok) {
    auto* block = static_cast<uint8_t*>(view.data());
    PutLE32(block + kOffInstance, instance);
    PutLE32(block + kOffSeed, static_cast<uint32_t>(::getpid()));
    ok = request.Set() && ready.Wait(wait_ms) == qv::kobj::WaitResult::Signaled &&
         GetLE32(block + kOffInstance) == instance;
    if (ok) {
      *delta = static_cast<int32_t>(GetLE32(block + kOffDelta));
      std::memcpy(record, block + kOffRecord, kWireSize);
      std::memset(block + kOffRecord, 0, kWireSize);
      uint8_t key[8];
      DeriveExchangeKey(GetLE32(block + kOffSeed), key);
      ok = DecryptRecord(key, record);
    }
  }
  mutex.Release();
  return ok;
}

}  // namespace lantra
