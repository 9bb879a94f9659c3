/*
 * Implements the web on and off commands for a site of webgated's configuration. WebOn appends a
 * site block when the site is absent and has webgated check the whole file, putting the old
 * contents back if it refuses. It then sets up sites, switches the gatesnap agent on, manages the
 * systemd unit and prints nginx instructions. WebOff only switches the agent off and restarts the
 * service, leaving the configuration as it is. Services are controlled only when no private root
 * is set; under a private root only files change.
 */
#include "admin/panel/web_door.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "admin/panel/cli_commands.h"
#include "admin/registrations/module_files.h"
#include "platform/paths/paths.h"
#include "platform/process/run.h"

namespace authpanel {
namespace {

constexpr int kToolMs = 60000;

// Splits text into lines of whitespace-separated words after cutting each line at its first #. A
// blank or comment-only line gives an empty vector, so callers check word counts.
std::vector<std::vector<std::string>> Words(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    lines.push_back(std::move(w));
  }
  return lines;
}

std::string ConfigPath() { return qv::paths::Root() + "/etc/tavrik/webgated.conf"; }

bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Replaces the file, keeping its mode (0644 for a new one).
bool WriteText(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::perms mode = fs::status(path, ec).permissions();
  // A missing file has unknown permissions, so a new file gets 0644. The mask keeps only the
  // permission and special-mode bits.
  if (ec || mode == fs::perms::unknown) mode = static_cast<fs::perms>(0644);
  return qv::paths::WriteFileReplacing(path, text, static_cast<unsigned>(mode) & 07777) == 0;
}

// Runs a program of the package's; true when it exits 0.
bool Tool(const std::vector<std::string>& argv) {
  std::vector<std::string> args = argv;
  // argv[0] becomes a path under the package's program directory, so the tool is never looked up
  // in PATH.
  args[0] = qv::admin::ProgramDir() + "/" + argv[0];
  // Flushes buffered output first so that lines already printed appear before anything the child
  // writes.
  std::fflush(stdout);
  qv::process::RunResult r = qv::process::RunAndWait(args, kToolMs);
  // Success needs both a launch with no error and exit status 0.
  return r.error == 0 && r.exitStatus == 0;
}

// systemctl for webgated on this machine (not under a private root).
void Systemctl(const std::vector<std::string>& args, const char* done) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (qv::process::RunAndWait(argv, 60000).exitStatus == 0) {
    std::printf("%s\n", done);
  } else {
    std::fprintf(stderr, "authpanel: systemctl %s webgated failed (journalctl -u webgated tells why)\n",
                 args.front().c_str());
  }
}

bool WebgatedActive() {
  return qv::process::RunAndWait({"systemctl", "is-active", "--quiet", "webgated.service"}, 10000).exitStatus == 0;
}

// Prints both nginx routes: auth_request through an upstream on the socket, or the webgate module
// keyed by site number. The socket path appears twice, hence the argument order socket, site,
// socket.
void NextForNginx(int site, const std::string& socket) {
  std::printf(
      "Next, in nginx on this machine (then nginx -t && systemctl reload nginx):\n"
      "  with auth_request, in the http block:\n"
      "    upstream webgated { server unix:%s; keepalive 32; keepalive_timeout 15s; }\n"
      "  and in the site's server block:\n"
      "    include /usr/share/doc/tavrik-auth/examples/nginx/webgated-auth.conf;\n"
      "  with, in each protected location, the lines that file lists (auth_request /_door_auth; ...);\n"
      "  or with the module (apt install ./libnginx-mod-http-webgate_*.deb; usermod -aG tavrik-web www-data),\n"
      "  in the server block:\n"
      "    webgate on;\n"
      "    webgate_site %d;\n"
      "    location /Lantra/ { proxy_pass http://unix:%s:; proxy_set_header Host $http_host;"
      " proxy_set_header X-Forwarded-For $remote_addr; }\n"
      "  (the example: /usr/share/doc/libnginx-mod-http-webgate/webgate-site.conf).\n",
      socket.c_str(), site, socket.c_str());
}

}  // namespace

// Accepts one to three digits with no leading zero, in 1..255: "7" and "255" pass; "07", "0",
// "256" and "1a" fail. *site is written only on success.
bool ParseWebSite(const std::string& text, int* site) {
  if (text.empty() || text.size() > 3 || text[0] == '0') return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 255) return false;
  *site = n;
  return true;
}

std::string NewWebSiteBlock(int site, const std::string& socket) {
  return "\n# Added by authpanel web on " + std::to_string(site) +
         ": nginx on this machine asks through the socket\n"
         "# (auth_request to forward_auth, or the module's passcode pages).\n"
         "site " + std::to_string(site) + "\n"
         "  listen unix:" + socket + "\n"
         "  forward_auth /_door_auth\n"
         "  protect /\n";
}

