/*
 * Tests the session manager end to end over loopback TCP. Each test installs fixture credentials
 * through SetCredentialSource, builds contexts with SMStartup or SMSetupSSLCTX, and runs
 * ServerListen on a Listener thread. Clients are either SMClientOpenSession or raw OpenSSL and
 * socket code. Handlers report back through the global Seen and StallSeen records, each guarded by
 * its own mutex, and BoxRecorder, installed as the UI backend, captures message boxes. Timeouts
 * and thread bounds are registry settings written before contexts and listeners start, while
 * server-side failures are observed by counting an event code in the uppercased event log.
 */
#include "runtime/session/session_manager.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventtext/eventtext.h"
#include "platform/paths/paths.h"
#include "platform/paths/test_root.h"
#include "platform/registry/registry.h"
#include "platform/resolver/netsock.h"
#include "platform/ui/ui.h"
#include "qvnetmsg.h"
#include "runtime/auth/settings.h"
#include "runtime/session/session_fixture.h"
#include "runtime/session/session_internal.h"

namespace {

namespace fx = qv::session::fixture;
using namespace std::chrono_literals;

// The address tests connect to directly, and the value dwPeerAddr (network byte order) must hold
// for connections to 127.0.0.1.
constexpr uint32_t kLoopback = 0x0100007Fu;

// One private root for the whole binary: the event file is found there.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new qv::paths::testing::PrivateRootEnvironment("qvsession"));

void SetDword(const char* name, uint32_t v) {
  qv::reg::Key key;
  ASSERT_EQ(key.Create(qv::reg::HKEY_LOCAL_MACHINE, QV_SETTINGS_KEY, qv::reg::KEY_ALL_ACCESS),
            qv::reg::ERROR_SUCCESS);
  ASSERT_EQ(qv::reg::SetValue(key.get(), name, qv::reg::REG_DWORD, &v, sizeof v),
            qv::reg::ERROR_SUCCESS);
}

// Deleting the whole key puts every setting the tests write back to its default at once.
void ClearSettings() { qv::reg::DeleteKey(qv::reg::HKEY_LOCAL_MACHINE, QV_SETTINGS_KEY); }

// The file is reread on each call and uppercased, so the counted event codes match whatever case
// they were logged in.
std::string EventFile() {
  std::ifstream in(qv::paths::LogDir() + "/events.jsonl");
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search restarts one character after the last match, so overlapping matches are counted,
  // e.g. "AA" occurs 3 times in "AAAA".
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Message boxes the session manager shows.
class BoxRecorder : public qv::ui::Backend {
 public:
  const char* Name() const override { return "recorder"; }
  // Records the box and wakes WaitFor, then blocks the calling session-manager thread for as long
  // as Hold(true) is in force (at most 20s); the answer is always OK.
  int MessageBox(const std::string& caption, const std::string& text, uint32_t style,
                 uint32_t) override {
    std::unique_lock<std::mutex> lock(mutex_);
    boxes_.push_back({caption, text, style});
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [&] { return !hold_; });
    return qv::ui::kIdOk;
  }
  // Boxes stay up until released.
  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    cv_.notify_all();
  }
  // Every dialog is cancelled, so no test waits on user input.
  int Dialog(qv::ui::Dialog&, qv::ui::DialogHooks*) override { return qv::ui::kIdCancel; }

  struct Box {
    std::string caption, text;
    uint32_t style;
  };
  // A limit of 0s just checks the current count, which the retry loop of the TLS-refusal test
  // relies on.
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return boxes_.size() >= count; });
  }
  std::vector<Box> Boxes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Box> boxes_;
  bool hold_ = false;
};

// What the handlers saw.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  int handled = 0;
  std::vector<uint8_t> peerCert;
  uint32_t peerAddr = 0;
  std::string request;
  bool hold = false;  // handlers wait until released
  // TearDown waits for this to reach zero, so a late handler cannot bump handled for the next
  // test.
  int running = 0;    // handlers not yet returned
};
Seen g_seen;

// Builds a "Test" object carrying one "Text" string; the caller destroys it.
HQVEXTOBJ MakeMessage(const char* text) {
  HQVEXTOBJ obj = nullptr;
  EXPECT_EQ(errQVNetMsgCreate(&obj, "Test"), QV_OK);
  EXPECT_EQ(errQVNetMsgAddString(obj, "Text", text), QV_OK);
  return obj;
}

std::string TextOf(HQVEXTOBJ obj) {
  char buf[256];
  size_t size = sizeof buf;
  if (errQVNetMsgGetString(obj, "Text", buf, &size) != QV_OK) return "<none>";
  return buf;
}

