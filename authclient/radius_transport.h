// One Access-Request exchange with one RADIUS server over UDP.
#pragma once

#include <cstdint>
#include <string>

#include "authclient/radius_packet.h"

namespace kel::radius {

enum class Exchanged {
  kReply,      // a verified reply
  kNoAnswer,   // nothing verifiable within the tries (down, refused, wrong secret)
  kError,      // the request could not be built or sent
};

struct Exchange {
  std::string host, port, secret;
  unsigned timeout_s = 3;
  unsigned retries = 2;
};

// Sends `attributes` with the hidden `password` and waits for the verified
// reply. Retransmissions resend the same bytes (identifier and
// authenticator); datagrams that do not verify are dropped and the wait goes
// on. `last_refusal` (may be null) tells why the last dropped datagram was
// refused.
Exchanged Send(const Exchange& to, const std::vector<Attribute>& attributes, const std::string& password,
               Reply* reply, ReplyCheck* last_refusal);

}  // namespace kel::radius
