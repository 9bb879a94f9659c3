/*
 * Tests the keladmin command-line tool end to end by calling its Run entry point with argument
 * vectors and in-memory streams, then checking the exit code, the output text and what changed in
 * the store, the configuration record and files on disk. Most tests use the KelAdminTest fixture,
 * which gives each test its own temporary root, fixes the clock and adds the users alice (shell
 * staff) and bob. Many tests then check the result against the client library (QV_Init, QV_Check
 * and the token-pad service calls), so what the tool writes is what authentication reads. Tests
 * that need another process state, such as a file size limit or a non-root uid, fork and report
 * through the child's exit status.
 */
#include "tools/keladmin/keladmin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <sstream>

#include "authclient/config_record.h"
#include "authclient/radius_fixture.h"
#include "authclient/pinhash.h"
#include "authclient/storefile.h"
#include "authclient/testsupport.h"
#include "authclient/textcodec.h"
#include "authclient/textstore.h"
#include "platform/eventtext/eventtext.h"
#include "platform/paths/paths.h"
#include "platform/paths/test_records.h"
#include "kelclient.h"
#include "tokenpad32.h"

namespace keladmin {
namespace {

using kel::test::kSeed;
using kel::test::kTime;

// Exit code and everything one tool run wrote to its output and error streams.
struct Result {
  int rc;
  std::string out, err;
};

// Runs the tool in process; input is fed as its standard input, so set-pin and --password-stdin
// read from it and no terminal is involved.
Result Admin(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int rc = Run(args, in, out, err);
  return {rc, out.str(), err.str()};
}

class KelAdminTest : public ::testing::Test {
 protected:
  // The clock is fixed before the users are added, and ASSERT here stops the test if either add
  // fails.
  void SetUp() override {
    kel::test::SetTime(kTime);
    ASSERT_EQ(Admin({"add", "alice", "--shell", "staff"}).rc, 0);
    ASSERT_EQ(Admin({"add", "bob"}).rc, 0);
  }
  // The whole store as text, to see that nothing changed.
  std::string StoreText() {
    // Fails the current test with the error text if the store cannot be read.
    kel::Store s;
    std::string error;
    EXPECT_EQ(kel::ReadStore(kel::StoreDir(), &s, &error), kel::StoreResult::kOk) << error;
    std::string text = kel::SerializeStore(s);
    // disabled_at is appended per user so that a change to it alters the text whether or not the
    // serialized form carries it.
    for (const auto& u : s.users) text += std::to_string(u.disabled_at) + "\n";
    return text;
  }
  // A fixture member, so it exists before SetUp adds users and lasts the whole test; files the
  // tests create go under its path().
  kel::test::TempRoot root;
};

// Exit code 2 marks usage errors (no command, unknown command or option, option without a value);
// 1 marks rejected values or states. The message only has to be a substring of the error output.
TEST_F(KelAdminTest, BadInputChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* message;
  } cases[] = {
      {{}, 2, "no command"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"add"}, 1, "expected a user name"},
      {{"add", "alice"}, 1, "exists"},
      {{"add", "carol", "--min", "9", "--max", "4"}, 1, "minimum PIN length"},
      {{"add", "carol", "--mode", "3"}, 1, "--mode must be a number from 0 to 2"},
      {{"add", "carol", "--colour", "red"}, 2, "unknown option --colour"},
      {{"add", "carol", "--min"}, 2, "needs a value"},
      {{"add", "carol", "--shell", std::string(65, 's')}, 1, "longer than 64"},
      {{"delete", "nobody"}, 1, "no user \"nobody\""},
      {{"assign", "nobody"}, 1, "no user"},
      {{"assign", "alice", "--digits", "7"}, 1, "6 or 8"},
      {{"assign", "alice", "--step", "45"}, 1, "30 or 60"},
      {{"assign", "alice", "--kind", "usb"}, 1, "standard or pinpad"},
      {{"assign", "alice", "--seed", "xyz"}, 1, "hex"},
      {{"rules", "alice", "--max", "16"}, 1, "from 1 to 15"},
      {{"new-pin", "alice"}, 1, "has no token"},
      {{"set-pin", "alice"}, 1, "has no token"},
      {{"code", "alice"}, 1, "has no token"},
      {{"export", "alice", "--numeric"}, 1, "--password-stdin"},
      {{"settings", "--window", "11"}, 1, "--window"},
  };
  // One snapshot for all cases, so a case that wrote anything fails its own check and every later
  // one.
  const std::string before = StoreText();
  for (const auto& c : cases) {
    Result r = Admin(c.args);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(StoreText(), before) << r.err;
  }
}

