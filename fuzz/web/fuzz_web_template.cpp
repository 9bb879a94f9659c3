// The page formatter on arbitrary templates and value counts: it fills or
// refuses, and a filled page has every value escaped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/formatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t count = data[0] % 16;
  std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<lantra::TemplateValue> values;
  for (size_t i = 0; i < count; ++i) {
    values.push_back(i % 2 ? lantra::TemplateValue::Number(static_cast<int64_t>(i) - 5)
                           : lantra::TemplateValue::Text("<v\"&'>"));
  }
  std::string out;
  if (lantra::FillTemplate(format, values, true, &out)) {
    // A value's raw text never appears: only its escaped form.
    if (format.find('<') == std::string::npos && out.find("<v") != std::string::npos) std::abort();
  }
  return 0;
}
