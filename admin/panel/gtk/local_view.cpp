// The Local page: the logon module's challenge.
#include "admin/panel/gtk/page_view.h"
#include "admin/panel/gtk/widgets.h"

namespace qv::panel::gtk {
namespace {

// Connects the Local page model to its widgets: handlers push each widget change into page_, and
// Show pulls the values and enabling back.
class LocalView : public PageView {
 public:
  // page_ is taken by dereferencing the sheet's local page, so the sheet must have one when this
  // view is made.
  explicit LocalView(const SheetContext& context) : PageView(context), page_(*context.sheet->local()) {
    widget_ = Column(8);
    gtk_container_set_border_width(GTK_CONTAINER(widget_), 12);
    challenge_ = MakeChallengeControls();
    Add(widget_, challenge_.box);

    GtkWidget* roads = Column(4);
    direct_ = MakeRadio(nullptr, "&Use Vexa KEL/Server Authentication Directly");
    proxy_ = MakeRadio(direct_, "Use Vexa &KEL/Server Authentication By Proxy");
    Add(roads, direct_);
    Add(roads, proxy_);
    service_ = MakeFrame("Authentication Service", roads);
    Add(widget_, service_);

    GtkWidget* options = Column(4);
    sendDomain_ = MakeCheck("Send &Domain and Username to KEL/Server");
    screenSaver_ = MakeCheck("&Enable Screen Locker Security");
    reserve_ = MakeCheck("Enable &Reserve Password");
    Add(options, sendDomain_);
    Add(options, screenSaver_);
    Add(options, reserve_);
    // Both password entries get the page's kMaxPassword as their limit.
    const int max = static_cast<int>(LocalPage::kMaxPassword);
    password_ = MakeEntry(max, true);
    confirm_ = MakeEntry(max, true);
    passwordLabel_ = MakeLabel("&Password:", password_);
    confirmLabel_ = MakeLabel("C&onfirm:", confirm_);
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
    gtk_widget_set_margin_start(grid, 24);
    gtk_grid_attach(GTK_GRID(grid), passwordLabel_, 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), password_, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), confirmLabel_, 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), confirm_, 1, 1, 1, 1);
    Add(options, grid);
    options_ = MakeFrame("Options", options);
    Add(widget_, options_);

    On(challenge_.list, "changed", [this] { page_.ChooseChallenge(ComboIndex(challenge_.list)); });
    // An empty result from the picker means Cancel and leaves the group as it was.
    On(challenge_.select, "clicked", [this] {
      std::string group = context_.pickGroup();
      if (!group.empty()) page_.SetGroup(group);
    });
    // Each radio acts only when it becomes checked, since toggled also fires on the one being
    // unchecked; without the test the road would be set twice.
    On(direct_, "toggled", [this] {
      if (Checked(direct_)) page_.ChooseRoad(false);
    });
    On(proxy_, "toggled", [this] {
      if (Checked(proxy_)) page_.ChooseRoad(true);
    });
    On(sendDomain_, "toggled", [this] { page_.ToggleSendDomainName(Checked(sendDomain_)); });
    On(screenSaver_, "toggled", [this] { page_.ToggleScreenSaver(Checked(screenSaver_)); });
    On(reserve_, "toggled", [this] { page_.ToggleReserve(Checked(reserve_)); });
    // A change in either entry sends both texts, so the page always compares the current pair.
    for (GtkWidget* field : {password_, confirm_}) {
      On(field, "changed", [this] { page_.EditPassword(EntryText(password_), EntryText(confirm_)); });
    }
  }

  void OnShown() override { page_.OnShown(); }
  LeaveResult Leave() override { return page_.Leave(); }
  // "group" focuses the select button, since the group is chosen through the picker rather than
  // typed.
  void Focus(const std::string& field) override {
    if (field == "password") gtk_widget_grab_focus(password_);
    if (field == "confirm") gtk_widget_grab_focus(confirm_);
    if (field == "group") gtk_widget_grab_focus(challenge_.select);
  }

 protected:
  void Show() override {
    const LocalPage::Values& v = page_.values();
    LocalPage::Enabling e = page_.enabling();
    ShowChallenge(challenge_, v.type, v.group, e.groupVisible);
    // Only the chosen radio is set, since proxy_ was made in direct_'s group.
    SetChecked(v.proxy ? proxy_ : direct_, true);
    SetChecked(sendDomain_, v.sendDomainName);
    SetChecked(screenSaver_, v.screenSaver);
    SetChecked(reserve_, v.reserve);
    // The entries are refilled from the page, which holds both passwords between edits.
    SetEntryText(password_, v.password);
    SetEntryText(confirm_, v.confirm);
    SetSensitive(options_, e.options);
    SetSensitive(service_, e.serviceBox);
    SetSensitive(direct_, e.direct);
    SetSensitive(proxy_, e.proxy);
    SetSensitive(sendDomain_, e.sendDomainName);
    SetSensitive(screenSaver_, e.screenSaver);
    SetSensitive(reserve_, e.reserve);
    // The labels follow the entries, so the whole password block is enabled or disabled together.
    for (GtkWidget* w : {password_, confirm_, passwordLabel_, confirmLabel_}) SetSensitive(w, e.password);
  }

 private:
  LocalPage& page_;
  ChallengeControls challenge_;
  GtkWidget* service_ = nullptr;
  GtkWidget* direct_ = nullptr;
  GtkWidget* proxy_ = nullptr;
  GtkWidget* options_ = nullptr;
  GtkWidget* sendDomain_ = nullptr;
  GtkWidget* screenSaver_ = nullptr;
  GtkWidget* reserve_ = nullptr;
  GtkWidget* password_ = nullptr;
  GtkWidget* confirm_ = nullptr;
  GtkWidget* passwordLabel_ = nullptr;
  GtkWidget* confirmLabel_ = nullptr;
};

}  // namespace

// LocalView lives in an unnamed namespace, so other files can build it only through this factory.
std::unique_ptr<PageView> MakeLocalView(const SheetContext& context) { return std::make_unique<LocalView>(context); }

}  // namespace qv::panel::gtk
