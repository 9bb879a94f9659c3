// Domain controllers (settings, then DNS SRV) and group identifiers.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/accounts/accounts.h"
#include "platform/accounts/internal.h"

namespace qv::accounts {
namespace {

using internal::Settings;

// Any run of commas, spaces or tabs separates two names, and the comma appended to the text
// flushes the last one. For example, "dc1, dc2\tdc3" gives {"dc1", "dc2", "dc3"}, and empty text
// gives an empty vector.
std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// A controller's short name: the first label, which must fit a NetBIOS name.
bool ShortControllerName(std::string name, std::string* out) {
  while (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') name.erase(0, 2);
  // Keeps the text before the first dot, or the whole name when there is no dot. For example,
  // "\\\\dc1.corp.example.com" becomes "dc1" once the leading backslash pairs are removed.
  name = name.substr(0, name.find('.'));
  if (name.empty() || name.size() > kMaxControllerName) return false;
  *out = name;
  return true;
}

// Holds only the SRV fields used for ordering, plus the target host; the port is not kept.
struct Target {
  uint16_t priority = 0;
  uint16_t weight = 0;
  std::string host;
};

// The SRV targets of `qname`, best first (lowest priority, then highest
// weight). TAVRIK_DNS_SERVER ("address:port", IPv4) names the server to ask,
// for tests.
uint32_t QuerySrv(const std::string& qname, std::vector<Target>* targets) {
  // The resolver state starts zeroed and is per call, so the server override below does not touch
  // any shared resolver configuration.
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) return kDcNotFound;
  if (const char* env = std::getenv("TAVRIK_DNS_SERVER"); env && *env) {
    std::string s(env);
    // The last colon separates the port. With no colon the whole string is the address and port 53
    // is used.
    size_t colon = s.rfind(':');
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(
        static_cast<uint16_t>(colon == std::string::npos ? 53 : std::atoi(s.c_str() + colon + 1)));
    // An address that does not parse leaves the servers that res_ninit configured in place.
    if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &sa.sin_addr) == 1) {
      state.nsaddr_list[0] = sa;
      state.nscount = 1;
    }
  }
  // Makes one attempt per server, so a missing server fails quickly.
  state.retry = 1;
  unsigned char answer[4096];
  int len = res_nquery(&state, qname.c_str(), ns_c_in, ns_t_srv, answer, sizeof answer);
  res_nclose(&state);
  if (len <= 0) return kDcNotFound;
  ns_msg msg;
  if (ns_initparse(answer, len, &msg) != 0) return kDcNotFound;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) continue;
    // SRV data holds priority, weight and port (two bytes each) and then the target name at offset
    // 6. Fewer than 7 bytes cannot reach the name.
    if (ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
    const unsigned char* rd = ns_rr_rdata(rr);
    char host[NS_MAXDNAME];
    // The target name may be compressed, so it is expanded against the whole message, not just
    // this record.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rd + 6, host, sizeof host) < 0) continue;
    Target t;
    t.priority = static_cast<uint16_t>((rd[0] << 8) | rd[1]);
    t.weight = static_cast<uint16_t>((rd[2] << 8) | rd[3]);
    t.host = host;
    targets->push_back(std::move(t));
  }
  // For example, (priority 10, weight 5), (0, 1), (10, 50) sort to (0, 1), (10, 50), (10, 5). The
  // stable sort keeps the answer order for exact ties.
  std::stable_sort(targets->begin(), targets->end(), [](const Target& a, const Target& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
  });
  // A successful query with no usable SRV record still counts as not found.
  return targets->empty() ? kDcNotFound : kOk;
}

// Every controller of `domain` named by the settings or, failing that, DNS.
uint32_t Controllers(const Settings& s, const std::string& domain, std::vector<std::string>* out) {
  out->clear();
  const std::string key = std::string(kDomainsKey) + "\\" + domain;
  // Names that fail ShortControllerName are dropped silently, and the settings order is kept.
  for (const auto& n : SplitNames(internal::ReadText(key, "DomainControllers"))) {
    std::string shortName;
    if (ShortControllerName(n, &shortName)) out->push_back(shortName);
  }
  // DNS is consulted only when the settings yield no usable name.
  if (!out->empty()) return kOk;
  std::string dns = internal::ReadText(key, "DnsDomain");
  // The machine's own DNS domain is a fallback only for the machine's own domain, compared without
  // case.
  if (dns.empty() && EqualNoCase(domain, s.domain)) dns = s.dnsDomain;
  if (dns.empty()) return kNoSuchDomain;
  std::vector<Target> targets;
  uint32_t rc = QuerySrv("_ldap._tcp.dc._msdcs." + dns, &targets);
  if (rc != kOk) return rc;
  for (const auto& t : targets) {
    std::string shortName;
    if (ShortControllerName(t.host, &shortName)) out->push_back(shortName);
  }
  // If every SRV host is rejected as a short name, the result is kDcNotFound.
  return out->empty() ? kDcNotFound : kOk;
}

}  // namespace

uint32_t FindDomainController(const std::string& domain, std::string* controller) {
  Settings s;
  // The settings key is built by joining the domain name with a backslash, so a domain name
  // containing a backslash would name a different key; such a name is rejected before the settings
  // are read.
  if (domain.empty() || domain.find('\\') != std::string::npos) return kNoSuchDomain;
  if (!internal::ReadSettings(&s)) return kSourceFailed;
  std::vector<std::string> all;
  uint32_t rc = Controllers(s, domain, &all);
  // Takes the first entry, which is the first name in the settings or the best SRV target.
  if (rc == kOk) *controller = all.front();
  return rc;
}

uint32_t PrimaryDomainControllers(std::vector<std::string>* controllers) {
  Settings s;
  if (!internal::ReadSettings(&s)) return kSourceFailed;
  // Looks up the controllers of the machine's own domain; `controllers` is cleared first.
  return Controllers(s, s.domain, controllers);
}

bool IsDomainControllerServer(const std::string& server) {
  Settings s;
  if (!internal::ReadSettings(&s)) return true;  // unreadable counts as a controller
  std::string name = server;
  while (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') name.erase(0, 2);
  // Only an empty name or this computer's own name consults the setting. Any other server is
  // treated as a controller.
  if (name.empty() || EqualNoCase(name, s.computer)) return s.isDomainController;
  return true;
}

std::vector<uint8_t> GroupSid(uint32_t gid) {
  // S-1-22-2-<gid>: revision, sub-authority count, 48-bit big-endian
  // authority, then little-endian 32-bit sub-authorities.
  std::vector<uint8_t> sid = {1, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0};
  // Appends the gid as four little-endian bytes, giving 16 bytes in all. For example, gid 1000
  // (0x3E8) appends E8 03 00 00.
  for (int i = 0; i < 4; ++i) sid.push_back(static_cast<uint8_t>(gid >> (8 * i)));
  return sid;
}

bool ValidSid(const uint8_t* sid, size_t length) {
  // The length must be exactly 8 header bytes plus 4 per sub-authority, with at most 15
  // sub-authorities. GroupSid's 2 sub-authorities give 8 + 8 = 16.
  return sid && length >= 8 && sid[0] == 1 && sid[1] <= 15 && length == 8u + 4u * sid[1];
}

}  // namespace qv::accounts
