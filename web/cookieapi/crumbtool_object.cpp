/*
 * Carries the cookie API for one page. OnStartPage stores the request and response, each method
 * reads the CGI variables from the request and calls the library function of the same name, and
 * OnEndPage clears both pointers. Read gathers the variables. Take records the library's last code
 * in error_, copies the returned text and releases it. The set and delete methods also add the new
 * Set-Cookie value to the response, but only when the call succeeded with code 0.
 */
#include "web/cookieapi/crumbtool_object.h"

#include <cstdlib>

#include "web/cookieapi/crumblib.h"

namespace lantra::cookieapi {

// The pointers are stored, not owned; they must stay valid until OnEndPage.
void ICrumbtool::OnStartPage(CrumbtoolRequest* request, CrumbtoolResponse* response) {
  request_ = request;
  response_ = response;
}

void ICrumbtool::OnEndPage() {
  request_ = nullptr;
  response_ = nullptr;
}

// Needs a page. Four variables are required; REMOTE_USER is optional.
CrumbtoolStatus ICrumbtool::Read(Variables* v) {
  if (!request_) return CrumbtoolStatus::kNoPage;
  std::string instance;
  if (!request_->ServerVariable("INSTANCE_ID", &instance) || !request_->ServerVariable("HTTP_COOKIE", &v->cookie) ||
      !request_->ServerVariable("REMOTE_ADDR", &v->address) ||
      !request_->ServerVariable("HTTP_USER_AGENT", &v->browser)) {
    return CrumbtoolStatus::kMissingVariable;
  }
  // An absent user becomes an empty string and is passed as "", never as null as the command line
  // does.
  if (!request_->ServerVariable("REMOTE_USER", &v->user)) v->user.clear();
  v->instance = std::atoi(instance.c_str());
  return CrumbtoolStatus::kOk;
}

// error_ is set before anything else, so it reflects the library call even when kNoMemory is
// returned; the text is freed on both paths.
CrumbtoolStatus ICrumbtool::Take(char* text, std::string* out) {
  error_ = VexaGetLastError();
  out->clear();
  if (text) {
    try {
      out->assign(text);
    } catch (...) {
      VexaFreeMemory(text);
      return CrumbtoolStatus::kNoMemory;
    }
    VexaFreeMemory(text);
  }
  return CrumbtoolStatus::kOk;
}

CrumbtoolStatus ICrumbtool::VexaGetUserName(std::string* pUser) {
  Variables v;
  if (CrumbtoolStatus s = Read(&v); s != CrumbtoolStatus::kOk) return s;
  return Take(::VexaGetUserName(v.instance, v.cookie.c_str(), v.user.c_str(), v.address.c_str(), v.browser.c_str()),
              pUser);
}

CrumbtoolStatus ICrumbtool::VexaGetShellField(std::string* pShell) {
  Variables v;
  if (CrumbtoolStatus s = Read(&v); s != CrumbtoolStatus::kOk) return s;
  return Take(
      ::VexaGetShellField(v.instance, v.cookie.c_str(), v.user.c_str(), v.address.c_str(), v.browser.c_str()), pShell);
}

CrumbtoolStatus ICrumbtool::VexaGetTagField(const std::string& Tag, bool Encrypted, std::string* pField) {
  Variables v;
  if (CrumbtoolStatus s = Read(&v); s != CrumbtoolStatus::kOk) return s;
  return Take(::VexaGetTagField(v.instance, v.cookie.c_str(), v.user.c_str(), v.address.c_str(), v.browser.c_str(),
                                Tag.c_str(), Encrypted),
              pField);
}

CrumbtoolStatus ICrumbtool::VexaSetTagField(const std::string& Tag, const std::string& Data, bool Encrypted,
                                            std::string* pCookieHeader) {
  Variables v;
  if (CrumbtoolStatus s = Read(&v); s != CrumbtoolStatus::kOk) return s;
  CrumbtoolStatus s = Take(::VexaSetTagField(v.instance, v.cookie.c_str(), v.user.c_str(), v.address.c_str(),
                                             v.browser.c_str(), Tag.c_str(), Data.c_str(), Encrypted),
                           pCookieHeader);
  // The header is added only on success, so a failed set leaves the response alone.
  if (s == CrumbtoolStatus::kOk && error_ == 0 && response_) response_->AddHeader("Set-Cookie", *pCookieHeader);
  return s;
}

CrumbtoolStatus ICrumbtool::VexaDeleteTagField(const std::string& Tag, std::string* pCookieHeader) {
  Variables v;
  if (CrumbtoolStatus s = Read(&v); s != CrumbtoolStatus::kOk) return s;
  CrumbtoolStatus s = Take(::VexaDeleteTagField(v.instance, v.cookie.c_str(), v.user.c_str(), v.address.c_str(),
                                                v.browser.c_str(), Tag.c_str()),
                           pCookieHeader);
  // A delete of a missing tag returns no text with code 0, so no empty header is sent.
  if (s == CrumbtoolStatus::kOk && error_ == 0 && !pCookieHeader->empty() && response_) {
    response_->AddHeader("Set-Cookie", *pCookieHeader);
  }
  return s;
}

}  // namespace lantra::cookieapi
