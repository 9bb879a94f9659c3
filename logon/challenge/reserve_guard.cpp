/*
 * Keeps the reserve password's failure count in one file that every process shares, read and
 * rewritten under the file's lock by UpdateLockedFile. PeekReserveTurn only reads it,
 * ClaimReserveTurn also records an open entry as a failure before the password is compared, and
 * ClearReserveFailures resets it after a right entry. JudgeReserveTurn turns the record and the
 * registry rules into open, delayed or locked. In Peek and Claim, a failure to make the directory,
 * parse the file or update it gives a locked state.
 */
#include "logon/challenge/reserve_guard.h"

#include <charconv>
#include <ctime>

#include "logon/challenge/gate_state.h"
#include "platform/paths/locked_file.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"

namespace qv::logon {
namespace {

// The default stays unless the value exists, is a DWORD and is exactly 4 bytes long.
void ReadDword(reg::HKEY key, const char* name, uint32_t* value) {
  uint32_t v = 0;
  uint32_t size = sizeof v;
  uint32_t type = 0;
  if (reg::QueryValue(key, name, &type, &v, &size) == reg::ERROR_SUCCESS &&
      type == reg::REG_DWORD && size == sizeof v) {
    *value = v;
  }
}

template <typename T>
bool Field(std::string_view* text, std::string_view name, T* value) {
  // Expects "name value\n". For example, "failures 4\nlast 42\n" loses "failures 4\n" and leaves
  // "last 42\n". The name must be followed by a space; an empty value or a missing newline fails.
  if (text->substr(0, name.size()) != name || text->size() <= name.size() ||
      (*text)[name.size()] != ' ') {
    return false;
  }
  text->remove_prefix(name.size() + 1);
  size_t end = text->find('\n');
  if (end == std::string_view::npos || end == 0) return false;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + end, *value);
  // from_chars must use up the whole value, so "4x" fails, and so does a sign on the unsigned
  // failure count.
  if (ec != std::errc() || ptr != text->data() + end) return false;
  text->remove_prefix(end + 1);
  return true;
}

uint32_t DelayAfter(const ReserveRules& rules, uint32_t failures) {
  // With the defaults (3 free tries, 5 s delay, 600 s cap), 3 failures wait 5 s, 4 wait 10 s and 5
  // wait 20 s, while 10 would reach 640 and is capped to 600. The loop stops once the cap is
  // reached, so the doubling cannot overflow.
  if (failures < rules.freeTries || failures == 0) return 0;
  uint64_t delay = rules.delaySeconds;
  for (uint32_t i = rules.freeTries; i < failures && delay != 0 && delay < rules.maxDelaySeconds;
       ++i) {
    delay *= 2;
  }
  return static_cast<uint32_t>(delay < rules.maxDelaySeconds ? delay : rules.maxDelaySeconds);
}

bool EnsureDirectory() {
  return paths::MakeDirs(paths::StateDir() + "/logongate", 0700);
}

ReserveState Locked() {
  ReserveState s;
  s.turn = ReserveTurn::kLocked;
  return s;
}

// Reads (and with `claim` counts an open entry in) the stored record.
ReserveState Update(const ReserveRules& rules, bool claim) {
  // Without the state directory no count can be kept, so the entry is refused as locked.
  if (!EnsureDirectory()) return Locked();
  ReserveState result = Locked();
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int error = paths::UpdateLockedFile(ReserveCountPath(), 0600, [&](std::string* content) {
    ReserveRecord record;
    // An empty file, such as one just created, keeps the zero record.
    if (!content->empty() && !ParseReserveRecord(*content, &record)) {
      result = Locked();  // not ours: an administrator clears it
      return false;
    }
    result = JudgeReserveTurn(rules, record, now);
    // Returning false leaves the file as it was. Only an open claim writes the new count and the
    // current time, so waits are measured from the last claimed entry.
    if (!claim || result.turn != ReserveTurn::kOpen) return false;
    ReserveRecord next;
    next.failures = result.failures;
    next.last = now;
    *content = FormatReserveRecord(next);
    return true;
  });
  // A failed lock or write throws away the judged result and locks.
  return error == 0 ? result : Locked();
}

}  // namespace

ReserveRules ReadReserveRules() {
  ReserveRules rules;
  reg::Key key;
  if (key.Open(reg::HKEY_LOCAL_MACHINE, kLogonGateKey, reg::KEY_QUERY_VALUE) !=
      reg::ERROR_SUCCESS) {
    return rules;
  }
  ReadDword(key.get(), "ReserveFreeTries", &rules.freeTries);
  ReadDword(key.get(), "ReserveDelay", &rules.delaySeconds);
  ReadDword(key.get(), "ReserveMaxDelay", &rules.maxDelaySeconds);
  ReadDword(key.get(), "ReserveLockout", &rules.lockoutFailures);
  ReadDword(key.get(), "ReserveLockoutTime", &rules.lockoutSeconds);
  return rules;
}

bool ParseReserveRecord(std::string_view text, ReserveRecord* record) {
  ReserveRecord r;
  if (!Field(&text, "failures", &r.failures) || !Field(&text, "last", &r.last) ||
      !text.empty()) {
    return false;
  }
  *record = r;
  return true;
}

std::string FormatReserveRecord(const ReserveRecord& record) {
  return "failures " + std::to_string(record.failures) + "\nlast " +
         std::to_string(record.last) + "\n";
}

ReserveState JudgeReserveTurn(const ReserveRules& rules, const ReserveRecord& record,
                              int64_t now) {
  ReserveState s;
  uint32_t failures = record.failures;
  // A clock set back counts from now.
  int64_t since = now >= record.last ? now - record.last : 0;
  // With the defaults, 20 failures whose last came 1000 s ago stay locked; after 3600 s the count
  // starts again from zero.
  if (rules.lockoutFailures != 0 && failures >= rules.lockoutFailures) {
    if (rules.lockoutSeconds == 0 || since < rules.lockoutSeconds) {
      s.turn = ReserveTurn::kLocked;
      s.failures = failures;
      return s;
    }
    failures = 0;  // the lock-out has run out
  }
  uint32_t delay = DelayAfter(rules, failures);
  if (since < delay) {
    s.turn = ReserveTurn::kDelayed;
    s.failures = failures;
    s.waitSeconds = static_cast<uint32_t>(delay - since);
    return s;
  }
  // When open, failures includes this entry and stops at UINT32_MAX; for example, a stored 2 gives
  // 3.
  s.failures = failures == UINT32_MAX ? failures : failures + 1;
  return s;
}

ReserveState PeekReserveTurn(const ReserveRules& rules) {
  ReserveState s = Update(rules, false);
  // The judge already counted this entry, so one is taken off to report the stored count.
  if (s.turn == ReserveTurn::kOpen && s.failures > 0) --s.failures;  // nothing counted
  return s;
}

ReserveState ClaimReserveTurn(const ReserveRules& rules) { return Update(rules, true); }

bool ClearReserveFailures() {
  if (!EnsureDirectory()) return false;
  // Writes the zero record whatever the file held, including content that would not parse, so it
  // also lifts the lock caused by a bad file.
  return paths::UpdateLockedFile(ReserveCountPath(), 0600, [](std::string* content) {
           *content = FormatReserveRecord(ReserveRecord{});
           return true;
         }) == 0;
}

std::string ReserveCountPath() { return paths::StateDir() + "/logongate/reserve-failures"; }

}  // namespace qv::logon
