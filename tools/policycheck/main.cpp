/*
 * Runs the policy check with the arguments after the program name and returns its exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/policycheck/policy_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qv::policycheck::RunCommand(args, std::cout, std::cerr);
}
