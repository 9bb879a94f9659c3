#include "authclient/radius_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "authclient/textcodec.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"

namespace kel::radius {
namespace {

const char kKey[] = "SOFTWARE\\Tavrik\\KELCLIENT";
constexpr size_t kMaxConfigBytes = 1 << 16;
constexpr size_t kMaxServers = 16;
constexpr size_t kMaxSecret = 128;
constexpr size_t kMaxAttributeValueText = 64;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool Number(std::string_view text, unsigned max, unsigned* out) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  *out = v;
  return true;
}

bool ParsePinRules(std::string_view text, PinRules* rules) {
  unsigned v[4];
  for (unsigned& n : v) {
    text = Trim(text);
    size_t sp = text.find_first_of(" \t");
    if (!Number(text.substr(0, sp), kMaxPinLen, &n)) return false;
    text = sp == std::string_view::npos ? std::string_view() : text.substr(sp);
  }
  if (!Trim(text).empty() || v[0] < 1 || v[0] > v[1] || v[2] > 2 || v[3] > 1) return false;
  *rules = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), v[3] == 1};
  return true;
}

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
  unsigned p = 1812;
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
    if (state != kText && digit) {
      if (++digits > 3) return false;
      continue;
    }
    if (state == kCounts && ch == ',') {
      digits = 0;
      continue;
    }
    state = kText;
    digits = 0;
    if (ch == '{') {
      state = kCounts;
    } else if (ch == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[i + 1];
      if (next >= '0' && next <= '9') {
        state = kBackReference;
      } else {
        ++i;  // an escaped character, digits after it are text
      }
    }
  }
  return true;
}

// A pattern longer than 512 characters or with an oversized number is
// refused before std::regex sees it.
bool Compile(const std::string& text, std::shared_ptr<const std::regex>* out) {
  if (text.size() > 512 || !NumbersFit(text)) return false;
  try {
    *out = std::make_shared<const std::regex>(text, std::regex::ECMAScript | std::regex::icase);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

Server::~Server() { Wipe(secret); }

std::string Server::Name() const {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

bool ParseConfig(std::string_view text, Config* out, std::string* error) {
  Config c;
  Server defaults;
  size_t line_no = 0;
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
    Server& target = c.servers.empty() ? defaults : c.servers.back();
    if (key == "timeout") {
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
      if (c.servers.empty()) return fail("secret before any server");
      if (value.empty() || value.size() > kMaxSecret) return fail("secret must be 1 to 128 characters");
      Wipe(target.secret);
      target.secret = std::string(value);
    } else if (key == "next-code-pattern") {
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
    if (!Compile(p.next_code, &k.next_code) || !Compile(p.new_pin, &k.new_pin) ||
        !Compile(p.system_pin, &k.system_pin) || !Compile(p.pin_length, &k.pin_length))
      return fail(("a pattern of server " + s.Name() + " does not compile").c_str());
  }
  if (c.nas_identifier.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
    c.nas_identifier = std::string(host).substr(0, kMaxAttributeValueText);
  }
  *out = std::move(c);
  return true;
}

Backend SelectedBackend() {
  qv::reg::Key key;
  key.Open(qv::reg::HKEY_LOCAL_MACHINE, kKey, qv::reg::KEY_QUERY_VALUE);
  std::string value;
  if (key.get() && qv::reg::QueryString(key.get(), "AuthBackend", &value) == qv::reg::ERROR_SUCCESS &&
      strcasecmp(value.c_str(), "radius") == 0)
    return Backend::kRadius;
  return Backend::kEmbedded;
}

std::string ConfigPath() {
  qv::reg::Key key;
  key.Open(qv::reg::HKEY_LOCAL_MACHINE, kKey, qv::reg::KEY_QUERY_VALUE);
  std::string value;
  if (key.get() && qv::reg::QueryString(key.get(), "RadiusConfigFile", &value) == qv::reg::ERROR_SUCCESS &&
      !value.empty())
    return value;
  return qv::paths::EtcDir() + "/radius.conf";
}

namespace {

struct Cached {
  std::mutex mutex;
  std::string path;
  struct stat st {};
  std::shared_ptr<const Config> config;
};

Cached& Cache() {
  static Cached* c = new Cached;  // lives until the process ends
  return *c;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid;
}

}  // namespace

std::shared_ptr<const Config> LoadConfig(std::string* error) {
  const std::string path = ConfigPath();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && (st.st_mode & 077)) {
    if (error) *error = path + ": holds secrets, must not be accessible to group or others";
    ok = false;
  } else if (ok && st.st_uid != 0 && st.st_uid != ::geteuid()) {
    if (error) *error = path + ": must belong to root";
    ok = false;
  } else if (ok && st.st_size > static_cast<off_t>(kMaxConfigBytes)) {
    if (error) *error = path + ": too large";
    ok = false;
  } else if (!ok && error) {
    *error = path + ": not a regular file";
  }
  Cached& cache = Cache();
  if (ok) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.config && cache.path == path && SameFile(cache.st, st)) {
      ::close(fd);
      return cache.config;
    }
  }
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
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
  Wipe(text);
  if (!ok) {
    if (error) *error = path + ": " + why;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.path = path;
  cache.st = st;
  cache.config = config;
  return config;
}

namespace {
std::mutex g_last_mutex;
std::string g_last_written;
}  // namespace

std::string LastAnswered() {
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
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  std::string line = server + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) g_last_written = dir + "\n" + server;
  else ::unlink(tmp.c_str());
}

}  // namespace kel::radius
