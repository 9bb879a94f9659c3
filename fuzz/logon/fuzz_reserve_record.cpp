// The reserve password's count of failures as read from its file: a record
// that parses formats back to the same text, and judging it never fails.
#include <cstddef>
#include <cstdint>
#include <string>

#include "logon/challenge/reserve_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qv::logon::ReserveRecord record;
  if (qv::logon::ParseReserveRecord(text, &record)) {
    qv::logon::ReserveRecord again;
    if (!qv::logon::ParseReserveRecord(qv::logon::FormatReserveRecord(record), &again) ||
        again.failures != record.failures || again.last != record.last) {
      __builtin_trap();
    }
    qv::logon::ReserveRules rules;
    (void)qv::logon::JudgeReserveTurn(rules, record, 1700000000);
  }
  return 0;
}
