// The group picker (dialog 137, "Select User Group"): the places groups are
// listed in, the groups of one place, and the text the page's group field
// gets.
#pragma once

#include <string>
#include <vector>

#include "admin/panel/model/asker.h"

namespace qv::panel {

struct PickerGroup {
  std::string name;
  std::string comment;
  bool global = false;  // kind: false local (0), true global (1)
};

// Where the groups come from; the tests supply a fake one.
class GroupSource {
 public:
  virtual ~GroupSource();
  // False when the workstation information cannot be read (message 276).
  virtual bool ComputerName(std::string* name) = 0;
  virtual bool IsDomainController() = 0;
  // This machine's domain; empty when it is not a domain member.
  virtual std::string Domain() = 0;
  // Trusted domains besides its own.
  virtual std::vector<std::string> TrustedDomains() = 0;
  // The groups of this machine (local groups only) or of a domain (local,
  // then global). False when they cannot be listed at all.
  virtual bool Groups(const std::string& entry, std::vector<PickerGroup>* groups) = 0;
  // Whether a typed group name exists in the entry (a domain whose groups
  // cannot be enumerated).
  virtual bool GroupExists(const std::string& entry, const std::string& name) = 0;
};

// The machine's accounts layer (NSS; winbind or LDAP for domain groups).
GroupSource& SystemGroupSource();

class GroupPicker {
 public:
  GroupPicker(Asker& asker, GroupSource& source);

  // "List Groups In:": "\\\\HOST" (unless a domain controller), the domain,
  // the trusted domains. Empty after message 276.
  const std::vector<std::string>& entries() const { return entries_; }
  int selectedEntry() const { return selected_; }
  // Selects an entry and lists its groups.
  void SelectEntry(int index);
  const std::vector<PickerGroup>& groups() const { return groups_; }
  // The group field's text for a group of the selected entry:
  // "DOMAIN\\group" or "\\\\HOST\\group"; empty for a bad index.
  std::string Result(int groupIndex) const;
  // A typed name (when the entry lists no groups): the result text when the
  // group exists there, else empty.
  std::string ResultForTypedName(const std::string& name);

 private:
  Asker& asker_;
  GroupSource& source_;
  std::vector<std::string> entries_;
  std::vector<PickerGroup> groups_;
  int selected_ = -1;
};

}  // namespace qv::panel
