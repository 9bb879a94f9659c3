// A real nginx on loopback with the module loaded, and webgated beside it
// serving the extension: the same table of requests goes to both, and each
// must come back with the same status, location and cookie headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "authclient/testsupport.h"
#include "web/metabase_ops.h"
#include "web/nginx/gate_site.h"
#include "web/settings.h"

namespace {

namespace fs = std::filesystem;
using gatesite::GateSite;
using gatesite::Read;
using gatesite::Reply;
using gatesite::Send;
using gatesite::Write;

std::string BuildDir() {
  const char* b = std::getenv("QV_BUILD_DIR");
  return b ? b : ".";
}

class NginxModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    kel::test::SetTime(kel::test::kTime);
    root_ = new kel::test::TempRoot;
    site_ = new GateSite;
    std::string error;
    ASSERT_TRUE(site_->Start(BuildDir(), root_->path() + "/gate", 2,
                             "    add_header X-Webgate-User $webgate_user;\n", &error))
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
  EXPECT_EQ(b.status, a.status);
  EXPECT_EQ(b.Header("location"), a.Header("location"));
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

TEST_F(NginxModuleTest, SettingsAreReloadedWhenSaved) {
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
  // The workers see the new LastSavedTime within their check interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Reply r = Send(nginx_port_, "GET", "/secure/page.html", {Cookie("alice")});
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
  std::string cmd = gatesite::NginxEnvironment() + "/usr/sbin/nginx -t -q -p " + prefix + "/ -c " + prefix +
                    "/nginx.conf > " + prefix +
                    "/out.log 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << Read(prefix + "/out.log");
}

}  // namespace
