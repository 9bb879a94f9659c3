// The path of a requested URL as the request filter judges it.
#pragma once

#include <string>
#include <string_view>

namespace lantra {

// Decodes %XX (either case) and "%%", stops at the first '?' (after
// decoding), skips the scheme and host of an absolute URL ("http..." up to
// its third slash or backslash), then normalizes: a run of separators counts
// as one, "/./" is dropped, "/../" removes the element before it; a trailing
// "/." or "/.." stays as written.
std::string URLParse(std::string_view raw);
// The same into `out`, reusing its storage (`raw` must not point into it).
void URLParse(std::string_view raw, std::string* out);

}  // namespace lantra
