// Values read from the client's settings key, kept until the key changes.
#pragma once

#include <mutex>
#include <string>

#include "platform/paths/paths.h"
#include "platform/registry/registry.h"

namespace kel {

// Holds what `read` makes of the key `subkey` and reads it again only when
// the key's values file is another (one stat a call) or the settings root
// moved, so a check pays no file reads for settings that did not change.
template <typename T>
class KeyCache {
 public:
  KeyCache(const char* subkey, T (*read)()) : subkey_(subkey), read_(read) {}

  T Get() {
    std::string etc = qv::paths::EtcDir();
    qv::reg::KeyStamp stamp = qv::reg::QueryKeyStamp(qv::reg::HKEY_LOCAL_MACHINE, subkey_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fresh_ || !(stamp == stamp_) || etc != etc_) {
      value_ = read_();
      stamp_ = stamp;
      etc_ = std::move(etc);
      fresh_ = true;
    }
    return value_;
  }

 private:
  const char* subkey_;
  T (*read_)();
  std::mutex mutex_;
  bool fresh_ = false;
  qv::reg::KeyStamp stamp_;
  std::string etc_;
  T value_{};
};

}  // namespace kel
