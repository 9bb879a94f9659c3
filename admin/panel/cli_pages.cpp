/*
 * Implements the show and set commands by driving the same Sheet model the settings window uses.
 * ShowPage builds a checked sheet and prints one page's values as KEY=VALUE lines. SetPage builds
 * a sheet, calls OnShown on the chosen page, and feeds each KEY=VALUE through that page's Set*
 * function. Each Set* function parses the value and calls the page handler a control would, before
 * Apply and AfterOk. ConsoleAsker answers the sheet's questions on the console with the
 * PageOptions from the command line, and the parsing helpers reject bad values so a bad setting
 * stops the command before Apply.
 */
#include "admin/panel/cli_pages.h"

#include "admin/panel/cli_commands.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

#include "admin/panel/model/group_picker.h"
#include "admin/panel/model/sheet.h"
#include "admin/panel/model/texts.h"

namespace authpanel {
namespace {

using namespace qv::panel;


// Messages on standard error; questions answered by --yes, by the terminal,
// or No.
class ConsoleAsker : public Asker {
 public:
  explicit ConsoleAsker(const PageOptions& options) : options_(options) {}
  void Tell(int text, Icon, const std::vector<std::string>& args) override {
    std::fprintf(stderr, "%s\n", Format(text, args).c_str());
  }
  // Yes/no questions take their preset from --yes, while AskRestart takes it only from --restart.
  // So --yes alone still answers the restart question No without a terminal or without a typed y.
  // The icon and the default answer are ignored.
  bool AskYesNo(int text, Icon, bool) override { return Ask(Format(text), options_.yes); }
  bool AskRestart() override { return Ask(Format(kRestartText), options_.restart); }
  void Progress(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }

 private:
  // Everything here, including the prompt and an automatic "Yes" or "No", goes to standard error,
  // so standard output carries only show's KEY=VALUE lines.
  static bool Ask(const std::string& text, bool preset) {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (preset) {
      std::fprintf(stderr, "Yes\n");
      return true;
    }
    if (!::isatty(0)) {
      std::fprintf(stderr, "No\n");
      return false;
    }
    std::fprintf(stderr, "[y/N] ");
    std::string answer;
    std::getline(std::cin, answer);
    return answer == "y" || answer == "Y" || answer == "yes";
  }
  PageOptions options_;
};

// Names accepted by Choice and printed by Name, each mapped to the number the page handlers
// receive; for example, "all-except" is 3.
const std::map<std::string, int> kTypes = {{"off", 0}, {"users-in", 1}, {"all", 2}, {"all-except", 3}};
const std::map<std::string, int> kModes = {{"normal", 0}, {"silent-test", 1}, {"interactive-test", 2}};
const std::map<std::string, int> kEventLog = {{"default", 0}, {"low", 1}, {"medium", 2}, {"high", 3}};

// Accepts only plain decimal digits, at most 9 of them, so std::stol cannot overflow. For example,
// "0042" gives 42, while "-1", "+5", "" and "1000000000" are rejected before the range check.
bool Number(const std::string& text, long lo, long hi, int* out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  long n = std::stol(text);
  if (n < lo || n > hi) return false;
  *out = static_cast<int>(n);
  return true;
}

// A name from `names` or a number.
bool Choice(const std::string& text, const std::map<std::string, int>& names, long hi, int* out) {
  // With kTypes and hi 3, "users-in" gives 1 and "2" gives 2, while "4" and "every" are rejected.
  auto it = names.find(text);
  if (it != names.end()) return *out = it->second, true;
  return Number(text, 0, hi, out);
}

bool Switch(const std::string& text, bool* on) {
  // Accepts on/1/yes and off/0/no; anything else, including "On", fails.
  if (text == "on" || text == "1" || text == "yes") return *on = true, true;
  if (text == "off" || text == "0" || text == "no") return *on = false, true;
  return false;
}

bool ReadFirstLine(const std::string& path, std::string* line) {
  // Fails when the file cannot be opened or has no line at all, as with an empty file.
  std::ifstream in(path);
  return in && std::getline(in, *line);
}

bool ReadWhole(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Reads the file as raw bytes and strips every trailing newline, so a banner ending in "\n\n" is
  // stored without them; an empty file succeeds with empty text.
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return true;
}

// A group as the picker would give it: "DOMAIN\group" or "\\HOST\group",
// which must exist.
bool Group(const std::string& text) {
  // Splits at the last backslash: "CORP\admins" checks group "admins" in "CORP", and
  // "\\HOST\group" checks "group" in "\\HOST". A name with no backslash, nothing before it or
  // nothing after it is rejected without a lookup.
  size_t slash = text.rfind('\\');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size()) return false;
  return SystemGroupSource().GroupExists(text.substr(0, slash), text.substr(slash + 1));
}

const char* OnOff(bool on) { return on ? "on" : "off"; }
std::string Name(const std::map<std::string, int>& names, int value) {
  // A reverse lookup for printing; a stored value with no name, such as 7 in kTypes, prints as
  // "7".
  for (const auto& [name, v] : names)
    if (v == value) return name;
  return std::to_string(value);
}

void Print(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }

void ShowLocal(LocalPage& p) {
  const LocalPage::Values& v = p.values();
  Print("type", Name(kTypes, v.type));
  Print("group", v.group);
  Print("road", v.proxy ? "proxy" : "direct");
  Print("send-domain", OnOff(v.sendDomainName));
  Print("screen-saver", OnOff(v.screenSaver));
  Print("no-token", v.allowNoToken ? "allow" : "refuse");
  Print("reserve", OnOff(v.reserve));
}

void ShowRemote(RemotePage& p) {
  const RemotePage::Values& v = p.values();
  Print("type", Name(kTypes, v.type));
  Print("group", v.group);
  Print("validate-usernames", OnOff(v.validateUsernames));
  Print("no-username-in-event-log", OnOff(v.noUsernameInEventLog));
  Print("domain-prompt-disabled", OnOff(v.domainPromptDisabled));
  Print("default-domain", v.defaultDomain);
  Print("banner", OnOff(v.bannerEnabled));
  std::string text = v.bannerText;
  // Newlines in the banner become the two characters backslash and n, so the value stays on one
  // KEY=VALUE line.
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) text.replace(at, 1, "\\n");
  Print("banner-text", text);
  Print("send-domain", OnOff(v.sendDomainName));
}

