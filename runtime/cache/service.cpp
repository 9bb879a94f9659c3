// Cache service state, start-up and rundown, handles, and the dispatch of
// the desktop calls to the local cache or to the host.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "platform/rpc/rpc.h"
#include "runtime/cache/cache_internal.h"

using namespace qv::cache::internal;
namespace wire = qv::rpc::cache;

namespace {

// The start-up mode: kModeServer serves calls from the local cache and runs the RPC server, while
// kModeClient forwards calls to the host. kSwitchedOff is compared against the start argument, not
// the mode.
constexpr uint32_t kModeServer = 1;
constexpr uint32_t kModeClient = 2;
constexpr uint32_t kSwitchedOff = 2;

// Both values are stored by DMStartup before anything else, so CallState sees them even when
// start-up goes on to fail.
std::atomic<uint32_t> g_startArgument{0};
std::atomic<uint32_t> g_mode{0};
std::mutex g_serverMutex;
// Set only under g_serverMutex, and only once listening has succeeded.
qv::rpc::Server* g_server = nullptr;

// Registration retry defaults, which tests change through SetRegistrationRetryForTest. With 29
// attempts at 2000 ms, a lasting duplicate endpoint costs at most 28 waits, about 56 s, before the
// last code is returned.
std::atomic<unsigned> g_registerAttempts{29};
std::atomic<unsigned> g_registerIntervalMs{2000};
// Read through CallTimeoutMs on each remote call, so a change applies to the next call.
std::atomic<int> g_callTimeoutMs{30000};

// 0 when calls may go ahead in the current mode.
QVSTATUS CallState() {
  // Switched-off is checked before the mode. DMStartup(2, 1) therefore reports QVS_DM_SWITCHED_OFF
  // even though server mode was stored.
  if (g_startArgument.load() == kSwitchedOff) return QVS_DM_SWITCHED_OFF;
  const uint32_t mode = g_mode.load();
  return (mode == kModeServer || mode == kModeClient) ? QV_OK : QVS_DM_NOT_STARTED;
}

bool Local() { return g_mode.load() == kModeServer; }

// A call whose reply carries a buffer. out is emptied first and receives the
// reply's buffer whenever a reply arrived; failing to take it counts only when
// the call itself succeeded.
QVSTATUS CallForBuffer(DMHANDLE handle, const wire::Request& req, CM_CRED_BUFFER* out) {
  *out = CM_CRED_BUFFER{0, nullptr};
  // Only QVS_DM_RPC_FAILED means that no reply was decoded. Any other status, including an error
  // from the host, came with a reply, and its buffer is handed to the caller, who must free it
  // even though the call failed.
  wire::Reply reply;
  QVSTATUS status = RemoteCall(handle, req, &reply);
  if (status != QVS_DM_RPC_FAILED) {
    QVSTATUS taken = TakeReplyBuffer(&reply, out);
    if (status == QV_OK) status = taken;
  }
  return status;
}

// The certificate store's desktop calls: open, one call, close.
template <typename Call>
QVSTATUS ViaCache(const Call& call) {
  // The handle is closed only when the open succeeded. The call's status is returned and the close
  // status is dropped.
  DMHANDLE h = nullptr;
  QVSTATUS status = DMOpenCache(&h);
  if (status == QV_OK) {
    status = call(h);
    DMCloseCache(&h);
  }
  return status;
}

QVSTATUS ViaGetDesktopCred(uint32_t item, CM_CRED_BUFFER* out) {
  return ViaCache([&](DMHANDLE h) { return DMDesktopGetDesktopCreds(h, item, out); });
}

QVSTATUS ViaStoreSessionCert(const char* user, const char* domain, const CM_CRED_BUFFER* text) {
  return ViaCache([&](DMHANDLE h) { return DMDesktopStoreSessionCert(h, user, domain, text); });
}

QVSTATUS ViaGetSessionCert(const char* user, const char* domain, CM_CRED_BUFFER* out) {
  return ViaCache([&](DMHANDLE h) { return DMDesktopGetSessionCert(h, user, domain, out); });
}

QVSTATUS ViaClearSessionCerts() {
  return ViaCache([](DMHANDLE h) { return DMClearSessionCerts(h); });
}

// DMStartup installs this table through CMSetCacheDispatch. Each entry opens and closes its own
// handle, so certificate-store calls pass the same state and mode checks as outside callers.
const CMCacheDispatch kServiceDispatch = {ViaGetDesktopCred, ViaStoreSessionCert, ViaGetSessionCert,
                                          ViaClearSessionCerts};

}  // namespace

