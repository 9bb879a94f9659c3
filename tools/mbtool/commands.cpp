/*
 * Carries out one mbtool command against the metabase store: Run splits the arguments into a
 * command, a path and options, checks them, and opens one key with read access, or read and write
 * access for set, delete and create. Properties are resolved in a fixed order: a number first,
 * then a built-in table of names, then the string values under /Schema/Properties/names, which
 * PropertyName also reads to label enum output. Every store result is an HRESULT; Fail turns a
 * failing one into a message on err and an exit code, while usage errors print the usage text.
 */
#include "tools/mbtool/commands.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "platform/metabase/mbtext.h"
#include "platform/metabase/metabase.h"

namespace qv::mbtool {

// The exit codes listed at its end are the values ExitFor returns.
const char kUsage[] =
    "Usage: mbtool COMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Reads and changes the web server configuration store (the metabase) under\n"
    "the system root ($TAVRIK_ROOT/etc/tavrik/metabase).\n"
    "\n"
    "Commands:\n"
    "  get PATH PROPERTY        print one value: user type, attributes, type:value;\n"
    "                           with --inherit the value may come from an ancestor\n"
    "                           (shown as \"inherited from KEY\")\n"
    "  set PATH PROPERTY TYPE VALUE...\n"
    "                           write a value; TYPE is dword, string, expandsz,\n"
    "                           binary (hex pairs) or multisz (one VALUE per text,\n"
    "                           none for an empty list)\n"
    "  delete PATH [PROPERTY]   remove a value, or the key with everything below\n"
    "  create PATH              add a key and its missing parents\n"
    "  enum PATH                list the key's values; with --inherit also those\n"
    "                           it inherits, marked with their key\n"
    "  keys PATH                list the keys directly below PATH\n"
    "\n"
    "PROPERTY is a number (decimal or 0x hexadecimal) or a property name known\n"
    "to /Schema/Properties/names (also KeyType, ServerBindings, SecureBindings).\n"
    "\n"
    "Options:\n"
    "  --inherit     get/enum: follow inheritance; set: the value is inheritable\n"
    "  --partial     get: read through keys that do not exist (with --inherit)\n"
    "  --user TYPE   set: user type server (default), file or a number\n"
    "  --secure      set: key material, kept in the private secret file\n"
    "  --show-secret get/enum: print secure values (otherwise hidden)\n"
    "  --help        this text\n"
    "\n"
    "Exit codes: 0 done, 1 failure, 2 usage, 3 not found, 4 access denied,\n"
    "5 the store is busy (another writer holds it).\n";

namespace {

using namespace qv::mb;

// Options may stand anywhere among the arguments; everything else stays in positional in its
// original order.
struct Options {
  std::vector<std::string> positional;
  bool inherit = false, partial = false, secure = false, show_secret = false;
  uint32_t user_type = IIS_MD_UT_SERVER;
};

// Codes not listed, MB_E_ALREADY_EXISTS among them, end as a general failure; create turns an
// existing key into success before it gets here.
int ExitFor(HRESULT hr) {
  switch (hr) {
    case S_OK: return kExitOk;
    case MB_E_PATH_NOT_FOUND:
    case MB_E_DATA_NOT_FOUND: return kExitNotFound;
    case E_ACCESSDENIED: return kExitDenied;
    case MB_E_PATH_BUSY: return kExitBusy;
    case E_INVALIDARG: return kExitUsage;
    default: return kExitFailed;
  }
}

// Unknown codes print as hex, e.g. "error 0x0000002A"; 32 bytes hold that text with room to spare.
std::string Text(HRESULT hr) {
  switch (hr) {
    case MB_E_PATH_NOT_FOUND: return "path not found";
    case MB_E_DATA_NOT_FOUND: return "no such value";
    case E_ACCESSDENIED: return "access denied";
    case MB_E_PATH_BUSY: return "the store is busy";
    case MB_E_ALREADY_EXISTS: return "already exists";
    case E_INVALIDARG: return "invalid argument";
    case MB_E_INVALID_DATA: return "the store file is damaged";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "error 0x%08X", static_cast<unsigned>(hr));
      return buf;
    }
  }
}

// Prints e.g. "mbtool: set /LM: access denied (0x...)" and returns the exit code matching hr.
int Fail(std::ostream& err, const std::string& what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  err << "mbtool: " << what << ": " << Text(hr) << " (" << code << ")\n";
  return ExitFor(hr);
}

