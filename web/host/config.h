// webgated's configuration file: global lines, then one block per site.
//
//   workers 4
//   access_log /var/log/tavrik/webgated-access.log
//   site 1
//     server_name www.example.com
//     listen 127.0.0.1:8080
//     listen_tls 0.0.0.0:8443
//     certificate /etc/tavrik/webgated/site1.crt
//     key /etc/tavrik/webgated/site1.key
//     document_root /srv/www
//     upstream 127.0.0.1:9000
//     forward_auth /lantra-auth
//     trusted_proxy 127.0.0.1
//     remote_user_header X-Authenticated-User
//     protect /secure
//     unprotect /secure/public
//
// '#' starts a comment; blank lines are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace webgated {

struct Endpoint {
  std::string address;
  uint16_t port = 0;
};

struct Site {
  int instance = 0;
  std::string server_name;
  std::vector<Endpoint> listen, listen_tls;
  std::string certificate, key;
  std::string document_root;
  Endpoint upstream;  // port 0: none
  std::string forward_auth;
  std::vector<std::string> trusted_proxies;
  std::string remote_user_header;
  std::vector<std::string> protect, unprotect;
};

struct Config {
  int workers = 4;
  std::string access_log;
  std::vector<Site> sites;
};

// Reads and checks the file: every site has an instance 1..255 used once, at
// least one listener, content (a document root or an upstream), and a
// certificate and key when it listens with TLS. False with `error` ("line
// N: ...") otherwise.
bool LoadConfig(const std::string& path, Config* config, std::string* error);
bool ParseConfig(const std::string& text, Config* config, std::string* error);
bool ParseEndpoint(const std::string& text, Endpoint* endpoint);

}  // namespace webgated
