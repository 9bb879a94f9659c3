/*
 * Reads the RADIUS client settings. A registry key chooses the back end and names the settings
 * file. The file's type, mode, owner and size are checked on the open descriptor before
 * ParseConfig turns its "key value" lines into a Config with compiled patterns. A process-wide
 * Snapshot, guarded by its mutex, caches the key values and the parsed Config. SelectedBackend and
 * LoadConfig both go through Refresh, which looks again at most once per interval and rereads only
 * on a change, and ForgetSettings forces the next look. NoteAnswered and LastAnswered keep the
 * last answering server in a file under the run directory.
 */
#include "authclient/radius_config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "authclient/textcodec.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"

namespace kel::radius {
namespace {

const char kKey[] = "SOFTWARE\\Tavrik\\KELCLIENT";
// 64 KiB; a larger file is refused after fstat and before any byte is read.
constexpr size_t kMaxConfigBytes = 1 << 16;
// A seventeenth "server" line fails with "too many servers".
constexpr size_t kMaxServers = 16;
constexpr size_t kMaxSecret = 128;
constexpr size_t kMaxAttributeValueText = 64;

// Strips spaces, tabs and carriage returns at both ends, so CRLF lines parse like LF lines; the
// caller splits off the newlines first.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts only a whole-string unsigned decimal no greater than max. "", "+3", "-1" and "3x" all
// fail, because from_chars takes no sign for unsigned and end must reach the string's end; an
// overflow sets ec. *out is written only on success.
bool Number(std::string_view text, unsigned max, unsigned* out) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  *out = v;
  return true;
}

// Reads exactly four numbers, MIN MAX MODE ALNUM, each first bounded by kMaxPinLen. "4 8 1 0"
// gives v = {4,8,1,0} and rules {4, 8, 1, false}. "4 8 1" fails because the fourth Number sees an
// empty view, "4 8 1 0 9" fails on the leftover text, and "8 4 0 0" fails because MIN > MAX.
bool ParsePinRules(std::string_view text, PinRules* rules) {
  unsigned v[4];
  for (unsigned& n : v) {
    text = Trim(text);
    size_t sp = text.find_first_of(" \t");
    if (!Number(text.substr(0, sp), kMaxPinLen, &n)) return false;
    // When no separator is left, the rest becomes empty, so a missing number reaches Number as ""
    // and is rejected.
    text = sp == std::string_view::npos ? std::string_view() : text.substr(sp);
  }
  if (!Trim(text).empty() || v[0] < 1 || v[0] > v[1] || v[2] > 2 || v[3] > 1) return false;
  *rules = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), v[3] == 1};
  return true;
}

// Splits HOST[:PORT]. A leading '[' takes everything up to ']' as the host. Otherwise a colon
// separates the port only when it is the only colon, so "fe80::1" stays whole with port 1812,
// while "example:1813" gives host "example" and port "1813". "[::1]x" and "[::1]:0" fail.
bool ParseServer(std::string_view text, Server* s) {
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {  // [v6]:port
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Default port when the text gives none; it is stored as decimal text in Server::port.
  unsigned p = 1812;
  // The value arrives trimmed, so an inner space or tab means two words and is refused.
  if (host.empty() || host.find_first_of(" \t") != std::string_view::npos) return false;
  if (!port.empty() && (!Number(port, 65535, &p) || p == 0)) return false;
  s->host = std::string(host);
  s->port = std::to_string(p);
  return true;
}

// Whether every number std::regex reads itself, a back-reference ("\\12")
// or a repetition's counts ("{2,30}"), has three digits at most: it reads
// them into a long without a bound and builds a state per repetition.
bool NumbersFit(std::string_view pattern) {
  enum { kText, kBackReference, kCounts } state = kText;
  size_t digits = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    const bool digit = ch >= '0' && ch <= '9';
    // Inside a back-reference or a counts brace, digits are counted. For "{2,30}" the count is 1,
    // reset by ',', then 2. "{1000}" fails on its fourth digit.
    if (state != kText && digit) {
      if (++digits > 3) return false;
      continue;
    }
    if (state == kCounts && ch == ',') {
      digits = 0;
      continue;
    }
    // Any other character ends the number; the '}' closing a count lands here and returns to text.
    state = kText;
    digits = 0;
    if (ch == '{') {
      state = kCounts;
    } else if (ch == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next >= '0' && next <= '9') {
        state = kBackReference;
      } else {
        // Skipping the escaped character stops "\\{" from opening a count and "\\\\" from making
        // the next character a back-reference.
        ++i;  // an escaped character, digits after it are text
      }
    }
  }
  return true;
}

