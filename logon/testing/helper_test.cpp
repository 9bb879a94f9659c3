// logongate-helper as an unprivileged local user meets it: its caller
// chooses the resource limits and may hope a failed load opens the reserve
// password.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "logon/reserve/reserve_cipher.h"
#include "logon/testing/logon_fixture.h"

namespace qv::logon::testing {
namespace {

bool MentionsReserve(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("reserve") != std::string::npos;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class HelperTest : public LogonTest {
 protected:
  void SetUp() override {
    LogonTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another account";
    SetDword(kLogonGateKey, "Enabled", 2);
    SetString(kLogonGateKey, "ReserveOption", "1");
    uint8_t stored[qv::reserve::kStoredSize];
    ASSERT_TRUE(qv::reserve::SealPassword("letmein", false, stored));
    SetBinary(kLogonGateKey, "ReservePassword", stored, sizeof stored);
  }
  // Runs `command` with stdin from `input`; its exit status, -1 for a
  // signal. Standard output and error land in root_/out and root_/err.
  int Run(const std::string& command, const std::string& input = "") {
    std::ofstream(root_ + "/in", std::ios::trunc) << input;
    int status = std::system((command + " <" + root_ + "/in >" + root_ + "/out 2>" + root_ +
                              "/err").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Out() const { return ReadFile(root_ + "/out"); }
};

// A component that cannot start in the helper's process (here the network
// authentication service of the proxy road) denies and logs; it never leads
// to the reserve password, whatever the caller answers.
TEST_F(HelperTest, LocalFailureDeniesWithoutTheReservePassword) {
  SetString(kLogonGateKey, "UseKelProxy", "1");
  int status = Run(Build("bin/logongate-helper") + " 'CORP\\" + user_ + "' logon",
                   "1 letmein\n1 letmein\n1 letmein\n");
  EXPECT_EQ(status, 1) << Out();
  EXPECT_FALSE(MentionsReserve(Out())) << Out();
  auto denied = EventsWith("0xC0000BC9");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["inserts"][1], "promptsvc");
  EXPECT_TRUE(EventsWith("0x40000BC6").empty());
}

// The installed helper (set-user-ID root, the production layout shown from
// this test's root through overlays in a private mount namespace) run by
// nobody under an address-space limit swept across the window where the
// program starts: none of the runs is offered the reserve password while
// the token server is up.
class InstalledHelperTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    if (IsSkipped()) return;
    kel::test::PutUser("nobody", kPin);
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/run/tavrik");
    for (const char* d : {"etc", "var", "run"}) {
      std::filesystem::create_directories(root_ + "/.work/" + d);
    }
    helper_ = root_ + "/bin/logongate-helper";
    std::filesystem::copy_file(Build("bin/logongate-helper"), helper_);
    ASSERT_EQ(chown(helper_.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(helper_.c_str(), 04755), 0);
    std::string mounts;
    for (const char* d : {"etc", "var", "run"}) {
      mounts += std::string("mount -t overlay overlay -o lowerdir=/") + d + ",upperdir=" + root_ +
                "/" + d + ",workdir=" + root_ + "/.work/" + d + " /" + d + " && ";
    }
    namespace_ = "unshare --mount --propagation private sh -c '" + mounts + "exec \"$0\" \"$@\"' ";
    if (Run(namespace_ + "test -d /etc/tavrik/registry") != 0) {
      GTEST_SKIP() << "no private mount namespace with overlays here: " << ReadFile(root_ + "/err");
    }
  }
  // The helper as nobody with the address space limited to `bytes`.
  int AsNobody(uint64_t bytes) {
    return Run(namespace_ + "setpriv --reuid=65534 --regid=65534 --clear-groups prlimit --as=" +
               std::to_string(bytes) + " -- " + helper_ + " nobody logon");
  }
  std::string helper_;
  std::string namespace_;
};

TEST_F(InstalledHelperTest, AddressSpaceScanFindsNoReservePrompt) {
  // Unlimited: the challenge runs and asks for the passcode (no answer: the
  // prompt ends).
  ASSERT_EQ(AsNobody(uint64_t{1} << 40), 1) << Out() << ReadFile(root_ + "/err");
  ASSERT_NE(Out().find("PASSCODE"), std::string::npos) << Out();
  // The least limit under which the program reaches its own exit (0 to 2;
  // the loader exits with 127 when it cannot map a library).
  auto reached = [this](uint64_t bytes) {
    int status = AsNobody(bytes);
    return status >= 0 && status <= 2;
  };
  uint64_t low = 1 << 20, high = uint64_t{4} << 30;
  while (high - low > (64 << 10)) {
    uint64_t mid = low + (high - low) / 2;
    (reached(mid) ? high : low) = mid;
  }
  int prompted = 0;
  auto probe = [&](uint64_t bytes) {
    int status = AsNobody(bytes);
    std::string out = Out();
    EXPECT_FALSE(MentionsReserve(out)) << bytes << " bytes: " << out;
    if (status != 127 && out.find("PASSCODE") != std::string::npos) ++prompted;
  };
  // Finely where the program starts, then more coarsely up to where its
  // components (the token store's library and its maps among them) all
  // load and the challenge prompts.
  for (uint64_t bytes = low - (1 << 19); bytes < high + (3 << 20) && !HasFailure(); bytes += 24 << 10) probe(bytes);
  for (uint64_t bytes = high + (3 << 20); bytes < high + (256 << 20) && prompted < 3 && !HasFailure();
       bytes += 1 << 20)
    probe(bytes);
  EXPECT_GT(prompted, 0);
  EXPECT_TRUE(EventsWith("0x40000BC6").empty());
}

// What the caller leaves on the process (an open descriptor, ignored and
// blocked signals, a low descriptor limit) is gone once the helper runs:
// read from /proc while it waits for the passcode.
TEST_F(InstalledHelperTest, StartsCleanWhateverTheCallerLeft) {
  std::string fifo = root_ + "/answers.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string pidFile = root_ + "/helper.pid";
  // The pid stays through each exec: sh, unshare, setpriv, prlimit, helper.
  std::string script = "echo $$ >" + pidFile + "; exec 7</etc/hostname; trap \"\" PIPE INT HUP; exec " +
                       namespace_ + "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                       "prlimit --nofile=16:4096 -- " + helper_ + " nobody logon <>" + fifo + " >" +
                       root_ + "/out 2>" + root_ + "/err";
  std::ofstream(root_ + "/start.sh") << "#!/bin/sh\n"
                                     << script << "\n";
  ASSERT_EQ(std::system(("sh " + root_ + "/start.sh &").c_str()), 0);
  pid_t pid = 0;
  // Its standard input never ends: it goes when the test does.
  struct Stop {
    pid_t* pid;
    ~Stop() {
      if (*pid <= 0) return;
      kill(*pid, SIGKILL);
      for (int i = 0; i < 200 && kill(*pid, 0) == 0; ++i) usleep(50000);
    }
  } stop{&pid};
  bool asking = false;
  for (int i = 0; i < 400 && !asking; ++i) {  // at most 20 s for the program to start
    usleep(50000);
    if (pid == 0) std::ifstream(pidFile) >> pid;
    asking = Out().find("PASSCODE") != std::string::npos;
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(asking) << Out() << ReadFile(root_ + "/err");
  std::string proc = "/proc/" + std::to_string(pid);
  std::string status = ReadFile(proc + "/status");
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  // Its own files (the log, the settings, the token store it asked whether
  // the user has a token) may be open by now, under any number; the
  // caller's descriptor 7 (/etc/hostname) is not.
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    EXPECT_NE(std::filesystem::read_symlink(entry.path()), "/etc/hostname") << entry.path();
  }
  // Raised to the usual soft limit (the hard one too where the process may).
  std::string limits = ReadFile(proc + "/limits");
  EXPECT_NE(limits.find("Max open files            1024 "), std::string::npos) << limits;
}

}  // namespace
}  // namespace qv::logon::testing
