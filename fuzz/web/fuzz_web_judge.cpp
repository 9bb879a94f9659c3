// The request filter as nginx's module calls it, on hostile requests: any
// method, target, client address, headers (cookies and X-Forwarded-For among
// them), over TLS or not, each judged twice on one kept connection. A valid
// cookie can be put in front so the accepted paths are reached too. The
// verdict must be well formed whatever comes in.
//
// Input: a flags byte (cookie, user agent, TLS, trusted proxy, no kept
// connection, the cookie's age, the target given as nginx's decoded path
// after an internal redirect), then lines: method, target, client address,
// and "Name: value" headers.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/web/fuzz_common.h"
#include "web/cookie.h"
#include "web/metabase_ops.h"
#include "web/nginx/bridge.h"
#include "web/settings.h"
#include "web/timebase.h"

namespace {

constexpr char kBrowser[] = "fuzz-browser/1";
constexpr size_t kMaxHeaders = 64;
std::string g_cookie;  // "vexa-local=..." for alice at 127.0.0.1
// The local clock is pinned: the cookie is made at kMade and each input picks
// how old it is (fresh, stale, long expired), the same on every run.
constexpr int64_t kMade = 1700000000;
int64_t g_now = kMade;
int64_t PinnedClock() { return g_now; }

webgate_text Text(std::string_view s) { return {s.data(), s.size()}; }

void CheckVerdict(const webgate_verdict& v) {
  if (v.action < WEBGATE_PASS || v.action > WEBGATE_REFUSE) std::abort();
  if (v.action == WEBGATE_ANSWER && (v.status < 100 || v.status > 599)) std::abort();
  if (v.action == WEBGATE_EXTENSION && (v.target.len == 0 || v.target.data[0] != '/')) std::abort();
  if ((v.user == nullptr) != (v.shell == nullptr)) std::abort();
  for (size_t i = 0; i < v.header_count; ++i) {
    std::string_view name(v.headers[i].name.data, v.headers[i].name.len);
    std::string_view value(v.headers[i].value.data, v.headers[i].value.len);
    // Header text goes out as it is: no line break may come from the request.
    if (name.find_first_of("\r\n:") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzPrivateRoot();
  setenv("TAVRIK_WEB_DIR", QV_SOURCE_DIR "/packaging/web", 1);
  lantra::LANTRA_SETTINGS s;
  uint32_t status = 0;
  if (qv::mb::Failed(lantra::LantraSeedSchema()) ||
      qv::mb::Failed(lantra::Lantra_SetBindings("/LM/W3SVC/1", {"127.0.0.1:80:"}, {})) ||
      qv::mb::Failed(lantra::Lantra_GetStatus(nullptr, "/LM/W3SVC/1", &status)) ||
      qv::mb::Failed(lantra::Lantra_SetStatus(nullptr, "/LM/W3SVC/1", 3)) ||
      qv::mb::Failed(lantra::Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root", 1)) ||
      qv::mb::Failed(lantra::Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root/public", 0)) ||
      qv::mb::Failed(lantra::Lantra_LoadSettings("Localhost", "/LM/W3SVC/1", &s)) ||
      qv::mb::Failed(lantra::Lantra_SaveSettings("Localhost", "/LM/W3SVC/1", &s))) {
    std::abort();
  }
  lantra::SetLocalClockForTesting(PinnedClock);
  const int site = 1;
  char error[256];
  if (webgate_start(&site, 1, error, sizeof error) != 0) std::abort();
  time_delta.store(-100000);
  lantra::LANTRA_SETTINGS* cached = lantra::LantraGetCachedSettings("1");
  if (!cached) std::abort();
  std::vector<char> value(lantra::V44CookieBufferSize(0));
  if (!lantra::LantraNewV44Cookie("alice", "0123456789abcdef0123456789abcdef", "staff", "127.0.0.1", kBrowser, nullptr,
                                  0, value.data(), *cached)) {
    std::abort();
  }
  g_cookie = std::string(lantra::kLocalCookie) + value.data();
  // The harness reaches the accepted path: the cookie passes as it is.
  webgate_header headers[] = {{Text("Cookie"), Text(g_cookie)}, {Text("User-Agent"), Text(kBrowser)}};
  webgate_request request{};
  request.instance = 1;
  request.method = Text("GET");
  request.url = Text("/secure/page.html");
  request.remote_addr = Text("127.0.0.1");
  request.headers = headers;
  request.header_count = 2;
  webgate_verdict verdict;
  bool passed = webgate_judge(&request, &verdict) == 0 && verdict.action == WEBGATE_PASS && verdict.user &&
                std::string_view(verdict.user) == "alice";
  webgate_verdict_free(&verdict);
  if (!passed) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  static constexpr int64_t kAges[] = {0, 45, 3 * 3600, -600};
  g_now = kMade + kAges[(flags >> 5) & 3];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> lines;
  while (!rest.empty() && lines.size() < 3 + kMaxHeaders) {
    size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  while (lines.size() < 3) lines.push_back({});

  std::vector<std::string> storage;
  storage.reserve(lines.size() + 2);
  std::vector<webgate_header> headers;
  if (flags & 1) headers.push_back({Text("Cookie"), Text(g_cookie)});
  if (flags & 2) headers.push_back({Text("User-Agent"), Text(kBrowser)});
  for (size_t i = 3; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    std::string_view name = lines[i].substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : lines[i].substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.push_back({Text(name), Text(value)});
  }
  static const webgate_text trusted[] = {{"127.0.0.1", 9}};

  webgate_request request{};
  request.instance = 1;
  request.secure = (flags & 4) != 0;
  request.method = Text(lines[0]);
  if (flags & 128) {
    request.uri = Text(lines[1]);  // after an internal redirect: nginx's decoded path only
  } else {
    request.url = Text(lines[1]);
  }
  request.remote_addr = Text(lines[2]);
  request.local_addr = Text("127.0.0.1");
  request.server_port = Text("80");
  request.server_name = Text("www.example.test");
  request.headers = headers.data();
  request.header_count = headers.size();
  if (flags & 8) {
    request.trusted_proxies = trusted;
    request.trusted_count = 1;
  }
  void* context = nullptr;
  request.context = (flags & 16) ? nullptr : &context;
  for (int turn = 0; turn < 2; ++turn) {
    webgate_verdict verdict;
    if (webgate_judge(&request, &verdict) == 0) CheckVerdict(verdict);
    webgate_verdict_free(&verdict);
  }
  if (context) webgate_context_free(context);
  return 0;
}
