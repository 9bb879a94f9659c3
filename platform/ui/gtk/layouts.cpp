#include "platform/ui/gtk/layouts.h"

namespace qv::ui::gtk {
namespace {

Place Text(int id) { return {Place::kText, id, {}}; }
Place List(int id) { return {Place::kChoice, id, {}}; }
Place Edit(int id) { return {Place::kField, id, {}}; }
Place Group(int textId, std::vector<Place> inside) { return {Place::kGroup, textId, inside}; }

struct KnownLayout {
  int templateId;
  const char* caption;
  std::vector<Place> places;
};

// To draw another dialog in its own arrangement, add a row here; a dialog
// without a row is still drawn, in the generic order.
const std::vector<KnownLayout>& Known() {
  static const std::vector<KnownLayout> known = {
      // Passcode: kind list; the kind's group with the token list; user
      // name; instruction; code.
      {101, "Vexa Quillon Authentication",
       {List(1001), Group(1004, {List(1005)}), Edit(1002), Text(1007), Edit(1003)}},
      // New PIN: the heading, the two choices, the rules, the two entries.
      {102, "New PIN", {Text(0), List(1009), Text(1014), Edit(1011), Edit(1012)}},
      // The test program's main window: the limits and the definitions of
      // the client's configuration record, each in its group.
      {102, "Vexa Quillon Authentication Information",
       {Group(3001, {Edit(2001), Edit(2002), Edit(2005), Edit(2006), Edit(2003), Edit(2004), Edit(2007),
                     Edit(2008)}),
        Group(3002, {Edit(2009), Edit(2010), Edit(2011), List(2012)})}},
      // Its proxy test: user, domain (a list that takes typing), controller.
      {103, "Proxy Dazar Authentication", {Edit(1001), List(1002), Edit(1003)}},
  };
  return known;
}

}  // namespace

std::vector<Place> LayoutOf(const Dialog& dialog) {
  for (const KnownLayout& k : Known()) {
    if (k.templateId == dialog.templateId && dialog.caption == k.caption) return k.places;
  }
  return {};
}

}  // namespace qv::ui::gtk
