// The request filter: judges every request of a protected site from its
// cookie and sends the unauthenticated ones to the extension.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "web/cookie.h"
#include "web/host.h"
#include "web/settings.h"

namespace lantra {

// One per client connection (or per forwarded request).
struct CLantraContext {
  int protected_url = 0;
  bool validated = false;
  std::unique_ptr<LANTRA_COOKIE> parsed;
  bool domain_cookie = false;  // the accepted cookie was the domain cookie
  std::string validated_cookies;  // the Cookie header that was accepted
  std::string validated_address;  // for the client at this address
  LANTRA_SETTINGS* settings = nullptr;  // not owned
};

// The order flag from FilterPriority (stored value << 16); high otherwise.
uint32_t FilterOrderFlag();

class CLantraFilter : public host::Filter {
 public:
  CLantraFilter();
  ~CLantraFilter() override;
  // Runs the agent's start (`client_library` for LantraInitWith, or null
  // for the default name).
  bool GetFilterVersion(host::FilterVersion* version) override;
  host::FilterStatus OnPreprocHeaders(host::FilterRequest& request) override;
  host::FilterStatus OnUrlMap(host::FilterRequest& request, const char* url, const char* physical_path) override;
  void OnEndOfNetSession(host::FilterRequest& request) override;

  void set_client_library(std::string name) { client_library_ = std::move(name); }
  bool started() const { return started_; }

 private:
  bool CheckCookie(host::FilterRequest& request, CLantraContext& context, char* expired_user);
  void ChallengeUser(host::FilterRequest& request, CLantraContext& context, const std::string& url,
                     const char* user);
  void RedirectSecure(host::FilterRequest& request, CLantraContext& context, const std::string& raw_url);
  void Reissue(host::FilterRequest& request, CLantraContext& context, bool domain_form);

  bool started_ = false;
  std::string computer_name_;
  std::string client_library_;
};

// Splits "DOM\user" / "DOM/user" (leading separators skipped) into domain
// and user; without a separator the domain is empty.
void SplitDomainUser(const std::string& text, std::string* domain, std::string* user);

}  // namespace lantra

extern "C" {
// The checker reads it (1 while the agent runs).
extern int bAlive;
}
