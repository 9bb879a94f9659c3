// A line that passed the dialog, relayed through a new pseudo-terminal to
// the configured program, so that programs that need a terminal (login,
// shells) run on it. The relay is a process of its own ("dialhost --relay"),
// so sessions outlive a restart of dialhost.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "remote/host/lines.h"

namespace dialhost {

// Starts the relay for `line` (whose fd the caller keeps and closes): the
// program runs with `env` on the new terminal, whose size is the window the
// telnet client reported; the dialog's unsent output goes to the caller
// first and its type-ahead to the program. The relay's pid, or -1.
pid_t StartRelay(const HandedLine& line, const std::vector<std::string>& program,
                 const std::vector<std::string>& env);

// The relay process: `args` are the words after "--relay". Its exit status.
int RelayMain(const std::vector<std::string>& args);

}  // namespace dialhost
