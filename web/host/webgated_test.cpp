// webgated through real HTTP clients on loopback: the request filter, the
// extension's log-in flows, the filter checker, static content, the
// upstream and forward-auth.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_probe.h"
#include "authclient/storefile.h"
#include "authclient/testsupport.h"
#include "platform/paths/paths.h"
#include "web/cookie.h"
#include "web/metabase_ops.h"
#include "web/properties.h"
#include "web/secret_notice.h"
#include "web/settings.h"
#include "web/timebase.h"
#include "web/host/tests/redis_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using kel::test::Code;
using kel::test::PutUser;

constexpr char kUserAgent[] = "webgated-test";
constexpr char kExt[] = "/Lantra/webgate.dll";
// The local clock of the test and of webgated, moved by the tests.
constexpr int64_t kLocal = 1700000000;
int64_t FixedLocalClock() { return kLocal; }
// The clock a test mints with, ahead of webgated's by g_ahead seconds.
int64_t g_ahead = 0;
int64_t AheadClock() { return kLocal + g_ahead; }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : ".";
}

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool tls = false;
};

// One request on a new connection (to the local socket `unix_path`, when given).
Reply Fetch(uint16_t port, const Call& c, const std::string& unix_path = "") {
  asio::io_context io;
  http::request<http::string_body> req{c.method == "POST"   ? http::verb::post
                                       : c.method == "HEAD" ? http::verb::head
                                                            : http::verb::get,
                                       c.target, 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::user_agent, kUserAgent);
  for (const auto& [k, v] : c.headers) req.set(k, v);
  if (c.method == "POST") {
    req.set(http::field::content_type, "application/x-www-form-urlencoded");
    req.body() = c.body;
  }
  req.prepare_payload();
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 22);
  if (c.method == "HEAD") parser.skip(true);
  Reply r;
  if (c.tls) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> s(io, ctx);
    beast::get_lowest_layer(s).connect(ep);
    s.handshake(asio::ssl::stream_base::client);
    http::write(s, req);
    http::read(s, buffer, parser);
  } else if (!unix_path.empty()) {
    beast::basic_stream<asio::local::stream_protocol> s(io);
    s.connect(asio::local::stream_protocol::endpoint(unix_path));
    http::write(s, req);
    http::read(s, buffer, parser);
  } else {
    beast::tcp_stream s(io);
    s.connect(ep);
    http::write(s, req);
    http::read(s, buffer, parser);
  }
  auto res = parser.release();
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string n(f.name_string());
    for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    r.headers.emplace(n, std::string(f.value()));
  }
  r.body = res.body();
  return r;
}

// The bytes `request` on one connection, its sending side then shut; the
// statuses of the answers that came before the connection closed.
std::vector<int> RawStatuses(uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  struct timeval wait = {30, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  asio::write(s, asio::buffer(request));
  s.shutdown(tcp::socket::shutdown_send);
  std::string out;
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  std::vector<int> statuses;
  static const std::regex kStatus("HTTP/1\\.1 (\\d{3}) ");
  for (auto m = std::sregex_iterator(out.begin(), out.end(), kStatus); m != std::sregex_iterator(); ++m) {
    statuses.push_back(std::stoi((*m)[1]));
  }
  return statuses;
}

std::string UrlEncode(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '/') {
      out += static_cast<char>(ch);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + k + "=" + UrlEncode(v);
  return out;
}

// "name=value" of a Set-Cookie header.
std::string CookieOf(const Reply& r, const std::string& name) {
  for (auto [it, end] = r.headers.equal_range("set-cookie"); it != end; ++it) {
    if (it->second.rfind(name + "=", 0) == 0) return it->second.substr(0, it->second.find(';'));
  }
  return {};
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class WebgatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kel::test::SetTime(kel::test::kTime);
    setenv("TAVRIK_WEB_DIR", (Env("QV_SOURCE_DIR") + "/packaging/web").c_str(), 1);
    dir_ = root_.path() + "/srv";
    fs::create_directories(dir_ + "/www/secure/deep");
    fs::create_directories(dir_ + "/www/public");
    std::ofstream(dir_ + "/www/public/x.txt") << "hello";
    std::ofstream(dir_ + "/www/secure/s.txt") << "secret";
    std::ofstream(dir_ + "/www/secure/deep/d.txt") << "deep";
    std::ofstream(dir_ + "/www/index.html") << "<p>home</p>";
    clock_ = dir_ + "/clock";
    SetClock(0);
    setenv("TAVRIK_WEBGATED_CLOCK_FILE", clock_.c_str(), 1);
    ASSERT_EQ(lantra::LantraSeedSchema(), qv::mb::S_OK);
    ASSERT_EQ(lantra::Lantra_SetBindings(kSite, {"127.0.0.1:0:"}, {}), qv::mb::S_OK);
    uint32_t status = 0;
    ASSERT_EQ(lantra::Lantra_GetStatus(nullptr, kSite, &status), qv::mb::S_OK);
    ASSERT_EQ(lantra::Lantra_SetStatus(nullptr, kSite, 3), qv::mb::S_OK);
    Settings([](lantra::LANTRA_SETTINGS&) {});  // stores the site's cookie secret
    // The agent's time base as webgated will fix it.
    lantra::SetLocalClockForTesting(FixedLocalClock);
    time_delta = static_cast<int32_t>(kel::test::kTime - lantra::LocalTime() - 100000);
  }
  void TearDown() override {
    Stop();
    time_delta = 0;
    lantra::SetLocalClockForTesting(nullptr);
    unsetenv("TAVRIK_WEBGATED_CLOCK_FILE");
  }

  // A self-signed certificate for localhost.
  static bool MakeCertificate(const std::string& cert, const std::string& key) {
    return std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key +
                        " -out " + cert + " >/dev/null 2>&1")
                           .c_str()) == 0;
  }

  void SetClock(int64_t offset) { std::ofstream(clock_) << kLocal + offset; }

  // Changes the site's settings record (read again by the agent).
  void Settings(const std::function<void(lantra::LANTRA_SETTINGS&)>& change) {
    lantra::LANTRA_SETTINGS s;
    ASSERT_EQ(lantra::Lantra_LoadSettings(nullptr, kSite, &s), qv::mb::S_OK);
    change(s);
    ASSERT_EQ(lantra::Lantra_SaveSettings(nullptr, kSite, &s), qv::mb::S_OK);
  }

  void Start(const std::string& site_lines = "", const std::vector<std::string>& extra_args = {}) {
    std::string config = dir_ + "/webgated.conf";
    std::ofstream(config) << "access_log " << dir_ << "/access.log\nworkers 2\n" << global_lines_
                          << "site 1\n  listen 127.0.0.1:0\n"
                          << "  protect /secure\n  protect /a/b\n" << site_lines;
    if (site_lines.find("upstream") == std::string::npos) {
      std::ofstream(config, std::ios::app) << "  document_root " << dir_ << "/www\n";
    }
    std::string ports = dir_ + "/ports";
    fs::remove(ports);
    std::vector<std::string> args = {Env("QV_BUILD_DIR") + "/bin/webgated", "--config", config, "--ports-file", ports,
                                     "--client-library", Env("QV_BUILD_DIR") + "/lib/libauthclient.so"};
    for (const auto& a : extra_args) args.push_back(a);
    if (std::find(extra_args.begin(), extra_args.end(), "--client-library") != extra_args.end()) {
      args.erase(args.begin() + 5, args.begin() + 7);
    }
    args.insert(args.begin(), wrap_.begin(), wrap_.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      freopen((dir_ + "/webgated.log").c_str(), "w", stdout);
      if (run_as_ != 0 && (setgroups(0, nullptr) != 0 || setgid(run_as_) != 0 || setuid(run_as_) != 0)) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 300 && !fs::exists(ports); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(ports)) << ReadFile(dir_ + "/webgated.log");
    std::ifstream in(ports);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" unix:") != std::string::npos) continue;
      uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
      (line.rfind("metrics ", 0) == 0            ? metrics_port_
       : line.find(" https ") != std::string::npos ? tls_port_
                                                   : port_) = port;
    }
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

  Reply Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch(port_, Call{"GET", target, std::move(headers), "", false});
  }
  Reply Post(const std::string& target, const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Fetch(port_, Call{"POST", target, std::move(headers), body, false});
  }

  // A cookie as the extension would issue it for `user` with `shell`.
  std::string MintCookie(const std::string& user, const std::string& shell) {
    lantra::LANTRA_SETTINGS s;
    EXPECT_EQ(lantra::Lantra_LoadSettings(nullptr, kSite, &s), qv::mb::S_OK);
    lantra::RebuildPads(&s);
    std::vector<char> out(lantra::V44CookieBufferSize(0));
    EXPECT_TRUE(lantra::LantraNewV44Cookie(user.c_str(), "nonce", shell.c_str(), "127.0.0.1", kUserAgent, nullptr, 0,
                                           out.data(), s));
    return std::string("vexa-local=") + out.data();
  }

  // A hand-off token as the extension of another host would make it for `user`.
  std::string MintToken(const std::string& user) {
    lantra::LANTRA_SETTINGS s;
    EXPECT_EQ(lantra::Lantra_LoadSettings(nullptr, kSite, &s), qv::mb::S_OK);
    lantra::RebuildPads(&s);
    std::vector<char> out(3 * 160 + 1);
    EXPECT_TRUE(lantra::LantraDomainAuthData(user.c_str(), "nonce", "", "127.0.0.1", kUserAgent, out.data(), s));
    return out.data();
  }

  // The events webgated wrote.
  static std::string Events() { return ReadFile(qv::paths::LogDir() + "/events.jsonl"); }

  // Signs in through the passcode page; the cookie header to send.
  std::string SignIn(const std::string& user, const std::string& passcode, const std::string& back = "/secure/s.txt") {
    Reply first = Get(std::string(kExt) + "?referrer=" + UrlEncode(back));
    std::string handle = CookieOf(first, "KelHandle");
    Reply r = Post(kExt, Form({{"username", user}, {"passcode", passcode}, {"referrer", back}}), {{"Cookie", handle}});
    EXPECT_EQ(r.status, 301) << r.body;
    EXPECT_EQ(r.Header("location"), back);
    return CookieOf(r, "vexa-local");
  }

  static constexpr char kSite[] = "/LM/W3SVC/1";
  kel::test::TempRoot root_;
  std::string dir_, clock_, global_lines_;
  uid_t run_as_ = 0;  // webgated's user and group when not 0
  std::vector<std::string> wrap_;  // a command that runs webgated's command line
  pid_t pid_ = -1;
  uint16_t port_ = 0, tls_port_ = 0, metrics_port_ = 0;
};

bool IsPasscodePage(const Reply& r) {
  return r.status == 200 && r.body.find("name=\"passcode\"") != std::string::npos;
}
std::string ReturnUrlOf(const Reply& r) {
  std::smatch m;
  static const std::regex re("name=\"referrer\" value=\"([^\"]*)\"");
  return std::regex_search(r.body, m, re) ? m[1].str() : "<none>";
}

