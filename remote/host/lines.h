// The host's lines: descriptors in dialogue (a TCP connection, a pty master,
// a serial line) and the terminal functions the dialog library calls on
// them. One I/O thread completes every line's receives and writes every
// line's queued output; a send only queues, so no peer can hold up the
// dialog's one terminal thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "remote/host/telnet.h"
#include "remote/rasdlg.h"

namespace dialhost {

inline constexpr uint32_t kSendBufferSize = 256;
inline constexpr uint32_t kRecvBufferSize = 16;
// Output waiting for a line's peer. A send that would queue more fails, and
// so ends the dialog; a line whose queued output has not moved for
// kStallMs is dropped (a peer that stopped reading).
inline constexpr size_t kOutputLimit = 16384;
inline constexpr int kStallMs = 10000;

struct LineBuffers {
  uint8_t* send = nullptr;
  uint32_t sendSize = 0;
  uint8_t* recv = nullptr;
  uint32_t recvSize = 0;
};

// A line taken out of the table for its hand-off.
struct HandedLine {
  int fd = -1;             // blocking again; the taker closes it
  bool telnet = false;
  bool afterCr = false;    // the last key was a CR whose LF or NUL may follow
  WindowSize window;       // as the telnet client reported it
  std::string unsent;      // dialog output still queued (wire bytes)
  std::string typeAhead;   // keys read but not taken by the dialog
};

// Starts the I/O thread once; false when it cannot.
bool StartLines();

// Takes `fd` (made non-blocking) as a new line. In telnet mode the opening
// negotiation is queued. 0 when the line cannot be added.
HPORT AddLine(int fd, bool telnet, const std::string& device, LineBuffers* buffers);

// Removes a line and hangs it up (what output fits goes first).
void RemoveLine(HPORT port);

// Removes a line for its hand-off. False when there is no such line.
bool TakeLine(HPORT port, HandedLine* out);

// Lines in the table.
size_t LineCount();

// Receive lengths: *pBufferLength is read when the receive starts; what
// arrived is told by RasSecurityDialogGetInfo's BytesReceived.
uint32_t LineSend(HPORT port, const uint8_t* buffer, uint16_t length);
uint32_t LineReceive(HPORT port, uint8_t* buffer, uint16_t length, uint32_t timeout_s, int event_fd);
uint32_t LineGetInfo(HPORT port, RAS_SECURITY_INFO* info);

}  // namespace dialhost
