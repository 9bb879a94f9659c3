// A site served twice for tests and benchmarks: by webgated, and by a real
// nginx with the module loaded, both on loopback ports of a private root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/process_probe.h"

namespace gatesite {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& name) const;
};

// One request on a fresh connection; every wait ends after 10 s.
Reply Send(uint16_t port, const std::string& method, const std::string& target, const std::vector<std::string>& extra,
           const std::string& body = {});
// A connection to the loopback port whose reads and writes wait at most 10 s;
// -1 on failure.
int Connect(uint16_t port);
// GETs of `target` on one kept-alive connection, one per header list; each
// but the last answer must carry a Content-Length.
std::vector<Reply> SendKeptAlive(uint16_t port, const std::string& target,
                                 const std::vector<std::vector<std::string>>& headers);
using qvtest::FreePort;  // a free loopback port
// The build tree (QV_BUILD_DIR, else ".").
std::string BuildDir();
// Site `site` ("/LM/W3SVC/N") in the metabase as webgated makes it, with the
// saved secret every host of the site checks the same cookies with.
bool SaveSite(const std::string& site);
// nginx's temporary directories under `prefix`, as lines of an http block.
std::string NginxTempPaths(const std::string& prefix);
void Write(const std::string& path, const std::string& text);
std::string Read(const std::string& path);

// A child process, stopped (SIGTERM, then SIGKILL) on every path.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }
  bool Start(const std::vector<std::string>& argv, const std::string& log);
  // SIGTERM, then SIGKILL after `grace_ms`.
  void Stop(int grace_ms = 5000);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// What a shell command running nginx starts with ("" outside sanitizer
// builds, where the module needs its runtime loaded first).
std::string NginxEnvironment();

inline constexpr char kBrowser[] = "gate-test/1";

// Under `dir` (inside the TAVRIK_ROOT of the caller): www/ with
// secure/page.html (protected) and public/index.html, site 1 with a saved
// secret, webgated, then nginx with `webgate on` for the server and
// `extra` added to its server block ("@GATE_PORT@" there is webgated's port,
// "@GATE_SOCKET@" the local socket nginx reaches it through). The caller's
// time_delta is the agent's once Start returns.
struct GateSite {
  std::string dir;
  std::string gated_extra;  // lines added to webgated's site block
  uint16_t gate_port = 0, nginx_port = 0;
  std::string socket;  // webgated's socket for nginx
  std::string server_extra;  // `extra` of Start
  Child gated, nginx;

  bool Start(const std::string& build_dir, const std::string& site_dir, int workers, const std::string& extra,
             std::string* error);
  std::string Logs() const;
  // nginx.conf for this site under `prefix`, listening on `port`; workers 0
  // runs one process without a master.
  std::string NginxConf(const std::string& build_dir, const std::string& prefix, uint16_t port, int workers) const;
  // "Cookie: ..." of the local cookie of site `instance` for `user`,
  // stamped `age` seconds ago.
  static std::string Cookie(const char* user, const char* address = "127.0.0.1", int age = 0,
                            const char* instance = "1");
};

}  // namespace gatesite