// An upstream on loopback that serves `count` requests, one per connection,
// each answered with the body `answer` makes of it.
class OneShotUpstream {
 public:
  using Answer = std::function<std::string(const http::request<http::string_body>&)>;
  OneShotUpstream(int count, Answer answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), thread_([this, count, answer] {
          for (int i = 0; i < count; ++i) {
            tcp::socket s(io_);
            acceptor_.accept(s);
            beast::flat_buffer b;
            http::request<http::string_body> req;
            http::read(s, b, req);
            http::response<http::string_body> res{http::status::ok, 11};
            res.body() = answer(req);
            res.prepare_payload();
            res.keep_alive(false);
            http::write(s, res);
          }
        }) {}
  ~OneShotUpstream() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A second webgated on the same root names the first on its standard error
// and goes on serving its own listeners.
TEST_F(WebgatedTest, ASecondInstanceOnOneRootSaysSo) {
  fs::create_directories(qv::paths::RunDir());  // the package's tmpfiles.d makes it
  Start();
  const std::string err = dir_ + "/second.err";
  pid_t second = fork();
  if (second == 0) {
    freopen((dir_ + "/second.out").c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    std::string program = Env("QV_BUILD_DIR") + "/bin/webgated";
    std::string config = dir_ + "/webgated.conf";
    std::string library = Env("QV_BUILD_DIR") + "/lib/libauthclient.so";
    execl(program.c_str(), program.c_str(), "--config", config.c_str(), "--client-library", library.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(second, 0);
  const std::string said = "another webgated (process " + std::to_string(pid_) + ") runs on this root";
  for (int i = 0; i < 300 && ReadFile(err).find(said) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(ReadFile(err).find(said), std::string::npos) << ReadFile(err);
  // The first is not told about anything.
  EXPECT_TRUE(IsPasscodePage(Get("/secure/s.txt"))) << "the first instance still serves";
  kill(second, SIGTERM);
  int status = 0;
  waitpid(second, &status, 0);
}

TEST_F(WebgatedTest, PathsAreJudgedAfterDecodingAndNormalizing) {
  Start();
  enum Outcome { kServed, kChallenged, kRefused };
  struct Case {
    const char* target;
    Outcome outcome;
  } cases[] = {
      {"/public/x.txt", kServed},
      {"/secure/s.txt", kChallenged},
      {"/public//x.txt", kServed},              // a run of slashes is one
      {"/public/..//secure/s.txt", kRefused},   // a dot element reads differently elsewhere
      {"/secure/../public/x.txt", kRefused},
      {"/a//b", kChallenged},                   // judged as /a/b
      {"/SECURE/s.txt", kChallenged},           // node names ignore case
      {"/secure%3F/../public/x.txt", kRefused}, // an escaped '?' is no end of the path
      {"/%73ecure/s.txt", kChallenged},
      {"/public/x%2Etxt", kServed},
      {"http://localhost/secure/s.txt", kChallenged},
      {"http://localhost/public/x.txt", kServed},
      {"secure/s.txt", kRefused},               // no leading slash: no node of the site
  };
  for (const Case& c : cases) {
    Reply r = Get(c.target);
    EXPECT_EQ(IsPasscodePage(r), c.outcome == kChallenged) << c.target << " -> " << r.status;
    EXPECT_EQ(r.body == "hello", c.outcome == kServed) << c.target << " -> " << r.status;
    EXPECT_EQ(r.status == 400, c.outcome == kRefused) << c.target << " -> " << r.status;
  }
}

TEST_F(WebgatedTest, TheExtensionIsNeverChallenged) {
  ASSERT_EQ(lantra::Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root/Lantra", 1), qv::mb::S_OK);
  ASSERT_EQ(lantra::Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root", 1), qv::mb::S_OK);
  Start();
  Reply r = Get(kExt);
  ASSERT_TRUE(IsPasscodePage(r));
  EXPECT_EQ(ReturnUrlOf(r), "/");
  EXPECT_NE(r.body.find("name=\"username\" value=\"\""), std::string::npos);
  EXPECT_NE(CookieOf(r, "KelHandle"), "");
}

TEST_F(WebgatedTest, AChallengedPostBecomesAGetWithTheRefererAsReturnUrl) {
  Start();
  Reply r = Post("/secure/s.txt", "a=1", {{"Referer", "/public/form.html"}});
  ASSERT_TRUE(IsPasscodePage(r)) << r.status;
  EXPECT_EQ(ReturnUrlOf(r), "/public/form.html");
  r = Post("/secure/s.txt?x=1", "a=1");
  ASSERT_TRUE(IsPasscodePage(r)) << r.status;
  EXPECT_EQ(ReturnUrlOf(r), "/secure/s.txt?x=1");
  // A return URL to another site is not followed.
  r = Post("/secure/s.txt", "a=1", {{"Referer", "http://evil.example/"}});
  EXPECT_EQ(ReturnUrlOf(r), "/");
}

TEST_F(WebgatedTest, RequireSecureIsNeverServedOnThePlainPort) {
  std::string cert = dir_ + "/c.pem", key = dir_ + "/k.pem";
  ASSERT_TRUE(MakeCertificate(cert, key));
  ASSERT_EQ(lantra::Lantra_SetBindings(kSite, {"127.0.0.1:0:"}, {"127.0.0.1:8443:"}), qv::mb::S_OK);
  Settings([](lantra::LANTRA_SETTINGS& s) { s.RequireSecure = 1; });
  Start("  listen_tls 127.0.0.1:0\n  certificate " + cert + "\n  key " + key + "\n");
  std::string cookie = MintCookie("alice", "");
  Reply plain = Get("/secure/s.txt", {{"Cookie", cookie}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.find("secret"), std::string::npos);
  EXPECT_NE(plain.body.find("https://localhost:"), std::string::npos);
  Reply secure = Fetch(tls_port_, Call{"GET", "/secure/s.txt", {{"Cookie", cookie}}, "", true});
  EXPECT_EQ(secure.status, 200);
  EXPECT_EQ(secure.body, "secret");
  Settings([](lantra::LANTRA_SETTINGS& s) { s.RedirectSecure = 1; });
  plain = Get("/secure/s.txt", {{"Cookie", cookie}});
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.Header("location").rfind("https://localhost:", 0), 0u);
}

TEST_F(WebgatedTest, AStaleCookieIsRefreshedAfterThirtySeconds) {
  Settings([](lantra::LANTRA_SETTINGS& s) {
    s.AbsoluteExpire = 0;
    s.ExpireAfter = 10;
  });
  Start();
  std::string cookie = MintCookie("alice", "");
  SetClock(29);
  Reply r = Get("/secure/s.txt", {{"Cookie", cookie}});
  EXPECT_EQ(r.body, "secret");
  EXPECT_FALSE(r.Has("set-cookie"));
  SetClock(31);
  r = Get("/secure/s.txt", {{"Cookie", cookie}});
  EXPECT_EQ(r.body, "secret");
  std::string fresh = CookieOf(r, "vexa-local");
  ASSERT_NE(fresh, "");
  // The new cookie counts from now: still good after the old one expired.
  SetClock(31 + 9 * 60);
  EXPECT_EQ(Get("/secure/s.txt", {{"Cookie", fresh}}).body, "secret");
  SetClock(31 + 11 * 60);
  EXPECT_TRUE(IsPasscodePage(Get("/secure/s.txt", {{"Cookie", cookie}})));
}

// Requests on one kept-alive connection.
class Connection {
 public:
  explicit Connection(uint16_t port) : stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  Reply Get(const std::string& target, const std::string& cookie) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "localhost");
    req.set(http::field::user_agent, kUserAgent);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    Reply r;
    r.status = static_cast<int>(res.result_int());
    r.body = res.body();
    return r;
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// Every answer, whatever produced it, carries one Date in the HTTP form.
TEST_F(WebgatedTest, EveryAnswerIsDated) {
  Start();
  const struct {
    const char* method;
    const char* target;
    int status;
  } kCases[] = {
      {"GET", "/public/x.txt", 200},  {"HEAD", "/public/x.txt", 200}, {"GET", "/nothing", 404},
      {"GET", "/public", 301},        {"GET", "/secure/s.txt", 200},  {"GET", "/secure/../public/x.txt", 400},
  };
  const std::regex date(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                        R"(\d{4} \d\d:\d\d:\d\d GMT)");
  for (const auto& c : kCases) {
    Reply r = Fetch(port_, Call{c.method, c.target, {}, "", false});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.headers.count("date"), 1u) << c.method << " " << c.target;
    EXPECT_TRUE(std::regex_match(r.Header("date"), date)) << r.Header("date");
    EXPECT_EQ(r.headers.count("server"), 1u) << c.method << " " << c.target;
  }
}

// Answers go out at once when the socket takes them; one it takes only in
// part (a client that stops reading) is finished the usual way, whole and
// in order.
TEST_F(WebgatedTest, AnswersTheSocketTakesInPartArriveWhole) {
  std::string big;
  for (int i = 0; i < 60000; ++i) big.push_back(static_cast<char>('a' + i % 23));
  std::ofstream(dir_ + "/www/public/big.txt") << big;
  Start();
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  struct timeval wait = {30, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // One request at a time, each after the last answer was sent, none read:
  // the socket's buffers fill and later answers are taken in part.
  constexpr int kRequests = 120;
  const std::string request = "GET /public/big.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int i = 0; i < kRequests; ++i) {
    asio::write(s, asio::buffer(request));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  beast::flat_buffer buffer;
  for (int i = 0; i < kRequests; ++i) {
    http::response<http::string_body> r;
    boost::system::error_code ec;
    http::read(s, buffer, r, ec);
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    ASSERT_EQ(r.result_int(), 200u) << i;
    ASSERT_TRUE(r.body() == big) << i;
  }
}

// The loops append to the access log without a lock: long lines written at
// once from both workers stay whole, and none is lost.
TEST_F(WebgatedTest, AccessLogLinesStayWholeWhenWorkersWriteAtOnce) {
  Start();
  constexpr int kThreads = 4, kEach = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::string referer(6000, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) Fetch(port_, Call{"GET", "/public/x.txt", {{"Referer", referer}}, "", false});
    });
  }
  for (auto& th : threads) th.join();
  Stop();
  std::istringstream log(ReadFile(dir_ + "/access.log"));
  std::map<char, int> whole;
  std::string line;
  while (std::getline(log, line)) {
    size_t at = line.find("\" 200 5 \"");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 200);
    ASSERT_EQ(line.rfind("127.0.0.1 - - [", 0), 0u) << line.substr(0, 200);
    std::string referer = line.substr(at + 9, 6000);
    char c = referer[0];
    EXPECT_EQ(referer, std::string(6000, c));
    EXPECT_EQ(line.substr(at + 9 + 6000, 3), "\" \"");
    ++whole[c];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(whole[static_cast<char>('a' + t)], kEach);
}

TEST_F(WebgatedTest, AValidatedConnectionSkipsChecksOnlyForTheSameCookie) {
  Start();
  std::string alice = MintCookie("alice", "");
  Connection c(port_);
  EXPECT_EQ(c.Get("/secure/s.txt", alice).body, "secret");
  // Within 30 seconds the same cookie is taken without a new check...
  SetClock(20);
  EXPECT_EQ(c.Get("/secure/deep/d.txt", alice).body, "deep");
  // ...but a logged-off browser or another cookie is judged afresh.
  EXPECT_TRUE(IsPasscodePage(c.Get("/secure/s.txt", "vexa-local=0")));
  EXPECT_TRUE(IsPasscodePage(c.Get("/secure/s.txt", "")));
  SetClock(0);
  EXPECT_EQ(c.Get("/secure/s.txt", MintCookie("bob", "")).body, "secret");
}

TEST_F(WebgatedTest, ALegacyCookieAloneIsAcceptedAndAnsweredWithANewDomainCookie) {
  Settings([](lantra::LANTRA_SETTINGS& s) {
    s.UseDomain = 1;
    s.CompatibleCookies = 1;
    std::snprintf(s.DomainName, sizeof s.DomainName, ".example.com");
  });
  Start();
  lantra::LANTRA_SETTINGS s;
  ASSERT_EQ(lantra::Lantra_LoadSettings(nullptr, kSite, &s), qv::mb::S_OK);
  char legacy[lantra::kV43EncodedSize];
  ASSERT_TRUE(lantra::LantraNewV43Cookie("alice", "n", "", "127.0.0.1", kUserAgent, 0x0100007f, 80, legacy, s));
  Reply r = Get("/secure/s.txt", {{"Host", "www.example.com"}, {"Cookie", std::string("lantra_dom2=") + legacy}});
  EXPECT_EQ(r.body, "secret");
  EXPECT_NE(CookieOf(r, "crumbtool"), "");
  EXPECT_NE(r.Header("set-cookie").find("domain=.example.com"), std::string::npos);
  // Without the domain test the legacy cookie means nothing.
  r = Get("/secure/s.txt", {{"Cookie", std::string("lantra_dom2=") + legacy}});
  EXPECT_TRUE(IsPasscodePage(r));
}

TEST_F(WebgatedTest, TheOperatingSystemUserMustOwnTheCookie) {
  Start("  trusted_proxy 127.0.0.1\n  remote_user_header X-Os-User\n");
  struct Case {
    const char* os_user;
    const char* cookie_user;
    int send_domain;
    int status;
  } cases[] = {
      {"DOM\\alice", "bob", 0, 403},
      {"DOM\\alice", "OTHER\\alice", 0, 200},
      {"DOM\\alice", "OTHER\\alice", 1, 403},
      {"DOM\\alice", "dom/ALICE", 1, 200},
      {"", "bob", 1, 200},
  };
  for (const Case& c : cases) {
    Settings([&](lantra::LANTRA_SETTINGS& s) { s.SendDomain = c.send_domain; });
    std::vector<std::pair<std::string, std::string>> h = {{"Cookie", MintCookie(c.cookie_user, "")}};
    if (*c.os_user) h.emplace_back("X-Os-User", c.os_user);
    Reply r = Get("/secure/s.txt", h);
    EXPECT_EQ(r.status, c.status) << c.os_user << " / " << c.cookie_user << " " << c.send_domain;
    if (c.status == 403) {
      EXPECT_NE(r.body.find("alice"), std::string::npos);
    }
  }
}

TEST_F(WebgatedTest, GroupSecurityReadsTheCookieShellAgainstTheFilesGroup) {
  struct group* g = getgrgid(getegid());
  ASSERT_NE(g, nullptr);
  std::string mine = g->gr_name;
  std::string file = dir_ + "/www/secure/s.txt";
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  Settings([](lantra::LANTRA_SETTINGS& s) { s.GroupSecurity = 1; });
  Start();
  struct Case {
    std::string shell;
    int status;
  } cases[] = {
      {"Readers, " + mine + " ", 200},  // names are trimmed
      {"Readers, Editors", 403},
      {"OTHERPC\\" + mine, 403},  // a group of another machine is skipped
      {"", 403},
  };
  for (const Case& c : cases) {
    Reply r = Get("/secure/s.txt", {{"Cookie", MintCookie("alice", c.shell)}});
    EXPECT_EQ(r.status, c.status) << c.shell;
  }
  ASSERT_EQ(chmod(file.c_str(), 0604), 0);
  EXPECT_EQ(Get("/secure/s.txt", {{"Cookie", MintCookie("alice", mine)}}).status, 403);
}

TEST_F(WebgatedTest, AnotherPathToTheSameFileIsNotServed) {
  fs::create_symlink(dir_ + "/www/secure", dir_ + "/www/public/link");
  fs::create_symlink(dir_ + "/www/secure/s.txt", dir_ + "/www/public/s.txt");
  Start();
  EXPECT_EQ(Get("/public/link/s.txt").status, 404);
  EXPECT_EQ(Get("/public/s.txt").status, 404);
  EXPECT_EQ(Get("/public/x.txt").status, 200);
}

// Files open in one step when their path has no link; a link that appears
// later in any element, a link as the index page, or a named pipe (which
// would block an open for reading) is still never served.
TEST_F(WebgatedTest, APathThatGainsALinkIsNoLongerServed) {
  const std::string www = dir_ + "/www";
  std::ofstream(www + "/public/index.html") << "<p>public</p>";
  ASSERT_EQ(mkfifo((www + "/public/pipe").c_str(), 0644), 0);
  Start();
  EXPECT_EQ(Get("/public/x.txt").body, "hello");
  EXPECT_EQ(Get("/public/").body, "<p>public</p>");
  EXPECT_EQ(Get("/public/pipe").status, 404);
  // Each element in turn is set aside and replaced by a link (to what was
  // set aside, or to a protected file), then put back.
  struct Case {
    const char* what;
    std::string element, link_to;
    const char* target;
  } cases[] = {
      {"a directory became a link", www + "/public", www + "/public.real", "/public/x.txt"},
      {"the file became a link", www + "/public/x.txt", www + "/secure/s.txt", "/public/x.txt"},
      {"the index page became a link", www + "/public/index.html", www + "/secure/s.txt", "/public/"},
  };
  for (const Case& c : cases) {
    fs::rename(c.element, c.element + ".real");
    fs::create_symlink(c.link_to, c.element);
    EXPECT_EQ(Get(c.target).status, 404) << c.what;
    fs::remove(c.element);
    fs::rename(c.element + ".real", c.element);
    EXPECT_EQ(Get(c.target).status, 200) << c.what;
  }
}

TEST_F(WebgatedTest, StaticFilesHaveTypesRangesAndConditions) {
  Start();
  Reply r = Get("/public/x.txt");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  std::string etag = r.Header("etag"), modified = r.Header("last-modified");
  EXPECT_EQ(Get("/public/x.txt", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(Get("/public/x.txt", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(Get("/public/x.txt", {{"If-None-Match", "\"other\""}}).status, 200);
  r = Get("/public/x.txt", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "ell");
  EXPECT_EQ(r.Header("content-range"), "bytes 1-3/5");
  EXPECT_EQ(Get("/public/x.txt", {{"Range", "bytes=-2"}}).body, "lo");
  EXPECT_EQ(Get("/public/x.txt", {{"Range", "bytes=9-"}}).status, 416);
  EXPECT_EQ(Get("/").body, "<p>home</p>");
  EXPECT_EQ(Get("/public").status, 301);
  EXPECT_EQ(Get("/nothing").status, 404);
  Reply head = Fetch(port_, Call{"HEAD", "/public/x.txt", {}, "", false});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "5");
}

TEST_F(WebgatedTest, PasscodePagesAndTheirAnswers) {
  Start("  trusted_proxy 127.0.0.1\n  remote_user_header X-Os-User\n");
  // REMOTE_USER gives the read-only page, without the domain.
  Reply r = Get(kExt, {{"X-Os-User", "DOM\\alice"}});
  EXPECT_NE(r.body.find("readonly"), std::string::npos);
  EXPECT_NE(r.body.find("value=\"alice\""), std::string::npos);
  Settings([](lantra::LANTRA_SETTINGS& s) { s.SendDomain = 1; });
  r = Get(kExt, {{"X-Os-User", "DOM\\alice"}});
  EXPECT_NE(r.body.find("value=\"DOM\\alice\""), std::string::npos);
  // A form without its return URL.
  EXPECT_EQ(Post(kExt, "username=alice&passcode=1").status, 400);
  EXPECT_EQ(Post(std::string(kExt) + "?Logoff", "referrer=/").status, 400);
  EXPECT_EQ(Post(std::string(kExt) + "?DomainAuth?data=x", "").status, 400);
  // A missing passcode asks again.
  r = Post(kExt, Form({{"username", "alice"}, {"referrer", "/"}}));
  EXPECT_TRUE(IsPasscodePage(r));
  EXPECT_NE(r.body.find("Enter your user name and passcode."), std::string::npos);
}

TEST_F(WebgatedTest, ThreeWrongPasscodesThenANewHandle) {
  PutUser("alice", "1234");
  Start();
  std::string handle = CookieOf(Get(kExt), "KelHandle");
  std::string first = handle;
  for (int i = 0; i < 3; ++i) {
    Reply r = Post(kExt, Form({{"username", "alice"}, {"passcode", "99990000"}, {"referrer", "/"}}),
                   {{"Cookie", handle}});
    EXPECT_NE(r.body.find("Access denied"), std::string::npos);
    handle = CookieOf(r, "KelHandle");
    if (i < 2) {
      EXPECT_EQ(handle, first);
    }
  }
  EXPECT_EQ(handle, "KelHandle=0");
  PutUser("alice", "1234");
  Reply r = Post(kExt, Form({{"username", "alice"}, {"passcode", "99990000"}, {"referrer", "/"}}),
                 {{"Cookie", handle}});
  std::string fresh = CookieOf(r, "KelHandle");
  EXPECT_NE(fresh, "KelHandle=0");
  EXPECT_NE(fresh, first);
  // And the right passcode signs in, with the cookie and the way back.
  std::string cookie = SignIn("alice", "1234" + Code());
  ASSERT_NE(cookie, "");
  EXPECT_EQ(Get("/secure/s.txt", {{"Cookie", cookie}}).body, "secret");
}

// Guesses from one browser address ban that user there: the right passcode
// then gets the wrong passcode's page, until the ban is lifted.
TEST_F(WebgatedTest, GuessesFromOneAddressAreBanned) {
  kel::test::PutSettings(kel::StoreSettings{.next_after = 100, .disable_after = 100, .window = 1, .far_window = 10});
  PutUser("alice", "1234");
  Start();
  std::string handle = CookieOf(Get(kExt), "KelHandle");
  for (int i = 0; i < 6; ++i) {
    const std::string passcode = i < 5 ? "99990000" : "1234" + Code();
    Reply r = Post(kExt, Form({{"username", "alice"}, {"passcode", passcode}, {"referrer", "/"}}),
                   {{"Cookie", handle}});
    EXPECT_NE(r.body.find("Access denied"), std::string::npos) << i;
    handle = CookieOf(r, "KelHandle");
  }
  std::vector<kel::RegulationRow> lifted;
  ASSERT_EQ(kel::RegulationUnban(kel::StoreDir(), "alice", kel::test::kTime, &lifted, nullptr), kel::StoreResult::kOk);
  ASSERT_EQ(lifted.size(), 1u);
  EXPECT_EQ(lifted[0].address, "127.0.0.1");
  EXPECT_NE(SignIn("alice", "1234" + Code()), "");
}

TEST_F(WebgatedTest, NewPinChecksAndTheSystemPinPage) {
  kel::PinRules alnum{4, 6, 2, true};
  PutUser("carol", "", true, alnum);
  Start();
  std::string handle = CookieOf(Get(kExt), "KelHandle");
  Reply r = Post(kExt, Form({{"username", "carol"}, {"passcode", Code()}, {"referrer", "/secure/s.txt"}}),
                 {{"Cookie", handle}});
  ASSERT_NE(r.body.find("name=\"newpin\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Your PIN must be 4 to 6 letters or digits."), std::string::npos);
  auto pin = [&](const std::string& p, const std::string& copy) {
    return Post(kExt,
                Form({{"username", "carol"}, {"newpin", p}, {"nextprn", copy}, {"pintype", "2"},
                      {"referrer", "/secure/s.txt"}}),
                {{"Cookie", handle}});
  };
  r = pin("Ab12", "Ab13");
  // Message 6, then the rule text.
  size_t msg6 = r.body.find("The two PINs you typed are not the same.");
  ASSERT_NE(msg6, std::string::npos);
  EXPECT_EQ(r.body.find("Your PIN must be 4 to 6 letters or digits.", msg6), msg6 + 41);  // one blank between
  EXPECT_NE(pin("Ab", "Ab").body.find("does not have the right length"), std::string::npos);
  EXPECT_NE(pin("Ab-1", "Ab-1").body.find("a character that is not allowed"), std::string::npos);
  r = pin("AbC9", "AbC9");
  EXPECT_NE(r.body.find("Your new PIN is set."), std::string::npos) << r.body;
  // The server took the lower-case PIN.
  std::string cookie = SignIn("carol", "abc9" + Code(1));
  EXPECT_NE(cookie, "");

  // The system PIN: shown on a page that goes back after 10 seconds.
  kel::PinRules system{4, 8, 0, false};
  PutUser("dave", "", true, system);
  handle = CookieOf(Get(kExt), "KelHandle");
  r = Post(kExt, Form({{"username", "dave"}, {"passcode", Code()}, {"referrer", "/secure/s.txt"}}),
           {{"Cookie", handle}});
  ASSERT_NE(r.body.find("name=\"pintype\" value=\"1\""), std::string::npos) << r.body;
  r = Post(kExt, Form({{"username", "dave"}, {"pintype", "1"}, {"referrer", "/secure/s.txt"}}), {{"Cookie", handle}});
  EXPECT_EQ(r.Header("refresh"), "10; URL=/secure/s.txt");
  EXPECT_EQ(r.status, 200);
}

TEST_F(WebgatedTest, ANextTokencodeWithoutItsHandleStartsAgain) {
  PutUser("erin", "1234");
  Start();
  std::string handle = CookieOf(Get(kExt), "KelHandle");
  // A next tokencode for a handle that is not waiting for one.
  Reply r = Post(kExt, Form({{"username", "erin"}, {"nextprn", "000000"}, {"referrer", "/"}}), {{"Cookie", handle}});
  EXPECT_TRUE(IsPasscodePage(r));
  EXPECT_NE(r.body.find("Your sign-in session has ended."), std::string::npos) << r.body;
}

// Whoever holds a sign-in handle signs in only as the user it checked: a
// form step naming another user is refused, with its event, and never
// answered with a cookie.
TEST_F(WebgatedTest, EveryFormStepSignsInOnlyTheUserItsHandleChecked) {
  PutUser("bob", "1234");
  PutUser("alice", "5678");
  PutUser("carol", "", true, kel::PinRules{4, 6, 2, true});
  PutUser("dave", "", true, kel::PinRules{4, 8, 0, false});
  Start();
  auto step = [&](const std::string& handle, std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("referrer", "/secure/s.txt");
    return Post(kExt, Form(fields), {{"Cookie", handle}});
  };
  auto open = [&](const std::string& user, const std::string& passcode, const char* field) {
    std::string handle = CookieOf(Get(kExt), "KelHandle");
    Reply r = step(handle, {{"username", user}, {"passcode", passcode}});
    EXPECT_NE(r.body.find(field), std::string::npos) << user << ": " << r.body;
    return handle;
  };
  auto refused = [&](const Reply& r, const char* message) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(CookieOf(r, "vexa-local"), "");
    EXPECT_FALSE(r.Has("refresh"));
    EXPECT_NE(r.body.find(message), std::string::npos) << r.body;
  };

  // bob's code out of step: his handle waits for his next tokencode.
  std::string bob = open("bob", "1234" + Code(5), "name=\"nextprn\"");
  refused(step(bob, {{"username", "alice"}, {"nextprn", Code(6)}}), "The next tokencode was refused.");
  EXPECT_NE(Events().find("alice (on the sign-in of bob)"), std::string::npos);
  // The passcode step judges the name it is given.
  bob = open("bob", "1234" + Code(8), "name=\"nextprn\"");
  refused(step(bob, {{"username", "alice"}, {"passcode", "1234" + Code(9)}}), "Access denied");

  std::string carol = open("carol", Code(), "name=\"newpin\"");
  refused(step(carol, {{"username", "alice"}, {"newpin", "Ab12"}, {"nextprn", "Ab12"}, {"pintype", "2"}}),
          "The new PIN was refused.");
  EXPECT_TRUE(kel::test::GetUser("carol").new_pin);
  std::string dave = open("dave", Code(), "name=\"pintype\" value=\"1\"");
  refused(step(dave, {{"username", "alice"}, {"pintype", "1"}}), "The new PIN was refused.");
  EXPECT_TRUE(kel::test::GetUser("dave").new_pin);
  EXPECT_NE(Events().find("alice (on the sign-in of dave)"), std::string::npos);

  // The user the handle checked signs in.
  bob = open("bob", "1234" + Code(10), "name=\"nextprn\"");
  Reply r = step(bob, {{"username", "bob"}, {"nextprn", Code(11)}});
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(CookieOf(r, "vexa-local").rfind("vexa-local=bob%00", 0), 0u) << CookieOf(r, "vexa-local");
}

// A name no cookie can hold is refused before its passcode is checked.
TEST_F(WebgatedTest, AUserNameTooLongForACookieIsRefusedFirst) {
  const std::string name(40, 'n');
  PutUser(name, "1234");
  Start();
  std::string handle = CookieOf(Get(kExt), "KelHandle");
  Reply r = Post(kExt, Form({{"username", name}, {"passcode", "1234" + Code()}, {"referrer", "/"}}),
                 {{"Cookie", handle}});
  EXPECT_TRUE(IsPasscodePage(r));
  EXPECT_EQ(CookieOf(r, "vexa-local"), "");
  EXPECT_NE(r.body.find("The user name is too long"), std::string::npos) << r.body;
  EXPECT_NE(Events().find(name), std::string::npos);
  EXPECT_EQ(kel::test::GetUser(name).last, -1);  // the passcode was not spent
}

// A cookie stamped beyond the clock skew ahead of the time base would never
// expire: it is refused. Within the skew (another host's clock) it passes.
TEST_F(WebgatedTest, ACookieStampedAheadOfTheClockSkewIsRefused) {
  Start();
  lantra::SetLocalClockForTesting(AheadClock);
  struct Case {
    int64_t ahead;
    bool served;
  } cases[] = {{lantra::kClockSkew + 60, false}, {100 * 86400, false}, {lantra::kClockSkew - 60, true}};
  for (const Case& c : cases) {
    g_ahead = c.ahead;
    std::string cookie = MintCookie("alice", "");
    Reply r = Get("/secure/s.txt", {{"Cookie", cookie}});
    EXPECT_EQ(r.body == "secret", c.served) << c.ahead;
    EXPECT_EQ(IsPasscodePage(r), !c.served) << c.ahead;
  }
  g_ahead = 0;
  lantra::SetLocalClockForTesting(FixedLocalClock);
}

// Cookies that fail their integrity check name whatever user their sender
// chose: each is refused, and the log gets only a few of them a minute.
TEST_F(WebgatedTest, ForgedCookiesAreRefusedAndTheirEventsThrottled) {
  Start();
  lantra::LANTRA_SETTINGS s;
  ASSERT_EQ(lantra::Lantra_LoadSettings(nullptr, kSite, &s), qv::mb::S_OK);
  lantra::RebuildPads(&s);
  for (int i = 0; i < 3 * lantra::kIntegrityEventsPerMinute; ++i) {
    const std::string user = "forged" + std::to_string(i);
    std::vector<char> out(lantra::V44CookieBufferSize(0));
    // Signed for another client address: the signature fails here.
    ASSERT_TRUE(lantra::LantraNewV44Cookie(user.c_str(), "nonce", "", "192.0.2.7", kUserAgent, nullptr, 0, out.data(), s));
    Reply r = Get("/secure/s.txt", {{"Cookie", std::string("vexa-local=") + out.data()}});
    EXPECT_TRUE(IsPasscodePage(r)) << user;
  }
  size_t logged = 0;
  for (size_t at = Events().find("0x80001B7F"); at != std::string::npos; at = Events().find("0x80001B7F", at + 1))
    ++logged;
  EXPECT_GE(logged, 1u);
  // The count restarts each minute: two windows at most.
  EXPECT_LE(logged, 2u * lantra::kIntegrityEventsPerMinute);
}

// A hand-off token is exactly its signed bytes: anything appended is
// refused, so no other spelling of a used token passes the replay cache.
TEST_F(WebgatedTest, AHandOffTokenIsTakenOnlyAsItsSignedBytes) {
  Start();
  const std::string url = std::string(kExt) + "?DomainAuth?data=" + MintToken("alice");
  std::string ok = ReadFile(Env("QV_SOURCE_DIR") + "/packaging/web/ok.jpg");
  struct Case {
    std::string suffix;
    bool taken;
  } cases[] = {{"%00", false}, {"X", false}, {"+X", false}, {"", true}, {"", false}, {"%00", false}};
  for (const Case& c : cases) {
    Reply r = Get(url + c.suffix);
    EXPECT_EQ(r.Header("content-type"), "image/jpeg");
    EXPECT_EQ(r.body == ok, c.taken) << "'" << c.suffix << "'";
    EXPECT_EQ(CookieOf(r, "vexa-local") != "", c.taken) << "'" << c.suffix << "'";
  }
}

// Without ok.jpg and denied.jpg in any template directory the hand-off
// answers with the images built into the agent.
TEST_F(WebgatedTest, TheHandOffHasBuiltInImages) {
  const std::string empty = dir_ + "/no-images";
  fs::create_directories(empty);
  {
    qv::mb::Key global;
    ASSERT_EQ(qv::mb::OpenKeyRetry(lantra::kGlobalKey, qv::mb::METADATA_PERMISSION_READ | qv::mb::METADATA_PERMISSION_WRITE,
                                   &global),
              qv::mb::S_OK);
    ASSERT_EQ(global.SetString("", lantra::MD_TEMPLATES_PATH, empty), qv::mb::S_OK);
  }
  Settings([&](lantra::LANTRA_SETTINGS& s) { std::snprintf(s.TemplatesPath, sizeof s.TemplatesPath, "%s", empty.c_str()); });
  setenv("TAVRIK_WEB_DIR", empty.c_str(), 1);
  Start();
  const std::string source = Env("QV_SOURCE_DIR") + "/packaging/web/";
  struct Case {
    std::string token;
    const char* image;
  } cases[] = {{MintToken("alice"), "ok.jpg"}, {"junk", "denied.jpg"}};
  for (const Case& c : cases) {
    Reply r = Get(std::string(kExt) + "?DomainAuth?data=" + c.token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "image/jpeg");
    EXPECT_EQ(r.body, ReadFile(source + c.image)) << c.image;
  }
}

// Saving the settings rewrites the host list while requests with absolute
// return URLs read it.
TEST_F(WebgatedTest, ReturnUrlHostsAreReadWhileTheSettingsAreSaved) {
  Start();
  ASSERT_TRUE(IsPasscodePage(Get(kExt)));  // the site's record is loaded
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; i < 100 && !done; ++i) {
      lantra::LANTRA_SETTINGS s;
      if (lantra::Lantra_LoadSettings(nullptr, kSite, &s) != qv::mb::S_OK) continue;
      s.DomainHosts.clear();
      for (int h = 0; h < i % 7; ++h) s.DomainHosts.push_back("http://host" + std::to_string(h) + ".example.com");
      EXPECT_EQ(lantra::Lantra_SaveSettings(nullptr, kSite, &s), qv::mb::S_OK);
    }
    done = true;
  });
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < 100 && !done; ++i) {
        Reply r = Get(std::string(kExt) + "?referrer=" + UrlEncode("http://host3.example.com/x"));
        EXPECT_TRUE(IsPasscodePage(r)) << r.status << " " << r.body.substr(0, 200);
        std::string back = ReturnUrlOf(r);
        EXPECT_TRUE(back == "/" || back == "http://host3.example.com/x") << back;
      }
    });
  }
  for (auto& t : askers) t.join();
  done = true;
  saver.join();
  EXPECT_EQ(Get("/public/x.txt").body, "hello");
}

