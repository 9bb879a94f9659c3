/*
 * Builds the property sheet from the component statuses read at start. It creates a page model
 * only for each component whose status is 0, while Main and Advanced are always created, and
 * records the pages in pages_ in sheet order. Apply first asks every page to be left, then applies
 * the pages in the same order, so a failed check on any page stops the sheet before anything is
 * written. The certificate store is started for Network and shut down in the destructor after the
 * pages are released. AfterOk turns pending restarts into the reboot question or a restart of the
 * dial-in service.
 */
#include "admin/panel/model/sheet.h"

#include "admin/panel/model/system_hooks.h"
#include "admin/panel/model/texts.h"
#include "admin/registrations/registrations.h"
#include "admin/registrations/service_ops.h"
#include "admin/registrations/sheet_status.h"
#include "platform/eventtext/eventtext.h"
#include "qvcert.h"

namespace qv::panel {
namespace {

// Compared against QueryServiceState's result in AfterOk.
constexpr uint32_t kStateRunning = 4;
// The remote-access service that the security host registration feeds.
constexpr char kRemoteAccessService[] = "dialhost";

}  // namespace

SheetOptions SheetOptions::Parse(const std::string& commandLine) {
  SheetOptions o;
  // A plain substring match, so a switch counts anywhere in the line, even inside a longer word.
  o.webFirst = commandLine.find("/Lantra") != std::string::npos;
  o.noRestart = commandLine.find("/noQVRestart") != std::string::npos;
  return o;
}

SheetOptions SheetOptions::Parse(int argc, const char* const* argv) {
  std::string line;
  // The arguments are joined with single spaces, argv[0] included, and parsed as one line.
  for (int i = 0; i < argc; ++i) line += std::string(i > 0 ? " " : "") + argv[i];
  return Parse(line);
}

const char* PageCaption(PageKind kind) {
  switch (kind) {
    case PageKind::kMain: return "Main";
    case PageKind::kLocal: return "Local";
    case PageKind::kRemote: return "Remote";
    case PageKind::kWeb: return "Web";
    case PageKind::kNetwork: return "Network";
    case PageKind::kAdvanced: return "Advanced";
  }
  return "";
}

const char* Sheet::Caption() { return PanelText(57344); }

Sheet::Sheet(Asker& asker, const SheetOptions& options) : asker_(asker), options_(options) {}

std::unique_ptr<Sheet> Sheet::Build(Asker& asker, const SheetOptions& options) {
  if (!IsPanelAdministrator()) {
    asker.Tell(201, Icon::kError);
    return nullptr;
  }
  return BuildChecked(asker, options);
}

std::unique_ptr<Sheet> Sheet::BuildChecked(Asker& asker, const SheetOptions& options) {
  std::unique_ptr<Sheet> sheet(new Sheet(asker, options));
  admin::SheetStatus s = admin::ReadSheetStatus(false);
  sheet->recordPresent_ = s.recordPresent;
  sheet->domainMember_ = s.domainMember;
  // Network needs the certificate store. A failed start makes the status nonzero, which leaves the
  // Network page out below, and the formatted error is shown with 266.
  if (s.network == 0) {
    QVSTATUS result = CMInitDCSide();
    if (result == QV_OK) {
      sheet->certStoreStarted_ = true;
    } else {
      s.network = admin::NetworkInitStatus(result);
      QVLogEvent(9, result, 0, nullptr, 0);
      char text[512];
      QVFormatError(text, sizeof text, "%s", result);
      asker.Tell(266, Icon::kError, {text});
    }
  }
  // Main gets the statuses after any store failure, so it sees Network's changed status.
  sheet->main_ = std::make_unique<MainPage>(asker, ComponentStatuses{s.local, s.remote, s.web, s.network},
                                            s.recordPresent);
  sheet->pages_.push_back(PageKind::kMain);
  if (s.local == 0) {
    sheet->local_ = std::make_unique<LocalPage>(
        asker, LocalPage::Context{s.localInForce, s.recordPresent, s.domainMember});
    sheet->pages_.push_back(PageKind::kLocal);
  }
  if (s.remote == 0) {
    sheet->remote_ = std::make_unique<RemotePage>(asker, s.rasSecurityOn);
    sheet->pages_.push_back(PageKind::kRemote);
  }
  if (s.web == 0) {
    sheet->web_ = std::make_unique<WebPage>(asker);
    sheet->pages_.push_back(PageKind::kWeb);
  }
  if (s.network == 0) {
    sheet->network_ = std::make_unique<NetworkPage>(asker);
    Sheet* self = sheet.get();
    // The callback keeps a raw pointer, which holds because the sheet owns this page and releases
    // it in its own destructor. A successful apply of the whole sheet makes Cancel read Close.
    sheet->network_->SetApplyAll([self] {
      bool ok = self->Apply();
      if (ok) self->cancelIsClose_ = true;
      return ok;
    });
    sheet->pages_.push_back(PageKind::kNetwork);
  }
  const bool rasOn = s.rasSecurityOn;
  Sheet* self = sheet.get();
  // Advanced asks on each call, so it follows the Remote page's last applied state. Without a
  // Remote page, it uses the status read at start.
  sheet->advanced_ = std::make_unique<AdvancedPage>(asker, [self, rasOn] {
    return self->remote_ ? self->remote_->securityOn() : rasOn;
  });
  sheet->pages_.push_back(PageKind::kAdvanced);
  return sheet;
}

// The pages are released first, so none is alive when the certificate store shuts down.
Sheet::~Sheet() {
  main_.reset();
  local_.reset();
  remote_.reset();
  web_.reset();
  network_.reset();
  advanced_.reset();
  if (certStoreStarted_) CMShutdownDCSide();
}

// /Lantra has effect only when the Web page exists.
PageKind Sheet::firstPage() const { return options_.webFirst && web_ ? PageKind::kWeb : PageKind::kMain; }

bool Sheet::Has(PageKind kind) const {
  for (PageKind k : pages_)
    if (k == kind) return true;
  return false;
}

bool Sheet::Changed() const {
  // Advanced counts only once it has been shown; the other pages count at any time.
  return (local_ && local_->Changed()) || (remote_ && remote_->Changed()) || (network_ && network_->Changed()) ||
         (advanced_->shown() && advanced_->Changed());
}

bool Sheet::Apply(PageKind* refused) {
  // Records the refusing page only when the caller passed somewhere to put it.
  auto leave = [refused](PageKind kind, const LeaveResult& r) {
    if (!r.ok && refused != nullptr) *refused = kind;
    return r.ok;
  };
  // Every Leave check runs before any Apply, so a refusal on a later page leaves earlier pages
  // unwritten.
  if (local_ && !leave(PageKind::kLocal, local_->Leave())) return false;
  if (remote_ && !leave(PageKind::kRemote, remote_->Leave())) return false;
  if (network_ && !leave(PageKind::kNetwork, network_->Leave())) return false;
  if (advanced_->shown() && !leave(PageKind::kAdvanced, advanced_->Leave())) return false;
  // A failed Apply does not set *refused, and pages applied before it stay written.
  if (local_ && !local_->Apply()) return false;
  if (remote_ && !remote_->Apply()) return false;
  if (network_ && !network_->Apply()) return false;
  if (advanced_->shown() && !advanced_->Apply()) return false;
  return true;
}

// Stops at the first page whose question gets No. Main, Web and Advanced are never asked.
bool Sheet::QueryCancel() {
  return (!local_ || local_->QueryCancel()) && (!remote_ || remote_->QueryCancel()) &&
         (!network_ || network_->QueryCancel());
}

void Sheet::AfterOk() {
  // /noQVRestart skips both the reboot question and question 239.
  if (options_.noRestart) return;
  // A pending Local restart takes precedence and returns, so the dial-in service question is not
  // asked in that case.
  if (local_ && local_->restartPending()) {
    // 216 shows when the user agrees but no reboot hook is set, or the hook returns false.
    if (asker_.AskRestart() && !(Hooks().reboot && Hooks().reboot())) asker_.Tell(216, Icon::kError);
    return;
  }
  // The service is restarted only when it is running now and question 239 gets yes.
  if (remote_ && remote_->restartPending() && admin::QueryServiceState(kRemoteAccessService) == kStateRunning &&
      asker_.AskYesNo(239, Icon::kInformation, false)) {
    // Stops then starts the service, passing each progress text to the asker.
    uint32_t error = admin::ControlService(kRemoteAccessService, admin::kServiceStop | admin::kServiceStart,
                                           [this](const std::string& text) { asker_.Progress(text); });
    if (error != 0) asker_.Tell(271, Icon::kError, {admin::ServiceErrorText(error)});
  }
}

}  // namespace qv::panel
