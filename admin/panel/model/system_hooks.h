// The model's calls into the running system that tests replace: starting a
// program without waiting and restarting the machine.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qv::panel {

struct SystemHooks {
  // Starts argv[0] (searched in PATH, then our programs' directory) with the
  // remaining arguments, not waiting for it. True when it started.
  std::function<bool(const std::vector<std::string>& argv)> startProgram;
  // Asks the machine to restart; true when asked.
  std::function<bool()> reboot;
};

// The hooks in force (the system's by default).
SystemHooks& Hooks();
// Back to the system's.
void ResetHooks();

}  // namespace qv::panel
