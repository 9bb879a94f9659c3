// A client's calls to the cache host.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/rpc/rpc.h"
#include "runtime/cache/cache_internal.h"

namespace wire = qv::rpc::cache;

namespace qv::cache::internal {

// Maps a wire procedure number to the name used in trace text. Any number not listed falls back to
// a short generic name, so the trace never gets a null string.
const char* ProcedureName(uint32_t procedure) {
  switch (procedure) {
    case wire::kGetDesktopCred:
      return "RDMDesktopGetDesktopCred";
    case wire::kStoreSessionCert:
      return "RDMDesktopStoreSessionCert";
    case wire::kGetSessionCert:
      return "RDMDesktopGetSessionCert";
    case wire::kClearSessionCerts:
      return "RDMDesktopClearSessionCerts";
    default:
      return "RDM";
  }
}

// Traces the procedure and the transport code, then turns every transport failure into the one
// status QVS_DM_RPC_FAILED. Callers use that status to tell a failed call apart from a status the
// host sent back.
QVSTATUS CallException(uint32_t procedure, uint32_t code) {
  DM_TRACE(8, "Exception detected during %s(). Exception code: %d", ProcedureName(procedure),
           static_cast<int>(code));
  return QVS_DM_RPC_FAILED;
}

QVSTATUS RemoteCall(DMHANDLE handle, const wire::Request& request, wire::Reply* reply) {
  // The local handle is a sentinel, not a Binding. The short-circuit order rejects it before its
  // magic field would be read.
  const auto* binding = static_cast<const Binding*>(handle);
  if (!binding || handle == reinterpret_cast<DMHANDLE>(DM_LOCAL_HANDLE) ||
      binding->magic != kBindingMagic) {
    return CallException(request.procedure, qv::rpc::kRpcInvalidBinding);
  }
  std::vector<uint8_t> sent, answer;
  if (!wire::EncodeRequest(request, &sent)) return CallException(request.procedure, qv::rpc::kRpcBadStubData);
  qv::rpc::PeerIdentity host;
  uint32_t rpc = qv::rpc::Call(binding->endpoint, sent, &answer, CallTimeoutMs(), &host);
  // The request bytes are wiped as soon as the call returns, because a store request carries the
  // certificate text.
  wire::Wipe(&sent);
  if (rpc == qv::rpc::kRpcServerNotTrusted) {
    const std::string uid = std::to_string(host.uid);
    const char* texts[] = {binding->endpoint.c_str(), uid.c_str()};
    QVILogEventEx(1, kCategory, QVS_DM_HOST_NOT_TRUSTED, QV_SID_NONE, 2, texts);
  }
  // A transport success whose reply cannot be decoded becomes kRpcBadStubData, so it takes the
  // same failure path as a transport error.
  if (rpc == qv::rpc::kRpcOk && !wire::DecodeReply(request.procedure, answer.data(), answer.size(), reply))
    rpc = qv::rpc::kRpcBadStubData;
  wire::Wipe(&answer);
  if (rpc != qv::rpc::kRpcOk) return CallException(request.procedure, rpc);
  // Only once transport and decoding both succeed does the host's own status reach the caller.
  return reply->status;
}

// Moves the reply's credential into a buffer from malloc that the caller then owns. An absent
// credential gives an empty buffer and QV_OK. The reply's bytes are wiped on every path that takes
// a present credential.
QVSTATUS TakeReplyBuffer(wire::Reply* reply, CM_CRED_BUFFER* out) {
  *out = CM_CRED_BUFFER{0, nullptr};
  if (!reply->cred.present) return QV_OK;
  const size_t n = reply->cred.bytes.size();
  // One byte is asked for when the credential is empty, so a null result means only that memory
  // ran out; out then holds length 0 with a non-null pointer.
  auto* bytes = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  QVSTATUS status = QV_OK;
  if (!bytes) {
    status = QVS_CM_ENTRY_NO_MEMORY;
  } else {
    if (n) std::memcpy(bytes, reply->cred.bytes.data(), n);
    *out = CM_CRED_BUFFER{static_cast<uint32_t>(n), bytes};
  }
  wire::Wipe(&reply->cred.bytes);
  return status;
}

}  // namespace qv::cache::internal
