// A real nginx on loopback with the module loaded, and webgated beside it
// serving the extension: the same table of requests goes to both, and each
// must come back with the same status, location and cookie headers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "authclient/testsupport.h"
#include "web/cookie.h"
#include "web/metabase_ops.h"
#include "web/nginx/gate_site.h"
#include "web/settings.h"

namespace {

namespace fs = std::filesystem;
using gatesite::BuildDir;
using gatesite::GateSite;
using gatesite::Read;
using gatesite::Reply;
using gatesite::Send;
using gatesite::Write;

class NginxModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    kel::test::SetTime(kel::test::kTime);
    root_ = new kel::test::TempRoot;
    site_ = new GateSite;
    std::string error;
    // The tests' client stands for a front server (a balancer on another
    // machine) before nginx, which names the browser.
    ASSERT_TRUE(site_->Start(BuildDir(), root_->path() + "/gate", 2,
                             "    add_header X-Webgate-User $webgate_user;\n    webgate_trusted_proxy 127.0.0.1;\n",
                             &error))
        << error << "\n" << site_->Logs();
    gate_port_ = site_->gate_port;
    nginx_port_ = site_->nginx_port;
    dir_ = site_->dir;
  }

  static void TearDownTestSuite() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && site_) {
      std::fprintf(stderr, "%s\n", site_->Logs().c_str());
    }
    delete site_;
    delete root_;
    site_ = nullptr;
    root_ = nullptr;
  }

  static lantra::LANTRA_SETTINGS* Settings() { return lantra::LantraGetCachedSettings("1"); }
  // Saves site 1's settings after `change` and waits until both hosts have
  // seen them (nginx's workers look at most once a second).
  template <typename Change>
  static void Save(Change change) {
    lantra::LANTRA_SETTINGS* s = Settings();
    ASSERT_NE(s, nullptr);
    change(*s);
    ASSERT_FALSE(qv::mb::Failed(lantra::Lantra_SaveSettings("Localhost", "/LM/W3SVC/1", s)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  // "Cookie: ..." of a legacy cookie for `user`.
  static std::string LegacyCookie(const char* user) {
    std::vector<char> value(lantra::kV43EncodedSize);
    if (!lantra::LantraNewV43Cookie(user, "0123456789abcdef0123456789abcdef", "staff", "127.0.0.1",
                                    gatesite::kBrowser, htonl(INADDR_LOOPBACK), 80, value.data(), *Settings())) {
      return {};
    }
    return std::string("Cookie: ") + lantra::kLegacyCookie + value.data();
  }
  static std::string Cookie(const char* user, const char* address = "127.0.0.1", int age = 0) {
    return GateSite::Cookie(user, address, age);
  }

  static kel::test::TempRoot* root_;
  static GateSite* site_;
  static std::string dir_;
  static uint16_t gate_port_, nginx_port_;
};

kel::test::TempRoot* NginxModuleTest::root_ = nullptr;
GateSite* NginxModuleTest::site_ = nullptr;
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
  const char* shows = nullptr;  // text the answer holds
  bool form = false;            // the answer is the passcode form
};

// The same request to both hosts: same status, location and cookie names.
void ExpectSameAnswer(const Case& c, uint16_t gate, uint16_t nginx) {
  SCOPED_TRACE(c.name);
  Reply a = Send(gate, c.method, c.target, c.headers, c.body ? c.body : "");
  Reply b = Send(nginx, c.method, c.target, c.headers, c.body ? c.body : "");
  auto names = [](const Reply& r) {
    std::vector<std::string> out;
    auto [from, to] = r.headers.equal_range("set-cookie");
    for (auto it = from; it != to; ++it) out.push_back(it->second.substr(0, it->second.find('=')));
    return out;
  };
  if (c.served) {
    EXPECT_EQ(a.body, c.served);
    EXPECT_EQ(!names(a).empty(), c.refreshed);
  } else {
    EXPECT_EQ(a.body.find("page\n"), std::string::npos);
  }
  if (c.form) {
    EXPECT_NE(a.body.find("name=\"passcode\""), std::string::npos) << a.body;
  }
  if (c.shows) {
    EXPECT_TRUE(a.body.find(c.shows) != std::string::npos || a.Header("location").find(c.shows) != std::string::npos)
        << a.body;
  }
  EXPECT_EQ(b.status, a.status);
  EXPECT_EQ(b.Header("location"), a.Header("location"));
  EXPECT_EQ(b.Header("cache-control"), a.Header("cache-control"));
  EXPECT_EQ(names(b), names(a));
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
  EXPECT_NE(r.body.find("name=\"passcode\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body, direct.body);  // the extension's own answer
  EXPECT_EQ(r.body.find("the protected page"), std::string::npos);
}

TEST_F(NginxModuleTest, BothHostsDecideAlike) {
  std::string valid = Cookie("alice");
  std::string tampered = valid;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  const char* page = "the protected page\n";
  const Case cases[] = {
      {"no cookie", "GET", "/secure/page.html", {}, nullptr, nullptr, false, nullptr, true},
      {"valid", "GET", "/secure/page.html", {valid}, nullptr, page, false},
      {"tampered", "GET", "/secure/page.html", {tampered}, nullptr, nullptr, false, nullptr, true},
      {"other address", "GET", "/secure/page.html", {Cookie("alice", "10.1.2.3")}, nullptr, nullptr, false, nullptr, true},
      {"expired", "GET", "/secure/page.html", {Cookie("alice", "127.0.0.1", 2 * 3600)}, nullptr, nullptr, false,
       "alice", true},
      {"stale", "GET", "/secure/page.html", {Cookie("alice", "127.0.0.1", 120)}, nullptr, page, true},
      {"unprotected", "GET", "/public/index.html", {}, nullptr, "the open page\n", false},
      {"extension", "GET", "/Lantra/webgate.dll", {}, nullptr, nullptr, false},
      {"post with referer", "POST", "/secure/page.html", {"Referer: http://www.example.test/secure/form"},
       "a=1", nullptr, false, "/secure/form", true},
      {"legacy cookie only", "GET", "/secure/page.html", {LegacyCookie("alice")}, nullptr, nullptr, false,
       nullptr, true},
  };
  for (const Case& c : cases) ExpectSameAnswer(c, gate_port_, nginx_port_);
}

// A connection keeps what the filter accepted for a while (as webgated keeps
// it), only for the same cookies from the same client: a proxy's kept
// connection carries many clients, and a log-off changes the cookies.
TEST_F(NginxModuleTest, AKeptConnectionPassesOnlyTheSameClientsCookie) {
  const std::string page = "the protected page\n";
  std::string cookie = Cookie("alice", "10.9.8.7");
  std::string from = "X-Forwarded-For: 10.9.8.7";
  std::vector<Reply> r = gatesite::SendKeptAlive(nginx_port_, "/secure/page.html",
                                                 {{cookie, from}, {cookie, from}, {cookie, "X-Forwarded-For: 10.9.8.6"}});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].body, page);
  EXPECT_EQ(r[0].Header("x-webgate-user"), "alice");
  EXPECT_EQ(r[1].body, page);
  EXPECT_NE(r[2].body.find("name=\"passcode\""), std::string::npos) << r[2].body;
  r = gatesite::SendKeptAlive(nginx_port_, "/secure/page.html", {{cookie, from}, {"Cookie: vexa-local=0", from}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].body, page);
  EXPECT_NE(r[1].body.find("name=\"passcode\""), std::string::npos) << r[1].body;
}

// Settings saved while both hosts run: each sees them and both still agree.
TEST_F(NginxModuleTest, BothHostsDecideAlikeUnderOtherSettings) {
  const char* page = "the protected page\n";
  // The legacy cookie counts where the site shares cookies with its domain
  // and keeps the old form; it is answered with both forms, fresh.
  Save([](lantra::LANTRA_SETTINGS& s) {
    s.UseDomain = 1;
    std::snprintf(s.DomainName, sizeof s.DomainName, ".example.test");
    s.CompatibleCookies = 1;
  });
  std::string legacy = LegacyCookie("alice");
  std::string tampered = legacy;
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  const Case shared[] = {
      {"legacy", "GET", "/secure/page.html", {legacy}, nullptr, page, true},
      {"legacy tampered", "GET", "/secure/page.html", {tampered}, nullptr, nullptr, false, nullptr, true},
      {"local cookie", "GET", "/secure/page.html", {Cookie("alice")}, nullptr, page, false},
  };
  for (const Case& c : shared) ExpectSameAnswer(c, gate_port_, nginx_port_);
  Reply refreshed = Send(nginx_port_, "GET", "/secure/page.html", {legacy});
  std::string cookies;
  for (auto [it, end] = refreshed.headers.equal_range("set-cookie"); it != end; ++it) cookies += it->second + "\n";
  EXPECT_NE(cookies.find(lantra::kLegacyCookie), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("; domain=.example.test"), std::string::npos) << cookies;

  // RequireSecure: a plain request to a protected path goes to the secure
  // binding, by redirect or by a page with the link.
  ASSERT_FALSE(qv::mb::Failed(lantra::Lantra_SetBindings(
      "/LM/W3SVC/1", {"127.0.0.1:" + std::to_string(gate_port_) + ":www.example.test"},
      {"127.0.0.1:8443:www.example.test"})));
  Save([](lantra::LANTRA_SETTINGS& s) {
    s.UseDomain = 0;
    s.CompatibleCookies = 0;
    s.RequireSecure = 1;
    s.RedirectSecure = 1;
  });
  const char* https = "https://www.example.test:8443/secure/page.html";
  const Case secure[] = {
      {"redirect, valid cookie", "GET", "/secure/page.html", {Cookie("alice")}, nullptr, nullptr, false, https},
      {"redirect, no cookie", "GET", "/secure/page.html", {}, nullptr, nullptr, false, https},
      {"unprotected stays plain", "GET", "/public/index.html", {}, nullptr, "the open page\n", false},
  };
  for (const Case& c : secure) ExpectSameAnswer(c, gate_port_, nginx_port_);
  EXPECT_EQ(Send(nginx_port_, "GET", "/secure/page.html", {}).status, 302);
  Save([](lantra::LANTRA_SETTINGS& s) { s.RedirectSecure = 0; });
  ExpectSameAnswer({"link page", "GET", "/secure/page.html", {}, nullptr, nullptr, false, https}, gate_port_,
                   nginx_port_);
  Save([](lantra::LANTRA_SETTINGS& s) { s.RequireSecure = 0; });
}

// The hand-off between hosts is redeemed by the extension in webgated, one
// process for every nginx worker: a token replayed through any worker is
// refused.
TEST_F(NginxModuleTest, AHandOffTokenIsTakenOnceWhicheverWorkerServes) {
  std::vector<char> token(3 * 160 + 1);
  ASSERT_TRUE(lantra::LantraDomainAuthData("alice", "0123456789abcdef0123456789abcdef", "staff", "127.0.0.1",
                                           gatesite::kBrowser, token.data(), *Settings()));
  std::string target = std::string("/Lantra/webgate.dll?DomainAuth?data=") + token.data();
  Reply first = Send(nginx_port_, "GET", target, {});
  EXPECT_EQ(first.Header("content-type"), "image/jpeg");
  EXPECT_NE(first.Header("set-cookie"), "");
  // Fresh connections: the two workers share them.
  for (int i = 0; i < 6; ++i) {
    Reply replay = Send(nginx_port_, "GET", target, {});
    EXPECT_EQ(replay.Header("content-type"), "image/jpeg");
    EXPECT_EQ(replay.Header("set-cookie"), "") << "replay " << i;
  }
}

// A POST without a cookie reaches the extension as a GET without its body,
// also when the body comes after the headers (the extension must not wait
// for it), and the body is never read as the connection's next request.
TEST_F(NginxModuleTest, APostWhoseBodyComesLaterIsChallengedAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    const char* framing;
    const char* body;
  } cases[] = {
      {"length", "Content-Length: 49\r\n", "a=1&next=GET%20/secure/page.html%20HTTP/1.1%0D%0A"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "9\r\nGET / a=1\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = gatesite::Connect(nginx_port_);
    ASSERT_GE(fd, 0);
    std::string head = std::string("POST /secure/page.html HTTP/1.1\r\nHost: www.example.test\r\nUser-Agent: ") +
                       gatesite::kBrowser + "\r\nReferer: http://www.example.test/secure/form\r\n" +
                       "Content-Type: application/x-www-form-urlencoded\r\n" + c.framing + "\r\n";
    std::string next = "GET /public/index.html HTTP/1.1\r\nHost: www.example.test\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // The module decides on the headers alone; the body follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string rest = c.body + next;
    ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    std::string raw;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t second = raw.find("HTTP/1.1 ", 1);
    ASSERT_NE(second, std::string::npos) << raw;
    std::string first = raw.substr(0, second);
    EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
    EXPECT_NE(first.find("name=\"passcode\""), std::string::npos) << first;
    EXPECT_NE(first.find("/secure/form"), std::string::npos) << first;
    EXPECT_EQ(raw.find("HTTP/1.1 ", second + 1), std::string::npos) << raw;
    EXPECT_EQ(raw.rfind("HTTP/1.1 200", second), second) << raw;
    EXPECT_EQ(raw.substr(raw.size() - 14), "the open page\n") << raw;
  }
}

// A HEAD without a cookie is answered without a body, as webgated answers
// it: a body would be read as the answer to the connection's next request.
TEST_F(NginxModuleTest, AChallengedHeadIsAnsweredWithoutABody) {
  for (uint16_t port : {gate_port_, nginx_port_}) {
    SCOPED_TRACE(port == gate_port_ ? "webgated" : "nginx");
    int fd = gatesite::Connect(port);
    ASSERT_GE(fd, 0);
    std::string requests = "HEAD /secure/page.html HTTP/1.1\r\nHost: www.example.test\r\n\r\n"
                           "GET /public/index.html HTTP/1.1\r\nHost: www.example.test\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    std::string raw;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    EXPECT_EQ(raw.compare(end + 4, 9, "HTTP/1.1 "), 0) << raw;
    EXPECT_EQ(raw.substr(raw.size() - 14), "the open page\n") << raw;
  }
}

TEST_F(NginxModuleTest, ExampleConfigurationIsAccepted) {
  std::string example = Read(std::string(std::getenv("QV_SOURCE_DIR")) + "/packaging/nginx/webgate-site.conf");
  ASSERT_FALSE(example.empty());
  std::string prefix = dir_ + "/check";
  fs::create_directories(prefix + "/logs");
  Write(prefix + "/nginx.conf", "load_module " + BuildDir() + "/lib/ngx_http_webgate_module.so;\n"
                                "pid " + prefix + "/nginx.pid;\nerror_log " + prefix + "/logs/error.log;\n"
                                "events {}\nhttp {\n  access_log off;\n" + example + "}\n");
  std::string cmd = gatesite::NginxEnvironment() + "/usr/sbin/nginx -t -q -p " + prefix + "/ -c " + prefix +
                    "/nginx.conf > " + prefix +
                    "/out.log 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << Read(prefix + "/out.log");
}

}  // namespace
