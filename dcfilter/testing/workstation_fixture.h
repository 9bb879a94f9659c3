// Test fixture: a private root prepared like a domain controller and a
// workstation on one machine (root CA, controller certificate, a token user,
// loopback ports), with the workstation's promptsvc running on loopback and
// answering prompts from a script.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventtext/eventtext.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"
#include "platform/registry/test_values.h"

// Start copies the test's own environment from this variable.
extern char** environ;

namespace qv::dcfilter::testing {

// A file that cannot be opened gives an empty string.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program started with a given environment, output to a file.
class Child {
 public:
  // Killing in the destructor stops a test that fails early from leaving its child running.
  ~Child() { Kill(); }
  bool Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& output) {
    out_ = output;
    std::vector<std::string> envs;
    // Variables named in env are dropped here and added afterwards, so the given values win.
    // NOTIFY_SOCKET is never passed on to the child.
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (!env.count(s.substr(0, s.find('='))) && s.rfind("NOTIFY_SOCKET=", 0) != 0)
        envs.push_back(s);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> ev, av;
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    // av needs non-const char pointers, so the arguments are copied into strings that live until
    // posix_spawn returns.
    std::vector<std::string> args = argv;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output goes to the output file, truncated. Standard error is then duplicated from
    // it, so this open must come before the dup2. Standard input reads /dev/null.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // posix_spawn does not search PATH, so the first argument must be a path. True only when the
    // spawn itself succeeded.
    const int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }
  // The exit status, or -1 when it has not ended within `timeoutMs`.
  int Wait(int timeoutMs) {
    // Polls every 10 ms. A normal exit gives its code and a signal gives 128 plus its number;
    // SIGKILL (9) gives 137. Once reaped, pid_ is -1, so later calls return -1 and Kill does
    // nothing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // Rereads the whole output file every 20 ms, for 15 s by default.
  bool WaitFor(const std::string& text, int timeoutMs = 15000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Sends SIGKILL and blocks until the child is reaped, so no zombie is left.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string Output() const { return FileText(out_); }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

class WorkstationTest : public ::testing::Test {
 protected:
  static constexpr char kSettingsKey[] = "SOFTWARE\\Tavrik\\QVNetwork";

  void SetUp() override {
    bin_ = std::string(QV_BUILD_DIR_DEFAULT) + "/bin";
    lib_ = std::string(QV_BUILD_DIR_DEFAULT) + "/lib";
    // mkdtemp fills in the template in place. The root is made 0755 so that programs run through
    // runAs_ as another user can enter it.
    char dir[] = "/tmp/dcfilter-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    ::chmod(root_.c_str(), 0755);
    // The environment variable reaches children started by std::system. SetRootForProcess and
    // QVEventTextReload point this process's own library calls at the new root.
    setenv("TAVRIK_ROOT", root_.c_str(), 1);
    setenv("TAVRIK_EVENT_SYSLOG", "0", 1);
    qv::paths::SetRootForProcess(root_);
    QVEventTextReload();
  }
  // promptsvc is killed before its root is deleted. The error_code overload keeps a failed removal
  // from throwing.
  void TearDown() override {
    promptsvc_.Kill();
    qv::paths::SetRootForProcess("");
    unsetenv("TAVRIK_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Root CA, controller certificate, the token user `user` (PIN 1234) and
  // the loopback ports; this machine's domain is DEMO.
  void PrepareRoot(const std::string& user) {
    user_ = user;
    // Any failure of the setup script shows its captured output in the assertion message.
    const std::string cmd = std::string(QV_SOURCE_DIR_DEFAULT) + "/tools/demo/setup-root " + root_ +
                            " " + bin_ + " --user " + user + " > " + root_ + "/setup.out 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << FileText(root_ + "/setup.out");
    // Must run after setup-root, because the tool works on the prepared root.
    ASSERT_EQ(Tool("keladmin settings --window 8"), 0);
    SetText("SOFTWARE\\Tavrik\\Accounts", "Domain", "DEMO");
  }

  // Starts the workstation's network authentication service, answering
  // prompts from `script` lines.
  void StartPromptsvc(const std::map<std::string, std::string>& extraEnv = {}) {
    // An empty script exists before promptsvc starts; Script replaces its lines later.
    std::ofstream(root_ + "/script").close();
    std::map<std::string, std::string> env = {{"TAVRIK_ROOT", root_},
                                              {"LD_LIBRARY_PATH", lib_},
                                              {"TAVRIK_TRACE_LEVEL", "9"},
                                              {"TAVRIK_TRACE_DEST", "2"},
                                              {"TAVRIK_INPUT_DESKTOP", "Default"},
                                              {"TAVRIK_UI", "scripted"},
                                              {"TAVRIK_UI_SCRIPT", root_ + "/script"},
                                              {"TAVRIK_UI_RECORD", root_ + "/record"}};
    // Entries in extraEnv replace the defaults of the same name.
    for (const auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> argv = runAs_;
    argv.push_back(bin_ + "/promptsvc");
    ASSERT_TRUE(promptsvc_.Start(argv, env, root_ + "/promptsvc.out"));
    // Tests go on only after promptsvc reports that it is listening, so nothing connects before it
    // is ready.
    ASSERT_TRUE(promptsvc_.WaitFor("Listening on port")) << promptsvc_.Output();
  }

  void Script(const std::vector<std::string>& lines) {
    std::filesystem::remove(root_ + "/script.pos");
    std::ofstream out(root_ + "/script", std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
  }
  // The user's next unused tokencode (a later time step each call, within
  // the server's window).
  std::string NextCode(const std::string& user = "") {
    std::string out;
    // Each call asks for a code 30 s further ahead: the first three calls use now, now+30 and
    // now+60. step_ starts at 0 in each test's fixture.
    const long t = static_cast<long>(time(nullptr)) + 30L * step_++;
    EXPECT_EQ(
        Tool("keladmin code " + (user.empty() ? user_ : user) + " --time " + std::to_string(t),
             &out),
        0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // The answers of a first logon: the new token takes its tokencode alone,
  // then the new PIN 1234, then PIN and tokencode.
  std::vector<std::string> FirstLogonAnswers() {
    // Elements of a braced list are evaluated left to right, so the first answer gets the earlier
    // code and the last answer the later one.
    return {"dialog 101 ok 1003=" + NextCode(), "dialog 102 ok 1009=1010 1011=1234 1012=1234",
            "dialog 101 ok 1003=1234" + NextCode()};
  }
  std::string AnswerPasscode() { return "dialog 101 ok 1003=1234" + NextCode(); }
  size_t Prompts() const {
    size_t n = 0;
    // Counts the newline characters in the record file; a missing file counts 0.
    for (char c : FileText(root_ + "/record")) n += c == '\n';
    return n;
  }
  // Empties the workstation's session-certificate cache (a session ended).
  void ClearWorkstationCache() {
    // SIGUSR1 asks promptsvc to flush; the test waits for its "Flushing certs" line, then pauses
    // 200 ms.
    promptsvc_.Signal(SIGUSR1);
    ASSERT_TRUE(promptsvc_.WaitFor("Flushing certs"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  int Tool(const std::string& args, std::string* output = nullptr) {
    const std::string out = root_ + "/tool.out";
    std::string prefix;
    for (const auto& a : runAs_) prefix += a + " ";
    // Runs through the shell with the root and library path set, the runAs_ prefix, the binary and
    // its arguments, and all output captured in tool.out.
    const std::string cmd = "TAVRIK_ROOT=" + root_ + " LD_LIBRARY_PATH=" + lib_ + " " + prefix +
                            bin_ + "/" + args + " > " + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    if (output) *output = FileText(out);
    // The exit code, or -1 when the tool did not exit normally.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  void SetText(const std::string& key, const char* name, const std::string& value) {
    reg::testing::SetTextValue(key, name, value);
  }
  void SetDword(const std::string& key, const char* name, uint32_t value) {
    reg::testing::SetDwordValue(key, name, value);
  }

  // Event lines, optionally only those of one code.
  std::vector<nlohmann::json> Events(uint32_t code = 0) const {
    std::vector<nlohmann::json> out;
    char hex[16];
    // The code is formatted as eight upper-case hex digits, e.g. 0x1234 becomes "0x00001234", and
    // compared with each line's "code" string. A code of 0 keeps every line.
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    std::istringstream in(FileText(root_ + "/var/log/tavrik/events.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto e = nlohmann::json::parse(line);
      if (code == 0 || e["code"] == hex) out.push_back(e);
    }
    return out;
  }

  std::string bin_, lib_, root_, user_;
  int step_ = 0;
  // Empty unless a test sets it, in which case programs run directly.
  std::vector<std::string> runAs_;  // a command prefix that runs the programs as another user
  Child promptsvc_;
};

}  // namespace qv::dcfilter::testing
