// The library's exports, its load and its one-time initialisation.
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "kelclient.h"
#include "platform/dynlib/dynlib.h"
#include "platform/eventtext/eventtext.h"
#include "platform/kobj/local_name.h"
#include "remote/dialgate/settings.h"
#include "remote/dialgate/userdata.h"

namespace dialgate {

namespace {

constexpr char kModule[] = "RASMAIN";
constexpr char kRasLibrary[] = "librasman.so";

// Looks the host's three terminal functions up in the program first (a host
// linked with -rdynamic), then in the platform's library.
bool BindHost(HostFunctions* f) {
  // Two passes: the first tries the running program, the second the named library; a pass that
  // opens no handle is skipped.
  for (int i = 0; i < 2; ++i) {
    void* lib = i == 0 ? qv::dynlib::OpenProgram() : qv::dynlib::Open(kRasLibrary);
    if (!lib) continue;
    HostFunctions found{
        qv::dynlib::EntryAs<PRASSECURITYDIALOGSEND>(lib, "RasSecurityDialogSend"),
        qv::dynlib::EntryAs<PRASSECURITYDIALOGRECEIVE>(lib, "RasSecurityDialogReceive"),
        qv::dynlib::EntryAs<PRASSECURITYDIALOGGETINFO>(lib, "RasSecurityDialogGetInfo"),
    };
    // All three entries must come from the same handle; a partial set is discarded and the next
    // source is tried.
    if (found.send && found.receive && found.getInfo) {
      *f = found;
      return true;
    }
    // Only a library opened on the second pass is closed when its set is incomplete.
    if (i == 1) qv::dynlib::Close(lib);
  }
  return false;
}

// Runs once, through EnsureInitialised. If Load did not finish, or any step here fails,
// initialised stays false and every later Begin is refused with ERROR_NOT_READY. Each failure logs
// its code and returns before the threads start.
void Initialise() {
  Process& p = Proc();
  if (!p.loaded.load()) return;
  auto fail = [](uint32_t code) { QVILogEvent(1, 3, code, QV_SID_NONE, "", 0); };
  // An event that is already open is reused rather than created again.
  if (!p.manageEvent.is_open() && !qv::kobj::IsOpen(p.manageEvent.Create("", false, false))) {
    return fail(0xC00007D7);
  }
  if (!p.userIoEvent.Create()) return fail(0xC00007D7);
  // The list is this process's: a second host on the same root, stopped or
  // killed while holding its own objects, never holds these. (The semaphore
  // needs no name at all, and so leaves no file behind a killed host.)
  if (!qv::kobj::IsOpen(p.listMutex.Create(qv::kobj::ProcessLocalName(kListMutexName), false))) {
    return fail(0xC00007D7);
  }
  if (!qv::kobj::IsOpen(p.listSemaphore.Create("", 1, 1))) return fail(0xC00007D8);
  // std::thread throws when a thread cannot be started; that is logged here instead of escaping to
  // the host.
  try {
    std::thread(ManageThread).detach();
    std::thread(UserIOThread).detach();
  } catch (...) {
    return fail(0xC00007D9);
  }
  // Set only after both threads run; Begin and End read it to learn whether the list, its objects
  // and the threads exist.
  p.initialised.store(true);
  QV_TRACE(1, 6, kModule, "Security dialog ready (time-outs %u and %u seconds)", p.initTimeOut, p.regTimeOut);
}

void EnsureInitialised() {
  static std::once_flag once;
  std::call_once(once, Initialise);
}

// Sends an error message to the host's completion callback, when one was given, and returns the
// same code as Begin's result.
uint32_t Refuse(HPORT port, PRASSECURITYPROC complete, uint32_t error) {
  SECURITY_MESSAGE m{};
  m.dwMsgId = SECURITYMSG_ERROR;
  m.hPort = port;
  m.dwError = error;
  if (complete) complete(&m);
  return error;
}

// Runs when the library is loaded. A failure leaves loaded false, which later turns Initialise
// into a no-op.
__attribute__((constructor)) void Load() {
  Process& p = Proc();
  if (!BindHost(&p.host)) {
    QV_TRACE(8, 6, kModule, "The host's terminal functions cannot be bound");
    return;
  }
  if (KelInitialize() == 0) {
    QV_TRACE(8, 6, kModule, "The authentication client cannot be initialised");
    return;
  }
  settings::ReadTimeOuts(&p.initTimeOut, &p.regTimeOut);
  p.loaded.store(true);
}

}  // namespace

Process& Proc() {
  static Process* p = new Process;  // lives as long as the threads that use it
  return *p;
}

}  // namespace dialgate

