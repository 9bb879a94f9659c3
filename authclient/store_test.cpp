// The token store's database through the library: processes at once, a
// locked database, an old text store, the regulation of guesses and the
// re-enable of tokens that failures disabled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "authclient/migrate.h"
#include "authclient/otp.h"
#include "authclient/pg_fixture.h"
#include "authclient/pinhash.h"
#include "authclient/store_backend.h"
#include "authclient/storefile.h"
#include "authclient/testsupport.h"
#include "authclient/textstore.h"
#include "kelclient.h"
#include "platform/eventtext/eventtext.h"
#include "platform/paths/paths.h"
#include "platform/paths/test_records.h"
#include "qvstatus.h"

// Read when the replay test builds each child's environment from this process's own.
extern char** environ;

namespace kel::test {
namespace {

constexpr uint32_t kHostA = 0x0A000001, kHostB = 0x0A000002;  // 10.0.0.1, 10.0.0.2
// Both thresholds at 1000 keep the few wrong guesses in each test far from moving or disabling a
// token, so any denial seen comes from regulation or a wrong code. The window is 1 step and the
// far window 10.
constexpr StoreSettings kNoLockOut{.next_after = 1000, .disable_after = 1000, .window = 1, .far_window = 10};

// Each test gets a fresh TempRoot as `root`, built before SetUp runs. SetUp sets the clock to
// kTime, reloads the event texts, then initializes the library and opens handle `h`. TearDown
// closes the handle before cleaning the library up, the reverse order.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTime(kTime);
    QVEventTextReload();
    ASSERT_EQ(KelInitialize(), 1);
    ASSERT_EQ(QV_Init(&h), ACM_OK);
  }
  void TearDown() override {
    QV_Close(h);
    KelCleanup();
  }
  // Sets the client address before every check. The default 0 therefore also clears an address a
  // previous call set, and the unregulated-check test relies on that.
  int Check(const std::string& user, const std::string& passcode, uint32_t address = 0) {
    EXPECT_EQ(KelSetUserClientAddress(h, address), ACM_OK);
    return QV_Check(h, passcode.c_str(), user.c_str());
  }
  // The inserts of every event with this code.
  std::vector<std::vector<std::string>> Events(QVSTATUS code) {
    // "0x" plus eight hex digits plus the terminator is 11 bytes, so 16 always fits.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    std::vector<std::vector<std::string>> out;
    // Reads the whole event log each time, so a count covers every event written since the root
    // was made, across processes too.
    for (const auto& e : qv::paths::testing::ReadJsonLines(qv::paths::LogDir() + "/events.jsonl"))
      if (e.value("code", "") == hex) out.push_back(e["inserts"].get<std::vector<std::string>>());
    return out;
  }
  TempRoot root;
  KEL_HANDLE h = 0;
};