void ShowNetwork(NetworkPage& p) {
  const NetworkPage::Values& v = p.values();
  Print("certificate", p.certificateName());
  Print("type", Name(kTypes, v.type));
  Print("group", v.group);
  Print("lifetime", std::to_string(v.lifetime));
  Print("send-domain", OnOff(v.sendDomainName));
  Print("mode", Name(kModes, v.mode));
}

void ShowAdvanced(AdvancedPage& p) {
  const AdvancedPage::Values& v = p.values();
  Print("ip", v.ipAddress);
  Print("event-log", Name(kEventLog, v.eventLog));
  Print("trace-level", std::to_string(v.traceLevel));
  Print("trace-dest", std::to_string(v.traceDest));
  Print("init-timeout", std::to_string(v.initTimeOut));
  Print("reg-timeout", std::to_string(v.regTimeOut));
  Print("node-secret", OnOff(p.enabling().clearNodeSecret));
}

// One KEY=VALUE through the page's handler; false for an unknown key or a
// bad value.
bool SetLocal(LocalPage& p, const std::string& key, const std::string& value) {
  int n = 0;
  bool on = false;
  // Each line needs both the key and an acceptable value, so a known key with a bad value falls
  // through to false like an unknown key. An empty group is accepted and passed to SetGroup as it
  // is.
  if (key == "type" && Choice(value, kTypes, 3, &n)) return p.ChooseChallenge(n), true;
  if (key == "group" && (value.empty() || Group(value))) return p.SetGroup(value), true;
  if (key == "road" && (value == "direct" || value == "proxy")) return p.ChooseRoad(value == "proxy"), true;
  if (key == "send-domain" && Switch(value, &on)) return p.ToggleSendDomainName(on), true;
  if (key == "screen-saver" && Switch(value, &on)) return p.ToggleScreenSaver(on), true;
  if (key == "no-token" && (value == "refuse" || value == "allow")) return p.ToggleAllowNoToken(value == "allow"), true;
  if (key == "reserve" && Switch(value, &on)) return p.ToggleReserve(on), true;
  std::string password;
  // The value is a file path; its first line goes to EditPassword as both arguments, then the
  // local copy is overwritten with zeros. An unreadable or empty file makes the setting fail.
  if (key == "password-file" && ReadFirstLine(value, &password)) {
    p.EditPassword(password, password);
    for (char& c : password) c = '\0';
    return true;
  }
  return false;
}

