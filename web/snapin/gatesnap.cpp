/*
 * Passes the arguments and standard streams to the tool, treating input as interactive only when
 * standard input is a terminal.
 */
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "web/snapin/gatesnap_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return lantra::snapin::RunGatesnap(args, std::cin, std::cout, std::cerr, ::isatty(0) == 1);
}
