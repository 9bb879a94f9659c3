// Web server configuration store ("metabase").
//
// A tree of keys addressed by paths such as "/LM/W3SVC/1/Root/docs"; each key
// holds properties identified by number, each with a data type, a user type
// and attributes. Paths compare without regard to ASCII case, keep the case
// they were first written with, and ignore empty elements (a trailing "/"
// names the same key). Property 1002 is the key's type ("IIsWebServer"...).
//
// Conventions, chosen so that callers written for the usual administration
// interface map one to one:
//   - every call returns an HRESULT (S_OK or one of the codes below) and no
//     exception leaves this interface;
//   - a key is opened with a time-out: a handle for writing excludes every
//     other handle (in any thread or process) and a handle for reading
//     excludes writers; a handle that cannot be had within the time-out
//     answers MB_E_PATH_BUSY. Keep handles short-lived and never hold two at
//     once in one thread;
//   - reads with METADATA_INHERIT also find an inheritable value (attribute
//     METADATA_INHERIT) of an ancestor, returned with METADATA_ISINHERITED;
//     with METADATA_PARTIAL_PATH as well, a path whose tail does not exist
//     reads from its deepest existing key.
// Data: numbers are 4 bytes little-endian; texts are UTF-8 without a NUL;
// a list of texts is each text followed by NUL, then one more NUL.
//
// Storage: <EtcDir>/metabase/metabase.mb, human-readable (see mbtext.h),
// replaced atomically under a lock shared by every process. Properties with
// METADATA_SECURE (key material such as a site's cookie secret) live apart in
// secret.mb, which is created 0600 whatever the umask; when root writes it
// and the metabase directory belongs to a group other than root's (the web
// agent's service group), it is 0640 with that group. Who cannot read it
// sees no secure properties (MB_E_DATA_NOT_FOUND); who cannot write the
// store gets E_ACCESSDENIED on opening for writing. Every write first
// narrows a secret file it finds open to others (any bit for others, group
// write, or a group other than the directory's) and reports the repair to
// the PermissionRepairHandler, as the registry does for its private keys.
// CMake target: qvmetabase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::mb {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x80070008);
inline constexpr HRESULT MB_E_PATH_NOT_FOUND = static_cast<HRESULT>(0x80070003);
inline constexpr HRESULT MB_E_INVALID_HANDLE = static_cast<HRESULT>(0x80070006);
inline constexpr HRESULT MB_E_INVALID_DATA = static_cast<HRESULT>(0x8007000D);  // store damaged
inline constexpr HRESULT MB_E_WRITE_FAULT = static_cast<HRESULT>(0x8007001D);
inline constexpr HRESULT MB_E_DUP_NAME = static_cast<HRESULT>(0x80070034);
inline constexpr HRESULT MB_E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007A);
inline constexpr HRESULT MB_E_PATH_BUSY = static_cast<HRESULT>(0x80070094);
inline constexpr HRESULT MB_E_ALREADY_EXISTS = static_cast<HRESULT>(0x800700B7);
inline constexpr HRESULT MB_E_NO_MORE_ITEMS = static_cast<HRESULT>(0x80070103);
inline constexpr HRESULT MB_E_DATA_NOT_FOUND = static_cast<HRESULT>(0x800CC801);

inline constexpr bool Failed(HRESULT hr) { return hr < 0; }

// Data types.
inline constexpr uint32_t ALL_METADATA = 0;
inline constexpr uint32_t DWORD_METADATA = 1;
inline constexpr uint32_t STRING_METADATA = 2;
inline constexpr uint32_t BINARY_METADATA = 3;
inline constexpr uint32_t EXPANDSZ_METADATA = 4;
inline constexpr uint32_t MULTISZ_METADATA = 5;

// Attributes.
inline constexpr uint32_t METADATA_NO_ATTRIBUTES = 0;
inline constexpr uint32_t METADATA_INHERIT = 0x1;
inline constexpr uint32_t METADATA_PARTIAL_PATH = 0x2;  // read flag, never stored
inline constexpr uint32_t METADATA_SECURE = 0x4;
inline constexpr uint32_t METADATA_ISINHERITED = 0x20;  // read result, never stored

// User types.
inline constexpr uint32_t IIS_MD_UT_SERVER = 1;
inline constexpr uint32_t IIS_MD_UT_FILE = 2;

// Access.
inline constexpr uint32_t METADATA_PERMISSION_READ = 0x1;
inline constexpr uint32_t METADATA_PERMISSION_WRITE = 0x2;

// Well-known properties.
inline constexpr uint32_t MD_KEY_TYPE = 1002;
inline constexpr uint32_t MD_SERVER_BINDINGS = 1023;
inline constexpr uint32_t MD_SECURE_BINDINGS = 2021;
inline constexpr uint32_t MD_FILTER_LOAD_ORDER = 2040;
inline constexpr uint32_t MD_FILTER_IMAGE_PATH = 2041;
inline constexpr uint32_t MD_VR_PATH = 3001;
inline constexpr uint32_t MD_ACCESS_PERM = 6016;