namespace qv::cache::internal {

uint32_t RegisterWithRetry(const std::function<uint32_t()>& attempt) {
  // A count of 0 is treated as 1, so the first attempt always runs. For example, with 3 attempts
  // and results duplicate, duplicate, ok, the code sleeps twice and returns ok.
  const unsigned attempts = g_registerAttempts.load() ? g_registerAttempts.load() : 1;
  uint32_t rpc = attempt();
  // Only a live holder of the endpoint, or a passing lack of resources, may
  // go away; every other failure is final.
  for (unsigned n = 1; n < attempts && (rpc == qv::rpc::kRpcDuplicateEndpoint ||
                                        rpc == qv::rpc::kRpcOutOfResources);
       ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_registerIntervalMs.load()));
    rpc = attempt();
  }
  return rpc;
}

}  // namespace qv::cache::internal

namespace {

// Steps 3 to 6 of the host's set-up; undoes its own steps on failure.
QVSTATUS StartServer() {
  std::lock_guard<std::mutex> lock(g_serverMutex);
  // A second start while a server is set changes nothing and reports kRpcAlreadyListening.
  if (g_server) return qv::rpc::kRpcAlreadyListening;
  qv::rpc::Server* server = nullptr;
  // Until listening succeeds, the new server is held only locally, and each failure path destroys
  // it before returning.
  uint32_t rpc = qv::rpc::CreateServer(DM_ENDPOINT, kMaxCalls, &server);
  if (rpc != qv::rpc::kRpcOk) {
    DM_TRACE(8, "RpcServerUseProtseqEp() failed. Error code = %d", static_cast<int>(rpc));
    return rpc;
  }
  rpc = RegisterWithRetry([server] { return qv::rpc::RegisterEndpoint(server); });
  // A security failure during registration is reported as the product's own status rather than as
  // the raw transport code.
  if (rpc == qv::rpc::kRpcSecurityFailed) {
    DM_TRACE(8, "SetSecurityDescriptorDacl() failed. Error code = %d", static_cast<int>(rpc));
    qv::rpc::DestroyServer(server);
    return QVS_DM_SECURITY_FAILED;
  }
  if (rpc != qv::rpc::kRpcOk) {
    DM_TRACE(8, "RpcEpRegister() failed. Error code = %d", static_cast<int>(rpc));
    qv::rpc::DestroyServer(server);
    return rpc;
  }
  rpc = qv::rpc::StartListening(server, ServeRequest, nullptr);
  if (rpc != qv::rpc::kRpcOk) {
    DM_TRACE(8, "RpcServerLlisten() failed. Error code = %d", static_cast<int>(rpc));
    qv::rpc::DestroyServer(server);
    return rpc;
  }
  // Published under the lock only after listening succeeds, so DMRundown sees either no server or
  // a fully started one.
  g_server = server;
  return QV_OK;
}

}  // namespace

namespace qv::cache {

// Test hook: sets the number of registration attempts and the wait between them.
void SetRegistrationRetryForTest(unsigned attempts, unsigned intervalMs) {
  g_registerAttempts = attempts;
  g_registerIntervalMs = intervalMs;
}

void SetCallTimeoutForTest(int milliseconds) { g_callTimeoutMs = milliseconds; }

namespace internal {
int CallTimeoutMs() { return g_callTimeoutMs.load(); }
}  // namespace internal

}  // namespace qv::cache

