/*
 * Passes the arguments after the program name to RunCommand and exits with its status.
 */
#include <string>
#include <vector>

#include "admin/panel/cli_commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return authpanel::RunCommand(args);
}