using namespace dialgate;

extern "C" {

// Only queues the dialog: the record is appended under listMutex and the management thread is
// woken. The host learns the outcome later through RasSecurityDialogComplete, and 0 here means
// only that the dialog was queued.
__attribute__((visibility("default"))) uint32_t RasSecurityDialogBegin(
    HPORT hPort, uint8_t* pSendBuffer, uint32_t SendBufferSize, uint8_t* pRecvBuffer, uint32_t RecvBufferSize,
    PRASSECURITYPROC RasSecurityDialogComplete) {
  QV_TRACE(2, 6, kModule, "Entering RasSecurityDialogBegin");
  EnsureInitialised();
  Process& p = Proc();
  if (!p.initialised.load()) return Refuse(hPort, RasSecurityDialogComplete, ERROR_NOT_READY);
  UserData* u = new (std::nothrow) UserData;
  if (!u) return Refuse(hPort, RasSecurityDialogComplete, ERROR_OUTOFMEMORY);
  u->port = hPort;
  u->completion.dwMsgId = SECURITYMSG_SUCCESS;
  u->completion.hPort = hPort;
  u->sendBuffer = pSendBuffer;
  u->sendSize = SendBufferSize;
  u->recvBuffer = pRecvBuffer;
  u->recvSize = RecvBufferSize;
  // The first read asks for one byte, or none when the receive buffer has no room.
  u->readLength = RecvBufferSize < 1 ? 0 : 1;
  u->complete = RasSecurityDialogComplete;
  p.listMutex.Wait(qv::kobj::kInfinite);
  if (p.tail) {
    // The link is stored atomically because ManageThread walks the list without listMutex. It must
    // see either null or a fully filled record.
    p.tail->next.store(u);
  } else {
    p.head.store(u);
  }
  p.tail = u;
  p.count.fetch_add(1);
  p.listMutex.Release();
  WakeManager();
  QV_TRACE(4, 6, kModule, "Leaving RasSecurityDialogBegin: 0");
  return 0;
}

// Acts on the first record for the port that has not been reported. A finished dialog is reported
// as a failure at once. A running one is marked aborted, and both threads are woken so its current
// step winds down. Returns ERROR_INVALID_HANDLE when no record matches.
__attribute__((visibility("default"))) uint32_t RasSecurityDialogEnd(HPORT hPort) {
  QV_TRACE(2, 6, kModule, "Entering RasSecurityDialogEnd");
  Process& p = Proc();
  if (!p.initialised.load()) return ERROR_INVALID_HANDLE;
  uint32_t rc = ERROR_INVALID_HANDLE;
  p.listMutex.Wait(qv::kobj::kInfinite);
  for (UserData* u = p.head.load(); u; u = u->next.load()) {
    // Skipping records already reported lets a port with an old finished record reach its newer
    // one.
    if (u->port != hPort || u->reported.load()) continue;
    if (u->state.load() == kAuthDone) {
      ReportCompletion(u, true);
    } else {
      u->status.store(kStatusAborted);
      WakeManager();
      WakeTerminal();
    }
    rc = 0;
    break;
  }
  p.listMutex.Release();
  QV_TRACE(4, 6, kModule, "Leaving RasSecurityDialogEnd: %u", rc);
  return rc;
}

}  // extern "C"
