/*
 * Runs the keladmin command line against the token store. Run looks up the command named by the
 * first argument, Parse splits the rest into positional values and the options known to kOptions,
 * and the chosen member checks its input before reading or changing anything. Changes go through
 * Update, which hands a lambda to kel::UpdateStore, and reads go through Read; both report store
 * errors through StoreFailed. Fail writes "keladmin: " and the message to the error stream and
 * returns false, so checks end in return Fail(...). Seeds, PINs, passwords and URIs handled here
 * are passed to kel::Wipe once used.
 */
#include "tools/keladmin/keladmin.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <map>
#include <unordered_set>
#include <ostream>
#include <sstream>

#include "authclient/clock.h"
#include "authclient/config_record.h"
#include "authclient/config_record_build.h"
#include "authclient/judge.h"
#include "authclient/migrate.h"
#include "authclient/otp.h"
#include "authclient/pinhash.h"
#include "authclient/record.h"
#include "authclient/radius_config.h"
#include "authclient/regulation.h"
#include "authclient/storefile.h"
#include "authclient/textcodec.h"
#include "platform/paths/groups.h"
#include "platform/paths/paths.h"
#include "tokenpad/tokenfile.h"
#include "tools/keladmin/csvimport.h"
#include "tools/keladmin/qrcode.h"

// Declared so that posix_spawnp can give groupadd the current environment.
extern char** environ;

namespace keladmin {

// Printed as is for --help, -h or help. The option names and ranges it gives must be kept in step
// with kOptions and each command's checks.
const char kHelp[] = R"(NAME
    keladmin - administer the token store of the authentication client library

SYNOPSIS
    keladmin COMMAND [ARGUMENTS] [OPTIONS]
    keladmin --help

DESCRIPTION
    Users, their tokens, PINs and PIN rules live in the token store, an
    SQLite database <state dir>/tokens/tokens.db (by default
    /var/lib/tavrik/tokens/tokens.db; the root moves with TAVRIK_ROOT). The
    store directory has mode 2770 and the database mode 0660: root and the
    group "tavrik" of the services that judge passcodes (root's services and
    the web door's user webgated; never a person or a web server's workers)
    read and write it.
    Run as root, keladmin creates that group when it is absent (groupadd
    --system; not when TAVRIK_ROOT names a private root) and falls back to
    root's group when there is none; run as another user, the store gets
    that user's group.

    Every command checks all of its input before it changes anything; a
    rejected command leaves the store as it was.

