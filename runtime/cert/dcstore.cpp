// Domain-controller certificate and key store with its registry watcher.
#include "runtime/cert/dcstore.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host/host.h"
#include "platform/registry/registry.h"
#include "qvcert.h"
#include "runtime/cert/kek.h"

namespace qv::cert {
namespace {

constexpr char kModule[] = "CMdc";
// The default lifetime is in seconds: 28800 s is 8 hours.
constexpr uint32_t kDefaultLifetime = 28800;
// The watcher wakes at least this often to see g_stopWatcher.
constexpr int kWatchPollMs = 100;
constexpr int kDefaultSettleMs = 2000;

std::mutex g_recordMutex;
// The whole record is replaced under g_recordMutex. Readers keep their own shared_ptr copy, so a
// record they hold outlives a concurrent replace.
std::shared_ptr<const DcRecord> g_record;
std::atomic<uint32_t> g_lifetime{kDefaultLifetime};

std::mutex g_watcherMutex;
std::thread g_watcher;
// Checked by WaitforChange's loop; g_watcherRunning is cleared when the thread's function returns.
std::atomic<bool> g_stopWatcher{false};
std::atomic<bool> g_watcherRunning{false};
// Set by the watcher once its notification is in place (or failed to be).
std::mutex g_readyMutex;
std::condition_variable g_readyCv;
// Guarded by g_readyMutex.
bool g_watchReady = false;

using Clock = std::chrono::steady_clock;

std::atomic<int> g_settleMs{kDefaultSettleMs};
std::atomic<void (*)()> g_issueHook{nullptr};

// A stored certificate and key that do not belong together: first seen at
// `since`, identified by a digest of the stored bytes.
struct Mismatch {
  bool pending = false;
  uint8_t digest[SHA256_DIGEST_LENGTH] = {};
  Clock::time_point since;
};
std::mutex g_mismatchMutex;
Mismatch g_mismatch;

// Records a mismatched pair; true once the same pair has been seen for the
// settle time.
bool MismatchSettled(const std::vector<uint8_t>& cert, const std::vector<uint8_t>& enc) {
  // The digest covers the certificate bytes followed by the encrypted key bytes, and a pair with a
  // different digest restarts the clock. With a 2000 ms settle time, the same pair seen at t=0 and
  // again at t=2100 ms returns false, then true. With a settle time of 0, the first sighting has
  // already settled.
  uint8_t digest[SHA256_DIGEST_LENGTH] = {};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(md, cert.data(), cert.size()) == 1 && EVP_DigestUpdate(md, enc.data(), enc.size()) == 1)
    EVP_DigestFinal_ex(md, digest, nullptr);
  EVP_MD_CTX_free(md);
  std::lock_guard<std::mutex> lock(g_mismatchMutex);
  const Clock::time_point now = Clock::now();
  if (!g_mismatch.pending || std::memcmp(g_mismatch.digest, digest, sizeof digest) != 0) {
    g_mismatch.pending = true;
    std::memcpy(g_mismatch.digest, digest, sizeof digest);
    g_mismatch.since = now;
  }
  return now - g_mismatch.since >= std::chrono::milliseconds(g_settleMs.load());
}

void ClearMismatch() {
  std::lock_guard<std::mutex> lock(g_mismatchMutex);
  g_mismatch.pending = false;
}

// Time left until a pending mismatch has settled; negative when none is pending.
int MismatchLeftMs() {
  std::lock_guard<std::mutex> lock(g_mismatchMutex);
  if (!g_mismatch.pending) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      g_mismatch.since + std::chrono::milliseconds(g_settleMs.load()) - Clock::now());
  // A settle time already past is clamped to 0, which WaitforChange takes as settled.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void MarkWatchReady() {
  std::lock_guard<std::mutex> lock(g_readyMutex);
  g_watchReady = true;
  g_readyCv.notify_all();
}

