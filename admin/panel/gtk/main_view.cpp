// The Main page: the version, the component lines and the test button.
#include "admin/panel/gtk/page_view.h"
#include "admin/panel/gtk/widgets.h"

namespace qv::panel::gtk {
namespace {

class MainView : public PageView {
 public:
  // The status lines are read from the model once here; Show() is empty, so they are never
  // refreshed.
  explicit MainView(const SheetContext& context) : PageView(context) {
    MainPage& page = context.sheet->main();
    widget_ = Column(12);
    gtk_container_set_border_width(GTK_CONTAINER(widget_), 12);
    Add(widget_, MakeLabel(page.VersionLine()));
    GtkWidget* lines = Column(4);
    // Four labels in one column, one per component line, in this order.
    for (const std::string& line : {page.LocalLine(), page.RemoteLine(), page.WebLine(), page.NetworkLine()}) {
      Add(lines, MakeLabel(line));
    }
    Add(widget_, MakeFrame("Status", lines));
    GtkWidget* test = MakeButton("&Test Authentication with Vexa KEL/Server");
    GtkWidget* row = Row();
    Add(row, test);
    Add(widget_, row);
    // The click goes through On, so the sheet refreshes after the test runs.
    On(test, "clicked", [this] { context_.sheet->main().TestAuthentication(); });
  }

 protected:
  void Show() override {}
};

}  // namespace

std::unique_ptr<PageView> MakeMainView(const SheetContext& context) { return std::make_unique<MainView>(context); }

}  // namespace qv::panel::gtk
