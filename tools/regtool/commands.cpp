/*
 * Runs the regtool subcommands against keys below HKEY_LOCAL_MACHINE. RunCommand picks one Cmd
 * function by the first argument. Each Cmd function checks its argument count, turns the key
 * argument into a sub-path with KeyArg, opens or creates a Key, and reports any failure through
 * Fail, which writes a message to err and returns an exit code. Export and import share one text
 * form: ExportTree walks a key depth-first and appends one formatted section per key, and
 * CmdImport parses such text, checks every section, and only then applies them in order.
 * DeleteTree and ExportTree refuse to go deeper than kMaxDepth levels.
 */
#include "tools/regtool/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "platform/registry/keybatch.h"
#include "platform/registry/keypath.h"
#include "platform/registry/regfile.h"
#include "platform/registry/registry.h"
#include "tools/regtool/valueargs.h"

namespace qv::regtool {
namespace {

using namespace qv::reg;

// A tree deeper than this makes DeleteTree and ExportTree return ERROR_INVALID_PARAMETER, which
// ExitFor turns into kExitUsage and StatusText reports as "invalid name".
constexpr int kMaxDepth = 256;

// Converts a status into the process exit code. A missing key and a deleted key both give
// kExitNotFound, and any status not listed here (damaged file, out of memory and so on) gives
// kExitFailed.
int ExitFor(LSTATUS st) {
  switch (st) {
    case ERROR_SUCCESS:
      return kExitOk;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_KEY_DELETED:
      return kExitNotFound;
    case ERROR_ACCESS_DENIED:
      return kExitDenied;
    case ERROR_INVALID_PARAMETER:
      return kExitUsage;
    default:
      return kExitFailed;
  }
}

// Any status not listed prints its number, so an unexpected failure can still be identified from
// the message.
std::string StatusText(LSTATUS st) {
  switch (st) {
    case ERROR_FILE_NOT_FOUND:
      return "not found";
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_INVALID_PARAMETER:
      return "invalid name";
    case ERROR_KEY_DELETED:
      return "key was deleted";
    case ERROR_BADDB:
      return "key file is damaged";
    case ERROR_OUTOFMEMORY:
      return "out of memory";
    default:
      return "storage failure (" + std::to_string(st) + ")";
  }
}

// Writes "regtool: WHAT: TEXT" and returns the matching exit code, so a caller can report and exit
// in a single return.
int Fail(std::ostream& err, const std::string& what, LSTATUS st) {
  err << "regtool: " << what << ": " << StatusText(st) << "\n";
  return ExitFor(st);
}

int Usage(std::ostream& err, const std::string& msg) {
  err << "regtool: " << msg << " (see regtool --help)\n";
  return kExitUsage;
}

// A key argument: "HKEY_LOCAL_MACHINE\\A\\B", "HKLM\\A\\B" or "A\\B". Gives
// the path below the root and the full name for messages and exports.
bool KeyArg(const std::string& arg, std::string* sub, std::string* full) {
  std::string_view rest = arg;
  // If no root name is recognised, rest is reset to the whole argument, so "A\\B" is read as a
  // path below the root.
  if (!StripRootName(arg, &rest)) rest = arg;
  std::vector<std::string> parts;
  // A path that SplitKeyPath rejects ends here with false, and every caller turns that into a
  // usage error.
  if (!SplitKeyPath(rest, &parts)) return false;
  for (const std::string& p : parts) {
    // Every component must have a non-empty encoding. After that, sub is rejoined from the parts
    // and full gets the root's name in front; an empty sub (the root itself) makes full just
    // kRootName.
    if (EncodeComponent(p).empty()) return false;
  }
  *sub = JoinKeyPath(parts);
  *full = sub->empty() ? std::string(kRootName) : std::string(kRootName) + "\\" + *sub;
  return true;
}

int CmdGet(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 3) return Usage(err, "get takes KEY NAME");
  std::string sub, full;
  if (!KeyArg(a[1], &sub, &full)) return Usage(err, "bad key name '" + a[1] + "'");
  Key key;
  // get only needs read access, so it works on keys it could not modify.
  LSTATUS st = key.Open(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_READ);
  if (st != ERROR_SUCCESS) return Fail(err, "key " + full, st);
  uint32_t type = 0, size = 0;
  std::string data;
  // The value may grow between the two reads; retry a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // With a null buffer the call only reports the type and the current size, which the second
    // call then uses as the buffer length.
    st = QueryValue(key.get(), a[2].c_str(), &type, nullptr, &size);
    if (st != ERROR_SUCCESS) break;
    data.assign(size, '\0');
    st = QueryValue(key.get(), a[2].c_str(), &type, data.data(), &size);
    // ERROR_MORE_DATA means the value grew after it was measured, so the loop measures again. If
    // it still grows after five tries, the status stays ERROR_MORE_DATA and is reported through
    // Fail as kExitFailed.
    if (st != ERROR_MORE_DATA) break;
  }
  if (st != ERROR_SUCCESS) return Fail(err, "value '" + a[2] + "' of " + full, st);
  // After the second query, size holds the bytes actually written, which can be fewer than the
  // buffer; the resize trims the rest.
  data.resize(size);
  out << ShowValue(type, data) << "\n";
  return kExitOk;
}

