// The prompt agent's frames as either side reads them.
#include <cstddef>
#include <cstdint>

#include "promptagent/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::promptagent::Request request;
  // A decoded request is re-encoded and must decode again; the fields themselves are not compared.
  if (qv::promptagent::DecodeRequest(data, size, request)) {
    std::vector<uint8_t> again = qv::promptagent::EncodeRequest(request);
    qv::promptagent::Request twice;
    if (!qv::promptagent::DecodeRequest(again.data(), again.size(), twice)) __builtin_trap();
  }
  qv::promptagent::Reply reply;
  (void)qv::promptagent::DecodeReply(data, size, reply);
  return 0;
}
