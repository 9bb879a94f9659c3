// nginx serving a 1 KB file: unguarded, guarded by the module with a valid
// cookie, and guarded by auth_request against webgated's forward-auth. Each
// run is wrk for a few seconds; the figures are requests per second and the
// nginx workers' CPU time per request (from /proc). With --callgrind N, one
// nginx process without a master also runs under callgrind for N requests on
// one kept-alive connection per case: instructions per request counted in
// nginx's event loop, and the module's own share, repeatable on a busy
// machine. The unguarded and guarded runs alternate for --rounds rounds and
// the ratios are the medians of the rounds': a neighbour's burst on the
// shared machine then moves one round, not the result.
//
//   bench_nginx_gate [--seconds N] [--connections N] [--rounds N] [--callgrind N]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "authclient/testsupport.h"
#include "web/nginx/gate_site.h"

namespace {

// User plus system time, in clock ticks, of nginx's workers (children of `master`).
long long WorkerTicks(pid_t master) {
  long long total = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* d = ::readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + d->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 2));
    std::string f[15];
    for (auto& x : f) fields >> x;
    // After the name: state(0) ppid(1) ... utime(11) stime(12).
    if (std::atoi(f[1].c_str()) != master) continue;
    total += std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
  }
  ::closedir(proc);
  return total;
}

struct Run {
  double rate = 0;
  long long requests = 0;
  double cpu_us = 0;
};