using namespace qv::reg;

// Reads a binary value whole; ERROR_FILE_NOT_FOUND when it is missing.
LSTATUS ReadBinary(HKEY key, const char* name, std::vector<uint8_t>* out) {
  // Queries the size, then reads up to three times. After ERROR_MORE_DATA, the size that the
  // failed read returned is used for the next read. If three reads fail that way, ERROR_MORE_DATA
  // is returned with out empty.
  uint32_t size = 0;
  LSTATUS rc = QueryValue(key, name, nullptr, nullptr, &size);
  for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 3; ++attempt) {
    out->assign(size, 0);
    uint32_t got = size;
    rc = QueryValue(key, name, nullptr, out->data(), &got);
    if (rc == ERROR_SUCCESS) {
      out->resize(got);
      return rc;
    }
    if (rc == ERROR_MORE_DATA) {
      size = got;
      rc = ERROR_SUCCESS;
    }
  }
  // Whatever partial bytes were read are wiped before the vector is cleared.
  WipeStars(out->data(), out->size());
  out->clear();
  return rc == ERROR_SUCCESS ? ERROR_MORE_DATA : rc;
}

void StartWatcher() {
  std::lock_guard<std::mutex> lock(g_watcherMutex);
  // A watcher that is still joinable, even one that has already exited, makes this a no-op.
  if (g_watcher.joinable()) return;
  g_stopWatcher = false;
  g_watcherRunning = true;
  {
    std::lock_guard<std::mutex> ready(g_readyMutex);
    // Readiness is reset before the thread starts, so the wait below can only be ended by this
    // thread's signal.
    g_watchReady = false;
  }
  g_watcher = std::thread([] {
    WaitforChange();
    g_watcherRunning = false;
    // Marking ready on exit too means that a watch which failed to open does not hold the caller
    // for the full 5 s.
    MarkWatchReady();
  });
  // A change made after start-up returns must not fall before the watch.
  std::unique_lock<std::mutex> ready(g_readyMutex);
  g_readyCv.wait_for(ready, std::chrono::seconds(5), [] { return g_watchReady; });
}

void StopWatcher() {
  std::lock_guard<std::mutex> lock(g_watcherMutex);
  if (!g_watcher.joinable()) return;
  // The loop sees the flag within one poll interval, about 100 ms, and join waits for that.
  g_stopWatcher = true;
  g_watcher.join();
  g_stopWatcher = false;
}

