// The token store at scale (figures, not a test):
//   bench_tokenstore [--store sqlite|postgresql] [--sizes 100,10000,1000000]
//                    [--checks N] [--rounds N] [--seconds S] [--import N]
//                    [--address on|off]
// For each store size: the cost of a wrong passcode (right tokencode, wrong
// PIN: one PIN hash) and of a right one, against one bare PIN hash; then
// wrong checks from 1 and from 2 processes on different users beside bare PIN
// hashes from 1 and 2 processes, each for S seconds, in interleaved rounds
// (the median of the rounds' ratios); then
// "keladmin import" of a CSV file, its time and peak memory.
// Checks come with a client address, as the doors give one (each process its
// own), so failures are counted as in service; the maxima are 0, so nothing
// is banned and every check is judged.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "authclient/otp.h"
#include "authclient/pg_fixture.h"
#include "authclient/pinhash.h"
#include "authclient/storefile.h"
#include "authclient/testsupport.h"
#include "authclient/textcodec.h"
#include "kelclient.h"
#include "platform/paths/paths.h"

namespace {

constexpr int64_t kTime = 1700000000;
const std::string kSeed = "12345678901234567890";
using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

bool g_address = true;

// The client address of the checks of process `p`: 10.0.0.(p + 1).
uint32_t Address(int p) { return g_address ? 0x0A000001u + static_cast<uint32_t>(p) : 0; }

std::string Name(size_t i) {
  char b[32];
  std::snprintf(b, sizeof b, "u%07zu", i);
  return b;
}

// Grows the store to `size` users in transactions of 50,000.
bool Populate(size_t from, size_t size, const std::string& hash) {
  for (size_t at = from; at < size;) {
    std::vector<kel::UserRecord> chunk;
    for (; at < size && chunk.size() < 50000; ++at) {
      kel::UserRecord u;
      u.name = Name(at);
      u.seed = kSeed;
      u.pin_hash = hash;
      chunk.push_back(std::move(u));
    }
    std::string exists, error;
    if (kel::AddUsers(kel::StoreDir(), chunk, true, &exists, &error) != kel::StoreResult::kOk) {
      std::fprintf(stderr, "populate: %s\n", error.c_str());
      return false;
    }
  }
  return true;
}

// Wrong checks on users [first, first + count) in turn; ms per check.
double WrongChecks(size_t first, size_t count, int checks, uint32_t address) {
  KEL_HANDLE h = 0;
  QV_Init(&h);
  KelSetUserClientAddress(h, address);
  const std::string passcode = "9999" + kel::TokenCode(kSeed, kTime / 30, 6);
  auto start = Clock::now();
  for (int i = 0; i < checks; ++i)
    if (QV_Check(h, passcode.c_str(), Name(first + static_cast<size_t>(i) % count).c_str()) != ACM_ACCESS_DENIED)
      std::fprintf(stderr, "a wrong passcode was not denied\n");
  double ms = Ms(start) / checks;
  QV_Close(h);
  return ms;
}

// Right checks, each on a user not checked before; ms per check.
double RightChecks(size_t first, int checks, uint32_t address) {
  KEL_HANDLE h = 0;
  QV_Init(&h);
  KelSetUserClientAddress(h, address);
  const std::string passcode = "1234" + kel::TokenCode(kSeed, kTime / 30, 6);
  auto start = Clock::now();
  for (int i = 0; i < checks; ++i)
    if (QV_Check(h, passcode.c_str(), Name(first + static_cast<size_t>(i)).c_str()) != ACM_OK)
      std::fprintf(stderr, "a right passcode was denied\n");
  double ms = Ms(start) / checks;
  QV_Close(h);
  return ms;
}

// CPU time (user + system) of the children waited for so far, in ms.
double ChildrenCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Operations done by each child in the window, shared with the parent.
std::atomic<int64_t>* g_done = nullptr;

struct Window {
  double per_second = 0;  // operations of every process per second of the window
  double cpu_ms = 0;      // the processes' CPU time per operation (warm-up included)
};

// Runs `op` (which takes the operation's number) in `processes` processes at
// once for `seconds`: each warms up with one operation, then all start on
// the same instant and count what they finish before the window ends. A
// fixed window, not a fixed count, so a process that finishes early does
// not leave the other alone for the rest of the measure.
template <typename Op>
Window Throughput(int processes, double seconds, Op op) {
  const double cpu = ChildrenCpuMs();
  const auto begin = Clock::now() + std::chrono::milliseconds(100);
  const auto end = begin + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  std::vector<pid_t> pids;
  for (int p = 0; p < processes; ++p) {
    g_done[p] = 0;
    pid_t pid = fork();
    if (pid == 0) {
      op(p, -1);
      std::this_thread::sleep_until(begin);
      int64_t n = 0;
      while (Clock::now() < end) op(p, n++);
      g_done[p] = n - (n > 0);  // the last one ended after the window
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  Window w;
  int64_t done = 0;
  for (int p = 0; p < processes; ++p) done += g_done[p];
  w.per_second = static_cast<double>(done) / seconds;
  w.cpu_ms = (ChildrenCpuMs() - cpu) / static_cast<double>(std::max<int64_t>(done, 1));
  return w;
}

// Wrong checks per second from `processes` processes at once, each on its
// own half of the `users` users from `first` on and from its own client
// address.
Window CheckThroughput(int processes, size_t first, size_t users, double seconds) {
  KEL_HANDLE h = 0;
  const std::string passcode = "9999" + kel::TokenCode(kSeed, kTime / 30, 6);
  return Throughput(processes, seconds, [&](int p, int64_t n) {
    if (n < 0) {
      QV_Init(&h);
      KelSetUserClientAddress(h, Address(p));
    }
    const size_t user =
        first + static_cast<size_t>(p) * users / 2 + static_cast<size_t>(std::max<int64_t>(n, 0)) % (users / 2);
    if (QV_Check(h, passcode.c_str(), Name(user).c_str()) != ACM_ACCESS_DENIED)
      std::fprintf(stderr, "a wrong passcode was not denied\n");
  });
}

// Bare PIN hashes per second from `processes` processes at once: what the
// machine gives two processes at all.
Window HashThroughput(int processes, const std::string& hash, double seconds) {
  return Throughput(processes, seconds, [&](int, int64_t) { kel::VerifyPin(hash, "9999"); });
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Import(size_t users, const std::string& keladmin) {
  std::string root = (std::filesystem::temp_directory_path() / "kelimportXXXXXX").string();
  if (!mkdtemp(root.data())) return;
  const std::string csv = root + "/users.csv";
  {
    std::ofstream out(csv);
    const std::string seed = kel::HexEncode(kSeed);
    for (size_t i = 0; i < users; ++i) out << Name(i) << "," << seed << ",6,30\n";
  }
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TAVRIK_ROOT", root.c_str(), 1);
    int null = open("/dev/null", 1);
    dup2(null, 1);
    execl(keladmin.c_str(), "keladmin", "import", csv.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  double s = Ms(start) / 1000;
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  std::printf("import of %zu users (no PINs): %.1f s, exit %d, peak memory of the import %ld MB\n", users, s,
              WIFEXITED(st) ? WEXITSTATUS(st) : -1, ru.ru_maxrss / 1024);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string store = "sqlite", sizes = "100,10000,1000000";
  int checks = 200, rounds = 5;
  double seconds = 1;
  size_t import = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--store")) store = argv[i + 1];
    else if (!std::strcmp(argv[i], "--sizes")) sizes = argv[i + 1];
    else if (!std::strcmp(argv[i], "--checks")) checks = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--import")) import = std::strtoul(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(0.1, std::atof(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--address")) g_address = std::strcmp(argv[i + 1], "off") != 0;
  }
  void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  g_done = static_cast<std::atomic<int64_t>*>(shared);
  std::string root = (std::filesystem::temp_directory_path() / "kelbenchXXXXXX").string();
  if (!mkdtemp(root.data())) return 1;
  setenv("TAVRIK_ROOT", root.c_str(), 1);
  setenv("TAVRIK_FAKE_TIME", std::to_string(kTime).c_str(), 1);
  qv::paths::SetRootForProcess(root);
  if (store == "postgresql" && kel::test::UsePostgres().empty()) return 1;
  kel::test::SetClientDword("RegulationUserMaximum", 0);
  kel::test::SetClientDword("RegulationAddressMaximum", 0);
  kel::UpdateStore(
      kel::StoreDir(),
      [](kel::Store& s) {
        s.settings.next_after = 1000;
        s.settings.disable_after = 1000;
        return true;
      },
      true, nullptr);

  const std::string hash = kel::HashPin("1234");
  auto start = Clock::now();
  for (int i = 0; i < 20; ++i) kel::VerifyPin(hash, "9999");
  const double pbkdf2 = Ms(start) / 20;
  std::printf("checks %s a client address\n", g_address ? "with" : "without");
  std::printf("store %s; one bare PIN hash (PBKDF2, %d iterations): %.2f ms\n", store.c_str(),
              kel::kPinHashIterations, pbkdf2);
  std::printf("%10s %12s %12s %14s\n", "users", "wrong ms", "right ms", "hash share");

  size_t have = 0, right_next = 0;
  std::stringstream list(sizes);
  for (std::string item; std::getline(list, item, ',');) {
    size_t size = std::strtoul(item.c_str(), nullptr, 10);
    auto fill = Clock::now();
    if (!Populate(have, size, hash)) return 1;
    if (size > have) std::fprintf(stderr, "(populated %zu users in %.1f s)\n", size - have, Ms(fill) / 1000);
    have = size;
    double wrong = WrongChecks(0, std::min<size_t>(size, 50), checks, Address(0));
    double right = RightChecks(right_next + 50, std::min<int>(checks, static_cast<int>(size) - 50), Address(0));
    right_next += static_cast<size_t>(checks);
    std::printf("%10zu %12.2f %12.2f %14.2f\n", size, wrong, right, pbkdf2 / wrong);
  }
  // Interleaved rounds, so a change of the machine's load falls on both sides.
  // Users no check has touched: a tokencode already let in for a user is
  // refused before any PIN hash, which would make those checks cheap.
  const size_t first = have;
  if (!Populate(have, have + 2000, hash)) return 1;
  std::vector<double> checks_ratio, hash_ratio, share1, share2;
  for (int round = 0; round < rounds; ++round) {
    // Turned round every other round, so no side always runs first.
    Window c1, c2, h1, h2;
    if (round % 2 == 0) {
      c1 = CheckThroughput(1, first, 2000, seconds), c2 = CheckThroughput(2, first, 2000, seconds);
      h1 = HashThroughput(1, hash, seconds), h2 = HashThroughput(2, hash, seconds);
    } else {
      h2 = HashThroughput(2, hash, seconds), h1 = HashThroughput(1, hash, seconds);
      c2 = CheckThroughput(2, first, 2000, seconds), c1 = CheckThroughput(1, first, 2000, seconds);
    }
    const double one = c1.per_second, two = c2.per_second;
    std::printf("round %d: wrong checks per second 1 process %.0f, 2 processes %.0f (%.2fx)", round + 1, one, two,
                two / one);
    std::printf("; bare PIN hashes %.0f, %.0f (%.2fx); CPU per check %.2f, %.2f ms, per hash %.2f, %.2f ms\n",
                h1.per_second, h2.per_second, h2.per_second / h1.per_second, c1.cpu_ms, c2.cpu_ms, h1.cpu_ms,
                h2.cpu_ms);
    std::fflush(stdout);
    checks_ratio.push_back(two / one);
    hash_ratio.push_back(h2.per_second / h1.per_second);
    share1.push_back(one / h1.per_second);
    share2.push_back(two / h2.per_second);
  }
  std::printf("2 processes over 1, median of %d rounds: wrong checks %.2fx", rounds, Median(checks_ratio));
  std::printf(", bare PIN hashes %.2fx\n", Median(hash_ratio));
  std::printf("wrong checks per second over bare PIN hashes per second, median: 1 process %.2f, 2 processes %.2f\n",
              Median(share1), Median(share2));

  if (import) {
    std::string self(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    self.resize(n > 0 ? static_cast<size_t>(n) : 0);
    Import(import, self.substr(0, self.rfind('/')) + "/keladmin");
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