bool SetRemote(RemotePage& p, const std::string& key, const std::string& value) {
  int n = 0;
  bool on = false;
  std::string text;
  if (key == "type" && Choice(value, kTypes, 3, &n)) return p.ChooseChallenge(n), true;
  if (key == "group" && (value.empty() || Group(value))) return p.SetGroup(value), true;
  if (key == "validate-usernames" && Switch(value, &on)) return p.ToggleValidateUsernames(on), true;
  if (key == "no-username-in-event-log" && Switch(value, &on)) return p.ToggleNoUsernameInEventLog(on), true;
  if (key == "domain-prompt-disabled" && Switch(value, &on)) return p.ToggleDomainPromptDisabled(on), true;
  // Length limits come from RemotePage. banner-file checks the same limit as banner-text, measured
  // after ReadWhole strips trailing newlines.
  if (key == "default-domain" && value.size() <= RemotePage::kMaxDefaultDomain)
    return p.SetDefaultDomain(value), true;
  if (key == "banner" && Switch(value, &on)) return p.ToggleBanner(on), true;
  if (key == "banner-text" && value.size() <= RemotePage::kMaxBannerText) return p.SetBannerText(value), true;
  if (key == "banner-file" && ReadWhole(value, &text) && text.size() <= RemotePage::kMaxBannerText)
    return p.SetBannerText(text), true;
  if (key == "send-domain" && Switch(value, &on)) return p.ToggleSendDomainName(on), true;
  return false;
}

bool SetNetwork(NetworkPage& p, const std::string& key, const std::string& value) {
  int n = 0;
  bool on = false;
  if (key == "type" && Choice(value, kTypes, 3, &n)) return p.ChooseChallenge(n), true;
  if (key == "group" && (value.empty() || Group(value))) return p.SetGroup(value), true;
  // Number bounds lifetime to 0..99999 here.
  if (key == "lifetime" && Number(value, 0, 99999, &n)) return p.SetLifetime(n), true;
  if (key == "send-domain" && Switch(value, &on)) return p.ToggleSendDomainName(on), true;
  if (key == "mode" && Choice(value, kModes, 2, &n)) return p.ChooseMode(n), true;
  return false;
}

bool SetAdvanced(AdvancedPage& p, const std::string& key, const std::string& value) {
  int n = 0;
  if (key == "ip") {
    int a, b, c, d;
    char end;
    if (value.empty()) return p.SetIpAddress(""), true;
    if (std::sscanf(value.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &end) != 4 || a < 0 || a > 255 || b < 0 ||
        b > 255 || c < 0 || c > 255 || d < 0 || d > 255)
      return false;
    return p.SetIpAddress(a, b, c, d), true;
  }
  if (key == "event-log" && Choice(value, kEventLog, 3, &n)) return p.ChooseEventLog(n), true;
  if (key == "trace-level" && Number(value, 0, 15, &n)) return p.SetTraceLevel(n), true;
  if (key == "trace-dest" && Number(value, 0, 15, &n)) return p.SetTraceDest(n), true;
  // Number bounds both timeouts to 0..99999 here.
  if (key == "init-timeout" && Number(value, 0, 99999, &n)) return p.SetInitTimeOut(n), true;
  if (key == "reg-timeout" && Number(value, 0, 99999, &n)) return p.SetRegTimeOut(n), true;
  // Only the value "yes" is accepted.
  if (key == "clear-node-secret" && value == "yes") return p.ClearNodeSecret(), true;
  return false;
}