bool EqualNoCase(const std::string& a, const std::string& b, size_t n) {
  // Only the first n characters are compared, with ASCII-only lowercasing; a string shorter than n
  // never matches. With n=3, "DC1.example.com" and "dc1" are equal.
  if (a.size() < n || b.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const DcRecord> CurrentDcRecord() {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  return g_record;
}

void ResetLifetimeForTest() { g_lifetime = kDefaultLifetime; }

void SetDcSettleTimeForTest(int milliseconds) {
  g_settleMs = milliseconds;
  ClearMismatch();
}

void SetIssueHookForTest(void (*hook)()) { g_issueHook = hook; }

void RunIssueHook() {
  if (auto hook = g_issueHook.load()) hook();
}

QVSTATUS DcPrivateKey(const DcRecord* record, EVP_PKEY** key) {
  *key = nullptr;
  // A missing record is logged and reported as no credentials. A key that cannot be parsed is
  // reported as a crypto error, with *key left null.
  if (!record) {
    QVLogEvent(kEventCategory, QVS_CM_NO_PRIVATE_KEY, QV_SID_NONE, nullptr, 0);
    return QVS_CM_NO_CREDENTIALS;
  }
  if (!(*key = PrivateKeyFromPkcs8(record->key.data(), record->key.size()))) {
    QVLogEvent(kEventCategory, QVS_CM_PRIVATE_KEY_SET, QV_SID_NONE, nullptr, FacilityError());
    return QVS_CM_CRYPTO;
  }
  return QV_OK;
}

// The product key holds the pair: root only.
void ProtectProductKey() {
  qv::reg::Key key;
  // A failure to open the key is not reported, so the key is then left unmarked.
  if (key.Open(qv::reg::HKEY_LOCAL_MACHINE, kProductKey, qv::reg::KEY_SET_VALUE | qv::reg::KEY_QUERY_VALUE) ==
      qv::reg::ERROR_SUCCESS)
    qv::reg::MarkKeyPrivate(key.get());
}

bool DcWatcherRunning() { return g_watcherRunning.load(); }

}  // namespace qv::cert

using namespace qv::cert;
using namespace qv::reg;

extern "C" {

uint32_t CMGetSessionCertLifetime(void) { return g_lifetime.load(); }

void ReplaceCreds(std::shared_ptr<const DcRecord> record) {
  CM_ENTER(kModule, "ReplaceCreds");
  std::shared_ptr<const DcRecord> old;
  {
    // The old record is moved out under the lock and released after the lock is released.
    std::lock_guard<std::mutex> lock(g_recordMutex);
    old = std::move(g_record);
    g_record = std::move(record);
  }
  old.reset();
  CM_LEAVE_VOID(kModule, "ReplaceCreds");
}

QVSTATUS LoadCMRegistry(void) {
  CM_ENTER(kModule, "LoadCMRegistry");
  QVSTATUS status = QV_OK;
  // The order is: open the key, update the lifetime, read both values, decrypt and check the key,
  // check the pair, then publish. Any failure leaves the current record as it was.
  Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_QUERY_VALUE) != ERROR_SUCCESS) {
    CM_LEAVE(kModule, "LoadCMRegistry", QVS_CM_REGISTRY);
    return QVS_CM_REGISTRY;
  }
  uint32_t hours = 0, size = sizeof hours;
  // The lifetime changes only when a 4-byte value is read.
  if (QueryValue(key.get(), "SessionCertLifetime", nullptr, &hours, &size) == ERROR_SUCCESS && size == 4) {
    // Hours beyond what 32 bits of seconds hold are cut, not wrapped.
    const uint32_t maxHours = std::numeric_limits<uint32_t>::max() / 3600;
    g_lifetime = (hours > maxHours ? maxHours : hours) * 3600;
  }
  std::vector<uint8_t> cert, enc;
  if (ReadBinary(key.get(), "DCCert", &cert) != ERROR_SUCCESS ||
      ReadBinary(key.get(), "DCKey", &enc) != ERROR_SUCCESS) {
    // Missing values end any pending mismatch, so a later pair starts its own settle clock.
    ClearMismatch();
    CM_LEAVE(kModule, "LoadCMRegistry", QVE_CM_NO_DC_CERT);
    return QVE_CM_NO_DC_CERT;
  }
  uint8_t* plain = nullptr;
  uint32_t plainLength = 0;
  // plain is owned here and is freed with WipeFree below, whatever the status.
  status = CMDecKey(enc.data(), static_cast<uint32_t>(enc.size()), &plain, &plainLength);
  if (status == QV_OK) status = CMCheckPrivateKey(plain, plainLength);
  if (status == QV_OK) {
    // A pair caught between the two writes of a store (new certificate, old
    // key) is not loaded; the second write brings another change. The same
    // pair still apart after the settle time is a fault.
    X509* x = ParseCert(cert.data(), cert.size());
    EVP_PKEY* pkey = PrivateKeyFromPkcs8(plain, plainLength);
    if (!x) {
      status = QVS_CM_BAD_CERT;
    } else if (X509_check_private_key(x, pkey) != 1) {
      FacilityError();
      if (MismatchSettled(cert, enc)) {
        CM_TRACE(kTraceFlow, kModule, "DCCert and DCKey do not belong together");
        QVLogEvent(kEventCategory, QVS_CM_CRYPTO, QV_SID_NONE, nullptr, 0);
        status = QVS_CM_CRYPTO;
      } else {
        CM_TRACE(kTraceFlow, kModule, "DCCert and DCKey do not belong together yet");
        status = QVE_CM_NO_DC_CERT;
      }
    } else {
      ClearMismatch();
    }
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  // The encrypted bytes are wiped on every path.
  WipeStars(enc.data(), enc.size());
  if (status == QV_OK) {
    auto record = std::make_shared<DcRecord>();
    record->cert = std::move(cert);
    // The record gets its own copy of the decrypted key before plain is freed.
    record->key = SecureBytes(plain, plainLength);
    ReplaceCreds(std::move(record));
  }
  if (plain) WipeFree(plain, plainLength);
  CM_LEAVE(kModule, "LoadCMRegistry", status);
  return status;
}

QVSTATUS WaitforChange(void) {
  CM_ENTER(kModule, "WaitforChange");
  Key key;
  KeyWatch watch;
  if (key.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_NOTIFY | KEY_QUERY_VALUE) != ERROR_SUCCESS ||
      watch.Open(key.get()) != ERROR_SUCCESS) {
    CM_LEAVE(kModule, "WaitforChange", QVS_CM_REGISTRY);
    return QVS_CM_REGISTRY;
  }
  MarkWatchReady();
  QVSTATUS status = QV_OK;
  // Any status other than QV_OK or QVE_CM_NO_DC_CERT, such as a crypto error from a settled
  // mismatch, ends the loop and the thread.
  while ((status == QV_OK || status == QVE_CM_NO_DC_CERT) && !g_stopWatcher) {
    // While a mismatch is pending, the wait is cut to the time left, so the reload comes as the
    // settle time ends. For example, left = 40 makes a 40 ms wait, the timeout then finds 0 left,
    // and the reload runs.
    const int left = status == QVE_CM_NO_DC_CERT ? MismatchLeftMs() : -1;
    KeyWatch::Result r = watch.Wait(left >= 0 && left < kWatchPollMs ? left : kWatchPollMs);
    const bool settled = r == KeyWatch::Result::kTimeout && left >= 0 && MismatchLeftMs() == 0;
    if (r == KeyWatch::Result::kTimeout && !settled) continue;
    // Any wait result other than a change or a settling timeout is a watch failure, and it ends
    // the loop with a registry status.
    if (r != KeyWatch::Result::kChanged && !settled) {
      status = QVS_CM_REGISTRY;
      break;
    }
    if (r == KeyWatch::Result::kChanged) CM_TRACE(kTraceFlow, kModule, "A value in the registry has changed...");
    status = LoadCMRegistry();
    if (status == QVE_CM_NO_DC_CERT) CM_TRACE(kTraceFlow, kModule, "Waitthread: No DCCert found in registry");
  }
  CM_TRACE(kTraceFlow, kModule, "Wait thread exiting!");
  CM_LEAVE(kModule, "WaitforChange", status);
  return status;
}

