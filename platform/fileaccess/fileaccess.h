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

enum class GroupAccess { kAllowed, kDenied, kNoGroup, kError };

// Whether local group `group` may read `path`. kNoGroup when the group is
// unknown here; kError when the file's access facts cannot be read.
GroupAccess GroupMayRead(const std::string& path, const std::string& group);

}  // namespace qv::fileaccess
