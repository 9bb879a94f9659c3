/*
 * Test support for driving a webgated site, and an nginx instance that loads the webgate module,
 * over raw HTTP/1.1 on loopback. GateSite::Start writes the pages and webgated's settings,
 * launches webgated through Child and waits for its ports file and a first 200. It then reads the
 * agent's time base into the shared time_delta, writes an nginx configuration from NginxConf and
 * launches nginx, waiting again for a 200. Send and SendKeptAlive build requests with RequestText
 * and read answers with ReadReply. Cookie signs a cookie with the cached settings and that same
 * time_delta, so it works only once the site's settings are cached.
 */
#include "web/nginx/gate_site.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "web/cookie.h"
#include "web/cookieapi_block.h"
#include "web/metabase_ops.h"
#include "web/settings.h"
#include "web/timebase.h"

namespace gatesite {

namespace fs = std::filesystem;

// ParseHead stores names lowercased, so `name` must be given in lowercase; an absent header and an
// empty value both give an empty string.
std::string Reply::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// The 10-second receive and send timeouts make a silent peer end ReadReply's loop instead of
// hanging the test; -1 means no connection.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

std::string RequestText(const std::string& method, const std::string& target, const std::vector<std::string>& extra,
                        const std::string& body, bool close) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: www.example.test\r\n" +
                    (close ? "Connection: close\r\n" : "") + "User-Agent: " + kBrowser + "\r\n";
  for (const auto& h : extra) req += h + "\r\n";
  // Only a non-empty body gets the form Content-Type and a Content-Length.
  if (!body.empty()) {
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
  }
  return req + "\r\n" + body;
}

// The head of `raw` (up to the empty line at `end`) into `reply`.
void ParseHead(const std::string& raw, size_t end, Reply* reply) {
  // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200; ReadReply has already checked for
  // at least 12 bytes.
  reply->status = std::atoi(raw.c_str() + 9);
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  // The status line has no colon worth keeping, so it is read and dropped before the header loop.
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only spaces after the colon are skipped; a value of nothing but spaces becomes empty.
    size_t v = line.find_first_not_of(' ', colon + 1);
    reply->headers.emplace(name, v == std::string::npos ? std::string() : line.substr(v));
  }
}

