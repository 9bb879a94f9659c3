// The TLS session object: byte stream for the network message layer,
// bounded handshake, peer certificate and release.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/eventtext/eventtext.h"
#include "platform/resolver/netsock.h"
#include "runtime/auth/settings.h"
#include "runtime/session/session_internal.h"

using namespace qv::session::internal;

// Provides the TLS byte stream that SMSession offers the network message layer, plus the
// handshake, peer-certificate export and teardown. Handshake must run first: it sets ioLimit from
// the response-timeout setting and leaves the socket non-blocking. After that, Read and Write
// retry their OpenSSL call and poll the socket for whatever TLS asks for. PeerCertificate hands
// the caller a malloc'd DER copy. SMDeleteContext says goodbye only after a finished handshake,
// then closes the socket and deletes the session, whose destructor frees the SSL object.
SMSession::~SMSession() { SSL_free(ssl); }

namespace {

// Waits for what the TLS layer wants (`error`: SSL_ERROR_WANT_READ or
// SSL_ERROR_WANT_WRITE) until `until`; false when the peer did not come.
bool WaitForPeer(SSL* ssl, int error, std::chrono::steady_clock::time_point until) {
  // Other errors, such as SSL_ERROR_SYSCALL or SSL_ERROR_SSL, are final, so they end the call
  // without waiting.
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // A deadline that has already passed fails here, so the poll never receives a zero or negative
  // timeout.
  if (left.count() <= 0) return false;
  const int fd = SSL_get_fd(ssl);
  const int ms = static_cast<int>(left.count());
  // Only a ready socket (result 0) lets the caller retry; a timeout or any error from the wait
  // ends the call.
  return (error == SSL_ERROR_WANT_READ ? qv::net::WaitReadable(fd, ms)
                                       : qv::net::WaitWritable(fd, ms)) == 0;
}

}  // namespace

std::chrono::steady_clock::time_point SMSession::WaitUntil() const {
  // A default-constructed deadline_ counts as unset; any other value wins over ioLimit.
  if (deadline_ != Deadline{}) return deadline_;
  return std::chrono::steady_clock::now() + ioLimit;
}

long SMSession::Read(void* buffer, size_t size) {
  if (size == 0) return 0;
  std::chrono::steady_clock::time_point until{};
  for (;;) {
    // Clearing the queue first makes SSL_get_error describe this call rather than errors left by
    // earlier ones.
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl, buffer, size, &got) == 1) return static_cast<long>(got);
    const int error = SSL_get_error(ssl, 0);
    // The peer's close_notify yields 0, the same value as an empty request.
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    // The deadline is fixed at the first wait and reused on every retry, so a stream of WANT_READ
    // results cannot extend the call beyond one ioLimit.
    if (until == std::chrono::steady_clock::time_point{}) until = WaitUntil();
    if (!WaitForPeer(ssl, error, until)) {
      QVTraceMessage(8, kCategory, kModule, __LINE__, "SSL read ended, error %d", error);
      return -1;
    }
  }
}

long SMSession::Write(const void* buffer, size_t size) {
  if (size == 0) return 0;
  std::chrono::steady_clock::time_point until{};
  for (;;) {
    ERR_clear_error();
    size_t put = 0;
    if (SSL_write_ex(ssl, buffer, size, &put) == 1) return static_cast<long>(put);
    const int error = SSL_get_error(ssl, 0);
    // Unlike Read, Write has no clean-close case: every failure that is not a wait ends with -1.
    if (until == std::chrono::steady_clock::time_point{}) until = WaitUntil();
    if (!WaitForPeer(ssl, error, until)) {
      QVTraceMessage(8, kCategory, kModule, __LINE__, "SSL write ended, error %d", error);
      return -1;
    }
  }
}

