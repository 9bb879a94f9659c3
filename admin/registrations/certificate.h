// Installing and deleting the domain controller's certificate and key
// through the runtime's certificate store, with the proxy service that
// depends on them.
#pragma once

#include <cstdint>
#include <string>

namespace qv::admin {

// What the flows ask of the user; the command line and the GTK panel each
// supply one.
class CertificateUi {
 public:
  virtual ~CertificateUi() = default;
  // A Yes/No question by message number (256, 259, 267); true for Yes.
  virtual bool Ask(uint32_t number, const std::string& text) = 0;
  // An error message (a text of 257 to 271, filled).
  virtual void Tell(uint32_t number, const std::string& text) = 0;
  // The certificate file; false when cancelled.
  virtual bool ChooseCertificate(std::string* path) = 0;
  // The key file's password.
  virtual std::string KeyPassword() = 0;
  // Service progress texts.
  virtual void Progress(const std::string& text) { (void)text; }
};

// Whether a certificate is stored ("DCCert" of the network key).
bool CertificateInstalled();

// The key file beside a certificate file: the name's extension replaced by
// "key", or ".key" appended when the file name has none.
std::string KeyFileFor(const std::string& certificatePath);

// The import flow; returns the installed flag after it. *stored (may be
// null) tells whether this import stored a certificate.
bool ImportCertificate(CertificateUi& ui, bool* stored = nullptr);

// The deletion flow; returns the installed flag after it. On deletion the
// network challenge is turned off (`Enabled` = 0) and *deleted is set.
bool DeleteCertificate(CertificateUi& ui, bool* deleted);

}  // namespace qv::admin