// One answer from `fd`: to its Content-Length, or to the end when `close`.
Reply ReadReply(int fd, bool close) {
  // On failure the Reply stays default, so callers see status 0.
  Reply reply;
  std::string raw;
  char buf[8192];
  for (;;) {
    size_t end = raw.find("\r\n\r\n");
    // With `close` the loop reads until the peer closes or the timeout, since a kept-alive peer
    // would never close.
    if (!close && end != std::string::npos) {
      size_t at = raw.find("\ncontent-length:");
      if (at == std::string::npos) at = raw.find("\nContent-Length:");
      // 16 is the length of "\ncontent-length:". With the empty line at 100 and a length of 5,
      // reading stops once 109 bytes are held. Only these two spellings are found; otherwise
      // reading goes on until close or timeout.
      if (at != std::string::npos && at < end && raw.size() >= end + 4 + std::strtoul(raw.c_str() + at + 16, nullptr, 10)) {
        break;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  size_t end = raw.find("\r\n\r\n");
  // No empty line or fewer than 12 bytes leaves status 0.
  if (end == std::string::npos || raw.size() < 12) return reply;
  ParseHead(raw, end, &reply);
  reply.body = raw.substr(end + 4);
  return reply;
}

}  // namespace

Reply Send(uint16_t port, const std::string& method, const std::string& target, const std::vector<std::string>& extra,
           const std::string& body) {
  // One connection per request, closed after the answer; a failed connect gives status 0.
  int fd = Connect(port);
  if (fd < 0) return {};
  std::string req = RequestText(method, target, extra, body, true);
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  Reply reply = ReadReply(fd, true);
  ::close(fd);
  return reply;
}

std::vector<Reply> SendKeptAlive(uint16_t port, const std::string& target,
                                 const std::vector<std::vector<std::string>>& headers) {
  // Fewer replies than header sets come back when a send falls short.
  std::vector<Reply> replies;
  int fd = Connect(port);
  if (fd < 0) return replies;
  for (size_t i = 0; i < headers.size(); ++i) {
    // Only the last request asks for Connection: close, so the earlier ones share the connection
    // and each is read to its Content-Length.
    bool last = i + 1 == headers.size();
    std::string req = RequestText("GET", target, headers[i], "", last);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
    replies.push_back(ReadReply(fd, last));
  }
  ::close(fd);
  return replies;
}


std::string BuildDir() {
  // Without QV_BUILD_DIR, paths resolve from the current directory.
  const char* b = std::getenv("QV_BUILD_DIR");
  return b ? b : ".";
}

bool SaveSite(const std::string& site) {
  uint32_t status = 0;
  // The chain stops at the first failed call and is true only if all four succeed, in this order.
  return !qv::mb::Failed(lantra::LantraSeedSchema()) &&
         !qv::mb::Failed(lantra::Lantra_SetBindings(site.c_str(), {"127.0.0.1:80:"}, {})) &&
         !qv::mb::Failed(lantra::Lantra_GetStatus(nullptr, site.c_str(), &status)) &&
         !qv::mb::Failed(lantra::Lantra_EnsureSecret(site.c_str(), nullptr));
}

std::string NginxTempPaths(const std::string& prefix) {
  // Temp paths under `prefix` keep nginx out of its default temp directories.
  return "  client_body_temp_path " + prefix + "/body;\n  proxy_temp_path " + prefix + "/proxy;\n"
         "  fastcgi_temp_path " + prefix + "/fastcgi;\n  uwsgi_temp_path " + prefix + "/uwsgi;\n"
         "  scgi_temp_path " + prefix + "/scgi;\n";
}

void Write(const std::string& path, const std::string& text) {
  // Parent directories are made first; an existing file is overwritten, and failures go
  // unreported.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string NginxEnvironment() {
#ifdef QV_NGINX_PRELOAD
  // A command prefix that preloads the sanitizer runtime and turns leak checks off; empty when
  // QV_NGINX_PRELOAD is undefined.
  return std::string("env LD_PRELOAD=") + QV_NGINX_PRELOAD + " ASAN_OPTIONS=detect_leaks=0 ";
#else
  return {};
#endif
}

bool Child::Start(const std::vector<std::string>& argv, const std::string& log) {
  // Matches only this exact path; other nginx paths get no preload.
  bool is_nginx = argv[0] == "/usr/sbin/nginx";
  (void)is_nginx;
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child's stdout and stderr go to `log`, truncated on each start.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
#ifdef QV_NGINX_PRELOAD
    // A sanitizer build's module needs its runtime loaded first.
    if (is_nginx) {
      setenv("LD_PRELOAD", QV_NGINX_PRELOAD, 1);
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    }
#endif
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid_ > 0;
}

void Child::Stop(int grace_ms) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The exit is polled every 50 ms for grace_ms/50 rounds, so 1000 gives 20 checks. Anything under
  // 50 goes straight to SIGKILL.
  for (int i = 0; i < grace_ms / 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Resetting pid_ makes a second Stop do nothing.
  pid_ = -1;
}

std::string GateSite::NginxConf(const std::string& build_dir, const std::string& prefix, uint16_t port,
                                int workers) const {
  std::string lines = server_extra;
  for (size_t at; (at = lines.find("@GATE_PORT@")) != std::string::npos;) {
    // 11 and 13 are the lengths of "@GATE_PORT@" and "@GATE_SOCKET@"; every occurrence is
    // replaced.
    lines.replace(at, 11, std::to_string(gate_port));
  }
  for (size_t at; (at = lines.find("@GATE_SOCKET@")) != std::string::npos;) {
    lines.replace(at, 13, socket);
  }
  fs::create_directories(prefix + "/logs");
  // workers 0: one process without a master (for callgrind).
  std::string processes = workers > 0 ? "master_process on;\nworker_processes " + std::to_string(workers) + ";\n"
                                      : std::string("master_process off;\n");
  // The whole server is judged as site 1. /Lantra/ goes to webgated's unix socket with the
  // client's Host kept.
  return "load_module " + build_dir + "/lib/ngx_http_webgate_module.so;\n"
         "daemon off;\n" + processes + "user root;\n"
         "pid " + prefix + "/nginx.pid;\nerror_log " + prefix + "/logs/error.log info;\n"
         "env TAVRIK_ROOT;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  access_log off;\n  keepalive_requests 100000;\n" +
         NginxTempPaths(prefix) +
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "    server_name www.example.test;\n"
         "    root " + dir + "/www;\n"
         "    webgate on;\n    webgate_site 1;\n"
         "    location /Lantra/ {\n"
         "      proxy_pass http://unix:" + socket + ":;\n"
         "      proxy_set_header Host $http_host;\n"
         "    }\n" + lines +
         "  }\n"
         "}\n";
}

bool GateSite::Start(const std::string& build_dir, const std::string& site_dir, int workers,
                     const std::string& extra, std::string* error) {
  // `dir` and `socket` must be set before NginxConf and Logs read them.
  dir = site_dir;
  // This write resets the protected page on every start; callers that need other content write it
  // afterwards.
  Write(dir + "/www/secure/page.html", "the protected page\n");
  Write(dir + "/www/public/index.html", "the open page\n");
  gate_port = FreePort();
  socket = dir + "/nginx.sock";
  Write(dir + "/webgated.conf", "site 1\n  server_name www.example.test\n  listen 127.0.0.1:" +
                                    std::to_string(gate_port) + "\n  listen unix:" + socket + "\n  document_root " + dir +
                                    "/www\n  protect /secure\n" + gated_extra);
  // The pages' templates from the source tree (saved with the settings).
  const char* source = std::getenv("QV_SOURCE_DIR");
  // An existing TAVRIK_WEB_DIR is left as it is.
  if (source && !std::getenv("TAVRIK_WEB_DIR")) setenv("TAVRIK_WEB_DIR", (std::string(source) + "/packaging/web").c_str(), 1);
  // Site 1 is webgated's to make, with the cookie secret nginx's workers
  // read too, as on a new installation.
  if (!gated.Start({build_dir + "/bin/webgated", "--config", dir + "/webgated.conf", "--ports-file", dir + "/ports",
                    "--client-library", build_dir + "/lib/libauthclient.so"},
                   dir + "/webgated.log")) {
    *error = "cannot start webgated";
    return false;
  }
  // Up to 200 × 50 ms, about 10 seconds, for webgated to write its ports file.
  for (int i = 0; i < 200 && Read(dir + "/ports").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The first request loads the site's settings; the agent's time base
  // comes with its record.
  int32_t delta = 0;
  uint8_t record[lantra::kWireSize];
  // The first request makes webgated load site 1's settings. Only then is the agent record fetched
  // for the time delta that Cookie shifts.
  if (Read(dir + "/ports").empty() || Send(gate_port, "GET", "/public/index.html", {}).status != 200 ||
      !lantra::FetchAgentRecord(1, 5000, &delta, record)) {
    *error = "webgated did not come up";
    return false;
  }
  time_delta = delta;

  nginx_port = FreePort();
  // server_extra must hold `extra` before NginxConf reads it on the next lines.
  server_extra = extra;
  std::string prefix = dir + "/nginx";
  Write(prefix + "/nginx.conf", NginxConf(build_dir, prefix, nginx_port, workers));
  if (!nginx.Start({"/usr/sbin/nginx", "-p", prefix + "/", "-c", prefix + "/nginx.conf"},
                   prefix + "/logs/stderr.log")) {
    *error = "cannot start nginx";
    return false;
  }
  // Like webgated, nginx gets about 10 seconds to serve the open page with a 200.
  for (int i = 0; i < 200; ++i) {
    if (Send(nginx_port, "GET", "/public/index.html", {}).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "nginx did not come up";
  return false;
}

std::string GateSite::Logs() const {
  return "webgated:\n" + Read(dir + "/webgated.log") + "\nnginx:\n" + Read(dir + "/nginx/logs/stderr.log") +
         Read(dir + "/nginx/logs/error.log");
}

std::string GateSite::Cookie(const char* user, const char* address, int age, const char* instance) {
  lantra::LANTRA_SETTINGS* s = lantra::LantraGetCachedSettings(instance);
  // No cached settings for `instance` gives an empty string, which tests check with ASSERT_NE.
  if (!s) return {};
  int32_t saved = time_delta;
  // Lowering the shared delta by `age` signs the cookie as if issued earlier: a delta of 7 with
  // age 60 signs at -53. The delta is restored right after the call.
  time_delta = saved - age;
  std::vector<char> value(lantra::V44CookieBufferSize(0));
  bool ok = lantra::LantraNewV44Cookie(user, "0123456789abcdef0123456789abcdef", "staff", address, kBrowser, nullptr,
                                       0, value.data(), *s);
  time_delta = saved;
  // The result is a whole header line ready for Send's `extra`, or empty when signing fails.
  return ok ? std::string("Cookie: ") + lantra::kLocalCookie + value.data() : std::string();
}

}  // namespace gatesite
