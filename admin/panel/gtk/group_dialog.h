// Dialog 137, "Select User Group": the group picker's places and groups.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "admin/panel/model/group_picker.h"

namespace qv::panel::gtk {

// The group field's new text, or "" when cancelled.
std::string PickGroup(GtkWindow* parent, Asker& asker, GroupSource& source);

}  // namespace qv::panel::gtk
