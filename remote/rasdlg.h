/* Remote access security dialog interface: C ABI between a terminal host
 * (the program that owns the lines, such as dialhost) and a security dialog
 * library (libdialgate.so).
 *
 * The host loads the dialog library and, for each line that connects, calls
 * RasSecurityDialogBegin. The library converses with the caller's terminal
 * through three functions that the HOST exports (link the host with
 * -rdynamic): RasSecurityDialogSend, RasSecurityDialogReceive and
 * RasSecurityDialogGetInfo. When the dialog ends the library calls the
 * completion routine given to RasSecurityDialogBegin exactly once, with a
 * SECURITY_MESSAGE: SECURITYMSG_SUCCESS lets the connection proceed,
 * SECURITYMSG_FAILURE and SECURITYMSG_ERROR mean hang up.
 *
 * Events: a receive's completion event is an event descriptor (Linux
 * eventfd). The host adds 1 to it (write of a uint64_t 1) when a receive it
 * started has ended, with data, without data after its time-out, or with an
 * error; several ends may be reported by one addition.
 */
#ifndef REMOTE_RASDLG_H
#define REMOTE_RASDLG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A line in dialogue, as the host names it; never 0. */
typedef uintptr_t HPORT;
/* An event descriptor (eventfd) that the host signals. */
typedef int RASEVENT;

/* Error numbers. */
#define RASDLG_NO_ERROR 0
#define ERROR_INVALID_HANDLE 6
#define ERROR_OUTOFMEMORY 14
#define ERROR_NOT_READY 21
#define PENDING 600
#define ERROR_PORT_DISCONNECTED 619
#define ERROR_AUTHENTICATION_FAILURE 691

/* SECURITY_MESSAGE.dwMsgId */
#define SECURITYMSG_SUCCESS 1
#define SECURITYMSG_FAILURE 2
#define SECURITYMSG_ERROR 3

#define UNLEN 256
#define DNLEN 15
#define RASSECURITY_DEVICE_NAME_LEN 128

/* Outcome of a dialog, given to the completion routine. */
typedef struct SECURITY_MESSAGE {
  uint32_t dwMsgId;        /* SECURITYMSG_SUCCESS, _FAILURE or _ERROR */
  HPORT hPort;             /* the line */
  uint32_t dwError;        /* 0, or an error number above */
  char UserName[UNLEN + 1];  /* the user name typed (on success the user to hand on) */
  char Domain[DNLEN + 1];    /* the domain typed or the default domain */
} SECURITY_MESSAGE;

/* How the last receive on a line ended. */
typedef struct RAS_SECURITY_INFO {
  uint32_t LastError;      /* 0 ended (data or time-out), PENDING, other: failed */
  uint32_t BytesReceived;  /* bytes placed in the receive buffer */
  char DeviceName[RASSECURITY_DEVICE_NAME_LEN + 1]; /* "tcp:ADDRESS:PORT" for a TCP caller: the
                                                       * dialog counts failed checks by ADDRESS */
} RAS_SECURITY_INFO;

typedef uint32_t (*PRASSECURITYPROC)(SECURITY_MESSAGE* message);

/* --- Exported by the dialog library --------------------------------------- */

/* Starts the dialog on a line. The buffers belong to the host and stay valid
 * until the completion routine has been called. 0 started; otherwise the
 * completion routine has already been called with SECURITYMSG_ERROR and the
 * same number: ERROR_NOT_READY (library not initialised), ERROR_OUTOFMEMORY. */
uint32_t RasSecurityDialogBegin(HPORT hPort, uint8_t* pSendBuffer, uint32_t SendBufferSize,
                                uint8_t* pRecvBuffer, uint32_t RecvBufferSize,
                                PRASSECURITYPROC RasSecurityDialogComplete);
/* Ends the dialog on a line (the line went away, or the host's time for the
 * dialog ran out). 0, or ERROR_INVALID_HANDLE when no dialog runs on it. The
 * completion routine is still called once for that dialog (failure). */
uint32_t RasSecurityDialogEnd(HPORT hPort);

typedef uint32_t (*PRASSECURITYDIALOGBEGIN)(HPORT, uint8_t*, uint32_t, uint8_t*, uint32_t,
                                             PRASSECURITYPROC);
typedef uint32_t (*PRASSECURITYDIALOGEND)(HPORT);

/* --- Exported by the host --------------------------------------------------- */

/* Sends `length` bytes of the line's send buffer. 0 when sent. */
uint32_t RasSecurityDialogSend(HPORT hPort, uint8_t* pBuffer, uint16_t BufferLength);
/* Starts a receive of at most *pBufferLength bytes into the line's receive
 * buffer, ending after `Timeout` seconds without data (0: no limit). 0 or
 * PENDING when under way; `hEvent` is signalled when it ends. */
uint32_t RasSecurityDialogReceive(HPORT hPort, uint8_t* pBuffer, uint16_t* pBufferLength,
                                  uint32_t Timeout, RASEVENT hEvent);
/* How the last receive ended. 0 when *pBuffer was written. */
uint32_t RasSecurityDialogGetInfo(HPORT hPort, RAS_SECURITY_INFO* pBuffer);

typedef uint32_t (*PRASSECURITYDIALOGSEND)(HPORT, uint8_t*, uint16_t);
typedef uint32_t (*PRASSECURITYDIALOGRECEIVE)(HPORT, uint8_t*, uint16_t*, uint32_t, RASEVENT);
typedef uint32_t (*PRASSECURITYDIALOGGETINFO)(HPORT, RAS_SECURITY_INFO*);

#ifdef __cplusplus
}
#endif

#endif /* REMOTE_RASDLG_H */
