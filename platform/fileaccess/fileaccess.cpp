/*
 * Answers two questions about a path. First, whether it can be opened or resolved with no symbolic
 * link on the way, in one openat2 call with link resolution refused. Second, whether a named group
 * may read it, judged from the mode bits or from the raw system.posix_acl_access attribute, which
 * is parsed here field by field as little-endian values. RealPath is the resolver to use when the
 * one-step check refuses.
 */
#include "platform/fileaccess/fileaccess.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace qv::fileaccess {
namespace {

// The kernel's extended-attribute form of an access ACL.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kRead = 4;

bool LookupGroup(const std::string& name, gid_t* gid) {
  std::vector<char> buf(16384);
  struct group g, *found = nullptr;
  if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

namespace {

// openat2 with no link followed anywhere on the way, for a path written as
// its own real path would be (absolute, no empty, "." or ".." element).
int OpenNoLinks(const std::string& path, uint64_t flags) {
  if (path.empty() || path[0] != '/') return -1;
  // Each element is the text after one slash up to the next. "/a//b", "/a/" and "/" all produce an
  // empty element and are refused, so only a path already written in canonical form reaches the
  // kernel.
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at + 1);
    if (end == std::string::npos) end = path.size();
    std::string_view element(path.data() + at + 1, end - at - 1);
    if (element.empty() || element == "." || element == "..") return -1;
    at = end;
  }
  struct open_how how = {};
  how.flags = flags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // If the kernel rejects openat2 or its resolve flags, the call fails like any refusal and the
  // result is -1.
  long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace

int OpenExact(const std::string& path) { return OpenNoLinks(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }

bool IsExactPath(const std::string& path) {
  // O_PATH: resolved, never opened (no device or FIFO is touched).
  int fd = OpenNoLinks(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool RealPath(const std::string& path, std::string* real) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return false;
  *real = r;
  std::free(r);
  return true;
}

GroupAccess GroupMayRead(const std::string& path, const std::string& group) {
  gid_t gid;
  if (!LookupGroup(group, &gid)) return GroupAccess::kNoGroup;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return GroupAccess::kError;
  uint8_t acl[4096];
  ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl);
  if (n < 0) {
    if (errno != ENODATA && errno != ENOTSUP) return GroupAccess::kError;
    // With no ACL stored, only the file's owning group counts, and only through its group read
    // bit.
    return st.st_gid == gid && (st.st_mode & S_IRGRP) ? GroupAccess::kAllowed : GroupAccess::kDenied;
  }
  // The attribute is a 4-byte version followed by 8-byte entries: a 2-byte tag, a 2-byte
  // permission and a 4-byte id. Any other length or version gives kError.
  if (n < 4 || Get32(acl) != kAclVersion || (n - 4) % 8 != 0) return GroupAccess::kError;
  // With an ACL the group bits of the mode are the mask.
  uint16_t mask = 7;
  for (ssize_t at = 4; at < n; at += 8) {
    if (Get16(acl + at) == kAclMask) mask = Get16(acl + at + 2);
  }
  for (ssize_t at = 4; at < n; at += 8) {
    uint16_t tag = Get16(acl + at), perm = Get16(acl + at + 2);
    // The group is named either by a named-group entry with its gid, or by the owning-group entry
    // when the file's group is that gid. Both kinds are limited by the mask.
    bool names = (tag == kAclGroup && Get32(acl + at + 4) == gid) || (tag == kAclGroupObj && st.st_gid == gid);
    if (names && (perm & mask & kRead)) return GroupAccess::kAllowed;
  }
  return GroupAccess::kDenied;
}

}  // namespace qv::fileaccess
