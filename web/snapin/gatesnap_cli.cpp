/*
 * Turns a command line into calls on the site, node, domain and secret pages of the web agent's
 * store, and reports the outcome as exit status 0, 1 or 2. RunGatesnap first consumes the global
 * options (--help, --yes/--no, --site) up to the first other word, which becomes the command.
 * ParseOptions then sorts the remaining words into valued options, flags, host lists and
 * positional words. Each command handler loads its page, applies the options in an order that
 * respects their dependencies, and hands the page to the matching Apply call. Messages and
 * questions from the pages go through one CliPrompter; store failures end in MetabaseRefused, and
 * bad options end in a message and the usage status.
 */
#include "web/snapin/gatesnap_cli.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <istream>
#include <map>
#include <optional>
#include <ostream>

#include "web/metabase_ops.h"
#include "web/snapin/domain_config.h"
#include "web/snapin/domain_secret.h"
#include "web/snapin/protection.h"
#include "web/snapin/site_page.h"

namespace lantra::snapin {
namespace {

using qv::mb::HRESULT;

// Printed by --help, which returns before any command is parsed; it describes the options handled
// by ParseOptions, kValued and the dispatch in RunGatesnap.
constexpr char kHelp[] =
    "NAME\n"
    "    gatesnap - manage the web agent on a web site\n"
    "\n"
    "SYNOPSIS\n"
    "    gatesnap [--site N] [--yes | --no] COMMAND [OPTIONS]\n"
    "\n"
    "COMMANDS\n"
    "    show\n"
    "        Print the site page and the domain configuration.\n"
    "    site [--enable | --disable] [--protect on|off [--no-recursive]]\n"
    "         [--absolute-expire on|off] [--expire-after MINUTES]\n"
    "         [--require-secure on|off] [--redirect-secure on|off]\n"
    "         [--disable-on-fail on|off] [--group-security on|off]\n"
    "         [--send-domain on|off] [--no-cache-client on|off] [--templates DIR]\n"
    "        Change the site page and apply it (1 to 1440 minutes; a running\n"
    "        agent reloads the settings at its next request). --disable takes\n"
    "        the agent off the site: webgated serves it without the agent from\n"
    "        its next start (systemctl restart webgated), and keeps that choice.\n"
    "    protect URL-PATH on|off [--no-recursive]\n"
    "        Protect a directory or file of the site (the marks below it are\n"
    "        cleared unless --no-recursive). Without on|off, print its state.\n"
    "    domain [--use-domain on|off] [--domain-name NAME] [--cookie-name NAME]\n"
    "           [--compatible on|off] [--multiple on|off] [--add-host URL]\n"
    "           [--remove-host URL]\n"
    "        Change the domain configuration.\n"
    "    secret generate FILE | export FILE | import FILE\n"
    "        Make a new domain secret and export it, or carry it between the\n"
    "        hosts of the domain in a file locked with a password (6 to 32\n"
    "        characters, read from standard input: export and generate read it\n"
    "        twice, one per line).\n"
    "\n"
    "OPTIONS\n"
    "    --site N   the web site (default 1).\n"
    "    --yes, --no  answer the questions the pages ask; without either the\n"
    "               question is read from the terminal, or answered No.\n"
    "\n"
    "    A site exists in the web agent's store (/etc/tavrik/metabase) from the first\n"
    "    start of webgated with a configuration that names it (site N in\n"
    "    /etc/tavrik/webgated.conf); before that gatesnap says so.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 done, 1 usage error, 2 refused (the message on standard error).\n";

// Adapts the page prompter to streams: every message and question goes to err, so out carries only
// the results of show and protect.
class CliPrompter : public Prompter {
 public:
  CliPrompter(std::istream& in, std::ostream& err, std::optional<bool> answer, bool interactive)
      : in_(in), err_(err), answer_(answer), interactive_(interactive) {}
  // The message id is ignored; only the text is written, one message per line.
  void Show(int, const std::string& text) override { err_ << text << "\n"; }
  // Echoes the question followed by the fixed answer, or by a [y/N] hint when an answer must be
  // read.
  bool Ask(int, const std::string& text) override {
    err_ << text << (answer_ ? (*answer_ ? " yes\n" : " no\n") : " [y/N] ");
    // A --yes or --no answers every question without touching in, so password lines read from the
    // same stream stay in place.
    if (answer_) return *answer_;
    std::string line;
    // Non-interactive runs and end of input both answer No and print it so the output shows the
    // choice; any line other than y, Y or yes is also No, e.g. 'n' or 'YES'.
    if (!interactive_ || !std::getline(in_, line)) {
      err_ << "no\n";
      return false;
    }
    return line == "y" || line == "Y" || line == "yes";
  }

