/*
 * Tests of the registry API, run under the RegistryTest fixture, whose MakeKey, RegistryDir and
 * root_ the tests use. Two helpers shape most checks. SetDword writes a REG_DWORD from explicit
 * bytes. ReadSetting reads a setting into four bytes and falls back to a default on any failure.
 * The tests cover missing keys and values, type and size reporting, name case, handle rights, key
 * deletion, damaged files, file modes, concurrent writers in two processes and per-user file
 * permissions.
 */
#include "platform/registry/registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/on_off.h"
#include "platform/registry/registry_fixture.h"

namespace qv::reg {
namespace {

constexpr char kKey[] = "SOFTWARE\\Tavrik\\QVNetwork";

// Builds the four bytes low byte first, so the stored value does not depend on the host's byte
// order; 2350 becomes 2e 09 00 00.
LSTATUS SetDword(HKEY key, const char* name, uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return SetValue(key, name, REG_DWORD, b, 4);
}

// The setting reader of the callers: a 4-byte buffer, type not looked at,
// default on any failure.
uint32_t ReadSetting(const char* path, const char* name, uint32_t fallback) {
  HKEY key = nullptr;
  if (OpenKey(HKEY_LOCAL_MACHINE, path, KEY_READ, &key) != ERROR_SUCCESS) return fallback;
  uint32_t value = 0;
  uint32_t size = sizeof value;
  // The type is not asked for, and size starts at 4. A value over four bytes returns
  // ERROR_MORE_DATA and so the fallback. A shorter one fills only its own bytes of the zeroed
  // value.
  LSTATUS st = QueryValue(key, name, nullptr, &value, &size);
  CloseKey(key);
  return st == ERROR_SUCCESS ? value : fallback;
}

TEST_F(RegistryTest, MissingKeyAndMissingValue) {
  // Starts from a non-null value, so the next check proves a failed open stores null in the
  // handle.
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, kKey, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(ReadSetting(kKey, "Port", 7), 7u);

  Key made = MakeKey(kKey);
  uint32_t size = 4;
  char buf[4];
  // The key now exists but the value does not, so both the read and the delete report
  // ERROR_FILE_NOT_FOUND rather than a key error.
  EXPECT_EQ(QueryValue(made.get(), "Port", nullptr, buf, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeleteValue(made.get(), "Port"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadSetting(kKey, "Port", 7), 7u);
  ASSERT_EQ(SetDword(made.get(), "Port", 2350), ERROR_SUCCESS);
  EXPECT_EQ(ReadSetting(kKey, "Port", 7), 2350u);
}

// The on/off form the logon module, the panel and the dial-in dialog share.
TEST_F(RegistryTest, OnOffTextValues) {
  // Expected results from the table below. Off: REG_SZ "0" with or without its NUL, a zero
  // REG_DWORD, and the five-byte text "1234". On: other texts, including "00" and the empty one, a
  // non-zero DWORD, and a zero REG_BINARY value.
  EXPECT_FALSE(QueryOnOff(kKey, "Flag"));  // no key
  Key made = MakeKey(kKey);
  EXPECT_FALSE(QueryOnOff(kKey, "Flag"));  // no value
  struct Case {
    uint32_t type;
    std::string data;
    bool on;
  };
  const std::vector<Case> cases = {
      {REG_SZ, std::string("0\0", 2), false}, {REG_SZ, "0", false},
      {REG_SZ, std::string("1\0", 2), true},  {REG_SZ, "00", true},
      {REG_SZ, "", true},                      {REG_DWORD, std::string(4, '\0'), false},
      {REG_DWORD, std::string("\1\0\0\0", 4), true}, {REG_BINARY, std::string(4, '\0'), true},
      {REG_SZ, "yes", true},                   {REG_SZ, std::string("1234\0", 5), false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetValue(made.get(), "Flag", c.type, c.data.data(), static_cast<uint32_t>(c.data.size())),
              ERROR_SUCCESS);
    EXPECT_EQ(QueryOnOff(kKey, "Flag"), c.on) << "\"" << c.data << "\" type " << c.type;
    // Each case is checked through both forms of QueryOnOff, the one taking a path and the one
    // taking an open handle.
    EXPECT_EQ(QueryOnOff(made.get(), "Flag"), c.on) << "\"" << c.data << "\"";
  }
}

TEST_F(RegistryTest, ValuesOfEveryTypeReadBackAfterReopen) {
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"Dword", REG_DWORD, std::string("\x2e\x09\x00\x00", 4)},
      {"Text", REG_SZ, std::string("C:\\tavrik \"x\"", 14)},
      {"Expand", REG_EXPAND_SZ, std::string("%ROOT%/bin", 11)},
      {"Blob", REG_BINARY, std::string("\x00\xff\x10", 3)},
      {"Multi", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
      {"", REG_SZ, std::string("default", 8)},
  };
  {
    // Writes inside a scope so the handle is closed before the reopen below; the reads then come
    // from storage and not from the writing handle.
    Key key = MakeKey(kKey);
    for (const Case& c : cases) {
      ASSERT_EQ(
          SetValue(key.get(), c.name, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())),
          ERROR_SUCCESS)
          << c.name;
    }
  }
  Key key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ), ERROR_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t type = 0, size = 0;
    // First asks only type and size (data null), then reads into a buffer of exactly that size.
    // String sizes include the terminating NUL: the quoted path is 13 characters plus NUL, 14
    // bytes.
    ASSERT_EQ(QueryValue(key.get(), c.name, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.data.size());
    std::string got(size, '?');
    ASSERT_EQ(QueryValue(key.get(), c.name, &type, got.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(got, c.data);
  }
  std::string text;
  // QueryString accepts REG_EXPAND_SZ, drops the NUL and leaves %ROOT% unexpanded.
  EXPECT_EQ(QueryString(key.get(), "Expand", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, "%ROOT%/bin");
  uint32_t dword = 0;
  EXPECT_EQ(QueryDword(key.get(), "Dword", &dword), ERROR_SUCCESS);
  // Bytes 2e 09 00 00 read little-endian give 2350.
  EXPECT_EQ(dword, 2350u);
  // The typed readers check the type, unlike QueryValue: a REG_SZ is no DWORD and a REG_BINARY is
  // no string.
  EXPECT_EQ(QueryDword(key.get(), "Text", &dword), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(QueryString(key.get(), "Blob", &text), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, OversizedValueIsNotRead) {
  Key key = MakeKey(kKey);
  const char blob[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(SetValue(key.get(), "Blob", REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  unsigned char buf[4] = {0xee, 0xee, 0xee, 0xee};
  uint32_t size = sizeof buf;
  uint32_t type = 0;
  // An 8-byte value against a 4-byte buffer reports the needed size and type but must leave every
  // 0xee byte in place.
  EXPECT_EQ(QueryValue(key.get(), "Blob", &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, REG_BINARY);
  for (unsigned char c : buf) EXPECT_EQ(c, 0xee);
  EXPECT_EQ(ReadSetting(kKey, "Blob", 9), 9u);
}

TEST_F(RegistryTest, FourByteReaderDoesNotLookAtTheType) {
  Key key = MakeKey(kKey);
  // "ab" with its NUL is 3 bytes, shorter than the reader's buffer.
  ASSERT_EQ(SetValue(key.get(), "Short", REG_SZ, "ab", 3), ERROR_SUCCESS);
  ASSERT_EQ(SetValue(key.get(), "Four", REG_BINARY, "\x01\x02\x03\x04", 4), ERROR_SUCCESS);
  // The REG_BINARY bytes 01 02 03 04 read as a little-endian 0x04030201, because the reader
  // ignores the type.
  EXPECT_EQ(ReadSetting(kKey, "Four", 0), 0x04030201u);
  uint32_t value = 0xffffffff;
  uint32_t size = sizeof value;
  uint32_t type = 0;
  ASSERT_EQ(QueryValue(key.get(), "Short", &type, &value, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 3u);
  // The bytes 61 62 00 land in the low three bytes; the fourth keeps its 0xff.
  EXPECT_EQ(value, 0xff006261u);  // the fourth byte is left as it was
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirSpelling) {
  Key key = MakeKey(kKey);
  ASSERT_EQ(SetDword(key.get(), "TraceLevel", 1), ERROR_SUCCESS);
  // Differs from the first name only in case, so it replaces that value and leaves a single value
  // that keeps the spelling "TraceLevel".
  ASSERT_EQ(SetDword(key.get(), "TRACELEVEL", 2), ERROR_SUCCESS);
  // Path components and the value name both match in any case.
  EXPECT_EQ(ReadSetting("software\\TAVRIK\\qvnetwork", "tracelevel", 0), 2u);

  char name[32];
  uint32_t name_size = sizeof name;
  ASSERT_EQ(EnumValue(key.get(), 0, name, &name_size, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "TraceLevel");
  name_size = sizeof name;
  EXPECT_EQ(EnumValue(key.get(), 1, name, &name_size, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  bool created = true;
  Key again;
  ASSERT_EQ(again.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\TAVRIK\\QVNETWORK", KEY_READ, &created),
            ERROR_SUCCESS);
  // CreateKey with a differently cased path finds the existing key instead of making a second one.
  EXPECT_FALSE(created);
  Key parent;
  ASSERT_EQ(parent.Open(HKEY_LOCAL_MACHINE, "Software\\Tavrik", KEY_READ), ERROR_SUCCESS);
  name_size = sizeof name;
  ASSERT_EQ(EnumKey(parent.get(), 0, name, &name_size), ERROR_SUCCESS);
  EXPECT_STREQ(name, "QVNetwork");
  // The returned size is the name's length without its NUL: 9 for "QVNetwork".
  EXPECT_EQ(name_size, 9u);
}

TEST_F(RegistryTest, EnumValueReportsSizesBeforeCopying) {
  Key key = MakeKey(kKey);
  ASSERT_EQ(SetValue(key.get(), "First", REG_SZ, "1", 2), ERROR_SUCCESS);
  ASSERT_EQ(SetValue(key.get(), "SecondName", REG_BINARY, "abcdef", 6), ERROR_SUCCESS);

  char name[8] = "xxxxxxx";
  uint32_t name_size = sizeof name;
  char data[16];
  uint32_t data_size = sizeof data;
  uint32_t type = 0;
  // "SecondName" is 10 bytes and needs 11 with its NUL, but the buffer holds 8. The call stores 10
  // and copies nothing, so the x's stay.
  EXPECT_EQ(EnumValue(key.get(), 1, name, &name_size, &type, data, &data_size), ERROR_MORE_DATA);
  EXPECT_EQ(name_size, 10u);
  EXPECT_STREQ(name, "xxxxxxx");

  char big[16];
  name_size = sizeof big;
  data_size = 2;
  // This time the name fits but 6 data bytes do not fit in 2; only the needed data size is
  // reported.
  EXPECT_EQ(EnumValue(key.get(), 1, big, &name_size, &type, data, &data_size), ERROR_MORE_DATA);
  EXPECT_EQ(data_size, 6u);

  name_size = sizeof big;
  data_size = sizeof data;
  ASSERT_EQ(EnumValue(key.get(), 1, big, &name_size, &type, data, &data_size), ERROR_SUCCESS);
  EXPECT_STREQ(big, "SecondName");
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(std::string(data, data_size), "abcdef");
}

TEST_F(RegistryTest, HandleRightsAreEnforced) {
  MakeKey(kKey);
  Key key;
  ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ), ERROR_SUCCESS);
  // A handle opened with KEY_READ lacks KEY_SET_VALUE, so both writes are refused whatever the
  // file permissions allow.
  EXPECT_EQ(SetDword(key.get(), "X", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteValue(key.get(), "X"), ERROR_ACCESS_DENIED);
  Key writer;
  ASSERT_EQ(writer.Open(HKEY_LOCAL_MACHINE, kKey, KEY_SET_VALUE), ERROR_SUCCESS);
  uint32_t size = 0;
  // The reverse case: a write-only handle may not query values.
  EXPECT_EQ(QueryValue(writer.get(), "X", nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CloseKey(nullptr), ERROR_INVALID_HANDLE);
  // A newline in a value name and a control byte in a key path are rejected as parameters.
  EXPECT_EQ(SetValue(writer.get(), "Bad\nName", REG_SZ, "", 1), ERROR_INVALID_PARAMETER);
  HKEY k = nullptr;
  EXPECT_EQ(OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bad\x01", KEY_READ, &k),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, DeleteKeyRefusesSubkeysAndForgetsValues) {
  Key child = MakeKey("SOFTWARE\\Tavrik\\A\\B");
  Key parent = MakeKey("SOFTWARE\\Tavrik\\A");
  ASSERT_EQ(SetDword(parent.get(), "V", 1), ERROR_SUCCESS);
  // A key with a subkey cannot be deleted, and its value must survive the failed attempt.
  EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\A"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadSetting("SOFTWARE\\Tavrik\\A", "V", 0), 1u);
  EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\A\\B"), ERROR_SUCCESS);
  EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\A\\B"), ERROR_FILE_NOT_FOUND);
  // Deleting through the key's own handle with an empty path is refused even after its only subkey
  // is gone; the path form on the next line succeeds, in other case.
  EXPECT_EQ(DeleteKey(parent.get(), ""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(DeleteKey(HKEY_LOCAL_MACHINE, "software\\tavrik\\a"), ERROR_SUCCESS);

  // Handles that outlive their key fail rather than resurrect it.
  uint32_t size = 0;
  // The still-open handle now reports ERROR_KEY_DELETED for reads and writes, so a write cannot
  // bring back the deleted key.
  EXPECT_EQ(QueryValue(parent.get(), "V", nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(parent.get(), "V", 2), ERROR_KEY_DELETED);
  Key fresh = MakeKey("SOFTWARE\\Tavrik\\A");
  // The recreated key starts empty; the old value V is gone and reads as the default 0.
  EXPECT_EQ(ReadSetting("SOFTWARE\\Tavrik\\A", "V", 0), 0u);
}

TEST_F(RegistryTest, KeysFollowTheRootAtOpen) {
  Key key = MakeKey(kKey);
  ASSERT_EQ(SetDword(key.get(), "Port", 1), ERROR_SUCCESS);
  std::string other = root_ + "/other";
  // The storage location is resolved at open, so under the other root the key is missing and the
  // reader gets its default; restoring the root makes the value visible again.
  qv::paths::SetRootForProcess(other);
  EXPECT_EQ(ReadSetting(kKey, "Port", 0), 0u);
  qv::paths::SetRootForProcess(root_);
  EXPECT_EQ(ReadSetting(kKey, "Port", 0), 1u);
}

TEST_F(RegistryTest, DamagedKeyFileIsReportedNotGuessed) {
  Key key = MakeKey(kKey);
  ASSERT_EQ(SetDword(key.get(), "Port", 1), ERROR_SUCCESS);
  std::string file = RegistryDir() + "/software/tavrik/qvnetwork/@key.reg";
  // Appends a malformed line to the key's value file.
  std::ofstream(file, std::ios::app) << "\"Broken\"=hex:1\n";
  uint32_t size = 0;
  EXPECT_EQ(QueryValue(key.get(), "Port", nullptr, nullptr, &size), ERROR_BADDB);
  // A write must not replace the damaged file with what it could make of it.
  EXPECT_EQ(SetDword(key.get(), "Other", 2), ERROR_BADDB);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"Broken\"=hex:1"), std::string::npos);
}

TEST_F(RegistryTest, RewriteKeepsTheFileMode) {
  Key key = MakeKey(kKey);
  ASSERT_EQ(SetDword(key.get(), "Port", 1), ERROR_SUCCESS);
  std::string file = RegistryDir() + "/software/tavrik/qvnetwork/@key.reg";
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // The write replaces the file atomically with a new one, and the test requires the 0600 mode set
  // above to carry over to it.
  ASSERT_EQ(SetDword(key.get(), "Port", 2), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Writers in two processes, each with several threads, write different
// values of one key at once; every value must survive.
TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  MakeKey(kKey);
  constexpr int kThreads = 3;
  constexpr int kValues = 20;
  auto write_all = [&](int proc) {
    std::vector<std::thread> threads;
    bool ok = true;
    // One char per thread rather than std::vector<bool>, whose packed bits would make concurrent
    // writes to different elements a data race; results are read only after the joins.
    std::vector<char> results(kThreads, 1);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Key key;
        if (key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_SET_VALUE | KEY_QUERY_VALUE) != ERROR_SUCCESS) {
          results[t] = 0;
          return;
        }
        for (int i = 0; i < kValues; ++i) {
          std::string name =
              "p" + std::to_string(proc) + "t" + std::to_string(t) + "v" + std::to_string(i);
          // Names carry process, thread and index, so all 2 × 3 × 20 = 120 values are distinct and
          // any lost write shows as a missing name.
          if (SetDword(key.get(), name.c_str(), static_cast<uint32_t>(i)) != ERROR_SUCCESS)
            results[t] = 0;
        }
      });
    }
    for (auto& th : threads) th.join();
    for (char r : results) ok = ok && r;
    return ok;
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child writes as process 1 and reports success through its exit status; the parent writes
  // as process 0 at the same time.
  if (child == 0) _exit(write_all(1) ? 0 : 1);
  bool parent_ok = write_all(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(parent_ok);

  for (int p = 0; p < 2; ++p) {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kValues; ++i) {
        std::string name =
            "p" + std::to_string(p) + "t" + std::to_string(t) + "v" + std::to_string(i);
        // The fallback 999 differs from every written index (0 to 19), so a lost value cannot
        // pass.
        EXPECT_EQ(ReadSetting(kKey, name.c_str(), 999), static_cast<uint32_t>(i)) << name;
      }
    }
  }
}

// A caller who may not write a key cannot open it for writing; one who may
// not read it sees only the defaults.
TEST_F(RegistryTest, PermissionsOfTheKeyFilesGiveTheAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  Key open_key = MakeKey("SOFTWARE\\Tavrik\\Open");
  Key closed_key = MakeKey("SOFTWARE\\Tavrik\\Closed");
  ASSERT_EQ(SetDword(open_key.get(), "Port", 5), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(closed_key.get(), "Port", 5), ERROR_SUCCESS);
  // Narrows the second key's directory and value file to their owner, root, while the first key
  // keeps its modes.
  ASSERT_EQ(::chmod((RegistryDir() + "/software/tavrik/closed").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((RegistryDir() + "/software/tavrik/closed/@key.reg").c_str(), 0600), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Sets the group before the user, since after giving up root the process could no longer
    // change its group. Each failed check exits with its own code, 10 to 17, so the parent's
    // status names the check.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    HKEY k = nullptr;
    // World-readable key: reading works, writing is refused at open.
    if (ReadSetting("SOFTWARE\\Tavrik\\Open", "Port", 0) != 5) _exit(11);
    if (OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\Open", KEY_ALL_ACCESS, &k) !=
        ERROR_ACCESS_DENIED)
      _exit(12);
    if (OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\Open", KEY_SET_VALUE, &k) !=
        ERROR_ACCESS_DENIED)
      _exit(13);
    if (CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\Open\\Sub", KEY_READ, &k, nullptr) !=
        ERROR_ACCESS_DENIED)
      _exit(14);
    if (DeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\Open") != ERROR_ACCESS_DENIED) _exit(15);
    // Root-only key: the reader gets its default.
    if (ReadSetting("SOFTWARE\\Tavrik\\Closed", "Port", 77) != 77) _exit(16);
    LSTATUS st = OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\Closed", KEY_READ, &k);
    // Either code is accepted: the closed directory may hide the key or refuse it.
    if (st != ERROR_ACCESS_DENIED && st != ERROR_FILE_NOT_FOUND) _exit(17);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "first failed check in the child";
}

}  // namespace
}  // namespace qv::reg
