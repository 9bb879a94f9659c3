/*
 * Shared helpers of the host interface: query and form decoding, the standard error pages, and
 * reads of server variables and request headers. A read that does not fit a fixed buffer is
 * retried into a heap buffer.
 */
#include "web/host.h"

#include <memory>

#include "platform/fileaccess/fileaccess.h"
#include "web/urlcode.h"

namespace lantra::host {
namespace {

constexpr size_t kMaxFixed = 1024;
constexpr size_t kMaxHeap = 1u << 20;

int HexValue(char c) { return HexDigit(c); }

template <typename Read>
std::string ReadTwice(size_t fixed, Read read) {
  char small[kMaxFixed];
  size_t size = fixed < kMaxFixed ? fixed : kMaxFixed;
  if (read(small, &size)) return std::string(small);
  if (size == 0 || size > kMaxHeap) return {};
  auto heap = std::make_unique<char[]>(size);
  if (!read(heap.get(), &size)) return {};
  return std::string(heap.get());
}

void SendStandard(ExtensionRequest& request, const char* status, const char* title) {
  std::string page = std::string("<html><head><title>") + title + "</title></head><body><h1>" + title +
                     "</h1></body></html>";
  request.SendResponseHeader(status, "Content-Type: text/html\r\n");
  request.WriteClient(page.data(), page.size());
}

}  // namespace

std::string DecodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> DecodeParameters(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped; a pair without '=' gets an empty value.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = DecodeComponent(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : DecodeComponent(pair.substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

void SendBadRequest(ExtensionRequest& request) { SendStandard(request, "400 Bad Request", "Bad Request"); }
void SendServerError(ExtensionRequest& request) {
  SendStandard(request, "500 Server Error", "Internal Server Error");
}

bool FilterRequest::IsExactPath(const std::string& path) { return qv::fileaccess::IsExactPath(path); }

bool ServerVariables::VariableEquals(const char* name, std::string_view expected) {
  char buf[kMaxFixed];
  size_t size = sizeof buf;
  if (GetServerVariable(name, buf, &size)) return expected == buf;
  // A value longer than the buffer is read again in full. A failure with a size that fits means
  // the variable is unknown, so the answer is false.
  return size > sizeof buf && ReadServerVariable(*this, name, kMaxFixed) == expected;
}

std::string ReadServerVariable(ServerVariables& source, const char* name, size_t fixed) {
  return ReadTwice(fixed, [&](char* buf, size_t* size) { return source.GetServerVariable(name, buf, size); });
}

std::string ReadHeader(FilterRequest& request, const char* name, size_t fixed) {
  return ReadTwice(fixed, [&](char* buf, size_t* size) { return request.GetHeader(name, buf, size); });
}

}  // namespace lantra::host
