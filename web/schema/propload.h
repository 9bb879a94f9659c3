// The schema tool: teaches the metabase the web agent's properties and
// classes, makes the global key, moves the settings of the registry-based
// release, and removes everything again.
#pragma once

#include <iosfwd>

extern "C" {
// 0 update, 1 update and migrate, -1 remove; 0 on success, 1 on failure,
// E_INVALIDARG (0x80070057) for another mode. Progress goes to stdout.
int Propload(int mode);
}

namespace lantra::schema {

inline constexpr int kUpdate = 0, kMigrate = 1, kRemove = -1;
// As Propload, writing its lines to `out`.
int RunPropload(int mode, std::ostream& out);

}  // namespace lantra::schema
