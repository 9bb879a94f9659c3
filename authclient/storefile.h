// The token store: users and their tokens, the store settings and the
// failure counters of the regulation, kept in a database that the client's
// settings choose (SOFTWARE\Tavrik\KELCLIENT "TokenStore": "sqlite", the
// default, one file <dir>/tokens.db; or "postgresql", shared by several hosts).
//
// Every call is one short transaction; a check touches only its user's row.
// The directory has mode kStoreDirMode and the files kStoreFileMode: root and
// the services' group only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "authclient/record.h"

namespace kel {

// kBusy: the database stayed locked past the bound (TokenStoreBusyTime).
// kOldTextStore: only a text store from an earlier version is there
// (keladmin migrate moves it into the database).
enum class StoreResult { kOk, kMissing, kIoError, kCorrupt, kBusy, kOldTextStore };

inline constexpr unsigned kStoreDirMode = 02770;
inline constexpr unsigned kStoreFileMode = 0660;

// <state dir>/tokens, or the directory set for this process.
std::string StoreDir();
// "" restores the default.
void SetStoreDirForProcess(const std::string& dir);
// Creates `dir` (and its parents) with kStoreDirMode; true when it exists.
bool MakeStoreDir(const std::string& dir);
// <dir>/tokens.db
std::string DatabasePath(const std::string& dir);

// The whole store, in the order the users were added.
StoreResult ReadStore(const std::string& dir, Store* out, std::string* error);

// Runs `change` on the whole store in one transaction; when it answers true
// the rows it changed are written. With `create`, a missing store (and
// directory) starts empty; otherwise a missing store is kMissing.
StoreResult UpdateStore(const std::string& dir, const std::function<bool(Store&)>& change, bool create,
                        std::string* error);

// Adds new users in one transaction, without reading the others; when a name
// is taken nothing is added and *exists holds it.
StoreResult AddUsers(const std::string& dir, const std::vector<UserRecord>& users, bool create, std::string* exists,
                     std::string* error);

// One user, looked up by FindUser's rules, and the settings; *found false
// when there is no such user.
StoreResult ReadUser(const std::string& dir, std::string_view name, UserRecord* user, StoreSettings* settings,
                     bool* found, std::string* error);

// Runs `change` on the user stored under exactly `name` in one transaction
// that holds that row; the row is written when it answers true. *found false
// (and `change` not run) when the user is gone.
using UserChange = std::function<bool(UserRecord&, const StoreSettings&)>;
StoreResult UpdateUser(const std::string& dir, const std::string& name, const UserChange& change, bool* found,
                       std::string* error);

// Failure counters of the regulation. `user` is "" for the row that counts
// every failure from `address`.
struct RegulationRow {
  std::string user;
  std::string address;
  int count = 0;
  int64_t first = 0;         // start of the counting period
  int64_t banned_until = 0;  // 0: not banned
};

struct RegulationLimits {
  int64_t find_time = 300;  // seconds in which failures are counted together
  int64_t ban_time = 900;   // seconds a ban lasts
  int user_max = 5;         // failures of one user from one address
  int address_max = 30;     // failures of any user from one address
};

// ReadUser and RegulationBanned for `who` together (one round trip to a
// database server).
StoreResult ReadUserAndBan(const std::string& dir, std::string_view name, const std::string& who,
                           const std::string& address, int64_t now, UserRecord* user, StoreSettings* settings,
                           bool* found, bool* banned, std::string* error);

// True in *banned when `user` from `address`, or `address`, is banned at `now`.
StoreResult RegulationBanned(const std::string& dir, const std::string& user, const std::string& address,
                             int64_t now, bool* banned, std::string* error);
// Counts one failure of `user` from `address`; the rows it banned are added
// to *bans.
StoreResult RegulationFailed(const std::string& dir, const std::string& user, const std::string& address,
                             int64_t now, const RegulationLimits& limits, std::vector<RegulationRow>* bans,
                             std::string* error);
// UpdateUser that also counts a failure of the regulation in the same
// transaction, one durable commit for both, when `count` is given and
// `change` left *count->when true. The rows it banned are added to
// *count->bans.
struct FailureCount {
  const bool* when = nullptr;
  std::string user;
  std::string address;
  int64_t now = 0;
  RegulationLimits limits;
  std::vector<RegulationRow>* bans = nullptr;
};
StoreResult UpdateUserCounting(const std::string& dir, const std::string& name, const UserChange& change,
                               const FailureCount* count, bool* found, std::string* error);
// Forgets the failures of `user` from `address` (after a passcode accepted).
StoreResult RegulationPassed(const std::string& dir, const std::string& user, const std::string& address,
                             std::string* error);
// One durable commit that changes nothing: what a write of a check costs.
StoreResult TouchStore(const std::string& dir, std::string* error);
// Every row with a failure in its period or a ban in force at `now`.
StoreResult RegulationList(const std::string& dir, int64_t now, std::vector<RegulationRow>* rows,
                           std::string* error);
// Lifts the bans of a user (every address) or of an address (the address's
// own row and its users'); the rows lifted are added to *lifted.
StoreResult RegulationUnban(const std::string& dir, const std::string& user_or_address, int64_t now,
                            std::vector<RegulationRow>* lifted, std::string* error);

}  // namespace kel
