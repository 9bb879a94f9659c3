/*
 * Reads the dialog's settings from kKey under HKEY_LOCAL_MACHINE. Numbers are 4-byte values, texts
 * are cut to a limit, and flags go through QueryOnOff. Each read opens the key again, so a changed
 * value is seen on the next call. A key or value that cannot be read leaves the built-in default
 * in place.
 */
#include "remote/dialgate/settings.h"

#include <cstring>

#include "platform/registry/on_off.h"
#include "platform/registry/registry.h"

namespace dialgate::settings {

namespace {

using namespace qv::reg;

bool Dword(const char* name, uint32_t* value) {
  Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ) != ERROR_SUCCESS) return false;
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  // Only a value of exactly 4 bytes is accepted; its bytes are copied as they are into *value.
  if (QueryValue(key.get(), name, nullptr, data, &size) != ERROR_SUCCESS || size != 4) return false;
  std::memcpy(value, data, 4);
  return true;
}

}  // namespace

void ReadTimeOuts(uint32_t* initTimeOut, uint32_t* regTimeOut) {
  *initTimeOut = 10;
  *regTimeOut = 180;
  uint32_t v = 0;
  // Each value is capped: 900 becomes 600, while 0 is kept as it is.
  if (Dword("InitTimeOut", &v)) *initTimeOut = v >= kMaxTimeOut ? kMaxTimeOut : v;
  if (Dword("RegTimeOut", &v)) *regTimeOut = v >= kMaxTimeOut ? kMaxTimeOut : v;
}

bool Flag(const char* name) { return QueryOnOff(kKey, name); }

bool Text(const char* name, size_t maxChars, std::string* out) {
  Key key;
  if (key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ) != ERROR_SUCCESS) return false;
  std::string value;
  if (QueryString(key.get(), name, &value) != ERROR_SUCCESS) return false;
  // A longer text is cut, not rejected: with maxChars 39, a 50-character group keeps its first 39.
  if (value.size() > maxChars) value.resize(maxChars);
  *out = value;
  return true;
}

void ChallengeSettings(uint32_t* type, std::string* group) {
  group->clear();
  bool haveType = Dword("Enabled", type);
  bool haveGroup = Text("ChallengeGroup", 39, group);
  // Type 2 is used when Enabled cannot be read, or when the type is 1 or 3 but no group can be
  // read. Enabled 3 with no ChallengeGroup gives 2. Other types pass through with an empty group.
  if (!haveType || ((*type == 1 || *type == 3) && !haveGroup)) *type = 2;
}

}  // namespace dialgate::settings
