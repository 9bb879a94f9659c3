// Feeds arbitrary line bytes through the telnet and raw input filters, in
// pieces split at a point the input chooses: the keys and the window size
// must not depend on the split, and no telnet command byte may leak into
// them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/host/telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t split = data[0] % size;
  for (bool telnet : {false, true}) {
    dialhost::InputFilter whole(telnet), pieces(telnet);
    std::string a, b;
    whole.Feed(data + 1, size - 1, &a);
    pieces.Feed(data + 1, split, &b);
    pieces.Feed(data + 1 + split, size - 1 - split, &b);
    if (a != b) std::abort();
    if (whole.window().rows != pieces.window().rows || whole.window().cols != pieces.window().cols) std::abort();
    if (a.size() > size) std::abort();
    if (a.find('\n') != std::string::npos) std::abort();
    std::string wire = dialhost::EncodeOutput(data, size, telnet);
    if (telnet) {
      dialhost::InputFilter back(true);
      std::string keys;
      back.Feed(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &keys);
      // What the dialog sends reads back as the same keys, line ends and
      // NULs aside: escaping never lets a byte turn into a command.
      dialhost::InputFilter plain(false);
      std::string expect;
      plain.Feed(data, size, &expect);
      auto strip = [](std::string s) {
        std::erase_if(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
        return s;
      };
      if (strip(keys) != strip(expect)) std::abort();
      // The same for what a handed-on program writes, and no window size
      // can be forged through it.
      std::string program = dialhost::EncodeProgramOutput(data, size);
      dialhost::InputFilter relayed(true);
      std::string relayedKeys;
      relayed.Feed(reinterpret_cast<const uint8_t*>(program.data()), program.size(), &relayedKeys);
      if (strip(relayedKeys) != strip(expect) || relayed.TakeWindowChange()) std::abort();
    } else if (wire.size() != size) {
      std::abort();
    }
  }
  return 0;
}
