// Test modes: try the connection or the challenge, log the result, and let
// the logon pass.
#include "authcore.h"
#include "dcfilter/challenge.h"
#include "dcfilter/filter.h"
#include "platform/eventtext/eventtext.h"

namespace qv::dcfilter {
namespace {

// The status is formatted into a 1024-byte stack buffer whose size is passed along, and the text
// is then copied into the returned string.
std::string Formatted(const char* format, QVSTATUS status) {
  char text[1024];
  QVFormatError(text, sizeof text, format, status);
  return text;
}

}  // namespace

void AuthTestFilter(const NETLOGON_LOGON_IDENTITY_INFO& identity, bool challenge) {
  QVTraceMessage(8, kCategory, kModule, __LINE__, "AuthTestFilter entered");
  const LogonNames names = ConvertNames(identity);
  Inserts inserts(names, Domain());
  std::string result;
  // The checks run in order and the first that applies sets the message: a user who is not
  // challenged, a startup failure, a missing workstation name, then the challenge or connection
  // test. The logon passes in every case.
  if (!IsUserChallenged(names.user)) {
    result = "User will not be challenged.";
  } else if (QVSTATUS startup = StartupStatus(); startup != QV_OK) {
    result = Formatted("ACCESS DENIED: Initialization failure.\n%s", startup);
  } else if (names.workstation.empty()) {
    result = "ACCESS DENIED: No workstation name.";
  } else if (challenge) {
    // Without converted names or with an empty domain, no challenge is attempted and the result
    // counts as QVS_AM_AUTH_FAILED.
    QVSTATUS status = names.converted && !Domain().empty() ? ChallengeAtWorkstation(names, nullptr)
                                                           : QVS_AM_AUTH_FAILED;
    result = status == QV_OK
                 ? "User was challenged and successfully authenticated."
                 : Formatted("ACCESS DENIED: User was challenged and failed to authenticate.\n%s",
                             status);
  } else {
    QVSTATUS status = AMSubauthTest(names.workstation.c_str());
    result = status == QV_OK ? "SSL connection successful. User will be challenged."
                             : Formatted("ACCESS DENIED: Connection failed.\n%s", status);
  }
  // The text is cut to 1023 characters. The pointer at index 5 is taken only after the assignment,
  // because assigning may move the string's buffer; it becomes the sixth of the six inserts.
  if (result.size() > 1023) result.resize(1023);
  inserts.texts[5] = result;
  inserts.pointers[5] = inserts.texts[5].c_str();
  QVLogEventControlEx(1, 9, QVE_SUBAUTH_TEST_RESULT, QV_SID_NONE, 6, inserts.pointers.data());
  QVTraceMessage(8, kCategory, kModule, __LINE__, "AuthTestFilter exiting, %s", result.c_str());
}

}  // namespace qv::dcfilter