// The store's directory and the database with its -wal and -shm side files must keep the store's
// modes. The journal must be WAL and the schema version must equal kSchemaVersion.
TEST_F(StoreTest, DatabaseKeepsTheStoresModesInWalModeWithItsSchemaVersion) {
  if (UsingPostgres()) GTEST_SKIP() << "the SQLite file";
  PutUser("alice", "1234");
  struct stat st {};
  ASSERT_EQ(stat(StoreDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, kStoreDirMode);
  EXPECT_EQ(StoreSql("PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(StoreSql("SELECT version FROM schema_version"), "1\n");
  // A check makes the library open and write the database, so both side files exist for the loop
  // below.
  EXPECT_EQ(Check("alice", "1234" + Code()), ACM_OK);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(stat((DatabasePath(StoreDir()) + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 07777, kStoreFileMode) << suffix;
  }
}

// A commit whose flush of the log fails is answered as a failure, never as
// done: every kind of write, a failure counted with its user's row included.
TEST_F(StoreTest, AFailedFlushOfTheLogIsAnErrorNotASuccess) {
  if (UsingPostgres()) GTEST_SKIP() << "the SQLite file";
  // The limits keep the `fail_once` increments from disabling alice.
  PutSettings(kNoLockOut);
  PutUser("alice", "1234");
  std::unique_ptr<StoreBackend> b;
  // Opens a second connection of its own (no create, 1000 ms busy wait) so each kind of write can
  // be called directly.
  ASSERT_EQ(OpenSqliteStore(StoreDir(), false, 1000, &b, nullptr), StoreResult::kOk);
  bool count_it = true;
  std::vector<RegulationRow> bans;
  const FailureCount count{&count_it, "alice", "10.0.0.1", kTime, RegulationLimits{}, &bans};
  // Always answers true, so UpdateUser has a changed row to commit and reaches the failing flush.
  const UserChange fail_once = [](UserRecord& u, const StoreSettings&) {
    ++u.fails;
    return true;
  };
  UserRecord bob;
  bob.name = "bob";
  bob.seed = "12345678901234567890";
  std::string exists;
  struct Op {
    const char* what;
    std::function<StoreResult(std::string*)> call;
  } ops[] = {
      {"a user's row", [&](std::string* e) { return b->UpdateUser("alice", fail_once, nullptr, e); }},
      {"a user's row and a failure", [&](std::string* e) { return b->UpdateUser("alice", fail_once, &count, e); }},
      {"a failure", [&](std::string* e) { return b->Failed("alice", "10.0.0.2", kTime, {}, &bans, e); }},
      {"a failure forgotten", [&](std::string* e) { return b->Passed("alice", "10.0.0.2", e); }},
      {"new users", [&](std::string* e) { return b->AddUsers({bob}, &exists, e); }},
  };
  // The switch affects the whole process, so it is turned off again before the last step and
  // before later tests.
  FailLogFlushesForTest(true);
  // Every write must answer kIoError with "I/O" in its message; a kOk here would mean a commit
  // reported done that was never flushed.
  for (const auto& op : ops) {
    std::string error;
    EXPECT_EQ(op.call(&error), StoreResult::kIoError) << op.what;
    EXPECT_NE(error.find("I/O"), std::string::npos) << op.what << ": " << error;
  }
  // With flushes working again, an empty commit must still succeed, so the failures left the
  // connection usable.
  FailLogFlushesForTest(false);
  std::string error;
  EXPECT_EQ(b->Touch(&error), StoreResult::kOk) << error;
}

TEST_F(StoreTest, GarbageInPlaceOfTheDatabaseIsAnInvalidServer) {
  // The side files are removed so only the 8192 bytes of garbage are left to open. The library
  // must then answer ACM_INVALID_SERVER rather than start an empty store.
  if (UsingPostgres()) GTEST_SKIP() << "the SQLite file";
  PutUser("alice", "1234");
  for (const char* f : {"/tokens.db-wal", "/tokens.db-shm"}) std::remove((StoreDir() + f).c_str());
  ASSERT_EQ(qv::paths::WriteFileReplacing(DatabasePath(StoreDir()), std::string(8192, 'x'), 0660), 0);
  EXPECT_EQ(Check("alice", "1234" + Code()), ACM_INVALID_SERVER);
}

// The store's directory is the services' group's to write: a link a member
// puts in place of the database's side files is never written through.
TEST_F(StoreTest, LinksPutInPlaceOfTheLogAreReplacedNotFollowed) {
  if (UsingPostgres()) GTEST_SKIP() << "the SQLite file";
  PutUser("alice", "1234");
  // A file outside the store, whose content must be unchanged at the end.
  const std::string victim = root.path() + "/victim";
  ASSERT_EQ(qv::paths::WriteFileReplacing(victim, "root:secret\n", 0600), 0);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = DatabasePath(StoreDir()) + suffix;
    std::remove(side.c_str());
    ASSERT_EQ(symlink(victim.c_str(), side.c_str()), 0);
  }
  // The library opens the database for the first time here.
  int status = Check("alice", "1234" + Code());
  // Either answer passes; what counts is that the victim is untouched and that the -wal is now a
  // regular file.
  EXPECT_TRUE(status == ACM_OK || status == ACM_INVALID_SERVER) << status;
  std::ifstream in(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "root:secret\n");
  struct stat st {};
  // lstat, not stat, so a link still in place is seen as a link and fails S_ISREG.
  ASSERT_EQ(lstat((DatabasePath(StoreDir()) + "-wal").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Opening another connection in a process that already holds one keeps the
// locks the first holds on the log's index: without them another process
// takes the index for unused and empties it under the first (a bus error, or
// pages read that a checkpoint has overwritten).
TEST_F(StoreTest, AnotherConnectionKeepsTheLocksOfTheFirst) {
  // Four connections in one process each read alice, so each has the database and its index open.
  if (UsingPostgres()) GTEST_SKIP() << "the SQLite file";
  PutUser("alice", "1234");
  std::vector<std::unique_ptr<StoreBackend>> open(4);
  for (auto& s : open) {
    std::string error;
    ASSERT_EQ(OpenSqliteStore(StoreDir(), false, 1000, &s, &error), StoreResult::kOk) << error;
    UserRecord user;
    StoreSettings settings;
    ASSERT_EQ(s->ReadUser("alice", &user, &settings, &error), StoreResult::kOk) << error;
  }
  const std::string index = DatabasePath(StoreDir()) + "-shm";
  // fcntl record locks belong to a process, so only another process can see whether the parent
  // still holds any on the index.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(index.c_str(), O_RDWR | O_CLOEXEC);
    // Zeroed, so l_start and l_len are 0. F_GETLK then asks about a write lock over the whole
    // file, and a conflicting lock changes l_type from F_UNLCK.
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    _exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no lock held on " << index;
}

// Checks of one tokencode from three processes at once: one is let in. On
// PostgreSQL the third process is another host: another root with its own
// settings naming the same database.
TEST_F(StoreTest, ReplayFromThreeProcessesHasExactlyOneWinner) {
  // The limits keep the two losers of each round from locking anyone out in five rounds.
  PutSettings(kNoLockOut);
  PutUser("shared", "1234");
  // The stress program is found under the build directory, so the test needs QV_BUILD_DIR set.
  const char* build = std::getenv("QV_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::string prog = std::string(build) + "/bin/authclient_stress";
  std::string other_host = root.path() + "-other";
  // The copied etc directory gives the third process the same settings, credentials included,
  // under a root whose store directory differs. It reaches the same database only through
  // PostgreSQL.
  if (UsingPostgres()) {
    std::filesystem::create_directories(other_host + "/etc");
    std::filesystem::copy(qv::paths::EtcDir(), other_host + "/etc/tavrik", std::filesystem::copy_options::recursive);
    ASSERT_NE(other_host + "/var/lib/tavrik/tokens", StoreDir());
  }
  for (int round = 0; round < 5; ++round) {
    // Each round runs 30 seconds later than the one before, so its passcode is not one an earlier
    // round already used.
    const int64_t at = kTime + 30 * round;
    SetTime(at);
    std::string passcode = "1234" + Code(0, at);
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
      char* argv[] = {prog.data(), const_cast<char*>("--check"), const_cast<char*>("shared"), passcode.data(),
                      nullptr};
      std::vector<std::string> env;
      // Every variable but TAVRIK_ROOT is copied; the child's own root is appended after.
      for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TAVRIK_ROOT=", 0) != 0) env.push_back(*e);
      env.push_back("TAVRIK_ROOT=" + (UsingPostgres() && i == 2 ? other_host : root.path()));
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      pid_t pid;
      ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, envp.data()), 0);
      pids.push_back(pid);
    }
    int accepted = 0, denied = 0;
    for (pid_t pid : pids) {
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(WIFEXITED(st));
      // Exit 0 counts as accepted and 10 as denied; any other exit counts as neither, so the
      // totals below fail.
      accepted += WEXITSTATUS(st) == 0;
      denied += WEXITSTATUS(st) == 10;
    }
    EXPECT_EQ(accepted, 1) << "round " << round;
    EXPECT_EQ(denied, 2) << "round " << round;
  }
  // The error_code overload keeps a failed removal from throwing at the end of the test.
  std::error_code ec;
  std::filesystem::remove_all(other_host, ec);
}

// Many users are added in one transaction, in batches on PostgreSQL: a name
// there already, or twice in the list, is named (wherever its batch) and
// nothing is added.
TEST_F(StoreTest, UsersAddedAtOnceAreAllOrNoneAndAClashIsNamed) {
  PutUser("alice", "1234");
  // Builds `n` users named u0, u1 and so on, except the one at `clash_at`, which is named `clash`.
  auto list = [](size_t n, size_t clash_at, const std::string& clash) {
    std::vector<UserRecord> users(n);
    for (size_t i = 0; i < n; ++i) {
      users[i].name = i == clash_at ? clash : "u" + std::to_string(i);
      users[i].seed = "12345678901234567890";
    }
    return users;
  };
  struct Case {
    size_t clash_at;
    std::string clash;
    StoreResult result;
    const char* exists;
  } cases[] = {
      {1100, "alice", StoreResult::kCorrupt, "alice"},  // in a later batch
      {1100, "u3", StoreResult::kCorrupt, "u3"},        // twice in the list
      {0, "alice", StoreResult::kCorrupt, "alice"},
      {1100, "bob", StoreResult::kOk, ""},
  };
  for (const auto& c : cases) {
    std::string exists, error;
    EXPECT_EQ(AddUsers(StoreDir(), list(1200, c.clash_at, c.clash), false, &exists, &error), c.result) << c.clash;
    EXPECT_EQ(exists, c.exists) << error;
    Store s;
    ASSERT_EQ(ReadStore(StoreDir(), &s, &error), StoreResult::kOk) << error;
    // alice plus 1200 added gives 1201. A refused list leaves alice alone.
    EXPECT_EQ(s.users.size(), c.result == StoreResult::kOk ? 1201u : 1u) << c.clash;
  }
}

TEST_F(StoreTest, ALockedDatabaseIsAnInvalidServerAfterTheBoundNeverAHang) {
  // A 200 ms bound on waiting for the lock keeps the check below from hanging.
  SetClientDword("TokenStoreBusyTime", 200);
  PutUser("alice", "1234");
  if (UsingPostgres()) {
    // Row locks on every user, held while the check runs.
    HeldTransaction hold("SELECT * FROM users FOR UPDATE");
    EXPECT_EQ(Check("alice", "1234" + Code()), ACM_INVALID_SERVER);
  } else {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DatabasePath(StoreDir()).c_str(), &db), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once and holds it until the ROLLBACK.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(Check("alice", "1234" + Code()), ACM_INVALID_SERVER);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // One busy event for the one timed-out check.
  EXPECT_EQ(Events(QVS_AM_TOKEN_STORE_BUSY).size(), 1u);
  // The earlier check was refused before judging the code, so the same passcode must now pass.
  EXPECT_EQ(Check("alice", "1234" + Code()), ACM_OK);
}

TEST_F(StoreTest, ALostDatabaseConnectionIsMadeAgainOnce) {
  if (!UsingPostgres()) GTEST_SKIP() << "a database server's connection";
  PutSettings(kNoLockOut);
  PutUser("alice", "1234");
  // A first check opens the library's pooled connection before the server ends it.
  EXPECT_EQ(Check("alice", "9999" + Code()), ACM_ACCESS_DENIED);
  // The server ends every other session, the library's pooled one too.
  PostgresSql(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid()"
      " AND datname = current_database()");
  EXPECT_EQ(Check("alice", "1234" + Code()), ACM_OK);
  // The counter stored is the one at kTime with 30-second steps, so the accepted check's write
  // reached the new connection.
  EXPECT_EQ(GetUser("alice").last, CounterAt(kTime, 30));
}

TEST_F(StoreTest, AnOldTextStoreIsRefusedNotStartedEmptyUntilMigrated) {
  if (UsingPostgres()) GTEST_SKIP() << "the SQLite file";
  UserRecord alice;
  alice.name = "alice";
  alice.seed = kSeed;
  alice.pin_hash = HashPin("1234");
  alice.shell = "staff";
  alice.rules = {5, 7, 2, true};
  alice.fails = 2;
  alice.last = 12;
  alice.drift = -1;
  alice.grace = 11;
  UserRecord locked = alice;
  locked.name = "Locked Out";
  locked.disabled = true;
  StoreSettings settings = kNoLockOut;
  settings.far_window = 7;
  // Writes a store in the old text format: a disabled user, rule and counter fields set, and a far
  // window of 7.
  ASSERT_EQ(UpdateTextStore(
                StoreDir(),
                [&](Store& s) {
                  s.settings = settings;
                  s.users = {alice, locked};
                  return true;
                },
                true, nullptr),
            StoreResult::kOk);

  // The library refuses the old store and names the migrate command in the event's first insert.
  // It does not begin with an empty database.
  EXPECT_EQ(Check("alice", "1234" + Code()), ACM_INVALID_SERVER);
  auto old = Events(QVS_AM_TOKEN_STORE_OLD);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_NE(old[0][0].find("keladmin migrate"), std::string::npos) << old[0][0];
  Store s;
  // Reads and updates through the library's store calls refuse it as well, until migration.
  EXPECT_EQ(ReadStore(StoreDir(), &s, nullptr), StoreResult::kOldTextStore);
  EXPECT_EQ(UpdateStore(StoreDir(), [](Store&) { return true; }, true, nullptr), StoreResult::kOldTextStore);

  size_t moved = 0;
  std::string error;
  ASSERT_EQ(MigrateTextStore(StoreDir(), kTime, &moved, &error), StoreResult::kOk) << error;
  EXPECT_EQ(moved, 2u);
  struct stat st {};
  // Migration renames the text store to the migrated path. A second migration then has no text
  // store to move and fails.
  EXPECT_NE(stat(TextStorePath(StoreDir()).c_str(), &st), 0);
  EXPECT_EQ(stat(MigratedTextStorePath(StoreDir()).c_str(), &st), 0);
  EXPECT_NE(MigrateTextStore(StoreDir(), kTime, &moved, &error), StoreResult::kOk);

  ASSERT_EQ(ReadStore(StoreDir(), &s, &error), StoreResult::kOk) << error;
  EXPECT_EQ(s.settings, settings);
  ASSERT_EQ(s.users.size(), 2u);
  EXPECT_EQ(s.users[0], alice);
  // The time a disabled user was disabled is taken from the migration's time, kTime, since the
  // text store held none.
  locked.disabled_at = kTime;  // counted from the move
  EXPECT_EQ(s.users[1], locked);
  // Twenty 30-second steps later, alice's migrated token still accepts a fresh code.
  SetTime(kTime + 30 * 20);
  EXPECT_EQ(Check("alice", "1234" + Code(0, kTime + 30 * 20)), ACM_OK);
}

TEST_F(StoreTest, GuessesFromOneAddressBanThatUserThereOnlyUntilTheBanEnds) {
  PutSettings(kNoLockOut);
  PutUser("alice", "1234");
  // The fifth wrong guess from host A bans alice there.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Check("alice", "9999" + Code(), kHostA), ACM_ACCESS_DENIED);
  // Banned: the right passcode is answered like a wrong one and not counted.
  EXPECT_EQ(Check("alice", "1234" + Code(), kHostA), ACM_ACCESS_DENIED);
  // Still 5: the banned check was not counted as a failure.
  EXPECT_EQ(GetUser("alice").fails, 5);
  auto bans = Events(QVE_AM_REGULATION_BANNED);
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0][0], "user alice");
  EXPECT_EQ(bans[0][1], "10.0.0.1");
  // Another address is not held up.
  EXPECT_EQ(Check("ALICE", "1234" + Code(), kHostB), ACM_OK);
  // The ban ends by itself.
  const int64_t later = kTime + 901;
  // 901 seconds later the ban from A has run out by itself.
  SetTime(later);
  EXPECT_EQ(Check("alice", "1234" + Code(0, later), kHostA), ACM_OK);
}

// A ban belongs to the user found, whatever name the guesses gave.
TEST_F(StoreTest, ABanHoldsTheUserUnderEveryNameThatFindsThem) {
  PutSettings(kNoLockOut);
  PutUser("alice", "1234");
  // Guesses under a domain-qualified name count against alice herself.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Check("CORP\\alice", "9999" + Code(), kHostA), ACM_ACCESS_DENIED);
  for (const char* name : {"alice", "Alice", "CORP\\alice", "OTHER\\ALICE"})
    EXPECT_EQ(Check(name, "1234" + Code(), kHostA), ACM_ACCESS_DENIED) << name;
  EXPECT_EQ(Check("OTHER\\alice", "1234" + Code(), kHostB), ACM_OK);
}

// Processes (on PostgreSQL: hosts) guessing at once: the user is banned
// there once, with one event, and stays banned.
TEST_F(StoreTest, GuessesFromSeveralProcessesAtOnceBanOnce) {
  // Three processes making four guesses each pass the limit of 4. They race to add the ban, and
  // only one ban event may follow.
  SetClientDword("RegulationUserMaximum", 4);
  PutSettings(kNoLockOut);
  PutUser("alice", "1234");
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KEL_HANDLE mine = 0;
      bool ok = QV_Init(&mine) == ACM_OK && KelSetUserClientAddress(mine, kHostA) == ACM_OK;
      for (int i = 0; ok && i < 4; ++i) ok = QV_Check(mine, ("9999" + Code()).c_str(), "alice") == ACM_ACCESS_DENIED;
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Events(QVE_AM_REGULATION_BANNED).size(), 1u);
  EXPECT_EQ(Check("alice", "1234" + Code(), kHostA), ACM_ACCESS_DENIED);
  EXPECT_EQ(Check("alice", "1234" + Code(), kHostB), ACM_OK);
}

TEST_F(StoreTest, UnknownUsersAreCountedAndAnsweredLikeKnownOnes) {
  PutSettings(kNoLockOut);
  PutUser("alice", "1234");
  for (const char* user : {"alice", "nobody"}) {
    // A malformed passcode from host B gets a syntax error for a known user and an unknown one
    // alike.
    EXPECT_EQ(Check(user, "12-34" + Code(), kHostB), ACM_SYNTAX_ERR_3) << user;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Check(user, "9999" + Code(), kHostA), ACM_ACCESS_DENIED) << user;
  }
  std::vector<RegulationRow> rows;
  ASSERT_EQ(RegulationList(StoreDir(), kTime, &rows, nullptr), StoreResult::kOk);
  int banned = 0;
  // Counts only user rows, since an empty user names an address row, that are banned past kTime.
  // alice and nobody make 2.
  for (const auto& r : rows) banned += !r.user.empty() && r.banned_until > kTime;
  EXPECT_EQ(banned, 2);
}

