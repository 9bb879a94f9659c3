/*
 * Moves settings from the old registry keys into the default site's metabase key. It first notes
 * whether the site key is fresh, meaning it lacks LastSavedTime. It then requires Lantra_GetStatus
 * to report 1 or 3. Next it copies each value of kOldValues through MoveValue and ReadOld, and
 * then marks each old protected path through Lantra_SetProtected. Progress and failures are
 * written to `out`. A value that cannot be read or written only leaves its default in place. Only
 * a failed status check, a failed open of the site key or a failed move of the protected paths
 * makes the migration return false.
 */
#include "web/schema/migrate.h"

#include <ostream>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "web/metabase_ops.h"
#include "web/properties.h"

namespace lantra::schema {
namespace {

using namespace qv::mb;
namespace reg = qv::reg;
constexpr uint32_t kReadWrite = METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE;

struct OldValue {
  const char* name;
  uint32_t id;
  uint32_t type;  // metabase data type
};
constexpr OldValue kOldValues[] = {
    {"AbsoluteExpire", MD_ABSOLUTE_EXPIRE, DWORD_METADATA}, {"SendDomain", MD_SEND_DOMAIN, DWORD_METADATA},
    {"DisableOnFail", MD_DISABLE_ON_FAIL, DWORD_METADATA},  {"ExpireAfter", MD_EXPIRE_AFTER, DWORD_METADATA},
    {"GroupSecurity", MD_GROUP_SECURITY, DWORD_METADATA},   {"NoCacheClient", MD_NO_CACHE_CLIENT, DWORD_METADATA},
    {"RedirectSecure", MD_REDIRECT_SECURE, DWORD_METADATA}, {"RequireSecure", MD_REQUIRE_SECURE, DWORD_METADATA},
    {"UseDomain", MD_USE_DOMAIN, DWORD_METADATA},           {"DomainName", MD_DOMAIN_NAME, STRING_METADATA},
    {"DomainData", MD_DOMAIN_DATA, BINARY_METADATA},
};

// Reads a value of the old key as the metabase record it becomes.
bool ReadOld(reg::HKEY key, const OldValue& v, Record* r) {
  if (!key) return false;
  uint32_t type = 0, size = 0;
  // The first query passes no buffer and learns only the size; a value over 4096 bytes is refused
  // before anything is allocated.
  if (reg::QueryValue(key, v.name, &type, nullptr, &size) != reg::ERROR_SUCCESS || size > 4096) return false;
  std::string data(size, '\0');
  if (reg::QueryValue(key, v.name, &type, data.data(), &size) != reg::ERROR_SUCCESS) return false;
  // The second query may report fewer bytes than the first, so the data is trimmed to that count.
  data.resize(size);
  *r = Record{v.id, 0, IIS_MD_UT_SERVER, v.type, {}, {}};
  switch (v.type) {
    case DWORD_METADATA:
      // A number must be a REG_DWORD of exactly 4 bytes, which are copied as they are.
      if (type != reg::REG_DWORD || size != 4) return false;
      r->data = data;
      return true;
    case STRING_METADATA:
      if (type != reg::REG_SZ && type != reg::REG_EXPAND_SZ) return false;
      // Text is cut at the first NUL, so the stored terminator is dropped: "abc\0" becomes "abc".
      r->data = data.substr(0, data.find('\0'));
      return true;
    default:  // the cookie secret
      // The secret must be exactly kSecretSize bytes and is stored with METADATA_SECURE.
      if (type != reg::REG_BINARY || size != kSecretSize) return false;
      r->data = data;
      r->attributes = METADATA_SECURE;
      return true;
  }
}

// Moves one value; `fresh` when the site key was just made with defaults,
// which the old release's values then replace.
bool MoveValue(Key& site, reg::HKEY old, const OldValue& v, bool fresh, std::ostream& out) {
  Record have{v.id, 0, 0, 0, {}, {}};
  // On a key that is not fresh, a value already in the metabase wins and the registry copy is
  // skipped; `have` serves only to test that the value is present.
  if (!fresh && site.GetData("Lantra", &have) == S_OK) return true;
  Record r;
  // An unreadable old value is reported but counts as success, so the site keeps its default.
  if (!ReadOld(old, v, &r)) {
    out << "Unable to read value of " << v.name << " in registry.\nThe web settings will receive default value.\n";
    return true;
  }
  if (Failed(site.SetData("Lantra", r))) {
    out << "Unable to move value of " << v.name << " from registry to the web settings.\nThe web settings will receive default value.\n";
    return false;
  }
  return true;
}

// Protected URL paths, taken from the last value to the first.
bool MoveProtected(std::ostream& out) {
  reg::Key key;
  reg::HKEY h = nullptr;
  // Without the old key there is nothing to move, which counts as success.
  if (reg::OpenKey(reg::HKEY_LOCAL_MACHINE, kOldProtectedKey, reg::KEY_READ, &h) != reg::ERROR_SUCCESS) return true;
  key.reset(h);
  std::vector<std::string> paths;
  for (uint32_t i = 0;; ++i) {
    char name[reg::kMaxValueNameLength + 1];
    uint32_t size = sizeof name;
    reg::LSTATUS st = reg::EnumValue(h, i, name, &size, nullptr, nullptr, nullptr);
    if (st == reg::ERROR_NO_MORE_ITEMS) break;
    if (st != reg::ERROR_SUCCESS) {
      out << "Unable to enumerate values from registry.\n The web settings will receive default values.\n";
      return false;
    }
    // After EnumValue, `size` holds the name's length, so the string takes exactly the characters
    // returned.
    paths.emplace_back(name, size);
  }
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    std::string path = *it;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    // For example, "docs\a" becomes "/docs/a", which maps to kDefaultSite + "/Root/docs/a". The
    // path "/" maps to Root itself.
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    std::string node = std::string(kDefaultSite) + "/Root" + (path == "/" ? "" : path);
    if (Failed(Lantra_SetProtected(nullptr, node.c_str(), 1))) {
      out << "Unable to move protection status of " << *it << " to the web settings.\n";
      return false;
    }
  }
  return true;
}

}  // namespace

