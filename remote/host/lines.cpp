#include "remote/host/lines.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "remote/host/telnet.h"

namespace dialhost {

namespace {

using Clock = std::chrono::steady_clock;

struct Line {
  Line(int f, bool t, std::string d) : fd(f), telnet(t), device(std::move(d)), filter(t) {}
  // The descriptor closes with the last holder, so the I/O thread never polls
  // a number that was reused meanwhile.
  ~Line() { ::close(fd); }
  const int fd;
  const bool telnet;
  const std::string device;
  std::mutex sendMutex;  // one send at a time on the wire
  std::mutex m;          // the fields below
  InputFilter filter;
  std::string queue;     // keystrokes not yet taken
  bool failed = false;   // end of file or error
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
  l.failed = true;
  Complete(l, ERROR_PORT_DISCONNECTED);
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
        if (!line->pending) continue;
        if (line->hasDeadline) {
          if (line->deadline <= now) {
            Complete(*line, 0);  // ran out without data
            continue;
          }
          auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(line->deadline - now).count() + 1;
          if (timeout < 0 || ms < timeout) timeout = static_cast<int>(ms);
        }
        fds.push_back(pollfd{line->fd, POLLIN, 0});
        polled.push_back(line);
      }
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (n <= 0) continue;
    if (fds[0].revents) t.wake.Wait(0);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents) ReadLine(*polled[i - 1]);
    }
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  auto until = Clock::now() + std::chrono::milliseconds(kSendWaitMs);
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
  }
  return true;
}

void SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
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
  auto line = std::make_shared<Line>(fd, telnet, device);
  if (telnet && !WriteAll(fd, std::string(reinterpret_cast<const char*>(kTelnetOpening), sizeof kTelnetOpening))) {
    return 0;
  }
  HPORT port = 0;
  {
    std::lock_guard lock(T().m);
    port = T().nextPort++;
    T().lines.emplace(port, line);
  }
  buffers->send = line->send;
  buffers->sendSize = kSendBufferSize;
  buffers->recv = line->recv;
  buffers->recvSize = kRecvBufferSize;
  return port;
}

int RemoveLine(HPORT port, bool keep_fd) {
  std::shared_ptr<Line> line;
  {
    std::lock_guard lock(T().m);
    auto it = T().lines.find(port);
    if (it == T().lines.end()) return -1;
    line = it->second;
    T().lines.erase(it);
  }
  T().wake.Set();
  // The I/O thread may still hold the line for one poll: the caller gets a
  // duplicate, and a hang-up shuts the connection down at once.
  int fd = -1;
  if (keep_fd) {
    fd = ::fcntl(line->fd, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) SetBlocking(fd, true);
  } else {
    ::shutdown(line->fd, SHUT_RDWR);
  }
  std::lock_guard sl(line->sendMutex);
  std::lock_guard ll(line->m);
  line->failed = true;
  Complete(*line, ERROR_PORT_DISCONNECTED);
  return fd;
}

size_t LineCount() {
  std::lock_guard lock(T().m);
  return T().lines.size();
}

uint32_t LineSend(HPORT port, const uint8_t* buffer, uint16_t length) {
  auto line = Find(port);
  if (!line) return ERROR_INVALID_HANDLE;
  std::string wire = EncodeOutput(buffer, length, line->telnet);
  std::lock_guard sl(line->sendMutex);
  {
    std::lock_guard ll(line->m);
    if (line->failed) return ERROR_PORT_DISCONNECTED;
  }
  return WriteAll(line->fd, wire) ? 0 : ERROR_PORT_DISCONNECTED;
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
