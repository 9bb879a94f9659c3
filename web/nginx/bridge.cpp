// The request filter hosted by nginx: each request is seen by the filter
// through a FilterRequest that reads nginx's own header list in place, and
// the outcome comes back as a verdict. Settings come from the cached table,
// checked for a new LastSavedTime at most once a second; the agent's time
// base comes from the running agent's block (webgated), never from the token
// server, fetched by a thread of the worker so that the event loop never
// waits for webgated. A worker judges one request at a time, so the
// verdict's storage is the worker's and is reused: a valid cookie costs no
// allocation here.
#include "web/nginx/bridge.h"

#include <strings.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileaccess/fileaccess.h"
#include "web/agent.h"
#include "web/cookieapi_block.h"
#include "web/filter.h"
#include "web/host/exchange.h"
#include "web/settings.h"
#include "web/timebase.h"
#include "web/urlpath.h"
#include "web/urltarget.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Instance {
  lantra::LANTRA_SETTINGS* settings = nullptr;
  Clock::time_point checked{};
};

// What a verdict points into.
struct Scratch {
  std::string user, shell, target, body, path, joined, judged, physical;
  std::vector<std::pair<std::string, std::string>> pairs, answer_headers;
  std::vector<webgate_header> headers;

  void Clear() {
    user.clear(), shell.clear(), target.clear(), body.clear();
    pairs.clear(), answer_headers.clear(), headers.clear();
  }
};

// Asks the running agent for its time base until it answers, then once a minute
// (it holds a record of the site once it has judged a request of it).
class DeltaFetch {
 public:
  ~DeltaFetch() { Stop(); }
  bool have() const { return have_.load(std::memory_order_acquire); }
  // Any site the agent serves gives its time base.
  void Start(std::vector<int> sites) {
    if (thread_.joinable() || sites.empty()) return;
    thread_ = std::thread([this, sites = std::move(sites)] { Run(sites); });
  }
  // At the worker's start, before it takes requests.
  void WaitBriefly() {
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait_for(guard, kStartWait, [this] { return have() || stop_; });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(const std::vector<int>& sites) {
    std::unique_lock<std::mutex> guard(lock_);
    for (size_t turn = 0; !stop_; ++turn) {
      guard.unlock();
      int32_t delta = 0;
      uint8_t record[lantra::kWireSize];
      uint32_t site = static_cast<uint32_t>(sites[turn % sites.size()]);
      bool ok = lantra::FetchAgentRecord(site, kWaitMs, &delta, record) && delta != 0;
      std::memset(record, 0, sizeof record);
      guard.lock();
      if (ok) {
        time_delta.store(delta);
        have_.store(true, std::memory_order_release);
        wake_.notify_all();
      }
      // Once known, the time base is asked again now and then: a restarted
      // agent fixes its own at its first contact with the server.
      wake_.wait_for(guard, ok ? kRefresh : kRetry, [this] { return stop_; });
    }
  }

  static constexpr uint32_t kWaitMs = 200;
  static constexpr auto kStartWait = std::chrono::milliseconds(500);
  static constexpr auto kRetry = std::chrono::milliseconds(100);
  static constexpr auto kRefresh = std::chrono::seconds(60);
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> have_{false};
};

struct Worker {
  lantra::CLantraFilter filter;
  Instance instances[lantra::kMaxInstance + 1];
  DeltaFetch delta;
  Scratch scratch;
  std::vector<std::pair<std::string, std::string>> real_roots;  // root or alias, its real path
};

Worker* g_worker = nullptr;

constexpr auto kSettingsCheck = std::chrono::seconds(1);

std::string_view View(webgate_text t) { return t.data ? std::string_view(t.data, t.len) : std::string_view(); }

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string_view::npos ? std::string_view() : s.substr(b, e - b + 1);
}

bool CopyOut(std::string_view value, char* buf, size_t* size) {
  if (value.size() + 1 > *size) {
    *size = value.size() + 1;
    return false;
  }
  if (!value.empty()) std::memcpy(buf, value.data(), value.size());
  buf[value.size()] = '\0';
  *size = value.size() + 1;
  return true;
}

