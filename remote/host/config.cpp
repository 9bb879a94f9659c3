/*
 * Turns dialhost settings text into a Config. ParseConfigText cuts the text into lines, drops
 * everything after '#', trims each line and splits it at its first '='. The trimmed key and value
 * then go to ApplySetting, which checks the value for that key and stores it. The first bad line
 * stops parsing with "line N: key: reason". List settings (listen, pty, serial) append on each
 * occurrence, while the others overwrite, so a later line wins.
 */
#include "remote/host/config.h"

#include <charconv>

namespace dialhost {

namespace {

// The whole text must be a decimal number no greater than max. from_chars rejects a sign or a
// leading blank, the end check rejects trailing characters, and overflow sets ec. With max 65535,
// "65536" and "80x" both fail.
bool Number(const std::string& text, uint32_t max, uint32_t* out) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  *out = v;
  return true;
}

// CR is stripped with blanks so files with CR LF line ends parse. A line of only blanks becomes
// empty.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

// A backslash takes the next character literally, even a quote or a blank; a lone trailing
// backslash is kept as itself. Quotes may start or end inside a word: a"b c"d is the single word
// "ab cd". A pair of quotes alone gives an empty word because inWord is set.
bool SplitWords(const std::string& text, std::vector<std::string>* words) {
  words->clear();
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      word.push_back(text[++i]);
      inWord = true;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words->push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (quoted) return false;
  if (inWord) words->push_back(word);
  return true;
}

bool SplitListen(const std::string& text, std::string* address, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  uint32_t p = 0;
  if (!Number(text.substr(colon + 1), 65535, &p) || p == 0) return false;
  *address = text.substr(0, colon);
  if (address->size() >= 2 && address->front() == '[' && address->back() == ']') {
    *address = address->substr(1, address->size() - 2);
  }
  if (address->empty()) *address = "127.0.0.1";
  *port = static_cast<uint16_t>(p);
  return true;
}

bool ApplySetting(const std::string& key, const std::string& value, Config* c, std::string* error) {
  auto bad = [&](const char* why) {
    *error = key + ": " + why;
    return false;
  };
  if (key == "listen") {
    std::vector<std::string> words;
    std::string a;
    uint16_t p = 0;
    if (!SplitWords(value, &words) || words.empty() || words.size() > 2 || !SplitListen(words[0], &a, &p)) {
      return bad("expected ADDRESS:PORT [telnet|raw]");
    }
    // The listener keeps the text as written; SplitListen is used here only to check it.
    Listen l{words[0]};
    if (words.size() == 2) {
      if (words[1] == "telnet") {
        l.mode = Listen::kTelnet;
      } else if (words[1] == "raw") {
        l.mode = Listen::kRaw;
      } else {
        return bad("expected ADDRESS:PORT [telnet|raw]");
      }
    }
    c->listen.push_back(l);
  } else if (key == "telnet") {
    if (value == "yes" || value == "1" || value == "true") {
      c->telnet = true;
    } else if (value == "no" || value == "0" || value == "false") {
      c->telnet = false;
    } else {
      return bad("expected yes or no");
    }
  } else if (key == "pty") {
    if (value.empty()) return bad("expected a path");
    c->ptys.push_back(value);
  } else if (key == "serial") {
    if (value.empty()) return bad("expected a device");
    c->serial.push_back(value);
  } else if (key == "speed") {
    uint32_t v = 0;
    // Number's cap only bounds the parse; the switch then admits just the listed rates.
    if (!Number(value, 4000000, &v)) return bad("expected a number");
    switch (v) {
      case 1200: case 2400: case 4800: case 9600: case 19200: case 38400: case 57600: case 115200:
        c->speed = v;
        break;
      default:
        return bad("expected 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200");
    }
  } else if (key == "program") {
    std::vector<std::string> words;
    if (!SplitWords(value, &words) || words.empty()) return bad("expected a program and its arguments");
    if (words[0].empty() || words[0][0] != '/') return bad("the program needs an absolute path");
    c->program = words;
  } else if (key == "dialog-time") {
    if (!Number(value, 86400, &c->dialogTime)) return bad("expected seconds (at most 86400)");
  } else if (key == "max-dialogs") {
    // Zero is refused here, while dialog-time above accepts 0.
    if (!Number(value, 100000, &c->maxDialogs) || c->maxDialogs == 0) return bad("expected 1 to 100000");
  } else if (key == "term" || key == "lang") {
    // Values of one environment variable: printable, no blank.
    if (value.empty() || value.size() > 64) return bad("expected a name of 1 to 64 characters");
    for (char ch : value) {
      // Controls, space, DEL and bytes above 127 are rejected. With a signed char, the high bytes
      // are negative and fail the first test.
      if (ch <= ' ' || ch > '~') return bad("expected a name of 1 to 64 characters");
    }
    (key == "term" ? c->term : c->lang) = value;
  } else if (key == "library") {
    if (value.empty()) return bad("expected a library");
    c->library = value;
  } else {
    *error = "unknown setting " + key;
    return false;
  }
  return true;
}

bool ParseConfigText(const std::string& text, Config* config, std::string* error) {
  size_t start = 0;
  // The loop runs while start <= size, so a last line without '\n' is still read. Text ending in
  // '\n' yields one final empty line, which is skipped. number counts every line, blank and
  // comment lines included.
  for (int number = 1; start <= text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t hash = line.find('#');
    // '#' cuts the line wherever it appears, including inside quotes in a program value.
    if (hash != std::string::npos) line.resize(hash);
    line = Trim(line);
    if (line.empty()) continue;
    // Only the first '=' splits, so the value may itself contain '='.
    size_t eq = line.find('=');
    std::string why;
    if (eq == std::string::npos) {
      why = "expected key = value";
    } else if (!ApplySetting(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), config, &why)) {
      // reason set
    } else {
      continue;
    }
    *error = "line " + std::to_string(number) + ": " + why;
    return false;
  }
  return true;
}

}  // namespace dialhost
