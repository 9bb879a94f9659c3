// Dialog 102 (new PIN, with the choice of the server's PIN) and dialog 104
// (the server's PIN shown for a few seconds).
#include <algorithm>

#include "platform/ui/ui.h"
#include "prompt/block_text.h"
#include "prompt/dialog_model.h"
#include "prompt/dialogs.h"
#include "prompt/messages.h"

namespace qv::prompt {
namespace {

// Holds the two texts derived from the block's PIN rules: the instruction shown in the dialog and
// the message shown when a created PIN has the wrong length.
struct PinRules {
  std::string instruction;
  std::string error;
};

// Picks the exact form when min equals max and the range form otherwise, and the character or
// digit wording by bAlphanumeric. For example, min 4 and max 8 with bAlphanumeric 0 gives the
// range-digit texts formatted with 4 and 8, while min 6 and max 6 gives the exact-digit texts.
PinRules RulesOf(const PROMPT_DATA& block) {
  const int min = block.bMinPinLen;
  const int max = block.bMaxPinLen;
  const bool letters = block.bAlphanumeric != 0;
  if (min == max) {
    return {FormatMessageInts(letters ? kMsgNewPinExactChars : kMsgNewPinExactDigits, min, max),
            FormatMessageInts(letters ? kMsgPinExactChars : kMsgPinExactDigits, min, max)};
  }
  return {FormatMessageInts(letters ? kMsgNewPinRangeChars : kMsgNewPinRangeDigits, min, max),
          FormatMessageInts(letters ? kMsgPinRangeChars : kMsgPinRangeDigits, min, max)};
}

// Hooks given to RunDialog so that switching the radio group re-runs Apply while the dialog is
// open.
class PinLayout final : public ui::DialogHooks {
 public:
  void OnChoiceChanged(ui::Dialog& dialog, int choiceId) override {
    if (choiceId == kIdServerPin) Apply(dialog);
  }

