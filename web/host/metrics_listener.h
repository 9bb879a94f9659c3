// webgated's metrics: GET /metrics on a loopback listener of its own, in the
// Prometheus text exposition format, from the per-thread counters summed at
// each scrape. One connection at a time; each is closed after its answer.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "web/host/config.h"

namespace webgated {

class MetricsListener {
 public:
  MetricsListener() = default;
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Listens on `at` and serves on a thread of its own; false with `error`.
  bool Start(const Endpoint& at, std::string* error);
  void Stop();
  // "metrics ADDRESS:PORT" once listening.
  std::string EndpointText() const { return endpoint_; }

 private:
  void Run();
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::string endpoint_;
};

}  // namespace webgated