// Answers one request with "echo: <text>".
void EchoHandler(SMSessionInfo* info) {
  {
    // Peer certificate and address are recorded before the hold wait, so a non-empty peerCert
    // tells a test that this handler has started.
    std::unique_lock<std::mutex> lock(g_seen.mutex);
    ++g_seen.running;
    g_seen.peerCert.assign(info->pbPeerCert, info->pbPeerCert + info->dwPeerCertLen);
    g_seen.peerAddr = info->dwPeerAddr;
    g_seen.cv.wait_for(lock, 20s, [] { return !g_seen.hold; });
  }
  HQVEXTOBJ req = nullptr;
  // If no request arrives in time, the handler skips the answer but still releases the session and
  // info below.
  if (errQVNetMsgSSLWaitReceive(info->pSession, info->iSocket, &req, 10) == QV_OK) {
    std::string text = TextOf(req);
    errQVNetMsgDestroy(req);
    HQVEXTOBJ answer = MakeMessage(("echo: " + text).c_str());
    errQVNetMsgSSLSend(info->pSession, info->iSocket, answer);
    errQVNetMsgDestroy(answer);
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    g_seen.request = text;
  }
  // The handler owns both the session and the info record and must release them before returning.
  SMDeleteContext(info->iSocket, info->pSession);
  SMFreeSessionInfo(info);
  // handled and running change only after the release, so WaitHandled also means the connection's
  // resources are gone.
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  ++g_seen.handled;
  --g_seen.running;
  g_seen.cv.notify_all();
}

// Sends one frame in two TLS records, then two frames in one record.
void SplitHandler(SMSessionInfo* info) {
  HQVEXTOBJ obj = MakeMessage("split across records");
  char frame[512];
  size_t len = sizeof frame;
  // len is in/out: the buffer size going in, the frame length coming back.
  ASSERT_EQ(NetMsgWriteToBuffer(obj, frame, &len), QV_OK);
  errQVNetMsgDestroy(obj);
  // Two writes separated by a pause send one frame in two pieces, e.g. a 40-byte frame goes out as
  // 20 + 20, so the receiver must assemble it.
  size_t half = len / 2;
  info->pSession->Write(frame, half);
  std::this_thread::sleep_for(50ms);
  info->pSession->Write(frame + half, len - half);

  std::string two(frame, len);
  two += two;
  // Both frames go in one write, so after reading the first the client still has the second
  // pending inside TLS.
  info->pSession->Write(two.data(), two.size());

  HQVEXTOBJ done = nullptr;  // wait for the client before closing
  errQVNetMsgSSLWaitReceive(info->pSession, info->iSocket, &done, 10);
  errQVNetMsgDestroy(done);
  SMDeleteContext(info->iSocket, info->pSession);
  SMFreeSessionInfo(info);
}

// The stall tests' handler: waits for a frame, or sends frames to a peer
// that never reads them, or echoes (a good peer).
enum class StallMode { kReceive, kSend, kEcho };
std::atomic<StallMode> g_stallMode{StallMode::kEcho};
struct StallSeen {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  QVSTATUS status = QV_OK;
} g_stall;

void StallHandler(SMSessionInfo* info) {
  // The mode is read once, when the connection starts, so each case's mode must be set before its
  // client opens.
  const StallMode mode = g_stallMode.load();
  if (mode == StallMode::kEcho) return EchoHandler(info);
  QVSTATUS status = QV_OK;
  if (mode == StallMode::kReceive) {
    HQVEXTOBJ obj = nullptr;
    // The client stalls mid-frame, so this wait must end in failure, and status records which
    // failure it was.
    status = errQVNetMsgSSLWaitReceive(info->pSession, info->iSocket, &obj, 2);
    errQVNetMsgDestroy(obj);
  } else {
    // A large message is sent repeatedly to a peer that never reads; once the socket buffers fill,
    // a Write waits out its bound and the first non-OK status ends the loop.
    HQVEXTOBJ big = MakeMessage(std::string(60000, 'x').c_str());
    for (int i = 0; i < 4000 && status == QV_OK; ++i)
      status = errQVNetMsgSSLSend(info->pSession, info->iSocket, big);
    errQVNetMsgDestroy(big);
  }
  SMDeleteContext(info->iSocket, info->pSession);
  SMFreeSessionInfo(info);
  std::lock_guard<std::mutex> lock(g_stall.mutex);
  // Published under the lock for the test's wait on done.
  g_stall.status = status;
  g_stall.done = true;
  g_stall.cv.notify_all();
}

