// How the panel's model talks to the person in front of it. The model never
// shows anything itself: every message and question goes through an Asker
// (message boxes in the GTK view, the terminal in the command line, a
// recording script in the tests).
#pragma once

#include <string>
#include <vector>

namespace qv::panel {

enum class Icon { kInformation, kWarning, kError, kQuestion };

class Asker {
 public:
  virtual ~Asker();
  // A message box with OK: text number `text`, its %d/%s filled from `args`
  // in order (see Format in texts.h).
  virtual void Tell(int text, Icon icon, const std::vector<std::string>& args = {}) = 0;
  // A Yes/No question; true for Yes. `defaultNo` makes No the default button.
  virtual bool AskYesNo(int text, Icon icon, bool defaultNo) = 0;
  // Dialog 116 (restart now or later); true for "&Restart Now". The default
  // asks text 57344's caption with AskYesNo semantics: "&Don't Restart Now"
  // is the default.
  virtual bool AskRestart();
  // The texts of a service wait ("Stopping %s... (%d sec.)", "Done!").
  virtual void Progress(const std::string& text);
};

}  // namespace qv::panel
