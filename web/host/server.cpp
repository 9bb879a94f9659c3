#include "web/host/server.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>

#include <boost/asio.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/fileaccess/fileaccess.h"
#include "web/agent.h"
#include "web/extension.h"
#include "web/filter.h"
#include "web/metabase_ops.h"
#include "web/host/content.h"
#include "web/host/basic_auth.h"
#include "web/host/connection_limits.h"
#include "web/host/deadlines.h"
#include "web/host/exchange.h"
#include "web/host/head_arena.h"
#include "web/host/head_scan.h"
#include "web/host/nginx_socket.h"
#include "web/host/time_text.h"
#include "web/snapin/admin_page.h"
#include "web/urlpath.h"
#include "web/urltarget.h"

namespace webgated {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Each write of an answer (a chunk of a long one) ends within this.
constexpr auto kSend = std::chrono::seconds(60);
constexpr size_t kMaxUpstreamBody = 64u << 20;
constexpr size_t kSpareBody = 64u << 10;
// A long file goes out in pieces of this size, one at a time.
constexpr size_t kFileChunk = 64u << 10;
// An upstream answer longer than this, with its length, is relayed in
// chunks as it comes; a shorter or unannounced one is read whole.
constexpr uint64_t kRelayedUpstream = 1u << 20;
// Interim (1xx) answers an upstream may send before its final one.
constexpr int kMaxInterim = 4;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How often a loop looks at its connections' deadlines.
constexpr auto kSweep = std::chrono::milliseconds(250);

// A connection's stream runs on its loop's own executor (no type-erased
// executor in every operation).
using LoopExecutor = asio::io_context::executor_type;
using LoopSocket = asio::basic_stream_socket<tcp, LoopExecutor>;
using PlainStream = beast::basic_stream<tcp, LoopExecutor>;
using TlsStream = beast::ssl_stream<PlainStream>;
// nginx on this machine, through a local socket of its group.
using NginxProtocol = asio::local::stream_protocol;
using NginxSocket = asio::basic_stream_socket<NginxProtocol, LoopExecutor>;
using NginxStream = beast::basic_stream<NginxProtocol, LoopExecutor>;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// A client's request head: its fields in the connection's arena.
using HeadFields = http::basic_fields<HeadAllocator<char>>;
using ClientRequest = http::request<http::string_body, HeadFields>;
using ClientParser = http::request_parser<http::string_body, HeadAllocator<char>>;

struct SiteRuntime {
  Site config;
  // The agent is enabled on the site (read at start): otherwise no filter
  // and no extension runs there, as on a web server without the agent.
  bool agent = true;
  std::string root;  // canonical document root
  std::unique_ptr<ssl::context> tls;
};

// Lines go to the file in one append each: the kernel keeps whole lines
// apart, so the loops write without a lock between them.
class AccessLog {
 public:
  ~AccessLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open(const std::string& path) {
    if (path.empty()) return true;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    return fd_ >= 0;
  }
  bool enabled() const { return fd_ >= 0; }
  // `line` ends with its newline.
  void Write(std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the line, never the answer
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// Formatted once a second per thread, not for every line.
const std::string& LogTime() {
  thread_local TimeText text;
  return text.Format(time(nullptr), true, "%d/%b/%Y:%H:%M:%S %z");
}

// `text` appended to a log line. A hand-off token in a URL is a bearer
// credential: never logged.
void AppendLogged(std::string* line, std::string_view text) {
  size_t from = line->size();
  line->append(text);
  size_t at = line->find("data=", from);
  if (at != std::string::npos) {
    size_t end = line->find('&', at);
    line->replace(at + 5, end == std::string::npos ? std::string::npos : end - at - 5, "-");
  }
  for (size_t i = from; i < line->size(); ++i) {
    char& c = (*line)[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) c = '?';
  }
}

// The Date header's value, formatted again once a second per thread.
const std::string& DateText() {
  thread_local TimeText text;
  return text.Format(time(nullptr), false, "%a, %d %b %Y %H:%M:%S GMT");
}

// What an answer's head is written from.
struct HeadText {
  unsigned version, status;
  const std::string& reason;
  const HeaderList& headers;
  const HeaderList& added;
  bool close;
  std::optional<uint64_t> length;  // Content-Length, none for a bodiless status
  std::string* out;
};

// A field value without its surrounding blanks.
std::string_view TrimValue(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Whether header `name` is `lower` (given in lower case), in any case.
bool NameIs(const std::string& name, std::string_view lower) {
  return name.size() == lower.size() && (name[0] | 0x20) == lower[0] &&
         strncasecmp(name.data(), lower.data(), lower.size()) == 0;
}

// Where a head is written: its length was counted before, so each piece
// is a copy with no check of room.
struct HeadWriter {
  char* at;
  void Add(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  template <size_t N>
  void Add(const char (&text)[N]) {
    std::memcpy(at, text, N - 1);
    at += N - 1;
  }
};

// A field of the answer's or the filters' lists that the head carries:
// its Connection, Content-Length and Server are our own.
bool Carried(const std::string& name) {
  return !NameIs(name, "connection") && !NameIs(name, "content-length") && !NameIs(name, "server");
}

// The status line and fields: the answer's and the filters' headers in order
// (their Connection, Content-Length and Server left out), Server, Date
// unless the answer brings its own, then Connection and Content-Length as
// the version and the length ask.
void FormatHead(const HeadText& h) {
  beast::string_view obsolete = http::obsolete_reason(static_cast<http::status>(h.status));
  std::string_view reason = h.reason.empty() ? std::string_view(obsolete.data(), obsolete.size()) : h.reason;
  char digits[24];
  char* digits_end = digits + sizeof digits;
  char* length = digits_end;
  if (h.length) {
    uint64_t n = *h.length;
    do {
      *--length = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n);
  }
  // The head's length first, then the head.
  size_t size = 15 + reason.size() + sizeof "Server: webgated\r\n" - 1 + 2;
  bool dated = false;
  for (const auto* list : {&h.headers, &h.added}) {
    for (const auto& [name, value] : *list) {
      if (!Carried(name)) continue;
      // The bounds of a header field the serializer took before.
      if (name.size() + 2 > 0xffff || value.size() + 2 > 0xffff) throw std::length_error("header field too large");
      dated = dated || NameIs(name, "date");
      size += name.size() + 2 + TrimValue(value).size() + 2;
    }
  }
  const std::string& date = DateText();
  if (!dated) size += 6 + date.size() + 2;
  const bool close_line = h.version >= 11 && h.close, keep_line = h.version < 11 && !h.close;
  if (close_line) size += sizeof "Connection: close\r\n" - 1;
  if (keep_line) size += sizeof "Connection: keep-alive\r\n" - 1;
  if (h.length) size += 16 + static_cast<size_t>(digits_end - length) + 2;
  std::string& out = *h.out;
  out.resize(size);
  HeadWriter w{out.data()};
  w.Add("HTTP/1.1 ");
  out[5] = static_cast<char>('0' + h.version / 10);
  out[7] = static_cast<char>('0' + h.version % 10);
  const char status[4] = {static_cast<char>('0' + h.status / 100 % 10), static_cast<char>('0' + h.status / 10 % 10),
                          static_cast<char>('0' + h.status % 10), ' '};
  w.Add(std::string_view(status, 4));
  w.Add(reason);
  w.Add("\r\n");
  for (const auto* list : {&h.headers, &h.added}) {
    for (const auto& [name, value] : *list) {
      if (!Carried(name)) continue;
      w.Add(name);
      w.Add(": ");
      w.Add(TrimValue(value));
      w.Add("\r\n");
    }
  }
  w.Add("Server: webgated\r\n");
  if (!dated) {
    w.Add("Date: ");
    w.Add(date);
    w.Add("\r\n");
  }
  if (close_line) w.Add("Connection: close\r\n");
  if (keep_line) w.Add("Connection: keep-alive\r\n");
  if (h.length) {
    w.Add("Content-Length: ");
    w.Add(std::string_view(length, static_cast<size_t>(digits_end - length)));
    w.Add("\r\n");
  }
  w.Add("\r\n");
}

// The text of the exception being handled.
std::string ErrorText() {
  try {
    throw;
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an unknown exception";
  }
}

bool Hop(const std::string& lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" || lower == "te" ||
         lower == "trailer" || lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length";
}

std::string LastForwarded(const std::string& list) {
  size_t comma = list.rfind(',');
  std::string last = comma == std::string::npos ? list : list.substr(comma + 1);
  size_t b = last.find_first_not_of(' '), e = last.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : last.substr(b, e - b + 1);
}

// The client a trusted proxy names: the last X-Forwarded-For entry, else
// X-Real-IP; empty unless it is an address.
std::string ForwardedClient(const Exchange& e) {
  std::string client = LastForwarded(e.Header("x-forwarded-for"));
  if (client.empty()) client = e.Header("x-real-ip");
  beast::error_code ec;
  asio::ip::make_address(client, ec);
  return ec ? std::string() : client;
}

// A peer address no TCP connection has: the connection came through a
// local socket of nginx's.
constexpr std::string_view kNginxPeer = "unix:";
bool ViaNginxSocket(std::string_view peer) { return peer.substr(0, kNginxPeer.size()) == kNginxPeer; }

// Whether `peer` is one of the site's trusted proxies (a front server).
bool TrustedProxy(const Site& site, std::string_view peer) {
  return std::find(site.trusted_proxies.begin(), site.trusted_proxies.end(), peer) != site.trusted_proxies.end();
}

}  // namespace

// What a request needs after the filters.
enum class Next {
  kReply,     // the answer is ready
  kUpstream,  // it goes to the upstream
  kSlow,      // the extension or the administration page answers it (Finish)
};

struct Server::Impl {
  Config config;
  std::vector<FilterEntry> filters;
  // Which filters are the agent's (their contexts are its own), looked up once.
  std::vector<bool> agent_filter;
  lantra::CLantraExtension* extension;
  // One event loop per worker thread: a connection stays on its thread, so
  // a request costs no hand-off between threads and no lock on a strand.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  // Each loop's connection deadlines.
  std::vector<std::unique_ptr<Deadlines>> deadlines;
  std::atomic<size_t> next_io{0};
  std::vector<std::unique_ptr<SiteRuntime>> sites;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<NginxProtocol::acceptor>> nginx_acceptors;
  std::vector<std::string> socket_paths;  // removed when the server goes
  // The extension, the administration page and PAM may take long (a PIN
  // hash, a server, a fail delay): they run here, never on an event loop.
  std::unique_ptr<asio::thread_pool> slow;
  std::vector<std::string> endpoints;
  AccessLog log;
  std::vector<std::thread> threads;
  std::unique_ptr<lantra::snapin::AdminPage> admin;
  std::vector<std::string> admin_hosts;
  std::mutex admin_lock;
  ConnectionLimits limits;
  std::chrono::seconds header_timeout, body_timeout, upstream_timeout;
  std::atomic<int64_t> last_refusal_note{0};

  Impl(const Config& c, std::vector<FilterEntry> f, lantra::CLantraExtension* x)
      : config(c), filters(std::move(f)), extension(x),
        limits(static_cast<size_t>(c.max_connections), static_cast<size_t>(c.max_connections_per_client)),
        header_timeout(c.header_timeout), body_timeout(c.body_timeout), upstream_timeout(c.upstream_timeout) {
    for (const FilterEntry& f : filters) {
      agent_filter.push_back(dynamic_cast<lantra::CLantraFilter*>(f.filter) != nullptr);
    }
    for (int i = 0; i < std::max(c.workers, 1); ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      deadlines.push_back(std::make_unique<Deadlines>(*ios.back(), kSweep));
    }
    slow = std::make_unique<asio::thread_pool>(static_cast<size_t>(std::max(c.workers, 1)));
  }
  // Slow work in flight ends before what it uses (the administration page,
  // the loops it answers on) goes.
  ~Impl() {
    slow->stop();
    slow->join();
    for (const std::string& path : socket_paths) ::unlink(path.c_str());
  }

  void Accept(tcp::acceptor& acceptor, SiteRuntime& site, bool secure);
  void AcceptNginx(NginxProtocol::acceptor& acceptor, SiteRuntime& site);
  // Counts the connection `peer` against the caps; false when it is over one.
  bool Admit(const tcp::socket::endpoint_type& peer, const SiteRuntime& site, std::string* key);

  // Runs the filters on `e`; with kUpstream `user` is the authenticated
  // user for the upstream and `path` the judged path it is sent, with kSlow
  // `path` goes to Finish.
  Next Handle(SiteRuntime& site, Exchange& e, std::vector<void*>& contexts, std::string* user, std::string* path);
  // The extension's or the administration page's answer for `path`.
  void Finish(Exchange& e, std::vector<void*>& contexts, const std::string& path);
  bool IsAdminPath(const std::string& path) const;
  void ForwardAuth(SiteRuntime& site, Exchange& request);
  lantra::host::FilterStatus RunPreproc(Exchange& e, std::vector<void*>& contexts);
  lantra::host::FilterStatus RunUrlMap(Exchange& e, std::vector<void*>& contexts, const std::string& url,
                                       const std::string& physical);
  void EndSession(Exchange& e, std::vector<void*>& contexts);
  // The user the agent's filter validated for the request, or "".
  std::string ValidatedUser(std::vector<void*>& contexts) const;
  // Whether the agent's filter judged the request's path protected.
  bool IsProtectedRequest(std::vector<void*>& contexts) const;
  // The administration page below `config.admin_page`; false when `path` is not there.
  bool ServeAdmin(Exchange& e, const std::string& path, std::vector<void*>& contexts);
};

lantra::host::FilterStatus Server::Impl::RunPreproc(Exchange& e, std::vector<void*>& contexts) {
  using lantra::host::FilterStatus;
  for (size_t i = 0; i < filters.size(); ++i) {
    uint32_t f = filters[i].flags;
    if (!(f & lantra::host::SF_NOTIFY_PREPROC_HEADERS)) continue;
    if (!(f & (e.secure ? lantra::host::SF_NOTIFY_SECURE_PORT : lantra::host::SF_NOTIFY_NONSECURE_PORT))) continue;
    e.context_slot = &contexts[i];
    FilterStatus s = filters[i].filter->OnPreprocHeaders(e);
    if (s != FilterStatus::kNextNotification) return s;
  }
  return FilterStatus::kNextNotification;
}

lantra::host::FilterStatus Server::Impl::RunUrlMap(Exchange& e, std::vector<void*>& contexts, const std::string& url,
                                                   const std::string& physical) {
  using lantra::host::FilterStatus;
  for (size_t i = 0; i < filters.size(); ++i) {
    uint32_t f = filters[i].flags;
    if (!(f & lantra::host::SF_NOTIFY_URL_MAP)) continue;
    if (!(f & (e.secure ? lantra::host::SF_NOTIFY_SECURE_PORT : lantra::host::SF_NOTIFY_NONSECURE_PORT))) continue;
    e.context_slot = &contexts[i];
    FilterStatus s = filters[i].filter->OnUrlMap(e, url.c_str(), physical.c_str());
    if (s != FilterStatus::kNextNotification) return s;
  }
  return FilterStatus::kNextNotification;
}

void Server::Impl::EndSession(Exchange& e, std::vector<void*>& contexts) {
  for (size_t i = 0; i < filters.size(); ++i) {
    if (!(filters[i].flags & lantra::host::SF_NOTIFY_END_OF_NET_SESSION) || !contexts[i]) continue;
    e.context_slot = &contexts[i];
    filters[i].filter->OnEndOfNetSession(e);
  }
}

std::string Server::Impl::ValidatedUser(std::vector<void*>& contexts) const {
  for (size_t i = 0; i < filters.size(); ++i) {
    if (!agent_filter[i] || !contexts[i]) continue;
    auto* c = static_cast<lantra::CLantraContext*>(contexts[i]);
    if (c->protected_url && c->validated && c->parsed && c->parsed->user) return c->parsed->user;
  }
  return {};
}

bool Server::Impl::IsProtectedRequest(std::vector<void*>& contexts) const {
  for (size_t i = 0; i < filters.size(); ++i) {
    if (agent_filter[i] && contexts[i] && static_cast<lantra::CLantraContext*>(contexts[i])->protected_url) return true;
  }
  return false;
}

bool UnderExtension(const std::string& path) {
  const std::string& url = lantra::LantraUrl();
  return !url.empty() && path.size() >= url.size() && strncasecmp(path.c_str(), url.c_str(), url.size()) == 0;
}

bool IsLoopback(const std::string& address) {
  beast::error_code ec;
  auto a = asio::ip::make_address(address, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().is_loopback();
  return a.is_loopback();
}

bool Server::Impl::IsAdminPath(const std::string& path) const {
  const std::string& prefix = config.admin_page;
  return admin && path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool Server::Impl::ServeAdmin(Exchange& e, const std::string& path, std::vector<void*>& contexts) {
  const std::string& prefix = config.admin_page;
  if (!IsAdminPath(path)) return false;
  // Another address of the machine is not the local administration page.
  if (!IsLoopback(e.variables[Var::kLocalAddr])) {
    e.answer.status = 404;
    e.answer.reason = "Not Found";
    return true;
  }
  if (path.size() == prefix.size()) {
    e.answer.status = 301;
    e.answer.reason = "Moved Permanently";
    e.answer.headers.emplace_back("Location", prefix + "/");
    return true;
  }
  size_t q = e.url.find('?');
  lantra::snapin::AdminRequest request{e.method, path.substr(prefix.size()) + (q == std::string::npos ? "" : e.url.substr(q)),
                                       e.Header("host"), ValidatedUser(contexts), e.body};
  lantra::snapin::AdminResponse response;
  {
    std::lock_guard<std::mutex> guard(admin_lock);
    response = admin->Handle(request);
  }
  e.answer.status = response.status;
  e.answer.reason = response.status == 200 ? "OK" : response.status == 403 ? "Forbidden" : "Error";
  for (auto& h : response.headers) e.answer.headers.push_back(h);
  e.answer.headers.emplace_back("Cache-Control", "no-store");
  e.answer.headers.emplace_back("X-Frame-Options", "DENY");
  e.answer.body = std::move(response.body);
  return true;
}

Next Server::Impl::Handle(SiteRuntime& site, Exchange& e, std::vector<void*>& contexts, std::string* user,
                          std::string* judged_path) {
  using lantra::host::FilterStatus;
  if (!site.config.forward_auth.empty() && e.url.compare(0, e.url.find('?'), site.config.forward_auth) == 0) {
    ForwardAuth(site, e);
    return Next::kReply;
  }
  if (lantra::AmbiguousTarget(e.url)) {
    PlainAnswer(e.answer, 400, "Bad Request");
    return Next::kReply;
  }
  if (site.agent && (RunPreproc(e, contexts) == FilterStatus::kFinished || e.answer.sent)) return Next::kReply;
  // The judged path and the file it names, in the thread's buffers.
  thread_local std::string path, physical;
  lantra::URLParse(e.url, &path);
  bool to_extension = site.agent && UnderExtension(path);
  physical.clear();
  if (!to_extension && !site.root.empty()) PhysicalPath(site.root, path, &physical);
  if (site.agent && (RunUrlMap(e, contexts, path, physical) == FilterStatus::kFinished || e.answer.sent)) {
    return Next::kReply;
  }
  if (to_extension || IsAdminPath(path)) {
    *judged_path = path;
    return Next::kSlow;
  }
  if (!site.root.empty()) {
    ServeFile(physical, e);
    // Protected content is checked again at every use, so that a browser
    // never shows it from its cache after a log-off.
    std::string user = ValidatedUser(contexts);
    if (!user.empty() || (e.answer.status < 300 && IsProtectedRequest(contexts))) {
      e.answer.headers.emplace_back("Cache-Control", "private, no-cache");
    }
    e.variables.Set(Var::kAuthUser, user);
    return Next::kReply;
  }
  if (site.config.upstream.port != 0) {
    *user = ValidatedUser(contexts);
    *judged_path = path;
    return Next::kUpstream;
  }
  e.answer.status = 404;
  e.answer.reason = "Not Found";
  return Next::kReply;
}

void Server::Impl::Finish(Exchange& e, std::vector<void*>& contexts, const std::string& path) {
  if (ServeAdmin(e, path, contexts)) return;
  ExtensionCall call(e);
  extension->HttpExtensionProc(call);
}

void Server::Impl::ForwardAuth(SiteRuntime& site, Exchange& request) {
  using lantra::host::FilterStatus;
  Answer& out = request.answer;
  out.sent = true;
  const std::string& peer = request.variables[Var::kPeerAddr];
  const bool trusted = ViaNginxSocket(peer) || TrustedProxy(site.config, peer);
  const std::string& original = request.Header("x-original-uri");
  if (!trusted || original.empty()) {
    out.status = 403;
    out.reason = "Forbidden";
    return;
  }
  // Refused, not judged: a 401 without a location, which the front proxy
  // answers with 400 (nginx takes any other status for an error of its own).
  if (lantra::AmbiguousTarget(original)) {
    out.status = 401;
    out.reason = "Unauthorized";
    return;
  }
  if (!site.agent) {
    out.status = 200;  // nothing is judged where the agent is disabled
    return;
  }
  // One context per request: an upstream connection carries many users.
  // The subrequest's exchange and contexts are the thread's, reused.
  thread_local Exchange e;
  thread_local std::vector<void*> contexts;
  e.Reset();
  contexts.assign(filters.size(), nullptr);
  e.method = request.Header("x-original-method");
  if (e.method.empty()) e.method = "GET";
  e.url = original;
  e.headers.CopyFrom(request.headers);
  e.variables.CopyFrom(request.variables);
  e.secure = strcasecmp(request.Header("x-forwarded-proto").c_str(), "https") == 0;
  e.variables.Set(Var::kHttps, e.secure ? "on" : "off");
  std::string_view forwarded_host = request.Header("x-forwarded-host");
  if (!forwarded_host.empty()) e.variables.Set(Var::kServerName, forwarded_host.substr(0, forwarded_host.find(':')));
  std::string client = ForwardedClient(request);
  if (!client.empty()) e.variables.Set(Var::kRemoteAddr, client);
  std::string user;
  FilterStatus s = RunPreproc(e, contexts);
  std::string path = lantra::URLParse(e.url);
  if (s == FilterStatus::kFinished || e.answer.sent) {
    out.status = e.answer.status == 403 ? 403 : 403;
    out.reason = "Forbidden";
  } else if (UnderExtension(path)) {
    if (e.url != original) {
      // Challenged: nginx sends the browser to the passcode page.
      out.status = 401;
      out.reason = "Unauthorized";
      out.headers.emplace_back("X-Lantra-Location", e.url);
    } else {
      out.status = 200;
    }
  } else if (RunUrlMap(e, contexts, path, "") == FilterStatus::kFinished || e.answer.sent) {
    out.status = 403;
    out.reason = "Forbidden";
  } else {
    out.status = 200;
    user = ValidatedUser(contexts);
    if (!user.empty()) out.headers.emplace_back("X-Remote-User", user);
  }
  for (auto& h : e.added) out.headers.push_back(h);
  request.variables.Set(Var::kRemoteUser, user);
  EndSession(e, contexts);
}

namespace {

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>>, public Deadlines::Entry {
 public:
  Session(Server::Impl& server, Deadlines& deadlines, SiteRuntime& site, Stream stream, bool secure,
          std::string client)
      : server_(server), deadlines_(deadlines), site_(site), stream_(std::move(stream)), secure_(secure),
        admission_(&server.limits, std::move(client)), contexts_(server.filters.size(), nullptr) {
    // A connection's two ends do not change: read once, not per request.
    beast::error_code ec;
    auto local = Socket().local_endpoint(ec);
    if constexpr (std::is_same_v<Stream, NginxStream>) {
      // nginx names the client; without a name it is nginx's machine. No
      // loopback local address: the administration page is not served here.
      remote_address_ = "127.0.0.1";
      peer_address_ = std::string(kNginxPeer) + local.path();
      local_port_ = "0";
      trusted_peer_ = true;
    } else {
      auto remote = Socket().remote_endpoint(ec);
      remote_address_ = remote.address().to_string();
      peer_address_ = remote_address_;
      local_address_ = local.address().to_string();
      local_port_ = std::to_string(local.port());
      trusted_peer_ = TrustedProxy(site_.config, remote_address_);
    }
    instance_ = std::to_string(site_.config.instance);
    meta_path_ = "/LM/W3SVC/" + instance_;
    // Answers are first tried without waiting (Reply).
    if constexpr (!std::is_same_v<Stream, TlsStream>) Socket().non_blocking(true, ec);
  }

  ~Session() {
    deadlines_.Remove(this);
    Exchange e;
    server_.EndSession(e, contexts_);
  }

  // Past its deadline the connection is closed: what waits on it ends.
  void Expire() override { beast::get_lowest_layer(stream_).close(); }

  void Start() {
    deadlines_.Add(this);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      ExpiresAfter(server_.header_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->Read();
                              });
    } else {
      Read();
    }
  }

 private:
  auto& Socket() { return beast::get_lowest_layer(stream_).socket(); }

  // The head within header_timeout of the last answer (or of the
  // connection), then the body, if any, within body_timeout.
  void Read() {
    ExpiresAfter(server_.header_timeout);
    ReadHead();
  }

  // A plain head is read in place from the bytes as they come (a request
  // pipelined behind the last one may be there already); any other goes
  // to the full parser, which reads the same bytes from the start.
  void ReadHead() {
    auto bytes = buffer_.data();
    QuickHead& head = quick_;
    switch (ScanHead({static_cast<const char*>(bytes.data()), bytes.size()}, &scanned_, &head)) {
      case HeadScan::kComplete:
        return OnQuickHead(head);
      case HeadScan::kOther:
        return ReadWithParser();
      case HeadScan::kMore:
        break;
    }
    auto then = [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        // Between requests the client may go; within one, it broke off.
        return self->Close(self->buffer_.size() == 0 && ec == asio::error::eof);
      }
      self->buffer_.commit(n);
      self->ReadHead();
    };
    // Straight from the socket where there is no TLS: the connection's
    // deadline is its own, not the stream's.
    auto room = buffer_.prepare(beast::read_size(buffer_, 65536));
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_read_some(room, std::move(then));
    } else {
      Socket().async_read_some(room, std::move(then));
    }
  }

  void ReadWithParser() {
    scanned_ = 0;
    // The last head's fields are gone: their memory serves this one.
    parser_.reset();
    arena_.Reset();
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(HeadAllocator<char>(&arena_)));
    parser_->body_limit(server_.config.max_body_size);
    parser_->header_limit(16 * 1024);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // A head without a body, read in place: its views are copied into the
  // exchange before its bytes leave the buffer.
  void OnQuickHead(const QuickHead& head) {
    NoDeadline();
    try {
      keep_alive_ = head.keep_alive;
      version_ = head.version;
      if (!exchange_) exchange_ = std::make_unique<Exchange>();
      busy_ = true;
      Exchange& e = *exchange_;
      e.method.assign(head.method);
      e.url.assign(head.target);
      e.body.clear();
      for (size_t i = 0; i < head.count; ++i) e.headers.Add(head.names[i], head.values[i]);
      FillVariables(e);
      original_target_ = e.url;
    } catch (...) {
      Note("reading a request", ErrorText().c_str());
      return Close(false);
    }
    buffer_.consume(head.length);
    scanned_ = 0;
    Process(false);
  }

  void OnHeader(beast::error_code ec) {
    if (ec || parser_->is_done()) return OnRead(ec);
    ExpiresAfter(server_.body_timeout);
    auto read_body = [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->OnRead(ec);
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self](beast::error_code ec, size_t) { self->OnRead(ec); });
    };
    // A client that waits to be told to send its body is told so.
    const auto& head = parser_->get();
    auto expect = head.find(http::field::expect);
    if (head.version() >= 11 && expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1), std::move(read_body));
    }
    read_body({}, 0);
  }

  void Fill(Exchange& e, ClientRequest& req) {
    e.method.assign(req.method_string().data(), req.method_string().size());
    e.url.assign(req.target().data(), req.target().size());
    e.body = std::move(req.body());
    for (const auto& field : req) {
      beast::string_view name = field.name_string(), value = field.value();
      e.headers.Add({name.data(), name.size()}, {value.data(), value.size()});
    }
    FillVariables(e);
  }

  // The server variables of the request whose head is in `e`.
  void FillVariables(Exchange& e) {
    e.secure = secure_;
    VariableTable& v = e.variables;
    v.Set(Var::kInstanceId, instance_);
    v.Set(Var::kInstanceMetaPath, meta_path_);
    v.Set(Var::kRemoteAddr, remote_address_);
    v.Set(Var::kLocalAddr, local_address_);
    v.Set(Var::kServerPort, local_port_);
    v.Set(Var::kHttps, secure_ ? "on" : "off");
    std::string_view host = e.Header("host");
    if (!host.empty() && host[0] != '[') host = host.substr(0, host.find(':'));
    v.Set(Var::kServerName, host.empty() ? std::string_view(site_.config.server_name) : host);
    v.Set(Var::kPeerAddr, peer_address_);
    std::string user;
    // Behind a trusted proxy the client is the one it names.
    if (trusted_peer_) {
      std::string forwarded = ForwardedClient(e);
      if (!forwarded.empty()) v.Set(Var::kRemoteAddr, forwarded);
    }
    // Every spelling of an identity header is dropped: the upstream learns
    // the user from us only, and REMOTE_USER only from a trusted proxy.
    std::string claimed = TakeIdentityHeader(&e.headers, site_.config.remote_user_header);
    if (trusted_peer_) user = claimed;
    v.Set(Var::kRemoteUser, user);
    TakeIdentityHeader(&e.headers, "X-Remote-User");
  }

  // With basic_auth_pam, "Authorization: Basic" names REMOTE_USER once PAM
  // accepts the password; false with the answer (401, or 403 over plain
  // HTTP) when it does not. The header never goes further.
  bool BasicAuth(Exchange& e) {
    if (!WantsPam(e)) return true;
    const Site& site = site_.config;
    std::string header = e.Header("authorization");
    e.headers.Erase("authorization");
    if (!secure_ && !site.basic_auth_plain_http) {
      e.answer.status = 403;
      e.answer.reason = "Forbidden";
      e.answer.body = "Basic authentication is accepted over HTTPS only\n";
      e.answer.headers.emplace_back("Content-Type", "text/plain");
      return false;
    }
    std::string user, password;
    bool ok = ParseBasicAuthorization(header, &user, &password) && PamCheckPassword(site.basic_auth_pam, user, password);
    OPENSSL_cleanse(header.data(), header.size());
    OPENSSL_cleanse(password.data(), password.size());
    if (ok) {
      e.variables.Set(Var::kRemoteUser, user);
      return true;
    }
    std::string realm = site.basic_auth_realm.empty() ? site.server_name : site.basic_auth_realm;
    if (realm.empty()) realm = "webgated";
    e.answer.status = 401;
    e.answer.reason = "Unauthorized";
    e.answer.body = "Wrong user name or password\n";
    e.answer.headers.emplace_back("Content-Type", "text/plain");
    e.answer.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + realm + "\", charset=\"UTF-8\"");
    return false;
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return Refuse(413, "Payload Too Large");
    if (ec == http::error::header_limit) return Refuse(431, "Request Header Fields Too Large");
    if (ec) return Close(ec == http::error::end_of_stream);
    // Nothing is read or written until the answer goes.
    NoDeadline();
    try {
      ClientRequest req = parser_->release();
      keep_alive_ = req.keep_alive();
      version_ = req.version();
      // One exchange serves the connection's requests: its storage stays.
      if (!exchange_) exchange_ = std::make_unique<Exchange>();
      busy_ = true;
      Fill(*exchange_, req);
      original_target_ = exchange_->url;
    } catch (...) {
      Note("reading a request", ErrorText().c_str());
      return Close(false);
    }
    Process(false);
  }

  // A request that cannot be read to its end: answered, then the
  // connection closes (what is left of it is never read).
  void Refuse(int status, const char* reason) {
    NoDeadline();
    try {
      const auto& head = parser_->get();
      if (!exchange_) exchange_ = std::make_unique<Exchange>();
      exchange_->Reset();
      busy_ = true;
      exchange_->method = std::string(head.method_string());
      original_target_ = std::string(head.target());
      exchange_->variables.Set(Var::kRemoteAddr, remote_address_);
      keep_alive_ = false;
      version_ = head.version() == 10 ? 10 : 11;
      Plain(exchange_->answer, status, reason);
    } catch (...) {
      Note("refusing a request", ErrorText().c_str());
      return Close(false);
    }
    Reply();
  }

  static void Plain(Answer& a, int status, const char* reason) {
    a = Answer();
    PlainAnswer(a, status, reason);
    a.headers.emplace_back("Connection", "close");
  }

  // A request that failed inside webgated: the administrator reads why, the
  // client gets 500, and the connection closes.
  void Failed(const char* where, const char* what) {
    Note(where, what);
    if (!busy_ || failing_) return Close(false);
    failing_ = true;
    Plain(exchange_->answer, 500, "Internal Server Error");
    exchange_->added.clear();
    Reply();
  }

  void Note(const char* where, const char* what) {
    std::fprintf(stderr, "webgated: %s from %s failed: %s\n", where, remote_address_.c_str(), what);
  }

  // The request after it was read; `on_pool` when this runs on the pool of
  // slow work, from which the answer goes back to the connection's loop.
  void Process(bool on_pool) {
    Exchange& e = *exchange_;
    Next next;
    std::string user, path;
    try {
      if (!on_pool && WantsPam(e)) return Offload([this] { Process(true); });
      if (!BasicAuth(e)) return Back(on_pool, [this] { Reply(); });
      next = server_.Handle(site_, e, contexts_, &user, &path);
    } catch (...) {
      std::string what = ErrorText();
      return Back(on_pool, [this, what] { Failed("a request", what.c_str()); });
    }
    switch (next) {
      case Next::kReply:
        return Back(on_pool, [this] { Reply(); });
      case Next::kUpstream:
        return Back(on_pool, [this, user, target = lantra::ForwardTarget(e.url, path)] { Proxy(user, target); });
      case Next::kSlow: {
        auto finish = [this, path = std::move(path)] {
          try {
            server_.Finish(*exchange_, contexts_, path);
          } catch (...) {
            std::string what = ErrorText();
            return Back(true, [this, what] { Failed("a request", what.c_str()); });
          }
          Back(true, [this] { Reply(); });
        };
        if (on_pool) return finish();
        return Offload(std::move(finish));
      }
    }
  }

  // Runs `work` on the pool of slow work; nothing else uses the connection
  // meanwhile (no read is pending until the answer is written). What
  // escapes `work` ends the connection, never the pool's thread.
  template <class F>
  void Offload(F work) {
    asio::post(*server_.slow, [self = this->shared_from_this(), work = std::move(work)]() mutable {
      try {
        work();
      } catch (...) {
        std::string what = ErrorText();
        asio::post(self->stream_.get_executor(), [self, what] { self->Failed("a request", what.c_str()); });
      }
    });
  }

  template <class F>
  void Back(bool on_pool, F next) {
    if (!on_pool) return next();
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), next = std::move(next)]() mutable { next(); });
  }

  // A site that checks basic credentials with PAM, and a request that has them.
  bool WantsPam(Exchange& e) const {
    if (site_.config.basic_auth_pam.empty()) return false;
    const std::string* value = e.headers.Find("authorization");
    return value && value->size() >= 6 && strncasecmp(value->c_str(), "Basic ", 6) == 0;
  }

  // Sends the request on as `target`: the path the filter judged.
  void Proxy(const std::string& user, const std::string& target) {
    try {
      Exchange& e = *exchange_;
      upstream_request_ = {};
      upstream_request_.version(11);
      upstream_request_.method_string(e.method);
      upstream_request_.target(target);
      for (const auto& [name, value] : e.headers) {
        if (Hop(name) || name == "x-forwarded-for" || name == "x-remote-user") continue;
        upstream_request_.set(name, value);
      }
      upstream_request_.set("X-Forwarded-For", e.variables[Var::kRemoteAddr]);
      upstream_request_.set("X-Forwarded-Proto", secure_ ? "https" : "http");
      if (!user.empty()) upstream_request_.set("X-Remote-User", user);
      e.variables.Set(Var::kAuthUser, user);
      upstream_request_.body() = std::move(e.body);
      upstream_request_.prepare_payload();
      upstream_ = std::make_unique<beast::tcp_stream>(Socket().get_executor());
      upstream_->expires_after(server_.upstream_timeout);
      // Whatever the last upstream sent beyond its answer is not this one's.
      upstream_buffer_.clear();
      interim_ = 0;
      beast::error_code ec;
      auto address = asio::ip::make_address(site_.config.upstream.address, ec);
      if (ec) return UpstreamFailed();
      upstream_->async_connect(tcp::endpoint(address, site_.config.upstream.port),
                               [self = this->shared_from_this()](beast::error_code ec) {
                                 if (ec) return self->UpstreamFailed();
                                 http::async_write(*self->upstream_, self->upstream_request_,
                                                   [self](beast::error_code ec, size_t) {
                                                     if (ec) return self->UpstreamFailed();
                                                     self->ReadUpstream();
                                                   });
                               });
    } catch (...) {
      UpstreamFailed(ErrorText().c_str());
    }
  }

  void ReadUpstream() {
    upstream_parser_.emplace();
    // A long answer with a length is relayed as it comes: no limit on it.
    upstream_parser_->body_limit(std::numeric_limits<uint64_t>::max());
    // The answer to a HEAD has a length but no body.
    if (exchange_->method == "HEAD") upstream_parser_->skip(true);
    upstream_->expires_after(server_.upstream_timeout);
    http::async_read_header(*upstream_, upstream_buffer_, *upstream_parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              self->OnUpstreamHead(ec);
                            });
  }

  void OnUpstreamHead(beast::error_code ec) {
    if (ec) return UpstreamFailed();
    try {
      unsigned code = upstream_parser_->get().result_int();
      if (code >= 100 && code < 200) {
        // An interim answer precedes the final one; a protocol switch
        // cannot pass the door.
        if (code == 101 || ++interim_ > kMaxInterim) {
          return UpstreamFailed("a protocol switch or endless interim answers");
        }
        return ReadUpstream();
      }
      if (code < 200 || code > 599) return UpstreamFailed("a status out of range");
      if (upstream_parser_->is_done()) return OnUpstream({});
      auto length = upstream_parser_->content_length();
      if (length && *length > kRelayedUpstream) {
        TakeUpstreamHead();
        exchange_->answer.relay_length = *length;
        relay_.emplace(std::move(*upstream_parser_));
        upstream_parser_.reset();
        return Reply();
      }
      // Anything else is read whole, within bounds.
      upstream_parser_->body_limit(kMaxUpstreamBody);
      upstream_->expires_after(server_.upstream_timeout);
      http::async_read(*upstream_, upstream_buffer_, *upstream_parser_,
                       [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnUpstream(ec); });
    } catch (...) {
      UpstreamFailed(ErrorText().c_str());
    }
  }

  // The upstream's status, reason and end-to-end fields become the answer's;
  // the framing (length, chunks, connection) is our own.
  void TakeUpstreamHead() {
    const auto& r = upstream_parser_->get();
    Answer& a = exchange_->answer;
    a.status = static_cast<int>(r.result_int());
    a.reason = std::string(r.reason());
    for (const auto& f : r) {
      std::string name(f.name_string());
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!Hop(lower)) a.headers.emplace_back(name, std::string(f.value()));
    }
  }

  void OnUpstream(beast::error_code ec) {
    if (ec) return UpstreamFailed();
    try {
      std::optional<uint64_t> head_length;
      if (auto n = upstream_parser_->content_length(); n && exchange_->method == "HEAD") head_length = *n;
      TakeUpstreamHead();
      exchange_->answer.body = std::move(upstream_parser_->get().body());
      exchange_->answer.head_length = head_length;
    } catch (...) {
      return UpstreamFailed(ErrorText().c_str());
    }
    upstream_.reset();
    Reply();
  }

  // A long upstream answer after its head: one chunk read from the upstream
  // and written to the client at a time.
  void Relay() {
    if (relay_->is_done()) {
      relay_.reset();
      upstream_.reset();
      return OnWrite({});
    }
    chunk_.resize(kFileChunk);
    auto& body = relay_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    NoDeadline();  // the upstream's read has its own
    upstream_->expires_after(server_.upstream_timeout);
    http::async_read(*upstream_, upstream_buffer_, *relay_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec == http::error::need_buffer) ec = {};
                       if (ec) {
                         // The length is announced: only closing tells the client.
                         self->Note("relaying the upstream's answer to a request", ec.message().c_str());
                         self->relay_.reset();
                         self->upstream_.reset();
                         return self->OnWrite(asio::error::eof);
                       }
                       size_t n = self->chunk_.size() - self->relay_->get().body().size;
                       self->ExpiresAfter(kSend);
                       asio::async_write(self->stream_, asio::buffer(self->chunk_.data(), n),
                                         [self](beast::error_code ec, size_t) {
                                           if (ec) {
                                             self->relay_.reset();
                                             self->upstream_.reset();
                                             return self->OnWrite(ec);
                                           }
                                           self->Relay();
                                         });
                     });
  }

  void UpstreamFailed(const char* why = nullptr) {
    upstream_.reset();
    relay_.reset();
    if (why) Note("the upstream's answer to a request", why);
    // The client's connection is in step: it stays open.
    exchange_->answer = Answer();
    PlainAnswer(exchange_->answer, 502, "Bad Gateway");
    Reply();
  }

  void Reply() {
    try {
      Format();
    } catch (...) {
      return Failed("an answer", ErrorText().c_str());
    }
    // The head as the message's fields stand, then the body, in one write.
    std::array<asio::const_buffer, 2> out = {asio::buffer(head_), asio::buffer(body_)};
    if constexpr (!std::is_same_v<Stream, TlsStream>) {
      // Most answers fit the socket's buffer: sent here at once, without a
      // trip through the event loop (the socket does not block). Not with a
      // request pipelined behind this one: that waits for the loop, so no
      // chain of answers grows the stack. What is left goes the usual way.
      const Answer& a = exchange_->answer;
      if (!a.file.open() && !a.relay_length && buffer_.size() == 0) {
        beast::error_code ec;
        size_t sent = Socket().send(out, 0, ec);
        if (!ec && sent == out[0].size() + out[1].size()) return OnWrite({});
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return OnWrite(ec);
        if (ec) sent = 0;
        size_t first = std::min(sent, out[0].size());
        out[0] += first;
        out[1] += sent - first;
      }
    }
    ExpiresAfter(kSend);
    asio::async_write(stream_, out, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && self->exchange_->answer.file.open()) return self->SendFile();
      if (!ec && self->exchange_->answer.relay_length && self->relay_) return self->Relay();
      self->relay_.reset();
      self->upstream_.reset();
      self->OnWrite(ec);
    });
  }

  // The answer's head in `head_` and its body in `body_`, the length
  // announced being the length of what follows (a HEAD's: the GET's).
  void Format() {
    Exchange& e = *exchange_;
    Answer& a = e.answer;
    bool head = e.method == "HEAD";
    bool bodiless = a.status < 200 || a.status == 204 || a.status == 304;
    if (head || bodiless) a.file.Close();
    if (bodiless) a.body.clear();
    bool close = !keep_alive_;
    for (const auto* list : {&a.headers, &e.added}) {
      for (const auto& h : *list) {
        if (NameIs(h.first, "connection") && NameIs(h.second, "close")) close = true;
      }
    }
    uint64_t length = a.file.open() ? a.file.length : a.relay_length ? *a.relay_length : a.body.size();
    if (head && a.head_length) length = *a.head_length;
    HeadText head_text{version_, static_cast<unsigned>(a.status), a.reason, a.headers, e.added, close,
                       bodiless ? std::nullopt : std::optional<uint64_t>(length), &head_};
    FormatHead(head_text);
    body_.swap(a.body);
    if (head) body_.clear();
    close_after_ = close;
    if (server_.log.enabled()) Log(head || bodiless ? 0 : length);
  }

  // The access log's line for the answer just formatted.
  void Log(uint64_t length) {
    Exchange& e = *exchange_;
    const std::string& auth = e.variables[Var::kAuthUser];
    const std::string& who = !auth.empty() ? auth : e.variables[Var::kRemoteUser];
    thread_local std::string line;
    line.assign(e.variables[Var::kRemoteAddr]).append(" - ").append(who.empty() ? "-" : who).append(" [");
    line.append(LogTime()).append("] \"");
    AppendLogged(&line, e.method);
    line.push_back(' ');
    AppendLogged(&line, original_target_);
    line.append("\" ").append(std::to_string(e.answer.status)).append(" ").append(std::to_string(length)).append(" \"");
    AppendLogged(&line, e.Header("referer"));
    line.append("\" \"");
    AppendLogged(&line, e.Header("user-agent"));
    line.append("\"\n");
    server_.log.Write(line);
  }

  // A long file after its head: one chunk read and written at a time, so a
  // slow reader holds one chunk, whatever the file's size.
  void SendFile() {
    FileBody& file = exchange_->answer.file;
    if (file.length == 0) return OnWrite({});
    chunk_.resize(static_cast<size_t>(std::min<uint64_t>(file.length, kFileChunk)));
    ssize_t n;
    do {
      n = ::pread(file.fd, chunk_.data(), chunk_.size(), static_cast<off_t>(file.offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The file shrank under us: the length is announced, so only closing
      // the connection tells the client its body is short.
      Note("sending a file", n == 0 ? "the file is shorter than announced" : std::strerror(errno));
      return OnWrite(asio::error::eof);
    }
    file.offset += static_cast<uint64_t>(n);
    file.length -= static_cast<uint64_t>(n);
    ExpiresAfter(kSend);
    asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<size_t>(n)),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->OnWrite(ec);
                        self->SendFile();
                      });
  }

  void OnWrite(beast::error_code ec) {
    // The last body's storage serves the next answer (small ones only).
    if (exchange_) {
      if (body_.capacity() <= kSpareBody) exchange_->answer.body.swap(body_);
      exchange_->Reset();
    }
    std::string().swap(body_);
    if (!chunk_.empty()) std::string().swap(chunk_);
    busy_ = false;
    failing_ = false;
    if (ec || close_after_) return Close(!ec);
    Read();
  }

  void Close(bool graceful) {
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (graceful) {
        ExpiresAfter(std::chrono::seconds(5));
        stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
        return;
      }
    }
    Socket().shutdown(asio::socket_base::shutdown_send, ec);
  }

  Server::Impl& server_;
  Deadlines& deadlines_;
  SiteRuntime& site_;
  Stream stream_;
  bool secure_;
  Admission admission_;
  std::vector<void*> contexts_;
  beast::flat_buffer buffer_;
  // How far the bytes in buffer_ were looked through for a head's end.
  size_t scanned_ = 0;
  QuickHead quick_;
  HeadArena arena_;
  std::optional<ClientParser> parser_;
  std::unique_ptr<Exchange> exchange_;
  std::string head_, body_;
  bool keep_alive_ = true, close_after_ = false, failing_ = false, busy_ = false;
  std::string chunk_;
  int interim_ = 0;
  std::string remote_address_, peer_address_, local_address_, local_port_, instance_, meta_path_;
  bool trusted_peer_ = false;
  std::string original_target_;
  unsigned version_ = 11;
  std::unique_ptr<beast::tcp_stream> upstream_;
  Request upstream_request_;
  beast::flat_buffer upstream_buffer_;
  std::optional<http::response_parser<http::string_body>> upstream_parser_;
  std::optional<http::response_parser<http::buffer_body>> relay_;
};

}  // namespace

