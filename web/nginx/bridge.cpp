// The request filter hosted by nginx: each request becomes an Exchange (the
// same one webgated fills), goes through the filter, and its outcome comes
// back as a verdict. Settings come from the cached table, checked for a new
// LastSavedTime at most once a second; the agent's time base comes from the
// running agent's block (webgated), never from the token server.
#include "web/nginx/bridge.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "web/agent.h"
#include "web/cookieapi_block.h"
#include "web/filter.h"
#include "web/host/exchange.h"
#include "web/settings.h"
#include "web/timebase.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Instance {
  lantra::LANTRA_SETTINGS* settings = nullptr;
  Clock::time_point checked{};
};

struct Worker {
  lantra::CLantraFilter filter;
  Instance instances[lantra::kMaxInstance + 1];
  bool have_delta = false;
  Clock::time_point delta_tried{};
};

Worker* g_worker = nullptr;

constexpr auto kSettingsCheck = std::chrono::seconds(1);
constexpr auto kDeltaRetry = std::chrono::seconds(5);
constexpr uint32_t kDeltaWaitMs = 50;

struct Owned {
  std::string user, shell, target, body;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<webgate_header> headers;
};

std::string Text(webgate_text t) { return t.data ? std::string(t.data, t.len) : std::string(); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string LastForwarded(const std::string& list) {
  size_t comma = list.rfind(',');
  std::string last = comma == std::string::npos ? list : list.substr(comma + 1);
  size_t b = last.find_first_not_of(' '), e = last.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : last.substr(b, e - b + 1);
}

// The agent's time base: fetched from the running agent once it holds a
// record of the instance; each wait is short, and tries are spaced.
void FixTimeDelta(Worker& w, int instance) {
  if (w.have_delta) return;
  Clock::time_point now = Clock::now();
  if (w.delta_tried != Clock::time_point{} && now - w.delta_tried < kDeltaRetry) return;
  w.delta_tried = now;
  int32_t delta = 0;
  uint8_t record[lantra::kWireSize];
  if (lantra::FetchAgentRecord(static_cast<uint32_t>(instance), kDeltaWaitMs, &delta, record) && delta != 0) {
    time_delta.store(delta);
    w.have_delta = true;
  }
  std::memset(record, 0, sizeof record);
}

lantra::LANTRA_SETTINGS* Settings(Worker& w, int instance) {
  Instance& slot = w.instances[instance];
  Clock::time_point now = Clock::now();
  if (!slot.settings || now - slot.checked >= kSettingsCheck) {
    lantra::LANTRA_SETTINGS* s = lantra::LantraGetCachedSettings(std::to_string(instance).c_str());
    if (s) slot.settings = s;
    slot.checked = now;
  }
  return slot.settings;
}

void Fill(const webgate_request& in, webgated::Exchange& e) {
  e.method = Text(in.method);
  e.url = Text(in.url);
  e.secure = in.secure != 0;
  for (size_t i = 0; i < in.header_count; ++i) {
    std::string name = Lower(Text(in.headers[i].name));
    auto& slot = e.headers[name];
    std::string value = Text(in.headers[i].value);
    slot = slot.empty() ? value : slot + (name == "cookie" ? "; " : ", ") + value;
  }
  auto& v = e.variables;
  v["INSTANCE_ID"] = std::to_string(in.instance);
  v["INSTANCE_META_PATH"] = "/LM/W3SVC/" + std::to_string(in.instance);
  v["REMOTE_ADDR"] = Text(in.remote_addr);
  v["LOCAL_ADDR"] = Text(in.local_addr);
  v["SERVER_PORT"] = Text(in.server_port);
  v["HTTPS"] = e.secure ? "on" : "off";
  std::string host = e.Header("host");
  if (!host.empty() && host[0] != '[') host = host.substr(0, host.find(':'));
  v["SERVER_NAME"] = host.empty() ? Text(in.server_name) : host;
  v["REMOTE_USER"] = "";
  for (size_t i = 0; i < in.trusted_count; ++i) {
    if (Text(in.trusted_proxies[i]) != v["REMOTE_ADDR"]) continue;
    std::string client = LastForwarded(e.Header("x-forwarded-for"));
    if (!client.empty()) v["REMOTE_ADDR"] = client;
    break;
  }
}

}  // namespace

extern "C" int webgate_start(char* error, size_t error_size) {
  if (g_worker) return 0;
  if (!lantra::LantraInitJudging()) {
    std::snprintf(error, error_size, "webgate: cannot read the agent's settings (Lantra_URL, templates)");
    return -1;
  }
  g_worker = new (std::nothrow) Worker;
  if (!g_worker) {
    lantra::LantraTerm();
    std::snprintf(error, error_size, "webgate: out of memory");
    return -1;
  }
  return 0;
}

extern "C" void webgate_stop(void) {
  delete g_worker;
  g_worker = nullptr;
  lantra::LantraTerm();
}

extern "C" int webgate_judge(const webgate_request* request, webgate_verdict* verdict) {
  std::memset(verdict, 0, sizeof *verdict);
  if (!g_worker || request->instance < 1 || request->instance > lantra::kMaxInstance) return -1;
  Worker& w = *g_worker;
  lantra::LANTRA_SETTINGS* settings = Settings(w, request->instance);
  if (!settings) return -1;
  FixTimeDelta(w, request->instance);
  webgated::Exchange e;
  Fill(*request, e);
  std::string original_url = e.url, original_method = e.method;
  // A context made here: the filter takes its settings from it and keeps
  // nothing between requests.
  lantra::CLantraContext context;
  context.settings = settings;
  void* slot = &context;
  e.context_slot = &slot;
  using lantra::host::FilterStatus;
  FilterStatus status = w.filter.OnPreprocHeaders(e);
  auto* owned = new (std::nothrow) Owned;
  if (!owned) return -1;
  verdict->owner = owned;
  if (status != FilterStatus::kFinished && !e.answer.sent && e.url == original_url) {
    std::string path = e.url.substr(0, e.url.find('?'));
    w.filter.OnUrlMap(e, path.c_str(), "");
  }
  if (e.answer.sent) {
    verdict->action = WEBGATE_ANSWER;
    verdict->status = e.answer.status;
    owned->pairs = e.added;
    owned->pairs.insert(owned->pairs.end(), e.answer.headers.begin(), e.answer.headers.end());
    owned->body = e.answer.body;
  } else if (e.url != original_url) {
    verdict->action = WEBGATE_EXTENSION;
    verdict->to_get = e.method != original_method;
    owned->target = e.url;
    owned->pairs = e.added;
  } else {
    verdict->action = WEBGATE_PASS;
    owned->pairs = e.added;
    if (context.protected_url && context.validated && context.parsed && context.parsed->user) {
      owned->user = context.parsed->user;
      owned->shell = context.parsed->shell ? context.parsed->shell : "";
      verdict->user = owned->user.c_str();
      verdict->shell = owned->shell.c_str();
    }
  }
  for (const auto& [name, value] : owned->pairs) {
    owned->headers.push_back({{name.data(), name.size()}, {value.data(), value.size()}});
  }
  verdict->headers = owned->headers.data();
  verdict->header_count = owned->headers.size();
  verdict->target = {owned->target.data(), owned->target.size()};
  verdict->body = {owned->body.data(), owned->body.size()};
  return 0;
}

extern "C" void webgate_verdict_free(webgate_verdict* verdict) {
  delete static_cast<Owned*>(verdict->owner);
  verdict->owner = nullptr;
}