// Base 0 accepts "0x20000" as hex, "10" as decimal and a leading 0 as octal; trailing text,
// overflow past 32 bits and a leading minus are all rejected.
bool ParseNumber(const std::string& s, uint32_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // errno is cleared so only an ERANGE from this strtoull call counts.
  errno = 0;
  unsigned long long n = std::strtoull(s.c_str(), &end, 0);
  if (*end || errno || n > 0xFFFFFFFFull || s[0] == '-') return false;
  *v = static_cast<uint32_t>(n);
  return true;
}

// Names are compared after LowerPath on both sides, so the match ignores case.
bool NamesEqual(const std::string& a, const std::string& b) { return LowerPath(a) == LowerPath(b); }

// Resolves a property name or number.
bool ResolveProperty(const std::string& s, uint32_t* id) {
  // A number is tried first, so a text that parses as a number never reaches the name tables.
  if (ParseNumber(s, id)) return true;
  // These seven names resolve even when the store has no names key.
  static const struct {
    const char* name;
    uint32_t id;
  } kBuiltIn[] = {{"KeyType", MD_KEY_TYPE}, {"ServerBindings", MD_SERVER_BINDINGS},
                  {"SecureBindings", MD_SECURE_BINDINGS}, {"FilterLoadOrder", MD_FILTER_LOAD_ORDER},
                  {"FilterPath", MD_FILTER_IMAGE_PATH}, {"Path", MD_VR_PATH}, {"AccessFlags", MD_ACCESS_PERM}};
  for (const auto& b : kBuiltIn) {
    if (NamesEqual(s, b.name)) {
      *id = b.id;
      return true;
    }
  }
  Key names;
  // With no names key, or an unreadable one, the name is unknown and Run reports a usage error.
  if (OpenKeyRetry("/Schema/Properties/names", METADATA_PERMISSION_READ, &names) != S_OK) return false;
  std::vector<Record> all;
  if (names.GetAllData("", 0, &all) != S_OK) return false;
  for (const Record& r : all) {
    // Only string values count, and the first match in store order wins.
    if (r.data_type == STRING_METADATA && NamesEqual(r.data, s)) {
      *id = r.id;
      return true;
    }
  }
  return false;
}

// Opens the names key anew on each call and returns an empty name on any failure, so PrintRecord
// then just leaves the name out.
std::string PropertyName(uint32_t id) {
  Key names;
  if (OpenKeyRetry("/Schema/Properties/names", METADATA_PERMISSION_READ, &names) != S_OK) return "";
  std::string name;
  return names.GetString("", id, &name) == S_OK ? name : "";
}

// get prints without the id; enum passes with_id, giving e.g. "0x00020000 (NAME) file,inherit
// dword:1 (inherited from /LM/W3SVC/1/Root)".
void PrintRecord(std::ostream& out, const Record& r, bool show_secret, bool with_id) {
  if (with_id) {
    char idtext[16];
    std::snprintf(idtext, sizeof idtext, "0x%08x", r.id);
    out << idtext;
    std::string name = PropertyName(r.id);
    if (!name.empty()) out << " (" << name << ")";
    out << " ";
  }
  // The inherited flag is masked out here and shown only by the trailing "inherited from" text.
  out << FormatUserType(r.user_type, r.attributes & ~METADATA_ISINHERITED) << " ";
  if ((r.attributes & METADATA_SECURE) && !show_secret) {
    // Without --show-secret only the size shows, e.g. "<secret, 2 bytes>" for a two-byte value.
    out << "<secret, " << r.data.size() << " bytes>";
  } else {
    out << FormatValue(r);
  }
  if (r.attributes & METADATA_ISINHERITED) out << " (inherited from " << r.from << ")";
  out << "\n";
}

bool ParseArgs(const std::vector<std::string>& args, Options* o, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--inherit") {
      o->inherit = true;
    } else if (a == "--partial") {
      o->partial = true;
    } else if (a == "--secure") {
      o->secure = true;
    } else if (a == "--show-secret") {
      o->show_secret = true;
    } else if (a == "--user") {
      // --user takes the next argument as its type; a missing one, or a type that is neither a
      // name nor a number, stops parsing.
      if (++i >= args.size()) return *error = "--user needs a type", false;
      if (args[i] == "server") {
        o->user_type = IIS_MD_UT_SERVER;
      } else if (args[i] == "file") {
        o->user_type = IIS_MD_UT_FILE;
      } else if (!ParseNumber(args[i], &o->user_type)) {
        return *error = "unknown user type " + args[i], false;
      }
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      return *error = "unknown option " + a, false;
    } else {
      o->positional.push_back(a);
    }
  }
  return true;
}

