// The helper's relay lines as the PAM front reads them: unescaping must stay
// within the line and give back what escaping made.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "logon/pam/relay.h"

namespace {

class Echo final : public qv::logon::Conversation {
 public:
  bool Say(Style, const std::string& text, std::string* answer) override {
    if (answer != nullptr) *answer = text;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  std::string text;
  if (qv::logon::UnescapeLine(line, &text)) {
    std::string again;
    if (!qv::logon::UnescapeLine(qv::logon::EscapeLine(text), &again) || again != text) {
      __builtin_trap();
    }
  }
  // The front's loop over the same bytes as a helper's output.
  int in[2], out[2];
  if (pipe(in) != 0) return 0;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return 0;
  }
  if (size < 16384) {
    ssize_t written = write(in[1], data, size);
    (void)written;
  }
  close(in[1]);
  Echo echo;
  if (size < 16384) qv::logon::ServeRelay(in[0], out[1], echo);
  close(in[0]);
  close(out[0]);
  close(out[1]);
  return 0;
}