    keladmin manages the embedded token server only. When the
    authentication client library is set to use RADIUS servers (the value
    "AuthBackend" = "radius" under "SOFTWARE\Tavrik\KELCLIENT"), users,
    tokens and PINs live on those servers and nothing done here changes who
    is let in; every command then says so on the standard error.

COMMANDS
    init
        Create an empty store.
    add USER [--shell TEXT] [RULES]
        Add a user without a token.
    delete USER
        Remove a user.
    assign USER [--kind standard|pinpad] [--digits 6|8] [--step 30|60] [--seed HEX]
           [--png FILE]
        Give the user a token (a new random 160-bit seed unless --seed) and
        put it in new-PIN mode; prints the seed in base32, then the token as
        a QR code and an otpauth URI for an authenticator application (as
        enroll does; --png also writes the code to FILE). A standard
        token's passcode is the PIN followed by the tokencode; a pinpad
        token's passcode is the tokencode with the PIN added digit by digit
        (a new pinpad token without a PIN takes zeros as its PIN).
    rules USER [RULES]
        Change the PIN rules.
    shell USER TEXT
        Set the shell text (at most 64 characters).
    new-pin USER
        Require a new PIN at the next log-in.
    set-pin USER
        Give the user's token the PIN read from the first line of standard
        input (it must fit the PIN rules) and end new-PIN mode: for tests and
        demos that need a known PIN.
    reset USER
        Enable a disabled token and clear its failure count and the
        next-tokencode requirement. A token that failed passcodes disabled
        is also enabled again by itself after "TokenReenableTime" seconds
        (DWORD under "SOFTWARE\Tavrik\KELCLIENT", default 3600; 0: only by
        this command).
    list [--offset N] [--limit N] [--match TEXT] [--state STATE]
        List the users and the state of their tokens, in the order they
        were added: --match keeps names that hold TEXT (without case),
        --state keeps ok, disabled, new-pin, next-code, no-pin or no-token
        users; --offset skips that many of those, --limit shows at most N.
    import FILE
        Add the users of a CSV file, one a line: name,seed_hex,digits,step
        with an optional fifth field ,pin (without it the user sets a PIN at
        the first log-in). Empty lines, lines starting with "#" and a first
        line starting with "name," are skipped. Every line is checked (and no
        name may exist already) before anything is written; then all are
        added in one transaction. Errors name the line.
    export [--with-seeds]
        As root only: print every user as name,seed_hex,digits,step; the
        seed column is empty unless --with-seeds (the output then holds
        every token's secret: keep it as safe as the store).
    enroll USER [--png FILE]
        As root only: print the user's token as a QR code for an
        authenticator application (light modules as blocks, for a dark
        terminal) and its otpauth URI; --png also writes the code to FILE
        (mode 0600).
    migrate
        Move the text store of an earlier version (<store dir>/store) into
        the database: every user and setting in one transaction, into a new
        file moved into place when complete; only then is the text file
        renamed to store.migrated. Until this runs, the services refuse to
        judge passcodes rather than start with an empty store.
    regulation list
        Show the failure counters and bans: "*" stands for every user of an
        address.
    regulation unban USER|ADDRESS
        Lift the bans of a user (from every address) or of an address, and
        clear their counters; each lifted ban is logged.
    code USER [--time SECONDS]
        Print the current tokencode of the user's token (for tests and demos).
    export USER [--file PATH] [--serial TEXT] [--name TEXT] [--password-stdin] [--numeric]
        Add the user's token to a software-token file (default: the file the
        software-token library reads for the calling user). With
        --password-stdin the first line of standard input is the token
        password and the seed is stored encrypted under it; --numeric asks
        for a password of digits.
    settings [--next-after N] [--disable-after N] [--window N] [--far-window N]
        Show or change the store settings: consecutive failures before the
        next tokencode is required (default 3) and before the token is
        disabled (default 10); the time steps accepted either side (default
        1) and the steps either side accepted with a next tokencode (default 10).
    authconf [--write]
        Print the authentication client's configuration record as the
        client's settings describe it, or with --write replace the record
        <etc dir>/authconf.rec with it (mode 0644: it holds no secret; written
        to a temporary file and renamed, so a failed write leaves the old
        record whole). With the embedded token server: service "embedded",
        protocol "local", the server localhost (127.0.0.1), bad tokencodes
        from --next-after and bad PINs from --disable-after. With RADIUS:
        service "radius", protocol "udp", the first server's port, the
        retries and time-out of radius.conf and every server with its IPv4
        address (never a shared secret). The test program passprobe shows
        the record and the control panel looks for it; run this again after
        changing the settings.

REGULATION
    Failed passcode checks are counted per user and client address (the
    address the door gives the library): RegulationUserMaximum failures of
    one user from one address within RegulationFindTime seconds ban that
    user from that address, RegulationAddressMaximum failures from one
    address ban the address, for RegulationBanTime seconds (DWORDs under
    "SOFTWARE\Tavrik\KELCLIENT"; defaults 5, 300, 30 and 900; a maximum
    of 0 never bans). A banned attempt is answered like a wrong passcode, it
    takes as long, and it counts toward neither the ban nor the token's
    failures; the same user from another address is not held up. Checks
    without an address are not regulated. Every ban and lift is an event.

DATABASE
    "TokenStore" (string under "SOFTWARE\Tavrik\KELCLIENT") chooses the
    database: "sqlite" (the default, the file above) or "postgresql", for
    several hosts on one store: then the file named by
    "TokenStoreCredentials" (default <etc dir>/tokenstore.conf, readable by
    its owner only) holds one libpq connection string, and every command
    here works on that database. "TokenStoreBusyTime" (DWORD, milliseconds,
    default 5000) bounds the wait for a locked database or row, after which
    a check answers ACM_INVALID_SERVER and an event is written.

RULES
    --min N --max N      PIN length, 1 to 15 (pinpad: at most the digits)
    --mode 0|1|2         0 server-generated PIN, 1 either, 2 user-chosen
    --alnum 0|1          letters allowed

ENVIRONMENT
    TAVRIK_ROOT           root of every path of the system
    TAVRIK_FAKE_TIME      clock for tests (seconds since 1970)
    TAVRIK_TOKENPAD_FILE  software-token file used by export

EXIT STATUS
    0 success, 1 rejected input or failure, 2 usage error.
)";

namespace {

// positional keeps non-option arguments in their given order. options maps each option given to
// its value, or to "1" for a flag.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

// Every option of every command, with true when the option takes the next argument as its value.
// The table is shared, so Parse accepts an option that a command ignores; only ExportCsv and
// Enroll reject options that are not theirs.
const std::map<std::string, bool> kOptions = {
    {"--shell", true},  {"--min", true},     {"--max", true},   {"--mode", true},          {"--alnum", true},
    {"--kind", true},   {"--digits", true},  {"--step", true},  {"--seed", true},          {"--time", true},
    {"--file", true},   {"--serial", true},  {"--name", true},  {"--password-stdin", false}, {"--numeric", false},
    {"--next-after", true}, {"--disable-after", true}, {"--window", true}, {"--far-window", true},
    {"--write", false},
    {"--with-seeds", false}, {"--offset", true}, {"--limit", true}, {"--match", true}, {"--state", true},
    {"--png", true},
};

// Only the user name is percent-encoded. For user "ann", 6 digits and 30 s the URI ends
// "...Tavrik:ann?secret=<b32>&issuer=Tavrik&algorithm=SHA1&digits=6&period=30".
std::string OtpauthUri(const std::string& user, const std::string& b32, unsigned digits, unsigned step) {
  return "otpauth://totp/Tavrik:" + kel::PercentEncode(user) + "?secret=" + b32 +
         "&issuer=Tavrik&algorithm=SHA1&digits=" + std::to_string(digits) + "&period=" + std::to_string(step);
}

// Serves one invocation. Parse fills a_ and NeedUser fills user_; a member must call NeedUser
// before WITH_USER, because that macro looks up user_.
class Command {
 public:
  Command(std::istream& in, std::ostream& out, std::ostream& err) : in_(in), out_(out), err_(err) {}
  int Run(const std::vector<std::string>& argv);

 private:
  bool Parse(const std::vector<std::string>& argv, size_t from);
  bool Int(const std::string& opt, int lo, int hi, int* out);
  bool Rules(kel::PinRules* r);
  // Always false, so inside an Update lambda the same return also rejects the change.
  bool Fail(const std::string& message) {
    err_ << "keladmin: " << message << "\n";
    return false;
  }
  bool NeedUser(size_t extra = 0);
  bool Update(const std::function<bool(kel::Store&)>& change, bool create = false);
  bool Read(kel::Store* s);
  bool StoreFailed(kel::StoreResult r, const std::string& error);
  bool PrepareDir();
  bool NeedRoot(const char* what);

