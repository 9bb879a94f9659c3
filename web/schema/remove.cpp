/*
 * Removes the web agent from the store. RemoveAll lists the sites whose key type is IIsWebServer
 * and, for each one in order, checks its status, changes its protection and status, and deletes
 * its Lantra key and its MD_LANTRA_SECURED value. After all sites succeed it deletes the global
 * key and the schema entries. Every step writes its progress or its failure to `out`.
 */
#include "web/schema/remove.h"

#include <strings.h>

#include <ostream>
#include <string>
#include <vector>

#include "web/metabase_ops.h"
#include "web/properties.h"

namespace lantra::schema {
namespace {

using namespace qv::mb;
constexpr uint32_t kReadWrite = METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE;

// Deletes `sub` below the open key `parent`, saying so when it was gone.
void DeleteKeyReported(const std::string& parent, const std::string& sub, std::ostream& out) {
  // The full path is built only for the messages.
  const std::string full = parent + "/" + sub;
  Key key;
  HRESULT hr = OpenKeyRetry(parent, kReadWrite, &key);
  if (!Failed(hr)) hr = key.DeleteKey(sub);
  // A key that is already gone is reported but not treated as failure. Neither this nor any other
  // error stops the caller.
  if (hr == MB_E_PATH_NOT_FOUND) {
    out << "The key " << full << " has already been deleted.\n"
        << "This is most likely due to several /remove operations in sequence.\n";
  } else if (Failed(hr)) {
    out << "Unable to delete key " << full << "\n";
  }
}

bool SiteNames(std::vector<std::string>* sites, std::ostream& out) {
  Key service;
  if (Failed(OpenKeyRetry("/LM/W3SVC", METADATA_PERMISSION_READ, &service))) {
    out << "Unable to open key to /LM/W3SVC, aborting...\n\n";
    return false;
  }
  std::string name;
  // Enumerates child keys by index until EnumKeys stops returning S_OK.
  for (uint32_t i = 0; service.EnumKeys("", i, &name) == S_OK; ++i) {
    std::string type;
    // Only children typed IIsWebServer, compared without regard to case, count as sites. Other
    // children of /LM/W3SVC, such as LantraGlobal, are skipped.
    if (service.GetString(name, MD_KEY_TYPE, &type) == S_OK && strcasecmp(type.c_str(), "IIsWebServer") == 0) {
      sites->push_back(name);
    }
  }
  return true;
}

bool RemoveSite(const std::string& name, std::ostream& out) {
  // kSiteBase followed by the child name, for example "1", gives the site path.
  const std::string site = std::string(kSiteBase) + name;
  uint32_t status = 0;
  if (Failed(Lantra_GetStatus(nullptr, site.c_str(), &status))) {
    out << "Removal of Lantra related data failed due to Lantra_GetStatus failure.\n";
    return false;
  }
  // Only statuses 1 and 3 continue. Any other value ends the whole removal, which is why a second
  // remove on a site stops here.
  if (status != 1 && status != 3) {
    out << "Lantra is not_installed_on/already_removed_from  the default server\n";
    return false;
  }
  // Protection and status are changed before any key is deleted, so a failure here leaves the site
  // key in place.
  if (Failed(Lantra_SetProtected(nullptr, site.c_str(), 2))) {
    out << "Removal of Lantra related data failed due to Lantra_SetProtected failure .\n";
    return false;
  }
  if (Failed(Lantra_SetStatus(nullptr, site.c_str(), 1))) {
    out << "Removal of Lantra related data failed due to Lantra_SetStatus failure .\n";
    return false;
  }
  DeleteKeyReported(site, "Lantra", out);
  Key key;
  // The site's own secured mark goes too. Its result is not checked.
  if (!Failed(OpenKeyRetry(site, kReadWrite, &key))) key.DeleteData("", MD_LANTRA_SECURED, DWORD_METADATA);
  return true;
}

// Schema entries; what is already gone is skipped.
void RemoveSchema() {
  Key schema;
  if (Failed(OpenKeyRetry("/Schema", kReadWrite, &schema))) return;
  auto drop = [&](const PropertyInfo& p) {
    schema.DeleteData("Properties/names", p.id, STRING_METADATA);
    schema.DeleteData("Properties/types", p.id, BINARY_METADATA);
  };
  for (const PropertyInfo& p : kSiteProperties) drop(p);
  for (const PropertyInfo& p : kGlobalProperties) drop(p);
  drop(kSecuredProperty);
  // Takes the secured property back out of the three classes it was added to.
  for (const char* cls : {"IIsWebFile", "IIsWebVirtualDir", "IIsWebDirectory"}) {
    schema.DeleteData(std::string("Classes/") + cls + "/Optional", MD_LANTRA_SECURED, DWORD_METADATA);
  }
  for (const char* cls : {kGlobalKeyType, kSiteKeyType}) {
    // Deletes children before their parent: Mandatory, then Optional, then the class key itself.
    for (const char* sub : {"/Mandatory", "/Optional", ""}) schema.DeleteKey(std::string("Classes/") + cls + sub);
  }
}

}  // namespace

bool RemoveAll(std::ostream& out) {
  out << "About to remove all LantraRelated data from the web settings...\n";
  std::vector<std::string> sites;
  // A failure to open /LM/W3SVC ends the removal before anything is changed.
  if (!SiteNames(&sites, out)) return false;
  for (const std::string& name : sites) {
    // The first site that fails stops the loop. Sites handled earlier stay removed.
    if (!RemoveSite(name, out)) return false;
  }
  DeleteKeyReported("/LM/W3SVC", "LantraGlobal", out);
  RemoveSchema();
  out << "Successfully removed all Lantra related data from the web settings.\n\n";
  return true;
}

}  // namespace lantra::schema
