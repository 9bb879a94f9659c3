// Shared set-up of the web fuzz targets: a private root (events land there)
// and a settings record with a fixed secret.
#pragma once

#include <stdlib.h>

#include <cstring>

#include "platform/paths/paths.h"
#include "web/settings.h"

inline void FuzzPrivateRoot() {
  static bool done = false;
  if (done) return;
  done = true;
  char dir[] = "/tmp/fuzz_web.XXXXXX";
  if (mkdtemp(dir)) {
    setenv("TAVRIK_ROOT", dir, 1);
    setenv("TAVRIK_EVENT_SYSLOG", "0", 1);
    qv::paths::SetRootForProcess(dir);
  }
}

inline const lantra::LANTRA_SETTINGS& FuzzSettings() {
  static lantra::LANTRA_SETTINGS* s = [] {
    auto* r = new lantra::LANTRA_SETTINGS;
    for (size_t i = 0; i < lantra::kSecretSize; ++i) r->secret[i] = static_cast<uint8_t>(i);
    std::strcpy(r->CookieName, "crumbtool=");
    std::strcpy(r->DomainName, ".example.com");
    r->UseDomain = 1;
    r->ExpireAfter = 15;
    lantra::RebuildPads(r);
    return r;
  }();
  return *s;
}