// A header name against a variable's name after "HTTP_" ('_' for '-'), or
// against a header name as the filter writes it.
bool SameName(std::string_view header, std::string_view wanted, bool variable) {
  if (header.size() != wanted.size()) return false;
  for (size_t i = 0; i < header.size(); ++i) {
    char h = header[i], w = wanted[i];
    if (variable && w == '_') w = '-';
    if (h != w && ((h | 0x20) != (w | 0x20) || (h | 0x20) < 'a' || (h | 0x20) > 'z')) return false;
  }
  return true;
}

// One request as the filter sees it, read from nginx's structures in place.
class NginxRequest final : public lantra::host::FilterRequest {
 public:
  // `target`: the "url" the filter reads.
  NginxRequest(const webgate_request& in, std::string_view target, Scratch& out, void** slot)
      : in_(in), out_(out), slot_(slot), target_(target), url_(target), method_(View(in.method)) {
    std::memcpy(meta_path_, "/LM/W3SVC/", 10);
    *std::to_chars(meta_path_ + 10, meta_path_ + sizeof meta_path_ - 1, in.instance).ptr = '\0';
    remote_ = View(in.remote_addr);
    for (size_t i = 0; i < in.trusted_count; ++i) {
      if (View(in.trusted_proxies[i]) != remote_) continue;
      std::string_view list = Header("x-forwarded-for", false);
      size_t comma = list.rfind(',');
      std::string_view client = Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
      if (!client.empty()) remote_ = client;
      break;
    }
  }

  bool GetServerVariable(const char* name, char* buf, size_t* size) override {
    std::string_view n(name);
    if (n.size() > 5 && n.compare(0, 5, "HTTP_") == 0) return CopyOut(Header(n.substr(5), true), buf, size);
    if (n == "REMOTE_ADDR") return CopyOut(remote_, buf, size);
    if (n == "REMOTE_USER") return CopyOut({}, buf, size);
    if (n == "INSTANCE_ID") return CopyOut(meta_path_ + 10, buf, size);
    if (n == "INSTANCE_META_PATH") return CopyOut(meta_path_, buf, size);
    if (n == "SERVER_NAME") {
      std::string_view host = Header("host", false);
      if (!host.empty() && host[0] != '[') host = host.substr(0, host.find(':'));
      return CopyOut(host.empty() ? View(in_.server_name) : host, buf, size);
    }
    if (n == "LOCAL_ADDR") return CopyOut(View(in_.local_addr), buf, size);
    if (n == "SERVER_PORT") return CopyOut(View(in_.server_port), buf, size);
    if (n == "HTTPS") return CopyOut(in_.secure ? "on" : "off", buf, size);
    *size = 0;
    return false;
  }

  // The values the filter compares on every kept-alive request, compared in place.
  bool VariableEquals(const char* name, std::string_view expected) override {
    std::string_view n(name);
    if (n.size() > 5 && n.compare(0, 5, "HTTP_") == 0) return Header(n.substr(5), true) == expected;
    if (n == "REMOTE_ADDR") return remote_ == expected;
    return FilterRequest::VariableEquals(name, expected);
  }

  bool GetHeader(const char* name, char* buf, size_t* size) override {
    std::string_view n(name);
    if (n == "url") return CopyOut(url_, buf, size);
    if (n == "method") return CopyOut(method_, buf, size);
    if (!n.empty() && n.back() == ':') n.remove_suffix(1);
    return CopyOut(Header(n, false), buf, size);
  }

  // Only the target and the method are ever changed.
  bool SetHeader(const char* name, const char* value) override {
    if (std::strcmp(name, "url") == 0) {
      out_.target = value;
      url_ = out_.target;
      return true;
    }
    if (std::strcmp(name, "method") == 0) {
      method_set_ = value;
      method_ = method_set_;
      return true;
    }
    return false;
  }

  bool AddResponseHeaders(const char* text) override {
    webgated::ParseHeaderText(text, &out_.pairs);
    return true;
  }

