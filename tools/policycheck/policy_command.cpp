/*
 * Works out whether a door would challenge a user and prints the decision, without prompting
 * anyone or writing anything. RunCommand parses the options and reads the door's challenge type
 * and group from its registry key, unless --type or --group override them. It then decides either
 * from the user's account token or by name; for the network door on a domain controller, a bare
 * name is qualified first. The decision, the event code and the event's text with the user and
 * group filled in go to the output stream. Usage errors go to the error stream with status 2.
 */
#include "tools/policycheck/policy_command.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "dcfilter/policy/policy.h"
#include "platform/accounts/accounts.h"
#include "platform/eventtext/eventtext.h"
#include "platform/registry/registry.h"

namespace qv::policycheck {

const char kUsage[] = R"(NAME
    qvpolicy - show whom a door challenges

SYNOPSIS
    qvpolicy check --door network|logon|dial --user USER [--group GROUP] [--type TYPE]
    qvpolicy --help

DESCRIPTION
    Decides, as the door would, whether USER must pass a token challenge,
    and prints the decision, the event identifier and its text. Nobody is
    prompted and nothing is written (the logon door's group cache is not
    updated).

    The challenge type and group come from the door's settings ("Enabled"
    and "ChallengeGroup"); --type and --group override them:
      network  SOFTWARE\Tavrik\QVNetwork  (group default "QVNETWORK"); the
               user is decided by name; on a domain controller a bare name
               is qualified with this machine's domain, as the filter does
      logon    SOFTWARE\Tavrik\LOGONGATE  (group default "QVLOCAL"); the
               user is decided by the groups of the account (its token)
      dial     SOFTWARE\Tavrik\DIALGATE   (no default group: a missing
               group challenges); decided by name
    Types: 0 nobody, 1 members of the group, 2 everybody, 3 everybody
    except members of the group; any other value challenges everybody.

    Accounts come from the name service (NSS), so local, sssd and winbind
    accounts are seen as the doors see them.

OPTIONS
    --door DOOR    which door's settings to use
    --user USER    the user: NAME, DOMAIN\NAME, or as the name service shows it
    --group GROUP  the challenge group instead of the door's setting
    --type TYPE    the challenge type instead of the door's setting
    --help         this text

OUTPUT
    Lines "door:", "user:", "group:", "type:", "decision:" (challenge or
    no challenge) and "event:" (identifier and text).

ENVIRONMENT
    TAVRIK_ROOT    root of every path of the system

EXIT STATUS
    0 the decision was printed, 2 usage error.
)";