int CmdSet(const std::vector<std::string>& a, std::ostream& err) {
  // TYPE is required, but there may be no VALUE arguments at all; BuildValue decides whether that
  // is allowed for the type.
  if (a.size() < 4) return Usage(err, "set takes KEY NAME TYPE VALUE...");
  std::string sub, full;
  if (!KeyArg(a[1], &sub, &full)) return Usage(err, "bad key name '" + a[1] + "'");
  uint32_t type = 0;
  if (!ParseTypeName(a[3], &type)) {
    return Usage(err, "unknown type '" + a[3] + "' (dword, sz, expand_sz, binary, multi_sz)");
  }
  std::string data, why;
  std::vector<std::string> values(a.begin() + 4, a.end());
  // The value is checked and encoded before any key is opened, so bad input never creates the key.
  if (!BuildValue(type, values, &data, &why)) return Usage(err, why);
  Key key;
  // Create makes any missing keys along the path. Query access is requested together with set
  // access.
  LSTATUS st = key.Create(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_SET_VALUE | KEY_QUERY_VALUE);
  if (st != ERROR_SUCCESS) return Fail(err, "key " + full, st);
  st = SetValue(key.get(), a[2].c_str(), type, data.data(), static_cast<uint32_t>(data.size()));
  if (st != ERROR_SUCCESS) return Fail(err, "value '" + a[2] + "' of " + full, st);
  return kExitOk;
}

int CmdDelete(const std::vector<std::string>& a, std::ostream& err) {
  // The key must already exist; a missing key or a missing value both end with kExitNotFound.
  if (a.size() != 3) return Usage(err, "delete takes KEY NAME");
  std::string sub, full;
  if (!KeyArg(a[1], &sub, &full)) return Usage(err, "bad key name '" + a[1] + "'");
  Key key;
  LSTATUS st = key.Open(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_SET_VALUE | KEY_QUERY_VALUE);
  if (st != ERROR_SUCCESS) return Fail(err, "key " + full, st);
  st = DeleteValue(key.get(), a[2].c_str());
  if (st != ERROR_SUCCESS) return Fail(err, "value '" + a[2] + "' of " + full, st);
  return kExitOk;
}

// Deletes the children before the key itself, because DeleteKey is applied only after the key has
// no subkeys left.
LSTATUS DeleteTree(HKEY parent, const std::string& sub, int depth) {
  if (depth > kMaxDepth) return ERROR_INVALID_PARAMETER;
  Key key;
  LSTATUS st = key.Open(parent, sub.c_str(), KEY_READ);
  if (st != ERROR_SUCCESS) return st;
  char name[kMaxKeyNameLength + 1];
  while (true) {
    // size is reset on every pass because EnumKey is given the buffer's capacity through it.
    uint32_t size = sizeof name;
    // Index 0 is always read because each recursive call removes that child, which moves the next
    // child to index 0. Counting upward would skip every other child.
    st = EnumKey(key.get(), 0, name, &size);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return st;
    st = DeleteTree(key.get(), name, depth + 1);
    if (st != ERROR_SUCCESS) return st;
  }
  return DeleteKey(parent, sub.c_str());
}