extern "C" {

// In every mode other than switched-off, the dispatch table is installed. Only server mode also
// brings up the RPC server; client mode sets up nothing else.
QVSTATUS DMStartup(uint32_t startArgument, uint32_t mode) {
  DM_ENTER("DMStartup");
  g_startArgument = startArgument;
  g_mode = mode;
  QVSTATUS status = QV_OK;
  if (startArgument == kSwitchedOff) {
    status = QVS_DM_SWITCHED_OFF;
  } else {
    // From now on the desktop calls of this process reach the cache here.
    CMSetCacheDispatch(&kServiceDispatch);
    if (mode == kModeServer) status = StartServer();
  }
  DM_LEAVE("DMStartup", status);
  return status;
}

QVSTATUS DMRundown(void) {
  DM_ENTER("DMRundown");
  // Rundown reports the same state errors as any other call, so a process that never started, or
  // is switched off, takes nothing down.
  QVSTATUS status = CallState();
  // A client has nothing to take down: its calls bind anew each time.
  if (status == QV_OK && Local()) {
    qv::rpc::Server* server = nullptr;
    {
      // The server is detached under the lock and stopped after the lock is released, so the mutex
      // is not held while listening stops.
      std::lock_guard<std::mutex> lock(g_serverMutex);
      server = g_server;
      g_server = nullptr;
    }
    if (server) {
      qv::rpc::StopListening(server);
      qv::rpc::DestroyServer(server);
    }
    // Clearing the mode makes later calls report QVS_DM_NOT_STARTED until DMStartup runs again.
    g_mode = 0;
  }
  DM_LEAVE("DMRundown", status);
  return status;
}

QVSTATUS DMOpenCache(DMHANDLE* handle) {
  DM_ENTER("DMOpenCache");
  QVSTATUS status = CallState();
  // The output is cleared first, so every failure leaves a null handle.
  if (handle) *handle = nullptr;
  if (status == QV_OK && !handle) status = qv::rpc::kRpcNullReference;
  if (status == QV_OK) {
    if (Local()) {
      *handle = reinterpret_cast<DMHANDLE>(DM_LOCAL_HANDLE);
    } else {
      const std::string path = qv::rpc::EndpointPath(DM_ENDPOINT);
      // The path is computed only to check that the endpoint resolves; the binding keeps the
      // endpoint name DM_ENDPOINT. An empty path gives kRpcInvalidEndpoint, and a failed
      // allocation gives kRpcOutOfResources.
      auto* b = path.empty() ? nullptr : new (std::nothrow) Binding{kBindingMagic, DM_ENDPOINT};
      if (path.empty()) {
        DM_TRACE(8, "RpcStringBindingCompose() failed. Error code = %d",
                 static_cast<int>(qv::rpc::kRpcInvalidEndpoint));
        status = qv::rpc::kRpcInvalidEndpoint;
      } else if (!b) {
        DM_TRACE(8, "RpcBindingFromStringBinding() failed. Error code = %d",
                 static_cast<int>(qv::rpc::kRpcOutOfResources));
        status = qv::rpc::kRpcOutOfResources;
      } else {
        *handle = b;
      }
    }
  }
  DM_LEAVE("DMOpenCache", status);
  return status;
}

QVSTATUS DMCloseCache(DMHANDLE* handle) {
  DM_ENTER("DMCloseCache");
  // The status only reports the state; the release below does not depend on it.
  QVSTATUS status = CallState();
  // A client's binding is released in any state, so that none is lost.
  if (handle && *handle) {
    if (*handle != reinterpret_cast<DMHANDLE>(DM_LOCAL_HANDLE)) {
      auto* b = static_cast<Binding*>(*handle);
      // Only a pointer that carries the binding magic is deleted. The local sentinel, and any
      // pointer without the magic, is only set to null.
      if (b->magic == kBindingMagic) {
        b->magic = 0;
        delete b;
      }
    }
    *handle = nullptr;
  }
  DM_LEAVE("DMCloseCache", status);
  return status;
}

QVSTATUS DMDesktopGetDesktopCreds(DMHANDLE handle, uint32_t item, CM_CRED_BUFFER* out) {
  DM_ENTER("DMDesktopGetDesktopCreds");
  QVSTATUS status = QV_OK;
  // The item is checked before the state, so a bad item is reported even when the service has not
  // started.
  if (item != CM_ITEM_PRIVATE_KEY && item != CM_ITEM_CERTIFICATE) {
    status = QVS_DM_BAD_CRED_ITEM;
  } else if ((status = CallState()) != QV_OK) {
  } else if (Local()) {
    // The local path passes out on unchecked; only the remote path requires it to be non-null.
    status = LDMDesktopGetDesktopCred(item, out);
  } else if (!out) {
    status = CallException(wire::kGetDesktopCred, qv::rpc::kRpcNullReference);
  } else {
    wire::Request req;
    req.procedure = wire::kGetDesktopCred;
    req.item = item;
    status = CallForBuffer(handle, req, out);
  }
  DM_LEAVE("DMDesktopGetDesktopCreds", status);
  return status;
}

QVSTATUS DMDesktopStoreSessionCert(DMHANDLE handle, const char* user, const char* domain,
                                   const CM_CRED_BUFFER* text) {
  DM_ENTER("DMDesktopStoreSessionCert");
  QVSTATUS status = CallState();
  if (status != QV_OK) {
  } else if (Local()) {
    status = LDMDesktopStoreSessionCert(user, domain, text);
  } else if (!text || (text->length && !text->bytes)) {
    status = CallException(wire::kStoreSessionCert, qv::rpc::kRpcNullReference);
  } else {
    wire::Request req;
    req.procedure = wire::kStoreSessionCert;
    // A null user or domain is sent as an absent field, not as an empty string, so the host can
    // tell the two apart.
    req.user = {user != nullptr, user ? user : ""};
    req.domain = {domain != nullptr, domain ? domain : ""};
    req.text.present = true;
    req.text.bytes.assign(text->bytes, text->bytes + text->length);
    wire::Reply reply;
    status = RemoteCall(handle, req, &reply);
    // The copied certificate text is wiped once the call is done.
    wire::Wipe(&req.text.bytes);
  }
  DM_LEAVE("DMDesktopStoreSessionCert", status);
  return status;
}

QVSTATUS DMDesktopGetSessionCert(DMHANDLE handle, const char* user, const char* domain,
                                 CM_CRED_BUFFER* out) {
  DM_ENTER("DMDesktopGetSessionCert");
  QVSTATUS status = CallState();
  if (status != QV_OK) {
  } else if (Local()) {
    status = LDMDesktopGetSessionCert(user, domain, out);
  } else if (!out) {
    status = CallException(wire::kGetSessionCert, qv::rpc::kRpcNullReference);
  } else {
    wire::Request req;
    req.procedure = wire::kGetSessionCert;
    // Names are sent with a presence flag, as in the store call; the reply's buffer is taken by
    // CallForBuffer.
    req.user = {user != nullptr, user ? user : ""};
    req.domain = {domain != nullptr, domain ? domain : ""};
    status = CallForBuffer(handle, req, out);
  }
  DM_LEAVE("DMDesktopGetSessionCert", status);
  return status;
}

QVSTATUS DMClearSessionCerts(DMHANDLE handle) {
  DM_ENTER("DMClearSessionCerts");
  QVSTATUS status = CallState();
  if (status != QV_OK) {
  } else if (Local()) {
    status = LDMDesktopClearSessionCerts();
  } else {
    // The clear call carries no arguments beyond the procedure, and its reply holds only a status.
    wire::Request req;
    req.procedure = wire::kClearSessionCerts;
    wire::Reply reply;
    status = RemoteCall(handle, req, &reply);
  }
  DM_LEAVE("DMClearSessionCerts", status);
  return status;
}

}  // extern "C"
