// The RADIUS back end's packets, settings, reply mapping and server order.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "authclient/radius_config.h"
#include "authclient/radius_map.h"
#include "authclient/radius_packet.h"
#include "authclient/radius_transport.h"
#include "kelclient.h"

namespace kel::radius {
namespace {

// A fixed request authenticator, so packets and digests can be reproduced.
const Authenticator kAuth = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One-shot MD5 and HMAC-MD5 written apart from the code under test, so its output is checked
// against an independent digest.
std::string Md5(const std::string& data) {
  unsigned char out[16];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), 16);
}

std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[16];
  unsigned len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), 16);
}

// A server's reply, signed as a server signs it.
std::string ServerReply(uint8_t code, uint8_t id, const std::vector<Attribute>& attrs, const std::string& secret,
                        bool with_mac = true, const Authenticator& request = kAuth) {
  // Optionally a zeroed 16-byte attribute first, at offset 22, which VerifyReply takes as the
  // Message-Authenticator. Then attrs, a header with big-endian length, and the request
  // authenticator in bytes 4..19.
  std::string body;
  size_t mac_at = 0;
  if (with_mac) {
    mac_at = 20 + 2;
    body += std::string("\x50\x12", 2) + std::string(16, '\0');
  }
  for (const Attribute& a : attrs) body += std::string(1, char(a.type)) + char(a.value.size() + 2) + a.value;
  std::string p;
  p += char(code);
  p += char(id);
  p += char((20 + body.size()) >> 8);
  p += char((20 + body.size()) & 0xff);
  p += std::string(reinterpret_cast<const char*>(request.data()), 16) + body;
  // The HMAC is computed while bytes 4..19 still hold the request authenticator. Only then does
  // the response authenticator, MD5(packet + secret), replace them. VerifyReply undoes the steps
  // in reverse order.
  if (with_mac) p.replace(mac_at, 16, Hmac(secret, p));
  p.replace(4, 16, Md5(p + secret));
  return p;
}

// A UDP socket bound to a free loopback port; -1 on failure.
int LoopbackUdp(std::string* port) {
  // The zeroed address leaves the port at 0, so the kernel picks one and getsockname reads it
  // back.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = std::to_string(ntohs(a.sin_port));
  return fd;
}

TEST(RadiusPacket, RequestCarriesMessageAuthenticatorFirstAndHidesThePassword) {
  std::string packet;
  // The State value starts with a NUL, which shows that values are copied by length and not as C
  // strings.
  ASSERT_TRUE(BuildAccessRequest(7, kAuth, {{kUserName, "alice"}, {kState, std::string("\0st", 3)}}, "1234123456",
                                 "s3cret", &packet));
  ASSERT_EQ(packet[0], char(kAccessRequest));
  ASSERT_EQ(packet[1], char(7));
  ASSERT_EQ(size_t((uint8_t(packet[2]) << 8) | uint8_t(packet[3])), packet.size());
  std::vector<Attribute> attrs;
  ASSERT_TRUE(DecodeAttributes(std::string_view(packet).substr(20), &attrs));
  // Message-Authenticator, User-Name, State, User-Password: four attributes in this order.
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs[0].type, kMessageAuthenticator);
  EXPECT_EQ(attrs[2].value, std::string("\0st", 3));
  // The HMAC checks out as a server computes it.
  std::string zeroed = packet;
  // Offset 22 is the 20-byte header plus the attribute's type and length bytes.
  std::memset(zeroed.data() + 22, 0, 16);
  EXPECT_EQ(attrs[0].value, Hmac("s3cret", zeroed));
  // User-Password: one 16-byte block, MD5(secret + authenticator) xor padded text.
  ASSERT_EQ(attrs[3].type, kUserPassword);
  ASSERT_EQ(attrs[3].value.size(), 16u);
  // A 10-byte password fits one block, so the first pad alone decodes it.
  std::string pad = Md5("s3cret" + std::string(reinterpret_cast<const char*>(kAuth.data()), 16));
  std::string plain(16, '\0');
  for (int i = 0; i < 16; ++i) plain[i] = char(attrs[3].value[i] ^ pad[i]);
  EXPECT_EQ(plain, std::string("1234123456") + std::string(6, '\0'));
  // The plain password appears nowhere in the packet.
  EXPECT_EQ(packet.find("1234123456"), std::string::npos);

  // 254 bytes is one over the attribute limit; 129 is one over the password limit.
  EXPECT_FALSE(BuildAccessRequest(7, kAuth, {{kUserName, std::string(254, 'x')}}, "1", "s", &packet));
  EXPECT_FALSE(BuildAccessRequest(7, kAuth, {}, std::string(129, '1'), "s", &packet));
}