QVSTATUS CMShutdownDCSide(void) {
  CM_ENTER(kModule, "CMShutdownDCSide");
  // The record is dropped before the watcher is stopped.
  ReplaceCreds(nullptr);
  StopWatcher();
  CM_LEAVE(kModule, "CMShutdownDCSide", QV_OK);
  return QV_OK;
}

QVSTATUS CMInitDCSide(void) {
  CM_ENTER(kModule, "CMInitDCSide");
  // A missing DC certificate is not a start-up failure: it is logged and turned into QV_OK, so the
  // watcher can load a pair stored later.
  QVSTATUS status = LoadCMRegistry();
  // A pair that does not belong together may be a store in progress.
  for (int left; status == QVE_CM_NO_DC_CERT && (left = MismatchLeftMs()) >= 0;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(left));
    status = LoadCMRegistry();
    // When the reload found a different mismatched pair, its clock has restarted and time is left,
    // so the wait goes on; otherwise the loop ends.
    if (status == QVE_CM_NO_DC_CERT && MismatchLeftMs() > 0) continue;
    break;
  }
  if (status == QVE_CM_NO_DC_CERT) {
    QVLogEvent(kEventCategory, QVE_CM_NO_DC_CERT, QV_SID_NONE, nullptr, static_cast<uint32_t>(errno));
    CM_TRACE(kTraceFlow, kModule, "CMInitDCSide: No DC Cert found in registry");
    status = QV_OK;
  }
  if (status == QV_OK) {
    if (CurrentDcRecord()) ProtectProductKey();
    StartWatcher();
    status = CMInitRand();
    if (status == QV_OK) status = InitializeUtils();
  }
  // Any failure after the load undoes the set-up through CMShutdownDCSide.
  if (status != QV_OK) {
    CM_TRACE(kTraceFlow, kModule, "CM Dazar Initialization FAILED with error code: %x", status);
    CMShutdownDCSide();
  } else if (auto record = CurrentDcRecord()) {
    // On success, the loaded certificate's subject is only traced.
    char* subject = nullptr;
    QVSTATUS s = CMGetCertSubjectName(record->cert.data(), static_cast<uint32_t>(record->cert.size()), &subject);
    if (s == QV_OK)
      CM_TRACE(kTraceDetail, kModule, "Loaded DCCert with DN: %s", subject);
    else
      CM_TRACE(kTraceFlow, kModule, "DCCert is not installed or is invalid test code: %x", s);
    CMDestroySubjectName(subject);
  }
  CM_LEAVE(kModule, "CMInitDCSide", status);
  return status;
}