 private:
  std::istream& in_;
  std::ostream& err_;
  // Empty when neither --yes nor --no was given; the last of them on the command line wins.
  std::optional<bool> answer_;
  // When false, no answer is ever read from in.
  bool interactive_;
};

// What ParseOptions collects after the command; options a command does not use are ignored without
// error.
struct Options {
  // Keyed by the option as typed; a repeated option keeps its last value.
  std::map<std::string, std::string> values;  // --name -> value
  std::vector<std::string> positional;
  // Repeatable options, kept in command-line order.
  std::vector<std::string> add_hosts, remove_hosts;
  // Plain flags; enable and disable may both be set, which Site refuses.
  bool no_recursive = false, enable = false, disable = false;
};

// Options that take exactly one value; any other word starting with -- that ParseOptions does not
// handle itself is refused as unknown.
const char* const kValued[] = {"--protect", "--absolute-expire", "--expire-after", "--require-secure",
                               "--redirect-secure", "--disable-on-fail", "--group-security", "--send-domain",
                               "--no-cache-client", "--templates", "--use-domain", "--domain-name",
                               "--cookie-name", "--compatible", "--multiple"};

// Scans args from index from, stepping past each value it consumes, and returns false with why
// filled at the first unknown option or missing value. Words not starting with -- (even
// single-dash words) become positional, e.g. 'protect /docs on --no-recursive' yields positional
// {/docs, on} and no_recursive.
bool ParseOptions(const std::vector<std::string>& args, size_t from, Options* o, std::string* why) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following word as the value and moves i onto it, so the loop's ++i lands on the
    // word after the value; a value may itself start with --.
    auto next = [&](std::string* v) {
      if (i + 1 >= args.size()) {
        *why = "missing value after " + a;
        return false;
      }
      *v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--no-recursive") {
      o->no_recursive = true;
    } else if (a == "--enable") {
      o->enable = true;
    } else if (a == "--disable") {
      o->disable = true;
    } else if (a == "--add-host" || a == "--remove-host") {
      if (!next(&v)) return false;
      (a == "--add-host" ? o->add_hosts : o->remove_hosts).push_back(v);
    } else if (a.rfind("--", 0) == 0) {
      bool known = false;
      for (const char* k : kValued) known = known || a == k;
      if (!known) {
        *why = "unknown option " + a;
        return false;
      }
      if (!next(&v)) return false;
      // A repeated option overwrites its earlier value.
      o->values[a] = v;
    } else {
      o->positional.push_back(a);
    }
  }
  return true;
}

// on|off; nullopt when the option is absent. False for another value.
bool Switch(const Options& o, const char* name, std::optional<bool>* out, std::string* why) {
  // An absent option leaves *out untouched and still succeeds, so callers read nullopt as not
  // given.
  auto it = o.values.find(name);
  if (it == o.values.end()) return true;
  // The match is exact and case-sensitive: 'On' or '1' fails with a message naming the option.
  if (it->second != "on" && it->second != "off") {
    *why = std::string(name) + " takes on or off";
    return false;
  }
  *out = it->second == "on";
  return true;
}