TEST(RadiusPacket, RepliesAreTakenOnlyWhenEveryCheckHolds) {
  const std::vector<Attribute> attrs = {{kReplyMessage, "hello"}, {kState, "abc"}};
  const std::string good = ServerReply(kAccessChallenge, 9, attrs, "s3cret");
  Reply r;
  ASSERT_EQ(VerifyReply(good, 9, kAuth, "s3cret", &r), ReplyCheck::kOk);
  EXPECT_EQ(r.code, kAccessChallenge);
  ASSERT_NE(FindAttribute(r.attributes, kState), nullptr);
  EXPECT_EQ(*FindAttribute(r.attributes, kState), "abc");
  // Trailing bytes beyond the RADIUS length are ignored.
  EXPECT_EQ(VerifyReply(good + "zz", 9, kAuth, "s3cret", &r), ReplyCheck::kOk);

  // Flipping the last byte changes an attribute covered by the response authenticator, so that
  // check fails before the HMAC is looked at.
  std::string tampered = good;
  tampered[tampered.size() - 1] ^= 1;
  Authenticator other = kAuth;
  other[0] ^= 1;
  std::string short_length = good;
  // Length 19 is below the 20-byte header.
  short_length[3] = 19;
  std::string accept_wrong_mac = ServerReply(kAccessAccept, 9, {}, "s3cret");
  // Corrupts the Message-Authenticator value and then re-signs the response authenticator, so only
  // the HMAC check can catch it.
  accept_wrong_mac[22] ^= 1;
  accept_wrong_mac.replace(4, 16, Md5(accept_wrong_mac.substr(0, 4) +
                                      std::string(reinterpret_cast<const char*>(kAuth.data()), 16) +
                                      accept_wrong_mac.substr(20) + "s3cret"));
  const struct {
    const char* name;
    std::string packet;
    uint8_t id;
    Authenticator auth;
    const char* secret;
    ReplyCheck want;
  } cases[] = {
      {"wrong secret", good, 9, kAuth, "other", ReplyCheck::kBadAuthenticator},
      {"other request's id", good, 10, kAuth, "s3cret", ReplyCheck::kOtherRequest},
      {"other request's authenticator", good, 9, other, "s3cret", ReplyCheck::kBadAuthenticator},
      {"tampered attribute", tampered, 9, kAuth, "s3cret", ReplyCheck::kBadAuthenticator},
      {"no Message-Authenticator", ServerReply(kAccessAccept, 9, {}, "s3cret", false), 9, kAuth, "s3cret",
       ReplyCheck::kNoMessageAuthenticator},
      {"Message-Authenticator wrong, authenticator right", accept_wrong_mac, 9, kAuth, "s3cret",
       ReplyCheck::kBadMessageAuthenticator},
      {"truncated", good.substr(0, 25), 9, kAuth, "s3cret", ReplyCheck::kMalformed},
      {"length below header", short_length, 9, kAuth, "s3cret", ReplyCheck::kMalformed},
      {"not a reply code", ServerReply(kAccessRequest, 9, {}, "s3cret"), 9, kAuth, "s3cret",
       ReplyCheck::kUnexpectedCode},
  };
  for (const auto& c : cases) {
    Reply out;
    EXPECT_EQ(VerifyReply(c.packet, c.id, c.auth, c.secret, &out), c.want) << c.name;
  }
}

TEST(RadiusPacket, MalformedAttributeListsAreRefused) {
  std::vector<Attribute> out;
  // Cases: a lone byte, length 1, type 0, and a claimed length of 5 with only 4 bytes.
  for (std::string body : {std::string("\x01", 1), std::string("\x01\x01", 2), std::string("\x00\x02", 2),
                           std::string("\x01\x05xy", 4)})
    EXPECT_FALSE(DecodeAttributes(body, &out)) << testing::PrintToString(body);
  // Length 2 is a valid attribute with an empty value.
  EXPECT_TRUE(DecodeAttributes(std::string("\x12\x02", 2), &out));
  EXPECT_TRUE(out.size() == 1 && out[0].value.empty());
}