QVSTATUS CMAgentStoreDCCert(const uint8_t* cert, uint32_t certLength, const uint8_t* keyBytes,
                            uint32_t keyLength) {
  CM_ENTER(kModule, "CMAgentStoreDCCert");
  // The watcher is stopped first, so no reload runs between the two value writes below.
  StopWatcher();
  QVSTATUS status = QV_OK;
  std::string machine;
  char* subject = nullptr;
  X509* x = nullptr;
  EVP_PKEY* pkey = nullptr;
  uint8_t* enc = nullptr;
  uint32_t encLength = 0;
  if (!qv::host::GetComputerName(&machine)) {
    CM_TRACE(kTraceFlow, kModule, "Error retrieving machine name, errno=%d", errno);
    status = QVS_CM_NO_CREDENTIALS;
  } else if ((status = CMGetCertSubjectName(cert, certLength, &subject)) != QV_OK) {
    CM_TRACE(kTraceFlow, kModule, "Error retrieving Subject name, errno=%d", static_cast<int>(status));
  } else if (!(x = ParseCert(cert, certLength))) {
    status = QVS_CM_BAD_CERT;
  } else {
    // The common name comes from the name itself: a value holding ";" must
    // not pass for an item of its own in the text.
    const X509_NAME* name = X509_get_subject_name(x);
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    // A certificate with no common name skips the name check.
    if (at >= 0) {
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
      std::string cn = n > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)) : std::string();
      OPENSSL_free(utf8);
      if (!EqualNoCase(cn, machine, machine.size())) {
        CM_TRACE(kTraceFlow, kModule, "Machine name: %s, Cert CN: %s", machine.c_str(), cn.c_str());
        status = QVS_CM_NAME_MISMATCH;
      }
    }
  }
  // A key that is not the certificate's would be stored as a pair that can
  // never be used.
  if (status == QV_OK &&
      (!(pkey = PrivateKeyFromPkcs8(keyBytes, keyLength)) || X509_check_private_key(x, pkey) != 1)) {
    FacilityError();
    status = QVS_CM_CRYPTO;
  }
  Key key;
  // The key is written into a key no one but root can read.
  if (status == QV_OK && (key.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_SET_VALUE | KEY_QUERY_VALUE) != ERROR_SUCCESS ||
                          MarkKeyPrivate(key.get()) != ERROR_SUCCESS))
    status = QVS_CM_REGISTRY;
  // Only the encrypted form of the key is written to the registry.
  if (status == QV_OK && (status = CMEncKey(keyBytes, keyLength, &enc, &encLength)) != QV_OK)
    CM_TRACE(kTraceFlow, kModule, "Error encrypting DC Private Key of length %d", static_cast<int>(keyLength));
  // The certificate is written before the key, and a failure of either write gives
  // QVS_CM_REGISTRY.
  if (status == QV_OK && (SetValue(key.get(), "DCCert", REG_BINARY, cert, certLength) != ERROR_SUCCESS ||
                          SetValue(key.get(), "DCKey", REG_BINARY, enc, encLength) != ERROR_SUCCESS))
    status = QVS_CM_REGISTRY;
  if (status == QV_OK) {
    // A failed reload is only traced; the store still returns QV_OK.
    QVSTATUS load = LoadCMRegistry();
    if (load != QV_OK) CM_TRACE(kTraceFlow, kModule, "Error loading registry settings %x", load);
  }
  if (enc) WipeFree(enc, encLength);
  EVP_PKEY_free(pkey);
  X509_free(x);
  CMDestroySubjectName(subject);
  CM_LEAVE(kModule, "CMAgentStoreDCCert", status);
  return status;
}

