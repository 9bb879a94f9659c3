// The four component statuses as the panel shows them when it opens: the
// checks, the configuration record, domain membership and the network
// agent's own start-up.
#pragma once

#include <cstdint>

namespace qv::admin {

struct SheetStatus {
  uint32_t local = 0;  // 0 or 1000, 1008
  uint32_t remote = 0;  // 0 or 1001, 1002, 1009
  uint32_t web = 0;     // 0 or 1003, 1004, 1010
  uint32_t network = 0;  // 0 or 1011, 1013, 1014, 1015, 1017
  bool recordPresent = false;
  bool domainMember = false;
  bool localInForce = false;
  bool rasSecurityOn = false;
  uint32_t networkInitResult = 0;  // CMInitDCSide's result when it failed
};

// Runs the checks; with `initNetwork`, a usable Network component is also
// started (CMInitDCSide) and shut down again.
SheetStatus ReadSheetStatus(bool initNetwork);

// The Network status after a failed start of the certificate store: 1017
// when the root certificate could not be loaded, else 1014.
uint32_t NetworkInitStatus(uint32_t initResult);

// The text of a status line: the component's "available" text for 0.
const char* StatusLine(uint32_t status, uint32_t available);

}  // namespace qv::admin
