// The property sheet's window: the pages in a notebook and the buttons OK,
// Cancel, Apply and Help.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "admin/panel/gtk/gtk_asker.h"
#include "admin/panel/gtk/page_view.h"
#include "admin/panel/model/sheet.h"

namespace qv::panel::gtk {

class SheetWindow {
 public:
  SheetWindow(Sheet& sheet, GtkAsker& asker);
  ~SheetWindow();
  SheetWindow(const SheetWindow&) = delete;
  SheetWindow& operator=(const SheetWindow&) = delete;

  // Runs until OK, Cancel or the window's close; true for OK.
  bool Run();

 private:
  static void SwitchPage(GtkNotebook* notebook, GtkWidget* page, guint number, gpointer self);
  static void SwitchedPage(GtkNotebook* notebook, GtkWidget* page, guint number, gpointer self);
  static void Clicked(GtkButton* button, gpointer self);
  static gboolean Closing(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean KeyPressed(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean FirstShown(gpointer self);

  void RefreshAll();
  // The current page's kill-active check; false keeps it up.
  bool LeaveCurrent();
  bool ApplySheet();
  void Cancel();
  int IndexOf(PageKind kind) const;

  Sheet& sheet_;
  GtkAsker& asker_;
  GtkWidget* window_ = nullptr;
  GtkWidget* notebook_ = nullptr;
  GtkWidget* ok_ = nullptr;
  GtkWidget* cancel_ = nullptr;
  GtkWidget* apply_ = nullptr;
  GtkWidget* help_ = nullptr;
  std::vector<std::unique_ptr<PageView>> views_;
  std::vector<bool> shown_;
  bool building_ = true;
  bool accepted_ = false;
  bool running_ = false;
};

}  // namespace qv::panel::gtk
