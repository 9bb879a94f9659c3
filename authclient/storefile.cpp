/*
 * Opens the token store's back end and runs one operation on it per call. The back end is
 * PostgreSQL or SQLite, as the cached registry settings choose. Every public store call goes
 * through With, which opens the back end afresh, runs a lambda on it and turns an exception thrown
 * by that lambda into kIoError. The store directory is a process-wide override guarded by a mutex,
 * or else the state directory. ValidStoredUser and ValidStoredSettings bound every field, and
 * LookUpUser, ChangeUser and DiffStores give back ends shared rules for name lookup, one-row
 * changes and whole-store writes.
 */
#include "authclient/storefile.h"

#include <strings.h>
#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include "authclient/key_cache.h"
#include "authclient/pinhash.h"
#include "authclient/store_backend.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"

namespace kel {
namespace {

// Guards g_dir_override, which StoreDir reads and SetStoreDirForProcess writes from any thread; an
// empty override means the default directory.
std::mutex g_dir_mutex;
std::string g_dir_override;

const char kKey[] = "SOFTWARE\\Tavrik\\KELCLIENT";
// 2^40 = 1099511627776, the bound ValidStoredUser puts on last, drift and grace.
constexpr int64_t kCounterMax = int64_t(1) << 40;

// Any kind other than kPostgresql opens SQLite in `dir`; PostgreSQL ignores `dir` and connects
// with the configured credentials file.
StoreResult Open(const std::string& dir, bool create, std::unique_ptr<StoreBackend>* out, std::string* error) {
  StoreChoice choice = ChosenStore();
  if (choice.kind == StoreChoice::kPostgresql) return OpenPostgresStore(choice.credentials, create, choice.busy_ms, out, error);
  return OpenSqliteStore(dir, create, choice.busy_ms, out, error);
}

// Runs `call` on the back end of `dir` when it opens.
template <typename F>
StoreResult With(const std::string& dir, bool create, std::string* error, F call) {
  std::unique_ptr<StoreBackend> b;
  // A failed open returns its own result and `call` never runs; Open sits outside the try, so only
  // exceptions from `call` are caught.
  if (StoreResult r = Open(dir, create, &b, error); r != StoreResult::kOk) return r;
  try {
    return call(*b);
  } catch (const std::exception& e) {
    // `error` may be null, so callers can ignore the message and keep only the result.
    if (error) *error = std::string("token store: ") + e.what();
    return StoreResult::kIoError;
  }
}

// A back end's kMissing for the user, as *found.
StoreResult Found(StoreResult r, bool* found) {
  *found = r != StoreResult::kMissing;
  // kMissing becomes kOk with *found false; any other result, errors included, passes through with
  // *found true.
  return r == StoreResult::kMissing ? StoreResult::kOk : r;
}

}  // namespace

std::string StoreDir() {
  {
    std::lock_guard<std::mutex> lock(g_dir_mutex);
    // The lock covers only the override read, so building the default path runs unlocked.
    if (!g_dir_override.empty()) return g_dir_override;
  }
  return qv::paths::StateDir() + "/tokens";
}

void SetStoreDirForProcess(const std::string& dir) {
  std::lock_guard<std::mutex> lock(g_dir_mutex);
  g_dir_override = dir;
}

bool MakeStoreDir(const std::string& dir) {
  struct stat st {};
  // An existing path is accepted only when it is a directory, and its mode is left as it is.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // chmod sets the exact kStoreDirMode, setgid bit included, after creation, whatever the umask
  // removed from 0770.
  return qv::paths::MakeDirs(dir, 0770) && ::chmod(dir.c_str(), kStoreDirMode) == 0;
}

std::string DatabasePath(const std::string& dir) { return dir + "/tokens.db"; }

namespace {

// Any value the key lacks keeps the StoreChoice default. An empty key or a missing key also keeps
// the default.
StoreChoice ReadStoreChoice() {
  StoreChoice c;
  qv::reg::Key key;
  key.Open(qv::reg::HKEY_LOCAL_MACHINE, kKey, qv::reg::KEY_QUERY_VALUE);
  if (!key.get()) return c;
  std::string kind;
  if (qv::reg::QueryString(key.get(), "TokenStore", &kind) == qv::reg::ERROR_SUCCESS &&
      strcasecmp(kind.c_str(), "postgresql") == 0)
    c.kind = StoreChoice::kPostgresql;
  uint32_t ms = 0;
  if (qv::reg::QueryDword(key.get(), "TokenStoreBusyTime", &ms) == qv::reg::ERROR_SUCCESS && ms > 0)
    c.busy_ms = static_cast<int>(std::min<uint32_t>(ms, 60000));
  std::string file;
  if (qv::reg::QueryString(key.get(), "TokenStoreCredentials", &file) == qv::reg::ERROR_SUCCESS) c.credentials = file;
  // An empty or missing TokenStoreCredentials falls back to <etc dir>/tokenstore.conf.
  if (c.credentials.empty()) c.credentials = qv::paths::EtcDir() + "/tokenstore.conf";
  return c;
}

}  // namespace

StoreChoice ChosenStore() {
  // Function-local static initialization runs once, even when several threads call first.
  static auto* cache = new KeyCache<StoreChoice>(kKey, ReadStoreChoice);  // lives until the process ends
  return cache->Get();
}

bool ValidStoredUser(const UserRecord& u) {
  // Step must be 30 or 60 and digits 6 or 8. The pin hash is empty or well formed. fails is
  // 0..1000000, and last and grace may be -1 but not lower.
  return ValidUserName(u.name) && u.seed.size() <= kMaxSeedBytes && (u.step == 30 || u.step == 60) &&
         (u.digits == 6 || u.digits == 8) && (u.pin_hash.empty() || IsPinHash(u.pin_hash)) &&
         ValidRules(u.rules, u.kind, u.digits) && u.shell.size() <= kMaxShellLen && u.fails >= 0 &&
         u.fails <= 1000000 && u.last >= -1 && u.last <= kCounterMax && u.drift >= -kCounterMax &&
         u.drift <= kCounterMax && u.grace >= -1 && u.grace <= kCounterMax && u.disabled_at >= 0;
}

bool ValidStoredSettings(const StoreSettings& s) {
  return s.next_after >= 1 && s.next_after <= 1000 && s.disable_after >= 1 && s.disable_after <= 1000 &&
         s.window >= 0 && s.window <= 10 && s.far_window >= 0 && s.far_window <= 100;
}

// Consumes `row`; on kCorrupt *out is left untouched.
StoreResult CheckedRow(UserRecord&& row, UserRecord* out, std::string* error) {
  if (!ValidStoredUser(row)) {
    if (error) *error = "token database: invalid record for \"" + row.name + "\"";
    return StoreResult::kCorrupt;
  }
  *out = std::move(row);
  return StoreResult::kOk;
}

StoreResult LookUpUser(std::string_view name,
                       const std::function<StoreResult(std::string_view name, bool without_case)>& load) {
  // For each candidate name it tries an exact match and then a case-free one, before shortening.
  // "DOM\\sub\\alice" tries the full name twice, then "alice" twice, then gives kMissing. The
  // first result other than kMissing, errors included, ends the search.
  for (std::string_view n = name;;) {
    for (bool without_case : {false, true}) {
      StoreResult r = load(n, without_case);
      if (r != StoreResult::kMissing) return r;
    }
    size_t bs = n.rfind('\\');
    // A name ending in a backslash, such as "DOM\\", stops here instead of trying an empty name.
    if (bs == std::string_view::npos || bs + 1 >= n.size()) return StoreResult::kMissing;
    n = n.substr(bs + 1);
  }
}

StoreResult ChangeUser(UserRecord& u, const StoreSettings& settings, const UserChange& change, bool* write,
                       std::string* error) {
  const UserRecord before = u;
  *write = change(u, settings) && !(u == before);
  // Restores the name, so `change` can never rename or move the row it holds.
  u.name = before.name;
  // Validation runs only for rows about to be written.
  if (*write && !ValidStoredUser(u)) {
    if (error) *error = "token database: invalid record for \"" + before.name + "\"";
    return StoreResult::kCorrupt;
  }
  return StoreResult::kOk;
}

bool DiffStores(const Store& before, const Store& after, StoreDiff* diff, std::string* error) {
  // The maps hold views into both stores' names, and the diff holds pointers into `after`. Both
  // stay valid only while both stores live.
  std::unordered_map<std::string_view, const UserRecord*> old, kept;
  for (const auto& u : before.users) old[u.name] = &u;
  for (const auto& u : after.users) {
    // Every user in `after` must be valid and unique by exact name, or the whole diff fails and
    // *diff is partly filled at most by nothing.
    if (!ValidStoredUser(u) || !kept.emplace(u.name, &u).second) {
      if (error) *error = "token database: invalid or duplicate user \"" + u.name + "\"";
      return false;
    }
  }
  if (!ValidStoredSettings(after.settings)) {
    if (error) *error = "token database: invalid settings";
    return false;
  }
  for (const auto& u : before.users)
    if (!kept.count(u.name)) diff->removed.push_back(u.name);
  for (const auto& u : after.users) {
    auto it = old.find(u.name);
    if (it == old.end()) diff->added.push_back(&u);
    else if (!(*it->second == u)) diff->changed.push_back(&u);
  }
  diff->settings = !(after.settings == before.settings);
  return true;
}

StoreResult ReadStore(const std::string& dir, Store* out, std::string* error) {
  // ReadStore passes create as false, so reading never creates a store.
  return With(dir, false, error, [&](StoreBackend& b) { return b.ReadAll(out, error); });
}

StoreResult UpdateStore(const std::string& dir, const std::function<bool(Store&)>& change, bool create,
                        std::string* error) {
  return With(dir, create, error, [&](StoreBackend& b) { return b.UpdateAll(change, error); });
}

StoreResult AddUsers(const std::string& dir, const std::vector<UserRecord>& users, bool create, std::string* exists,
                     std::string* error) {
  // Users are checked before the store is opened, so bad input never opens or creates it.
  for (const auto& u : users)
    if (!ValidStoredUser(u)) {
      if (error) *error = "invalid user \"" + u.name + "\"";
      return StoreResult::kCorrupt;
    }
  return With(dir, create, error, [&](StoreBackend& b) { return b.AddUsers(users, exists, error); });
}

StoreResult ReadUser(const std::string& dir, std::string_view name, UserRecord* user, StoreSettings* settings,
                     bool* found, std::string* error) {
  return With(dir, false, error, [&](StoreBackend& b) { return Found(b.ReadUser(name, user, settings, error), found); });
}

StoreResult UpdateUser(const std::string& dir, const std::string& name, const UserChange& change, bool* found,
                       std::string* error) {
  // A null count means the change is made without counting any regulation failure.
  return UpdateUserCounting(dir, name, change, nullptr, found, error);
}

StoreResult UpdateUserCounting(const std::string& dir, const std::string& name, const UserChange& change,
                               const FailureCount* count, bool* found, std::string* error) {
  return With(dir, false, error,
              [&](StoreBackend& b) { return Found(b.UpdateUser(name, change, count, error), found); });
}

StoreResult ReadUserAndBan(const std::string& dir, std::string_view name, const std::string& who,
                           const std::string& address, int64_t now, UserRecord* user, StoreSettings* settings,
                           bool* found, bool* banned, std::string* error) {
  return With(dir, false, error, [&](StoreBackend& b) {
    return Found(b.ReadUserAndBan(name, who, address, now, user, settings, banned, error), found);
  });
}

StoreResult RegulationBanned(const std::string& dir, const std::string& user, const std::string& address,
                             int64_t now, bool* banned, std::string* error) {
  // The regulation calls skip Found, so a back end's kMissing reaches the caller as it is.
  return With(dir, false, error, [&](StoreBackend& b) { return b.Banned(user, address, now, banned, error); });
}

StoreResult RegulationFailed(const std::string& dir, const std::string& user, const std::string& address,
                             int64_t now, const RegulationLimits& limits, std::vector<RegulationRow>* bans,
                             std::string* error) {
  return With(dir, false, error,
              [&](StoreBackend& b) { return b.Failed(user, address, now, limits, bans, error); });
}

StoreResult RegulationPassed(const std::string& dir, const std::string& user, const std::string& address,
                             std::string* error) {
  return With(dir, false, error, [&](StoreBackend& b) { return b.Passed(user, address, error); });
}

StoreResult TouchStore(const std::string& dir, std::string* error) {
  return With(dir, false, error, [&](StoreBackend& b) { return b.Touch(error); });
}

StoreResult RegulationList(const std::string& dir, int64_t now, std::vector<RegulationRow>* rows,
                           std::string* error) {
  return With(dir, false, error, [&](StoreBackend& b) { return b.ListRegulation(now, rows, error); });
}

StoreResult RegulationUnban(const std::string& dir, const std::string& user_or_address, int64_t now,
                            std::vector<RegulationRow>* lifted, std::string* error) {
  return With(dir, false, error, [&](StoreBackend& b) { return b.Unban(user_or_address, now, lifted, error); });
}

}  // namespace kel
