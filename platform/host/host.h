// Facts about this machine: its computer name and the identity of its
// system volume.
//
// Computer name: the REG_SZ value "ComputerName" under HKEY_LOCAL_MACHINE
// "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName" when set
// and not empty, otherwise the short host name (up to the first '.'); either
// way cut to 15 characters. Every component that asks for "this machine's
// name" uses GetComputerName.
//
// CMake target: qvhost.
#pragma once

#include <cstdint>
#include <string>

namespace qv::host {

inline constexpr char kComputerNameKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
inline constexpr char kComputerNameValue[] = "ComputerName";
inline constexpr size_t kMaxComputerName = 15;

// False when neither the setting nor the host name can be read.
bool GetComputerName(std::string* name);

// True when the account `user` has `group` as its primary group or is listed
// in it (the name service's view). False for an unknown user or group.
bool UserInGroup(const std::string& user, const std::string& group);

// Identity of the volume that holds the system, stable across reboots and
// kernel updates and different between machines: the machine identifier
// (/etc/machine-id, or /var/lib/dbus/machine-id when that is missing) and the
// root file system's UUID, found by matching the device "/" is mounted from
// (/proc/self/mountinfo) with the links of /dev/disk/by-uuid. A root without
// a UUID (overlay, tmpfs, network roots) has an empty one. Device numbers and
// the kernel's file-system id are reported but identify nothing: they may
// change at every boot (LVM, NVMe, XFS). For tests, the environment
// variables QV_MACHINE_ID_FILE, QV_MOUNTINFO_FILE and QV_DISK_BY_UUID_DIR
// name other files.
struct VolumeFacts {
  uint32_t serial = 0;           // low word of the file-system id
  uint32_t serialHigh = 0;       // high word of the file-system id
  std::string fileSystem;        // file-system type name, at most 19 characters
  uint32_t flags = 0;            // mount flags
  uint32_t maxComponent = 0;     // longest file-name component
  uint64_t device = 0;           // device number "/" is mounted from
  std::string uuid;              // the root file system's UUID, or empty
  std::string machineId;         // the machine identifier's text
};

// False (with errno's value in *error) when the facts cannot be read.
bool GetVolumeFacts(VolumeFacts* facts, int* error);

}  // namespace qv::host
