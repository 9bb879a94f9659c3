// The Remote page: the dial-in security dialog's challenge.
#include "admin/panel/gtk/page_view.h"
#include "admin/panel/gtk/widgets.h"

namespace qv::panel::gtk {
namespace {

// The greeting holds at most RemotePage::kMaxBannerText characters: an
// insertion that would pass the limit is refused.
void LimitGreeting(GtkTextBuffer* buffer, GtkTextIter*, gchar* text, gint length, gpointer) {
  // Counts characters, not bytes: g_utf8_strlen reads `length` bytes of `text`. If the buffer's
  // count plus these would pass the limit, the whole insertion is dropped rather than cut; for
  // example, with room for 3 more characters, a 5-character paste inserts nothing.
  glong adding = g_utf8_strlen(text, length);
  if (gtk_text_buffer_get_char_count(buffer) + adding > static_cast<glong>(RemotePage::kMaxBannerText)) {
    g_signal_stop_emission_by_name(buffer, "insert-text");
  }
}

// Returns the buffer's whole text without hidden characters, or "" when GTK gives none.
std::string BufferText(GtkTextBuffer* buffer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Shows the Remote page's model: the challenge and the options, including the default domain and
// the logon greeting. The checks and the domain field go through On, the greeting's buffer is
// connected by hand, and Show() writes the values and enabling back from RemotePage.
class RemoteView : public PageView {
 public:
  explicit RemoteView(const SheetContext& context) : PageView(context), page_(*context.sheet->remote()) {
    widget_ = Column(8);
    gtk_container_set_border_width(GTK_CONTAINER(widget_), 12);
    challenge_ = MakeChallengeControls();
    Add(widget_, challenge_.box);

    GtkWidget* options = Column(4);
    noUsername_ = MakeCheck("&Do Not Resolve Username in Event Log Messages");
    validate_ = MakeCheck("&Enable \"Invalid Username\" Prompt During Authentication");
    domainPrompt_ = MakeCheck("Disable &Prompting for Domain Name");
    domain_ = MakeEntry(static_cast<int>(RemotePage::kMaxDefaultDomain));
    domainLabel_ = MakeLabel("De&fault Domain:", domain_);
    sendDomain_ = MakeCheck("Send Domain and &Username to Vexa KEL/Server");
    banner_ = MakeCheck("Enable &Logon Greeting");
    Add(options, noUsername_);
    Add(options, validate_);
    Add(options, domainPrompt_);
    GtkWidget* domainRow = Row();
    // The default-domain row is indented under the domain-prompt check, and the greeting is
    // indented the same way under the banner check.
    gtk_widget_set_margin_start(domainRow, 24);
    Add(domainRow, domainLabel_);
    Add(domainRow, domain_, true);
    Add(options, domainRow);
    Add(options, sendDomain_);
    Add(options, banner_);
    greeting_ = gtk_text_view_new();
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(greeting_), TRUE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(greeting_), GTK_WRAP_WORD_CHAR);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(greeting_));
    // Connected before any text is set, so every insertion into the buffer, typed or from Show(),
    // meets the limit.
    g_signal_connect(buffer, "insert-text", G_CALLBACK(LimitGreeting), nullptr);
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
    // The greeting area keeps a height of at least 80 pixels and takes the frame's spare room.
    gtk_widget_set_size_request(scroll, -1, 80);
    gtk_widget_set_margin_start(scroll, 24);
    gtk_container_add(GTK_CONTAINER(scroll), greeting_);
    Add(options, scroll, true);
    options_ = MakeFrame("Options", options);
    Add(widget_, options_, true);

    On(challenge_.list, "changed", [this] { page_.ChooseChallenge(ComboIndex(challenge_.list)); });
    On(challenge_.select, "clicked", [this] {
      std::string group = context_.pickGroup();
      if (!group.empty()) page_.SetGroup(group);
    });
    On(noUsername_, "toggled", [this] { page_.ToggleNoUsernameInEventLog(Checked(noUsername_)); });
    On(validate_, "toggled", [this] { page_.ToggleValidateUsernames(Checked(validate_)); });
    On(domainPrompt_, "toggled", [this] { page_.ToggleDomainPromptDisabled(Checked(domainPrompt_)); });
    On(domain_, "changed", [this] { page_.SetDefaultDomain(EntryText(domain_)); });
    On(sendDomain_, "toggled", [this] { page_.ToggleSendDomainName(Checked(sendDomain_)); });
    On(banner_, "toggled", [this] { page_.ToggleBanner(Checked(banner_)); });
    // The buffer is not a widget, so its changed signal goes to GreetingChanged instead of through
    // On; that handler keeps On's rules.
    g_signal_connect(buffer, "changed", G_CALLBACK(GreetingChanged), this);
  }

