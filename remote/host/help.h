/*
 * Declares the help text that main prints for --help or -h.
 */
#pragma once

namespace dialhost {
extern const char kHelp[];
}
