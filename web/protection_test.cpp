/*
 * Tests ReadProtection against a real store in a private root, with LocalTime replaced by a
 * counter the tests move by hand. The tests check how the nearest node is chosen, including
 * backslashes, trailing slashes, ".", ".." and elements no key can name. They check that a save in
 * this process is seen at once. They check that a save in another process is seen only after the
 * clock moves. They check that a damaged store makes reads fail.
 */
#include "web/protection.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/metabase/metabase.h"
#include "platform/paths/test_root.h"
#include "web/metabase_ops.h"
#include "web/timebase.h"

namespace lantra {
namespace {

using namespace qv::mb;

auto* const g_root =
    ::testing::AddGlobalTestEnvironment(new qv::paths::testing::PrivateRootEnvironment("web_protection_test"));

// Held still, g_now keeps Revalidate from rechecking the store stamp until a test increments it.
int64_t g_now = 1000;
int64_t Now() { return g_now; }

constexpr char kPage[] = "/LM/W3SVC/1/Root/docs/page.html";

class ProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLocalClockForTesting(&Now);
    // Each test starts from an empty store, so a table entry from an earlier test is dropped by
    // the new stamp.
    std::filesystem::remove_all(StoreDir());
    ASSERT_EQ(Lantra_SetBindings("/LM/W3SVC/1", {":80:"}, {}), S_OK);
  }
  void TearDown() override { SetLocalClockForTesting(nullptr); }

  // The mark written by another process: this one learns of it only
  // through the stored files.
  static void MarkElsewhere(const char* node, uint32_t flags) {
    // The child writes the store, so this process's write generation stays the same and only the
    // stamp of the stored files changes.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the atexit handlers and gtest teardown that the child inherited from the parent.
    if (child == 0) ::_exit(Lantra_SetProtected(nullptr, node, flags) == S_OK ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  static bool Protected(const std::string& node) {
    bool protect = false;
    // A failed read fails the test with the node in the message; it is not reported as
    // unprotected.
    EXPECT_TRUE(ReadProtection(node, &protect)) << node;
    return protect;
  }
};

TEST_F(ProtectionTest, MarksFromTheNearestNodeWhateverTheSpelling) {
  ASSERT_EQ(Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root/docs", 1), S_OK);
  ASSERT_EQ(Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root/docs/open", 0), S_OK);
  const struct {
    const char* node;
    bool protect;
  } cases[] = {
      {"/LM/W3SVC/1/Root/other.html", false},
      {kPage, true},
      {"\\LM\\W3SVC\\1\\Root\\docs\\", true},
      {"/LM/W3SVC/1/Root/docs/open/a/b.html", false},
      {"/LM/W3SVC/1/Root/docs/open/", false},
      // Elements no key can hold: judged by the node that holds them.
      {"/LM/W3SVC/1/Root/docs/open/a[1].html", false},
      {"/LM/W3SVC/1/Root/docs/[x]/open", true},
      {"/LM/W3SVC/1/Root/docs/open/.", false},
      {"/LM/W3SVC/1/Root/docs/open/..", true},
      {"/LM/W3SVC/1/Root/docs/open/\x7f", false},
  };
  // The clock does not move between passes, so the second pass is served from the table.
  for (int pass = 0; pass < 2; ++pass) {  // the second from memory
    for (const auto& c : cases) EXPECT_EQ(Protected(c.node), c.protect) << c.node << " pass " << pass;
  }
  bool protect = false;
  // The four elements up to Root are fixed, so ".." would pop below them and StoreNode refuses.
  EXPECT_FALSE(ReadProtection("/LM/W3SVC/1/Root/..", &protect));  // out of the site: refused
}

TEST_F(ProtectionTest, ASaveIsSeenByTheNextRequestAfterTheCheck) {
  EXPECT_FALSE(Protected(kPage));
  // This process's own save: at once.
  ASSERT_EQ(Lantra_SetProtected(nullptr, "/LM/W3SVC/1/Root/docs", 1), S_OK);
  EXPECT_TRUE(Protected(kPage));
  // Another process's save: once the clock moves on.
  MarkElsewhere("/LM/W3SVC/1/Root/docs", 0);
  ++g_now;
  EXPECT_FALSE(Protected(kPage));
  MarkElsewhere("/LM/W3SVC/1/Root/docs", 1);
  ++g_now;
  EXPECT_TRUE(Protected(kPage));
}

TEST_F(ProtectionTest, AStoreThatCannotBeReadIsReportedNotServedFromMemory) {
  EXPECT_FALSE(Protected(kPage));
  // A damaged store put in place by another hand.
  std::string file = StoreDir() + "/metabase.mb", damaged = file + ".new";
  // The damaged file is written next to the store and renamed over it, so the store never exists
  // half written.
  std::ofstream(damaged) << "not a metabase\n[[[";
  std::filesystem::rename(damaged, file);
  ++g_now;
  bool protect = false;
  EXPECT_FALSE(ReadProtection(kPage, &protect));
  EXPECT_FALSE(ReadProtection("/LM/W3SVC/1/Root/other.html", &protect));
}

}  // namespace
}  // namespace lantra
