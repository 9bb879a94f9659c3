// dialhost's configuration: a file of "key = value" lines (# starts a
// comment) and the same keys as command-line options (--key value), which
// come after the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dialhost {

// A TCP listener: "address:port", then "telnet" or "raw" or nothing (the
// `telnet` setting decides).
struct Listen {
  enum Mode { kDefault, kTelnet, kRaw };
  std::string where;
  Mode mode = kDefault;
  bool operator==(const Listen&) const = default;
};

struct Config {
  std::vector<Listen> listen;        // TCP listeners
  bool telnet = false;               // TCP lines without a mode speak telnet
  std::vector<std::string> ptys;     // symbolic links to create for pty lines
  std::vector<std::string> serial;   // serial devices
  uint32_t speed = 9600;
  std::vector<std::string> program;  // what a line is handed to on success
  uint32_t dialogTime = 300;         // seconds a dialog may take in all
  uint32_t maxDialogs = 64;          // TCP connections in dialogue at once
  std::string library = "libdialgate.so";
  std::string term = "vt100";        // TERM of the program
  std::string lang = "C.UTF-8";      // LANG of the program

  // Whether lines of `l` speak telnet.
  bool Telnet(const Listen& l) const { return l.mode == Listen::kTelnet || (l.mode == Listen::kDefault && telnet); }
};

// Applies one setting. False with a reason for an unknown key or a bad value.
bool ApplySetting(const std::string& key, const std::string& value, Config* config, std::string* error);

// Applies a configuration file's text; the error names the line.
bool ParseConfigText(const std::string& text, Config* config, std::string* error);

// Splits a command line into words: blanks separate, double quotes group,
// a backslash takes the next character as it is. False on an open quote.
bool SplitWords(const std::string& text, std::vector<std::string>* words);

// Splits "address:port"; false when the port is not 1..65535.
bool SplitListen(const std::string& text, std::string* address, uint16_t* port);

}  // namespace dialhost
