// Listing the groups of this machine or of a domain.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "platform/accounts/accounts.h"
#include "platform/accounts/internal.h"
#include "platform/accounts/source.h"
#include "platform/registry/registry.h"

// Lets the child inherit this process's environment.
extern char** environ;

namespace qv::accounts {
namespace {

using internal::RawGroup;
using internal::Settings;

// The whole run of the helper is limited to 10 seconds and 4 MiB of output.
constexpr int kHelperTimeoutMs = 10000;
constexpr size_t kHelperOutputLimit = 4u << 20;

// Runs a helper program found in the usual directories and collects its
// standard output; false when it is missing, fails, or outlives the time-out
// (it is then killed).
bool RunHelper(const std::vector<std::string>& argv, std::string* out) {
  std::string program;
  // The first listed directory holding an executable of that name wins; PATH is not searched.
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (::access((dir + argv[0]).c_str(), X_OK) == 0) {
      program = dir + argv[0];
      break;
    }
  }
  if (program.empty()) return false;
  int fds[2];
  // With O_CLOEXEC both pipe ends close at exec. Only the dup2 copy on descriptor 1 stays open in
  // the child, because a dup2 copy does not keep the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  // One deadline covers all reads, so a helper that trickles output still stops after 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHelperTimeoutMs);
  bool complete = false;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A time-out (0) or a poll error leaves the run incomplete.
    if (ready <= 0) break;
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file is the only complete outcome; a read error also stops the loop, as incomplete.
      complete = n == 0;
      break;
    }
    // Output past the cap ends the run as incomplete, but what was read so far stays in `*out`.
    if (out->size() + static_cast<size_t>(n) > kHelperOutputLimit) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // On a complete read the child is not killed; waitpid then waits for it to exit with no time
  // limit.
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child in every case so that no zombie is left behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The DNS name of a domain: its own setting, else the machine's for its own
// domain; empty when unknown.
std::string DnsNameOf(const Settings& s, const std::string& domain) {
  std::string dns = internal::ReadText(std::string(kDomainsKey) + "\\" + domain, "DnsDomain");
  // Upper makes the comparison ignore case.
  if (dns.empty() && internal::Upper(domain) == internal::Upper(s.domain)) dns = s.dnsDomain;
  return dns;
}

// "DC=corp,DC=example,DC=com" for "corp.example.com".
std::string BaseDn(const std::string& dns) {
  // Each dot-separated label becomes one "DC=" component. Because the loop runs while start <=
  // size, an empty name gives "DC=" and a trailing dot adds an empty "DC=".
  std::string out;
  size_t start = 0;
  while (start <= dns.size()) {
    size_t dot = dns.find('.', start);
    if (dot == std::string::npos) dot = dns.size();
    if (!out.empty()) out += ",";
    out += "DC=" + dns.substr(start, dot - start);
    start = dot + 1;
  }
  return out;
}

// The domain's groups from one of its controllers over LDAP, with the
// machine's Kerberos credentials (GSSAPI).
void LdapGroups(const Settings& s, const std::string& domain, std::vector<GroupEntry>* groups) {
  std::string dns = DnsNameOf(s, domain);
  std::string controller;
  // A space, comma or equals sign would change the base DN built from the labels, so such names
  // are refused. Any failure returns with `groups` unchanged.
  if (dns.empty() || dns.find_first_of(" ,=") != std::string::npos || FindDomainController(domain, &controller) != kOk)
    return;
  std::string text;
  // -LLL and ldif-wrap=no give the plain, unwrapped LDIF that ParseLdapGroups reads. The URL joins
  // the controller's short name to the domain's DNS name.
  if (RunHelper({"ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-Q", "-Y", "GSSAPI", "-H",
                 "ldap://" + controller + "." + dns, "-b", BaseDn(dns), "(objectClass=group)", "cn", "description",
                 "groupType"},
                &text)) {
    // If the helper fails, nothing is added.
    internal::ParseLdapGroups(text, groups);
  }
}

}  // namespace

uint32_t ListGroups(const std::string& domain, std::vector<GroupEntry>* groups) {
  groups->clear();
  Settings s;
  if (!internal::ReadSettings(&s)) return kSourceFailed;
  // An empty domain or a name starting with "\\\\" (a server) means this machine's groups; rfind
  // with position 0 tests for that prefix.
  const bool local = domain.empty() || domain.rfind("\\\\", 0) == 0;
  std::vector<RawGroup> all;
  uint32_t rc = internal::CurrentSource().AllGroups(&all);
  if (rc != kOk) return rc;
  std::set<std::string> names;
  for (const RawGroup& g : all) {
    Account a;
    internal::Classify(s, g.name, g.gid, &a);
    // The set removes duplicate names and sorts them, so the list comes out in sorted order.
    if (local ? !a.isDomain : (a.isDomain && internal::Upper(a.domain) == internal::Upper(domain))) {
      names.insert(a.name);
    }
  }
  for (const std::string& n : names) groups->push_back({n, "", !local});
  // Only a named domain with no groups from the source falls back to wbinfo, and then to LDAP.
  if (local || !groups->empty()) return kOk;
  std::string text;
  if (RunHelper({"wbinfo", "-g"}, &text)) internal::ParseWinbindGroups(text, domain, s.domain, groups);
  if (groups->empty()) LdapGroups(s, domain, groups);
  // Returns kOk even when no group was found.
  return kOk;
}

std::vector<std::string> KnownDomains() {
  std::vector<std::string> out;
  reg::Key key;
  // A missing domains key gives an empty list, not an error.
  if (key.Open(reg::HKEY_LOCAL_MACHINE, kDomainsKey, reg::KEY_READ) != reg::ERROR_SUCCESS) return out;
  char name[256];
  for (uint32_t i = 0;; ++i) {
    // The size is both input and output, so it is reset before each subkey.
    uint32_t size = sizeof name;
    if (reg::EnumKey(key.get(), i, name, &size) != reg::ERROR_SUCCESS) break;
    // Names are uppercased, matching the case-insensitive comparisons elsewhere.
    out.push_back(internal::Upper(name));
  }
  return out;
}

}  // namespace qv::accounts

#include <pwd.h>

namespace qv::accounts {

// Tests the effective uid, not the real one.
bool CurrentUserIsRoot() { return ::geteuid() == 0; }

bool CurrentUserName(std::string* name) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A fixed 4096-byte buffer: an entry that does not fit makes getpwuid_r fail, and the function
  // returns false.
  std::vector<char> buffer(4096);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return false;
  *name = found->pw_name;
  return true;
}

}  // namespace qv::accounts