// The first denial in a process that judged no passcode yet takes about as
// long as a PIN hash, like the later ones.
TEST_F(StoreTest, TheFirstUnjudgedDenialIsPaddedLikeAJudgedOne) {
  PutSettings(kNoLockOut);
  // Opens the store without a denial.
  ASSERT_EQ(Check("nobody", "12-34" + Code()), ACM_SYNTAX_ERR_3);
  using Clock = std::chrono::steady_clock;
  // Times a denial for an unknown user, who has no PIN to hash.
  const auto t0 = Clock::now();
  EXPECT_EQ(Check("nobody", "9999" + Code()), ACM_ACCESS_DENIED);
  const auto unjudged = Clock::now() - t0;
  const auto t1 = Clock::now();
  ASSERT_FALSE(HashPin("1234").empty());
  const auto hash = Clock::now() - t1;
  // Half a hash's time leaves room for timing noise while still catching an unpadded denial.
  EXPECT_GE(unjudged, hash / 2);
}

TEST_F(StoreTest, ManyUsersFromOneAddressBanTheAddressUntilLifted) {
  // Six different names from one address reach the address limit and ban the address.
  SetClientDword("RegulationAddressMaximum", 6);
  PutSettings(kNoLockOut);
  PutUser("alice", "1234");
  PutUser("bob", "1234");
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Check("guess" + std::to_string(i), "9999" + Code(), kHostA), ACM_ACCESS_DENIED);
  // Banned at that address, alice's right passcode is denied and not counted, so her fails stay 0.
  EXPECT_EQ(Check("alice", "1234" + Code(), kHostA), ACM_ACCESS_DENIED);
  EXPECT_EQ(GetUser("alice").fails, 0);
  EXPECT_EQ(Check("alice", "1234" + Code(), kHostB), ACM_OK);
  std::vector<RegulationRow> lifted;
  // Lifting by address removes the one address row, whose user is empty; bob can then pass from
  // host A.
  ASSERT_EQ(RegulationUnban(StoreDir(), "10.0.0.1", kTime, &lifted, nullptr), StoreResult::kOk);
  ASSERT_EQ(lifted.size(), 1u);
  EXPECT_EQ(lifted[0].user, "");
  EXPECT_EQ(Check("bob", "1234" + Code(), kHostA), ACM_OK);
}

