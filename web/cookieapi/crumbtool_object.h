// The cookie API as an object for applications that embed the library (a
// script host, a FastCGI application): the page's request supplies the
// server variables, the response receives the Set-Cookie header.
#pragma once

#include <string>

namespace lantra::cookieapi {

class CrumbtoolRequest {
 public:
  virtual ~CrumbtoolRequest() = default;
  // False when the variable is absent.
  virtual bool ServerVariable(const char* name, std::string* value) = 0;
};

class CrumbtoolResponse {
 public:
  virtual ~CrumbtoolResponse() = default;
  virtual bool AddHeader(const char* name, const std::string& value) = 0;
};

// What a method reports; the library's code is in error().
enum class CrumbtoolStatus {
  kOk,
  kNoPage,           // called outside OnStartPage/OnEndPage
  kMissingVariable,  // a required server variable could not be read
  kNoMemory,
};

// One page's state: the request, the response and the last code. Not for
// use by several threads at once.
class ICrumbtool {
 public:
  void OnStartPage(CrumbtoolRequest* request, CrumbtoolResponse* response);
  void OnEndPage();

  // On kOk the out text is the result, empty on failure (see error()).
  CrumbtoolStatus VexaGetUserName(std::string* pUser);
  CrumbtoolStatus VexaGetShellField(std::string* pShell);
  CrumbtoolStatus VexaGetTagField(const std::string& Tag, bool Encrypted, std::string* pField);
  // Also add "Set-Cookie" to the response when the code is 0.
  CrumbtoolStatus VexaSetTagField(const std::string& Tag, const std::string& Data, bool Encrypted,
                                  std::string* pCookieHeader);
  CrumbtoolStatus VexaDeleteTagField(const std::string& Tag, std::string* pCookieHeader);

  // The code of the last call (0 or 100..104).
  int error() const { return error_; }

 private:
  struct Variables {
    int instance = 0;
    std::string cookie, user, address, browser;
  };
  CrumbtoolStatus Read(Variables* v);
  CrumbtoolStatus Take(char* text, std::string* out);

  CrumbtoolRequest* request_ = nullptr;
  CrumbtoolResponse* response_ = nullptr;
  int error_ = 0;
};

}  // namespace lantra::cookieapi
