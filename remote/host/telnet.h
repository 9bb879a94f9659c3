// What travels on a line besides the caller's keystrokes: telnet commands and
// line ends. One InputFilter per line turns received bytes into keystrokes;
// EncodeOutput turns dialog text into what goes on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace dialhost {

// The server's opening: it echoes and suppresses go-ahead, so a client
// neither echoes passcodes locally nor waits for line mode, and asks for the
// window size (NAWS), which the program a line is handed to receives.
inline constexpr uint8_t kTelnetOpening[] = {255, 251, 1, 255, 251, 3, 255, 253, 3, 255, 253, 31};

// A terminal's size in characters; 0 when unknown.
struct WindowSize {
  uint16_t rows = 0;
  uint16_t cols = 0;
};

class InputFilter {
 public:
  // `afterCr`: the last key taken was a Return from CR, so an LF or NUL that
  // follows belongs to it (a filter that continues another's work).
  explicit InputFilter(bool telnet, bool afterCr = false) : telnet_(telnet), afterCr_(afterCr) {}

  // Appends the keystrokes in `in` to `out`. Telnet commands (with their
  // options and subnegotiation data) are dropped, IAC IAC is one 0xFF; a
  // line end (CR LF, CR NUL, or a lone LF) becomes one CR. A window-size
  // subnegotiation is kept for window().
  void Feed(const uint8_t* in, size_t n, std::string* out);

  bool afterCr() const { return afterCr_; }
  // The size the client last reported.
  WindowSize window() const { return window_; }
  // True once after each report.
  bool TakeWindowChange() { return std::exchange(windowChanged_, false); }

 private:
  enum class S { kData, kIac, kOption, kSub, kSubIac };
  void Key(uint8_t c, std::string* out);
  void SubByte(uint8_t c);
  void EndSub();
  bool telnet_;
  S state_ = S::kData;
  bool afterCr_ = false;
  uint8_t sub_[6] = {};  // option and data of a subnegotiation, the first bytes
  size_t subLen_ = 0;
  WindowSize window_;
  bool windowChanged_ = false;
};

// What the dialog sends. Telnet: 0xFF doubled, CR sent as CR NUL. Raw:
// unchanged.
std::string EncodeOutput(const uint8_t* data, size_t n, bool telnet);

// What a handed-on program writes, for a telnet line: 0xFF doubled, a CR
// that no LF follows in the same piece sent as CR NUL.
std::string EncodeProgramOutput(const uint8_t* data, size_t n);

}  // namespace dialhost
