// regtool's value arguments on arbitrary input: the first byte chooses the
// type, the rest are the arguments separated by NUL bytes. What builds must
// print, and a dword or binary value printed must build back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tools/regtool/valueargs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const uint32_t kTypes[] = {qv::reg::REG_DWORD, qv::reg::REG_SZ, qv::reg::REG_EXPAND_SZ,
                                    qv::reg::REG_BINARY, qv::reg::REG_MULTI_SZ};
  const uint32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  std::vector<std::string> args(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::string bytes, error;
  if (!qv::regtool::BuildValue(type, args, &bytes, &error)) return 0;
  const std::string shown = qv::regtool::ShowValue(type, bytes);
  if (type == qv::reg::REG_DWORD || type == qv::reg::REG_BINARY) {
    std::string again;
    if (!qv::regtool::BuildValue(type, {shown}, &again, &error) || again != bytes) abort();
  }
  return 0;
}