// Paths the store cannot name as keys ('[', ']') are judged by the node
// that holds them, not challenged as a failed read. A trailing "/." never
// reaches the look-up here: the door refuses dot elements first.
TEST_F(WebgatedTest, PathsTheStoreCannotNameAreJudgedByTheirParent) {
  std::ofstream(dir_ + "/www/public/a[1].txt") << "bracket";
  std::ofstream(dir_ + "/www/secure/b[1].txt") << "closed";
  Start();
  enum Verdict { kServed, kChallenged, kRefused };
  struct Case {
    const char* target;
    Verdict verdict;
  } cases[] = {
      {"/public/a[1].txt", kServed},     {"/public/a%5B1%5D.txt", kServed},     {"/public/.", kRefused},
      {"/public/[x]/.", kRefused},       {"/secure/b[1].txt", kChallenged},     {"/secure/b%5B1%5D.txt", kChallenged},
      {"/secure/.", kRefused},           {"/secure/[x]/.", kRefused},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.target);
    EXPECT_EQ(IsPasscodePage(r), c.verdict == kChallenged) << c.target << " -> " << r.status;
    if (c.verdict == kRefused) {
      EXPECT_EQ(r.status, 400) << c.target;
    } else if (c.verdict == kServed) {
      EXPECT_EQ(r.status, 200) << c.target;
    }
  }
  EXPECT_EQ(Get("/public/a[1].txt").body, "bracket");
}

