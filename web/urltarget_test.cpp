// Targets refused alike by every host, and what a proxy sends on for the
// others: the judged path, re-encoded only where the target's own path was
// not already that path.
#include "web/urltarget.h"

#include <gtest/gtest.h>

#include "web/urlpath.h"

namespace {

TEST(UrlTargetTest, AmbiguousTargets) {
  struct Case {
    const char* raw;
    bool ambiguous;
  } cases[] = {
      {"/secure/page.html?a=%3F&b=..\\x", false},  // the query is not the path
      {"/a%20b/%7Euser/file%2Etxt", false},
      {"/a//b/", false},
      {"/...", false},
      {"/.x/..y", false},
      {"/%252F", false},  // the text "%2F"
      {"http://host", false},
      {"HTTPS://host:8443/secure/x", false},
      {"/secure%3F", true},
      {"/secure%3f", true},
      {"/secure%23", true},
      {"/secure%00", true},
      {"/a%2Fb", true},
      {"/a%5cb", true},
      {"/a\\b", true},
      {"/a#b", true},
      {"/a/./b", true},
      {"/a/../b", true},
      {"/a/..", true},
      {"/a/%2E%2e/b", true},
      {"/a/.%2E", true},
      {"/a%", true},
      {"/a%4", true},
      {"/a%%41", true},
      {"/a%zz", true},
      {"", true},
      {"*", true},
      {"secure/page.html", true},
      {"http:/secure/x", true},
      {"http://ho%2Fst/secure", true},
      {"http://a\\b/secure", true},
  };
  for (const Case& c : cases) EXPECT_EQ(lantra::AmbiguousTarget(c.raw), c.ambiguous) << c.raw;
  for (const char* path : {"/a?b", "/a#b", "/a\\b", "/a/./b", "/a/..", "a", ""}) {
    EXPECT_TRUE(lantra::AmbiguousPath(path)) << path;
  }
  EXPECT_TRUE(lantra::AmbiguousPath(std::string_view("/a\0b", 4)));
  EXPECT_FALSE(lantra::AmbiguousPath("/a b/%/.x/"));
}

TEST(UrlTargetTest, TheProxySendsTheJudgedPath) {
  struct Case {
    const char* raw;
    const char* sent;
  } cases[] = {
      {"/app/x?q=1", "/app/x?q=1"},
      {"/pub%6Cic/a%20b?q=%2F", "/pub%6Cic/a%20b?q=%2F"},  // already the judged path: as sent
      {"/public//app?q", "/public/app?q"},
      {"//admin", "/admin"},
      {"http://host/admin?x", "/admin?x"},
      {"http://host", "/"},
      {"/a%25b//c", "/a%25b/c"},
      {"/%C3%A9//x", "/%C3%A9/x"},
  };
  for (const Case& c : cases) {
    std::string path = lantra::URLParse(c.raw);
    EXPECT_EQ(lantra::ForwardTarget(c.raw, path), c.sent) << c.raw;
  }
  EXPECT_EQ(lantra::EncodePath("/a b/%/?#\\/~!$&'()*+,;=:@\x7f\xff"),
            "/a%20b/%25/%3F%23%5C/~!$&'()*+,;=:@%7F%FF");
}

}  // namespace
