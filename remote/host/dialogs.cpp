/*
 * Runs dialogs through a loaded library, using one process-wide State guarded by one mutex.
 * started maps each begun line to its start time, and outcomes queues dialogs that have completed.
 * BeginDialog records the line, then calls the library's begin with Completed as the callback.
 * Completed, on the library's threads, moves a port from started to outcomes and wakes waiters.
 * NextOutcome, on the caller's thread, ends overdue dialogs and pops the next outcome. Until
 * LoadDialog succeeds, begin is null and every line is refused.
 */
#include "remote/host/dialogs.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/dynlib/dynlib.h"
#include "remote/host/lines.h"

namespace dialhost {

namespace {

using Clock = std::chrono::steady_clock;

struct State {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Outcome> outcomes;
  std::map<HPORT, Clock::time_point> started;
  uint32_t dialogTime = kDefaultDialogTime;
  PRASSECURITYDIALOGBEGIN begin = nullptr;
  PRASSECURITYDIALOGEND end = nullptr;
};

// The line whose dialog is being begun on this thread: a refusal is answered
// by the begin call itself, not queued.
thread_local HPORT tBeginning = 0;

State& S() {
  static State* s = new State;  // the dialog library reports on its own threads
  return *s;
}

// Errors reported during begin on the beginning thread are dropped because begin's return code
// already reports them. An outcome is queued only while the port is still in started, so a
// repeated report is dropped.
uint32_t Completed(SECURITY_MESSAGE* m) {
  if (m->hPort == tBeginning && m->dwMsgId == SECURITYMSG_ERROR &&
      (m->dwError == ERROR_NOT_READY || m->dwError == ERROR_OUTOFMEMORY)) {
    return 0;
  }
  Outcome o;
  o.port = m->hPort;
  o.msgId = m->dwMsgId;
  o.error = m->dwError;
  // strnlen bounds the copy when the name fills its array without a terminator.
  o.user.assign(m->UserName, strnlen(m->UserName, sizeof m->UserName));
  o.domain.assign(m->Domain, strnlen(m->Domain, sizeof m->Domain));
  {
    std::lock_guard lock(S().m);
    if (S().started.erase(o.port) == 0) return 0;  // refused at the start, or already told
    S().outcomes.push_back(std::move(o));
  }
  S().cv.notify_all();
  return 0;
}

// Overdue ports are gathered under the lock but ended outside it, because EndDialog locks the same
// mutex. Setting their time to max ends each dialog once while its outcome is awaited. With
// dialogTime 300, a dialog begun at t is ended on the first check at or after t+300.
void EndOverdue() {
  std::vector<HPORT> overdue;
  {
    std::lock_guard lock(S().m);
    if (S().dialogTime == 0) return;
    auto limit = Clock::now() - std::chrono::seconds(S().dialogTime);
    for (auto& [port, at] : S().started) {
      if (at <= limit) {
        overdue.push_back(port);
        at = Clock::time_point::max();  // ended once
      }
    }
  }
  for (HPORT port : overdue) EndDialog(port);
}

}  // namespace

bool LoadDialog(const std::string& library, std::string* error) {
  if (!StartLines()) {
    *error = "the line thread cannot be started";
    return false;
  }
  void* lib = qv::dynlib::Open(library);
  if (!lib) {
    *error = "cannot load " + library;
    return false;
  }
  auto begin = qv::dynlib::EntryAs<PRASSECURITYDIALOGBEGIN>(lib, "RasSecurityDialogBegin");
  auto end = qv::dynlib::EntryAs<PRASSECURITYDIALOGEND>(lib, "RasSecurityDialogEnd");
  if (!begin || !end) {
    qv::dynlib::Close(lib);
    *error = library + " is not a security dialog library";
    return false;
  }
  std::lock_guard lock(S().m);
  S().begin = begin;
  S().end = end;
  return true;
}

void SetDialogTime(uint32_t seconds) {
  std::lock_guard lock(S().m);
  S().dialogTime = seconds;
}

HPORT BeginDialog(int fd, bool telnet, const std::string& device) {
  PRASSECURITYDIALOGBEGIN begin = nullptr;
  {
    std::lock_guard lock(S().m);
    begin = S().begin;
  }
  LineBuffers b;
  HPORT port = begin ? AddLine(fd, telnet, device, &b) : 0;
  if (port == 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  {
    std::lock_guard lock(S().m);
    // The entry exists before begin runs, so a completion reported during begin finds it.
    S().started[port] = Clock::now();
  }
  tBeginning = port;
  uint32_t rc = begin(port, b.send, b.sendSize, b.recv, b.recvSize, Completed);
  tBeginning = 0;
  if (rc != 0) {
    {
      std::lock_guard lock(S().m);
      S().started.erase(port);
    }
    RemoveLine(port);
    return 0;
  }
  return port;
}

uint32_t EndDialog(HPORT port) {
  PRASSECURITYDIALOGEND end = nullptr;
  {
    std::lock_guard lock(S().m);
    end = S().end;
  }
  return end ? end(port) : ERROR_INVALID_HANDLE;
}

bool NextOutcome(Outcome* out, int timeout_ms) {
  // A negative timeout waits without end, yet the loop below still wakes each second.
  auto until = timeout_ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    EndOverdue();
    std::unique_lock lock(S().m);
    if (!S().outcomes.empty()) {
      *out = std::move(S().outcomes.front());
      S().outcomes.pop_front();
      return true;
    }
    auto now = Clock::now();
    if (now >= until) return false;
    // Wake at least every second to end overdue dialogs.
    auto wake = std::min(until, now + std::chrono::seconds(1));
    S().cv.wait_until(lock, wake);
  }
}

size_t ActiveDialogs() {
  std::lock_guard lock(S().m);
  // A dialog ended for running over stays counted in started until its completion arrives.
  return S().started.size() + S().outcomes.size();
}

}  // namespace dialhost