void Server::Impl::Accept(tcp::acceptor& acceptor, SiteRuntime& site, bool secure) {
  // Each connection goes to the next worker's loop and stays there.
  size_t index = next_io++ % ios.size();
  asio::io_context& loop = *ios[index];
  auto peer = std::make_shared<LoopSocket>(loop.get_executor());
  acceptor.async_accept(*peer, [this, &acceptor, &site, secure, peer, index](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: the connection stays in the backlog,
      // and accepting again at once would spin. Try again a little later.
      auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), kAcceptRetry);
      timer->async_wait([this, &acceptor, &site, secure, timer](beast::error_code wait) {
        if (wait != asio::error::operation_aborted) Accept(acceptor, site, secure);
      });
      return;
    }
    try {
      LoopSocket& socket = *peer;
      std::string client;
      auto remote = socket.remote_endpoint(ec);
      // Over a cap the connection closes at once: it never holds a slot.
      if (!ec && Admit(remote, site, &client)) {
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = socket.get_executor();
        if (secure) {
          auto session = std::make_shared<Session<TlsStream>>(
              *this, *deadlines[index], site, TlsStream(PlainStream(std::move(socket)), *site.tls), true, std::move(client));
          asio::post(executor, [session] { session->Start(); });
        } else {
          auto session = std::make_shared<Session<PlainStream>>(*this, *deadlines[index], site,
                                                                PlainStream(std::move(socket)),
                                                                false, std::move(client));
          asio::post(executor, [session] { session->Start(); });
        }
      }
    } catch (...) {
      std::fprintf(stderr, "webgated: accepting a connection failed: %s\n", ErrorText().c_str());
    }
    Accept(acceptor, site, secure);
  });
}

