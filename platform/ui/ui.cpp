/*
 * Resolves which back end serves each call: one set for the calling thread wins, then one set for
 * the process, then one built from TAVRIK_UI and its two path variables. The environment's back
 * end is rebuilt whenever those variables change. The replaced back end moves to g_retired instead
 * of being destroyed, since a thread may still be inside it.
 */
#include "platform/ui/ui.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ui/backends.h"
#include "platform/ui/open_window.h"

namespace qv::ui {
namespace {

class NoneBackend final : public Backend {
 public:
  const char* Name() const override { return "none"; }
  int MessageBox(const std::string&, const std::string&, uint32_t, uint32_t) override {
    return kIdTimedOut;
  }
  int Dialog(qv::ui::Dialog&, DialogHooks*) override { return kIdTimedOut; }
};

std::mutex g_lock;
Backend* g_override = nullptr;
std::unique_ptr<Backend> g_fromEnvironment;
// Back ends of an earlier environment: another thread may still be inside one.
std::vector<std::unique_ptr<Backend>> g_retired;
std::string g_environmentKey;

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Any other non-empty TAVRIK_UI falls to the terminal. With TAVRIK_UI empty, gtk is tried only
// when DISPLAY is set, a gtk back end that cannot be made falls to the terminal, and no terminal
// falls to none.
std::unique_ptr<Backend> BackendFromEnvironment() {
  std::string choice = EnvOrEmpty("TAVRIK_UI");
  if (choice == "scripted") {
    return internal::MakeScriptedBackend(EnvOrEmpty("TAVRIK_UI_SCRIPT"),
                                         EnvOrEmpty("TAVRIK_UI_RECORD"));
  }
  if (choice == "none") return internal::MakeNoneBackend();
  if (choice == "gtk" || (choice.empty() && !EnvOrEmpty("DISPLAY").empty())) {
    std::unique_ptr<Backend> gtk = internal::MakeGtkBackend();
    if (gtk) return gtk;
  }
  std::unique_ptr<Backend> terminal = internal::MakeTerminalBackend();
  if (terminal) return terminal;
  return internal::MakeNoneBackend();
}

}  // namespace

namespace internal {
std::unique_ptr<Backend> MakeNoneBackend() { return std::make_unique<NoneBackend>(); }
}  // namespace internal

thread_local Backend* t_threadBackend = nullptr;

void SetBackendForThread(Backend* backend) { t_threadBackend = backend; }

void ShowStatus(const std::string& caption, const std::string& text) {
  CurrentBackend().Status(caption, text);
}

Backend& CurrentBackend() {
  // The thread's own back end needs no lock, because only this thread sees it.
  if (t_threadBackend != nullptr) return *t_threadBackend;
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_override != nullptr) return *g_override;
  // The environment is read again when it changed, so a test or a driver may
  // switch back ends between calls.
  std::string key = EnvOrEmpty("TAVRIK_UI") + '\n' + EnvOrEmpty("TAVRIK_UI_SCRIPT") + '\n' +
                    EnvOrEmpty("TAVRIK_UI_RECORD");
  if (!g_fromEnvironment || key != g_environmentKey) {
    if (g_fromEnvironment) g_retired.push_back(std::move(g_fromEnvironment));
    g_fromEnvironment = BackendFromEnvironment();
    g_environmentKey = key;
  }
  return *g_fromEnvironment;
}

void SetBackendForProcess(Backend* backend) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_override = backend;
}

int ShowMessageBox(const std::string& caption, const std::string& text, uint32_t style,
                   uint32_t timeoutSeconds) {
  return CurrentBackend().MessageBox(caption, text, style, timeoutSeconds);
}

int RunDialog(Dialog& dialog, DialogHooks* hooks) { return CurrentBackend().Dialog(dialog, hooks); }

}  // namespace qv::ui
