// The entry of libauthpanel_gtk.so, which authpanel loads to show the
// property sheet.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "admin/panel/cli_commands.h"
#include "admin/panel/gtk/gtk_asker.h"
#include "admin/panel/gtk/sheet_launcher.h"
#include "admin/panel/gtk/sheet_window.h"
#include "admin/panel/model/sheet.h"

// Called by name from the launcher. The sheet switches are parsed from the full argv before GTK
// takes out its own.
extern "C" __attribute__((visibility("default"))) int authpanel_gtk_run(int argc, char** argv) {
  qv::panel::SheetOptions options = qv::panel::SheetOptions::Parse(argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "authpanel: cannot open the display %s\n", display != nullptr ? display : "");
    return authpanel::kExitNoDisplay;
  }
  qv::panel::gtk::GtkAsker asker;
  // A caller who is not a panel administrator is told so, and the sheet is never built.
  if (!qv::panel::IsPanelAdministrator()) {
    asker.Tell(201, qv::panel::Icon::kError);
    return authpanel::kExitDenied;
  }
  std::unique_ptr<qv::panel::Sheet> sheet = qv::panel::Sheet::BuildChecked(asker, options);
  if (!sheet) return authpanel::kExitFailed;
  bool ok = false;
  {
    qv::panel::gtk::SheetWindow window(*sheet, asker);
    ok = window.Run();
  }
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  if (ok) sheet->AfterOk();
  // Closing the window without OK also exits with kExitOk.
  return authpanel::kExitOk;
}
