/*
 * These tests cover dotted IPv4 parsing and formatting, the process-wide resolver choice, and the
 * netsock wrappers. The resolver tests ask Current() to map localhost both ways on the host's own
 * resolver. One test then installs a local FixedResolver with SetForProcess and restores the
 * system one with nullptr before the object goes out of scope. The socket tests run on loopback
 * with ports the kernel picks: listen, connect, accept, inspect addresses, then close every
 * descriptor.
 */
#include "platform/resolver/resolver.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/resolver/netsock.h"

namespace qv::resolver {
namespace {

// This is the uint32 the API passes; on a little-endian host its first byte in memory is 127.
constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network order

TEST(ResolverTest, DottedAddressesParseAndFormat) {
  // Each case pairs text with whether it must parse: out-of-range octets, too few or too many
  // parts, names, empty input and a trailing space all fail.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true}, {"10.1.2.3", true},   {"256.1.1.1", false},
      {"1.2.3", false},    {"host.lan", false},  {"", false},
      {"1.2.3.4 ", false}, {"1.2.3.4.5", false},
  };
  for (const Case& c : cases) {
    uint32_t a = 0;
    EXPECT_EQ(ParseDottedIPv4(c.text, &a), c.ok) << c.text;
  }
  uint32_t a = 0;
  ASSERT_TRUE(ParseDottedIPv4("127.0.0.1", &a));
  EXPECT_EQ(a, kLoopback);
  char text[16];
  FormatIPv4(a, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");
}

TEST(ResolverTest, SystemResolverForwardAndReverseOnLoopback) {
  int err = 0;
  uint32_t a = 0;
  // This relies on the host's resolver mapping localhost to 127.0.0.1.
  ASSERT_EQ(Current().Forward("localhost", &a, &err), Result::kOk);
  EXPECT_EQ(a, kLoopback);

  char name[256];
  ASSERT_EQ(Current().Reverse(kLoopback, name, sizeof name, &err), Result::kOk);
  // Only checks that some name came back, since its spelling differs between systems.
  EXPECT_GT(strlen(name), 0u);

  // A name in the reserved .invalid domain never resolves.
  EXPECT_NE(Current().Forward("no-such-host.invalid", &a, &err), Result::kOk);

  // A host name that does not fit the caller's buffer is not cut.
  char tiny[2];
  // Two bytes fit at most one character and the NUL, so any real host name gives kNotFound.
  EXPECT_EQ(Current().Reverse(kLoopback, tiny, sizeof tiny, &err), Result::kNotFound);
}

class FixedResolver : public Resolver {
 public:
  // Answers one fixed address for every name, so its result is easy to tell apart from loopback.
  Result Forward(const char*, uint32_t* address, int*) override {
    *address = 0x04030201u;
    return Result::kOk;
  }
  Result Reverse(uint32_t, char*, size_t, int* error) override {
    *error = 1;
    return Result::kNotFound;
  }
};

TEST(ResolverTest, InstalledResolverReplacesTheSystemOne) {
  FixedResolver fixed;
  SetForProcess(&fixed);
  int err = 0;
  uint32_t a = 0;
  EXPECT_EQ(Current().Forward("localhost", &a, &err), Result::kOk);
  EXPECT_EQ(a, 0x04030201u);
  // nullptr brings back the system resolver, as the next lookup of localhost confirms, before
  // fixed is destroyed at the end of the test.
  SetForProcess(nullptr);
  EXPECT_EQ(Current().Forward("localhost", &a, &err), Result::kOk);
  EXPECT_EQ(a, kLoopback);
}

TEST(NetSockTest, BindingAPortInUseFailsAndConnectReachesTheListener) {
  ASSERT_EQ(qv::net::Startup(), 0);
  int l = -1;
  ASSERT_EQ(qv::net::TcpSocket(&l), 0);
  // Port 0 lets the kernel choose a free port, which LocalPort reads back.
  ASSERT_EQ(qv::net::Bind(l, kLoopback, 0), 0);
  ASSERT_EQ(qv::net::Listen(l, 5), 0);
  uint16_t port = 0;
  ASSERT_EQ(qv::net::LocalPort(l, &port), 0);

  int second = -1;
  ASSERT_EQ(qv::net::TcpSocket(&second), 0);
  // While l is listening on the port, the second bind must fail with EADDRINUSE.
  EXPECT_TRUE(qv::net::IsAddressInUse(qv::net::Bind(second, kLoopback, port)));
  qv::net::Close(second);

  int c = -1;
  ASSERT_EQ(qv::net::TcpSocket(&c), 0);
  // The kernel completes the handshake into the listen queue, so Connect returns before Accept
  // runs and one thread is enough.
  EXPECT_EQ(qv::net::Connect(c, kLoopback, port, 2000), 0);
  int conn = -1;
  uint32_t peer = 0;
  ASSERT_EQ(qv::net::Accept(l, &conn, &peer), 0);
  EXPECT_EQ(peer, kLoopback);
  qv::net::Close(conn);
  qv::net::Close(c);
  qv::net::Close(l);
}

// Each end of a connection names the other's address; an unconnected
// socket has no peer.
TEST(NetSockTest, PeerAddressOfEachEnd) {
  constexpr uint32_t kOther = 0x0200007Fu;  // 127.0.0.2
  ASSERT_EQ(qv::net::Startup(), 0);
  int l = -1, c = -1, conn = -1;
  ASSERT_EQ(qv::net::TcpSocket(&l), 0);
  ASSERT_EQ(qv::net::Bind(l, kLoopback, 0), 0);
  ASSERT_EQ(qv::net::Listen(l, 5), 0);
  uint16_t port = 0;
  ASSERT_EQ(qv::net::LocalPort(l, &port), 0);
  ASSERT_EQ(qv::net::TcpSocket(&c), 0);
  // The initial 1 is only a marker; the test checks just the failing status on the socket that is
  // not yet connected.
  uint32_t address = 1;
  EXPECT_NE(qv::net::PeerAddress(c, &address), 0);
  // Binding before connecting makes the source address kOther rather than the one the kernel would
  // choose.
  ASSERT_EQ(qv::net::Bind(c, kOther, 0), 0);
  ASSERT_EQ(qv::net::Connect(c, kLoopback, port, 2000), 0);
  uint32_t accepted = 0;
  ASSERT_EQ(qv::net::Accept(l, &conn, &accepted), 0);
  ASSERT_EQ(qv::net::PeerAddress(conn, &address), 0);
  EXPECT_EQ(address, kOther);
  ASSERT_EQ(qv::net::PeerAddress(c, &address), 0);
  EXPECT_EQ(address, kLoopback);
  qv::net::Close(conn);
  qv::net::Close(c);
  qv::net::Close(l);
}

}  // namespace
}  // namespace qv::resolver
