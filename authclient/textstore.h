// The token store's former text file, kept to move it into the database.
//
// Files: <dir>/store (mode kStoreFileMode) and <dir>/store.lock. Every access
// takes an open-file-description lock on the lock file (shared to read,
// exclusive to update), so threads and processes exclude each other; an
// update writes a new file beside the store and renames it over, so readers
// see either the old or the new store, never a part.
#pragma once

#include <functional>
#include <string>

#include "authclient/storefile.h"

namespace kel {

// <dir>/store
std::string TextStorePath(const std::string& dir);

StoreResult ReadTextStore(const std::string& dir, Store* out, std::string* error);

// Runs `change` on the store under the exclusive lock; when it answers true
// the store is written back. With `create`, a missing store (and directory)
// starts empty; otherwise a missing store is kMissing.
StoreResult UpdateTextStore(const std::string& dir, const std::function<bool(Store&)>& change, bool create,
                            std::string* error);

}  // namespace kel
