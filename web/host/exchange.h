// One request and its answer as webgated holds them while the filters and
// the extension work on it, seen through the web server interface.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/host.h"

namespace webgated {

// Part of an open file sent after the head in bounded chunks; the file is
// closed when the answer goes.
struct FileBody {
  FileBody() = default;
  FileBody(int descriptor, uint64_t from, uint64_t count) : fd(descriptor), offset(from), length(count) {}
  FileBody(FileBody&& o) noexcept : fd(o.fd), offset(o.offset), length(o.length) { o.fd = -1; }
  FileBody& operator=(FileBody&& o) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody() { Close(); }
  bool open() const { return fd >= 0; }
  void Close();
  int fd = -1;
  uint64_t offset = 0, length = 0;
};

struct Answer {
  bool sent = false;  // a filter or the extension answered
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  // The body is `body`, `file` when that is open, or relayed (below);
  // the announced length is always the length of what is written.
  std::string body;
  FileBody file;
  // A HEAD answer's length as the same GET would announce it.
  std::optional<uint64_t> head_length;
  // A body the connection relays from the upstream as it comes, this long
  // (`body` then empty).
  std::optional<uint64_t> relay_length;
};

// A short HTML page for `status` in `a` (its other headers stay).
void PlainAnswer(Answer& a, int status, const char* reason);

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