// Shows the store error through the prompter, adds a hint when the site's key is missing, and
// always yields the refused status.
int MetabaseRefused(Prompter& prompter, HRESULT hr, const std::string& site) {
  prompter.Show(kMetabaseError, MessageText(kMetabaseError, hr));
  // Before webgated's first start the store has no key for the site.
  if (hr == qv::mb::MB_E_PATH_NOT_FOUND) {
    // The site number is the text after the last slash of the path, e.g. /LM/W3SVC/7 gives 7.
    prompter.Show(kMetabaseError, "gatesnap: the web agent's store has no site " + site.substr(site.rfind('/') + 1) +
                                      " yet: webgated makes it at its first start with a configuration that names "
                                      "it (systemctl start webgated), then run gatesnap again.");
  }
  return kSnapRefused;
}

// Any nonzero value prints as on.
const char* OnOff(int32_t v) { return v ? "on" : "off"; }

// Prints the site page then the domain page as 'name value' lines on out, plus one 'host' line per
// domain host.
int Show(const std::string& site, Prompter& prompter, std::ostream& out) {
  SitePage page;
  DomainPage domain;
  HRESULT hr;
  // The || stops at the first failed load, so hr holds that load's code and the domain page is not
  // read when the site page fails.
  if (LoadSitePage(site, &page, &hr) || LoadDomainPage(site, &domain, &hr)) {
    return MetabaseRefused(prompter, hr, site);
  }
  // An empty stored cookie name prints the default text instead of an empty value.
  out << "site " << site << "\n"
      << "enabled " << OnOff(page.enabled) << "\n"
      << "protect " << OnOff(page.protect) << (page.protect_inherited ? " (inherited)" : "") << "\n"
      << "absolute-expire " << OnOff(page.AbsoluteExpire) << "\n"
      << "expire-after " << page.ExpireAfter << "\n"
      << "require-secure " << OnOff(page.RequireSecure) << (page.secure_port ? "" : " (no secure binding)") << "\n"
      << "redirect-secure " << OnOff(page.RedirectSecure) << "\n"
      << "disable-on-fail " << OnOff(page.DisableOnFail) << "\n"
      << "group-security " << OnOff(page.GroupSecurity) << "\n"
      << "send-domain " << OnOff(page.SendDomain) << "\n"
      << "no-cache-client " << OnOff(page.NoCacheClient) << "\n"
      << "templates " << page.TemplatesPath << "\n"
      << "use-domain " << OnOff(domain.UseDomain) << "\n"
      << "domain-name " << domain.DomainName << "\n"
      << "cookie-name " << (domain.CookieName.empty() ? kDefaultCookieNameText : domain.CookieName) << "\n"
      << "compatible " << OnOff(domain.CompatibleCookies) << "\n"
      << "multiple " << OnOff(domain.MultipleDomains) << "\n";
  for (const std::string& h : domain.DomainHosts) out << "host " << h << "\n";
  return kSnapOk;
}

