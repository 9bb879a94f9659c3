// The cookie tool's command line, run by CGI programs: parsing, the
// environment of the request, and the exit codes.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace lantra::cookieapi {

inline constexpr int kExitOk = 0, kExitUsage = 1, kExitEnvironment = 2, kExitLibrary = 3;

enum class Command { kNone, kGet, kSet, kDelete };
enum class DataType { kNone, kShell, kUser, kTag };

struct CrumbtoolArgs {
  Command command = Command::kNone;
  DataType type = DataType::kNone;
  bool encrypted = false;
  bool has_data = false;
  std::string tag, data;
};

// Empty on success, else the usage error's text.
std::string ParseCrumbtoolArgs(const std::vector<std::string>& args, CrumbtoolArgs* out);

// Reads a variable of the request's environment; false when absent.
using EnvLookup = std::function<bool(const char* name, std::string* value)>;

// The whole program: `args` without the program name.
int RunCrumbtool(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out, std::ostream& err);

}  // namespace lantra::cookieapi
