// webgated's configuration file: global lines, then one block per site.
//
//   workers 4
//   access_log /var/log/tavrik/webgated-access.log
//   admin_page /lantra-admin
//   admin_group tavrik-admin
//   admin_host admin.example.com:8080
//   max_body_size 1m
//   header_timeout 20
//   body_timeout 60
//   upstream_timeout 60
//   max_connections 0
//   max_connections_per_client 64
//   state_store redis://127.0.0.1:6379/0
//   state_store_password_file /etc/tavrik/webgated/redis.password
//   state_store_timeout 500
//   state_key_file /etc/tavrik/webgated/state.key
//   metrics_listen 127.0.0.1:9150
//   unix_socket_group www-data
//   site 1
//     server_name www.example.com
//     listen 127.0.0.1:8080
//     listen unix:/run/webgated/nginx.sock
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
//     basic_auth_pam webgated
//     basic_auth_realm Example
//     basic_auth_plain_http no
//
// '#' starts a comment; blank lines are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/host/redis_url.h"

namespace webgated {

struct Endpoint {
  std::string address;
  uint16_t port = 0;
};

struct Site {
  int instance = 0;
  std::string server_name;
  std::vector<Endpoint> listen, listen_tls;
  // Local sockets for nginx on this machine (listen unix:PATH): the client
  // it names in X-Forwarded-For or X-Real-IP is the client.
  std::vector<std::string> listen_unix;
  std::string certificate, key;
  std::string document_root;
  Endpoint upstream;  // port 0: none
  std::string forward_auth;
  std::vector<std::string> trusted_proxies;
  std::string remote_user_header;
  std::vector<std::string> protect, unprotect;
  // REMOTE_USER from "Authorization: Basic", checked by this PAM service;
  // over HTTPS only unless basic_auth_plain_http.
  std::string basic_auth_pam;
  std::string basic_auth_realm;
  bool basic_auth_plain_http = false;
};

struct Config {
  int workers = 4;
  std::string access_log;
  // The local administration page: served below `admin_page` on loopback
  // connections only, to validated members of `admin_group`, for a Host
  // header among `admin_hosts` and the loopback listeners' own addresses.
  std::string admin_page;
  std::string admin_group;
  std::vector<std::string> admin_hosts;
  // A request body may have this many bytes (413 beyond).
  uint64_t max_body_size = 1 << 20;
  // Seconds from accepting a connection, or from the end of an answer, to a
  // request's complete head; then to its complete body; and for the
  // upstream's whole exchange.
  int header_timeout = 20;
  int body_timeout = 60;
  int upstream_timeout = 60;
  // Open client connections at most (0: half the descriptor limit, so that
  // every connection has one left for its file or upstream), and from one
  // client address (an IPv6 /64 counts as one; 0: no cap). A site's trusted
  // proxies are not capped per address.
  int max_connections = 0;
  int max_connections_per_client = 64;
  // Where the hand-off tokens already taken are held: this process's memory
  // (no state_store line) or a Redis server shared with the other instances
  // behind a balancer, with a password from a root-only file and a bound on
  // each operation (milliseconds).
  bool shared_store = false;
  RedisTarget state_store;
  std::string state_store_password_file;
  int state_store_timeout_ms = 500;
  // Key material (a root-only file, one line of at least 32 characters, the
  // same on every instance) that seals the waiting sign-ins kept in the
  // shared store; without it they stay in each process.
  std::string state_key_file;
  // GET /metrics (Prometheus text) on this loopback address (port 0: any
  // free one), when metrics is set.
  bool metrics = false;
  Endpoint metrics_listen;
  // The group (nginx's workers') whose members may connect to the local
  // sockets, mode 0660.
  std::string unix_socket_group = "www-data";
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
