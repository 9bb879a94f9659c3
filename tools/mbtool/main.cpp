/*
 * Passes the arguments after the program name to Run, which gives the exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/mbtool/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::mbtool::Run(args, std::cout, std::cerr);
}
