/*
 * Tests the host facts against a scratch registry and temporary files. It checks the computer
 * name's fallback to the short host name and its 15-character cut, the machine identifier and root
 * UUID read through the QV_ environment overrides, and group membership as the name service
 * reports it. HostTest derives from RegistryTest, which supplies MakeKey and the root_ scratch
 * directory. Each test that sets an override unsets it at its end.
 */
#include "platform/host/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/registry/registry_fixture.h"

namespace {

using qv::reg::RegistryTest;

class HostTest : public RegistryTest {
 protected:
  // Writes the setting as REG_SZ with its terminating NUL counted in the size (value.size() + 1).
  // An ASSERT_EQ failing here ends only this helper, not the calling test.
  void SetName(const std::string& value) {
    auto key = MakeKey(qv::host::kComputerNameKey);
    ASSERT_EQ(qv::reg::SetValue(key.get(), qv::host::kComputerNameValue, qv::reg::REG_SZ, value.c_str(),
                                static_cast<uint32_t>(value.size() + 1)),
              qv::reg::ERROR_SUCCESS);
  }
};

// With no setting written, the expected name follows the header's rule. gethostname fills a zeroed
// buffer with one byte held back so the text stays terminated. The name is then cut at the first
// '.' and to 15 characters, e.g. "node7.corp" gives "node7".
TEST_F(HostTest, ComputerNameDefaultsToShortHostName) {
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  std::string expected(buf);
  // When there is no '.', find returns npos and the first substr keeps the whole name.
  expected = expected.substr(0, expected.find('.')).substr(0, 15);
  std::string name;
  ASSERT_TRUE(qv::host::GetComputerName(&name));
  EXPECT_EQ(name, expected);
}

// Each SetName overwrites the same value. A 5-character setting comes back unchanged, and the
// 24-character one keeps only its first 15 characters.
TEST_F(HostTest, ComputerNameSettingIsCutTo15Characters) {
  const struct {
    const char* setting;
    const char* expected;
  } cases[] = {{"WKS01", "WKS01"}, {"A-VERY-LONG-MACHINE-NAME", "A-VERY-LONG-MAC"}};
  for (const auto& c : cases) {
    SetName(c.setting);
    std::string name;
    ASSERT_TRUE(qv::host::GetComputerName(&name));
    EXPECT_EQ(name, c.expected);
  }
}

// Only the machine identifier comes from the override, returned without its trailing newline. The
// file-system name and maxComponent describe the real root, so they are only checked to be
// non-empty and positive.
TEST_F(HostTest, VolumeFactsFollowTheMachineIdFile) {
  const std::string file = root_ + "/machine-id";
  // The temporary ofstream is flushed and closed at the end of this statement, before
  // GetVolumeFacts reads the file.
  std::ofstream(file) << "0123456789abcdef0123456789abcdef\n";
  setenv("QV_MACHINE_ID_FILE", file.c_str(), 1);
  qv::host::VolumeFacts facts;
  int error = 0;
  EXPECT_TRUE(qv::host::GetVolumeFacts(&facts, &error));
  EXPECT_EQ(facts.machineId, "0123456789abcdef0123456789abcdef");
  EXPECT_GT(facts.maxComponent, 0u);
  EXPECT_FALSE(facts.fileSystem.empty());

  // An override that cannot be read is an error, not a silent fallback.
  setenv("QV_MACHINE_ID_FILE", (root_ + "/missing").c_str(), 1);
  EXPECT_FALSE(qv::host::GetVolumeFacts(&facts, &error));
  EXPECT_NE(error, 0);
  unsetenv("QV_MACHINE_ID_FILE");
}

// The root's UUID is the by-uuid link that leads to the device "/" is
// mounted from: by the node's path (also for file systems on anonymous
// device numbers), whatever the device's number.
TEST_F(HostTest, RootUuidComesFromTheMountedDevice) {
  // Builds a fake disk directory: two empty files stand for device nodes, and by-uuid holds
  // relative links to them in the way /dev/disk/by-uuid does.
  std::filesystem::create_directories(root_ + "/by-uuid");
  std::ofstream(root_ + "/sda2") << "";
  std::ofstream(root_ + "/sdb1") << "";
  std::filesystem::create_symlink("../sdb1", root_ + "/by-uuid/1111-aaaa");
  std::filesystem::create_symlink("../sda2", root_ + "/by-uuid/2222-bbbb");
  // The cases are a plain root, a root mounted over (the later line wins), btrfs on the anonymous
  // device 0:31 matched by its source path, an overlay root with no device path, and a mount of
  // /home only. The last two still succeed, but with an empty UUID.
  const struct {
    const char* mountinfo;
    const char* uuid;
  } cases[] = {
      {"22 1 8:2 / / rw shared:1 - ext4 {root}/sda2 rw\n", "2222-bbbb"},
      // Mounted over: the last mount of "/" counts.
      {"22 1 8:17 / / rw - ext4 {root}/sdb1 rw\n23 22 8:2 / / rw - xfs {root}/sda2 rw\n", "2222-bbbb"},
      {"22 1 0:31 /@ / rw - btrfs {root}/sdb1 rw\n", "1111-aaaa"},
      {"22 1 0:45 / / rw - overlay overlay rw\n", ""},
      {"22 1 8:2 / /home rw - ext4 {root}/sda2 rw\n", ""},
  };
  const std::string info = root_ + "/mountinfo";
  setenv("QV_MOUNTINFO_FILE", info.c_str(), 1);
  setenv("QV_DISK_BY_UUID_DIR", (root_ + "/by-uuid").c_str(), 1);
  for (const auto& c : cases) {
    std::string text = c.mountinfo;
    // Replaces each 6-character "{root}" with the scratch directory, so the source field names the
    // fake node.
    for (size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root_);
    // Opening the ofstream truncates the file, so each case sees only its own mountinfo text.
    std::ofstream(info) << text;
    qv::host::VolumeFacts facts;
    int error = 0;
    ASSERT_TRUE(qv::host::GetVolumeFacts(&facts, &error));
    EXPECT_EQ(facts.uuid, c.uuid) << c.mountinfo;
  }
  unsetenv("QV_MOUNTINFO_FILE");
  unsetenv("QV_DISK_BY_UUID_DIR");
}

// A plain TEST with no registry. It relies on the system account "root" having "root" as its
// primary group. Unknown names and an empty user name give false rather than an error.
TEST(UserInGroup, PrimaryGroupAndUnknownNames) {
  EXPECT_TRUE(qv::host::UserInGroup("root", "root"));  // primary group
  EXPECT_FALSE(qv::host::UserInGroup("root", "no-such-group-x"));
  EXPECT_FALSE(qv::host::UserInGroup("no-such-user-x", "root"));
  EXPECT_FALSE(qv::host::UserInGroup("", "root"));
}

}  // namespace
