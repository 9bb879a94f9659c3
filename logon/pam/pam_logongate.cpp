// pam_logongate.so: the token challenge after the password step of a PAM
// stack. Arguments:
//   unlock         the unlock check (challenges only while ScreenSaver is on)
//   helper=PATH    the root helper run when the caller is not root
//                  (default: the installed logongate-helper)
//   root=PATH      the system's root directory (default: the production
//                  layout); callers such as sshd clear the environment, so
//                  a private root is named here
// As root the check runs here; otherwise (screen lockers run PAM as the
// user) the helper runs it and its questions come back through this
// module's conversation. Only a caller whose real user is root (login,
// sshd, a display manager) is offered the reserve password after a
// component failed to load or start; su and sudo are denied then.
// Failed checks are counted per user and PAM_RHOST when it is an IPv4
// address; the helper's checks (a caller that is not root) per user only.
// A stack asks once: when common-auth's line has just asked the user, a
// screen locker's "unlock" line after it returns that answer without asking
// again (the answer is kept in the PAM handle until that line takes it; the
// next authentication on the handle asks afresh).
#include <dlfcn.h>
#include <fcntl.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "logon/challenge/gate_state.h"
#include "logon/pam/logon_check.h"
#include "logon/pam/relay.h"
#include "platform/paths/paths.h"

#ifndef QV_HELPER_PATH
#define QV_HELPER_PATH "/usr/libexec/tavrik/logongate-helper"
#endif

namespace {

using qv::logon::Conversation;

class PamConversation final : public Conversation {
 public:
  explicit PamConversation(pam_handle_t* pamh) : pamh_(pamh) {}
  bool Say(Style style, const std::string& text, std::string* answer) override {
    if (style == Style::kPromptEchoOff || style == Style::kPromptEchoOn) asked_ = true;
    const struct pam_conv* conv = nullptr;
    if (pam_get_item(pamh_, PAM_CONV, reinterpret_cast<const void**>(&conv)) != PAM_SUCCESS ||
        conv == nullptr || conv->conv == nullptr) {
      return false;
    }
    struct pam_message message = {static_cast<int>(style), text.c_str()};
    const struct pam_message* messages[] = {&message};
    struct pam_response* response = nullptr;
    if (conv->conv(1, messages, &response, conv->appdata_ptr) != PAM_SUCCESS) return false;
    if (response != nullptr) {
      if (response->resp != nullptr) {
        if (answer != nullptr) *answer = response->resp;
        std::memset(response->resp, 0, std::strlen(response->resp));
        std::free(response->resp);
      }
      std::free(response);
    }
    return true;
  }
  bool Asked() const { return asked_; }

 private:
  pam_handle_t* pamh_;
  bool asked_ = false;
};

// The PAM data item that records the answer of a check that asked, and
// the user it was for: a later "unlock" line takes it only for that user.
constexpr char kAnsweredItem[] = "tavrik_logongate_answered";
constexpr int kNotAsked = -1;

struct Answer {
  int result = kNotAsked;
  std::string user;
};

void ForgetAnswer(pam_handle_t*, void* data, int) { delete static_cast<Answer*>(data); }

HINSTANCE SelfInstance() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&SelfInstance), &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (self != nullptr) dlclose(self);  // the module stays loaded by PAM
  return self;
}

// Runs the helper for `user`, relaying its questions; true when it let the
// user pass.
bool RunHelper(const std::string& helper, const std::string& user, bool unlock,
               const std::string& root, Conversation& conversation) {
  int toHelper[2], fromHelper[2];
  if (pipe2(toHelper, O_CLOEXEC) != 0) return false;
  if (pipe2(fromHelper, O_CLOEXEC) != 0) {
    close(toHelper[0]);
    close(toHelper[1]);
    return false;
  }
  pid_t child = fork();
  if (child == 0) {
    dup2(toHelper[0], 0);
    dup2(fromHelper[1], 1);
    // A set-user-ID helper drops its environment, so a private root only
    // reaches a helper that runs as its caller.
    if (!root.empty()) setenv("TAVRIK_ROOT", root.c_str(), 1);
    const char* argv[] = {helper.c_str(), user.c_str(), unlock ? "unlock" : "logon", nullptr};
    execv(helper.c_str(), const_cast<char* const*>(argv));
    _exit(127);
  }
  close(toHelper[0]);
  close(fromHelper[1]);
  if (child > 0) qv::logon::ServeRelay(fromHelper[0], toHelper[1], conversation);
  close(toHelper[1]);
  close(fromHelper[0]);
  if (child < 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
  bool unlock = false;
  std::string helper = QV_HELPER_PATH;
  std::string root;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "unlock") == 0) {
      unlock = true;
    } else if (std::strncmp(argv[i], "helper=", 7) == 0) {
      helper = argv[i] + 7;
    } else if (std::strncmp(argv[i], "root=", 5) == 0) {
      root = argv[i] + 5;
    } else {
      pam_syslog(pamh, LOG_ERR, "unknown argument %s", argv[i]);
    }
  }
  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr || *user == '\0') {
    return PAM_USER_UNKNOWN;
  }
  if (unlock) {
    const void* data = nullptr;
    if (pam_get_data(pamh, kAnsweredItem, &data) == PAM_SUCCESS && data != nullptr) {
      auto* answered = static_cast<Answer*>(const_cast<void*>(data));
      const int result = answered->result;
      answered->result = kNotAsked;  // taken, whoever it was for
      if (result != kNotAsked && answered->user == user) return result;
    }
  }
  PamConversation conversation(pamh);
  bool pass;
  if (geteuid() == 0) {
    if (!root.empty()) qv::paths::SetRootForProcess(root);
    // A set-user-ID caller (su, sudo) runs with limits its user chose: a
    // failure to load there is no sign the server is down.
    qv::logon::State().trustedCaller = getuid() == 0;
    // Failed checks are counted per user and remote host (IPv4 only).
    const void* rhost = nullptr;
    if (pam_get_item(pamh, PAM_RHOST, &rhost) != PAM_SUCCESS) rhost = nullptr;
    qv::logon::State().clientAddress = kel::ClientAddressFromText(static_cast<const char*>(rhost));
    pass = qv::logon::RunLogonCheck(user, unlock, conversation, SelfInstance());
    if (!root.empty()) qv::paths::SetRootForProcess("");
  } else {
    pass = RunHelper(helper, user, unlock, root, conversation);
  }
  const int result = pass ? PAM_SUCCESS : PAM_AUTH_ERR;
  if (!unlock) {
    auto* stored = new (std::nothrow) Answer;
    if (stored != nullptr) {
      try {
        stored->user = user;
        stored->result = conversation.Asked() ? result : kNotAsked;
      } catch (...) {
        stored->result = kNotAsked;
      }
      if (pam_set_data(pamh, kAnsweredItem, stored, ForgetAnswer) != PAM_SUCCESS) delete stored;
    }
  }
  return result;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_SUCCESS; }

}  // extern "C"
