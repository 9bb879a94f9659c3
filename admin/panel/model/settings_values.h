// The settings' value forms as the pages read and write them. Keys are
// opened with all access rights and never created: a key that cannot be
// opened makes its writes fail. A value that is missing or unreadable reads
// as empty or zero.
#pragma once

#include <cstdint>
#include <string>

namespace qv::panel {

inline constexpr char kLogonGateKey[] = "SOFTWARE\\Tavrik\\LOGONGATE";
inline constexpr char kDialGateKey[] = "SOFTWARE\\Tavrik\\DIALGATE";
inline constexpr char kNetworkKey[] = "SOFTWARE\\Tavrik\\QVNetwork";
inline constexpr char kClientKey[] = "SOFTWARE\\Tavrik\\KELCLIENT";
inline constexpr char kLantraKey[] = "SOFTWARE\\Tavrik\\Lantra";

uint32_t ReadDword(const char* key, const char* name);
// A string of at most `limit` bytes with its terminator; "" otherwise.
std::string ReadText(const char* key, const char* name, size_t limit = 4096);
// On when the value exists, fits in 4 bytes and is not the text "0".
bool ReadOnOff(const char* key, const char* name);
bool ValueExists(const char* key, const char* name);

bool WriteDword(const char* key, const char* name, uint32_t value);
bool WriteText(const char* key, const char* name, const std::string& value);
// "1" or "0", 2 bytes with the terminator.
bool WriteOnOff(const char* key, const char* name, bool on);
// Writes binary data into a key marked private first (root-only files).
bool WriteSecret(const char* key, const char* name, const void* data, uint32_t size);
bool DeleteValue(const char* key, const char* name);

}  // namespace qv::panel
