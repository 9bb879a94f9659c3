// What webgated writes to the metabase at start from its configuration:
// the agent's schema and global key when missing, and per site its bindings,
// the agent enabled, and the protect/unprotect marks.
#pragma once

#include <string>

#include "web/host/config.h"

namespace webgated {

// Document roots exist; certificate and key files are readable.
bool CheckFiles(const Config& config, std::string* error);
bool SetUpSites(const Config& config, std::string* error);

}  // namespace webgated