Run Wrk(const gatesite::GateSite& site, const std::string& path, const std::string& header, int seconds,
        int connections) {
  std::string out = site.dir + "/wrk.txt";
  std::string cmd = "wrk -t1 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) + "s " +
                    (header.empty() ? "" : "-H '" + header + "' ") + "-H 'User-Agent: " + gatesite::kBrowser +
                    "' -H 'Host: www.example.test' http://127.0.0.1:" + std::to_string(site.nginx_port) + path +
                    " > " + out + " 2>&1";
  long long before = WorkerTicks(site.nginx.pid());
  int rc = std::system(cmd.c_str());
  long long after = WorkerTicks(site.nginx.pid());
  Run r;
  std::string text = gatesite::Read(out);
  if (rc != 0) {
    std::fprintf(stderr, "wrk failed: %s\n", text.c_str());
    return r;
  }
  size_t at = text.find("Requests/sec:");
  if (at != std::string::npos) r.rate = std::atof(text.c_str() + at + 13);
  at = text.find(" requests in ");
  if (at != std::string::npos) {
    size_t start = text.rfind('\n', at);
    r.requests = std::atoll(text.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  if (text.find("Non-2xx") != std::string::npos) std::fprintf(stderr, "%s: non-2xx answers\n", path.c_str());
  if (r.requests > 0) r.cpu_us = (after - before) * 1e6 / ::sysconf(_SC_CLK_TCK) / static_cast<double>(r.requests);
  return r;
}

// `count` GETs on one kept-alive connection, or each on its own
// (`reconnect`: the cookie is then checked in full every time); the number
// answered 200.
int KeepAlive(uint16_t port, const std::string& path, const std::string& header, int count, bool reconnect = false) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: www.example.test\r\nUser-Agent: " + gatesite::kBrowser +
                    "\r\n" + (header.empty() ? "" : header + "\r\n") + "\r\n";
  int ok = 0;
  int fd = -1;
  std::string in;
  char buf[16384];
  for (int i = 0; i < count; ++i) {
    if (fd < 0 && (fd = gatesite::Connect(port)) < 0) break;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
    size_t end, total = 0;
    bool whole = false;
    while (!whole) {
      end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = in.find("Content-Length: ");
        size_t length = at != std::string::npos && at < end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
        total = end + 4 + length;
        if (in.size() >= total) {
          whole = true;
          break;
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    if (!whole) break;
    if (in.compare(0, 12, "HTTP/1.1 200") == 0) ++ok;
    in.erase(0, total);
    if (reconnect) {
      ::close(fd);
      fd = -1;
      in.clear();
    }
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

struct Count {
  double total = 0, module = 0;  // instructions per request
};

// One nginx process under callgrind, counting only inside its event loop.
Count Callgrind(const gatesite::GateSite& site, const std::string& build, const std::string& name,
                const std::string& path, const std::string& header, int requests, bool reconnect) {
  Count c;
  std::string prefix = site.dir + "/callgrind-" + name;
  uint16_t port = gatesite::FreePort();
  gatesite::Write(prefix + "/nginx.conf", site.NginxConf(build, prefix, port, 0));
  std::string out = prefix + "/callgrind.out";
  gatesite::Child nginx;
  if (!nginx.Start({"/usr/bin/valgrind", "--tool=callgrind", "--collect-atstart=no",
                    "--toggle-collect=ngx_process_events_and_timers", "--callgrind-out-file=" + out,
                    "/usr/sbin/nginx", "-p", prefix + "/", "-c", prefix + "/nginx.conf"},
                   prefix + "/valgrind.log")) {
    std::fprintf(stderr, "%s: valgrind cannot be started\n", name.c_str());
    return c;
  }
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    up = KeepAlive(port, "/public/index.html", "", 1) == 1;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int ok = up ? KeepAlive(port, path, header, requests, reconnect) : 0;
  // Under valgrind, on a busy machine, the exit and the profile's writing take a while.
  nginx.Stop(60000);
  if (ok != requests) {
    std::fprintf(stderr, "%s: %d of %d requests answered 200\n", name.c_str(), ok, requests);
    return c;
  }
  // Kept in the working directory for callgrind_annotate.
  std::string kept = "callgrind-" + name + ".out";
  std::string report = prefix + "/annotate.txt";
  std::string cmd = "cp " + out + " " + kept + " && callgrind_annotate --inclusive=yes --threshold=100 " + out +
                    " > " + report + " 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "%s: callgrind_annotate failed (%s)\n", name.c_str(), report.c_str());
    return c;
  }
  std::istringstream lines(gatesite::Read(report));
  std::string line;
  auto number = [](const std::string& l) {
    std::string digits;
    for (char ch : l) {
      if (ch >= '0' && ch <= '9') digits += ch;
      else if (ch != ',') break;
    }
    return digits.empty() ? 0.0 : std::atof(digits.c_str());
  };
  while (std::getline(lines, line)) {
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    std::string l = line.substr(b);
    if (l.find("PROGRAM TOTALS") != std::string::npos) c.total = number(l);
    if (l.find(":ngx_http_webgate_handler ") != std::string::npos) c.module = number(l);
  }
  if (c.total == 0) std::fprintf(stderr, "%s: no totals in %s (valgrind ended early?)\n", name.c_str(), report.c_str());
  // The first request of the check above is in the count too.
  c.total /= requests + 1;
  c.module /= requests;
  return c;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, connections = 16, callgrind = 0, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--connections") == 0) connections = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--callgrind") == 0) callgrind = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (seconds < 1 || seconds > 60 || connections < 1 || connections > 256 || callgrind < 0 || callgrind > 100000 ||
      rounds < 1 || rounds > 20) {
    std::fprintf(stderr,
                 "usage: bench_nginx_gate [--seconds 1..60] [--connections 1..256] [--rounds 1..20] "
                 "[--callgrind 0..100000]\n");
    return 2;
  }
  // nginx reads the module's path from its own prefix: made absolute here.
  const char* build_env = std::getenv("QV_BUILD_DIR");
  std::string build = std::filesystem::absolute(build_env ? build_env : ".").string();
  kel::test::SetTime(kel::test::kTime);
  kel::test::TempRoot root;
  gatesite::GateSite site;
  std::string error;
  std::string extra =
      "    location /plain/ { webgate off; }\n"
      "    location /fwd/ {\n      webgate off;\n      auth_request /lantra-auth;\n    }\n"
      "    location = /lantra-auth {\n      internal;\n      webgate off;\n"
      "      proxy_pass http://unix:@GATE_SOCKET@:/lantra-auth;\n      proxy_pass_request_body off;\n"
      "      proxy_set_header Content-Length \"\";\n      proxy_set_header X-Original-URI /secure/page1k.html;\n"
      "      proxy_set_header Host $http_host;\n    }\n";
  std::string file(1024, 'x');
  gatesite::Write(root.path() + "/gate/www/plain/page1k.html", file);
  gatesite::Write(root.path() + "/gate/www/secure/page1k.html", file);
  gatesite::Write(root.path() + "/gate/www/fwd/page1k.html", file);
  site.gated_extra = "  forward_auth /lantra-auth\n";
  if (!site.Start(build, root.path() + "/gate", 1, extra, &error)) {
    std::fprintf(stderr, "bench_nginx_gate: %s\n%s\n", error.c_str(), site.Logs().c_str());
    return 1;
  }
  std::string cookie = gatesite::GateSite::Cookie("alice");
  if (callgrind > 0) {
    const std::string& b = build;
    Count plain = Callgrind(site, b, "plain", "/plain/page1k.html", "", callgrind, false);
    Count guarded = Callgrind(site, b, "guarded", "/secure/page1k.html", cookie, callgrind, false);
    Count plain_each = Callgrind(site, b, "plain-each", "/plain/page1k.html", "", callgrind, true);
    Count guarded_each = Callgrind(site, b, "guarded-each", "/secure/page1k.html", cookie, callgrind, true);
    std::printf("callgrind, %d requests: instructions per request in nginx's event loop\n", callgrind);
    std::printf("%-34s %14s %14s\n", "", "one connection", "one each");
    std::printf("%-34s %14.0f %14.0f\n", "unguarded", plain.total, plain_each.total);
    std::printf("%-34s %14.0f %14.0f\n", "module, valid cookie", guarded.total, guarded_each.total);
    std::printf("%-34s %14.0f %14.0f\n", "  of which the module's handler", guarded.module, guarded_each.module);
    cookie = gatesite::GateSite::Cookie("alice");  // fresh again: it goes stale after 30 s
  }
  // The cookie goes stale 30 s after it is made: each guarded run takes a fresh one.
  std::vector<double> to_plain, to_same, cpu_plain, cpu_same;
  std::printf("nginx, 1 worker, 1 KB file, %d connections, %d s each, %d rounds\n", connections, seconds, rounds);
  std::printf("%-34s %12s %14s\n", "", "requests/s", "CPU us/request");
  for (int round = 1; round <= rounds; ++round) {
    Run plain = Wrk(site, "/plain/page1k.html", "", seconds, connections);
    // The same request bytes as the guarded case: what the cookie header alone costs nginx.
    Run plain_cookie = Wrk(site, "/plain/page1k.html", cookie, seconds, connections);
    cookie = gatesite::GateSite::Cookie("alice");
    Run guarded = Wrk(site, "/secure/page1k.html", cookie, seconds, connections);
    std::printf("round %d\n", round);
    std::printf("  %-32s %12.0f %14.1f\n", "unguarded", plain.rate, plain.cpu_us);
    std::printf("  %-32s %12.0f %14.1f\n", "unguarded, the same cookie sent", plain_cookie.rate, plain_cookie.cpu_us);
    std::printf("  %-32s %12.0f %14.1f\n", "module, valid cookie", guarded.rate, guarded.cpu_us);
    if (plain.rate > 0 && plain_cookie.rate > 0) {
      to_plain.push_back(guarded.rate / plain.rate);
      to_same.push_back(guarded.rate / plain_cookie.rate);
      cpu_plain.push_back(guarded.cpu_us - plain.cpu_us);
      cpu_same.push_back(guarded.cpu_us - plain_cookie.cpu_us);
    }
  }
  cookie = gatesite::GateSite::Cookie("alice");
  Run forward = Wrk(site, "/fwd/page1k.html", cookie, seconds, connections);
  std::printf("  %-32s %12.0f %14.1f\n", "auth_request to webgated", forward.rate, forward.cpu_us);
  if (!to_plain.empty()) {
    std::printf("module (median of %zu rounds): %.2f of the unguarded rate, %+.1f us CPU per request\n",
                to_plain.size(), Median(to_plain), Median(cpu_plain));
    std::printf("module (median of %zu rounds): %.2f of the unguarded rate with the same request, %+.1f us CPU "
                "per request\n",
                to_same.size(), Median(to_same), Median(cpu_same));
  }
  return 0;
}
