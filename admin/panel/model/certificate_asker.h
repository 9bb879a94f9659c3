// The certificate flows' questions and messages, put through an Asker.
#pragma once

#include "admin/panel/model/asker.h"
#include "admin/panel/model/network_page.h"
#include "admin/registrations/certificate.h"

namespace qv::panel {

// Adapts the certificate flows' interface to an Asker. Every question is a Yes/No with No as the
// default, using a warning icon for number 267 and a question icon otherwise. File choice and key
// password come from the ImportChoice callbacks; an unset callback means no file chosen or an
// empty password.
class CertificateAsker : public admin::CertificateUi {
 public:
  CertificateAsker(Asker& asker, const ImportChoice& choice) : asker_(asker), choice_(choice) {}
  bool Ask(uint32_t number, const std::string&) override {
    return asker_.AskYesNo(static_cast<int>(number), number == 267 ? Icon::kWarning : Icon::kQuestion, true);
  }
  void Tell(uint32_t number, const std::string& text) override;
  bool ChooseCertificate(std::string* path) override { return choice_.chooseFile && choice_.chooseFile(path); }
  std::string KeyPassword() override { return choice_.password ? choice_.password() : std::string(); }
  void Progress(const std::string& text) override { asker_.Progress(text); }

 private:
  Asker& asker_;
  ImportChoice choice_;
};

}  // namespace qv::panel
