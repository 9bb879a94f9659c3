/*
 * Tests the store's text form and its file reader. They cover a full round trip through
 * SerializeStore and ParseStore, a list of malformed texts that must each be refused, and
 * FindUser's three lookup passes. They also cover ReadTextStore's handling of a symbolic link or a
 * FIFO left in the store directory.
 */
#include "authclient/record.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "authclient/pinhash.h"
#include "authclient/textstore.h"

namespace kel {
namespace {

UserRecord Named(const char* name) {
  UserRecord u;
  u.name = name;
  return u;
}

TEST(StoreText, RoundTripsEveryField) {
  Store s;
  s.settings.next_after = 4;
  s.settings.far_window = 7;
  UserRecord u;
  // Holds a backslash, a space, '=' and '%', characters that must survive both Split and key=value
  // parsing.
  u.name = "EXAMPLE\\jo smith=%";
  u.kind = TokenKind::kPinPad;
  // Three bytes including NUL and 0xff, so the seed cannot be handled as a C string.
  u.seed = std::string("\x00\x01\xff", 3);
  u.step = 60;
  u.digits = 8;
  u.pin_hash = HashPin("1234", 10);
  // Max 6 stays within the 8 digits, so ValidRules accepts this PIN-pad user.
  u.rules = {4, 6, 2, false};
  u.shell = "admins users";
  u.new_pin = u.next_code = u.disabled = true;
  u.fails = 9;
  u.last = 123456;
  u.drift = -3;
  u.grace = 123450;
  s.users.push_back(u);
  s.users.push_back(Named("plain"));

  Store back;
  std::string error;
  ASSERT_TRUE(ParseStore(SerializeStore(s), &back, &error)) << error;
  EXPECT_EQ(back.settings.next_after, 4);
  EXPECT_EQ(back.settings.far_window, 7);
  ASSERT_EQ(back.users.size(), 2u);
  // Compares the whole record, so any field not written or not read back shows up here.
  EXPECT_TRUE(back.users[0] == u);
  EXPECT_TRUE(back.users[1] == s.users[1]);
}

TEST(StoreText, RefusesMalformedStores) {
  const std::string head = "tavrik-token-store 1\n";
  // Each text breaks one rule. For example, step=45 lies within 30..60 but is neither 30 nor 60,
  // and "name=a fails" has a word without '='.
  const std::string bad[] = {
      "",
      "not-a-store 1\n",
      "user name=a\n" + head,  // record before the header
      head + "user name=a colour=red\n",
      head + "user name=a step=45\n",
      head + "user name=a digits=7\n",
      head + "user name=a seed=abc\n",
      head + "user name=a seed=zz\n",
      head + "user name=a%zz\n",
      head + "user name=a pin=plaintext\n",
      head + "user name=a minpin=6 maxpin=4\n",
      head + "user name=a kind=pinpad alnum=1\n",
      head + "user name=a kind=pinpad digits=6 maxpin=8\n",
      head + "user kind=pinpad\n",
      head + "user name=a\nuser name=a\n",
      head + "user name=a fails\n",
      head + "settings window=99\n",
      head + "settings window=1\nsettings window=1\n",
      head + "group name=a\n",
  };
  for (const auto& text : bad) {
    Store s;
    EXPECT_FALSE(ParseStore(text, &s, nullptr)) << text;
  }
}

TEST(StoreText, FindsUsersWithoutCaseAndWithoutDomain) {
  Store s;
  s.users.push_back(Named("alice"));
  s.users.push_back(Named("Bob"));
  EXPECT_EQ(FindUser(s, "alice")->name, "alice");
  EXPECT_EQ(FindUser(s, "BOB")->name, "Bob");
  // Found by the backslash pass followed by the case-blind pass.
  EXPECT_EQ(FindUser(s, "CORP\\Alice")->name, "alice");
  EXPECT_EQ(FindUser(s, "carol"), nullptr);
  EXPECT_EQ(FindUser(s, "CORP\\"), nullptr);
}

// The store's directory is the services' group's to write: a link or a FIFO
// a member puts in place of the store or its lock is never followed or
// waited on by root's services.
TEST(StoreFile, LinksAndFifosPutInTheStoreDirectory) {
  char tmpl[] = "/tmp/storefile-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "root:secret\n";
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  // The lock and the store both point at a root-owned-style file, so following either link would
  // read or change it.
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/store.lock").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/store").c_str()), 0);

  Store store;
  std::string error;
  EXPECT_EQ(ReadTextStore(dir, &store, &error), StoreResult::kIoError);
  // The victim's mode and bytes must come out unchanged.
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "root:secret\n");
  // lstat shows that the lock path ended up as a plain file rather than the link.
  ASSERT_EQ(lstat((dir + "/store.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // Replacing the store with a FIFO checks that the reader refuses a non-regular file and names
  // the reason in its error.
  ASSERT_EQ(unlink((dir + "/store").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/store").c_str(), 0660), 0);
  EXPECT_EQ(ReadTextStore(dir, &store, &error), StoreResult::kIoError);  // returns: nobody writes the FIFO
  EXPECT_NE(error.find("not a plain file"), std::string::npos) << error;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kel