int CmdDeleteKey(const std::vector<std::string>& a, std::ostream& err) {
  // The recursive flag is recognised only as the third argument, so "delete-key K extra" is a
  // usage error.
  bool recursive = a.size() == 3 && (a[2] == "-r" || a[2] == "--recursive");
  if (a.size() != 2 && !recursive) return Usage(err, "delete-key takes KEY [--recursive]");
  std::string sub, full;
  if (!KeyArg(a[1], &sub, &full)) return Usage(err, "bad key name '" + a[1] + "'");
  // An argument of "HKLM" alone leaves sub empty, and that is refused here before anything is
  // touched.
  if (sub.empty()) return Usage(err, "the root key cannot be deleted");
  LSTATUS st = recursive ? DeleteTree(HKEY_LOCAL_MACHINE, sub, 0)
                         : DeleteKey(HKEY_LOCAL_MACHINE, sub.c_str());
  // When a plain delete is denied, the code checks for subkeys. If the key opens and has at least
  // one, the subkeys message is printed and the exit is kExitFailed rather than kExitDenied.
  if (st == ERROR_ACCESS_DENIED && !recursive) {
    Key key;
    uint32_t size = kMaxKeyNameLength + 1;
    char name[kMaxKeyNameLength + 1];
    if (key.Open(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_READ) == ERROR_SUCCESS &&
        EnumKey(key.get(), 0, name, &size) == ERROR_SUCCESS) {
      err << "regtool: key " << full << " has subkeys (use --recursive)\n";
      return kExitFailed;
    }
  }
  if (st != ERROR_SUCCESS) return Fail(err, "key " + full, st);
  return kExitOk;
}

int CmdList(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 2) return Usage(err, "list takes KEY");
  std::string sub, full;
  if (!KeyArg(a[1], &sub, &full)) return Usage(err, "bad key name '" + a[1] + "'");
  Key key;
  LSTATUS st = key.Open(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_READ);
  if (st != ERROR_SUCCESS) return Fail(err, "key " + full, st);
  RegSection section;
  // ReadKey loads all of the key's values at once. Subkeys are not listed.
  st = ReadKey(key.get(), &section);
  if (st != ERROR_SUCCESS) return Fail(err, "key " + full, st);
  for (const RegValue& v : section.values) {
    // The default value has an empty name and is printed as "@", the same marker the export text
    // uses.
    out << (v.name.empty() ? std::string("@") : v.name) << "\t" << TypeName(v.type) << "\t"
        << FormatData(v.type, v.data) << "\n";
  }
  return kExitOk;
}

