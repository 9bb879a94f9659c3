#include "web/host/exchange.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace webgated {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool CopyOut(const std::string& value, char* buf, size_t* size) {
  if (value.size() + 1 > *size) {
    *size = value.size() + 1;
    return false;
  }
  std::memcpy(buf, value.c_str(), value.size() + 1);
  return true;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A header name as CGI and WSGI gateways read it: any case, '_' for '-'.
std::string GatewayName(const std::string& name) {
  std::string g = Lower(name);
  for (char& c : g) {
    if (c == '_') c = '-';
  }
  return g;
}

}  // namespace

std::string TakeIdentityHeader(std::map<std::string, std::string>* headers, const std::string& identity) {
  if (identity.empty()) return {};
  const std::string exact = Lower(identity), wanted = GatewayName(identity);
  std::string value;
  for (auto it = headers->begin(); it != headers->end();) {
    if (GatewayName(it->first) != wanted) {
      ++it;
      continue;
    }
    if (it->first == exact) value = it->second;
    it = headers->erase(it);
  }
  return value;
}

FileBody& FileBody::operator=(FileBody&& o) noexcept {
  if (this != &o) {
    Close();
    fd = o.fd;
    offset = o.offset;
    length = o.length;
    o.fd = -1;
  }
  return *this;
}

void FileBody::Close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void PlainAnswer(Answer& a, int status, const char* reason) {
  a.sent = true;
  a.status = status;
  a.reason = reason;
  a.headers.emplace_back("Content-Type", "text/html");
  a.body = std::string("<html><head><title>") + reason + "</title></head><body><h1>" + reason + "</h1></body></html>";
}

void ParseHeaderText(const char* text, std::vector<std::pair<std::string, std::string>>* out) {
  if (!text) return;
  std::string all = text;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    out->emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
}

void ParseStatusLine(const char* text, int* status, std::string* reason) {
  *status = 200;
  *reason = "OK";
  if (!text || !*text) return;
  char* end = nullptr;
  long code = std::strtol(text, &end, 10);
  if (code < 100 || code > 599) return;
  *status = static_cast<int>(code);
  *reason = Trim(end ? end : "");
}

std::string Exchange::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

bool Exchange::GetServerVariable(const char* name, char* buf, size_t* size) {
  auto it = variables.find(name);
  if (it != variables.end()) return CopyOut(it->second, buf, size);
  if (std::strncmp(name, "HTTP_", 5) == 0) {
    std::string header = Lower(name + 5);
    for (char& c : header) {
      if (c == '_') c = '-';
    }
    return CopyOut(Header(header), buf, size);
  }
  *size = 0;
  return false;
}

bool Exchange::GetHeader(const char* name, char* buf, size_t* size) {
  if (std::strcmp(name, "url") == 0) return CopyOut(url, buf, size);
  if (std::strcmp(name, "method") == 0) return CopyOut(method, buf, size);
  std::string h = Lower(name);
  if (!h.empty() && h.back() == ':') h.pop_back();
  return CopyOut(Header(h), buf, size);
}

bool Exchange::SetHeader(const char* name, const char* value) {
  if (std::strcmp(name, "url") == 0) {
    url = value;
  } else if (std::strcmp(name, "method") == 0) {
    method = value;
  } else {
    std::string h = Lower(name);
    if (!h.empty() && h.back() == ':') h.pop_back();
    headers[h] = value;
  }
  return true;
}

bool Exchange::AddResponseHeaders(const char* text) {
  ParseHeaderText(text, &added);
  return true;
}

bool Exchange::SendResponseHeader(const char* status, const char* text) {
  answer.sent = true;
  ParseStatusLine(status, &answer.status, &answer.reason);
  ParseHeaderText(text, &answer.headers);
  return true;
}

bool Exchange::WriteClient(const void* data, size_t length) {
  answer.sent = true;
  answer.body.append(static_cast<const char*>(data), length);
  return true;
}

ExtensionCall::ExtensionCall(Exchange& e) : e_(e) {
  size_t q = e.url.find('?');
  if (q != std::string::npos) query_ = e.url.substr(q + 1);
}

bool ExtensionCall::SendResponseHeader(const char* status, const char* text) {
  return e_.SendResponseHeader(status, text);
}

}  // namespace webgated
