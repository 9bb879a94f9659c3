/*
 * Runs the schema tool for one mode and turns the outcome into an exit code. Remove goes to
 * RemoveAll. Update and migrate first seed the schema, echoing each report line to `out`, and
 * migrate then moves the registry settings only after the seeding succeeded.
 */
#include "web/schema/propload.h"

#include <iostream>

#include "web/metabase_ops.h"
#include "web/schema/remove.h"
#include "web/schema/migrate.h"

namespace lantra::schema {

using namespace qv::mb;

int RunPropload(int mode, std::ostream& out) {
  // Any other mode is refused before anything is written, so `out` stays empty.
  if (mode != kUpdate && mode != kMigrate && mode != kRemove) return E_INVALIDARG;
  bool ok = false;
  if (mode == kRemove) {
    ok = RemoveAll(out);
  } else {
    out << "Beginning Lantra update of the web settings schema...\n";
    ok = !Failed(LantraSeedSchema([&](const std::string& line) { out << line; }));
    if (ok) out << "Successfully updated the web settings schema to support Lantra.\n";
    if (ok && mode == kMigrate) ok = MigrateRegistry(out);
  }
  out.flush();
  return ok ? 0 : 1;
}

}  // namespace lantra::schema

// The C entry point always reports to standard output.
extern "C" int Propload(int mode) { return lantra::schema::RunPropload(mode, std::cout); }
