// Page templates, images and numbered messages, found by the browser's
// language list in the instance's and the global template directories
// (<dir>/nls/<language>/<file>, then <dir>/<file>), read once and kept until
// TermTemplates. Every value put into a page is HTML-escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "web/formatter.h"
#include "web/settings.h"

namespace lantra {

enum TemplateIndex {
  kPasscode = 0, kNextPrn, kNewPin, kNewPin1, kNewPin2, kShowSys, kError, kFltError, kGrpDeny, kPasscdRo,
  kMultiDom, kRedirect, kSslRedir, kForbidden, kNotFound, kOkImage, kDeniedImage, kTemplateCount
};
inline constexpr int kMessageCount = 23;
// Message 22: the sign-out confirmation.
inline constexpr int kSignedOutMessage = 22;

extern const char* const kTemplateFiles[kTemplateCount];
extern const char kResource104[];
extern const char kResource105[];
extern const char kResource110[];
extern const char kNoMessageText[];

// Starts the cache with the global directory; false when out of memory.
bool InitTemplates(const std::string& global_dir);
void TermTemplates();

// What a prompt page's message is (value 12, "%12$s" in a template, a
// class name): a fault, a note such as the PIN rule before any mistake, or
// news of a success.
inline constexpr char kMessageError[] = "error";
inline constexpr char kMessageNote[] = "note";
inline constexpr char kMessageDone[] = "done";

// Prompt pages (passcode, next tokencode, new PIN pages, read-only passcode).
std::string GenHTML(int index, const char* languages, const char* message, const char* url, const char* user,
                    const char* return_url, int max_pin, int min_pin, int alphanumeric, const char* system_pin,
                    const LANTRA_SETTINGS& s, const char* message_kind = kMessageError);
// Other pages with their own values (see the table of templates).
std::string GenHTMLText(int index, const char* languages, const std::vector<TemplateValue>& values,
                        const LANTRA_SETTINGS& s);
std::string GenHTMLError(const char* languages, const char* message, const LANTRA_SETTINGS& s);
std::string GenHTMLShowSys(const char* languages, const char* system_pin, const char* return_url,
                           const LANTRA_SETTINGS& s);
// Cached image bytes (valid until TermTemplates), or nullptr.
const uint8_t* GenHTMLImage(int index, const char* languages, size_t* length, const LANTRA_SETTINGS& s);
// Message `number` (0-21) filled with `values` (not escaped: it is a value
// of a page, escaped there).
std::string GenHTMLMessage(int number, const char* languages, const std::vector<TemplateValue>& values,
                           const LANTRA_SETTINGS& s);

// Counts of files read from disk since InitTemplates (tests).
size_t TemplateDiskReads();

}  // namespace lantra
