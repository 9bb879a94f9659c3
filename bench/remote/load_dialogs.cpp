// Load driver: many simultaneous security dialogs served by the dialog
// library's two threads, each caller scripted over a socket pair.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "authclient/otp.h"
#include "authclient/pinhash.h"
#include "authclient/record.h"
#include "authclient/storefile.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"
#include "remote/host/dialogs.h"
#include "remote/host/lines.h"

namespace {

// Printed as-is for --help or -h, before any setup.
constexpr char kHelp[] = R"(NAME
    bench_dialogs_load - simultaneous security dialogs through the dialog library

SYNOPSIS
    bench_dialogs_load [BUILD_DIR] [--dialogs N]

DESCRIPTION
    In a private root, adds N users with tokens (default 500) to the embedded
    token server, loads BUILD_DIR/lib/libdialgate.so and begins N dialogs at
    once over socket pairs. Even callers give the right passcode and must be
    reported successful; odd callers press Ctrl-D at the passcode prompt and
    must be reported failed (691). Prints the time until every outcome was
    reported and the process's peak memory. Bounded by 120 seconds.
    Exit status 0 when every dialog ended with its expected outcome, once.
)";

// Every user gets the same seed, so one computed code serves all good callers.
const std::string kSeed = "12345678901234567890";
// Used both as TAVRIK_FAKE_TIME and for computing the code (30-second step), so the code typed
// matches the one the library expects.
constexpr int64_t kTime = 1111111111;

// One scripted caller per dialog. fd is the test's end of the socket pair, and seen holds output
// not yet matched to a prompt. outcomes counts the reports for this port; any value above 1 is
// counted as "reported twice".
struct Caller {
  int fd = -1;
  int stage = 0;  // 0 user name, 1 domain, 2 passcode, 3 done typing
  std::string seen;
  std::string name;
  bool good = false;
  HPORT port = 0;
  int outcomes = 0;
};

// Loops until every byte is written. On a short or failed write to the non-blocking socket, it
// waits up to 100 ms for POLLOUT and tries again.
void Type(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    off += static_cast<size_t>(n);
  }
}

// Matches the prompts strictly in order. Erasing through the end of each matched prompt stops it
// from matching again. The loop handles several prompts that arrive in one read.
void Advance(Caller& c, const std::string& code) {
  static const char* const kWaitFor[] = {"Username: ", "DOMAIN: ", "PASSCODE: "};
  while (c.stage < 3) {
    size_t at = c.seen.find(kWaitFor[c.stage]);
    if (at == std::string::npos) return;
    c.seen.erase(0, at + std::strlen(kWaitFor[c.stage]));
    if (c.stage == 0) Type(c.fd, c.name + "\r");
    // The domain prompt gets an empty answer.
    if (c.stage == 1) Type(c.fd, "\r");
    // Good callers send PIN "1234" followed by the code. Bad callers send Ctrl-D (0x04) with no
    // carriage return.
    if (c.stage == 2) Type(c.fd, c.good ? "1234" + code + "\r" : std::string("\x04"));
    ++c.stage;
  }
}

