/*
 * Tests the account lookups end to end against fixture files. AccountsTest supplies a temporary
 * root, the computer name WS1 in its registry, and UseAccounts to install passwd and group texts
 * as the process's source. AccountsNames adds the CORP domain and the fixture below, so each name
 * test runs on the same data. The parser tests call the internal functions directly. SrvServer is
 * a one-shot loopback DNS server, so the controller lookup can be checked without a real network.
 */
#include "platform/accounts/accounts.h"
#include "platform/accounts/internal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/accounts/accounts_fixture.h"
#include "platform/accounts/source.h"

namespace qv::accounts {
namespace {

using testing::AccountsTest;

// The uids are chosen around CORP's bare range 100000..199999. alice (1001) falls outside it and
// is local, and carol (100001) falls inside it and belongs to CORP. erin (300001) is qualified, so
// the range is never consulted for her. gina is qualified with this computer's name and so is
// local.
constexpr char kPasswd[] =
    "# local and domain accounts as sssd and winbind show them\n"
    "alice:x:1001:1001::/home/alice:/bin/sh\n"
    "carol:x:100001:100500::/home/carol:/bin/sh\n"
    "dave@corp.example.com:x:100002:100500::/:/bin/sh\n"
    "erin@other.example:x:300001:300001::/:/bin/sh\n"
    "CORP\\frank:x:100003:100500::/:/bin/sh\n"
    "WS1\\gina:x:1005:1005::/:/bin/sh\n";
// staff lists ghost, who has no passwd line. primaries lists nobody but is gina's primary gid.
// "domain users" is carol's primary gid, and tokenusers lists her by name.
constexpr char kGroup[] =
    "alice:x:1001:\n"
    "staff:x:50:alice,ghost\n"
    "primaries:x:1005:\n"
    "domain users@corp.example.com:x:100500:\n"
    "tokenusers@corp.example.com:x:100600:carol\n";

class AccountsNames : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    UseCorpDomain();
    SetText(std::string(kDomainsKey) + "\\OTHER", "DnsDomain", "other.example");
    UseAccounts(kPasswd, kGroup);
  }
};

// Each source form must classify the same way through LookupUserByNssName and through
// DomainOfUser.
TEST_F(AccountsNames, SourceNamesMapToDomainParts) {
  const struct {
    const char* nss;
    const char* qualified;
    bool isDomain;
  } cases[] = {
      {"alice", "\\\\WS1\\alice", false},             // uid outside the domain range
      {"carol", "CORP\\carol", true},                 // bare, uid in range
      {"dave@corp.example.com", "CORP\\dave", true},  // the configured DNS domain
      {"erin@other.example", "OTHER\\erin", true},    // another DNS domain
      {"CORP\\frank", "CORP\\frank", true},           // winbind
      {"WS1\\gina", "\\\\WS1\\gina", false},          // winbind, this machine
  };
  for (const auto& c : cases) {
    Account a;
    ASSERT_EQ(LookupUserByNssName(c.nss, &a), kOk) << c.nss;
    EXPECT_EQ(a.Qualified(), c.qualified) << c.nss;
    EXPECT_EQ(a.isDomain, c.isDomain) << c.nss;
    std::string domain;
    ASSERT_EQ(DomainOfUser(c.nss, &domain), kOk);
    EXPECT_EQ(domain + "\\" + a.name, c.qualified);
  }
}

