// The property sheet: which pages there are, applying them, and what
// follows a close with OK.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "admin/panel/model/advanced_page.h"
#include "admin/panel/model/asker.h"
#include "admin/panel/model/local_page.h"
#include "admin/panel/model/main_page.h"
#include "admin/panel/model/network_page.h"
#include "admin/panel/model/remote_page.h"
#include "admin/panel/model/web_page.h"

namespace qv::panel {

// Switches found as substrings of the command line.
struct SheetOptions {
  bool webFirst = false;   // "/Lantra": the Web page first
  bool noRestart = false;  // "/noQVRestart": no restart questions after OK
  static SheetOptions Parse(const std::string& commandLine);
  static SheetOptions Parse(int argc, const char* const* argv);
};

// Root, or a member of the group named by `AdminGroup` in
// SOFTWARE\Tavrik\Admin. Any failure counts as no.
bool IsPanelAdministrator();

enum class PageKind { kMain, kLocal, kRemote, kWeb, kNetwork, kAdvanced };
// "Main", "Local", "Remote", "Web", "Network", "Advanced".
const char* PageCaption(PageKind kind);

class Sheet {
 public:
  // Text 57344.
  static const char* Caption();

  // The administrator check (201 and no sheet), then the statuses, the
  // certificate store for Network (266 on failure, the page left out) and
  // the pages.
  static std::unique_ptr<Sheet> Build(Asker& asker, const SheetOptions& options);
  // The same without the administrator check (the caller made it).
  static std::unique_ptr<Sheet> BuildChecked(Asker& asker, const SheetOptions& options);
  ~Sheet();  // shuts the certificate store down when it was started

  // The pages in sheet order; `firstPage()` is the one shown first.
  const std::vector<PageKind>& pages() const { return pages_; }
  PageKind firstPage() const;
  bool Has(PageKind kind) const;

  MainPage& main() { return *main_; }
  LocalPage* local() { return local_.get(); }
  RemotePage* remote() { return remote_.get(); }
  WebPage* web() { return web_.get(); }
  NetworkPage* network() { return network_.get(); }
  AdvancedPage& advanced() { return *advanced_; }

  bool recordPresent() const { return recordPresent_; }
  bool domainMember() const { return domainMember_; }

  // Any page changed (the Apply button's state).
  bool Changed() const;
  // Leaves every page (kill-active checks) and applies every changed page
  // (Advanced always) in sheet order; the first failure stops. When a page
  // refuses to be left, *refused (may be null) names it.
  bool Apply(PageKind* refused = nullptr);
  // Cancel: each changed page's question; true when the sheet may close.
  bool QueryCancel();
  // After a close with OK: the restart dialog or question 239.
  void AfterOk();
  // After a certificate deletion applied the sheet: Cancel reads "Close".
  bool cancelIsClose() const { return cancelIsClose_; }

 private:
  Sheet(Asker& asker, const SheetOptions& options);

  Asker& asker_;
  SheetOptions options_;
  std::vector<PageKind> pages_;
  std::unique_ptr<MainPage> main_;
  std::unique_ptr<LocalPage> local_;
  std::unique_ptr<RemotePage> remote_;
  std::unique_ptr<WebPage> web_;
  std::unique_ptr<NetworkPage> network_;
  std::unique_ptr<AdvancedPage> advanced_;
  bool recordPresent_ = false;
  bool domainMember_ = false;
  bool certStoreStarted_ = false;
  bool cancelIsClose_ = false;
};

}  // namespace qv::panel
