// Wide texts of the logon-module interface and the module's byte texts
// (UTF-8).
#pragma once

#include <string>

#include "logon/wlx.h"

namespace qv::logon {

// At most `maxChars` characters of `text` (null gives "").
std::wstring Widen(const char* text, size_t maxChars = std::wstring::npos);
// At most `maxBytes` bytes, cut before a character that would not fit.
std::string Narrow(const WCHAR* text, size_t maxBytes = std::string::npos);
// A copy on the interface's heap (WlxAlloc), released with WlxFree.
PWSTR AllocWide(const char* text);

}  // namespace qv::logon