// Applies the options to a loaded copy of the site page and saves it with one ApplySitePage call;
// every usage error returns before that call, so nothing is written.
int Site(const std::string& site, const Options& o, Prompter& prompter, std::ostream& err) {
  SitePage page;
  HRESULT hr;
  if (LoadSitePage(site, &page, &hr)) {
    return MetabaseRefused(prompter, hr, site);
  }
  std::string why;
  // Conflicting flags are recorded here; ok then starts false, so the Switch checks are skipped
  // and this message is reported.
  if (o.enable && o.disable) why = "--enable and --disable together";
  // The enabled state is set before OptionsEnabled is checked, so '--enable --expire-after 30'
  // works on a site where the agent was off.
  if (o.enable) page.enabled = true;
  if (o.disable) page.enabled = false;
  std::optional<bool> protect, absolute, require, redirect, disable_on_fail, group, send, no_cache;
  // Stops at the first option whose value is not on or off, leaving why naming it.
  bool ok = why.empty() && Switch(o, "--protect", &protect, &why) && Switch(o, "--absolute-expire", &absolute, &why) &&
            Switch(o, "--require-secure", &require, &why) && Switch(o, "--redirect-secure", &redirect, &why) &&
            Switch(o, "--disable-on-fail", &disable_on_fail, &why) && Switch(o, "--group-security", &group, &why) &&
            Switch(o, "--send-domain", &send, &why) && Switch(o, "--no-cache-client", &no_cache, &why);
  // Any option besides --enable/--disable counts, even one that sets the current value.
  bool options = protect || absolute || require || redirect || disable_on_fail || group || send || no_cache ||
                 o.values.count("--expire-after") || o.values.count("--templates");
  if (ok && options && !OptionsEnabled(page)) {
    why = "the options need the agent enabled on the site (--enable)";
    ok = false;
  }
  // Only the text form is checked here: at most 4 characters, all parsed, e.g. '30' gives 30 while
  // '12345' and '3m' are refused; '0' or '-1' pass and are then rejected by ApplySitePage as
  // outside 1 to 1440.
  if (ok && o.values.count("--expire-after")) {
    char* end = nullptr;
    const std::string& v = o.values.at("--expire-after");
    long m = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || v.size() > 4 || *end) {
      why = "--expire-after takes a number of minutes";
      ok = false;
    } else {
      page.ExpireAfter = static_cast<int32_t>(m);
    }
  }
  if (ok && o.values.count("--templates")) {
    page.TemplatesPath = o.values.at("--templates");
    // Assigned before the length check; on failure the page is not saved, because the function
    // returns first.
    if (page.TemplatesPath.size() > kMaxTemplatesPath) {
      why = "--templates takes at most 127 characters";
      ok = false;
    }
  }
  if (ok && absolute) page.AbsoluteExpire = *absolute;
  if (ok && group) page.GroupSecurity = *group;
  if (ok && send) page.SendDomain = *send;
  if (ok && no_cache) page.NoCacheClient = *no_cache;
  // Require-secure is set before redirect-secure so SetRedirectSecure sees the new value; it fails
  // when the site has no secure binding.
  if (ok && require && !SetRequireSecure(&page, *require)) {
    why = "--require-secure needs a secure binding of the site";
    ok = false;
  }
  // SetRedirectSecure may ask a question; a No returns true but leaves the box unchanged, so it is
  // not an error.
  if (ok && redirect && !SetRedirectSecure(&page, *redirect, prompter)) {
    why = "--redirect-secure needs --require-secure on and a secure binding";
    ok = false;
  }
  // The result is ignored: a No to the question leaves the box set and the command still succeeds.
  if (ok && disable_on_fail) SetDisableOnFail(&page, *disable_on_fail, prompter);
  if (!ok) {
    err << "gatesnap: " << why << "\n";
    return kSnapUsage;
  }
  // Compared before the assignment so ApplySitePage learns whether the root's mark must be
  // rewritten; setting protection to its current value touches no marks.
  bool protect_changed = protect && *protect != page.protect;
  if (protect) page.protect = *protect;
  // A nonzero result from the page, whose message it has already shown, becomes the refused
  // status.
  return ApplySitePage(site, page, protect_changed, !o.no_recursive, prompter, &hr) ? kSnapRefused : kSnapOk;
}

