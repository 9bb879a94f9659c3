// A ui back end that asks through a conversation of prompts and messages, as
// PAM offers one: every dialog becomes its texts as information and each
// field as one prompt (secret fields without echo); a message box becomes an
// error or information message, or a question when it has a choice.
//
// A conversation cannot time out or be closed from another thread: the
// dialogs' time-outs do not apply. An empty answer to a dialog's first
// question cancels the dialog.
#pragma once

#include <string>

#include "platform/ui/ui.h"

namespace qv::logon {

class Conversation {
 public:
  enum class Style { kPromptEchoOff = 1, kPromptEchoOn = 2, kError = 3, kInfo = 4 };
  virtual ~Conversation() = default;
  // False when the conversation failed (the other side went away).
  virtual bool Say(Style style, const std::string& text, std::string* answer) = 0;
};

class ConversationBackend final : public ui::Backend {
 public:
  explicit ConversationBackend(Conversation& conversation) : conversation_(conversation) {}
  const char* Name() const override { return "conversation"; }
  int MessageBox(const std::string& caption, const std::string& text, uint32_t style,
                 uint32_t timeoutSeconds) override;
  int Dialog(ui::Dialog& dialog, ui::DialogHooks* hooks) override;
  void Status(const std::string& caption, const std::string& text) override;

 private:
  Conversation& conversation_;
};

// Registers a back end on the calling thread for the life of the scope.
class ThreadBackendScope {
 public:
  explicit ThreadBackendScope(ui::Backend* backend) { ui::SetBackendForThread(backend); }
  ~ThreadBackendScope() { ui::SetBackendForThread(nullptr); }
  ThreadBackendScope(const ThreadBackendScope&) = delete;
  ThreadBackendScope& operator=(const ThreadBackendScope&) = delete;
};

}  // namespace qv::logon
