// The hand-off's answer images built into the agent, sent when the template
// directories have no ok.jpg or denied.jpg.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lantra {

// The JPEG image for kOkImage or kDeniedImage; nullptr for another index.
const uint8_t* BuiltInImage(int index, size_t* length);

}  // namespace lantra