  bool Init();
  bool Add();
  bool Delete();
  bool Assign();
  bool SetRules();
  bool Shell();
  bool NewPin();
  bool SetPin();
  bool Reset();
  bool List();
  bool Code();
  bool Export();
  bool Settings();
  bool AuthConf();
  bool Migrate();
  bool Regulation();
  bool Import();
  bool ExportCsv();
  bool Enroll();
  bool ShowQr(const std::string& uri);

  // Read only by set-pin and by export --password-stdin, each of which takes its first line.
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  Args a_;
  // The validated user name set by NeedUser; the store lookups of most commands compare against
  // it.
  std::string user_;
};

// Anything starting with "--" must be in kOptions. A value option takes the next argument whatever
// it is, so "--shell --min" gives --shell the text "--min". Giving an option twice is an error
// rather than the last one winning. Options and positionals may be mixed in any order.
bool Command::Parse(const std::vector<std::string>& argv, size_t from) {
  for (size_t i = from; i < argv.size(); ++i) {
    const std::string& s = argv[i];
    if (s.rfind("--", 0) == 0) {
      auto it = kOptions.find(s);
      if (it == kOptions.end()) return Fail("unknown option " + s);
      if (a_.options.count(s)) return Fail("option " + s + " given twice");
      if (it->second) {
        if (i + 1 >= argv.size()) return Fail("option " + s + " needs a value");
        a_.options[s] = argv[++i];
      } else {
        a_.options[s] = "1";
      }
    } else {
      a_.positional.push_back(s);
    }
  }
  return true;
}

// An absent option leaves *out untouched and succeeds, so callers preset their defaults. A present
// one must parse completely and lie in [lo, hi]; "12a" fails the end-pointer test.
bool Command::Int(const std::string& opt, int lo, int hi, int* out) {
  auto it = a_.options.find(opt);
  if (it == a_.options.end()) return true;
  const std::string& v = it->second;
  int x = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), x);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || x < lo || x > hi)
    return Fail(opt + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ": \"" + v +
                "\"");
  *out = x;
  return true;
}

// Starts from the rules already in *r, so options that are not given keep their values. The
// min/max test runs on the merged result: a stored max of 6 with --min 8 fails.
bool Command::Rules(kel::PinRules* r) {
  int alnum = r->alphanumeric ? 1 : 0;
  if (!Int("--min", 1, kel::kMaxPinLen, &r->min_len) || !Int("--max", 1, kel::kMaxPinLen, &r->max_len) ||
      !Int("--mode", 0, 2, &r->mode) || !Int("--alnum", 0, 1, &alnum))
    return false;
  r->alphanumeric = alnum == 1;
  if (r->min_len > r->max_len) return Fail("the minimum PIN length is above the maximum");
  return true;
}

// Requires exactly the name plus `extra` further positionals, so stray arguments are rejected.
bool Command::NeedUser(size_t extra) {
  if (a_.positional.size() != 1 + extra) return Fail("expected a user name" + std::string(extra ? " and a value" : ""));
  user_ = a_.positional[0];
  if (!kel::ValidUserName(user_)) return Fail("invalid user name \"" + user_ + "\"");
  return true;
}

