/*
 * Keeps a process-wide registry of the open windows of each thread, keyed by the kernel thread id.
 * CloseThreadWindows marks each of a thread's windows closed and writes a byte to its pipe to wake
 * whoever waits on it. DialogScope owns one OpenWindow, counts nesting per thread, and tells the
 * current back end when it ends. EffectiveTimeout lets an environment variable replace a non-zero
 * time-out.
 */
#include "platform/ui/open_window.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace qv::ui {
namespace {

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}

std::multimap<ThreadKey, internal::OpenWindow*>& Registry() {
  // Allocated and never deleted, so the registry stays usable for windows destroyed while the
  // process exits.
  static auto* registry = new std::multimap<ThreadKey, internal::OpenWindow*>();
  return *registry;
}

}  // namespace

ThreadKey CurrentThreadKey() { return static_cast<ThreadKey>(::syscall(SYS_gettid)); }

int CloseThreadWindows(ThreadKey thread) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  int count = 0;
  auto range = Registry().equal_range(thread);
  // The lock is held for the whole walk, so no window of that thread can unregister midway;
  // windows already closed are counted again.
  for (auto it = range.first; it != range.second; ++it) {
    it->second->RequestClose();
    ++count;
  }
  return count;
}

namespace {
thread_local int t_scopeDepth = 0;
}  // namespace

DialogScope::DialogScope() : window_(new internal::OpenWindow()) { ++t_scopeDepth; }

DialogScope::~DialogScope() {
  delete static_cast<internal::OpenWindow*>(window_);
  --t_scopeDepth;
  CurrentBackend().ScopeEnded();
}

bool DialogScope::Closed() const { return static_cast<internal::OpenWindow*>(window_)->Closed(); }

namespace internal {

int ScopeDepth() { return t_scopeDepth; }

OpenWindow::OpenWindow() : thread_(CurrentThreadKey()) {
  // The pipe is non-blocking, so RequestClose never stalls once the pipe is full.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    pipe_[0] = pipe_[1] = -1;
  }
  std::lock_guard<std::mutex> guard(RegistryLock());
  Registry().emplace(thread_, this);
}

OpenWindow::~OpenWindow() {
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    auto range = Registry().equal_range(thread_);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == this) {
        // Only this window's entry is erased; other windows of the same thread stay registered.
        Registry().erase(it);
        break;
      }
    }
  }
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  if (pipe_[1] >= 0) ::close(pipe_[1]);
}

void OpenWindow::RequestClose() {
  closed_.store(true);
  if (pipe_[1] >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(pipe_[1], &byte, 1);
    (void)ignored;
  }
}

uint32_t EffectiveTimeout(uint32_t seconds) {
  // Zero passes through unchanged. For a non-zero request, TAVRIK_UI_TIMEOUT=5 turns 30 into 5,
  // while "5s", "0" or "90000" are ignored and 30 stays.
  if (seconds == 0) return 0;
  const char* text = std::getenv("TAVRIK_UI_TIMEOUT");
  if (text == nullptr || *text == '\0') return seconds;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value == 0 || value > 86400) return seconds;
  return static_cast<uint32_t>(value);
}

}  // namespace internal
}  // namespace qv::ui
