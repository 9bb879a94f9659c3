// Log lines about the cookie secret that tell an administrator why sign-in
// fails: a site without a saved secret, and cookies whose signature fails
// while another secret (or another client address) is the likely cause. At
// most one line a minute of each kind per process; no cookie contents.
#pragma once

#include <string>
#include <vector>

#include "web/cookie.h"
#include "web/settings.h"

namespace lantra {

// Site `instance` has no saved secret: its requests are refused.
void NoteSiteWithoutSecret(int instance);

enum class SignatureClue {
  kOtherSecret,     // no candidate verifies: another secret (or address)
  kNoAddress,       // signed without a client address (IgnoreBrowserIPAddress)
  kLoopbackAddress  // signed for a loopback address: issued behind a proxy
};

// Why a cookie refused with V44_COOKIE_MD5_FAILED was most likely signed
// otherwise, trying the other bindings with the site's secret; `parsed` as
// the check left it, `client_address` the one it was judged with.
SignatureClue ExplainFailedSignature(LANTRA_COOKIE* parsed, const char* client_address, const LANTRA_SETTINGS& s);

// The log text for a clue (no cookie contents).
std::string SignatureClueText(SignatureClue clue);

// Logs a failed signature on site `instance` with its clue when the cookie
// is plausible (stamped within a day of the time base, not ahead of it):
// once a minute at most.
void NoteFailedSignature(int instance, LANTRA_COOKIE* parsed, const char* client_address, const LANTRA_SETTINGS& s);

// Logs a cookie whose integrity check failed, naming the user it claims:
// at most kIntegrityEventsPerMinute a minute per process, since anyone can
// send such cookies (and choose the name) as fast as they like.
inline constexpr int kIntegrityEventsPerMinute = 10;
void NoteCookieIntegrity(const char* user);

}  // namespace lantra