bool MigrateRegistry(std::ostream& out) {
  out << "Starting migration sequence...\n";
  bool fresh = false;
  {
    Key site;
    if (OpenKeyRetry(kDefaultSite, METADATA_PERMISSION_READ, &site) == S_OK) {
      Record probe{MD_LAST_SAVED_TIME, 0, 0, 0, {}, {}};
      // Fresh only when the key opens and lacks LastSavedTime; when the key cannot be opened,
      // fresh stays false and existing values are kept.
      fresh = site.GetData("Lantra", &probe) != S_OK;
    }
  }
  uint32_t status = 0;
  if (Failed(Lantra_GetStatus(nullptr, kDefaultSite, &status))) {
    out << "Migration of values from registry failed.\n";
    return false;
  }
  if (status != 1 && status != 3) {
    out << "Lantra is not installed on the default server\n"
        << "Migration of values from registry failed.\n";
    return false;
  }
  Key site;
  if (Failed(OpenKeyRetry(kDefaultSite, kReadWrite, &site))) {
    out << "Migration of values from registry failed.\n";
    return false;
  }
  reg::HKEY h = nullptr;
  // A missing old key leaves h null, so ReadOld fails for every value and each one is reported and
  // left at its default.
  if (reg::OpenKey(reg::HKEY_LOCAL_MACHINE, kOldKey, reg::KEY_READ, &h) != reg::ERROR_SUCCESS) h = nullptr;
  reg::Key old(h);
  for (const OldValue& v : kOldValues) {
    // MoveValue returns false only when the write fails; the loop still goes on to the next value.
    if (!MoveValue(site, h, v, fresh, out)) {
      out << "Unable to move value of " << v.name << " from registry.\n Using default value.\n";
    }
  }
  site.Close();
  if (!MoveProtected(out)) {
    out << "Unable to move protection status of resources in the web settings, aborting.\n";
    return false;
  }
  out << "Migration complete.\n\n";
  return true;
}

}  // namespace lantra::schema
