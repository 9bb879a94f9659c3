// A small record file changed in place under an exclusive lock, so that
// processes running at once each see the other's change (counters).
//
// CMake target: qvpaths.
#pragma once

#include <functional>
#include <string>

namespace qv::paths {

// Opens (creating) `path` with `mode` (whatever the umask; an existing
// file is set to it), never through a symbolic link, locks it, hands its
// content (at most 4096 bytes) to `change` and, when `change` answers true,
// writes what it left there in place of the old content and syncs it. The
// lock is held until the write is done. 0, or the system's error number
// (EFBIG for a longer file).
int UpdateLockedFile(const std::string& path, unsigned mode,
                     const std::function<bool(std::string* content)>& change);

}  // namespace qv::paths
