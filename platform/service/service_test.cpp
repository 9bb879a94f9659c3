/*
 * Tests the instance lock, the control signals and the manager reports. Each ServiceTest case sets
 * a fresh temporary root for the process, so RunDir and its pid files live inside it and are
 * removed afterwards. Lock holders are forked children, paced through pipes, so a test can look at
 * a lock from outside its holder and watch it go when the child exits. The two-account cases need
 * root and drop to nobody in a child, while ControlTest and NotifyTest use no root directory.
 */
#include "platform/service/service.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/paths/paths.h"

namespace qv::service {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's and creates the directory with mode 0700.
    char dir[] = "/tmp/qvservice_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    qv::paths::SetRootForProcess(root_);
  }
  void TearDown() override {
    qv::paths::SetRootForProcess("");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// A child that runs `take` and, when it succeeded, keeps what it took until
// told to go (by closing *release); returns its pid, or -1.
pid_t HoldInChildDoing(const std::function<bool()>& take, int* release) {
  // The child writes one byte on ready, y or n, after take has run. It then blocks on go until the
  // parent closes its write end.
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(go[1]);
    char c = take() ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(go[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  char c = 0;
  (void)!read(ready[0], &c, 1);
  close(ready[0]);
  *release = go[1];
  return c == 'y' ? pid : -1;
}

// A child that holds the lock until told to go; returns its pid.
pid_t HoldInChild(const std::string& name, int* release) {
  return HoldInChildDoing(
      [name] {
        // The lock is static because a local one would be released when the lambda returns. _exit
        // runs no destructors, so the kernel drops the lock at the child's exit.
        static InstanceLock lock;  // the child's, kept until it exits
        return lock.Acquire(name) == 0;
      },
      release);
}

TEST_F(ServiceTest, SecondInstanceIsRefusedWhileTheFirstLives) {
  int release = -1;
  pid_t holder = HoldInChild("promptsvc95", &release);
  ASSERT_GT(holder, 0);

  // While the child lives, its pid comes back from the file, and an object in this process is
  // refused and stays unheld.
  EXPECT_EQ(RunningInstance("promptsvc95"), holder);
  InstanceLock second;
  EXPECT_EQ(second.Acquire("promptsvc95"), EEXIST);
  EXPECT_FALSE(second.held());
  // Another name is independent.
  InstanceLock other;
  EXPECT_EQ(other.Acquire("relaysvc"), 0);

  // Once the child is reaped its lock is gone, so the refused object now succeeds and the file
  // names this process.
  close(release);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(RunningInstance("promptsvc95"), 0);
  EXPECT_EQ(second.Acquire("promptsvc95"), 0);
  EXPECT_EQ(RunningInstance("promptsvc95"), getpid());
}

TEST_F(ServiceTest, StalePidFileOfADeadProcessDoesNotBlock) {
  ASSERT_TRUE(qv::paths::MakeDirs(qv::paths::RunDir()));
  // Pid 1 surely lives, but nothing locks the file, so it reads as no instance and a stop finds
  // nothing.
  std::ofstream(qv::paths::RunDir() + "/promptsvc95.pid") << "1\n";
  EXPECT_EQ(RunningInstance("promptsvc95"), 0);
  EXPECT_EQ(SignalInstance("promptsvc95", SIGTERM, 100), ESRCH);
  InstanceLock lock;
  EXPECT_EQ(lock.Acquire("promptsvc95"), 0);
}

// Runs `body` in a child as nobody; the child's exit status is body's result.
int AsNobody(const std::function<int()>& body) {
  // The exit status carries body's result, so errno values such as EEXIST survive. 99 means the
  // switch to nobody failed.
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) return -1;
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  pid_t pid = fork();
  if (pid == 0) {
    // setgid must come before setuid, since once the user is nobody the group can no longer be
    // changed.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The run directory as the package makes it: writable by the services'
// group, here by anyone so that nobody can be one of the accounts.
class SharedRunDirTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // mkdtemp left root_ at 0700. Each directory down to RunDir becomes 0755 so nobody can reach
    // it, and RunDir becomes 0777 so nobody can create and remove files there.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts";
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    ASSERT_TRUE(qv::paths::MakeDirs(qv::paths::RunDir()));
    // Walks up from RunDir one component at a time and stops before root_.
    for (std::string d = qv::paths::RunDir(); d.size() > root_.size(); d = d.substr(0, d.rfind('/'))) {
      ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod(qv::paths::RunDir().c_str(), 0777), 0);
    pid_file_ = qv::paths::RunDir() + "/promptsvc95.pid";
  }
  std::string pid_file_;
};

TEST_F(SharedRunDirTest, AnotherAccountsLeftoverFileIsReplacedButItsLiveInstanceIsNot) {
  // Left by an instance of another account that has ended.
  std::ofstream(pid_file_) << "";
  // The file's owner is neither nobody nor root, and nobody cannot write it, so nobody's open
  // fails with EACCES. It is unlocked, so it is unlinked and made afresh, owned by nobody.
  ASSERT_EQ(chown(pid_file_.c_str(), 54321, 54321), 0);
  ASSERT_EQ(chmod(pid_file_.c_str(), 0644), 0);
  EXPECT_EQ(AsNobody([] {
              InstanceLock lock;
              return lock.Acquire("promptsvc95");
            }),
            0);
  struct stat st {};
  ASSERT_EQ(stat(pid_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);

  // A live instance of another account (root here) still refuses the start.
  int release = -1;
  // Root's child now creates the file; nobody gets EACCES on it, finds it locked, and Acquire
  // returns EEXIST.
  ASSERT_EQ(unlink(pid_file_.c_str()), 0);
  pid_t holder = HoldInChild("promptsvc95", &release);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(AsNobody([] {
              InstanceLock lock;
              return lock.Acquire("promptsvc95");
            }),
            EEXIST);
  EXPECT_EQ(RunningInstance("promptsvc95"), holder);
  close(release);
  waitpid(holder, nullptr, 0);
}

TEST_F(SharedRunDirTest, APlantedLinkOrAForeignPidIsNeitherFollowedNorBelieved) {
  // A link to a file root's start would otherwise truncate.
  std::string victim = root_ + "/victim";
  std::ofstream(victim) << "keep me\n";
  ASSERT_EQ(symlink(victim.c_str(), pid_file_.c_str()), 0);
  // RunningInstance opens with O_NOFOLLOW, so the link reads as no instance. Acquire must leave a
  // regular file in its place and the victim's text unchanged.
  EXPECT_EQ(RunningInstance("promptsvc95"), 0);
  {
    InstanceLock lock;
    EXPECT_EQ(lock.Acquire("promptsvc95"), 0);
    struct stat st {};
    ASSERT_EQ(lstat(pid_file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep me\n");

  // nobody's process holds a pid file naming root's process (this one): a
  // stop must not signal it.
  ASSERT_EQ(unlink(pid_file_.c_str()), 0);
  const pid_t victim_pid = getpid();
  const std::string path = pid_file_;
  int release = -1;
  // As nobody, the child creates and locks the file and writes this process's pid into it. The
  // file's owner (nobody) differs from /proc/<pid>'s owner (root), so the pid is not believed.
  pid_t child = HoldInChildDoing(
      [&] {
        const passwd* nobody = getpwnam("nobody");
        if (!nobody || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
          return false;
        }
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        std::string text = std::to_string(victim_pid) + "\n";
        return fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) == 0 && write(fd, text.data(), text.size()) > 0;
      },
      &release);
  ASSERT_GT(child, 0);
  EXPECT_EQ(RunningInstance("promptsvc95"), 0);
  // SIGUSR2 is not blocked, and its default action ends a process, so a wrongly sent signal would
  // end this test run itself.
  EXPECT_EQ(SignalInstance("promptsvc95", SIGUSR2, 100), ESRCH);
  close(release);
  waitpid(child, nullptr, 0);
}

TEST_F(ServiceTest, StopSignalReachesTheHolderAndWaitsForItToGo) {
  pid_t child = fork();
  // The signals are blocked before the lock is taken, so a SIGTERM sent once the lock is visible
  // waits for WaitControl. Exit 2 means no lock; exit 3 means no stop within 100 waits of 100 ms.
  if (child == 0) {
    BlockControlSignals();
    InstanceLock lock;
    if (lock.Acquire("svc") != 0) _exit(2);
    for (int i = 0; i < 100; ++i)
      if (WaitControl(100) == Control::kStop) _exit(0);
    _exit(3);
  }
  // Polls for up to 200 × 10 ms = 2 s for the child's lock.
  for (int i = 0; i < 200 && RunningInstance("svc") != child; ++i) usleep(10000);
  ASSERT_EQ(RunningInstance("svc"), child);
  // Returns 0 only after the child has exited and its lock is gone, within 5 s.
  EXPECT_EQ(SignalInstance("svc", SIGTERM, 5000), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ControlTest, SignalsMapToControls) {
  sigset_t old;
  // The old mask is restored at the end, so the signals do not stay blocked for later tests.
  pthread_sigmask(SIG_SETMASK, nullptr, &old);
  ASSERT_EQ(BlockControlSignals(), 0);
  const struct {
    int sig;
    Control want;
  } cases[] = {{SIGTERM, Control::kStop},
               {SIGINT, Control::kStop},
               {SIGUSR1, Control::kSessionEnd},
               {SIGHUP, Control::kInterrogate}};
  for (const auto& c : cases) {
    // Being blocked, the signal stays pending on this thread until WaitControl takes it. After all
    // four, a short wait gives kNone.
    ASSERT_EQ(pthread_kill(pthread_self(), c.sig), 0);
    EXPECT_EQ(WaitControl(1000), c.want) << c.sig;
  }
  EXPECT_EQ(WaitControl(10), Control::kNone);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(NotifyTest, ReportsReachTheManagerSocket) {
  char dir[] = "/tmp/qvnotify.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A 2 s receive time-out makes a missing report fail the expectation instead of hanging.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);

  auto next = [&] {
    char buf[512] = {};
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  ReportStartPending(3000, "Starting");
  std::string m = next();
  // Wait hints go out in microseconds: 3000 ms becomes 3000000.
  EXPECT_NE(m.find("EXTEND_TIMEOUT_USEC=3000000"), std::string::npos) << m;
  ReportRunning("Listening");
  m = next();
  EXPECT_NE(m.find("READY=1"), std::string::npos) << m;
  EXPECT_NE(m.find("STATUS=Listening"), std::string::npos) << m;
  ReportStopPending(2500, nullptr);
  m = next();
  EXPECT_NE(m.find("STOPPING=1"), std::string::npos) << m;
  EXPECT_NE(m.find("EXTEND_TIMEOUT_USEC=2500000"), std::string::npos) << m;
  ReportStopped(0xC00028A5u);
  m = next();
  // The exit code is expected in the report as hexadecimal text.
  EXPECT_NE(m.find("0xC00028A5"), std::string::npos) << m;

  unsetenv("NOTIFY_SOCKET");
  // With NOTIFY_SOCKET unset, ManagerPresent is false and every report does nothing.
  EXPECT_FALSE(ManagerPresent());
  ReportRunning("nobody listens");  // no-op, must not fail
  close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::service
