// Start type of a service: unit enablement under systemd, a registry value
// elsewhere.
#include "platform/service/start_type.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths/paths.h"
#include "platform/registry/registry.h"
#include "platform/service/service.h"

namespace qv::service {
namespace {

// Bus name, object path and interface of the systemd manager that every bus call in this file
// addresses.
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr char kDest[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";

// systemd is used only with the production root (Root() empty) on a system booted with systemd. A
// private root or a non-systemd boot uses the registry key instead.
bool UseSystemd() { return qv::paths::Root().empty() && sd_booted() > 0; }

// Maps an sd-bus result (0 or a negative errno) to a service-manager error. -EACCES and -EPERM
// become access denied, and -ENOENT becomes an unknown service. Every other failure becomes
// kErrorServiceRequestTimeout, whatever its cause.
uint32_t FromBus(int r) {
  if (r >= 0) return 0;
  if (r == -EACCES || r == -EPERM) return kErrorAccessDenied;
  if (r == -ENOENT) return kErrorServiceDoesNotExist;
  return kErrorServiceRequestTimeout;
}

// Changes the unit file state of `<name>.service` and then asks the manager to Reload. Each step
// runs only while r is non-negative, so the first failure is the one reported.
uint32_t SetWithSystemd(const std::string& name, bool enable) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return FromBus(r);
  std::string unit = name + ".service";
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  r = sd_bus_message_new_method_call(bus, &call, kDest, kManagerPath, kManager,
                                     enable ? "EnableUnitFiles" : "DisableUnitFiles");
  char* units[] = {unit.data(), nullptr};
  if (r >= 0) r = sd_bus_message_append_strv(call, units);
  // EnableUnitFiles takes (runtime, force) after the unit list, while DisableUnitFiles takes only
  // runtime. Here runtime is false in both calls and force is true.
  if (r >= 0) r = enable ? sd_bus_message_append(call, "bb", 0, 1) : sd_bus_message_append(call, "b", 0);
  if (r >= 0) r = sd_bus_call(bus, call, 0, &error, &reply);
  if (r >= 0) {
    // The enable or disable reply is released first because Reload writes its own reply into the
    // same pointer.
    sd_bus_message_unref(reply);
    reply = nullptr;
    r = sd_bus_call_method(bus, kDest, kManagerPath, kManager, "Reload", &error, &reply, "");
  }
  // A NoSuchUnit bus error becomes -ENOENT, so the caller gets kErrorServiceDoesNotExist rather
  // than a timeout.
  if (r < 0 && sd_bus_error_has_name(&error, "org.freedesktop.systemd1.NoSuchUnit")) r = -ENOENT;
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_unref(bus);
  return FromBus(r);
}

std::string KeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

}  // namespace

uint32_t SetStartType(const std::string& name, uint32_t startType) {
  // Only 2 (automatic) and 3 (on demand) are accepted. Any other value fails before anything is
  // changed.
  if (startType != kStartAutomatic && startType != kStartOnDemand) return kErrorInvalidParameter;
  if (UseSystemd()) return SetWithSystemd(name, startType == kStartAutomatic);
  reg::Key key;
  reg::LSTATUS s = key.Open(reg::HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), reg::KEY_ALL_ACCESS);
  if (s == reg::ERROR_FILE_NOT_FOUND) return kErrorServiceDoesNotExist;
  if (s != reg::ERROR_SUCCESS) return static_cast<uint32_t>(s);
  // Writes "Start" as a 4-byte DWORD. The registry status is returned as it is, so 0 means
  // success.
  return static_cast<uint32_t>(reg::SetValue(key.get(), "Start", reg::REG_DWORD, &startType, 4));
}

uint32_t QueryStartType(const std::string& name) {
  if (UseSystemd()) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return 0;
    sd_bus_message* reply = nullptr;
    const char* state = nullptr;
    uint32_t out = 0;
    std::string unit = name + ".service";
    if (sd_bus_call_method(bus, kDest, kManagerPath, kManager, "GetUnitFileState", nullptr, &reply,
                           "s", unit.c_str()) >= 0 &&
        sd_bus_message_read(reply, "s", &state) >= 0 && state != nullptr) {
      // Any state other than "enabled", such as "disabled" or "static", reads as on demand. A
      // failed call or read leaves 0.
      out = std::string(state) == "enabled" ? kStartAutomatic : kStartOnDemand;
    }
    sd_bus_message_unref(reply);
    sd_bus_unref(bus);
    return out;
  }
  reg::Key key;
  uint32_t value = 0;
  // A missing key or value, like any other open or query failure, gives 0.
  if (key.Open(reg::HKEY_LOCAL_MACHINE, KeyPath(name).c_str(), reg::KEY_READ) != reg::ERROR_SUCCESS ||
      reg::QueryDword(key.get(), "Start", &value) != reg::ERROR_SUCCESS) {
    return 0;
  }
  return value;
}

}  // namespace qv::service
