// The agent's schema and global key in the metabase.
#include <iterator>
#include <string>

#include "web/metabase_ops.h"
#include "web/properties.h"
#include "web/trace.h"

namespace lantra {
namespace {

constexpr char kModule[] = "LantraSchema";
using namespace qv::mb;
constexpr uint32_t kReadWrite = METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE;

// Builds a schema type entry: eight 32-bit fields, each written low byte first, for 32 bytes in
// all. The property's id, its type, the attributes and the user type sit in the first, third,
// sixth and seventh fields.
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
  // DWORD members get four zero bytes and MULTISZ members a single terminating zero. Strings and
  // binary data stay empty.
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
  // Both "already there" codes count as success, which lets the seeding run again over an existing
  // schema.
  return hr == MB_E_ALREADY_EXISTS || hr == MB_E_DUP_NAME ? S_OK : hr;
}

// Opens an absolute path for writing, making it first when missing.
HRESULT OpenOrMake(const std::string& path, Key* key) {
  // Any result other than path-not-found, success included, is returned as it is.
  HRESULT hr = OpenKeyRetry(path, kReadWrite, key);
  if (hr != MB_E_PATH_NOT_FOUND) return hr;
  Key root;
  // Adds the path relative to the root, without its leading slash. For example, "/Schema" becomes
  // "Schema".
  if (!Failed(hr = OpenKeyRetry("/", kReadWrite, &root))) hr = AddIfMissing(root, path.substr(1));
  root.Close();
  return Failed(hr) ? hr : OpenKeyRetry(path, kReadWrite, key);
}

// Substitutes the first two "%s" in order, with `b` defaulting to empty. For example,
// Format("Unable to add property: %s to class: %s\n", "X", "Classes/Y") gives "Unable to add
// property: X to class: Classes/Y".
std::string Format(const char* format, const std::string& a, const std::string& b = "") {
  std::string line = format;
  size_t at = line.find("%s");
  if (at != std::string::npos) line.replace(at, 2, a);
  at = line.find("%s");
  if (at != std::string::npos) line.replace(at, 2, b);
  return line;
}

// Holds the caller's report callback for one seeding run. Each step returns at its first error,
// after passing one line to the report if there is one.
struct Seeder {
  const SchemaReport& report;
  HRESULT Fail(HRESULT hr, const std::string& line) {
    if (report) report(line);
    return hr;
  }

  // A property is registered in two places: its name under Properties/names and its type entry
  // under Properties/types, both keyed by its id.
  HRESULT Register(Key& schema, const PropertyInfo& p, uint32_t attributes, uint32_t user_type) {
    HRESULT hr = schema.SetString("Properties/names", p.id, p.name);
    if (Failed(hr)) return Fail(hr, Format("Unable to set property schema name: %s\n", p.name));
    hr = schema.SetData("Properties/types",
                        Record{p.id, 0, IIS_MD_UT_SERVER, BINARY_METADATA, TypeRecord(p, attributes, user_type), {}});
    if (Failed(hr)) return Fail(hr, Format("Unable to set property schema type for property: %s\n", p.name));
    return S_OK;
  }

  // Makes the class key and its Mandatory and Optional children, adds each listed property as an
  // optional member, and then adds KeyType.
  HRESULT AddClass(Key& schema, const char* cls, const PropertyInfo* first, size_t count) {
    const std::string base = std::string("Classes/") + cls;
    for (const std::string& k : {base, base + "/Mandatory", base + "/Optional"}) {
      HRESULT hr = AddIfMissing(schema, k);
      if (Failed(hr)) return Fail(hr, Format("Unable to add key: %s to schema\n", "/" + k));
    }
    for (size_t i = 0; i < count; ++i) {
      HRESULT hr = schema.SetData(base + "/Optional", Member(first[i], 0, IIS_MD_UT_SERVER));
      if (Failed(hr)) return Fail(hr, Format("Unable to add property: %s to class: %s\n", first[i].name, base));
    }
    // KeyType is added to every class on top of the listed properties.
    const PropertyInfo key_type{"KeyType", MD_KEY_TYPE, STRING_METADATA};
    HRESULT hr = schema.SetData(base + "/Optional", Member(key_type, 0, IIS_MD_UT_SERVER));
    if (Failed(hr)) return Fail(hr, Format("Unable to add property: KeyType to class: %s\n", base));
    return S_OK;
  }