// A server on loopback that ignores the first try, then answers the second
// with a forged reply, a reply without Message-Authenticator and last the
// right one.
TEST(RadiusTransport, RetriesResendTheSamePacketAndOnlyAVerifiedReplyIsTaken) {
  std::string port;
  int fd = LoopbackUdp(&port);
  ASSERT_GE(fd, 0);
  std::vector<std::string> received;
  std::thread server([&] {
    // Two reads. The first request is dropped to force a resend; three replies answer the second,
    // and only the last one passes every check.
    for (int n = 0; n < 2; ++n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      char buf[4096];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t got = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got < 20) return;
      received.emplace_back(buf, static_cast<size_t>(got));
      if (n == 0) continue;  // lost
      Authenticator req;
      // Each reply is signed against the authenticator the client sent, so the replies differ only
      // in secret and Message-Authenticator.
      std::memcpy(req.data(), buf + 4, 16);
      const uint8_t id = static_cast<uint8_t>(buf[1]);
      for (const std::string& reply :
           {ServerReply(kAccessAccept, id, {{kReplyMessage, "forged"}}, "not-the-secret", true, req),
            ServerReply(kAccessAccept, id, {{kReplyMessage, "unsigned"}}, "s3cret", false, req),
            ServerReply(kAccessReject, id, {{kReplyMessage, "real"}}, "s3cret", true, req)})
        ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  });
  Exchange to{"127.0.0.1", port, "s3cret", 1, 2};
  Reply reply;
  ReplyCheck refused = ReplyCheck::kOk;
  // refused is expected to hold the reason for the unsigned reply, the last one refused before the
  // real one arrived.
  Exchanged e = Send(to, {{kUserName, "alice"}}, "1234123456", &reply, &refused);
  server.join();
  ::close(fd);
  ASSERT_EQ(e, Exchanged::kReply);
  EXPECT_EQ(reply.code, kAccessReject);
  ASSERT_NE(FindAttribute(reply.attributes, kReplyMessage), nullptr);
  EXPECT_EQ(*FindAttribute(reply.attributes, kReplyMessage), "real");
  EXPECT_EQ(refused, ReplyCheck::kNoMessageAuthenticator);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], received[1]);  // same identifier, authenticator and bytes
}

TEST(RadiusTransport, ClosedPortIsNoAnswerAtOnce) {
  std::string port;
  int fd = LoopbackUdp(&port);
  ASSERT_GE(fd, 0);
  ::close(fd);  // nothing listens there now
  Reply reply;
  EXPECT_EQ(Send({"127.0.0.1", port, "s", 60, 10}, {}, "x", &reply, nullptr),
            Exchanged::kNoAnswer);
  // A name that cannot be resolved is also no answer.
  EXPECT_EQ(Send({"no-such-host.invalid", "1812", "s", 1, 0}, {}, "x", &reply, nullptr), Exchanged::kNoAnswer);
}

TEST(RadiusConfig, ParsesServersInOrderWithTheirOwnSettings) {
  Config c;
  std::string error;
  // Keys before the first server are defaults that a server block may override. The third server
  // falls back to the global new-PIN pattern, not the one set in the block before it. Values are
  // trimmed, a secret keeps its inner spaces, and a missing port becomes 1812.
  ASSERT_TRUE(ParseConfig("# comment\n"
                          "timeout 2\nretries 1\ndead-time 0\nnas-identifier web-1\nshell-attribute 11\n"
                          "new-pin-pattern choose a PIN\n"
                          "server 10.0.0.1\n  secret one two\n"
                          "server radius.example:1645\nsecret two\nnew-pin-pattern  own  \npin-rules 6 6 0 1\n"
                          "server [::1]:1812\nsecret three\n",
                          &c, &error))
      << error;
  EXPECT_EQ(c.timeout_s, 2u);
  EXPECT_EQ(c.retries, 1u);
  EXPECT_EQ(c.dead_time_s, 0u);
  EXPECT_EQ(c.nas_identifier, "web-1");
  EXPECT_EQ(c.shell_attribute, 11u);
  ASSERT_EQ(c.servers.size(), 3u);
  EXPECT_EQ(c.servers[0].Name(), "10.0.0.1:1812");
  EXPECT_EQ(c.servers[0].secret, "one two");
  EXPECT_EQ(c.servers[0].patterns.new_pin, "choose a PIN");
  EXPECT_EQ(c.servers[1].Name(), "radius.example:1645");
  EXPECT_EQ(c.servers[1].patterns.new_pin, "own");
  // The four pin-rules numbers fill min, max, mode and alphanumeric in that order.
  EXPECT_EQ(c.servers[1].rules, (PinRules{6, 6, 0, true}));
  EXPECT_EQ(c.servers[2].Name(), "[::1]:1812");
  EXPECT_EQ(c.servers[2].patterns.new_pin, "choose a PIN");
  EXPECT_FALSE(c.nas_identifier.empty());
}