// An existing directory is returned as it is, with its owner and mode unchanged. Only a directory
// created here gets root ownership, the token group and kStoreDirMode, and only when running as
// root; otherwise it keeps whatever MakeStoreDir gave it.
bool Command::PrepareDir() {
  std::string dir = kel::StoreDir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return true;
  if (!kel::MakeStoreDir(dir)) return Fail("cannot create " + dir);
  if (::geteuid() == 0) {
    struct group* g = ::getgrnam(qv::paths::kTokenGroup);
    // Only the production layout creates the group: a private root (tests,
    // demos) never changes the system's group database.
    if (!g && qv::paths::Root().empty()) {
      pid_t pid;
      char* argv[] = {const_cast<char*>("groupadd"), const_cast<char*>("--system"),
                      const_cast<char*>(qv::paths::kTokenGroup), nullptr};
      int status = 0;
      // groupadd's exit status is not examined; the second getgrnam decides whether the group now
      // exists.
      if (posix_spawnp(&pid, "groupadd", nullptr, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
      g = ::getgrnam(qv::paths::kTokenGroup);
    }
    // Falls back to group 0 (root's) when the group is still absent, for example under a private
    // root.
    gid_t gid = g ? g->gr_gid : 0;
    if (::chown(dir.c_str(), 0, gid) != 0) return Fail("cannot set the group of " + dir);
    ::chmod(dir.c_str(), kel::kStoreDirMode);
  }
  return true;
}

// With create, the directory is prepared before the store is opened. The change's own verdict is
// kept in ok and also handed to UpdateStore. A store result of kOk therefore still gives false
// when the change rejected its input, and a store failure is reported whatever the change said.
bool Command::Update(const std::function<bool(kel::Store&)>& change, bool create) {
  if (create && !PrepareDir()) return false;
  bool ok = true;
  std::string error;
  auto r = kel::UpdateStore(
      kel::StoreDir(),
      [&](kel::Store& s) {
        ok = change(s);
        return ok;
      },
      create, &error);
  if (r != kel::StoreResult::kOk) return StoreFailed(r, error);
  return ok;
}

// Turns each store result into one message; every branch returns Fail's false.
bool Command::StoreFailed(kel::StoreResult r, const std::string& error) {
  switch (r) {
    case kel::StoreResult::kMissing:
      return Fail("no token store in " + kel::StoreDir() + " (run keladmin init)");
    case kel::StoreResult::kOldTextStore:
      return Fail("the token store in " + kel::StoreDir() +
                  " is a text file of an earlier version: run \"keladmin migrate\" to move it into the database");
    case kel::StoreResult::kCorrupt:
      return Fail("the token store is damaged: " + error);
    case kel::StoreResult::kBusy:
      return Fail("the token store stayed locked (" + error + "); try again");
    default:
      return Fail("cannot use the token store: " + error);
  }
}

// True only on kOk; any other result prints its message and yields false.
bool Command::Read(kel::Store* s) {
  std::string error;
  auto r = kel::ReadStore(kel::StoreDir(), s, &error);
  return r == kel::StoreResult::kOk || StoreFailed(r, error);
}

// Checks the effective uid, so a set-uid root binary also passes.
bool Command::NeedRoot(const char* what) {
  if (::geteuid() == 0) return true;
  return Fail(std::string(what) + " shows token seeds: run it as root");
}

bool Command::Init() {
  if (!a_.positional.empty()) return Fail("init takes no arguments");
  // An empty change with create set: the directory is prepared and UpdateStore is asked to create
  // the store.
  return Update([](kel::Store&) { return true; }, true);
}

// The name, rules and shell length are all checked before the store is opened. The duplicate test
// runs inside the update against the stored users. Create is passed as init does, so adding to a
// missing store prepares the directory first.
bool Command::Add() {
  if (!NeedUser()) return false;
  kel::UserRecord u;
  u.name = user_;
  if (!Rules(&u.rules)) return false;
  if (a_.options.count("--shell")) {
    u.shell = a_.options["--shell"];
    if (u.shell.size() > kel::kMaxShellLen) return Fail("the shell text is longer than 64 characters");
  }
  return Update(
      [&](kel::Store& s) {
        for (const auto& o : s.users)
          if (o.name == u.name) return Fail("user \"" + user_ + "\" exists");
        s.users.push_back(u);
        return true;
      },
      true);
}

// Runs `change` on the named user.
#define WITH_USER(body)                                                    \
  Update([&](kel::Store& s) {                                              \
    kel::UserRecord* u = nullptr;                                          \
    for (auto& x : s.users)                                                \
      if (x.name == user_) u = &x;                                         \
    if (!u) return Fail("no user \"" + user_ + "\"");                      \
    body                                                                   \
  })

bool Command::Delete() {
  if (!NeedUser()) return false;
  return Update([&](kel::Store& s) {
    // erase_if removes every record with this name and returns how many were removed; 0 means
    // there was no such user.
    auto n = std::erase_if(s.users, [&](const kel::UserRecord& x) { return x.name == user_; });
    return n ? true : Fail("no user \"" + user_ + "\"");
  });
}

// Options are checked and the seed made before the store is touched. The change then replaces the
// token and clears its counters, PIN and state, so the user must set a new PIN.
bool Command::Assign() {
  if (!NeedUser()) return false;
  std::string kind = a_.options.count("--kind") ? a_.options["--kind"] : "standard";
  if (kind != "standard" && kind != "pinpad") return Fail("--kind must be standard or pinpad");
  int digits = 6, step = 30;
  // Int checks only the ranges 6..8 and 30..60, so the next two lines reject 7 and any step
  // between 30 and 60.
  if (!Int("--digits", 6, 8, &digits) || !Int("--step", 30, 60, &step)) return false;
  if (digits == 7) return Fail("--digits must be 6 or 8");
  if (step != 30 && step != 60) return Fail("--step must be 30 or 60");
  std::string seed;
  if (a_.options.count("--seed")) {
    if (!kel::HexDecode(a_.options["--seed"], &seed) || seed.size() < 10 || seed.size() > kel::kMaxSeedBytes)
      return Fail("--seed must be 10 to 64 bytes in hex");
  } else {
    // Without --seed, 20 random bytes give a 160-bit seed.
    seed.resize(20);
    if (!kel::RandomBytes(seed.data(), seed.size())) return Fail("no random bytes");
  }
  kel::TokenKind k = kind == "pinpad" ? kel::TokenKind::kPinPad : kel::TokenKind::kStandard;
  // WITH_USER takes the last record carrying user_ and fails when none does.
  bool ok = WITH_USER({
    kel::PinRules rules = u->rules;
    if (k == kel::TokenKind::kPinPad) {
      rules.alphanumeric = false;
      // A pinpad PIN is added digit by digit to the tokencode, so it is clamped to the digit
      // count. With 6 digits, rules 4..10 become 4..6, and rules 8..10 become 6..6.
      if (rules.max_len > digits) rules.max_len = digits;
      if (rules.min_len > rules.max_len) rules.min_len = rules.max_len;
    }
    u->kind = k;
    u->seed = seed;
    u->digits = static_cast<unsigned>(digits);
    u->step = static_cast<unsigned>(step);
    u->rules = rules;
    u->pin_hash.clear();
    u->new_pin = true;
    u->next_code = u->disabled = false;
    u->fails = 0;
    u->last = u->grace = -1;
    u->drift = 0;
    u->disabled_at = 0;
    return true;
  });
  // A rejected or failed update prints nothing, so no seed leaves the process.
  if (!ok) return false;
  // The base32 text is printed, and the URI is built from it, before both it and the raw seed are
  // wiped.
  std::string b32 = kel::Base32(seed);
  std::string uri = OtpauthUri(user_, b32, static_cast<unsigned>(digits), static_cast<unsigned>(step));
  out_ << "seed (base32): " << b32 << "\n";
  kel::Wipe(seed);
  kel::Wipe(b32);
  // The token is stored: a code that cannot be drawn leaves the URI to type.
  ok = ShowQr(uri);
  kel::Wipe(uri);
  return ok;
}

// Options are applied to a copy of the stored rules, which ValidRules checks against the token's
// kind and digits. The stored rules change only when the copy passes.
bool Command::SetRules() {
  if (!NeedUser()) return false;
  return WITH_USER({
    kel::PinRules r = u->rules;
    if (!Rules(&r)) return false;
    if (!kel::ValidRules(r, u->kind, u->digits))
      return Fail("a pinpad token's PIN is digits only and at most " + std::to_string(u->digits) + " long");
    u->rules = r;
    return true;
  });
}

// NeedUser(1): the name and then the text. The length is counted in bytes, as size() reports.
bool Command::Shell() {
  if (!NeedUser(1)) return false;
  std::string shell = a_.positional[1];
  if (shell.size() > kel::kMaxShellLen) return Fail("the shell text is longer than 64 characters");
  return WITH_USER({
    u->shell = shell;
    return true;
  });
}

// Requires a token; the stored PIN hash stays until the user sets a new PIN.
bool Command::NewPin() {
  if (!NeedUser()) return false;
  return WITH_USER({
    if (u->seed.empty()) return Fail("user \"" + user_ + "\" has no token");
    u->new_pin = true;
    return true;
  });
}

// Takes one line from in_ and strips a trailing CR so CR LF input works. The PIN is checked
// against EffectiveRules(*u), not u->rules as stored, and only its hash is kept. The PIN is wiped
// whether or not it was accepted.
bool Command::SetPin() {
  if (!NeedUser()) return false;
  std::string pin;
  std::getline(in_, pin);
  if (!pin.empty() && pin.back() == '\r') pin.pop_back();
  const bool ok = WITH_USER({
    if (u->seed.empty()) return Fail("user \"" + user_ + "\" has no token");
    if (!kel::PinFitsRules(kel::EffectiveRules(*u), pin))
      return Fail("the PIN does not fit the user's PIN rules");
    std::string hash = kel::HashPin(pin);
    if (hash.empty()) return Fail("cannot hash the PIN");
    u->pin_hash = std::move(hash);
    u->new_pin = false;
    return true;
  });
  kel::Wipe(pin);
  return ok;
}

// Clears only the disabled, next-code and failure state; new-PIN mode and the PIN hash stay as
// they are.
bool Command::Reset() {
  if (!NeedUser()) return false;
  return WITH_USER({
    u->disabled = u->next_code = false;
    u->fails = 0;
    u->disabled_at = 0;
    return true;
  });
}

// Joins the state words with spaces, or gives "ok" when there are none; a disabled user without a
// PIN gives "disabled no-pin".
std::string TokenState(const kel::UserRecord& u) {
  std::string state;
  if (u.disabled) state += " disabled";
  if (u.new_pin) state += " new-pin";
  if (u.next_code) state += " next-code";
  if (u.pin_hash.empty()) state += " no-pin";
  return state.empty() ? "ok" : state.substr(1);
}

// Filters first by --match and --state, then applies --offset and --limit to the users that are
// left, in store order.
bool Command::List() {
  if (!a_.positional.empty()) return Fail("list takes no arguments");
  int offset = 0, limit = 0;
  // limit 0 means no limit; only leaving out --limit gives it, since the option itself starts at
  // 1.
  if (!Int("--offset", 0, 1 << 30, &offset) || !Int("--limit", 1, 1 << 30, &limit)) return false;
  const std::string match = a_.options.count("--match") ? a_.options["--match"] : "";
  const std::string state = a_.options.count("--state") ? a_.options["--state"] : "";
  static const std::unordered_set<std::string> kStates = {"",        "ok",        "disabled",
                                                          "new-pin", "next-code", "no-pin", "no-token"};
  if (!kStates.count(state)) return Fail("--state must be ok, disabled, new-pin, next-code, no-pin or no-token");
  kel::Store s;
  if (!Read(&s)) return false;
  int skipped = 0, shown = 0;
  for (const auto& u : s.users) {
    // Both the stored name and the match text pass through kel::RegulationName before the
    // substring test.
    if (!match.empty() && kel::RegulationName(u.name).find(kel::RegulationName(match)) == std::string::npos) continue;
    const std::string st = TokenState(u);
    // The state words are padded with spaces so only whole words match: "pin" never matches
    // "no-pin". "no-token" is decided by an empty seed rather than by TokenState.
    if (state == "no-token" ? !u.seed.empty() : !state.empty() && (" " + st + " ").find(" " + state + " ") == std::string::npos)
      continue;
    // skipped counts matching users, so --offset 2 hides the first two users that pass the
    // filters.
    if (skipped++ < offset) continue;
    if (limit && shown == limit) break;
    ++shown;
    out_ << u.name << "\t";
    if (u.seed.empty()) out_ << "no-token";
    else out_ << (u.kind == kel::TokenKind::kPinPad ? "pinpad" : "standard") << "/" << u.digits << "/" << u.step << "s";
    out_ << "\tpin " << u.rules.min_len << "-" << u.rules.max_len << " mode " << u.rules.mode
         << (u.rules.alphanumeric ? " alnum" : "") << "\t";
    out_ << st << "\tfails " << u.fails << "\n";
  }
  return true;
}

// --time replaces the server clock. The counter is CounterAt(now, step) plus the token's stored
// drift, the same offset the stored record carries.
bool Command::Code() {
  if (!NeedUser()) return false;
  int64_t now = kel::ServerNow();
  if (a_.options.count("--time")) {
    const std::string& v = a_.options["--time"];
    auto r = std::from_chars(v.data(), v.data() + v.size(), now);
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || now < 0)
      return Fail("--time must be seconds since 1970");
  }
  kel::Store s;
  if (!Read(&s)) return false;
  const kel::UserRecord* u = kel::FindUser(s, user_);
  // FindUser's result must also carry exactly the name given, or the user counts as absent.
  if (!u || u->name != user_) return Fail("no user \"" + user_ + "\"");
  if (u->seed.empty()) return Fail("user \"" + user_ + "\" has no token");
  out_ << kel::TokenCode(u->seed, static_cast<uint64_t>(kel::CounterAt(now, u->step) + u->drift), u->digits) << "\n";
  return true;
}

// With no user named, this is the CSV export of every user. --with-seeds belongs only to that
// form.
bool Command::Export() {
  if (a_.positional.empty()) return ExportCsv();
  if (a_.options.count("--with-seeds")) return Fail("--with-seeds is for the export of every user");
  if (!NeedUser()) return false;
  std::string path = a_.options.count("--file") ? a_.options["--file"] : tokenpad::DefaultTokenFilePath();
  bool protect = a_.options.count("--password-stdin") > 0;
  bool numeric = a_.options.count("--numeric") > 0;
  if (numeric && !protect) return Fail("--numeric needs --password-stdin");
  // The default display name is the user name cut to kMaxText characters.
  std::string name = a_.options.count("--name") ? a_.options["--name"] : user_.substr(0, tokenpad::kMaxText);
  std::string serial;
  if (a_.options.count("--serial")) {
    serial = a_.options["--serial"];
  } else {
    // An 8-digit random serial: r = 4294967295 gives 94967295, and r = 5 gives "00000005" through
    // the zero padding.
    uint32_t r = 0;
    if (!kel::RandomBytes(&r, sizeof r)) return Fail("no random bytes");
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08u", r % 100000000u);
    serial = buf;
  }
  // Checked after the defaults are applied, so a long user name is already cut. An explicit --name
  // or --serial must fit as given.
  if (name.empty() || name.size() > tokenpad::kMaxText || name.find_first_of("\r\n") != std::string::npos)
    return Fail("--name must be 1 to 23 characters");
  if (serial.empty() || serial.size() > tokenpad::kMaxText || serial.find_first_of("\r\n") != std::string::npos)
    return Fail("--serial must be 1 to 23 characters");
  // The password is read and checked before the store is opened.
  std::string password;
  if (protect) {
    std::getline(in_, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) return Fail("empty token password");
    if (numeric && !kel::AllDigits(password)) return Fail("the token password must be digits (--numeric)");
  }

  kel::Store s;
  std::string error;
  if (!Read(&s)) return false;
  const kel::UserRecord* u = kel::FindUser(s, user_);
  if (!u || u->name != user_) return Fail("no user \"" + user_ + "\"");
  if (u->seed.empty()) return Fail("user \"" + user_ + "\" has no token");

  // A file that cannot be opened is treated as absent and starts an empty token file; one that
  // opens but does not parse stops the export.
  tokenpad::TokenFile file;
  std::ifstream existing(path, std::ios::binary);
  if (existing) {
    std::ostringstream text;
    text << existing.rdbuf();
    if (!tokenpad::ParseTokenFile(text.str(), &file, &error)) return Fail(path + " is not a token file: " + error);
  }
  // A token with the same serial is replaced, and the size limit is checked after that removal, so
  // re-exporting into a full file still works.
  std::erase_if(file.tokens, [&](const tokenpad::SoftToken& t) { return t.serial == serial; });
  if (file.tokens.size() >= tokenpad::kMaxTokens) return Fail(path + " is full");
  tokenpad::SoftToken t;
  t.serial = serial;
  t.name = name;
  t.pinpad = u->kind == kel::TokenKind::kPinPad;
  t.digits = u->digits;
  t.step = u->step;
  if (protect) {
    t.password = numeric ? tokenpad::PasswordMode::kNumeric : tokenpad::PasswordMode::kAny;
    // The seed is sealed under the password together with the serial, and the password is wiped at
    // once.
    t.sealed = tokenpad::SealSeed(u->seed, password, serial);
    kel::Wipe(password);
    if (t.sealed.empty()) return Fail("cannot encrypt the seed");
  } else {
    t.seed = u->seed;
  }
  file.tokens.push_back(std::move(t));
  // The first token put in an empty file becomes its default; an existing default is kept.
  if (file.default_serial.empty()) file.default_serial = serial;
  std::string text = tokenpad::SerializeTokenFile(file);

  // Parent directories are created with mode 0700 when the path has a directory part other than
  // "/".
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) qv::paths::MakeDirs(path.substr(0, slash), 0700);
  // The temporary file is made next to the target so that rename can replace it in one step. It is
  // made 0600 before the seed is written and synced before the rename.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail("cannot write " + path);
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  kel::Wipe(text);
  // On any failure the temporary file is removed and the old token file stays as it was.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail("cannot write " + path);
  }
  out_ << "exported token " << serial << " (" << name << ") to " << path << "\n";
  return true;
}

