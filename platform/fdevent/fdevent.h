// An auto-reset event on a descriptor (eventfd), for events that another
// component signals by descriptor (a terminal host ending a receive).
//
// Set adds one to the descriptor's count; Wait takes the whole count, so
// several Sets before one Wait wake it once. Safe to use from several
// threads. CMake target: qvfdevent.
#pragma once

#include <cstdint>

namespace qv::fdevent {

enum class WaitResult { Signaled, Timeout, Failed };

class FdEvent {
 public:
  FdEvent() = default;
  ~FdEvent();
  FdEvent(const FdEvent&) = delete;
  FdEvent& operator=(const FdEvent&) = delete;

  bool Create();
  void Close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Set();
  // timeout_ms < 0: no limit.
  WaitResult Wait(int timeout_ms);

 private:
  int fd_ = -1;
};

// Signals an event descriptor given by someone else.
bool SignalFd(int fd);

}  // namespace qv::fdevent