// A pattern longer than 512 characters or with an oversized number is
// refused before std::regex sees it.
bool Compile(const std::string& text, std::shared_ptr<const std::regex>* out) {
  // Any exception from construction, std::regex_error included, becomes false; *out is left as it
  // was on every failure.
  if (text.size() > 512 || !NumbersFit(text)) return false;
  try {
    *out = std::make_shared<const std::regex>(text, std::regex::ECMAScript | std::regex::icase);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

// Each copy made while parsing (the defaults, each server built from them, and the servers in a
// dropped Config) has its own secret passed to Wipe when it is destroyed.
Server::~Server() { Wipe(secret); }

// Brackets a host containing ':', so "::1" reads "[::1]:1812" and "example" reads "example:1812".
std::string Server::Name() const {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Builds a local Config and moves it into *out only after every line and every server check
// passes, so *out is untouched on failure. Each line is trimmed, blank and '#' lines are skipped,
// and the first space or tab splits key from value. Error text carries line numbers and server
// names but no values.
bool ParseConfig(std::string_view text, Config* out, std::string* error) {
  Config c;
  Server defaults;
  size_t line_no = 0;
  // Every failure returns through this: it records "line N: why" and wipes the secrets already
  // parsed.
  auto fail = [&](const char* why) {
    if (error) *error = "line " + std::to_string(line_no) + ": " + why;
    for (Server& s : c.servers) Wipe(s.secret);
    return false;
  };
  while (!text.empty()) {
    ++line_no;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    size_t sp = line.find_first_of(" \t");
    std::string_view key = line.substr(0, sp);
    std::string_view value = sp == std::string_view::npos ? std::string_view() : Trim(line.substr(sp));
    // Pattern and PIN keys go to the most recent server, or to the defaults before any server.
    // Each server line starts from a copy of the defaults at that moment.
    Server& target = c.servers.empty() ? defaults : c.servers.back();
    if (key == "timeout") {
      // Zero is refused here although Number accepts it; retries and dead-time do allow zero.
      if (!Number(value, 60, &c.timeout_s) || c.timeout_s == 0) return fail("timeout must be 1 to 60");
    } else if (key == "retries") {
      if (!Number(value, 10, &c.retries)) return fail("retries must be 0 to 10");
    } else if (key == "dead-time") {
      if (!Number(value, 3600, &c.dead_time_s)) return fail("dead-time must be 0 to 3600");
    } else if (key == "challenge-timeout") {
      if (!Number(value, 3600, &c.challenge_timeout_s) || c.challenge_timeout_s == 0)
        return fail("challenge-timeout must be 1 to 3600");
    } else if (key == "shell-attribute") {
      if (!Number(value, 255, &c.shell_attribute)) return fail("shell-attribute must be 0 to 255");
    } else if (key == "nas-identifier") {
      if (value.empty() || value.size() > kMaxAttributeValueText)
        return fail("nas-identifier must be 1 to 64 characters");
      c.nas_identifier = std::string(value);
    } else if (key == "server") {
      if (c.servers.size() >= kMaxServers) return fail("too many servers");
      Server s = defaults;
      if (!ParseServer(value, &s)) return fail("server must be HOST[:PORT]");
      c.servers.push_back(std::move(s));
    } else if (key == "secret") {
      // Without a server, the secret would land in the defaults and be copied into every later
      // server.
      if (c.servers.empty()) return fail("secret before any server");
      if (value.empty() || value.size() > kMaxSecret) return fail("secret must be 1 to 128 characters");
      // A repeated secret line replaces the earlier one, which is wiped first.
      Wipe(target.secret);
      target.secret = std::string(value);
    } else if (key == "next-code-pattern") {
      // Pattern text is only stored here; compiling waits until every line is read.
      target.patterns.next_code = std::string(value);
    } else if (key == "new-pin-pattern") {
      target.patterns.new_pin = std::string(value);
    } else if (key == "system-pin-pattern") {
      target.patterns.system_pin = std::string(value);
    } else if (key == "pin-length-pattern") {
      target.patterns.pin_length = std::string(value);
    } else if (key == "pin-rules") {
      if (!ParsePinRules(value, &target.rules)) return fail("pin-rules must be MIN MAX MODE ALNUM");
    } else {
      return fail("unknown key");
    }
  }
  line_no = 0;
  if (c.servers.empty()) return fail("no server");
  for (Server& s : c.servers) {
    if (s.secret.empty()) return fail(("no secret for server " + s.Name()).c_str());
    const Patterns& p = s.patterns;
    CompiledPatterns& k = s.compiled;
    // Each server compiles its own copies, so two servers on the default patterns build eight
    // regexes.
    if (!Compile(p.next_code, &k.next_code) || !Compile(p.new_pin, &k.new_pin) ||
        !Compile(p.system_pin, &k.system_pin) || !Compile(p.pin_length, &k.pin_length))
      return fail(("a pattern of server " + s.Name() + " does not compile").c_str());
  }
  // The host name, cut to 64 characters, is used when no nas-identifier line was given. The
  // zero-filled buffer and the one byte withheld from gethostname keep the text NUL-terminated
  // even when it is truncated.
  if (c.nas_identifier.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
    c.nas_identifier = std::string(host).substr(0, kMaxAttributeValueText);
  }
  *out = std::move(c);
  return true;
}

namespace {

// Values from the client's key. When the key or a value is absent, the back end stays embedded and
// the path is the file in the etc directory.
struct KeyValues {
  Backend backend = Backend::kEmbedded;
  std::string path;
};

// If the key cannot be opened, key.get() is empty and both queries are skipped. Only a
// case-insensitive "radius" selects RADIUS; any other text means embedded.
KeyValues ReadKey() {
  KeyValues v;
  qv::reg::Key key;
  key.Open(qv::reg::HKEY_LOCAL_MACHINE, kKey, qv::reg::KEY_QUERY_VALUE);
  std::string value;
  if (key.get() && qv::reg::QueryString(key.get(), "AuthBackend", &value) == qv::reg::ERROR_SUCCESS &&
      strcasecmp(value.c_str(), "radius") == 0)
    v.backend = Backend::kRadius;
  if (key.get() && qv::reg::QueryString(key.get(), "RadiusConfigFile", &value) == qv::reg::ERROR_SUCCESS &&
      !value.empty())
    v.path = value;
  else
    v.path = qv::paths::EtcDir() + "/radius.conf";
  return v;
}

// Compares identity (device and inode), size, nanosecond mtime, mode and owner. A rename over the
// file changes the inode, an edit in place changes the size or mtime, and chmod or chown changes
// the mode or owner; each forces a reread.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid;
}

// Reads and parses the file with the checks its secrets call for.
std::shared_ptr<const Config> ReadConfigFile(const std::string& path, std::string* error) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps open from
  // waiting on a FIFO, which the S_ISREG check then refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // The checks use the open descriptor, so the file checked is the file read. It must be regular,
  // have no group or other permission bits, belong to root or the effective user, and be at most
  // 64 KiB.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    *error = path + ": not a regular file";
  } else if (st.st_mode & 077) {
    *error = path + ": holds secrets, must not be accessible to group or others";
    ok = false;
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *error = path + ": must belong to root";
    ok = false;
  } else if (st.st_size > static_cast<off_t>(kMaxConfigBytes)) {
    *error = path + ": too large";
    ok = false;
  }
  std::string text;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // Reads up to the size fstat reported, retrying on EINTR. If the file ends early or a read
    // fails, only the bytes got are kept, and the parser judges them.
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!ok) return nullptr;
  auto config = std::make_shared<Config>();
  std::string why;
  ok = ParseConfig(text, config.get(), &why);
  // The raw text holds the secrets and is wiped whether or not parsing succeeded.
  Wipe(text);
  if (!ok) {
    *error = path + ": " + why;
    return nullptr;
  }
  return config;
}

