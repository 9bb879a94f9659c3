/*
 * Test helpers that give each test process its own temporary root and then read and change the
 * token store under it. TempRoot points TAVRIK_ROOT and the process's path root at a fresh
 * directory (and at PostgreSQL when the run uses it), so it must be built before PutUser,
 * PutSettings, GetUser or StoreSql, which all reach the store through StoreDir(). SetTime and the
 * registry setters act through environment variables and the KELCLIENT key, and Code derives
 * tokencodes from the shared kSeed.
 */
#include "authclient/testsupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "authclient/otp.h"
#include "authclient/pg_fixture.h"
#include "authclient/pinhash.h"
#include "authclient/storefile.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"
#include "testing/process_probe.h"

namespace kel::test {

TempRoot::TempRoot() {
  // mkdtemp rewrites the XXXXXX in place, so tmpl ends up holding the created directory's path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelXXXXXX").string();
  char* dir = mkdtemp(tmpl.data());
  // A failed mkdtemp marks the test failed but construction goes on, keeping the unfilled template
  // as the path.
  if (!dir) ADD_FAILURE() << "mkdtemp";
  path_ = tmpl;
  setenv("TAVRIK_ROOT", path_.c_str(), 1);
  qv::paths::SetRootForProcess(path_);
  SetStoreDirForProcess("");
  if (UsingPostgres()) UsePostgres();
}

TempRoot::~TempRoot() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  qv::paths::SetRootForProcess("");
  unsetenv("TAVRIK_ROOT");
}

void SetTime(int64_t seconds) { setenv("TAVRIK_FAKE_TIME", std::to_string(seconds).c_str(), 1); }

void PutUser(const std::string& name, const std::string& pin, bool new_pin, PinRules rules, TokenKind kind) {
  UserRecord u;
  u.name = name;
  u.kind = kind;
  u.seed = kSeed;
  u.pin_hash = pin.empty() ? "" : HashPin(pin);
  u.new_pin = new_pin;
  u.rules = rules;
  u.shell = "shell-of-" + name;
  std::string error;
  auto r = UpdateStore(
      StoreDir(),
      [&](Store& s) {
        // Drops any earlier record of this name, so the name appears once and the new record goes
        // last.
        std::erase_if(s.users, [&](const UserRecord& x) { return x.name == name; });
        s.users.push_back(u);
        // True asks for the store to be written back; the create flag below lets the first call
        // make the store.
        return true;
      },
      true, &error);
  // An ASSERT in a void helper returns from this helper only; the calling test goes on after the
  // failure is recorded.
  ASSERT_EQ(r, StoreResult::kOk) << error;
}

void PutSettings(const StoreSettings& settings) {
  auto r = UpdateStore(
      StoreDir(),
      [&](Store& s) {
        s.settings = settings;
        return true;
      },
      true, nullptr);
  ASSERT_EQ(r, StoreResult::kOk);
}

UserRecord GetUser(const std::string& name) {
  Store s;
  std::string error;
  // EXPECT rather than ASSERT because the function returns a value; a failed read searches an
  // empty store and yields a default UserRecord.
  EXPECT_EQ(ReadStore(StoreDir(), &s, &error), StoreResult::kOk) << error;
  UserRecord* u = FindUser(s, name);
  return u ? *u : UserRecord{};
}

std::string StoreSql(const std::string& sql) {
  if (UsingPostgres()) return PostgresSql(sql);
  sqlite3* db = nullptr;
  std::string out;
  // READWRITE without CREATE, so a missing database is reported instead of an empty one being
  // made.
  if (sqlite3_open_v2(DatabasePath(StoreDir()).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open the token database";
    // A failed open may still hand back a handle, which must be closed.
    sqlite3_close(db);
    return out;
  }
  // Waits up to five seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  auto row = [](void* p, int n, char** values, char**) {
    auto* o = static_cast<std::string*>(p);
    // A NULL column is written as the word NULL; a row (1, NULL) becomes "1|NULL" and a newline.
    for (int i = 0; i < n; ++i) *o += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
    *o += "\n";
    return 0;
  };
  // Rows gathered before a failing statement stay in out.
  if (sqlite3_exec(db, sql.c_str(), row, &out, &error) != SQLITE_OK) ADD_FAILURE() << sql << ": " << error;
  sqlite3_free(error);
  sqlite3_close(db);
  return out;
}

void SetClientDword(const char* name, uint32_t value) {
  qv::reg::Key key;
  ASSERT_EQ(key.Create(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\KELCLIENT", qv::reg::KEY_ALL_ACCESS),
            qv::reg::ERROR_SUCCESS);
  ASSERT_EQ(qv::reg::SetValue(key.get(), name, qv::reg::REG_DWORD, &value, sizeof value), qv::reg::ERROR_SUCCESS);
}

void SetClientString(const char* name, const std::string& value) {
  qv::reg::Key key;
  ASSERT_EQ(key.Create(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\KELCLIENT", qv::reg::KEY_ALL_ACCESS),
            qv::reg::ERROR_SUCCESS);
  // The size counts the terminating NUL, so "abc" writes 4 bytes.
  ASSERT_EQ(qv::reg::SetValue(key.get(), name, qv::reg::REG_SZ, value.c_str(), static_cast<uint32_t>(value.size() + 1)),
            qv::reg::ERROR_SUCCESS);
}

int FreeLoopbackPort(int socket_type) { return qvtest::FreePort(socket_type); }

// steps is added to the counter CounterAt gives for at, so Code(1) and Code(-1) are the codes one
// counter value after and before.
std::string Code(int steps, int64_t at) { return TokenCode(kSeed, CounterAt(at, 30) + steps, 6); }

}  // namespace kel::test
