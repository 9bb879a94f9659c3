// The SQLite back end of the token store: <dir>/tokens.db in WAL mode.
//
// Connections are kept per process and database file (one per concurrent
// caller); a reader never waits for a writer, and writers hold the database's
// write lock only for the few statements of one short transaction, waiting
// for it at most the busy bound.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "authclient/store_backend.h"
#include "authclient/store_schema.h"
#include "authclient/textstore.h"
#include "platform/paths/paths.h"

namespace kel {
namespace {

// Made once by CreateSchema. users holds one row per token with a unique name, plus an index for
// lookups without case. regulation holds one failure counter per user_name and address, where an
// empty user_name is the address's own counter. Its index on first serves the cleanup in Count.
const char kCreateSchema[] =
    "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS settings(id INTEGER PRIMARY KEY CHECK (id = 1), next_after INTEGER NOT NULL,"
    " disable_after INTEGER NOT NULL, win INTEGER NOT NULL, far_window INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, kind INTEGER NOT NULL,"
    " seed BLOB NOT NULL, step INTEGER NOT NULL, digits INTEGER NOT NULL, pin_hash TEXT NOT NULL,"
    " min_pin INTEGER NOT NULL, max_pin INTEGER NOT NULL, pin_mode INTEGER NOT NULL, alnum INTEGER NOT NULL,"
    " shell TEXT NOT NULL, new_pin INTEGER NOT NULL, next_code INTEGER NOT NULL, disabled INTEGER NOT NULL,"
    " fails INTEGER NOT NULL, last_counter INTEGER NOT NULL, drift INTEGER NOT NULL, grace INTEGER NOT NULL,"
    " disabled_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS users_name_nocase ON users(name COLLATE NOCASE);"
    "CREATE TABLE IF NOT EXISTS regulation(user_name TEXT NOT NULL, address TEXT NOT NULL,"
    " count INTEGER NOT NULL, first INTEGER NOT NULL, banned_until INTEGER NOT NULL,"
    " PRIMARY KEY (user_name, address));"
    "CREATE INDEX IF NOT EXISTS regulation_first ON regulation(first);";

// ---- connections ----------------------------------------------------------

struct Connection {
  sqlite3* db = nullptr;
  // dev and ino identify the file this connection opened; TakeIdle compares them to detect a
  // replaced file.
  dev_t dev = 0;
  ino_t ino = 0;
  // Set again on every open by SetBusyBound and read by BusyWait.
  int busy_ms = 0;  // how long a statement waits for another writer
  // True only for connections opened in WAL mode. Txn::Commit and CreateSchema call SyncLog only
  // when it is set.
  bool wal = false;  // commits are made durable by SyncLog
  // The keys are pointers, so a hit needs the same literal array. Equal SQL text in two different
  // arrays gets two prepared statements.
  std::map<const char*, sqlite3_stmt*> statements;  // keyed by the SQL literal
  // Statements are finalized before sqlite3_close_v2, which would otherwise keep the database open
  // until they were.
  ~Connection() {
    for (auto& [sql, st] : statements) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }
};

// Process-wide idle connections per database path, at most 16 per path (GiveBack enforces this).
struct Pool {
  std::mutex mutex;
  // The process that filled idle. A different getpid() means this code is running in a forked
  // child.
  pid_t pid = 0;
  std::map<std::string, std::vector<Connection*>> idle;
  // A parent's connections, kept (neither used nor closed) in a forked child.
  std::vector<Connection*> inherited;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // lives until the process ends
  return *pool;
}

// An idle connection to the file with this identity, or null. A connection
// made before a fork is never used (nor closed) by the child.
Connection* TakeIdle(const std::string& path, const struct stat& st) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lock(p.mutex);
  // The first use after a fork moves every idle connection to inherited, so the child opens its
  // own connections and never touches the parent's.
  if (p.pid != ::getpid()) {
    for (auto& [name, list] : p.idle) p.inherited.insert(p.inherited.end(), list.begin(), list.end());
    p.idle.clear();
    p.pid = ::getpid();
  }
  auto& list = p.idle[path];
  while (!list.empty()) {
    Connection* c = list.back();
    list.pop_back();
    // A connection to a file that has since been replaced is closed, and the next one is tried, so
    // the pool never serves the old file.
    if (c->dev == st.st_dev && c->ino == st.st_ino) return c;
    delete c;  // the file was replaced
  }
  return nullptr;
}

// Called from ~SqliteStore. A connection beyond the 16th for a path is closed.
void GiveBack(const std::string& path, Connection* c) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> lock(p.mutex);
  // In a forked child whose pool has not yet been reset, the connection is neither pooled nor
  // closed.
  if (p.pid != ::getpid()) return;
  auto& list = p.idle[path];
  if (list.size() < 16) list.push_back(c);
  else delete c;
}

