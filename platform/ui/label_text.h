// Labels as a desktop shows them.
#pragma once

#include <string>

namespace qv::ui {

// A caption or label as a desktop shows it: sentence case (a later word
// that is only capitalised is lowered; names of the product, words in
// capitals or with inner capitals, and the first word after ". " or ": "
// stay) and no space
// around a final colon ("User Name :" becomes "User name:"). '&' marks stay.
std::string DesktopLabel(const std::string& text);

}  // namespace qv::ui
