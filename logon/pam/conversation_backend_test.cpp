/*
 * Tests the conversation back end against Scripted, which answers prompts from a queue and records
 * every Say. An empty queue makes the next prompt fail, as a conversation whose other side went
 * away would. The tests cover dialogs, cancel and close results and message boxes. They also check
 * that relay escaping round-trips and refuses bad escapes.
 */
#include "logon/pam/conversation_backend.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "logon/pam/relay.h"

namespace qv::logon {
namespace {

using Style = Conversation::Style;

// Answers from a list; records what was said.
class Scripted final : public Conversation {
 public:
  explicit Scripted(std::deque<std::string> answers) : answers_(std::move(answers)) {}
  // Only prompts take an answer; info and error messages are recorded and always succeed.
  bool Say(Style style, const std::string& text, std::string* answer) override {
    said.push_back({style, text});
    if (style == Style::kPromptEchoOff || style == Style::kPromptEchoOn) {
      if (answers_.empty()) return false;  // the other side went away
      *answer = answers_.front();
      answers_.pop_front();
    }
    return true;
  }
  std::vector<std::pair<Style, std::string>> said;

 private:
  std::deque<std::string> answers_;
};

// A static text, a read-only user field that shows up in the info message, and a secret field
// limited to 16 bytes that is the only prompt.
ui::Dialog PasscodeDialog() {
  ui::Dialog d;
  d.caption = "Authentication";
  d.texts.push_back({0, "Enter your PASSCODE.", true, {}});
  ui::Field user;
  user.id = 1002;
  user.label = "User Name :";
  user.value = "alice";
  user.readOnly = true;
  ui::Field code;
  code.id = 1003;
  code.label = "Enter &PASSCODE.";
  code.secret = true;
  code.maxLength = 16;
  d.fields = {user, code};
  d.buttons = {{ui::kIdOk, "OK"}, {ui::kIdCancel, "Cancel"}};
  return d;
}

TEST(ConversationBackend, DialogAsksEachFieldWithoutEchoForSecrets) {
  Scripted c({"12345678"});
  ConversationBackend backend(c);
  ui::Dialog d = PasscodeDialog();
  EXPECT_EQ(backend.Dialog(d, nullptr), ui::kIdOk);
  EXPECT_EQ(d.fields[1].value, "12345678");
  ASSERT_EQ(c.said.size(), 2u);
  EXPECT_EQ(c.said[0].first, Style::kInfo);
  EXPECT_EQ(c.said[0].second, "Enter your PASSCODE.\nUser Name : alice");
  EXPECT_EQ(c.said[1].first, Style::kPromptEchoOff);
  // The '&' and trailing dot of "Enter &PASSCODE." are gone and ": " added by PromptText.
  EXPECT_EQ(c.said[1].second, "Enter PASSCODE: ");
}

TEST(ConversationBackend, EmptyFirstAnswerCancelsAndAFailedConversationCloses) {
  {
    // An empty answer to the only question cancels.
    Scripted c({""});
    ConversationBackend backend(c);
    ui::Dialog d = PasscodeDialog();
    EXPECT_EQ(backend.Dialog(d, nullptr), ui::kIdCancel);
  }
  {
    // No answers at all: the first prompt fails and the dialog is closed.
    Scripted c({});
    ConversationBackend backend(c);
    ui::Dialog d = PasscodeDialog();
    EXPECT_EQ(backend.Dialog(d, nullptr), ui::kIdClosed);
  }
  {
    // The copied secret field adds a third question; its empty answer is kept because the first
    // question was answered.
    Scripted c({"1234", ""});
    ConversationBackend backend(c);
    ui::Dialog d = PasscodeDialog();
    d.fields.push_back(d.fields[1]);  // a later question may be left empty
    EXPECT_EQ(backend.Dialog(d, nullptr), ui::kIdOk);
    EXPECT_EQ(d.fields[2].value, "");
  }
}

struct BoxCase {
  uint32_t style;
  const char* answer;  // nullptr: no question asked
  int expected;
  Style said;
};

TEST(ConversationBackend, MessageBoxesBecomeMessagesOrQuestions) {
  // Each case expects exactly one Say: a message for one-button styles, otherwise one question;
  // "?" matches no button and falls to the default OK.
  const BoxCase cases[] = {
      {ui::kMbOk | ui::kMbIconStop, nullptr, ui::kIdOk, Style::kError},
      {ui::kMbOk | ui::kMbIconExclamation, nullptr, ui::kIdOk, Style::kInfo},
      {ui::kMbYesNo, "y", ui::kIdYes, Style::kPromptEchoOn},
      {ui::kMbYesNo, "no", ui::kIdNo, Style::kPromptEchoOn},
      {ui::kMbYesNo | ui::kMbDefButton2, "", ui::kIdNo, Style::kPromptEchoOn},
      {ui::kMbOkCancel, "c", ui::kIdCancel, Style::kPromptEchoOn},
      {ui::kMbOkCancel, "?", ui::kIdOk, Style::kPromptEchoOn},
  };
  for (const BoxCase& bc : cases) {
    // With no answer queued, a question would fail and yield kIdClosed, so those cases also prove
    // no question was asked.
    Scripted c(bc.answer != nullptr ? std::deque<std::string>{bc.answer}
                                    : std::deque<std::string>{});
    ConversationBackend backend(c);
    EXPECT_EQ(backend.MessageBox("Caption", "Text", bc.style, 0), bc.expected) << bc.style;
    ASSERT_EQ(c.said.size(), 1u);
    EXPECT_EQ(c.said[0].first, bc.said);
  }
}

TEST(Relay, LinesRoundTripAndBadEscapesAreRefused) {
  // Each text must come back unchanged and escape to a single line without a line break.
  for (const std::string text : {"", "plain", "two\nlines", "back\\slash\\n"}) {
    std::string back;
    ASSERT_TRUE(UnescapeLine(EscapeLine(text), &back));
    EXPECT_EQ(back, text);
    EXPECT_EQ(EscapeLine(text).find('\n'), std::string::npos);
  }
  std::string out;
  // A lone trailing backslash and an unknown escape are both refused.
  EXPECT_FALSE(UnescapeLine("ends with \\", &out));
  EXPECT_FALSE(UnescapeLine("bad \\t escape", &out));
}

}  // namespace
}  // namespace qv::logon
