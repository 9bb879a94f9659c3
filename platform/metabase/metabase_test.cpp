/*
 * Exercises the metabase store through `Key` handles from `OpenKey`. It covers case-blind paths,
 * typed values surviving the stored text, secure values kept in a separate private file with fixed
 * owners and modes, refusal of links and FIFOs in place of store files, inheritance lookups,
 * locking between threads and processes, and the `StoreChanges` counter. `SetUp` gives every test
 * an empty store holding one path tree. Many tests fork children that open their own handles, so
 * locks and files are checked across processes. The last test checks `ParseText` on its own.
 */
#include "platform/metabase/metabase.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/metabase/mbtext.h"
#include "platform/paths/test_root.h"

namespace qv::mb {
namespace {

// Registered as a global environment, so it is in place before any test calls `StoreDir()`.
auto* const g_root = ::testing::AddGlobalTestEnvironment(
    new qv::paths::testing::PrivateRootEnvironment("metabase_test"));

// The permission mask for handles that write; a read-only handle refuses writes with
// E_ACCESSDENIED, as checked at the end of the round-trip test.
constexpr uint32_t RW = METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE;

class MetabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing the directory gives each test an empty store. The single `AddKey` then creates
    // every level from LM down to docs, which the other tests rely on.
    std::filesystem::remove_all(StoreDir());
    Key root;
    ASSERT_EQ(OpenKey("/", RW, 100, &root), S_OK);
    ASSERT_EQ(root.AddKey("LM/W3SVC/1/Root/docs"), S_OK);
  }
};

TEST_F(MetabaseTest, PathsCompareWithoutCaseAndKeepTheirCase) {
  Key k;
  // Lowercase input with a trailing slash still opens the key, and `path()` gives the stored case
  // without the slash.
  ASSERT_EQ(OpenKey("/lm/w3svc/1/ROOT/", METADATA_PERMISSION_READ, 100, &k), S_OK);
  EXPECT_EQ(k.path(), "/LM/W3SVC/1/Root");
  k.Close();
  EXPECT_EQ(OpenKey("/LM/W3SVC/2", METADATA_PERMISSION_READ, 100, &k), MB_E_PATH_NOT_FOUND);
  // A ".." element is refused as a bad argument rather than reported as a missing path.
  EXPECT_EQ(OpenKey("/LM/../etc", METADATA_PERMISSION_READ, 100, &k), E_INVALIDARG);
  ASSERT_EQ(OpenKey("/LM/W3SVC", RW, 100, &k), S_OK);
  // "1/root" differs from the existing "1/Root" only in case, so it counts as already there.
  EXPECT_EQ(k.AddKey("1/root"), MB_E_ALREADY_EXISTS);
  ASSERT_EQ(k.AddKey("LantraGlobal"), S_OK);
  std::string name;
  ASSERT_EQ(k.EnumKeys("", 0, &name), S_OK);
  EXPECT_EQ(name, "1");
  ASSERT_EQ(k.EnumKeys("", 1, &name), S_OK);
  EXPECT_EQ(name, "LantraGlobal");
  // Index 2 is past the two children, so enumeration reports no more items.
  EXPECT_EQ(k.EnumKeys("", 2, &name), MB_E_NO_MORE_ITEMS);
  EXPECT_EQ(k.EnumKeys("nope", 0, &name), MB_E_PATH_NOT_FOUND);
}