// Sets data_type and data for the chosen type; on a usage error it returns false with *error set.
bool BuildRecord(const std::string& type, const std::vector<std::string>& values, Record* r,
                 std::string* error) {
  if (type == "dword") {
    uint32_t n;
    if (values.size() != 1 || !ParseNumber(values[0], &n)) return *error = "dword needs one number", false;
    r->data_type = DWORD_METADATA;
    r->data.assign(4, '\0');
    // Stored least significant byte first: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) r->data[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  } else if (type == "string" || type == "expandsz") {
    if (values.size() != 1) return *error = type + " needs one text", false;
    r->data_type = type == "string" ? STRING_METADATA : EXPANDSZ_METADATA;
    r->data = values[0];
  } else if (type == "binary") {
    // An odd length fails at once; an empty text is even and gives an empty binary value.
    if (values.size() != 1 || values[0].size() % 2) return *error = "binary needs hex pairs", false;
    r->data_type = BINARY_METADATA;
    r->data.clear();
    for (size_t i = 0; i < values[0].size(); i += 2) {
      uint32_t b;
      // Each pair is parsed as "0x" plus the pair, so "0g" fails because strtoull stops at 'g'.
      if (!ParseNumber("0x" + values[0].substr(i, 2), &b)) return *error = "binary needs hex pairs", false;
      r->data.push_back(static_cast<char>(b));
    }
  } else if (type == "multisz") {
    // All texts are checked before the record is changed; no texts at all gives an empty list.
    for (const std::string& v : values) {
      if (v.empty()) return *error = "multisz texts may not be empty", false;
    }
    r->data_type = MULTISZ_METADATA;
    r->data = EncodeMultiSz(values);
  } else {
    return *error = "unknown type " + type, false;
  }
  return true;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // --help or -h anywhere wins, even next to options ParseArgs would reject.
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      out << kUsage;
      return kExitOk;
    }
  }
  Options o;
  std::string error;
  if (!ParseArgs(args, &o, &error)) {
    err << "mbtool: " << error << "\n" << kUsage;
    return kExitUsage;
  }
  auto usage = [&](const std::string& why) {
    err << "mbtool: " << why << "\n" << kUsage;
    return kExitUsage;
  };
  // Every command needs a path, so an empty command line is a usage error.
  if (o.positional.size() < 2) return usage("a command and a path are needed");
  const std::string& cmd = o.positional[0];
  const std::string& path = o.positional[1];
  Key key;
  // Only these three commands ask for write access; get, enum and keys open read-only.
  bool write = cmd == "set" || cmd == "delete" || cmd == "create";
  uint32_t access = METADATA_PERMISSION_READ | (write ? METADATA_PERMISSION_WRITE : 0);

  if (cmd == "create") {
    if (o.positional.size() != 2) return usage("create takes a path");
    // The key is added relative to the root, and its missing parents come with it.
    HRESULT hr = OpenKeyRetry("/", access, &key);
    if (hr == S_OK) hr = key.AddKey(path);
    // An existing key counts as success, so running create twice is harmless.
    if (hr == MB_E_ALREADY_EXISTS) hr = S_OK;
    return hr == S_OK ? kExitOk : Fail(err, "create " + path, hr);
  }
  // Command names are checked only after create has been handled.
  if (cmd != "get" && cmd != "set" && cmd != "delete" && cmd != "enum" && cmd != "keys") {
    return usage("unknown command " + cmd);
  }
  uint32_t id = 0;
  // delete resolves a property only when one is given; without one it removes the whole key.
  if ((cmd == "get" || cmd == "set" || (cmd == "delete" && o.positional.size() > 2))) {
    if (o.positional.size() < 3) return usage(cmd + " needs a property");
    if (!ResolveProperty(o.positional[2], &id)) return usage("unknown property " + o.positional[2]);
  }
  Record to_set;
  // The record is built before any key is opened, so a bad type or value is a usage error and
  // leaves the store as it was.
  if (cmd == "set") {
    if (o.positional.size() < 4) return usage("set needs a type and a value");
    to_set.id = id;
    to_set.user_type = o.user_type;
    to_set.attributes = (o.inherit ? METADATA_INHERIT : 0) | (o.secure ? METADATA_SECURE : 0);
    // Everything after the type is a value; multisz takes any number of them, the other types
    // exactly one.
    std::vector<std::string> values(o.positional.begin() + 4, o.positional.end());
    if (!BuildRecord(o.positional[3], values, &to_set, &error)) return usage(error);
  }
  // Reads with a partial path open the deepest existing key.
  std::string open_path = path, sub;
  // For a get with both --partial and --inherit, a missing key is retried one parent at a time and
  // the missing names gather in sub: with /a/b/c absent and /a/b present, the first pass opens
  // /a/b with sub "c". A missing /a/b as well would give sub "b/c" from /a.
  HRESULT hr = OpenKeyRetry(open_path, access, &key);
  while (hr == MB_E_PATH_NOT_FOUND && cmd == "get" && o.partial && o.inherit) {
    std::string norm, parent;
    if (!NormalizePath(open_path, &norm) || !ParentPath(norm, &parent)) break;
    // Below the root the parent has no trailing slash, so one more character is skipped to drop
    // the separator.
    sub = norm.substr(parent == "/" ? 1 : parent.size() + 1) + (sub.empty() ? "" : "/" + sub);
    open_path = parent;
    hr = OpenKeyRetry(open_path, access, &key);
  }
  // Failures are reported against the path as the user typed it, not against the parent that was
  // last tried.
  if (hr != S_OK) return Fail(err, path, hr);

  if (cmd == "get") {
    // Extra arguments are found only after the key opened, so a missing path is reported as not
    // found first.
    if (o.positional.size() != 3) return usage("get takes a path and a property");
    Record r;
    r.id = id;
    // The flags ride on the request record; sub is the missing tail below the opened key and is
    // empty when the full path exists.
    r.attributes = (o.inherit ? METADATA_INHERIT : 0) | (o.partial ? METADATA_PARTIAL_PATH : 0);
    hr = key.GetData(sub, &r);
    if (hr != S_OK) return Fail(err, path + " " + o.positional[2], hr);
    PrintRecord(out, r, o.show_secret, false);
    return kExitOk;
  }
  if (cmd == "set") {
    hr = key.SetData("", to_set);
    return hr == S_OK ? kExitOk : Fail(err, "set " + path, hr);
  }
  if (cmd == "delete") {
    if (o.positional.size() > 3) return usage("delete takes a path and at most one property");
    // ALL_METADATA removes the value whatever its data type.
    hr = o.positional.size() == 3 ? key.DeleteData("", id, ALL_METADATA) : S_OK;
    if (o.positional.size() == 2) {
      // key.path() is the stored form of the path, so the parent and the child name come from it
      // and not from the user's spelling.
      std::string norm = key.path(), parent;
      key.Close();
      // Only the root has no parent; it was opened with write access before this refusal.
      if (!ParentPath(norm, &parent)) return usage("the root cannot be deleted");
      hr = OpenKeyRetry(parent, access, &key);
      // E.g. /LM/W3SVC/1/Root opens /LM/W3SVC/1 and deletes "Root"; /LM opens "/" and deletes
      // "LM".
      if (hr == S_OK) hr = key.DeleteKey(norm.substr(parent == "/" ? 1 : parent.size() + 1));
    }
    return hr == S_OK ? kExitOk : Fail(err, "delete " + path, hr);
  }
  if (cmd == "enum") {
    std::vector<Record> all;
    hr = key.GetAllData("", o.inherit ? METADATA_INHERIT : 0, &all);
    if (hr != S_OK) return Fail(err, path, hr);
    // The header shows key.path(), the path as the store holds it.
    out << "[" << key.path() << "]\n";
    for (const Record& r : all) PrintRecord(out, r, o.show_secret, true);
    return kExitOk;
  }
  // keys
  std::string name;
  // Child keys are read by index until EnumKeys stops returning S_OK.
  for (uint32_t i = 0; (hr = key.EnumKeys("", i, &name)) == S_OK; ++i) {
    std::string type;
    out << name;
    // Each child's KeyType is read through its relative name and shown only when it has one.
    if (key.GetString(name, MD_KEY_TYPE, &type) == S_OK) out << "  (" << type << ")";
    out << "\n";
  }
  // MB_E_NO_MORE_ITEMS is the normal end of the listing; any other code is a failure.
  return hr == MB_E_NO_MORE_ITEMS ? kExitOk : Fail(err, path, hr);
}

}  // namespace qv::mbtool
