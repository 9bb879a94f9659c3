/*
 * Asks the user's session bus for ScreenSaver.GetActive, and reports not active when the bus, the
 * call or the boolean read fails.
 */
#include "promptagent/screensaver.h"

#include <systemd/sd-bus.h>

namespace qv::promptagent {

bool ScreenSaverActive() {
  sd_bus* bus = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int active = 0;
  bool known = sd_bus_open_user(&bus) >= 0 &&
               sd_bus_call_method(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                  "org.freedesktop.ScreenSaver", "GetActive", &error, &reply,
                                  nullptr) >= 0 &&
               sd_bus_message_read(reply, "b", &active) >= 0;
  // Cleanup runs on every path, and each release call also accepts the null left by a step that
  // failed.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return known && active != 0;
}

}  // namespace qv::promptagent
