// The model's questions and messages as message boxes over the sheet.
#pragma once

#include <gtk/gtk.h>

#include "admin/panel/model/asker.h"

namespace qv::panel::gtk {

class GtkAsker : public Asker {
 public:
  ~GtkAsker() override;
  // The window the boxes belong to (null before the sheet exists).
  void SetParent(GtkWindow* parent) { parent_ = parent; }

  void Tell(int text, Icon icon, const std::vector<std::string>& args = {}) override;
  bool AskYesNo(int text, Icon icon, bool defaultNo) override;
  bool AskRestart() override;
  // Dialog 104, modeless, until the text "Done!".
  void Progress(const std::string& text) override;

 private:
  GtkWindow* parent_ = nullptr;
  GtkWidget* progress_ = nullptr;
  GtkWidget* progressText_ = nullptr;
};

}  // namespace qv::panel::gtk
