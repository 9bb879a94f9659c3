// The Advanced page: the client library's and the dial-in dialog's tuning
// (SOFTWARE\Tavrik\KELCLIENT, the time-outs in SOFTWARE\Tavrik\DIALGATE).
#pragma once

#include <functional>
#include <string>

#include "admin/panel/model/asker.h"
#include "admin/panel/model/page.h"

namespace qv::panel {

class AdvancedPage {
 public:
  struct Values {
    std::string ipAddress;    // "IP &Address Override:", dotted ("" or "0.0.0.0" for none)
    int eventLog = 0;         // "E&vent Log Filtering:" 0 Default, 1 Low, 2 Medium, 3 High
    int traceLevel = 0;       // bits: 1 messages, 2 entry points, 4 exit points, 8 flow
    int traceDest = 0;        // bits: 1 event log, 2 console, 4 log file, 8 debugger
    int initTimeOut = 0;      // "&Initial Timeout:" 1..180
    int regTimeOut = 0;       // "&Regular Timeout:" 5..180
  };
  struct Enabling {
    bool timeouts = false;        // the "Remote Access Prompt Timeouts" box and fields
    bool clearNodeSecret = false; // "Clear &Node Secret "
  };

  // `rasSecurityOn` is asked each time the page becomes active.
  AdvancedPage(Asker& asker, std::function<bool()> rasSecurityOn);

  const Values& values() const { return values_; }
  Enabling enabling() const;
  bool Changed() const;

  // The page became active: re-evaluates the time-outs' enabling. A page
  // never shown is neither checked nor applied by the sheet.
  void OnShown();
  bool shown() const { return shown_; }

  // Any change of the address control: its four fields as dotted text.
  void SetIpAddress(const std::string& dotted);
  void SetIpAddress(int a, int b, int c, int d);
  void ChooseEventLog(int index);
  void SetTraceLevel(int bits);
  void SetTraceDest(int bits);
  void SetInitTimeOut(int seconds);
  void SetRegTimeOut(int seconds);
  // Question 225; Yes deletes `NodeSecret`.
  void ClearNodeSecret();

  LeaveResult Leave();   // the range message for the time-outs
  bool Apply();          // every value, every time: 224, 208, 221, 222, 223

  static constexpr int kMinInitTimeOut = 1, kMaxInitTimeOut = 180;
  static constexpr int kMinRegTimeOut = 5, kMaxRegTimeOut = 180;
  bool QueryCancel() { return true; }  // never asks

 private:
  void Load();

  Asker& asker_;
  std::function<bool()> rasSecurityOn_;
  Values values_;
  Values loaded_;
  bool rasOn_ = false;
  bool nodeSecret_ = false;
  bool shown_ = false;
};

}  // namespace qv::panel