// Without options, prints the stored settings. With options, they are validated inside the update
// against the stored values, so only the given ones change.
bool Command::Settings() {
  if (!a_.positional.empty()) return Fail("settings takes no arguments");
  if (a_.options.empty()) {
    kel::Store s;
    if (!Read(&s)) return false;
    out_ << "next-after " << s.settings.next_after << "\ndisable-after " << s.settings.disable_after << "\nwindow "
         << s.settings.window << "\nfar-window " << s.settings.far_window << "\n";
    return true;
  }
  kel::StoreSettings want;
  // Set only once every given option has passed its range check; the result needs both this and a
  // successful update.
  bool have = false;
  return Update([&](kel::Store& s) {
    want = s.settings;
    if (!Int("--next-after", 1, 1000, &want.next_after) || !Int("--disable-after", 1, 1000, &want.disable_after) ||
        !Int("--window", 0, 10, &want.window) || !Int("--far-window", 0, 100, &want.far_window))
      return false;
    have = true;
    s.settings = want;
    return true;
  }) && have;
}

// Prints the record without --write. With it, WriteConfigRecord's error number becomes the
// message.
bool Command::AuthConf() {
  if (!a_.positional.empty()) return Fail("authconf takes no arguments");
  kel::ConfigRecord record;
  std::string error;
  if (!kel::ConfigRecordFromSettings(&record, &error)) return Fail("cannot describe the client's settings: " + error);
  if (a_.options.count("--write") == 0) {
    out_ << kel::FormatConfigRecord(record);
    return true;
  }
  const std::string path = kel::ConfigRecordPath();
  if (int e = kel::WriteConfigRecord(record); e != 0)
    return Fail("cannot write " + path + ": " + std::strerror(e) + " (the old record is unchanged)");
  out_ << "wrote " << path << "\n";
  return true;
}

