// A real nginx on loopback with the module loaded, and webgated beside it
// serving the extension: the same table of requests goes to both, and each
// must come back with the same status, location and cookie headers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "authclient/testsupport.h"
#include "web/cookie.h"
#include "web/cookieapi_block.h"
#include "web/metabase_ops.h"
#include "web/settings.h"
#include "web/timebase.h"

namespace {

namespace fs = std::filesystem;

std::string BuildDir() {
  const char* b = std::getenv("QV_BUILD_DIR");
  return b ? b : ".";
}

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a fresh connection; every wait ends after 10 s.
Reply Send(uint16_t port, const std::string& method, const std::string& target,
           const std::vector<std::string>& extra, const std::string& body = {}) {
  Reply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: www.example.test\r\nConnection: close\r\n" +
                    "User-Agent: gate-test/1\r\n";
  for (const auto& h : extra) req += h + "\r\n";
  if (!body.empty()) {
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
  }
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return reply;
  reply.status = std::atoi(raw.c_str() + 9);
  std::istringstream lines(raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = line.find_first_not_of(' ', colon + 1);
    reply.headers.emplace(name, v == std::string::npos ? std::string() : line.substr(v));
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A child process, stopped (SIGTERM, then SIGKILL) on every path.
class Child {
 public:
  bool Start(const std::vector<std::string>& argv, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }
  bool Running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NginxModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    kel::test::SetTime(kel::test::kTime);
    root_ = new kel::test::TempRoot;
    dir_ = root_->path() + "/gate";
    Write(dir_ + "/www/secure/page.html", "the protected page\n");
    Write(dir_ + "/www/public/index.html", "the open page\n");
    gate_port_ = FreePort();
    Write(dir_ + "/webgated.conf", "site 1\n  server_name www.example.test\n  listen 127.0.0.1:" +
                                       std::to_string(gate_port_) + "\n  document_root " + dir_ +
                                       "/www\n  protect /secure\n");
    // A saved secret: every host of the site checks the same cookies.
    {
      lantra::LANTRA_SETTINGS s;
      uint32_t status = 0;
      ASSERT_FALSE(qv::mb::Failed(lantra::LantraSeedSchema()));
      ASSERT_FALSE(qv::mb::Failed(lantra::Lantra_SetBindings("/LM/W3SVC/1", {"127.0.0.1:80:"}, {})));
      ASSERT_FALSE(qv::mb::Failed(lantra::Lantra_GetStatus(nullptr, "/LM/W3SVC/1", &status)));
      ASSERT_FALSE(qv::mb::Failed(lantra::Lantra_LoadSettings("Localhost", "/LM/W3SVC/1", &s)));
      ASSERT_FALSE(qv::mb::Failed(lantra::Lantra_SaveSettings("Localhost", "/LM/W3SVC/1", &s)));
    }
    gated_ = new Child;
    ASSERT_TRUE(gated_->Start({BuildDir() + "/bin/webgated", "--config", dir_ + "/webgated.conf", "--ports-file",
                               dir_ + "/ports", "--client-library", BuildDir() + "/lib/libauthclient.so"},
                              dir_ + "/webgated.log"));
    for (int i = 0; i < 200 && Read(dir_ + "/ports").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(Read(dir_ + "/ports").empty()) << Read(dir_ + "/webgated.log");
    // The first request loads the site's settings and fixes the time base.
    ASSERT_EQ(Send(gate_port_, "GET", "/public/index.html", {}).status, 200);
    int32_t delta = 0;
    uint8_t record[lantra::kWireSize];
    ASSERT_TRUE(lantra::FetchAgentRecord(1, 5000, &delta, record));
    time_delta = delta;

    nginx_port_ = FreePort();
    std::string prefix = dir_ + "/nginx";
    fs::create_directories(prefix + "/logs");
    std::string conf =
        "load_module " + BuildDir() + "/lib/ngx_http_webgate_module.so;\n"
        "daemon off;\nmaster_process on;\nworker_processes 2;\nuser root;\n"
        "pid " + prefix + "/nginx.pid;\nerror_log " + prefix + "/logs/error.log info;\n"
        "env TAVRIK_ROOT;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  access_log off;\n"
        "  client_body_temp_path " + prefix + "/body;\n  proxy_temp_path " + prefix + "/proxy;\n"
        "  fastcgi_temp_path " + prefix + "/fastcgi;\n  uwsgi_temp_path " + prefix + "/uwsgi;\n"
        "  scgi_temp_path " + prefix + "/scgi;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + std::to_string(nginx_port_) + ";\n"
        "    server_name www.example.test;\n"
        "    root " + dir_ + "/www;\n"
        "    webgate on;\n    webgate_site 1;\n"
        "    add_header X-Webgate-User $webgate_user;\n"
        "    location /Lantra/ {\n"
        "      proxy_pass http://127.0.0.1:" + std::to_string(gate_port_) + ";\n"
        "      proxy_set_header Host $http_host;\n"
        "    }\n"
        "  }\n"
        "}\n";
    Write(prefix + "/nginx.conf", conf);
    nginx_ = new Child;
    ASSERT_TRUE(nginx_->Start({"/usr/sbin/nginx", "-p", prefix + "/", "-c", prefix + "/nginx.conf"},
                              prefix + "/logs/stderr.log"));
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = Send(nginx_port_, "GET", "/public/index.html", {}).status == 200;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << Read(prefix + "/logs/stderr.log") << Read(prefix + "/logs/error.log");
  }

  static void TearDownTestSuite() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && !dir_.empty()) {
      std::fprintf(stderr, "webgated:\n%s\nnginx:\n%s\n", Read(dir_ + "/webgated.log").c_str(),
                   Read(dir_ + "/nginx/logs/error.log").c_str());
    }
    delete nginx_;
    delete gated_;
    delete root_;
    nginx_ = nullptr;
    gated_ = nullptr;
    root_ = nullptr;
  }

  static lantra::LANTRA_SETTINGS* Settings() { return lantra::LantraGetCachedSettings("1"); }

  // "name=value" of a cookie for `user`, minted `age` seconds ago.
  static std::string Cookie(const char* user, const char* address = "127.0.0.1", int age = 0) {
    lantra::LANTRA_SETTINGS* s = Settings();
    if (!s) return {};
    int32_t saved = time_delta;
    time_delta = saved - age;
    std::vector<char> value(lantra::V44CookieBufferSize(0));
    bool ok = lantra::LantraNewV44Cookie(user, "0123456789abcdef0123456789abcdef", "staff", address,
                                         "gate-test/1", nullptr, 0, value.data(), *s);
    time_delta = saved;
    return ok ? std::string("Cookie: ") + lantra::kLocalCookie + value.data() : std::string();
  }

  static kel::test::TempRoot* root_;
  static Child* gated_;
  static Child* nginx_;
  static std::string dir_;
  static uint16_t gate_port_, nginx_port_;
};

kel::test::TempRoot* NginxModuleTest::root_ = nullptr;
Child* NginxModuleTest::gated_ = nullptr;
Child* NginxModuleTest::nginx_ = nullptr;
std::string NginxModuleTest::dir_;
uint16_t NginxModuleTest::gate_port_ = 0, NginxModuleTest::nginx_port_ = 0;

struct Case {
  const char* name;
  const char* method;
  const char* target;
  std::vector<std::string> headers;
  const char* body;
  const char* served;  // the content reached, or null: the extension answers
  bool refreshed;      // a fresh cookie comes with the content
};

// The same request to both hosts: same status, location and cookie names.
void ExpectSameAnswer(const Case& c, uint16_t gate, uint16_t nginx) {
  SCOPED_TRACE(c.name);
  Reply a = Send(gate, c.method, c.target, c.headers, c.body ? c.body : "");
  Reply b = Send(nginx, c.method, c.target, c.headers, c.body ? c.body : "");
  if (c.served) EXPECT_EQ(a.body, c.served);
  if (!c.served) EXPECT_EQ(a.body.find("page\n"), std::string::npos);
  EXPECT_EQ(b.status, a.status);
  EXPECT_EQ(b.Header("location"), a.Header("location"));
  auto names = [](const Reply& r) {
    std::vector<std::string> out;
    auto [from, to] = r.headers.equal_range("set-cookie");
    for (auto it = from; it != to; ++it) out.push_back(it->second.substr(0, it->second.find('=')));
    return out;
  };
  EXPECT_EQ(names(b), names(a));
  if (c.served) EXPECT_EQ(!names(a).empty(), c.refreshed);
  EXPECT_EQ(b.body, a.body);
}

TEST_F(NginxModuleTest, ValidCookiePassesWithTheUser) {
  Reply r = Send(nginx_port_, "GET", "/secure/page.html", {Cookie("alice")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "the protected page\n");
  EXPECT_EQ(r.Header("x-webgate-user"), "alice");
}

TEST_F(NginxModuleTest, MissingCookieIsSentToTheExtension) {
  Reply r = Send(nginx_port_, "GET", "/secure/page.html", {});
  Reply direct = Send(gate_port_, "GET", "/secure/page.html", {});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.Header("x-webgate-user"), "");
  EXPECT_NE(r.body.find("Authentication"), std::string::npos);
  EXPECT_EQ(r.body, direct.body);  // the extension's own answer
  EXPECT_EQ(r.body.find("the protected page"), std::string::npos);
}

TEST_F(NginxModuleTest, BothHostsDecideAlike) {
  std::string valid = Cookie("alice");
  std::string tampered = valid;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  const char* page = "the protected page\n";
  const Case cases[] = {
      {"no cookie", "GET", "/secure/page.html", {}, nullptr, nullptr, false},
      {"valid", "GET", "/secure/page.html", {valid}, nullptr, page, false},
      {"tampered", "GET", "/secure/page.html", {tampered}, nullptr, nullptr, false},
      {"other address", "GET", "/secure/page.html", {Cookie("alice", "10.1.2.3")}, nullptr, nullptr, false},
      {"expired", "GET", "/secure/page.html", {Cookie("alice", "127.0.0.1", 2 * 3600)}, nullptr, nullptr, false},
      {"stale", "GET", "/secure/page.html", {Cookie("alice", "127.0.0.1", 120)}, nullptr, page, true},
      {"unprotected", "GET", "/public/index.html", {}, nullptr, "the open page\n", false},
      {"extension", "GET", "/Lantra/webgate.dll", {}, nullptr, nullptr, false},
      {"post with referer", "POST", "/secure/page.html", {"Referer: http://www.example.test/secure/form"},
       "a=1", nullptr, false},
  };
  for (const Case& c : cases) ExpectSameAnswer(c, gate_port_, nginx_port_);
}

TEST_F(NginxModuleTest, RequireSecureFollowsASavedChange) {
  lantra::LANTRA_SETTINGS* s = Settings();
  ASSERT_NE(s, nullptr);
  // A secure binding to send plain requests to.
  ASSERT_FALSE(qv::mb::Failed(lantra::Lantra_SetBindings(
      "/LM/W3SVC/1", {"127.0.0.1:" + std::to_string(gate_port_) + ":www.example.test"},
      {"127.0.0.1:8443:www.example.test"})));
  s->RequireSecure = 1;
  s->RedirectSecure = 1;
  s->LastSavedTime += 1;
  ASSERT_FALSE(qv::mb::Failed(lantra::Lantra_SaveSettings("Localhost", "/LM/W3SVC/1", s)));
  // Each host sees the new LastSavedTime within its check interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ExpectSameAnswer({"plain request", "GET", "/secure/page.html", {Cookie("alice")}, nullptr, nullptr, false},
                   gate_port_, nginx_port_);
  Reply r = Send(nginx_port_, "GET", "/secure/page.html", {});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("location"), "https://www.example.test:8443/secure/page.html");
  s->RequireSecure = 0;
  s->RedirectSecure = 0;
  s->LastSavedTime += 1;
  ASSERT_FALSE(qv::mb::Failed(lantra::Lantra_SaveSettings("Localhost", "/LM/W3SVC/1", s)));
}

TEST_F(NginxModuleTest, ExampleConfigurationIsAccepted) {
  std::string example = Read(std::string(std::getenv("QV_SOURCE_DIR")) + "/packaging/nginx/webgate-site.conf");
  ASSERT_FALSE(example.empty());
  std::string prefix = dir_ + "/check";
  fs::create_directories(prefix + "/logs");
  Write(prefix + "/nginx.conf", "load_module " + BuildDir() + "/lib/ngx_http_webgate_module.so;\n"
                                "pid " + prefix + "/nginx.pid;\nerror_log " + prefix + "/logs/error.log;\n"
                                "events {}\nhttp {\n  access_log off;\n" + example + "}\n");
  std::string cmd = "/usr/sbin/nginx -t -q -p " + prefix + "/ -c " + prefix + "/nginx.conf > " + prefix +
                    "/out.log 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << Read(prefix + "/out.log");
}

}  // namespace
