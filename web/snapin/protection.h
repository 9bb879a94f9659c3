// The virtual directory and file pages: the protection mark of one node.
#pragma once

#include <string>

#include "platform/metabase/metabase.h"

namespace lantra::snapin {

enum class Mark { kClear, kProtected, kInherited };  // the check box's three states

struct NodePage {
  bool enabled = false;  // the agent is enabled on the node's site
  Mark mark = Mark::kClear;
};

// `node` is a full path below a site's /Root ("/LM/W3SVC/1/Root/docs").
// The page is disabled when the site's agent is not enabled or reading
// fails (then *hr holds the failure).
NodePage LoadNodePage(const std::string& node, qv::mb::HRESULT* hr);
// Flags 2 x recursive + protect.
qv::mb::HRESULT ApplyNodePage(const std::string& node, bool protect, bool recursive);

}  // namespace lantra::snapin
