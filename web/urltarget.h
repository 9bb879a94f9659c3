// Request targets every host of the web door refuses alike, and the target a
// proxy sends on. A target is ambiguous when its path could read as another
// path to someone else on the way: the filter, nginx, the file system, or an
// application behind a proxy (which may decode again, stop at a decoded '?',
// or take '\\' for a separator). Such a target is refused, never judged.
#pragma once

#include <string>
#include <string_view>

namespace lantra {

// Whether the path of the request target `raw` (up to its first '?'; after
// the scheme and host of an absolute "http://" or "https://" URL) is
// ambiguous: it does not begin with '/'; it holds a '\\', a '#' or a NUL; an
// escape decodes to '?', '#', NUL, '/' or '\\'; a '%' is not followed by two
// hexadecimal digits; or an element is "." or "..", written plainly or
// escaped. An absolute URL whose host holds a '%' or a '\\' is ambiguous too.
bool AmbiguousTarget(std::string_view raw);

// The same for a path that is already decoded (nginx's $uri): it does not
// begin with '/', holds '?', '#', NUL or '\\', or an element is "." or "..".
bool AmbiguousPath(std::string_view path);

// A decoded path written for a request line: letters, digits, "-._~",
// "!$&'()*+,;=:@" and '/' as they are, every other byte as %XX (upper case).
std::string EncodePath(std::string_view path);

// What a proxy sends on for the target `raw` (not ambiguous), judged as
// `path`: `raw` itself when its path decodes to exactly `path`, else `path`
// encoded with raw's query (from its first '?').
std::string ForwardTarget(std::string_view raw, std::string_view path);

}  // namespace lantra