  bool SendResponseHeader(const char* status, const char* text) override {
    sent_ = true;
    std::string reason;
    webgated::ParseStatusLine(status, &status_, &reason);
    webgated::ParseHeaderText(text, &out_.answer_headers);
    return true;
  }

  bool WriteClient(const void* data, size_t length) override {
    sent_ = true;
    out_.body.append(static_cast<const char*>(data), length);
    return true;
  }

  bool IsSecurePort() const override { return in_.secure != 0; }
  void*& FilterContext() override { return *slot_; }

  bool sent() const { return sent_; }
  int status() const { return status_; }
  bool url_changed() const { return url_.data() != target_.data() || url_.size() != target_.size(); }
  bool method_changed() const { return method_ != View(in_.method); }
  std::string_view url() const { return url_; }

 private:
  // A request header's value; repeated headers joined as one ("; " between
  // cookies, ", " otherwise).
  std::string_view Header(std::string_view name, bool variable) {
    std::string_view first;
    bool found = false, joined = false;
    for (size_t i = 0; i < in_.header_count; ++i) {
      if (!SameName(View(in_.headers[i].name), name, variable)) continue;
      std::string_view value = View(in_.headers[i].value);
      if (!found) {
        first = value;
        found = true;
        continue;
      }
      if (!joined) {
        out_.joined.assign(first);
        joined = true;
      }
      out_.joined += SameName("cookie", name, variable) ? "; " : ", ";
      out_.joined += value;
    }
    return joined ? std::string_view(out_.joined) : first;
  }

  const webgate_request& in_;
  Scratch& out_;
  void** slot_;
  std::string_view target_, url_, method_, remote_;
  std::string method_set_;
  char meta_path_[24];  // its tail is INSTANCE_ID
  bool sent_ = false;
  int status_ = 200;
};

lantra::LANTRA_SETTINGS* Settings(Worker& w, int instance) {
  Instance& slot = w.instances[instance];
  Clock::time_point now = Clock::now();
  if (!slot.settings || now - slot.checked >= kSettingsCheck) {
    char id[12];
    *std::to_chars(id, id + sizeof id - 1, instance).ptr = '\0';
    lantra::LANTRA_SETTINGS* s = lantra::LantraGetCachedSettings(id);
    if (s) slot.settings = s;
    slot.checked = now;
  }
  return slot.settings;
}

// The target the filter reads: the client's own when its path is the one
// nginx serves (the answers then name it as it was sent), else that path
// encoded with the query. `out.path` is the path judged. False when the
// target or the path is ambiguous.
bool JudgedTarget(const webgate_request& in, Scratch& out, std::string_view* target) {
  std::string_view url = View(in.url), uri = View(in.uri);
  if (!url.empty() && lantra::AmbiguousTarget(url)) return false;
  if (!uri.empty() && lantra::AmbiguousPath(uri)) return false;
  if (!url.empty()) {
    lantra::URLParse(url, &out.path);
    if (uri.empty() || out.path == uri) {
      *target = url;
      return true;
    }
  }
  if (uri.empty()) return false;
  out.judged = lantra::EncodePath(uri);
  if (in.args.len) out.judged.append("?").append(View(in.args));
  lantra::URLParse(out.judged, &out.path);
  *target = out.judged;
  return true;
}

constexpr size_t kMaxRoots = 64;

// The file the path names, below the real path of its root: a root that is
// itself reached through a link (/var/www -> /srv/www) is no alias, a link
// below it is.
const std::string& PhysicalPath(Worker& w, const webgate_request& in) {
  std::string& out = w.scratch.physical;
  out.clear();
  std::string_view file = View(in.physical);
  if (file.empty() || in.root_length > file.size()) return out;
  std::string_view root = file.substr(0, in.root_length), rest = file.substr(in.root_length);
  const std::string* real = nullptr;
  for (const auto& [name, path] : w.real_roots) {
    if (name == root) real = &path;
  }
  if (!real) {
    if (w.real_roots.size() >= kMaxRoots) w.real_roots.clear();
    std::string resolved;
    if (!qv::fileaccess::RealPath(std::string(root), &resolved)) resolved = root;
    w.real_roots.emplace_back(root, std::move(resolved));
    real = &w.real_roots.back().second;
  }
  out = *real;
  // An alias "/srv/www/" maps "/x/a" to "/srv/www/a".
  if (!root.empty() && root.back() == '/' && (rest.empty() || rest[0] != '/')) out += '/';
  out.append(rest);
  return out;
}

