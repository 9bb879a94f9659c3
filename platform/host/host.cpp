/*
 * Gathers facts about the machine: a computer name, facts about the root file system with its
 * mount, device and by-uuid name, the machine id, and group membership. GetVolumeFacts runs its
 * steps in order: statfs and stat of "/", then the parsed root mount, then the by-uuid link that
 * leads to that mount, then the machine id. Environment variables can point the mount table, the
 * uuid directory and the machine-id file elsewhere.
 */
#include "platform/host/host.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/host/mountinfo.h"
#include "platform/registry/registry.h"

namespace qv::host {
namespace {

std::string FileSystemName(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlay";
    case 0x01021994: return "tmpfs";
    case 0x2FC12FC1: return "zfs";
    case 0xF2F52010: return "f2fs";
    case 0x6969: return "nfs";
    // A type not listed becomes "fs" plus eight hex digits, so 0x1234 gives "fs00001234".
    default: {
      char buf[20];
      std::snprintf(buf, sizeof buf, "fs%08lx", static_cast<unsigned long>(type));
      return buf;
    }
  }
}

bool ReadMachineId(std::string* id, int* error) {
  const char* override = std::getenv("QV_MACHINE_ID_FILE");
  const char* candidates[] = {override, "/etc/machine-id", "/var/lib/dbus/machine-id"};
  for (const char* path : candidates) {
    if (!path) continue;
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) {
      *id = line;
      return true;
    }
    // An explicit override must be readable.
    if (path == override) break;
  }
  *error = errno ? errno : ENOENT;
  return false;
}

const char* EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

bool FindRootMount(RootMount* out) {
  std::ifstream in(EnvOr("QV_MOUNTINFO_FILE", "/proc/self/mountinfo"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseRootMount(text, out);
}

// The name of the by-uuid link that leads to the root's device.
std::string RootUuid(const RootMount& mount) {
  const std::string dir = EnvOr("QV_DISK_BY_UUID_DIR", "/dev/disk/by-uuid");
  char source[PATH_MAX];
  // A source that is not an absolute path cannot be matched by node, only by device number.
  const bool haveSource = !mount.source.empty() && mount.source[0] == '/' && ::realpath(mount.source.c_str(), source);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::string uuid;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = dir + "/" + e->d_name;
    char target[PATH_MAX];
    struct stat st {};
    const bool sameNode = haveSource && ::realpath(link.c_str(), target) && std::strcmp(target, source) == 0;
    // A device number with major 0 is never matched against a block node.
    const bool sameDevice = mount.device && major(mount.device) != 0 && ::stat(link.c_str(), &st) == 0 &&
                            S_ISBLK(st.st_mode) && st.st_rdev == mount.device;
    if (sameNode || sameDevice) {
      uuid = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return uuid;
}

}  // namespace

bool GetComputerName(std::string* name) {
  name->clear();
  qv::reg::Key key;
  std::string value;
  // The registry value is used when it is present and non-empty. Otherwise the host name up to its
  // first dot is used, so "alpha.local" gives "alpha".
  if (key.Open(qv::reg::HKEY_LOCAL_MACHINE, kComputerNameKey, qv::reg::KEY_QUERY_VALUE) ==
          qv::reg::ERROR_SUCCESS &&
      qv::reg::QueryString(key.get(), kComputerNameValue, &value) == qv::reg::ERROR_SUCCESS &&
      !value.empty()) {
    *name = value;
  } else {
    char buf[256] = {};
    // The buffer is zeroed and one byte held back, so the name stays terminated even if
    // gethostname truncates it.
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return false;
    *name = buf;
    *name = name->substr(0, name->find('.'));
  }
  if (name->size() > kMaxComputerName) name->resize(kMaxComputerName);
  return !name->empty();
}

bool GetVolumeFacts(VolumeFacts* facts, int* error) {
  *facts = VolumeFacts{};
  *error = 0;
  struct statfs fs {};
  struct stat st {};
  if (statfs("/", &fs) != 0 || stat("/", &st) != 0) {
    *error = errno;
    return false;
  }
  int fsid[2];
  static_assert(sizeof fsid == sizeof fs.f_fsid);
  // The two halves of f_fsid are copied out as ints and become the low and high parts of the
  // serial.
  std::memcpy(fsid, &fs.f_fsid, sizeof fsid);
  facts->serial = static_cast<uint32_t>(fsid[0]);
  facts->serialHigh = static_cast<uint32_t>(fsid[1]);
  facts->fileSystem = FileSystemName(static_cast<long>(fs.f_type)).substr(0, 19);
  facts->flags = static_cast<uint32_t>(fs.f_flags);
  facts->maxComponent = static_cast<uint32_t>(fs.f_namelen);
  facts->device = static_cast<uint64_t>(st.st_dev);
  RootMount mount;
  // When the mount table yields the root, its device replaces stat's st_dev. Otherwise device
  // stays st_dev and uuid stays empty.
  if (FindRootMount(&mount)) {
    facts->device = mount.device;
    facts->uuid = RootUuid(mount);
  }
  // The return value and *error depend on the machine id alone, so a missing mount or uuid never
  // fails the call.
  return ReadMachineId(&facts->machineId, error);
}

}  // namespace qv::host

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace qv::host {

bool UserInGroup(const std::string& user, const std::string& group) {
  if (user.empty() || group.empty()) return false;
  std::vector<char> buf(16384);
  struct passwd pw, *pwp = nullptr;
  struct group gr, *grp = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &pwp) != 0 || !pwp) return false;
  gid_t primary = pw.pw_gid;
  std::vector<char> gbuf(65536);
  if (getgrnam_r(group.c_str(), &gr, gbuf.data(), gbuf.size(), &grp) != 0 || !grp) return false;
  if (gr.gr_gid == primary) return true;
  // The list starts with room for 64 groups. When getgrouplist needs more, it sets count to the
  // full total, and one retry follows at that size.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<size_t>(i)] == gr.gr_gid) return true;
  }
  return false;
}

}  // namespace qv::host
