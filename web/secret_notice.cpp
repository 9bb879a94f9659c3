/*
 * Rate-limits log events about cookie signatures and secrets. Missing-secret and failed-signature
 * notices each go through Due, which lets one caller per minute through across threads. Integrity
 * events are counted in fixed one-minute windows under a lock, up to kIntegrityEventsPerMinute.
 * For a failed signature, ExplainFailedSignature tries other address bindings with the site's
 * secret to choose the clue that is logged.
 */
#include "web/secret_notice.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "web/timebase.h"
#include "web/trace.h"

namespace lantra {
namespace {

constexpr int64_t kQuietSeconds = 60;
constexpr int64_t kPlausibleAge = 24 * 3600;

// INT64_MIN means never logged, so the first call is always due.
std::atomic<int64_t> g_last_no_secret{INT64_MIN};
std::atomic<int64_t> g_last_signature{INT64_MIN};

// The clock is steady, so changes to the wall clock cannot reopen or hold back a window.
int64_t Seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True for one caller a minute.
bool Due(std::atomic<int64_t>& last) {
  int64_t now = Seconds(), seen = last.load();
  // The sentinel is checked first so that now - seen cannot overflow. When two threads race,
  // compare_exchange lets only the one that still sees the old stamp win.
  return (seen == INT64_MIN || now - seen >= kQuietSeconds) && last.compare_exchange_strong(seen, now);
}

std::mutex g_integrity_lock;
int64_t g_integrity_window = INT64_MIN;  // the minute being counted
int g_integrity_count = 0;

bool IsLoopback(const char* address) {
  std::string a = address ? address : "";
  // Accepts IPv4 127.x, IPv6 ::1 and IPv4-mapped 127.x. A null address counts as not loopback.
  return a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

void NoteCookieIntegrity(const char* user) {
  {
    std::lock_guard<std::mutex> lock(g_integrity_lock);
    // Windows are fixed minutes rather than sliding: seconds 120 to 179 all map to minute 2.
    const int64_t minute = Seconds() / kQuietSeconds;
    if (minute != g_integrity_window) {
      g_integrity_window = minute;
      g_integrity_count = 0;
    }
    // For example, the eleventh call in one minute returns here without logging.
    if (g_integrity_count >= kIntegrityEventsPerMinute) return;
    ++g_integrity_count;
  }
  // Logging happens outside the lock, so a slow log call does not block other threads from
  // counting.
  LogEvent(QVE_WEB_COOKIE_INTEGRITY, user);
}

void NoteSiteWithoutSecret(int instance) {
  if (!Due(g_last_no_secret)) return;
  std::string site = std::to_string(instance);
  const char* inserts[] = {site.c_str()};
  QVILogEventEx(1, kEventCategory, QVS_WEB_NO_SITE_SECRET, QV_SID_NONE, 1, inserts);
}

SignatureClue ExplainFailedSignature(LANTRA_COOKIE* parsed, const char* client_address, const LANTRA_SETTINGS& s) {
  // The no-address binding is worth trying only when the site normally binds the address.
  if (!s.IgnoreBrowserIPAddress && SignatureFitsAddress(parsed, nullptr, s)) return SignatureClue::kNoAddress;
  // A loopback client was already judged with a loopback address, so retrying one would tell
  // nothing new.
  if (!IsLoopback(client_address)) {
    for (const char* loopback : {"127.0.0.1", "::1"}) {
      if (SignatureFitsAddress(parsed, loopback, s)) return SignatureClue::kLoopbackAddress;
    }
  }
  // No other binding verifies, so a different secret is left as the explanation.
  return SignatureClue::kOtherSecret;
}

std::string SignatureClueText(SignatureClue clue) {
  switch (clue) {
    case SignatureClue::kNoAddress:
      return "it was signed with this site's secret but without the browser's address: every process of the site "
             "needs the same IgnoreBrowserIPAddress setting";
    case SignatureClue::kLoopbackAddress:
      return "it was signed with this site's secret for a loopback address: the server that issued it saw the "
             "front server (nginx) instead of the browser; send the sign-in pages through the nginx module or "
             "auth_request as the guide shows";
    case SignatureClue::kOtherSecret:
      break;
  }
  return "it was signed with another secret: the site's secret was replaced since (a new or imported secret), "
         "or another process or server of the site signs with a secret of its own; every one must read the "
         "site's saved secret. The browser is asked to sign in again";
}

void NoteFailedSignature(int instance, LANTRA_COOKIE* parsed, const char* client_address, const LANTRA_SETTINGS& s) {
  int64_t now = AgentTime(), stamped = parsed ? static_cast<int64_t>(parsed->time) : 0;
  // Drops cookies stamped further ahead than kClockSkew or more than a day old. For example, with
  // now = 100000 and a stamp of 10000, 10000 + 86400 = 96400 < 100000, so the event is skipped
  // before it uses up the minute's slot.
  if (!parsed || stamped > now + kClockSkew || stamped + kPlausibleAge < now) return;
  if (!Due(g_last_signature)) return;
  // The clue is worked out only for an event that will be logged, since each check repeats a
  // signature computation.
  std::string site = std::to_string(instance), reason = SignatureClueText(ExplainFailedSignature(parsed, client_address, s));
  const char* inserts[] = {site.c_str(), reason.c_str()};
  QVILogEventEx(1, kEventCategory, QVE_WEB_FOREIGN_SIGNATURE, QV_SID_NONE, 2, inserts);
}

}  // namespace lantra
