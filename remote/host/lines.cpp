#include "remote/host/lines.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fdevent/fdevent.h"

namespace dialhost {

namespace {

using Clock = std::chrono::steady_clock;

struct Line {
  Line(int f, bool t, bool s, std::string d)
      : fd(f), telnet(t), socket(s), device(std::move(d)), filter(t) {}
  // The descriptor closes with the last holder, so the I/O thread never polls
  // a number that was reused meanwhile.
  ~Line() { ::close(fd); }
  const int fd;
  const bool telnet;
  const bool socket;
  const std::string device;
  std::mutex m;          // the fields below, and writes to fd
  InputFilter filter;
  std::string queue;     // keystrokes not yet taken
  std::string out;       // output not yet written
  Clock::time_point moved{};  // last progress of `out`
  bool failed = false;   // end of file, error, or dropped
  bool pending = false;
  uint8_t* buffer = nullptr;
  uint16_t max = 0;
  Clock::time_point deadline{};
  bool hasDeadline = false;
  int event = -1;
  uint32_t lastError = 0;
  uint32_t bytes = 0;
  uint8_t send[kSendBufferSize] = {};
  uint8_t recv[kRecvBufferSize] = {};
};

struct Table {
  std::mutex m;
  std::map<HPORT, std::shared_ptr<Line>> lines;
  HPORT nextPort = 1;
  qv::fdevent::FdEvent wake;
  std::once_flag started;
  bool running = false;
};

Table& T() {
  static Table* t = new Table;  // used by the I/O thread until the process ends
  return *t;
}

std::shared_ptr<Line> Find(HPORT port) {
  std::lock_guard lock(T().m);
  auto it = T().lines.find(port);
  return it == T().lines.end() ? nullptr : it->second;
}

// Ends the pending receive with what is queued, or with `error`. Under l.m.
void Complete(Line& l, uint32_t error) {
  if (!l.pending) return;
  size_t n = 0;
  if (error == 0) {
    n = std::min<size_t>(l.max, l.queue.size());
    std::memcpy(l.buffer, l.queue.data(), n);
    l.queue.erase(0, n);
  }
  l.lastError = error;
  l.bytes = static_cast<uint32_t>(n);
  l.pending = false;
  qv::fdevent::SignalFd(l.event);
}

// The line is finished: its output is dropped, its receive fails. Under l.m.
void Fail(Line& l) {
  l.failed = true;
  l.out.clear();
  Complete(l, ERROR_PORT_DISCONNECTED);
}

// Writes what the line takes now. A peer that went away fails the line
// (never a signal: sockets are written with MSG_NOSIGNAL). Under l.m.
void Flush(Line& l) {
  size_t off = 0;
  while (off < l.out.size()) {
    ssize_t n = l.socket ? ::send(l.fd, l.out.data() + off, l.out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT)
                         : ::write(l.fd, l.out.data() + off, l.out.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    return Fail(l);
  }
  if (off > 0) {
    l.out.erase(0, off);
    l.moved = Clock::now();
  }
}

void ReadLine(Line& l) {
  uint8_t tmp[512];
  ssize_t n = ::read(l.fd, tmp, sizeof tmp);
  std::lock_guard lock(l.m);
  if (n > 0) {
    l.filter.Feed(tmp, static_cast<size_t>(n), &l.queue);
    if (!l.queue.empty()) Complete(l, 0);
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  Fail(l);
}

// What the I/O thread waits for on a line; 0 for nothing. Ends receives and
// drops stalled lines whose time is up. Under l.m.
short Interest(Line& l, Clock::time_point now, int* timeout) {
  auto until = [&](Clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
    if (*timeout < 0 || ms < *timeout) *timeout = static_cast<int>(ms);
  };
  short events = 0;
  if (!l.out.empty()) {
    auto stall = l.moved + std::chrono::milliseconds(kStallMs);
    if (stall <= now) {
      if (l.socket) ::shutdown(l.fd, SHUT_RDWR);
      Fail(l);
      return 0;
    }
    until(stall);
    events |= POLLOUT;
  }
  if (l.pending) {
    if (l.hasDeadline && l.deadline <= now) {
      Complete(l, 0);  // ran out without data
    } else {
      if (l.hasDeadline) until(l.deadline);
      events |= POLLIN;
    }
  }
  return events;
}

void IoThread() {
  Table& t = T();
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Line>> polled;
  for (;;) {
    fds.assign(1, pollfd{t.wake.fd(), POLLIN, 0});
    polled.clear();
    auto now = Clock::now();
    int timeout = -1;
    {
      std::lock_guard lock(t.m);
      for (auto& [port, line] : t.lines) {
        std::lock_guard ll(line->m);
        short events = Interest(*line, now, &timeout);
        if (events == 0) continue;
        fds.push_back(pollfd{line->fd, events, 0});
        polled.push_back(line);
      }
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (n <= 0) continue;
    if (fds[0].revents) t.wake.Wait(0);
    for (size_t i = 1; i < fds.size(); ++i) {
      short r = fds[i].revents;
      Line& l = *polled[i - 1];
      if (r & (POLLOUT | POLLERR | POLLHUP)) {
        std::lock_guard ll(l.m);
        if (!l.out.empty()) Flush(l);
      }
      if ((fds[i].events & POLLIN) && (r & (POLLIN | POLLERR | POLLHUP))) ReadLine(l);
    }
  }
}

// Queues `wire` and writes what goes now. False when the line is finished or
// its queue would pass the limit. Under l.m.
bool Queue(Line& l, const std::string& wire) {
  if (l.failed) return false;
  if (l.out.size() + wire.size() > kOutputLimit) {
    Fail(l);
    return false;
  }
  if (l.out.empty()) l.moved = Clock::now();
  l.out += wire;
  Flush(l);
  return !l.failed;
}

void SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

std::shared_ptr<Line> Unlink(HPORT port) {
  std::shared_ptr<Line> line;
  {
    std::lock_guard lock(T().m);
    auto it = T().lines.find(port);
    if (it == T().lines.end()) return nullptr;
    line = it->second;
    T().lines.erase(it);
  }
  T().wake.Set();
  return line;
}

}  // namespace

bool StartLines() {
  Table& t = T();
  std::call_once(t.started, [&] {
    if (!t.wake.Create()) return;
    try {
      std::thread(IoThread).detach();
      t.running = true;
    } catch (...) {
    }
  });
  return t.running;
}

HPORT AddLine(int fd, bool telnet, const std::string& device, LineBuffers* buffers) {
  if (fd < 0 || !StartLines()) return 0;
  SetBlocking(fd, false);
  struct stat st {};
  bool socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  std::shared_ptr<Line> line;
  try {
    line = std::make_shared<Line>(fd, telnet, socket, device);
  } catch (...) {
    return 0;
  }
  if (telnet) {
    std::lock_guard ll(line->m);
    if (!Queue(*line, std::string(reinterpret_cast<const char*>(kTelnetOpening), sizeof kTelnetOpening))) {
      return 0;
    }
  }
  HPORT port = 0;
  {
    std::lock_guard lock(T().m);
    port = T().nextPort++;
    T().lines.emplace(port, line);
  }
  T().wake.Set();
  buffers->send = line->send;
  buffers->sendSize = kSendBufferSize;
  buffers->recv = line->recv;
  buffers->recvSize = kRecvBufferSize;
  return port;
}

void RemoveLine(HPORT port) {
  auto line = Unlink(port);
  if (!line) return;
  std::lock_guard ll(line->m);
  if (!line->out.empty()) Flush(*line);
  // The I/O thread may still hold the line for one poll: a hang-up shuts the
  // connection down at once.
  ::shutdown(line->fd, SHUT_RDWR);
  Fail(*line);
}

bool TakeLine(HPORT port, HandedLine* out) {
  auto line = Unlink(port);
  if (!line) return false;
  std::lock_guard ll(line->m);
  out->fd = ::fcntl(line->fd, F_DUPFD_CLOEXEC, 3);
  if (out->fd >= 0) SetBlocking(out->fd, true);
  out->telnet = line->telnet;
  out->afterCr = line->filter.afterCr();
  out->window = line->filter.window();
  out->unsent = std::move(line->out);
  out->typeAhead = std::move(line->queue);
  Fail(*line);
  return true;
}

size_t LineCount() {
  std::lock_guard lock(T().m);
  return T().lines.size();
}

uint32_t LineSend(HPORT port, const uint8_t* buffer, uint16_t length) {
  auto line = Find(port);
  if (!line) return ERROR_INVALID_HANDLE;
  std::string wire;
  try {
    wire = EncodeOutput(buffer, length, line->telnet);
  } catch (...) {
    return ERROR_OUTOFMEMORY;
  }
  bool queued = false;
  bool waiting = false;
  {
    std::lock_guard ll(line->m);
    queued = Queue(*line, wire);
    waiting = !line->out.empty();
  }
  if (waiting) T().wake.Set();  // the I/O thread writes the rest
  return queued ? 0 : ERROR_PORT_DISCONNECTED;
}

uint32_t LineReceive(HPORT port, uint8_t* buffer, uint16_t length, uint32_t timeout_s, int event_fd) {
  auto line = Find(port);
  if (!line) return ERROR_INVALID_HANDLE;
  if (!buffer || length == 0) return ERROR_INVALID_HANDLE;
  {
    std::lock_guard ll(line->m);
    line->pending = true;
    line->buffer = buffer;
    line->max = length;
    line->event = event_fd;
    line->lastError = PENDING;
    line->bytes = 0;
    line->hasDeadline = timeout_s != 0;
    line->deadline = Clock::now() + std::chrono::seconds(timeout_s);
    if (!line->queue.empty()) {
      Complete(*line, 0);
    } else if (line->failed) {
      Complete(*line, ERROR_PORT_DISCONNECTED);
    }
  }
  T().wake.Set();
  return PENDING;
}

uint32_t LineGetInfo(HPORT port, RAS_SECURITY_INFO* info) {
  auto line = Find(port);
  if (!line || !info) return ERROR_INVALID_HANDLE;
  std::lock_guard ll(line->m);
  info->LastError = line->lastError;
  info->BytesReceived = line->bytes;
  std::snprintf(info->DeviceName, sizeof info->DeviceName, "%s", line->device.c_str());
  return 0;
}

}  // namespace dialhost

// The terminal functions the dialog library binds in its host.
extern "C" {

__attribute__((visibility("default"))) uint32_t RasSecurityDialogSend(HPORT hPort, uint8_t* pBuffer,
                                                                      uint16_t BufferLength) {
  return dialhost::LineSend(hPort, pBuffer, BufferLength);
}

__attribute__((visibility("default"))) uint32_t RasSecurityDialogReceive(HPORT hPort, uint8_t* pBuffer,
                                                                         uint16_t* pBufferLength,
                                                                         uint32_t Timeout, RASEVENT hEvent) {
  if (!pBufferLength) return ERROR_INVALID_HANDLE;
  return dialhost::LineReceive(hPort, pBuffer, *pBufferLength, Timeout, hEvent);
}

__attribute__((visibility("default"))) uint32_t RasSecurityDialogGetInfo(HPORT hPort, RAS_SECURITY_INFO* pBuffer) {
  return dialhost::LineGetInfo(hPort, pBuffer);
}

}  // extern "C"
