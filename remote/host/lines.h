// The host's lines: descriptors in dialogue (a TCP connection, a pty master,
// a serial line) and the terminal functions the dialog library calls on
// them. One I/O thread completes every line's receives and signals the
// receive's event; sends are written inline with a bounded wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "remote/rasdlg.h"

namespace dialhost {

inline constexpr uint32_t kSendBufferSize = 256;
inline constexpr uint32_t kRecvBufferSize = 16;
// A send that cannot go out within this time fails (a peer that stopped
// reading); it holds up the dialog's one terminal thread meanwhile.
inline constexpr int kSendWaitMs = 2000;

struct LineBuffers {
  uint8_t* send = nullptr;
  uint32_t sendSize = 0;
  uint8_t* recv = nullptr;
  uint32_t recvSize = 0;
};

// Starts the I/O thread once; false when it cannot.
bool StartLines();

// Takes `fd` (made non-blocking) as a new line. In telnet mode the opening
// negotiation is sent. 0 when the line cannot be added.
HPORT AddLine(int fd, bool telnet, const std::string& device, LineBuffers* buffers);

// Removes a line. With `keep_fd` the descriptor is returned (blocking again)
// for a hand-off; otherwise it is closed (hang-up) and -1 is returned.
int RemoveLine(HPORT port, bool keep_fd);

// Lines in the table.
size_t LineCount();

// Receive lengths: *pBufferLength is read when the receive starts; what
// arrived is told by RasSecurityDialogGetInfo's BytesReceived.
uint32_t LineSend(HPORT port, const uint8_t* buffer, uint16_t length);
uint32_t LineReceive(HPORT port, uint8_t* buffer, uint16_t length, uint32_t timeout_s, int event_fd);
uint32_t LineGetInfo(HPORT port, RAS_SECURITY_INFO* info);

}  // namespace dialhost
