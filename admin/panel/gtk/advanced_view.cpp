// The Advanced page: the client library's tracing and address, the dial-in
// time-outs.
#include "admin/panel/gtk/page_view.h"
#include "admin/panel/gtk/widgets.h"

namespace qv::panel::gtk {
namespace {

// One check box: its caption and the one bit of the page value it shows.
struct BitBox {
  const char* caption;
  int bit;
};
// levels_[i] shows kLevels[i].bit, so this order is the order of the boxes; the bits 1, 2, 4 and 8
// fill the low four bits that Bits replaces.
constexpr BitBox kLevels[] = {{"Regular &Messages", 1},
                              {"&Function Entry Points", 2},
                              {"Function Exit &Points", 4},
                              {"Flow Control &Statements", 8}};
// The same layout for the destination mask, in destinations_.
constexpr BitBox kDestinations[] = {{"&Event Log", 1}, {"&Console", 2}, {"&Log File", 4}, {"&Debugger", 8}};

// Binds the Advanced page model to GTK widgets: each widget signal calls one page setter, and Show
// copies the page's values and enabling back into the widgets.
class AdvancedView : public PageView {
 public:
  // page_ is a reference to the sheet's Advanced page, so that page must outlive this view.
  explicit AdvancedView(const SheetContext& context) : PageView(context), page_(context.sheet->advanced()) {
    widget_ = Column(8);
    gtk_container_set_border_width(GTK_CONTAINER(widget_), 12);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
    gtk_grid_attach(GTK_GRID(grid), MakeLabel("IP &Address Override:", address_.First()), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), address_.Widget(), 1, 0, 1, 1);
    eventLog_ = MakeCombo({"Default", "Low", "Medium", "High"});
    gtk_grid_attach(GTK_GRID(grid), MakeLabel("E&vent Log Filtering:", eventLog_), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), eventLog_, 1, 1, 1, 1);
    Add(widget_, grid);

    GtkWidget* tracing = Row(12);
    GtkWidget* levels = Column(2);
    for (int i = 0; i < 4; ++i) Add(levels, levels_[i] = MakeCheck(kLevels[i].caption));
    GtkWidget* destinations = Column(2);
    for (int i = 0; i < 4; ++i) Add(destinations, destinations_[i] = MakeCheck(kDestinations[i].caption));
    Add(tracing, MakeFrame("Tracing Level", levels), true);
    Add(tracing, MakeFrame("Tracing Destination", destinations), true);
    Add(widget_, tracing);

    initTimeOut_ = MakeSpin(1, 180);
    regTimeOut_ = MakeSpin(5, 180);
    GtkWidget* times = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(times), 6);
    gtk_grid_set_column_spacing(GTK_GRID(times), 8);
    initLabel_ = MakeLabel("&Initial Timeout:", initTimeOut_);
    regLabel_ = MakeLabel("&Regular Timeout:", regTimeOut_);
    gtk_grid_attach(GTK_GRID(times), initLabel_, 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(times), SpinBox(initTimeOut_), 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(times), regLabel_, 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(times), SpinBox(regTimeOut_), 1, 1, 1, 1);
    // One frame holds both time-outs, so Show can enable or disable them together through
    // e.timeouts.
    timeouts_ = MakeFrame("Remote Access Prompt Timeouts", times);
    Add(widget_, timeouts_);

    // The trailing blank belongs to the caption.
    clear_ = MakeButton("Clear &Node Secret ");
    GtkWidget* row = Row();
    Add(row, clear_);
    Add(widget_, row);

