/*
 * Exercises the record parser on a full sample and on single bad lines. The first test also
 * formats the parsed record, parses that output again and requires the same text. The formatter's
 * output therefore has to stay parseable.
 */
#include <gtest/gtest.h>

#include "authclient/config_record.h"

namespace {

TEST(ConfigRecord, ParsesEveryFieldAndRoundTrips) {
  const std::string text =
      "# site record\nversion = 2\nretries = 3\ntimeout = 10\ndes = yes\nduress = no\n"
      "bad-tokencodes = 4\nbad-pins = 2\nservice = kelserver\nprotocol = udp\nport = 5500\n"
      "server = kel1 10.0.0.5\nserver=kel2   10.0.0.6  # second\n";
  kel::ConfigRecord r;
  std::string error;
  ASSERT_TRUE(kel::ParseConfigRecord(text, &r, &error)) << error;
  EXPECT_EQ(r.version, 2u);
  // The length counts every byte read, including the comment line, the trailing comment and the
  // extra spacing on the last line.
  EXPECT_EQ(r.length, text.size());
  EXPECT_EQ(r.retries, 3u);
  EXPECT_EQ(r.timeout, 10u);
  EXPECT_TRUE(r.des);
  EXPECT_FALSE(r.duress);
  EXPECT_EQ(r.badTokencodes, 4u);
  EXPECT_EQ(r.badPins, 2u);
  ASSERT_EQ(r.servers.size(), 2u);
  EXPECT_EQ(r.servers[1].name, "kel2");
  EXPECT_EQ(r.servers[1].address, "10.0.0.6");
  kel::ConfigRecord again;
  ASSERT_TRUE(kel::ParseConfigRecord(kel::FormatConfigRecord(r), &again, &error));
  EXPECT_EQ(kel::FormatConfigRecord(again), kel::FormatConfigRecord(r));
}

TEST(ConfigRecord, RefusesBadLines) {
  const char* bad[] = {"retries = many\n", "port = 70000\n", "server = kel1\n", "server = kel1 host.example\n",
                       "des = maybe\n", "colour = blue\n", "no equals sign\n", "service = two words\n"};
  for (const char* text : bad) {
    kel::ConfigRecord r;
    std::string error;
    EXPECT_FALSE(kel::ParseConfigRecord(std::string("version = 1\n") + text, &r, &error)) << text;
    EXPECT_EQ(error, "line 2: bad setting") << text;
  }
}

}  // namespace
