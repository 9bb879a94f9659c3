// Tests of windows on a private X server: an Xvfb on a free display number,
// driven with xdotool and photographed with ImageMagick's import.
#pragma once

#include <string>

namespace qv::ui::testing {

// The leak checker's suppressions for GTK's process-wide state (one per
// line), for a test's own process and for the programs it starts with
// windows (LSAN_OPTIONS=suppressions=FILE).
const char* GtkLeakSuppressions();

class XSession {
 public:
  // The process's one session: GTK stays on the display it first opened.
  static XSession& Shared();

  // Starts Xvfb once (the server picks a free display number and ends with
  // this process) and sets DISPLAY for this process. False, with the reason,
  // when the server cannot run.
  bool Start(std::string& why);

  const std::string& Display() const { return display_; }

  // Runs an xdotool command line (arguments after "xdotool") on this
  // display; its standard output, or "" on failure.
  std::string Xdotool(const std::string& arguments) const;

  // The id of the newest visible window titled exactly `title`, waiting up to
  // `seconds` (0: look once) until there are `count` such windows; "" when
  // they did not come.
  std::string WaitForWindow(const std::string& title, int count = 1, int seconds = 20) const;
  // True once the window with the keyboard focus is titled `title`, waiting
  // up to `seconds` (a window that shows itself again takes the focus).
  bool WaitForFocus(const std::string& title, int seconds = 20) const;
  // True when no visible window with that title is left, waiting up to
  // `seconds` for the last to go.
  bool WaitForNoWindow(const std::string& title, int seconds = 20) const;

  // Gives the window the keyboard, then types text or presses keys.
  void Focus(const std::string& window) const;
  void Type(const std::string& text) const;
  void Keys(const std::string& keys) const;

  // Saves the whole screen as a PNG under $QV_BUILD_DIR/screenshots (or the
  // current directory) as `name`.png; the path, or "" on failure.
  std::string Screenshot(const std::string& name) const;

 private:
  XSession() = default;
  bool Launch(std::string& why);

  bool tried_ = false;
  std::string failure_;
  std::string display_;
};

}  // namespace qv::ui::testing
