// The path the filter judges: plain paths are taken as they are, anything
// encoded or with dot elements, doubled or backward separators is folded.
#include "web/urlpath.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlPathTest, JudgedPath) {
  struct Case {
    const char* raw;
    const char* path;
  } cases[] = {
      {"/secure/page.html", "/secure/page.html"},
      {"/secure/page.html?a=1/../b", "/secure/page.html"},
      {"/", "/"},
      {"/secure/", "/secure/"},
      {"/a//secure/x", "/a/secure/x"},
      {"/public/../secure/x", "/secure/x"},
      {"/./secure/x", "/secure/x"},
      {"/public/%2e%2e/secure/x", "/secure/x"},
      {"/%73ecure/x", "/secure/x"},
      {"/secure%3Fx", "/secure"},
      {"\\secure\\x", "/secure/x"},
      {"/public/..\\secure/x", "/secure/x"},
      {"/secure/x/.", "/secure/x/."},
      {"http://host/secure/x", "/secure/x"},
      {"/file.name.", "/file.name."},
  };
  for (const Case& c : cases) EXPECT_EQ(lantra::URLParse(c.raw), c.path) << c.raw;
}

}  // namespace