// The settings as last read: looked at again at most once a second, with
// one stat of the client's key and one of the file, and read again only
// when either changed or the settings root is another.
struct Snapshot {
  std::mutex mutex;
  // The etc directory the cached values belong to; a different one forces the key to be read
  // again.
  std::string etc;
  // Compared with a fresh QueryKeyStamp to tell whether the key changed.
  qv::reg::KeyStamp key_stamp;
  KeyValues values;
  // True when file holds the stat of the file behind config; cleared to make the next Refresh read
  // the file.
  bool file_seen = false;
  struct stat file {};
  std::shared_ptr<const Config> config;
  std::string error;
  // Steady-clock milliseconds of the last look.
  int64_t checked_ms = 0;
  // False before the first Refresh and after ForgetSettings, which skips the interval shortcut.
  bool fresh = false;
};

Snapshot& Settings() {
  // Created on first use, which function-static rules make thread-safe, and never deleted.
  static Snapshot* s = new Snapshot;  // lives until the process ends
  return *s;
}

// A monotonic clock keeps the one-second interval unaffected by wall-clock changes; coarse
// resolution is enough for it.
int64_t SteadyMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// At most once a second; TAVRIK_SETTINGS_RECHECK_MS (tests that change the
// settings between two checks) sets another interval.
int64_t RecheckMs() {
  // An unset, empty, partly numeric or negative value falls back to 1000. "0" makes every call
  // look again, and "250" allows a look every quarter second.
  const char* v = std::getenv("TAVRIK_SETTINGS_RECHECK_MS");
  if (!v || !*v) return 1000;
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), ms);
  return ec == std::errc() && !*end && ms >= 0 ? ms : 1000;
}

