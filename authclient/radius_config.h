// Which back end judges passcodes, and the RADIUS servers when it is RADIUS.
//
// The back end is the string value "AuthBackend" under HKEY_LOCAL_MACHINE
// "SOFTWARE\\Tavrik\\KELCLIENT": "embedded" (the default) or "radius". The
// RADIUS settings are the file <etc dir>/radius.conf (or the path in the
// value "RadiusConfigFile"), which holds the shared secrets and must be
// readable by its owner only. Its lines are "key value" ('#' starts a
// comment):
//
//   timeout 3               seconds to wait for each try
//   retries 2               tries after the first, same identifier and bytes
//   dead-time 30            seconds a server that did not answer is passed over
//   nas-identifier NAME     NAS-Identifier sent (default: the host name)
//   shell-attribute 11      reply attribute whose text is the user's shell (0 none)
//   challenge-timeout 120   seconds a challenge may be answered; later it is a new check
//   server HOST[:PORT]      a server, tried in the order given (port 1812)
//   secret TEXT             the shared secret of the server above
//   next-code-pattern RE    Reply-Message of a next-tokencode challenge
//   new-pin-pattern RE      Reply-Message of a new-PIN challenge
//   system-pin-pattern RE   its first group is a PIN the server proposes
//   pin-length-pattern RE   groups 1 and 2: shortest and longest PIN
//   pin-rules MIN MAX MODE ALNUM   rules when the reply gives none
//                           (MODE 0 server, 1 either, 2 user; ALNUM 0 or 1)
//
// Pattern and PIN keys before the first "server" line are the defaults of
// every server; after it they are that server's own. Patterns are
// ECMAScript regular expressions matched without case.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "authclient/record.h"

namespace kel::radius {

struct Patterns {
  std::string next_code = "next (token ?code|passcode)|tokencode (has )?change";
  std::string new_pin = "new PIN";
  std::string system_pin = "PIN (?:is|:) *([0-9A-Za-z]{1,15})";
  std::string pin_length = "([0-9]+) to ([0-9]+) (digits|characters)";
};

// The patterns compiled (ParseConfig refuses a pattern that does not compile).
struct CompiledPatterns {
  std::shared_ptr<const std::regex> next_code, new_pin, system_pin, pin_length;
};

struct Server {
  std::string host;
  std::string port = "1812";
  std::string secret;
  Patterns patterns;
  CompiledPatterns compiled;
  PinRules rules;
  std::string Name() const;  // "host:port"

  Server() = default;
  Server(const Server&) = default;
  Server(Server&&) = default;
  Server& operator=(const Server&) = default;
  Server& operator=(Server&&) = default;
  ~Server();  // wipes the secret
};

struct Config {
  unsigned timeout_s = 3;
  unsigned retries = 2;
  unsigned dead_time_s = 30;
  unsigned challenge_timeout_s = 120;
  unsigned shell_attribute = 0;
  std::string nas_identifier;
  std::vector<Server> servers;
};

// Parses the file's text; false with a reason (line number, never a value).
bool ParseConfig(std::string_view text, Config* out, std::string* error);

enum class Backend { kEmbedded, kRadius };
// The selected back end, from the same snapshot as LoadConfig.
Backend SelectedBackend();
// The file's path as the settings name it now (read afresh).
std::string ConfigPath();

// The configuration as last read; nullptr with a reason when the file is
// missing, accessible to others than its owner, or malformed. The client's
// key and the file are looked at again at most once a second (one stat
// each) and read again only when they changed, so a check costs no file
// system traffic; a change is seen within a second (the interval in
// milliseconds is TAVRIK_SETTINGS_RECHECK_MS where that is set: tests).
std::shared_ptr<const Config> LoadConfig(std::string* error);

// Makes the next SelectedBackend or LoadConfig of this copy of the code look
// at the settings at once.
void ForgetSettings();

// The server that answered last in this system ("" none yet), kept in
// <run dir>/radius-last for the tools.
std::string LastAnswered();
void NoteAnswered(const std::string& server);

}  // namespace kel::radius
