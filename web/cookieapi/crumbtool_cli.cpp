/*
 * Parses crumbtool's switches and runs one command against the cookie library. RunCrumbtool
 * answers a lone --help, then parses with ParseCrumbtoolArgs, reads the CGI variables through the
 * given lookup, calls the library function the command picks, and maps the outcome to exit codes 0
 * to 3. Usage errors print the reason inside kUsage, followed by kCommands. Library errors print
 * VexaResultText for the last error code.
 */
#include "web/cookieapi/crumbtool_cli.h"

#include <strings.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>

#include "web/cookieapi/crumblib.h"

namespace lantra::cookieapi {
namespace {

constexpr char kUsage[] =
    "Error: %s\n\nUsage: crumbtool [[-g|-s|-d] -e] [[-shell|-user|-tag|-data] <tag|data>]";
constexpr char kCommands[] =
    "\n\n"
    "  -g -shell                       print the shell field\n"
    "  -g -user                        print the user name\n"
    "  -g [-e] -tag <name>             print the tag's value (-e: stored encrypted)\n"
    "  -s [-e] -tag <name> -data <text>  print the new Set-Cookie value after setting the tag\n"
    "  -d -tag <name>                  print the new Set-Cookie value after deleting the tag\n";

constexpr char kHelp[] =
    "NAME\n"
    "    crumbtool - read and write the web agent's cookie from a CGI program\n"
    "\n"
    "SYNOPSIS\n"
    "    crumbtool -g -shell | -g -user | -g [-e] -tag NAME\n"
    "    crumbtool -s [-e] -tag NAME -data TEXT | -d -tag NAME\n"
    "\n"
    "DESCRIPTION\n"
    "    Asks the web agent running on this machine (webgated) for the settings of\n"
    "    server instance INSTANCE_ID, checks the authentication cookie in HTTP_COOKIE\n"
    "    for the client REMOTE_ADDR and HTTP_USER_AGENT, and prints the user name,\n"
    "    the shell field or a tag's value, or, after setting or deleting a tag, the\n"
    "    value of the Set-Cookie header the program must send. Nothing else is\n"
    "    printed: no line end follows the value. Switches are compared without\n"
    "    regard to case. -e stores or reads the tag's value encrypted under the\n"
    "    site's cookie secret.\n"
    "\n"
    "ENVIRONMENT\n"
    "    INSTANCE_ID, HTTP_COOKIE, REMOTE_ADDR, HTTP_USER_AGENT (required) and\n"
    "    REMOTE_USER (optional), as webgated's CGI support passes them; behind\n"
    "    nginx pass INSTANCE_ID with fastcgi_param and REMOTE_ADDR as the address\n"
    "    the agent saw.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 success, 1 usage error, 2 a required environment variable is missing,\n"
    "    3 the library reported an error (its text on standard error).\n";

// Switches compare without regard to case, so -G and -g are the same.
bool Is(const std::string& arg, const char* sw) { return strcasecmp(arg.c_str(), sw) == 0; }

// Puts the reason in place of the %s in kUsage by splitting the string, not by printf formatting,
// so a reason containing '%' prints as is.
void Usage(std::ostream& err, const std::string& why) {
  const std::string_view usage = kUsage;
  const size_t at = usage.find("%s");
  err << usage.substr(0, at) << why << usage.substr(at + 2) << kCommands;
}

}  // namespace

// Scans left to right. A command switch may appear once, -e anywhere, and -shell, -user, -tag or
// -data only after the command. A tag name must follow -tag and may not be empty or start with
// '-'; the text after -data may be anything. The command's own rules are checked after the scan,
// and `out` is written only on success.
std::string ParseCrumbtoolArgs(const std::vector<std::string>& args, CrumbtoolArgs* out) {
  // Every valid form needs at least two arguments, e.g. -g -user.
  if (args.size() < 2) return "Insufficient arguments.";
  CrumbtoolArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // -tag and -data consume their own values, so any other word reaching this point is out of
    // place.
    if (arg.empty() || arg[0] != '-') return "Unexpected argument.";
    Command command = Is(arg, "-g") ? Command::kGet : Is(arg, "-s") ? Command::kSet : Is(arg, "-d") ? Command::kDelete
                                                                                                     : Command::kNone;
    if (command != Command::kNone) {
      if (a.command != Command::kNone) return "Multiple commands.";
      a.command = command;
    } else if (Is(arg, "-e")) {
      a.encrypted = true;
    } else if (Is(arg, "-shell") || Is(arg, "-user") || Is(arg, "-tag")) {
      if (a.type != DataType::kNone || a.command == Command::kNone) return "Multiple tags or no command specified.";
      a.type = Is(arg, "-shell") ? DataType::kShell : Is(arg, "-user") ? DataType::kUser : DataType::kTag;
      if (a.type == DataType::kTag) {
        if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1][0] == '-') return "Missing tag name argument.";
        a.tag = args[++i];
      }
    } else if (Is(arg, "-data")) {
      if (a.has_data || a.command == Command::kNone) return "Multiple data or no command specified.";
      if (i + 1 >= args.size()) return "Missing data field argument.";
      a.data = args[++i];
      a.has_data = true;
    } else {
      return "Invalid argument switch.";
    }
  }
  switch (a.command) {
    case Command::kNone:
      return "No command specified.";
    case Command::kGet:
      // E.g. {"-g", "-e"} reaches here with no type and fails, since -e alone never sets a type.
      if (a.type == DataType::kNone || a.has_data) return "Missing data type.";
      break;
    case Command::kSet:
      if (a.type != DataType::kTag || !a.has_data) return "Missing data type or data field contents.";
      break;
    case Command::kDelete:
      if (a.type != DataType::kTag || a.has_data) return "Missing data type.";
      break;
  }
  *out = a;
  return "";
}