TEST_F(AccountsNames, QualifiedLookupFindsEachSourceForm) {
  const struct {
    const char* domain;
    const char* name;
    uint32_t status;
    const char* nss;
  } cases[] = {
      {"CORP", "dave", kOk, "dave@corp.example.com"},
      {"CORP", "frank", kOk, "CORP\\frank"},
      {"CORP", "carol", kOk, "carol"},
      {"CORP", "alice", kUserNotFound, ""},  // a local account is no domain account
      {"OTHER", "erin", kOk, "erin@other.example"},
      {"CORP", "erin", kUserNotFound, ""},
      {"", "alice", kOk, "alice"},
      {"\\\\WS1", "carol", kOk, "carol"},  // asked as a machine account, it is one
      {"", "nobody", kUserNotFound, ""},
  };
  for (const auto& c : cases) {
    Account a;
    ASSERT_EQ(LookupUser(c.domain, c.name, &a), c.status) << c.domain << "\\" << c.name;
    if (c.status == kOk) {
      EXPECT_EQ(a.nssName, c.nss);
    }
  }
  Account machine;
  // carol is a domain account, but a lookup with an empty domain part takes the machine path,
  // which overrides her domain part.
  ASSERT_EQ(LookupUser("", "carol", &machine), kOk);
  EXPECT_FALSE(machine.isDomain);
  EXPECT_EQ(machine.Qualified(), "\\\\WS1\\carol");
}

TEST_F(AccountsNames, MembershipCountsThePrimaryGroup) {
  Account alice, gina, carol, staff, primaries, users;
  ASSERT_EQ(LookupUserByNssName("alice", &alice), kOk);
  ASSERT_EQ(LookupUserByNssName("WS1\\gina", &gina), kOk);
  ASSERT_EQ(LookupUserByNssName("carol", &carol), kOk);
  ASSERT_EQ(LookupGroup("", "staff", &staff), kOk);
  ASSERT_EQ(LookupGroup("", "primaries", &primaries), kOk);
  ASSERT_EQ(LookupGroup("CORP", "domain users", &users), kOk);
  EXPECT_TRUE(IsMember(alice, staff));
  // gina appears in no member list, so this passes only because GroupIdsOf passes her primary gid
  // to the source.
  EXPECT_TRUE(IsMember(gina, primaries));  // listed nowhere, primary group
  EXPECT_FALSE(IsMember(alice, primaries));
  EXPECT_TRUE(IsMember(carol, users));

  std::vector<Account> groups;
  // The expected order is the order in which the source's group list returns the gids.
  ASSERT_EQ(GroupsOf(carol, &groups), kOk);
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.Qualified());
  EXPECT_EQ(names, (std::vector<std::string>{"CORP\\domain users", "CORP\\tokenusers"}));

  std::vector<Account> members;
  ASSERT_EQ(ListedMembers(staff, &members), kOk);
  ASSERT_EQ(members.size(), 2u);
  // ghost has no account, so ListedMembers classifies the bare name with id 0, which lies outside
  // CORP's range, and the name becomes local.
  EXPECT_EQ(members[1].Qualified(), "\\\\WS1\\ghost");  // a listed name without an account
}

// A passwd line with a non-numeric uid makes the fixture unreadable. Group lookups then also fail
// with kSourceFailed instead of reporting a group as not found.
TEST_F(AccountsTest, BrokenFixtureFailsEveryLookup) {
  UseAccounts("alice:x:notanumber:1\n", "");
  Account a;
  EXPECT_EQ(LookupUserByNssName("alice", &a), kSourceFailed);
  EXPECT_EQ(LookupGroupById(1, &a), kSourceFailed);
}

