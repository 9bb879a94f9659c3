#include "web/host/content.h"

#include <strings.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fileaccess/fileaccess.h"
#include "web/host/time_text.h"

namespace webgated {
namespace {

constexpr off_t kMaxFile = 256 * 1024 * 1024;

// An open file, closed when it goes.
struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(Descriptor&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// A regular file whose path is its own real path, opened in one step;
// anything else (a directory, a link, a missing file) takes the long way.
Descriptor OpenExactFile(const std::string& path, struct stat* st) {
  Descriptor file(qv::fileaccess::OpenExact(path));
  if (file.fd >= 0 && (::fstat(file.fd, st) != 0 || !S_ISREG(st->st_mode))) return Descriptor(-1);
  return file;
}

// Answers with the regular file open as `file` (`st` its facts, `real` its path).
void ServeOpenFile(Descriptor file, const struct stat& st, const std::string& real, Exchange& e);

// One file served over and over has one modification time.
const std::string& HttpDate(time_t t) {
  thread_local TimeText text;
  return text.Format(t, false, "%a, %d %b %Y %H:%M:%S GMT");
}

bool ParseHttpDate(const std::string& text, time_t* out) {
  struct tm tm = {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end) return false;
  *out = timegm(&tm);
  return true;
}

void Plain(Exchange& e, int status, const char* reason) {
  e.answer.status = status;
  e.answer.reason = reason;
  e.answer.headers.emplace_back("Content-Type", "text/html");
  e.answer.body = std::string("<html><head><title>") + reason + "</title></head><body><h1>" + reason +
                  "</h1></body></html>";
}

// "bytes=a-b" / "bytes=a-" / "bytes=-n" against `size`: 1 satisfiable,
// 0 unsatisfiable, -1 not a single range (served whole).
int ParseRange(const std::string& h, off_t size, off_t* first, off_t* last) {
  if (h.compare(0, 6, "bytes=") != 0 || h.find(',') != std::string::npos) return -1;
  std::string spec = h.substr(6);
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return -1;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto number = [](const std::string& t, off_t* v) {
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    *v = static_cast<off_t>(std::stoll(t));
    return true;
  };
  off_t x, y;
  if (a.empty()) {
    if (!number(b, &y)) return -1;
    if (y == 0) return 0;
    *first = y >= size ? 0 : size - y;
    *last = size - 1;
  } else {
    if (!number(a, &x)) return -1;
    if (b.empty()) {
      y = size - 1;
    } else if (!number(b, &y) || y < x) {
      return -1;
    }
    if (x >= size) return 0;
    *first = x;
    *last = y >= size ? size - 1 : y;
  }
  return size > 0 ? 1 : 0;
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
  size_t dot = path.find_last_of("./");
  if (dot != std::string::npos && path[dot] == '.') {
    for (const auto& t : kTypes) {
      if (strcasecmp(path.c_str() + dot, t.ext) == 0) return t.type;
    }
  }
  return "application/octet-stream";
}

void PlainAnswer(Exchange& e, int status, const char* reason) { Plain(e, status, reason); }

std::string PhysicalPath(const std::string& root, const std::string& path) {
  std::string p = path.empty() || path[0] != '/' ? "/" + path : path;
  return root + p;
}

void ServeFile(const std::string& physical_in, Exchange& e) {
  if (e.method != "GET" && e.method != "HEAD") {
    Plain(e, 405, "Method Not Allowed");
    e.answer.headers.emplace_back("Allow", "GET, HEAD");
    return;
  }
  std::string physical = physical_in;
  while (physical.size() > 1 && physical.back() == '/') physical.pop_back();
  struct stat st;
  Descriptor exact = OpenExactFile(physical, &st);
  if (exact.fd >= 0) return ServeOpenFile(std::move(exact), st, physical, e);
  if (::stat(physical.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!e.url.empty() && e.url.find('?') != 0 && e.url.substr(0, e.url.find('?')).back() != '/') {
      // Directory without its slash: send the browser to it.
      e.answer.status = 301;
      e.answer.reason = "Moved Permanently";
      std::string target = e.url.substr(0, e.url.find('?')) + "/";
      if (target.size() > 1 && target[1] == '/') target = "/";
      e.answer.headers.emplace_back("Location", target);
      return;
    }
    physical += "/index.html";
    Descriptor index = OpenExactFile(physical, &st);
    if (index.fd >= 0) return ServeOpenFile(std::move(index), st, physical, e);
  }
  std::string real;
  if (!qv::fileaccess::RealPath(physical, &real) || real != physical) {
    Plain(e, 404, "Not Found");
    return;
  }
  // What is served is what was checked, whatever the path names meanwhile.
  Descriptor file(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Plain(e, 404, "Not Found");
    return;
  }
  ServeOpenFile(std::move(file), st, real, e);
}

namespace {

void ServeOpenFile(Descriptor file, const struct stat& st, const std::string& real, Exchange& e) {
  if (st.st_size > kMaxFile) {
    Plain(e, 500, "Internal Server Error");
    return;
  }
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  auto& h = e.answer.headers;
  h.emplace_back("Last-Modified", HttpDate(st.st_mtime));
  h.emplace_back("ETag", etag);
  h.emplace_back("Accept-Ranges", "bytes");
  std::string inm = e.Header("if-none-match"), ims = e.Header("if-modified-since");
  time_t since;
  bool not_modified = !inm.empty() ? (inm == "*" || inm.find(etag) != std::string::npos)
                                   : (!ims.empty() && ParseHttpDate(ims, &since) && st.st_mtime <= since);
  if (not_modified) {
    e.answer.status = 304;
    e.answer.reason = "Not Modified";
    return;
  }
  h.emplace_back("Content-Type", ContentType(real));
  off_t first = 0, last = st.st_size - 1;
  std::string range = e.Header("range"), if_range = e.Header("if-range");
  if (!range.empty() && (if_range.empty() || if_range == etag)) {
    int r = ParseRange(range, st.st_size, &first, &last);
    if (r == 0) {
      e.answer.status = 416;
      e.answer.reason = "Range Not Satisfiable";
      h.emplace_back("Content-Range", "bytes */" + std::to_string(st.st_size));
      return;
    }
    if (r == 1) {
      e.answer.status = 206;
      e.answer.reason = "Partial Content";
      h.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(st.st_size));
    } else {
      first = 0;
      last = st.st_size - 1;
    }
  }
  if (e.method == "HEAD") {
    h.emplace_back("X-Head-Length", std::to_string(last - first + 1));
    return;
  }
  e.answer.body.resize(static_cast<size_t>(last - first + 1));
  size_t done = 0;
  while (done < e.answer.body.size()) {
    ssize_t n = ::pread(file.fd, e.answer.body.data() + done, e.answer.body.size() - done,
                        static_cast<off_t>(first + static_cast<off_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != e.answer.body.size()) {
    e.answer.body.clear();
    Plain(e, 500, "Internal Server Error");
  }
}

}  // namespace

}  // namespace webgated
