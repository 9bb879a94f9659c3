// Checks, next tokencodes and PIN changes of one handle against the store.
#include <chrono>
#include <cstring>

#include "authclient/clock.h"
#include "authclient/radius_backend.h"
#include "authclient/regulation.h"
#include "authclient/runtime.h"
#include "authclient/storefile.h"
#include "authclient/textcodec.h"

namespace kel {

Handle::~Handle() { ClearSecrets(); }

void Handle::ClearPending() {
  Wipe(pending.pin);
  Wipe(system_pin);
  Wipe(radius_state);
  radius_server.clear();
  radius_expires_ms = 0;
  pending.kind = Pending::kNone;
}

void Handle::ClearSecrets() {
  ClearPending();
  Wipe(in_passcode);
  Wipe(in_next);
  Wipe(in_pin);
}

namespace {

using Clock = std::chrono::steady_clock;

int StoreFailure(StoreResult r, const std::string& why) {
  ReportStoreFailure(r, why);
  return ACM_INVALID_SERVER;
}

// The token's own transitions in one judgement: enabled again by time,
// disabled by failures (stamped with the time, for the re-enable).
struct Transitions {
  bool reenabled = false;
  bool disabled = false;
  int64_t disabled_at = 0;
  void Judge(const UserRecord& stored, UserRecord& after, int64_t now) {
    disabled_at = stored.disabled_at;
    reenabled = stored.disabled && stored.disabled_at > 0 && (!after.disabled || after.disabled_at == 0);
    disabled = after.disabled && (!stored.disabled || reenabled);
    if (disabled) after.disabled_at = now;
  }
  void Report(const UserRecord& after, const Regulation& reg, int64_t now) const {
    if (reenabled) ReportReenabled(after.name, disabled_at, now);
    if (disabled) ReportDisabled(after.name, after.fails, reg.reenable_after);
  }
};

// The embedded token server's check: the user's row is judged from a copy
// read without any lock, so the PIN hash of one check holds up no other;
// the result is written in a short transaction on that row when the row is
// unchanged meanwhile, else the check is judged again there. Failures are
// counted per user and client address, a judged one in that same
// transaction; a banned, unknown or disabled check is answered like a wrong
// passcode, after as long.
int EmbeddedCheck(Handle& h, const std::string& passcode, const std::string& user) {
  const Clock::time_point started = Clock::now();
  const int64_t now = ServerNow();
  const std::string dir = StoreDir();
  const Regulation reg = LoadRegulation();
  const std::string address = AddressText(h.client_address);
  std::string why;

  UserRecord before;
  StoreSettings settings;
  bool found = false, banned = false;
  // The ban is read with the user for the name as given; a user found under
  // another name (without its domain) is looked up again for that name.
  StoreResult r = address.empty() ? ReadUser(dir, user, &before, &settings, &found, &why)
                                  : ReadUserAndBan(dir, user, RegulationName(user), address, now, &before, &settings,
                                                   &found, &banned, &why);
  if (r != StoreResult::kOk) return StoreFailure(r, why);
  const std::string who = RegulationName(found ? before.name : user);
  auto denied = [&](bool judged) {
    if (!address.empty()) {
      std::vector<RegulationRow> bans;
      StoreResult f = RegulationFailed(dir, who, address, now, reg.limits, &bans, &why);
      if (f != StoreResult::kOk) return StoreFailure(f, why);
      ReportBans(bans);
    }
    if (judged) RecordFailure(started);
    else PadFailure(started);
    return ACM_ACCESS_DENIED;
  };
  if (!address.empty()) {
    if (who != RegulationName(user)) {
      r = RegulationBanned(dir, who, address, now, &banned, &why);
      if (r != StoreResult::kOk) return StoreFailure(r, why);
    }
    if (banned) {
      PadFailure(started);  // not counted: a ban never adds to the token's failures
      return ACM_ACCESS_DENIED;
    }
  }
  if (!found) {
    if (!WellFormedPasscode(passcode)) return ACM_SYNTAX_ERR_3;
    return denied(false);
  }

  UserRecord after = before;
  ReenableIfDue(after, now, reg.reenable_after);
  const bool judged = !after.disabled && !after.seed.empty();
  Pending pending;
  int status = JudgePasscode(after, settings, passcode, now, &pending);
  Transitions t;
  bool count_failure = false;
  std::vector<RegulationRow> bans;
  const FailureCount count{&count_failure, who, address, now, reg.limits, &bans};
  r = UpdateUserCounting(
      dir, before.name,
      [&](UserRecord& u, const StoreSettings& s) {
        if (!(u == before) || !(s == settings)) {
          after = u;
          ReenableIfDue(after, now, reg.reenable_after);
          status = JudgePasscode(after, s, passcode, now, &pending);
        }
        t.Judge(u, after, now);
        u = after;
        count_failure = status == ACM_ACCESS_DENIED;
        return true;
      },
      address.empty() ? nullptr : &count, &found, &why);
  if (r != StoreResult::kOk) {
    Wipe(pending.pin);
    return StoreFailure(r, why);
  }
  if (!found) return denied(false);
  t.Report(after, reg, now);
  h.pending = std::move(pending);
  h.user = after.name;
  if (status == ACM_ACCESS_DENIED) {
    ReportBans(bans);
    if (judged) RecordFailure(started);
    else PadFailure(started);
    return ACM_ACCESS_DENIED;
  }
  if (status == ACM_OK) {
    h.shell = after.shell;
    if (!address.empty()) (void)RegulationPassed(dir, who, address, &why);
  }
  if (status == ACM_NEW_PIN_REQUIRED) {
    h.rules = EffectiveRules(after);
    h.system_pin = GenerateSystemPin(h.rules);
  }
  return status;
}

}  // namespace

int DoCheck(Handle& h, const std::string& passcode, const std::string& user) {
  std::lock_guard<std::mutex> lock(h.mutex);
  h.ClearPending();
  h.authenticated = false;
  h.shell.clear();
  h.user = user;
  if (user.empty() || user.size() > KEL_MAX_USER_LEN || passcode.empty() || passcode.size() > KEL_MAX_CODE_LEN)
    return h.status = ACM_SYNTAX_ERR_3;
  if (RadiusSelected()) return RadiusCheck(h, passcode);
  int status = EmbeddedCheck(h, passcode, user);
  h.authenticated = status == ACM_OK;
  return h.status = status;
}

int UserHasToken(const std::string& user) {
  if (user.empty() || RadiusSelected()) return -1;
  UserRecord u;
  StoreSettings settings;
  bool found = false;
  std::string why;
  StoreResult r = ReadUser(StoreDir(), user, &u, &settings, &found, &why);
  if (r != StoreResult::kOk) {
    ReportStoreFailure(r, why);
    return -1;
  }
  int has = found && !u.seed.empty() ? 1 : 0;
  Wipe(u.seed);
  Wipe(u.pin_hash);
  return has;
}

int DoNext(Handle& h, const std::string& code) {
  std::lock_guard<std::mutex> lock(h.mutex);
  if (RadiusSelected()) return RadiusNext(h, code);
  if (h.pending.kind != Pending::kNextCode) return h.status = ACM_WRONG_STATE;
  int status = ACM_NEXT_CODE_REJECTED;
  const int64_t now = ServerNow();
  const Regulation reg = LoadRegulation();
  std::string why;
  bool found = false;
  Transitions t;
  UserRecord after;
  StoreResult r = UpdateUser(
      StoreDir(), h.user,
      [&](UserRecord& u, const StoreSettings& s) {
        after = u;
        status = JudgeNext(after, s, &h.pending, code, now);
        t.Judge(u, after, now);
        u = after;
        if (status == ACM_OK) h.shell = u.shell;
        if (status == ACM_NEW_PIN_REQUIRED) {
          h.rules = EffectiveRules(u);
          h.system_pin = GenerateSystemPin(h.rules);
        }
        return true;
      },
      &found, &why);
  if (r != StoreResult::kOk) {
    status = StoreFailure(r, why);
    h.ClearPending();
  } else if (found) {
    t.Report(after, reg, now);
  }
  if (status != ACM_NEW_PIN_REQUIRED && status != ACM_OK) h.ClearPending();
  h.authenticated = status == ACM_OK;
  return h.status = status;
}

int DoPin(Handle& h, const std::string& pin) {
  std::lock_guard<std::mutex> lock(h.mutex);
  if (RadiusSelected()) return RadiusPin(h, pin);
  if (h.pending.kind != Pending::kNewPin) return h.status = ACM_WRONG_STATE;
  int status = ACM_NEW_PIN_REJECTED;
  if (!pin.empty()) {
    std::string why;
    bool found = false;
    StoreResult r = UpdateUser(
        StoreDir(), h.user,
        [&](UserRecord& u, const StoreSettings&) {
          status = JudgeNewPin(u, h.pending, pin, h.system_pin);
          return status == ACM_NEW_PIN_ACCEPTED;
        },
        &found, &why);
    if (r != StoreResult::kOk) status = StoreFailure(r, why);
  }
  h.ClearPending();  // either way the new-PIN exchange is over
  h.authenticated = false;
  return h.status = status;
}

}  // namespace kel