TEST(RadiusConfig, RefusesWhatItCannotUseWithoutShowingSecrets) {
  // Each text must be refused with a reason that names the problem and never shows the secret
  // value.
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "no server"},
      {"server a\n", "no secret for server a:1812"},
      {"secret hidden-value\nserver a\n", "secret before any server"},
      {"server a:0\nsecret x\n", "HOST[:PORT]"},
      {"server a:70000\nsecret x\n", "HOST[:PORT]"},
      {"server a\nsecret x\ntimeout 0\n", "timeout"},
      {"server a\nsecret x\nretries 99\n", "retries"},
      {"server a\nsecret x\npin-rules 8 4 1 0\n", "pin-rules"},
      {"server a\nsecret hidden-value\nnew-pin-pattern (\n", "does not compile"},
      // Numbers std::regex would read unbounded (undefined behaviour) or
      // expand into that many states.
      {"server a\nsecret x\nnew-pin-pattern n\\88888888888888888888w\n", "does not compile"},
      {"server a\nsecret x\npin-length-pattern ([0-9]{1,99999})\n", "does not compile"},
      {"server a\nsecret x\ncolour blue\n", "unknown key"},
  };
  for (const auto& c : cases) {
    Config out;
    std::string error;
    EXPECT_FALSE(ParseConfig(c.text, &out, &error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " -> " << error;
    EXPECT_EQ(error.find("hidden-value"), std::string::npos) << error;
  }
  // Long literal numbers, escaped braces, small counts and back-references pass.
  Config out;
  std::string error;
  // Escaped braces and a literal digit run are not counts, {4,128} is small and \1 is a
  // back-reference, so this pattern compiles.
  EXPECT_TRUE(ParseConfig("server a\nsecret x\nnext-code-pattern code 20240 \\{12345\\} ([0-9]{4,128}) \\1\n", &out,
                          &error))
      << error;
}

class MapTest : public ::testing::Test {
 protected:
  // Default patterns and PIN rules come from a minimal configuration.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ParseConfig("server a\nsecret x\n", &config, &error)) << error;
  }
  // A shell type of 0 means no shell attribute is read.
  Outcome Map(uint8_t code, std::vector<Attribute> attrs, Step step = Step::kCheck, unsigned shell = 0) {
    return MapReply(Reply{code, std::move(attrs)}, step, config.servers[0], shell);
  }
  Config config;
};

TEST_F(MapTest, AcceptAndRejectByStep) {
  const struct {
    uint8_t code;
    Step step;
    int want;
  } cases[] = {
      {kAccessAccept, Step::kCheck, ACM_OK},
      {kAccessAccept, Step::kNext, ACM_OK},
      {kAccessAccept, Step::kPin, ACM_NEW_PIN_ACCEPTED},
      {kAccessReject, Step::kCheck, ACM_ACCESS_DENIED},
      {kAccessReject, Step::kNext, ACM_NEXT_CODE_REJECTED},
      {kAccessReject, Step::kPin, ACM_NEW_PIN_REJECTED},
  };
  for (const auto& c : cases) {
    Outcome o = Map(c.code, {}, c.step);
    EXPECT_EQ(o.status, c.want) << int(c.code) << " " << int(c.step);
    EXPECT_EQ(o.wait, Pending::kNone);
  }
  // The NUL ends the shell text; the four timestamp bytes are read big-endian.
  Outcome o = Map(kAccessAccept, {{kFilterId, std::string("/bin/sh\0junk", 12)}, {kEventTimestamp, std::string("\x5f\x00\x00\x01", 4)}},
                  Step::kCheck, kFilterId);
  EXPECT_EQ(o.shell, "/bin/sh");
  EXPECT_EQ(o.server_time, 0x5f000001);
  // A 300-byte value is cut to KEL_SHELL_SIZE - 1 bytes.
  EXPECT_EQ(Map(kAccessAccept, {{kFilterId, std::string(300, 's')}}, Step::kCheck, kFilterId).shell.size(),
            size_t(KEL_SHELL_SIZE - 1));
}