// A TLS listener on an IPv6 address is a secure binding like any other:
// written bracketed, its port found, so RequireSecure holds on plain HTTP.
TEST_F(WebgatedTest, RequireSecureHoldsWithAnIpv6TlsListener) {
  std::string cert = dir_ + "/c.pem", key = dir_ + "/k.pem";
  ASSERT_TRUE(MakeCertificate(cert, key));
  Settings([](lantra::LANTRA_SETTINGS& s) { s.RequireSecure = 1; });
  Start("  listen_tls [::1]:0\n  certificate " + cert + "\n  key " + key + "\n");
  std::vector<std::string> secure;
  ASSERT_EQ(lantra::Lantra_GetSecureBindings(nullptr, kSite, &secure), qv::mb::S_OK);
  ASSERT_EQ(secure.size(), 1u);
  EXPECT_EQ(secure[0].rfind("[::1]:", 0), 0u) << secure[0];
  Reply plain = Get("/secure/s.txt", {{"Cookie", MintCookie("alice", "")}});
  EXPECT_EQ(plain.body.find("secret"), std::string::npos);
  EXPECT_NE(plain.body.find("https://localhost:"), std::string::npos) << plain.body;
}

// The store directory belongs to webgated's service user: a site secret root
// saved there (0640 for the service group) is read by webgated, which starts
// and leaves root's file as it is.
constexpr uid_t kService = 65534;

