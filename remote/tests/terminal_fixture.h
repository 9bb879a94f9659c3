// A scripted terminal on one end of a line, and helpers to read the events
// a dialog wrote.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/paths/paths.h"

namespace dialtest {

class Terminal {
 public:
  explicit Terminal(int fd = -1) : fd_(fd) {}
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    seen_.clear();
    taken_ = 0;
  }
  int fd() const { return fd_; }
  // Forgets the descriptor (closed by the caller).
  void Release() { fd_ = -1; }

  void Type(const std::string& keys) {
    size_t off = 0;
    while (off < keys.size()) {
      ssize_t n = ::write(fd_, keys.data() + off, keys.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Reads until what arrived since the last Expect contains `text`; true when
  // it did within `seconds`. Everything up to the end of `text` is taken.
  bool Expect(const std::string& text, int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      size_t at = seen_.find(text, taken_);
      if (at != std::string::npos) {
        last_ = seen_.substr(taken_, at + text.size() - taken_);
        taken_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
  }

  // What the last successful Expect took.
  const std::string& last() const { return last_; }
  // Everything received so far not yet taken.
  std::string Rest() const { return seen_.substr(taken_); }
  const std::string& all() const { return seen_; }

  // Reads whatever arrives within `ms`.
  bool ReadSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // True when the peer closed the line within `seconds`.
  bool Closed(int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return true;
      seen_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string seen_;
  size_t taken_ = 0;
  std::string last_;
};

// The event file's lines that carry `code` (as "0x........").
inline std::string EventsWith(const std::string& code) {
  std::ifstream in(qv::paths::LogDir() + "/events.jsonl");
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("\"code\":\"" + code + "\"") != std::string::npos) out += line + "\n";
  }
  return out;
}

}  // namespace dialtest
