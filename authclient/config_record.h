// The authentication client's configuration record, "authconf.rec": what the
// client knows of its token servers and limits. The administration tools
// read it (its presence enables the protections that need the server
// directly) and the test program shows it.
//
// File: <etc dir>/authconf.rec, "key = value" lines, '#' starts a comment:
//   version = 1            retries = 5          timeout = 5
//   des = yes|no           duress = yes|no
//   bad-tokencodes = 3     bad-pins = 3
//   service = kelserver    protocol = udp       port = 5500
//   server = NAME ADDRESS  (IPv4 dotted; one line per server, in order)
// Unknown keys are refused, so a typing error does not pass unseen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel {

struct ConfigServer {
  std::string name;
  std::string address;  // dotted IPv4
};

struct ConfigRecord {
  uint32_t version = 1;
  uint32_t length = 0;  // bytes of the record as read
  uint32_t retries = 5;
  uint32_t timeout = 5;  // seconds
  bool des = false;
  bool duress = false;
  uint32_t badTokencodes = 3;
  uint32_t badPins = 3;
  std::string service = "kelserver";
  std::string protocol = "udp";
  uint32_t port = 5500;
  std::vector<ConfigServer> servers;
};

inline constexpr size_t kMaxConfigRecordSize = 64 * 1024;
inline constexpr size_t kMaxConfigServers = 64;

// <etc dir>/authconf.rec.
std::string ConfigRecordPath();

// False with a reason naming the line for a bad record.
bool ParseConfigRecord(std::string_view text, ConfigRecord* record, std::string* error);
std::string FormatConfigRecord(const ConfigRecord& record);

enum class RecordResult { kOk, kMissing, kUnreadable };
RecordResult ReadConfigRecord(ConfigRecord* record, std::string* error);

// Writes the record to ConfigRecordPath() through a temporary file and a
// rename, mode 0644 (it holds no secret: the test program reads it as any
// user): the old record stays whole when the write fails. 0, or the
// system's error number.
int WriteConfigRecord(const ConfigRecord& record);

}  // namespace kel
