/*
 * Builds the main window's dialog from the authentication client's configuration record and runs
 * it in a loop that dispatches the direct test, the proxy dialog and the about box. RunMainDialog
 * reads the record once and hands MainDialog a pointer only when the read returned kOk. Without
 * that pointer every field is empty and the direct button is disabled. The proxy button is then
 * enabled by what ProxyTestAvailable reports, filling the RuntimeApi that every later proxy dialog
 * receives. One PROMPT_DATA block serves every direct test of the session and is zeroed before
 * returning.
 */
#include "tools/passprobe/main_dialog.h"

#include <cstring>

#include "authclient/config_record.h"
#include "kelclient.h"
#include "platform/ui/ui.h"
#include "promptdata.h"
#include "tools/passprobe/direct_test.h"
#include "tools/passprobe/probe.h"
#include "tools/passprobe/proxy_checks.h"
#include "tools/passprobe/proxy_dialog.h"

namespace qv::probe {
namespace {

// Every field of this dialog is built read-only; the id ties the value to its control in template
// 102.
ui::Field Shown(int id, const char* label, const std::string& value) {
  ui::Field f;
  f.id = id;
  f.label = label;
  f.value = value;
  f.readOnly = true;
  return f;
}

std::string Number(uint32_t n) { return std::to_string(n); }
const char* YesNo(bool b) { return b ? "Yes" : "No"; }

// The dialog with the record's values; the fields stay empty without one.
ui::Dialog MainDialog(const kel::ConfigRecord* r) {
  ui::Dialog d;
  d.templateId = 102;
  d.caption = "Vexa Quillon Authentication Information";
  d.texts.push_back({kIdLimitsGroup, "Vexa KEL/Server Limits", true, ""});
  d.texts.push_back({kIdDefinitionsGroup, "Vexa KEL/Server Definitions", true, ""});
  // A getter runs only when a record exists, otherwise the field gets an empty string; e.g.
  // without a record "Configuration File Version:" shows "". The generic lambda accepts each
  // getter's own closure type.
  auto value = [r](auto get) { return r != nullptr ? get(*r) : std::string(); };
  using R = kel::ConfigRecord;
  // The fields are listed in display order, not id order: 2005 and 2006 come before 2003 and 2004.
  d.fields = {
      Shown(2001, "Configuration File Version:", value([](const R& x) { return Number(x.version); })),
      Shown(2002, "Configuration Structure Length:", value([](const R& x) { return Number(x.length); })),
      Shown(2005, "Client Retries:", value([](const R& x) { return Number(x.retries); })),
      Shown(2006, "Client Timeout:", value([](const R& x) { return Number(x.timeout); })),
      Shown(2003, "DES Enabled:", value([](const R& x) { return std::string(YesNo(x.des)); })),
      Shown(2004, "Duress Mode:", value([](const R& x) { return std::string(YesNo(x.duress)); })),
      Shown(2007, "Number of Bad Tokencodes:", value([](const R& x) { return Number(x.badTokencodes); })),
      Shown(2008, "Number of Bad PINs:", value([](const R& x) { return Number(x.badPins); })),
      Shown(2009, "Service Name:", value([](const R& x) { return x.service; })),
      Shown(2010, "Protocol Name:", value([](const R& x) { return x.protocol; })),
      Shown(2011, "Port Number:", value([](const R& x) { return Number(x.port); })),
  };
  ui::Choice servers;
  servers.id = kIdServerList;
  servers.listBox = true;
  if (r != nullptr) {
    for (size_t i = 0; i < r->servers.size(); ++i) {
      servers.items.push_back({r->servers[i].name + " (" + r->servers[i].address + ")", static_cast<int>(i), true});
    }
  }
  d.choices.push_back(servers);
  // The order is relied on: RunMainDialog reads the direct button as buttons[0] and the proxy
  // button as buttons[1]. The direct button needs a record; the proxy button's true here is
  // overwritten by RunMainDialog.
  d.buttons = {{ui::kIdOk, "Vexa &KEL/Server Test Directly", r != nullptr},
               {kIdTestByProxy, "Vexa KEL/Server Test By &Proxy", true},
               {kIdAbout, "&About...", true},
               {ui::kIdCancel, "&Close", true}};
  return d;
}

}  // namespace

int RunMainDialog(const std::string& user) {
  kel::ConfigRecord record;
  std::string error;
  kel::RecordResult read = kel::ReadConfigRecord(&record, &error);
  // Any result other than kOk passes nullptr, so the fields stay empty; only kUnreadable adds the
  // message box first.
  if (read == kel::RecordResult::kUnreadable) ShowMessage(kMsgCannotReadConf, kIconStop);
  ui::Dialog dialog = MainDialog(read == kel::RecordResult::kOk ? &record : nullptr);
  (void)KelInitialize();

  // The proxy test needs the agent runtime and the right to act for others.
  RuntimeApi api{};
  // Index 1 is the proxy button as MainDialog lays it out; api filled here is passed to every
  // proxy dialog the loop opens.
  dialog.buttons[1].enabled = ProxyTestAvailable(&api);

  ui::DialogScope scope;
  PROMPT_DATA block{};
  // Each pass shows the dialog again, so it returns after every test or about box until an answer
  // ends the loop.
  for (;;) {
    int answer = ui::RunDialog(dialog, nullptr);
    // A closed scope ends the loop before the answer is looked at.
    if (scope.Closed()) break;
    // The enabled checks refuse an answer for a disabled button, e.g. OK when no record was read
    // falls to the final break.
    if (answer == ui::kIdOk && dialog.buttons[0].enabled) {
      (void)DirectTest(block, user);
    } else if (answer == kIdTestByProxy && dialog.buttons[1].enabled) {
      ProxyDialogOptions options;
      options.user = user;
      (void)RunProxyDialog(api, options);
    } else if (answer == kIdAbout) {
      ShowAbout("passprobe");
    } else {
      break;  // closed or timed out
    }
  }
  // The prompt block, reused by every direct test of this dialog, is zeroed before the return.
  std::memset(&block, 0, sizeof block);
  return 0;
}

}  // namespace qv::probe
