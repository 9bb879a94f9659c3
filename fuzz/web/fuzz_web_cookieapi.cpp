// The cookie API's parsers: a tag area, an encrypted tag value and the
// cookie tool's arguments, on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "web/cookieapi/crumbtool_cli.h"
#include "web/cookieapi/tagcrypt.h"
#include "web/cookieapi/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lantra::cookieapi;
  // Splitting, joining and splitting again must give the same tag list.
  TagList tags = SplitTags(data, size);
  std::string area = JoinTags(tags);
  if (SplitTags(reinterpret_cast<const uint8_t*>(area.data()), area.size()) != tags) std::abort();
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string text(reinterpret_cast<const char*>(data), size), plain, again, back;
  // The decrypt result is ignored; whatever plain holds afterwards, even empty, must survive
  // encrypting and decrypting unchanged.
  DecryptTagValue(key, text, &plain);
  if (!EncryptTagValue(key, plain, &again) || !DecryptTagValue(key, again, &back) || back != plain) std::abort();
  std::vector<std::string> args;
  size_t start = 0;
  // The loop runs to i == size so the last argument is kept: "a\0b" gives "a" and "b", a trailing
  // NUL adds an empty argument, and empty input gives one empty argument.
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  CrumbtoolArgs parsed;
  // The parse result is unused; the call is run only for crashes.
  ParseCrumbtoolArgs(args, &parsed);
  return 0;
}
