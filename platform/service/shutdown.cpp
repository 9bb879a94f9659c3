// Whether a stop belongs to a system shutdown, asked of logind.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/paths/paths.h"

#include "platform/service/service.h"

namespace qv::service {

bool SystemShuttingDown() {
  if (sd_booted() <= 0) return false;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int preparing = 0;
  int r = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PreparingForShutdown",
                                      &error, 'b', &preparing);
  sd_bus_error_free(&error);
  sd_bus_unref(bus);
  return r >= 0 && preparing != 0;
}

}  // namespace qv::service

namespace qv::service {

int RequestReboot() {
  if (!qv::paths::Root().empty() || sd_booted() <= 0) {
    // A private root (tests, demo) never reboots the machine: the request is
    // recorded where the root's owner can see it.
    std::string dir = qv::paths::RunDir();
    if (!qv::paths::MakeDirs(dir, 0755)) return errno != 0 ? errno : EIO;
    std::string path = dir + "/reboot-requested";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    static const char kLine[] = "reboot\n";
    ssize_t n = ::write(fd, kLine, sizeof kLine - 1);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof kLine - 1) ? 0 : EIO;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return -r;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Reboot", &error, nullptr, "b", 0);
  sd_bus_error_free(&error);
  sd_bus_unref(bus);
  return r < 0 ? -r : 0;
}

}  // namespace qv::service
