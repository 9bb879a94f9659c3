// The local administration page of the web host: the site page, the
// domain configuration and the protection of a path, as HTML forms. Host
// independent: the web host maps its request to AdminRequest and sends the
// AdminResponse back.
//
// Access: the request's authenticated user (the web door's own REMOTE_USER)
// must be in the administrator group; the Host header must name one of the
// configured host:port pairs (so a page of another site cannot reach it
// through DNS rebinding); every POST carries the form's token, bound to the
// user and to this process.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lantra::snapin {

struct AdminRequest {
  std::string method;  // "GET" or "POST"
  std::string target;  // path and query, below the page's prefix
  std::string host;    // Host header
  std::string user;    // authenticated user, "" when none
  std::string body;    // application/x-www-form-urlencoded
};

struct AdminResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct AdminConfig {
  std::vector<std::string> hosts;  // accepted Host headers, e.g. "127.0.0.1:8081"
  std::string group;               // administrator group
  // Membership test; the name service's by default.
  std::function<bool(const std::string& user, const std::string& group)> in_group;
};

class AdminPage {
 public:
  explicit AdminPage(AdminConfig config);
  AdminResponse Handle(const AdminRequest& request);
  // The form token of a user (tests).
  std::string TokenFor(const std::string& user) const;

 private:
  AdminConfig config_;
  unsigned char key_[32];
};

// Form fields of an urlencoded body or query.
std::vector<std::pair<std::string, std::string>> ParseForm(const std::string& text);

}  // namespace lantra::snapin