namespace {

// One door's settings: its option name, the registry key read for Enabled and ChallengeGroup, and
// the group used when that value can't be read. That group is empty for dial, which then
// challenges. byToken makes the decision go through the account's token rather than the name.
struct Door {
  const char* name;
  const char* key;
  const char* defaultGroup;
  bool byToken;
};

constexpr Door kDoors[] = {
    {"network", "SOFTWARE\\Tavrik\\QVNetwork", "QVNETWORK", false},
    {"logon", "SOFTWARE\\Tavrik\\LOGONGATE", "QVLOCAL", true},
    {"dial", "SOFTWARE\\Tavrik\\DIALGATE", "", false},
};

// Gives the label printed after the type number; any value above 3 gets the generic label.
const char* TypeText(uint32_t type) {
  switch (type) {
    case 0:
      return "challenge off";
    case 1:
      return "challenge group";
    case 2:
      return "challenge all";
    case 3:
      return "challenge all except group";
    default:
      return "unknown challenge type";
  }
}

// Accepts a whole unsigned number in any form strtoul's base 0 understands, so "3", "0x3" and "03"
// all give 3. Empty text, trailing characters such as "3x" and values above 32 bits are rejected.
bool ParseNumber(const std::string& text, uint32_t* value) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || v > 0xFFFFFFFFul) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// The event's text with %1 the user and %2 the group.
std::string EventText(uint32_t event, const std::string& user, const std::string& group) {
  // An event code with no text yields a fixed fallback rather than an empty line.
  const char* text = QVStatusText(event);
  if (text == nullptr) return "Unknown status";
  std::string out;
  for (const char* p = text; *p; ++p) {
    // Only %1 and %2 are replaced, and the extra ++p skips their digit; any other % is copied as
    // is. For "User %1 in %2" with alice and QVNETWORK the result is "User alice in QVNETWORK".
    if (p[0] == '%' && (p[1] == '1' || p[1] == '2')) {
      out += p[1] == '1' ? user : group;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // --help works only as the sole argument; with anything after it the command line is a usage
  // error.
  if (args.size() == 1 && args[0] == "--help") {
    out << kUsage;
    return 0;
  }
  if (args.empty() || args[0] != "check") {
    err << "qvpolicy: expected \"check\" or \"--help\"\n";
    return 2;
  }
  const Door* door = nullptr;
  std::string user, group;
  bool hasGroup = false, hasType = false;
  uint32_t type = 0;
  // Every option takes a value, so the missing-value check comes before the name check. A trailing
  // "--user" or "--bogus" is therefore reported as needing a value.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) {
      err << "qvpolicy: " << a << " needs a value\n";
      return 2;
    }
    const std::string& v = args[++i];
    if (a == "--door") {
      for (const auto& d : kDoors)
        if (v == d.name) door = &d;
      if (!door) {
        err << "qvpolicy: unknown door \"" << v << "\" (network, logon or dial)\n";
        return 2;
      }
    } else if (a == "--user") {
      user = v;
    } else if (a == "--group") {
      // hasGroup records an explicit --group even when it is empty, so an empty --group still
      // overrides the door's setting.
      group = v, hasGroup = true;
    } else if (a == "--type") {
      if (!ParseNumber(v, &type)) {
        err << "qvpolicy: --type needs a number\n";
        return 2;
      }
      hasType = true;
    } else {
      err << "qvpolicy: unknown option " << a << "\n";
      return 2;
    }
  }
  if (!door || user.empty()) {
    err << "qvpolicy: --door and --user are required\n";
    return 2;
  }

  // The key may fail to open; each setting then falls back as if its value were absent.
  reg::Key key;
  const bool open =
      key.Open(reg::HKEY_LOCAL_MACHINE, door->key, reg::KEY_READ) == reg::ERROR_SUCCESS;
  // With no --type and no readable Enabled value the type is 0, so nobody is challenged.
  if (!hasType && !(open && reg::QueryDword(key.get(), "Enabled", &type) == reg::ERROR_SUCCESS))
    type = 0;
  if (!hasGroup &&
      !(open && reg::QueryString(key.get(), "ChallengeGroup", &group) == reg::ERROR_SUCCESS))
    group = door->defaultGroup;

  // checked is the name that is decided on and printed; it differs from user only when the network
  // door qualifies it.
  std::string checked = user;
  uint32_t event = 0;
  // Starts at challenge, so a path that sets only the event still reports a challenge.
  uint32_t challenge = 1;
  if (door->byToken) {
    QVTOKEN token{};
    const uint32_t rc = errQVTokenForUser(user.c_str(), &token);
    // A failed account lookup decides the outcome directly for every type except 0 and 2, which
    // the usage text defines without the group. Those two still go to the check, with a null
    // token. For example, "nobody" under type 3 prints challenge, with the lookup's status as the
    // event.
    if (rc != 0 && type != 0 && type != 2) {
      event = rc;  // no account: challenged, as any error of the test
    } else {
      challenge = dwCheckUserChallenge(rc == 0 ? &token : nullptr, user.c_str(), group.c_str(),
                                       type, nullptr, &event);
    }
    vQVFreeToken(&token);
  } else {
    std::string domain;
    // A name is qualified only for the network door, only when it has no backslash, and only when
    // this machine is a domain controller whose domain is known. In the test setup, alice becomes
    // CORP\alice.
    if (std::string(door->name) == "network" && user.find('\\') == std::string::npos &&
        IsDomainController(nullptr) && accounts::MachineDomain(&domain))
      checked = domain + "\\" + user;
    challenge =
        dwCheckUserChallenge(nullptr, checked.c_str(), group.c_str(), type, nullptr, &event);
  }
  char code[16];
  // Prints eight uppercase hex digits after 0x, so event 0 prints 0x00000000; 16 bytes leaves room
  // for the 10 characters and the terminator.
  std::snprintf(code, sizeof code, "0x%08X", event);
  out << "door: " << door->name << "\n"
      << "user: " << checked << "\n"
      << "group: " << group << "\n"
      << "type: " << type << " (" << TypeText(type) << ")\n"
      << "decision: " << (challenge ? "challenge" : "no challenge") << "\n"
      << "event: " << code << " " << EventText(event, checked, group) << "\n";
  return 0;
}

}  // namespace qv::policycheck
