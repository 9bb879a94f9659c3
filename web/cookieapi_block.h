// The block through which the cookie API library fetches a running agent's
// settings: named mutex, request and ready events, and a 484-byte shared
// memory block holding the seed, time_delta, the instance number and the
// settings record encrypted under a key derived from the seed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "web/settings.h"

namespace lantra {

inline constexpr char kSharedMutex[] = "LantraSharedMemoryMutex";
inline constexpr char kSharedRequest[] = "LantraSharedMemoryRequest";
inline constexpr char kSharedReady[] = "LantraSharedMemoryReady";
inline constexpr char kSharedObject[] = "LantraSharedMemoryObject";
inline constexpr size_t kSharedSize = 12 + kWireSize;
inline constexpr size_t kOffSeed = 0, kOffDelta = 4, kOffInstance = 8, kOffRecord = 12;
// The fixed RC5-CBC vector of the exchange and of encrypted tag values.
inline constexpr uint8_t kCookieApiIv[8] = {0x51, 0x56, 0x4c, 0x61, 0x6e, 0x74, 0x72, 0x61};

// The 8-byte key of a seed: the C library's generator seeded with it, one
// number discarded, the low bytes of the next eight (a private generator
// state, so the process's own rand() is left alone).
void DeriveExchangeKey(uint32_t seed, uint8_t key[8]);
// RC5-CBC (12 rounds, fixed vector) over the record's 59 blocks, in place.
bool EncryptRecord(const uint8_t key[8], uint8_t record[kWireSize]);
bool DecryptRecord(const uint8_t key[8], uint8_t record[kWireSize]);

// What the cookie API does to fetch a running agent's record of `instance`
// and its time_delta; each wait on the agent ends after `wait_ms`. False
// when no agent answers or it holds no record of the instance.
bool FetchAgentRecord(uint32_t instance, uint32_t wait_ms, int32_t* delta, uint8_t record[kWireSize]);

uint32_t GetLE32(const uint8_t* p);
void PutLE32(uint8_t* p, uint32_t v);

}  // namespace lantra
