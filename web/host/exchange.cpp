/*
 * Holds one request's state for the gateway and its filters: lower-cased headers in a FieldTable,
 * fixed server variables in a VariableTable, and the Answer being built. Erased and appended
 * fields reuse the vector's slots, so a reused Exchange refills without reallocating. Reset
 * returns each field to its starting value. The filter-facing calls copy into caller buffers that
 * report their needed size. They also map gateway-style HTTP_ names onto headers and mark the
 * answer sent once a filter writes any part of it.
 */
#include "web/host/exchange.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/fileaccess/fileaccess.h"

namespace webgated {
namespace {

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool CopyOut(std::string_view value, char* buf, size_t* size) {
  // The NUL needs a byte too. Example: "abc" with *size 3 sets *size to 4, copies nothing and
  // returns false.
  if (value.size() + 1 > *size) {
    *size = value.size() + 1;
    return false;
  }
  if (!value.empty()) std::memcpy(buf, value.data(), value.size());
  buf[value.size()] = '\0';
  return true;
}

std::string Trim(const std::string& s) {
  // Only spaces and tabs are stripped; an all-blank string becomes empty.
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Whether `name` reads as `other` as CGI and WSGI gateways read header
// names: any case, '_' for '-'.
bool SameForGateway(std::string_view name, std::string_view other) {
  if (name.size() != other.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char a = LowerChar(name[i]), b = LowerChar(other[i]);
    if (a == '_') a = '-';
    if (b == '_') b = '-';
    if (a != b) return false;
  }
  return true;
}

// A filter's header name ("Cookie:" or "cookie") without its colon.
std::string_view HeaderName(const char* name) {
  std::string_view n(name);
  if (!n.empty() && n.back() == ':') n.remove_suffix(1);
  return n;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

// Missing values are returned as a reference to this shared empty string.
const std::string kEmpty;

constexpr const char* kVariableNames[] = {
    "INSTANCE_ID", "INSTANCE_META_PATH", "REMOTE_ADDR", "LOCAL_ADDR", "SERVER_PORT",
    "HTTPS",       "SERVER_NAME",        "PEER_ADDR",   "REMOTE_USER", "AUTH_USER",
};
// Index i of kVariableNames names slot Var(i), so the names must follow the enum's order.
static_assert(sizeof kVariableNames / sizeof kVariableNames[0] == static_cast<size_t>(Var::kCount));

}  // namespace

const std::string* FieldTable::Find(std::string_view lower) const {
  for (size_t i = 0; i < size_; ++i) {
    // Names are compared exactly; stored names are lower case, so callers pass lower-case names.
    if (fields_[i].name == lower) return &fields_[i].value;
  }
  return nullptr;
}

const std::string* FieldTable::FindGateway(std::string_view variable) const {
  for (size_t i = 0; i < size_; ++i) {
    const std::string& n = fields_[i].name;
    if (n.size() != variable.size()) continue;
    bool same = true;
    for (size_t k = 0; same && k < n.size(); ++k) {
      char c = LowerChar(variable[k]);
      // Only the variable side is mapped. "USER_AGENT" matches "user-agent", but a stored name
      // containing '_' never matches.
      same = n[k] == (c == '_' ? '-' : c);
    }
    if (same) return &fields_[i].value;
  }
  return nullptr;
}

FieldTable::Field& FieldTable::Append() {
  // The vector grows only when every slot is live; otherwise a slot left by EraseAt or by earlier
  // use is reused.
  if (size_ == fields_.size()) fields_.emplace_back();
  return fields_[size_++];
}

void FieldTable::Add(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < size_; ++i) {
    Field& f = fields_[i];
    if (!SameIgnoringCase(f.name, name)) continue;
    // An empty earlier value is replaced rather than joined, so no leading separator appears.
    if (f.value.empty()) {
      f.value.assign(value);
    } else {
      // Repeated names merge into one field. Example: "Accept: a" then "accept: b" gives "a, b";
      // cookies join with "; ".
      f.value.append(f.name == "cookie" ? "; " : ", ").append(value);
    }
    return;
  }
  Field& f = Append();
  f.name.resize(name.size());
  // Lowering here lets Find, Set and Erase compare exactly.
  for (size_t i = 0; i < name.size(); ++i) f.name[i] = LowerChar(name[i]);
  f.value.assign(value);
}

void FieldTable::Set(std::string_view lower, std::string_view value) {
  for (size_t i = 0; i < size_; ++i) {
    if (fields_[i].name == lower) {
      fields_[i].value.assign(value);
      return;
    }
  }
  Field& f = Append();
  f.name.assign(lower);
  f.value.assign(value);
}

void FieldTable::EraseAt(size_t index) {
  // The removed entry's storage moves behind the live ones for reuse.
  for (size_t i = index; i + 1 < size_; ++i) std::swap(fields_[i], fields_[i + 1]);
  --size_;
}

void FieldTable::Erase(std::string_view lower) {
  for (size_t i = 0; i < size_; ++i) {
    // Only the first match goes; Add and Set never store a name twice.
    if (fields_[i].name == lower) return EraseAt(i);
  }
}

void FieldTable::CopyFrom(const FieldTable& other) {
  Clear();
  for (const Field& f : other) {
    Field& to = Append();
    to.name.assign(f.name);
    to.value.assign(f.value);
  }
}

bool VariableTable::Slot(const char* name, Var* v) {
  // Most names asked for are headers' (HTTP_...): no slot's.
  if (std::strncmp(name, "HTTP_", 5) == 0) return false;
  for (size_t i = 0; i < kSlots; ++i) {
    // The first-character test skips strcmp for most names.
    if (kVariableNames[i][0] == name[0] && std::strcmp(name, kVariableNames[i]) == 0) {
      *v = static_cast<Var>(i);
      return true;
    }
  }
  return false;
}

void VariableTable::Set(Var v, std::string_view value) {
  size_t i = static_cast<size_t>(v);
  values_[i].assign(value);
  // Bit i records that slot i was set, which tells a deliberately empty value apart from an absent
  // one.
  set_ |= 1u << i;
}

const std::string* VariableTable::Find(Var v) const {
  size_t i = static_cast<size_t>(v);
  return set_ & (1u << i) ? &values_[i] : nullptr;
}

const std::string& VariableTable::operator[](Var v) const {
  const std::string* value = Find(v);
  return value ? *value : kEmpty;
}

void VariableTable::CopyFrom(const VariableTable& other) {
  for (size_t i = 0; i < kSlots; ++i) {
    // Unset slots keep stale strings, but set_ hides them.
    if (other.set_ & (1u << i)) values_[i].assign(other.values_[i]);
  }
  set_ = other.set_;
}

// Removes every header that a gateway would read as `identity` (any case, '_' for '-'). Only one
// spelled the same apart from case gives its value, and the last such wins. Example:
// "x_authenticated_user" is erased, but its value is not returned.
std::string TakeIdentityHeader(FieldTable* headers, const std::string& identity) {
  if (identity.empty()) return {};
  std::string value;
  for (size_t i = 0; i < headers->size();) {
    const FieldTable::Field& f = (*headers)[i];
    if (!SameForGateway(f.name, identity)) {
      ++i;
      continue;
    }
    if (SameIgnoringCase(f.name, identity)) value = f.value;
    // i is not advanced, because EraseAt moves the next field into place i.
    headers->EraseAt(i);
  }
  return value;
}

FileBody& FileBody::operator=(FileBody&& o) noexcept {
  if (this != &o) {
    Close();
    fd = o.fd;
    offset = o.offset;
    length = o.length;
    // Only the source's descriptor is cleared, so only this object will close it.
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
  // Headers are appended, so any added earlier stay beside this Content-Type.
  a.headers.emplace_back("Content-Type", "text/html");
  a.body = std::string("<html><head><title>") + reason + "</title></head><body><h1>" + reason + "</h1></body></html>";
}

namespace {

template <class List>
void ParseHeaderTextInto(const char* text, List* out) {
  if (!text) return;
  std::string all = text;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? all.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty line ends the block; whatever follows it is ignored.
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    // The name is kept as written and the value trimmed. Example: "X-A:  1 \r" gives ("X-A", "1").
    out->emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
}

}  // namespace

void ParseHeaderText(const char* text, std::vector<std::pair<std::string, std::string>>* out) {
  ParseHeaderTextInto(text, out);
}

void ParseHeaderText(const char* text, HeaderList* out) { ParseHeaderTextInto(text, out); }

void ParseStatusLine(const char* text, int* status, std::string* reason) {
  *status = 200;
  *reason = "OK";
  if (!text || !*text) return;
  char* end = nullptr;
  long code = std::strtol(text, &end, 10);
  // A code outside 100..599 leaves 200 "OK". Example: "404 Not Found" gives 404 with the reason
  // "Not Found".
  if (code < 100 || code > 599) return;
  *status = static_cast<int>(code);
  *reason = Trim(end ? end : "");
}

void Exchange::Reset() {
  method.clear();
  url.clear();
  body.clear();
  headers.Clear();
  variables.Clear();
  secure = false;
  context_slot = nullptr;
  added.clear();
  answer.sent = false;
  answer.status = 200;
  answer.reason.assign("OK");
  answer.headers.clear();
  answer.body.clear();
  answer.file.Close();
  answer.head_length.reset();
  answer.relay_length.reset();
  // Closing `opened` releases a descriptor IsExactPath left unused.
  opened.Close();
}

bool Exchange::IsExactPath(const std::string& path) {
  // The descriptor is kept with its path so that ServeFile can serve this file without opening it
  // again.
  opened = FileBody(qv::fileaccess::OpenExact(path), 0, 0);
  opened_path.assign(path);
  return opened.open();
}

const std::string& Exchange::Header(std::string_view lower_name) const {
  const std::string* value = headers.Find(lower_name);
  return value ? *value : kEmpty;
}

bool Exchange::GetServerVariable(const char* name, char* buf, size_t* size) {
  Var v;
  // A set slot answers first. HTTP_ names read headers, and a missing header copies an empty
  // string and returns true.
  if (VariableTable::Slot(name, &v)) {
    if (const std::string* value = variables.Find(v)) return CopyOut(*value, buf, size);
  }
  if (std::strncmp(name, "HTTP_", 5) == 0) {
    const std::string* value = headers.FindGateway(name + 5);
    return CopyOut(value ? std::string_view(*value) : std::string_view(), buf, size);
  }
  *size = 0;
  return false;
}

bool Exchange::VariableEquals(const char* name, std::string_view expected) {
  Var v;
  if (VariableTable::Slot(name, &v)) {
    if (const std::string* value = variables.Find(v)) return *value == expected;
  }
  if (std::strncmp(name, "HTTP_", 5) == 0) {
    const std::string* value = headers.FindGateway(name + 5);
    // A missing header equals only an empty `expected`.
    return (value ? std::string_view(*value) : std::string_view()) == expected;
  }
  return false;
}

bool Exchange::GetHeader(const char* name, char* buf, size_t* size) {
  // "url" and "method" are pseudo-names for the request line. Other names match headers ignoring
  // case, with any colon dropped.
  if (std::strcmp(name, "url") == 0) return CopyOut(url, buf, size);
  if (std::strcmp(name, "method") == 0) return CopyOut(method, buf, size);
  std::string_view n = HeaderName(name);
  for (const FieldTable::Field& f : headers) {
    if (SameIgnoringCase(f.name, n)) return CopyOut(f.value, buf, size);
  }
  return CopyOut({}, buf, size);
}

bool Exchange::SetHeader(const char* name, const char* value) {
  if (std::strcmp(name, "url") == 0) {
    url = value;
  } else if (std::strcmp(name, "method") == 0) {
    method = value;
  } else {
    std::string h(HeaderName(name));
    // The name is lowered so that Set finds the stored field.
    for (char& c : h) c = LowerChar(c);
    headers.Set(h, value);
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
  // The parsed lines are appended to any answer headers already present.
  ParseHeaderText(text, &answer.headers);
  return true;
}

bool Exchange::WriteClient(const void* data, size_t length) {
  answer.sent = true;
  // The body accumulates across calls.
  answer.body.append(static_cast<const char*>(data), length);
  return true;
}

ExtensionCall::ExtensionCall(Exchange& e) : e_(e) {
  size_t q = e.url.find('?');
  // The query is the text after the first '?'. Example: "/a?x=1" gives "x=1".
  if (q != std::string::npos) query_ = e.url.substr(q + 1);
}

bool ExtensionCall::SendResponseHeader(const char* status, const char* text) {
  return e_.SendResponseHeader(status, text);
}

}  // namespace webgated
