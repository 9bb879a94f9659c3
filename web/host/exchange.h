// One request and its answer as webgated holds them while the filters and
// the extension work on it, seen through the web server interface.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "web/host.h"

namespace webgated {

struct Answer {
  bool sent = false;  // a filter or the extension answered
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Header text "Name: value\r\n..." (an empty line ends it) into pairs.
void ParseHeaderText(const char* text, std::vector<std::pair<std::string, std::string>>* out);
// "403 Forbidden" -> 403, "Forbidden"; empty -> 200 OK.
void ParseStatusLine(const char* text, int* status, std::string* reason);

// Removes from `headers` (lower-case names) every header that reads as
// `identity` once '_' is taken for '-' (a gateway would pass any of them on
// as the same variable); the value of the one spelled as `identity`, or "".
std::string TakeIdentityHeader(std::map<std::string, std::string>* headers, const std::string& identity);

class Exchange : public lantra::host::FilterRequest {
 public:
  std::string method, url, body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::map<std::string, std::string> variables;
  bool secure = false;
  void** context_slot = nullptr;
  // Headers added by filters, sent with whatever answer follows.
  std::vector<std::pair<std::string, std::string>> added;
  Answer answer;

  std::string Header(const std::string& lower_name) const;

  bool GetServerVariable(const char* name, char* buf, size_t* size) override;
  bool GetHeader(const char* name, char* buf, size_t* size) override;
  bool SetHeader(const char* name, const char* value) override;
  bool AddResponseHeaders(const char* text) override;
  bool SendResponseHeader(const char* status, const char* text) override;
  bool WriteClient(const void* data, size_t length) override;
  bool IsSecurePort() const override { return secure; }
  void*& FilterContext() override { return *context_slot; }
};

// The extension's view of an exchange.
class ExtensionCall : public lantra::host::ExtensionRequest {
 public:
  explicit ExtensionCall(Exchange& e);
  std::string_view Method() const override { return e_.method; }
  std::string_view QueryString() const override { return query_; }
  std::string_view Body() const override { return e_.body; }
  bool GetServerVariable(const char* name, char* buf, size_t* size) override {
    return e_.GetServerVariable(name, buf, size);
  }
  bool SendResponseHeader(const char* status, const char* text) override;
  bool WriteClient(const void* data, size_t length) override { return e_.WriteClient(data, length); }

 private:
  Exchange& e_;
  std::string query_;
};

}  // namespace webgated
