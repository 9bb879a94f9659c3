#include "web/host/site_setup.h"

#include <fstream>

#include "platform/fileaccess/fileaccess.h"
#include "web/bindings.h"
#include "web/metabase_ops.h"

namespace webgated {

bool CheckFiles(const Config& config, std::string* error) {
  for (const Site& s : config.sites) {
    std::string name = "site " + std::to_string(s.instance) + ": ";
    std::string real;
    if (!s.document_root.empty() && !qv::fileaccess::RealPath(s.document_root, &real)) {
      *error = name + "document root " + s.document_root + " not found";
      return false;
    }
    for (const std::string& f : {s.certificate, s.key}) {
      if (!f.empty() && !std::ifstream(f)) {
        *error = name + "cannot read " + f;
        return false;
      }
    }
  }
  return true;
}

bool SetUpSites(const Config& config, std::string* error, std::vector<std::string>* notes) {
  using qv::mb::Failed;
  if (Failed(lantra::LantraSeedSchema())) {
    *error = "cannot write the agent's schema to the metabase";
    return false;
  }
  for (const Site& s : config.sites) {
    std::string site = "/LM/W3SVC/" + std::to_string(s.instance);
    std::vector<std::string> plain, secure;
    for (const Endpoint& e : s.listen) {
      plain.push_back(lantra::FormatBinding(e.address, std::to_string(e.port), s.server_name));
    }
    for (const Endpoint& e : s.listen_tls) {
      secure.push_back(lantra::FormatBinding(e.address, std::to_string(e.port), s.server_name));
    }
    // A site the agent was never enabled or disabled on is enabled; an
    // administrator's choice stays.
    uint32_t status = 0;
    if (Failed(lantra::Lantra_SetBindings(site.c_str(), plain, secure)) ||
        Failed(lantra::Lantra_GetStatus(nullptr, site.c_str(), &status)) ||
        (!lantra::Lantra_StatusWasChosen(site.c_str()) && Failed(lantra::Lantra_SetStatus(nullptr, site.c_str(), 3)))) {
      *error = "cannot write " + site + " to the metabase";
      return false;
    }
    bool made = false;
    std::string name = "site " + std::to_string(s.instance) + ": ";
    if (Failed(lantra::Lantra_EnsureSecret(site.c_str(), &made))) {
      if (notes) {
        notes->push_back(name + "no saved cookie secret, and only root can save one (webgated --set-up-sites as "
                                "root; the service runs it at start): its requests are refused");
      }
    } else if (made && notes) {
      notes->push_back(name + "cookie secret saved");
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& p : pass == 0 ? s.protect : s.unprotect) {
        std::string node = site + "/Root" + (p == "/" ? std::string() : p);
        if (Failed(lantra::Lantra_SetProtected(nullptr, node.c_str(), pass == 0 ? 1u : 0u))) {
          *error = "cannot mark " + p + " in the metabase";
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace webgated