// A missing text store gets its own message. Any other failure is reported as leaving everything
// unchanged.
bool Command::Migrate() {
  if (!a_.positional.empty()) return Fail("migrate takes no arguments");
  const std::string dir = kel::StoreDir();
  size_t users = 0;
  std::string error;
  auto r = kel::MigrateTextStore(dir, kel::ServerNow(), &users, &error);
  if (r == kel::StoreResult::kMissing) return Fail("no text store in " + dir + " to migrate");
  if (r != kel::StoreResult::kOk) return Fail("cannot migrate the token store (nothing changed): " + error);
  out_ << "moved " << users << " users into " << kel::DatabasePath(dir) << "; the text store is kept as "
       << kel::MigratedTextStorePath(dir) << "\n";
  return true;
}

// Only "list" and "unban X" are accepted, each with its exact number of arguments.
bool Command::Regulation() {
  const auto& p = a_.positional;
  const int64_t now = kel::ServerNow();
  std::string error;
  if (p.size() == 1 && p[0] == "list") {
    std::vector<kel::RegulationRow> rows;
    auto r = kel::RegulationList(kel::StoreDir(), now, &rows, &error);
    if (r != kel::StoreResult::kOk) return StoreFailed(r, error);
    const kel::Regulation reg = kel::LoadRegulation();
    for (const auto& row : rows) {
      bool banned = row.banned_until > now;
      // Rows that are not banned are dropped once their counting window has closed. With first =
      // 100, find_time = 300 and now = 400, the row is hidden.
      if (!banned && row.first + reg.limits.find_time <= now) continue;  // over and forgotten
      out_ << (row.user.empty() ? "*" : row.user) << "\t" << row.address << "\t" << row.count << " failures\t"
           << (banned ? "banned for " + std::to_string(row.banned_until - now) + "s" : std::string("counting"))
           << "\n";
    }
    return true;
  }
  if (p.size() == 2 && p[0] == "unban") {
    std::vector<kel::RegulationRow> lifted;
    auto r = kel::RegulationUnban(kel::StoreDir(), p[1], now, &lifted, &error);
    if (r != kel::StoreResult::kOk) return StoreFailed(r, error);
    // Each lifted ban is reported with "keladmin" as its source before the lines are printed.
    kel::ReportLifted(lifted, "keladmin");
    if (lifted.empty()) out_ << "no ban of \"" << p[1] << "\" in force; its counters are cleared\n";
    for (const auto& row : lifted)
      out_ << "lifted the ban of " << (row.user.empty() ? "every user" : row.user) << " from " << row.address << "\n";
    return true;
  }
  return Fail("expected \"regulation list\" or \"regulation unban USER|ADDRESS\"");
}

