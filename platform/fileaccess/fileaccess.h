// Facts about files the web door serves: the real path of a file, and
// whether a local group may read it (the file's owning group with its group
// read bit, or a POSIX ACL entry granting the group read).
//
// CMake target: qvfileaccess.
#pragma once

#include <string>

namespace qv::fileaccess {

// The canonical absolute path (links resolved); false when the file is missing.
bool RealPath(const std::string& path, std::string* real);

// Opens `path` for reading, in one step, when it is already its own real
// path: absolute, with no symbolic link among its elements (the last one
// included) and no empty, "." or ".." element. The descriptor (close-on-exec,
// non-blocking), or -1 when it is not such a path, cannot be opened, or the
// kernel cannot check it in one step (callers then resolve it with RealPath).
int OpenExact(const std::string& path);

// Whether `path` exists and is its own real path, checked in one step as
// OpenExact does, without opening it. False also when it cannot be told in
// one step: callers then resolve it with RealPath.
bool IsExactPath(const std::string& path);

enum class GroupAccess { kAllowed, kDenied, kNoGroup, kError };

// Whether local group `group` may read `path`. kNoGroup when the group is
// unknown here; kError when the file's access facts cannot be read.
GroupAccess GroupMayRead(const std::string& path, const std::string& group);

}  // namespace qv::fileaccess
