// Opens the property sheet from the command-line program: the windows live
// in the module libauthpanel_gtk.so, loaded only here, so that authpanel
// runs without GTK on a server.
#pragma once

#include <string>
#include <vector>

namespace authpanel {

// The module's file name and its entry: int (int argc, char** argv), the
// switches ("/Lantra", "/noQVRestart") in argv; returns the exit status.
inline constexpr const char* kSheetModule = "libauthpanel_gtk.so";
inline constexpr const char* kSheetEntry = "authpanel_gtk_run";

// Exit status when no display can be opened (also the module's).
inline constexpr int kExitNoDisplay = 3;

// `switches`: the words after "sheet". Says on standard error why when there
// is no display or the module cannot be loaded.
int OpenSheet(const std::vector<std::string>& switches);

}  // namespace authpanel