    // The address control takes a plain function and a context pointer, so the view is passed as
    // self; the page is skipped while updating_ is set, and edited is called only when the sheet
    // supplied one.
    address_.OnChanged(
        [](void* self) {
          auto* view = static_cast<AdvancedView*>(self);
          if (view->updating_) return;
          view->page_.SetIpAddress(view->address_.Text());
          if (view->context_.edited) view->context_.edited();
        },
        this);
    On(eventLog_, "changed", [this] { page_.ChooseEventLog(ComboIndex(eventLog_)); });
    for (int i = 0; i < 4; ++i) {
      // Each toggle rebuilds the whole mask from all four boxes rather than flipping one bit,
      // keeping any bits above the four the page already holds.
      On(levels_[i], "toggled", [this] { page_.SetTraceLevel(Bits(levels_, kLevels, page_.values().traceLevel)); });
      On(destinations_[i], "toggled",
         [this] { page_.SetTraceDest(Bits(destinations_, kDestinations, page_.values().traceDest)); });
    }
    // A negative spin value is passed on as 0.
    OnSpin(initTimeOut_, [this](long seconds) { page_.SetInitTimeOut(static_cast<int>(seconds < 0 ? 0 : seconds)); });
    OnSpin(regTimeOut_, [this](long seconds) { page_.SetRegTimeOut(static_cast<int>(seconds < 0 ? 0 : seconds)); });
    On(clear_, "clicked", [this] { page_.ClearNodeSecret(); });
  }

  void OnShown() override { page_.OnShown(); }
  LeaveResult Leave() override { return page_.Leave(); }
  // Only the two time-out names are known here; the whole text is selected so typing replaces it.
  void Focus(const std::string& field) override {
    GtkWidget* spin = field == "initTimeOut" ? initTimeOut_ : field == "regTimeOut" ? regTimeOut_ : nullptr;
    if (spin != nullptr) {
      gtk_widget_grab_focus(spin);
      gtk_editable_select_region(GTK_EDITABLE(spin), 0, -1);
    }
  }

 protected:
  void Show() override {
    const AdvancedPage::Values& v = page_.values();
    AdvancedPage::Enabling e = page_.enabling();
    // The text is set only when it differs, so an unchanged address is not written back into the
    // control.
    if (address_.Text() != v.ipAddress) address_.SetText(v.ipAddress);
    // An event log value outside 0 to 3 shows no selection (-1) rather than an index the combo
    // lacks.
    SetComboIndex(eventLog_, v.eventLog >= 0 && v.eventLog < 4 ? v.eventLog : -1);
    for (int i = 0; i < 4; ++i) {
      SetChecked(levels_[i], (v.traceLevel & kLevels[i].bit) != 0);
      SetChecked(destinations_[i], (v.traceDest & kDestinations[i].bit) != 0);
    }
    ShowNumber(initTimeOut_, v.initTimeOut);
    ShowNumber(regTimeOut_, v.regTimeOut);
    SetSensitive(timeouts_, e.timeouts);
    SetSensitive(clear_, e.clearNodeSecret);
  }

 private:
  // The check boxes' bits over the bits they do not show.
  static int Bits(GtkWidget* const (&boxes)[4], const BitBox (&bits)[4], int current) {
    // Example: current 0x35 with only the first and third boxes checked gives 0x30 | 1 | 4 = 0x35;
    // with no box checked it gives 0x30.
    int value = current & ~0xF;
    for (int i = 0; i < 4; ++i) {
      if (Checked(boxes[i])) value |= bits[i].bit;
    }
    return value;
  }
  static void ShowNumber(GtkWidget* spin, int value) {
    long shown = SpinValue(spin);
    // SetSpinValue is skipped when the spin already shows the value, or shows a negative number
    // while the page holds 0, matching the clamp in the handlers.
    if (shown != value && !(shown < 0 && value == 0)) SetSpinValue(spin, value);
  }

  AdvancedPage& page_;
  AddressControl address_;
  GtkWidget* eventLog_ = nullptr;
  GtkWidget* levels_[4] = {};
  GtkWidget* destinations_[4] = {};
  GtkWidget* timeouts_ = nullptr;
  GtkWidget* initTimeOut_ = nullptr;
  GtkWidget* regTimeOut_ = nullptr;
  GtkWidget* initLabel_ = nullptr;
  GtkWidget* regLabel_ = nullptr;
  GtkWidget* clear_ = nullptr;
};

}  // namespace

// AdvancedView lives in an unnamed namespace, so other files can build it only through this
// factory.
std::unique_ptr<PageView> MakeAdvancedView(const SheetContext& context) {
  return std::make_unique<AdvancedView>(context);
}

}  // namespace qv::panel::gtk
