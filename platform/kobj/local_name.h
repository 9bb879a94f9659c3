// Names of objects that only one process's threads share.
#pragma once

#include <string>
#include <string_view>

namespace qv::kobj {

// `name` made private to the calling process (its process id appended): no
// other process can hold such an object or be held by it.
std::string ProcessLocalName(std::string_view name);

}  // namespace qv::kobj