void Server::Impl::AcceptNginx(NginxProtocol::acceptor& acceptor, SiteRuntime& site) {
  size_t index = next_io++ % ios.size();
  asio::io_context& loop = *ios[index];
  auto peer = std::make_shared<NginxSocket>(loop.get_executor());
  acceptor.async_accept(*peer, [this, &acceptor, &site, peer, index](beast::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), kAcceptRetry);
      timer->async_wait([this, &acceptor, &site, timer](beast::error_code wait) {
        if (wait != asio::error::operation_aborted) AcceptNginx(acceptor, site);
      });
      return;
    }
    try {
      // nginx carries many clients: capped in all only.
      if (limits.Admit({})) {
        auto executor = peer->get_executor();
        auto session = std::make_shared<Session<NginxStream>>(*this, *deadlines[index], site,
                                                              NginxStream(std::move(*peer)), false, std::string());
        asio::post(executor, [session] { session->Start(); });
      }
    } catch (...) {
      std::fprintf(stderr, "webgated: accepting a connection failed: %s\n", ErrorText().c_str());
    }
    AcceptNginx(acceptor, site);
  });
}

bool Server::Impl::Admit(const tcp::endpoint& peer, const SiteRuntime& site, std::string* key) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const bool trusted = TrustedProxy(site.config, peer.address().to_string());
  // A trusted proxy carries many clients; one IPv6 client has a /64.
  if (!trusted && address.is_v6()) {
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    *key = asio::ip::address_v6(bytes).to_string() + "/64";
  } else if (!trusted) {
    *key = address.to_string();
  }
  if (limits.Admit(*key)) return true;
  // Said once a minute at most: a flood of refusals does not flood the journal.
  int64_t now = static_cast<int64_t>(time(nullptr));
  int64_t last = last_refusal_note.load();
  if (now - last >= 60 && last_refusal_note.compare_exchange_strong(last, now)) {
    std::fprintf(stderr,
                 "webgated: refusing connections from %s: max_connections_per_client (%d) or max_connections (%d) "
                 "reached\n",
                 key->empty() ? peer.address().to_string().c_str() : key->c_str(), config.max_connections_per_client,
                 config.max_connections);
  }
  return false;
}