// Reads or sets the protection mark of one URL path below the site's Root node.
int Protect(const std::string& site, const Options& o, Prompter& prompter, std::ostream& out, std::ostream& err) {
  // Needs one or two positional words, the first an absolute URL path.
  if (o.positional.empty() || o.positional.size() > 2 || o.positional[0].empty() || o.positional[0][0] != '/') {
    err << "gatesnap: protect takes a URL path (/...) and on|off\n";
    return kSnapUsage;
  }
  // '/' maps to the Root node itself and '/docs/a.htm' to <site>/Root/docs/a.htm; the path is
  // appended as typed.
  std::string node = site + "/Root" + (o.positional[0] == "/" ? "" : o.positional[0]);
  HRESULT hr;
  NodePage page = LoadNodePage(node, &hr);
  if (qv::mb::Failed(hr)) {
    return MetabaseRefused(prompter, hr, site);
  }
  // With only the path, prints the three-state mark (on (inherited) comes from a protected
  // ancestor); this works even when the agent is off on the site.
  if (o.positional.size() == 1) {
    out << (page.mark == Mark::kClear ? "off" : page.mark == Mark::kProtected ? "on" : "on (inherited)") << "\n";
    return kSnapOk;
  }
  const std::string& v = o.positional[1];
  if (v != "on" && v != "off") {
    err << "gatesnap: protect takes on or off\n";
    return kSnapUsage;
  }
  // Changing a mark on a site without the agent is refused with the refused status, not usage.
  if (!page.enabled) {
    err << "gatesnap: the agent is not enabled on the site\n";
    return kSnapRefused;
  }
  // Without --no-recursive the marks below the path are cleared as well, as the protection tests
  // show.
  hr = ApplyNodePage(node, v == "on", !o.no_recursive);
  if (qv::mb::Failed(hr)) {
    return MetabaseRefused(prompter, hr, site);
  }
  return kSnapOk;
}

// Edits the domain page in memory and saves it with one ApplyDomainPage call, which may still ask
// questions or refuse.
int Domain(const std::string& site, const Options& o, Prompter& prompter, std::ostream& err) {
  DomainPage page;
  HRESULT hr;
  if (LoadDomainPage(site, &page, &hr)) {
    return MetabaseRefused(prompter, hr, site);
  }
  std::optional<bool> use, compatible, multiple;
  std::string why;
  if (!Switch(o, "--use-domain", &use, &why) || !Switch(o, "--compatible", &compatible, &why) ||
      !Switch(o, "--multiple", &multiple, &why)) {
    err << "gatesnap: " << why << "\n";
    return kSnapUsage;
  }
  // The two switches that gate other options are applied first, so one command can turn them on
  // and use the options they guard.
  if (use) page.UseDomain = *use;
  if (multiple) page.MultipleDomains = *multiple;
  bool domain_options = compatible || o.values.count("--domain-name") || o.values.count("--cookie-name");
  // Checked against the resulting page, so these options are also accepted when the stored page
  // already has the domain in use.
  if (domain_options && !page.UseDomain) {
    err << "gatesnap: the domain name, cookie name and compatibility need --use-domain on\n";
    return kSnapUsage;
  }
  if ((!o.add_hosts.empty() || !o.remove_hosts.empty()) && !page.MultipleDomains) {
    err << "gatesnap: the host list needs --multiple on\n";
    return kSnapUsage;
  }
  if (compatible) page.CompatibleCookies = *compatible;
  if (o.values.count("--domain-name")) page.DomainName = o.values.at("--domain-name");
  if (o.values.count("--cookie-name")) {
    // A nonzero result means the name was refused and its message shown; nothing is saved.
    if (CheckCookieName(o.values.at("--cookie-name"), prompter)) return kSnapRefused;
    page.CookieName = o.values.at("--cookie-name");
  }
  // Checks the names as they will be saved, including a stored one left unchanged.
  if (page.DomainName.size() > kMaxDomainName || page.CookieName.size() > kMaxCookieName) {
    err << "gatesnap: the domain name takes at most 63 characters, the cookie name 30\n";
    return kSnapUsage;
  }
  for (const std::string& h : o.add_hosts) {
    std::string url;
    if (!NormalizeHostUrl(h, &url)) {
      prompter.Show(kBadUrl, MessageText(kBadUrl));
      return kSnapRefused;
    }
    page.DomainHosts.push_back(url);
  }
  // Removals run after additions, so adding and removing the same host leaves it out.
  for (const std::string& h : o.remove_hosts) {
    std::string url;
    // A URL that does not normalize is matched as typed, so a malformed entry can still be
    // removed.
    if (!NormalizeHostUrl(h, &url)) url = h;
    // Removes every equal entry; a host not in the list is ignored.
    std::erase(page.DomainHosts, url);
  }
  return ApplyDomainPage(site, page, prompter, &hr) ? kSnapRefused : kSnapOk;
}

