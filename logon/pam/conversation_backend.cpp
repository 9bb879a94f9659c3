/*
 * Turns the ui back end's message boxes, dialogs and status lines into Conversation::Say calls. A
 * box with one button becomes a single error or info message. A box with several buttons becomes
 * one echoed question, and the first letter of the answer picks the button. A dialog first asks a
 * number for each choice offering two or more enabled items, then sends its visible texts and
 * read-only fields as one info message, then prompts each editable field in order. A failed Say
 * ends any of these with ui::kIdClosed, and an empty answer to the dialog's first question returns
 * ui::kIdCancel.
 */
#include "logon/pam/conversation_backend.h"

#include <cstdlib>
#include <vector>

namespace qv::logon {
namespace {

using Style = Conversation::Style;

std::string Plain(const std::string& text) { return ui::PlainLabel(text); }

// "Label:" or "Label." as a prompt: "Label: ".
std::string PromptText(const std::string& label) {
  // Trailing spaces and dots are cut and a colon added once, e.g. "Enter PASSCODE." gives "Enter
  // PASSCODE: ", while "User Name :" keeps its colon and gets a space.
  std::string p = Plain(label);
  while (!p.empty() && (p.back() == ' ' || p.back() == '.')) p.pop_back();
  // A label made only of spaces and dots would otherwise leave nothing to show.
  if (p.empty()) p = "Answer";
  if (p.back() != ':') p += ':';
  return p + ' ';
}

// Zeroes through a volatile pointer so the stores to the possibly secret bytes are not dropped as
// dead before clear().
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Within each button set that Buttons returns, the words begin with different letters, which
// MessageBox relies on when it matches an answer's first letter.
const char* ButtonWord(int id) {
  switch (id) {
    case ui::kIdOk:
      return "ok";
    case ui::kIdCancel:
      return "cancel";
    case ui::kIdYes:
      return "yes";
    case ui::kIdNo:
      return "no";
    case ui::kIdRetry:
      return "retry";
    case ui::kIdAbort:
      return "abort";
    case ui::kIdIgnore:
      return "ignore";
    default:
      return "ok";
  }
}

// Any button bits not listed, kMbOk included, give the single OK button.
std::vector<int> Buttons(uint32_t style) {
  switch (style & ui::kMbButtonsMask) {
    case ui::kMbOkCancel:
      return {ui::kIdOk, ui::kIdCancel};
    case ui::kMbAbortRetryIgnore:
      return {ui::kIdAbort, ui::kIdRetry, ui::kIdIgnore};
    case ui::kMbYesNoCancel:
      return {ui::kIdYes, ui::kIdNo, ui::kIdCancel};
    case ui::kMbYesNo:
      return {ui::kIdYes, ui::kIdNo};
    case ui::kMbRetryCancel:
      return {ui::kIdRetry, ui::kIdCancel};
    default:
      return {ui::kIdOk};
  }
}

}  // namespace

int ConversationBackend::MessageBox(const std::string& caption, const std::string& text,
                                    uint32_t style, uint32_t) {
  std::vector<int> buttons = Buttons(style);
  if (buttons.size() == 1) {
    // Only the stop icon makes the message an error; the box returns kIdOk without an answer.
    bool error = (style & ui::kMbIconMask) == ui::kMbIconStop;
    if (!conversation_.Say(error ? Style::kError : Style::kInfo, text, nullptr)) {
      return ui::kIdClosed;
    }
    return ui::kIdOk;
  }
  // kMbDefButton2 is valid for every set here, since each has at least two buttons; kMbDefButton3
  // applies only to three-button sets and otherwise leaves the first button.
  size_t fallback = 0;
  uint32_t def = style & ui::kMbDefButtonMask;
  if (def == ui::kMbDefButton2) fallback = 1;
  if (def == ui::kMbDefButton3 && buttons.size() > 2) fallback = 2;
  // Example: caption "Caption", text "Text" and kMbYesNo with kMbDefButton2 give "Caption: Text
  // (yes/no, default no) ".
  std::string question = caption.empty() ? text : caption + ": " + text;
  question += " (";
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (i != 0) question += '/';
    question += ButtonWord(buttons[i]);
  }
  question += std::string(", default ") + ButtonWord(buttons[fallback]) + ") ";
  std::string answer;
  if (!conversation_.Say(Style::kPromptEchoOn, question, &answer)) return ui::kIdClosed;
  for (int b : buttons) {
    std::string word = ButtonWord(b);
    // Only the lowercased first character counts, so "n" and "no" both give kIdNo; an empty or
    // unmatched answer falls to the default button.
    if (!answer.empty() && std::tolower(static_cast<unsigned char>(answer[0])) == word[0]) {
      return b;
    }
  }
  return buttons[fallback];
}

