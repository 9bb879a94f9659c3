// RADIUS replies: verification never reads out of bounds, and the mapping
// of any attribute list gives a status and mode the callers know, with
// texts within their buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "authclient/radius_config.h"
#include "authclient/radius_map.h"
#include "authclient/radius_packet.h"
#include "kelclient.h"

namespace {

const kel::radius::Config& TheConfig() {
  static const kel::radius::Config* config = [] {
    auto* c = new kel::radius::Config;
    if (!kel::radius::ParseConfig("server 127.0.0.1\nsecret s3cret\n", c, nullptr)) std::abort();
    return c;
  }();
  return *config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::radius;
  if (size < 2) return 0;
  const Step step = static_cast<Step>(data[0] % 3);
  const unsigned shell_attribute = data[1];
  std::string_view packet(reinterpret_cast<const char*>(data + 2), size - 2);

  Reply verified;
  const Authenticator auth{};
  (void)VerifyReply(packet, packet.size() > 1 ? static_cast<uint8_t>(packet[1]) : 0, auth, "s3cret", &verified);

  // The mapping layer on the attributes as if the reply had verified.
  if (packet.size() < 20) return 0;
  Reply reply;
  reply.code = static_cast<uint8_t>(packet[0]);
  if (!DecodeAttributes(packet.substr(20), &reply.attributes)) return 0;
  Outcome o = MapReply(reply, step, TheConfig().servers[0], shell_attribute);
  switch (o.status) {
    case ACM_OK: case ACM_ACCESS_DENIED: case ACM_NEXT_CODE_REQUIRED: case ACM_NEXT_CODE_REJECTED:
    case ACM_NEW_PIN_REQUIRED: case ACM_NEW_PIN_ACCEPTED: case ACM_NEW_PIN_REJECTED:
      break;
    default:
      std::abort();
  }
  if (o.shell.size() >= KEL_SHELL_SIZE || o.system_pin.size() >= KEL_SYSTEM_PIN_SIZE) std::abort();
  if ((o.wait != kel::Pending::kNone) != (o.status == ACM_NEXT_CODE_REQUIRED || o.status == ACM_NEW_PIN_REQUIRED))
    std::abort();
  if (o.wait == kel::Pending::kNewPin && step != Step::kPin &&
      (o.rules.min_len < 1 || o.rules.min_len > o.rules.max_len || o.rules.max_len > kel::kMaxPinLen))
    std::abort();
  return 0;
}
