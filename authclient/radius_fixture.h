// A FreeRADIUS server for tests and benchmarks: generated configuration in
// a temporary directory, loopback port picked here, stopped on destruction.
//
// Users (token seed testsupport's kSeed, TOTP of 6 digits every 30 s):
//   alice, demo PIN 1234; accepted with Filter-Id "shell-of-<user>"
//   nextuser    PIN 1234; a code out of the window asks for the next tokencode
//   pinuser     no PIN; then a new PIN of 4 to 8 digits, entered twice
//   syspinuser  no PIN; then the PIN the server proposes, 55667788
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kel::test {

inline constexpr const char* kSystemPin = "55667788";

struct RadiusOptions {
  std::string secret = "testing123";
  bool message_authenticator = true;  // on every reply
  int port = 0;                       // 0: pick a free one
};

class FreeRadius {
 public:
  // Empty when the program is missing; then Start fails with a reason.
  static std::string Program();

  explicit FreeRadius(RadiusOptions options = {});
  ~FreeRadius();
  FreeRadius(const FreeRadius&) = delete;
  FreeRadius& operator=(const FreeRadius&) = delete;

  // Starts the server and waits (bounded) until it answers; false with a
  // reason in `error`.
  bool Start(std::string* error);
  void Stop();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  RadiusOptions options_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A free UDP port on 127.0.0.1 (closed again; the caller binds it soon).
int FreeUdpPort();

// Writes a RADIUS client configuration for `servers` ("host:port secret"
// each) into the private root, selects the RADIUS back end, and returns the
// file's path. `extra` lines come first.
std::string UseRadius(const std::vector<std::pair<std::string, std::string>>& servers, const std::string& extra = "");
// Back to the embedded token server.
void UseEmbedded();

// The passcode parts for the test seed: tokencode at counter `c`.
std::string RadiusCode(int64_t counter);
int64_t NowCounter();

}  // namespace kel::test
