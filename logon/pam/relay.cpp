/*
 * Implements both ends of the helper line protocol: escaping, bounded line reading, the helper's
 * RelayConversation and the front's ServeRelay loop. Each Say on the helper writes one question
 * line and blocks for one reply line. ServeRelay reads questions, asks them through the PAM
 * conversation and writes replies until its input ends or a write fails.
 */
#include "logon/pam/relay.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths/paths.h"

namespace qv::logon {

std::string EscapeLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool UnescapeLine(const std::string& line, std::string* text) {
  text->clear();
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      *text += line[i];
      continue;
    }
    // A backslash as the last byte has nothing to escape.
    if (++i == line.size()) return false;
    if (line[i] == '\\') {
      *text += '\\';
    } else if (line[i] == 'n') {
      *text += '\n';
    } else {
      return false;
    }
  }
  return true;
}

// Reads one byte at a time so nothing after the line break is consumed; a partial line at the end
// counts as failure.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    // A line of exactly kMaxRelayLine bytes is accepted; one more byte fails.
    if (line->size() >= kMaxRelayLine) return false;
    *line += c;
  }
}

bool RelayConversation::Say(Style style, const std::string& text, std::string* answer) {
  if (!qv::paths::WriteAll(out_, std::to_string(static_cast<int>(style)) + " " + EscapeLine(text) + "\n")) {
    return false;
  }
  std::string line;
  // Only a reply starting "1 " succeeds; "0 " or anything malformed makes the helper's Say fail,
  // so its dialog ends as closed.
  if (!ReadLine(in_, &line) || line.size() < 2 || line[0] != '1' || line[1] != ' ') return false;
  std::string value;
  if (!UnescapeLine(line.substr(2), &value)) return false;
  if (answer != nullptr) *answer = value;
  return true;
}

void ServeRelay(int in, int out, Conversation& conversation) {
  std::string line;
  while (ReadLine(in, &line)) {
    std::string text, answer;
    // The style is one digit, e.g. "2 Choice: " asks an echoed prompt; a second digit fails the
    // check for a space.
    int style = line.empty() ? 0 : line[0] - '0';
    bool ok = line.size() >= 2 && line[1] == ' ' && style >= 1 && style <= 4 &&
              UnescapeLine(line.substr(2), &text) &&
              conversation.Say(static_cast<Conversation::Style>(style), text, &answer);
    // A bad question or a failed conversation gets "0 ", and the loop goes on to the next line.
    std::string reply = ok ? "1 " + EscapeLine(answer) + "\n" : "0 \n";
    volatile char* p = answer.data();
    for (size_t i = 0; i < answer.size(); ++i) p[i] = 0;
    // Stops when the helper's end can no longer be written.
    if (!qv::paths::WriteAll(out, reply)) return;
  }
}

}  // namespace qv::logon
