// Settings under HKEY_LOCAL_MACHINE "SOFTWARE\\Tavrik\\DIALGATE".
#pragma once

#include <cstdint>
#include <string>

namespace dialgate::settings {

inline constexpr char kKey[] = "SOFTWARE\\Tavrik\\DIALGATE";
inline constexpr uint32_t kMaxTimeOut = 600;

// InitTimeOut (10) and RegTimeOut (180), capped at 600.
void ReadTimeOuts(uint32_t* initTimeOut, uint32_t* regTimeOut);

// On/off flag, read as every on/off setting is (qv::reg::QueryOnOff).
bool Flag(const char* name);

// A text of at most `maxChars` characters; false when it cannot be read.
bool Text(const char* name, size_t maxChars, std::string* out);

// The challenge type and group for the policy. A type or group that cannot
// be read makes the dialog challenge (type 2).
void ChallengeSettings(uint32_t* type, std::string* group);

}  // namespace dialgate::settings
