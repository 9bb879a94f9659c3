// The PostgreSQL back end of the token store, for several hosts on one
// store. The connection string lives in a file only its owner (root or the
// service's user) can read; every statement waits at most the busy bound for
// a lock, and a lost connection is made again once before the call fails.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "authclient/store_backend.h"
#include "authclient/store_schema.h"
#include "authclient/textcodec.h"

namespace kel {
namespace {

// Every statement uses IF NOT EXISTS, so running the whole text again changes nothing. The CHECK
// allows only one settings row, with id 1. Names are unique as written, and the lower(name) index
// serves the case-insensitive lookup. A regulation row belongs to a user and an address; a user
// name of "" marks the row that counts every user at that address. The index on first serves the
// cleanup inside the failure count.
const char kCreateSchema[] =
    "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS settings(id INTEGER PRIMARY KEY CHECK (id = 1), next_after INTEGER NOT NULL,"
    " disable_after INTEGER NOT NULL, win INTEGER NOT NULL, far_window INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS users(id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE, kind INTEGER NOT NULL,"
    " seed BYTEA NOT NULL, step INTEGER NOT NULL, digits INTEGER NOT NULL, pin_hash TEXT NOT NULL,"
    " min_pin INTEGER NOT NULL, max_pin INTEGER NOT NULL, pin_mode INTEGER NOT NULL, alnum INTEGER NOT NULL,"
    " shell TEXT NOT NULL, new_pin INTEGER NOT NULL, next_code INTEGER NOT NULL, disabled INTEGER NOT NULL,"
    " fails INTEGER NOT NULL, last_counter BIGINT NOT NULL, drift BIGINT NOT NULL, grace BIGINT NOT NULL,"
    " disabled_at BIGINT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS users_name_lower ON users(lower(name));"
    "CREATE TABLE IF NOT EXISTS regulation(user_name TEXT NOT NULL, address TEXT NOT NULL,"
    " count INTEGER NOT NULL, first BIGINT NOT NULL, banned_until BIGINT NOT NULL,"
    " PRIMARY KEY (user_name, address));"
    "CREATE INDEX IF NOT EXISTS regulation_first ON regulation(first);";

const char kSelectUserExact[] = "SELECT " KEL_USER_COLUMNS " FROM users WHERE name = $1";
// Names differing only in case can all exist; ORDER BY id picks the oldest row of them.
const char kSelectUserNoCase[] =
    "SELECT " KEL_USER_COLUMNS " FROM users WHERE lower(name) = lower($1) ORDER BY id LIMIT 1";
const char kSelectAll[] = "SELECT " KEL_USER_COLUMNS " FROM users ORDER BY id";
#define KEL_SETTINGS_COLUMNS "settings.next_after, settings.disable_after, settings.win, settings.far_window"
// The settings columns come first in the joined selects, so the user's columns start at index 4,
// which ReadRow receives as `from`.
constexpr int kSettingsColumnCount = 4;
const char kSelectSettings[] = "SELECT " KEL_SETTINGS_COLUMNS " FROM settings WHERE id = 1";
// The settings and a user in one statement, so in one snapshot.
const char kSelectSettingsAndUser[] = "SELECT " KEL_SETTINGS_COLUMNS ", " KEL_USER_COLUMNS
                                      " FROM settings LEFT JOIN users ON users.name = $1 WHERE settings.id = 1";
// An inner join: no row at all when either the user or the settings row is missing. FOR UPDATE OF
// users locks only the user's row, so concurrent checks of other users still read the settings.
const char kSelectSettingsAndUserForUpdate[] = "SELECT " KEL_SETTINGS_COLUMNS ", " KEL_USER_COLUMNS
                                               " FROM settings JOIN users ON users.name = $1 WHERE settings.id = 1"
                                               " FOR UPDATE OF users";
// The 19 placeholders follow the column order of KEL_USER_COLUMNS, which UserParams produces.
const char kInsertUser[] =
    "INSERT INTO users(" KEL_USER_COLUMNS ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14,"
    " $15, $16, $17, $18, $19)";
// $1 is the name and is used only to find the row; a user's name is never changed here.
const char kUpdateUser[] =
    "UPDATE users SET kind = $2, seed = $3, step = $4, digits = $5, pin_hash = $6, min_pin = $7, max_pin = $8,"
    " pin_mode = $9, alnum = $10, shell = $11, new_pin = $12, next_code = $13, disabled = $14, fails = $15,"
    " last_counter = $16, drift = $17, grace = $18, disabled_at = $19 WHERE name = $1";
// Inserts the single settings row, or overwrites it when it is already there.
const char kUpdateSettings[] =
    "INSERT INTO settings(id, next_after, disable_after, win, far_window) VALUES (1, $1, $2, $3, $4)"
    " ON CONFLICT (id) DO UPDATE SET next_after = EXCLUDED.next_after, disable_after = EXCLUDED.disable_after,"
    " win = EXCLUDED.win, far_window = EXCLUDED.far_window";

// ---- connections ----------------------------------------------------------

struct Pool {
  std::mutex mutex;
  // The process that owns the idle list; a different value from getpid() means a fork happened
  // since the last use.
  pid_t pid = 0;
  std::map<std::string, std::vector<PGconn*>> idle;
  // A parent's connections, kept (neither used nor closed) in a forked child.
  std::vector<PGconn*> inherited;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // lives until the process ends
  return *pool;
}

// The statements prepared on each open connection (a statement's text to its
// name). A connection's entry goes when it is closed or made again, since
// the server forgets its statements then.
struct Prepared {
  std::mutex mutex;
  // std::less<> lets a lookup by string_view go ahead without building a std::string.
  std::map<const PGconn*, std::map<std::string, std::string, std::less<>>> names;
};

Prepared& ThePrepared() {
  static Prepared* p = new Prepared;  // lives until the process ends
  return *p;
}

void ForgetPrepared(const PGconn* c) {
  Prepared& p = ThePrepared();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.names.erase(c);
}

// The prepared names are forgotten before the connection is freed, because a later connection may
// be given the same address and must not inherit names the server never prepared for it.
void Finish(PGconn* c) {
  ForgetPrepared(c);
  PQfinish(c);
}

// On the first call in a new process (pid still 0, or the parent's pid after a fork), every idle
// connection moves to `inherited`. Otherwise the most recently returned connection for this
// connection string is reused.
PGconn* TakeIdle(const std::string& conninfo) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.pid != ::getpid()) {  // a parent's connections are never used by the child
    for (auto& [name, list] : p.idle) p.inherited.insert(p.inherited.end(), list.begin(), list.end());
    p.idle.clear();
    p.pid = ::getpid();
  }
  auto& list = p.idle[conninfo];
  if (list.empty()) return nullptr;
  PGconn* c = list.back();
  list.pop_back();
  return c;
}

