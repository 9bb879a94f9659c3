// What a test reads back from a private root: JSON-lines files (the scripted
// ui back end's record, the event file) and the parts tests look at.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::paths::testing {

using Json = nlohmann::json;

inline std::vector<Json> ReadJsonLines(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// The texts of the message boxes among ui records, in order.
inline std::vector<std::string> BoxTexts(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (r["kind"] == "box") out.push_back(r["text"]);
  }
  return out;
}

// The event code as the event file writes it: "0x40000BC1".
inline std::string CodeText(uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return hex;
}

inline std::vector<Json> WithCode(const std::vector<Json>& events, const std::string& code) {
  std::vector<Json> out;
  for (const auto& e : events) {
    if (e["code"] == code) out.push_back(e);
  }
  return out;
}

}  // namespace qv::paths::testing
