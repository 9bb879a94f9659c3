// The user list keladmin import reads: one user a line,
//   name,seed_hex,digits,step[,pin]
// Empty lines and lines starting with '#' are skipped, and so is a first line
// that starts with "name,". A line may end in CR LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace keladmin {

struct ImportLine {
  size_t line = 0;
  std::string name;
  std::string seed;  // raw bytes
  unsigned digits = 6;
  unsigned step = 30;
  std::string pin;  // "" none: the user sets one at the first log-in
};

// Every line checked; false with "line N: why" in *error at the first bad
// one (a repeated name included). Wipes what it read of PINs and seeds when
// it fails.
bool ParseImport(std::string_view text, std::vector<ImportLine>* out, std::string* error);

}  // namespace keladmin