// Appends this key's section to text, then each child's section with its path built from this one.
// The output is pre-order, so a parent always comes before its children.
LSTATUS ExportTree(HKEY key, const std::string& path, int depth, std::string* text) {
  if (depth > kMaxDepth) return ERROR_INVALID_PARAMETER;
  RegSection section;
  LSTATUS st = ReadKey(key, &section);
  if (st != ERROR_SUCCESS) return st;
  // section.path is replaced by the requested path only when NamesEqual finds them different. The
  // child paths below are built from the result.
  if (!NamesEqual(section.path, path)) section.path = path;
  *text += FormatSection(section);
  char name[kMaxKeyNameLength + 1];
  // Counting upward is fine here because export removes nothing while it walks.
  for (uint32_t i = 0;; ++i) {
    uint32_t size = sizeof name;
    st = EnumKey(key, i, name, &size);
    // Running out of children ends this level successfully; any other enumeration or open error
    // stops the whole export.
    if (st == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (st != ERROR_SUCCESS) return st;
    Key child;
    st = child.Open(key, name, KEY_READ);
    if (st != ERROR_SUCCESS) return st;
    st = ExportTree(child.get(), section.path + "\\" + name, depth + 1, text);
    if (st != ERROR_SUCCESS) return st;
  }
}

// Writes a file whole: a new file renamed over the old one. The file is
// the caller's alone (0600): an export may carry private keys.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".regtool-tmp";
  // A temp file left over from an earlier run is removed so that O_EXCL can succeed.
  std::remove(tmp.c_str());
  // O_EXCL and O_NOFOLLOW refuse an existing file or symlink at the temp name. The 0600 creation
  // mode is still narrowed by the umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried. A zero-byte write or another error leaves done short, which
    // counts as failure below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fchmod sets exactly 0600 whatever the umask was.
  const bool written = done == text.size() && ::fchmod(fd, 0600) == 0;
  // A failed close, a short write or a failed rename deletes the temp file and leaves any existing
  // file at path as it was. Only a successful rename replaces it.
  if (::close(fd) != 0 || !written || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

int CmdPrivate(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 2) return Usage(err, "private takes KEY");
  std::string sub, full;
  if (!KeyArg(a[1], &sub, &full)) return Usage(err, "bad key name '" + a[1] + "'");
  Key key;
  // Set-value access is required to mark a key. MarkKeyPrivate runs only if the open succeeded, so
  // a missing key reports not found.
  LSTATUS st = key.Open(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_SET_VALUE | KEY_QUERY_VALUE);
  if (st == ERROR_SUCCESS) st = MarkKeyPrivate(key.get());
  if (st != ERROR_SUCCESS) return Fail(err, "key " + full, st);
  out << full << " is private\n";
  return kExitOk;
}

int CmdExport(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() != 2 && a.size() != 3) return Usage(err, "export takes KEY [FILE]");
  std::string sub, full;
  if (!KeyArg(a[1], &sub, &full)) return Usage(err, "bad key name '" + a[1] + "'");
  Key key;
  LSTATUS st = key.Open(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_READ);
  if (st != ERROR_SUCCESS) return Fail(err, "key " + full, st);
  // The export starts with a ';' comment line and a blank line; the import parser skips comment
  // lines.
  std::string text = "; registry export\n\n";
  // The top section is headed with the full name, for example "HKEY_LOCAL_MACHINE\\SOFTWARE\\A",
  // and the child headers are built from it.
  st = ExportTree(key.get(), full, 0, &text);
  if (st != ERROR_SUCCESS) return Fail(err, "export of " + full, st);
  // The whole export is built in memory first, so a failure during the walk writes nothing to the
  // output or the file.
  if (a.size() == 2 || a[2] == "-") {
    out << text;
    return kExitOk;
  }
  if (!WriteFileAtomically(a[2], text)) {
    err << "regtool: cannot write " << a[2] << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int CmdImport(const std::vector<std::string>& a, std::ostream& err) {
  if (a.size() != 2) return Usage(err, "import takes FILE (or - for standard input)");
  std::string text;
  if (a[1] == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream f(a[1], std::ios::binary);
    if (!f) {
      err << "regtool: cannot read " << a[1] << "\n";
      // An unreadable import file returns kExitNotFound, the same code as a missing key.
      return kExitNotFound;
    }
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::vector<RegSection> sections;
  std::string why;
  // A parse failure is a usage error, prefixed with the file name ("-" for standard input).
  if (!ParseRegText(text, &sections, &why)) return Usage(err, a[1] + ": " + why);

  // Everything is checked before anything is written.
  std::vector<std::string> subs(sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    std::string_view rest;
    std::string full;
    // A section header must carry a root name that StripRootName accepts, so a header naming
    // another root is refused. The rest of the header is then checked like a command-line key.
    if (!StripRootName(sections[i].path, &rest) || !KeyArg(std::string(rest), &subs[i], &full)) {
      return Usage(err, a[1] + ": bad key name '" + sections[i].path + "'");
    }
    // Every header is checked before the apply loop starts, so one bad header means nothing is
    // written.
    if (subs[i].empty() && sections[i].remove) {
      return Usage(err, a[1] + ": the root key cannot be deleted");
    }
  }
  for (size_t i = 0; i < sections.size(); ++i) {
    const RegSection& s = sections[i];
    LSTATUS st;
    if (s.remove) {
      st = DeleteTree(HKEY_LOCAL_MACHINE, subs[i], 0);
      // Removing a key that is already absent counts as success, so the same text can be imported
      // twice.
      if (st == ERROR_FILE_NOT_FOUND) st = ERROR_SUCCESS;
    } else {
      Key key;
      st = key.Create(HKEY_LOCAL_MACHINE, subs[i].c_str(), KEY_SET_VALUE | KEY_QUERY_VALUE);
      // ApplyValues sets and removes all of the section's values on the freshly opened key.
      if (st == ERROR_SUCCESS) st = ApplyValues(key.get(), s.values);
    }
    if (st != ERROR_SUCCESS) {
      int rc = Fail(err, "import of " + s.path, st);
      // Keys written before a failure stay written. For example, a failure at i == 2 reports that
      // 2 keys were imported.
      if (i > 0) err << "regtool: the " << i << " key(s) before it were imported\n";
      return rc;
    }
  }
  return kExitOk;
}

}  // namespace

// Every handler receives the whole vector, so a[1] is the first operand after the command name.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err, "no command");
  const std::string& cmd = args[0];
  if (cmd == "get") return CmdGet(args, out, err);
  if (cmd == "set") return CmdSet(args, err);
  if (cmd == "delete") return CmdDelete(args, err);
  if (cmd == "delete-key") return CmdDeleteKey(args, err);
  if (cmd == "list") return CmdList(args, out, err);
  if (cmd == "export") return CmdExport(args, out, err);
  if (cmd == "import") return CmdImport(args, err);
  if (cmd == "private") return CmdPrivate(args, out, err);
  return Usage(err, "unknown command '" + cmd + "'");
}

}  // namespace qv::regtool
