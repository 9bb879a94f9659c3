// Label texts with '&' marking a keyboard shortcut ("&&" stands for '&').
#pragma once

#include <string>

namespace qv::ui::internal {

// The text without its shortcut marks.
std::string PlainLabel(const std::string& text);

}  // namespace qv::ui::internal
