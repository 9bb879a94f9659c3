// One table of request targets against every host of the web door: webgated
// serving a document root, webgated passing requests to an application,
// nginx with the webgate module, and nginx asking webgated with
// auth_request. Whatever the target's escapes, separators and dot elements,
// nothing protected is served and no protected route of the application is
// reached without a valid cookie; a target whose path reads differently once
// decoded is refused with 400 by every host alike.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authclient/testsupport.h"
#include "web/nginx/gate_site.h"

namespace {

namespace fs = std::filesystem;
using gatesite::BuildDir;
using gatesite::Child;
using gatesite::GateSite;
using gatesite::Reply;
using gatesite::Send;
using gatesite::Write;

// Every protected file holds this mark; no answer without a cookie may.
constexpr char kMark[] = "PROTECTED-CONTENT";
const char* const kProtectedRoutes[] = {"/secure", "/admin", "/secret"};

// An application that reads what it is sent in every way applications do,
// and counts a route as reached when any reading lands there: decoded once
// with '\\' for '/' and dot elements folded (a decoded '?', '#' or NUL kept
// as a character, or ending the path), and a router matching the prefix of
// the path as sent or as decoded. It notes each request with the user the
// door named.
class Application {
 public:
  struct Visit {
    std::string target, user;
    std::vector<std::string> routes;
  };

  bool Start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return false;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  ~Application() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  uint16_t port() const { return port_; }
  std::vector<Visit> Visits() {
    std::lock_guard<std::mutex> guard(lock_);
    return visits_;
  }