TEST_F(KelAdminTest, DamagedStoreIsReportedAndKept) {
  // Bob's row is corrupted directly with a step of 45, which the tool rejects, so any command,
  // even one on alice, must refuse the whole store.
  kel::test::StoreSql("UPDATE users SET step = 45 WHERE name = 'bob'");
  const std::string rows = "SELECT name, step, fails FROM users ORDER BY id";
  // Compared through raw SQL so the check does not depend on the damaged store being readable.
  const std::string before = kel::test::StoreSql(rows);
  Result r = Admin({"reset", "alice"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("damaged"), std::string::npos);
  // Reset would clear alice's failures; unchanged rows show that nothing was written.
  EXPECT_EQ(kel::test::StoreSql(rows), before);
}

TEST_F(KelAdminTest, AssignedTokenWorksWithTheLibrary) {
  // The seed is given as hex; the output must show it in base32 and inside the otpauth URI.
  Result r = Admin({"assign", "alice", "--seed", kel::HexEncode(kSeed)});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("seed (base32): GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), std::string::npos);
  EXPECT_NE(r.out.find("otpauth://totp/Tavrik:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Tavrik"),
            std::string::npos);
  r = Admin({"code", "alice"});
  // The code command prints the same tokencode the test helper computes for the fixed time.
  EXPECT_EQ(r.out, kel::test::Code() + "\n");
  // The list line shows kind/digits/step, the PIN length range and mode, and that the user must
  // set a PIN and has none.
  EXPECT_NE(Admin({"list"}).out.find("alice\tstandard/6/30s\tpin 4-8 mode 1\tnew-pin no-pin"), std::string::npos);

  KEL_HANDLE h = 0;
  ASSERT_EQ(QV_Init(&h), ACM_OK);
  // A new token without a PIN answers a bare tokencode with NEW_PIN_REQUIRED; QV_Pin then sets
  // 2468.
  ASSERT_EQ(QV_Check(h, kel::test::Code().c_str(), "alice"), ACM_NEW_PIN_REQUIRED);
  ASSERT_EQ(QV_Pin(h, "2468"), ACM_NEW_PIN_ACCEPTED);
  // Three wrong-PIN attempts, each with a different tokencode, so only the PIN is wrong.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(QV_Check(h, ("0000" + kel::test::Code(i)).c_str(), "alice"), ACM_ACCESS_DENIED);
  // Lowering the limit to 3 after three failures makes the next failure disable the user, as list
  // then shows.
  ASSERT_EQ(Admin({"settings", "--disable-after", "3"}).rc, 0);
  EXPECT_EQ(QV_Check(h, ("0000" + kel::test::Code(1)).c_str(), "alice"), ACM_ACCESS_DENIED);
  EXPECT_NE(Admin({"list"}).out.find("disabled"), std::string::npos);
  // The right PIN is still denied while the user is disabled.
  EXPECT_EQ(QV_Check(h, ("2468" + kel::test::Code(1)).c_str(), "alice"), ACM_ACCESS_DENIED);
  // Reset enables the user again; the right PIN is then accepted and the shell given at add is
  // returned.
  ASSERT_EQ(Admin({"reset", "alice"}).rc, 0);
  EXPECT_EQ(QV_Check(h, ("2468" + kel::test::Code(1)).c_str(), "alice"), ACM_OK);
  char shell[KEL_SHELL_SIZE];
  ASSERT_EQ(KelGetShell(h, shell), 1);
  EXPECT_STREQ(shell, "staff");

  // new-pin forces a PIN change on the next check even with the right PIN; after delete every
  // check is denied.
  ASSERT_EQ(Admin({"new-pin", "alice"}).rc, 0);
  EXPECT_EQ(QV_Check(h, ("2468" + kel::test::Code(2)).c_str(), "alice"), ACM_NEW_PIN_REQUIRED);
  ASSERT_EQ(Admin({"delete", "alice"}).rc, 0);
  EXPECT_EQ(QV_Check(h, ("2468" + kel::test::Code(3)).c_str(), "alice"), ACM_ACCESS_DENIED);
  QV_Close(h);
}

TEST_F(KelAdminTest, SetPinGivesAKnownPinThatFitsTheRules) {
  ASSERT_EQ(Admin({"assign", "alice", "--seed", kel::HexEncode(kSeed)}).rc, 0);
  const std::string before = StoreText();
  // Too short and too long for the 4-8 range, a non-digit and an empty line: each is rejected and
  // leaves the store unchanged.
  for (const char* bad : {"12", "123456789", "12a4", ""}) {
    Result r = Admin({"set-pin", "alice"}, std::string(bad) + "\n");
    EXPECT_EQ(r.rc, 1) << bad;
    EXPECT_NE(r.err.find("PIN rules"), std::string::npos) << r.err;
    EXPECT_EQ(StoreText(), before) << bad;
  }
  Result r = Admin({"set-pin", "alice"}, "2468\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  // The plain PIN must not appear anywhere in the store text.
  EXPECT_EQ(StoreText().find("2468"), std::string::npos);  // kept as a hash only
  // Setting a PIN clears the new-pin state.
  EXPECT_EQ(Admin({"list"}).out.find("new-pin"), std::string::npos);
  KEL_HANDLE h = 0;
  ASSERT_EQ(QV_Init(&h), ACM_OK);
  EXPECT_EQ(QV_Check(h, ("2468" + kel::test::Code()).c_str(), "alice"), ACM_OK);
  QV_Close(h);
}

TEST_F(KelAdminTest, ExportedTokenOpensWithItsPassword) {
  ASSERT_EQ(Admin({"assign", "bob", "--kind", "pinpad", "--seed", kel::HexEncode(kSeed)}).rc, 0);
  std::string file = root.path() + "/home/bob/tokens";
  // The export password comes from standard input; --numeric demands that it be digits only.
  Result r = Admin({"export", "bob", "--file", file, "--serial", "777", "--password-stdin", "--numeric"}, "1357\n");
  ASSERT_EQ(r.rc, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The token file holds the seed, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A non-numeric password with --numeric is refused with exit 1.
  EXPECT_EQ(Admin({"export", "bob", "--file", file, "--password-stdin", "--numeric"}, "abc\n").rc, 1);

  // Points the token service at the exported file; unset at the end so later tests do not use it.
  setenv("TAVRIK_TOKENPAD_FILE", file.c_str(), 1);
  uint32_t service = 0;
  ASSERT_EQ(OpenTokenService(&service), 1);
  TOKENPAD_ENTRY e[2];
  // size is in bytes and covers two entries, room for more than the one expected.
  uint32_t count = 0, def = 0, size = sizeof e;
  ASSERT_EQ(EnumToken(service, &count, &def, e, &size), 1);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(e[0].szName, "bob");
  EXPECT_STREQ(e[0].szPasswordMode, "NPASSWORD");
  // A wrong password is rejected before the right one opens the token.
  EXPECT_EQ(SelectToken(service, "bob", "777", "1358"), 0);
  ASSERT_EQ(SelectToken(service, "bob", "777", "1357"), 1);
  // The service clock is set to the fixed time so the passcode matches the helper's code.
  SetTokenTime(service, static_cast<uint32_t>(kTime));
  char pass[18], next[18], spare[18], code[18];
  ASSERT_EQ(GetPasscode(service, "0000", pass, next, spare, code), 1);
  EXPECT_STREQ(code, kel::test::Code().c_str());
  CloseTokenService(service);
  unsetenv("TAVRIK_TOKENPAD_FILE");
}

// init in a temporary root must make the store directory setgid and group-writable (02770) and
// must neither add nor remove the group in the system group database.
TEST(KelAdminGroup, PrivateRootLeavesTheGroupDatabaseAlone) {
  bool had_group = getgrnam("tavrik") != nullptr;
  kel::test::TempRoot root;
  ASSERT_EQ(Admin({"init"}).rc, 0);
  struct stat st {};
  ASSERT_EQ(stat(kel::StoreDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(getgrnam("tavrik") != nullptr, had_group);
}

// Without RADIUS, list writes nothing to the error stream; with it, a notice that only the
// embedded store changes, and never the shared secret.
TEST_F(KelAdminTest, SaysItManagesTheEmbeddedServerOnlyWhenRadiusIsUsed) {
  EXPECT_EQ(Admin({"list"}).err, "");
  kel::test::UseRadius({{"127.0.0.1:1812", "s3cret"}});
  Result r = Admin({"list"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.err.find("changes only the embedded token store"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
  EXPECT_NE(Admin({"--help"}).out.find("manages the embedded token server only"), std::string::npos);
}

// Reads a whole file; a missing file gives an empty string.
std::string FileText(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(KelAdminTest, ConfigurationRecordIsWrittenFromTheSettingsAndReadsBack) {
  // next-after becomes badTokencodes and disable-after becomes badPins in the record.
  ASSERT_EQ(Admin({"settings", "--next-after", "5", "--disable-after", "7"}).rc, 0);
  Result r = Admin({"authconf", "--write"});
  ASSERT_EQ(r.rc, 0) << r.err;
  kel::ConfigRecord record;
  std::string error;
  ASSERT_EQ(kel::ReadConfigRecord(&record, &error), kel::RecordResult::kOk) << error;
  EXPECT_EQ(record.service, "embedded");
  EXPECT_EQ(record.badTokencodes, 5u);
  EXPECT_EQ(record.badPins, 7u);
  ASSERT_EQ(record.servers.size(), 1u);
  EXPECT_EQ(record.servers[0].address, "127.0.0.1");
  // Without --write the same text is printed; the file holds no secret.
  EXPECT_EQ(Admin({"authconf"}).out, FileText(kel::ConfigRecordPath()));
  struct stat st{};
  ASSERT_EQ(stat(kel::ConfigRecordPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // RADIUS: the servers in order with their addresses, never the secret.
  kel::test::UseRadius({{"127.0.0.1:1645", "s3cret"}, {"localhost", "other"}});
  r = Admin({"authconf", "--write"});
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(kel::ReadConfigRecord(&record, &error), kel::RecordResult::kOk) << error;
  EXPECT_EQ(record.service, "radius");
  EXPECT_EQ(record.port, 1645u);
  ASSERT_EQ(record.servers.size(), 2u);
  EXPECT_EQ(record.servers[1].name, "localhost");
  EXPECT_EQ(record.servers[1].address, "127.0.0.1");
  EXPECT_EQ(FileText(kel::ConfigRecordPath()).find("s3cret"), std::string::npos);
  // Restores the embedded service for the tests that follow.
  kel::test::UseEmbedded();
}

TEST_F(KelAdminTest, FailedRecordWriteLeavesTheOldRecordWhole) {
  ASSERT_EQ(Admin({"authconf", "--write"}).rc, 0);
  const std::string before = FileText(kel::ConfigRecordPath());
  // The settings change so a rewritten record would differ from the saved one.
  ASSERT_EQ(Admin({"settings", "--next-after", "9"}).rc, 0);
  // A child whose writes fail (file size limit 0) tries to replace it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{0, 0};
    setrlimit(RLIMIT_FSIZE, &limit);
    Result r = Admin({"authconf", "--write"});
    // _exit skips test-framework cleanup in the child; exit 0 only if the tool failed with the
    // expected message.
    _exit(r.rc == 1 && r.err.find("old record is unchanged") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(FileText(kel::ConfigRecordPath()), before);
  // No temporary file is left beside it.
  const std::string dir = kel::ConfigRecordPath().substr(0, kel::ConfigRecordPath().rfind('/'));
  // A leftover file whose name starts with authconf.rec. would be a temporary copy from the failed
  // write.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(entry.path().filename().string().rfind("authconf.rec.", 0), std::string::npos) << entry.path();
  // Unreadable settings write nothing either.
  kel::test::UseRadius({{"127.0.0.1:notaport", "s3cret"}});
  EXPECT_EQ(Admin({"authconf", "--write"}).rc, 1);
  kel::test::UseEmbedded();
  EXPECT_EQ(FileText(kel::ConfigRecordPath()), before);
}

TEST(KelAdminMigrate, TheServicesWaitForAnOldTextStoreToBeMoved) {
  kel::test::TempRoot root;
  kel::test::SetTime(kTime);
  kel::UserRecord alice;
  alice.name = "alice";
  alice.seed = kSeed;
  alice.pin_hash = kel::HashPin("1234");
  // Builds an old text store holding alice with PIN 1234.
  ASSERT_EQ(kel::UpdateTextStore(
                kel::StoreDir(),
                [&](kel::Store& s) {
                  s.users.push_back(alice);
                  return true;
                },
                true, nullptr),
            kel::StoreResult::kOk);
  // Each of these commands must refuse and point to migrate while the text store is still in
  // place.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"init"}, {"add", "bob"}}) {
    Result r = Admin(args);
    EXPECT_EQ(r.rc, 1) << args[0];
    EXPECT_NE(r.err.find("run \"keladmin migrate\""), std::string::npos) << r.err;
  }
  Result r = Admin({"migrate"});
  ASSERT_EQ(r.rc, 0) << r.err;
  // After one migrate the user is listed; a second migrate is refused because the new store
  // exists, and alice's old PIN still works.
  EXPECT_NE(r.out.find("moved 1 users"), std::string::npos) << r.out;
  EXPECT_NE(Admin({"list"}).out.find("alice\tstandard/6/30s"), std::string::npos);
  r = Admin({"migrate"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
  KEL_HANDLE h = 0;
  ASSERT_EQ(QV_Init(&h), ACM_OK);
  EXPECT_EQ(QV_Check(h, ("1234" + kel::test::Code()).c_str(), "alice"), ACM_OK);
  QV_Close(h);
}

// Each bad file contains exactly one error; the tool must name its line, say nothing was imported
// and leave the store unchanged.
TEST_F(KelAdminTest, ImportChecksEveryLineBeforeWritingAny) {
  const std::string seed = kel::HexEncode(kSeed), file = root.path() + "/users.csv";
  struct Case {
    std::string text;
    const char* message;
  } bad[] = {
      {"carol," + seed + ",6,30\ndave," + seed + ",7,30\n", "line 2: digits must be 6 or 8"},
      {"carol," + seed + ",6,30\n\n# x\ncarol," + seed + ",6,30\n", "line 4: user \"carol\" is on line 1 already"},
      {"carol,abc,6,30\n", "line 1: the seed"},
      {"carol," + seed + ",6,45\n", "line 1: step must be 30 or 60"},
      {"carol," + seed + ",6,30,12ab\n", "line 1: the PIN does not fit"},
      {"carol," + seed + "\n", "line 1: expected name,seed_hex"},
      {"name,seed_hex,digits,step\ncarol," + seed + ",6,30\nalice," + seed + ",6,30\n",
       "line 3: user \"alice\" exists"},
  };
  const std::string before = StoreText();
  for (const auto& c : bad) {
    ASSERT_EQ(qv::paths::WriteFileReplacing(file, c.text), 0);
    Result r = Admin({"import", file});
    EXPECT_EQ(r.rc, 1) << c.text;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing imported"), std::string::npos) << r.err;
    EXPECT_EQ(StoreText(), before) << c.text;
  }
  // CRLF line endings are accepted and the fifth, PIN column is optional; dave, without a PIN, is
  // listed as needing one.
  ASSERT_EQ(qv::paths::WriteFileReplacing(file, "name,seed_hex,digits,step,pin\r\ncarol," + seed +
                                                    ",6,30,2468\r\ndave," + seed + ",8,60\r\n"),
            0);
  Result r = Admin({"import", file});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "imported 2 users\n");
  EXPECT_NE(Admin({"list", "--match", "dave"}).out.find("dave\tstandard/8/60s\tpin 4-8 mode 1\tnew-pin no-pin"),
            std::string::npos);
  KEL_HANDLE h = 0;
  ASSERT_EQ(QV_Init(&h), ACM_OK);
  EXPECT_EQ(QV_Check(h, ("2468" + kel::test::Code()).c_str(), "carol"), ACM_OK);
  QV_Close(h);
}

// Without --with-seeds the seed column is empty; bob has no token, so his stays empty either way.
TEST_F(KelAdminTest, ExportShowsSeedsOnlyWhenAskedAndOnlyToRoot) {
  ASSERT_EQ(Admin({"assign", "alice", "--seed", kel::HexEncode(kSeed)}).rc, 0);
  Result r = Admin({"export"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "name,seed_hex,digits,step\nalice,,6,30\nbob,,6,30\n");
  r = Admin({"export", "--with-seeds"});
  EXPECT_EQ(r.out, "name,seed_hex,digits,step\nalice," + kel::HexEncode(kSeed) + ",6,30\nbob,,6,30\n");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Drops to a non-root uid in the child; exit 2 if that fails.
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    Result nobody = Admin({"export", "--with-seeds"});
    // The run must fail and print no seed or any other output.
    _exit(nobody.rc == 1 && nobody.out.empty() && nobody.err.find("as root") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(KelAdminTest, ListPagesAndFilters) {
  ASSERT_EQ(Admin({"add", "carol"}).rc, 0);
  // No --seed is given, so carol's token gets a generated seed and no PIN.
  ASSERT_EQ(Admin({"assign", "carol"}).rc, 0);
  auto names = [](const std::string& out) {
    std::string n;
    std::istringstream in(out);
    // Collects the first tab-separated field of each line.
    for (std::string line; std::getline(in, line);) n += line.substr(0, line.find('\t')) + " ";
    return n;
  };
  struct Case {
    std::vector<std::string> args;
    const char* shown;
  } cases[] = {
      {{"list"}, "alice bob carol "},
      {{"list", "--limit", "2"}, "alice bob "},
      {{"list", "--offset", "1", "--limit", "1"}, "bob "},
      {{"list", "--match", "AL"}, "alice "},
      {{"list", "--state", "no-token"}, "alice bob "},
      {{"list", "--state", "new-pin"}, "carol "},
      {{"list", "--state", "no-token", "--offset", "1"}, "bob "},
  };
  for (const auto& c : cases) {
    Result r = Admin(c.args);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(names(r.out), c.shown) << c.args.back();
  }
  // An unknown state and a zero limit are both rejected.
  EXPECT_EQ(Admin({"list", "--state", "asleep"}).rc, 1);
  EXPECT_EQ(Admin({"list", "--limit", "0"}).rc, 1);
}

TEST_F(KelAdminTest, EnrollShowsTheTokenAsAQrCodeAndWritesAPng) {
  // Enrolling needs an assigned token.
  EXPECT_NE(Admin({"enroll", "alice"}).err.find("has no token"), std::string::npos);
  Result assigned = Admin({"assign", "alice", "--seed", kel::HexEncode(kSeed)});
  ASSERT_EQ(assigned.rc, 0) << assigned.err;
  const std::string png = root.path() + "/alice.png";
  Result r = Admin({"enroll", "alice", "--png", png});
  ASSERT_EQ(r.rc, 0) << r.err;
  // Assigning shows the same code as enrolling, after the seed.
  EXPECT_EQ(assigned.out, "seed (base32): GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\n" + r.out.substr(0, r.out.find("wrote ")));
  // The terminal QR code is drawn with block characters.
  EXPECT_NE(r.out.find("\u2588\u2580"), std::string::npos);
  EXPECT_NE(r.out.find("otpauth://totp/Tavrik:alice?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Tavrik"),
            std::string::npos);
  const std::string data = FileText(png);
  // More than the 33 bytes of the PNG signature and the whole IHDR chunk (8 + 4 + 4 + 13 + 4).
  ASSERT_GT(data.size(), 33u);
  EXPECT_EQ(data.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(data.substr(12, 4), "IHDR");
  // A square of whole modules, 8 pixels each.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // Width and height are the first two big-endian 32-bit fields of the IHDR data.
  uint32_t width = uint32_t(p[16]) << 24 | uint32_t(p[17]) << 16 | uint32_t(p[18]) << 8 | p[19];
  uint32_t height = uint32_t(p[20]) << 24 | uint32_t(p[21]) << 16 | uint32_t(p[22]) << 8 | p[23];
  EXPECT_EQ(width, height);
  EXPECT_EQ(width % 8, 0u);
  struct stat st {};
  ASSERT_EQ(stat(png.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KelAdminTest, RegulationListsAndLiftsBans) {
  QVEventTextReload();
  ASSERT_EQ(Admin({"assign", "alice", "--seed", kel::HexEncode(kSeed)}).rc, 0);
  ASSERT_EQ(Admin({"set-pin", "alice"}, "2468\n").rc, 0);
  // Raised so the five failures below stay under the bad tokencode limit and only the ban applies.
  ASSERT_EQ(Admin({"settings", "--next-after", "100"}).rc, 0);
  KEL_HANDLE h = 0;
  ASSERT_EQ(QV_Init(&h), ACM_OK);
  // Failures are then recorded per client address.
  ASSERT_EQ(KelSetUserClientAddress(h, 0xC0000207), ACM_OK);  // 192.0.2.7
  for (int i = 0; i < 5; ++i) EXPECT_EQ(QV_Check(h, ("0000" + kel::test::Code()).c_str(), "alice"), ACM_ACCESS_DENIED);
  Result r = Admin({"regulation", "list"});
  ASSERT_EQ(r.rc, 0) << r.err;
  // Alice is banned from that address, and a separate counter for all users (*) on the same
  // address keeps counting.
  EXPECT_NE(r.out.find("alice\t192.0.2.7\t5 failures\tbanned for 900s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*\t192.0.2.7\t5 failures\tcounting"), std::string::npos) << r.out;
  // While banned, even the right PIN is denied.
  EXPECT_EQ(QV_Check(h, ("2468" + kel::test::Code()).c_str(), "alice"), ACM_ACCESS_DENIED);
  r = Admin({"regulation", "unban", "alice"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "lifted the ban of alice from 192.0.2.7\n");
  int lifted = 0;
  for (const auto& e : qv::paths::testing::ReadJsonLines(qv::paths::LogDir() + "/events.jsonl"))
    lifted += e.value("code", "") == "0x40002766";
  EXPECT_EQ(lifted, 1);
  EXPECT_EQ(QV_Check(h, ("2468" + kel::test::Code()).c_str(), "alice"), ACM_OK);
  QV_Close(h);
  // An unknown regulation subcommand fails.
  EXPECT_EQ(Admin({"regulation", "forgive", "alice"}).rc, 1);
}

TEST(KelAdminHelp, IsAManualPage) {
  Result r = Admin({"--help"});
  EXPECT_EQ(r.rc, 0);
  // The help output must carry each of these manual page section headings.
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "EXIT STATUS"})
    EXPECT_NE(r.out.find(section), std::string::npos) << section;
}

}  // namespace
}  // namespace keladmin