// A connection is closed instead of kept when it belongs to another process, is broken, is inside
// a transaction, or when 16 are already idle for the same connection string.
void GiveBack(const std::string& conninfo, PGconn* c) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (p.pid != ::getpid() || PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE ||
      p.idle[conninfo].size() >= 16) {
    Finish(c);
    return;
  }
  p.idle[conninfo].push_back(c);
}

// Reads the connection string: the first line that is neither empty nor a
// comment, from a plain file that only its owner (root or this process's
// user) can read.
StoreResult ReadCredentials(const std::string& path, std::string* conninfo, std::string* error) {
  // O_NOFOLLOW refuses a symbolic link as the last path part; O_NONBLOCK keeps the open of a FIFO
  // from hanging, and fstat's S_ISREG then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return StoreResult::kIoError;
  }
  struct stat st {};
  std::string text;
  // Accepted only when it is a regular file with no group or other permission bits, owned by root
  // or the effective user, and smaller than 64 KiB.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
            (st.st_uid == 0 || st.st_uid == ::geteuid()) && st.st_size < 65536;
  if (ok) {
    text.resize(static_cast<size_t>(st.st_size));
    // A single read must return the whole size; a short read counts as a failure.
    ok = ::read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  ::close(fd);
  if (!ok) {
    Wipe(text);
    if (error) *error = path + ": not a plain file that only its owner (root) can read";
    return StoreResult::kIoError;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    // A trailing carriage return is dropped, so a file with CRLF line ends still works.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    *conninfo = std::move(line);
    Wipe(text);
    return StoreResult::kOk;
  }
  Wipe(text);
  if (error) *error = path + ": no connection string";
  return StoreResult::kIoError;
}

