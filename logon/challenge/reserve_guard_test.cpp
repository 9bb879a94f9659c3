// What an entry of the reserve password meets, from the stored count and the
// clock: the waits, their cap, the lock-out and its end.
#include "logon/challenge/reserve_guard.h"

#include <gtest/gtest.h>

namespace qv::logon {
namespace {

// One row of the table: the rules, the stored record and the clock reading `now` go in, and the
// expected turn, failure count and remaining wait in seconds come out.
struct TurnCase {
  const char* name;
  ReserveRules rules;
  ReserveRecord record;
  int64_t now;
  ReserveTurn turn;
  uint32_t failures;  // counted after an open entry, else as stored
  uint32_t wait;
};

// Fields are positional, in this order: free tries, first delay, delay cap, failures before
// lock-out, and lock-out length in seconds.
ReserveRules Rules(uint32_t freeTries, uint32_t delay, uint32_t maxDelay, uint32_t lockout,
                   uint32_t lockoutTime) {
  return ReserveRules{freeTries, delay, maxDelay, lockout, lockoutTime};
}

TEST(ReserveGuard, JudgesEachEntry) {
  // With these rules the expected waits fit a 5 s delay that doubles for each failure past the
  // third. At 3 failures the wait is 1000+5-1002 = 3 s, and at 5 failures it is 20 s, so
  // 1000+20-1019 = 1 s. The lock-out at 20 failures ends at 1000+3600 = 4600.
  const ReserveRules standard = Rules(3, 5, 600, 20, 3600);
  const TurnCase cases[] = {
      {"fresh", standard, {0, 0}, 1000, ReserveTurn::kOpen, 1, 0},
      {"free tries need no wait", standard, {2, 1000}, 1000, ReserveTurn::kOpen, 3, 0},
      {"first wait", standard, {3, 1000}, 1002, ReserveTurn::kDelayed, 3, 3},
      {"first wait over", standard, {3, 1000}, 1005, ReserveTurn::kOpen, 4, 0},
      {"doubles", standard, {5, 1000}, 1019, ReserveTurn::kDelayed, 5, 1},
      {"capped", standard, {19, 1000}, 1000, ReserveTurn::kDelayed, 19, 600},
      {"clock set back waits the whole delay", standard, {4, 5000}, 1000, ReserveTurn::kDelayed,
       4, 10},
      {"locked", standard, {20, 1000}, 4599, ReserveTurn::kLocked, 20, 0},
      {"lock runs out", standard, {20, 1000}, 4600, ReserveTurn::kOpen, 1, 0},
      {"locked until cleared", Rules(3, 5, 600, 20, 0), {25, 0}, int64_t{1} << 40,
       ReserveTurn::kLocked, 25, 0},
      {"no lock-out", Rules(3, 5, 600, 0, 0), {1000, 0}, 100000, ReserveTurn::kOpen, 1001, 0},
      {"no delay", Rules(0, 0, 600, 0, 0), {4000000000u, 0}, 0, ReserveTurn::kOpen, 4000000001u,
       0},
  };
  // Each row's name is streamed into every check, so a failing row can be told apart.
  for (const TurnCase& c : cases) {
    ReserveState s = JudgeReserveTurn(c.rules, c.record, c.now);
    EXPECT_EQ(s.turn, c.turn) << c.name;
    EXPECT_EQ(s.failures, c.failures) << c.name;
    EXPECT_EQ(s.waitSeconds, c.wait) << c.name;
  }
}

TEST(ReserveGuard, RecordTextRoundTripsAndRefusesOthers) {
  ReserveRecord r{7, 1700000000};
  ReserveRecord back;
  ASSERT_TRUE(ParseReserveRecord(FormatReserveRecord(r), &back));
  EXPECT_EQ(back.failures, 7u);
  EXPECT_EQ(back.last, 1700000000);
  // These texts are refused: empty, one line missing, an extra line, a negative count, a trailing
  // space, the lines swapped, and a count too large for 32 bits.
  for (const char* bad : {"", "failures 7\n", "failures 7\nlast 1\nextra\n", "failures -1\nlast 1\n",
                          "failures 7 \nlast 1\n", "last 1\nfailures 7\n", "failures 99999999999\nlast 1\n"}) {
    EXPECT_FALSE(ParseReserveRecord(bad, &back)) << bad;
  }
}

}  // namespace
}  // namespace qv::logon
