// What a verified RADIUS reply means for a handle.
//
// Pure: the reply, the step it answers and the server's patterns in, the
// handle's next status and mode out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "authclient/judge.h"
#include "authclient/radius_config.h"
#include "authclient/radius_packet.h"

namespace kel::radius {

// The step a request takes: a passcode, a next tokencode (or the answer to a
// plain prompt), or a new PIN.
enum class Step { kCheck, kNext, kPin };

struct Outcome {
  int status = 0;                       // ACM_*
  Pending::Kind wait = Pending::kNone;  // what the handle waits for next
  std::string state;                    // State to answer the challenge with
  PinRules rules;                       // new-PIN mode: the rules
  std::string system_pin;               // new-PIN mode: the PIN the server proposes
  std::string shell;                    // accepted: the shell attribute's text
  int64_t server_time = -1;             // Event-Timestamp, when given
  bool plain_prompt = false;            // a challenge that is neither next tokencode nor new PIN

  Outcome() = default;
  Outcome(const Outcome&) = default;
  Outcome(Outcome&&) = default;
  Outcome& operator=(const Outcome&) = default;
  Outcome& operator=(Outcome&&) = default;
  ~Outcome();  // wipes the State and the system PIN
};

// Access-Accept: ACM_OK (ACM_NEW_PIN_ACCEPTED for a PIN). Access-Reject:
// ACM_ACCESS_DENIED, ACM_NEXT_CODE_REJECTED or ACM_NEW_PIN_REJECTED by step.
// Access-Challenge: its Reply-Message read by the server's patterns as a new
// PIN (system PIN first, then new PIN), a next tokencode, or else a plain
// prompt that is answered like a next tokencode; after a PIN, a new-PIN
// challenge asks for the PIN again and any other means the PIN was taken.
Outcome MapReply(const Reply& reply, Step step, const Server& server, unsigned shell_attribute);

// Indexes of the servers in the order to try them: the configured order,
// with servers whose dead time (`dead_until`, by server name, against `now`)
// has not run out moved to the end.
std::vector<size_t> ServerOrder(const Config& config, const std::map<std::string, int64_t>& dead_until, int64_t now);

}  // namespace kel::radius