// Reads the password lines from in, runs the chosen secret operation, then wipes both password
// buffers.
int Secret(const std::string& site, const Options& o, std::istream& in, Prompter& prompter, std::ostream& err) {
  if (o.positional.size() != 2) {
    err << "gatesnap: secret takes generate, export or import and a file\n";
    return kSnapUsage;
  }
  const std::string& what = o.positional[0];
  const std::string& file = o.positional[1];
  if (what != "generate" && what != "export" && what != "import") {
    err << "gatesnap: secret takes generate, export or import\n";
    return kSnapUsage;
  }
  std::string password, confirmation;
  // Lines are read before the operation runs, so in an interactive run any question it asks reads
  // the line after the passwords; a missing line leaves the string empty.
  std::getline(in, password);
  if (what != "import") std::getline(in, confirmation);
  int r = what == "generate" ? GenerateSecret(site, file, password, confirmation, prompter)
          : what == "export" ? ExportSecret(site, file, password, confirmation, prompter)
                             : ImportSecret(site, file, password, prompter);
  // Wiped on every outcome; OPENSSL_cleanse is used because a plain overwrite of a buffer no
  // longer read may be optimized away.
  OPENSSL_cleanse(password.data(), password.size());
  OPENSSL_cleanse(confirmation.data(), confirmation.size());
  return r ? kSnapRefused : kSnapOk;
}

}  // namespace

// Global options must come before the command; the same words after it go to ParseOptions, e.g.
// 'site --yes' fails as an unknown option.
int RunGatesnap(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                bool interactive) {
  // Site 1 unless --site names another; the last --site wins.
  std::string site = "/LM/W3SVC/1";
  std::optional<bool> answer;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--help") {
      out << kHelp;
      return kSnapOk;
    } else if (args[i] == "--yes" || args[i] == "--no") {
      answer = args[i] == "--yes";
    } else if (args[i] == "--site" && i + 1 < args.size()) {
      const std::string& n = args[++i];
      char* end = nullptr;
      long v = std::strtol(n.c_str(), &end, 10);
      // The whole word must be a decimal number in range, e.g. '2' gives /LM/W3SVC/2, while '0',
      // '2x' and an empty word are refused.
      if (n.empty() || *end || v < 1 || v > kMaxInstance) {
        err << "gatesnap: --site takes a site number 1..255\n";
        return kSnapUsage;
      }
      site = "/LM/W3SVC/" + std::to_string(v);
    } else {
      break;
    }
  }
  if (i >= args.size()) {
    err << "gatesnap: no command (see gatesnap --help)\n";
    return kSnapUsage;
  }
  const std::string command = args[i];
  Options o;
  std::string why;
  if (!ParseOptions(args, i + 1, &o, &why)) {
    err << "gatesnap: " << why << "\n";
    return kSnapUsage;
  }
  // Built only after parsing succeeds, so usage errors never reach a question.
  CliPrompter prompter(in, err, answer, interactive);
  // show, site and domain take no positional words; protect and secret check their own.
  if (command == "show" && o.positional.empty()) return Show(site, prompter, out);
  if (command == "site" && o.positional.empty()) return Site(site, o, prompter, err);
  if (command == "protect") return Protect(site, o, prompter, out, err);
  if (command == "domain" && o.positional.empty()) return Domain(site, o, prompter, err);
  if (command == "secret") return Secret(site, o, in, prompter, err);
  err << "gatesnap: unknown command or extra arguments (see gatesnap --help)\n";
  return kSnapUsage;
}

}  // namespace lantra::snapin
