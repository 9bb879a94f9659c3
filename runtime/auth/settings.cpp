/*
 * Reads the runtime's settings from the registry. QVAgentGetSetting fetches one raw value,
 * ReadDwordSetting turns a failed read into the caller's fallback, and each named accessor reads
 * its value afresh at every call. For the timeout, backlog and thread-count settings a stored 0 is
 * replaced by the default, so these never come back as zero. Only the two ports are kept in
 * globals, written by AMReadPortSettings.
 */
#include "runtime/auth/settings.h"

#include <cstdlib>

#include "platform/registry/registry.h"

uint32_t KelClientPort = QV_DEFAULT_CLIENT_PORT;
uint32_t KelProxyPort = QV_DEFAULT_PROXY_PORT;

int QVAgentGetSetting(const char* name, void* buffer, uint32_t size) {
  using namespace qv::reg;
  if (!name || !buffer) return 0;
  HKEY key = nullptr;
  // All access: a caller who may not change the settings sees the defaults.
  if (OpenKey(HKEY_LOCAL_MACHINE, QV_SETTINGS_KEY, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return 0;
  }
  uint32_t got = size;
  // A value larger than `size` makes the query fail, which reads as a missing setting.
  LSTATUS rc = QueryValue(key, name, nullptr, buffer, &got);
  CloseKey(key);
  return rc == ERROR_SUCCESS ? 1 : 0;
}

void AMReadPortSettings(void) {
  KelClientPort = qv::auth::ReadDwordSetting("KelClientPort", QV_DEFAULT_CLIENT_PORT);
  KelProxyPort = qv::auth::ReadDwordSetting("KelProxyPort", QV_DEFAULT_PROXY_PORT);
}

namespace qv::auth {

uint32_t ReadDwordSetting(const char* name, uint32_t fallback) {
  uint32_t value = 0;
  return QVAgentGetSetting(name, &value, sizeof value) ? value : fallback;
}

uint32_t TestMode() { return ReadDwordSetting("TestMode", 0); }
bool SendDomainName() { return ReadDwordSetting("SendDomainName", 0) != 0; }
bool DisableNetBIOSLookup() { return ReadDwordSetting("DisableNetBIOSLookup", 0) != 0; }
bool AcceptOtherTokenName() { return ReadDwordSetting("AcceptOtherTokenName", 0) != 0; }

uint32_t ListenBacklog() {
  uint32_t v = ReadDwordSetting("ListenBacklog", kDefaultListenBacklog);
  return v ? v : kDefaultListenBacklog;
}

uint32_t ResponseTimeoutSeconds() {
  uint32_t v = ReadDwordSetting("ResponseTimeout", kDefaultResponseTimeoutSeconds);
  return v ? v : kDefaultResponseTimeoutSeconds;
}

uint32_t HandshakeTimeoutSeconds() {
  uint32_t v = ReadDwordSetting("SessionHandshakeTimeout", kDefaultHandshakeTimeoutSeconds);
  return v ? v : kDefaultHandshakeTimeoutSeconds;
}

std::string ListenAddress() {
  char text[64] = {};
  // The read is offered one byte less than the buffer, so the text stays terminated even when the
  // stored string has no terminator. An empty value falls through to the environment.
  if (QVAgentGetSetting("ListenAddress", text, sizeof text - 1) == 1 && text[0] != '\0') return text;
  const char* env = std::getenv("TAVRIK_LISTEN_ADDRESS");
  return env ? env : "";
}

uint32_t MaxSessionThreads() {
  uint32_t v = ReadDwordSetting("MaxSessionThreads", kDefaultMaxSessionThreads);
  return v ? v : kDefaultMaxSessionThreads;
}

}  // namespace qv::auth