void Point(std::vector<std::pair<std::string, std::string>>& pairs, std::vector<webgate_header>& out) {
  for (const auto& [name, value] : pairs) out.push_back({{name.data(), name.size()}, {value.data(), value.size()}});
}

}  // namespace

extern "C" int webgate_start(const int* sites, size_t site_count, char* error, size_t error_size) {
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
  std::vector<int> valid;
  for (size_t i = 0; i < site_count; ++i) {
    if (sites[i] >= 1 && sites[i] <= lantra::kMaxInstance) valid.push_back(sites[i]);
  }
  g_worker->delta.Start(std::move(valid));
  g_worker->delta.WaitBriefly();
  return 0;
}

extern "C" void webgate_stop(void) {
  delete g_worker;
  g_worker = nullptr;
  lantra::LantraTerm();
}

extern "C" void webgate_context_free(void* context) { delete static_cast<lantra::CLantraContext*>(context); }

extern "C" int webgate_judge(const webgate_request* request, webgate_verdict* verdict) {
  std::memset(verdict, 0, sizeof *verdict);
  if (!g_worker || request->instance < 1 || request->instance > lantra::kMaxInstance) return -1;
  Worker& w = *g_worker;
  lantra::LANTRA_SETTINGS* settings = Settings(w, request->instance);
  if (!settings) return -1;
  // Until the agent's time base is known (webgated not yet running at the
  // worker's start) every cookie looks expired and the user is sent to the
  // forms, which webgated serves; the time base follows within 100 ms.
  // The connection's context when the caller keeps one, else this request's:
  // the filter takes its settings from it.
  lantra::CLantraContext local;
  void* own = &local;
  void** slot = request->context ? request->context : &own;
  if (!*slot) {
    *slot = new (std::nothrow) lantra::CLantraContext;
    if (!*slot) return -1;
  }
  auto& context = *static_cast<lantra::CLantraContext*>(*slot);
  context.settings = settings;
  Scratch& out = w.scratch;
  out.Clear();
  verdict->owner = &out;
  std::string_view target;
  if (!JudgedTarget(*request, out, &target)) {
    verdict->action = WEBGATE_REFUSE;
    verdict->status = 400;
    return 0;
  }
  NginxRequest e(*request, target, out, slot);
  using lantra::host::FilterStatus;
  FilterStatus status = w.filter.OnPreprocHeaders(e);
  if (status != FilterStatus::kFinished && !e.sent() && !e.url_changed()) {
    // The file matters to an open path (the link check) and to group security.
    bool file = !context.protected_url || settings->GroupSecurity;
    w.filter.OnUrlMap(e, out.path.c_str(), file ? PhysicalPath(w, *request).c_str() : "");
  }
  if (e.sent()) {
    verdict->action = WEBGATE_ANSWER;
    verdict->status = e.status();
    Point(out.pairs, out.headers);
    Point(out.answer_headers, out.headers);
  } else if (e.url_changed()) {
    verdict->action = WEBGATE_EXTENSION;
    verdict->to_get = e.method_changed();
    Point(out.pairs, out.headers);
  } else {
    verdict->action = WEBGATE_PASS;
    Point(out.pairs, out.headers);
    if (context.protected_url && context.validated && context.parsed && context.parsed->user) {
      out.user = context.parsed->user;
      out.shell = context.parsed->shell ? context.parsed->shell : "";
      verdict->user = out.user.c_str();
      verdict->shell = out.shell.c_str();
    }
  }
  verdict->headers = out.headers.data();
  verdict->header_count = out.headers.size();
  verdict->target = {out.target.data(), out.target.size()};
  verdict->body = {out.body.data(), out.body.size()};
  return 0;
}

extern "C" void webgate_verdict_free(webgate_verdict* verdict) { verdict->owner = nullptr; }
