/*
 * Serves HTML templates, images and strings.txt messages, cached per template directory and per
 * language, and fills them with values. It falls back to built-in pages when a file is missing or
 * cannot be filled. Lookups try the site's directory by the request's languages, then the global
 * directory by language, then each directory's language-neutral file, and the first hit wins. Both
 * files and misses are cached until InitTemplates rebuilds or TermTemplates drops the cache;
 * before InitTemplates, lookups find nothing. One mutex guards every cache and is held for each
 * whole public call.
 */
#include "web/templates.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <set>

#include "web/timebase.h"
#include "web/trace.h"

namespace lantra {

// The position of each name here is the template index that LoadTemplate, kError and kShowSys use.
const char* const kTemplateFiles[kTemplateCount] = {
    "passcode.htm", "nextprn.htm",  "newpin.htm",   "newpin1.htm",   "newpin2.htm",  "showsys.htm",
    "error.htm",    "flterror.htm", "grpdeny.htm",  "passcdro.htm",  "multidom.htm", "redirect.htm",
    "sslredir.htm", "forbidden.htm", "notfound.htm", "ok.jpg",       "denied.jpg"};

// This is the fallback for GenHTMLError, and its %s takes the error message.
const char kResource104[] =
    "<HTML><HEAD><TITLE>Vexa Web Access Authentication  Extension Error</TITLE></HEAD><BODY><H1>Vexa Web Access "
    "Authentication Extension Error.</H1><HR><H1>%s</H1><HR><HR></BODY></HTML>";
// This is the fallback for the other pages. Fill also returns it unfilled when filling the
// fallback itself fails.
const char kResource105[] =
    "<HTML><HEAD><TITLE>Vexa Web Access Authentication Extension Error</TITLE></HEAD><BODY><H1>Vexa Web Access "
    "Authentication Extension Error.<HR>Internal Server Error<HR><HR></H1></BODY></HTML>";
const char kResource110[] =
    "<html><head><title>Error 500</title></head><body><h2>HTTP Error 500</h2><p><strong>500 Server "
    "Error</strong></p><p>The Web server security configuration is incorrect.</p><p>Contact the server "
    "administrator if this problem persists.</p></body></html>";
// GenHTMLMessage returns this when no source has the message or it cannot be filled.
const char kNoMessageText[] = "Vexa Web Access Authentication: Internal server configuration error";

namespace {

constexpr char kModule[] = "LantraTemplates";
constexpr char kNeutral[] = "default lang";
// Entries are created from the languages a request names. The cap keeps the cache from growing
// without bound, and languages beyond it are read uncached.
constexpr size_t kMaxLanguagesPerDir = 64;  // bounds the entries a browser can make
// Files larger than 1 MiB are treated as unreadable.
constexpr size_t kMaxTemplateSize = 1u << 20;
// Longer message values are cut to 1023 characters.
constexpr size_t kMaxMessage = 1023;

// A slot has three states: not yet looked for, holding text, or missing.
struct Slot {
  std::optional<std::string> text;
  bool missing = false;  // looked for and not found: not looked for again
};

struct LanguageEntry {
  std::string name;
  Slot templates[kTemplateCount];
  Slot messages[kMessageCount];
  std::optional<std::string> message_file;  // the whole strings.txt, once read
  bool message_file_missing = false;
};

struct DirEntry {
  std::string path;
  // The neutral entry is put first by Dir and never moved, so default lookups use front().
  std::list<LanguageEntry> languages;  // the neutral entry first
};

std::mutex g_lock;
// This is null outside InitTemplates and TermTemplates, and the lookups then return nothing.
std::list<DirEntry>* g_dirs = nullptr;
std::string g_global_dir;
size_t g_disk_reads = 0;
// These are the templates and messages already logged for asking too many values, so each is
// logged once per InitTemplates.
std::set<std::string> g_reported;

// The comparison ignores case, so "/a/T" and "/a/t" share one cache entry.
bool SameDir(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

DirEntry& Dir(const std::string& path) {
  for (DirEntry& d : *g_dirs) {
    if (SameDir(d.path, path)) return d;
  }
  // Because std::list keeps element references valid, entries returned earlier stay usable while
  // others are added.
  g_dirs->push_front(DirEntry{path, {}});
  g_dirs->front().languages.push_back(LanguageEntry{kNeutral, {}, {}, {}, false});
  return g_dirs->front();
}

LanguageEntry* Language(DirEntry& d, const std::string& name, bool create) {
  for (LanguageEntry& l : d.languages) {
    if (strcasecmp(l.name.c_str(), name.c_str()) == 0) return &l;
  }
  // The size includes the neutral entry, so at most 64 named languages are created, and the 65th
  // returns null.
  if (!create || d.languages.size() > kMaxLanguagesPerDir) return nullptr;
  d.languages.push_back(LanguageEntry{name, {}, {}, {}, false});
  return &d.languages.back();
}

// Reads a whole file; logs the failures of language-neutral files.
bool ReadTemplate(const std::string& path, bool neutral, std::string* out) {
  // Every attempt counts, including failures. TemplateDiskReads reports this total, which shows
  // how often the cache missed.
  ++g_disk_reads;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LANTRA_TRACE(8, "Error opening HTML template file (%s)", path.c_str());
    // A missing language file is only traced. Only neutral files raise an event.
    if (neutral) LogEvent(QVS_WEB_TEMPLATE_OPEN, path.c_str());
    return false;
  }
  struct stat st;
  // Directories, devices and files over the size cap are rejected and logged, whether the file is
  // neutral or language-specific.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxTemplateSize) {
    LANTRA_TRACE(8, "Error opening HTML template file (%s), file is empty.", path.c_str());
    LogEvent(QVS_WEB_TEMPLATE_OPEN, path.c_str());
    ::close(fd);
    return false;
  }
  // The size comes from fstat. The loop retries on EINTR and stops at end of file or on an error.
  out->assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out->size()) {
    ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A file that shrank after fstat fails the read. If it grew, only the first st_size bytes are
  // kept.
  if (done != out->size()) {
    LANTRA_TRACE(8, "Error reading HTML template file (%s)", path.c_str());
    LogEvent(QVS_WEB_TEMPLATE_READ, path.c_str());
    return false;
  }
  return true;
}

const std::string* FromSlot(Slot& slot, const std::string& path, bool neutral) {
  if (slot.text) {
    LANTRA_TRACE(8, "Using cached template.");
    return &*slot.text;
  }
  if (slot.missing) return nullptr;
  std::string text;
  if (!ReadTemplate(path, neutral, &text)) {
    // The miss is remembered, so a file added later is not seen until InitTemplates rebuilds the
    // cache.
    slot.missing = true;
    return nullptr;
  }
  slot.text = std::move(text);
  return &*slot.text;
}

const std::string* GetLanguageTemplate(DirEntry& d, int index, const std::vector<std::string>& pieces) {
  for (const std::string& lang : pieces) {
    LanguageEntry* l = Language(d, lang, true);
    std::string path = d.path + "/nls/" + lang + "/" + kTemplateFiles[index];
    if (!l) {  // too many languages cached: read without keeping
      // The returned pointer stays valid until this thread's next uncached read.
      static thread_local std::string uncached;
      if (ReadTemplate(path, false, &uncached)) return &uncached;
      continue;
    }
    if (const std::string* t = FromSlot(l->templates[index], path, false)) return t;
  }
  LANTRA_TRACE(8, "Template not found.");
  return nullptr;
}

const std::string* GetDefaultTemplate(DirEntry& d, int index) {
  return FromSlot(d.languages.front().templates[index], d.path + "/" + kTemplateFiles[index], true);
}

const std::string* LoadTemplate(int index, const char* languages, const LANTRA_SETTINGS& s) {
  if (!g_dirs || index < 0 || index >= kTemplateCount) return nullptr;
  std::string instance = s.TemplatesPath;
  // When the site directory is the global one, ignoring case, it is not searched twice.
  bool differ = !SameDir(instance, g_global_dir);
  std::vector<std::string> pieces = LanguagePieces(languages ? languages : "");
  const std::string* t = nullptr;
  // Language folders are searched only when the request names languages. Otherwise lookup goes
  // straight to the neutral files.
  if (languages && *languages) {
    t = GetLanguageTemplate(Dir(instance), index, pieces);
    if (!t && differ) t = GetLanguageTemplate(Dir(g_global_dir), index, pieces);
  }
  if (!t) t = GetDefaultTemplate(Dir(instance), index);
  if (!t && differ) t = GetDefaultTemplate(Dir(g_global_dir), index);
  return t;
}

// The value of key `number` in section [Messages] of an INI text.
std::optional<std::string> IniMessage(const std::string& text, int number) {
  // The key is compared as an exact string, so "15" matches a line "15 = x" but not "015=x".
  std::string key = std::to_string(number);
  bool in_section = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(i, nl - i);
    i = nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    line.erase(0, b);
    if (line[0] == ';') continue;
    if (line[0] == '[') {
      // The header must match exactly apart from case, so "[ Messages ]" does not open the
      // section.
      in_section = strcasecmp(line.c_str(), "[Messages]") == 0;
      continue;
    }
    size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    // The first matching line in the section wins.
    if (name != key) continue;
    std::string value = line.substr(eq + 1);
    size_t vb = value.find_first_not_of(" \t");
    value = vb == std::string::npos ? "" : value.substr(vb);
    if (value.size() > kMaxMessage) value.resize(kMaxMessage);
    // An empty value counts as missing, so the search moves on to the next source.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

const std::string* MessageFrom(LanguageEntry& l, int number, const std::string& file, bool neutral) {
  // `number` is in range here because GenHTMLMessage checks it before any lookup.
  Slot& slot = l.messages[number];
  if (slot.text) {
    LANTRA_TRACE(8, "Using cached message.");
    return &*slot.text;
  }
  if (slot.missing) return nullptr;
  // strings.txt is read at most once per language entry. Each message is then parsed from that
  // text once and kept in its slot.
  if (!l.message_file && !l.message_file_missing) {
    std::string text;
    if (ReadTemplate(file, neutral, &text)) {
      l.message_file = std::move(text);
    } else {
      l.message_file_missing = true;
    }
  }
  std::optional<std::string> m = l.message_file ? IniMessage(*l.message_file, number) : std::nullopt;
  if (!m) {
    slot.missing = true;
    return nullptr;
  }
  slot.text = std::move(m);
  return &*slot.text;
}

const std::string* GetLanguageMessage(DirEntry& d, int number, const std::vector<std::string>& pieces) {
  for (const std::string& lang : pieces) {
    LanguageEntry* l = Language(d, lang, true);
    // Past the language cap, messages are skipped rather than read uncached.
    if (!l) continue;
    if (const std::string* m = MessageFrom(*l, number, d.path + "/nls/" + lang + "/strings.txt", false)) return m;
  }
  return nullptr;
}

void ReportOnce(const std::string& what) {
  // insert() reports a new element only the first time, so each name is logged once.
  if (g_reported.insert(what).second) {
    LANTRA_TRACE(8, "Template %s asks for more values than it is given", what.c_str());
    LogEvent(QVS_WEB_TEMPLATE_READ, what.c_str());
  }
}

std::string Fill(int index, const char* languages, const std::vector<TemplateValue>& values,
                 const LANTRA_SETTINGS& s, const char* fallback) {
  std::lock_guard<std::mutex> lock(g_lock);
  const std::string* t = LoadTemplate(index, languages, s);
  std::string out;
  if (t && FillTemplate(*t, values, true, &out)) return out;
  // Only a template that exists but cannot be filled is reported. A missing template goes silently
  // to the fallback.
  if (t) ReportOnce(kTemplateFiles[index]);
  // If even the fallback cannot be filled, the plain kResource105 page is returned.
  if (!FillTemplate(fallback, values, true, &out)) out = kResource105;
  return out;
}

}  // namespace

bool InitTemplates(const std::string& global_dir) {
  LANTRA_ENTER("InitTemplates");
  std::lock_guard<std::mutex> lock(g_lock);
  // Rebuilding discards all cached text, including bytes returned earlier by GenHTMLImage.
  delete g_dirs;
  g_dirs = new (std::nothrow) std::list<DirEntry>;
  if (!g_dirs) {
    LogEvent(QVS_WEB_NO_MEMORY, "InitTemplates()");
    return false;
  }
  g_global_dir = global_dir;
  g_disk_reads = 0;
  g_reported.clear();
  // This creates the global directory's entry, with its neutral language, ahead of the first
  // request.
  Dir(g_global_dir);
  return true;
}

void TermTemplates() {
  std::lock_guard<std::mutex> lock(g_lock);
  delete g_dirs;
  g_dirs = nullptr;
}

size_t TemplateDiskReads() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_disk_reads;
}

