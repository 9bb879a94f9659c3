// A private redis-server for tests: Debian's binary on a unix socket in a
// directory of the test (no TCP unless a port is asked for), nothing saved,
// stopped with the object. It can be stopped and started again on the same
// socket and port.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_probe.h"

namespace webgated::test {

class RedisServer {
 public:
  // `dir` exists and belongs to the test; `port` 0: no TCP listener.
  RedisServer(std::string dir, uint16_t port = 0, std::string password = "")
      : dir_(std::move(dir)), port_(port), password_(std::move(password)) {}
  ~RedisServer() { Stop(); }

  const std::string& socket() const { return socket_; }

  // True once it answers on its socket (bounded wait).
  bool Start() {
    socket_ = dir_ + "/redis.sock";
    unlink(socket_.c_str());
    std::vector<std::string> args = {"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--unixsocket", socket_, "--unixsocketperm", "700", "--save", "",
                                     "--appendonly", "no", "--dir", dir_, "--logfile", dir_ + "/redis.log",
                                     "--daemonize", "no"};
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 250; ++i) {
      if (Answers()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // A PING on the socket gets "+PONG" (or, with a password, "-NOAUTH").
  bool Answers() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      timeval tv{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const char ping[] = "PING\r\n";
      char reply[64] = {};
      ok = write(fd, ping, sizeof ping - 1) == sizeof ping - 1 && read(fd, reply, sizeof reply - 1) > 0 &&
           (reply[0] == '+' || std::strncmp(reply, "-NOAUTH", 7) == 0);
    }
    close(fd);
    return ok;
  }

  std::string dir_;
  uint16_t port_;
  std::string password_;
  std::string socket_;
  pid_t pid_ = -1;
};

using qvtest::FreePort;

}  // namespace webgated::test
