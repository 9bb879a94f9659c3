// Private keys and the writers' lock, seen by another local user.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/registry_fixture.h"

namespace qv::reg {
namespace {

constexpr char kKey[] = "SOFTWARE\\Tavrik\\QVNetwork";
constexpr uid_t kNobody = 65534;

LSTATUS SetText(HKEY key, const char* name, const std::string& text) {
  return SetValue(key, name, REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Repair {
  std::string key, file;
  uint32_t mode;
};
std::vector<Repair> g_repairs;
void Record(const char* key, const char* file, uint32_t mode) {
  g_repairs.push_back({key, file, mode});
}

class KeyStoreTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    g_repairs.clear();
    SetPermissionRepairHandler(Record);
  }
  void TearDown() override {
    SetPermissionRepairHandler(nullptr);
    RegistryTest::TearDown();
  }
  std::string KeyDir() const { return RegistryDir() + "/software/tavrik/qvnetwork"; }

  // Runs `check` in a child process as nobody; its exit code (0 = all held).
  template <typename Check>
  int AsNobody(Check check) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(99);
      _exit(check());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
  }
};

TEST_F(KeyStoreTest, PrivateKeyIsForItsOwnerOnlyWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  const mode_t umask_before = ::umask(0);
  Key key = MakeKey(kKey);
  ASSERT_EQ(SetText(key.get(), "CACertPath", "/etc/ca.der"), ERROR_SUCCESS);
  bool is_private = true;
  ASSERT_EQ(QueryKeyPrivate(key.get(), &is_private), ERROR_SUCCESS);
  EXPECT_FALSE(is_private);
  // Marking narrows what was written before; the mark stays over rewrites.
  ASSERT_EQ(MarkKeyPrivate(key.get()), ERROR_SUCCESS);
  ASSERT_EQ(SetText(key.get(), "Secret", "key material"), ERROR_SUCCESS);
  ::umask(umask_before);
  ASSERT_EQ(QueryKeyPrivate(key.get(), &is_private), ERROR_SUCCESS);
  EXPECT_TRUE(is_private);
  EXPECT_EQ(ModeOf(KeyDir()), 0700u);
  EXPECT_EQ(ModeOf(KeyDir() + "/@key.reg"), 0600u);
  EXPECT_EQ(ModeOf(KeyDir() + "/@lock"), 0600u);
  ASSERT_EQ(g_repairs.size(), 2u);  // the directory and the value file, both wider before
  EXPECT_EQ(g_repairs[0].key, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrik\\QVNetwork");
  EXPECT_EQ(g_repairs[0].mode, 0755u);
  EXPECT_EQ(g_repairs[1].file, KeyDir() + "/@key.reg");
  EXPECT_EQ(g_repairs[1].mode, 0644u);

  const std::string file = KeyDir() + "/@key.reg";
  EXPECT_EQ(AsNobody([&] {
              HKEY k = nullptr;
              if (OpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_QUERY_VALUE, &k) == ERROR_SUCCESS) return 1;
              if (::open(file.c_str(), O_RDONLY) >= 0) return 2;
              return 0;
            }),
            0);

  // A file widened by hand is narrowed at the next store, and reported.
  g_repairs.clear();
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(KeyDir().c_str(), 0755), 0);
  ASSERT_EQ(SetText(key.get(), "Secret", "new material"), ERROR_SUCCESS);
  EXPECT_EQ(ModeOf(KeyDir()), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
  ASSERT_EQ(g_repairs.size(), 2u);
  EXPECT_EQ(g_repairs[0].mode, 0755u);
  EXPECT_EQ(g_repairs[1].mode, 0644u);
  // Nothing to repair: nothing reported.
  g_repairs.clear();
  ASSERT_EQ(DeleteValue(key.get(), "Secret"), ERROR_SUCCESS);
  EXPECT_TRUE(g_repairs.empty());
}

TEST_F(KeyStoreTest, TheMarkBelongsToTheKeyAlone) {
  Key key = MakeKey(kKey);
  ASSERT_EQ(MarkKeyPrivate(key.get()), ERROR_SUCCESS);
  ASSERT_EQ(MarkKeyPrivate(key.get()), ERROR_SUCCESS);  // again: no change
  Key sub = MakeKey("SOFTWARE\\Tavrik\\QVNetwork\\Sub");
  bool is_private = true;
  ASSERT_EQ(QueryKeyPrivate(sub.get(), &is_private), ERROR_SUCCESS);
  EXPECT_FALSE(is_private);
  sub.reset();
  ASSERT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\QVNetwork\\Sub"), ERROR_SUCCESS);
  ASSERT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, kKey), ERROR_SUCCESS);
  // A key made again under the same name starts unmarked.
  Key again = MakeKey(kKey);
  ASSERT_EQ(QueryKeyPrivate(again.get(), &is_private), ERROR_SUCCESS);
  EXPECT_FALSE(is_private);
  // Marking needs the right to write.
  Key reader;
  ASSERT_EQ(reader.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ), ERROR_SUCCESS);
  EXPECT_EQ(MarkKeyPrivate(reader.get()), ERROR_ACCESS_DENIED);
}

// A local user who can open the lock file could hold it forever; no write
// of root may wait for such a holder.
TEST_F(KeyStoreTest, UnprivilegedHolderOfTheLockCannotStallAWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  Key key = MakeKey(kKey);
  ASSERT_EQ(SetText(key.get(), "Port", "1"), ERROR_SUCCESS);
  const std::string lock = KeyDir() + "/@lock";
  EXPECT_EQ(ModeOf(lock), 0600u);
  // A lock file that others may open, as an older version left it.
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);

  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(held[0]);
    ::close(release[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(99);
    int fd = ::open(lock.c_str(), O_RDONLY);
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'h' : 'n';
    (void)!::write(held[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);  // until the parent lets go
    _exit(0);
  }
  ::close(held[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'h');

  auto write = std::async(std::launch::async, [&] { return SetText(key.get(), "Port", "2"); });
  const bool finished = write.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::close(release[1]);  // the holder goes; a stalled write finishes now
  EXPECT_TRUE(finished) << "the write waited for the unprivileged holder";
  EXPECT_EQ(write.get(), ERROR_SUCCESS);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(held[0]);
  // The lock file in use now is open to the writers only.
  EXPECT_EQ(ModeOf(lock), 0600u);
  EXPECT_EQ(AsNobody([&] { return ::open(lock.c_str(), O_RDONLY) >= 0 ? 1 : 0; }), 0);
}

}  // namespace
}  // namespace qv::reg
