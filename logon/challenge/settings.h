// Settings of the logon module under HKEY_LOCAL_MACHINE
// "SOFTWARE\\Tavrik\\LOGONGATE".
#pragma once

#include <cstdint>
#include <string>

namespace qv::logon {

// On/off flag: a missing key or value, one longer than 4 bytes, or the text
// "0" is off; anything else is on. The value's type is not looked at.
bool checkRegistryValue(const char* key, const char* value);

// `Enabled`: the challenge type; 0 when absent.
uint32_t getChallengeType();
// `ChallengeGroup`: at most 256 characters; "QVLOCAL" when absent.
std::string getChallengeGroup();

}  // namespace qv::logon
