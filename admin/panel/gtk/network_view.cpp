// The Network page: the domain controller's challenge and its certificate.
#include "admin/panel/gtk/message_box.h"
#include "admin/panel/gtk/page_view.h"
#include "admin/panel/gtk/widgets.h"

namespace qv::panel::gtk {
namespace {

// The file dialog of "&Import...".
bool ChooseCertificateFile(GtkWindow* parent, std::string* path) {
  // Offers *.crt files first and every file second; *path is written only when a local file name
  // is chosen, and the result tells whether one was.
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Open", parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileFilter* certificates = gtk_file_filter_new();
  gtk_file_filter_set_name(certificates, "Certificate Files (*.crt)");
  gtk_file_filter_add_pattern(certificates, "*.crt");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), certificates);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All Files (*.*)");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), all);
  bool chosen = false;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The chooser gives null for a selection without a local path, which then counts as not
    // chosen.
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (file != nullptr) {
      *path = file;
      chosen = true;
      g_free(file);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

// Dialog 125: the key file's password; OK only.
std::string AskKeyPassword(GtkWindow* parent) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons("Enter Password to Unlock File", parent, GTK_DIALOG_MODAL, "OK",
                                                  GTK_RESPONSE_OK, nullptr);
  // The window offers no close button, which leaves OK as its one way out.
  gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* field = MakeEntry(0, true);
  GtkWidget* row = Row();
  gtk_container_set_border_width(GTK_CONTAINER(row), 12);
  Add(row, MakeLabel("&Password:", field));
  Add(row, field, true);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row);
  gtk_widget_show_all(row);
  // The run's result is not checked: the field's text is returned however the dialog ended.
  gtk_dialog_run(GTK_DIALOG(dialog));
  std::string password = EntryText(field);
  // The field's copy is overwritten before the window goes.
  gtk_entry_set_text(GTK_ENTRY(field), std::string(password.size(), '*').c_str());
  gtk_widget_destroy(dialog);
  return password;
}

// Shows the Network page's model: the certificate name with its buttons, the challenge, the
// session lifetime, the domain option and the authentication mode. Every handler passes the edit
// on to NetworkPage, and Show() writes the model's values and enabling back into the controls.
class NetworkView : public PageView {
 public:
  // page_ refers to the sheet's network page, so the sheet must outlive this view.
  explicit NetworkView(const SheetContext& context) : PageView(context), page_(*context.sheet->network()) {
    widget_ = Column(8);
    gtk_container_set_border_width(GTK_CONTAINER(widget_), 12);

    name_ = MakeReadOnly();
    gtk_entry_set_width_chars(GTK_ENTRY(name_), 32);
    view_ = MakeButton("&View...");
    import_ = MakeButton("&Import...");
    delete_ = MakeButton("&Delete");
    GtkWidget* certificate = Row();
    Add(certificate, name_, true);
    Add(certificate, view_);
    Add(certificate, import_);
    Add(certificate, delete_);
    Add(widget_, MakeFrame("Server Certificate", certificate));

    challenge_ = MakeChallengeControls();
    Add(widget_, challenge_.box);

    GtkWidget* options = Column(4);
    // The spin runs from 0 up to the model's maximum lifetime.
    lifetime_ = MakeSpin(0, NetworkPage::kMaxLifetime);
    lifetimeLabel_ = MakeLabel("Session Certificate &lifetime:", lifetime_);
    GtkWidget* lifetimeRow = Row();
    Add(lifetimeRow, lifetimeLabel_);
    Add(lifetimeRow, SpinBox(lifetime_));
    Add(options, lifetimeRow);
    sendDomain_ = MakeCheck("Send Domain and &Username to Vexa KEL/Server");
    Add(options, sendDomain_);
    options_ = MakeFrame("Options", options);
    Add(widget_, options_);

    GtkWidget* modes = Column(4);
    // The three radios share one group; their positions 0 to 2 are the mode numbers passed to
    // ChooseMode.
    modes_[0] = MakeRadio(nullptr, "Normal &Authentication");
    modes_[1] = MakeRadio(modes_[0], "Silent Authentication &Test");
    modes_[2] = MakeRadio(modes_[0], "Interactive Authentication T&est");
    for (GtkWidget* mode : modes_) Add(modes, mode);
    mode_ = MakeFrame("Authentication Mode", modes);
    Add(widget_, mode_);

    // The properties dialog opens only when the model fills in the properties.
    On(view_, "clicked", [this] {
      CertificateProperties p;
      if (page_.View(&p)) {
        ShowCertificateProperties(context_.window, {p.subject, p.issuer, p.startDate, p.endDate, p.version,
                                                    p.serialNumber});
      }
    });
    // Import hands the model two callbacks, so the model decides whether and when to ask for a
    // file and a key password, both dialogs parented to the sheet window.
    On(import_, "clicked", [this] {
      ImportChoice choice;
      choice.chooseFile = [this](std::string* path) { return ChooseCertificateFile(context_.window, path); };
      choice.password = [this] { return AskKeyPassword(context_.window); };
      page_.Import(choice);
    });
    On(delete_, "clicked", [this] { page_.Delete(); });
    On(challenge_.list, "changed", [this] { page_.ChooseChallenge(ComboIndex(challenge_.list)); });
    // An empty result means the picker was cancelled, and the group stays as it is.
    On(challenge_.select, "clicked", [this] {
      std::string group = context_.pickGroup();
      if (!group.empty()) page_.SetGroup(group);
    });
    // A field that does not hold a number reports -1, which is stored as 0 hours.
    OnSpin(lifetime_, [this](long hours) { page_.SetLifetime(static_cast<int>(hours < 0 ? 0 : hours)); });
    On(sendDomain_, "toggled", [this] { page_.ToggleSendDomainName(Checked(sendDomain_)); });
    for (int mode = 0; mode < 3; ++mode) {
      // Toggled fires both for the radio losing the check and for the one gaining it; only the one
      // gaining it passes its mode on.
      On(modes_[mode], "toggled", [this, mode] {
        if (Checked(modes_[mode])) page_.ChooseMode(mode);
      });
    }
  }

