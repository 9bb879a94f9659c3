// Protection of the DC private key under a key-encryption key built from
// this machine's system volume (never stored): the MD5 digest of the root
// file system's UUID, its type, its longest name component, the machine
// identifier and a fixed value (qv::host::VolumeFacts). Reboots, kernel
// updates and renumbered devices leave it unchanged; a new machine-id, a
// re-made root file system or a copy to another machine make the stored key
// unreadable (the load fails with QVS_CM_CRYPTO), and it must be installed
// again.
#pragma once

#include <cstdint>

#include "qvstatus.h"

extern "C" {

// The 16-byte KEK.
QVSTATUS GetKeyEncKey(uint8_t kek[16]);

// RC5-32/12/16 CBC-Pad under the KEK. The output is a new buffer (freed with
// CMDestroyCert); on failure it is null.
QVSTATUS CMEncKey(const uint8_t* plain, uint32_t plainLength, uint8_t** out, uint32_t* outLength);
QVSTATUS CMDecKey(const uint8_t* enc, uint32_t encLength, uint8_t** out, uint32_t* outLength);

}  // extern "C"
