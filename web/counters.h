// Counters and latency histograms of the web door, kept per thread (one
// writer each: a load and a store, no locked instruction) and summed when
// read, so that counting costs a request next to nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace lantra::counters {

enum Counter : int {
  kRequestValidCookie,  // a protected request passed with its cookie
  kRequestChallenged,   // sent to the passcode pages
  kRequestRefused,      // refused (400, 403)
  kSignInAccepted,      // passcode, next tokencode or new PIN: the user is in
  kSignInDenied,        // passcode refused
  kSignInNextCode,      // next tokencode asked
  kSignInNewPin,        // new PIN asked
  kSignInPinChanged,    // new PIN accepted (the user signs in again)
  kSignInRejected,      // next tokencode or new PIN refused
  kSignInError,         // the token server answered an error
  kSignInTriesExhausted,  // a sign-in closed after its last allowed failed try
  kStoreError,          // the shared state store did not answer
  kCounterCount
};

enum Histogram : int {
  kStoreLatency,  // one state store operation
  kCheckLatency,  // one token server check (passcode, next tokencode, PIN)
  kHistogramCount
};

// Upper bounds of the histogram buckets, in microseconds (+Inf follows).
inline constexpr int64_t kBucketBounds[] = {100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000,
                                            500000, 1000000};
inline constexpr int kBucketCount = sizeof kBucketBounds / sizeof kBucketBounds[0] + 1;

struct Slot {
  std::atomic<uint64_t> counters[kCounterCount] = {};
  std::atomic<uint64_t> buckets[kHistogramCount][kBucketCount] = {};
  std::atomic<uint64_t> sum_us[kHistogramCount] = {};
};

// This thread's slot, registered on first use and kept until the process ends.
Slot& ThreadSlot();

inline void Bump(std::atomic<uint64_t>& c, uint64_t by = 1) {
  c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

inline void Add(Counter c) { Bump(ThreadSlot().counters[c]); }
void Observe(Histogram h, int64_t micros);

// Monotonic microseconds, for timing an operation.
int64_t NowMicros();

struct Totals {
  uint64_t counters[kCounterCount] = {};
  uint64_t buckets[kHistogramCount][kBucketCount] = {};  // not cumulative
  uint64_t sum_us[kHistogramCount] = {};
};
// The sum over every thread's slot.
Totals Sum();

// Prometheus text exposition format (version 0.0.4).
std::string Exposition(const Totals& totals);

}  // namespace lantra::counters
