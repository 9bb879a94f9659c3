/*
 * Keeps counters and latency histograms in per-thread slots owned by a registry, and renders their
 * sums as Prometheus text. A thread registers its slot on first use under the registry lock, and
 * from then on writes to it without locks. Sum takes the same lock only to walk the slot list, and
 * reads each field relaxed, so a total can miss a count that is still in flight. Exposition walks
 * the counter families and the histograms in table order, pairing each counter index with its
 * family by name.
 */
#include "web/counters.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace lantra::counters {
namespace {

struct Registry {
  std::mutex lock;
  std::vector<std::unique_ptr<Slot>> slots;
};

// Never destroyed: a thread may still count while the process exits.
Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

Slot* Register() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Slots live on the heap, so the pointers handed out stay valid when the vector grows.
  r.slots.push_back(std::make_unique<Slot>());
  return r.slots.back().get();
}

// The slot pointer is cached per thread, so the registry lock is taken once per thread rather than
// once per count.
thread_local Slot* t_slot = nullptr;

struct Family {
  const char* name;
  const char* help;
  const char* label;  // "" for none
};

struct CounterName {
  const char* family;
  const char* label_value;
};

// The table is indexed by Counter, so its order must follow the enum. Each family string must
// equal a name in kFamilies, or that counter is never printed.
const CounterName kCounterNames[kCounterCount] = {
    {"webgated_requests_total", "valid_cookie"}, {"webgated_requests_total", "challenged"},
    {"webgated_requests_total", "refused"},      {"webgated_signins_total", "accepted"},
    {"webgated_signins_total", "denied"},        {"webgated_signins_total", "next_tokencode"},
    {"webgated_signins_total", "new_pin"},       {"webgated_signins_total", "pin_changed"},
    {"webgated_signins_total", "rejected"},      {"webgated_signins_total", "error"},
    {"webgated_signin_tries_exhausted_total", ""},
    {"webgated_state_store_errors_total", ""},
};

const Family kFamilies[] = {
    {"webgated_requests_total", "Protected requests by verdict.", "verdict"},
    {"webgated_signins_total", "Sign-in steps by result.", "result"},
    {"webgated_signin_tries_exhausted_total", "Sign-ins closed after their last allowed failed try.", ""},
    {"webgated_state_store_errors_total", "State store operations that got no answer in time.", ""},
};

// The table is indexed by Histogram, in enum order.
const Family kHistograms[kHistogramCount] = {
    {"webgated_state_store_seconds", "State store operation latency.", ""},
    {"webgated_token_check_seconds", "Token server check latency.", ""},
};

void Seconds(std::string* out, int64_t micros) {
  char text[32];
  // The whole seconds and the six-digit fraction are printed separately. For example, 2500
  // microseconds prints as 0.002500.
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(micros / 1000000),
                static_cast<long long>(micros % 1000000));
  *out += text;
}

}  // namespace

Slot& ThreadSlot() {
  if (!t_slot) t_slot = Register();
  return *t_slot;
}

void Observe(Histogram h, int64_t micros) {
  // A negative duration counts as zero and lands in the first bucket.
  if (micros < 0) micros = 0;
  // b ends at the first bucket whose bound is at least the value, and anything past the last bound
  // lands in +Inf. For example, 300 passes 100 and 250 and stops at 500, which is index 2.
  int b = 0;
  while (b < kBucketCount - 1 && micros > kBucketBounds[b]) ++b;
  Slot& s = ThreadSlot();
  Bump(s.buckets[h][b]);
  Bump(s.sum_us[h], static_cast<uint64_t>(micros));
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Totals Sum() {
  Totals t;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const auto& s : r.slots) {
    for (int c = 0; c < kCounterCount; ++c) t.counters[c] += s->counters[c].load(std::memory_order_relaxed);
    for (int h = 0; h < kHistogramCount; ++h) {
      for (int b = 0; b < kBucketCount; ++b) t.buckets[h][b] += s->buckets[h][b].load(std::memory_order_relaxed);
      t.sum_us[h] += s->sum_us[h].load(std::memory_order_relaxed);
    }
  }
  return t;
}

std::string Exposition(const Totals& t) {
  std::string out;
  for (const Family& f : kFamilies) {
    // Each family gets its HELP and TYPE lines once, followed by one sample for each counter of
    // that family.
    out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " counter\n";
    for (int c = 0; c < kCounterCount; ++c) {
      if (std::string(kCounterNames[c].family) != f.name) continue;
      out += f.name;
      // A family with an empty label prints a bare sample, such as
      // "webgated_state_store_errors_total 3".
      if (*f.label) out += std::string("{") + f.label + "=\"" + kCounterNames[c].label_value + "\"}";
      out += " " + std::to_string(t.counters[c]) + "\n";
    }
  }
  for (int h = 0; h < kHistogramCount; ++h) {
    const Family& f = kHistograms[h];
    out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " histogram\n";
    uint64_t cumulative = 0;
    for (int b = 0; b < kBucketCount; ++b) {
      // The stored buckets count per range, but Prometheus buckets are cumulative, so a running
      // total is printed. The total reached at +Inf also serves as _count.
      cumulative += t.buckets[h][b];
      out += std::string(f.name) + "_bucket{le=\"";
      if (b < kBucketCount - 1) {
        Seconds(&out, kBucketBounds[b]);
      } else {
        out += "+Inf";
      }
      out += "\"} " + std::to_string(cumulative) + "\n";
    }
    out += std::string(f.name) + "_sum ";
    Seconds(&out, static_cast<int64_t>(t.sum_us[h]));
    out += "\n" + std::string(f.name) + "_count " + std::to_string(cumulative) + "\n";
  }
  return out;
}

}  // namespace lantra::counters