// With busy_ms 2000, a lock wait is cut off after 2000 ms and a statement after 8000 ms. The
// connect attempt is limited to 5 s, and TCP gives up on a peer after 10 s without an
// acknowledgement. expand_dbname 1 makes libpq parse the credentials line given as "dbname" as a
// full connection string.
PGconn* Connect(const std::string& conninfo, int busy_ms) {
  // Every wait on the server ends: the connection, the locks and the
  // statements are bounded, and a silent peer is dropped by TCP.
  const std::string ms = std::to_string(busy_ms), statement = std::to_string(busy_ms * 4);
  const std::string options = "-c lock_timeout=" + ms + " -c statement_timeout=" + statement;
  const char* keys[] = {"dbname",         "connect_timeout",     "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "options",         nullptr};
  const char* values[] = {conninfo.c_str(), "5", "5", "2", "2", "10000", options.c_str(), nullptr};
  return PQconnectdbParams(keys, values, 1);
}

// ---- statements ------------------------------------------------------------

class Result {
 public:
  // Owns one PGresult and clears it once; a move leaves the source empty, so results can be kept
  // in a vector.
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() {
    if (r_) PQclear(r_);
  }
  // A null result, as Pipeline pads with, counts as a fatal error.
  bool ok() const {
    auto s = r_ ? PQresultStatus(r_) : PGRES_FATAL_ERROR;
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  int rows() const { return r_ ? PQntuples(r_) : 0; }
  std::string Text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }
  // Reads the field's text form; libpq gives "" for NULL, which comes out as 0.
  int64_t Int(int row, int col) const { return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10); }
  std::string Bytes(int row, int col) const {
    std::string t = Text(row, col), out;
    // Only bytea's hex output form ("\x" followed by hex digits) is decoded; any other text gives
    // an empty string. The hex copy is wiped because it may hold a seed.
    if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') (void)HexDecode(t.substr(2), &out);
    Wipe(t);
    return out;
  }
  // The five-character SQLSTATE of a failed result, or null when there is none.
  const char* State() const { return r_ ? PQresultErrorField(r_, PG_DIAG_SQLSTATE) : nullptr; }
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

using Params = std::vector<std::string>;

struct Query {
  const char* sql;
  Params params;
};

// The hex input form of bytea, the same form that Bytes decodes.
std::string Bytea(std::string_view raw) { return "\\x" + HexEncode(raw); }

// Fills parameters $1 to $19 in column order; booleans and the token kind go as 0 or 1, with 1 for
// a PIN-pad token.
Params UserParams(const UserRecord& u) {
  return {u.name,
          std::to_string(u.kind == TokenKind::kPinPad ? 1 : 0),
          Bytea(u.seed),
          std::to_string(u.step),
          std::to_string(u.digits),
          u.pin_hash,
          std::to_string(u.rules.min_len),
          std::to_string(u.rules.max_len),
          std::to_string(u.rules.mode),
          std::to_string(u.rules.alphanumeric ? 1 : 0),
          u.shell,
          std::to_string(u.new_pin ? 1 : 0),
          std::to_string(u.next_code ? 1 : 0),
          std::to_string(u.disabled ? 1 : 0),
          std::to_string(u.fails),
          std::to_string(u.last),
          std::to_string(u.drift),
          std::to_string(u.grace),
          std::to_string(u.disabled_at)};
}

// The user's columns from column `from` on.
UserRecord ReadRow(const Result& r, int row, int from = 0) {
  // `from` lets a joined result skip the settings columns that come first. Kind 1 reads as a
  // PIN-pad token and any other value as standard.
  UserRecord u;
  u.name = r.Text(row, from + 0);
  u.kind = r.Int(row, from + 1) == 1 ? TokenKind::kPinPad : TokenKind::kStandard;
  u.seed = r.Bytes(row, from + 2);
  u.step = static_cast<unsigned>(r.Int(row, from + 3));
  u.digits = static_cast<unsigned>(r.Int(row, from + 4));
  u.pin_hash = r.Text(row, from + 5);
  u.rules.min_len = static_cast<int>(r.Int(row, from + 6));
  u.rules.max_len = static_cast<int>(r.Int(row, from + 7));
  u.rules.mode = static_cast<int>(r.Int(row, from + 8));
  u.rules.alphanumeric = r.Int(row, from + 9) != 0;
  u.shell = r.Text(row, from + 10);
  u.new_pin = r.Int(row, from + 11) != 0;
  u.next_code = r.Int(row, from + 12) != 0;
  u.disabled = r.Int(row, from + 13) != 0;
  u.fails = static_cast<int>(r.Int(row, from + 14));
  u.last = r.Int(row, from + 15);
  u.drift = r.Int(row, from + 16);
  u.grace = r.Int(row, from + 17);
  u.disabled_at = r.Int(row, from + 18);
  return u;
}

RegulationRow ReadRegulation(const Result& r, int row) {
  // The column order that every RETURNING clause on regulation uses: user, address, count, first,
  // banned_until.
  return {r.Text(row, 0), r.Text(row, 1), static_cast<int>(r.Int(row, 2)), r.Int(row, 3), r.Int(row, 4)};
}

// Holds one connection for its whole life and gives it back to the pool when destroyed. Each
// public method runs its body through Retry, so the body may run twice when the connection is
// lost.
class PostgresStore final : public StoreBackend {
 public:
  PostgresStore(std::string conninfo, PGconn* c) : conninfo_(std::move(conninfo)), c_(c) {}
  ~PostgresStore() override { GiveBack(conninfo_, c_); }

  StoreResult ReadAll(Store* out, std::string* error) override {
    return Retry(error, [&] {
      // Repeatable read keeps the settings and every user in one snapshot.
      Txn t(*this, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      if (!t.ok) return Fail(t.begin, error);
      Store s;
      if (StoreResult r = LoadAll(&s, error); r != StoreResult::kOk) return r;
      *out = std::move(s);
      return t.Commit(error);
    });
  }

  StoreResult UpdateAll(const std::function<bool(Store&)>& change, std::string* error) override {
    return Retry(error, [&] {
      Txn t(*this, "BEGIN");
      if (!t.ok) return Fail(t.begin, error);
      // Readers go on; writers of any user wait for this administrator's change.
      if (Result l = Exec("LOCK TABLE users, settings IN SHARE ROW EXCLUSIVE MODE", {}); !l.ok()) return Fail(l, error);
      Store before;
      if (StoreResult r = LoadAll(&before, error); r != StoreResult::kOk) return r;
      Store after = before;
      // When the change asks for no write, the transaction ends without any writes; Txn's
      // destructor rolls it back.
      if (!change(after)) return StoreResult::kOk;
      StoreDiff diff;
      if (!DiffStores(before, after, &diff, error)) return StoreResult::kCorrupt;
      // Removed names are deleted first, then new rows are inserted, then changed rows are
      // updated, all inside the same transaction.
      for (const auto& name : diff.removed)
        if (Result d = Exec("DELETE FROM users WHERE name = $1", {name}); !d.ok()) return Fail(d, error);
      for (const auto* u : diff.added)
        if (Result w = Exec(kInsertUser, UserParams(*u)); !w.ok()) return Fail(w, error);
      for (const auto* u : diff.changed)
        if (Result w = Exec(kUpdateUser, UserParams(*u)); !w.ok()) return Fail(w, error);
      if (diff.settings)
        if (StoreResult r = WriteSettings(after.settings, error); r != StoreResult::kOk) return r;
      return t.Commit(error);
    });
  }

  StoreResult ReadUser(std::string_view name, UserRecord* user, StoreSettings* settings,
                       std::string* error) override {
    return Retry(error, [&] {
      // The user under the name as given, with the settings: one statement.
      Result r = Exec(kSelectSettingsAndUser, {std::string(name)});
      if (!r.ok()) return Fail(r, error);
      if (StoreResult s = SettingsFrom(r, settings, error); s != StoreResult::kOk) return s;
      // Tests the name column: NULL means there was no exact match.
      if (!PQgetisnull(r.get(), 0, kSettingsColumnCount))
        return CheckedRow(ReadRow(r, 0, kSettingsColumnCount), user, error);
      // Falls back to the other lookup rules in a transaction of its own, outside the first
      // statement's snapshot.
      return ReadUserByRules(name, user, settings, error);
    });
  }

  // The user by the lookup's other rules (without case, without domain).
  StoreResult ReadUserByRules(std::string_view name, UserRecord* user, StoreSettings* settings, std::string* error) {
    // Settings and every attempted lookup share one read-only snapshot. LookUpUser decides the
    // names and the order in which they are tried.
    Txn t(*this, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    if (!t.ok) return Fail(t.begin, error);
    if (StoreResult s = LoadSettings(settings, error); s != StoreResult::kOk) return s;
    StoreResult found = LookUpUser(name, [&](std::string_view n, bool without_case) {
      return LoadUser(without_case ? kSelectUserNoCase : kSelectUserExact, n, user, error);
    });
    // Only a found user is committed; otherwise Txn's destructor rolls back and the lookup's own
    // result, such as kMissing, is returned.
    return found == StoreResult::kOk ? t.Commit(error) : found;
  }

  StoreResult UpdateUser(const std::string& name, const UserChange& change, const FailureCount* count,
                         std::string* error) override {
    return Retry(error, [&] {
      // The row stays locked until the commit: the replay guard and the
      // failure count move together, whichever host checks. Two round
      // trips: the lock and the read, then the writes with the commit.
      std::vector<Result> opened = Pipeline({{"BEGIN", {}}, {kSelectSettingsAndUserForUpdate, {name}}});
      Txn t(*this, std::move(opened[0]));
      if (!t.ok) return Fail(t.begin, error);
      const Result& row = opened[1];
      if (!row.ok()) return Fail(row, error);
      StoreSettings settings;
      UserRecord u;
      // An empty answer separates the two cases with a second read: no settings row gives
      // LoadSettings' kCorrupt, and an absent user gives kMissing.
      if (row.rows() == 0) {  // no such user, or no settings
        StoreResult r = LoadSettings(&settings, error);
        return r == StoreResult::kOk ? StoreResult::kMissing : r;
      }
      if (StoreResult r = SettingsFrom(row, &settings, error); r != StoreResult::kOk) return r;
      if (StoreResult r = CheckedRow(ReadRow(row, 0, kSettingsColumnCount), &u, error); r != StoreResult::kOk)
        return r;
      bool write = false;
      if (StoreResult r = ChangeUser(u, settings, change, &write, error); r != StoreResult::kOk) return r;
      // The count's flag is read after ChangeUser, because the change callback itself decides
      // whether this check counts as a failure.
      const bool counted = count && count->when && *count->when;
      // Nothing to write: returning here lets Txn's destructor roll back, which releases the row
      // lock.
      if (!write && !counted) return StoreResult::kOk;
      std::vector<Query> writes;
      if (write) writes.push_back({kUpdateUser, UserParams(u)});
      if (counted) writes.push_back(CountQuery(count->user, count->address, count->now, count->limits));
      // COMMIT travels in the same pipeline as the writes, so the writes and the commit cost one
      // round trip.
      writes.push_back({"COMMIT", {}});
      std::vector<Result> done = Pipeline(writes);
      for (const Result& r : done)
        if (!r.ok()) return Fail(r, error);
      // Marks the transaction finished so that Txn's destructor does not send a ROLLBACK after the
      // commit.
      t.done = true;
      if (!counted) return StoreResult::kOk;
      // CountQuery's answer sits at index 1 when the user update went before it, otherwise at 0.
      // The ban itself happens after the commit.
      return BanIfDue(done[write ? 1 : 0], count->address, count->now, count->limits, count->bans, error);
    });
  }

  StoreResult AddUsers(const std::vector<UserRecord>& users, std::string* exists, std::string* error) override {
    return Retry(error, [&] {
      Txn t(*this, "BEGIN");
      if (!t.ok) return Fail(t.begin, error);
      // Rows go in batches, one statement each; a name already there (or
      // twice in a batch) is the one a batch's statement did not insert.
      constexpr size_t kBatch = 500;  // 19 parameters a row, well under the 65,535 allowed
      for (size_t at = 0; at < users.size(); at += kBatch) {
        // The last batch can be smaller; 1,234 users go in batches of 500, 500 and 234.
        const size_t n = std::min(kBatch, users.size() - at);
        std::string sql = "INSERT INTO users(" KEL_USER_COLUMNS ") VALUES ";
        Params params;
        params.reserve(n * 19);
        for (size_t i = 0; i < n; ++i) {
          sql += i ? ",(" : "(";
          // Placeholders are numbered across the whole batch: row i takes $(19i+1) to $(19i+19),
          // so the second row uses $20 to $38.
          for (int k = 1; k <= 19; ++k) sql += (k > 1 ? ",$" : "$") + std::to_string(i * 19 + static_cast<size_t>(k));
          sql += ")";
          Params row = UserParams(users[at + i]);
          params.insert(params.end(), std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
        }
        // On a name conflict the row is skipped instead of raising an error, and RETURNING lists
        // only the rows actually inserted.
        sql += " ON CONFLICT DO NOTHING RETURNING name";
        Result r = Exec(sql.c_str(), params);
        if (!r.ok()) return Fail(r, error);
        // Every row went in, so the next batch follows.
        if (static_cast<size_t>(r.rows()) == n) continue;
        std::set<std::string> inserted;
        for (int row = 0; row < r.rows(); ++row) inserted.insert(r.Text(row, 0));
        // Names are matched in batch order. A name given twice is erased by its first entry and
        // reported at its second, so the first name not inserted is the one reported. Every batch,
        // earlier ones included, is rolled back by Txn's destructor.
        for (size_t i = 0; i < n; ++i) {
          const std::string& name = users[at + i].name;
          if (!inserted.erase(name)) {
            *exists = name;
            if (error) *error = "user \"" + name + "\" exists";
            return StoreResult::kCorrupt;
          }
        }
        // Reached when every name matched an inserted row but the count still fell short of the
        // batch.
        if (error) *error = "token database: a batch of users was not inserted whole";
        return StoreResult::kCorrupt;
      }
      return t.Commit(error);
    });
  }

  StoreResult Banned(const std::string& user, const std::string& address, int64_t now, bool* banned,
                     std::string* error) override {
    return Retry(error, [&] {
      // Runs on its own, outside any transaction.
      const Query q = BannedQuery(user, address, now);
      Result r = Exec(q.sql, q.params);
      if (!r.ok()) return Fail(r, error);
      *banned = r.rows() > 0;
      return StoreResult::kOk;
    });
  }

  StoreResult ReadUserAndBan(std::string_view name, const std::string& who, const std::string& address, int64_t now,
                             UserRecord* user, StoreSettings* settings, bool* banned, std::string* error) override {
    return Retry(error, [&] {
      std::vector<Result> r = Pipeline({{kSelectSettingsAndUser, {std::string(name)}}, BannedQuery(who, address, now)});
      for (const Result& each : r)
        if (!each.ok()) return Fail(each, error);
      *banned = r[1].rows() > 0;
      if (StoreResult s = SettingsFrom(r[0], settings, error); s != StoreResult::kOk) return s;
      if (!PQgetisnull(r[0].get(), 0, kSettingsColumnCount))
        return CheckedRow(ReadRow(r[0], 0, kSettingsColumnCount), user, error);
      return ReadUserByRules(name, user, settings, error);
    });
  }

  static Query BannedQuery(const std::string& user, const std::string& address, int64_t now) {
    // A ban counts when it is on this user's row or on the address-wide "" row for the same
    // address, and only while banned_until lies after `now`.
    return {"SELECT 1 FROM regulation WHERE address = $1 AND (user_name = $2 OR user_name = '')"
            " AND banned_until > $3::bigint LIMIT 1",
            {address, user, std::to_string(now)}};
  }

  StoreResult Failed(const std::string& user, const std::string& address, int64_t now,
                     const RegulationLimits& limits, std::vector<RegulationRow>* bans, std::string* error) override {
    return Retry(error, [&] {
      // The same count as inside UpdateUser, but run on its own, without a user transaction around
      // it.
      const Query q = CountQuery(user, address, now, limits);
      Result counted = Exec(q.sql, q.params);
      if (!counted.ok()) return Fail(counted, error);
      return BanIfDue(counted, address, now, limits, bans, error);
    });
  }

  // One failure of `user` from `address` counted on the user's row and the
  // address's row ("" for every user), and a few rows whose time has passed
  // cleared, in one statement. It answers the two rows.
  static Query CountQuery(const std::string& user, const std::string& address, int64_t now,
                          const RegulationLimits& limits) {
    // With find_time 600 and now 1000, a row whose first is 300 is past its window (300+600 <=
    // 1000) and starts again at count 1 with first 1000, while one whose first is 500 just adds 1.
    // An expired ban goes back to 0. The gc step deletes at most 8 of the oldest idle rows, never
    // the two being counted. DISTINCT leaves a single row when the user is "".
    return {"WITH gc AS (DELETE FROM regulation WHERE ctid IN (SELECT ctid FROM regulation"
            " WHERE first <= $3::bigint - $4::bigint AND banned_until <= $3::bigint"
            " AND NOT (address = $2 AND user_name IN ($1, '')) ORDER BY first LIMIT 8))"
            " INSERT INTO regulation(user_name, address, count, first, banned_until)"
            " SELECT DISTINCT v.name, $2, 1, $3::bigint, 0 FROM (VALUES ($1::text), ('')) AS v(name)"
            " ON CONFLICT (user_name, address) DO UPDATE SET"
            " count = CASE WHEN regulation.first + $4::bigint <= $3::bigint AND regulation.banned_until <= $3::bigint"
            " THEN 1 ELSE regulation.count + 1 END,"
            " first = CASE WHEN regulation.first + $4::bigint <= $3::bigint AND regulation.banned_until <= $3::bigint"
            " THEN $3::bigint ELSE regulation.first END,"
            " banned_until = CASE WHEN regulation.banned_until <= $3::bigint THEN 0 ELSE regulation.banned_until END"
            " RETURNING user_name, address, count, first, banned_until",
            {user, address, std::to_string(now), std::to_string(limits.find_time)}};
  }

  // Bans what the counted rows `counted` (CountQuery's answer, committed)
  // brought to their maximum. Each ban is one conditional statement, so of
  // two hosts counting at once one bans and reports it; a ban lost to a
  // crash between the two is made by the next failure, whose count is still
  // at the maximum.
  StoreResult BanIfDue(const Result& counted, const std::string& address, int64_t now,
                       const RegulationLimits& limits, std::vector<RegulationRow>* found, std::string* error) {
    // Two rows normally, one when the user is "" and its row is the address row.
    if (counted.rows() < 1 || counted.rows() > 2) {
      if (error) *error = "token database: unexpected answer to a failure count";
      return StoreResult::kIoError;
    }
    std::vector<RegulationRow> rows;
    for (int i = 0; i < counted.rows(); ++i) rows.push_back(ReadRegulation(counted, i));
    if (rows.size() == 2 && rows[0].user.empty()) std::swap(rows[0], rows[1]);  // the user's row first
    for (const RegulationRow& row : rows) {
      const int max = row.user.empty() ? limits.address_max : limits.user_max;
      // A maximum of zero or less switches that ban off. With user_max 5, a user's row reaching
      // count 5 while not yet banned is banned now.
      if (max <= 0 || row.banned_until != 0 || row.count < max) continue;
      // The WHERE clause repeats the conditions, so of two hosts racing, only one statement
      // matches and gets a row back.
      Result b = Exec(
          "UPDATE regulation SET banned_until = $3::bigint + $5::bigint WHERE user_name = $1 AND address = $2"
          " AND banned_until <= $3::bigint AND count >= $4::integer"
          " RETURNING user_name, address, count, first, banned_until",
          {row.user, address, std::to_string(now), std::to_string(max), std::to_string(limits.ban_time)});
      if (!b.ok()) return Fail(b, error);
      // Only bans that this call actually made are reported.
      if (b.rows() == 1) found->push_back(ReadRegulation(b, 0));
    }
    return StoreResult::kOk;
  }

  StoreResult Passed(const std::string& user, const std::string& address, std::string* error) override {
    return Retry(error, [&] {
      // A successful check clears only its own user's row for that address, and only when it is
      // not banned; the address-wide row keeps its count.
      Result r = Exec("DELETE FROM regulation WHERE user_name = $1 AND address = $2 AND banned_until = 0",
                      {user, address});
      return r.ok() ? StoreResult::kOk : Fail(r, error);
    });
  }

  StoreResult Touch(std::string* error) override {
    return Retry(error, [&] {
      // Rewrites the settings row with its own value: a write that changes no setting.
      Result r = Exec("UPDATE settings SET next_after = next_after WHERE id = 1", {});
      return r.ok() ? StoreResult::kOk : Fail(r, error);
    });
  }

  StoreResult ListRegulation(int64_t, std::vector<RegulationRow>* rows, std::string* error) override {
    return Retry(error, [&] {
      // Rows with the latest ban end come first, then by address and user.
      Result r = Exec(
          "SELECT user_name, address, count, first, banned_until FROM regulation"
          " ORDER BY banned_until DESC, address, user_name",
          {});
      if (!r.ok()) return Fail(r, error);
      for (int i = 0; i < r.rows(); ++i) rows->push_back(ReadRegulation(r, i));
      return StoreResult::kOk;
    });
  }

  StoreResult Unban(const std::string& what, int64_t now, std::vector<RegulationRow>* lifted,
                    std::string* error) override {
    return Retry(error, [&] {
      // `what` matches a user name regardless of case (never the "" rows, because of $1 <> '') or
      // an address exactly. The rows are deleted whether or not they are banned, and only those
      // still banned at `now` are reported as lifted.
      Result r = Exec(
          "DELETE FROM regulation WHERE (lower(user_name) = lower($1) AND $1 <> '') OR address = $1"
          " RETURNING user_name, address, count, first, banned_until",
          {what});
      if (!r.ok()) return Fail(r, error);
      for (int i = 0; i < r.rows(); ++i)
        if (RegulationRow row = ReadRegulation(r, i); row.banned_until > now) lifted->push_back(row);
      return StoreResult::kOk;
    });
  }

 private:
  // Rolls back on destruction unless Commit succeeded, but only when BEGIN itself succeeded and
  // the connection is still up.
  struct Txn {
    Txn(PostgresStore& s, const char* begin_sql) : s(s), begin(s.Exec(begin_sql, {})) { ok = begin.ok(); }
    // A transaction whose BEGIN went in a pipeline.
    Txn(PostgresStore& s, Result begun) : s(s), begin(std::move(begun)) { ok = begin.ok(); }
    ~Txn() {
      if (ok && !done && PQstatus(s.c_) == CONNECTION_OK) (void)s.Exec("ROLLBACK", {});
    }
    StoreResult Commit(std::string* error) {
      Result r = s.Exec("COMMIT", {});
      if (!r.ok()) return s.Fail(r, error);
      done = true;
      return StoreResult::kOk;
    }
    PostgresStore& s;
    Result begin;
    bool ok = false;
    bool done = false;
  };

  Result Exec(const char* sql, const Params& params) {
    // Text without parameters goes through PQexec, which accepts several statements in one string,
    // as the schema text needs. Everything else runs prepared when possible, otherwise as a
    // one-off parameterised statement.
    if (params.empty() && std::strchr(sql, '$') == nullptr) return Result(PQexec(c_, sql));  // may hold several
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    const int n = static_cast<int>(values.size());
    if (const std::string name = PreparedName(sql, n); !name.empty())
      return Result(PQexecPrepared(c_, name.c_str(), n, values.data(), nullptr, nullptr, 0));
    return Result(PQexecParams(c_, sql, n, nullptr, values.data(), nullptr, nullptr, 0));
  }

  // Sends `queries` together and reads their answers together: one round
  // trip. A query after a failed one fails too (its result says so); when
  // the exchange itself breaks, every result missing is a failure and the
  // connection is made again before it is used.
  std::vector<Result> Pipeline(const std::vector<Query>& queries) {
    // Statements are prepared before pipeline mode begins, because PQprepare waits for its answer
    // and libpq does not allow that inside a pipeline.
    std::vector<std::string> names(queries.size());
    for (size_t i = 0; i < queries.size(); ++i)
      if (!queries[i].params.empty())
        names[i] = PreparedName(queries[i].sql, static_cast<int>(queries[i].params.size()));
    std::vector<Result> out;
    bool ok = PQenterPipelineMode(c_) == 1;
    for (size_t i = 0; ok && i < queries.size(); ++i) {
      std::vector<const char*> values;
      for (const auto& p : queries[i].params) values.push_back(p.c_str());
      const int n = static_cast<int>(values.size());
      // Statements without parameters, such as BEGIN and COMMIT, go as one-off parameterised
      // statements with zero parameters.
      ok = (names[i].empty()
                ? PQsendQueryParams(c_, queries[i].sql, n, nullptr, values.data(), nullptr, nullptr, 0)
                : PQsendQueryPrepared(c_, names[i].c_str(), n, values.data(), nullptr, nullptr, 0)) == 1;
    }
    ok = ok && PQpipelineSync(c_) == 1;
    // Each query's result, a null after each, then the sync point.
    for (size_t nulls = 0; ok;) {
      PGresult* r = PQgetResult(c_);
      if (!r) {
        // More end markers than queries, or a broken connection, ends the loop as a failure
        // instead of waiting for a sync that will not come.
        ok = ++nulls <= queries.size() && PQstatus(c_) == CONNECTION_OK;
        continue;
      }
      if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        break;
      }
      // Results beyond the expected count are cleared, so `out` never holds more entries than
      // there were queries.
      if (out.size() < queries.size()) out.emplace_back(r);
      else PQclear(r);
    }
    if (PQpipelineStatus(c_) != PQ_PIPELINE_OFF && PQexitPipelineMode(c_) != 1) ok = false;
    // Marks the connection lost so that Retry resets it and runs the call again.
    if (!ok) lost_ = true;
    while (out.size() < queries.size()) out.emplace_back(nullptr);
    return out;
  }

  // The name of `sql` prepared on this connection, prepared now when it is
  // not yet; "" for a statement left unprepared: one built for a batch of
  // rows, one past the connection's share, or one the server refused here
  // (the statement then runs unprepared and reports its own error).
  std::string PreparedName(const char* sql, int params) {
    // At most 32 parameters (the batch insert has far more) and 48 statements per connection.
    // Names count up per connection: the fourth statement prepared becomes "kel_3".
    constexpr int kMaxParams = 32;
    constexpr size_t kMaxPrepared = 48;
    if (params > kMaxParams) return "";
    Prepared& p = ThePrepared();
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      auto& names = p.names[c_];
      if (auto it = names.find(std::string_view(sql)); it != names.end()) return it->second;
      if (names.size() >= kMaxPrepared) return "";
    }
    std::string name;
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      name = "kel_" + std::to_string(p.names[c_].size());
    }
    // The lock is not held during the server round trip. A refused statement gets no entry, so it
    // is offered to the server again on its next use.
    Result r(PQprepare(c_, name.c_str(), sql, params, nullptr));
    if (!r.ok()) return "";
    std::lock_guard<std::mutex> lock(p.mutex);
    p.names[c_].emplace(sql, name);
    return name;
  }

  StoreResult Fail(const Result& r, std::string* error) {
    const char* state = r.State();
    std::string message = PQerrorMessage(c_);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (error) *error = "token database: " + (message.empty() ? std::string("unexpected answer") : message);
    // A connection found broken here is marked lost, so Retry resets it.
    if (PQstatus(c_) != CONNECTION_OK) lost_ = true;
    // Lock timeout (55P03), statement cancel (57014), serialization failure (40001) and deadlock
    // (40P01) become kBusy; every other failure becomes kIoError.
    if (state && (!std::strcmp(state, "55P03") || !std::strcmp(state, "57014") || !std::strcmp(state, "40001") ||
                  !std::strcmp(state, "40P01")))
      return StoreResult::kBusy;
    return StoreResult::kIoError;
  }

  // Runs `call`; when the connection was lost, makes it again once and runs
  // `call` again.
  template <typename F>
  StoreResult Retry(std::string* error, F call) {
    // `call` may run twice, so it must not leave anything behind from its first run. A loss during
    // the second run is returned as it is, without another reset.
    lost_ = false;
    StoreResult r = call();
    if (!lost_) return r;
    // The server has forgotten every prepared statement on a reset connection, so the names are
    // dropped before PQreset reconnects in place.
    ForgetPrepared(c_);
    PQreset(c_);
    if (PQstatus(c_) != CONNECTION_OK) {
      if (error) *error = std::string("token database: connection lost: ") + PQerrorMessage(c_);
      return StoreResult::kIoError;
    }
    lost_ = false;
    return call();
  }

  StoreResult LoadSettings(StoreSettings* out, std::string* error) {
    Result r = Exec(kSelectSettings, {});
    if (!r.ok()) return Fail(r, error);
    return SettingsFrom(r, out, error);
  }

  // The settings from the first columns of a result's one row.
  static StoreResult SettingsFrom(const Result& r, StoreSettings* out, std::string* error) {
    // Requires exactly one row; the checked values must also pass ValidStoredSettings, otherwise
    // the store is reported corrupt.
    if (r.rows() != 1) {
      if (error) *error = "token database: no settings row";
      return StoreResult::kCorrupt;
    }
    StoreSettings s;
    s.next_after = static_cast<int>(r.Int(0, 0));
    s.disable_after = static_cast<int>(r.Int(0, 1));
    s.window = static_cast<int>(r.Int(0, 2));
    s.far_window = static_cast<int>(r.Int(0, 3));
    if (!ValidStoredSettings(s)) {
      if (error) *error = "token database: invalid settings";
      return StoreResult::kCorrupt;
    }
    *out = s;
    return StoreResult::kOk;
  }

  StoreResult LoadUser(const char* sql, std::string_view name, UserRecord* out, std::string* error) {
    Result r = Exec(sql, {std::string(name)});
    if (!r.ok()) return Fail(r, error);
    // No row is kMissing, which lets LookUpUser go on to its next rule.
    if (r.rows() == 0) return StoreResult::kMissing;
    return CheckedRow(ReadRow(r, 0), out, error);
  }

  StoreResult LoadAll(Store* out, std::string* error) {
    if (StoreResult r = LoadSettings(&out->settings, error); r != StoreResult::kOk) return r;
    Result r = Exec(kSelectAll, {});
    if (!r.ok()) return Fail(r, error);
    // Rows are appended as they are read, so on failure `out` is left partly filled; ReadAll and
    // UpdateAll pass a local Store, never the caller's.
    for (int i = 0; i < r.rows(); ++i)
      if (StoreResult c = CheckedRow(ReadRow(r, i), &out->users.emplace_back(), error); c != StoreResult::kOk)
        return c;
    return StoreResult::kOk;
  }

  StoreResult WriteSettings(const StoreSettings& s, std::string* error) {
    Result r = Exec(kUpdateSettings, {std::to_string(s.next_after), std::to_string(s.disable_after),
                                      std::to_string(s.window), std::to_string(s.far_window)});
    return r.ok() ? StoreResult::kOk : Fail(r, error);
  }

  friend StoreResult PrepareSchema(PostgresStore& s, bool create, std::string* error);

  std::string conninfo_;
  PGconn* c_;
  // Set by Fail and Pipeline whenever the connection breaks, cleared and read by Retry.
  bool lost_ = false;
};

}  // namespace

