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
int AcceptTcp(int listener, std::string* peer);

// A new pty in raw mode: returns the master, keeps the slave open in *slave
// (so the master reads nothing but the caller's keys until the line is
// handed on or hung up), and points the symbolic link `link` at the slave.
int OpenPty(const std::string& link, int* slave, std::string* device, std::string* error);

// A serial line in raw mode at `speed`, or -1.
int OpenSerial(const std::string& device, uint32_t speed, std::string* error);

// Starts `program` with the line as its standard input, output and error
// (and, for a terminal, as its controlling terminal), and the environment
// DIALHOST_USER, DIALHOST_DOMAIN and DIALHOST_LINE. The caller keeps and
// closes its own `fd`. The child's pid, or -1.
pid_t HandOff(int fd, const std::vector<std::string>& program, const Outcome& outcome,
              const std::string& line);

}  // namespace dialhost
