// The web agent's metabase places and property catalogue.
#pragma once

#include <cstdint>
#include <string>

namespace lantra {

// Places.
inline constexpr char kGlobalKey[] = "/LM/W3SVC/LantraGlobal";
// The test suite names site nodes with this prefix followed by the site number, as in
// "/LM/W3SVC/1".
inline constexpr char kSiteBase[] = "/LM/W3SVC/";
inline constexpr char kSiteSubkey[] = "/Lantra";
// Key types for the global key and for each site's key.
inline constexpr char kGlobalKeyType[] = "VexaLantraGlobal";
inline constexpr char kSiteKeyType[] = "VexaLantraProperties";
inline constexpr char kFilterName[] = "webgatefilter.dll";
inline constexpr char kCheckerName[] = "gatecheck.dll";
inline constexpr char kDefaultLantraUrl[] = "/Lantra/webgate.dll";
inline constexpr char kDefaultCookieName[] = "crumbtool";

// Properties.
inline constexpr uint32_t MD_LANTRA_SECURED = 0x20000;
// Property identifiers run one after another from MD_LANTRA_SECURED at 0x20000 up to
// MD_LAST_SAVED_TIME at 0x20019, with no gaps; a new property has to take an unused value.
inline constexpr uint32_t MD_ABSOLUTE_EXPIRE = 0x20001;
inline constexpr uint32_t MD_CHECK_PATH = 0x20002;
inline constexpr uint32_t MD_SEND_DOMAIN = 0x20003;
inline constexpr uint32_t MD_DISABLE_ON_FAIL = 0x20004;
inline constexpr uint32_t MD_DOMAIN_DATA = 0x20005;
inline constexpr uint32_t MD_DOMAIN_NAME = 0x20006;
inline constexpr uint32_t MD_EXPIRE_AFTER = 0x20007;
inline constexpr uint32_t MD_FILTER_PATH = 0x20008;
inline constexpr uint32_t MD_GROUP_SECURITY = 0x20009;
inline constexpr uint32_t MD_MAJOR_VERSION = 0x2000A;
inline constexpr uint32_t MD_MINOR_VERSION = 0x2000B;
inline constexpr uint32_t MD_NO_CACHE_CLIENT = 0x2000C;
inline constexpr uint32_t MD_REDIRECT_SECURE = 0x2000D;
inline constexpr uint32_t MD_REQUIRE_SECURE = 0x2000E;
inline constexpr uint32_t MD_TEMPLATE_IMAGES_PATH = 0x2000F;
inline constexpr uint32_t MD_TEMPLATES_PATH = 0x20010;
inline constexpr uint32_t MD_USE_DOMAIN = 0x20011;
inline constexpr uint32_t MD_LANTRA_URL = 0x20012;
inline constexpr uint32_t MD_LANTRA_PATH = 0x20013;
inline constexpr uint32_t MD_FILTER_PRIORITY = 0x20014;
inline constexpr uint32_t MD_COOKIE_NAME = 0x20015;
inline constexpr uint32_t MD_COMPATIBLE_COOKIES = 0x20016;
inline constexpr uint32_t MD_MULTIPLE_DOMAINS = 0x20017;
inline constexpr uint32_t MD_DOMAIN_HOSTS = 0x20018;
// The migration reads this property to tell a site key that already holds saved settings from one
// just made with defaults.
inline constexpr uint32_t MD_LAST_SAVED_TIME = 0x20019;

// Ties a property's catalogue name to its metabase identifier and its type code.
struct PropertyInfo {
  const char* name;
  uint32_t id;
  uint32_t type;  // 1 number, 2 text, 3 bytes, 5 list of texts
};

// The 16 site properties, then the 9 global ones that are not also site
// properties (TemplatesPath is both), in the schema's order.
inline constexpr PropertyInfo kSiteProperties[] = {
    {"DomainName", MD_DOMAIN_NAME, 2},          {"DomainData", MD_DOMAIN_DATA, 3},
    {"UseDomain", MD_USE_DOMAIN, 1},            {"AbsoluteExpire", MD_ABSOLUTE_EXPIRE, 1},
    {"ExpireAfter", MD_EXPIRE_AFTER, 1},        {"RequireSecure", MD_REQUIRE_SECURE, 1},
    {"NoCacheClient", MD_NO_CACHE_CLIENT, 1},   {"DisableOnFail", MD_DISABLE_ON_FAIL, 1},
    {"GroupSecurity", MD_GROUP_SECURITY, 1},    {"RedirectSecure", MD_REDIRECT_SECURE, 1},
    {"SendDomain", MD_SEND_DOMAIN, 1},          {"LastSavedTime", MD_LAST_SAVED_TIME, 1},
    {"CookieName", MD_COOKIE_NAME, 2},          {"CompatibleCookies", MD_COMPATIBLE_COOKIES, 1},
    {"MultipleDomains", MD_MULTIPLE_DOMAINS, 1}, {"DomainHosts", MD_DOMAIN_HOSTS, 5},
};
// Only MajorVersion, MinorVersion and FilterPriority are numbers here; the other six are text.
inline constexpr PropertyInfo kGlobalProperties[] = {
    {"CheckPath", MD_CHECK_PATH, 2},         {"TemplateImagesPath", MD_TEMPLATE_IMAGES_PATH, 2},
    {"TemplatesPath", MD_TEMPLATES_PATH, 2}, {"FilterPath", MD_FILTER_PATH, 2},
    {"Lantra_URL", MD_LANTRA_URL, 2},        {"LantraPath", MD_LANTRA_PATH, 2},
    {"MajorVersion", MD_MAJOR_VERSION, 1},   {"MinorVersion", MD_MINOR_VERSION, 1},
    {"FilterPriority", MD_FILTER_PRIORITY, 1},
};
// LantraSecured is in neither table. ReadProtection reads it with inheritance and tests only its
// low bit, so a mark on a node also covers the nodes below it that set none of their own.
inline constexpr PropertyInfo kSecuredProperty = {"LantraSecured", MD_LANTRA_SECURED, 1};

// Installed places, under the system root: templates, images and messages
// (<root>/usr/share/tavrik/web), the agent's own directory, its library and
// the checker library. TAVRIK_WEB_DIR overrides the first.
std::string InstallDir();
// Unlike InstallDir, ExtensionDir has no environment override, so both library paths always lie
// under the system root.
std::string ExtensionDir();
std::string AgentLibraryPath();
std::string CheckerLibraryPath();

}  // namespace lantra