// A site starts at a two-word "site N" line and runs until the next such line. Only the first
// listen unix: line of the matching site is kept, without its five-character prefix. Returns true
// when the site exists even if it has no such line, leaving socket empty.
bool FindWebSite(const std::string& config, int site, std::string* socket) {
  bool in = false, found = false;
  socket->clear();
  for (const auto& w : Words(config)) {
    if (w.size() == 2 && w[0] == "site") {
      in = w[1] == std::to_string(site);
      found = found || in;
    } else if (in && w.size() == 2 && w[0] == "listen" && w[1].rfind("unix:", 0) == 0 && socket->empty()) {
      *socket = w[1].substr(5);
    }
  }
  return found;
}

// Compares the exact unix: listen word across all sites, so a path used by any site counts as
// taken.
bool SocketTaken(const std::string& config, const std::string& socket) {
  for (const auto& w : Words(config)) {
    if (w.size() == 2 && w[0] == "listen" && w[1] == "unix:" + socket) return true;
  }
  return false;
}

int WebOn(int site) {
  if (!qv::admin::ProgramPresent("webgated")) {
    std::fprintf(stderr, "authpanel: webgated is not installed here (%s)\n", qv::admin::ProgramDir().c_str());
    return kExitFailed;
  }
  const std::string path = ConfigPath();
  std::string old_text;
  bool existed = ReadText(path, &old_text);
  std::string socket;
  bool changed = false;
  // For a new site the shared nginx.sock is used unless another site already listens on it; then a
  // per-site name is used, e.g. site 7 gets nginx-7.sock.
  if (!FindWebSite(old_text, site, &socket)) {
    socket = qv::paths::Root() + "/run/webgated/nginx.sock";
    if (SocketTaken(old_text, socket)) socket = qv::paths::Root() + "/run/webgated/nginx-" + std::to_string(site) + ".sock";
    std::string text = old_text;
    // Keeps the new block from joining a final line that lacks its newline.
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (!WriteText(path, text + NewWebSiteBlock(site, socket))) {
      std::fprintf(stderr, "authpanel: cannot write %s\n", path.c_str());
      return kExitFailed;
    }
    // The combined text is written first because webgated is given the path and checks the file as
    // it is on disk.
    if (!Tool({"webgated", "--check-config", "--config", path})) {
      // Another line of the file is wrong: leave it as it was.
      if (existed) {
        WriteText(path, old_text);
      } else {
        std::remove(path.c_str());
      }
      std::fprintf(stderr, "authpanel: webgated refuses %s with site %d added; nothing was changed\n", path.c_str(),
                   site);
      return kExitFailed;
    }
    std::printf("site %d added to %s (listen unix:%s, forward_auth /_door_auth, protect /)\n", site, path.c_str(),
                socket.c_str());
    changed = true;
  } else {
    std::printf("site %d is in %s already\n", site, path.c_str());
  }
  // The site's settings and its saved cookie secret; the agent on it.
  if (!Tool({"webgated", "--set-up-sites", "--config", path}) ||
      (qv::admin::ProgramPresent("gatesnap") &&
       !Tool({"gatesnap", "--site", std::to_string(site), "--yes", "site", "--enable"}))) {
    // Reached when set-up fails, or when gatesnap is installed but refuses; without gatesnap only
    // set-up has to succeed. Any configuration change already made stays in place.
    std::fprintf(stderr, "authpanel: site %d could not be set up\n", site);
    return kExitFailed;
  }
  std::printf("site %d: its settings and saved cookie secret are in %s/etc/tavrik/metabase; the agent is on\n", site,
              qv::paths::Root().c_str());
  // An empty root means the real machine. The unit is enabled and started when inactive; it is
  // restarted only when a site was added, so an unchanged configuration causes no restart.
  if (qv::paths::Root().empty()) {
    Systemctl({"enable", "webgated.service"}, "webgated.service enabled");
    if (!WebgatedActive()) {
      Systemctl({"start", "webgated.service"}, "webgated.service started");
    } else if (changed) {
      Systemctl({"restart", "webgated.service"}, "webgated.service restarted (nobody is signed out)");
    }
  }
  // Empty when the existing site block has no listen unix: line.
  if (socket.empty()) {
    std::printf("site %d has no \"listen unix:\" line: nginx on this machine needs one (see webgated --help)\n", site);
  } else {
    NextForNginx(site, socket);
  }
  return kExitOk;
}

int WebOff(int site) {
  std::string text, socket;
  // A missing file or site counts as success with nothing done, so the command can be repeated.
  if (!ReadText(ConfigPath(), &text) || !FindWebSite(text, site, &socket)) {
    std::printf("site %d is not in %s: nothing to do\n", site, ConfigPath().c_str());
    return kExitOk;
  }
  if (!qv::admin::ProgramPresent("gatesnap") ||
      !Tool({"gatesnap", "--site", std::to_string(site), "--yes", "site", "--disable"})) {
    // Without gatesnap the agent cannot be switched off, so that is reported as a failure too.
    std::fprintf(stderr, "authpanel: the agent could not be taken off site %d\n", site);
    return kExitFailed;
  }
  std::printf("site %d: the passcode is no longer asked\n", site);
  // Restarted only on the real machine and only when it is running; the site block stays in the
  // configuration.
  if (qv::paths::Root().empty() && WebgatedActive()) {
    Systemctl({"restart", "webgated.service"}, "webgated.service restarted");
  }
  return kExitOk;
}

}  // namespace authpanel