// line is set to 99 first so the test proves it is written. It is 0 on success and otherwise the
// 1-based number of the first bad line.
TEST(AccountsParse, RejectsMalformedLines) {
  const struct {
    const char* passwd;
    bool ok;
    size_t line;
  } cases[] = {
      {"a:x:1:2\n\n# note\nb:x:3:4:g:/h:/s\r\n", true, 0},
      {"a:x:1\n", false, 1},
      {"a:x:1:2\n:x:1:2\n", false, 2},
      {"a:x:-1:2\n", false, 1},
      {"a:x:4294967295:2\n", false, 1},  // (uid_t)-1 means "no id"
      {"a:x:99999999999:2\n", false, 1},
  };
  for (const auto& c : cases) {
    std::vector<internal::RawUser> users;
    size_t line = 99;
    EXPECT_EQ(internal::ParsePasswd(c.passwd, &users, &line), c.ok) << c.passwd;
    EXPECT_EQ(line, c.line) << c.passwd;
  }
  std::vector<internal::RawGroup> groups;
  size_t line = 0;
  // The empty entry between two commas is dropped, and a trailing colon gives an empty member
  // list.
  ASSERT_TRUE(internal::ParseGroup("g:x:7:a,,b\nh:x:8:\n", &groups, &line));
  EXPECT_EQ(groups[0].members, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(groups[1].members.empty());
  EXPECT_FALSE(internal::ParseGroup("g:x:7\n", &groups, &line));
}

// UseCorpDomain is not called here, so DC1 is named in no setting. As an unknown server it counts
// as a controller.
TEST_F(AccountsTest, MachineSettings) {
  std::string domain;
  SetText(kSettingsKey, "Domain", "CORP");
  ASSERT_TRUE(MachineDomain(&domain));
  EXPECT_EQ(domain, "CORP");
  EXPECT_EQ(LocalDomain(), "\\\\WS1");
  EXPECT_FALSE(ThisMachineIsDomainController());
  EXPECT_FALSE(IsDomainControllerServer(""));
  // "\\ws1" matches the computer name WS1 without regard to case, so the answer comes from the
  // DomainController setting, which is still unset here.
  EXPECT_FALSE(IsDomainControllerServer("\\\\ws1"));
  EXPECT_TRUE(IsDomainControllerServer("\\\\DC1"));  // another server cannot be asked
  SetDword(kSettingsKey, "DomainController", 1);
  EXPECT_TRUE(ThisMachineIsDomainController());
  EXPECT_TRUE(IsDomainControllerServer(""));
  // 65 bytes is one more than kMaxDomainName, so ReadSettings and MachineDomain fail.
  SetText(kSettingsKey, "Domain", std::string(65, 'D'));
  EXPECT_FALSE(MachineDomain(&domain));
}

TEST_F(AccountsTest, ControllersFromSettings) {
  UseCorpDomain();
  const std::string key = std::string(kDomainsKey) + "\\CORP";
  const struct {
    const char* setting;
    uint32_t status;
    const char* first;
  } cases[] = {
      {"DC1", kOk, "DC1"},
      {"\\\\dc2.corp.example.com, DC3", kOk, "dc2"},
      {"A-NAME-LONGER-THAN-15 DC4", kOk, "DC4"},  // does not fit a NetBIOS name
  };
  for (const auto& c : cases) {
    SetText(key, "DomainControllers", c.setting);
    std::string dc;
    ASSERT_EQ(FindDomainController("CORP", &dc), c.status) << c.setting;
    EXPECT_EQ(dc, c.first);
  }
  std::vector<std::string> all;
  SetText(key, "DomainControllers", "DC5 DC6");
  ASSERT_EQ(PrimaryDomainControllers(&all), kOk);
  EXPECT_EQ(all, (std::vector<std::string>{"DC5", "DC6"}));

  std::string dc;
  // NOWHERE has neither a DomainControllers setting nor a DnsDomain. An empty domain fares the
  // same way.
  EXPECT_EQ(FindDomainController("NOWHERE", &dc), kNoSuchDomain);  // no setting, no DNS name
  EXPECT_EQ(FindDomainController("", &dc), kNoSuchDomain);
}

// A DNS server on loopback answering one SRV query with two targets.
class SrvServer {
 public:
  // The socket binds to port 0 on loopback so the kernel picks a free port, which getsockname then
  // reads back. The 5-second receive timeout lets Serve return, and the destructor's join finish,
  // even if no query ever arrives.
  SrvServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the descriptor is closed, so Serve never reads from a closed
  // socket.
  ~SrvServer() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // This is the queried name in dotted form, written by Serve before it sends the reply.
  std::string question;

 private:
  // Each label is written in DNS wire form, its length byte first, and a zero byte ends the name.
  // For example, "dc7.corp" becomes 3 "dc7" 4 "corp" 0.
  static void Name(std::string* out, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out->push_back(static_cast<char>(dot - start));
      out->append(name, start, dot - start);
      start = dot + 1;
    }
    out->push_back('\0');
  }
  // Priority and weight go out as 16-bit big-endian numbers with a zero high byte, so they must
  // stay below 256. They are followed by two fixed port bytes and the target name, and the record
  // length is written big-endian in front of rdata.
  static void Srv(std::string* out, int priority, int weight, const std::string& target) {
    std::string rdata = {0, static_cast<char>(priority), 0, static_cast<char>(weight),
                         1, static_cast<char>(0x85)};
    Name(&rdata, target);
    out->append("\xc0\x0c", 2);                          // the question's name
    out->append("\x00\x21\x00\x01\x00\x00\x0e\x10", 8);  // SRV, IN, TTL
    out->push_back(static_cast<char>(rdata.size() >> 8));
    out->push_back(static_cast<char>(rdata.size() & 0xff));
    out->append(rdata);
  }
  // Serve answers exactly one datagram. Anything shorter than the 12-byte DNS header is ignored.
  void Serve() {
    char buf[512];
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n < 12) return;
    std::string q(buf, static_cast<size_t>(n));
    // The question's labels are read from offset 12 until the first zero length byte or the end of
    // the packet.
    for (size_t i = 12; i < q.size() && q[i];) {
      size_t l = static_cast<unsigned char>(q[i]);
      question += (question.empty() ? "" : ".") + q.substr(i + 1, l);
      i += l + 1;
    }
    // The reply keeps the query's 2-byte id and copies the question back after the fixed header.
    std::string reply =
        q.substr(0, 2) + std::string("\x81\x80\x00\x01\x00\x02\x00\x00\x00\x00", 10);
    reply += q.substr(12);
    // Priority 20 is sent before priority 10, so the test shows that the client sorts by priority
    // rather than taking the first record.
    Srv(&reply, 20, 0, "dc9.corp.example.com");
    Srv(&reply, 10, 5, "dc7.corp.example.com");
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(AccountsTest, ControllerFromDnsSrvRecord) {
  UseCorpDomain();
  // The per-domain controller setting is deleted, so the lookup has to fall through to the SRV
  // query for CORP's DnsDomain.
  DeleteValue(std::string(kDomainsKey) + "\\CORP", "DomainControllers");
  SrvServer server;
  // The resolver is pointed at the loopback server, and the variable is unset again right after
  // the lookup.
  setenv("TAVRIK_DNS_SERVER", ("127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  std::string dc;
  EXPECT_EQ(FindDomainController("CORP", &dc), kOk);
  unsetenv("TAVRIK_DNS_SERVER");
  EXPECT_EQ(dc, "dc7");  // lowest priority first, cut to its first label
  EXPECT_EQ(server.question, "_ldap._tcp.dc._msdcs.corp.example.com");
}

// The gid is a sub-authority stored little-endian, so 0x01020304 appears as 4, 3, 2, 1. The total
// of 16 bytes is an 8-byte header plus two 4-byte sub-authorities, which is why one byte less is
// rejected.
TEST(AccountsSid, GroupSidIsUnixGroupSid) {
  const auto sid = GroupSid(0x01020304);
  EXPECT_EQ(sid, (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 22, 2, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_TRUE(ValidSid(sid.data(), sid.size()));
  EXPECT_FALSE(ValidSid(sid.data(), sid.size() - 1));
  const uint8_t badRevision[] = {2, 0, 0, 0, 0, 0, 0, 22};
  EXPECT_FALSE(ValidSid(badRevision, sizeof badRevision));
  EXPECT_FALSE(ValidSid(nullptr, 0));
}

TEST_F(AccountsTest, GroupListsPerMachineAndDomain) {
  UseCorpDomain();
  SetText(std::string(kDomainsKey) + "\\PARTNER", "DomainControllers", "PDC");
  // staff and sudo are bare names with gids outside CORP's range, so they are this machine's
  // groups. auditors has gid 150000, inside CORP's range, yet its PARTNER prefix makes it a
  // PARTNER group.
  UseAccounts("alice:x:1000:1000::/home/alice:/bin/sh\n",
              "staff:x:1000:alice\nsudo:x:27:\ndomain users@corp.example.com:x:100513:\n"
              "CORP\\engineers:x:100600:\nPARTNER\\auditors:x:150000:\n");
  std::vector<GroupEntry> groups;
  auto names = [&groups] {
    std::vector<std::string> out;
    for (const GroupEntry& g : groups) out.push_back(g.name + (g.global ? " (global)" : ""));
    return out;
  };
  ASSERT_EQ(ListGroups("\\\\WS1", &groups), kOk);
  EXPECT_EQ(names(), (std::vector<std::string>{"staff", "sudo"}));
  // "corp" in lower case still matches CORP, and both its "@dns" group and its "CORP\\" group are
  // listed as global.
  ASSERT_EQ(ListGroups("corp", &groups), kOk);
  EXPECT_EQ(names(), (std::vector<std::string>{"domain users (global)", "engineers (global)"}));
  ASSERT_EQ(ListGroups("PARTNER", &groups), kOk);
  EXPECT_EQ(names(), (std::vector<std::string>{"auditors (global)"}));
  // A domain nobody enumerates: an empty list, and a typed name is looked up.
  ASSERT_EQ(ListGroups("OTHER", &groups), kOk);
  EXPECT_TRUE(groups.empty());
  // KnownDomains comes from the Domains subkeys the settings hold, which are CORP and PARTNER
  // here.
  EXPECT_EQ(KnownDomains(), (std::vector<std::string>{"CORP", "PARTNER"}));
  // A fixture directory without files makes every listing, even this machine's, fail as
  // unreadable.
  UseFixture(root_ + "/missing");
  EXPECT_EQ(ListGroups("\\\\WS1", &groups), kSourceFailed);
}

TEST(GroupText, WinbindAndLdapLists) {
  std::vector<GroupEntry> groups;
  // Only "CORP\\domain users" and the bare "engineers" survive. The bare name loses its CRLF
  // ending, and another domain's group, the blank line, the empty "CORP\\" name and "x\\y\\z" are
  // left out.
  internal::ParseWinbindGroups("CORP\\domain users\nengineers\r\nPARTNER\\auditors\n\nCORP\\\nx\\y\\z\n", "corp",
                               "CORP", &groups);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "domain users");
  EXPECT_EQ(groups[1].name, "engineers");
  EXPECT_TRUE(groups[1].global);

  groups.clear();
  // The expectations show that groupType decides whether an entry is global. The reference line
  // starting with '#' yields no entry, and the last entry counts even without a closing blank
  // line.
  internal::ParseLdapGroups(
      "dn: CN=Domain Admins,CN=Users,DC=corp,DC=example,DC=com\ncn: Domain Admins\n"
      "description: Designated administrators of the domain\ngroupType: -2147483646\n\n"
      "dn: CN=Print Operators,CN=Builtin,DC=corp\ncn: Print Operators\ngroupType: -2147483643\n\n"
      "dn: CN=x\ncn:: w6lxdWlwZQ==\n\n"
      "dn: CN=y\ncn:: not base64!\n\n"
      "dn: CN=z\ncn:: YQpi\n\n"
      "# refldap://corp.example.com/CN=Configuration\n\n"
      "dn: CN=Helpdesk\ncn: Helpdesk\ngroupType: -2147483644",
      &groups);
  // A name outside ASCII comes base64-encoded; one that is not base64 or
  // holds a line break is left out.
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].name, "Domain Admins");
  EXPECT_EQ(groups[0].comment, "Designated administrators of the domain");
  EXPECT_TRUE(groups[0].global);
  EXPECT_EQ(groups[1].name, "Print Operators");
  EXPECT_FALSE(groups[1].global);
  EXPECT_EQ(groups[2].name, "\xc3\xa9quipe");
  EXPECT_TRUE(groups[2].global);
  EXPECT_EQ(groups[3].name, "Helpdesk");
  EXPECT_FALSE(groups[3].global);
}

}  // namespace
}  // namespace qv::accounts
