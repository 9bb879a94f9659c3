// The web server interface the request filter, the authentication extension
// and the filter checker are written against. A host (webgated, or a test)
// maps its requests onto it: a filter sees the request's headers and server
// variables and may answer it; an extension sees one request with its
// decoded parameters and writes the whole answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace lantra::host {

// Notification flags and order flags of a filter's registration.
inline constexpr uint32_t SF_NOTIFY_SECURE_PORT = 0x1;
inline constexpr uint32_t SF_NOTIFY_NONSECURE_PORT = 0x2;
inline constexpr uint32_t SF_NOTIFY_END_OF_NET_SESSION = 0x100;
inline constexpr uint32_t SF_NOTIFY_URL_MAP = 0x1000;
inline constexpr uint32_t SF_NOTIFY_PREPROC_HEADERS = 0x4000;
inline constexpr uint32_t SF_NOTIFY_ORDER_DEFAULT = 0x0;
inline constexpr uint32_t SF_NOTIFY_ORDER_LOW = 0x20000;
inline constexpr uint32_t SF_NOTIFY_ORDER_MEDIUM = 0x40000;
inline constexpr uint32_t SF_NOTIFY_ORDER_HIGH = 0x80000;

// What a filter's handler tells the host.
enum class FilterStatus {
  kNextNotification,     // go on with the next filter
  kHandledNotification,  // go on, later filters skip this notification
  kFinished,             // the filter answered; the request ends here
};

struct FilterVersion {
  uint32_t flags = 0;
  std::string description;
};

// Where a server variable's text did not fit: *size is set to the size
// needed (with the NUL) and the call returns false.
class ServerVariables {
 public:
  virtual ~ServerVariables() = default;
  // Copies the value with its NUL into buf (capacity *size). False with
  // *size = needed when it does not fit, false with *size = 0 when the
  // variable is unknown.
  virtual bool GetServerVariable(const char* name, char* buf, size_t* size) = 0;
  // Whether the variable is set to exactly `expected`. A host that holds the
  // value in place may compare it there instead of copying it out.
  virtual bool VariableEquals(const char* name, std::string_view expected);
};

// One request as a filter sees it, for every notification of that request.
class FilterRequest : public ServerVariables {
 public:
  // Request headers by name: "url", "method", or a header "Name:".
  virtual bool GetHeader(const char* name, char* buf, size_t* size) = 0;
  virtual bool SetHeader(const char* name, const char* value) = 0;
  // Header lines ("Name: value\r\n"...) added to whatever answer is sent.
  virtual bool AddResponseHeaders(const char* headers) = 0;
  // Status line text ("403 Forbidden"; null or empty: "200 OK") and header
  // text ending with an empty line.
  virtual bool SendResponseHeader(const char* status, const char* headers) = 0;
  virtual bool WriteClient(const void* data, size_t length) = 0;
  virtual bool IsSecurePort() const = 0;
  // The filter's per-connection slot (null at the first request).
  virtual void*& FilterContext() = 0;
  // Whether `path` exists and is reached through no link. A host may keep
  // what it opened to tell, and serve that.
  virtual bool IsExactPath(const std::string& path);
};

// A filter: the host calls each notification it registered for.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool GetFilterVersion(FilterVersion* version) = 0;
  virtual FilterStatus OnPreprocHeaders(FilterRequest& request) {
    (void)request;
    return FilterStatus::kNextNotification;
  }
  // `url` as mapped, `physical_path` empty when the content has none.
  virtual FilterStatus OnUrlMap(FilterRequest& request, const char* url, const char* physical_path) {
    (void)request, (void)url, (void)physical_path;
    return FilterStatus::kNextNotification;
  }
  virtual void OnEndOfNetSession(FilterRequest& request) { (void)request; }
};

// One request to an extension.
class ExtensionRequest : public ServerVariables {
 public:
  virtual std::string_view Method() const = 0;
  // What follows the first '?' of the URL, undecoded.
  virtual std::string_view QueryString() const = 0;
  // The request body (a posted form).
  virtual std::string_view Body() const = 0;
  // Status line text and header text (without the final empty line).
  virtual bool SendResponseHeader(const char* status, const char* headers) = 0;
  virtual bool WriteClient(const void* data, size_t length) = 0;
};

// Query and form decoding: "a=1&b=x+y%21" -> {a:"1", b:"x y!"}. A name
// given twice keeps its first value.
std::map<std::string, std::string> DecodeParameters(std::string_view text);
// %XX and '+' decoding of one component.
std::string DecodeComponent(std::string_view text);

// The framework's standard error answers (status 400 and 500).
void SendBadRequest(ExtensionRequest& request);
void SendServerError(ExtensionRequest& request);

// Reads a server variable first into a fixed buffer of `fixed` bytes and,
// when it does not fit, again into a heap buffer of the reported size.
// Empty for an unknown variable.
std::string ReadServerVariable(ServerVariables& source, const char* name, size_t fixed);
// The same for a filter's request header.
std::string ReadHeader(FilterRequest& request, const char* name, size_t fixed);

}  // namespace lantra::host