std::string GenHTML(int index, const char* languages, const char* message, const char* url, const char* user,
                    const char* return_url, int max_pin, int min_pin, int alphanumeric, const char* system_pin,
                    const LANTRA_SETTINGS& s, const char* message_kind) {
  auto text = [](const char* t) { return TemplateValue::Text(t ? t : ""); };
  // The order of these values is fixed. max_pin fills the fifth, sixth and ninth positions, and
  // the agent time, cut to 32 bits, fills the seventh.
  std::vector<TemplateValue> values = {
      text(message),      text(url),
      text(user),         text(return_url),
      TemplateValue::Number(max_pin), TemplateValue::Number(max_pin),
      TemplateValue::Number(static_cast<int32_t>(AgentTime())), TemplateValue::Number(min_pin),
      TemplateValue::Number(max_pin), TemplateValue::Number(alphanumeric ? 1 : 0),
      text(system_pin),   text(message_kind)};
  return Fill(index, languages, values, s, kResource105);
}

std::string GenHTMLText(int index, const char* languages, const std::vector<TemplateValue>& values,
                        const LANTRA_SETTINGS& s) {
  return Fill(index, languages, values, s, kResource105);
}

std::string GenHTMLError(const char* languages, const char* message, const LANTRA_SETTINGS& s) {
  return Fill(kError, languages, {TemplateValue::Text(message ? message : "")}, s, kResource104);
}

