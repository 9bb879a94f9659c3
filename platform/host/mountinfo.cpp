/*
 * Finds the mount of "/" in mountinfo text. Each line is split on whitespace and skipped unless
 * its mount point is "/" and it has a "-" separator followed by a type and a source. Every match
 * overwrites *out, so the last listed mount of "/" wins.
 */
#include "platform/host/mountinfo.h"

#include <sys/sysmacros.h>

#include <cstdio>
#include <sstream>

namespace qv::host {

bool ParseRootMount(std::string_view mountinfo, RootMount* out) {
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, devno, root, point, word;
    if (!(fields >> id >> parent >> devno >> root >> point) || point != "/") continue;
    while (fields >> word && word != "-") {
    }
    std::string type, source;
    if (word != "-" || !(fields >> type >> source)) continue;
    unsigned major_no = 0, minor_no = 0;
    char rest = 0;
    // The trailing %c catches extra characters: "8:2x" scans 3 items and the line is skipped,
    // while "8:2" fills exactly two.
    if (std::sscanf(devno.c_str(), "%u:%u%c", &major_no, &minor_no, &rest) != 2) continue;
    out->device = makedev(major_no, minor_no);
    out->type = type;
    out->source = source;
    found = true;
  }
  return found;
}

}  // namespace qv::host
