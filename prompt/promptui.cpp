// The exported operations and the software-token steps around the dialogs.
#include "promptui.h"

#include <chrono>
#include <string>
#include <vector>

#include "platform/ui/ui.h"
#include "prompt/agent_forward.h"
#include "prompt/block_text.h"
#include "prompt/dialogs.h"
#include "prompt/messages.h"
#include "prompt/passcode_math.h"
#include "prompt/token_list.h"
#include "prompt/tokenpad_binding.h"

// C linkage and default visibility keep these entry points exported under their plain names even
// when the rest of the library is built with hidden symbols.
#define PROMPTUI_EXPORT extern "C" __attribute__((visibility("default")))

namespace qv::prompt {
namespace {

// Token errors that mean a wrong password.
constexpr unsigned kWrongPassword = 21;
constexpr unsigned kWrongPasswordOther = 216;
// Number of password attempts, counting only wrong-password errors, before selection is given up.
constexpr int kPasswordTries = 3;

// PROMPTUI_Init leaves hTokenService at 0 whenever no service was opened, so both conditions are
// needed before any tokenpad call.
bool ServiceOpen(const PROMPT_DATA& block) {
  return CurrentTokenpad().Bound() && block.hTokenService != 0;
}

void ShowTokenError(const PROMPT_DATA& block, int message) {
  (void)PromptMessage(block,
                      FormatMessageInts(message, static_cast<int>(TokenError(block.hTokenService))),
                      ui::kMbOk | ui::kMbIconStop, kPasscodeTimeout);
}

// Two-call sizing: the first enumToken passes no buffer and reports the size in cbTokenList. Only
// when that call returns 0 is a buffer of that size allocated and filled by a second call, which
// must return nonzero. An empty or oversized size, or a failed second call, leaves zero tokens.
void ListTokens(PROMPT_DATA& block) {
  const TokenpadBinding& tp = CurrentTokenpad();
  FreeTokenList(block);
  block.cbTokenList = 0;
  std::vector<uint8_t> list;
  if (tp.enumToken(block.hTokenService, &block.dwTokenCount, &block.dwDefaultToken, nullptr,
                   &block.cbTokenList) == 0) {
    if (block.cbTokenList == 0 || block.cbTokenList > kMaxTokenListBytes) {
      block.dwTokenCount = 0;
      block.cbTokenList = 0;
      return;
    }
    list.assign(block.cbTokenList, 0);
    if (tp.enumToken(block.hTokenService, &block.dwTokenCount, &block.dwDefaultToken, list.data(),
                     &block.cbTokenList) == 0) {
      block.dwTokenCount = 0;
      block.cbTokenList = 0;
      return;
    }
    // The library may report a smaller size the second time, never a larger.
    if (block.cbTokenList > list.size()) block.cbTokenList = static_cast<uint32_t>(list.size());
  }
  StoreTokenList(block, std::move(list));
  block.dwTokenType = PROMPT_TOKEN_CARD_AND_SOFT;
}

// Selects the chosen token, asking for its password when it has one.
// 1 selected, 2 password prompt not answered with OK, 3 failed.
int SelectChosenToken(PROMPT_DATA& block) {
  const TokenpadBinding& tp = CurrentTokenpad();
  std::vector<TokenEntry> entries = TokenEntries(block);
  // An index outside the list is reported with the no-token error and treated as failure, without
  // calling the library.
  if (block.iSoftToken < 0 || static_cast<size_t>(block.iSoftToken) >= entries.size()) {
    (void)PromptMessage(block, FormatMessageInts(kMsgSelectTokenFailed, TOKENPAD_ERR_NO_TOKEN),
                        ui::kMbOk | ui::kMbIconStop, kPasscodeTimeout);
    return PROMPT_RESULT_TIMEOUT;
  }
  const TokenEntry& entry = entries[static_cast<size_t>(block.iSoftToken)];
  // Only these two modes ask for a password; for NPASSWORD the dialog accepts digits only.
  const bool needsPassword = entry.passwordMode == "PASSWORD" || entry.passwordMode == "NPASSWORD";
  for (int attempt = 1;; ++attempt) {
    std::string password;
    if (needsPassword) {
      int r = TokenPasswordDialog(block, entry.passwordMode == "NPASSWORD", password);
      // Any answer other than OK, including a time-out, returns the cancel result.
      if (r != PROMPT_RESULT_OK) return PROMPT_RESULT_CANCEL;
    }
    int selected = tp.selectToken(block.hTokenService, entry.text.c_str(), entry.selector.c_str(),
                                  needsPassword ? password.c_str() : nullptr);
    // The password is wiped right after the call, whether or not selection succeeded.
    WipeString(password);
    if (selected != 0) return PROMPT_RESULT_OK;
    unsigned error = TokenError(block.hTokenService);
    // Other errors end at once. A wrong password shows a notice and asks again: wrong on attempts
    // 1 and 2 repeats, wrong on attempt 3 gives up.
    if (error != kWrongPassword && error != kWrongPasswordOther) {
      (void)PromptMessage(block, FormatMessageInts(kMsgSelectTokenFailed, static_cast<int>(error)),
                          ui::kMbOk | ui::kMbIconStop, kPasscodeTimeout);
      return PROMPT_RESULT_TIMEOUT;
    }
    (void)PromptMessage(block, MessageText(kMsgInvalidPassword), ui::kMbOk | ui::kMbIconStop,
                        kPasscodeTimeout);
    if (attempt >= kPasswordTries) return PROMPT_RESULT_TIMEOUT;
  }
}

int Check(PROMPT_DATA& block) {
  const TokenpadBinding& tp = CurrentTokenpad();
  if (block.dwTokenType == PROMPT_TOKEN_SOFT) {
    // An accepted new PIN yields the passcode straight from the stored tokencode and PIN, with no
    // dialog. A failed combination leaves szPasscode as it was.
    if (block.dwNewPinStatus == PROMPT_NEWPIN_ACCEPTED) {
      std::string passcode =
          CombineTokencodeAndPin(ReadText(block.szTokencode), ReadText(block.szNewPin));
      if (!passcode.empty()) WriteText(block.szPasscode, passcode);
      WipeString(passcode);
      block.dwNewPinStatus = PROMPT_NEWPIN_NONE;
      return PROMPT_RESULT_OK;
    }
    if (block.dwNewPinStatus == PROMPT_NEWPIN_REJECTED && ServiceOpen(block)) {
      // Put the PIN the token held before back.
      if (tp.newPinMode(block.hTokenService, block.szNewPin, block.szOldPin) == 0) {
        ShowTokenError(block, kMsgNewPinModeFailed);
        block.dwNewPinStatus = PROMPT_NEWPIN_NONE;
        return PROMPT_RESULT_CANCEL;
      }
    }
  }
  // The passcode dialog starts on the card and sets PROMPT_TOKEN_SOFT itself when the user picks a
  // soft token.
  block.dwTokenType = PROMPT_TOKEN_CARD;
  block.dwNewPinStatus = PROMPT_NEWPIN_NONE;
  if (ServiceOpen(block)) {
    ListTokens(block);
  } else {
    block.dwTokenCount = 0;
  }

  // Taken before the dialog so that the server time is advanced by the time spent answering. For
  // example, dwServerTime 1000 and 25 s in the dialog sets the token time to 1025.
  const auto shownAt = std::chrono::steady_clock::now();
  int result = PasscodeDialog(block);
  if (result != PROMPT_RESULT_OK || block.dwTokenType != PROMPT_TOKEN_SOFT) return result;
  if (!ServiceOpen(block)) return PROMPT_RESULT_TIMEOUT;

  int selected = SelectChosenToken(block);
  if (selected != PROMPT_RESULT_OK) return selected;
  if (block.dwServerTime != 0) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - shownAt);
    tp.setTokenTime(block.hTokenService,
                    block.dwServerTime + static_cast<uint32_t>(elapsed.count()));
  }
  // The library derives all four codes from szNewPin; Next later uses szNextCode.
  if (tp.getPasscode(block.hTokenService, block.szNewPin, block.szPasscode, block.szNextCode,
                     block.szSpareCode, block.szTokencode) == 0) {
    ShowTokenError(block, kMsgTokencodeFailed);
    return PROMPT_RESULT_TIMEOUT;
  }
  // The library writes into the block's fields: keep them terminated.
  for (char* field : {block.szPasscode, block.szNextCode, block.szSpareCode, block.szTokencode}) {
    field[PROMPT_CODE_SIZE - 1] = '\0';
  }
  // Recorded as the token's current PIN, which Pin and the rejected path in Check pass back to
  // newPinMode.
  WriteText(block.szOldPin, ReadText(block.szNewPin));
  return PROMPT_RESULT_OK;
}