// Waits for another connection's write: briefly at first (a check's write
// takes well under a millisecond), then a millisecond at a time, up to the
// connection's bound. SQLite's own timed handler sleeps 1, 2, 5, 10... ms,
// far longer than the write it waits for.
int BusyWait(void* arg, int count) {
  // The start time is kept per thread. SQLite passes count 0 on the first call of each wait, which
  // resets it.
  thread_local std::chrono::steady_clock::time_point started;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) started = now;
  const int bound_ms = static_cast<const Connection*>(arg)->busy_ms;
  // With busy_ms 100, the first 200 retries sleep 50 µs each (about 10 ms) and later ones 1 ms,
  // until 100 ms have passed. Returning 0 makes SQLite give up with SQLITE_BUSY.
  if (now - started >= std::chrono::milliseconds(bound_ms)) return 0;
  std::this_thread::sleep_for(count < 200 ? std::chrono::microseconds(50) : std::chrono::microseconds(1000));
  return 1;
}

void SetBusyBound(Connection& c, int busy_ms) {
  c.busy_ms = busy_ms;
  // The handler gets the Connection's address, so the Connection must not move while its db is
  // open, which holds for these heap objects.
  sqlite3_busy_handler(c.db, BusyWait, &c);
}

StoreResult FromCode(int rc, sqlite3* db, std::string* error) {
  // The message is filled in for any code. With no db, as after a failed sync, SQLite's generic
  // text for rc is used.
  if (error) *error = std::string("token database: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  // Only the primary code counts, so an extended BUSY or CORRUPT variant maps like its base.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreResult::kBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
      return StoreResult::kCorrupt;
    default:
      return StoreResult::kIoError;
  }
}

