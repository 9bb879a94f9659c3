// Sign-ins through webgated's passcode page, as many at once as asked: for
// each "user passcode" line of FILE, the page, then the form with the
// passcode, on one kept-alive connection. A small client, so that the
// server, not the client, has the machine's cores.
//
//   bench_web_sign_ins PORT FILE CLIENTS
//
// Prints "RESULT ok=N of=M seconds=S" (a sign-in counts when the answer sets
// the site's cookie).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Answer {
  std::string head, body;
};

bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One answer: its head and a body of its Content-Length. `rest` keeps what
// came after it.
bool Receive(int fd, std::string* rest, Answer* a) {
  char buf[16384];
  size_t end;
  while ((end = rest->find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    rest->append(buf, static_cast<size_t>(n));
  }
  a->head = rest->substr(0, end + 2);
  rest->erase(0, end + 4);
  size_t length = 0;
  for (size_t at = 0; (at = a->head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    if (strncasecmp(a->head.c_str() + at, "Content-Length:", 15) == 0) {
      length = std::strtoul(a->head.c_str() + at + 15, nullptr, 10);
    }
  }
  while (rest->size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    rest->append(buf, static_cast<size_t>(n));
  }
  a->body = rest->substr(0, length);
  rest->erase(0, length);
  return true;
}

// The value of the first Set-Cookie field whose cookie starts with `prefix`
// ("" for any), up to its ';'.
std::string Cookie(const std::string& head, const std::string& prefix) {
  for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
    at += 2;
    if (strncasecmp(head.c_str() + at, "Set-Cookie: ", 12) != 0) continue;
    std::string value = head.substr(at + 12, head.find_first_of(";\r", at + 12) - at - 12);
    if (value.compare(0, prefix.size(), prefix) == 0) return value;
  }
  return {};
}

std::string FormEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

bool SignIn(uint16_t port, const std::string& user, const std::string& passcode) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct timeval wait = {60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  std::string rest;
  Answer page, answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      SendAll(fd, "GET /Lantra/webgate.dll HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n") &&
      Receive(fd, &rest, &page)) {
    std::string handle = Cookie(page.head, "");
    std::string body = "username=" + FormEncode(user) + "&passcode=" + FormEncode(passcode) + "&referrer=%2F";
    ok = !handle.empty() &&
         SendAll(fd, "POST /Lantra/webgate.dll HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nCookie: " + handle +
                         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body) &&
         Receive(fd, &rest, &answer) && !Cookie(answer.head, "vexa-local=").empty();
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_web_sign_ins PORT FILE CLIENTS\n");
    return 2;
  }
  uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
  int clients = std::max(1, std::atoi(argv[3]));
  std::vector<std::pair<std::string, std::string>> logins;
  std::ifstream in(argv[2]);
  std::string user, passcode;
  while (in >> user >> passcode) logins.emplace_back(user, passcode);
  std::atomic<size_t> next{0};
  std::atomic<int> ok{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      for (size_t k; (k = next++) < logins.size();) {
        if (SignIn(port, logins[k].first, logins[k].second)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("RESULT ok=%d of=%zu seconds=%.3f\n", ok.load(), logins.size(), seconds);
  return 0;
}
