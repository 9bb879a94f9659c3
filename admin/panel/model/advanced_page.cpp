/*
 * Models the Advanced page. It holds the edited values beside the last loaded or applied copy, and
 * Changed compares the two. The constructor loads the client and dial-gate keys. Setters touch
 * only the edited copy, Leave checks the two time-outs, and Apply writes each value in a fixed
 * order, stopping at the first failure. The time-outs' enabling reflects the RAS callback as
 * sampled by the last OnShown.
 */
#include "admin/panel/model/advanced_page.h"

#include "admin/panel/model/settings_values.h"
#include "admin/panel/model/texts.h"

namespace qv::panel {
namespace {

// nodeSecret_ is not compared: clearing the node secret acts on the registry at once, so it is
// never a pending change.
bool Same(const AdvancedPage::Values& a, const AdvancedPage::Values& b) {
  return a.ipAddress == b.ipAddress && a.eventLog == b.eventLog && a.traceLevel == b.traceLevel &&
         a.traceDest == b.traceDest && a.initTimeOut == b.initTimeOut && a.regTimeOut == b.regTimeOut;
}

}  // namespace

AdvancedPage::AdvancedPage(Asker& asker, std::function<bool()> rasSecurityOn)
    : asker_(asker), rasSecurityOn_(std::move(rasSecurityOn)) {
  Load();
}

void AdvancedPage::Load() {
  values_ = {};
  values_.ipAddress = ReadText(kClientKey, "PrimaryInterfaceIP", 64);
  values_.eventLog = static_cast<int>(ReadDword(kClientKey, "EventLogControl"));
  values_.traceLevel = static_cast<int>(ReadDword(kClientKey, "TraceLevel"));
  values_.traceDest = static_cast<int>(ReadDword(kClientKey, "TraceDest"));
  values_.initTimeOut = static_cast<int>(ReadDword(kDialGateKey, "InitTimeOut"));
  values_.regTimeOut = static_cast<int>(ReadDword(kDialGateKey, "RegTimeOut"));
  // Only the value's existence is kept; it drives the clear button's enabling.
  nodeSecret_ = ValueExists(kClientKey, "NodeSecret");
  // The snapshot makes Changed false right after loading.
  loaded_ = values_;
}

void AdvancedPage::OnShown() {
  shown_ = true;
  // An empty callback counts as off, which disables the time-outs.
  rasOn_ = rasSecurityOn_ ? rasSecurityOn_() : false;
}

AdvancedPage::Enabling AdvancedPage::enabling() const { return {rasOn_, nodeSecret_}; }

bool AdvancedPage::Changed() const { return !Same(values_, loaded_); }

void AdvancedPage::SetIpAddress(const std::string& dotted) { values_.ipAddress = dotted; }
void AdvancedPage::SetIpAddress(int a, int b, int c, int d) {
  values_.ipAddress = std::to_string(a & 0xFF) + "." + std::to_string(b & 0xFF) + "." + std::to_string(c & 0xFF) +
                      "." + std::to_string(d & 0xFF);
}
void AdvancedPage::ChooseEventLog(int index) { values_.eventLog = index; }
void AdvancedPage::SetTraceLevel(int bits) { values_.traceLevel = bits; }
void AdvancedPage::SetTraceDest(int bits) { values_.traceDest = bits; }
void AdvancedPage::SetInitTimeOut(int seconds) { values_.initTimeOut = seconds; }
void AdvancedPage::SetRegTimeOut(int seconds) { values_.regTimeOut = seconds; }

void AdvancedPage::ClearNodeSecret() {
  // Yes is the default button here. After the delete, existence is read back rather than assumed,
  // so a failed delete leaves the button enabled.
  if (!asker_.AskYesNo(225, Icon::kQuestion, false)) return;
  DeleteValue(kClientKey, "NodeSecret");
  nodeSecret_ = ValueExists(kClientKey, "NodeSecret");
}

LeaveResult AdvancedPage::Leave() {
  // Bounds are inclusive. The initial time-out is checked first, so when both are out of range
  // only its message shows; the result names the offending field.
  if (values_.initTimeOut < kMinInitTimeOut || values_.initTimeOut > kMaxInitTimeOut) {
    asker_.Tell(kRangeText, Icon::kWarning, {std::to_string(kMinInitTimeOut), std::to_string(kMaxInitTimeOut)});
    return {false, "initTimeOut"};
  }
  if (values_.regTimeOut < kMinRegTimeOut || values_.regTimeOut > kMaxRegTimeOut) {
    asker_.Tell(kRangeText, Icon::kWarning, {std::to_string(kMinRegTimeOut), std::to_string(kMaxRegTimeOut)});
    return {false, "regTimeOut"};
  }
  return {};
}

bool AdvancedPage::Apply() {
  // A failure reports its own message through Refuse and stops; values written before it stay
  // written.
  if (!WriteText(kClientKey, "PrimaryInterfaceIP", values_.ipAddress)) return Refuse(asker_, 224);
  if (!WriteDword(kDialGateKey, "InitTimeOut", static_cast<uint32_t>(values_.initTimeOut)) ||
      !WriteDword(kDialGateKey, "RegTimeOut", static_cast<uint32_t>(values_.regTimeOut))) {
    return Refuse(asker_, 208);
  }
  if (!WriteDword(kClientKey, "EventLogControl", static_cast<uint32_t>(values_.eventLog))) return Refuse(asker_, 221);
  if (!WriteDword(kClientKey, "TraceLevel", static_cast<uint32_t>(values_.traceLevel))) return Refuse(asker_, 222);
  // The readers look the name up without regard to case.
  if (!WriteDword(kClientKey, "Tracedest", static_cast<uint32_t>(values_.traceDest))) return Refuse(asker_, 223);
  // The snapshot moves only after every write succeeds, so a partial failure leaves Changed true.
  loaded_ = values_;
  return true;
}

}  // namespace qv::panel