// The store directory and the service's own directories handed to
// webgated's service user, as the package and systemd make them.
void HandStoreToService(const std::string& srv) {
  for (std::string d = qv::paths::Root(); d.size() > 1; d = d.substr(0, d.rfind('/'))) {
    struct stat st {};
    if (stat(d.c_str(), &st) == 0 && (st.st_mode & 0005) != 0005) {
      ASSERT_EQ(chmod(d.c_str(), st.st_mode | 0755), 0);
    }
  }
  ASSERT_EQ(chown((qv::paths::EtcDir() + "/metabase").c_str(), kService, kService), 0);
  ASSERT_EQ(chown(srv.c_str(), kService, kService), 0);
  for (const std::string& d : {qv::paths::RunDir(), qv::paths::LogDir()}) {
    fs::create_directories(d);
    ASSERT_EQ(chown(d.c_str(), kService, kService), 0);
  }
}

TEST_F(WebgatedTest, WebgatedStartsAndReadsASecretRootSaved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string store = qv::paths::EtcDir() + "/metabase";
  HandStoreToService(dir_);
  // Root saves a new secret: 0640 for the store directory's group.
  Settings([](lantra::LANTRA_SETTINGS& s) { s.secret[1] ^= 0x5a; });
  struct stat before {};
  ASSERT_EQ(stat((store + "/secret.mb").c_str(), &before), 0);
  ASSERT_EQ(before.st_uid, 0u);
  ASSERT_EQ(before.st_mode & 0777, 0640u);
  run_as_ = kService;
  Start();
  run_as_ = 0;
  // Its cookies are checked with the secret root saved.
  EXPECT_EQ(Get("/secure/s.txt", {{"Cookie", MintCookie("alice", "")}}).body, "secret")
      << ReadFile(dir_ + "/webgated.log");
  struct stat after {};
  ASSERT_EQ(stat((store + "/secret.mb").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
}

// A site without a saved secret (a store from before secrets were saved) is
// refused by webgated running as its own user, which cannot save one, and
// logged; `webgated --set-up-sites` as root saves it, and from then on the
// site's cookies outlive webgated's restarts.
TEST_F(WebgatedTest, ASiteWithoutASavedSecretIsRefusedUntilRootSetsItUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  HandStoreToService(dir_);
  {
    qv::mb::Key k;
    ASSERT_EQ(qv::mb::OpenKey(std::string(kSite) + "/Lantra",
                              qv::mb::METADATA_PERMISSION_READ | qv::mb::METADATA_PERMISSION_WRITE, 100, &k),
              qv::mb::S_OK);
    ASSERT_EQ(k.DeleteData("", lantra::MD_DOMAIN_DATA, qv::mb::BINARY_METADATA), qv::mb::S_OK);
  }
  run_as_ = kService;
  Start();
  EXPECT_EQ(Get("/secure/s.txt").status, 500);
  EXPECT_NE(Events().find("0xC0001B88"), std::string::npos) << Events();
  Stop();

  const std::string setup = Env("QV_BUILD_DIR") + "/bin/webgated --set-up-sites --config " + dir_ +
                            "/webgated.conf >" + dir_ + "/setup.out 2>&1";
  ASSERT_EQ(std::system(setup.c_str()), 0) << ReadFile(dir_ + "/setup.out");
  EXPECT_NE(ReadFile(dir_ + "/setup.out").find("site 1: cookie secret saved"), std::string::npos)
      << ReadFile(dir_ + "/setup.out");
  struct stat st {};
  ASSERT_EQ(stat((qv::paths::EtcDir() + "/metabase/secret.mb").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string cookie = MintCookie("alice", "");
  Start();
  EXPECT_EQ(Get("/secure/s.txt", {{"Cookie", cookie}}).body, "secret") << ReadFile(dir_ + "/webgated.log");
  Stop();
  Start();
  EXPECT_EQ(Get("/secure/s.txt", {{"Cookie", cookie}}).body, "secret") << ReadFile(dir_ + "/webgated.log");
  run_as_ = 0;
}

// A gateway reads X_Remote_User, x-remote-user and X-REMOTE_USER as one
// variable: no spelling of an identity header from a client reaches the
// upstream, whether the door's own or the configured remote_user_header.
// Framing a peer could read otherwise ends the connection unanswered, and
// no request hides in a body; heads of every size, one after another on
// one connection, are each read whole.
TEST_F(WebgatedTest, AHeadIsReadOneWayOnly) {
  Start();
  const std::string next = "GET /public/x.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
  auto fields = [](char fill) {
    std::string head;
    for (int i = 0; i < 60; ++i) head += "X-" + std::to_string(i) + ": " + std::string(200, fill) + "\r\n";
    return head;
  };
  const struct {
    const char* what;
    std::string bytes;
    std::vector<int> statuses;
  } cases[] = {
      {"two lengths", "POST /public/x.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: 41\r\n\r\nabcde" + next, {}},
      {"the same length twice", "POST /public/x.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde" + next, {405, 200}},
      {"a length and chunks", "POST /public/x.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, {}},
      {"chunks and a length", "POST /public/x.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + next, {}},
      {"a folded line", "GET /public/x.txt HTTP/1.1\r\nHost: localhost\r\nX-A: a\r\n b\r\n\r\n" + next, {200, 200}},
      {"a head over 16 KiB", "GET /public/x.txt HTTP/1.1\r\nHost: localhost\r\nX-A: " + std::string(17000, 'a') + "\r\n\r\n" + next, {431}},
      {"large, small, large", "GET /public/x.txt HTTP/1.1\r\nHost: localhost\r\n" + fields('v') + "\r\n" + next +
                                  "GET /public/x.txt HTTP/1.1\r\nHost: localhost\r\n" + fields('w') + "\r\n",
       {200, 200, 200}},
      {"three plain heads in one write", next + next + next, {200, 200, 200}},
      {"a plain head, then bare line feeds", next + "GET /public/x.txt HTTP/1.1\nHost: localhost\n\n" + next, {200}},
      {"a POST without a body between plain heads", next + "POST /public/x.txt HTTP/1.1\r\nHost: localhost\r\n\r\n" + next,
       {200, 405, 200}},
  };
  for (const auto& c : cases) EXPECT_EQ(RawStatuses(port_, c.bytes), c.statuses) << c.what;
}

TEST_F(WebgatedTest, NoSpellingOfAnIdentityHeaderReachesTheUpstream) {
  const std::vector<std::string> spellings = {"X-Remote-User", "X_Remote_User", "x_remote-USER", "X-Os-User",
                                              "X_OS_USER",     "x-os_user"};
  // An upstream that answers with every header it was given that a gateway
  // would read as one of the two names.
  OneShotUpstream upstream(2, [](const http::request<http::string_body>& req) {
    std::string seen;
    for (const auto& f : req) {
      std::string n(f.name_string());
      for (char& c : n) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == "x-remote-user" || n == "x-os-user") seen += n + "=" + std::string(f.value()) + ";";
    }
    return seen;
  });
  Start("  upstream 127.0.0.1:" + std::to_string(upstream.port()) + "\n  remote_user_header X-Os-User\n");
  std::vector<std::pair<std::string, std::string>> forged;
  for (const std::string& name : spellings) forged.emplace_back(name, "mallory");
  EXPECT_EQ(Get("/public/app", forged).body, "");
  forged.emplace_back("Cookie", MintCookie("alice", ""));
  EXPECT_EQ(Get("/secure/app", forged).body, "x-remote-user=alice;");
}

// An administrator's choice to disable the agent on a site holds across
// starts; a site nobody chose for is enabled at the first start.
TEST_F(WebgatedTest, TheAgentsStatusOnASiteIsHonouredAndKept) {
  {
    qv::mb::Key site;
    ASSERT_EQ(qv::mb::OpenKeyRetry(kSite, qv::mb::METADATA_PERMISSION_READ | qv::mb::METADATA_PERMISSION_WRITE, &site),
              qv::mb::S_OK);
    for (const char* key : {"Filters", "Root/Lantra"}) ASSERT_EQ(site.DeleteKey(key), qv::mb::S_OK) << key;
  }
  uint32_t status = 0;
  ASSERT_EQ(lantra::Lantra_GetStatus(nullptr, kSite, &status), qv::mb::S_OK);
  ASSERT_EQ(status, 1u);
  Start();
  EXPECT_TRUE(IsPasscodePage(Get("/secure/s.txt")));
  ASSERT_EQ(lantra::Lantra_GetStatus(nullptr, kSite, &status), qv::mb::S_OK);
  EXPECT_EQ(status, 3u);
  Stop();
  ASSERT_EQ(lantra::Lantra_SetStatus(nullptr, kSite, 1), qv::mb::S_OK);
  Start();
  ASSERT_EQ(lantra::Lantra_GetStatus(nullptr, kSite, &status), qv::mb::S_OK);
  EXPECT_EQ(status, 1u);
  // Served as by a web server without the agent.
  EXPECT_EQ(Get("/secure/s.txt").body, "secret");
  EXPECT_EQ(Get(kExt).status, 404);
}

TEST_F(WebgatedTest, LogoffAndTheHandOffBetweenHosts) {
  PutUser("alice", "1234");
  Settings([](lantra::LANTRA_SETTINGS& s) {
    s.MultipleDomains = 1;
    s.DomainHosts = {"http://one.example.com", "http://two.example.com"};
  });
  Start();
  std::string handle = CookieOf(Get(kExt), "KelHandle");
  Reply r = Post(kExt, Form({{"username", "alice"}, {"passcode", "1234" + Code()}, {"referrer", "/secure/s.txt"}}),
                 {{"Cookie", handle}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.Has("location"));
  std::regex line("<p>http://(one|two)\\.example\\.com <img src=\"([^\"]*)\"");
  std::vector<std::string> urls;
  for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), line); it != std::sregex_iterator(); ++it) {
    urls.push_back((*it)[2].str());
  }
  ASSERT_EQ(urls.size(), 2u) << r.body;
  std::string target = urls[0].substr(urls[0].find(kExt));
  for (std::string* t : {&target}) {
    size_t amp;
    while ((amp = t->find("&amp;")) != std::string::npos) t->replace(amp, 5, "&");
  }
  std::string ok = ReadFile(Env("QV_SOURCE_DIR") + "/packaging/web/ok.jpg");
  std::string denied = ReadFile(Env("QV_SOURCE_DIR") + "/packaging/web/denied.jpg");
  Reply taken = Get(target);
  EXPECT_EQ(taken.Header("content-type"), "image/jpeg");
  EXPECT_EQ(taken.body, ok);
  std::string cookie = CookieOf(taken, "vexa-local");
  EXPECT_NE(cookie, "");
  Reply replay = Get(target);
  EXPECT_EQ(replay.body, denied);
  EXPECT_FALSE(replay.Has("set-cookie"));
  // A second token, used only after its lifetime.
  std::string second = urls[1].substr(urls[1].find(kExt));
  SetClock(181);
  Reply late = Get(second);
  EXPECT_EQ(late.body, denied);
  EXPECT_FALSE(late.Has("set-cookie"));
  SetClock(0);
  // Log-off clears the cookie and confirms it on the sign-in page, which
  // leads back to the referrer.
  r = Get(std::string(kExt) + "?Logoff?referrer=/secure/s.txt", {{"Cookie", cookie}});
  EXPECT_TRUE(IsPasscodePage(r));
  EXPECT_FALSE(r.Has("location"));
  EXPECT_NE(r.body.find("class=\"msg done\" role=\"alert\">You are signed out.</p>"), std::string::npos) << r.body;
  EXPECT_EQ(ReturnUrlOf(r), "/secure/s.txt");
  EXPECT_EQ(CookieOf(r, "vexa-local"), "vexa-local=0");
  // An outside referrer is not followed.
  EXPECT_EQ(ReturnUrlOf(Get(std::string(kExt) + "?Logoff?referrer=http://evil.example/")), "/");
  EXPECT_TRUE(IsPasscodePage(Get("/secure/s.txt", {{"Cookie", "vexa-local=0"}})));
}

TEST_F(WebgatedTest, TheCheckerClosesASiteWhoseAgentFailed) {
  Start("", {"--client-library", root_.path() + "/no-such-library.so"});
  Reply r = Get("/public/x.txt");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("Web Server Security Configuration Error"), std::string::npos);
  EXPECT_EQ(Get("/secure/s.txt").status, 500);
  Stop();
  Settings([](lantra::LANTRA_SETTINGS& s) { s.DisableOnFail = 0; });
  Start("", {"--client-library", root_.path() + "/no-such-library.so"});
  // As if no agent were installed.
  EXPECT_EQ(Get("/secure/s.txt").body, "secret");
}

TEST_F(WebgatedTest, ForwardAuthForAFrontProxy) {
  Start("  forward_auth /auth\n  trusted_proxy 127.0.0.1\n");
  std::vector<std::pair<std::string, std::string>> h = {{"X-Original-URI", "/secure/s.txt"},
                                                        {"X-Forwarded-For", "127.0.0.1"}};
  Reply r = Get("/auth", h);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("x-lantra-location").rfind(std::string(kExt) + "?username=&referrer=", 0), 0u);
  h.emplace_back("Cookie", MintCookie("alice", ""));
  r = Get("/auth", h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("x-remote-user"), "alice");
  // The cookie is bound to the client address the proxy reports.
  h[1].second = "10.1.2.3";
  EXPECT_EQ(Get("/auth", h).status, 401);
  h[0].second = "/public/x.txt";
  r = Get("/auth", h);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.Has("x-remote-user"));
  // An ambiguous target is refused, with no passcode page to go to.
  h[0].second = "/public%3F/../secure/s.txt";
  r = Get("/auth", h);
  EXPECT_EQ(r.status, 401);
  EXPECT_FALSE(r.Has("x-lantra-location"));
}