// On Linux, ru_maxrss is reported in kilobytes.
long PeakKb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // QV_BUILD_DIR is the default. Any argument other than --help, -h or --dialogs N replaces it,
  // and the last one wins.
  std::string build = std::getenv("QV_BUILD_DIR") ? std::getenv("QV_BUILD_DIR") : ".";
  int count = 500;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    }
    if (a == "--dialogs" && i + 1 < argc) {
      // atoi returns 0 for non-numeric text, which the range check below rejects.
      count = std::atoi(argv[++i]);
    } else {
      build = a;
    }
  }
  if (count <= 0 || count > 5000) {
    std::cerr << "bench_dialogs_load: --dialogs takes 1 to 5000\n";
    return 2;
  }
  char tmpl[] = "/tmp/bench_dialogs.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  setenv("TAVRIK_ROOT", root.c_str(), 1);
  setenv("TAVRIK_EVENT_SYSLOG", "0", 1);
  setenv("TAVRIK_FAKE_TIME", std::to_string(kTime).c_str(), 1);
  qv::paths::SetRootForProcess(root);
  // The destructor removes the root on every return from here on, including the early error
  // returns.
  struct Cleanup {
    std::string root;
    ~Cleanup() { std::filesystem::remove_all(root); }
  } cleanup{root};

  // Users with tokens, written to the store in one go; challenge everybody.
  std::string pinHash = kel::HashPin("1234");
  std::string error;
  auto r = kel::UpdateStore(
      kel::StoreDir(),
      [&](kel::Store& s) {
        // Each of the count users gets the shared seed and the PIN hash computed once above. All
        // of them are written in one store update.
        for (int i = 0; i < count; ++i) {
          kel::UserRecord u;
          u.name = "user" + std::to_string(i);
          u.seed = kSeed;
          u.pin_hash = pinHash;
          s.users.push_back(u);
        }
        return true;
      },
      true, &error);
  if (r != kel::StoreResult::kOk) {
    std::cerr << "bench_dialogs_load: token store: " << error << "\n";
    return 1;
  }
  {
    qv::reg::Key k;
    k.Create(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\DIALGATE", qv::reg::KEY_ALL_ACCESS);
    uint32_t all = 2;
    qv::reg::SetValue(k.get(), "Enabled", qv::reg::REG_DWORD, &all, 4);
  }
  std::string code = kel::TokenCode(kSeed, kel::CounterAt(kTime, 30), 6);
  if (!dialhost::LoadDialog(build + "/lib/libdialgate.so", &error)) {
    std::cerr << "bench_dialogs_load: " << error << "\n";
    return 1;
  }
  dialhost::SetDialogTime(0);

  // Sized once, before any addresses are taken, so the Caller pointers stored in byPort stay
  // valid.
  std::vector<Caller> callers(static_cast<size_t>(count));
  std::map<HPORT, Caller*> byPort;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    int sv[2];
    // sv[0] goes to the dialog library and sv[1] stays with the caller script. Non-blocking mode
    // is why Type has to retry.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return 1;
    Caller& c = callers[static_cast<size_t>(i)];
    c.fd = sv[1];
    c.name = "user" + std::to_string(i);
    c.good = i % 2 == 0;
    // A port of 0 means the dialog did not begin, and the run stops.
    c.port = dialhost::BeginDialog(sv[0], false, c.name);
    if (c.port == 0) {
      std::cerr << "bench_dialogs_load: dialog " << i << " not begun\n";
      return 1;
    }
    byPort[c.port] = &c;
  }

  int reported = 0, wrong = 0;
  auto limit = start + std::chrono::seconds(120);
  std::vector<pollfd> fds(callers.size());
  while (reported < count && std::chrono::steady_clock::now() < limit) {
    // Rebuilt on every pass, because poll overwrites revents.
    for (size_t i = 0; i < callers.size(); ++i) fds[i] = pollfd{callers[i].fd, POLLIN, 0};
    // The 5 ms timeout keeps outcomes being drained even while no caller has output.
    if (::poll(fds.data(), fds.size(), 5) > 0) {
      for (size_t i = 0; i < callers.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[2048];
        ssize_t n = ::read(callers[i].fd, buf, sizeof buf);
        if (n > 0) {
          callers[i].seen.append(buf, static_cast<size_t>(n));
          Advance(callers[i], code);
        }
      }
    }
    dialhost::Outcome o;
    // Drains every pending outcome. Outcomes for ports not begun here are skipped and not counted.
    while (dialhost::NextOutcome(&o, 0)) {
      auto it = byPort.find(o.port);
      if (it == byPort.end()) continue;
      Caller& c = *it->second;
      ++c.outcomes;
      ++reported;
      // A good caller needs a success message for its own name. A bad caller needs a failure
      // message carrying ERROR_AUTHENTICATION_FAILURE.
      bool right = c.good ? o.msgId == SECURITYMSG_SUCCESS && o.user == c.name
                          : o.msgId == SECURITYMSG_FAILURE && o.error == ERROR_AUTHENTICATION_FAILURE;
      if (!right) ++wrong;
      // The line is removed as soon as its outcome is taken.
      dialhost::RemoveLine(o.port);
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int twice = 0;
  for (auto& c : callers) {
    if (c.outcomes > 1) ++twice;
    ::close(c.fd);
  }
  std::printf("dialogs %d, reported %d, wrong %d, reported twice %d\n", count, reported, wrong, twice);
  // The rate is reported outcomes per elapsed second; for example, 500 outcomes in 2.5 s prints
  // 200.0 dialogs/s.
  std::printf("time to complete: %.2f s (%.1f dialogs/s), peak memory %ld KiB\n", seconds, reported / seconds,
              PeakKb());
  // Success requires every dialog reported, none wrong and none reported more than once. A timeout
  // leaves reported below count.
  return reported == count && wrong == 0 && twice == 0 ? 0 : 1;
}