// The settings are kept between checks: a change must still count at once.
TEST_F(StoreTest, ALimitChangedBetweenTwoChecksCountsForTheSecond) {
  // The first two guesses are counted under a limit of 1000 and ban nobody.
  SetClientDword("RegulationUserMaximum", 1000);
  PutSettings(kNoLockOut);
  PutUser("alice", "1234");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Check("alice", "9999" + Code(), kHostA), ACM_ACCESS_DENIED);
  SetClientDword("RegulationUserMaximum", 3);
  // The third guess meets the new limit of 3, read at once, and the ban takes effect.
  EXPECT_EQ(Check("alice", "9999" + Code(), kHostA), ACM_ACCESS_DENIED);
  EXPECT_EQ(Check("alice", "1234" + Code(), kHostA), ACM_ACCESS_DENIED);
  EXPECT_EQ(Check("alice", "1234" + Code(), kHostB), ACM_OK);
}

TEST_F(StoreTest, ChecksWithoutAnAddressAreNotRegulated) {
  PutSettings(kNoLockOut);
  PutUser("alice", "1234");
  // Eight failures with address 0 add no regulation rows. They stay under the disable limit of
  // 1000, so the right passcode still passes.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Check("alice", "9999" + Code()), ACM_ACCESS_DENIED);
  EXPECT_EQ(Check("alice", "1234" + Code()), ACM_OK);
}