int Pin(PROMPT_DATA& block) {
  int result = NewPinDialog(block);
  if (result == PROMPT_RESULT_OK && block.dwTokenType == PROMPT_TOKEN_SOFT && ServiceOpen(block)) {
    // Tells the token service to move from the recorded PIN to the new one; for a card, or a
    // non-OK dialog result, the result passes through unchanged.
    if (CurrentTokenpad().newPinMode(block.hTokenService, block.szOldPin, block.szNewPin) == 0) {
      ShowTokenError(block, kMsgNewPinModeFailed);
      return PROMPT_RESULT_CANCEL;
    }
  }
  return result;
}

int Next(PROMPT_DATA& block) {
  if (block.dwTokenType == PROMPT_TOKEN_SOFT) {
    // For a soft token the next code was already produced by getPasscode in Check, so no dialog is
    // shown.
    WriteText(block.szPasscode, ReadText(block.szNextCode));
    return PROMPT_RESULT_OK;
  }
  return NextCodeDialog(block);
}

}  // namespace
}  // namespace qv::prompt

using namespace qv::prompt;

// These three show the dialogs alone, with no forwarding or token steps.
PROMPTUI_EXPORT int32_t qvAuthDlg(PROMPT_DATA* block) {
  return block != nullptr ? PasscodeDialog(*block) : PROMPT_RESULT_CANCEL;
}

