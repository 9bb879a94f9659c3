// Where account records come from: NSS or a fixture directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::accounts::internal {

struct RawUser {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct RawGroup {
  std::string name;
  uint32_t gid = 0;
  std::vector<std::string> members;
};

// Lookups return kOk, kUserNotFound/kGroupNotFound, or kSourceFailed.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint32_t UserByName(const std::string& name, RawUser* user) const = 0;
  virtual uint32_t GroupByName(const std::string& name, RawGroup* group) const = 0;
  virtual uint32_t GroupById(uint32_t gid, RawGroup* group) const = 0;
  // Every gid of the user, `primary` first.
  virtual uint32_t GroupList(const std::string& name, uint32_t primary,
                             std::vector<uint32_t>* gids) const = 0;
  // Every group the source enumerates (NSS may leave domain groups out).
  virtual uint32_t AllGroups(std::vector<RawGroup>* groups) const = 0;
};

// The process's source (see UseFixture).
const Source& CurrentSource();

const Source& NssSource();

// Fixture records. Lines in passwd format ("name:pw:uid:gid:gecos:home:shell",
// at least four fields) and group format ("name:pw:gid:member,member");
// blank lines and lines starting with '#' are skipped. False at the first
// malformed line (`*line` tells which, from 1).
bool ParsePasswd(const std::string& text, std::vector<RawUser>* users, size_t* line);
bool ParseGroup(const std::string& text, std::vector<RawGroup>* groups, size_t* line);

}  // namespace qv::accounts::internal
