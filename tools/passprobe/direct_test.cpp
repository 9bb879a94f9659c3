/*
 * Tests a user's authentication interactively and prints the client configuration. DirectTest
 * fills a prompt block, opens a session, and loops over passcode prompts, following the server's
 * requests for a next code or a new PIN, and ends after a success, a cancel, an error or three
 * counted failures. Entered secrets are wiped from the block as soon as they are used, and the
 * PINs when the session closes. ShowConfiguration prints the configuration record and then the
 * back end in use: the RADIUS settings or the embedded token store.
 */
#include "tools/passprobe/direct_test.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "authclient/config_record.h"
#include "authclient/radius_config.h"
#include "authclient/record.h"
#include "authclient/storefile.h"
#include "kelclient.h"
#include "promptui.h"
#include "tools/passprobe/probe.h"

namespace qv::probe {

namespace {

// A block with a nonzero version was prepared by the caller and is kept as it is; otherwise it is
// cleared and set up for version 1.
void FillBlock(PROMPT_DATA& block, const std::string& user) {
  if (block.wVersion != 0) return;
  std::memset(&block, 0, sizeof block);
  block.wVersion = 1;
  block.bFlags = PROMPT_FLAG_EDIT_USERNAME | PROMPT_FLAG_TIMEOUTS;
  // At most 33 characters: the field keeps its terminating zero.
  std::snprintf(block.szUsername, sizeof block.szUsername, "%.*s",
                static_cast<int>(sizeof block.szUsername - 1), user.c_str());
}

// The server's PIN rules into the block, as the server gave them.
void CopyPinRules(KEL_HANDLE handle, PROMPT_DATA& block) {
  // The result is ignored, so when the call fails the zeroed params put zero lengths and an empty
  // system PIN into the block.
  KEL_PIN_PARAMS params{};
  (void)KelGetPinParams(handle, &params);
  block.bMinPinLen = params.cMinPinLen;
  block.bMaxPinLen = params.cMaxPinLen;
  block.bPinSelectable = params.bSelectable;
  block.bAlphanumeric = params.bAlphanumeric;
  std::snprintf(block.szSystemPin, sizeof block.szSystemPin, "%.*s",
                static_cast<int>(sizeof block.szSystemPin - 1), params.szSystemPin);
  // params held the system PIN, so it is cleared once copied.
  std::memset(&params, 0, sizeof params);
}

void Wipe(char* text, size_t size) { std::memset(text, 0, size); }

}  // namespace

// Returns 0 once a passcode is accepted; 3 for a session, dialog or unexpected error, or after an
// invalid-server answer with no later success; otherwise 1.
int DirectTest(PROMPT_DATA& block, const std::string& user) {
  FillBlock(block, user);
  (void)PROMPTUI_Init(&block);
  KEL_HANDLE handle = 0;
  if (QV_Init(&handle) != ACM_OK) {
    PROMPTUI_Close(&block);
    ShowMessage(kMsgNoServer, kIconStop);
    // With no session the dialog is closed before the message, and the loop never runs.
    return 3;
  }
  uint32_t serverTime = 0;
  int64_t offset = 0;
  // The offset is the server clock minus the local one; e.g. server 1000 and local 990 give +10,
  // added to each prompt's time. Without a server time the offset stays 0.
  if (KelGetTime(handle, &serverTime) == ACM_OK)
    offset = static_cast<int64_t>(serverTime) - static_cast<int64_t>(std::time(nullptr));

  int result = 1;
  int failures = 0;
  bool done = false;
  // Only denied, syntax-error and invalid-server answers count towards the three failures; new-PIN
  // outcomes do not.
  while (!done && failures < 3) {
    // The time is taken again for each prompt, since each round waits on the user.
    block.dwServerTime = static_cast<uint32_t>(std::time(nullptr) + offset);
    int prompt = PROMPTUI_Check(&block);
    if (prompt == PROMPT_RESULT_CANCEL) {
      ShowMessage(kMsgDenied, kIconStop);
      break;
    }
    if (prompt != PROMPT_RESULT_OK) {
      ShowMessage(kMsgDialogFailed, kIconStop);
      result = 3;
      break;
    }
    int status = QV_Check(handle, block.szPasscode, block.szUsername);
    // The passcode is wiped whatever the answer.
    Wipe(block.szPasscode, sizeof block.szPasscode);
    if (status == ACM_NEXT_CODE_REQUIRED) {
      // A declined next-code dialog leaves result unchanged.
      if (PROMPTUI_Next(&block) != PROMPT_RESULT_OK) break;  // ends silently
      status = QV_Next(handle, block.szNextCode);
      Wipe(block.szNextCode, sizeof block.szNextCode);
      // Any answer other than OK to the next code is counted as an ordinary denial.
      if (status != ACM_OK) status = ACM_ACCESS_DENIED;
    }
    switch (status) {
      case ACM_OK:
        ShowMessage(kMsgSuccess, kIconInformation);
        result = 0;
        done = true;
        break;
      case ACM_ACCESS_DENIED:
      case ACM_SYNTAX_ERR_3:
        ShowMessage(kMsgDenied, kIconStop);
        ++failures;
        break;
      case ACM_NEW_PIN_REQUIRED: {
        // The rules go into the block before the PIN dialog opens, which passes the block on.
        CopyPinRules(handle, block);
        if (PROMPTUI_Pin(&block) != PROMPT_RESULT_OK) {
          (void)QV_Pin(handle, "");
          done = true;  // ends silently
          break;
        }
        // The new PIN stays until the end: a software token builds the next
        // passcode from it.
        int pin = QV_Pin(handle, block.szNewPin);
        if (pin == ACM_NEW_PIN_ACCEPTED) {
          ShowMessage(kMsgPinAccepted, kIconInformation);
          block.dwNewPinStatus = PROMPT_NEWPIN_ACCEPTED;
        } else if (pin == ACM_NEW_PIN_REJECTED) {
          ShowMessage(kMsgPinRejected, kIconStop);
          block.dwNewPinStatus = PROMPT_NEWPIN_REJECTED;
        } else {
          ShowMessage(kMsgDenied, kIconStop);
        }
        break;  // the next passcode prompt follows
      }
      case ACM_INVALID_SERVER:
        ShowMessage(kMsgInvalidServer, kIconStop);
        ++failures;
        // Unlike a denial, this also marks the result as a server error, which stays unless a
        // later passcode succeeds.
        result = 3;
        break;
      default:
        // Any other answer ends the test at once.
        ShowMessage(kMsgUnexpected, kIconExclamation);
        result = 3;
        done = true;
        break;
    }
  }
  (void)QV_Close(handle);
  PROMPTUI_Close(&block);
  // The new and old PINs are wiped only after the session and the dialog are closed.
  Wipe(block.szNewPin, sizeof block.szNewPin);
  Wipe(block.szOldPin, sizeof block.szOldPin);
  return result;
}

namespace {

// LoadConfig returns null on failure with a reason in error; the server whose name equals
// LastAnswered is marked in the list.
bool ShowRadiusConfiguration() {
  std::string error;
  std::shared_ptr<const kel::radius::Config> c = kel::radius::LoadConfig(&error);
  if (!c) {
    std::fprintf(stderr, "passprobe: %s\n", error.c_str());
    ShowMessage(kMsgCannotReadConf, kIconStop);
    return false;
  }
  const std::string last = kel::radius::LastAnswered();
  std::printf("  Vexa KEL/Server Limits\n");
  std::printf("    Time-out:                  %u s, %u retries, dead servers passed over for %u s\n",
              c->timeout_s, c->retries, c->dead_time_s);
  std::printf("    Challenge answered within: %u s\n", c->challenge_timeout_s);
  std::printf("  Vexa KEL/Server Definitions\n");
  std::printf("    Service Name:              RADIUS\n");
  std::printf("    Configuration:             %s\n", kel::radius::ConfigPath().c_str());
  std::printf("    NAS identifier:            %s\n", c->nas_identifier.c_str());
  for (size_t i = 0; i < c->servers.size(); ++i)
    std::printf("    Server %zu:                  %s%s\n", i + 1, c->servers[i].Name().c_str(),
                c->servers[i].Name() == last ? " (answered last)" : "");
  std::printf("    Answered last:             %s\n", last.empty() ? "none yet" : last.c_str());
  return true;
}

}  // namespace

namespace {

// The configuration record's fields, as the main dialog shows them.
bool ShowConfigurationRecord() {
  kel::ConfigRecord r;
  std::string error;
  kel::RecordResult result = kel::ReadConfigRecord(&r, &error);
  if (result == kel::RecordResult::kUnreadable) {
    std::fprintf(stderr, "passprobe: %s: %s\n", kel::ConfigRecordPath().c_str(), error.c_str());
    ShowMessage(kMsgCannotReadConf, kIconStop);
  }
  std::printf("Vexa Quillon Authentication Information (%s)\n", kel::ConfigRecordPath().c_str());
  if (result != kel::RecordResult::kOk) {
    std::printf("  No readable configuration record: Vexa KEL/Server Test Directly is not available\n");
    return false;
  }
  std::printf("  Vexa KEL/Server Limits\n");
  std::printf("    Configuration File Version:      %u\n", r.version);
  std::printf("    Configuration Structure Length:  %u\n", r.length);
  std::printf("    Client Retries:                  %u\n", r.retries);
  std::printf("    Client Timeout:                  %u\n", r.timeout);
  std::printf("    DES Enabled:                     %s\n", r.des ? "Yes" : "No");
  std::printf("    Duress Mode:                     %s\n", r.duress ? "Yes" : "No");
  std::printf("    Number of Bad Tokencodes:        %u\n", r.badTokencodes);
  std::printf("    Number of Bad PINs:              %u\n", r.badPins);
  std::printf("  Vexa KEL/Server Definitions\n");
  std::printf("    Service Name:                    %s\n", r.service.c_str());
  std::printf("    Protocol Name:                   %s\n", r.protocol.c_str());
  std::printf("    Port Number:                     %u\n", r.port);
  for (const kel::ConfigServer& server : r.servers)
    std::printf("    %s (%s)\n", server.name.c_str(), server.address.c_str());
  return true;
}

}  // namespace

bool ShowConfiguration() {
  // Its result is ignored, so the return value reflects only the back-end part.
  ShowConfigurationRecord();
  std::printf("Client library back end\n");
  // The RADIUS back end prints its own settings and ends here; otherwise the embedded token store
  // is read.
  if (kel::radius::SelectedBackend() == kel::radius::Backend::kRadius) return ShowRadiusConfiguration();
  const std::string dir = kel::StoreDir();
  kel::Store store;
  std::string error;
  // Any store result other than kOk shows the message and nothing about the store.
  if (kel::ReadStore(dir, &store, &error) != kel::StoreResult::kOk) {
    ShowMessage(kMsgCannotReadConf, kIconStop);
    return false;
  }
  std::printf("  Vexa KEL/Server Limits\n");
  // The store's settings are printed as read, with no checks on their values.
  std::printf("    Number of Bad Tokencodes:  %d (then the next tokencode is required)\n",
              store.settings.next_after);
  std::printf("    Disabled after failures:   %d\n", store.settings.disable_after);
  std::printf("    Time steps accepted:       %d either side (%d with a next tokencode)\n",
              store.settings.window, store.settings.far_window);
  std::printf("  Vexa KEL/Server Definitions\n");
  std::printf("    Service Name:              embedded token server\n");
  std::printf("    Token store:               %s\n", dir.c_str());
  // The user count is the number of entries in the store as read.
  std::printf("    Users:                     %zu\n", store.users.size());
  return true;
}

}  // namespace qv::probe
