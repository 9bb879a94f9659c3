/*
 * Parses authpanel's command line and carries out each command except the settings window,
 * printing results on standard output and messages on standard error. RunCommand first scans every
 * argument for --help and the option flags and stores the flags in the globals below. It then
 * dispatches on the first remaining word. The sheet, status, show and set go straight to their
 * handlers, while local, ssh, web, remote, network, service and disable first require
 * IsPanelAdministrator. ConsoleUi and ConfirmOnConsole answer the questions of the certificate and
 * disable operations from those globals, so the option scan must finish before any handler runs.
 */
#include "admin/panel/cli_commands.h"

#include "admin/panel/cli_pages.h"
#include "admin/panel/web_door.h"
#include "admin/panel/model/sheet.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "admin/panel/gtk/sheet_launcher.h"
#include "admin/registrations/certificate.h"
#include "admin/registrations/registrations.h"
#include "admin/registrations/service_ops.h"
#include "admin/registrations/sheet_status.h"
#include "platform/paths/paths.h"
#include "platform/process/run.h"
#include "platform/registry/registry.h"
#include "platform/service/start_type.h"

namespace authpanel {
namespace {

using namespace qv::admin;


// Printed whole when --help or -h appears anywhere among the arguments, before any command runs,
// and returned by HelpText.
const char kHelp[] = R"(NAME
    authpanel - administration of the token-passcode protections

SYNOPSIS
    authpanel [sheet [/Lantra] [/noQVRestart]]
    authpanel status
    authpanel show main|local|remote|network|advanced
    authpanel set local|remote|network|advanced KEY=VALUE... [--yes] [--restart]
    authpanel local on|off
    authpanel ssh on|off
    authpanel web on|off SITE
    authpanel remote on|off
    authpanel network register|unregister [--registry-only]
    authpanel network import CERTFILE [--pass-file FILE] [--yes]
    authpanel network delete [--yes]
    authpanel service NAME start|stop|restart|auto|demand|state
    authpanel disable [--yes]
    authpanel --help

DESCRIPTION
    sheet       (also with no command) Opens the settings window, a property
                sheet with the pages Main, Local, Remote, Web, Network and
                Advanced (each component's page only when its status is
                available), drawn with GTK 3 by the module
                libauthpanel_gtk.so beside the libraries. /Lantra shows the
                Web page first; /noQVRestart asks no restart questions after
                OK. Needs a display (DISPLAY); without one, authpanel says so
                and exits with status 3. Only an administrator gets the sheet.
                With TAVRIK_UI_RECORD naming a file, every message box is
                also recorded there as one JSON line.
    status      The component statuses: Local (the logon module
                liblogongate.so in the system directory), Remote (the dial-in
                host dialhost beside authpanel, its registry keys, libdialgate.so
                and the security-host registration that dialhost follows), Web
                (webgated beside authpanel or the nginx module
                ngx_http_webgate_module.so, and the web agent libwebgate.so) and
                Network (the Dazar mark, which says the network agent is
                installed, and the network filter's Auth0 registration).
    local       Switches the passcode challenge of logons on this machine on
                or off: enables (disables) the pam-auth-update profile
                "logongate" (/usr/share/pam-configs/logongate), which puts
                pam_logongate.so into common-auth after the password, so that
                every service including common-auth asks once (login, sshd,
                display managers, sudo, su, screen lockers); and puts the
                logon module at the top of the logon-module chain (GinaDLL,
                the previous module kept in QVNextGina) or restores the chain.
                Lines earlier releases put into single service files are taken
                out. Who is asked is the Local page's choice (Enabled,
                ChallengeGroup; see authpanel show local).
    ssh         Lets sshd ask for the passcode: installs the drop-in
                /etc/ssh/sshd_config.d/10-tavrik-auth.conf (UsePAM yes,
                keyboard-interactive authentication required: Debian's
                sshd_config turns it off further down, and the password
                method would answer the passcode prompt with the password),
                checks the whole configuration with sshd -t (a failure takes
                the drop-in out again and changes nothing), enables the
                profile as "local on" does, and reloads ssh.service when it
                runs. Keep the root shell you run it from open until a new
                ssh logon has worked. Keys alone no longer log on: every ssh
                logon answers the password and passcode prompts. off removes
                the drop-in and reloads ssh.service; the profile stays while
                "local" is on.
    web         on SITE guards site SITE (a number, 1 to 255) of webgated's
                configuration /etc/tavrik/webgated.conf for nginx on this
                machine: adds the site when it is missing (listen
                unix:/run/webgated/nginx.sock, or nginx-SITE.sock when another
                site has that one; forward_auth /_door_auth; protect /),
                writes its settings and saved cookie secret (webgated
                --set-up-sites), enables the agent on it (gatesnap site
                --enable), enables and starts webgated.service (restarted when
                the site was added), and prints what to add to nginx (the
                auth_request snippet or the module's lines). Run again, it
                changes nothing. off SITE takes the agent off the site
                (gatesnap site --disable) and restarts webgated; the site
                stays in the configuration.
    remote      Registers libdialgate.so as the remote-access security host
                (DllPath, SecurityHostTime = 300) or removes the registration.
    network register
                Marks the network agent installed (Dazar = 1), registers the
                filter (Auth0 = dcfilter) and puts pam_dcfilter.so into the
                services of NetworkPamServices (default: sshd);
                --registry-only leaves the PAM stacks alone (what the
                package's installation runs).
    network import
                Installs the domain controller's certificate; its key is read
                from the file of the same name ending in ".key", with the
                pass phrase from --pass-file or standard input. Asks before
                replacing an installed certificate and for one not issued by
                the installed root (--yes answers Yes). Then sets relaysvc to
                start automatically and starts it.
    network delete
                Stops relaysvc, sets it to start on demand, deletes the
                certificate and turns the network challenge off (Enabled = 0).
    show        The settings of one page of the control panel's property
                sheet, one KEY=VALUE a line (main: the version and the
                component lines). A page whose component is not usable prints
                its status line and exits 1.
    set         Changes one page the way its controls do, in the order given,
                with the same questions, checks and messages; then applies
                the sheet (first failure stops) and offers what OK offers.
                Questions are answered Yes with --yes, else on the terminal,
                else No. The restart offered after the local challenge was
                switched on or off is taken only with --restart (a reboot
                through logind); the dial-in service dialhost is restarted
                after a remote change when the question is answered Yes.
                Groups are given as DOMAIN\group or \\HOST\group and must
                exist.
        local:    type=off|users-in|all|all-except  group=G  road=direct|proxy
                  send-domain=on|off  screen-saver=on|off  reserve=on|off
                  no-token=refuse|allow (a challenged account the token store
                  gives no token, root included: refused with "no token
                  assigned", or let through without a passcode and logged;
                  give root a token before type=all)
                  password-file=FILE (first line: the reserve password, 6 to
                  12 characters with a letter and a digit)
        remote:   type=...  group=G  validate-usernames=on|off
                  no-username-in-event-log=on|off  domain-prompt-disabled=on|off
                  default-domain=D  banner=on|off  banner-text=T
                  banner-file=FILE  send-domain=on|off
        network:  type=...  group=G  lifetime=HOURS (0 to 100)
                  send-domain=on|off  mode=normal|silent-test|interactive-test
        advanced: ip=A.B.C.D  event-log=default|low|medium|high
                  trace-level=BITS  trace-dest=BITS  init-timeout=1..180
                  reg-timeout=5..180  clear-node-secret=yes
    service     Controls a service: start, stop, restart, start type
                automatic (auto) or on demand (demand), or prints its state.
    disable     Takes every registration out (what package removal runs).

    --pass-file FILE (also --password-file) names the file whose first
    line is the key's pass phrase, as for qvcert.

    The system directory is $TAVRIK_LIBDIR, else /opt/tavrik/lib under
    TAVRIK_ROOT. Changes need root or membership of the group named by
    AdminGroup in SOFTWARE\Tavrik\Admin.

FILES
    Settings: HKEY_LOCAL_MACHINE SOFTWARE\Tavrik\LOGONGATE, DIALGATE,
    QVNetwork, KELCLIENT (opened, never created: a missing key makes its
    writes fail with the page's message), stored under /etc/tavrik/registry.
    /usr/share/pam-configs/logongate, /etc/pam.d/common-auth,
    /usr/share/tavrik/ssh/10-tavrik-auth.conf (the drop-in's source),
    /etc/ssh/sshd_config.d/10-tavrik-auth.conf,
    /etc/tavrik/webgated.conf,
    /usr/share/doc/tavrik-auth/examples/nginx/webgated-auth.conf.

EXIT STATUS
    0 success; 1 the operation failed; 2 usage; 3 no display for the
    settings window; 4 not an administrator.
)";

// Set by --yes or -y; ConsoleUi::Ask and ConfirmOnConsole then answer every question Yes, and
// SetPage receives it as PageOptions::yes.
bool g_yes = false;
// Set by --restart and passed only to SetPage, as PageOptions::restart.
bool g_restart = false;
// Set by --registry-only; network register and unregister then skip SetPamFront and change only
// the filter registration.
bool g_registryOnly = false;
// Path from --pass-file or --password-file; when non-empty, ConsoleUi::KeyPassword reads the key's
// pass phrase from its first line instead of the terminal or standard input.
std::string g_passwordFile;

// Answers the certificate import and delete operations on the console: questions go to standard
// output, messages and progress go to standard error, and the certificate path and pass phrase
// come from the command line, the pass file, the terminal or standard input.
class ConsoleUi : public CertificateUi {
 public:
  // With --yes the question is printed and answered Yes without reading. Without a terminal on
  // standard input it is answered No without a prompt. Otherwise only "y", "Y" or "yes" on the
  // typed line count as Yes, so an empty line or end of input means No. The first argument is
  // ignored.
  bool Ask(uint32_t, const std::string& text) override {
    std::printf("%s\n", text.c_str());
    if (g_yes) {
      std::printf("Yes\n");
      return true;
    }
    if (!::isatty(0)) return false;
    std::printf("[y/N] ");
    std::fflush(stdout);
    std::string answer;
    std::getline(std::cin, answer);
    return answer == "y" || answer == "Y" || answer == "yes";
  }
  void Tell(uint32_t, const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  // Supplies the CERTFILE argument in place of a file choice; an empty path means nothing was
  // chosen and the operation gets false.
  bool ChooseCertificate(std::string* path) override {
    if (certificate_.empty()) return false;
    *path = certificate_;
    return true;
  }
  // Tries the first line of the pass file, then a prompt without echo through getpass on a
  // terminal, then the first line of standard input, so a script can pipe the phrase in. A pass
  // file that cannot be opened gives an empty phrase rather than falling back to the prompt.
  std::string KeyPassword() override {
    std::string password;
    if (!g_passwordFile.empty()) {
      std::ifstream in(g_passwordFile);
      std::getline(in, password);
    } else if (::isatty(0)) {
      char* typed = ::getpass("Password: ");
      if (typed != nullptr) password = typed;
    } else {
      std::getline(std::cin, password);
    }
    return password;
  }
  void Progress(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  // Set by Network from the import argument before ImportCertificate runs; it stays empty for
  // delete.
  std::string certificate_;
};

// Prints one status line per component from ReadSheetStatus, with detail lines mostly where the
// component's status is 0, and always returns kExitOk, so the statuses never change the exit
// status.
int Status() {
  SheetStatus s = ReadSheetStatus(true);
  std::printf("%s\n", StatusLine(s.local, kLocalAvailable));
  if (s.local == 0) {
    std::printf("  local challenge in force: %s\n", s.localInForce ? "yes" : "no");
    if (LogonGateNotAtTop()) std::printf("  logongate is loaded below another logon module\n");
  }
  std::printf("%s\n", StatusLine(s.remote, kRemoteAvailable));
  if (s.remote == 0) std::printf("  security host registered: %s\n", s.rasSecurityOn ? "yes" : "no");
  std::printf("%s\n", StatusLine(s.web, kWebAvailable));
  std::printf("%s\n", StatusLine(s.network, kNetworkAvailable));
  // Besides status 0, the certificate line is also printed for kNetworkInitFailed and
  // kNetworkRootFailed, unlike the other components' detail lines.
  if (s.network == 0 || s.network == kNetworkInitFailed || s.network == kNetworkRootFailed)
    std::printf("  server certificate installed: %s\n", CertificateInstalled() ? "yes" : "no");
  return kExitOk;
}

// Accepts exactly one word after the command, "on" or "off". For example, {"local","on"} sets *on
// true, while {"local"} or {"local","yes"} return kExitUsage and leave *on untouched.
int OnOff(const std::vector<std::string>& a, bool* on) {
  if (a.size() != 2 || (a[1] != "on" && a[1] != "off")) return kExitUsage;
  *on = a[1] == "on";
  return kExitOk;
}

// Switches the pam-auth-update profile and reports the result. The printed path is prefixed with
// qv::paths::Root(): under a private root "/srv/r" it shows "/srv/r/etc/pam.d/common-auth", and on
// this machine plain "/etc/pam.d/common-auth".
bool SetProfile(bool on) {
  std::string error;
  if (SetLogonPamProfile(on, &error)) {
    std::printf("pam-auth-update profile \"%s\" %s (%s/etc/pam.d/common-auth)\n", kLogonPamProfile,
                on ? "enabled" : "disabled", qv::paths::Root().c_str());
    return true;
  }
  std::fprintf(stderr, "authpanel: %s\n", error.c_str());
  return false;
}

int Local(const std::vector<std::string>& a) {
  bool on = false;
  if (OnOff(a, &on) != kExitOk) return kExitUsage;
  // Switching on needs the logon module installed (CheckLogonModule().status 0); switching off has
  // no such check.
  if (on && CheckLogonModule().status != 0) {
    std::fprintf(stderr, "%s\n", AdminText(kLocalNotInstalled));
    return kExitFailed;
  }
  // The warning is printed before the chain is restored, while LogonGateNotAtTop still reflects
  // the current chain.
  if (!on && LogonGateNotAtTop()) std::fprintf(stderr, "%s\n", ChainMessage(281).c_str());
  bool ok = SetLogonModuleChain(on);
  // SetProfile is on the left of && so it runs even when the chain change failed; either failure
  // makes the command exit 1.
  ok = SetProfile(on) && ok;
  // The drop-in's existence is tested by opening its path; only then is the hint printed.
  if (!on && std::ifstream(SshDropInPath()))
    std::printf("sshd asks no passcode any more; \"authpanel ssh off\" restores its password logons\n");
  return ok ? kExitOk : kExitFailed;
}

// Has a running sshd read its configuration again (on this machine only,
// not under a private root).
void ReloadSshd() {
  if (!qv::paths::Root().empty()) return;
  // Tries ssh.service before sshd.service and reloads only the first unit that systemctl reports
  // active, then stops. When neither is active, nothing is reloaded or printed. A failed reload is
  // reported but does not change the caller's exit status.
  for (const char* unit : {"ssh.service", "sshd.service"}) {
    if (qv::process::RunAndWait({"systemctl", "is-active", "--quiet", unit}, 10000).exitStatus != 0) continue;
    if (qv::process::RunAndWait({"systemctl", "reload", unit}, 30000).exitStatus == 0) {
      std::printf("%s reloaded\n", unit);
    } else {
      std::fprintf(stderr, "authpanel: systemctl reload %s failed\n", unit);
    }
    return;
  }
}

int Ssh(const std::vector<std::string>& a) {
  bool on = false;
  if (OnOff(a, &on) != kExitOk) return kExitUsage;
  std::string detail;
  // Switching off removes the drop-in first. The profile is disabled only when CheckLogonModule
  // reports no local challenge in force, so "ssh off" never undoes "local on". sshd is reloaded
  // even if disabling the profile failed.
  if (!on) {
    if (SetSshDropIn(false, &detail) != SshResult::kOk) {
      std::fprintf(stderr, "authpanel: %s could not be removed\n", SshDropInPath().c_str());
      return kExitFailed;
    }
    std::printf("removed %s\n", SshDropInPath().c_str());
    bool ok = true;
    if (!CheckLogonModule().challengeInForce) ok = SetProfile(false);
    ReloadSshd();
    return ok ? kExitOk : kExitFailed;
  }
  // Switching on needs the logon module installed before the drop-in is written.
  if (CheckLogonModule().status != 0) {
    std::fprintf(stderr, "%s\n", AdminText(kLocalNotInstalled));
    return kExitFailed;
  }
  // Each failure result of SetSshDropIn has its own message and exits 1 before the profile is
  // touched. So the profile is enabled and sshd reloaded only after the drop-in was installed and
  // accepted.
  switch (SetSshDropIn(true, &detail)) {
    case SshResult::kOk:
      break;
    case SshResult::kNoSshd:
      std::fprintf(stderr, "authpanel: sshd is not installed here (apt install openssh-server)\n");
      return kExitFailed;
    case SshResult::kWriteFailed:
      std::fprintf(stderr, "authpanel: %s\n", detail.c_str());
      return kExitFailed;
    case SshResult::kCheckFailed:
      std::fprintf(stderr,
                   "authpanel: %s with %s; nothing was changed. Run sshd -t to see why.\n",
                   detail.c_str(), SshDropInPath().c_str());
      return kExitFailed;
  }
  std::printf("installed %s (sshd -t accepts the configuration)\n", SshDropInPath().c_str());
  // A profile failure here exits 1 without reloading sshd, leaving the installed drop-in in place.
  if (!SetProfile(true)) return kExitFailed;
  ReloadSshd();
  std::printf("Keep this root shell open until a new ssh logon has worked: password, then \"Enter PASSCODE:\".\n");
  return kExitOk;
}

int Web(const std::vector<std::string>& a) {
  // Needs exactly "on" or "off" and a SITE. A SITE that ParseWebSite rejects exits 1 with its own
  // message rather than 2, so RunCommand prints no second usage line.
  if (a.size() != 3 || (a[1] != "on" && a[1] != "off")) return kExitUsage;
  int site = 0;
  if (!ParseWebSite(a[2], &site)) {
    std::fprintf(stderr,
                 "authpanel: \"%s\" is no site: SITE is a number from 1 to 255 (site N in /etc/tavrik/webgated.conf)\n",
                 a[2].c_str());
    return kExitFailed;
  }
  return a[1] == "on" ? WebOn(site) : WebOff(site);
}

int Remote(const std::vector<std::string>& a) {
  bool on = false;
  if (OnOff(a, &on) != kExitOk) return kExitUsage;
  // Only switching on checks CheckRemoteAccess; a non-zero status is printed through AdminText and
  // exits 1, while switching off always calls SetRasSecurityHost.
  if (on && CheckRemoteAccess().status != 0) {
    std::fprintf(stderr, "%s\n", AdminText(CheckRemoteAccess().status));
    return kExitFailed;
  }
  return SetRasSecurityHost(on) ? kExitOk : kExitFailed;
}

int Network(const std::vector<std::string>& a) {
  if (a.size() < 2) return kExitUsage;
  // register and unregister ignore any further words. SetPamFront is skipped with --registry-only;
  // otherwise it runs even if the registration failed, and both results must succeed for exit 0.
  if (a[1] == "register" || a[1] == "unregister") {
    bool on = a[1] == "register";
    bool ok = SetNetworkFilterRegistration(on);
    if (!g_registryOnly) ok = SetPamFront(PamFront::kNetwork, on) && ok;
    return ok ? kExitOk : kExitFailed;
  }
  // import and delete report success through the flag the operation sets, not through a return
  // value; a wrong number of words gives usage.
  ConsoleUi ui;
  if (a[1] == "import") {
    if (a.size() != 3) return kExitUsage;
    ui.certificate_ = a[2];
    bool stored = false;
    ImportCertificate(ui, &stored);
    return stored ? kExitOk : kExitFailed;
  }
  if (a[1] == "delete") {
    if (a.size() != 2) return kExitUsage;
    bool deleted = false;
    DeleteCertificate(ui, &deleted);
    return deleted ? kExitOk : kExitFailed;
  }
  return kExitUsage;
}

int Service(const std::vector<std::string>& a) {
  if (a.size() != 3) return kExitUsage;
  const std::string& name = a[1];
  const std::string& op = a[2];
  Progress progress = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  // Prints the name for states 1 to 4 and "unknown" for any other value: 4 prints "running", while
  // 0 or 7 print "unknown". It exits 0 either way.
  if (op == "state") {
    static const char* kStates[] = {"", "stopped", "start pending", "stop pending", "running"};
    uint32_t state = QueryServiceState(name);
    std::printf("%s\n", state >= 1 && state <= 4 ? kStates[state] : "unknown");
    return kExitOk;
  }
  // Each operation stores its error code and the message number later handed to
  // ServiceErrorMessage; restart passes both the stop and start bits in one ControlService call.
  uint32_t error = 0;
  uint32_t message = 0;
  if (op == "start") {
    error = ControlService(name, kServiceStart, progress), message = 269;
  } else if (op == "stop") {
    error = ControlService(name, kServiceStop, progress), message = 270;
  } else if (op == "restart") {
    error = ControlService(name, kServiceStop | kServiceStart, progress), message = 271;
  } else if (op == "auto" || op == "demand") {
    error = SetServiceStartType(name, op == "auto" ? qv::service::kStartAutomatic : qv::service::kStartOnDemand);
    message = 268;
  } else {
    return kExitUsage;
  }
  // A zero error is success; any other prints the formatted message and exits 1, while an unknown
  // operation has already returned 2.
  if (error == 0) return kExitOk;
  std::fprintf(stderr, "%s\n", ServiceErrorMessage(message, error).c_str());
  return kExitFailed;
}

// Used by disable: prints each question on standard error and answers it with the --yes flag
// alone, never reading the terminal, so without --yes every question is answered No. The context
// pointer is ignored; RunCommand passes nullptr.
bool ConfirmOnConsole(const std::string& text, void*) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return g_yes;
}

}  // namespace

const char* HelpText() { return kHelp; }

int RunCommand(const std::vector<std::string>& all) {
  std::vector<std::string> a;
  // Options are recognized at any position and removed, so "network import --yes c.pem" and
  // "network import c.pem --yes" both leave a = {"network","import","c.pem"}. --pass-file consumes
  // the next argument; a trailing --pass-file with nothing after it stays in a as a plain word.
  for (size_t i = 0; i < all.size(); ++i) {
    // --help wins over everything else, even a command given before it, and exits 0 without
    // running anything.
    if (all[i] == "--help" || all[i] == "-h") {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (all[i] == "--yes" || all[i] == "-y") {
      g_yes = true;
    } else if (all[i] == "--restart") {
      g_restart = true;
    } else if (all[i] == "--registry-only") {
      g_registryOnly = true;
    } else if ((all[i] == "--pass-file" || all[i] == "--password-file") && i + 1 < all.size()) {
      g_passwordFile = all[++i];
    } else {
      a.push_back(all[i]);
    }
  }
  // No words at all, or "sheet" first, opens the window; the words after "sheet" are passed on
  // without "sheet" itself.
  if (a.empty() || a[0] == "sheet") {
    return OpenSheet(a.empty() ? a : std::vector<std::string>(a.begin() + 1, a.end()));
  }
  const std::string& command = a[0];
  // status, show and set get no IsPanelAdministrator check here; set receives the flags as
  // PageOptions, and SetPage returns kExitDenied itself when the sheet cannot be built.
  if (command == "status") return a.size() == 1 ? Status() : kExitUsage;
  if (command == "show" || command == "set") {
    int rc = command == "show" ? ShowPage(a) : SetPage(a, PageOptions{g_yes, g_restart});
    if (rc == kExitUsage) std::fprintf(stderr, "authpanel: bad arguments for \"%s\" (see --help)\n", command.c_str());
    return rc;
  }
  // Unknown commands are rejected before the administrator check, so they exit 2 even for someone
  // who is not an administrator.
  if (command != "local" && command != "ssh" && command != "web" && command != "remote" && command != "network" && command != "service" &&
      command != "disable") {
    std::fprintf(stderr, "authpanel: unknown command \"%s\" (see --help)\n", command.c_str());
    return kExitUsage;
  }
  if (!qv::panel::IsPanelAdministrator()) {
    std::fprintf(stderr, "authpanel: only an administrator may change the registrations\n");
    return kExitDenied;
  }
  // rc starts at kExitUsage and exactly one of the checks below matches; whichever handler returns
  // kExitUsage, the usage line is printed once here.
  int rc = kExitUsage;
  if (command == "local") rc = Local(a);
  if (command == "ssh") rc = Ssh(a);
  if (command == "web") rc = Web(a);
  if (command == "remote") rc = Remote(a);
  if (command == "network") rc = Network(a);
  if (command == "service") rc = Service(a);
  // disable succeeds only when DisableLantraWith returns 1; any other value exits 1.
  if (command == "disable") rc = DisableLantraWith(ConfirmOnConsole, nullptr) == 1 ? kExitOk : kExitFailed;
  if (rc == kExitUsage) std::fprintf(stderr, "authpanel: bad arguments for \"%s\" (see --help)\n", command.c_str());
  return rc;
}

}  // namespace authpanel
