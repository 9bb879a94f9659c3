// How many client connections webgated holds: in all, and from one client
// address, so that one client cannot take every descriptor or every slot.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace webgated {

class ConnectionLimits {
 public:
  // 0: no cap.
  ConnectionLimits(size_t total, size_t per_client)
      : total_cap_(total), per_client_cap_(per_client) {}
  // Counts a new connection from `client` (empty: not capped per client);
  // false, counting nothing, when a cap is reached.
  bool Admit(const std::string& client);
  // Forgets a connection Admit counted.
  void Release(const std::string& client);
  size_t open() const;

 private:
  const size_t total_cap_, per_client_cap_;
  mutable std::mutex lock_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> per_client_;
};

// One admitted connection, released when it goes.
class Admission {
 public:
  Admission(ConnectionLimits* limits, std::string client)
      : limits_(limits), client_(std::move(client)) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() {
    if (limits_) limits_->Release(client_);
  }

 private:
  ConnectionLimits* limits_;
  std::string client_;
};

}  // namespace webgated