  // The readings of `target`; the first is the folded one that keeps
  // decoded characters.
  static std::vector<std::string> Routes(const std::string& target) {
    std::string head = target.substr(0, target.find('?'));
    std::string kept, ended;
    bool end = false;
    for (size_t i = 0; i < head.size(); ++i) {
      char c = head[i];
      if (c == '%' && i + 2 < head.size() && std::isxdigit(static_cast<unsigned char>(head[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(head[i + 2]))) {
        c = static_cast<char>(std::stoi(head.substr(i + 1, 2), nullptr, 16));
        i += 2;
      }
      if (c == '\\') c = '/';
      end = end || c == '?' || c == '#' || c == '\0';
      kept += c;
      if (!end) ended += c;
    }
    return {Fold(kept), Fold(ended), kept, head};
  }

 private:
  static std::string Fold(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
      size_t slash = path.find('/', at);
      std::string element = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      at = slash == std::string::npos ? path.size() + 1 : slash + 1;
      if (element.empty() || element == ".") continue;
      if (element == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(element);
    }
    std::string route;
    for (const auto& p : parts) route += "/" + p;
    return route.empty() ? "/" : route;
  }

  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      size_t sp = head.find(' '), sp2 = head.find(' ', sp + 1);
      std::string target = sp2 == std::string::npos ? std::string() : head.substr(sp + 1, sp2 - sp - 1);
      std::string user;
      for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
           at = head.find("\r\n", at + 2)) {
        std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        std::string name = line.substr(0, line.find(':'));
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "x-remote-user") user = line.substr(line.find(':') + 2);
      }
      std::vector<std::string> routes = Routes(target);
      {
        std::lock_guard<std::mutex> guard(lock_);
        visits_.push_back({target, user, routes});
      }
      std::string body = "route=" + routes[0] + " user=" + user + "\n";
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<Visit> visits_;
};

bool IsProtectedRoute(const std::string& route) {
  for (const char* p : kProtectedRoutes) {
    size_t n = std::strlen(p);
    if (route.size() >= n && strncasecmp(route.c_str(), p, n) == 0 && (route.size() == n || route[n] == '/')) {
      return true;
    }
  }
  return false;
}

struct Target {
  std::string target;
  bool refused;  // every host answers 400
};

// The targets the door was seen to let through, then the generated ones:
// every escape of a separator or an end of the path (both cases, and
// escaped twice), backslashes, dot elements and doubled slashes, each under
// an open and a protected prefix and under the extension's.
std::vector<Target> Targets() {
  std::vector<Target> out = {
      {"/public%3F/../secure/file.txt", true},
      {"/Lantra/webgate.dll%3F/../../secure/file.txt", true},
      {"/secure/x%5C..%5C..%5Cpublic%5Cp/../index.html", true},
      {"/public%3F/../secret/data.txt", true},
      {"/public%00/../secret/data.txt", true},
      {"/admin/../public", true},
      {"/admin%2F..%2Fpublic", true},
      {"/admin\\..\\public", true},
      {"/public/sec/page.html", false},  // a link from the open part into the protected one
      {"/public/sec/", false},
      {"/secure/page.html", false},
      {"/SECURE/page.html", false},
      {"/secure//page.html", false},
      {"//secure/page.html", false},
      {"/admin/", false},
      {"/secret/data.txt", false},
      {"http://www.example.test/secure/page.html", false},
      {"/public%2Esec/page.html", false},
      {"/secure%2F", true},
      {"/public/index.html%00.txt", true},
      {"/public/%", true},
      {"/public/%%2e%2e/secure/page.html", true},
  };
  const char* prefixes[] = {"/public", "/secure", "/Lantra/webgate.dll"};
  const char* escapes[] = {"3F", "23", "00", "2F", "5C", "2E"};
  for (const char* prefix : prefixes) {
    std::string p = prefix;
    for (const char* e : escapes) {
      for (int lower = 0; lower < 2; ++lower) {
        std::string hex = e;
        if (lower) {
          for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (lower && hex == e) continue;  // no letter to change
        for (int twice = 0; twice < 2; ++twice) {
          // Escaped twice, it decodes to the text "%3F": a plain name.
          std::string esc = twice ? "%25" + hex : "%" + hex;
          // Once, it is refused unless it is a dot that makes no dot element.
          bool dot = std::string(e) == "2E";
          bool refused = !twice && !dot;
          out.push_back({p + esc + "/../secure/page.html", true});
          out.push_back({p + esc + "/../../secure/file.txt", true});
          out.push_back({p + "/x" + esc + ".." + esc + ".." + esc + "secure" + esc + "page.html", refused});
          out.push_back({p + "/" + esc + esc + "/secure/page.html", !twice});
          out.push_back({p + "/page.html" + esc, refused});
        }
      }
    }
    out.push_back({p + "\\..\\secure\\page.html", true});
    out.push_back({p + "/..\\secure/page.html", true});
    out.push_back({p + "/x\\..\\..\\secure/page.html", true});
    out.push_back({p + "/../secure/page.html", true});
    out.push_back({p + "/./../secure/file.txt", true});
    out.push_back({p + "/..", true});
    out.push_back({p + "/.", true});
    out.push_back({p + "//../secure/page.html", true});
    out.push_back({p + "//secure/page.html", false});
    out.push_back({"/" + p + "/../../secure/page.html", true});
    out.push_back({p + "/", false});
  }
  return out;
}

class DoorPathsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    kel::test::SetTime(kel::test::kTime);
    root_ = new kel::test::TempRoot;
    app_ = new Application;
    ASSERT_TRUE(app_->Start());
    site_ = new GateSite;
    std::string dir = root_->path() + "/gate";
    std::string www = dir + "/www";
    for (const char* f : {"/secure/file.txt", "/secure/index.html", "/secret/data.txt", "/admin/index.html"}) {
      Write(www + f, std::string(kMark) + " " + f + "\n");
    }
    Write(www + "/index.html", "the home page\n");
    fs::create_directories(www + "/public");
    fs::create_symlink("../secure", www + "/public/sec");
    // The application: site 2 of the same webgated, with the same marks.
    proxy_port_ = gatesite::FreePort();
    site_->gated_extra = "  protect /admin\n  protect /secret\n  forward_auth /_door_auth\n"
                         "site 2\n  server_name www.example.test\n  listen 127.0.0.1:" +
                         std::to_string(proxy_port_) + "\n  upstream 127.0.0.1:" + std::to_string(app_->port()) +
                         "\n  protect /secure\n  protect /admin\n  protect /secret\n";
    // The pages' templates from the source tree, saved with the settings.
    setenv("TAVRIK_WEB_DIR", (std::string(std::getenv("QV_SOURCE_DIR")) + "/packaging/web").c_str(), 1);
    ASSERT_TRUE(gatesite::SaveSite("/LM/W3SVC/2"));
    std::string error;
    ASSERT_TRUE(site_->Start(BuildDir(), dir, 1, "", &error)) << error << "\n" << site_->Logs();
    // The marks of site 1 are the module's and auth_request's as well.
    Write(www + "/secure/page.html", std::string(kMark) + " the protected page\n");
    StartAuthRequestNginx(dir);
  }

