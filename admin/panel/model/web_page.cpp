/*
 * Works out which address opens the web door's administration console. It then starts a browser on
 * it through the replaceable program hook and warns the user when that fails.
 */
#include "admin/panel/model/web_page.h"

#include "admin/panel/model/settings_values.h"
#include "admin/panel/model/system_hooks.h"
#include "platform/paths/paths.h"
#include "web/host/config.h"

namespace qv::panel {
namespace {

bool ReachableOnLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address == "localhost" || address == "0.0.0.0" ||
         address == "::" || address == "*";
}

}  // namespace

std::string WebPage::ConsoleTarget() {
  std::string path = ReadText(kLantraKey, "ISMPath");
  if (!path.empty()) return path;
  webgated::Config config;
  std::string error;
  if (!webgated::LoadConfig(paths::Root() + "/etc/tavrik/webgated.conf", &config, &error) ||
      config.admin_page.empty()) {
    return "";
  }
  // The page answers loopback connections only.
  for (const webgated::Site& site : config.sites) {
    for (const webgated::Endpoint& e : site.listen)
      if (ReachableOnLoopback(e.address)) return "http://127.0.0.1:" + std::to_string(e.port) + config.admin_page + "/";
    for (const webgated::Endpoint& e : site.listen_tls)
      if (ReachableOnLoopback(e.address)) return "https://127.0.0.1:" + std::to_string(e.port) + config.admin_page + "/";
  }
  return "";
}

bool WebPage::StartConsole() {
  std::string target = ConsoleTarget();
  // An empty startProgram counts as a failure and leads to warning 248, as an empty target does.
  if (!target.empty() && Hooks().startProgram && Hooks().startProgram({"xdg-open", target})) return true;
  asker_.Tell(248, Icon::kWarning);
  return false;
}

}  // namespace qv::panel