TEST_F(MapTest, ChallengesAreReadByTheirMessage) {
  // The default next-code pattern matches this text, so plain_prompt stays false and the State is
  // kept for the answer.
  Outcome next = Map(kAccessChallenge, {{kReplyMessage, "Wait for the tokencode to change, then enter the next tokencode"},
                                        {kState, "S1"}});
  EXPECT_EQ(next.status, ACM_NEXT_CODE_REQUIRED);
  EXPECT_EQ(next.wait, Pending::kNextCode);
  EXPECT_EQ(next.state, "S1");
  EXPECT_FALSE(next.plain_prompt);

  Outcome plain = Map(kAccessChallenge, {{kReplyMessage, "Enter your one-time code from SMS"}});
  EXPECT_EQ(plain.status, ACM_NEXT_CODE_REQUIRED);
  EXPECT_TRUE(plain.plain_prompt);

  // The default length pattern captures 5 and 7 plus a word beginning with 'c', which makes the
  // rules alphanumeric; mode 1 is the default.
  Outcome pin = Map(kAccessChallenge, {{kReplyMessage, "Enter a new PIN of 5 to 7 characters"}, {kState, "S2"}});
  EXPECT_EQ(pin.status, ACM_NEW_PIN_REQUIRED);
  EXPECT_EQ(pin.wait, Pending::kNewPin);
  EXPECT_EQ(pin.rules.min_len, 5);
  EXPECT_EQ(pin.rules.max_len, 7);
  EXPECT_TRUE(pin.rules.alphanumeric);
  EXPECT_EQ(pin.rules.mode, 1);
  EXPECT_EQ(pin.system_pin, "");

  // The proposed PIN is all digits, so alphanumeric stays false; the length range widens to
  // include 8.
  Outcome sys = Map(kAccessChallenge, {{kReplyMessage, "Your new PIN is 55667788; enter it to accept"}});
  EXPECT_EQ(sys.status, ACM_NEW_PIN_REQUIRED);
  EXPECT_EQ(sys.system_pin, "55667788");
  EXPECT_FALSE(sys.rules.alphanumeric);
  EXPECT_LE(sys.rules.min_len, 8);
  EXPECT_GE(sys.rules.max_len, 8);

  // After a PIN: asked again, or taken with a request for a new log-in.
  EXPECT_EQ(Map(kAccessChallenge, {{kReplyMessage, "Please enter the new PIN again"}}, Step::kPin).status,
            ACM_NEW_PIN_REQUIRED);
  EXPECT_EQ(Map(kAccessChallenge, {{kReplyMessage, "PIN accepted. Log in with it"}}, Step::kPin).status,
            ACM_NEW_PIN_ACCEPTED);
}

TEST_F(MapTest, PatternsCanBeSetPerServer) {
  std::string error;
  ASSERT_TRUE(ParseConfig("server a\nsecret x\nnew-pin-pattern ^Choisissez\nsystem-pin-pattern code: (\\d+)\n"
                          "next-code-pattern suivant\npin-rules 4 6 0 0\n",
                          &config, &error))
      << error;
  // Per-server patterns replace the defaults for this server only.
  EXPECT_EQ(Map(kAccessChallenge, {{kReplyMessage, "Choisissez un PIN"}}).status, ACM_NEW_PIN_REQUIRED);
  Outcome none = Map(kAccessChallenge, {{kReplyMessage, "Choisissez un PIN"}});
  EXPECT_EQ(none.rules.mode, 2);  // server mode, yet nothing proposed: the user chooses
  // A proposal leaves mode 0 unchanged; only mode 2 would be lowered.
  Outcome sys = Map(kAccessChallenge, {{kReplyMessage, "Nouveau code: 4711"}});
  EXPECT_EQ(sys.system_pin, "4711");
  EXPECT_EQ(sys.rules.mode, 0);
  EXPECT_FALSE(Map(kAccessChallenge, {{kReplyMessage, "code suivant"}}).plain_prompt);
  // The default new-PIN wording no longer matches here, so the text falls through to a next-code
  // request.
  EXPECT_EQ(Map(kAccessChallenge, {{kReplyMessage, "Enter a new PIN"}}).status, ACM_NEXT_CODE_REQUIRED);
}

TEST(RadiusOrder, DeadServersGoLastUntilTheirTimeRunsOut) {
  Config c;
  std::string error;
  ASSERT_TRUE(ParseConfig("server a\nsecret x\nserver b\nsecret x\nserver c\nsecret x\n", &c, &error));
  // At now 200, a's dead time has run out and it is live again. Two dead servers keep their
  // configured order at the end.
  EXPECT_EQ(ServerOrder(c, {}, 100), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(ServerOrder(c, {{"a:1812", 200}}, 100), (std::vector<size_t>{1, 2, 0}));
  EXPECT_EQ(ServerOrder(c, {{"a:1812", 200}}, 200), (std::vector<size_t>{0, 1, 2}));  // back
  EXPECT_EQ(ServerOrder(c, {{"a:1812", 200}, {"b:1812", 300}}, 100), (std::vector<size_t>{2, 0, 1}));
}

}  // namespace
}  // namespace kel::radius
