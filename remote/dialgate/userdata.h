// The security dialog's per-line record, the user list and the process-wide
// state shared by the management thread, the terminal thread, the host's
// threads and the authentication client's completion thread.
//
// Ownership of a record's fields follows its state: the management thread
// writes them, then hands the record to the terminal thread (User_IO states)
// or to the completion routine (Wait states) by a release store of the
// state, and takes it back when they store User_IO_Done / _Timeout /
// IO_Aborted or the Done states and set the management event.
#pragma once

#include <atomic>
#include <cstdint>

#include "kelclient.h"
#include "platform/fdevent/fdevent.h"
#include "platform/kobj/kobj.h"
#include "remote/rasdlg.h"

namespace dialgate {

enum State : uint32_t {
  kStart = 0,
  kInit = 1,
  kInitWait = 2,
  kInitDone = 3,
  kCheck = 4,
  kCheckWait = 5,
  kCheckDone = 6,
  kNext = 7,
  kNextWait = 8,
  kNexDone = 9,
  kPin = 10,
  kPinWait = 11,
  kPinDone = 12,
  kClose = 13,
  kCloseWait = 14,
  kCloseDone = 15,
  kAuthDone = 16,
  kDomainSkip = 17,
  kUserIOPrompt = 111,
  kUserIOReading = 112,
  kUserIOMessage = 113,
  kIOAborted = 114,
  kUserIODone = 115,
  kUserIOTimeout = 116,
};

enum Step : uint32_t {
  USER_START = 200,
  PROMPT_USERNAME = 201,
  PROMPT_PASSCODE = 202,
  PROMPT_DOMAIN = 203,
  INVALID_USERNAME = 204,
  NEW_PIN_ACCEPTED = 2002,
  NEW_PIN_REJECTED = 2003,
  CONFIRM_SYSTEM_PIN = 2004,
  REENTER_PIN = 2005,
  SHOW_SYSTEM_PIN = 2006,
  PIN_MISMATCH = 2007,
  PASSCODE_ACCEPTED = 2008,
  NEW_PIN_SYSTEM = 2009,
  NEW_PIN_EITHER = 2010,
  NEW_PIN_USER = 2011,
  PROMPT_NEXT_CODE = 2012,
  ACCESS_DENIED = 2013,
  ACCESS_DENIED_FINAL = 2014,
  SYSTEM_PIN_SHOWN = 2015,
  SERVER_NOT_RESPONDING = 2016,
  CANCEL_NEW_PIN = 2017,
  PIN_INVALID = 2018,
  PASSCODE_NOT_REQUIRED = 2019,
};

inline constexpr uint32_t kStatusActive = 1;
inline constexpr uint32_t kStatusAborted = 2;
inline constexpr uint16_t kEcho = 1;
inline constexpr uint16_t kNoEcho = 2;
inline constexpr uint16_t kMaxInput = 32;

struct UserData {
  HPORT port = 0;
  std::atomic<uint32_t> status{kStatusActive};
  std::atomic<uint32_t> state{kStart};
  uint32_t step = USER_START;
  std::atomic<uint32_t> timedOut{0};
  char userName[33] = {};
  char passcode[33] = {};
  char domain[33] = {};
  char newPin[33] = {};
  char nextCode[33] = {};
  char nameToLog[73] = {};
  uint8_t cancelPin = 0;
  uint32_t upperCase = 0;
  char* userSid = nullptr;  // heap text, or null
  uint16_t inputLimit = kMaxInput;
  uint32_t inputLength = 0;
  char input[33] = {};
  char message[515] = {};
  uint8_t* sendBuffer = nullptr;
  uint8_t* recvBuffer = nullptr;
  uint32_t sendSize = 0;
  uint32_t recvSize = 0;
  const char* prompt = nullptr;
  uint32_t deadline = 0;
  uint16_t echoMode = kEcho;
  uint16_t readLength = 1;
  KEL_HANDLE authHandle = 0;
  int authStatus = 0;
  uint32_t failures = 0;
  char systemPin[16] = {};
  uint8_t minPinLen = 0;
  uint8_t maxPinLen = 0;
  uint8_t selectable = 0;
  uint8_t alphanumeric = 0;
  SECURITY_MESSAGE completion = {};
  PRASSECURITYPROC complete = nullptr;
  RAS_SECURITY_INFO recvInfo = {};
  // Beyond the classic record: the completion is reported once, and a handle
  // still open when the record goes is closed.
  std::atomic<bool> reported{false};
  bool handleOpen = false;
  std::atomic<UserData*> next{nullptr};
};

struct HostFunctions {
  PRASSECURITYDIALOGSEND send = nullptr;
  PRASSECURITYDIALOGRECEIVE receive = nullptr;
  PRASSECURITYDIALOGGETINFO getInfo = nullptr;
};

struct Process {
  std::atomic<UserData*> head{nullptr};
  UserData* tail = nullptr;  // under the list mutex
  std::atomic<uint32_t> count{0};
  qv::kobj::Event manageEvent;
  qv::fdevent::FdEvent userIoEvent;
  qv::kobj::Mutex listMutex;
  qv::kobj::Semaphore listSemaphore;
  std::atomic<bool> loaded{false};
  std::atomic<bool> initialised{false};
  HostFunctions host;
  uint32_t initTimeOut = 10;
  uint32_t regTimeOut = 180;
};

Process& Proc();

// Seconds since 1970.
uint32_t NowSeconds();

// Made private to the process (its id appended).
inline constexpr char kListMutexName[] = "DIALGATEMutexToProtectUserDataList";

// Wakes the management thread / the terminal thread.
void WakeManager();
void WakeTerminal();

// Reports the record's completion message (or, when `failure`, failure 691)
// to the host, once per dialog.
void ReportCompletion(UserData* u, bool failure);

// Terminal thread (terminal.cpp).
void UserIOThread();
uint32_t QVRasDialogSend(UserData* u, const char* text);
uint32_t QVRasDialogGreeting(UserData* u);

// Management thread (manage.cpp) and its step tables (steps.cpp).
void ManageThread();
void KelCallback(KEL_HANDLE handle);
void StartPrompt(UserData* u, uint32_t step, const char* text, uint16_t echo, uint32_t deadline = 0);
void StartMessage(UserData* u, uint32_t step, const char* text);
void StartDialogStep(UserData* u);
void SetResult(UserData* u, uint32_t id, uint32_t error);
void SetState(UserData* u, uint32_t state);  // and wakes the manager
void OnUserIODone(UserData* u);
void OnUserIOTimeout(UserData* u);
void OnIOAborted(UserData* u);
void DomainStep(UserData* u);
void NewPinPrompt(UserData* u);

// Events of this dialog, with the user's resolved name attached.
void LogControl(UserData* u, uint32_t eventClass, uint32_t code);
void LogImmediate(UserData* u, uint32_t code, bool withName = true);

}  // namespace dialgate
