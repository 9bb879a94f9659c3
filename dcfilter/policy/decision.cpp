// The challenge decision and the membership test it asks.
#include "dcfilter/policy/policy.h"
#include "dcfilter/policy/policy_internal.h"
#include "qvstatus.h"

using namespace qv::policy;

// With a token, it asks about the token's groups, falling back to the cached group identifier when
// that lookup errors and a cache key is given. Without a token, a local group is checked against
// its member list. Only a domain user and a domain group go to the global lookup, and a mix of the
// two is never a member.
extern "C" uint32_t errCheckUserInGroup(QVHTOKEN token, const char* user, const char* group,
                                        const char* cacheKey) {
  RoutineTrace trace("errCheckUserInGroup");
  QV_GROUP_RECORD g;
  if (!bValidGroupName(group, &g)) return trace.Leave(QVS_POL_BAD_GROUP);
  if (token != nullptr) {
    uint32_t rc = errCheckUserTokenInGroup(token, g, cacheKey);
    // An empty cache key returns the token lookup's error as it is.
    if (rc != QV_MEMBER && rc != QV_NOT_MEMBER && cacheKey != nullptr && *cacheKey != '\0') {
      QV_POLICY_TRACE("Token lookup failed, err=0x%X; using the cached group identifier", rc);
      return trace.Leave(dwCompareGroupSidCache(token, cacheKey));
    }
    return trace.Leave(rc);
  }
  QV_USER_RECORD u;
  if (!bValidUserName(user, &u)) return trace.Leave(QVS_POL_BAD_USER);
  int local = 0;
  if (errGetGroupType(g.szDomain, g.szShortName, &local) != 0)
    return trace.Leave(QVS_POL_BAD_GROUP);
  if (local) return trace.Leave(errGetLocalMembers(&u, &g));
  if (u.bDomain && g.bDomain) return trace.Leave(errGetGlobalUsers(&u, &g));
  QV_POLICY_TRACE("Comparing a domain group with non-domain user or vice versa...No Match!");
  return trace.Leave(QV_NOT_MEMBER);
}

// Returns 1 to challenge and 0 to let the user through, and stores in `eventId` the event
// explaining why. Because `challenge` starts at 1, an unknown type or a failed membership test
// challenges.
extern "C" uint32_t dwCheckUserChallenge(QVHTOKEN token, const char* user, const char* group,
                                         uint32_t type, const char* cacheKey, uint32_t* eventId) {
  RoutineTrace trace("dwCheckUserChallenge");
  uint32_t event = 0;
  uint32_t challenge = 1;
  switch (type) {
    case QV_CHALLENGE_OFF:
      QV_POLICY_TRACE("Challenge OFF.");
      event = QVE_POL_NOT_CHALLENGED;
      challenge = 0;
      break;
    case QV_CHALLENGE_ALL:
      QV_POLICY_TRACE("Challenge all.");
      event = QVE_POL_CHALLENGED;
      break;
    case QV_CHALLENGE_GROUP:
    case QV_CHALLENGE_ALL_EXCEPT_GROUP: {
      const bool exempt = type == QV_CHALLENGE_ALL_EXCEPT_GROUP;
      QV_POLICY_TRACE(exempt ? "Challenge all except group." : "Challenge group.");
      const uint32_t m = errCheckUserInGroup(token, user, group, cacheKey);
      // Rows: member, not a member, member (cache), not a member (cache).
      static const uint32_t kEvents[2][4] = {
          {QVE_POL_MEMBER_CHALLENGED, QVE_POL_NONMEMBER_NOT_CHALLENGED,
           QVE_POL_CACHED_MEMBER_CHALLENGED, QVE_POL_CACHED_NONMEMBER_NOT_CHALLENGED},
          {QVE_POL_MEMBER_NOT_CHALLENGED, QVE_POL_NONMEMBER_CHALLENGED,
           QVE_POL_CACHED_MEMBER_NOT_CHALLENGED, QVE_POL_CACHED_NONMEMBER_CHALLENGED}};
      // `m` indexes the table directly, so the four membership codes are taken to run from 0 to 3
      // in column order.
      if (m <= QV_NOT_MEMBER_CACHED) {
        const bool member = m == QV_MEMBER || m == QV_MEMBER_CACHED;
        event = kEvents[exempt][m];
        // A member is challenged unless the group is exempt. For example, in all-except-group mode
        // a member gives `true != true`, so no challenge, with the event MEMBER_NOT_CHALLENGED.
        challenge = member != exempt;
      } else {
        event = m;  // an error challenges
      }
      break;
    }
    default:
      QV_POLICY_TRACE("Unknown Challenge type!");
      event = QVS_POL_BAD_TYPE;
      break;
  }
  // The event is stored only when the caller asked for it.
  if (eventId != nullptr) *eventId = event;
  return trace.Leave(challenge);
}
