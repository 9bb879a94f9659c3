/*
 * Builds the names that kernel objects are filed under. EncodeName turns any name into a
 * file-name-safe token. ControlPath places that token in the run directory's kobj folder as
 * "kind.token", and SegmentName prefixes it for a shared-memory segment. ProcessLocalName appends
 * the process id so that only one process uses the name.
 */
#include "platform/kobj/names.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/kobj/local_name.h"
#include "platform/paths/paths.h"

namespace qv::kobj::internal {
namespace {

bool IsPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string EncodeName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (IsPlain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Every other byte becomes '%' plus two uppercase hex digits, e.g. '/' (0x2F) gives "%2F".
      // Since '%' is not plain, encoded names never clash with plain ones.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (out.size() <= kMaxEncodedName) return out;

  // FNV-1a over the raw name; '~' never appears in a plain encoding.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Too long: the name keeps its first kMaxEncodedName characters and gains '~' plus 16 hex digits
  // of the hash. Long names that share a prefix therefore differ unless their hashes collide.
  out.resize(kMaxEncodedName);
  char tag[24];
  std::snprintf(tag, sizeof tag, "~%016llx", static_cast<unsigned long long>(h));
  return out + tag;
}

std::string ObjectDir() { return qv::paths::RunDir() + "/kobj"; }

std::string ControlPath(std::string_view kind, const std::string& encoded) {
  return ObjectDir() + "/" + std::string(kind) + "." + encoded;
}

std::string SegmentName(const std::string& encoded) {
  return qv::paths::NamePrefix() + "shm." + encoded;
}

}  // namespace qv::kobj::internal

namespace qv::kobj {

std::string ProcessLocalName(std::string_view name) {
  return std::string(name) + "." + std::to_string(::getpid());
}

}  // namespace qv::kobj
