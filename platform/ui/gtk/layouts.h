// Where a dialog's controls go: an ordered list of places per dialog, so
// that a dialog drawn by the generic renderer can look like its template.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace qv::ui::gtk {

struct Place {
  enum Kind { kText, kChoice, kField, kGroup };
  Kind kind = kText;
  // Control id; for kText 0 takes the next text without an id; for kGroup
  // the text whose value is the group's caption.
  int id = 0;
  std::vector<Place> inside;  // kGroup: the places in its frame
};

// The places of a known dialog (by template and caption); empty for any
// other, which is then drawn in the generic order: texts, choices, fields.
// Controls a layout leaves out follow in that order too.
std::vector<Place> LayoutOf(const Dialog& dialog);

}  // namespace qv::ui::gtk
