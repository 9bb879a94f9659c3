// REMOTE_USER from an "Authorization: Basic" header, the user and password
// checked through a PAM service.
#pragma once

#include <string>

namespace webgated {

// "Basic BASE64(user:password)" into its parts; false when malformed (bad
// base64, no colon, empty user, a control character in the user).
bool ParseBasicAuthorization(const std::string& header, std::string* user, std::string* password);

// pam_authenticate and pam_acct_mgmt of `user` under `service`, the password
// answering every hidden prompt of the conversation. True when both succeed.
bool PamCheckPassword(const std::string& service, const std::string& user, const std::string& password);

}  // namespace webgated
