/*
 * Counts open connections in total and per client address under one mutex. Admit and Release must
 * come in pairs, and the Admission guard does this. Map entries are erased at zero, so the map
 * holds only addresses with open connections.
 */
#include "web/host/connection_limits.h"

namespace webgated {

bool ConnectionLimits::Admit(const std::string& client) {
  std::lock_guard<std::mutex> guard(lock_);
  if (total_cap_ && total_ >= total_cap_) return false;
  if (!client.empty()) {
    size_t& n = per_client_[client];
    // An address is refused only when it already holds cap connections, so a rejected Admit never
    // leaves a new zero entry behind.
    if (per_client_cap_ && n >= per_client_cap_) return false;
    ++n;
  }
  ++total_;
  return true;
}

void ConnectionLimits::Release(const std::string& client) {
  std::lock_guard<std::mutex> guard(lock_);
  if (total_) --total_;
  if (client.empty()) return;
  auto it = per_client_.find(client);
  if (it != per_client_.end() && --it->second == 0) per_client_.erase(it);
}

size_t ConnectionLimits::open() const {
  std::lock_guard<std::mutex> guard(lock_);
  return total_;
}

}  // namespace webgated
