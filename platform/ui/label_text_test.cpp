/*
 * Checks DesktopLabel against a table of inputs and expected outputs. The rows cover lowered later
 * words and the capitals that stay: words in capitals, listed names and phrases, and the first
 * word after '.' or ':'. They also cover kept '&' marks, a collapsed double blank, the trimmed
 * final colon, and the empty and colon-only inputs.
 */
#include <gtest/gtest.h>

#include "platform/ui/label_text.h"
#include "platform/ui/ui.h"

namespace qv::ui {
namespace {

TEST(DesktopLabel, SentenceCaseAndTheColon) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Enter User Name :", "Enter user name:"},
      {"Choose Token :", "Choose token:"},
      {"&PIN: ", "&PIN:"},
      {"Next Tokencode :", "Next tokencode:"},
      {"Vexa Quillon Authentication", "Vexa Quillon authentication"},
      {"Proxy Dazar Authentication", "Proxy Dazar authentication"},
      {"New PIN", "New PIN"},
      {"Enter PASSCODE", "Enter PASSCODE"},
      {"&Enable Screen Saver Security", "&Enable screen saver security"},
      {"Send &Domain And User Name", "Send &domain and user name"},
      {"Domain &Controller:", "Domain &controller:"},
      {"Use Vexa KEL/Server Authentication", "Use Vexa KEL/Server authentication"},
      {"Done. Next Step", "Done. Next step"},  // a new sentence keeps its capital
      {"Time: 10 Seconds", "Time: 10 seconds"},
      {"Local: Security features available.", "Local: Security features available."},
      {"Vexa Web Access  Authentication Feature Set", "Vexa Web Access authentication feature set"},
      {"A:", "A:"},
      {" :", ":"},
      {"", ""},
  };
  // The input is streamed with each failure so a failing row can be told apart from the others.
  for (const Case& c : cases) EXPECT_EQ(DesktopLabel(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::ui