inline constexpr uint32_t kMaxDataSize = 1u << 20;

struct Record {
  uint32_t id = 0;
  uint32_t attributes = 0;
  uint32_t user_type = 0;  // as input to reads: 0 matches any
  uint32_t data_type = 0;  // as input to reads: 0 matches any
  std::string data;
  std::string from;  // reads: full path of the key the value came from
};

class Key;

// Opens `path` (absolute). MB_E_PATH_NOT_FOUND when it does not exist,
// MB_E_PATH_BUSY after `timeout_ms`, E_ACCESSDENIED for writing a store the
// caller may not write.
HRESULT OpenKey(const std::string& path, uint32_t access, uint32_t timeout_ms, Key* key);

// An open handle; closed by Close or the destructor. Sub-paths are relative
// to the handle's key ("" is the key itself). Not for concurrent use.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  ~Key();

  void Close();
  bool is_open() const { return lock_fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Creates a key and its missing parents; MB_E_ALREADY_EXISTS when it was
  // there already.
  HRESULT AddKey(const std::string& sub);
  // Removes a key with everything below it.
  HRESULT DeleteKey(const std::string& sub);
  // Names of the keys directly below, in stored order (sorted without case).
  HRESULT EnumKeys(const std::string& sub, uint32_t index, std::string* name);

  // Writes a value; METADATA_ISINHERITED and METADATA_PARTIAL_PATH are
  // dropped from the stored attributes. E_INVALIDARG for a type outside
  // 1..5, a number that is not 4 bytes or a malformed list.
  HRESULT SetData(const std::string& sub, const Record& record);
  // Reads record->id; record->attributes selects inheritance and partial
  // path; nonzero user_type / data_type must match. Fills every field.
  HRESULT GetData(const std::string& sub, Record* record);
  HRESULT DeleteData(const std::string& sub, uint32_t id, uint32_t data_type);
  // The key's own values, and with METADATA_INHERIT the inheritable values
  // of its ancestors that it does not override (marked METADATA_ISINHERITED).
  HRESULT GetAllData(const std::string& sub, uint32_t attributes, std::vector<Record>* records);
  // Full paths (ending in "/") of the key and the keys below it that hold a
  // value `id` of their own.
  HRESULT GetDataPaths(const std::string& sub, uint32_t id, uint32_t data_type,
                       std::vector<std::string>* paths);

  // Convenience accessors (server user type, no attributes unless given).
  HRESULT GetDword(const std::string& sub, uint32_t id, uint32_t* value, uint32_t attributes = 0);
  HRESULT GetString(const std::string& sub, uint32_t id, std::string* value, uint32_t attributes = 0);
  HRESULT GetMultiSz(const std::string& sub, uint32_t id, std::vector<std::string>* value);
  HRESULT SetDword(const std::string& sub, uint32_t id, uint32_t value,
                   uint32_t user_type = IIS_MD_UT_SERVER, uint32_t attributes = 0);
  HRESULT SetString(const std::string& sub, uint32_t id, const std::string& value,
                    uint32_t user_type = IIS_MD_UT_SERVER, uint32_t attributes = 0);
  HRESULT SetMultiSz(const std::string& sub, uint32_t id, const std::vector<std::string>& value,
                     uint32_t user_type = IIS_MD_UT_SERVER, uint32_t attributes = 0);

 private:
  friend HRESULT OpenKey(const std::string&, uint32_t, uint32_t, Key*);
  std::string path_;
  uint32_t access_ = 0;
  int lock_fd_ = -1;
};

// Opens with the usual retry: `first_ms`, then once more with `second_ms`
// when the path was busy.
HRESULT OpenKeyRetry(const std::string& path, uint32_t access, Key* key, uint32_t first_ms = 500,
                     uint32_t second_ms = 2000);

// List-of-texts coding.
std::string EncodeMultiSz(const std::vector<std::string>& texts);
bool DecodeMultiSz(const std::string& data, std::vector<std::string>* texts);

// Directory of the store: EtcDir() + "/metabase".
std::string StoreDir();

// Change detection for callers that keep values read from the store.
// StoreStamp() identifies the stored files (one stat of each, no lock) and
// changes whenever a write replaces them, in any process; WriteGeneration()
// counts the writes of this process and costs one atomic load.
std::string StoreStamp();
uint64_t WriteGeneration();
// Grows whenever the stored files may have changed, by this process or
// another: an inotify watch on the store directory, read without blocking
// (no stat); where the directory cannot be watched, the stamp decides.
uint64_t StoreChanges();

// Whether key material this process writes is saved for every reader of the
// store (root: the secret file goes to the store directory's group). Any
// other user's write would leave a secret file only that user can read.
bool WritesSharedSecrets();

// Told after a write narrowed the secret file: the file and its mode before.
// Called on the writing thread under the store lock; null removes it.
using PermissionRepairHandler = void (*)(const char* file, uint32_t old_mode);
void SetPermissionRepairHandler(PermissionRepairHandler handler);

}  // namespace qv::mb