// The whole file is parsed before anything is written. Its text is wiped right after parsing,
// whatever the result.
bool Command::Import() {
  if (a_.positional.size() != 1) return Fail("expected the file to import");
  const std::string& path = a_.positional[0];
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  std::vector<ImportLine> lines;
  std::string error;
  std::string body = text.str();
  bool parsed = ParseImport(body, &lines, &error);
  kel::Wipe(body);
  if (!parsed) return Fail(path + ": " + error + " (nothing imported)");
  std::vector<kel::UserRecord> users;
  users.reserve(lines.size());
  bool ok = true;
  // users[i] is built from lines[i]; the lookup after AddUsers relies on this to turn a name back
  // into its file line.
  for (auto& l : lines) {
    kel::UserRecord u;
    u.name = l.name;
    u.seed = std::move(l.seed);
    u.digits = l.digits;
    u.step = l.step;
    if (l.pin.empty()) {
      u.new_pin = true;
    } else {
      u.pin_hash = kel::HashPin(l.pin);
      kel::Wipe(l.pin);
      // The ok && Fail form prints only the first PIN that fails to hash, while the loop goes on
      // so every PIN copy is still wiped.
      if (u.pin_hash.empty()) ok = ok && Fail(path + ": line " + std::to_string(l.line) + ": cannot hash the PIN");
    }
    users.push_back(std::move(u));
  }
  if (ok && !PrepareDir()) ok = false;
  if (ok) {
    std::string exists;
    // AddUsers writes every user at once. On failure, exists may name a user that is already
    // stored, which is mapped back to its line below.
    auto r = kel::AddUsers(kel::StoreDir(), users, true, &exists, &error);
    if (r != kel::StoreResult::kOk) {
      ok = false;
      size_t line = 0;
      for (size_t i = 0; i < users.size() && !exists.empty(); ++i)
        if (users[i].name == exists) line = lines[i].line;
      if (line) Fail(path + ": line " + std::to_string(line) + ": user \"" + exists + "\" exists (nothing imported)");
      else StoreFailed(r, error);
    }
  }
  // The seeds are wiped whether the import succeeded or not.
  for (auto& u : users) kel::Wipe(u.seed);
  if (ok) out_ << "imported " << users.size() << " users\n";
  return ok;
}