// A cached statement, reset and unbound when it goes out of scope.
class Stmt {
 public:
  // Prepared once per connection and SQL literal, then reused. A failed prepare leaves ok() false
  // and its code in rc().
  Stmt(Connection& c, const char* sql) : c_(c) {
    auto it = c.statements.find(sql);
    if (it != c.statements.end()) {
      st_ = it->second;
      return;
    }
    rc_ = sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
    if (rc_ == SQLITE_OK) c.statements[sql] = st_;
    else st_ = nullptr;
  }
  // Resetting and clearing bindings hand the cached statement back clean and end any read it still
  // held open.
  ~Stmt() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  bool ok() const { return st_ != nullptr; }
  int rc() const { return rc_; }
  sqlite3_stmt* get() { return st_; }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed data need only live through the
  // bind call.
  void Text(int i, std::string_view v) { sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void Blob(int i, std::string_view v) { sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void Int(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return rc_ = sqlite3_step(st_); }
  int64_t ColInt(int i) { return sqlite3_column_int64(st_, i); }
  // Reads through the blob accessor, so text with embedded zero bytes comes back whole. A NULL
  // column gives an empty string.
  std::string ColText(int i) {
    const void* p = sqlite3_column_blob(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  Connection& c_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

int Exec(Connection& c, const char* sql) { return sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr); }

// Set only by FailLogFlushesForTest; it makes every SyncLog fail.
std::atomic<bool> g_fail_flushes{false};

// Makes the commits written so far durable before their result is answered:
// one fdatasync of the write-ahead log, after the write lock is released, so
// another process's commit goes on meanwhile (and a sync covers every commit
// before it). What the log holds after a crash is a prefix of the commits
// (SQLite checks its frames' chained checksums), and any answer given was
// given after its commit and every earlier one reached the disk.
int SyncLog(Connection& c) {
  if (g_fail_flushes.load()) return SQLITE_IOERR;
  sqlite3_file* log = nullptr;
  // The journal pointer yields the open WAL file, on which xSync is called directly.
  int rc = sqlite3_file_control(c.db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc != SQLITE_OK) return rc;
  // A log that is not open counts as an I/O error, so a commit is never answered as durable
  // without a sync.
  if (!log || !log->pMethods) return SQLITE_IOERR;
  return log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
}

// ---- rows ------------------------------------------------------------------

UserRecord ReadRow(Stmt& s, int from) {
  // Columns are read in KEL_USER_COLUMNS order from `from` on. Kind 1 is a PIN-pad token; any
  // other value reads as standard.
  UserRecord u;
  u.name = s.ColText(from + 0);
  u.kind = s.ColInt(from + 1) == 1 ? TokenKind::kPinPad : TokenKind::kStandard;
  u.seed = s.ColText(from + 2);
  u.step = static_cast<unsigned>(s.ColInt(from + 3));
  u.digits = static_cast<unsigned>(s.ColInt(from + 4));
  u.pin_hash = s.ColText(from + 5);
  u.rules.min_len = static_cast<int>(s.ColInt(from + 6));
  u.rules.max_len = static_cast<int>(s.ColInt(from + 7));
  u.rules.mode = static_cast<int>(s.ColInt(from + 8));
  u.rules.alphanumeric = s.ColInt(from + 9) != 0;
  u.shell = s.ColText(from + 10);
  u.new_pin = s.ColInt(from + 11) != 0;
  u.next_code = s.ColInt(from + 12) != 0;
  u.disabled = s.ColInt(from + 13) != 0;
  u.fails = static_cast<int>(s.ColInt(from + 14));
  u.last = s.ColInt(from + 15);
  u.drift = s.ColInt(from + 16);
  u.grace = s.ColInt(from + 17);
  u.disabled_at = s.ColInt(from + 18);
  return u;
}

// Parameter i carries the value of ReadRow's column i-1, matching kInsertUser and kUpdateUser,
// where ?1 is the name.
void BindRow(Stmt& s, const UserRecord& u) {
  s.Text(1, u.name);
  s.Int(2, u.kind == TokenKind::kPinPad ? 1 : 0);
  s.Blob(3, u.seed);
  s.Int(4, u.step);
  s.Int(5, u.digits);
  s.Text(6, u.pin_hash);
  s.Int(7, u.rules.min_len);
  s.Int(8, u.rules.max_len);
  s.Int(9, u.rules.mode);
  s.Int(10, u.rules.alphanumeric);
  s.Text(11, u.shell);
  s.Int(12, u.new_pin);
  s.Int(13, u.next_code);
  s.Int(14, u.disabled);
  s.Int(15, u.fails);
  s.Int(16, u.last);
  s.Int(17, u.drift);
  s.Int(18, u.grace);
  s.Int(19, u.disabled_at);
}

const char kSelectUserExact[] = "SELECT " KEL_USER_COLUMNS " FROM users WHERE name = ?1";
// Several names can match without case. The lowest id wins, so the answer is stable between calls.
const char kSelectUserNoCase[] =
    "SELECT " KEL_USER_COLUMNS " FROM users WHERE name = ?1 COLLATE NOCASE ORDER BY id LIMIT 1";
const char kSelectAll[] = "SELECT " KEL_USER_COLUMNS " FROM users ORDER BY id";
const char kSelectSettings[] = "SELECT next_after, disable_after, win, far_window FROM settings WHERE id = 1";
const char kInsertUser[] =
    "INSERT INTO users(" KEL_USER_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14,"
    " ?15, ?16, ?17, ?18, ?19)";
const char kUpdateUser[] =
    "UPDATE users SET kind = ?2, seed = ?3, step = ?4, digits = ?5, pin_hash = ?6, min_pin = ?7, max_pin = ?8,"
    " pin_mode = ?9, alnum = ?10, shell = ?11, new_pin = ?12, next_code = ?13, disabled = ?14, fails = ?15,"
    " last_counter = ?16, drift = ?17, grace = ?18, disabled_at = ?19 WHERE name = ?1";
const char kDeleteUser[] = "DELETE FROM users WHERE name = ?1";
// An upsert on the single row with id 1, so one statement both makes and updates the settings.
const char kUpdateSettings[] =
    "INSERT INTO settings(id, next_after, disable_after, win, far_window) VALUES (1, ?1, ?2, ?3, ?4)"
    " ON CONFLICT(id) DO UPDATE SET next_after = ?1, disable_after = ?2, win = ?3, far_window = ?4";

// ---- the back end ----------------------------------------------------------

class SqliteStore final : public StoreBackend {
 public:
  // The store owns c alone and returns it to the pool when destroyed.
  SqliteStore(std::string path, Connection* c) : path_(std::move(path)), c_(c) {}
  ~SqliteStore() override {
    if (c_) GiveBack(path_, c_);
  }

  // A read transaction gives LoadAll one consistent snapshot. It is never committed, so the
  // destructor rolls it back.
  StoreResult ReadAll(Store* out, std::string* error) override {
    Txn t(*c_, false);
    if (t.rc != SQLITE_OK) return FromCode(t.rc, c_->db, error);
    Store s;
    if (StoreResult r = LoadAll(&s, error); r != StoreResult::kOk) return r;
    *out = std::move(s);
    return StoreResult::kOk;
  }

  // Loads the store, lets `change` edit a copy, and writes only the difference, all in one write
  // transaction. The order is deletions, then insertions, then updates, then settings. A false
  // from `change` or any failure leaves the transaction to roll back.
  StoreResult UpdateAll(const std::function<bool(Store&)>& change, std::string* error) override {
    Txn t(*c_, true);
    if (t.rc != SQLITE_OK) return FromCode(t.rc, c_->db, error);
    Store before;
    if (StoreResult r = LoadAll(&before, error); r != StoreResult::kOk) return r;
    Store after = before;
    // A declined change rolls back without a commit and still reports kOk.
    if (!change(after)) return StoreResult::kOk;
    StoreDiff diff;
    if (!DiffStores(before, after, &diff, error)) return StoreResult::kCorrupt;
    for (const auto& name : diff.removed) {
      Stmt s(*c_, kDeleteUser);
      if (!s.ok()) return FromCode(s.rc(), c_->db, error);
      s.Text(1, name);
      if (s.Step() != SQLITE_DONE) return FromCode(s.rc(), c_->db, error);
    }
    for (const auto* u : diff.added)
      if (StoreResult r = WriteUser(*u, true, error); r != StoreResult::kOk) return r;
    for (const auto* u : diff.changed)
      if (StoreResult r = WriteUser(*u, false, error); r != StoreResult::kOk) return r;
    if (diff.settings)
      if (StoreResult r = WriteSettings(after.settings, error); r != StoreResult::kOk) return r;
    return t.Commit(error);
  }

  StoreResult ReadUser(std::string_view name, UserRecord* user, StoreSettings* settings,
                       std::string* error) override {
    Txn t(*c_, false);
    if (t.rc != SQLITE_OK) return FromCode(t.rc, c_->db, error);
    if (StoreResult r = LoadSettings(settings, error); r != StoreResult::kOk) return r;
    // LookUpUser chooses between the exact and the case-free query; this lambda runs whichever it
    // asks for.
    return LookUpUser(name, [&](std::string_view n, bool without_case) {
      return LoadUser(without_case ? kSelectUserNoCase : kSelectUserExact, n, user, error);
    });
  }

  // The user's change and an optional regulation failure are written in one write transaction, so
  // both land in one commit and one sync.
  StoreResult UpdateUser(const std::string& name, const UserChange& change, const FailureCount* count,
                         std::string* error) override {
    Txn t(*c_, true);
    if (t.rc != SQLITE_OK) return FromCode(t.rc, c_->db, error);
    StoreSettings settings;
    if (StoreResult r = LoadSettings(&settings, error); r != StoreResult::kOk) return r;
    UserRecord u;
    if (StoreResult r = LoadUser(kSelectUserExact, name, &u, error); r != StoreResult::kOk) return r;
    bool write = false;
    if (StoreResult r = ChangeUser(u, settings, change, &write, error); r != StoreResult::kOk) return r;
    // *count->when is read after ChangeUser, so the change itself can decide whether a failure is
    // counted.
    const bool counted = count && count->when && *count->when;
    // When there is nothing to write, the transaction rolls back without a commit, so no sync is
    // paid.
    if (!write && !counted) return StoreResult::kOk;
    if (write)
      if (StoreResult r = WriteUser(u, false, error); r != StoreResult::kOk) return r;
    if (counted)
      if (StoreResult r = Count(count->user, count->address, count->now, count->limits, count->bans, error);
          r != StoreResult::kOk)
        return r;
    return t.Commit(error);
  }

  StoreResult AddUsers(const std::vector<UserRecord>& users, std::string* exists, std::string* error) override {
    Txn t(*c_, true);
    if (t.rc != SQLITE_OK) return FromCode(t.rc, c_->db, error);
    for (const auto& u : users) {
      Stmt s(*c_, kInsertUser);
      if (!s.ok()) return FromCode(s.rc(), c_->db, error);
      BindRow(s, u);
      // A constraint failure is taken to be a duplicate name. The name goes to *exists, which must
      // not be null, and the whole batch rolls back.
      if (s.Step() == SQLITE_CONSTRAINT) {
        *exists = u.name;
        if (error) *error = "user \"" + u.name + "\" exists";
        return StoreResult::kCorrupt;
      }
      if (s.rc() != SQLITE_DONE) return FromCode(s.rc(), c_->db, error);
    }
    return t.Commit(error);
  }

  StoreResult Banned(const std::string& user, const std::string& address, int64_t now, bool* banned,
                     std::string* error) override {
    // Runs as a single statement outside a transaction. A ban on this user at this address, or on
    // the address as a whole (empty user_name), counts. A ban has ended once banned_until is not
    // after now.
    Stmt s(*c_,
           "SELECT 1 FROM regulation WHERE address = ?1 AND (user_name = ?2 OR user_name = '')"
           " AND banned_until > ?3 LIMIT 1");
    if (!s.ok()) return FromCode(s.rc(), c_->db, error);
    s.Text(1, address);
    s.Text(2, user);
    s.Int(3, now);
    int rc = s.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return FromCode(rc, c_->db, error);
    *banned = rc == SQLITE_ROW;
    return StoreResult::kOk;
  }

  // Counts one failure in its own write transaction, for callers that have no user change to write
  // with it.
  StoreResult Failed(const std::string& user, const std::string& address, int64_t now,
                     const RegulationLimits& limits, std::vector<RegulationRow>* bans, std::string* error) override {
    Txn t(*c_, true);
    if (t.rc != SQLITE_OK) return FromCode(t.rc, c_->db, error);
    if (StoreResult r = Count(user, address, now, limits, bans, error); r != StoreResult::kOk) return r;
    return t.Commit(error);
  }

  StoreResult Passed(const std::string& user, const std::string& address, std::string* error) override {
    // Only an unbanned counter (banned_until 0) of this user at this address is deleted; the
    // address-wide row stays.
    Stmt s(*c_, "DELETE FROM regulation WHERE user_name = ?1 AND address = ?2 AND banned_until = 0");
    if (!s.ok()) return FromCode(s.rc(), c_->db, error);
    s.Text(1, user);
    s.Text(2, address);
    if (s.Step() != SQLITE_DONE) return FromCode(s.rc(), c_->db, error);
    // Runs in autocommit, so the log is synced here, and only when a row was actually deleted.
    if (sqlite3_changes(c_->db) > 0)
      if (int rc = SyncLog(*c_); rc != SQLITE_OK) return FromCode(rc, nullptr, error);
    return StoreResult::kOk;
  }

  // A write that changes nothing still takes the write lock, commits and syncs the log, so it
  // costs what a real commit costs.
  StoreResult Touch(std::string* error) override {
    Txn t(*c_, true);
    if (t.rc != SQLITE_OK) return FromCode(t.rc, c_->db, error);
    Stmt s(*c_, "UPDATE settings SET next_after = next_after WHERE id = 1");
    if (!s.ok()) return FromCode(s.rc(), c_->db, error);
    if (s.Step() != SQLITE_DONE) return FromCode(s.rc(), c_->db, error);
    return t.Commit(error);
  }

  // Rows with the latest ban end come first and never-banned rows come last. Within the same
  // banned_until, rows are sorted by address and then user.
  StoreResult ListRegulation(int64_t now, std::vector<RegulationRow>* rows, std::string* error) override {
    Txn t(*c_, false);
    if (t.rc != SQLITE_OK) return FromCode(t.rc, c_->db, error);
    Stmt s(*c_,
           "SELECT user_name, address, count, first, banned_until FROM regulation"
           " ORDER BY banned_until DESC, address, user_name");
    if (!s.ok()) return FromCode(s.rc(), c_->db, error);
    while (s.Step() == SQLITE_ROW)
      rows->push_back({s.ColText(0), s.ColText(1), static_cast<int>(s.ColInt(2)), s.ColInt(3), s.ColInt(4)});
    if (s.rc() != SQLITE_DONE) return FromCode(s.rc(), c_->db, error);
    // Committing a read transaction only ends it; nothing is synced because write is false.
    return t.Commit(error);
  }

  StoreResult Unban(const std::string& what, int64_t now, std::vector<RegulationRow>* lifted,
                    std::string* error) override {
    Txn t(*c_, true);
    if (t.rc != SQLITE_OK) return FromCode(t.rc, c_->db, error);
    // `what` matches either a user name without case (never the empty address-wide name) or an
    // address exactly. Every match is deleted, but only rows still banned at now are reported as
    // lifted.
    Stmt s(*c_,
           "DELETE FROM regulation WHERE (user_name = ?1 COLLATE NOCASE AND ?1 <> '') OR address = ?1"
           " RETURNING user_name, address, count, first, banned_until");
    if (!s.ok()) return FromCode(s.rc(), c_->db, error);
    s.Text(1, what);
    while (s.Step() == SQLITE_ROW) {
      RegulationRow row{s.ColText(0), s.ColText(1), static_cast<int>(s.ColInt(2)), s.ColInt(3), s.ColInt(4)};
      if (row.banned_until > now) lifted->push_back(row);
    }
    if (s.rc() != SQLITE_DONE) return FromCode(s.rc(), c_->db, error);
    return t.Commit(error);
  }

 private:
  // A transaction, rolled back unless committed. A writing one takes the
  // write lock at once, so it never fails half-way on a busy database.
  struct Txn {
    // BEGIN IMMEDIATE takes the write lock up front, waiting at most the busy bound. rc keeps the
    // result, so a begin that failed is never rolled back.
    Txn(Connection& c, bool write) : c(c), write(write) { rc = Exec(c, write ? "BEGIN IMMEDIATE" : "BEGIN"); }
    ~Txn() {
      if (rc == SQLITE_OK && !done) Exec(c, "ROLLBACK");
    }
    StoreResult Commit(std::string* error) {
      int r = Exec(c, "COMMIT");
      if (r != SQLITE_OK) return FromCode(r, c.db, error);
      done = true;
      // done is set before the sync, so a failed sync does not roll back the commit. Its error is
      // still returned, so the caller does not answer as if the commit were durable.
      if (write && c.wal && (r = SyncLog(c)) != SQLITE_OK) return FromCode(r, nullptr, error);
      return StoreResult::kOk;
    }
    Connection& c;
    bool write;
    int rc;
    bool done = false;
  };

  // Counts one failure of `user` from `address` in the open transaction.
  StoreResult Count(const std::string& user, const std::string& address, int64_t now, const RegulationLimits& limits,
                    std::vector<RegulationRow>* bans, std::string* error) {
    // The empty name keys the address-wide counter.
    const std::string every;  // the address's own row
    // Each failure bumps two rows: the user's counter at this address, checked against user_max,
    // and the address's own, checked against address_max.
    const std::pair<const std::string*, int> rows[] = {{&user, limits.user_max}, {&every, limits.address_max}};
    for (const auto& [who_p, max] : rows) {
      const std::string& who = *who_p;
      // A new period starts when the last one is over and no ban is in force.
      Stmt s(*c_,
             "INSERT INTO regulation(user_name, address, count, first, banned_until) VALUES (?1, ?2, 1, ?3, 0)"
             " ON CONFLICT(user_name, address) DO UPDATE SET"
             " count = CASE WHEN first + ?4 <= ?3 AND banned_until <= ?3 THEN 1 ELSE count + 1 END,"
             " first = CASE WHEN first + ?4 <= ?3 AND banned_until <= ?3 THEN ?3 ELSE first END,"
             " banned_until = CASE WHEN banned_until <= ?3 THEN 0 ELSE banned_until END"
             " RETURNING count, first, banned_until");
      // Worked through with find_time 300. A row with first 1000, count 4 and no ban becomes count
      // 5 at now 1200. At now 1400 (1000 + 300 <= 1400, no ban) it restarts at count 1 with first
      // 1400. While a ban is in force, counts keep growing without a restart. A ban that has ended
      // is reset to 0.
      if (!s.ok()) return FromCode(s.rc(), c_->db, error);
      s.Text(1, who);
      s.Text(2, address);
      s.Int(3, now);
      s.Int(4, limits.find_time);
      if (s.Step() != SQLITE_ROW) return FromCode(s.rc(), c_->db, error);
      RegulationRow row{who, address, static_cast<int>(s.ColInt(0)), s.ColInt(1), s.ColInt(2)};
      // The RETURNING statement is stepped to its end so the upsert finishes before the next
      // statement on this connection.
      while (s.Step() == SQLITE_ROW) {
      }
      // A ban is set only when none is in force and the count reaches max; a max of 0 never bans.
      // With user_max 5 and ban_time 900, the fifth failure at now 2000 bans until 2900 and is
      // appended to bans.
      if (max > 0 && row.banned_until == 0 && row.count >= max) {
        row.banned_until = now + limits.ban_time;
        Stmt b(*c_, "UPDATE regulation SET banned_until = ?3 WHERE user_name = ?1 AND address = ?2");
        if (!b.ok()) return FromCode(b.rc(), c_->db, error);
        b.Text(1, who);
        b.Text(2, address);
        b.Int(3, row.banned_until);
        if (b.Step() != SQLITE_DONE) return FromCode(b.rc(), c_->db, error);
        bans->push_back(row);
      }
    }
    // A few rows whose period and ban are over go on the way, so names an
    // attacker makes up do not pile up.
    Stmt gc(*c_,
            "DELETE FROM regulation WHERE rowid IN (SELECT rowid FROM regulation WHERE first <= ?1 - ?2"
            " AND banned_until <= ?1 ORDER BY first LIMIT 8)");
    // At most 8 finished rows go per failure, oldest first, so the cost of each call stays
    // bounded.
    if (!gc.ok()) return FromCode(gc.rc(), c_->db, error);
    gc.Int(1, now);
    gc.Int(2, limits.find_time);
    if (gc.Step() != SQLITE_DONE) return FromCode(gc.rc(), c_->db, error);
    return StoreResult::kOk;
  }

  // A missing settings row, or values ValidStoredSettings refuses, is reported as corrupt rather
  // than as an I/O error.
  StoreResult LoadSettings(StoreSettings* out, std::string* error) {
    Stmt s(*c_, kSelectSettings);
    if (!s.ok()) return FromCode(s.rc(), c_->db, error);
    int rc = s.Step();
    if (rc != SQLITE_ROW) {
      if (rc == SQLITE_DONE) {
        if (error) *error = "token database: no settings row";
        return StoreResult::kCorrupt;
      }
      return FromCode(rc, c_->db, error);
    }
    StoreSettings st;
    st.next_after = static_cast<int>(s.ColInt(0));
    st.disable_after = static_cast<int>(s.ColInt(1));
    st.window = static_cast<int>(s.ColInt(2));
    st.far_window = static_cast<int>(s.ColInt(3));
    if (!ValidStoredSettings(st)) {
      if (error) *error = "token database: invalid settings";
      return StoreResult::kCorrupt;
    }
    *out = st;
    return StoreResult::kOk;
  }

  // No row gives kMissing. A found row still passes through CheckedRow, which may refuse it.
  StoreResult LoadUser(const char* sql, std::string_view name, UserRecord* out, std::string* error) {
    Stmt s(*c_, sql);
    if (!s.ok()) return FromCode(s.rc(), c_->db, error);
    s.Text(1, name);
    int rc = s.Step();
    if (rc == SQLITE_DONE) return StoreResult::kMissing;
    if (rc != SQLITE_ROW) return FromCode(rc, c_->db, error);
    return CheckedRow(ReadRow(s, 0), out, error);
  }

  StoreResult LoadAll(Store* out, std::string* error) {
    if (StoreResult r = LoadSettings(&out->settings, error); r != StoreResult::kOk) return r;
    Stmt s(*c_, kSelectAll);
    if (!s.ok()) return FromCode(s.rc(), c_->db, error);
    // Each row is checked as it is read; the first refused row ends the load with its result.
    while (s.Step() == SQLITE_ROW)
      if (StoreResult r = CheckedRow(ReadRow(s, 0), &out->users.emplace_back(), error); r != StoreResult::kOk)
        return r;
    if (s.rc() != SQLITE_DONE) return FromCode(s.rc(), c_->db, error);
    return StoreResult::kOk;
  }

  // Inserts or updates one row from BindRow's parameters; the update matches on the exact name in
  // ?1.
  StoreResult WriteUser(const UserRecord& u, bool insert, std::string* error) {
    Stmt s(*c_, insert ? kInsertUser : kUpdateUser);
    if (!s.ok()) return FromCode(s.rc(), c_->db, error);
    BindRow(s, u);
    if (s.Step() != SQLITE_DONE) return FromCode(s.rc(), c_->db, error);
    return StoreResult::kOk;
  }

  // Same upsert as CreateSchema uses, inside the caller's transaction.
  StoreResult WriteSettings(const StoreSettings& st, std::string* error) {
    Stmt s(*c_, kUpdateSettings);
    if (!s.ok()) return FromCode(s.rc(), c_->db, error);
    s.Int(1, st.next_after);
    s.Int(2, st.disable_after);
    s.Int(3, st.window);
    s.Int(4, st.far_window);
    if (s.Step() != SQLITE_DONE) return FromCode(s.rc(), c_->db, error);
    return StoreResult::kOk;
  }

  std::string path_;
  Connection* c_;
};

// The schema version, 0 when the file holds no schema yet.
StoreResult SchemaVersion(Connection& c, int* version, std::string* error) {
  // A file that was made but never given a schema has no schema_version table, which reads as
  // version 0.
  Stmt t(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
  if (!t.ok()) return FromCode(t.rc(), c.db, error);
  if (t.Step() != SQLITE_ROW) return FromCode(t.rc(), c.db, error);
  if (t.ColInt(0) == 0) {
    *version = 0;
    return StoreResult::kOk;
  }
  Stmt s(c, "SELECT max(version) FROM schema_version");
  if (!s.ok()) return FromCode(s.rc(), c.db, error);
  if (s.Step() != SQLITE_ROW) return FromCode(s.rc(), c.db, error);
  *version = static_cast<int>(s.ColInt(0));
  return StoreResult::kOk;
}

StoreResult CreateSchema(Connection& c, const StoreSettings& settings, std::string* error) {
  // The version is read again under the write lock, so when two processes create at once, only the
  // first makes the schema and the second finds it.
  int rc = Exec(c, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return FromCode(rc, c.db, error);
  int version = 0;
  StoreResult r = SchemaVersion(c, &version, error);
  if (r == StoreResult::kOk && version == 0) {
    rc = Exec(c, kCreateSchema);
    if (rc == SQLITE_OK) {
      Stmt v(c, "INSERT INTO schema_version(version) VALUES (?1)");
      v.Int(1, kSchemaVersion);
      rc = v.ok() ? v.Step() : v.rc();
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK) {
      Stmt s(c, kUpdateSettings);
      s.Int(1, settings.next_after);
      s.Int(2, settings.disable_after);
      s.Int(3, settings.window);
      s.Int(4, settings.far_window);
      rc = s.ok() ? s.Step() : s.rc();
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) r = FromCode(rc, c.db, error);
  }
  // Any failure rolls back both the tables and the version row, leaving the file at version 0.
  if (r != StoreResult::kOk) {
    Exec(c, "ROLLBACK");
    return r;
  }
  rc = Exec(c, "COMMIT");
  if (rc != SQLITE_OK) return FromCode(rc, c.db, error);
  // Not synced on a connection without WAL, where synchronous FULL already made the commit
  // durable.
  if (c.wal && (rc = SyncLog(c)) != SQLITE_OK) return FromCode(rc, nullptr, error);
  return StoreResult::kOk;
}

bool MakeFile(const std::string& path, std::string* error);

// Opens the file (never through a link) and checks or makes its schema. The
// write-ahead log and its index are made first as plain files (a link a
// group member put in their place is replaced) and kept when the last
// connection closes, so SQLite never makes them through a link either. A
// side file already there as a plain file is left unopened: closing a
// descriptor of it would drop every lock this process's other connections
// hold on it, and another process would then empty the index under them.
StoreResult Connect(const std::string& path, const struct stat& st, bool create, int busy_ms, bool wal,
                    Connection** out, std::string* error) {
  // Before SQLite opens them, each WAL side file that is missing or not a plain file is made by
  // MakeFile. The header comment gives the reasons.
  if (wal)
    for (const char* suffix : {"-wal", "-shm"}) {
      struct stat side {};
      if (::lstat((path + suffix).c_str(), &side) == 0 && S_ISREG(side.st_mode)) continue;
      if (!MakeFile(path + suffix, error)) return StoreResult::kIoError;
    }
  auto c = std::make_unique<Connection>();
  c->dev = st.st_dev;
  c->ino = st.st_ino;
  int rc = sqlite3_open_v2(path.c_str(), &c->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return FromCode(rc, c->db, error);
  // Primary codes only, so checks like == SQLITE_CONSTRAINT in AddUsers match.
  sqlite3_extended_result_codes(c->db, 0);
  SetBusyBound(*c, busy_ms);
  if (wal) {
    int persist = 1;
    // PERSIST_WAL keeps the log when the last connection closes, so SQLite never removes and
    // remakes it itself.
    sqlite3_file_control(c->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    rc = Exec(*c, "PRAGMA journal_mode = WAL");
  } else {
    // A file built whole and thrown away on failure: no journal file.
    rc = Exec(*c, "PRAGMA journal_mode = MEMORY");
  }
  // On every failure path, the unique_ptr closes the half-opened connection.
  if (rc != SQLITE_OK) return FromCode(rc, c->db, error);
  // Every commit reaches the disk before its result is answered: a lost
  // replay guard would let a used tokencode in again. With a write-ahead log
  // the commit's own sync is left out (NORMAL) and SyncLog does it outside
  // the write lock, which SQLite would otherwise hold for the whole flush.
  c->wal = wal;
  rc = Exec(*c, wal ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL");
  if (rc != SQLITE_OK) return FromCode(rc, c->db, error);
  int version = 0;
  if (StoreResult r = SchemaVersion(*c, &version, error); r != StoreResult::kOk) return r;
  // Only a creating open makes the schema, with default settings. A non-creating open of an empty
  // file reports kMissing.
  if (version == 0 && create) {
    if (StoreResult r = CreateSchema(*c, StoreSettings{}, error); r != StoreResult::kOk) return r;
    version = kSchemaVersion;
  }
  if (version == 0) {
    if (error) *error = path + ": no token store yet";
    return StoreResult::kMissing;
  }
  // Any other version, older or newer, is refused as corrupt.
  if (version != kSchemaVersion) {
    if (error)
      *error = path + ": schema version " + std::to_string(version) + ", this program knows version " +
               std::to_string(kSchemaVersion);
    return StoreResult::kCorrupt;
  }
  *out = c.release();
  return StoreResult::kOk;
}

// Makes the database file with the store's mode (and the directory's group,
// which the set-group-ID directory gives it).
bool MakeFile(const std::string& path, std::string* error) {
  int fd = qv::paths::OpenPlainFile(path, O_RDWR | O_CREAT, kStoreFileMode);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The mode is set again only when this process owns the file, since only the owner may change
  // it. A file owned by someone else keeps its mode.
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, kStoreFileMode);
  ::close(fd);
  return true;
}

}  // namespace

void FailLogFlushesForTest(bool fail) { g_fail_flushes.store(fail); }

StoreResult OpenSqliteStore(const std::string& dir, bool create, int busy_ms, std::unique_ptr<StoreBackend>* out,
                            std::string* error) {
  const std::string path = DatabasePath(dir);
  struct stat st {};
  // lstat, not stat, so a link in place of the database is caught by the plain-file check below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      if (error) *error = path + ": " + std::strerror(errno);
      return StoreResult::kIoError;
    }
    struct stat old {};
    // With no database but an earlier text store present, the caller is told to migrate instead of
    // a new empty database being made beside it.
    if (::lstat(TextStorePath(dir).c_str(), &old) == 0) {
      if (error) *error = TextStorePath(dir) + " is a token store of an earlier version; run \"keladmin migrate\"";
      return StoreResult::kOldTextStore;
    }
    if (!create) return StoreResult::kMissing;
    if (!MakeStoreDir(dir)) {
      if (error) *error = dir + ": " + std::strerror(errno);
      return StoreResult::kIoError;
    }
    if (!MakeFile(path, error)) return StoreResult::kIoError;
    // The new file is looked up again so that TakeIdle and Connect get its actual identity.
    if (::lstat(path.c_str(), &st) != 0) {
      if (error) *error = path + ": " + std::strerror(errno);
      return StoreResult::kIoError;
    }
  }
  // Refuses links and other non-plain files before any connection is taken or made.
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = path + ": not a plain file";
    return StoreResult::kIoError;
  }
  Connection* c = TakeIdle(path, st);
  if (!c) {
    if (StoreResult r = Connect(path, st, create, busy_ms, true, &c, error); r != StoreResult::kOk) return r;
  } else {
    // A pooled connection takes this caller's busy bound, since callers may ask for different
    // bounds.
    SetBusyBound(*c, busy_ms);
  }
  *out = std::make_unique<SqliteStore>(path, c);
  return StoreResult::kOk;
}

// Builds a standalone database from a whole Store in one transaction, using a memory journal and
// synchronous FULL. The connection is never pooled and is closed on return.
StoreResult WriteSqliteStoreFile(const std::string& path, const Store& store, std::string* error) {
  if (!MakeFile(path, error)) return StoreResult::kIoError;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return StoreResult::kIoError;
  Connection* raw = nullptr;
  // The finished file stands alone, without a WAL beside it.
  if (StoreResult r = Connect(path, st, true, 5000, false, &raw, error); r != StoreResult::kOk) return r;
  std::unique_ptr<Connection> c(raw);
  int rc = Exec(*c, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return FromCode(rc, c->db, error);
  {
    Stmt set(*c, kUpdateSettings);
    set.Int(1, store.settings.next_after);
    set.Int(2, store.settings.disable_after);
    set.Int(3, store.settings.window);
    set.Int(4, store.settings.far_window);
    if (set.Step() != SQLITE_DONE) {
      Exec(*c, "ROLLBACK");
      return FromCode(set.rc(), c->db, error);
    }
  }
  for (const auto& u : store.users) {
    Stmt s(*c, kInsertUser);
    BindRow(s, u);
    // ValidStoredUser runs before each insert, and the insert runs only if it passes. A refused
    // user or failed insert rolls back every row.
    if (!ValidStoredUser(u) || s.Step() != SQLITE_DONE) {
      std::string why = sqlite3_errmsg(c->db);
      Exec(*c, "ROLLBACK");
      if (error) *error = "user \"" + u.name + "\": " + why;
      return StoreResult::kCorrupt;
    }
  }
  // No SyncLog here: without a WAL, synchronous FULL makes the commit durable itself.
  rc = Exec(*c, "COMMIT");
  if (rc != SQLITE_OK) return FromCode(rc, c->db, error);
  return StoreResult::kOk;
}

}  // namespace kel
