// webgated's HTTP and HTTPS listeners and connections (Boost.Beast over
// Asio, a few worker threads), with the filters and the extension of the
// web agent in each request's path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "web/host.h"
#include "web/host/config.h"

namespace lantra {
class CLantraExtension;
}

namespace webgated {

struct FilterEntry {
  lantra::host::Filter* filter;
  uint32_t flags;
};

class Server {
 public:
  Server(const Config& config, std::vector<FilterEntry> filters, lantra::CLantraExtension* extension);
  ~Server();
  // Opens the access log, the TLS contexts and every listener; false with
  // `error` when one cannot be had.
  bool Start(std::string* error);
  // "site N http|https ADDRESS:PORT" of every listener, as bound.
  std::vector<std::string> Endpoints() const;
  // Runs the workers until Stop (from a signal or another thread).
  void Run();
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace webgated
