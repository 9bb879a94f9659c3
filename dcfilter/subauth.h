/* The sub-authentication interface of the network-logon package, as the
 * filter library `dcfilter` exports it.
 *
 * The package calls Msv1_0SubAuthenticationFilter for every logon it
 * validates; for a network logon (level 2) the logon information starts
 * with the identity below. Names are counted UTF-16 strings (lengths in
 * bytes, not terminated). The filter's result is an NT status.
 */
#ifndef QV_DCFILTER_SUBAUTH_H
#define QV_DCFILTER_SUBAUTH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t NTSTATUS;
#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_LOGON_FAILURE ((NTSTATUS)0xC000006D)

/* Logon levels. */
typedef enum NETLOGON_LOGON_INFO_CLASS {
  NetlogonInteractiveInformation = 1,
  NetlogonNetworkInformation = 2,
  NetlogonServiceInformation = 3
} NETLOGON_LOGON_INFO_CLASS;

typedef struct UNICODE_STRING {
  uint16_t Length;        /* bytes in use */
  uint16_t MaximumLength; /* bytes of Buffer */
  uint16_t* Buffer;
} UNICODE_STRING;

typedef struct OLD_LARGE_INTEGER {
  uint32_t LowPart;
  int32_t HighPart;
} OLD_LARGE_INTEGER;

typedef int64_t LARGE_INTEGER;

typedef struct NETLOGON_LOGON_IDENTITY_INFO {
  UNICODE_STRING LogonDomainName;
  uint32_t ParameterControl;
  OLD_LARGE_INTEGER LogonId;
  UNICODE_STRING UserName;
  UNICODE_STRING Workstation;
} NETLOGON_LOGON_IDENTITY_INFO;

typedef struct STRING {
  uint16_t Length;
  uint16_t MaximumLength;
  char* Buffer;
} STRING;

/* Level 2: a network logon. The filter reads only the identity. */
typedef struct NETLOGON_NETWORK_INFO {
  NETLOGON_LOGON_IDENTITY_INFO Identity;
  uint8_t LmChallenge[8];
  STRING NtChallengeResponse;
  STRING LmChallengeResponse;
} NETLOGON_NETWORK_INFO;

/* "Never" for LogoffTime and KickoffTime. */
#define QV_TIME_NEVER ((LARGE_INTEGER)0x7FFFFFFFFFFFFFFFLL)

/* Sets the out values (Authoritative TRUE, UserFlags 0, WhichFields 0,
 * LogoffTime and KickoffTime never) and decides a network logon: 0 lets the
 * logon go on, STATUS_LOGON_FAILURE refuses it. `UserAll` is not used. */
NTSTATUS Msv1_0SubAuthenticationFilter(NETLOGON_LOGON_INFO_CLASS LogonLevel, void* LogonInformation,
                                       uint32_t Flags, void* UserAll, uint32_t* WhichFields,
                                       uint32_t* UserFlags, uint8_t* Authoritative,
                                       LARGE_INTEGER* LogoffTime, LARGE_INTEGER* KickoffTime);

/* Returns 0 without touching its arguments. */
NTSTATUS Msv1_0SubAuthenticationRoutine(NETLOGON_LOGON_INFO_CLASS LogonLevel,
                                        void* LogonInformation, uint32_t Flags, void* UserAll,
                                        uint32_t* WhichFields, uint32_t* UserFlags,
                                        uint8_t* Authoritative, LARGE_INTEGER* LogoffTime,
                                        LARGE_INTEGER* KickoffTime);

#ifdef __cplusplus
}
#endif

#endif /* QV_DCFILTER_SUBAUTH_H */
