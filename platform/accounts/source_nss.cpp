// Account records from NSS.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/accounts/accounts.h"
#include "platform/accounts/source.h"

namespace qv::accounts::internal {
namespace {

// The buffer is capped at 1 MiB.
constexpr size_t kMaxBuffer = 1u << 20;

// Runs a reentrant NSS call, growing the buffer while it reports ERANGE.
template <typename Rec, typename Call>
uint32_t Reentrant(Call call, Rec* rec, std::vector<char>* buf, bool* found) {
  // Starts at 1024 bytes and grows fourfold: 1024, 4096, 16384, 65536, 262144, 1048576. ERANGE at
  // 1 MiB is not retried and ends as kSourceFailed.
  buf->resize(1024);
  for (;;) {
    Rec* result = nullptr;
    int rc = call(rec, buf->data(), buf->size(), &result);
    if (rc == ERANGE && buf->size() < kMaxBuffer) {
      buf->resize(buf->size() * 4);
      continue;
    }
    *found = result != nullptr;
    // "Not found" comes back as 0, ENOENT, ESRCH, EBADF or EPERM depending on
    // the NSS module; only a resource failure is an error.
    if (result == nullptr && (rc == ENOMEM || rc == ERANGE || rc == EMFILE || rc == ENFILE))
      return kSourceFailed;
    return kOk;
  }
}

// The strings are copied out because they point into the caller's buffer, which is freed when the
// lookup returns.
void FillGroup(const struct group& g, RawGroup* group) {
  group->name = g.gr_name ? g.gr_name : "";
  group->gid = static_cast<uint32_t>(g.gr_gid);
  group->members.clear();
  for (char** m = g.gr_mem; m && *m; ++m) group->members.emplace_back(*m);
}

class Nss final : public Source {
 public:
  uint32_t UserByName(const std::string& name, RawUser* user) const override {
    struct passwd pw {};
    std::vector<char> buf;
    bool found = false;
    uint32_t rc = Reentrant([&](struct passwd* p, char* b, size_t n,
                                struct passwd** r) { return getpwnam_r(name.c_str(), p, b, n, r); },
                            &pw, &buf, &found);
    if (rc != kOk) return rc;
    if (!found) return kUserNotFound;
    // pw's strings live in `buf`, so they are copied before `buf` goes out of scope.
    user->name = pw.pw_name ? pw.pw_name : "";
    user->uid = static_cast<uint32_t>(pw.pw_uid);
    user->gid = static_cast<uint32_t>(pw.pw_gid);
    return kOk;
  }

  uint32_t GroupByName(const std::string& name, RawGroup* group) const override {
    struct group g {};
    std::vector<char> buf;
    bool found = false;
    uint32_t rc = Reentrant([&](struct group* p, char* b, size_t n,
                                struct group** r) { return getgrnam_r(name.c_str(), p, b, n, r); },
                            &g, &buf, &found);
    if (rc != kOk) return rc;
    if (!found) return kGroupNotFound;
    FillGroup(g, group);
    return kOk;
  }

  uint32_t GroupById(uint32_t gid, RawGroup* group) const override {
    struct group g {};
    std::vector<char> buf;
    bool found = false;
    uint32_t rc =
        Reentrant([&](struct group* p, char* b, size_t n,
                      struct group** r) { return getgrgid_r(static_cast<gid_t>(gid), p, b, n, r); },
                  &g, &buf, &found);
    if (rc != kOk) return rc;
    if (!found) return kGroupNotFound;
    FillGroup(g, group);
    return kOk;
  }

  uint32_t GroupList(const std::string& name, uint32_t primary,
                     std::vector<uint32_t>* gids) const override {
    // Starts with room for 32 gids. When getgrouplist returns -1, `n` holds the count it needs; if
    // that count is no larger, the size is doubled instead. For example, 32 becomes 40 when 40 are
    // needed. The loop gives up after 8 tries or above 65536.
    int count = 32;
    std::vector<gid_t> list;
    for (int tries = 0; tries < 8; ++tries) {
      list.resize(static_cast<size_t>(count));
      int n = count;
      if (getgrouplist(name.c_str(), static_cast<gid_t>(primary), list.data(), &n) >= 0) {
        // Copies only the `n` entries that getgrouplist filled.
        gids->assign(list.begin(), list.begin() + n);
        return kOk;
      }
      if (n <= count) n = count * 2;
      if (n > 65536) break;
      count = n;
    }
    return kSourceFailed;
  }

  uint32_t AllGroups(std::vector<RawGroup>* groups) const override {
    // The enumeration's position is per process: one enumeration at a time.
    static std::mutex enumerating;
    std::lock_guard<std::mutex> hold(enumerating);
    groups->clear();
    std::vector<char> buf(16384);
    struct group g {};
    struct group* r = nullptr;
    // Rewinds the enumeration so that each call starts from the first group.
    setgrent();
    for (;;) {
      int rc = getgrent_r(&g, buf.data(), buf.size(), &r);
      // Doubles the buffer, up to 1 MiB, while an entry does not fit.
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      // End of the enumeration and any other error both stop the loop. What was gathered so far is
      // returned with kOk.
      if (rc != 0 || r == nullptr) break;
      groups->emplace_back();
      FillGroup(g, &groups->back());
    }
    endgrent();
    return kOk;
  }
};

}  // namespace

const Source& NssSource() {
  static const Nss nss;
  return nss;
}

}  // namespace qv::accounts::internal