std::string GenHTMLShowSys(const char* languages, const char* system_pin, const char* return_url,
                           const LANTRA_SETTINGS& s) {
  return Fill(kShowSys, languages,
              {TemplateValue::Text(system_pin ? system_pin : ""), TemplateValue::Text(return_url ? return_url : "")}, s,
              kResource105);
}

const uint8_t* GenHTMLImage(int index, const char* languages, size_t* length, const LANTRA_SETTINGS& s) {
  std::lock_guard<std::mutex> lock(g_lock);
  const std::string* t = LoadTemplate(index, languages, s);
  if (!t) return nullptr;
  *length = t->size();
  // The pointer is into the cache and stays valid after the lock is released, until InitTemplates
  // or TermTemplates deletes the cache.
  return reinterpret_cast<const uint8_t*>(t->data());
}

std::string GenHTMLMessage(int number, const char* languages, const std::vector<TemplateValue>& values,
                           const LANTRA_SETTINGS& s) {
  std::lock_guard<std::mutex> lock(g_lock);
  const std::string* m = nullptr;
  if (g_dirs && number >= 0 && number < kMessageCount) {
    std::string instance = s.TemplatesPath;
    bool differ = !SameDir(instance, g_global_dir);
    std::vector<std::string> pieces = LanguagePieces(languages ? languages : "");
    m = GetLanguageMessage(Dir(instance), number, pieces);
    if (!m && differ) m = GetLanguageMessage(Dir(g_global_dir), number, pieces);
    // Neutral messages live in the directory's own strings.txt, not under nls.
    if (!m) m = MessageFrom(Dir(instance).languages.front(), number, instance + "/strings.txt", true);
    if (!m && differ) m = MessageFrom(Dir(g_global_dir).languages.front(), number, g_global_dir + "/strings.txt", true);
  }
  std::string out;
  if (m && FillTemplate(*m, values, false, &out)) return out;
  if (m) ReportOnce("message " + std::to_string(number));
  return kNoMessageText;
}

}  // namespace lantra