TEST_F(MetabaseTest, TypedValuesRoundTripThroughTheFile) {
  Key k;
  ASSERT_EQ(OpenKey("/LM/W3SVC/1", RW, 100, &k), S_OK);
  ASSERT_EQ(k.SetDword("", 0x20007, 15), S_OK);
  // The quote, backslash and newline test the escaping of the text file.
  ASSERT_EQ(k.SetString("", 0x20006, "ex\"am\\ple\n.com"), S_OK);
  ASSERT_EQ(k.SetMultiSz("", MD_SECURE_BINDINGS, {":443:", "127.0.0.1:8443:"}), S_OK);
  // An empty list must survive storage; the read below pre-fills the vector with "x" to prove it
  // is cleared.
  ASSERT_EQ(k.SetMultiSz("", 0x20018, {}), S_OK);
  Record bin{0x20005, METADATA_SECURE, IIS_MD_UT_SERVER, BINARY_METADATA, std::string("\0\x01\xff", 3), {}};
  ASSERT_EQ(k.SetData("", bin), S_OK);
  // Refused: a DWORD whose data is three bytes, then the type number 9, then a MULTISZ with an
  // empty element in its middle.
  EXPECT_EQ(k.SetData("", Record{1, 0, 1, DWORD_METADATA, "abc", {}}), E_INVALIDARG);
  EXPECT_EQ(k.SetData("", Record{1, 0, 1, 9, "abc", {}}), E_INVALIDARG);
  EXPECT_EQ(k.SetData("", Record{1, 0, 1, MULTISZ_METADATA, std::string("a\0\0b\0\0", 6), {}}), E_INVALIDARG);
  k.Close();

  // A fresh parse of the stored text gives the same values.
  Tree tree;
  std::string error;
  // Both files go into one `Tree`, because the secure binary value is only in secret.mb and the
  // others only in metabase.mb.
  for (const char* f : {"/metabase.mb", "/secret.mb"}) {
    std::ifstream in(StoreDir() + f);
    std::stringstream ss;
    ss << in.rdbuf();
    ASSERT_TRUE(ParseText(ss.str(), &tree, &error)) << error;
  }
  // Node keys in the parsed tree are lowercase, whatever case the handle used.
  const Node& node = tree.nodes.at("/lm/w3svc/1");
  EXPECT_EQ(node.values.at(0x20006).data, "ex\"am\\ple\n.com");
  EXPECT_EQ(node.values.at(0x20005).data, std::string("\0\x01\xff", 3));
  std::vector<std::string> list;
  ASSERT_TRUE(DecodeMultiSz(node.values.at(MD_SECURE_BINDINGS).data, &list));
  EXPECT_EQ(list, (std::vector<std::string>{":443:", "127.0.0.1:8443:"}));

  ASSERT_EQ(OpenKey("/LM/W3SVC/1", METADATA_PERMISSION_READ, 100, &k), S_OK);
  uint32_t n = 0;
  EXPECT_EQ(k.GetDword("", 0x20007, &n), S_OK);
  EXPECT_EQ(n, 15u);
  std::vector<std::string> empty{"x"};
  EXPECT_EQ(k.GetMultiSz("", 0x20018, &empty), S_OK);
  EXPECT_TRUE(empty.empty());
  Record r;
  r.id = 0x20005;
  ASSERT_EQ(k.GetData("", &r), S_OK);
  EXPECT_EQ(r.attributes, METADATA_SECURE);
  EXPECT_EQ(k.SetDword("", 1, 1), E_ACCESSDENIED);  // read handle
}

TEST_F(MetabaseTest, SecureValuesLiveInAPrivateFileWhateverTheUmask) {
  // With umask 0, any narrower mode seen below must have been set by the store itself.
  mode_t old = ::umask(0);
  {
    Key k;
    ASSERT_EQ(OpenKey("/LM/W3SVC/1", RW, 100, &k), S_OK);
    ASSERT_EQ(k.SetData("", Record{0x20005, METADATA_SECURE, 1, BINARY_METADATA, "secret-bytes", {}}), S_OK);
    ASSERT_EQ(k.SetDword("", 0x20007, 15), S_OK);
  }
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((StoreDir() + "/secret.mb").c_str(), &st), 0);
  // 0037 masks group write and execute and every bit for others, so at most group read is allowed.
  EXPECT_EQ(st.st_mode & 0037, 0u);  // at most the owner and a reading group
  if (::geteuid() != 0) {
    // Without root there is no reading group to grant, so exactly 0600 is expected.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ASSERT_EQ(::stat((StoreDir() + "/metabase.mb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(StoreDir() + "/metabase.mb");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str().find("7365637265"), std::string::npos);  // "secre" in hex

  // Deleting the key drops its secret too.
  Key k;
  ASSERT_EQ(OpenKey("/LM/W3SVC", RW, 100, &k), S_OK);
  ASSERT_EQ(k.DeleteKey("1"), S_OK);
  std::ifstream sin(StoreDir() + "/secret.mb");
  std::stringstream sss;
  sss << sin.rdbuf();
  // After `DeleteKey`, no entry for the deleted path is left in secret.mb.
  EXPECT_EQ(sss.str().find("w3svc/1"), std::string::npos);
}