QVSTATUS CMAgentGetDCCert(uint8_t** cert, uint32_t* length) {
  CM_ENTER(kModule, "CMAgentGetDCCert");
  QVSTATUS status = QV_OK;
  // Outputs are cleared first. The copy belongs to the caller, and a null output pointer or a
  // failed copy gives QVS_CM_NULL_POINTER.
  if (cert) *cert = nullptr;
  if (length) *length = 0;
  std::shared_ptr<const DcRecord> record = CurrentDcRecord();
  if (!record) {
    status = QVE_CM_NO_DC_CERT;
  } else if (!cert || !length || !(*cert = CopyBytes(record->cert.data(), record->cert.size()))) {
    status = QVS_CM_NULL_POINTER;
  } else {
    *length = static_cast<uint32_t>(record->cert.size());
  }
  CM_LEAVE(kModule, "CMAgentGetDCCert", status);
  return status;
}

QVSTATUS CMAgentDeleteDCCert(void) {
  CM_ENTER(kModule, "CMAgentDeleteDCCert");
  // The watcher is stopped and the record dropped before the values are removed. Delete results
  // are ignored, so values that are already gone are not an error.
  StopWatcher();
  ReplaceCreds(nullptr);
  QVSTATUS status = QV_OK;
  Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_SET_VALUE | KEY_QUERY_VALUE) != ERROR_SUCCESS) {
    status = QVS_CM_REGISTRY;
  } else {
    DeleteValue(key.get(), "DCCert");
    DeleteValue(key.get(), "DCKey");
  }
  CM_LEAVE(kModule, "CMAgentDeleteDCCert", status);
  return status;
}

QVSTATUS CMGetDCPrivateKey(EVP_PKEY** key) {
  CM_ENTER(kModule, "CMGetDCPrivateKey");
  QVSTATUS status = QV_OK;
  // A null output is logged in the same way as missing credentials.
  if (key) *key = nullptr;
  if (!key) {
    QVLogEvent(kEventCategory, QVS_CM_NO_PRIVATE_KEY, QV_SID_NONE, nullptr, 0);
    status = QVS_CM_NO_CREDENTIALS;
  } else {
    std::shared_ptr<const DcRecord> record = CurrentDcRecord();
    status = DcPrivateKey(record.get(), key);
  }
  CM_LEAVE(kModule, "CMGetDCPrivateKey", status);
  return status;
}

}  // extern "C"
