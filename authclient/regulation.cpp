/*
 * Reads the throttling settings from the registry through a key cache, measures how long a judged
 * failed passcode check takes so that other refusals can be padded to the same length, and writes
 * the token and regulation events to the event log. RecordFailure keeps a running mean in a
 * process-wide atomic. PadFailure sleeps until that much time has passed since the check started.
 * When no check has been judged yet, PadFailure first seeds the mean once by timing a PIN hash and
 * a store commit. The Report functions turn values and rows into text inserts for Event, and only
 * ReportStoreFailure limits how often it writes.
 */
#include "authclient/regulation.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "authclient/key_cache.h"
#include "authclient/pinhash.h"
#include "platform/eventtext/eventtext.h"
#include "platform/registry/registry.h"
#include "qvstatus.h"

namespace kel {
namespace {

const char kKey[] = "SOFTWARE\\Tavrik\\KELCLIENT";
constexpr uint32_t kCategory = 9;

// Running mean of a judged failure's duration in nanoseconds. 0 means nothing has been measured or
// seeded yet, which is what PadFailure tests for.
std::atomic<int64_t> g_failure_ns{0};

// The inserts are handed over as C strings that point into `inserts`, so they stay valid only for
// the duration of the logging call.
void Event(QVSTATUS code, const std::vector<std::string>& inserts) {
  std::vector<const char*> texts;
  for (const auto& s : inserts) texts.push_back(s.c_str());
  QVILogEventEx(0, kCategory, code, QV_SID_NONE, static_cast<uint32_t>(texts.size()), texts.data());
}

// Formats a Unix time as UTC ISO text: 0 gives 1970-01-01T00:00:00Z. When the conversion or
// formatting fails, it falls back to the plain number.
std::string TimeText(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  char buf[32];
  if (!gmtime_r(&tt, &tm) || !strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm)) return std::to_string(t);
  return buf;
}

// An empty user name marks an address-wide row, which is how Count in the SQLite store keys the
// address's own counter.
std::string Subject(const RegulationRow& row) { return row.user.empty() ? "every user" : "user " + row.user; }

}  // namespace

namespace {

Regulation ReadRegulation() {
  Regulation r;
  qv::reg::Key key;
  key.Open(qv::reg::HKEY_LOCAL_MACHINE, kKey, qv::reg::KEY_QUERY_VALUE);
  if (!key.get()) return r;
  // Each value is clamped to its maximum, so a RegulationBanTime of 99999999 becomes 2592000. A
  // missing value or a failed query leaves the field at its default from Regulation.
  auto get = [&](const char* name, auto* field, uint32_t max) {
    uint32_t v = 0;
    if (qv::reg::QueryDword(key.get(), name, &v) == qv::reg::ERROR_SUCCESS) *field = std::min(v, max);
  };
  get("RegulationFindTime", &r.limits.find_time, 7 * 86400);
  get("RegulationBanTime", &r.limits.ban_time, 30 * 86400);
  get("RegulationUserMaximum", &r.limits.user_max, 1000000);
  get("RegulationAddressMaximum", &r.limits.address_max, 1000000);
  get("TokenReenableTime", &r.reenable_after, 365 * 86400);
  return r;
}

}  // namespace

Regulation LoadRegulation() {
  static auto* cache = new KeyCache<Regulation>(kKey, ReadRegulation);  // lives until the process ends
  return cache->Get();
}

