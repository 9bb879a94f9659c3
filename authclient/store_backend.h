// One database back end of the token store (see storefile.h).
#pragma once

#include <memory>
#include <string>

#include "authclient/storefile.h"

namespace kel {

// ReadUser and UpdateUser answer kMissing for a user not there.
class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  virtual StoreResult ReadAll(Store* out, std::string* error) = 0;
  virtual StoreResult UpdateAll(const std::function<bool(Store&)>& change, std::string* error) = 0;
  virtual StoreResult ReadUser(std::string_view name, UserRecord* user, StoreSettings* settings,
                               std::string* error) = 0;
  // With `count`, the failure it describes is counted in the same transaction.
  virtual StoreResult UpdateUser(const std::string& name, const UserChange& change, const FailureCount* count,
                                 std::string* error) = 0;
  virtual StoreResult AddUsers(const std::vector<UserRecord>& users, std::string* exists, std::string* error) = 0;
  virtual StoreResult Banned(const std::string& user, const std::string& address, int64_t now, bool* banned,
                             std::string* error) = 0;
  // ReadUser, and Banned for `who` whether or not the user is there.
  virtual StoreResult ReadUserAndBan(std::string_view name, const std::string& who, const std::string& address,
                                     int64_t now, UserRecord* user, StoreSettings* settings, bool* banned,
                                     std::string* error) {
    StoreResult r = ReadUser(name, user, settings, error);
    if (r != StoreResult::kOk && r != StoreResult::kMissing) return r;
    StoreResult b = Banned(who, address, now, banned, error);
    return b == StoreResult::kOk ? r : b;
  }
  virtual StoreResult Failed(const std::string& user, const std::string& address, int64_t now,
                             const RegulationLimits& limits, std::vector<RegulationRow>* bans,
                             std::string* error) = 0;
  virtual StoreResult Passed(const std::string& user, const std::string& address, std::string* error) = 0;
  // One durable commit that changes nothing (the settings row written as it is).
  virtual StoreResult Touch(std::string* error) = 0;
  virtual StoreResult ListRegulation(int64_t now, std::vector<RegulationRow>* rows, std::string* error) = 0;
  virtual StoreResult Unban(const std::string& user_or_address, int64_t now, std::vector<RegulationRow>* lifted,
                            std::string* error) = 0;
};

// Makes every flush of the SQLite write-ahead log in this copy of the code
// fail (tests of the answer to a failed flush).
void FailLogFlushesForTest(bool fail);

// Settings of the store under SOFTWARE\Tavrik\KELCLIENT.
struct StoreChoice {
  enum Kind { kSqlite, kPostgresql } kind = kSqlite;
  int busy_ms = 5000;        // TokenStoreBusyTime: longest wait for a locked database
  std::string credentials;   // TokenStoreCredentials: root-only file holding the connection string
                             // (default <etc dir>/tokenstore.conf)
};
// Read again only when the client's key changed.
StoreChoice ChosenStore();

// The SQLite database in `dir`. With `create`, the directory and an empty
// database are made when missing.
StoreResult OpenSqliteStore(const std::string& dir, bool create, int busy_ms, std::unique_ptr<StoreBackend>* out,
                            std::string* error);

// Writes `store` into a new SQLite database file at `path` in one
// transaction, without a write-ahead log beside it (for a move into place).
StoreResult WriteSqliteStoreFile(const std::string& path, const Store& store, std::string* error);

// The PostgreSQL database whose connection string the credentials file
// holds (a file only its owner, root or this process's user, can read).
// With `create`, the schema is made when missing.
StoreResult OpenPostgresStore(const std::string& credentials, bool create, int busy_ms,
                              std::unique_ptr<StoreBackend>* out, std::string* error);

// What turns `before` into `after` (users by name); false with a reason when
// `after` holds an invalid or repeated user or invalid settings.
struct StoreDiff {
  std::vector<std::string> removed;
  std::vector<const UserRecord*> added, changed;  // point into `after`
  bool settings = false;
};
bool DiffStores(const Store& before, const Store& after, StoreDiff* diff, std::string* error);

// FindUser's rules over a database: `load` looks a name up exactly or
// without case and answers kMissing when it finds none.
StoreResult LookUpUser(std::string_view name,
                       const std::function<StoreResult(std::string_view name, bool without_case)>& load);

// Runs an update's `change` on a row read for it: *write when it changed the
// record (the name kept) and the record is valid; kCorrupt when not valid.
StoreResult ChangeUser(UserRecord& u, const StoreSettings& settings, const UserChange& change, bool* write,
                       std::string* error);

// Moves a row read from a database to *out when valid; kCorrupt when not.
StoreResult CheckedRow(UserRecord&& row, UserRecord* out, std::string* error);

// Checks a row read from a database: the ranges the text store enforced.
bool ValidStoredUser(const UserRecord& u);
bool ValidStoredSettings(const StoreSettings& s);

}  // namespace kel
