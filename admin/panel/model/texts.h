// The panel's texts by number, exactly as shown, and their formatting.
#pragma once

#include <string>
#include <vector>

namespace qv::panel {

// The dialog framework's range message for a number field ("Please enter an
// integer between %d and %d.").
inline constexpr int kRangeText = 61715;
// The restart dialog's text (dialog 116).
inline constexpr int kRestartText = 116;

// The text of a number: the panel's own (57344, 57347, 116, 201..279,
// 1016, 1018, 1019, 61715) and the registrations' (256..271, 280, 281,
// 1000..1017); nullptr for any other.
const char* PanelText(int number);

// The text with each %d and %s replaced, in order, by `args` (a missing
// argument leaves the marker out); "%%" gives "%". Unknown numbers give "".
std::string Format(int number, const std::vector<std::string>& args = {});

}  // namespace qv::panel
