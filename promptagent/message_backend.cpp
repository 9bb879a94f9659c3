/*
 * A ui::Backend for a service outside the session. Each message box opens a fresh connection to
 * the input session's agent. When no agent answers, or the agent fails, the box falls back to a
 * local terminal back end, or to the none back end when no terminal back end can be made. Dialogs
 * always go to the local back end.
 */
#include "promptagent/message_backend.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/ui/backends.h"
#include "platform/ui/open_window.h"
#include "promptagent/client.h"

namespace qv::promptagent {
namespace {

class AgentBoxes final : public ui::Backend {
 public:
  const char* Name() const override { return "agent"; }

  int MessageBox(const std::string& caption, const std::string& text, uint32_t style,
                 uint32_t timeoutSeconds) override {
    std::string why;
    int fd = ConnectToInputAgent(why);
    if (fd >= 0) {
      int answer = -1;
      {
        ui::internal::OpenWindow window;
        // A window already closed ends the box as closed without asking the agent. Otherwise a
        // close of the window reaches the agent through the wake descriptor. The window's scope
        // ends before fd is closed.
        answer = window.Closed()
                     ? ui::kIdClosed
                     : CallMessage(fd, caption, text, style, timeoutSeconds, window.WakeFd());
      }
      ::close(fd);
      // CallMessage returns -1 when the agent failed, so only that case falls through to the local
      // back end.
      if (answer >= 0) return answer;
    }
    return Local().MessageBox(caption, text, style, timeoutSeconds);
  }

  // The dialogs of this process's prompt library go to the agent whole.
  int Dialog(ui::Dialog& dialog, ui::DialogHooks* hooks) override {
    return Local().Dialog(dialog, hooks);
  }

 private:
  // The lock makes the lazy creation happen once even when several threads show boxes at the same
  // time.
  ui::Backend& Local() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!local_) {
      local_ = ui::internal::MakeTerminalBackend();
      if (!local_) local_ = ui::internal::MakeNoneBackend();
    }
    return *local_;
  }

  std::mutex lock_;
  std::unique_ptr<ui::Backend> local_;
};

}  // namespace

ui::Backend& AgentMessageBackend() {
  static auto* backend = new AgentBoxes();
  return *backend;
}

}  // namespace qv::promptagent
