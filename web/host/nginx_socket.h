// The local socket nginx reaches webgated through (listen unix:PATH). Only
// processes of the socket's group (nginx's workers) may connect, so what
// they say of the client (X-Forwarded-For, X-Real-IP) is believed, which a
// TCP connection from any local process is not.
#pragma once

#include <string>

namespace webgated {

// Binds and listens on `path`, mode 0660 in group `group`. A socket left by
// a stopped webgated is replaced; one that still answers, or a file that is
// no socket, is not. The descriptor, or -1 with `error`.
int ListenNginxSocket(const std::string& path, const std::string& group, std::string* error);

}  // namespace webgated