size_t SMSession::Pending() {
  // SSL_pending counts only bytes already decrypted in the current record; a negative result is
  // clamped to 0.
  int n = SSL_pending(ssl);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

namespace qv::session::internal {

namespace {

void TraceTlsErrors(const char* what) {
  char text[256];
  unsigned long e;
  // Drains the whole error queue, writing one trace line per entry.
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    QVTraceMessage(8, kCategory, kModule, __LINE__, "%s: %s", what, text);
  }
}

}  // namespace

QVSTATUS Handshake(SMSession* session, int fd, bool client) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole handshake, however many read/write waits it takes.
  const auto deadline = Clock::now() + std::chrono::seconds(qv::auth::HandshakeTimeoutSeconds());
  // Read and Write use this bound later whenever no session deadline is set.
  session->ioLimit = std::chrono::seconds(qv::auth::ResponseTimeoutSeconds());
  // The socket stays non-blocking for the session's life: every wait on the
  // peer is a poll with a bound.
  if (qv::net::SetNonBlocking(fd, true) != 0) return QVS_SM_HANDSHAKE_FAILED;
  QVSTATUS status = QVS_SM_HANDSHAKE_FAILED;
  for (;;) {
    ERR_clear_error();
    int r = client ? SSL_connect(session->ssl) : SSL_accept(session->ssl);
    if (r == 1) {
      status = QV_OK;
      break;
    }
    int e = SSL_get_error(session->ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      QVTraceMessage(8, kCategory, kModule, __LINE__, "SSL handshake failed, error %d", e);
      TraceTlsErrors("SSL handshake");
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      QVTraceMessage(8, kCategory, kModule, __LINE__, "SSL handshake timed out");
      break;
    }
    int ms = static_cast<int>(left.count());
    int w = e == SSL_ERROR_WANT_READ ? qv::net::WaitReadable(fd, ms)
                                     : qv::net::WaitWritable(fd, ms);
    // A timed-out wait loops back, and the deadline check above then ends the handshake; any other
    // wait error ends it at once.
    if (w != 0 && w != ETIMEDOUT) break;
  }
  return status;
}

QVSTATUS PeerCertificate(SMSession* session, uint8_t** der, uint32_t* length) {
  *der = nullptr;
  *length = 0;
  // The reference this returns is released by X509_free at the end, on every path.
  X509* cert = SSL_get1_peer_certificate(session->ssl);
  if (!cert) return QVS_SM_PEER_CERT_ENCODE;
  QVSTATUS status = QV_OK;
  // The first call measures the encoding; the second writes into buf and advances p, so a length
  // mismatch counts as an encoding failure.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) {
    status = QVS_SM_PEER_CERT_ENCODE;
  } else {
    auto* buf = static_cast<uint8_t*>(malloc(static_cast<size_t>(n)));
    if (!buf) {
      status = QVS_SM_PEER_CERT_NO_MEMORY;
    } else {
      uint8_t* p = buf;
      if (i2d_X509(cert, &p) != n) {
        free(buf);
        status = QVS_SM_PEER_CERT_ENCODE;
      } else {
        *der = buf;
        *length = static_cast<uint32_t>(n);
      }
    }
  }
  X509_free(cert);
  return status;
}

}  // namespace qv::session::internal

QVSTATUS SMDeleteContext(int socket, SMSession* session) {
  QVTraceMessage(2, kCategory, kModule, __LINE__, "Entering SMDeleteContext");
  if (session) {
    // Only a session that completed its handshake says goodbye; the peer's
    // answer is not awaited.
    if (SSL_is_init_finished(session->ssl)) {
      // Whatever SSL_shutdown leaves in the error queue is cleared so it cannot affect later
      // OpenSSL calls on this thread.
      ERR_clear_error();
      SSL_shutdown(session->ssl);
    }
    ERR_clear_error();
  }
  // The socket is forgotten before it is closed, so rundown cannot reach a descriptor number the
  // system may hand out again.
  ForgetConnection(socket);
  qv::net::Close(socket);
  delete session;
  QVTraceMessage(4, kCategory, kModule, __LINE__, "Leaving SMDeleteContext, return code 0");
  return QV_OK;
}

void SMFreePeerCert(SMPeerCert* peerCert) {
  if (!peerCert) return;
  free(peerCert->pbCert);
  peerCert->pbCert = nullptr;
  peerCert->dwCertLen = 0;
}

void SMFreeSessionInfo(SMSessionInfo* info) {
  if (!info) return;
  free(info->pbPeerCert);
  free(info);
}
