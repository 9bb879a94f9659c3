/*
 * Reads and writes the protection mark of one node through the metabase calls, after checking that
 * the node lies below a site root. Loading also requires bit 2 of the site's status.
 */
#include "web/snapin/protection.h"

#include "web/metabase_ops.h"

namespace lantra::snapin {

using namespace qv::mb;

NodePage LoadNodePage(const std::string& node, HRESULT* hr) {
  NodePage page;
  std::string site;
  uint32_t status = 0;
  *hr = SiteKeyPath(node.c_str(), &site) ? Lantra_GetStatus(nullptr, site.c_str(), &status) : E_INVALIDARG;
  if (Failed(*hr) || !(status & 2)) return page;
  page.enabled = true;
  uint32_t mark = Lantra_GetProtected(nullptr, node.c_str());
  // Bit 1 clear gives kClear, whatever bit 2 holds. With bit 1 set, bit 2 chooses kInherited, so 3
  // gives kInherited and 1 gives kProtected.
  page.mark = !(mark & 1) ? Mark::kClear : (mark & 2) ? Mark::kInherited : Mark::kProtected;
  return page;
}

HRESULT ApplyNodePage(const std::string& node, bool protect, bool recursive) {
  std::string site;
  if (!SiteKeyPath(node.c_str(), &site)) return E_INVALIDARG;
  // Protect with recursive gives 3, protect alone gives 1, and recursive alone gives 2.
  return Lantra_SetProtected(nullptr, node.c_str(), 2u * recursive + protect);
}

}  // namespace lantra::snapin
