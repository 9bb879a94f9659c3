/*
 * Builds a configuration record from the client's current settings rather than from the record
 * file. ConfigRecordFromSettings asks which backend is selected and fills a local record through
 * FromRadius or FromStore. FromRadius loads the RADIUS configuration and resolves each server to a
 * dotted IPv4 address. FromStore copies the embedded token store's failure limits. The caller's
 * record is replaced only when the chosen source succeeds.
 */
#include "authclient/config_record_build.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>

#include "authclient/radius_config.h"
#include "authclient/record.h"
#include "authclient/storefile.h"

namespace kel {
namespace {

// The dotted IPv4 address of `host` (itself when already dotted).
bool Ipv4Of(const std::string& host, std::string* address) {
  // A dotted address is returned unchanged. Only names go to the resolver, which is limited to
  // AF_INET so that ai_addr can be read as a sockaddr_in. Only the first result is used.
  in_addr parsed{};
  if (::inet_pton(AF_INET, host.c_str(), &parsed) == 1) {
    *address = host;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  char text[INET_ADDRSTRLEN] = {};
  bool ok = ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text) !=
            nullptr;
  ::freeaddrinfo(found);
  if (ok) *address = text;
  return ok;
}

bool FromRadius(ConfigRecord* r, std::string* error) {
  std::shared_ptr<const radius::Config> c = radius::LoadConfig(error);
  if (!c) return false;
  r->service = "radius";
  r->protocol = "udp";
  r->retries = c->retries;
  r->timeout = c->timeout_s;
  // The size is checked before any name is resolved, so an oversized list fails without lookups.
  if (c->servers.size() > kMaxConfigServers) {
    *error = "more than " + std::to_string(kMaxConfigServers) + " servers";
    return false;
  }
  for (size_t i = 0; i < c->servers.size(); ++i) {
    const radius::Server& s = c->servers[i];
    ConfigServer server;
    server.name = s.host;
    if (!Ipv4Of(s.host, &server.address)) {
      *error = "server " + s.host + " has no IPv4 address";
      return false;
    }
    // The record holds a single port, so only the first server's port is taken. It must be all
    // digits and no more than 65535: "5500x" fails because `end` stops short of the text's end,
    // and "70000" fails the range.
    if (i == 0) {
      uint32_t port = 0;
      auto [end, ec] = std::from_chars(s.port.data(), s.port.data() + s.port.size(), port);
      if (ec != std::errc() || end != s.port.data() + s.port.size() || port > 65535) {
        *error = "server " + s.host + " has no numeric port";
        return false;
      }
      r->port = port;
    }
    r->servers.push_back(server);
  }
  return true;
}

bool FromStore(ConfigRecord* r, std::string* error) {
  Store store;
  std::string why;
  // No store yet: the settings it will be made with.
  StoreResult read = ReadStore(StoreDir(), &store, &why);
  // Any result other than kOk or kMissing fails, with the store's reason appended to the message.
  if (read != StoreResult::kOk && read != StoreResult::kMissing) {
    *error = "cannot read the token store " + why;
    return false;
  }
  r->service = "embedded";
  r->protocol = "local";
  r->port = 0;
  r->retries = 0;
  r->timeout = 0;
  r->badTokencodes = static_cast<uint32_t>(store.settings.next_after);
  r->badPins = static_cast<uint32_t>(store.settings.disable_after);
  r->servers.push_back({"localhost", "127.0.0.1"});
  return true;
}

}  // namespace

bool ConfigRecordFromSettings(ConfigRecord* record, std::string* error) {
  ConfigRecord r;
  std::string why;
  // The reason goes into the local `why`, so an error text is written only when the caller passed
  // a non-null pointer.
  bool ok = radius::SelectedBackend() == radius::Backend::kRadius ? FromRadius(&r, &why) : FromStore(&r, &why);
  if (!ok) {
    if (error != nullptr) *error = why;
    return false;
  }
  // What a written record would read back as.
  r.length = static_cast<uint32_t>(FormatConfigRecord(r).size());
  *record = r;
  return true;
}

}  // namespace kel