namespace {

// Checks the schema of a new connection, or makes it (under an advisory lock,
// so two hosts starting at once do not collide).
StoreResult PrepareSchema(PostgresStore& s, bool create, std::string* error) {
  // to_regclass gives NULL when the table does not exist, and the boolean comes back as the text
  // "t" or "f".
  Result exists = s.Exec("SELECT to_regclass('schema_version') IS NOT NULL", {});
  if (!exists.ok() || exists.rows() != 1) return s.Fail(exists, error);
  if (exists.Text(0, 0) != "t") {
    // Without permission to create, an empty database answers kMissing.
    if (!create) return StoreResult::kMissing;
    PostgresStore::Txn t(s, "BEGIN");
    if (!t.ok) return s.Fail(t.begin, error);
    // The advisory lock is held until the transaction ends. A second host starting at the same
    // time waits here, then finds the tables present, and its guarded inserts change nothing.
    for (const char* sql : {"SELECT pg_advisory_xact_lock(7401)", kCreateSchema}) {
      if (Result r = s.Exec(sql, {}); !r.ok()) return s.Fail(r, error);
    }
    // The version row is inserted only when the table is still empty.
    Result v = s.Exec("INSERT INTO schema_version(version) SELECT $1::integer WHERE NOT EXISTS (SELECT 1 FROM schema_version)",
                      {std::to_string(kSchemaVersion)});
    if (!v.ok()) return s.Fail(v, error);
    StoreSettings d;
    // The default StoreSettings are inserted only when there is no settings row yet; an existing
    // row is left as it is.
    Result st = s.Exec(
        "INSERT INTO settings(id, next_after, disable_after, win, far_window) VALUES (1, $1, $2, $3, $4)"
        " ON CONFLICT (id) DO NOTHING",
        {std::to_string(d.next_after), std::to_string(d.disable_after), std::to_string(d.window),
         std::to_string(d.far_window)});
    if (!st.ok()) return s.Fail(st, error);
    if (StoreResult r = t.Commit(error); r != StoreResult::kOk) return r;
  }
  Result v = s.Exec("SELECT max(version) FROM schema_version", {});
  if (!v.ok() || v.rows() != 1) return s.Fail(v, error);
  // Any version other than the one this program knows, including a NULL (read as 0) from an empty
  // table, is reported as corrupt.
  if (v.Int(0, 0) != kSchemaVersion) {
    if (error)
      *error = "token database: schema version " + v.Text(0, 0) + ", this program knows version " +
               std::to_string(kSchemaVersion);
    return StoreResult::kCorrupt;
  }
  return StoreResult::kOk;
}

}  // namespace

