/*
 * Builds the group picker's list of places and the groups of the selected one. The constructor
 * fills entries_ from a GroupSource in a fixed order: this machine as \\HOST unless it is a domain
 * controller, then its domain, then trusted domains. It then selects the first entry. SelectEntry
 * refreshes groups_, and Result or ResultForTypedName turn a choice into entry\name text. The
 * system source is one shared static instance forwarding to the accounts layer.
 */
#include "admin/panel/model/group_picker.h"

#include "platform/accounts/accounts.h"

namespace qv::panel {
namespace {

class AccountsGroupSource final : public GroupSource {
 public:
  bool ComputerName(std::string* name) override { return accounts::ComputerName(name); }
  bool IsDomainController() override { return accounts::ThisMachineIsDomainController(); }
  std::string Domain() override {
    std::vector<std::string> controllers;
    std::string domain;
    // Both the controller listing and the machine domain must succeed; otherwise the domain is
    // empty, which the picker treats as no domain.
    if (accounts::PrimaryDomainControllers(&controllers) != accounts::kOk || !accounts::MachineDomain(&domain))
      return "";
    return domain;
  }
  std::vector<std::string> TrustedDomains() override {
    std::string own = Domain();
    std::vector<std::string> out;
    // Drops this machine's own domain; the picker filters it again against its own lookup.
    for (const std::string& d : accounts::KnownDomains())
      if (d != own) out.push_back(d);
    return out;
  }
  bool Groups(const std::string& entry, std::vector<PickerGroup>* groups) override {
    std::vector<accounts::GroupEntry> found;
    if (accounts::ListGroups(entry, &found) != accounts::kOk) return false;
    groups->clear();
    for (const accounts::GroupEntry& g : found) groups->push_back({g.name, g.comment, g.global});
    return true;
  }
  bool GroupExists(const std::string& entry, const std::string& name) override {
    accounts::Account group;
    return accounts::LookupGroup(entry, name, &group) == accounts::kOk;
  }
};

}  // namespace

GroupSource::~GroupSource() = default;

GroupSource& SystemGroupSource() {
  static AccountsGroupSource source;
  return source;
}

GroupPicker::GroupPicker(Asker& asker, GroupSource& source) : asker_(asker), source_(source) {
  std::string computer;
  // After message 276, entries_ stays empty and selected_ stays -1, so both result methods return
  // "".
  if (!source_.ComputerName(&computer)) {
    asker_.Tell(276, Icon::kError);
    return;
  }
  if (!source_.IsDomainController()) entries_.push_back("\\\\" + computer);
  std::string domain = source_.Domain();
  if (!domain.empty()) entries_.push_back(domain);
  for (const std::string& d : source_.TrustedDomains())
    if (d != domain) entries_.push_back(d);
  if (!entries_.empty()) SelectEntry(0);
}

void GroupPicker::SelectEntry(int index) {
  // Groups are cleared first, so a bad index or a failed listing leaves an empty list.
  groups_.clear();
  if (index < 0 || index >= static_cast<int>(entries_.size())) {
    selected_ = -1;
    return;
  }
  selected_ = index;
  std::vector<PickerGroup> found;
  if (source_.Groups(entries_[static_cast<size_t>(index)], &found)) {
    // Local groups first, then global ones, as the entries list them.
    for (const PickerGroup& g : found)
      if (!g.global) groups_.push_back(g);
    for (const PickerGroup& g : found)
      if (g.global) groups_.push_back(g);
  }
}

std::string GroupPicker::Result(int groupIndex) const {
  if (selected_ < 0 || groupIndex < 0 || groupIndex >= static_cast<int>(groups_.size())) return "";
  // For example, entry \\HOST with group staff gives \\HOST\staff.
  return entries_[static_cast<size_t>(selected_)] + "\\" + groups_[static_cast<size_t>(groupIndex)].name;
}

std::string GroupPicker::ResultForTypedName(const std::string& name) {
  // A name holding a backslash is refused, so a typed name cannot carry its own place. Existence
  // is checked only in the selected entry.
  if (selected_ < 0 || name.empty() || name.find('\\') != std::string::npos) return "";
  const std::string& entry = entries_[static_cast<size_t>(selected_)];
  return source_.GroupExists(entry, name) ? entry + "\\" + name : "";
}

}  // namespace qv::panel
