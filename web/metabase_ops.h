// The web agent's metabase operations, shared by the agent, the schema tool,
// the filter checker and the management pages. `machine` must be null, ""
// or "Localhost" (only the local store is reached); `site_path` is
// "/LM/W3SVC/<n>", and anything from "/Root" on is ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/metabase/metabase.h"
#include "web/settings.h"

namespace lantra {

using qv::mb::HRESULT;

// Fills the record when the site's LastSavedTime differs from the record's;
// S_OK without change otherwise. The failure of reading LastSavedTime is
// returned as it is.
HRESULT Lantra_LoadSettings(const char* machine, const char* site_path, LANTRA_SETTINGS* s);
// Writes every site property from the record and a new LastSavedTime (also
// stored in the record). The cookie secret is written as key material.
HRESULT Lantra_SaveSettings(const char* machine, const char* site_path, LANTRA_SETTINGS* s);
// Saves a new cookie secret for a site that has none (*made tells; may be
// null); S_OK without change when one is stored. Only root saves one (the
// secret file is then the store group's to read): any other process gets
// E_ACCESSDENIED.
HRESULT Lantra_EnsureSecret(const char* site_path, bool* made);
// Bit 0 protected, bit 1 the value came from an ancestor.
uint32_t Lantra_GetProtected(const char* machine, const char* node_path);
// Bit 0 protect; bit 1 clear the separate marks below the node.
HRESULT Lantra_SetProtected(const char* machine, const char* node_path, uint32_t flags);
// 0 schema missing, 1 installed on the site, 3 installed and enabled. Makes
// the site key with the catalogue's defaults when it is missing, and its
// cookie secret when this process may write key material.
HRESULT Lantra_GetStatus(const char* machine, const char* site_path, uint32_t* status);
// Bit 0 must be set (E_INVALIDARG otherwise); bit 1 enable.
HRESULT Lantra_SetStatus(const char* machine, const char* site_path, uint32_t flags);
// Whether the agent was ever enabled or disabled on the site: both write the
// site's filter load order. False also when the store cannot be read.
bool Lantra_StatusWasChosen(const char* site_path);
HRESULT Lantra_GetDisableOnFail(const char* machine, const char* site_path, uint32_t* flag);

// The site's bindings lists: "address:port:host name" entries.
HRESULT Lantra_GetServerBindings(const char* machine, const char* site_path, std::vector<std::string>* out);
HRESULT Lantra_GetSecureBindings(const char* machine, const char* site_path, std::vector<std::string>* out);
// Written by the web host's configuration: makes the site key (type
// "IIsWebServer") and its /Root when missing, and stores both lists.
HRESULT Lantra_SetBindings(const char* site_path, const std::vector<std::string>& server,
                           const std::vector<std::string>& secure);

// Teaches the store the agent's schema (property names and types, the two
// classes, the protection mark in the file classes) and makes the global key
// with its defaults. Existing entries are accepted; global values already
// set are kept.
HRESULT LantraSeedSchema();
// The same, telling `report` the line that describes a failure.
using SchemaReport = std::function<void(const std::string& line)>;
HRESULT LantraSeedSchema(const SchemaReport& report);

// "/LM/W3SVC/12/Root/x" -> "/LM/W3SVC/12"; false when the path is not below
// /LM/W3SVC/<n>.
bool SiteKeyPath(const char* path, std::string* site);
// The filter load order after enabling / disabling the agent.
std::string LoadOrderEnabled(const std::string& previous);
std::string LoadOrderDisabled(const std::string& previous);

}  // namespace lantra
