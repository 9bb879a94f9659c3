// Account records from a fixture directory, and the choice of source.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/accounts/accounts.h"
#include "platform/accounts/source.h"

namespace qv::accounts::internal {
namespace {

// Empty fields are kept: "a::b" gives {"a", "", "b"} and "" gives {""}. This lets field counts be
// checked exactly.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Accepts 1 to 10 decimal digits with no sign. Ten digits always fit in 64 bits, and the range
// check then rejects 4294967295 and above.
bool ParseId(const std::string& s, uint32_t* id) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFEull) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

// Calls `each` with every record line (without its line break); false when
// `each` refuses one.
template <typename Each>
bool ForEachLine(const std::string& text, size_t* line, Each each) {
  std::istringstream in(text);
  std::string l;
  *line = 0;
  while (std::getline(in, l)) {
    ++*line;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.empty() || l[0] == '#') continue;
    if (!each(l)) return false;
  }
  *line = 0;
  return true;
}

// Lookups are linear scans in file order, so with duplicate names or gids the first record wins.
class Fixture final : public Source {
 public:
  std::vector<RawUser> users;
  std::vector<RawGroup> groups;

  uint32_t UserByName(const std::string& name, RawUser* user) const override {
    for (const auto& u : users)
      if (u.name == name) return *user = u, kOk;
    return kUserNotFound;
  }
  uint32_t GroupByName(const std::string& name, RawGroup* group) const override {
    for (const auto& g : groups)
      if (g.name == name) return *group = g, kOk;
    return kGroupNotFound;
  }
  uint32_t GroupById(uint32_t gid, RawGroup* group) const override {
    for (const auto& g : groups)
      if (g.gid == gid) return *group = g, kOk;
    return kGroupNotFound;
  }
  uint32_t GroupList(const std::string& name, uint32_t primary,
                     std::vector<uint32_t>* gids) const override {
    // The primary gid comes first even when no group has it. Groups with that gid are skipped so
    // it is not listed twice, and the break adds each group once even if the user is listed in it
    // twice.
    gids->assign(1, primary);
    for (const auto& g : groups) {
      if (g.gid == primary) continue;
      for (const auto& m : g.members)
        if (m == name) {
          gids->push_back(g.gid);
          break;
        }
    }
    return kOk;
  }
  uint32_t AllGroups(std::vector<RawGroup>* all) const override {
    *all = groups;
    return kOk;
  }
};

// A fixture that failed to load answers every lookup with kSourceFailed, so
// a broken test set-up fails closed instead of falling back to NSS.
class Broken final : public Source {
 public:
  uint32_t UserByName(const std::string&, RawUser*) const override { return kSourceFailed; }
  uint32_t GroupByName(const std::string&, RawGroup*) const override { return kSourceFailed; }
  uint32_t GroupById(uint32_t, RawGroup*) const override { return kSourceFailed; }
  uint32_t GroupList(const std::string&, uint32_t, std::vector<uint32_t>*) const override {
    return kSourceFailed;
  }
  uint32_t AllGroups(std::vector<RawGroup>*) const override { return kSourceFailed; }
};

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

std::unique_ptr<Source> LoadFixture(const std::string& dir) {
  auto fixture = std::make_unique<Fixture>();
  std::string passwd, group;
  size_t line = 0;
  // The passwd file is parsed before the group file. Any read or parse failure gives a Broken
  // source, and the line number is discarded.
  if (!ReadFile(dir + "/passwd", &passwd) || !ReadFile(dir + "/group", &group) ||
      !ParsePasswd(passwd, &fixture->users, &line) || !ParseGroup(group, &fixture->groups, &line))
    return std::make_unique<Broken>();
  return fixture;
}

// g_mutex guards both g_fixture and g_chosen. g_chosen records that the environment has already
// been consulted.
std::mutex g_mutex;
std::unique_ptr<Source> g_fixture;
bool g_chosen = false;

}  // namespace

bool ParsePasswd(const std::string& text, std::vector<RawUser>* users, size_t* line) {
  return ForEachLine(text, line, [&](const std::string& l) {
    auto f = Split(l, ':');
    RawUser u;
    if (f.size() < 4 || f[0].empty() || !ParseId(f[2], &u.uid) || !ParseId(f[3], &u.gid))
      return false;
    u.name = f[0];
    users->push_back(std::move(u));
    return true;
  });
}

bool ParseGroup(const std::string& text, std::vector<RawGroup>* groups, size_t* line) {
  return ForEachLine(text, line, [&](const std::string& l) {
    auto f = Split(l, ':');
    RawGroup g;
    if (f.size() != 4 || f[0].empty() || !ParseId(f[2], &g.gid)) return false;
    g.name = f[0];
    if (!f[3].empty())
      for (auto& m : Split(f[3], ','))
        if (!m.empty()) g.members.push_back(std::move(m));
    groups->push_back(std::move(g));
    return true;
  });
}

// The environment variable is read only on the first call. Unset or empty means NSS. The returned
// reference points into g_fixture, so it must not be held across a UseFixture call, which replaces
// that object.
const Source& CurrentSource() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_chosen) {
    g_chosen = true;
    const char* env = std::getenv("TAVRIK_ACCOUNTS_FIXTURE");
    if (env && *env) g_fixture = LoadFixture(env);
  }
  return g_fixture ? *g_fixture : NssSource();
}

}  // namespace qv::accounts::internal

namespace qv::accounts {

void UseFixture(const std::string& dir) {
  std::lock_guard<std::mutex> lock(internal::g_mutex);
  // An empty `dir` clears the choice, so the next CurrentSource call reads the environment
  // variable again. A non-empty one loads that directory, or a Broken source if loading fails.
  internal::g_chosen = !dir.empty();
  internal::g_fixture = dir.empty() ? nullptr : internal::LoadFixture(dir);
}

}  // namespace qv::accounts
