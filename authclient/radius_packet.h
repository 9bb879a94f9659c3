// RADIUS packets of the client: Access-Request out, verified replies in.
//
// Every request carries a Message-Authenticator as its first attribute; a
// reply is taken only when its identifier, its response authenticator and
// its Message-Authenticator all check out against the request and the
// shared secret.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::radius {

inline constexpr uint8_t kAccessRequest = 1;
inline constexpr uint8_t kAccessAccept = 2;
inline constexpr uint8_t kAccessReject = 3;
inline constexpr uint8_t kAccessChallenge = 11;

inline constexpr uint8_t kUserName = 1;
inline constexpr uint8_t kUserPassword = 2;
inline constexpr uint8_t kNasIpAddress = 4;
inline constexpr uint8_t kFilterId = 11;
inline constexpr uint8_t kReplyMessage = 18;
inline constexpr uint8_t kState = 24;
inline constexpr uint8_t kClass = 25;
inline constexpr uint8_t kCallingStationId = 31;
inline constexpr uint8_t kNasIdentifier = 32;
inline constexpr uint8_t kEventTimestamp = 55;
inline constexpr uint8_t kMessageAuthenticator = 80;

inline constexpr size_t kMaxPacket = 4096;
inline constexpr size_t kMaxAttributeValue = 253;
inline constexpr size_t kMaxPassword = 128;

using Authenticator = std::array<uint8_t, 16>;

struct Attribute {
  uint8_t type = 0;
  std::string value;
};

// An Access-Request with `attributes` (each at most 253 bytes) and the
// hidden User-Password `password` (at most 128 bytes). False when a value is
// too long or the digest fails.
bool BuildAccessRequest(uint8_t id, const Authenticator& authenticator, const std::vector<Attribute>& attributes,
                        std::string_view password, std::string_view secret, std::string* out);

enum class ReplyCheck {
  kOk,
  kMalformed,             // lengths or attributes do not add up
  kOtherRequest,          // identifier of another request
  kBadAuthenticator,      // response authenticator wrong (wrong secret or forged)
  kNoMessageAuthenticator,
  kBadMessageAuthenticator,
  kUnexpectedCode,        // not Accept, Reject or Challenge
};

struct Reply {
  uint8_t code = 0;
  std::vector<Attribute> attributes;
};

// Checks a datagram against the request it should answer and decodes it.
ReplyCheck VerifyReply(std::string_view packet, uint8_t id, const Authenticator& request_authenticator,
                       std::string_view secret, Reply* out);

// The attribute list of a packet body; false when it is malformed.
bool DecodeAttributes(std::string_view body, std::vector<Attribute>* out);

// First value of an attribute, or nullptr.
const std::string* FindAttribute(const std::vector<Attribute>& attributes, uint8_t type);

const char* ReplyCheckText(ReplyCheck check);

}  // namespace kel::radius
