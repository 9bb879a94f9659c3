// What travels on a line besides the caller's keystrokes: telnet commands and
// line ends. One InputFilter per line turns received bytes into keystrokes;
// EncodeOutput turns dialog text into what goes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dialhost {

// The server's opening: it echoes and suppresses go-ahead, so a client
// neither echoes passcodes locally nor waits for line mode.
inline constexpr uint8_t kTelnetOpening[] = {255, 251, 1, 255, 251, 3, 255, 253, 3};

class InputFilter {
 public:
  explicit InputFilter(bool telnet) : telnet_(telnet) {}

  // Appends the keystrokes in `in` to `out`. Telnet commands (with their
  // options and subnegotiation data) are dropped, IAC IAC is one 0xFF; a
  // line end (CR LF, CR NUL, or a lone LF) becomes one CR.
  void Feed(const uint8_t* in, size_t n, std::string* out);

 private:
  enum class S { kData, kIac, kOption, kSub, kSubIac };
  void Key(uint8_t c, std::string* out);
  bool telnet_;
  S state_ = S::kData;
  bool afterCr_ = false;
};

// Telnet: 0xFF doubled, CR sent as CR NUL. Raw: unchanged.
std::string EncodeOutput(const uint8_t* data, size_t n, bool telnet);

}  // namespace dialhost
