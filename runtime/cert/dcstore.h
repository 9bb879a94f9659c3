// The domain controller's certificate and key, loaded from the registry.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "qvstatus.h"
#include "runtime/cert/cm_internal.h"

namespace qv::cert {

// The loaded pair; wiped with '*' when the last user lets go of it.
struct DcRecord {
  std::vector<uint8_t> cert;  // DER
  SecureBytes key;            // PKCS #8 DER
  ~DcRecord() { WipeStars(cert.data(), cert.size()); }
};

// The current record, or null; the caller may use it while others replace it.
std::shared_ptr<const DcRecord> CurrentDcRecord();

// A new key object for the record's private key; null (with the events of
// CMGetDCPrivateKey) when there is no record or the key cannot be set.
QVSTATUS DcPrivateKey(const DcRecord* record, EVP_PKEY** key);

// Back to the default lifetime (tests).
void ResetLifetimeForTest();

// How long a stored certificate and key that do not belong together may
// stay so before the load fails (default 2000 ms): a store in another
// process writes one and then the other.
void SetDcSettleTimeForTest(int milliseconds);

// Called by CMCreateSessionCert once it holds the record and its key (tests
// use it to replace the record at that moment); null for none.
void SetIssueHookForTest(void (*hook)());
void RunIssueHook();

// Whether this process's watcher thread is running (tests).
bool DcWatcherRunning();

}  // namespace qv::cert

extern "C" {

QVSTATUS LoadCMRegistry(void);
// Makes `record` current; the old one is released once no reader holds it.
void ReplaceCreds(std::shared_ptr<const qv::cert::DcRecord> record);
QVSTATUS WaitforChange(void);

}  // extern "C"
