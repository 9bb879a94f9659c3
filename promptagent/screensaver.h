// The session's screen saver, asked on the session bus.
#pragma once

namespace qv::promptagent {

// True when org.freedesktop.ScreenSaver says it is active; false when it is
// not or cannot be asked.
bool ScreenSaverActive();

}  // namespace qv::promptagent
