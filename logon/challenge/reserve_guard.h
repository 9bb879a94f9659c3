// The reserve password's guard: one count of failed entries per machine,
// kept in a root-only file under the state directory, that makes each
// entry past the free ones wait longer and locks the reserve password after
// too many. Every process that asks for the reserve password shares it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::logon {

// Settings under the logon module's key (DWORD values; absent: default).
struct ReserveRules {
  uint32_t freeTries = 3;          // ReserveFreeTries: failures without a wait
  uint32_t delaySeconds = 5;       // ReserveDelay: the first wait, doubled per failure
  uint32_t maxDelaySeconds = 600;  // ReserveMaxDelay
  uint32_t lockoutFailures = 20;   // ReserveLockout: failures that lock it (0: never)
  uint32_t lockoutSeconds = 3600;  // ReserveLockoutTime: how long (0: until cleared)
};

ReserveRules ReadReserveRules();

// The stored count: failures in a row and the time of the last (seconds
// since 1970).
struct ReserveRecord {
  uint32_t failures = 0;
  int64_t last = 0;
};

// "failures N\nlast T\n". False for anything else.
bool ParseReserveRecord(std::string_view text, ReserveRecord* record);
std::string FormatReserveRecord(const ReserveRecord& record);

enum class ReserveTurn { kOpen, kDelayed, kLocked };

struct ReserveState {
  ReserveTurn turn = ReserveTurn::kOpen;
  uint32_t failures = 0;     // after this entry when it was claimed
  uint32_t waitSeconds = 0;  // kDelayed: how long yet
};

// What an entry made at `now` would meet, given the stored record.
ReserveState JudgeReserveTurn(const ReserveRules& rules, const ReserveRecord& record, int64_t now);

// Whether an entry may be made now, without counting one.
ReserveState PeekReserveTurn(const ReserveRules& rules);
// The same, and when open counts the entry as a failure at once (under the
// file's lock, so entries made at the same time are each counted); the
// caller clears the count when the entry was right. A count that cannot be
// read or written locks.
ReserveState ClaimReserveTurn(const ReserveRules& rules);
// Forgets the failures (a right entry, or an administrator). True when done.
bool ClearReserveFailures();

// The count's file.
std::string ReserveCountPath();

}  // namespace qv::logon