Server::Server(const Config& config, std::vector<FilterEntry> filters, lantra::CLantraExtension* extension)
    : impl_(std::make_unique<Impl>(config, std::move(filters), extension)) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
  Impl& m = *impl_;
  if (!m.log.Open(m.config.access_log)) {
    *error = "cannot open the access log " + m.config.access_log;
    return false;
  }
  for (const Site& s : m.config.sites) {
    auto rt = std::make_unique<SiteRuntime>();
    rt->config = s;
    if (!s.document_root.empty() && !qv::fileaccess::RealPath(s.document_root, &rt->root)) {
      *error = "site " + std::to_string(s.instance) + ": document root " + s.document_root + " not found";
      return false;
    }
    if (!s.listen_tls.empty()) {
      rt->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      rt->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      beast::error_code ec;
      rt->tls->use_certificate_chain_file(s.certificate, ec);
      if (!ec) rt->tls->use_private_key_file(s.key, ssl::context::pem, ec);
      if (ec) {
        *error = "site " + std::to_string(s.instance) + ": certificate or key: " + ec.message();
        return false;
      }
    }
    uint32_t status = 0;
    std::string site_path = "/LM/W3SVC/" + std::to_string(s.instance);
    rt->agent = qv::mb::Failed(lantra::Lantra_GetStatus(nullptr, site_path.c_str(), &status)) || status == 3;
    m.sites.push_back(std::move(rt));
  }
  for (auto& rt : m.sites) {
    for (int pass = 0; pass < 2; ++pass) {
      bool secure = pass == 1;
      for (const Endpoint& ep : secure ? rt->config.listen_tls : rt->config.listen) {
        beast::error_code ec;
        auto address = asio::ip::make_address(ep.address, ec);
        if (ec) {
          *error = "bad address " + ep.address;
          return false;
        }
        auto acceptor = std::make_unique<tcp::acceptor>(*m.ios[0]);
        tcp::endpoint endpoint(address, ep.port);
        acceptor->open(endpoint.protocol(), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
          *error = "cannot listen on " + ep.address + ":" + std::to_string(ep.port) + ": " + ec.message();
          return false;
        }
        auto bound = acceptor->local_endpoint(ec);
        if (bound.address().is_loopback()) {
          std::string port = std::to_string(bound.port());
          std::string a = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
          m.admin_hosts.push_back(a + ":" + port);
          m.admin_hosts.push_back("localhost:" + port);
          if (bound.port() == (secure ? 443 : 80)) m.admin_hosts.push_back(a), m.admin_hosts.push_back("localhost");
        }
        m.endpoints.push_back("site " + std::to_string(rt->config.instance) + (secure ? " https " : " http ") +
                              bound.address().to_string() + ":" + std::to_string(bound.port()));
        m.Accept(*acceptor, *rt, secure);
        m.acceptors.push_back(std::move(acceptor));
      }
    }
  }
  for (auto& rt : m.sites) {
    for (const std::string& path : rt->config.listen_unix) {
      int fd = ListenNginxSocket(path, m.config.unix_socket_group, error);
      if (fd < 0) return false;
      m.socket_paths.push_back(path);
      auto acceptor = std::make_unique<NginxProtocol::acceptor>(*m.ios[0]);
      beast::error_code ec;
      acceptor->assign(NginxProtocol(), fd, ec);
      if (ec) {
        ::close(fd);
        *error = "cannot listen on unix:" + path + ": " + ec.message();
        return false;
      }
      m.endpoints.push_back("site " + std::to_string(rt->config.instance) + " http unix:" + path);
      m.AcceptNginx(*acceptor, *rt);
      m.nginx_acceptors.push_back(std::move(acceptor));
    }
  }
  if (!m.config.admin_page.empty()) {
    lantra::snapin::AdminConfig admin;
    admin.hosts = m.admin_hosts;
    for (const std::string& h : m.config.admin_hosts) admin.hosts.push_back(h);
    admin.group = m.config.admin_group;
    m.admin = std::make_unique<lantra::snapin::AdminPage>(std::move(admin));
  }
  return true;
}

std::vector<std::string> Server::Endpoints() const { return impl_->endpoints; }

namespace {

// A handler that throws loses its own connection, never the loop.
void RunLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      std::fprintf(stderr, "webgated: a connection failed: %s\n", ErrorText().c_str());
    }
  }
}

}  // namespace

void Server::Run() {
  Impl& m = *impl_;
  // Each loop runs until Stop, with or without connections.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : m.ios) guards.push_back(asio::make_work_guard(*io));
  for (size_t i = 1; i < m.ios.size(); ++i) m.threads.emplace_back([&m, i] { RunLoop(*m.ios[i]); });
  RunLoop(*m.ios[0]);
  for (auto& t : m.threads) t.join();
  m.threads.clear();
}

void Server::Stop() {
  for (auto& io : impl_->ios) io->stop();
}

}  // namespace webgated
