// The PAM fronts' lines in the configured services' stacks. Our lines sit in
// a marked block, so taking them out leaves every other line as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "admin/registrations/module_files.h"
#include "admin/registrations/registrations.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"

namespace qv::admin {
namespace {

constexpr char kAdminKey[] = "SOFTWARE\\Tavrik\\Admin";

// A PAM front: the admin value listing its services, the service used when none are configured,
// the stack kind, the module file and the tag of its block markers.
struct Front {
  const char* servicesValue;
  const char* defaultService;
  const char* kind;  // the PAM stack the line goes into
  const char* module;
  const char* tag;
};

// Any value other than kLogon selects the network front.
const Front& FrontOf(PamFront front) {
  static const Front kLogon{"LogonPamServices", "login", "auth", kLogonPamModule, "logongate"};
  static const Front kNetwork{"NetworkPamServices", "sshd", "account", kNetworkPamModule, "dcfilter"};
  return front == PamFront::kLogon ? kLogon : kNetwork;
}

// Markers match only as whole lines, with no surrounding blanks.
std::string Begin(const Front& f) { return std::string("# BEGIN tavrik ") + f.tag; }
std::string End(const Front& f) { return std::string("# END tavrik ") + f.tag; }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file that cannot be stat'ed or opened counts as absent. The mode keeps only the permission
// bits, so ReplaceFile can restore them.
bool ReadFile(const std::string& path, std::string* text, mode_t* mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  *mode = st.st_mode & 07777;
  return true;
}

// Replaces the file through a temporary beside it, keeping its mode.
bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode) {
  return qv::paths::WriteFileReplacing(path, text, mode) == 0;
}

// The word must follow any leading blanks and end at a blank or the end of the line. "  auth
// required" starts with "auth", but "authx" does not.
bool StartsWithWord(const std::string& line, const std::string& word) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line.compare(i, word.size(), word) != 0) return false;
  size_t after = i + word.size();
  return after == line.size() || line[after] == ' ' || line[after] == '\t';
}

// Everything from a Begin marker through its End marker is dropped. A Begin with no End drops the
// rest of the file. An End outside a block is kept. `*had` records whether any Begin was seen.
std::vector<std::string> WithoutBlock(const std::vector<std::string>& lines, const Front& f, bool* had) {
  std::vector<std::string> out;
  bool inside = false;
  *had = false;
  for (const std::string& line : lines) {
    if (line == Begin(f)) {
      inside = true;
      *had = true;
    } else if (inside && line == End(f)) {
      inside = false;
    } else if (!inside) {
      out.push_back(line);
    }
  }
  return out;
}

// The block goes after the last "@include common-<kind>" line. When that leaves the position at
// the end of the file, it goes after the last line starting with the kind or "-kind" instead, and
// otherwise at the end.
std::vector<std::string> WithBlock(const std::vector<std::string>& lines, const Front& f) {
  const std::string include = std::string("@include common-") + f.kind;
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (StartsWithWord(lines[i], include)) at = i + 1;
  if (at == lines.size()) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (StartsWithWord(lines[i], f.kind) || StartsWithWord(lines[i], std::string("-") + f.kind))
        at = i + 1;
  }
  // For the logon front the middle line reads "auth    required    <ModuleDir>/pam_logongate.so".
  std::vector<std::string> block{Begin(f), std::string(f.kind) + "    required    " + ModuleDir() + "/" + f.module,
                                 End(f)};
  std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<long>(at));
  out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), lines.begin() + static_cast<long>(at), lines.end());
  return out;
}

}  // namespace

std::string PamDir() { return qv::paths::Root() + "/etc/pam.d"; }

// The configured value is a REG_MULTI_SZ split at each NUL. Empty names, names with '/', "." and
// ".." are skipped, so a value that is present may yield an empty list. The default service is
// used only when the key or value is missing, is not multi-string, or cannot be read.
std::vector<std::string> PamServices(PamFront front) {
  const Front& f = FrontOf(front);
  std::vector<std::string> out;
  reg::Key key;
  uint32_t type = 0;
  uint32_t size = 0;
  if (key.Open(reg::HKEY_LOCAL_MACHINE, kAdminKey, reg::KEY_READ) == reg::ERROR_SUCCESS &&
      reg::QueryValue(key.get(), f.servicesValue, &type, nullptr, &size) == reg::ERROR_SUCCESS &&
      type == reg::REG_MULTI_SZ) {
    // The buffer is sized by the first query, and the second fills it.
    std::string data(size, '\0');
    if (reg::QueryValue(key.get(), f.servicesValue, nullptr, data.data(), &size) == reg::ERROR_SUCCESS) {
      for (size_t i = 0; i < data.size();) {
        size_t end = data.find('\0', i);
        if (end == std::string::npos) end = data.size();
        std::string name = data.substr(i, end - i);
        // A service name never leaves the PAM directory.
        if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..")
          out.push_back(name);
        i = end + 1;
      }
      return out;
    }
  }
  out.emplace_back(f.defaultService);
  return out;
}

// A service file that cannot be read has no block.
bool PamFrontPresent(PamFront front, const std::string& service) {
  std::string text;
  mode_t mode = 0;
  if (!ReadFile(PamDir() + "/" + service, &text, &mode)) return false;
  bool had = false;
  WithoutBlock(SplitLines(text), FrontOf(front), &had);
  return had;
}

// Any existing block is removed before one is added, so turning a front on twice leaves a single
// block. Unreadable service files are skipped without failing. A file is rewritten only when its
// text changes.
bool SetPamFront(PamFront front, bool on) {
  const Front& f = FrontOf(front);
  bool ok = true;
  for (const std::string& service : PamServices(front)) {
    std::string path = PamDir() + "/" + service;
    std::string text;
    mode_t mode = 0;
    if (!ReadFile(path, &text, &mode)) continue;  // a service not installed here
    bool had = false;
    std::vector<std::string> lines = WithoutBlock(SplitLines(text), f, &had);
    if (on) lines = WithBlock(lines, f);
    if (!on && !had) continue;
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    // One failed rewrite makes the result false, but the remaining services are still processed.
    if (out != text && !ReplaceFile(path, out, mode)) ok = false;
  }
  return ok;
}

}  // namespace qv::admin
