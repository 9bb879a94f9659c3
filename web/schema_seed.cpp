// The agent's schema and global key in the metabase.
#include <string>

#include "web/metabase_ops.h"
#include "web/properties.h"
#include "web/trace.h"

namespace lantra {
namespace {

constexpr char kModule[] = "LantraSchema";
using namespace qv::mb;
constexpr uint32_t kReadWrite = METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE;

std::string TypeRecord(const PropertyInfo& p, uint32_t attributes, uint32_t user_type) {
  const uint32_t fields[8] = {p.id, 1, p.type, 1, 0, attributes, user_type, 0};
  std::string r;
  for (uint32_t f : fields) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((f >> (8 * i)) & 0xff));
  }
  return r;
}

// A class member: a zeroed default of the type's size.
Record Member(const PropertyInfo& p, uint32_t attributes, uint32_t user_type) {
  Record r{p.id, attributes, user_type, p.type, {}, {}};
  switch (p.type) {
    case DWORD_METADATA: r.data.assign(4, '\0'); break;
    case MULTISZ_METADATA: r.data.assign(1, '\0'); break;
    default: break;  // empty text, empty bytes
  }
  return r;
}

HRESULT AddIfMissing(Key& key, const std::string& sub) {
  HRESULT hr = key.AddKey(sub);
  return hr == MB_E_ALREADY_EXISTS || hr == MB_E_DUP_NAME ? S_OK : hr;
}

HRESULT Register(Key& schema, const PropertyInfo& p, uint32_t attributes, uint32_t user_type) {
  HRESULT hr = schema.SetString("Properties/names", p.id, p.name);
  if (!Failed(hr)) {
    hr = schema.SetData("Properties/types",
                        Record{p.id, 0, IIS_MD_UT_SERVER, BINARY_METADATA, TypeRecord(p, attributes, user_type), {}});
  }
  if (Failed(hr)) LANTRA_TRACE(8, "Unable to set property schema for property: %s", p.name);
  return hr;
}

}  // namespace

HRESULT LantraSeedSchema() {
  LANTRA_ENTER("LantraSeedSchema");
  Key root;
  HRESULT hr = OpenKeyRetry("/", kReadWrite, &root);
  if (Failed(hr)) return hr;
  for (const char* k : {"Schema/Properties/names", "Schema/Properties/types", "Schema/Classes/IIsWebFile/Optional",
                        "Schema/Classes/IIsWebVirtualDir/Optional", "Schema/Classes/IIsWebDirectory/Optional",
                        "Schema/Classes/VexaLantraProperties/Mandatory", "Schema/Classes/VexaLantraProperties/Optional",
                        "Schema/Classes/VexaLantraGlobal/Mandatory", "Schema/Classes/VexaLantraGlobal/Optional",
                        "LM/W3SVC/LantraGlobal"}) {
    if (Failed(hr = AddIfMissing(root, k))) return hr;
  }
  Key schema;
  root.Close();
  if (Failed(hr = OpenKeyRetry("/Schema", kReadWrite, &schema))) return hr;
  if (Failed(hr = Register(schema, kSecuredProperty, METADATA_INHERIT, IIS_MD_UT_FILE))) return hr;
  for (const char* cls : {"IIsWebFile", "IIsWebVirtualDir", "IIsWebDirectory"}) {
    hr = schema.SetData(std::string("Classes/") + cls + "/Optional",
                        Member(kSecuredProperty, METADATA_INHERIT, IIS_MD_UT_FILE));
    if (Failed(hr)) return hr;
  }
  const PropertyInfo key_type{"KeyType", MD_KEY_TYPE, STRING_METADATA};
  for (const PropertyInfo& p : kSiteProperties) {
    if (Failed(hr = Register(schema, p, 0, IIS_MD_UT_SERVER))) return hr;
    hr = schema.SetData("Classes/VexaLantraProperties/Optional", Member(p, 0, IIS_MD_UT_SERVER));
    if (Failed(hr)) return hr;
  }
  if (Failed(hr = schema.SetData("Classes/VexaLantraProperties/Optional", Member(key_type, 0, IIS_MD_UT_SERVER)))) {
    return hr;
  }
  for (const PropertyInfo& p : kGlobalProperties) {
    if (Failed(hr = Register(schema, p, 0, IIS_MD_UT_SERVER))) return hr;
    hr = schema.SetData("Classes/VexaLantraGlobal/Optional", Member(p, 0, IIS_MD_UT_SERVER));
    if (Failed(hr)) return hr;
  }
  if (Failed(hr = schema.SetData("Classes/VexaLantraGlobal/Optional", Member(key_type, 0, IIS_MD_UT_SERVER)))) {
    return hr;
  }
  schema.Close();

  Key global;
  if (Failed(hr = OpenKeyRetry(kGlobalKey, kReadWrite, &global))) return hr;
  auto keep_or_set = [&](uint32_t id, const std::string& text) {
    std::string have;
    if (!Failed(hr) && global.GetString("", id, &have) != S_OK) hr = global.SetString("", id, text);
  };
  auto keep_or_set_number = [&](uint32_t id, uint32_t value) {
    uint32_t have;
    if (!Failed(hr) && global.GetDword("", id, &have) != S_OK) hr = global.SetDword("", id, value);
  };
  keep_or_set(MD_CHECK_PATH, CheckerLibraryPath());
  keep_or_set(MD_TEMPLATE_IMAGES_PATH, InstallDir());
  keep_or_set(MD_TEMPLATES_PATH, InstallDir());
  keep_or_set(MD_FILTER_PATH, AgentLibraryPath());
  keep_or_set(MD_LANTRA_URL, kDefaultLantraUrl);
  keep_or_set(MD_LANTRA_PATH, ExtensionDir());
  if (!Failed(hr)) hr = global.SetDword("", MD_MAJOR_VERSION, 4);
  if (!Failed(hr)) hr = global.SetDword("", MD_MINOR_VERSION, 4);
  keep_or_set_number(MD_FILTER_PRIORITY, 0);
  if (!Failed(hr)) hr = global.SetString("", MD_KEY_TYPE, kGlobalKeyType);
  LANTRA_LEAVE("LantraSeedSchema", hr);
  return hr;
}

}  // namespace lantra
