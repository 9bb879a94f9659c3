/*
 * Serves static files for GET and HEAD. ServeFile strips trailing slashes and opens the path as an
 * exact regular file, reusing a descriptor left by Exchange::IsExactPath. Failing that, it
 * redirects a directory that lacks its slash or tries its index.html. As a last step it serves
 * only a path whose real path equals itself, reopened with O_NOFOLLOW. ServeOpenFile then adds
 * validators, answers 304 or a single byte range, and either reads a short body into the answer or
 * hands the open file over.
 */
#include "web/host/content.h"

#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fileaccess/fileaccess.h"
#include "web/host/range.h"
#include "web/host/time_text.h"

namespace webgated {
namespace {

// Up to this length a body goes out with the head in one write; a longer
// one is sent from the file in bounded chunks.
constexpr uint64_t kInlineBody = 64 * 1024;

// A regular file whose path is its own real path, opened in one step (or
// already, when the filter asked whether the path was exact); anything else
// (a directory, a link, a missing file) takes the long way.
FileBody OpenExactFile(const std::string& path, struct stat* st, Exchange& e) {
  // The filter's descriptor is reused only when it was opened for this very path; otherwise the
  // path is opened afresh.
  FileBody file = e.opened.open() && e.opened_path == path ? std::move(e.opened)
                                                           : FileBody(qv::fileaccess::OpenExact(path), 0, 0);
  // A directory or other non-regular file is closed here, so ServeFile goes on to its directory
  // and real-path branches.
  if (file.open() && (::fstat(file.fd, st) != 0 || !S_ISREG(st->st_mode))) file.Close();
  return file;
}

// Answers with the regular file open as `file` (`st` its facts, `real` its path).
void ServeOpenFile(FileBody file, const struct stat& st, const std::string& real, Exchange& e);

// One file served over and over has one modification time.
const std::string& HttpDate(time_t t) {
  thread_local TimeText text;
  return text.Format(t, false, "%a, %d %b %Y %H:%M:%S GMT");
}

bool ParseHttpDate(const std::string& text, time_t* out) {
  struct tm tm = {};
  // Only this fixed GMT form parses; any other date makes the If-Modified-Since test false, so the
  // full body is sent.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end) return false;
  *out = timegm(&tm);
  return true;
}

void Plain(Exchange& e, int status, const char* reason) { PlainAnswer(e.answer, status, reason); }

// Lower-case hex digits of `v` at `out`; the end.
char* Hex(unsigned long long v, char* out) {
  char digits[16];
  int n = 0;
  // The do-while writes at least one digit, so zero becomes "0".
  do {
    digits[n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  while (n) *out++ = digits[--n];
  return out;
}

// "\"<size>-<mtime ns>\"" in hex, into `out` (40 bytes at least).
void FormatEtag(unsigned long long size, unsigned long long mtime_ns, char* out) {
  // Example: size 4096 and mtime 1 ns give "1000-1" in quotes. At most two 16-digit numbers,
  // quotes, dash and NUL make 36 bytes.
  char* at = out;
  *at++ = '"';
  at = Hex(size, at);
  *at++ = '-';
  at = Hex(mtime_ns, at);
  *at++ = '"';
  *at = '\0';
}

}  // namespace

const char* ContentType(const std::string& path) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"}, {".css", "text/css"},
      {".js", "text/javascript"},           {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},                {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},          {".xml", "application/xml"},           {".webp", "image/webp"},
      {".woff2", "font/woff2"},             {".wasm", "application/wasm"},
  };
  // The last '.' or '/' is taken, so a dot in a directory name is not an extension. At most 6
  // characters, dot included, leaves room in ext[8] for its NUL. Example: "/a/Photo.JPG" gives
  // ".jpg", which is image/jpeg.
  size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.' || path.size() - dot > 6) return "application/octet-stream";
  char ext[8] = {};
  for (size_t i = dot; i < path.size(); ++i) {
    ext[i - dot] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
  }
  for (const auto& t : kTypes) {
    if (std::strcmp(ext, t.ext) == 0) return t.type;
  }
  return "application/octet-stream";
}

void PhysicalPath(const std::string& root, const std::string& path, std::string* out) {
  out->assign(root);
  if (path.empty() || path[0] != '/') out->push_back('/');
  out->append(path);
}

void ServeFile(const std::string& physical_in, Exchange& e) {
  if (e.method != "GET" && e.method != "HEAD") {
    Plain(e, 405, "Method Not Allowed");
    e.answer.headers.emplace_back("Allow", "GET, HEAD");
    return;
  }
  // The path without its trailing slashes, in the thread's buffer.
  thread_local std::string physical;
  physical.assign(physical_in);
  while (physical.size() > 1 && physical.back() == '/') physical.pop_back();
  struct stat st;
  FileBody exact = OpenExactFile(physical, &st, e);
  if (exact.open()) return ServeOpenFile(std::move(exact), st, physical, e);
  if (::stat(physical.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // The find('?') != 0 test excludes a URL made only of a query, whose path part would be empty
    // before .back().
    if (!e.url.empty() && e.url.find('?') != 0 && e.url.substr(0, e.url.find('?')).back() != '/') {
      // Directory without its slash: send the browser to it.
      e.answer.status = 301;
      e.answer.reason = "Moved Permanently";
      std::string target = e.url.substr(0, e.url.find('?')) + "/";
      // A target beginning with "//" would be read as another host's address, so it becomes "/".
      if (target.size() > 1 && target[1] == '/') target = "/";
      e.answer.headers.emplace_back("Location", target);
      return;
    }
    // If index.html cannot be opened exactly, the real-path check below runs on this index path,
    // so a directory without one ends in 404.
    physical += "/index.html";
    FileBody index = OpenExactFile(physical, &st, e);
    if (index.open()) return ServeOpenFile(std::move(index), st, physical, e);
  }
  std::string real;
  // Symlinked components or another spelling of the path make RealPath differ, giving 404.
  if (!qv::fileaccess::RealPath(physical, &real) || real != physical) {
    Plain(e, 404, "Not Found");
    return;
  }
  // What is served is what was checked, whatever the path names meanwhile.
  FileBody file(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW), 0, 0);
  if (!file.open() || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Plain(e, 404, "Not Found");
    return;
  }
  ServeOpenFile(std::move(file), st, real, e);
}

namespace {

void ServeOpenFile(FileBody file, const struct stat& st, const std::string& real, Exchange& e) {
  uint64_t size = static_cast<uint64_t>(st.st_size);
  char etag[64];
  FormatEtag(size, static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                       static_cast<unsigned long long>(st.st_mtim.tv_nsec),
             etag);
  auto& h = e.answer.headers;
  h.emplace_back("Last-Modified", HttpDate(st.st_mtime));
  h.emplace_back("ETag", etag);
  h.emplace_back("Accept-Ranges", "bytes");
  std::string inm = e.Header("if-none-match"), ims = e.Header("if-modified-since");
  time_t since;
  // If-None-Match, when present, overrides If-Modified-Since. Its value is searched for the tag as
  // a substring, so one matching entry in a list suffices. Dates compare in whole seconds.
  bool not_modified = !inm.empty() ? (inm == "*" || inm.find(etag) != std::string::npos)
                                   : (!ims.empty() && ParseHttpDate(ims, &since) && st.st_mtime <= since);
  if (not_modified) {
    e.answer.status = 304;
    e.answer.reason = "Not Modified";
    return;
  }
  h.emplace_back("Content-Type", ContentType(real));
  // For an empty file last wraps around; the size == 0 case below gives length 0.
  uint64_t first = 0, last = size - 1;
  std::string range = e.Header("range"), if_range = e.Header("if-range");
  // If-Range is compared only with the ETag. A date or another tag drops the Range and sends the
  // whole file.
  if (!range.empty() && (if_range.empty() || if_range == etag)) {
    // 0 means unsatisfiable and 1 one range; any other result serves the whole file. Example:
    // first 0 and last 99 of 1000 bytes gives "bytes 0-99/1000".
    int r = ParseRange(range, size, &first, &last);
    if (r == 0) {
      e.answer.status = 416;
      e.answer.reason = "Range Not Satisfiable";
      h.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    if (r == 1) {
      e.answer.status = 206;
      e.answer.reason = "Partial Content";
      h.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(size));
    } else {
      first = 0;
      last = size - 1;
    }
  }
  uint64_t length = size == 0 ? 0 : last - first + 1;
  if (e.method == "HEAD") {
    e.answer.head_length = length;
    return;
  }
  // Above 64 KiB the answer takes over the descriptor with its offset and length instead of
  // reading the file here.
  if (length > kInlineBody) {
    file.offset = first;
    file.length = length;
    e.answer.file = std::move(file);
    return;
  }
  e.answer.body.resize(static_cast<size_t>(length));
  size_t done = 0;
  while (done < e.answer.body.size()) {
    ssize_t n = ::pread(file.fd, e.answer.body.data() + done, e.answer.body.size() - done,
                        static_cast<off_t>(first + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the file ended early; the size check below catches it.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Validator headers are dropped with the partial body, so the 500 carries only PlainAnswer's own
  // header.
  if (done != e.answer.body.size()) {
    e.answer.body.clear();
    e.answer.headers.clear();
    Plain(e, 500, "Internal Server Error");
  }
}

}  // namespace

}  // namespace webgated