StoreResult OpenPostgresStore(const std::string& credentials, bool create, int busy_ms,
                              std::unique_ptr<StoreBackend>* out, std::string* error) {
  std::string conninfo;
  if (StoreResult r = ReadCredentials(credentials, &conninfo, error); r != StoreResult::kOk) return r;
  // A connection taken from the pool skips the schema check below; only a newly made one runs it.
  PGconn* c = TakeIdle(conninfo);
  bool fresh = c == nullptr;
  if (fresh) {
    c = Connect(conninfo, busy_ms);
    if (!c || PQstatus(c) != CONNECTION_OK) {
      if (error) *error = std::string("token database: ") + (c ? PQerrorMessage(c) : "out of memory");
      if (c) Finish(c);
      // The connection string is wiped on every path once it is no longer needed.
      Wipe(conninfo);
      return StoreResult::kIoError;
    }
  }
  // The store keeps its own copy of the string, for the pool key; the local copy is wiped right
  // after.
  auto store = std::make_unique<PostgresStore>(conninfo, c);
  Wipe(conninfo);
  if (fresh) {
    if (StoreResult r = PrepareSchema(*store, create, error); r != StoreResult::kOk) return r;
  }
  *out = std::move(store);
  return StoreResult::kOk;
}

}  // namespace kel