// Any option but --with-seeds is refused. The header is the same as the import format, but without
// --with-seeds the seed column is empty, and import rejects such lines.
bool Command::ExportCsv() {
  for (const auto& o : a_.options)
    if (o.first != "--with-seeds") return Fail(o.first + " is for the export of one user's token");
  const bool seeds = a_.options.count("--with-seeds") > 0;
  if (!NeedRoot("export")) return false;
  kel::Store s;
  if (!Read(&s)) return false;
  out_ << "name,seed_hex,digits,step\n";
  for (auto& u : s.users) {
    std::string hex = seeds ? kel::HexEncode(u.seed) : "";
    out_ << u.name << "," << hex << "," << u.digits << "," << u.step << "\n";
    kel::Wipe(hex);
    // Wipes each seed copy of the read store once its line is written.
    kel::Wipe(u.seed);
  }
  return true;
}

// Options are checked before root, so a wrong option gets its own message for any user.
bool Command::Enroll() {
  if (!NeedUser()) return false;
  for (const auto& o : a_.options)
    if (o.first != "--png") return Fail(o.first + " is not an option of enroll");
  if (!NeedRoot("enroll")) return false;
  kel::Store s;
  if (!Read(&s)) return false;
  kel::UserRecord* u = kel::FindUser(s, user_);
  if (!u || u->name != user_) return Fail("no user \"" + user_ + "\"");
  if (u->seed.empty()) return Fail("user \"" + user_ + "\" has no token (run keladmin assign)");
  std::string b32 = kel::Base32(u->seed);
  std::string uri = OtpauthUri(u->name, b32, u->digits, u->step);
  // Every seed copy of the read store is wiped, not only this user's.
  for (auto& x : s.users) kel::Wipe(x.seed);
  kel::Wipe(b32);
  bool ok = ShowQr(uri);
  kel::Wipe(uri);
  return ok;
}

// The URI as a QR code on the terminal, then as text; --png also writes the
// code to a file.
bool Command::ShowQr(const std::string& uri) {
  // A URI too long for a QR code is still printed so it can be typed in, but the command fails.
  QrMatrix qr;
  if (!EncodeQr(uri, &qr)) {
    out_ << uri << "\n";
    return Fail("the URI does not fit a QR code");
  }
  out_ << QrForTerminal(qr) << uri << "\n";
  if (!a_.options.count("--png")) return true;
  const std::string& png = a_.options["--png"];
  // The PNG is written only after the terminal output, so a failed write still leaves the code
  // shown.
  if (int e = WriteQrPng(qr, 8, png); e != 0) return Fail("cannot write " + png + ": " + std::strerror(e));
  out_ << "wrote " << png << "\n";
  return true;
}

int Command::Run(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    err_ << "keladmin: no command (see keladmin --help)\n";
    return 2;
  }
  const std::string& cmd = argv[0];
  // Help is answered before any option is parsed, so "keladmin --help --bogus" still prints it.
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    out_ << kHelp;
    return 0;
  }
  static const std::map<std::string, bool (Command::*)()> kCommands = {
      {"init", &Command::Init},       {"add", &Command::Add},         {"delete", &Command::Delete},
      {"assign", &Command::Assign},   {"rules", &Command::SetRules},  {"shell", &Command::Shell},
      {"new-pin", &Command::NewPin},  {"set-pin", &Command::SetPin},  {"reset", &Command::Reset},
      {"list", &Command::List},
      {"code", &Command::Code},       {"export", &Command::Export},   {"settings", &Command::Settings},
      {"authconf", &Command::AuthConf}, {"migrate", &Command::Migrate},   {"regulation", &Command::Regulation},
      {"import", &Command::Import},     {"enroll", &Command::Enroll},
  };
  auto it = kCommands.find(cmd);
  if (it == kCommands.end()) {
    err_ << "keladmin: unknown command \"" << cmd << "\" (see keladmin --help)\n";
    return 2;
  }
  // Usage errors (an unknown option, a repeated option or a missing value) exit with 2; a
  // command's own failure exits with 1.
  if (!Parse(argv, 1)) return 2;
  // The note goes out before the command runs, for every command but authconf, whether or not the
  // command then succeeds.
  if (kel::radius::SelectedBackend() == kel::radius::Backend::kRadius && cmd != "authconf")
    err_ << "keladmin: note: the authentication client uses the RADIUS servers of " << kel::radius::ConfigPath()
         << "; this command changes only the embedded token store, which is not in use\n";
  return (this->*(it->second))() ? 0 : 1;
}

}  // namespace

// The streams are supplied by the caller, so the tool can be driven with string streams as well as
// the process's own.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  Command c(in, out, err);
  return c.Run(args);
}

}  // namespace keladmin