  HRESULT Run() {
    Key schema;
    // When /Schema can be neither opened nor created, the report tells the user to stop the
    // services that hold the store.
    HRESULT hr = OpenOrMake("/Schema", &schema);
    if (Failed(hr)) {
      return Fail(hr,
                  "Unable to open write enabled key to Metabase.\nShutdown all W3SVC services and other applications "
                  "using the Metabase.\n");
    }
    // Creates every parent key before the first write into it.
    for (const char* k : {"Properties/names", "Properties/types", "Classes/IIsWebFile/Optional",
                          "Classes/IIsWebVirtualDir/Optional", "Classes/IIsWebDirectory/Optional"}) {
      if (Failed(hr = AddIfMissing(schema, k))) return Fail(hr, Format("Unable to add key: %s to schema\n", k));
    }
    // The secured property is inherited and of file user type, unlike the server-type properties
    // of the two classes.
    if (Failed(hr = Register(schema, kSecuredProperty, METADATA_INHERIT, IIS_MD_UT_FILE))) return hr;
    for (const char* cls : {"IIsWebFile", "IIsWebVirtualDir", "IIsWebDirectory"}) {
      const std::string where = std::string("/Classes/") + cls + "/Optional";
      hr = schema.SetData(where.substr(1), Member(kSecuredProperty, METADATA_INHERIT, IIS_MD_UT_FILE));
      if (Failed(hr)) return Fail(hr, Format("Unable to add %s property to %s", kSecuredProperty.name, where));
    }
    for (const PropertyInfo* list : {kSiteProperties, kGlobalProperties}) {
      // The loop compares pointers to tell which array it holds and picks that array's length.
      size_t n = list == kSiteProperties ? std::size(kSiteProperties) : std::size(kGlobalProperties);
      for (size_t i = 0; i < n; ++i) {
        if (Failed(hr = Register(schema, list[i], 0, IIS_MD_UT_SERVER))) return hr;
      }
    }
    if (Failed(hr = AddClass(schema, kSiteKeyType, kSiteProperties, std::size(kSiteProperties)))) return hr;
    if (Failed(hr = AddClass(schema, kGlobalKeyType, kGlobalProperties, std::size(kGlobalProperties)))) return hr;
    schema.Close();
    // The global key is written only after every schema entry is in place.
    return Global();
  }

  // The global key with its defaults; values an administrator set are kept.
  HRESULT Global() {
    const char* kValues = "Unable to add properties to /LM/W3SVC/LantraGlobal key.\n";
    Key service;
    HRESULT hr = OpenOrMake("/LM/W3SVC", &service);
    if (!Failed(hr)) hr = AddIfMissing(service, "LantraGlobal");
    service.Close();
    Key global;
    if (!Failed(hr)) hr = OpenKeyRetry(kGlobalKey, kReadWrite, &global);
    if (Failed(hr)) return Fail(hr, kValues);
    auto keep_or_set = [&](uint32_t id, const std::string& text) {
      std::string have;
      // A value is written only when reading it fails, so values already present, including an
      // administrator's own, stay as they are.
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
    // Unlike the values above, both version numbers are overwritten on every run.
    if (!Failed(hr)) hr = global.SetDword("", MD_MAJOR_VERSION, 4);
    if (!Failed(hr)) hr = global.SetDword("", MD_MINOR_VERSION, 4);
    keep_or_set_number(MD_FILTER_PRIORITY, 0);
    if (Failed(hr)) return Fail(hr, kValues);
    // KeyType is always rewritten. It is what makes the key an instance of the global class.
    hr = global.SetString("", MD_KEY_TYPE, kGlobalKeyType);
    if (Failed(hr)) return Fail(hr, "Unable to add property data for 'KeyType' to /LM/W3SVC/LantraGlobal key.\n");
    return S_OK;
  }
};

}  // namespace

HRESULT LantraSeedSchema(const SchemaReport& report) {
  LANTRA_ENTER("LantraSeedSchema");
  // Wraps one run in the module's entry and exit trace lines.
  HRESULT hr = Seeder{report}.Run();
  LANTRA_LEAVE("LantraSeedSchema", hr);
  return hr;
}

// Seeds with no report, so failures leave only the returned HRESULT.
HRESULT LantraSeedSchema() { return LantraSeedSchema(SchemaReport{}); }

}  // namespace lantra