std::string AddressText(uint32_t a) {
  // Bytes are printed high byte first, so 0xC0A80001 gives 192.168.0.1.
  if (a == 0) return "";
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

std::string RegulationName(std::string_view name) {
  std::string out(name);
  // Only ASCII letters are folded. Every other byte, including the bytes of multibyte UTF-8
  // characters, is left as it is.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ReenableIfDue(UserRecord& u, int64_t now, int64_t reenable_after) {
  // Does nothing for a token that is not disabled, for one with no recorded disable time, or when
  // re-enabling is switched off with 0. For example, disabled_at 1000 with reenable_after 3600
  // re-enables the token from now 4600 on.
  if (!u.disabled || u.disabled_at <= 0 || reenable_after <= 0 || now < u.disabled_at + reenable_after)
    return false;
  u.disabled = false;
  u.disabled_at = 0;
  // The failure count starts again from zero, so the count toward disabling the token begins anew.
  u.fails = 0;
  return true;
}

void RecordFailure(std::chrono::steady_clock::time_point started) {
  int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
                     .count();
  // The first measurement replaces the zero. Later ones move the mean an eighth of the way: old
  // 8000 ns and took 16000 ns store 9000 ns.
  int64_t old = g_failure_ns.load();
  // A moving average over about eight checks.
  g_failure_ns.store(old == 0 ? took : old + (took - old) / 8);
}

void PadFailure(std::chrono::steady_clock::time_point started) {
  if (g_failure_ns.load() == 0) {
    // No check judged yet in this process (a process per connection, as
    // sshd's): seed, once, with what a judged failure costs besides its
    // reads, one PIN hash and one durable commit (the token's counters and
    // the regulation's together) of nothing.
    static const int64_t seed = [] {
      const auto t0 = std::chrono::steady_clock::now();
      // The hash itself is discarded; only the time it takes to compute counts.
      std::string hash = HashPin("0000");
      (void)TouchStore(StoreDir(), nullptr);
      const int64_t took =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      // Kept at least 1 ns so that the seed can never look like the unmeasured 0.
      return took > 0 ? took : int64_t{1};
    }();
    int64_t expected = 0;
    // The compare-exchange only replaces 0, so a RecordFailure that stored a real measurement
    // meanwhile is kept.
    g_failure_ns.compare_exchange_strong(expected, seed);
  }
  // If the target time has already passed, sleep_until returns at once, so a slow check is never
  // lengthened further.
  std::this_thread::sleep_until(started + std::chrono::nanoseconds(g_failure_ns.load()));
}

void ReportStoreFailure(StoreResult r, const std::string& why) {
  static std::mutex mutex;
  static int64_t last[8] = {};
  // Result kinds share 8 throttle slots, chosen by the low three bits of the result value.
  const int kind = static_cast<int>(r) & 7;
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A kind already reported within the last 60 seconds is dropped. For example, a report at 970
    // suppresses one at 1000. The first report of a kind always passes because its slot starts at
    // 0.
    if (last[kind] && now - last[kind] < 60) return;
    last[kind] = now;
  }
  // Busy and old-text-store results get their own event codes; every other result shares the
  // generic failure code.
  QVSTATUS code = r == StoreResult::kBusy           ? QVS_AM_TOKEN_STORE_BUSY
                  : r == StoreResult::kOldTextStore ? QVS_AM_TOKEN_STORE_OLD
                                                    : QVS_AM_TOKEN_STORE_FAILED;
  Event(code, {why.empty() ? std::string("no token store") : why});
}

void ReportDisabled(const std::string& user, int fails, int64_t reenable_after) {
  Event(QVE_AM_TOKEN_DISABLED,
        {user, std::to_string(fails),
         reenable_after > 0 ? "it is enabled again after " + std::to_string(reenable_after) +
                                  " seconds (TokenReenableTime) or by \"keladmin reset\""
                            : "only \"keladmin reset\" enables it again (TokenReenableTime 0)"});
}

void ReportReenabled(const std::string& user, int64_t disabled_at, int64_t now) {
  // The third insert is how long the token stayed disabled, in seconds.
  Event(QVE_AM_TOKEN_REENABLED, {user, TimeText(disabled_at), std::to_string(now - disabled_at)});
}

void ReportBans(const std::vector<RegulationRow>& bans) {
  for (const auto& b : bans)
    Event(QVE_AM_REGULATION_BANNED, {Subject(b), b.address, TimeText(b.banned_until), std::to_string(b.count)});
}

void ReportLifted(const std::vector<RegulationRow>& lifted, const std::string& by) {
  for (const auto& b : lifted) Event(QVE_AM_REGULATION_LIFTED, {Subject(b), b.address, by});
}

}  // namespace kel