  // The PIN entries and the instruction are usable only while the user
  // creates the PIN.
  static void Apply(ui::Dialog& dialog) {
    // The radio group carries the same id as its server item. With nothing selected, SelectedValue
    // yields 0, which is not kIdCreatePin, so both entries end up disabled.
    bool create = SelectedValue(*FindById(dialog.choices, kIdServerPin), 0) == kIdCreatePin;
    FindById(dialog.fields, kIdPin)->enabled = create;
    FindById(dialog.fields, kIdConfirm)->enabled = create;
  }
};

// 1 when the display ended as OK (also by its own time-out), else 2 or 3.
int ShowSystemPin(const PROMPT_DATA& block) {
  const std::string pin = ReadText(block.szSystemPin);
  ui::Dialog d;
  d.templateId = 104;
  d.caption = "New PIN";
  d.topmost = (block.bFlags & PROMPT_FLAG_TOPMOST) != 0;
  // The fourth member holds the same message with the PIN replaced by asterisks.
  d.texts.push_back({kIdSystemPinText, FormatMessageText(kMsgNewPinShow, pin), true,
                     FormatMessageText(kMsgNewPinShow, "********")});
  d.texts.push_back(
      {0, "Memorize your PIN. Do not write it down or reveal it to anyone.", true, ""});
  d.buttons = {{ui::kIdOk, "OK"}};
  d.timeoutSeconds = kSystemPinDisplay;
  int answer = ui::RunDialog(d, nullptr);
  // Wipes the PIN copied into the dialog text once the display is over; index 0 is the PIN text,
  // pushed first.
  WipeString(d.texts[0].text);
  // A display left to run out its kSystemPinDisplay seconds counts as seen.
  if (answer == ui::kIdTimedOut) return PROMPT_RESULT_OK;
  return DialogResult(answer);
}

}  // namespace

int NewPinDialog(PROMPT_DATA& block) {
  // Checked after every dialog and message box: once the scope reports Closed, the loop stops with
  // a cancel result instead of reading the answer.
  ui::DialogScope scope;
  const PinRules rules = RulesOf(block);
  // The entries hold no more than the block's PIN field.
  const std::size_t maxLength =
      static_cast<std::size_t>(std::clamp<int>(block.bMaxPinLen, 0, sizeof block.szNewPin - 1));

  ui::Dialog d = PromptDialog(block, 102, "New PIN", kNewPinTimeout);
  // Kept so that each message box raised from the loop uses the same time-out as the dialog.
  const uint32_t timeout = d.timeoutSeconds;
  d.texts.push_back({0, "A new PIN is required.", true, ""});
  d.texts.push_back({kIdPinInstruction, rules.instruction, true, ""});

  ui::Choice mode;
  mode.id = kIdServerPin;
  mode.radio = true;
  // With bPinSelectable 0 only the server item is enabled, with 2 only the create item, and with 1
  // both are. The lines below preselect the matching item; any other value leaves both items
  // enabled and none selected.
  mode.items.push_back(
      {"Vexa &KEL/Server Will Generate PIN", kIdServerPin, block.bPinSelectable != 2});
  mode.items.push_back({"&I Will Create PIN", kIdCreatePin, block.bPinSelectable != 0});
  if (block.bPinSelectable == 0 || block.bPinSelectable == 1) SelectValue(mode, kIdServerPin);
  if (block.bPinSelectable == 2) SelectValue(mode, kIdCreatePin);
  d.choices.push_back(mode);

  for (int id : {kIdPin, kIdConfirm}) {
    ui::Field f;
    f.id = id;
    f.label = id == kIdPin ? "&PIN: " : "&Confirm: ";
    f.secret = true;
    f.maxLength = maxLength;
    f.numericOnly = block.bAlphanumeric == 0;
    d.fields.push_back(f);
  }
  d.buttons = {{ui::kIdOk, "OK"}, {ui::kIdCancel, "Cancel"}};
  d.focus = kIdPin;
  PinLayout layout;
  // Sets the entries' initial enabled state before the first run, because the hook only fires on a
  // change.
  PinLayout::Apply(d);

  auto clearEntries = [&d] {
    WipeString(FindById(d.fields, kIdPin)->value);
    WipeString(FindById(d.fields, kIdConfirm)->value);
  };

  // Each rejected choice or error runs the same dialog again. Field values and the radio selection
  // persist in d between runs, apart from entries cleared on error.
  for (;;) {
    int answer = ui::RunDialog(d, &layout);
    if (scope.Closed()) answer = ui::kIdClosed;
    if (answer != ui::kIdOk) {
      clearEntries();
      return DialogResult(answer);
    }
    const int choice = SelectedValue(*FindById(d.choices, kIdServerPin), 0);
    if (choice == kIdServerPin) {
      // The Yes/No box defaults to No (button 2).
      int sure = PromptMessage(block, MessageText(kMsgSystemPinConfirm),
                               ui::kMbYesNo | ui::kMbIconQuestion | ui::kMbDefButton2, timeout);
      if (scope.Closed()) return PROMPT_RESULT_CANCEL;
      if (sure == ui::kIdTimedOut) return PROMPT_RESULT_TIMEOUT;
      // Any answer but Yes returns the user to the dialog, leaving both the selection and the
      // entries as they were.
      if (sure != ui::kIdYes) continue;
      int shown = ShowSystemPin(block);
      if (scope.Closed()) return PROMPT_RESULT_CANCEL;
      if (shown != PROMPT_RESULT_OK) continue;
      WriteText(block.szNewPin, ReadText(block.szSystemPin));
      return PROMPT_RESULT_OK;
    }
    if (choice == kIdCreatePin) {
      std::string& pin = FindById(d.fields, kIdPin)->value;
      const std::string& confirm = FindById(d.fields, kIdConfirm)->value;
      const int length = static_cast<int>(pin.size());
      std::string error;
      // Mismatch is tested before length, so "12" against "123" reports the mismatch, not the
      // length.
      if (pin != confirm) {
        error = MessageText(kMsgPinMismatch);
      } else if (length < block.bMinPinLen || length > block.bMaxPinLen) {
        error = rules.error;
      }
      if (!error.empty()) {
        // Both entries are emptied and focus is moved back to the PIN entry before the error box
        // is shown.
        clearEntries();
        d.focus = kIdPin;
        int box = PromptMessage(block, error, ui::kMbOk | ui::kMbIconStop, timeout);
        if (scope.Closed()) return PROMPT_RESULT_CANCEL;
        if (box == ui::kIdTimedOut) return PROMPT_RESULT_TIMEOUT;
        continue;
      }
      WriteText(block.szNewPin, pin);
      clearEntries();
      return PROMPT_RESULT_OK;
    }
    // Reached only when no item is selected, as with a bPinSelectable outside 0 to 2; szNewPin is
    // not written.
    return PROMPT_RESULT_OK;  // neither choice: the PIN is left as it was
  }
}

}  // namespace qv::prompt
