// webgated: the web door's host. Serves the sites of its configuration with
// the web agent's request filter, the filter checker and the extension.
#include <openssl/crypto.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/service/service.h"
#include "web/check/gatecheck.h"
#include "web/extension.h"
#include "web/filter.h"
#include "web/host/config.h"
#include "web/host/metrics_listener.h"
#include "web/host/redis_store.h"
#include "web/host/instance_note.h"
#include "web/host/server.h"
#include "web/host/site_setup.h"
#include "web/shared_handles.h"
#include "web/timebase.h"

namespace {

// Printed whole for -h or --help, which exits 0 before the configuration is read; it is the
// manual: usage, configuration keywords, limits, signals and exit statuses.
const char kHelp[] =
    "NAME\n"
    "    webgated - the web door: passcode log-in in front of web content\n"
    "\n"
    "SYNOPSIS\n"
    "    webgated [--config FILE] [--ports-file FILE] [--client-library PATH]\n"
    "    webgated --check-config [--config FILE]\n"
    "    webgated --set-up-sites [--config FILE]\n"
    "\n"
    "DESCRIPTION\n"
    "    Listens on the HTTP and HTTPS addresses of every site of its configuration file\n"
    "    and runs each request through the web agent's request filter and the filter\n"
    "    checker. Unauthenticated requests for protected URLs get the passcode pages of\n"
    "    the authentication extension (at Lantra_URL, default /Lantra/webgate.dll);\n"
    "    authenticated ones are served from the site's document root (static files with\n"
    "    content types, ranges and conditional requests) or passed to its upstream\n"
    "    application with the user in X-Remote-User (a client's own X-Remote-User, and\n"
    "    the remote_user_header, are dropped in every spelling a gateway reads as the\n"
    "    same name: any case, '_' for '-'), which is sent the path the filter judged\n"
    "    (re-encoded where the target's own path was not already that path) with the\n"
    "    query. At a site's forward_auth path it answers nginx auth_request for\n"
    "    X-Original-URI: 200 with X-Remote-User, 401 with X-Lantra-Location (the\n"
    "    passcode page), 401 without it for a refused target (the shipped nginx\n"
    "    snippet answers that with 400), or 403.\n"
    "    A target whose path reads differently once decoded is refused with 400: an\n"
    "    escape of '?', '#', NUL, '/' or '\\', a malformed escape, a backslash or '#',\n"
    "    a \".\" or \"..\" element (plain or escaped), or a path without a leading '/'.\n"
    "    Protection marks, bindings and the agent's settings live in the web settings\n"
    "    store, the \"metabase\" (/etc/tavrik/metabase/metabase.mb, see mbtool; its path\n"
    "    /LM/W3SVC/N is site N); the protect/unprotect lines of the configuration set\n"
    "    marks at start.\n"
    "    At its first start on a site webgated enables the agent there; a site where an\n"
    "    administrator disabled it (gatesnap site --disable) stays disabled and is served\n"
    "    without the agent (no filter, no passcode pages) from the next start of webgated.\n"
    "    Every site needs a saved cookie secret, which every process that checks its\n"
    "    cookies (webgated, nginx's workers with the module) reads from the metabase.\n"
    "    Writing it takes root: --set-up-sites, run as root by the service before\n"
    "    webgated starts as its own user, writes the sites and saves a new secret for\n"
    "    each site that has none. A site without one is refused (500) and logged,\n"
    "    never given a secret of one process's own.\n"
    "    Bindings are written ADDRESS:PORT:NAME, an IPv6 address in brackets.\n"
    "    A mark changed by another program (gatesnap, mbtool) applies within a second.\n"
    "    GroupSecurity (the cookie's groups against the file's owning group and ACL)\n"
    "    applies to document-root files only: proxied content has no file to judge.\n"
    "    Files are served only by their real path: a symbolic link or another spelling\n"
    "    of a path is not found. Everything under Lantra_URL goes to the extension.\n"
    "\n"
    "    One webgated serves a root: it holds <root>/run/tavrik/webgated.lock. A second\n"
    "    one started on the same root says so on its standard error (the journal) and\n"
    "    goes on; both then use the same sites' settings, secrets and token store, and a\n"
    "    listener both name fails in the second, which then exits.\n"
    "\n"
    "OPTIONS\n"
    "    --config FILE        configuration (default <root>/etc/tavrik/webgated.conf)\n"
    "    --check-config       read and check the configuration, print the sites, exit\n"
    "    --set-up-sites       write the sites to the metabase and save a cookie secret\n"
    "                         for each that has none (as root), print what was done, exit\n"
    "    --ports-file FILE    write \"site N http|https ADDRESS:PORT\" per listener once\n"
    "                         listening (useful with port 0), \"site N http unix:PATH\"\n"
    "                         per nginx socket\n"
    "    --client-library P   the authentication client library (default by name)\n"
    "    -h, --help           this text\n"
    "\n"
    "CONFIGURATION\n"
    "    workers N, access_log FILE, admin_page PATH, admin_group GROUP, admin_host HOST,\n"
    "    unix_socket_group GROUP, the LIMITS below;\n"
    "    then per site: site N, server_name, listen ADDR:PORT, listen unix:PATH,\n"
    "    listen_tls ADDR:PORT, certificate FILE, key FILE, document_root DIR,\n"
    "    upstream ADDR:PORT, forward_auth PATH, trusted_proxy ADDR, remote_user_header NAME,\n"
    "    protect PATH, unprotect PATH, basic_auth_pam SERVICE, basic_auth_realm REALM,\n"
    "    basic_auth_plain_http yes|no. See /usr/share/doc/tavrik-auth/examples/webgated.conf.\n"
    "    state_store URL, state_store_password_file FILE, state_store_timeout MS,\n"
    "    state_key_file FILE and metrics_listen ADDR:PORT: see SEVERAL SERVERS and METRICS.\n"
    "    See NGINX ON THIS MACHINE for listen unix: and unix_socket_group.\n"
    "    workers N (default 4) is the number of event-loop threads (a connection stays on\n"
    "    one) and of the threads that run the passcode pages, the administration page\n"
    "    and PAM checks, so that these never hold up other connections.\n"
    "\n"
    "LIMITS\n"
    "    Global settings against slow, silent and greedy clients (defaults shown):\n"
    "    max_body_size 1m       a request body's bytes at most (k, m, g: powers of 1024);\n"
    "                           a longer one gets 413, a head over 16 KiB 431\n"
    "    header_timeout 20      seconds from the connection, or from the last answer, to\n"
    "                           a request's complete head (an idle connection closes too)\n"
    "    body_timeout 60        seconds from the head to the complete body\n"
    "    upstream_timeout 60    seconds for each step of the upstream's exchange (502)\n"
    "    max_connections_per_client 64\n"
    "                           connections from one address (an IPv6 /64) at once;\n"
    "                           0: no cap; a site's trusted_proxy and nginx's socket\n"
    "                           are never capped\n"
    "    max_connections 0      connections at once; 0: half the descriptor limit\n"
    "    A connection over a cap is closed at once (said on standard error at most once a\n"
    "    minute). At start webgated raises its soft descriptor limit to the hard one\n"
    "    (LimitNOFILE in the systemd unit). A file longer than 64 KiB is sent in 64 KiB\n"
    "    pieces as the client reads, so a slow reader holds one piece, not the file. An\n"
    "    upstream's answer over 1 MiB with a Content-Length is relayed the same way as it\n"
    "    comes (cut short, the client's connection closes); a shorter or chunked one is\n"
    "    read whole (64 MiB at most) and sent with its length. An answer that cannot be\n"
    "    read, a protocol switch or a status outside 200-599 gets 502. A request that\n"
    "    fails inside webgated gets 500 and is logged.\n"
    "\n"
    "NGINX ON THIS MACHINE\n"
    "    nginx in front of webgated on the same machine (the module's passcode pages,\n"
    "    or auth_request) reaches it through a local socket: listen unix:PATH in the\n"
    "    site (/run/webgated/nginx.sock; nginx: proxy_pass http://unix:PATH:; or an\n"
    "    upstream with server unix:PATH). webgated makes the socket at start, mode\n"
    "    0660 in group unix_socket_group (default www-data, nginx's workers), replacing\n"
    "    one a stopped webgated left. On its connections the client is the last\n"
    "    X-Forwarded-For entry, else X-Real-IP (when it is an address), the site's\n"
    "    forward_auth path answers, and the administration page is not served. Over\n"
    "    TCP these headers are believed only from a trusted_proxy ADDR, which is for a\n"
    "    front server on another machine: from 127.0.0.1 it would let any local\n"
    "    process name the client address (and so dodge an address's ban, or obtain\n"
    "    cookies bound to another address).\n"
    "\n"
    "BASIC AUTHENTICATION\n"
    "    With basic_auth_pam SERVICE, a request with \"Authorization: Basic\" has its user\n"
    "    and password checked by that PAM service (pam_authenticate, pam_acct_mgmt; the\n"
    "    password answers the hidden prompts). Accepted, the user is REMOTE_USER (the\n"
    "    operating-system user a cookie must belong to); refused, the answer is 401 with\n"
    "    WWW-Authenticate: Basic realm=\"REALM\" (default the server_name, else webgated).\n"
    "    Over plain HTTP the header is refused with 403 unless basic_auth_plain_http yes.\n"
    "    The header is never passed to an upstream.\n"
    "\n"
    "ADMINISTRATION PAGE\n"
    "    With admin_page PATH, the site page, domain configuration and path protection\n"
    "    are served below PATH on connections to a loopback address only (elsewhere 404).\n"
    "    The user is the one the door validated (protect PATH in the site), and must be\n"
    "    in admin_group (403 otherwise); the Host header must be a loopback listener's\n"
    "    ADDRESS:PORT, localhost:PORT or an admin_host (421 otherwise); every form POST\n"
    "    carries the user's form token (403 otherwise). Saving moves LastSavedTime and\n"
    "    the running server uses the new settings from its next request.\n"
    "\n"
    "SEVERAL SERVERS\n"
    "    Behind a load balancer, every webgated (and every nginx whose webgate_extension\n"
    "    leads to one) must agree on the hand-off tokens already taken, or a token could\n"
    "    be redeemed once per server, and on the sign-ins waiting for their next step.\n"
    "    By default both are held in each process's memory; with state_store they are\n"
    "    held on a Redis server (6.2 or later) that all of them share:\n"
    "    state_store redis://HOST[:PORT][/DB]   (PORT 6379, DB 0 by default; IPv6 in [])\n"
    "    state_store unix:/PATH[?db=N]          Redis's local socket\n"
    "    state_store_password_file FILE         AUTH with the file's one line; the file\n"
    "                           belongs to root (or webgated's user), mode 600\n"
    "    state_store_timeout 500 milliseconds for one operation, connecting included\n"
    "    state_key_file FILE    one line of at least 32 characters (openssl rand -hex 32),\n"
    "                           the same on every server, mode 600: waiting sign-ins\n"
    "                           are kept in Redis sealed with a key derived from it;\n"
    "                           without it they stay in the process that started them\n"
    "    Keys expire by Redis's own TTL: webgated:handoff:... (a token is taken by one\n"
    "    SET NX) and webgated:handle:NUMBER (AES-256-GCM, bound to its key name; a step\n"
    "    takes it by one GETDEL, so two servers never work on one sign-in, and puts back\n"
    "    what still waits for the rest of its 5 minutes). When Redis does not answer in\n"
    "    time a hand-off or a sign-in step gets 503 with the error page (message 19) and\n"
    "    a hand-off token stays unused; valid cookies keep working (they need no shared\n"
    "    state). webgated says so on standard error at most once a minute, tries a new\n"
    "    connection at most once a second, and says when Redis answers again.\n"
    "    Connections are pooled and reused across requests.\n"
    "\n"
    "METRICS\n"
    "    metrics_listen ADDR:PORT (a loopback address, port 0 any free one; off by\n"
    "    default) answers GET /metrics in the Prometheus text format:\n"
    "    webgated_requests_total{verdict=valid_cookie|challenged|refused} (refused: a\n"
    "    valid cookie then refused with 403 for its user or group),\n"
    "    webgated_signins_total{result=accepted|denied|next_tokencode|new_pin|\n"
    "    pin_changed|rejected|error} per sign-in step,\n"
    "    webgated_signin_tries_exhausted_total (sign-ins closed after their third\n"
    "    failed try; address bans are decided by the token store),\n"
    "    webgated_state_store_errors_total, and the histograms\n"
    "    webgated_state_store_seconds and webgated_token_check_seconds. Each thread\n"
    "    counts in its own slot; a scrape sums them. With --ports-file the listener is\n"
    "    written as \"metrics ADDRESS:PORT\".\n"
    "\n"
    "SIGNALS\n"
    "    SIGTERM or SIGINT stop the server.\n"
    "\n"
    "EXIT STATUS\n"
    "    0 stopped or configuration fine; 1 configuration or start failure; 2 usage.\n";

// Tests set this process's local clock: the file holds it, in seconds.
const char* g_clock_file = nullptr;
// Reads the file on every call, so a test can move the clock between requests; a missing or
// unreadable file, or a value that is not positive (for example "0"), falls back to the real time.
int64_t TestClock() {
  long long v = 0;
  if (FILE* f = std::fopen(g_clock_file, "r")) {
    if (std::fscanf(f, "%lld", &v) != 1) v = 0;
    std::fclose(f);
  }
  return v > 0 ? static_cast<int64_t>(v) : static_cast<int64_t>(std::time(nullptr));
}

// Every descriptor the hard limit allows; unless max_connections says
// otherwise, half of them for client connections, so that each has one
// left for its file or its upstream.
void UseDescriptorLimit(webgated::Config* config) {
  // When the limit cannot be read nothing changes, and a max_connections of 0 stays as configured.
  struct rlimit r {};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  // The soft limit is raised to the hard one; if setrlimit refuses, r keeps the old values and the
  // share below comes from the old soft limit.
  if (r.rlim_cur < r.rlim_max) {
    struct rlimit raised = {r.rlim_max, r.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  // An explicit max_connections, or an unlimited descriptor count, is left alone.
  if (config->max_connections == 0 && r.rlim_cur != RLIM_INFINITY) {
    // Example: a soft limit of 1024 gives (1024 - 32) / 2 = 496 connections; a limit of 64 or less
    // gives 16. The result is capped at 10,000,000 so that it fits the int.
    rlim_t half = r.rlim_cur > 64 ? (r.rlim_cur - 32) / 2 : 16;
    config->max_connections = static_cast<int>(std::min<rlim_t>(half, 10000000));
  }
}

}  // namespace

// The order matters: the configuration is loaded and checked first, --check-config exits before
// anything else is touched, the descriptor limit and the instance lock come before SetUpSites, and
// only then are the filters, the state store and the server built.
int main(int argc, char** argv) {
  // The default configuration lies under the root, which --config replaces.
  std::string config_path = qv::paths::Root() + "/etc/tavrik/webgated.conf";
  std::string ports_file, client_library;
  bool check = false, set_up = false;
  // Arguments are read left to right; a repeated option keeps its last value, and when both
  // --check-config and --set-up-sites are given the check runs and exits first.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the argument after an option as its value; an option at the end with no value is a
    // usage error and exits 2.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "webgated: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      *out = argv[++i];
    };
    if (a == "--config") {
      value(&config_path);
    } else if (a == "--ports-file") {
      value(&ports_file);
    } else if (a == "--client-library") {
      value(&client_library);
    } else if (a == "--check-config") {
      check = true;
    } else if (a == "--set-up-sites") {
      set_up = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "webgated: unknown argument %s (see --help)\n", a.c_str());
      return 2;
    }
  }
  webgated::Config config;
  std::string error;
  // Either failure, in the syntax or in the files the configuration names, is reported with the
  // configuration's path and exits 1.
  if (!webgated::LoadConfig(config_path, &config, &error) || !webgated::CheckFiles(config, &error)) {
    std::fprintf(stderr, "webgated: %s: %s\n", config_path.c_str(), error.c_str());
    return 1;
  }
  // A trusted_proxy on this machine is warned about but still accepted: any address starting
  // "127." or exactly "::1" counts here.
  for (const auto& s : config.sites) {
    for (const std::string& p : s.trusted_proxies) {
      if (p.rfind("127.", 0) != 0 && p != "::1") continue;
      std::fprintf(stderr,
                   "webgated: site %d: trusted_proxy %s is this machine: any local process may name the client "
                   "address; nginx here reaches webgated through \"listen unix:PATH\" instead\n",
                   s.instance, p.c_str());
    }
  }
  // The check prints and exits 0 without taking the lock, raising limits or touching the metabase.
  if (check) {
    std::printf("%s: configuration OK, %zu site(s)\n", config_path.c_str(), config.sites.size());
    std::printf("state store: %s\n",
                config.shared_store ? webgated::RedisUrlText(config.state_store).c_str() : "in this process");
    // Sign-ins are sealed into the store only when there is both a shared store and a key file;
    // otherwise they stay in this process.
    std::printf("waiting sign-ins: %s\n", config.shared_store && !config.state_key_file.empty()
                                               ? "in the state store, sealed with state_key_file"
                                               : "in this process");
    for (const auto& s : config.sites) {
      // A site's kind is chosen in order: a document root first, then an upstream when its port is
      // non-zero, else forward-auth only.
      std::printf("site %d: %zu http, %zu https and %zu nginx socket listener(s), %s\n", s.instance, s.listen.size(),
                  s.listen_tls.size(), s.listen_unix.size(),
                  !s.document_root.empty() ? ("document root " + s.document_root).c_str()
                                           : s.upstream.port ? "upstream" : "forward-auth only");
    }
    return 0;
  }
  const char* clock_file = std::getenv("TAVRIK_WEBGATED_CLOCK_FILE");
  // The test clock is honoured only when the real and effective user and group ids match, so the
  // variable is ignored in a setuid or setgid process.
  if (clock_file && *clock_file && getuid() == geteuid() && getgid() == getegid()) {
    g_clock_file = clock_file;
    lantra::SetLocalClockForTesting(TestClock);
  }
  // Done before any listener is opened, so the connection cap derived from the descriptor limit is
  // in place when the server reads the configuration.
  UseDescriptorLimit(&config);
  std::vector<std::string> notes;
  std::string other;
  // A held lock is only a warning: this process goes on and fails later only if a listener it
  // names is taken.
  if (!webgated::TakeInstanceLock(&other)) {
    std::fprintf(stderr,
                 "webgated: another webgated (process %s) runs on this root: both use the same sites' settings, "
                 "secrets and token store; a listener both name fails here\n",
                 other.empty() ? "unknown" : other.c_str());
  }
  // Runs both for --set-up-sites and before serving; a failure exits 1 in either case.
  if (!webgated::SetUpSites(config, &error, &notes)) {
    std::fprintf(stderr, "webgated: %s\n", error.c_str());
    return 1;
  }
  // For --set-up-sites the notes are the command's output, on standard output; when serving they
  // go to standard error.
  for (const std::string& n : notes) std::fprintf(set_up ? stdout : stderr, "webgated: %s\n", n.c_str());
  if (set_up) {
    std::printf("webgated: %zu site(s) set up in the metabase\n", config.sites.size());
    return 0;
  }
  // Done before any thread below is started.
  qv::service::BlockControlSignals();
  int rc = 0;
  {
    // The inner block ends before ReportStopped, so the filters, the extension, the store and the
    // server are destroyed first.
    lantra::CLantraFilter filter;
    // Without --client-library the filter keeps its own default library name.
    if (!client_library.empty()) filter.set_client_library(client_library);
    lantra::host::FilterVersion fv, cv;
    filter.GetFilterVersion(&fv);
    // A filter that did not start is only reported; the server still runs and is built with it.
    if (!filter.started()) std::fprintf(stderr, "webgated: the web agent did not start (see the trace)\n");
    lantra::CLantraCheckFilter checker;
    checker.GetFilterVersion(&cv);
    lantra::CLantraExtension extension;
    // Declared before the server, so that C++ destroys them after it.
    std::unique_ptr<webgated::RedisStateStore> store;
    lantra::SealKey seal_key;
    // Without a shared store, hand-off tokens and waiting sign-ins stay in this process's memory.
    if (config.shared_store) {
      webgated::RedisOptions options;
      options.target = config.state_store;
      options.timeout_ms = config.state_store_timeout_ms;
      // The password file is optional; naming one that cannot be read exits 1 before any
      // connection to the store is made.
      if (!config.state_store_password_file.empty() &&
          !webgated::ReadPasswordFile(config.state_store_password_file, &options.password, &error)) {
        std::fprintf(stderr, "webgated: state_store_password_file %s\n", error.c_str());
        return 1;
      }
      store = std::make_unique<webgated::RedisStateStore>(std::move(options));
      // The extension gets the store here even when no state key is configured below.
      extension.set_state_store(store.get());
      std::string material;
      // Without a key file this is only a warning, and handle sharing is never turned on.
      if (config.state_key_file.empty()) {
        std::fprintf(stderr, "webgated: no state_key_file: waiting sign-ins stay in this process, so a sign-in's "
                             "steps must reach the same webgated\n");
      } else if (!webgated::ReadPasswordFile(config.state_key_file, &material, &error) || material.size() < 32 ||
                 !lantra::DeriveSealKey(material, &seal_key)) {
        // Reached when the file cannot be read, holds fewer than 32 characters or gives no key;
        // the material is wiped before exiting 1. The message is the read error when there is one,
        // else the length rule.
        OPENSSL_cleanse(material.data(), material.size());
        std::fprintf(stderr, "webgated: state_key_file %s\n",
                     error.empty() ? (config.state_key_file + ": one line of at least 32 characters").c_str()
                                   : error.c_str());
        return 1;
      } else {
        // The raw material is wiped as soon as seal_key holds the derived key.
        OPENSSL_cleanse(material.data(), material.size());
        // Waiting sign-ins now go to the store, sealed with seal_key.
        lantra::SetHandleSharing(store.get(), &seal_key);
      }
    }
    webgated::MetricsListener metrics;
    // The metrics listener starts only when metrics_listen is set, and before the server; a
    // failure exits 1.
    if (config.metrics && !metrics.Start(config.metrics_listen, &error)) {
      std::fprintf(stderr, "webgated: %s\n", error.c_str());
      return 1;
    }
    // Each filter is passed with the flags its GetFilterVersion reported above.
    webgated::Server server(config, {{&filter, fv.flags}, {&checker, cv.flags}}, &extension);
    if (!server.Start(&error)) {
      std::fprintf(stderr, "webgated: %s\n", error.c_str());
      return 1;
    }
    // Printed only after Start has succeeded, so the addresses are the bound ones (a port of 0
    // shows the port actually chosen); the flush makes them visible at once when standard output
    // is a pipe.
    std::vector<std::string> endpoints = server.Endpoints();
    if (config.metrics) endpoints.push_back(metrics.EndpointText());
    for (const std::string& e : endpoints) std::printf("webgated: %s\n", e.c_str());
    std::fflush(stdout);
    if (!ports_file.empty()) {
      // Written to a temporary file and renamed in the same directory, so a reader of the ports
      // file sees the old file or the complete new one, never half of it.
      std::string tmp = ports_file + ".tmp";
      std::ofstream out(tmp);
      for (const std::string& e : endpoints) out << e << '\n';
      out.close();
      std::rename(tmp.c_str(), ports_file.c_str());
    }
    // The control thread ignores every control but stop; on stop it reports the pending stop and
    // calls Stop on the server that the main thread is running.
    std::thread control([&server] {
      while (qv::service::WaitControl(-1) != qv::service::Control::kStop) {
      }
      qv::service::ReportStopPending(5000, "stopping");
      server.Stop();
    });
    // Running is reported only after the listeners are bound and the ports file is written.
    qv::service::ReportRunning("serving");
    // Runs on the main thread; the main thread joins the control thread once Run has returned.
    server.Run();
    control.join();
    // Takes back the store and key handed over at start before the block ends and destroys them.
    lantra::SetHandleSharing(nullptr, nullptr);
  }
  // rc is both the reported stopped status and the exit status of a normal stop.
  qv::service::ReportStopped(rc);
  return rc;
}