// nginx on this machine reaches webgated through a socket only its group
// may open, and is believed about the client; a local process over TCP
// is not, whatever it sends.
TEST_F(WebgatedTest, OnlyNginxSocketNamesTheClient) {
  std::string socket = dir_ + "/run/nginx.sock";
  fs::create_directories(dir_ + "/run");
  global_lines_ = "unix_socket_group www-data\n";
  Start("  forward_auth /auth\n  listen unix:" + socket + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  struct group* www = getgrnam("www-data");
  ASSERT_NE(www, nullptr);
  EXPECT_EQ(st.st_gid, www->gr_gid);

  auto via = [&](bool nginx, const std::string& target, std::vector<std::pair<std::string, std::string>> h) {
    return Fetch(port_, Call{"GET", target, std::move(h), "", false}, nginx ? socket : "");
  };
  std::string local = MintCookie("alice", "");  // bound to 127.0.0.1
  struct Case {
    bool nginx;
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  } cases[] = {
      // Over TCP the header names nobody: the connection's address counts.
      {false, {{"X-Forwarded-For", "203.0.113.9"}}, true},
      {false, {{"X-Real-IP", "203.0.113.9"}}, true},
      // Through the socket the client is the one nginx names.
      {true, {{"X-Forwarded-For", "203.0.113.9"}}, false},
      {true, {{"X-Forwarded-For", "203.0.113.9, 127.0.0.1"}}, true},
      {true, {{"X-Real-IP", "203.0.113.9"}}, false},
      {true, {{"X-Forwarded-For", "127.0.0.1"}}, true},
      // Not an address: nginx's own machine.
      {true, {{"X-Forwarded-For", "unknown"}}, true},
      {true, {}, true},
  };
  for (const Case& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("Cookie", local);
    Reply r = via(c.nginx, "/secure/s.txt", headers);
    EXPECT_EQ(r.body == "secret", c.passes) << c.nginx << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }

  // forward_auth answers nginx only.
  std::vector<std::pair<std::string, std::string>> h = {{"X-Original-URI", "/secure/s.txt"},
                                                        {"X-Forwarded-For", "127.0.0.1"}, {"Cookie", local}};
  EXPECT_EQ(via(false, "/auth", h).status, 403);
  Reply r = via(true, "/auth", h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("x-remote-user"), "alice");
  h[1].second = "203.0.113.9";
  EXPECT_EQ(via(true, "/auth", h).status, 401);

  // A sign-in through nginx gives a cookie for the address it named.
  PutUser("alice", "1234");
  std::vector<std::pair<std::string, std::string>> far = {{"X-Forwarded-For", "203.0.113.9"}};
  std::string handle = CookieOf(via(true, std::string(kExt) + "?referrer=%2Fsecure%2Fs.txt", far), "KelHandle");
  far.emplace_back("Cookie", handle);
  Call post{"POST", kExt, far,
            Form({{"username", "alice"}, {"passcode", "1234" + Code()}, {"referrer", "/secure/s.txt"}}), false};
  std::string cookie = CookieOf(Fetch(port_, post, socket), "vexa-local");
  ASSERT_NE(cookie, "");
  far.back().second = cookie;
  EXPECT_EQ(via(true, "/secure/s.txt", far).body, "secret");
  EXPECT_NE(via(false, "/secure/s.txt", far).body, "secret");

  // A socket left by a webgated that was killed is replaced at the next start.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ASSERT_TRUE(fs::exists(socket));
  Start("  forward_auth /auth\n  listen unix:" + socket + "\n");
  EXPECT_EQ(via(true, "/public/x.txt", {}).body, "hello");
  // A stopped one takes its socket away.
  Stop();
  EXPECT_FALSE(fs::exists(socket));
}

using qvtest::CpuTicks;

// Out of descriptors, connections wait in the backlog: the server neither
// spins on accepting them nor stops, and serves again once some are free.
TEST_F(WebgatedTest, OutOfDescriptorsItWaitsAndServesAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's type checks probe memory through a pipe, which fails
  // without a free descriptor and is then reported as undefined behaviour.
  GTEST_SKIP() << "a sanitized webgated cannot run out of descriptors";
#endif
  Start();
  ASSERT_EQ(Get("/public/x.txt").status, 200);
  size_t open = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) ++open;
  // The soft limit only: raising it again needs no privilege.
  struct rlimit old {};
  ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, nullptr, &old), 0) << std::strerror(errno);
  struct rlimit low = {open + 1, old.rlim_max};
  ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  asio::io_context io;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(io);
    held.back().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long long before = CpuTicks(pid_);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A spinning acceptor would take most of a core meanwhile (50 ticks).
  EXPECT_LT(CpuTicks(pid_) - before, 20);
  held.clear();
  ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &old, nullptr), 0) << std::strerror(errno);
  Reply r;
  for (int i = 0; i < 50 && r.status != 200; ++i) {
    r = Get("/public/x.txt");
    if (r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r.status, 200);
}

TEST_F(WebgatedTest, TheUpstreamLearnsTheUserOnlyFromTheDoor) {
  OneShotUpstream upstream(2, [](const http::request<http::string_body>& req) {
    return "user=" + std::string(req["X-Remote-User"]);
  });
  Start("  upstream 127.0.0.1:" + std::to_string(upstream.port()) + "\n");
  EXPECT_EQ(Get("/public/app", {{"X-Remote-User", "mallory"}}).body, "user=");
  EXPECT_EQ(Get("/secure/app", {{"X-Remote-User", "mallory"}, {"Cookie", MintCookie("alice", "")}}).body,
            "user=alice");
}

}  // namespace

std::string CsrfOf(const Reply& r) {
  std::smatch m;
  static const std::regex re("name=\"csrf\" value=\"([^\"]*)\"");
  return std::regex_search(r.body, m, re) ? m[1].str() : "";
}

TEST_F(WebgatedTest, TheAdministrationPageIsForLoopbackAdministratorsWithTheFormToken) {
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  struct group* g = getgrgid(pw->pw_gid);
  ASSERT_NE(g, nullptr);
  const std::string me = pw->pw_name;
  global_lines_ = "admin_page /lantra-admin\nadmin_group " + std::string(g->gr_name) + "\n";
  Start("  protect /lantra-admin\n");
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string admin = MintCookie(me, "");

  EXPECT_TRUE(IsPasscodePage(Get("/lantra-admin/", {{"Host", host}})));
  EXPECT_EQ((Get("/lantra-admin/", {{"Host", "rebound.example.com"}, {"Cookie", admin}})).status, 421);
  EXPECT_EQ((Get("/lantra-admin/", {{"Host", host}, {"Cookie", MintCookie("zed-not-a-user", "")}})).status, 403);
  Reply bare = Get("/lantra-admin", {{"Host", host}, {"Cookie", admin}});
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("location"), "/lantra-admin/");

  Reply page = Get("/lantra-admin/", {{"Host", host}, {"Cookie", admin}});
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string token = CsrfOf(page);
  ASSERT_FALSE(token.empty());
  lantra::LANTRA_SETTINGS before;
  ASSERT_EQ(lantra::Lantra_LoadSettings(nullptr, kSite, &before), qv::mb::S_OK);

  std::vector<std::pair<std::string, std::string>> fields = {
      {"site", "1"}, {"enabled", "on"}, {"AbsoluteExpire", "0"}, {"ExpireAfter", "7"}, {"DisableOnFail", "on"}};
  Reply forged = Post("/lantra-admin/site", Form(fields), {{"Host", host}, {"Cookie", admin}});
  EXPECT_EQ(forged.status, 403);
  auto other = fields;
  other.emplace_back("csrf", token);
  EXPECT_EQ(Post("/lantra-admin/site", Form(other), {{"Host", host}, {"Cookie", MintCookie("zed-not-a-user", "")}})
                .status,
            403);

  fields.emplace_back("csrf", token);
  Reply saved = Post("/lantra-admin/site", Form(fields), {{"Host", host}, {"Cookie", admin}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.body.find("Saved."), std::string::npos) << saved.body;
  lantra::LANTRA_SETTINGS after;
  ASSERT_EQ(lantra::Lantra_LoadSettings(nullptr, kSite, &after), qv::mb::S_OK);
  EXPECT_EQ(after.ExpireAfter, 7);
  EXPECT_GT(after.LastSavedTime, before.LastSavedTime);

  // Group security on: the running server reloads and judges the cookie's groups.
  ASSERT_EQ(chmod((dir_ + "/www/secure/s.txt").c_str(), 0640), 0);
  const std::string reader = MintCookie("alice", "Readers");
  EXPECT_EQ(Get("/secure/s.txt", {{"Cookie", reader}}).status, 200);
  fields.emplace_back("GroupSecurity", "on");
  Reply grouped = Post("/lantra-admin/site", Form(fields), {{"Host", host}, {"Cookie", admin}});
  ASSERT_EQ(grouped.status, 200) << grouped.body;
  EXPECT_EQ(Get("/secure/s.txt", {{"Cookie", reader}}).status, 403);
}

