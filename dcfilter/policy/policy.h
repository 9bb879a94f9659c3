/* Challenge policy: must this user be challenged?
 *
 * One decision shared by every door: the network-logon filter, the logon
 * module and the remote access dialog. Each passes its own challenge type and
 * group. Names are 8-bit texts (UTF-8), qualified "DOMAIN\name", or
 * "\\COMPUTER\name" for an account of a machine, or bare (see
 * bValidUserName). Results are 32-bit. No function keeps state between calls
 * except the group cache value `GroupSid`; all may run on several threads.
 *
 * Accounts come from the accounts layer (platform/accounts/accounts.h): NSS,
 * or a fixture source in tests.
 *
 * CMake target: qvpolicy.
 */
#ifndef QV_DCFILTER_POLICY_H
#define QV_DCFILTER_POLICY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Challenge types. */
#define QV_CHALLENGE_OFF 0u
#define QV_CHALLENGE_GROUP 1u
#define QV_CHALLENGE_ALL 2u
#define QV_CHALLENGE_ALL_EXCEPT_GROUP 3u

/* Membership results; any other value is an error status (0xC00042xx). */
#define QV_MEMBER 0u
#define QV_NOT_MEMBER 1u
#define QV_MEMBER_CACHED 2u
#define QV_NOT_MEMBER_CACHED 3u

/* Name limits in characters, terminator not counted. */
#define QV_MAX_USER_DOMAIN 64
#define QV_MAX_USER_NAME 64
#define QV_MAX_GROUP_DOMAIN 64
#define QV_MAX_GROUP_NAME 256

/* A logon token: the credentials of a logged-on user (uid, primary gid and
 * every gid of the user). `groups` holds `groupCount` gids. */
typedef struct QVTOKEN {
  uint32_t uid;
  uint32_t gid;
  uint32_t groupCount;
  uint32_t* groups;
} QVTOKEN;
typedef const QVTOKEN* QVHTOKEN;

/* Builds the token of the user the name service knows as `user` (its uid and
 * every group it belongs to): 0, or 0xC00042D6 when there is no such user,
 * 0xC00042D9 when its groups cannot be read. Release with vQVFreeToken. */
uint32_t errQVTokenForUser(const char* user, QVTOKEN* token);
/* The token of this process (real uid, gid and supplementary groups). */
uint32_t errQVTokenForProcess(QVTOKEN* token);
void vQVFreeToken(QVTOKEN* token);

/* User record, filled by bValidUserName. `szShortName` points into
 * `szFullName` after its last backslash; `bDomain` is 1 for a domain
 * account, 0 for a machine's own account. */
typedef struct QV_USER_RECORD {
  char szFullName[130];
  char szDomain[66];
  char* szShortName;
  uint32_t bDomain;
} QV_USER_RECORD;

/* Group record, filled by bValidGroupName. */
typedef struct QV_GROUP_RECORD {
  char szFullName[322];
  char szDomain[66];
  char* szShortName;
  uint32_t bDomain;
} QV_GROUP_RECORD;

/* A member of a local group (level 2): its kind (1 user, 2 group, other
 * kinds are skipped) and its qualified name. */
#define QV_SID_TYPE_USER 1u
#define QV_SID_TYPE_GROUP 2u
typedef struct QV_LOCALGROUP_MEMBERS_INFO_2 {
  uint32_t sidUsage;
  char* domainAndName;
} QV_LOCALGROUP_MEMBERS_INFO_2;

/* A name (level 0): a global group's user or a user's global group. */
typedef struct QV_NAME_INFO_0 {
  char* name;
} QV_NAME_INFO_0;

/* The decision: 1 challenge, 0 do not. `*eventId` always receives the event
 * that tells the decision (0x400042CD..0x400042D2, 0x800042E5..0x800042E8,
 * 0xC00042D3, or the membership error status). An error in the membership
 * test challenges. `token` may be null (decide by name); `cacheKey` (a
 * registry path below HKEY_LOCAL_MACHINE) may be null. */
uint32_t dwCheckUserChallenge(QVHTOKEN token, const char* user, const char* group, uint32_t type,
                              const char* cacheKey, uint32_t* eventId);

/* The membership result of `user` in `group`: with a token by the token's
 * groups (falling back on the group cache), without one by name. */
uint32_t errCheckUserInGroup(QVHTOKEN token, const char* user, const char* group,
                             const char* cacheKey);
uint32_t errCheckUserTokenInGroup(QVHTOKEN token, QV_GROUP_RECORD group, const char* cacheKey);
/* 2 or 3 by the cached group identifier, or an error. */
uint32_t dwCompareGroupSidCache(QVHTOKEN token, const char* cacheKey);
/* Stores `sid` as `GroupSid` (REG_BINARY) under HKEY_LOCAL_MACHINE\cacheKey. */
uint32_t errStoreGroupSidCache(const char* cacheKey, const uint8_t* sid, uint32_t sidLength);

/* 1 when the name is valid (and, for a user, the account exists), filling
 * the record; 0 otherwise. */
int bValidUserName(const char* user, QV_USER_RECORD* record);
int bValidGroupName(const char* group, QV_GROUP_RECORD* record);

/* 0 and *bLocal (1 a local group, 0 a global group), or a status. */
uint32_t errGetGroupType(const char* groupDomain, const char* groupShortName, int* bLocal);
uint32_t errGetLocalMembers(const QV_USER_RECORD* user, const QV_GROUP_RECORD* group);
uint32_t errGetGlobalUsers(const QV_USER_RECORD* user, const QV_GROUP_RECORD* group);
/* The user's global groups; the caller releases *groups with
 * QVNetApiBufferFree. Returns the status of the read. */
uint32_t errGetGlobalGroups(const QV_USER_RECORD* user, QV_NAME_INFO_0** groups, uint32_t* count);
void QVNetApiBufferFree(void* buffer);

/* 0 match, 1 no match, 0xC00042DF when a name is not valid text. */
uint32_t errCompareGroupMemberInfo2(const QV_LOCALGROUP_MEMBERS_INFO_2* members,
                                    uint32_t memberCount, const char* userFullName,
                                    const QV_NAME_INFO_0* userGroups, uint32_t groupCount);
uint32_t bCompareGroupUserInfo0(const QV_NAME_INFO_0* users, uint32_t userCount,
                                const char* userShortName);

/* 0 and a controller of `domain` (without leading backslashes) in `buffer`,
 * or a network-management status (2123 when it does not fit). */
uint32_t GetDCMachine(const char* domain, char* buffer, uint32_t size);
/* 1 when `server` (null for this machine) is a domain controller or cannot
 * be asked; 0 otherwise. */
int IsDomainController(const char* server);

/* Readers of the network-logon filter (HKEY_LOCAL_MACHINE
 * "SOFTWARE\\Tavrik\\QVNetwork"): `Enabled`, 0 when unreadable; and
 * `ChallengeGroup` in a new 257-byte buffer that the caller releases with
 * free(), "QVNETWORK" when unreadable (null only without memory). */
uint32_t getChallengeType(void);
char* getChallengeGroup(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_DCFILTER_POLICY_H */
