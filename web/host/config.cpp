/*
 * Reads the gateway's text configuration into Config: each line is a key and exactly one value,
 * and '#' starts a comment. Global settings come first; a 'site N' line opens a site. Every later
 * line belongs to the latest site, so a global key placed after it is reported as an unknown site
 * setting. Once all lines are read, checks that need the whole file run: the stores, the admin
 * settings, and each site's listeners, content source and TLS files. The first error stops parsing
 * with a message, prefixed by its line number when one applies.
 */
#include "web/host/config.h"

#include <fstream>
#include <set>
#include <sstream>

#include "web/host/numbers.h"

namespace webgated {
namespace {

bool Fail(std::string* error, int line, const std::string& text) {
  *error = (line > 0 ? "line " + std::to_string(line) + ": " : std::string()) + text;
  return false;
}

bool ToInt(const std::string& text, long lo, long hi, long* out) {
  uint64_t v;
  // ParseDecimal enforces the upper bound; the lower one is checked here, so ToInt("0", 1, 255)
  // fails.
  if (!ParseDecimal(text, static_cast<uint64_t>(hi), &v) || v < static_cast<uint64_t>(lo)) return false;
  *out = static_cast<long>(v);
  return true;
}

// 127.0.0.0/8 or ::1, written as numbers.
bool LoopbackAddress(const std::string& a) {
  if (a == "::1") return true;
  if (a.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : a) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3 && a.back() != '.' && a.find("..") == std::string::npos;
}

}  // namespace

bool ParseEndpoint(const std::string& text, Endpoint* endpoint) {
  // The last colon splits off the port, so "[::1]:9150" gives "[::1]" and 9150 before the brackets
  // are removed; ":80" with no address is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  long port;
  if (!ToInt(text.substr(colon + 1), 0, 65535, &port)) return false;
  std::string address = text.substr(0, colon);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  endpoint->address = address;
  endpoint->port = static_cast<uint16_t>(port);
  return true;
}

bool ParseConfig(const std::string& text, Config* config, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  Site* site = nullptr;
  std::set<int> instances;
  while (std::getline(in, line)) {
    ++number;
    size_t hash = line.find('#');
    // Everything from '#' on is dropped, so a value can never contain '#'.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string key, value, extra;
    if (!(words >> key)) continue;
    if (!(words >> value)) return Fail(error, number, "'" + key + "' needs a value");
    if (words >> extra) return Fail(error, number, "'" + key + "' takes one value");
    long n;
    Endpoint e;
    if (key == "site") {
      if (!ToInt(value, 1, 255, &n)) return Fail(error, number, "site number must be 1 to 255");
      if (!instances.insert(static_cast<int>(n)).second) return Fail(error, number, "site " + value + " given twice");
      config->sites.emplace_back();
      // The pointer is reset after every emplace_back, so it always points at the vector's last
      // element.
      site = &config->sites.back();
      site->instance = static_cast<int>(n);
    } else if (key == "workers" && !site) {
      if (!ToInt(value, 1, 64, &n)) return Fail(error, number, "workers must be 1 to 64");
      config->workers = static_cast<int>(n);
    } else if (key == "access_log" && !site) {
      config->access_log = value;
    } else if (key == "admin_page" && !site) {
      // value is never empty here, as it came from a word read: "/" and "/admin/" are refused,
      // "/admin" is kept.
      if (value[0] != '/' || value.size() < 2 || value.back() == '/') {
        return Fail(error, number, "admin_page is a path starting with '/', without a trailing '/'");
      }
      config->admin_page = value;
    } else if (key == "admin_group" && !site) {
      config->admin_group = value;
    } else if (key == "admin_host" && !site) {
      config->admin_hosts.push_back(value);
    } else if (key == "max_body_size" && !site) {
      // ParseSize enforces the 1g ceiling; zero is refused separately.
      if (!ParseSize(value, 1ull << 30, &config->max_body_size) || config->max_body_size == 0) {
        return Fail(error, number, "max_body_size is 1 to 1g bytes (k, m, g: powers of 1024)");
      }
    } else if ((key == "header_timeout" || key == "body_timeout" || key == "upstream_timeout") && !site) {
      if (!ToInt(value, 1, 3600, &n)) return Fail(error, number, key + " is 1 to 3600 seconds");
      (key == "header_timeout" ? config->header_timeout : key == "body_timeout" ? config->body_timeout
                                                                                : config->upstream_timeout) =
          static_cast<int>(n);
    } else if (key == "max_connections" && !site) {
      if (!ToInt(value, 0, 10000000, &n)) {
        return Fail(error, number, "max_connections is 0 (from the descriptor limit) to 10000000");
      }
      config->max_connections = static_cast<int>(n);
    } else if (key == "max_connections_per_client" && !site) {
      if (!ToInt(value, 0, 10000000, &n)) {
        return Fail(error, number, "max_connections_per_client is 0 (no cap) to 10000000");
      }
      config->max_connections_per_client = static_cast<int>(n);
    } else if (key == "state_store" && !site) {
      std::string why;
      // The word local turns the shared store off; any other value must parse as a Redis URL.
      config->shared_store = value != "local";
      if (config->shared_store && !ParseRedisUrl(value, &config->state_store, &why)) {
        return Fail(error, number, "state_store: " + why);
      }
    } else if (key == "state_store_password_file" && !site) {
      config->state_store_password_file = value;
    } else if (key == "state_key_file" && !site) {
      config->state_key_file = value;
    } else if (key == "state_store_timeout" && !site) {
      if (!ToInt(value, 10, 10000, &n)) return Fail(error, number, "state_store_timeout is 10 to 10000 milliseconds");
      config->state_store_timeout_ms = static_cast<int>(n);
    } else if (key == "metrics_listen" && !site) {
      config->metrics = true;
      if (!ParseEndpoint(value, &config->metrics_listen) || !LoopbackAddress(config->metrics_listen.address)) {
        return Fail(error, number, "metrics_listen is a loopback ADDRESS:PORT (127.0.0.1:9150, [::1]:9150)");
      }
    } else if (key == "unix_socket_group" && !site) {
      config->unix_socket_group = value;
    } else if (!site) {
      return Fail(error, number, "unknown setting '" + key + "' (site settings follow a 'site N' line)");
    } else if (key == "listen" && value.rfind("unix:", 0) == 0) {
      std::string path = value.substr(5);
      // The path is absolute, at least "/" plus one byte, and at most 107 bytes.
      if (path.size() < 2 || path[0] != '/' || path.size() > 107) {
        return Fail(error, number, "listen unix: takes an absolute path of at most 107 bytes");
      }
      site->listen_unix.push_back(path);
    } else if (key == "listen" || key == "listen_tls") {
      if (!ParseEndpoint(value, &e)) return Fail(error, number, "address:port expected");
      (key == "listen" ? site->listen : site->listen_tls).push_back(e);
    } else if (key == "upstream") {
      // Port 0 is refused because the site checks below treat port 0 as no upstream.
      if (!ParseEndpoint(value, &site->upstream) || site->upstream.port == 0) {
        return Fail(error, number, "upstream address:port expected");
      }
    } else if (key == "server_name") {
      site->server_name = value;
    } else if (key == "certificate") {
      site->certificate = value;
    } else if (key == "key") {
      site->key = value;
    } else if (key == "document_root") {
      site->document_root = value;
    } else if (key == "forward_auth") {
      if (value[0] != '/') return Fail(error, number, "forward_auth is a path starting with '/'");
      site->forward_auth = value;
    } else if (key == "trusted_proxy") {
      site->trusted_proxies.push_back(value);
    } else if (key == "remote_user_header") {
      site->remote_user_header = value;
    } else if (key == "basic_auth_pam") {
      site->basic_auth_pam = value;
    } else if (key == "basic_auth_realm") {
      if (value.find('"') != std::string::npos || value.find('\\') != std::string::npos) {
        return Fail(error, number, "basic_auth_realm cannot hold '\"' or '\\'");
      }
      site->basic_auth_realm = value;
    } else if (key == "basic_auth_plain_http") {
      if (value != "yes" && value != "no") return Fail(error, number, "basic_auth_plain_http is yes or no");
      site->basic_auth_plain_http = value == "yes";
    } else if (key == "protect" || key == "unprotect") {
      // Only the path's first character is checked.
      if (value[0] != '/') return Fail(error, number, key + " takes a URL path starting with '/'");
      (key == "protect" ? site->protect : site->unprotect).push_back(value);
    } else {
      return Fail(error, number, "unknown site setting '" + key + "'");
    }
  }
  // Whole-file checks follow; their messages carry no line number.
  if (config->sites.empty()) return Fail(error, 0, "no site configured");
  if (!config->state_store_password_file.empty() && !config->shared_store) {
    return Fail(error, 0, "state_store_password_file needs a state_store");
  }
  if (!config->state_key_file.empty() && !config->shared_store) {
    return Fail(error, 0, "state_key_file needs a state_store");
  }
  if (!config->admin_page.empty() && config->admin_group.empty()) {
    return Fail(error, 0, "admin_page needs admin_group");
  }
  for (const Site& s : config->sites) {
    std::string name = "site " + std::to_string(s.instance) + ": ";
    if (s.listen.empty() && s.listen_tls.empty() && s.listen_unix.empty()) {
      return Fail(error, 0, name + "no listen or listen_tls");
    }
    // A site must serve something: files, an upstream or forward_auth.
    if (s.document_root.empty() && s.upstream.port == 0 && s.forward_auth.empty()) {
      return Fail(error, 0, name + "needs a document_root, an upstream or forward_auth");
    }
    if (!s.listen_tls.empty() && (s.certificate.empty() || s.key.empty())) {
      return Fail(error, 0, name + "listen_tls needs certificate and key");
    }
  }
  return true;
}

bool LoadConfig(const std::string& path, Config* config, std::string* error) {
  std::ifstream file(path);
  // An unreadable file fails before parsing; otherwise the whole file is read into memory and
  // parsed as one text.
  if (!file) return Fail(error, 0, "cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  return ParseConfig(text.str(), config, error);
}

}  // namespace webgated