// The store directory belongs to the web door's service user: a settings
// change made by root leaves the settings file writable by that user, the
// secrets still root's.
TEST_F(MetabaseTest, RootsWriteLeavesTheSettingsToTheStoreDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kOwner = 65534;
  // The directory is given to another user; the expectations show settings follow the directory's
  // owner while secrets stay owned by uid 0 with that owner's group.
  ASSERT_EQ(::chown(StoreDir().c_str(), kOwner, kOwner), 0);
  Key k;
  ASSERT_EQ(OpenKey("/LM/W3SVC/1", RW, 100, &k), S_OK);
  ASSERT_EQ(k.SetData("", Record{0x20005, METADATA_SECURE, 1, BINARY_METADATA, "key", {}}), S_OK);
  ASSERT_EQ(k.SetDword("", 0x20007, 15), S_OK);
  struct stat st;
  ASSERT_EQ(::stat((StoreDir() + "/metabase.mb").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((StoreDir() + "/secret.mb").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kOwner);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// File-scope so the non-capturing lambda passed as the handler can record its call.
std::string g_repaired;
uint32_t g_repaired_mode = 0;

TEST_F(MetabaseTest, AWriteNarrowsASecretFileOpenToOthers) {
  Key k;
  ASSERT_EQ(OpenKey("/LM/W3SVC/1", RW, 100, &k), S_OK);
  ASSERT_EQ(k.SetData("", Record{0x20005, METADATA_SECURE, 1, BINARY_METADATA, "key", {}}), S_OK);
  std::string file = StoreDir() + "/secret.mb";
  // Widens the secret file behind the store's back.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  SetPermissionRepairHandler([](const char* f, uint32_t mode) {
    g_repaired = f;
    g_repaired_mode = mode;
  });
  // Even a write of a non-secure value narrows secret.mb back to 0600 and reports the path and the
  // mode it found, 0644.
  ASSERT_EQ(k.SetDword("", 0x20007, 15), S_OK);  // a write of something else
  SetPermissionRepairHandler(nullptr);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(g_repaired, file);
  EXPECT_EQ(g_repaired_mode, 0644u);
}

// Result bits of a store use in another process: 1 reading failed, 2
// writing failed; -1 when it had to be stopped (it waited on the file).
int UseInAnotherProcess() {
  // The child tries a read open, then a read-write open, and exits with bit 1 or bit 2 set for
  // each that failed.
  pid_t pid = ::fork();
  if (pid == 0) {
    Key k;
    int bits = OpenKey("/LM/W3SVC/1", METADATA_PERMISSION_READ, 100, &k) == S_OK ? 0 : 1;
    k.Close();
    bits |= OpenKey("/LM/W3SVC/1", RW, 100, &k) == S_OK ? 0 : 2;
    _exit(bits);
  }
  int status = 0;
  // Polls up to 200 times at 50 ms, about 10 s. A child blocked on a FIFO never exits, so it is
  // killed and -1 returned.
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // A child ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The store directory belongs to the web door's user, who may put a link or
// a FIFO in a file's place: root's tools neither follow nor wait on it.
TEST_F(MetabaseTest, StoreFilesAreOpenedOnlyAsPlainFiles) {
  Key k;
  ASSERT_EQ(OpenKey("/LM/W3SVC/1", RW, 100, &k), S_OK);
  ASSERT_EQ(k.SetData("", Record{0x20005, METADATA_SECURE, 1, BINARY_METADATA, "key", {}}), S_OK);
  k.Close();
  // elsewhere.mb, outside the store, holds a valid key header, so a followed link could succeed;
  // the expected failures show it is not followed.
  const std::string dir = StoreDir(), elsewhere = dir + "/../elsewhere.mb";
  std::ofstream(elsewhere) << "[/LM/W3SVC/1]\n";
  struct Case {
    const char* file;
    bool fifo;
    int bits;
  } cases[] = {
      {"/metabase.mb", true, 3},
      {"/metabase.mb", false, 3},
      {"/secret.mb", true, 3},
      {"/secret.mb", false, 3},
      {"/@lock", true, 2},  // a reader goes on without the lock; a writer stops
  };
  // Each case moves the real file aside and puts a FIFO or a link in its place. 3 means both opens
  // failed.
  for (const Case& c : cases) {
    const std::string path = dir + c.file;
    ASSERT_EQ(::rename(path.c_str(), (path + ".real").c_str()), 0) << c.file;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(UseInAnotherProcess(), c.bits) << c.file << (c.fifo ? " fifo" : " link");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // Restoring the real file lets the next case start from a working store, and the final call
    // expects 0.
    ASSERT_EQ(::rename((path + ".real").c_str(), path.c_str()), 0);
  }
  EXPECT_EQ(UseInAnotherProcess(), 0);
}

// A secret root saved for the service group is read by the service, which
// can still write the store: it does not try to narrow root's file.
TEST_F(MetabaseTest, TheServiceUsesASecretRootSaved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kService = 65534;
  // Adds execute for group and others to each ancestor that lacks it for others, so the
  // unprivileged child can reach the store. For "/a/b" the loop visits "/a/b", then "/a", and
  // stops at "".
  for (std::string d = StoreDir(); d.size() > 1; d = d.substr(0, d.rfind('/'))) {
    struct stat st;
    if (::stat(d.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
      ASSERT_EQ(::chmod(d.c_str(), st.st_mode | 0011), 0);
    }
  }
  ASSERT_EQ(::chown(StoreDir().c_str(), kService, kService), 0);
  Key k;
  ASSERT_EQ(OpenKey("/LM/W3SVC/1", RW, 100, &k), S_OK);
  ASSERT_EQ(k.SetData("", Record{0x20005, METADATA_SECURE, 1, BINARY_METADATA, "root's key", {}}), S_OK);
  k.Close();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Supplementary groups and gid are dropped before uid, since after `setuid` the process can no
    // longer change them; each exit code names the step that failed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kService) != 0 || ::setuid(kService) != 0) _exit(10);
    Key service;
    if (OpenKey("/LM/W3SVC/1", RW, 1000, &service) != S_OK) _exit(1);
    if (service.SetDword("", 0x20007, 15) != S_OK) _exit(2);
    Record secret;
    secret.id = 0x20005;
    if (service.GetData("", &secret) != S_OK || secret.data != "root's key") _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  ASSERT_EQ(::stat((StoreDir() + "/secret.mb").c_str(), &st), 0);
  // After the service's write, secret.mb is still uid 0 with mode 0640, untouched by the service.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(MetabaseTest, InheritanceAndPartialPath) {
  Key k;
  ASSERT_EQ(OpenKey("/LM/W3SVC/1/Root", RW, 100, &k), S_OK);
  // Inheritable at Root; the next value lacks METADATA_INHERIT.
  ASSERT_EQ(k.SetDword("", 0x20000, 1, IIS_MD_UT_FILE, METADATA_INHERIT), S_OK);
  ASSERT_EQ(k.SetDword("", 0x20001, 7), S_OK);  // not inheritable

  // The cases trace the lookup. Without METADATA_INHERIT in the query, docs finds nothing; with
  // it, the value comes from Root marked ISINHERITED. A non-inheritable value is never found
  // below. A missing subpath fails unless METADATA_PARTIAL_PATH lets the nearest existing key
  // answer. At Root itself no ISINHERITED is added.
  struct Case {
    const char* sub;
    uint32_t id, attributes;
    HRESULT want;
    uint32_t want_attributes;
  } cases[] = {
      {"docs", 0x20000, 0, MB_E_DATA_NOT_FOUND, 0},
      {"docs", 0x20000, METADATA_INHERIT, S_OK, METADATA_INHERIT | METADATA_ISINHERITED},
      {"docs", 0x20001, METADATA_INHERIT, MB_E_DATA_NOT_FOUND, 0},
      {"docs/a/b.htm", 0x20000, METADATA_INHERIT, MB_E_PATH_NOT_FOUND, 0},
      {"docs/a/b.htm", 0x20000, METADATA_INHERIT | METADATA_PARTIAL_PATH, S_OK,
       METADATA_INHERIT | METADATA_ISINHERITED},
      {"", 0x20000, METADATA_INHERIT, S_OK, METADATA_INHERIT},
  };
  for (const Case& c : cases) {
    Record r;
    r.id = c.id;
    r.attributes = c.attributes;
    EXPECT_EQ(k.GetData(c.sub, &r), c.want) << c.sub;
    if (c.want == S_OK) {
      EXPECT_EQ(r.attributes, c.want_attributes) << c.sub;
      EXPECT_EQ(r.from, "/LM/W3SVC/1/Root");
    }
  }
  ASSERT_EQ(k.SetDword("docs", 0x20000, 0, IIS_MD_UT_FILE, METADATA_INHERIT), S_OK);
  std::vector<std::string> paths;
  ASSERT_EQ(k.GetDataPaths("", 0x20000, DWORD_METADATA, &paths), S_OK);
  // Each key holding the id, with a trailing slash, in the order shown.
  EXPECT_EQ(paths, (std::vector<std::string>{"/LM/W3SVC/1/Root/", "/LM/W3SVC/1/Root/docs/"}));
  std::vector<Record> all;
  // docs' own value hides the inherited one, so one record from docs comes back.
  ASSERT_EQ(k.GetAllData("docs", METADATA_INHERIT, &all), S_OK);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].from, "/LM/W3SVC/1/Root/docs");
}

TEST_F(MetabaseTest, AWriterMakesOthersBusyUntilItCloses) {
  Key writer;
  ASSERT_EQ(OpenKey("/LM", RW, 100, &writer), S_OK);
  Key other;
  // Another thread of the same process also times out after 50 ms, so the writer's lock is not per
  // process only.
  std::thread t([&] { EXPECT_EQ(OpenKey("/LM", METADATA_PERMISSION_READ, 50, &other), MB_E_PATH_BUSY); });
  t.join();
  // Another process waits too.
  pid_t pid = ::fork();
  if (pid == 0) {
    Key k;
    _exit(OpenKey("/LM", RW, 50, &k) == MB_E_PATH_BUSY ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  writer.Close();
  EXPECT_EQ(OpenKeyRetry("/LM", METADATA_PERMISSION_READ, &other, 50, 50), S_OK);
  // Readers share.
  Key second;
  // A second reader opens while `other` still holds its read.
  std::thread t2([&] { EXPECT_EQ(OpenKey("/LM", METADATA_PERMISSION_READ, 50, &second), S_OK); });
  t2.join();
}

TEST_F(MetabaseTest, ConcurrentWritersFromProcessesLoseNothing) {
  // Four processes of ten writes each use ids 100 to 139. Every write takes and releases the lock
  // with a fresh handle, so a lost update would leave fewer than 40 values.
  constexpr int kProcs = 4, kEach = 10;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        Key k;
        if (OpenKeyRetry("/LM", RW, &k, 5000, 5000) != S_OK) _exit(1);
        if (k.SetDword("", 100 + p * kEach + i, i) != S_OK) _exit(2);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Key k;
  ASSERT_EQ(OpenKey("/LM", METADATA_PERMISSION_READ, 100, &k), S_OK);
  std::vector<Record> all;
  ASSERT_EQ(k.GetAllData("", 0, &all), S_OK);
  // Attributes 0 returns only /LM's own values, and `SetUp` puts none there, so the count is
  // exactly the 40 written.
  EXPECT_EQ(all.size(), static_cast<size_t>(kProcs * kEach));
}

// The count a cache of stored values compares: moved by every write, in
// this process or another, at once; reads leave it.
TEST_F(MetabaseTest, StoreChangesMovesWithEveryWriteAndNoRead) {
  uint32_t value = 0;
  // Each call raises `value`, so every child stores a different number under id 100 at "/".
  auto write_elsewhere = [&value] {
    ++value;
    pid_t pid = ::fork();
    if (pid == 0) {
      Key k;
      _exit(OpenKey("/", RW, 1000, &k) == S_OK && k.SetDword("", 100, value) == S_OK ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  uint64_t before = StoreChanges();
  EXPECT_EQ(StoreChanges(), before);
  {
    Key k;
    ASSERT_EQ(OpenKey("/LM", METADATA_PERMISSION_READ, 100, &k), S_OK);
    uint32_t v = 0;
    (void)k.GetDword("", 100, &v);
  }
  EXPECT_EQ(StoreChanges(), before);
  write_elsewhere();
  uint64_t written = StoreChanges();
  EXPECT_NE(written, before);
  // Asking again with no write in between gives the same number.
  EXPECT_EQ(StoreChanges(), written);
  {
    Key k;
    ASSERT_EQ(OpenKey("/LM", RW, 100, &k), S_OK);
    ASSERT_EQ(k.SetDword("", 101, 1), S_OK);
  }
  EXPECT_NE(StoreChanges(), written);
  // A child asking leaves the parent's pending news where it is.
  uint64_t seen = StoreChanges();
  write_elsewhere();
  pid_t child = ::fork();
  if (child == 0) _exit(StoreChanges() != 0 ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(StoreChanges(), seen);
  written = StoreChanges();
  // The directory removed and made again: the watch follows.
  std::filesystem::remove_all(StoreDir());
  uint64_t removed = StoreChanges();
  EXPECT_NE(removed, written);
  write_elsewhere();
  uint64_t again = StoreChanges();
  EXPECT_NE(again, removed);
  write_elsewhere();
  EXPECT_NE(StoreChanges(), again);
}

TEST(MetabaseText, MalformedTextsAreRefused) {
  const char* bad[] = {
      "0x1 server dword:1\n",                 // value outside a key
      "[/a\n",                                 // header not closed
      "[/a]\n0x1 nobody dword:1\n",            // user type
      "[/a]\n0x1 server dword:4294967296\n",   // too large
      "[/a]\n0x1 server string:\"open\n",      // quote not closed
      "[/a]\n0x1 server binary:abc\n",         // odd hex
      "[/a]\n0x1 server multisz:\"a\",\n",     // trailing comma
      "[/a/../b]\n",                           // traversal element
  };
  // Each text in the list must be refused.
  for (const char* text : bad) {
    Tree tree;
    std::string error;
    EXPECT_FALSE(ParseText(text, &tree, &error)) << text;
  }
  Tree tree;
  std::string error;
  // The attribute list is comma-separated, and the \x01 escape in the string becomes one byte.
  ASSERT_TRUE(ParseText("[/a/b]\n0x10 file,inherit,secure expandsz:\"%X%\\x01\"\n", &tree, &error)) << error;
  EXPECT_TRUE(tree.nodes.count("/a"));  // parents exist
  EXPECT_EQ(tree.nodes.at("/a/b").values.at(0x10).data, "%X%\x01");
}

}  // namespace
}  // namespace qv::mb