  LeaveResult Leave() override { return page_.Leave(); }
  // Maps the field names from Leave() to controls: the group to Select..., the banner text to the
  // greeting, and the default domain to its entry.
  void Focus(const std::string& field) override {
    if (field == "group") gtk_widget_grab_focus(challenge_.select);
    if (field == "bannerText") gtk_widget_grab_focus(greeting_);
    if (field == "defaultDomain") gtk_widget_grab_focus(domain_);
  }

 protected:
  void Show() override {
    const RemotePage::Values& v = page_.values();
    RemotePage::Enabling e = page_.enabling();
    ShowChallenge(challenge_, v.type, v.group, e.groupVisible);
    SetChecked(noUsername_, v.noUsernameInEventLog);
    SetChecked(validate_, v.validateUsernames);
    SetChecked(domainPrompt_, v.domainPromptDisabled);
    SetEntryText(domain_, v.defaultDomain);
    SetChecked(sendDomain_, v.sendDomainName);
    SetChecked(banner_, v.bannerEnabled);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(greeting_));
    // The buffer is rewritten only when its text differs, because every keystroke refreshes the
    // page and setting the same text again would replace what the user is typing.
    if (BufferText(buffer) != v.bannerText) gtk_text_buffer_set_text(buffer, v.bannerText.c_str(), -1);
    SetSensitive(noUsername_, e.noUsernameInEventLog);
    SetSensitive(validate_, e.validateUsernames);
    SetSensitive(domainPrompt_, e.domainPromptDisabled);
    SetSensitive(domain_, e.defaultDomain);
    // The label follows its field, so both grey out together.
    SetSensitive(domainLabel_, e.defaultDomain);
    SetSensitive(sendDomain_, e.sendDomainName);
    SetSensitive(banner_, e.bannerEnabled);
    SetSensitive(greeting_, e.bannerText);
  }

 private:
  // Works like Fire: the signal is ignored while Refresh() writes the controls; otherwise the
  // whole text goes to the model and the sheet refreshes.
  static void GreetingChanged(GtkTextBuffer* buffer, gpointer data) {
    auto* self = static_cast<RemoteView*>(data);
    if (self->updating_) return;
    self->page_.SetBannerText(BufferText(buffer));
    if (self->context_.edited) self->context_.edited();
  }

  RemotePage& page_;
  ChallengeControls challenge_;
  GtkWidget* options_ = nullptr;
  GtkWidget* noUsername_ = nullptr;
  GtkWidget* validate_ = nullptr;
  GtkWidget* domainPrompt_ = nullptr;
  GtkWidget* domain_ = nullptr;
  GtkWidget* domainLabel_ = nullptr;
  GtkWidget* sendDomain_ = nullptr;
  GtkWidget* banner_ = nullptr;
  GtkWidget* greeting_ = nullptr;
};

}  // namespace

std::unique_ptr<PageView> MakeRemoteView(const SheetContext& context) {
  return std::make_unique<RemoteView>(context);
}

}  // namespace qv::panel::gtk
