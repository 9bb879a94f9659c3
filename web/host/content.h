// Static files of a document root: content types, conditional requests and
// byte ranges. Only the judged path itself is served: a path whose real
// location differs (a symbolic link, another spelling) is not found.
#pragma once

#include <string>

#include "web/host/exchange.h"

namespace webgated {

// `root` is canonical; `path` the normalized URL path the filters judged.
void PhysicalPath(const std::string& root, const std::string& path, std::string* out);
// Fills `e.answer` for GET or HEAD of `physical`: a long body as the open
// file (`e.answer.file`), a HEAD answer with the length a GET would have.
void ServeFile(const std::string& physical, Exchange& e);
const char* ContentType(const std::string& path);

}  // namespace webgated
