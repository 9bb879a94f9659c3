// Moving a text store of an earlier version into the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "authclient/storefile.h"

namespace kel {

// <dir>/store.migrated: where the text store goes once the database holds it.
std::string MigratedTextStorePath(const std::string& dir);

// Under the text store's exclusive lock, writes every user and the settings
// into a new database beside it (<dir>/tokens.db.migrating), moves that to
// <dir>/tokens.db and only then renames the text store to store.migrated.
// On any failure nothing but the partial file (removed) was made. A token
// that failures disabled counts as disabled at `now`. *users: how many moved.
StoreResult MigrateTextStore(const std::string& dir, int64_t now, size_t* users, std::string* error);

}  // namespace kel
