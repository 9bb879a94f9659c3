/*
 * Starts a private Xvfb server for GUI tests and drives it through shell commands that run xdotool
 * and import. Start launches the server once per process and keeps the outcome, so later calls get
 * the first result again. Launch forks Xvfb, reads the display number the server writes to a pipe,
 * and sets DISPLAY so that a display opened afterwards uses it. The waiting helpers poll xdotool
 * every 100 ms until a deadline. The leak list at the end is handed to the sanitizer through its
 * default-suppressions hook.
 */
#include "platform/ui/gtk/testing/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qv::ui::testing {
namespace {

// Each embedded quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
// 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// An empty string comes back both when popen fails and when the command printed nothing.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The program name goes into the shell command unquoted, so it must be a single plain word.
bool OnPath(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

XSession& XSession::Shared() {
  static XSession* session = new XSession();
  return *session;
}

// failure_ stays empty on success, so a repeat call returns true with an empty reason, or false
// with the first failure's text.
bool XSession::Start(std::string& why) {
  if (tried_) {
    why = failure_;
    return failure_.empty();
  }
  tried_ = true;
  bool started = Launch(failure_);
  why = failure_;
  return started;
}

bool XSession::Launch(std::string& why) {
  if (!OnPath("Xvfb")) {
    why = "Xvfb is not installed";
    return false;
  }
  int fds[2];
  // Both ends close on exec; the child then places the write end on descriptor 3 without that
  // flag, so it is the only pipe end Xvfb keeps.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why = "no pipe";
    return false;
  }
  pid_t child = ::fork();
  if (child < 0) {
    why = "no fork";
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (child == 0) {
    // The server ends with the tests (GTK must not lose it while they run).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // -displayfd: the server takes the first free display number and writes
    // it to the descriptor once it accepts connections.
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(fds[1], 3);
    }
    // If /dev/null cannot be opened, the server writes to the tests' own output.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  struct pollfd p = {fds[0], POLLIN, 0};
  // The number comes one byte at a time up to a newline, so "99\n" gives ":99". The 200 ms poll
  // lets the 30-second deadline be checked. A read of 0 means the server exited and closed the
  // write end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char c = 0;
    ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') {
      display_ = ":" + number;
      break;
    }
    number += c;
  }
  ::close(fds[0]);
  // Without a newline before EOF or the deadline, display_ stays empty and the child is terminated
  // and reaped.
  if (display_.empty()) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    why = "Xvfb did not start";
    return false;
  }
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in the tests
  ::unsetenv("WAYLAND_DISPLAY");
  return true;
}

std::string XSession::Xdotool(const std::string& arguments) const {
  return Capture("DISPLAY=" + display_ + " xdotool " + arguments + " 2>/dev/null");
}

// Returns the largest matching window id as decimal text once at least count windows are visible,
// or an empty string after the deadline.
std::string XSession::WaitForWindow(const std::string& title, int count, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Window ids of one client grow: the largest is the newest window.
    std::string found = Xdotool("search --onlyvisible --name " + Quote("^" + title + "$"));
    unsigned long newest = 0;
    int seen = 0;
    size_t at = 0;
    while (at < found.size()) {
      size_t end = found.find('\n', at);
      if (end == std::string::npos) end = found.size();
      // A line that does not parse as a number gives 0 and is not counted.
      unsigned long id = std::strtoul(found.substr(at, end - at).c_str(), nullptr, 10);
      if (id != 0) {
        ++seen;
        if (id > newest) newest = id;
      }
      at = end + 1;
    }
    if (seen >= count) return std::to_string(newest);
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool XSession::WaitForFocus(const std::string& title, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // xdotool prints the window name followed by a newline.
    if (Xdotool("getwindowfocus getwindowname") == title + "\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool XSession::WaitForNoWindow(const std::string& title, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Xdotool("search --onlyvisible --name " + Quote("^" + title + "$")).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void XSession::Focus(const std::string& window) const {
  (void)Xdotool("windowfocus --sync " + window);
}

void XSession::Type(const std::string& text) const {
  (void)Xdotool("type --delay 20 " + Quote(text));
}

// keys is passed unquoted, so several key names can be given, separated by spaces.
void XSession::Keys(const std::string& keys) const { (void)Xdotool("key --delay 50 " + keys); }

std::string XSession::Screenshot(const std::string& name) const {
  // A failed mkdir is ignored. The path is returned only when import exits with 0.
  const char* build = std::getenv("QV_BUILD_DIR");
  std::string dir = std::string(build != nullptr ? build : ".") + "/screenshots";
  ::mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name + ".png";
  std::string command =
      "import -display " + display_ + " -window root " + Quote(path) + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? path : "";
}

}  // namespace qv::ui::testing

namespace qv::ui::testing {

// Sanitizer builds: GTK, GLib and the font libraries keep their process-wide
// state until exit on purpose; the leak checker is told to let it be. glibc's
// per-thread dlerror buffer (a failed dlsym in a GTK or GIO thread) is freed
// by glibc at thread exit, out of the leak checker's sight.
const char* GtkLeakSuppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libX11.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:_dlerror_run\n";
}

}  // namespace qv::ui::testing

// LeakSanitizer reads this hook at startup to get its suppression list.
extern "C" const char* __lsan_default_suppressions() { return qv::ui::testing::GtkLeakSuppressions(); }