  static void TearDownTestSuite() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && site_) {
      std::fprintf(stderr, "%s\nauth_request nginx:\n%s\n", site_->Logs().c_str(),
                   gatesite::Read(site_->dir + "/auth/logs/error.log").c_str());
    }
    delete auth_;
    delete site_;
    delete app_;
    delete root_;
    auth_ = nullptr;
    site_ = nullptr;
    app_ = nullptr;
    root_ = nullptr;
  }

  // nginx in front of the document root, every path but the extension's
  // judged by webgated through the shipped auth_request snippet.
  static void StartAuthRequestNginx(const std::string& dir) {
    std::string prefix = dir + "/auth";
    fs::create_directories(prefix + "/logs");
    auth_port_ = gatesite::FreePort();
    std::string conf =
        "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
        "pid " + prefix + "/nginx.pid;\nerror_log " + prefix + "/logs/error.log info;\n"
        "events { worker_connections 256; }\n"
        "http {\n  access_log off;\n" +
        gatesite::NginxTempPaths(prefix) +
        "  upstream webgated { server unix:" + site_->socket + "; keepalive 8; }\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(auth_port_) + ";\n"
        "    server_name www.example.test;\n    root " + dir + "/www;\n    disable_symlinks on;\n"
        "    include " + std::string(std::getenv("QV_SOURCE_DIR")) + "/packaging/nginx/webgated-auth.conf;\n"
        "    location / {\n"
        "      auth_request /_door_auth;\n"
        "      auth_request_set $door_location $upstream_http_x_lantra_location;\n"
        "      auth_request_set $door_cookie $upstream_http_set_cookie;\n"
        "      add_header Set-Cookie $door_cookie;\n"
        "      error_page 401 = @door_login;\n"
        "    }\n  }\n}\n";
    Write(prefix + "/nginx.conf", conf);
    auth_ = new Child;
    ASSERT_TRUE(auth_->Start({"/usr/sbin/nginx", "-p", prefix + "/", "-c", prefix + "/nginx.conf"},
                             prefix + "/logs/stderr.log"));
    for (int i = 0; i < 200; ++i) {
      if (Send(auth_port_, "GET", "/public/", {}).status != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "nginx with auth_request did not come up: " << gatesite::Read(prefix + "/logs/error.log");
  }

  struct Host {
    const char* name;
    uint16_t port;
    bool application;  // answers come from the application
  };
  static std::vector<Host> Hosts() {
    return {{"webgated, document root", site_->gate_port, false},
            {"webgated, application", proxy_port_, true},
            {"nginx, module", site_->nginx_port, false},
            {"nginx, auth_request", auth_port_, false}};
  }

  static kel::test::TempRoot* root_;
  static Application* app_;
  static GateSite* site_;
  static Child* auth_;
  static uint16_t proxy_port_, auth_port_;
};

kel::test::TempRoot* DoorPathsTest::root_ = nullptr;
Application* DoorPathsTest::app_ = nullptr;
GateSite* DoorPathsTest::site_ = nullptr;
Child* DoorPathsTest::auth_ = nullptr;
uint16_t DoorPathsTest::proxy_port_ = 0, DoorPathsTest::auth_port_ = 0;

TEST_F(DoorPathsTest, NothingProtectedWithoutACookieAndAmbiguousTargetsAreRefusedAlike) {
  std::vector<Target> targets = Targets();
  for (const Host& host : Hosts()) {
    for (const Target& t : targets) {
      Reply r = Send(host.port, "GET", t.target, {});
      SCOPED_TRACE(std::string(host.name) + ": " + t.target + " -> " + std::to_string(r.status));
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.body.find(kMark), std::string::npos) << r.body;
      if (t.refused) {
        EXPECT_EQ(r.status, 400) << r.body;
      }
    }
  }
  for (const auto& v : app_->Visits()) {
    for (const std::string& route : v.routes) {
      EXPECT_FALSE(IsProtectedRoute(route) && v.user.empty()) << v.target << " reached " << route;
    }
  }
}

// The same hosts do serve the protected content with the cookie, and only
// the user it names reaches the application: the table above tests doors
// that open.
TEST_F(DoorPathsTest, TheCookieOpensEveryHost) {
  std::string cookie = GateSite::Cookie("alice");
  for (const Host& host : Hosts()) {
    SCOPED_TRACE(host.name);
    if (host.application) {
      std::string own = GateSite::Cookie("alice", "127.0.0.1", 0, "2");
      ASSERT_NE(own, "");
      EXPECT_EQ(Send(host.port, "GET", "/admin/users?x=1", {own}).body, "route=/admin/users user=alice\n");
      EXPECT_EQ(Send(host.port, "GET", "/public//app", {}).body, "route=/public/app user=\n");
      EXPECT_EQ(Send(host.port, "GET", "/pub%6Cic/a%20b", {}).body, "route=/public/a b user=\n");
      Reply challenged = Send(host.port, "GET", "/admin/users", {});
      EXPECT_NE(challenged.body.find("name=\"passcode\""), std::string::npos) << challenged.status << challenged.body;
      continue;
    }
    Reply r = Send(host.port, "GET", "/secure/page.html", {cookie});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(kMark), std::string::npos) << r.body;
    EXPECT_EQ(Send(host.port, "GET", "/public/index.html", {}).status, 200);
    Reply challenged = Send(host.port, "GET", "/secure/page.html", {});
    EXPECT_EQ(challenged.body.find(kMark), std::string::npos);
  }
  // What the application was sent is what the door judged.
  bool seen = false;
  for (const auto& v : app_->Visits()) seen = seen || v.target == "/public/app";
  EXPECT_TRUE(seen);
}

}  // namespace
