// The management pages' messages (1001-1022) and the questions they ask.
#pragma once

#include <string>

namespace lantra::snapin {

enum Message {
  kCannotCreateFile = 1001,
  kCannotOpenFile = 1002,
  kCannotReadFile = 1003,
  kCannotWriteFile = 1004,
  kAskKeepServing = 1005,
  kDomainMismatch = 1006,
  kPasswordsDiffer = 1007,
  kPasswordTooShort = 1008,
  kBadExpiration = 1009,
  kLookupFailed = 1010,
  kHostNameFailed = 1011,
  kAskUnverifiedDomain = 1012,
  kWrongPassword = 1013,
  kNoMemoryForHosts = 1014,
  kMetabaseError = 1015,
  kExportLater = 1016,
  kNoDomainSecret = 1017,
  kAskRedirect = 1018,
  kAskOverrideSecret = 1019,
  kBadUrl = 1021,
  kReservedCookieName = 1022,
};

// The text of a message; `number` fills its %d or %x.
std::string MessageText(int id, long number = 0);

// What the pages show and ask; the web page, the command line and tests
// each answer in their own way.
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual void Show(int id, const std::string& text) = 0;
  // Yes (or OK) is true.
  virtual bool Ask(int id, const std::string& text) = 0;
};

}  // namespace lantra::snapin
