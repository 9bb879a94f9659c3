/*
 * Turns bytes from a line into keystrokes, and turns dialog and program output into bytes for the
 * line. InputFilter::Feed runs a per-byte state machine whose state_, afterCr_ and subnegotiation
 * buffer persist between calls, so a command split across reads is still recognised. Data bytes
 * pass to Key, which folds line ends; subnegotiation bytes pass to SubByte until EndSub reads a
 * window size from them. The two encoders differ only in how they escape CR.
 */
#include "remote/host/telnet.h"

namespace dialhost {

namespace {
constexpr uint8_t kIac = 255;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;
constexpr uint8_t kWill = 251;
constexpr uint8_t kDont = 254;
constexpr uint8_t kNaws = 31;
}  // namespace

void InputFilter::SubByte(uint8_t c) {
  // Only the first six bytes are stored. subLen_ counts one past that and stops, so a longer
  // subnegotiation never has the length of five that EndSub accepts.
  if (subLen_ < sizeof sub_) sub_[subLen_] = c;
  if (subLen_ <= sizeof sub_) ++subLen_;
}

void InputFilter::EndSub() {
  // NAWS: width and height, two bytes each, most significant first.
  if (subLen_ == 5 && sub_[0] == kNaws) {
    window_.cols = static_cast<uint16_t>(sub_[1] << 8 | sub_[2]);
    window_.rows = static_cast<uint16_t>(sub_[3] << 8 | sub_[4]);
    windowChanged_ = true;
  }
  subLen_ = 0;
}

void InputFilter::Key(uint8_t c, std::string* out) {
  // A CR is one Return and an LF or NUL right after it is dropped, so CR LF and CR NUL give one
  // CR. A lone LF also becomes CR, while CR CR gives two.
  if (afterCr_ && (c == '\n' || c == '\0')) {
    afterCr_ = false;
    return;
  }
  afterCr_ = c == '\r';
  out->push_back(static_cast<char>(c == '\n' ? '\r' : c));
}

void InputFilter::Feed(const uint8_t* in, size_t n, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = in[i];
    // Raw lines skip the state machine; only line ends are folded.
    if (!telnet_) {
      Key(c, out);
      continue;
    }
    switch (state_) {
      case S::kData:
        if (c == kIac) {
          state_ = S::kIac;
        } else {
          Key(c, out);
        }
        break;
      case S::kIac:
        if (c == kIac) {
          Key(c, out);
          state_ = S::kData;
        } else if (c == kSb) {
          state_ = S::kSub;
          subLen_ = 0;
        } else if (c >= kWill && c <= kDont) {
          state_ = S::kOption;
        } else {
          state_ = S::kData;  // a two-byte command
        }
        break;
      case S::kOption:
        state_ = S::kData;
        break;
      case S::kSub:
        if (c == kIac) {
          state_ = S::kSubIac;
        } else {
          SubByte(c);
        }
        break;
      case S::kSubIac:
        if (c == kSe) {
          EndSub();
          state_ = S::kData;
        } else {
          // Inside a subnegotiation, IAC IAC stores one 0xFF. IAC followed by any byte other than
          // SE discards that byte and stays in the subnegotiation.
          if (c == kIac) SubByte(c);
          state_ = S::kSub;
        }
        break;
    }
  }
}

std::string EncodeOutput(const uint8_t* data, size_t n, bool telnet) {
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    char c = static_cast<char>(data[i]);
    out.push_back(c);
    if (!telnet) continue;
    if (data[i] == kIac) out.push_back(c);
    // Every CR gains a NUL, even one before LF, so "a\r\n" goes out as "a\r\0\n".
    if (data[i] == '\r') out.push_back('\0');
  }
  return out;
}

std::string EncodeProgramOutput(const uint8_t* data, size_t n) {
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char>(data[i]));
    if (data[i] == kIac) out.push_back(static_cast<char>(kIac));
    // CR LF is left as it is. A CR at the very end of a piece always gets a NUL, since the next
    // byte is not known.
    if (data[i] == '\r' && (i + 1 == n || data[i + 1] != '\n')) out.push_back('\0');
  }
  return out;
}

}  // namespace dialhost