std::string Basic(const std::string& user_password) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < user_password.size(); i += 3) {
    uint32_t v = (uint8_t(user_password[i]) << 16) | (uint8_t(user_password[i + 1]) << 8) | uint8_t(user_password[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kB64[(v >> k) & 63];
  }
  if (i + 1 == user_password.size()) {
    uint32_t v = uint8_t(user_password[i]) << 16;
    out += std::string{kB64[(v >> 18) & 63], kB64[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == user_password.size()) {
    uint32_t v = (uint8_t(user_password[i]) << 16) | (uint8_t(user_password[i + 1]) << 8);
    out += std::string{kB64[(v >> 18) & 63], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return "Basic " + out;
}

// Basic authentication through a PAM stack of pam_wrapper's pam_matrix: the
// user PAM accepts is the operating-system user that must own the cookie.
class WebgatedBasicAuthTest : public WebgatedTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // pam_wrapper opens libpam with RTLD_DEEPBIND, which the sanitizer runtime refuses.
    GTEST_SKIP() << "pam_wrapper cannot run in a sanitized webgated";
#endif
    WebgatedTest::SetUp();
  }
  void StartWithPam(const std::string& site_lines) {
    std::string pamd = dir_ + "/pam.d";
    fs::create_directories(pamd);
    std::ofstream(dir_ + "/passdb") << "alice:secret:webgated-test\n";
    std::ofstream(pamd + "/webgated-test") << "auth required /usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb="
                                           << dir_ << "/passdb\naccount required pam_permit.so\n";
    setenv("LD_PRELOAD", "libpam_wrapper.so", 1);
    setenv("PAM_WRAPPER", "1", 1);
    setenv("PAM_WRAPPER_SERVICE_DIR", pamd.c_str(), 1);
    Start(site_lines);
    unsetenv("LD_PRELOAD");
    unsetenv("PAM_WRAPPER");
    unsetenv("PAM_WRAPPER_SERVICE_DIR");
  }
};

TEST_F(WebgatedBasicAuthTest, PamCheckedBasicCredentialsNameTheUser) {
  std::string cert = dir_ + "/c.pem", key = dir_ + "/k.pem";
  ASSERT_TRUE(MakeCertificate(cert, key));
  StartWithPam("  listen_tls 127.0.0.1:0\n  certificate " + cert + "\n  key " + key +
               "\n  basic_auth_pam webgated-test\n  basic_auth_realm Staff\n");
  ASSERT_NE(tls_port_, 0);
  auto tls = [&](const std::string& authorization, const std::string& cookie_user) {
    std::vector<std::pair<std::string, std::string>> h = {{"Cookie", MintCookie(cookie_user, "")}};
    if (!authorization.empty()) h.emplace_back("Authorization", authorization);
    return Fetch(tls_port_, Call{"GET", "/secure/s.txt", h, "", true});
  };
  struct Case {
    std::string authorization, cookie_user;
    int status;
  } cases[] = {
      {Basic("alice:secret"), "alice", 200},
      {Basic("alice:secret"), "bob", 403},  // the cookie is not the PAM user's
      {Basic("alice:wrong"), "alice", 401},
      {Basic("mallory:secret"), "alice", 401},
      {Basic("alice"), "alice", 401},  // no colon
      {"Basic !!!!", "alice", 401},
      {Basic(":secret"), "alice", 401},
      {"", "bob", 200},  // no Basic header: no REMOTE_USER to match
  };
  for (const Case& c : cases) {
    Reply r = tls(c.authorization, c.cookie_user);
    EXPECT_EQ(r.status, c.status) << c.authorization << " " << c.cookie_user;
    if (c.status == 401) {
      EXPECT_EQ(r.Header("www-authenticate"), "Basic realm=\"Staff\", charset=\"UTF-8\"");
    }
  }
  // Plain HTTP never carries the password to PAM.
  Reply plain = Get("/secure/s.txt", {{"Authorization", Basic("alice:secret")}, {"Cookie", MintCookie("alice", "")}});
  EXPECT_EQ(plain.status, 403);
  EXPECT_NE(plain.body.find("HTTPS only"), std::string::npos);
}

TEST_F(WebgatedBasicAuthTest, PlainHttpOnlyWhenAllowed) {
  StartWithPam("  basic_auth_pam webgated-test\n  basic_auth_plain_http yes\n");
  EXPECT_EQ(Get("/secure/s.txt", {{"Authorization", Basic("alice:secret")}, {"Cookie", MintCookie("alice", "")}}).status,
            200);
  Reply wrong = Get("/secure/s.txt", {{"Authorization", Basic("alice:nope")}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Header("www-authenticate"), "Basic realm=\"webgated\", charset=\"UTF-8\"");
}

// Two webgated behind a balancer share a Redis server: a hand-off token is
// taken once across both. With Redis gone a hand-off gets the error page
// with 503 and keeps its token, valid cookies still pass, and both go on by
// themselves once Redis is back. The metrics listener counts all of it.
class WebgatedSharedStateTest : public WebgatedTest {
 protected:
  void TearDown() override {
    StopOther();
    if (!other_root_.empty()) fs::remove_all(other_root_);
    WebgatedTest::TearDown();
  }
  // Starts the second instance, as on another machine: its own root (the
  // agent's objects are one per root), a copy of the first one's with the
  // same settings and cookie secret. port_ and pid_ stay the first one's.
  void StartOther(const std::string& site_lines = "") {
    pid_t first_pid = pid_;
    uint16_t first_port = port_, first_metrics = metrics_port_;
    pid_ = -1;
    std::string first_root = root_.path(), other_root = first_root + "-other";
    ASSERT_EQ(std::system(("rm -rf '" + other_root + "' && cp -a '" + first_root + "' '" + other_root + "'").c_str()), 0);
    setenv("TAVRIK_ROOT", other_root.c_str(), 1);
    Start(site_lines);
    setenv("TAVRIK_ROOT", first_root.c_str(), 1);
    other_root_ = other_root;
    other_pid_ = pid_;
    other_port_ = port_;
    pid_ = first_pid;
    port_ = first_port;
    metrics_port_ = first_metrics;
  }
  void StopOther() {
    std::swap(pid_, other_pid_);
    Stop();
    std::swap(pid_, other_pid_);
  }
  Reply GetFrom(uint16_t port, const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return Fetch(port, Call{"GET", target, std::move(h), "", false});
  }
  // A counter's value in a scrape (-1 when absent).
  static long long Metric(const std::string& scrape, const std::string& name) {
    size_t at = scrape.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stoll(scrape.substr(at + name.size() + 2));
  }
  pid_t other_pid_ = -1;
  uint16_t other_port_ = 0;
  std::string other_root_;
};

TEST_F(WebgatedSharedStateTest, AHandOffIsTakenOnceAcrossInstancesAndRedisDownFailsClosed) {
  webgated::test::RedisServer redis(dir_);
  ASSERT_TRUE(redis.Start());
  global_lines_ = "state_store unix:" + redis.socket() + "\nstate_store_timeout 300\nmetrics_listen 127.0.0.1:0\n";
  Start();
  StartOther();
  ASSERT_NE(metrics_port_, 0);
  std::string ok = ReadFile(Env("QV_SOURCE_DIR") + "/packaging/web/ok.jpg");
  std::string denied = ReadFile(Env("QV_SOURCE_DIR") + "/packaging/web/denied.jpg");
  std::string first = std::string(kExt) + "?DomainAuth?data=" + MintToken("alice");
  Reply taken = GetFrom(other_port_, first);
  EXPECT_EQ(taken.body, ok);
  EXPECT_NE(CookieOf(taken, "vexa-local"), "");
  for (uint16_t port : {port_, other_port_}) {
    Reply replay = GetFrom(port, first);
    EXPECT_EQ(replay.body, denied) << port;
    EXPECT_FALSE(replay.Has("set-cookie")) << port;
  }

  redis.Stop();
  std::string second = std::string(kExt) + "?DomainAuth?data=" + MintToken("bob");
  std::string cookie = MintCookie("alice", "");
  for (uint16_t port : {port_, other_port_}) {
    Reply down = GetFrom(port, second);
    EXPECT_EQ(down.status, 503) << port;
    EXPECT_NE(down.body.find("The authentication service is not available"), std::string::npos) << down.body;
    EXPECT_FALSE(down.Has("set-cookie")) << port;
    Reply page = GetFrom(port, "/secure/s.txt", {{"Cookie", cookie}});
    EXPECT_EQ(page.status, 200) << port;
    EXPECT_EQ(page.body, "secret") << port;
  }

  ASSERT_TRUE(redis.Start());
  // The token refused while Redis was down is still unused; the pause
  // between connection tries may answer 503 a little longer.
  Reply back;
  for (int i = 0; i < 100; ++i) {
    back = GetFrom(port_, second);
    if (back.status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(back.body, ok);
  EXPECT_NE(CookieOf(back, "vexa-local"), "");
  Reply again = GetFrom(other_port_, second);
  for (int i = 0; i < 100 && again.status == 503; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = GetFrom(other_port_, second);
  }
  EXPECT_EQ(again.body, denied);

  Reply scrape = GetFrom(metrics_port_, "/metrics");
  EXPECT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("content-type").rfind("text/plain; version=0.0.4", 0), 0u);
  EXPECT_GE(Metric(scrape.body, "webgated_state_store_errors_total"), 1);
  EXPECT_GE(Metric(scrape.body, "webgated_requests_total{verdict=\"valid_cookie\"}"), 1);
  EXPECT_NE(scrape.body.find("# TYPE webgated_state_store_seconds histogram"), std::string::npos);
  EXPECT_NE(scrape.body.find("webgated_state_store_seconds_bucket{le=\"+Inf\"}"), std::string::npos);
  EXPECT_EQ(GetFrom(metrics_port_, "/").status, 404);
}

// The metrics of a sign-in: requests by verdict, sign-in steps by result,
// the sign-in closed after its last try, and the token checks' latency.
TEST_F(WebgatedSharedStateTest, MetricsCountVerdictsSignInsAndExhaustedTries) {
  PutUser("alice", "1234");
  global_lines_ = "metrics_listen 127.0.0.1:0\n";
  Start();
  EXPECT_TRUE(IsPasscodePage(Get("/secure/s.txt")));  // challenged
  std::string cookie = SignIn("alice", "1234" + Code());
  EXPECT_EQ(Get("/secure/s.txt", {{"Cookie", cookie}}).status, 200);
  std::string handle = CookieOf(Get(kExt), "KelHandle");
  for (int i = 0; i < 3; ++i) {
    Post(kExt, Form({{"username", "alice"}, {"passcode", "99990000"}, {"referrer", "/"}}), {{"Cookie", handle}});
  }
  std::string m = GetFrom(metrics_port_, "/metrics").body;
  EXPECT_GE(Metric(m, "webgated_requests_total{verdict=\"challenged\"}"), 1) << m;
  EXPECT_GE(Metric(m, "webgated_requests_total{verdict=\"valid_cookie\"}"), 1) << m;
  EXPECT_EQ(Metric(m, "webgated_signins_total{result=\"accepted\"}"), 1) << m;
  EXPECT_EQ(Metric(m, "webgated_signins_total{result=\"denied\"}"), 3) << m;
  EXPECT_EQ(Metric(m, "webgated_signin_tries_exhausted_total"), 1) << m;
  EXPECT_EQ(Metric(m, "webgated_token_check_seconds_count"), 4) << m;
  EXPECT_EQ(Metric(m, "webgated_state_store_errors_total"), 0) << m;
}

// Sign-ins whose form posts land on either of two webgated sharing one Redis
// and one state key: the waiting handle goes with them, sealed.
class WebgatedSharedSignInTest : public WebgatedSharedStateTest {
 protected:
  void TearDown() override {
    if (HasFailure()) std::printf("%s", ReadFile(dir_ + "/webgated.log").c_str());
    WebgatedSharedStateTest::TearDown();
  }
  void StartBoth(const std::string& site_lines = "") {
    if (geteuid() != 0) GTEST_SKIP() << "the second webgated mounts the shared token store as root";
    redis_ = std::make_unique<webgated::test::RedisServer>(dir_);
    ASSERT_TRUE(redis_->Start());
    std::string key = dir_ + "/state.key";
    std::ofstream(key) << "a3f1c0de5b7e49d2a3f1c0de5b7e49d2-shared\n";
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
    global_lines_ = "state_store unix:" + redis_->socket() + "\nstate_store_timeout 300\nstate_key_file " + key + "\n";
    Start(site_lines);
    StartSecond(site_lines);
  }
  // The second instance on a copy of the first one's root, as on another
  // machine, with the token store shared as a database would be: the first
  // root's store directory is mounted over the copy's in a mount namespace
  // of the second webgated alone (the store refuses a linked directory).
  void StartSecond(const std::string& site_lines) {
    std::string tokens = "/var/lib/tavrik/tokens", first = root_.path() + tokens;
    wrap_ = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
             "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", first, root_.path() + "-other" + tokens};
    StartOther(site_lines);
    wrap_.clear();
  }
  // A form step to `port` with the handle cookie; `handle` follows the answer.
  Reply Step(uint16_t port, std::string* handle, std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("referrer", "/secure/s.txt");
    Reply r = Fetch(port, Call{"POST", kExt, {{"Cookie", *handle}}, Form(fields), false});
    std::string next = CookieOf(r, "KelHandle");
    if (!next.empty()) *handle = next;
    return r;
  }
  std::string Fresh(uint16_t port) { return CookieOf(GetFrom(port, kExt), "KelHandle"); }
  // One Redis command on the test's server; the reply's text ("" for nil).
  std::string Redis(std::vector<std::string> args) {
    redisContext* c = redisConnectUnix(redis_->socket().c_str());
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    auto* reply = c && !c->err ? static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()),
                                                                              argv.data(), lengths.data()))
                               : nullptr;
    std::string text = reply && reply->str ? std::string(reply->str, reply->len) : "";
    if (reply) freeReplyObject(reply);
    if (c) redisFree(c);
    return text;
  }
  static std::string KeyOf(const std::string& handle_cookie) {
    return "webgated:handle:" + handle_cookie.substr(handle_cookie.find('=') + 1);
  }
  static bool SessionEnded(const Reply& r) {
    return IsPasscodePage(r) && r.body.find("Your sign-in session has ended.") != std::string::npos &&
           CookieOf(r, "vexa-local").empty();
  }
  std::unique_ptr<webgated::test::RedisServer> redis_;
};

TEST_F(WebgatedSharedSignInTest, EveryStepMayLandOnEitherInstance) {
  PutUser("bob", "1234");
  PutUser("carol", "", true, kel::PinRules{4, 6, 2, true});
  PutUser("erin", "5678");
  StartBoth();
  const uint16_t a = port_, b = other_port_;

  // Next tokencode: the passcode on A, the next tokencode on B.
  std::string h = Fresh(a);
  ASSERT_NE(Step(a, &h, {{"username", "bob"}, {"passcode", "1234" + Code(5)}}).body.find("name=\"nextprn\""),
            std::string::npos);
  EXPECT_NE(Redis({"GET", KeyOf(h)}), "");
  Reply r = Step(b, &h, {{"username", "bob"}, {"nextprn", Code(6)}});
  EXPECT_EQ(r.status, 301) << r.body;
  EXPECT_EQ(CookieOf(r, "vexa-local").rfind("vexa-local=bob%00", 0), 0u);
  EXPECT_EQ(Redis({"GET", KeyOf(h)}), "");  // finished: nothing left behind

  // New PIN: the passcode on B, a mistake on A, the PIN on B; the new PIN
  // then signs in on A.
  h = Fresh(b);
  r = Step(b, &h, {{"username", "carol"}, {"passcode", Code()}});
  ASSERT_NE(r.body.find("name=\"newpin\""), std::string::npos) << r.body;
  r = Step(a, &h, {{"username", "carol"}, {"newpin", "Ab12"}, {"nextprn", "Ab13"}, {"pintype", "2"}});
  EXPECT_NE(r.body.find("The two PINs you typed are not the same."), std::string::npos) << r.body;
  r = Step(b, &h, {{"username", "carol"}, {"newpin", "AbC9"}, {"nextprn", "AbC9"}, {"pintype", "2"}});
  EXPECT_NE(r.body.find("Your new PIN is set."), std::string::npos) << r.body;
  h = Fresh(a);
  r = Step(a, &h, {{"username", "carol"}, {"passcode", "abc9" + Code(1)}});
  EXPECT_EQ(r.status, 301) << r.body;
  EXPECT_EQ(GetFrom(b, "/secure/s.txt", {{"Cookie", CookieOf(r, "vexa-local")}}).body, "secret");

  // Failed tries count on the handle wherever they land: the third closes it.
  h = Fresh(a);
  const uint16_t order[] = {a, b, a};
  std::string first;
  for (int i = 0; i < 3; ++i) {
    r = Step(order[i], &h, {{"username", "erin"}, {"passcode", "99990000"}});
    EXPECT_NE(r.body.find("Access denied"), std::string::npos) << i;
    if (i == 0) first = h;
    if (i == 1) {
      EXPECT_EQ(h, first);
    }
  }
  EXPECT_EQ(h, "KelHandle=0");
  EXPECT_EQ(Redis({"GET", KeyOf(first)}), "");
}

TEST_F(WebgatedSharedSignInTest, AnInstanceKilledBetweenTwoStepsLeavesTheSignInToTheOther) {
  PutUser("bob", "1234");
  StartBoth();
  std::string h = Fresh(port_);
  ASSERT_NE(Step(port_, &h, {{"username", "bob"}, {"passcode", "1234" + Code(5)}}).body.find("name=\"nextprn\""),
            std::string::npos);
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  Reply r = Step(other_port_, &h, {{"username", "bob"}, {"nextprn", Code(6)}});
  EXPECT_EQ(r.status, 301) << r.body;
  EXPECT_NE(CookieOf(r, "vexa-local"), "");
}

// One handle's next step sent to both instances at once: one takes it and
// signs in, the other finds the sign-in gone.
TEST_F(WebgatedSharedSignInTest, AHandleTakenByTwoInstancesAtOnceGoesOnOnOneOnly) {
  PutUser("bob", "1234");
  StartBoth();
  std::string h = Fresh(port_);
  ASSERT_NE(Step(port_, &h, {{"username", "bob"}, {"passcode", "1234" + Code(5)}}).body.find("name=\"nextprn\""),
            std::string::npos);
  Reply replies[2];
  std::string handles[2] = {h, h};
  std::atomic<int> ready{0};
  auto post = [&](int i, uint16_t port) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    replies[i] = Step(port, &handles[i], {{"username", "bob"}, {"nextprn", Code(6)}});
  };
  std::thread t0(post, 0, port_), t1(post, 1, other_port_);
  t0.join();
  t1.join();
  int signed_in = 0, ended = 0;
  for (const Reply& r : replies) {
    signed_in += r.status == 301 && !CookieOf(r, "vexa-local").empty();
    ended += SessionEnded(r);
  }
  EXPECT_EQ(signed_in, 1) << replies[0].body << replies[1].body;
  EXPECT_EQ(ended, 1);
}

