#include "remote/host/telnet.h"

namespace dialhost {

namespace {
constexpr uint8_t kIac = 255;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;
constexpr uint8_t kWill = 251;
constexpr uint8_t kDont = 254;
}  // namespace

void InputFilter::Key(uint8_t c, std::string* out) {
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
        if (c == kIac) state_ = S::kSubIac;
        break;
      case S::kSubIac:
        state_ = c == kSe ? S::kData : S::kSub;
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
    if (data[i] == '\r') out.push_back('\0');
  }
  return out;
}

}  // namespace dialhost
