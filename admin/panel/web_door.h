// "authpanel web on|off SITE": a site of webgated's configuration guarded
// by the web door, for nginx on this machine to ask.
#pragma once

#include <string>

namespace authpanel {

// The site number SITE (1 to 255); false for anything else.
bool ParseWebSite(const std::string& text, int* site);

// What `on` adds to webgated's configuration for a site it lacks: nginx
// reaches it through `socket`, asks forward_auth, and everything is
// protected.
std::string NewWebSiteBlock(int site, const std::string& socket);

// The lines of `config` that name site `site`'s local sockets for nginx
// (listen unix:PATH), in order; empty when the site is not there.
bool FindWebSite(const std::string& config, int site, std::string* socket);

// Whether any site of `config` listens on `socket`.
bool SocketTaken(const std::string& config, const std::string& socket);

// The commands; an exit status of cli_commands.h.
int WebOn(int site);
int WebOff(int site);

}  // namespace authpanel