PROMPTUI_EXPORT int32_t qvPinDlg(PROMPT_DATA* block) {
  return block != nullptr ? NewPinDialog(*block) : PROMPT_RESULT_CANCEL;
}

PROMPTUI_EXPORT int32_t qvNextDlg(PROMPT_DATA* block) {
  return block != nullptr ? NextCodeDialog(*block) : PROMPT_RESULT_CANCEL;
}

PROMPTUI_EXPORT int32_t PROMPTUI_Init(PROMPT_DATA* block) {
  if (block == nullptr) return 0;
  int32_t forwarded = 0;
  // A forwarded block returns the agent's answer, and the local tokenpad is never bound.
  if (ForwardInit(*block, forwarded)) return forwarded;
  const TokenpadBinding& tp = BindTokenpad();
  if (tp.Bound()) {
    // An older library honours PROMPT_FLAG_NO_SOFTTOKEN by opening no service; a failed open also
    // leaves the handle at 0. Init still returns 0, and the block works with cards only.
    if (!tp.version4 && (block->bFlags & PROMPT_FLAG_NO_SOFTTOKEN)) {
      block->hTokenService = 0;
    } else if (tp.openTokenService(&block->hTokenService) == 0) {
      block->hTokenService = 0;
    }
  }
  // -1 means no soft token chosen yet; SelectChosenToken refuses it.
  block->iSoftToken = -1;
  return 0;
}

PROMPTUI_EXPORT int32_t PROMPTUI_Check(PROMPT_DATA* block) {
  if (block == nullptr) return PROMPT_RESULT_CANCEL;
  int32_t forwarded = 0;
  return ForwardCheck(*block, forwarded) ? forwarded : Check(*block);
}

PROMPTUI_EXPORT int32_t PROMPTUI_Pin(PROMPT_DATA* block) {
  if (block == nullptr) return PROMPT_RESULT_CANCEL;
  int32_t forwarded = 0;
  return ForwardPin(*block, forwarded) ? forwarded : Pin(*block);
}

PROMPTUI_EXPORT int32_t PROMPTUI_Next(PROMPT_DATA* block) {
  if (block == nullptr) return PROMPT_RESULT_CANCEL;
  int32_t forwarded = 0;
  return ForwardNext(*block, forwarded) ? forwarded : Next(*block);
}

PROMPTUI_EXPORT void PROMPTUI_Close(PROMPT_DATA* block) {
  // A forwarded block is ended in the agent. Locally, the handle is zeroed after closing so a
  // repeated Close does not close it again.
  if (block == nullptr || ForwardClose(*block)) return;
  FreeTokenList(*block);
  const TokenpadBinding& tp = CurrentTokenpad();
  if (tp.Bound() && block->hTokenService != 0) {
    tp.closeTokenService(block->hTokenService);
    block->hTokenService = 0;
  }
}