// The bytes TLS would send for `plain`, taken instead of sent.
std::string Seal(SSL* ssl, const std::string& plain) {
  BIO* socketBio = SSL_get_wbio(ssl);
  // SMSession's wbio is swapped out, and SSL_set0_wbio frees the BIO it replaces; the extra
  // reference keeps the socket BIO alive for the restore.
  BIO_up_ref(socketBio);
  BIO* mem = BIO_new(BIO_s_mem());
  SSL_set0_wbio(ssl, mem);
  EXPECT_EQ(SSL_write(ssl, plain.data(), static_cast<int>(plain.size())),
            static_cast<int>(plain.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  // The record is copied before the restore frees the memory BIO that holds it; the TLS write
  // sequence has advanced as though it had been sent.
  std::string out(data, static_cast<size_t>(n));
  SSL_set0_wbio(ssl, socketBio);
  return out;
}

// The first bytes of a handshake: a client hello.
std::string ClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  // With no server answering, the connect writes the hello into out and stops, wanting to read.
  EXPECT_EQ(SSL_connect(ssl), -1);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

bool SendRaw(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; success means the whole string went out
  // in one send.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Runs SMServerListen on a thread of its own.
class Listener {
  struct Bound {
    std::promise<uint16_t> port;
    std::atomic<bool> set{false};
    void Set(uint16_t p) {
      // The port may be set by the listening callback and again after ServerListen returns;
      // exchange lets only the first call reach set_value, which would throw on a second.
      if (!set.exchange(true)) port.set_value(p);
    }
  };

 public:
  // Blocks until the port is known. It returns false when ServerListen ended without listening,
  // which makes the thread set 0. The shared Bound keeps the callback's argument alive for the
  // thread's whole life.
  bool Start(SMHandler handler, int bNotifyUser, uint16_t port = 0) {
    auto bound = std::make_shared<Bound>();
    auto fut = bound->port.get_future();
    thread_ = std::thread([this, bound, handler, bNotifyUser, port] {
      status_ = qv::session::ServerListen(
          handler, port, bNotifyUser,
          [](uint16_t p, void* arg) { static_cast<Bound*>(arg)->Set(p); }, bound.get());
      bound->Set(0);
    });
    port_ = fut.get();
    return port_ != 0;
  }
  // SMStopListening ends every listener in the process, not only this one; after the join, later
  // calls just return the stored status.
  QVSTATUS Stop() {
    if (thread_.joinable()) {
      SMStopListening();
      thread_.join();
    }
    return status_;
  }
  // Stopping in the destructor keeps a test that exits early through an ASSERT from destroying a
  // joinable thread, which would call std::terminate.
  ~Listener() { Stop(); }
  uint16_t port() const { return port_; }

 private:
  std::thread thread_;
  uint16_t port_ = 0;
  QVSTATUS status_ = QV_OK;
};

class SessionTest : public ::testing::Test {
 protected:
  // Each test starts with default settings, the full fixture credentials and boxes routed to
  // boxes_; running is not reset because TearDown already waited for it to reach zero.
  void SetUp() override {
    ClearSettings();
    const fx::Credentials& c = fx::Get();
    fx::Install(c.root.cert, c.dc, c.desktop);
    qv::session::SetCredentialSource(&fx::Source());
    qv::ui::SetBackendForProcess(&boxes_);
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    g_seen.handled = 0;
    g_seen.hold = false;
    g_seen.peerCert.clear();
    g_seen.request.clear();
  }
  void TearDown() override {
    {
      // Handlers of this test finish before the next one counts.
      std::unique_lock<std::mutex> lock(g_seen.mutex);
      g_seen.cv.wait_for(lock, 20s, [] { return g_seen.running == 0; });
    }
    // Rundown frees both contexts, so the next test's SMStartup or SMSetupSSLCTX can build them
    // again.
    SMRundown();
    qv::ui::SetBackendForProcess(nullptr);
    qv::session::SetCredentialSource(nullptr);
    ClearSettings();
  }

  // A workstation serving agents, and an agent's client context.
  void DesktopServerAgentClient() {
    // The desktop role's server context, then the agent role's client context, so one process
    // plays both ends.
    ASSERT_EQ(SMStartup(1, 0), QV_OK);
    ASSERT_EQ(SMSetupSSLCTX(0, 1), QV_OK);
  }

  // Opens, sends a request and reads the echo.
  std::string RoundTrip(const char* host, uint16_t port, const char* text) {
    SMPeerCert cert{};
    int fd = -1;
    SMSession* s = nullptr;
    QVSTATUS st = SMClientOpenSession(host, port, 1, 2, &cert, &fd, &s);
    if (st != QV_OK) return "open failed";
    HQVEXTOBJ req = MakeMessage(text);
    std::string answer = "send failed";
    if (errQVNetMsgSSLSend(s, fd, req) == QV_OK) {
      HQVEXTOBJ reply = nullptr;
      answer = errQVNetMsgSSLWaitReceive(s, fd, &reply, 10) == QV_OK ? TextOf(reply)
                                                                      : "receive failed";
      errQVNetMsgDestroy(reply);
    }
    errQVNetMsgDestroy(req);
    SMFreePeerCert(&cert);
    SMDeleteContext(fd, s);
    return answer;
  }

  bool WaitHandled(int n) {
    std::unique_lock<std::mutex> lock(g_seen.mutex);
    return g_seen.cv.wait_for(lock, 20s, [&] { return g_seen.handled >= n; });
  }

  BoxRecorder boxes_;
};

TEST_F(SessionTest, MutualSessionExchangesFramesBothWays) {
  DesktopServerAgentClient();
  Listener l;
  ASSERT_TRUE(l.Start(EchoHandler, 1));

  SMPeerCert cert{};
  int fd = -1;
  SMSession* s = nullptr;
  ASSERT_EQ(SMClientOpenSession("127.0.0.1", l.port(), 1, 2, &cert, &fd, &s), QV_OK);
  // The contexts allow TLS 1.2 as well, so this checks that loopback peers settle on 1.3.
  EXPECT_EQ(SSL_version(s->ssl), TLS1_3_VERSION);
  // The agent client sees the workstation's certificate, while the server handler saw the DC
  // certificate, checked below.
  EXPECT_EQ(std::vector<uint8_t>(cert.pbCert, cert.pbCert + cert.dwCertLen),
            fx::Der(fx::Get().desktop.cert));
  HQVEXTOBJ req = MakeMessage("hello");
  ASSERT_EQ(errQVNetMsgSSLSend(s, fd, req), QV_OK);
  errQVNetMsgDestroy(req);
  HQVEXTOBJ reply = nullptr;
  ASSERT_EQ(errQVNetMsgSSLWaitReceive(s, fd, &reply, 10), QV_OK);
  EXPECT_EQ(TextOf(reply), "echo: hello");
  errQVNetMsgDestroy(reply);
  SMFreePeerCert(&cert);
  EXPECT_EQ(SMDeleteContext(fd, s), QV_OK);

  ASSERT_TRUE(WaitHandled(1));
  {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    EXPECT_EQ(g_seen.peerCert, fx::Der(fx::Get().dc.cert));
    EXPECT_EQ(g_seen.peerAddr, kLoopback);
  }
  // By name as well.
  EXPECT_EQ(RoundTrip("localhost", l.port(), "again"), "echo: again");
  EXPECT_EQ(l.Stop(), QV_OK);
  EXPECT_TRUE(boxes_.Boxes().empty());
}

TEST_F(SessionTest, AgentWithoutDCCertificateStartsAndEveryOpenFails) {
  const fx::Credentials& c = fx::Get();
  // An empty DC credential leaves the agent role with no certificate to present.
  fx::Install(c.root.cert, fx::Credential{}, c.desktop);
  ASSERT_EQ(SMStartup(0, 1), QV_OK);
  for (int i = 0; i < 2; ++i) {
    // Non-empty sentinel values show that a failed open overwrites every output.
    SMPeerCert cert{7, reinterpret_cast<uint8_t*>(1)};
    int fd = 5;
    SMSession* s = reinterpret_cast<SMSession*>(1);
    EXPECT_EQ(SMClientOpenSession("127.0.0.1", 2334, 1, 2, &cert, &fd, &s), QVS_SM_NO_CONTEXT);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(cert.pbCert, nullptr);
    EXPECT_EQ(cert.dwCertLen, 0u);
  }
  // SMStartup(0, 1) asked only for a client context, so no server context exists either.
  EXPECT_EQ(SMServerListen(EchoHandler, 0, 1, 1), QVS_SM_NO_CONTEXT);

  // Once the certificate is installed, the next open builds the context.
  fx::Install(c.root.cert, c.dc, c.desktop);
  // This builds the desktop server context; the agent client context is rebuilt by RoundTrip's
  // open, now that the certificate exists.
  ASSERT_EQ(SMSetupSSLCTX(1, 0), QV_OK);
  Listener l;
  ASSERT_TRUE(l.Start(EchoHandler, 2));
  EXPECT_EQ(RoundTrip("127.0.0.1", l.port(), "late"), "echo: late");
}

TEST_F(SessionTest, StoreWithoutInstalledCredentialsLeavesNoContext) {
  // The certificate store itself, with nothing installed under this root.
  qv::session::SetCredentialSource(nullptr);
  ASSERT_EQ(SMStartup(0, 1), QV_OK);
  SMPeerCert cert{};
  int fd = -1;
  SMSession* s = nullptr;
  EXPECT_EQ(SMClientOpenSession("127.0.0.1", 2334, 1, 2, &cert, &fd, &s), QVS_SM_NO_CONTEXT);
}

TEST_F(SessionTest, ContextOfAKindIsBuiltOnce) {
  ASSERT_EQ(SMSetupSSLCTX(1, 0), QV_OK);
  // A second server context fails whatever the role, because the kind is client or server, not
  // desktop or agent.
  EXPECT_EQ(SMSetupSSLCTX(1, 0), QVS_SM_FAILED);
  EXPECT_EQ(SMSetupSSLCTX(0, 0), QVS_SM_FAILED);
}

TEST_F(SessionTest, KeyAndCertificateFaultsHaveTheirStatus) {
  const fx::Credentials& c = fx::Get();
  struct Case {
    const char* what;
    X509* root;
    fx::Credential dc;
    QVSTATUS status;
  } cases[] = {
      {"key of another certificate", c.root.cert, {c.dc.cert, c.desktop.key}, QVS_SM_KEY_MISMATCH},
      {"no root", nullptr, c.dc, QVS_SM_CERT_UNREADABLE},
      {"no key", c.root.cert, {c.dc.cert, nullptr}, QVS_SM_KEY_CONVERT},
      {"no certificate", c.root.cert, {nullptr, c.dc.key}, QVS_SM_CERT_UNREADABLE},
  };
  for (const Case& k : cases) {
    fx::Install(k.root, k.dc, c.desktop);
    // Each case installs one fault and expects its own status; the rundown that follows removes
    // any context that was built.
    EXPECT_EQ(SMSetupSSLCTX(0, 1), k.status) << k.what;
    SMRundown();
  }
}

TEST_F(SessionTest, WorkstationRefusesAgentsNotIssuedByTheRoot) {
  const fx::Credentials& c = fx::Get();
  const fx::Credential agents[] = {c.selfSignedDc, c.dcOtherRoot};
  size_t expectedBoxes = 0;
  // Two agent certificates the root did not issue, each tried with bNotifyUser 1 (a box is shown)
  // and 2 (no box).
  for (const fx::Credential& agent : agents) {
    for (int notify : {1, 2}) {
      SMRundown();
      fx::Install(c.root.cert, agent, c.desktop);
      DesktopServerAgentClient();
      Listener l;
      ASSERT_TRUE(l.Start(EchoHandler, notify));
      size_t before = Count(EventFile(), "C00028AD");
      // TLS 1.3 completes the client's side before the server judges its
      // certificate: the agent learns of the refusal at its first read.
      EXPECT_NE(RoundTrip("127.0.0.1", l.port(), "x"), "echo: x");
      if (notify == 1) {
        ++expectedBoxes;
        ASSERT_TRUE(boxes_.WaitFor(expectedBoxes));
      }
      // The failure is logged once the connection thread has finished.
      for (int i = 0; i < 200 && Count(EventFile(), "C00028AD") == before; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(Count(EventFile(), "C00028AD"), before + 1);
      EXPECT_EQ(l.Stop(), QV_OK);
    }
  }
  std::vector<BoxRecorder::Box> shown = boxes_.Boxes();
  ASSERT_EQ(shown.size(), expectedBoxes);
  for (const auto& b : shown) {
    EXPECT_EQ(b.caption, "Quillon Authentication");
    EXPECT_EQ(b.text, QVStatusText(QVS_SM_INCOMING_SESSION_FAILED));
    EXPECT_EQ(b.style, 0x040010u);
  }
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  // No refused agent ever reached the handler.
  EXPECT_EQ(g_seen.handled, 0);
}

TEST_F(SessionTest, WorkstationRefusesClientsWithoutCertificateOrModernTls) {
  DesktopServerAgentClient();
  Listener l;
  ASSERT_TRUE(l.Start(EchoHandler, 1));
  const fx::Credentials& c = fx::Get();
  struct Case {
    const char* what;
    bool withCert;
    int maxVersion;
  } cases[] = {
      {"no certificate", false, TLS1_3_VERSION},
      {"TLS 1.1", true, TLS1_1_VERSION},
  };
  size_t boxes = 0;
  for (const Case& k : cases) {
    // A failure while the previous box is still going down is only logged
    // (one box at a time), so a case may need another try to show its box.
    ++boxes;
    for (int attempt = 0; attempt < 5 && !boxes_.WaitFor(boxes, 0s); ++attempt) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      // Security level 0, every cipher and no minimum version let this client offer protocols the
      // server's contexts refuse.
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx, 0);
      SSL_CTX_set_max_proto_version(ctx, k.maxVersion);
      if (k.withCert) {
        SSL_CTX_use_certificate(ctx, c.dc.cert);
        SSL_CTX_use_PrivateKey(ctx, c.dc.key);
      }
      int fd = -1;
      ASSERT_EQ(qv::net::TcpSocket(&fd), 0);
      ASSERT_EQ(qv::net::Connect(fd, kLoopback, l.port(), 2000), 0);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      char byte;
      // Either the handshake or the first read fails; nothing is ever served.
      EXPECT_FALSE(SSL_connect(ssl) == 1 && SSL_write(ssl, "5(x)", 4) == 4 &&
                   SSL_read(ssl, &byte, 1) == 1)
          << k.what;
      // Gives the box up to 4s to appear before this attempt's connection is torn down.
      boxes_.WaitFor(boxes, 4s);
      SSL_free(ssl);
      qv::net::Close(fd);
      SSL_CTX_free(ctx);
    }
    ASSERT_TRUE(boxes_.WaitFor(boxes)) << k.what;
  }
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  EXPECT_EQ(g_seen.handled, 0);
}

TEST_F(SessionTest, ClientRefusesPeersItsRoleDoesNotAdmit) {
  const fx::Credentials& c = fx::Get();
  struct Case {
    const char* what;
    int desktopClient;  // 1: a logon module to a proxy; 0: an agent to a workstation
    fx::Credential dc, desktop;
  } cases[] = {
      {"self-signed proxy", 1, c.selfSignedDc, c.desktop},
      {"proxy from another root", 1, c.dcOtherRoot, c.desktop},
      {"expired workstation", 0, c.dc, c.expiredDesktop},
  };
  for (const Case& k : cases) {
    fx::Install(c.root.cert, k.dc, k.desktop);
    // A server context for the opposite role and a client context for the case's role: each case
    // makes the client meet a peer its check refuses.
    ASSERT_EQ(SMSetupSSLCTX(!k.desktopClient, 0), QV_OK) << k.what;
    ASSERT_EQ(SMSetupSSLCTX(k.desktopClient, 1), QV_OK) << k.what;
    Listener l;
    ASSERT_TRUE(l.Start(EchoHandler, 2));
    SMPeerCert cert{};
    int fd = -1;
    SMSession* s = nullptr;
    EXPECT_EQ(SMClientOpenSession("127.0.0.1", l.port(), 1, 1, &cert, &fd, &s),
              QVS_SM_HANDSHAKE_FAILED)
        << k.what;
    // A refused handshake leaves no socket and no session for the caller.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(s, nullptr);
    l.Stop();
    SMRundown();
  }
}

TEST_F(SessionTest, LogonModuleReachesProxyIssuedByTheRoot) {
  // The agent role listening and the desktop role connecting is the pairing a logon module uses to
  // reach a proxy.
  ASSERT_EQ(SMStartup(0, 0), QV_OK);    // proxy: agent role, listening
  ASSERT_EQ(SMSetupSSLCTX(1, 1), QV_OK);  // logon module: desktop role, connecting
  Listener l;
  ASSERT_TRUE(l.Start(EchoHandler, 2));
  EXPECT_EQ(RoundTrip("127.0.0.1", l.port(), "logon"), "echo: logon");
  ASSERT_TRUE(WaitHandled(1));
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  EXPECT_EQ(g_seen.peerCert, fx::Der(fx::Get().desktop.cert));
}

TEST_F(SessionTest, PortInUseEndsListenAtOnce) {
  DesktopServerAgentClient();
  int busy = -1;
  ASSERT_EQ(qv::net::TcpSocket(&busy), 0);
  // A listening socket already holds the port, so SMServerListen fails at bind and returns without
  // entering its loop.
  ASSERT_EQ(qv::net::Bind(busy, kLoopback, 0), 0);
  ASSERT_EQ(qv::net::Listen(busy, 5), 0);
  uint16_t port = 0;
  ASSERT_EQ(qv::net::LocalPort(busy, &port), 0);
  EXPECT_EQ(SMServerListen(EchoHandler, port, 1, 1), QVS_SM_BIND_FAILED);
  qv::net::Close(busy);
}

TEST_F(SessionTest, PeersThatFailBeforeTheHandshakeLeaveTheLoopAccepting) {
  // A 1-second handshake bound keeps the silent peer's wait short.
  SetDword("SessionHandshakeTimeout", 1);
  DesktopServerAgentClient();
  Listener l;
  ASSERT_TRUE(l.Start(EchoHandler, 1));

  // Connects and closes at once.
  int fd = -1;
  ASSERT_EQ(qv::net::TcpSocket(&fd), 0);
  ASSERT_EQ(qv::net::Connect(fd, kLoopback, l.port(), 2000), 0);
  qv::net::Close(fd);
  // A peer that closes before the handshake still counts as a failed incoming session and shows a
  // box.
  ASSERT_TRUE(boxes_.WaitFor(1));

  // Connects and stays silent: the handshake bound ends it.
  int silent = -1;
  ASSERT_EQ(qv::net::TcpSocket(&silent), 0);
  ASSERT_EQ(qv::net::Connect(silent, kLoopback, l.port(), 2000), 0);
  ASSERT_TRUE(boxes_.WaitFor(2));
  // The socket turns readable when the server closes it after the handshake bound.
  ASSERT_EQ(qv::net::WaitReadable(silent, 5000), 0);  // the server hung up
  qv::net::Close(silent);

  EXPECT_EQ(RoundTrip("127.0.0.1", l.port(), "still here"), "echo: still here");
  EXPECT_EQ(l.Stop(), QV_OK);
}

TEST_F(SessionTest, ConnectionsBeyondTheThreadBoundAreClosedAndLogged) {
  // One connection thread at most: the held first session fills the only slot.
  SetDword("MaxSessionThreads", 1);
  DesktopServerAgentClient();
  Listener l;
  ASSERT_TRUE(l.Start(EchoHandler, 2));
  {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    g_seen.hold = true;
  }
  auto first = std::async(std::launch::async, [&] { return RoundTrip("127.0.0.1", l.port(), "1"); });
  // Wait until the first session is in its handler.
  for (int i = 0; i < 400; ++i) {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    if (!g_seen.peerCert.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  size_t before = Count(EventFile(), "C00028AF");
  int fd = -1;
  ASSERT_EQ(qv::net::TcpSocket(&fd), 0);
  ASSERT_EQ(qv::net::Connect(fd, kLoopback, l.port(), 2000), 0);
  // The connection over the bound is closed rather than queued, which makes the socket readable
  // (end of stream).
  ASSERT_EQ(qv::net::WaitReadable(fd, 5000), 0);  // closed by the listener
  qv::net::Close(fd);
  EXPECT_EQ(Count(EventFile(), "C00028AF"), before + 1);

  {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    g_seen.hold = false;
    g_seen.cv.notify_all();
  }
  EXPECT_EQ(first.get(), "echo: 1");
  ASSERT_TRUE(WaitHandled(1));
  // The first connection's thread frees its place just after its handler
  // returns; until then a new connection is still beyond the bound.
  std::string second;
  // Retries for up to 100 × 20ms, because the slot frees only after the thread finishes past its
  // handler.
  for (int i = 0; i < 100 && second != "echo: 2"; ++i) {
    second = RoundTrip("127.0.0.1", l.port(), "2");
    if (second != "echo: 2") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(second, "echo: 2");
}

TEST_F(SessionTest, FramesSplitOrSharingARecordAreAssembled) {
  DesktopServerAgentClient();
  Listener l;
  ASSERT_TRUE(l.Start(SplitHandler, 2));
  SMPeerCert cert{};
  int fd = -1;
  SMSession* s = nullptr;
  ASSERT_EQ(SMClientOpenSession("127.0.0.1", l.port(), 1, 2, &cert, &fd, &s), QV_OK);
  for (int i = 0; i < 3; ++i) {
    HQVEXTOBJ obj = nullptr;
    ASSERT_EQ(errQVNetMsgSSLWaitReceive(s, fd, &obj, 10), QV_OK) << i;
    EXPECT_EQ(TextOf(obj), "split across records");
    errQVNetMsgDestroy(obj);
    if (i == 1) {
      // After two frames the third still sits decrypted in TLS, so Pending reports it without any
      // socket read.
      EXPECT_GT(s->Pending(), 0u);  // the third frame waits inside TLS
    }
  }
  HQVEXTOBJ done = MakeMessage("done");
  EXPECT_EQ(errQVNetMsgSSLSend(s, fd, done), QV_OK);
  errQVNetMsgDestroy(done);
  SMFreePeerCert(&cert);
  SMDeleteContext(fd, s);
}

TEST_F(SessionTest, ClientFailuresBeforeTheHandshake) {
  DesktopServerAgentClient();
  // A port nobody listens on.
  int fd = -1;
  // Binding takes a free port, and closing the socket leaves nothing listening on it.
  ASSERT_EQ(qv::net::TcpSocket(&fd), 0);
  ASSERT_EQ(qv::net::Bind(fd, kLoopback, 0), 0);
  uint16_t port = 0;
  ASSERT_EQ(qv::net::LocalPort(fd, &port), 0);
  qv::net::Close(fd);

  SMPeerCert cert{};
  SMSession* s = nullptr;
  EXPECT_EQ(SMClientOpenSession("127.0.0.1", port, 1, 2, &cert, &fd, &s), QVS_SM_CONNECT_FAILED);
  EXPECT_EQ(fd, -1);
  // The .invalid top-level domain never resolves, so name resolution fails before any connect.
  EXPECT_EQ(SMClientOpenSession("no-such-host.invalid", port, 1, 2, &cert, &fd, &s),
            QVS_SM_HOST_NOT_RESOLVED);
  EXPECT_EQ(s, nullptr);
}

TEST_F(SessionTest, DeleteContextAcceptsAbsentParts) {
  EXPECT_EQ(SMDeleteContext(-1, nullptr), QV_OK);
  int fd = -1;
  ASSERT_EQ(qv::net::TcpSocket(&fd), 0);
  // A socket without a session is still closed and forgotten.
  EXPECT_EQ(SMDeleteContext(fd, nullptr), QV_OK);
}

// Every wait on a peer over real TLS ends within its bound, and the listener
// serves a good peer afterwards.
TEST_F(SessionTest, StalledPeersEndEachWaitWithinItsBound) {
  // Response and handshake bounds of 1 keep each stalled wait short.
  SetDword("ResponseTimeout", 1);
  SetDword("SessionHandshakeTimeout", 1);
  DesktopServerAgentClient();
  Listener l;
  ASSERT_TRUE(l.Start(StallHandler, 2));

  struct Case {
    const char* what;
    StallMode mode;
    std::function<void(SMSession*, int)> peer;  // what the peer does, then it stalls
    QVSTATUS expected;
  } cases[] = {
      {"one prefix digit", StallMode::kReceive,
       [](SMSession* s, int) { ASSERT_EQ(s->Write("4", 1), 1); }, QVS_NETMSG_RECEIVE_FAILED},
      {"half a record of the body", StallMode::kReceive,
       [](SMSession* s, int fd) {
         // Seal produces a real TLS record for a frame; sending half of it leaves the server
         // holding an incomplete record.
         std::string record = Seal(s->ssl, "25(Test:(Text:\"stalled\"))");
         ASSERT_TRUE(SendRaw(fd, record.substr(0, record.size() / 2)));
       },
       QVS_NETMSG_RECEIVE_FAILED},
      {"never reads", StallMode::kSend, [](SMSession*, int) {}, QVS_NETMSG_WRITE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(g_stall.mutex);
      g_stall.done = false;
    }
    g_stallMode = c.mode;
    SMPeerCert cert{};
    int fd = -1;
    SMSession* s = nullptr;
    ASSERT_EQ(SMClientOpenSession("127.0.0.1", l.port(), 1, 2, &cert, &fd, &s), QV_OK);
    // The peer acts and then stalls until the handler reports; the session stays open through the
    // wait below.
    c.peer(s, fd);
    {
      std::unique_lock<std::mutex> lock(g_stall.mutex);
      // Up to 30s for the handler's wait to end within its bound.
      ASSERT_TRUE(g_stall.cv.wait_for(lock, 30s, [] { return g_stall.done; }));
      EXPECT_EQ(g_stall.status, c.expected);
    }
    SMFreePeerCert(&cert);
    SMDeleteContext(fd, s);
  }

  // Half a client hello, then silence: the handshake bound ends it.
  const size_t failures = Count(EventFile(), "C00028AD");
  int fd = -1;
  ASSERT_EQ(qv::net::TcpSocket(&fd), 0);
  ASSERT_EQ(qv::net::Connect(fd, kLoopback, l.port(), 2000), 0);
  std::string hello = ClientHello();
  // Half a real client hello puts the server inside its handshake and leaves it waiting for the
  // rest.
  ASSERT_TRUE(SendRaw(fd, hello.substr(0, hello.size() / 2)));
  ASSERT_EQ(qv::net::WaitReadable(fd, 10000), 0);  // the server hung up
  qv::net::Close(fd);
  for (int i = 0; i < 200 && Count(EventFile(), "C00028AD") == failures; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Count(EventFile(), "C00028AD"), failures + 1);

  // Back to echo, so the last round trip proves the listener still serves good peers.
  g_stallMode = StallMode::kEcho;
  EXPECT_EQ(RoundTrip("127.0.0.1", l.port(), "good"), "echo: good");
  EXPECT_EQ(l.Stop(), QV_OK);
}

// A burst of failed handshakes shows one box, and a box that stays up holds
// no connection slot.
TEST_F(SessionTest, FailedHandshakesShowOneBoxAtATimeAndHoldNoSlot) {
  SetDword("MaxSessionThreads", 1);
  DesktopServerAgentClient();
  Listener l;
  ASSERT_TRUE(l.Start(EchoHandler, 1));
  // Held boxes keep the first box up while the next failures arrive.
  boxes_.Hold(true);
  const size_t failures = Count(EventFile(), "C00028AD");
  for (int i = 0; i < 4; ++i) {
    int fd = -1;
    ASSERT_EQ(qv::net::TcpSocket(&fd), 0);
    ASSERT_EQ(qv::net::Connect(fd, kLoopback, l.port(), 2000), 0);
    qv::net::Close(fd);
    if (i == 0) {
      ASSERT_TRUE(boxes_.WaitFor(1));
    }
    // Each failure is logged before the next connection comes.
    for (int n = 0; n < 200 && Count(EventFile(), "C00028AD") < failures + i + 1; ++n)
      std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Count(EventFile(), "C00028AD"), failures + 4);
  // The only slot is free while the first box is still up.
  EXPECT_EQ(RoundTrip("127.0.0.1", l.port(), "served"), "echo: served");
  EXPECT_EQ(boxes_.Boxes().size(), 1u);
  boxes_.Hold(false);
  EXPECT_EQ(l.Stop(), QV_OK);
  // Releasing the held box brings up no queued boxes for the later failures.
  EXPECT_EQ(boxes_.Boxes().size(), 1u);
}

// The listen backlog is the setting's, 128 by default: a burst of agents is
// queued by the kernel instead of being made to retry.
TEST_F(SessionTest, ListenBacklogIsASetting) {
  DesktopServerAgentClient();
  for (uint32_t backlog : {0u, 37u}) {
    // The first pass leaves the setting unwritten to check the default; the second writes 37
    // before the listener starts.
    if (backlog != 0) SetDword("ListenBacklog", backlog);
    Listener l;
    ASSERT_TRUE(l.Start(EchoHandler, 2));
    // For a listening socket ss shows the backlog as Send-Q.
    std::string cmd = "ss -ltnH 'sport = :" + std::to_string(l.port()) + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr) << cmd;
    pclose(p);
    std::istringstream fields(line);
    std::string state, recvQ, sendQ;
    fields >> state >> recvQ >> sendQ;
    EXPECT_EQ(state, "LISTEN");
    EXPECT_EQ(sendQ, std::to_string(backlog != 0 ? backlog : 128u)) << line;
    EXPECT_EQ(l.Stop(), QV_OK);
  }
}

}  // namespace
