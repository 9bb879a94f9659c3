// Moving the settings of the registry-based release into the default site.
#pragma once

#include <iosfwd>

namespace lantra::schema {

inline constexpr char kOldKey[] = "Software\\Tavrik\\Lantra";
inline constexpr char kOldProtectedKey[] = "Software\\Tavrik\\Lantra\\Protected";
inline constexpr char kDefaultSite[] = "/LM/W3SVC/1";

bool MigrateRegistry(std::ostream& out);

}  // namespace lantra::schema
