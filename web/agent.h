// Start and stop of the web agent's process-wide machinery: the
// authentication client bound by name, the global settings, the template
// cache, and the cookie API's shared block with its manager thread.
#pragma once

#include <string>

extern "C" {
// 1 while the agent is ready (read by the filter checker).
extern int bAlive;
}

namespace lantra {

// Runs once before any request; true when the agent is ready. Any failure
// undoes what was done (LantraTerm).
bool LantraInit();
// As LantraInit with another client library name (tests).
bool LantraInitWith(const char* client_library);
// The judging-only start of a host that runs the request filter alone (the
// nginx module): the extension's URL and the templates, without the
// authentication client or the cookie API block. LantraTerm undoes it.
bool LantraInitJudging();
// Runs once after the last request.
void LantraTerm();

// Read at start from the global key.
const std::string& LantraUrl();
const std::string& GlobalTemplatesPath();

}  // namespace lantra
