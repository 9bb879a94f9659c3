// Parses arbitrary metabase text; whatever parses must format and parse back
// to the same keys and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/metabase/mbtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::mb::Tree tree;
  std::string error;
  // Text that fails to parse is not checked further.
  if (!qv::mb::ParseText(text, &tree, &error)) return 0;
  qv::mb::Tree back;
  // Both format modes of one tree are joined into one text, so the equal node count below also
  // requires keys repeated by the second copy to land on the first copy's nodes.
  std::string again = qv::mb::FormatTree(tree, false) + qv::mb::FormatTree(tree, true);
  if (!qv::mb::ParseText(again, &back, &error)) std::abort();
  if (back.nodes.size() != tree.nodes.size()) std::abort();
  // Nodes are matched by their lowered key; a value id missing from the reparsed node makes at()
  // throw, which ends the run as a crash.
  for (const auto& [lower, node] : tree.nodes) {
    auto it = back.nodes.find(lower);
    if (it == back.nodes.end() || it->second.values.size() != node.values.size()) std::abort();
    for (const auto& [id, rec] : node.values) {
      const auto& other = it->second.values.at(id);
      if (other.data != rec.data || other.data_type != rec.data_type || other.attributes != rec.attributes ||
          other.user_type != rec.user_type) {
        std::abort();
      }
    }
  }
  return 0;
}
