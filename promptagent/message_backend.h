// Message boxes of a service outside the user's session, shown by the prompt
// agent of the input session; without an agent on the process's terminal
// when it has one, else they end at once as timed out.
#pragma once

#include "platform/ui/ui.h"

namespace qv::promptagent {

// The back end (process-wide, never freed), for ui::SetBackendForProcess.
ui::Backend& AgentMessageBackend();

}  // namespace qv::promptagent
