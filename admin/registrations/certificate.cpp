/*
 * Imports and deletes the machine's server certificate and private key, keeping the proxy service
 * in step. An import reads and checks the certificate and key, asks before accepting one not
 * issued by the installed root, and stores them. It then stops the proxy service, sets it to start
 * automatically and starts it. Deleting stops the service, sets it to start on demand, removes the
 * certificate and sets the Network Enabled value to 0. Failures are reported through the
 * CertificateUi by message number.
 */
#include "admin/registrations/certificate.h"

#include <vector>

#include "admin/registrations/registrations.h"
#include "admin/registrations/service_ops.h"
#include "platform/registry/registry.h"
#include "platform/service/start_type.h"
#include "qvcert.h"

namespace qv::admin {
namespace {

constexpr uint32_t kKeyBufferSize = 4096;
constexpr QVSTATUS kNotIssuedByRoot = 0xC0002781;
constexpr QVSTATUS kNameMismatch = 0xC0002789;

void Report(CertificateUi& ui, uint32_t number) { ui.Tell(number, AdminText(number)); }

// Key bytes overwritten with '*' before they are freed.
struct KeyBuffer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kKeyBufferSize);
  uint32_t length = 0;
  ~KeyBuffer() {
    for (uint8_t& b : bytes) b = '*';
  }
};

struct CertBytes {
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  ~CertBytes() { vQVCertFreeCert(bytes); }
};

// Steps 3 to 9 of an import: true when the certificate was stored.
bool ReadCheckAndStore(CertificateUi& ui, const std::string& certPath) {
  // Each failed step reports its own message and stops: 257 read, 264 subject name, 261 key file,
  // 263 key check, and 258 or 265 store.
  CertBytes cert;
  if (errQVCertReadFromFile(certPath.c_str(), &cert.length, &cert.bytes) != 0) {
    Report(ui, 257);
    return false;
  }
  char* subject = nullptr;
  if (CMGetCertSubjectName(cert.bytes, cert.length, &subject) != QV_OK) {
    Report(ui, 264);
    return false;
  }
  CMDestroySubjectName(subject);
  // Asked for only after the certificate's subject name reads back. The copy is zeroed right after
  // the key read, whatever its result.
  std::string password = ui.KeyPassword();
  KeyBuffer key;
  // In: the buffer's capacity; out: the key's length.
  key.length = kKeyBufferSize;
  uint32_t read = errQVKeyFileGetPrivateKeyEx(KeyFileFor(certPath).c_str(), key.bytes.data(), &key.length,
                                             password.c_str());
  for (char& c : password) c = '\0';
  if (read != 0) {
    Report(ui, 261);
    return false;
  }
  if (CMCheckPrivateKey(key.bytes.data(), key.length) != QV_OK) {
    Report(ui, 263);
    return false;
  }
  // The installed root, loaded once per process; without one nothing is
  // issued by it.
  InitializeUtils();
  QVSTATUS trust = CMCheckCertWithRoot(cert.bytes, cert.length);
  if (trust == kNotIssuedByRoot) {
    if (!ui.Ask(267, AdminText(267))) return false;
  } else if (trust != QV_OK) {
    // Any other result ends the import without a message.
    return false;
  }
  QVSTATUS stored = CMAgentStoreDCCert(cert.bytes, cert.length, key.bytes.data(), key.length);
  if (stored != QV_OK) {
    Report(ui, stored == kNameMismatch ? 265 : 258);
    return false;
  }
  return true;
}

Progress ProgressOf(CertificateUi& ui) {
  return [&ui](const std::string& text) { ui.Progress(text); };
}

}  // namespace

// True only when the DCCert value exists and is non-empty; passing null data asks for its size
// alone.
bool CertificateInstalled() {
  reg::Key key;
  uint32_t size = 0;
  return key.Open(reg::HKEY_LOCAL_MACHINE, kNetworkKey, reg::KEY_READ) == reg::ERROR_SUCCESS &&
         reg::QueryValue(key.get(), "DCCert", nullptr, nullptr, &size) == reg::ERROR_SUCCESS && size > 0;
}

// Replaces the extension of the last path segment with key, or appends .key when there is none:
// /etc/c/server.pem gives /etc/c/server.key, and /etc/c.d/server gives /etc/c.d/server.key.
std::string KeyFileFor(const std::string& certificatePath) {
  size_t slash = certificatePath.rfind('/');
  size_t dot = certificatePath.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return certificatePath + ".key";
  return certificatePath.substr(0, dot + 1) + "key";
}

bool ImportCertificate(CertificateUi& ui, bool* stored) {
  if (stored != nullptr) *stored = false;
  bool installed = CertificateInstalled();
  // Declining to replace keeps the current certificate and leaves the service alone.
  if (installed && !ui.Ask(256, AdminText(256))) return installed;
  std::string path;
  if (ui.ChooseCertificate(&path) && ReadCheckAndStore(ui, path)) {
    installed = true;
    if (stored != nullptr) *stored = true;
    uint32_t error = ControlService(kProxyService, kServiceStop, ProgressOf(ui));
    if (error != 0) ui.Tell(270, ServiceErrorMessage(270, error));
  }
  // Also runs when a certificate was already installed but the chooser was cancelled or the new
  // one failed, so the existing one is set to start automatically and is started.
  if (installed) {
    uint32_t error = SetServiceStartType(kProxyService, service::kStartAutomatic);
    if (error != 0) ui.Tell(268, ServiceErrorMessage(268, error));
    error = ControlService(kProxyService, kServiceStart, ProgressOf(ui));
    if (error != 0) ui.Tell(269, ServiceErrorMessage(269, error));
  }
  return installed;
}

bool DeleteCertificate(CertificateUi& ui, bool* deleted) {
  *deleted = false;
  // Declining changes nothing; the result is whether a certificate is still installed.
  if (!ui.Ask(259, AdminText(259))) return CertificateInstalled();
  uint32_t error = ControlService(kProxyService, kServiceStop, ProgressOf(ui));
  if (error != 0) ui.Tell(270, ServiceErrorMessage(270, error));
  error = SetServiceStartType(kProxyService, service::kStartOnDemand);
  if (error != 0) ui.Tell(268, ServiceErrorMessage(268, error));
  if (CMAgentDeleteDCCert() != QV_OK) {
    Report(ui, 260);
    return CertificateInstalled();
  }
  *deleted = true;
  reg::Key network;
  // Enabled is cleared only when the key opens; a failure to open it is not reported.
  if (network.Open(reg::HKEY_LOCAL_MACHINE, kNetworkKey, reg::KEY_ALL_ACCESS) == reg::ERROR_SUCCESS) {
    uint32_t off = 0;
    reg::SetValue(network.get(), "Enabled", reg::REG_DWORD, &off, 4);
  }
  return false;
}

}  // namespace qv::admin
