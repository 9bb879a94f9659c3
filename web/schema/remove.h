// Removal of everything the web agent put into the metabase.
#pragma once

#include <iosfwd>

namespace lantra::schema {

// Disables and unprotects every web site the agent is installed on, deletes
// the site keys, the global key and the schema entries. Stops at the first
// site that fails (steps already done stay done).
bool RemoveAll(std::ostream& out);

}  // namespace lantra::schema