int ConversationBackend::Dialog(ui::Dialog& dialog, ui::DialogHooks* hooks) {
  // Stays true until some question has been answered; an empty answer while it is true cancels the
  // whole dialog.
  bool first = true;
  for (ui::Choice& choice : dialog.choices) {
    if (!choice.visible || !choice.enabled) continue;
    std::vector<size_t> usable;
    for (size_t i = 0; i < choice.items.size(); ++i) {
      if (choice.items[i].enabled) usable.push_back(i);
    }
    // A choice with fewer than two enabled items is not asked and keeps its selection, though the
    // hook still runs for it.
    if (usable.size() >= 2) {
      std::string list = Plain(choice.label);
      for (size_t i = 0; i < choice.items.size(); ++i) {
        if (choice.items[i].enabled) {
          // Numbers are positions in the full item list, so disabled items leave gaps: items A,
          // disabled B and C show as 1) and 3).
          list += "\n  " + std::to_string(i + 1) + ") " + Plain(choice.items[i].text);
        }
      }
      if (!conversation_.Say(Style::kInfo, list, nullptr)) return ui::kIdClosed;
      std::string answer;
      if (!conversation_.Say(Style::kPromptEchoOn, "Choice: ", &answer)) return ui::kIdClosed;
      if (answer.empty() && first) return ui::kIdCancel;
      // atoi yields 0 for text that is not a number; out-of-range numbers and disabled items leave
      // the selection unchanged without asking again.
      size_t index = static_cast<size_t>(std::atoi(answer.c_str()));
      if (index >= 1 && index <= choice.items.size() && choice.items[index - 1].enabled) {
        choice.selected = static_cast<int>(index - 1);
      }
      first = false;
    }
    if (hooks != nullptr) hooks->OnChoiceChanged(dialog, choice.id);
  }
  // Read-only field values are appended as they are, without PlainLabel, e.g. "Enter your
  // PASSCODE.\nUser Name : alice".
  std::string info;
  for (const ui::StaticText& t : dialog.texts) {
    if (!t.visible || t.text.empty()) continue;
    if (!info.empty()) info += '\n';
    info += Plain(t.text);
  }
  for (const ui::Field& f : dialog.fields) {
    if (f.visible && f.readOnly && !f.value.empty()) {
      if (!info.empty()) info += '\n';
      info += Plain(f.label) + " " + f.value;
    }
  }
  if (!info.empty() && !conversation_.Say(Style::kInfo, info, nullptr)) return ui::kIdClosed;
  for (ui::Field& f : dialog.fields) {
    if (!f.visible || f.readOnly || !f.enabled) continue;
    std::string answer;
    Style style = f.secret ? Style::kPromptEchoOff : Style::kPromptEchoOn;
    if (!conversation_.Say(style, PromptText(f.label), &answer)) return ui::kIdClosed;
    // After an earlier answer, an empty answer is accepted and stored as an empty value.
    if (answer.empty() && first) return ui::kIdCancel;
    first = false;
    // A maxLength of 0 means no limit.
    if (f.maxLength != 0 && answer.size() > f.maxLength) answer.resize(f.maxLength);
    // The old value is zeroed before replacement and the local answer after copying, so the text
    // is left only in the field.
    Wipe(f.value);
    f.value = answer;
    Wipe(answer);
  }
  return ui::kIdOk;
}

// The caption is dropped, and a failed Say is ignored.
void ConversationBackend::Status(const std::string&, const std::string& text) {
  conversation_.Say(Style::kInfo, text, nullptr);
}

}  // namespace qv::logon