// A sign-in is live only for the browser address that opened it; another
// address leaves it in the store for its owner.
TEST_F(WebgatedSharedSignInTest, ASignInStaysWithItsClientAddress) {
  PutUser("bob", "1234");
  StartBoth("  trusted_proxy 127.0.0.1\n");
  auto from = [&](uint16_t port, const char* address, std::string* handle,
                  std::vector<std::pair<std::string, std::string>> fields) {
    fields.emplace_back("referrer", "/secure/s.txt");
    Reply r = Fetch(port, Call{"POST", kExt, {{"Cookie", *handle}, {"X-Forwarded-For", address}}, Form(fields), false});
    std::string next = CookieOf(r, "KelHandle");
    if (!next.empty()) *handle = next;
    return r;
  };
  std::string h = Fresh(port_);
  ASSERT_NE(from(port_, "192.0.2.1", &h, {{"username", "bob"}, {"passcode", "1234" + Code(5)}})
                .body.find("name=\"nextprn\""),
            std::string::npos);
  std::string owner = h;
  EXPECT_TRUE(SessionEnded(from(other_port_, "192.0.2.2", &h, {{"username", "bob"}, {"nextprn", Code(6)}})));
  EXPECT_NE(Redis({"GET", KeyOf(owner)}), "");
  Reply r = from(other_port_, "192.0.2.1", &owner, {{"username", "bob"}, {"nextprn", Code(6)}});
  EXPECT_EQ(r.status, 301) << r.body;
}

// A value changed in Redis, or moved under another handle's key, does not
// open: that sign-in is not live. The untouched one still signs in.
TEST_F(WebgatedSharedSignInTest, ATamperedOrMovedValueIsNotLive) {
  PutUser("bob", "1234");
  PutUser("dora", "1234");
  PutUser("finn", "1234");
  StartBoth();
  auto waiting = [&](const std::string& user) {
    std::string h = Fresh(port_);
    Reply r = Step(port_, &h, {{"username", user}, {"passcode", "1234" + Code(5)}});
    EXPECT_NE(r.body.find("name=\"nextprn\""), std::string::npos) << user;
    return h;
  };
  std::string bob = waiting("bob"), dora = waiting("dora"), finn = waiting("finn");

  std::string value = Redis({"GET", KeyOf(bob)});
  ASSERT_GT(value.size(), 40u);
  value[value.size() / 2] ^= 0x01;
  Redis({"SET", KeyOf(bob), value, "KEEPTTL"});
  EXPECT_TRUE(SessionEnded(Step(port_, &bob, {{"username", "bob"}, {"nextprn", Code(6)}})));

  // dora's sealed sign-in put in finn's place.
  Redis({"SET", KeyOf(finn), Redis({"GET", KeyOf(dora)}), "KEEPTTL"});
  EXPECT_TRUE(SessionEnded(Step(other_port_, &finn, {{"username", "dora"}, {"nextprn", Code(6)}})));
  EXPECT_EQ(Step(other_port_, &dora, {{"username", "dora"}, {"nextprn", Code(6)}}).status, 301);
  EXPECT_NE(Events().find("does not open"), std::string::npos);
}

// Redis gone in the middle of a sign-in: the step gets the error page with
// 503 while valid cookies still pass; once Redis is back sign-ins work.
TEST_F(WebgatedSharedSignInTest, RedisStoppedMidSignInFailsClosedAndComesBack) {
  PutUser("bob", "1234");
  PutUser("erin", "5678");
  StartBoth();
  std::string h = Fresh(port_);
  ASSERT_NE(Step(port_, &h, {{"username", "bob"}, {"passcode", "1234" + Code(5)}}).body.find("name=\"nextprn\""),
            std::string::npos);
  redis_->Stop();
  Reply down = Step(other_port_, &h, {{"username", "bob"}, {"nextprn", Code(6)}});
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("The authentication service is not available"), std::string::npos) << down.body;
  EXPECT_EQ(CookieOf(down, "vexa-local"), "");
  EXPECT_EQ(GetFrom(other_port_, "/secure/s.txt", {{"Cookie", MintCookie("alice", "")}}).body, "secret");

  ASSERT_TRUE(redis_->Start());
  // The pause between connection tries may answer 503 a little longer.
  Reply r;
  for (int i = 0; i < 100; ++i) {
    std::string fresh = Fresh(other_port_);
    r = Step(other_port_, &fresh, {{"username", "erin"}, {"passcode", "5678" + Code(5)}});
    if (r.status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(r.body.find("name=\"nextprn\""), std::string::npos) << r.body;
  std::string resumed = CookieOf(r, "KelHandle");
  r = Step(port_, &resumed, {{"username", "erin"}, {"nextprn", Code(6)}});
  for (int i = 0; i < 100 && r.status == 503; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = Step(port_, &resumed, {{"username", "erin"}, {"nextprn", Code(6)}});
  }
  EXPECT_EQ(r.status, 301) << r.body;
}