  void OnShown() override { page_.OnShown(); }
  LeaveResult Leave() override { return page_.Leave(); }
  // Field names come from Leave(): "lifetime" focuses the spin and selects all its text, "group"
  // focuses Select..., and any other name leaves the focus where it is.
  void Focus(const std::string& field) override {
    if (field == "lifetime") {
      gtk_widget_grab_focus(lifetime_);
      gtk_editable_select_region(GTK_EDITABLE(lifetime_), 0, -1);
    }
    if (field == "group") gtk_widget_grab_focus(challenge_.select);
  }

 protected:
  void Show() override {
    const NetworkPage::Values& v = page_.values();
    NetworkPage::Enabling e = page_.enabling();
    SetEntryText(name_, page_.certificateName());
    ShowChallenge(challenge_, v.type, v.group, e.groupVisible);
    long shown = SpinValue(lifetime_);
    // The spin is rewritten only when it disagrees with the model, and a field holding no number
    // is left alone while the model holds 0; for example, clearing the field gives -1, which is
    // stored as 0, so the empty field is not refilled with 0 while the user types.
    if (shown != v.lifetime && !(shown < 0 && v.lifetime == 0)) SetSpinValue(lifetime_, v.lifetime);
    SetChecked(sendDomain_, v.sendDomainName);
    // Checking one radio unchecks the others in its group; a mode outside 0 to 2 leaves all three
    // as they are.
    if (v.mode >= 0 && v.mode < 3) SetChecked(modes_[v.mode], true);
    SetSensitive(view_, e.view);
    SetSensitive(delete_, e.remove);
    SetSensitive(challenge_.box, e.challenge);
    // The options frame and the mode frame share the model's options enabling.
    SetSensitive(options_, e.options);
    SetSensitive(mode_, e.options);
  }

 private:
  NetworkPage& page_;
  GtkWidget* name_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* import_ = nullptr;
  GtkWidget* delete_ = nullptr;
  ChallengeControls challenge_;
  GtkWidget* options_ = nullptr;
  GtkWidget* lifetime_ = nullptr;
  GtkWidget* lifetimeLabel_ = nullptr;
  GtkWidget* sendDomain_ = nullptr;
  GtkWidget* mode_ = nullptr;
  GtkWidget* modes_[3] = {};
};

}  // namespace

std::unique_ptr<PageView> MakeNetworkView(const SheetContext& context) {
  return std::make_unique<NetworkView>(context);
}

}  // namespace qv::panel::gtk
