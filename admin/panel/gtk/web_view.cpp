// The Web page: starts the web door's administration console.
#include "admin/panel/gtk/page_view.h"
#include "admin/panel/gtk/widgets.h"

namespace qv::panel::gtk {
namespace {

// The Web page has no setting of its own. Its one button asks the sheet's web object to start the
// console, so Show has nothing to load or redraw.
class WebView : public PageView {
 public:
  explicit WebView(const SheetContext& context) : PageView(context) {
    widget_ = Column(12);
    gtk_container_set_border_width(GTK_CONTAINER(widget_), 12);
    GtkWidget* inside = Column(12);
    GtkWidget* text = gtk_label_new(
        "The Vexa Web access authentication properties are set on the administration page of webgated, "
        "the web door (it also serves the nginx module's settings). Click the button to open it.");
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(text), 50);
    gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
    Add(inside, text);
    // The caption goes through Mnemonic, so its marked letter becomes the Alt key for the button.
    GtkWidget* start = MakeButton("&Open Administration Page");
    GtkWidget* row = Row();
    Add(row, start);
    Add(inside, row);
    // Two blanks in the caption, as the box is titled.
    Add(widget_, MakeFrame("Vexa Web Access  Authentication Feature Set", inside));
    On(start, "clicked", [this] { context_.sheet->web()->StartConsole(); });
  }

 protected:
  void Show() override {}
};

}  // namespace

// MakeView calls this for PageKind::kWeb.
std::unique_ptr<PageView> MakeWebView(const SheetContext& context) { return std::make_unique<WebView>(context); }

}  // namespace qv::panel::gtk