// --help counts only as the sole argument.
int RunCrumbtool(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && args[0] == "--help") {
    out << kHelp;
    return kExitOk;
  }
  CrumbtoolArgs a;
  std::string why = ParseCrumbtoolArgs(args, &a);
  if (!why.empty()) {
    Usage(err, why);
    return kExitUsage;
  }
  std::string instance, cookie, user, address, browser;
  // INSTANCE_ID, REMOTE_ADDR, HTTP_USER_AGENT and HTTP_COOKIE are all required; if any is absent,
  // no library call is made.
  if (!env("INSTANCE_ID", &instance) || !env("REMOTE_ADDR", &address) || !env("HTTP_USER_AGENT", &browser) ||
      !env("HTTP_COOKIE", &cookie)) {
    err << "Missing environment variable, must be executed from CGI environment.";
    return kExitEnvironment;
  }
  // An absent REMOTE_USER is passed as null, not as an empty string.
  const char* remote_user = env("REMOTE_USER", &user) ? user.c_str() : nullptr;
  // atoi turns a non-numeric INSTANCE_ID into 0.
  int id = std::atoi(instance.c_str());
  char* result = nullptr;
  switch (a.command) {
    case Command::kGet:
      if (a.type == DataType::kUser) {
        result = VexaGetUserName(id, cookie.c_str(), remote_user, address.c_str(), browser.c_str());
      } else if (a.type == DataType::kShell) {
        result = VexaGetShellField(id, cookie.c_str(), remote_user, address.c_str(), browser.c_str());
      } else {
        result = VexaGetTagField(id, cookie.c_str(), remote_user, address.c_str(), browser.c_str(), a.tag.c_str(),
                                 a.encrypted);
      }
      break;
    case Command::kSet:
      result = VexaSetTagField(id, cookie.c_str(), remote_user, address.c_str(), browser.c_str(), a.tag.c_str(),
                               a.data.c_str(), a.encrypted);
      break;
    case Command::kDelete:
      result = VexaDeleteTagField(id, cookie.c_str(), remote_user, address.c_str(), browser.c_str(), a.tag.c_str());
      break;
    case Command::kNone:
      break;
  }
  // The last error code decides the exit, not whether a text came back: a get of a missing tag in
  // an existing area returns null with VEXA_OK, so it exits 0 and prints nothing.
  int code = VexaGetLastError();
  if (code != VEXA_OK) {
    const char* text = VexaResultText(code);
    err << "Error: " << (text ? text : "") << "\n";
    return kExitLibrary;
  }
  // No line end follows the value, so a CGI program can use the output as is.
  if (result) out << result;
  out.flush();
  VexaFreeMemory(result);
  return kExitOk;
}

}  // namespace lantra::cookieapi