TEST_F(StoreTest, ATokenDisabledByFailuresIsEnabledAgainOnlyAsSet) {
  struct Case {
    uint32_t reenable;
    int after_wait;
    const char* says;
  } cases[] = {{600, ACM_OK, "after 600 seconds"}, {0, ACM_ACCESS_DENIED, "only \"keladmin reset\""}};
  for (const auto& c : cases) {
    // A fresh root per case, with events and clock reset, so each case starts without the other's
    // events or disabled token.
    TempRoot fresh;
    QVEventTextReload();
    SetTime(kTime);
    SetClientDword("TokenReenableTime", c.reenable);
    // Two failures disable fred.
    PutSettings(StoreSettings{.next_after = 1000, .disable_after = 2, .window = 1, .far_window = 10});
    PutUser("fred", "1234");
    EXPECT_EQ(Check("fred", "9999" + Code()), ACM_ACCESS_DENIED);
    EXPECT_EQ(Check("fred", "9999" + Code()), ACM_ACCESS_DENIED);
    EXPECT_TRUE(GetUser("fred").disabled);
    auto disabled = Events(QVE_AM_TOKEN_DISABLED);
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_NE(disabled[0][2].find(c.says), std::string::npos) << disabled[0][2];
    // While disabled, the right passcode is denied.
    EXPECT_EQ(Check("fred", "1234" + Code()), ACM_ACCESS_DENIED);
    // 601 seconds passes a 600-second re-enable time. With 0 set the token stays disabled.
    const int64_t later = kTime + 601;
    SetTime(later);
    EXPECT_EQ(Check("fred", "1234" + Code(0, later)), c.after_wait) << c.reenable;
    // A re-enable event is logged only when a re-enable time is set.
    EXPECT_EQ(Events(QVE_AM_TOKEN_REENABLED).size(), c.reenable ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kel::test
