// What webgated writes to the metabase at start from its configuration:
// the agent's schema and global key when missing, and per site its bindings,
// the agent enabled, the protect/unprotect marks and a saved cookie secret
// when it has none (this takes root: the service's first start step runs
// it so, and the server itself as its own user finds them saved).
#pragma once

#include <string>
#include <vector>

#include "web/host/config.h"

namespace webgated {

// Document roots exist; certificate and key files are readable.
bool CheckFiles(const Config& config, std::string* error);
// `notes` (may be null) receives a line per site whose secret was saved
// now, or that has none and cannot get one from this process (its requests
// are refused until one is saved).
bool SetUpSites(const Config& config, std::string* error, std::vector<std::string>* notes = nullptr);

}  // namespace webgated
