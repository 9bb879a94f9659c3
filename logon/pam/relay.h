// The line protocol between the PAM front and its root helper: the helper
// asks, the front answers through the PAM conversation.
//   helper -> front: "<style> <text>\n"       (style 1-4 as Conversation::Style)
//   front -> helper: "<ok> <answer>\n"        (ok 1, or 0 when the conversation failed)
// Texts escape "\\" and line breaks ("\\\\", "\\n"); a line holds at most
// kMaxRelayLine bytes.
#pragma once

#include <string>

#include "logon/pam/conversation_backend.h"

namespace qv::logon {

inline constexpr size_t kMaxRelayLine = 8192;

std::string EscapeLine(const std::string& text);
// False when `line` holds an unknown escape.
bool UnescapeLine(const std::string& line, std::string* text);

// Reads one line (without its break) from `fd`; false at the end, on an
// error or when the line is too long.
bool ReadLine(int fd, std::string* line);

// The helper's side: each Say becomes a question to the front.
class RelayConversation final : public Conversation {
 public:
  RelayConversation(int in, int out) : in_(in), out_(out) {}
  bool Say(Style style, const std::string& text, std::string* answer) override;

 private:
  int in_;
  int out_;
};

// The front's side: answers the helper's questions through `conversation`
// until the helper closes its end.
void ServeRelay(int in, int out, Conversation& conversation);

}  // namespace qv::logon
