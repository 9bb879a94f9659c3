// The quick head reader: what it reads itself, Beast's parser reads the
// same way; what it leaves, the parser gets whole.
#include "web/host/head_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "web/host/exchange.h"
#include "web/host/tests/head_scan_compare.h"

namespace webgated {
namespace {

TEST(HeadScanTest, ReadsPlainHeadsAsTheParserDoesAndLeavesTheRest) {
  // The kComplete cases include bytes of a second request after the first head's empty line, a
  // repeated Cookie or X kept as separate fields, and an HTTP/1.0 head made keep-alive by its
  // Connection field; the kMore ones stop before any empty line.
  const struct {
    const char* bytes;
    HeadScan expect;
  } kCases[] = {
      {"GET / HTTP/1.1\r\n\r\n", HeadScan::kComplete},
      {"GET /a?b=%3F HTTP/1.0\r\nHost: x\r\n\r\n", HeadScan::kComplete},
      {"HEAD /x HTTP/1.1\r\nCookie: a=1\r\nCookie: b=2\r\nX-Empty:\r\nX-Pad: \t v  w \t\r\n\r\n", HeadScan::kComplete},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\nGET /next HTTP/1.1\r\n", HeadScan::kComplete},
      {"GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", HeadScan::kComplete},
      {"GET / HTTP/1.1\r\nCookie:\r\nX: 1\r\ncookie: b=2\r\nx: 2\r\n\r\n", HeadScan::kComplete},
      {"GET / HTTP/1.1\r\nHost: x\r\n", HeadScan::kMore},
      {"GET / HTT", HeadScan::kMore},
      // Left to the parser: bodies and framing, folded lines, bytes it may
      // refuse, other versions and connection options.
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", HeadScan::kOther},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", HeadScan::kOther},
      {"GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", HeadScan::kOther},
      {"GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n", HeadScan::kOther},
      {"GET / HTTP/1.1\nHost: x\n\n", HeadScan::kOther},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", HeadScan::kOther},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", HeadScan::kOther},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", HeadScan::kOther},
      {"GET / HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n", HeadScan::kOther},
      {"GET / HTTP/1.1\r\nX : a\r\n\r\n", HeadScan::kOther},
      {"GET / HTTP/2.0\r\n\r\n", HeadScan::kOther},
      {"GET  / HTTP/1.1\r\n\r\n", HeadScan::kOther},
      {"\r\nGET / HTTP/1.1\r\n\r\n", HeadScan::kOther},
      {"GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n", HeadScan::kOther},
      {"GET / HTTP/1.1\r\nConnection: close\r\nConnection: close\r\n\r\n", HeadScan::kOther},
      {"G(T / HTTP/1.1\r\n\r\n", HeadScan::kOther},
  };
  for (const auto& c : kCases) {
    std::string bytes = c.bytes;
    QuickHead head;
    // 0: the bytes are new, so the search for the head's end starts at their first byte.
    size_t from = 0;
    EXPECT_EQ(ScanHead(bytes, &from, &head), c.expect) << bytes;
    if (c.expect == HeadScan::kComplete) {
      // An empty string from test::CompareWithParser is what counts here as the parser reading the
      // head the same way.
      EXPECT_EQ(test::CompareWithParser(bytes, head), "") << bytes;
    }
  }
}

TEST(HeadScanTest, AHeadInPiecesIsLookedThroughOnceAndLongOnesGoToTheParser) {
  std::string head = "GET /p HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n\r\n";
  QuickHead h;
  size_t from = 0;
  // No proper prefix holds the final CRLFCRLF, so each call answers kMore and moves from to n; a
  // call on n+1 bytes then resumes at n-3, rescanning just enough to catch an empty line split
  // across two calls.
  for (size_t n = 1; n < head.size(); ++n) {
    ASSERT_EQ(ScanHead(head.substr(0, n), &from, &h), HeadScan::kMore) << n;
    EXPECT_EQ(from, n);
  }
  // The whole head, scanned with the carried-over from, ends exactly at its empty line, so length
  // is the full string.
  ASSERT_EQ(ScanHead(head, &from, &h), HeadScan::kComplete);
  EXPECT_EQ(h.length, head.size());
  EXPECT_EQ(h.target, "/p");

  // kMaxQuickFields + 1 fields, 49: the 49th finds the table full, so the head goes to the parser.
  std::string many = "GET / HTTP/1.1\r\n";
  for (size_t i = 0; i <= kMaxQuickFields; ++i) many += "X: y\r\n";
  from = 0;
  EXPECT_EQ(ScanHead(many + "\r\n", &from, &h), HeadScan::kOther);
  // No end yet and 16 + 3 + 8192 bytes, more than kMaxQuickHead: kOther instead of kMore, so the
  // scanner stops waiting for this head.
  std::string lng = "GET / HTTP/1.1\r\nX: " + std::string(kMaxQuickHead, 'a');
  from = 0;
  EXPECT_EQ(ScanHead(lng, &from, &h), HeadScan::kOther);
  from = 0;
  // Now it ends, but the end lies past kMaxQuickHead, so it is still kOther.
  EXPECT_EQ(ScanHead(lng + "\r\n\r\n", &from, &h), HeadScan::kOther);
}

// A name sent twice holds its values joined, under its first place: a
// cookie split over two fields reads as one Cookie header.
TEST(HeadScanTest, RepeatedFieldsAreJoinedAsTheirNameAsks) {
  // FieldTable joins what ScanHead leaves separate; names match in any case and are stored in
  // lower case.
  FieldTable t;
  t.Add("Cookie", "a=1");
  t.Add("X-List", "1");
  t.Add("cookie", "b=2");
  t.Add("x-list", "2");
  t.Add("Empty", "");
  // A field whose value so far is empty takes the next value as it is, giving "e" rather than ",
  // e".
  t.Add("EMPTY", "e");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].name, "cookie");
  EXPECT_EQ(t[0].value, "a=1; b=2");
  EXPECT_EQ(t[1].name, "x-list");
  EXPECT_EQ(t[1].value, "1, 2");
  EXPECT_EQ(t[2].value, "e");
}

}  // namespace
}  // namespace webgated
