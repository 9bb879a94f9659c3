// Who may use the panel.
#include "admin/panel/model/sheet.h"
#include "platform/accounts/accounts.h"
#include "platform/registry/registry.h"

namespace qv::panel {
namespace {

// Registry key whose AdminGroup string names the group allowed to use the panel.
constexpr char kAdminKey[] = "SOFTWARE\\Tavrik\\Admin";

}  // namespace

// Root always passes. Anyone else needs the AdminGroup value, which must be present and non-empty,
// and membership in that group; a failed open, query or account lookup denies access.
bool IsPanelAdministrator() {
  if (accounts::CurrentUserIsRoot()) return true;
  reg::Key key;
  std::string group;
  if (key.Open(reg::HKEY_LOCAL_MACHINE, kAdminKey, reg::KEY_READ) != reg::ERROR_SUCCESS ||
      reg::QueryString(key.get(), "AdminGroup", &group) != reg::ERROR_SUCCESS || group.empty()) {
    return false;
  }
  std::string name;
  accounts::Account user, admins;
  return accounts::CurrentUserName(&name) && accounts::LookupUserByNssName(name, &user) == accounts::kOk &&
         accounts::LookupGroup("", group, &admins) == accounts::kOk && accounts::IsMember(user, admins);
}

}  // namespace qv::panel
