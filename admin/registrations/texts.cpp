// The administration texts: component statuses and messages, by number.
#include "admin/registrations/registrations.h"

namespace qv::admin {
namespace {

// Pairs a message number with its text. Some texts are printf-style formats: each of 268 to 271
// takes one string, and 280 and 281 take four.
struct Text {
  uint32_t number;
  const char* text;
};

// Numbers must be unique, since the linear search returns the first match and a later duplicate
// would never be seen. The numbers are not contiguous, so a gap such as 262 or 1016 has no text.
// Texts lay out their own line breaks with embedded newlines.
constexpr Text kTexts[] = {
    {256, "A Server certificate is currently installed.\nImporting a new Server certificate will "
          "overwrite it.\n\nDo you want to continue?"},
    {257, "Cannot read Server certificate from file."},
    {258, "Cannot store Server certificate internally."},
    {259, "Deleting the Server certificate will disable Network security.\n\nDo you want to continue?"},
    {260, "Cannot delete Server Certificate."},
    {261, "Cannot read Server private key from file."},
    {263, "Key file does not contain a valid private key."},
    {264, "Certificate file does not contain a valid X.509 certificate."},
    {265, "Certificate file does not contain the correct hostname."},
    {267, "The certficate you are importing was not \nissued by the currently installed root "
          "certificate.  \nThis could cause a misconfiguration.\nDo you want to continue?"},
    {268, "Failed to set the service startup type.\n%s"},
    {269, "Failed to start the service.\n%s"},
    {270, "Failed to stop the service.\n%s"},
    {271, "Failed to restart the service.\n%s"},
    {280, "Cannot remove the Vexa KEL/Dazar software.\nVexa KEL/Dazar Local access authentication\n"
          "(LOGONGATE) is not at the top of the logon-module chain.\n\nTo proceed with the uninstall, click OK. "
          "Be\naware that the third-party logon module will\nbe disabled, requiring you to restore it.\n\n"
          "To abort the uninstall, click Cancel. Disable all\nother active third-party logon modules and "
          "try\nagain to uninstall.\n\nThird-party logon module information\nProduct: %s\nCompany: %s\nFile: "
          "%s\nDescription: %s"},
    {281, "Cannot unload Local access authentication (LOGONGATE).\nLOGONGATE is not at the top of the "
          "logon-module chain.\nUsers will not be challenged for PASSCODE\nbut LOGONGATE will remain loaded until "
          "the current\nthird-party logon module is uninstalled or disabled.\n\nThird-party logon module "
          "information\nProduct: %s\nCompany: %s\nFile: %s\nDescription: %s"},
    {1000, "Local: Dazar software not installed."},
    {1001, "Remote: dialhost not installed."},
    {1002, "Remote: Dazar software not installed."},
    {1003, "Web: webgated or the nginx module not installed."},
    {1004, "Web: Dazar software not installed."},
    {1005, "Local: Security features available."},
    {1006, "Remote: Security features available."},
    {1007, "Web: Security features available."},
    {1008, "Local: Cannot find AUTHCONF.REC."},
    {1009, "Remote: Cannot find AUTHCONF.REC."},
    {1010, "Web: Cannot find AUTHCONF.REC."},
    {1011, "Network: Dazar software not installed."},
    {1012, "Network: Security features available."},
    {1013, "Network: Authentication Filter software not installed."},
    {1014, "Network: Initialization of Credential Manager failed."},
    {1015, "Network: Cannot find AUTHCONF.REC."},
    {1017, "Network: Credential Manager failed to load root certificate."},
};

}  // namespace

// Scans the whole table in order and returns the text of the first entry carrying the number. Any
// number not present, for example 262, gives nullptr, so a caller must check before printing or
// formatting the result.
const char* AdminText(uint32_t number) {
  for (const Text& t : kTexts)
    if (t.number == number) return t.text;
  return nullptr;
}

}  // namespace qv::admin
