// One page of the sheet drawn with GTK. A page view holds no rules: every
// edit goes to its model page, then Refresh() shows the model's values and
// enabling again.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "admin/panel/model/page.h"
#include "admin/panel/model/sheet.h"

namespace qv::panel::gtk {

// What a page needs from the sheet window.
struct SheetContext {
  Sheet* sheet = nullptr;
  GtkWindow* window = nullptr;
  // After any edit: refresh every page and the Apply button.
  std::function<void()> edited;
  // The group picker; the chosen group text, or "" when cancelled.
  std::function<std::string()> pickGroup;
};

class PageView {
 public:
  explicit PageView(const SheetContext& context) : context_(context) {}
  virtual ~PageView() = default;
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWidget* Widget() const { return widget_; }
  // Shows the model's values and enabling in the controls.
  void Refresh() {
    updating_ = true;
    Show();
    updating_ = false;
  }
  // The page was switched to (and the first time once it is up).
  virtual void OnShown() {}
  // The model's kill-active check; the editing pages override it.
  virtual LeaveResult Leave() { return {}; }
  // Gives the focus to the control of a Values field named by Leave().
  virtual void Focus(const std::string& field) { (void)field; }

 protected:
  virtual void Show() = 0;

  // Runs `handler` for a control's signal unless the view itself is writing
  // the controls; then the sheet refreshes.
  void On(GtkWidget* widget, const char* signal, std::function<void()> handler);
  // A spin control: `handler` gets the number as typed (-1 when not one) on
  // every edit.
  void OnSpin(GtkWidget* spin, std::function<void(long)> handler);

  SheetContext context_;
  GtkWidget* widget_ = nullptr;
  bool updating_ = false;

 private:
  struct Hook;
  static void Fire(GtkWidget*, gpointer data);
  static void Free(gpointer data, GClosure*);
};

std::unique_ptr<PageView> MakeMainView(const SheetContext& context);
std::unique_ptr<PageView> MakeLocalView(const SheetContext& context);
std::unique_ptr<PageView> MakeRemoteView(const SheetContext& context);
std::unique_ptr<PageView> MakeWebView(const SheetContext& context);
std::unique_ptr<PageView> MakeNetworkView(const SheetContext& context);
std::unique_ptr<PageView> MakeAdvancedView(const SheetContext& context);

// The challenge list and the group row shared by Local, Remote and Network.
struct ChallengeControls {
  GtkWidget* box = nullptr;     // the frame
  GtkWidget* list = nullptr;    // combo: OFF, Users in, All users, All users except
  GtkWidget* group = nullptr;   // read-only group field
  GtkWidget* select = nullptr;  // "Select..."
};
ChallengeControls MakeChallengeControls();
// Shows type and group; the group row only when `groupVisible`.
void ShowChallenge(const ChallengeControls& c, int type, const std::string& group, bool groupVisible);

}  // namespace qv::panel::gtk
