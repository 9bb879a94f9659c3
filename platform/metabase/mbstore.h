// The metabase files: loading with a per-process cache keyed by the files'
// identity, and atomic replacement. Internal to the metabase layer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/metabase/mbtext.h"
#include "platform/metabase/metabase.h"

namespace qv::mb::store {

inline constexpr char kMainFile[] = "metabase.mb";
inline constexpr char kSecretFile[] = "secret.mb";
inline constexpr char kLockFile[] = "@lock";

// Takes the store lock (shared for reading, exclusive for writing) on a file
// description of its own, waiting up to `timeout_ms`. Returns the descriptor
// (>= 0) or -1 with `*hr` set.
int Lock(bool write, uint32_t timeout_ms, HRESULT* hr);

// The current tree (shared, never modified); the caller holds the lock.
HRESULT Snapshot(std::shared_ptr<const Tree>* tree);

// Read-modify-write under the caller's exclusive lock: `change` edits a copy
// and returns S_OK to have it written back.
HRESULT Modify(const std::function<HRESULT(Tree&)>& change);

}  // namespace qv::mb::store
