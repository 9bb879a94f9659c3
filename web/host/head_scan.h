// A request head read in place from the connection's bytes, for the
// common request only: a head with a body, a folded line, bytes outside
// plain ASCII or anything else out of the ordinary is left to the full
// parser, which then reads the same bytes from the start.
#pragma once

#include <cstddef>
#include <string_view>

namespace webgated {

inline constexpr size_t kMaxQuickFields = 48;
// A longer head is the full parser's (its limit, 16 KiB, is above this).
inline constexpr size_t kMaxQuickHead = 8192;

struct QuickHead {
  std::string_view method, target;
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
  size_t length = 0;  // bytes of the head, its empty line included
  size_t count = 0;   // fields, in the order they came
  std::string_view names[kMaxQuickFields], values[kMaxQuickFields];
};

enum class HeadScan {
  kComplete,  // `head` is the head at the start of the bytes (views into them)
  kMore,      // no end of the head in the bytes yet
  kOther,     // for the full parser
};

// Reads the head at the start of `bytes`. `*from` is where the last call
// stopped looking for the head's end (0 for new bytes); a head that arrives
// a piece at a time is then looked through once.
HeadScan ScanHead(std::string_view bytes, size_t* from, QuickHead* head);

}  // namespace webgated
