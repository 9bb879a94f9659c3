/*
 * A modal proxy dialog around one started agent runtime: Run starts the runtime, Build lays out
 * the user, domain and controller controls, and each round of ui::RunDialog is answered either by
 * looking up the domain's controller or by testing. Lookup records the domain and controller it
 * last filled in. Test compares against those to decide whether a changed domain needs a fresh
 * lookup before it authenticates. Once started, the runtime is run down when the loop ends,
 * whether or not Build succeeded.
 */
#include "tools/passprobe/proxy_dialog.h"

#include "platform/accounts/accounts.h"
#include "platform/ui/ui.h"
#include "tools/passprobe/proxy_checks.h"

namespace qv::probe {
namespace {

constexpr char kProxyCaption[] = "Proxy Dazar Authentication";

template <typename T>
T* FindById(std::vector<T>& controls, int id) {
  // Linear search; callers dereference the result, relying on Build having added every id they ask
  // for.
  for (T& c : controls) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

class ProxyDialog {
 public:
  ProxyDialog(const RuntimeApi& api, const ProxyDialogOptions& options) : api_(api), options_(options) {}

  Outcome Run() {
    ui::DialogScope scope;
    // Startup comes before Build, so a failed startup shows no dialog and skips rundown.
    QVSTATUS status = api_.startup(1, 0, 1);
    if (status != QV_OK) {
      ShowMessage(StatusMessage(kMsgInitFailed, status), kIconStop);
      return Outcome::kFailed;
    }
    // Stays kUsage until a Test actually authenticates.
    Outcome outcome = Outcome::kUsage;
    if (Build()) {
      for (;;) {
        int answer = ui::RunDialog(dialog_, nullptr);
        // A closed scope ends the loop whatever the answer was.
        if (scope.Closed()) break;
        // An answer carrying the domain control's id runs the controller lookup again for the
        // domain now shown.
        if (answer == kIdProxyDomain) {
          Lookup(Domain());
        } else if (answer == ui::kIdOk) {
          (void)Test(&outcome);
          if (scope.Closed()) break;
        } else {
          break;  // Exit, closed or timed out
        }
      }
    }
    api_.rundown();
    return outcome;
  }

 private:
  ui::Field& Controller() { return *FindById(dialog_.fields, kIdProxyController); }

  // The domain shown: the typed text, or the plain field of passprobe95.
  std::string Domain() {
    if (options_.windows95) return FindById(dialog_.fields, kIdProxyDomain)->value;
    return FindById(dialog_.choices, kIdProxyDomain)->text;
  }

  ui::Field NewField(int id, const char* label, const std::string& value, size_t limit) {
    ui::Field f;
    f.id = id;
    f.label = label;
    // A limit of 0 means none; with a limit of 32, a 40-character name keeps its first 32.
    f.value = limit != 0 ? value.substr(0, limit) : value;
    f.maxLength = limit;
    return f;
  }

  // The dialog as it opens; false when it cannot (the message is shown).
  bool Build() {
    const bool nt = !options_.windows95;
    dialog_.templateId = nt ? 103 : 102;
    dialog_.caption = kProxyCaption;
    dialog_.fields.push_back(NewField(kIdProxyUser, "&Username:", options_.user, nt ? 0 : 32));
    if (nt) {
      std::string own;
      if (!qv::accounts::MachineDomain(&own)) {
        ShowMessage(FillMessage(kMsgNoWorkstationInfo, AccountsErrorText(qv::accounts::kNoSuchDomain)),
                    kIconStop);
        return false;
      }
      ui::Choice domains;
      domains.id = kIdProxyDomain;
      domains.label = "&Domain:";
      domains.editable = true;
      domains.endsRound = true;
      // Each item's number is its index in the list, with the machine's own domain first.
      domains.items.push_back({own, 0, true});
      for (const std::string& other : OtherDomains(own))
        domains.items.push_back({other, static_cast<int>(domains.items.size()), true});
      domains.text = options_.domain.empty() ? own : options_.domain;
      // No break: if several items match without regard to case, the last one is selected; if none
      // matches, selected is left as it was.
      for (size_t i = 0; i < domains.items.size(); ++i) {
        if (qv::accounts::EqualNoCase(domains.items[i].text, domains.text)) domains.selected = static_cast<int>(i);
      }
      dialog_.choices.push_back(domains);
    } else {
      dialog_.fields.push_back(NewField(kIdProxyDomain, "&Domain:", options_.domain, 32));
    }
    dialog_.fields.push_back(NewField(kIdProxyController, "Domain &Controller:", options_.controller, nt ? 0 : 64));
    dialog_.buttons = {{ui::kIdOk, "&Test"}, {ui::kIdCancel, "E&xit"}};
    dialog_.focus = kIdProxyUser;
    if (nt) {
      if (options_.controller.empty()) {
        Lookup(Domain());
      } else {
        // A controller given up front counts as looked up for the shown domain, so Test keeps it
        // unless the domain changes.
        lookedUpDomain_ = Domain();
        lookedUpController_ = options_.controller;
      }
    }
    return true;
  }

  // Looks up the domain's controller into its field: read-only when found,
  // editable with message 1014 when not.
  bool Lookup(const std::string& domain) {
    ui::Field& controller = Controller();
    std::string found;
    uint32_t status = LookupController(domain, &found);
    lookedUpDomain_ = domain;
    // On failure LookupController has already cleared found, so the field is emptied and made
    // editable.
    controller.value = found;
    controller.readOnly = status == qv::accounts::kOk;
    // Both remembered values are updated even when the lookup fails.
    lookedUpController_ = controller.value;
    if (status == qv::accounts::kOk) return true;
    dialog_.focus = kIdProxyController;
    ShowMessage(FillMessage(kMsgNoController, AccountsErrorText(status)), kIconExclamation);
    return false;
  }

  // The Test button; false when no authentication was tried.
  bool Test(Outcome* outcome) {
    std::string user = FindById(dialog_.fields, kIdProxyUser)->value;
    // In the drop-down form, a controller the user edited is used as typed, and only an unchanged
    // one is looked up again when the domain differs from the last lookup.
    std::string domain = Domain();
    // Only passprobe95 requires all three fields; the drop-down form relies on the lookup instead.
    if (options_.windows95) {
      const char* missing = user.empty()                ? kMsgEnterUser
                            : domain.empty()            ? kMsgEnterDomain
                            : Controller().value.empty() ? kMsgEnterController
                                                        : nullptr;
      if (missing != nullptr) {
        ShowMessage(missing, kIconExclamation);
        return false;
      }
    } else if (!qv::accounts::EqualNoCase(domain, lookedUpDomain_) &&
               Controller().value == lookedUpController_ && !Lookup(domain)) {
      // A typed domain with the controller left as it was is looked up first.
      return false;
    }
    *outcome = ProxyAuthenticate(api_, user, domain, Controller().value);
    return true;
  }

  // A reference, so the RuntimeApi must outlive the dialog; the options are copied.
  const RuntimeApi& api_;
  ProxyDialogOptions options_;
  ui::Dialog dialog_;
  std::string lookedUpDomain_;
  std::string lookedUpController_;
};

}  // namespace

Outcome RunProxyDialog(const RuntimeApi& api, const ProxyDialogOptions& options) {
  return ProxyDialog(api, options).Run();
}

}  // namespace qv::probe
