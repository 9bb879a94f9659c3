/*
 * Serves the summed counters over plain HTTP from one background thread. Start parses the address,
 * binds a non-blocking listening socket and launches Run. Run polls in 200 ms steps so a Stop
 * request is noticed, accepts one client at a time and hands it to Serve before closing it. Serve
 * reads the request head under a per-read deadline, answers only GET or HEAD on /metrics, and
 * writes through SendAll. Stop sets the shared stop flag, joins the thread and only then closes
 * the listening descriptor.
 */
#include "web/host/metrics_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "web/counters.h"

namespace webgated {
namespace {

constexpr int kPollMs = 200;
constexpr int kClientMs = 2000;  // a scraper has this long to send its request
// Reading stops once the head reaches this size even without a blank line, and the request line is
// then taken from whatever arrived.
constexpr size_t kMaxHead = 4096;

void SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    pollfd p{fd, POLLOUT, 0};
    // Each chunk gets its own 2 s wait for writability; a client that stops reading gets a
    // truncated answer, and the caller closes the socket.
    if (poll(&p, 1, kClientMs) <= 0) return;
    // MSG_NOSIGNAL makes a vanished peer produce an error return instead of SIGPIPE.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// A HEAD answer keeps the Content-Length of the full body but leaves the body out.
std::string Answer(const char* status, const std::string& type, const std::string& body, bool head) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + (head ? "" : body);
}

void Serve(int fd) {
  std::string head;
  char buf[1024];
  // recv may deliver the head in pieces, so chunks accumulate until the blank line; since each
  // recv adds up to 1024 bytes, head can grow to 4095 + 1024 bytes before the size check ends the
  // loop.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kClientMs) <= 0) return;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // A head cut off by the size limit may hold no CRLF; end is then npos and the whole buffer is
  // taken as the line.
  size_t end = head.find("\r\n");
  std::string line = head.substr(0, end);
  bool get = line.rfind("GET ", 0) == 0, is_head = line.rfind("HEAD ", 0) == 0;
  // For "GET /metrics?x=1 HTTP/1.1" the target becomes "/metrics?x=1"; a line without spaces gives
  // npos + 1 = 0, so the target is the whole line.
  std::string target = line.substr(line.find(' ') + 1);
  target = target.substr(0, target.find(' '));
  if (!get && !is_head) {
    SendAll(fd, Answer("405 Method Not Allowed", "text/plain", "GET /metrics\n", false));
  } else if (target != "/metrics" && target.rfind("/metrics?", 0) != 0) {
    SendAll(fd, Answer("404 Not Found", "text/plain", "GET /metrics\n", is_head));
  } else {
    // Counters are summed at scrape time, so each request sees current totals.
    std::string body = lantra::counters::Exposition(lantra::counters::Sum());
    SendAll(fd, Answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", body, is_head));
  }
}

}  // namespace

MetricsListener::~MetricsListener() { Stop(); }

bool MetricsListener::Start(const Endpoint& at, std::string* error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Any colon marks IPv6; if inet_pton then fails, len stays 0 and Start returns before a socket
  // exists.
  bool v6 = at.address.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(at.port);
    if (inet_pton(AF_INET6, at.address.c_str(), &a->sin6_addr) != 1) len = 0; else len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(at.port);
    if (inet_pton(AF_INET, at.address.c_str(), &a->sin_addr) != 1) len = 0; else len = sizeof *a;
  }
  if (len == 0) {
    *error = "metrics_listen: not an address: " + at.address;
    return false;
  }
  // Non-blocking, so accept4 returns instead of hanging if the client left between poll and
  // accept.
  fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, 16) != 0) {
    *error = "metrics_listen " + at.address + ":" + std::to_string(at.port) + ": " + std::strerror(errno);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  uint16_t port = at.port;
  // With port 0 the kernel picks a port, and getsockname reports it for EndpointText; if the call
  // fails, the requested port is shown.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  endpoint_ = "metrics " + (v6 ? "[" + at.address + "]" : at.address) + ":" + std::to_string(port);
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void MetricsListener::Run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) <= 0) continue;
    // Accepted sockets are non-blocking as well, which is why Serve polls before each recv and
    // send.
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    // Clients are served one after another, so a slow one delays the next by up to 2 s per read or
    // write.
    Serve(c);
    close(c);
  }
}

void MetricsListener::Stop() {
  stop_ = true;
  // Joining before close keeps Run from polling a closed or reused descriptor; without a started
  // thread and with fd_ at -1, Stop does nothing, so the destructor may call it again.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace webgated
