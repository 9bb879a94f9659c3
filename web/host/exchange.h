// One request and its answer as webgated holds them while the filters and
// the extension work on it, seen through the web server interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Answer header fields in the order they were added. Cleared for the next
// answer, the entries keep their storage: no allocation once they have grown.
class HeaderList {
 public:
  using Entry = std::pair<std::string, std::string>;
  template <class Name, class Value>
  void emplace_back(Name&& name, Value&& value) {
    Entry& e = Next();
    e.first = std::forward<Name>(name);
    e.second = std::forward<Value>(value);
  }
  void push_back(const Entry& e) { emplace_back(e.first, e.second); }
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const Entry* begin() const { return entries_.data(); }
  const Entry* end() const { return entries_.data() + size_; }
  Entry* begin() { return entries_.data(); }
  Entry* end() { return entries_.data() + size_; }

 private:
  Entry& Next() {
    if (size_ == entries_.size()) entries_.emplace_back();
    return entries_[size_++];
  }
  std::vector<Entry> entries_;
  size_t size_ = 0;
};

struct Answer {
  bool sent = false;  // a filter or the extension answered
  int status = 200;
  std::string reason = "OK";
  HeaderList headers;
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
void ParseHeaderText(const char* text, HeaderList* out);
// "403 Forbidden" -> 403, "Forbidden"; empty -> 200 OK.
void ParseStatusLine(const char* text, int* status, std::string* reason);

// Request header fields under lower-case names, in the order they came; a
// name sent twice holds its values joined. The entries' storage is kept from
// one request of a connection to the next.
class FieldTable {
 public:
  struct Field {
    std::string name, value;
  };
  // The value of `lower`, or null.
  const std::string* Find(std::string_view lower) const;
  // The value of the header a gateway variable names ("ACCEPT_LANGUAGE":
  // any case, '_' for '-'), or null.
  const std::string* FindGateway(std::string_view variable) const;
  // Adds `name` (any case) or appends to its value: after "; " for Cookie,
  // whose pairs a comma would run together, after ", " for any other.
  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view lower, std::string_view value);
  void Erase(std::string_view lower);
  // Removes the field at `index`; the others keep their order.
  void EraseAt(size_t index);
  void Clear() { size_ = 0; }
  void CopyFrom(const FieldTable& other);
  size_t size() const { return size_; }
  const Field& operator[](size_t i) const { return fields_[i]; }
  const Field* begin() const { return fields_.data(); }
  const Field* end() const { return fields_.data() + size_; }

 private:
  Field& Append();
  std::vector<Field> fields_;
  size_t size_ = 0;
};

// The server variables webgated sets, each in its slot.
enum class Var : uint8_t {
  kInstanceId,
  kInstanceMetaPath,
  kRemoteAddr,
  kLocalAddr,
  kServerPort,
  kHttps,
  kServerName,
  kPeerAddr,
  kRemoteUser,
  kAuthUser,
  kCount,
};

class VariableTable {
 public:
  // The slot of a variable's name; false for a name webgated does not set.
  static bool Slot(const char* name, Var* v);
  void Set(Var v, std::string_view value);
  // The value, or null while the variable is unset.
  const std::string* Find(Var v) const;
  // The value, empty while unset.
  const std::string& operator[](Var v) const;
  void Clear() { set_ = 0; }
  void CopyFrom(const VariableTable& other);

 private:
  static constexpr size_t kSlots = static_cast<size_t>(Var::kCount);
  std::string values_[kSlots];
  uint32_t set_ = 0;
};

// Removes from `headers` every header that reads as `identity` once '_' is
// taken for '-' (a gateway would pass any of them on as the same variable);
// the value of the one spelled as `identity`, or "".
std::string TakeIdentityHeader(FieldTable* headers, const std::string& identity);

class Exchange : public lantra::host::FilterRequest {
 public:
  std::string method, url, body;
  FieldTable headers;
  VariableTable variables;
  bool secure = false;
  void** context_slot = nullptr;
  // Headers added by filters, sent with whatever answer follows.
  HeaderList added;
  Answer answer;

  // Ready for the connection's next request; storage is kept.
  void Reset();
  // The header's value (`lower_name` in lower case), empty when absent.
  const std::string& Header(std::string_view lower_name) const;

  bool GetServerVariable(const char* name, char* buf, size_t* size) override;
  bool VariableEquals(const char* name, std::string_view expected) override;
  bool GetHeader(const char* name, char* buf, size_t* size) override;
  bool SetHeader(const char* name, const char* value) override;
  bool AddResponseHeaders(const char* text) override;
  bool SendResponseHeader(const char* status, const char* text) override;
  bool WriteClient(const void* data, size_t length) override;
  bool IsSecurePort() const override { return secure; }
  void*& FilterContext() override { return *context_slot; }
  // Opens `path` to tell (the file is kept as `opened` for the answer).
  bool IsExactPath(const std::string& path) override;

  // What IsExactPath opened, and the path it was asked about.
  FileBody opened;
  std::string opened_path;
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
