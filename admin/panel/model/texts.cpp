/*
 * Maps message numbers to the panel's texts and fills in their %d and %s markers. PanelText
 * searches the local table first and passes any positive number it lacks to the registrations'
 * AdminText. Format starts from that text and substitutes string arguments in order, so callers
 * never hand printf a format string of their own.
 */
#include "admin/panel/model/texts.h"

#include "admin/registrations/registrations.h"

namespace qv::panel {
namespace {

// One table entry: a message number and its text, held as a static string literal.
struct Text {
  int number;
  const char* text;
};

// Prefix shared by the not-installed messages. Adjacent literals join at compile time, so entry
// 202 reads as the prefix followed by its own sentence. The macro is undefined right after the
// table.
#define NOT_INSTALLED "Vexa KEL/Dazar is not properly installed.\n\n"

// Unsorted and searched linearly, so if a number appeared twice the first entry would win.
// kRangeText is the header's constant, so callers naming it reach the last entry.
constexpr Text kTexts[] = {
    {57344, "Vexa KEL/Dazar for Linux"},
    {57347, "Vexa KEL/Dazar"},
    {1016, "No Server certificate installed."},
    {1018, "Configures security options"},
    {1019, "Vexa KEL/Dazar v %s for Linux"},
    {116, "Your Vexa KEL/Dazar settings have changed.\n\nYou need to restart the computer in order for the "
          "changes to take effect."},
    {201, "You must be an Administrator to set Vexa KEL/Dazar options."},
    {202, NOT_INSTALLED "Cannot enable Remote security."},
    {204, NOT_INSTALLED "Cannot enable Local security."},
    {205, NOT_INSTALLED "Cannot enable Screen Locker security."},
    {206, NOT_INSTALLED "Cannot enable Reserve Password security."},
    {208, NOT_INSTALLED " Cannot enable dialhost time out."},
    {209, "Discard all changes made in the Local security?"},
    {210, "Discard all changes made in the Remote security?"},
    {212, "Could not find passprobe!"},
    {213, "Reserve Password and confirmation do not match."},
    {214, "Reserve Password must be %d to %d characters\nand contain at least one letter and one digit."},
    {216, "Could not restart system."},
    {220, "Selecting the \"Challenge All Users\" option for Local logins\ncan result in all users being "
          "locked out. Make sure\nthat the \"Reserve Password\" is set and that at least\none administrator "
          "can authenticate with Vexa Quillon.\nAre you sure you want to set this option now?"},
    {221, NOT_INSTALLED "Cannot enable Event Log Control."},
    {222, NOT_INSTALLED "Cannot enable  trace message level."},
    {223, NOT_INSTALLED "Cannot enable trace message destination."},
    {224, NOT_INSTALLED "Cannot enable IP Address override."},
    {225, "Do you really want to delete the node secret?"},
    {237, NOT_INSTALLED "Cannot enable dialhost Logon Greeting."},
    {238, NOT_INSTALLED "Cannot set dialhost Logon Greeting text."},
    {239, "You must restart dialhost (the dial-in host)\nfor the changes to take effect. Do you want\nto "
          "restart the service now?"},
    {240, "If you do not define the text for the Logon Greeting,\nyou must disable the Logon Greeting "
          "function."},
    {241, NOT_INSTALLED "Cannot disable username resolution for Event Log messages."},
    {242, NOT_INSTALLED "Cannot disable domain prompt."},
    {243, NOT_INSTALLED "Cannot set Default Domain name."},
    {244, "Prompting users with an \"Invalid Username\"\nresponse can be a security risk and may let\nan "
          "attacker guess the usernames at your site.\nAre you sure you want to enable this option?"},
    {245, NOT_INSTALLED "Cannot set Validate Username option."},
    {246, "The Vexa KEL/Server configuration file AUTHCONF.REC\ncannot be located. Some authentication "
          "options\nare unavailable. Consult the online\ndocumentation for instructions."},
    {247, "GTK initialization failed.  Make sure that the GTK libraries are the correct version."},
    {248, "Unable to open the web door's administration page."},
    {250, "Session Certificate lifetime must be between %d and %d hours."},
    {251, NOT_INSTALLED "Cannot enable Network Security."},
    {253, NOT_INSTALLED "Cannot store Session Certificate lifetime."},
    {254, NOT_INSTALLED "Cannot enable \"Send domain and user name\" feature."},
    {255, "Discard all changes made in the Network security?"},
    {262, NOT_INSTALLED "Cannot enable Proxy authentication mode."},
    {266, "Credential Management initialization failed.\n%s"},
    {272, NOT_INSTALLED "Cannot set value of authentication mode."},
    {273, "WARNING! Setting Network authentication in a test mode\nallows all users to gain network access. "
          "Make sure you\nchange the setting back to Normal authentication mode\nwhen you have completed "
          "testing."},
    {274, "Cannot store Challenge mode internally."},
    {275, "Cannot store Challenge group internally."},
    {276, "Cannot get workstation information.\nThe name service (sssd or winbind) may not be running."},
    {277, "You must select a user group in the Challenge box."},
    {278, "WARNING! Unable to locate authconf.rec file!\n\nConfiguration record file must exist in the "
          "/etc/tavrik directory\n for \"Use Vexa KEL/Server Authentication directly\" to work "
          "properly."},
    {279, "WARNING! You must be a member of a domain for\n\"Use Vexa KEL/Server Authentication via proxy\" "
          "to work properly."},
    {kRangeText, "Please enter an integer between %d and %d."},
};

#undef NOT_INSTALLED

}  // namespace

// Local entries take precedence over AdminText for the same number. Zero and negative numbers
// never reach AdminText, whose parameter is unsigned, and give nullptr when they are not in the
// table.
const char* PanelText(int number) {
  for (const Text& t : kTexts)
    if (t.number == number) return t.text;
  return number > 0 ? qv::admin::AdminText(static_cast<uint32_t>(number)) : nullptr;
}

// Walks the text once, copying characters and putting each argument in place of a %d or %s as is,
// with no check that it is numeric. Example: 250 with {"1", "720"} gives "Session Certificate
// lifetime must be between 1 and 720 hours."; with only {"1"} the second marker vanishes, giving
// "...between 1 and  hours.".
std::string Format(int number, const std::vector<std::string>& args) {
  const char* format = PanelText(number);
  // An unknown number gives callers an empty string rather than a null pointer.
  if (format == nullptr) return "";
  std::string out;
  size_t next = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    // p[1] is at worst the terminating '\0', so a lone % at the end falls through to the last
    // branch and is copied unchanged.
    if (p[0] == '%' && (p[1] == 'd' || p[1] == 's')) {
      if (next < args.size()) out += args[next];
      // Counted even after args runs out, so every later marker is dropped too and no argument is
      // reused.
      ++next;
      // Skips the marker letter; the loop's own ++p then moves past it.
      ++p;
    } else if (p[0] == '%' && p[1] == '%') {
      out += '%';
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

}  // namespace qv::panel