// Brings the snapshot up to date; called with its mutex held.
void Refresh(Snapshot& s) {
  // Inside the interval, with an unchanged etc directory, this returns after only the clock and
  // EtcDir. Otherwise the key stamp decides whether the key values are read again, and the file is
  // lstat'ed each time. A changed path clears file_seen, so the new file is read even when its
  // stat matches the old one.
  const int64_t now = SteadyMs();
  std::string etc = qv::paths::EtcDir();
  if (s.fresh && etc == s.etc && now - s.checked_ms < RecheckMs()) return;
  const bool same_root = s.fresh && etc == s.etc;
  s.checked_ms = now;
  s.fresh = true;
  qv::reg::KeyStamp stamp = qv::reg::QueryKeyStamp(qv::reg::HKEY_LOCAL_MACHINE, kKey);
  bool reread = !same_root || !(stamp == s.key_stamp);
  if (reread) {
    s.etc = std::move(etc);
    s.key_stamp = stamp;
    KeyValues values = ReadKey();
    if (values.path != s.values.path) s.file_seen = false;
    s.values = std::move(values);
  }
  struct stat st {};
  // A missing file drops the cached config, so LoadConfig reports this error instead of older
  // settings.
  if (::lstat(s.values.path.c_str(), &st) != 0) {
    s.error = s.values.path + ": " + std::strerror(errno);
    s.config.reset();
    s.file_seen = false;
    return;
  }
  // Only a file read successfully stays marked as seen, so an unchanged file that failed to parse
  // is read again at each look.
  if (s.file_seen && SameFile(st, s.file)) return;
  s.file = st;
  s.file_seen = true;
  s.error.clear();
  s.config = ReadConfigFile(s.values.path, &s.error);
  // A file changed within its mtime's granularity while it was read is read
  // again on the next look.
  if (!s.config) s.file_seen = false;
}

}  // namespace

// Takes the back end from the same refreshed snapshot LoadConfig uses.
Backend SelectedBackend() {
  Snapshot& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  Refresh(s);
  return s.values.backend;
}

// Bypasses the snapshot and its lock; the key is read directly on each call.
std::string ConfigPath() { return ReadKey().path; }

std::shared_ptr<const Config> LoadConfig(std::string* error) {
  Snapshot& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  Refresh(s);
  // The error is copied only on failure; a successful call leaves *error as it was.
  if (!s.config && error) *error = s.error;
  return s.config;
}

void ForgetSettings() {
  Snapshot& s = Settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Only fresh is cleared. The next look rereads the key, but it rereads the file only if its stat
  // or path changed.
  s.fresh = false;
}

namespace {
// Guards g_last_written, which holds the run directory and the server last written by this
// process, joined by a newline.
std::mutex g_last_mutex;
std::string g_last_written;
}  // namespace

std::string LastAnswered() {
  // Reads at most 299 bytes and strips trailing newlines and carriage returns; a missing file
  // gives "".
  std::FILE* f = std::fopen((qv::paths::RunDir() + "/radius-last").c_str(), "re");
  if (!f) return "";
  char buf[300] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void NoteAnswered(const std::string& server) {
  std::lock_guard<std::mutex> lock(g_last_mutex);
  const std::string dir = qv::paths::RunDir();
  if (dir + "\n" + server == g_last_written) return;  // written on a change only
  if (!qv::paths::MakeDirs(dir)) return;
  const std::string path = dir + "/radius-last";
  // The temporary name includes the pid, so processes do not share one. The rename replaces the
  // file in one step, so a reader sees either the old line or the new one.
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::string line = server + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  // The record changes only after a successful rename, so a failed write is tried again on the
  // next call; a failed write's temporary file is removed.
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) g_last_written = dir + "\n" + server;
  else ::unlink(tmp.c_str());
}

}  // namespace kel::radius