// The page's status line when the sheet has no such page.
int Missing(Sheet& sheet, const std::string& page) {
  const MainPage& m = sheet.main();
  // Any page other than local or remote gets the network line; callers pass only local, remote or
  // network.
  std::string line = page == "local" ? m.LocalLine() : page == "remote" ? m.RemoteLine() : m.NetworkLine();
  std::fprintf(stderr, "%s\n", line.c_str());
  return kExitFailed;
}

}  // namespace

int ShowPage(const std::vector<std::string>& a) {
  if (a.size() != 2) return kExitUsage;
  const std::string& page = a[1];
  if (page != "main" && page != "local" && page != "remote" && page != "network" && page != "advanced")
    return kExitUsage;
  // Default PageOptions have no preset answers, so a question raised while building is asked on a
  // terminal and otherwise answered No.
  ConsoleAsker asker({});
  std::unique_ptr<Sheet> sheet = Sheet::BuildChecked(asker, SheetOptions{false, true});
  // main prints the version and the four component lines. advanced needs no null check because the
  // sheet returns it by reference, while local, remote and network may be null.
  if (page == "main") {
    std::printf("%s\n%s\n%s\n%s\n%s\n", sheet->main().VersionLine().c_str(), sheet->main().LocalLine().c_str(),
                sheet->main().RemoteLine().c_str(), sheet->main().WebLine().c_str(),
                sheet->main().NetworkLine().c_str());
  } else if (page == "local") {
    if (sheet->local() == nullptr) return Missing(*sheet, page);
    ShowLocal(*sheet->local());
  } else if (page == "remote") {
    if (sheet->remote() == nullptr) return Missing(*sheet, page);
    ShowRemote(*sheet->remote());
  } else if (page == "network") {
    if (sheet->network() == nullptr) return Missing(*sheet, page);
    ShowNetwork(*sheet->network());
  } else {
    ShowAdvanced(sheet->advanced());
  }
  return kExitOk;
}

int SetPage(const std::vector<std::string>& a, const PageOptions& options) {
  // Needs the page name and at least one KEY=VALUE.
  if (a.size() < 3) return kExitUsage;
  const std::string& page = a[1];
  if (page != "local" && page != "remote" && page != "network" && page != "advanced") return kExitUsage;
  ConsoleAsker asker(options);
  std::unique_ptr<Sheet> sheet = Sheet::Build(asker, {});
  // A null sheet from Sheet::Build becomes exit status 4.
  if (sheet == nullptr) return kExitDenied;
  // A missing page is reported with its status line before any setting is parsed.
  if (page == "local" && sheet->local() == nullptr) return Missing(*sheet, page);
  if (page == "remote" && sheet->remote() == nullptr) return Missing(*sheet, page);
  if (page == "network" && sheet->network() == nullptr) return Missing(*sheet, page);
  // OnShown runs for local, network and advanced before the first setting; remote gets no such
  // call here.
  if (page == "local") sheet->local()->OnShown();
  if (page == "network") sheet->network()->OnShown();
  if (page == "advanced") sheet->advanced().OnShown();
  // Settings go through in argument order, so "type=all group=CORP\admins" chooses the type before
  // setting the group. An argument without '=' or a value its Set* function rejects returns 2 at
  // once, and Apply is never reached.
  for (size_t i = 2; i < a.size(); ++i) {
    size_t eq = a[i].find('=');
    std::string key = a[i].substr(0, eq);
    std::string value = eq == std::string::npos ? "" : a[i].substr(eq + 1);
    bool ok = eq != std::string::npos &&
              (page == "local"    ? SetLocal(*sheet->local(), key, value)
               : page == "remote" ? SetRemote(*sheet->remote(), key, value)
               : page == "network" ? SetNetwork(*sheet->network(), key, value)
                                   : SetAdvanced(sheet->advanced(), key, value));
    if (!ok) {
      std::fprintf(stderr, "authpanel: bad setting \"%s\" for the %s page (see --help)\n", a[i].c_str(),
                   page.c_str());
      return kExitUsage;
    }
  }
  // A failed Apply exits 1 and skips AfterOk; AfterOk runs only after a successful Apply.
  if (!sheet->Apply()) return kExitFailed;
  sheet->AfterOk();
  return kExitOk;
}

}  // namespace authpanel
