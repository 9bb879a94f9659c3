// Where dialhost's lines come from: TCP listeners, ptys and serial lines;
// and the hand-off of a line to the configured program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "remote/host/dialogs.h"

namespace dialhost {

// A listening TCP socket for "address:port" (non-blocking), or -1.
int ListenTcp(const std::string& where, std::string* error);
// Accepts one connection (-1 when none is waiting); `peer` names it.
// `exhausted`, when given, tells whether a waiting connection could not be
// taken for want of descriptors or memory.
int AcceptTcp(int listener, std::string* peer, bool* exhausted = nullptr);
// Raises the soft descriptor limit to the hard one; returns the new soft
// limit (0 when unlimited or unknown).
unsigned long RaiseDescriptorLimit();

// A new pty in raw mode: returns the master, keeps the slave open in *slave
// (so the master reads nothing but the caller's keys until the line is
// handed on or hung up), and points the symbolic link `link` at the slave.
int OpenPty(const std::string& link, int* slave, std::string* device, std::string* error);

// A serial line in raw mode at `speed`, or -1.
int OpenSerial(const std::string& device, uint32_t speed, std::string* error);

// What a started program finds: a clean environment (PATH, TERM, LANG and
// DIALHOST_USER, DIALHOST_DOMAIN, DIALHOST_LINE), nothing of dialhost's own.
std::vector<std::string> ProgramEnvironment(const std::string& term, const std::string& lang,
                                            const Outcome& outcome, const std::string& line);

// In a child between fork and exec: every signal back to its default
// disposition and none blocked. Async-signal-safe.
void ResetSignals();

// Starts `program` with the tty `fd` as its standard input, output and error
// and its controlling terminal, after writing `unsent` to it. The caller
// keeps and closes its own `fd`. The child's pid, or -1.
pid_t HandOff(int fd, const std::string& unsent, const std::vector<std::string>& program,
              const std::vector<std::string>& env);

}  // namespace dialhost
