// The web agent's per-request costs: validating a 4.4 cookie from a typical
// Cookie header, building one, and filling a cached page template.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "web/cookie.h"
#include "web/templates.h"

namespace {

using namespace lantra;

// Built on first use and never freed. Secret byte i is i*3 truncated to 8 bits, so i = 100 gives
// 300 mod 256 = 44. RebuildPads is called after the secret and cookie name are filled, so it sees
// their final values.
LANTRA_SETTINGS& Settings() {
  static LANTRA_SETTINGS* s = [] {
    auto* r = new LANTRA_SETTINGS;
    for (size_t i = 0; i < kSecretSize; ++i) r->secret[i] = static_cast<uint8_t>(i * 3);
    std::strcpy(r->CookieName, "crumbtool=");
    r->ExpireAfter = 15;
    RebuildPads(r);
    return r;
  }();
  return *s;
}

std::string TypicalHeader() {
  // The literal holds two NUL-terminated tags plus the implicit final NUL. sizeof is 7 + 11 + 1 =
  // 19, and that full length is passed on.
  const uint8_t tags[] = "app=42\0theme=dark\0";
  // The buffer is sized by the library helper for this tag length.
  std::vector<char> value(V44CookieBufferSize(sizeof tags));
  LantraNewV44Cookie("alice", "123456", "/bin/bash", "192.0.2.10", "Mozilla/5.0", tags, sizeof tags, value.data(),
                     Settings());
  // The cookie sits between unrelated cookies, so validation has to pick it out of a multi-cookie
  // header.
  return "_ga=GA1.2.1234567890.1700000000; lang=en; vexa-local=" + std::string(value.data()) +
         "; session=abcdef0123456789";
}

void BM_LantraValidV44Cookie(benchmark::State& state) {
  std::string header = TypicalHeader();
  // The parse buffer is sized to the header and allocated once, outside the timed loop.
  auto parsed = NewParsedCookie(header.size());
  int domain = 0;
  for (auto _ : state) {
    // The address and user agent match the ones the cookie was built with, as validation here
    // requires.
    int r = LantraValidV44Cookie(header.c_str(), nullptr, "192.0.2.10", "Mozilla/5.0", parsed.get(), &domain,
                                 Settings());
    // Marks the benchmark as failed instead of reporting a timing for a rejected cookie.
    if (r != V44_VALID_COOKIE) state.SkipWithError("cookie did not validate");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LantraValidV44Cookie);

void BM_LantraNewV44Cookie(benchmark::State& state) {
  const uint8_t tags[] = "app=42\0theme=dark\0";
  std::vector<char> out(V44CookieBufferSize(sizeof tags));
  for (auto _ : state) {
    LantraNewV44Cookie("alice", "123456", "/bin/bash", "192.0.2.10", "Mozilla/5.0", tags, sizeof tags, out.data(),
                       Settings());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LantraNewV44Cookie);

void BM_CachedTemplateFill(benchmark::State& state) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  // Templates come from packaging/web under QV_SOURCE_DIR, or under the current directory when
  // that variable is unset.
  std::string dir = std::string(src ? src : ".") + "/packaging/web";
  std::strcpy(Settings().TemplatesPath, dir.c_str());
  // Loading happens once before the loop, and TermTemplates runs after it, so only filling the
  // cached template is timed.
  InitTemplates(dir);
  for (auto _ : state) {
    std::string page = GenHTML(kPasscode, "fr-CA,fr;q=0.8,en;q=0.5", "", "/Lantra/webgate.dll", "alice",
                               "/docs/index.html", 0, 0, 0, "", Settings());
    benchmark::DoNotOptimize(page.data());
  }
  TermTemplates();
}
BENCHMARK(BM_CachedTemplateFill);

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/tmp/bench_web.XXXXXX";
  if (!mkdtemp(root)) return 1;
  setenv("TAVRIK_ROOT", root, 1);
  setenv("TAVRIK_EVENT_SYSLOG", "0", 1);
  qv::paths::SetRootForProcess(root);
  // --help is checked before benchmark::Initialize, so this usage text is printed instead of the
  // library's own handling.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "Usage: bench_web_cookies [benchmark options]\n\n"
          "Measures the web agent's per-request work: validating a 4.4 cookie from a\n"
          "typical Cookie header, building one, and filling a cached page template\n"
          "(the shipped pages under $QV_SOURCE_DIR/packaging/web). Runs in a private\n"
          "root under /tmp, removed at the end. Google Benchmark options apply.\n");
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
