// Protection marks of the document tree as the filter reads them per
// request: from a per-process table filled from the metabase, not from the
// store itself. The table is dropped when this process writes the store, and
// when the stored files changed, which is checked at most once a second of
// LocalTime(). A read that fails is never kept: the caller protects.
#pragma once

#include <string>

namespace lantra {

// Protection of the metabase node (for example "/LM/W3SVC/1/Root/docs"),
// from the node or its nearest existing ancestor. False when the store
// cannot be read.
bool ReadProtection(const std::string& node, bool* protect);

}  // namespace lantra
