/*
 * Entry point of crumbtool: passes the arguments after the program name, and a lookup over the
 * process environment, to RunCrumbtool and returns its exit code.
 */
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "web/cookieapi/crumbtool_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = [](const char* name, std::string* value) {
    const char* v = std::getenv(name);
    if (!v) return false;
    *value = v;
    return true;
  };
  return lantra::cookieapi::RunCrumbtool(args, env, std::cout, std::cerr);
}
