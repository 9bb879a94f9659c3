/*
 * Reads, checks and writes the client configuration record, a text file of "key = value" lines
 * under the etc directory. ParseConfigRecord fills a fresh record line by line through Apply,
 * which dispatches each key to a small validator with its own range. The caller's record is
 * replaced only when every line is accepted. FormatConfigRecord writes every field in the same
 * syntax, so its output parses back. ReadConfigRecord and WriteConfigRecord tie these to the file,
 * keeping an absent file apart from an unreadable or invalid one.
 */
#include "authclient/config_record.h"

#include <arpa/inet.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/paths/paths.h"

namespace kel {
namespace {

// Strips blanks, tabs and carriage returns from both ends, so CRLF line endings parse like LF;
// text made only of these becomes empty.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Accepts only plain decimal digits, at most 10 of them, so stoull cannot overflow or throw. The
// value must not exceed max: "3600" passes for the timeout and "3601" fails.
bool Number(const std::string& v, uint32_t max, uint32_t* out) {
  if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long n = std::stoull(v);
  if (n > max) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

// Only lowercase "yes" and "no" are accepted; anything else, such as "Yes" or "1", fails the line.
bool YesNo(const std::string& v, bool* out) {
  if (v == "yes") return *out = true, true;
  if (v == "no") return *out = false, true;
  return false;
}

// A word is 1 to 64 characters with no blank or tab inside.
bool Word(const std::string& v, std::string* out) {
  if (v.empty() || v.size() > 64 || v.find_first_of(" \t") != std::string::npos) return false;
  *out = v;
  return true;
}

// Splits at the first blank or tab into a name of at most 255 characters and the rest. The rest
// must be exactly a dotted IPv4 address as inet_pton accepts it. A value with no blank fails.
bool Server(const std::string& v, ConfigServer* out) {
  size_t blank = v.find_first_of(" \t");
  if (blank == std::string::npos) return false;
  std::string name = v.substr(0, blank);
  std::string address = Trim(v.substr(blank));
  in_addr parsed{};
  if (name.size() > 255 || ::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  out->name = name;
  out->address = address;
  return true;
}

// An unknown key fails the line. A repeated scalar key keeps its last value, while each server
// line adds one more entry, up to kMaxConfigServers.
bool Apply(const std::string& key, const std::string& value, ConfigRecord* r) {
  if (key == "version") return Number(value, 0xFFFF, &r->version);
  if (key == "retries") return Number(value, 100, &r->retries);
  if (key == "timeout") return Number(value, 3600, &r->timeout);
  if (key == "des") return YesNo(value, &r->des);
  if (key == "duress") return YesNo(value, &r->duress);
  if (key == "bad-tokencodes") return Number(value, 1000, &r->badTokencodes);
  if (key == "bad-pins") return Number(value, 1000, &r->badPins);
  if (key == "service") return Word(value, &r->service);
  if (key == "protocol") return Word(value, &r->protocol);
  if (key == "port") return Number(value, 65535, &r->port);
  if (key == "server") {
    ConfigServer s;
    if (r->servers.size() >= kMaxConfigServers || !Server(value, &s)) return false;
    r->servers.push_back(s);
    return true;
  }
  return false;
}

}  // namespace

std::string ConfigRecordPath() { return qv::paths::EtcDir() + "/authconf.rec"; }

// Builds into a local record and assigns it only at the end, so on any error the caller's record
// is untouched. length holds the byte size of the whole text.
bool ParseConfigRecord(std::string_view text, ConfigRecord* record, std::string* error) {
  ConfigRecord r;
  if (text.size() > kMaxConfigRecordSize) {
    if (error) *error = "record too long";
    return false;
  }
  r.length = static_cast<uint32_t>(text.size());
  size_t lineNo = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    // Everything from '#' on is a comment, so a value cannot contain '#'.
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    if (Trim(line).empty()) continue;
    size_t eq = line.find('=');
    // The line is split at its first '=', so the value may itself contain '='. Error lines are
    // numbered from 1 and count blank and comment lines.
    if (eq == std::string_view::npos || !Apply(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), &r)) {
      if (error) *error = "line " + std::to_string(lineNo) + ": bad setting";
      return false;
    }
  }
  *record = r;
  return true;
}

// Writes every field, defaults included, one per line, followed by one line for each server in
// order.
std::string FormatConfigRecord(const ConfigRecord& r) {
  std::ostringstream out;
  out << "# Authentication client configuration record\n"
      << "version = " << r.version << "\nretries = " << r.retries << "\ntimeout = " << r.timeout
      << "\ndes = " << (r.des ? "yes" : "no") << "\nduress = " << (r.duress ? "yes" : "no")
      << "\nbad-tokencodes = " << r.badTokencodes << "\nbad-pins = " << r.badPins << "\nservice = " << r.service
      << "\nprotocol = " << r.protocol << "\nport = " << r.port << "\n";
  for (const ConfigServer& s : r.servers) out << "server = " << s.name << " " << s.address << "\n";
  return out.str();
}

int WriteConfigRecord(const ConfigRecord& record) {
  // The etc directory is created first. If that fails without setting errno, EACCES is reported so
  // that failure never returns 0.
  if (!qv::paths::MakeDirs(qv::paths::EtcDir(), 0755)) return errno != 0 ? errno : EACCES;
  return qv::paths::WriteFileReplacing(ConfigRecordPath(), FormatConfigRecord(record), 0644);
}

// A missing file is reported separately from one that exists but cannot be opened or parsed.
RecordResult ReadConfigRecord(ConfigRecord* record, std::string* error) {
  std::ifstream in(ConfigRecordPath(), std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return RecordResult::kMissing;
    if (error) *error = "cannot open " + ConfigRecordPath();
    return RecordResult::kUnreadable;
  }
  // Reads one byte more than the size limit, so an oversized file is not silently cut short but
  // reaches the parser's length check and fails.
  std::string text(kMaxConfigRecordSize + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return ParseConfigRecord(text, record, error) ? RecordResult::kOk : RecordResult::kUnreadable;
}

}  // namespace kel
