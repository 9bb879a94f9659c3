/*
 * Turns a message id from the management pages into its display text and, when that text holds a
 * %d or %x placeholder, writes the caller's number into it. The switch only picks a literal. The
 * substitution after it works on a copy, so the same function serves both plain texts and texts
 * that carry a number.
 */
#include "web/snapin/messages.h"

#include <cstdio>

namespace lantra::snapin {

std::string MessageText(int id, long number) {
  // Starting empty means an id with no case, such as 1020 or any value outside the enum, returns
  // an empty string, and the substitution below then finds nothing to replace.
  const char* text = "";
  switch (id) {
    case kCannotCreateFile: text = "Cannot create domain secret file."; break;
    case kCannotOpenFile: text = "Cannot open domain secret file."; break;
    case kCannotReadFile: text = "Cannot read from domain secret file."; break;
    case kCannotWriteFile: text = "Cannot write to domain secret file."; break;
    case kAskKeepServing:
      text = "If webgated or nginx is not disabled after Vexa KEL/Dazar fails to load, then all protected web resources "
             "may be visible to anyone.  Are you sure you want to do this?";
      break;
    case kDomainMismatch:
      text = "The domain name in the file does not match\nthe domain name configured for this computer.\nIf you are "
             "importing the domain secret from a\ndomain that will participate into a multiple domain\nauthentication "
             "group you can ignore this message.";
      break;
    case kPasswordsDiffer: text = "Password and confirmation do not match."; break;
    case kPasswordTooShort: text = "Enter a password to lock the file.\nPassword must be 6 or more characters."; break;
    case kBadExpiration: text = "Cookie expiration time must be between 1 minute and 1440 minutes (1 day)."; break;
    // This %d and the %x of kMetabaseError are the only placeholders in these texts, and `number`
    // fills them after the switch.
    case kLookupFailed: text = "Failed gethostbyname() call.\nError: %d."; break;
    case kHostNameFailed: text = "Failed gethostname() call.\nError: %d."; break;
    case kAskUnverifiedDomain:
      text = "Unable to verify the DNS domain name. If the domain name is incorrect, users will be unable to "
             "authenticate to the protected Web server. Continue anyway?";
      break;
    case kWrongPassword: text = "Invalid password. Could not unlock the\ndomain secret file. Please try again."; break;
    case kNoMemoryForHosts: text = "Not enough memory to save multiple domain URLs."; break;
    case kMetabaseError: text = "An error occured when accessing the Metabase.\nError: %x."; break;
    case kExportLater:
      text = "You must export the domain secret to allow additional\ncomputers to participate in the domain cookie "
             "operations.\nYou can export the domain secret at a later time.";
      break;
    case kNoDomainSecret:
      text = "You have not defined a domain secret for this computer.\nYou cannot use domain cookies until you import "
             "a\ndomain secret or generate a new one. Use\nthe \"Manage Domain Secret\" button to do this.";
      break;
    case kAskRedirect: text = "Some Web browsers do not support redirection or SSL.  Are you sure you want to do this?"; break;
    case kAskOverrideSecret:
      text = "This computer has a domain secret defined. Do you\nwant to override the existing domain secret?";
      break;
    case kBadUrl: text = "Invalid URL format. Do you want to correct the Domain Name?"; break;
    case kReservedCookieName:
      text = "Cookie name \"vexa-local\" is reserved for use with local cookies. Use a different name.";
      break;
    default: break;
  }
  // The text is copied so that the placeholder can be replaced without touching the string
  // literal.
  std::string out = text;
  size_t at = out.find("%d");
  // "%d" is looked for before "%x", and only the first placeholder found is replaced. Each text
  // here holds at most one.
  if (at == std::string::npos) at = out.find("%x");
  if (at != std::string::npos) {
    char num[32];
    // The character after '%' picks the format. Decimal prints the long as given. Hex keeps only
    // the low 32 bits, so -1 prints as "ffffffff" rather than a sign-extended value. The 32-byte
    // buffer holds any long in either form.
    std::snprintf(num, sizeof num, out[at + 1] == 'd' ? "%ld" : "%lx", out[at + 1] == 'd' ? number : number & 0xffffffffL);
    // Exactly the two placeholder characters are replaced. For example, kHostNameFailed with 10093
    // ends in "Error: 10093.".
    out.replace(at, 2, num);
  }
  return out;
}

}  // namespace lantra::snapin
