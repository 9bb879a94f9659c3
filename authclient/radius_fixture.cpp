/*
 * Runs a real RADIUS server process on loopback for tests and points the client's settings at it.
 * FreeRadius::Start writes a generated server configuration into a new temporary directory, forks
 * and execs the server in the foreground, then polls with a probe request until the server
 * answers. Stop and the destructor end the process, and the destructor removes the directory.
 * UseRadius and UseEmbedded switch the client's back end through the settings file and key, then
 * zero the recheck interval and call ForgetSettings so the next check sees the change. RadiusCode
 * and NowCounter give tokencodes from the seed the server is given.
 */
#include "authclient/radius_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "authclient/otp.h"
#include "authclient/radius_config.h"
#include "authclient/radius_transport.h"
#include "authclient/testsupport.h"
#include "platform/paths/paths.h"
#include "platform/registry/registry.h"

namespace kel::test {
namespace {

// The server's configuration; @DIR@, @PORT@, @SECRET@, @SEED@, @MA@ and
// each @CHALLENGE:<state>@ are filled in. The policy: a passcode is PIN +
// tokencode; the users named in radius_fixture.h get their challenges from
// session-state.
const char kConfig[] = R"(
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = @DIR@
sbindir = /usr/sbin
logdir = @DIR@/log
raddbdir = @DIR@
radacctdir = @DIR@/log
name = radiusd
confdir = @DIR@
modconfdir = @DIR@
run_dir = @DIR@/run
db_dir = @DIR@
libdir = /usr/lib/freeradius
pidfile = @DIR@/run/radiusd.pid
max_request_time = 10
cleanup_delay = 2
max_requests = 65536
hostname_lookups = no
log {
  destination = files
  file = @DIR@/log/radius.log
  auth = no
}
security {
  allow_core_dumps = no
  allow_vulnerable_openssl = yes
}
thread pool {
  start_servers = 4
  max_servers = 16
  min_spare_servers = 2
  max_spare_servers = 8
  max_requests_per_server = 0
}
client loopback {
  ipaddr = 127.0.0.1
  secret = @SECRET@
}
modules {
  totp {
  }
  always reject {
    rcode = reject
  }
  always handled {
    rcode = handled
  }
  always ok {
    rcode = ok
  }
}
server default {
  listen {
    type = auth
    ipaddr = 127.0.0.1
    port = @PORT@
  }
  authorize {
    if (&User-Name == "alice" || &User-Name == "demo" || &User-Name == "nextuser") {
      update control {
        &TOTP-Secret := "@SEED@"
        &Tmp-String-0 := "1234"
      }
    }
    elsif (&User-Name == "pinuser" || &User-Name == "syspinuser") {
      update control {
        &TOTP-Secret := "@SEED@"
      }
    }
    else {
      reject
    }
    if (&State) {
      if (&session-state:Tmp-String-2 == "next") {
        update control {
          &Auth-Type := next-code
        }
      }
      elsif (&session-state:Tmp-String-2 == "pin") {
        update control {
          &Auth-Type := new-pin
        }
      }
      elsif (&session-state:Tmp-String-2 == "confirm") {
        update control {
          &Auth-Type := confirm-pin
        }
      }
      elsif (&session-state:Tmp-String-2 == "syspin") {
        update control {
          &Auth-Type := system-pin
        }
      }
      else {
        reject
      }
    }
    else {
      if (&User-Password =~ /^([0-9]*)([0-9]{6})$/) {
        update request {
          &Tmp-String-1 := "%{1}"
          &TOTP-Password := "%{2}"
        }
      }
      else {
        reject
      }
      update control {
        &Auth-Type := passcode
      }
    }
  }
  authenticate {
    Auth-Type passcode {
      if ("%{Tmp-String-1}" != "%{control:Tmp-String-0}") {
        reject
      }
      totp {
        fail = 1
      }
      if (fail) {
        # nextuser's token has drifted: the right PIN with any other code
        # asks for the next tokencode.
        if (&User-Name == "nextuser") {
          @CHALLENGE:next@
        }
        reject
      }
      if (&User-Name == "pinuser") {
        @CHALLENGE:pin@
      }
      if (&User-Name == "syspinuser") {
        @CHALLENGE:syspin@
      }
      update reply {
        &Filter-Id := "shell-of-%{User-Name}"
        &Class := "from %{Calling-Station-Id} via %{NAS-Identifier}"
      }
      ok
    }
    Auth-Type next-code {
      update request {
        &TOTP-Password := "%{User-Password}"
      }
      totp
      update reply {
        &Filter-Id := "shell-of-%{User-Name}"
      }
      ok
    }
    Auth-Type new-pin {
      if (&User-Password !~ /^[0-9]{4,8}$/) {
        reject
      }
      update session-state {
        &Tmp-String-4 := "%{User-Password}"
      }
      @CHALLENGE:confirm@
    }
    Auth-Type confirm-pin {
      if ("%{User-Password}" != "%{session-state:Tmp-String-4}") {
        reject
      }
      ok
    }
    Auth-Type system-pin {
      if ("%{User-Password}" != "55667788") {
        reject
      }
      ok
    }
  }
  post-auth {
    update reply {
      @MA@
    }
    Post-Auth-Type REJECT {
      update reply {
        @MA@
      }
    }
  }
}
)";

// Replaces left to right and resumes after the inserted text, so a replacement containing from is
// not replaced again. For example, "@DIR@/log @DIR@" with to "/t" becomes "/t/log /t".
void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// An Access-Challenge that moves the session to `state`, in unlang.
std::string Challenge(const std::string& indent, const std::string& state, const std::string& message,
                      const std::string& mac) {
  // Stores the state in session-state, so authorize picks the matching Auth-Type when the next
  // request carries State. It sets the Reply-Message the client's patterns are matched against,
  // adds the mac line, makes the reply an Access-Challenge, and ends with handled. Every generated
  // line gets the marker's indent.
  return indent + "update session-state {\n" + indent + "  &Tmp-String-2 := \"" + state + "\"\n" + indent + "}\n" +
         indent + "update reply {\n" + indent + "  &Reply-Message := \"" + message + "\"\n" + indent + "  " + mac +
         "\n" + indent + "}\n" + indent + "update control {\n" + indent +
         "  &Response-Packet-Type := Access-Challenge\n" + indent + "}\n" + indent + "handled";
}

// Fills each "@CHALLENGE:<state>@" line with its challenge.
void FillChallenges(std::string& conf, const std::string& mac) {
  // Each message holds text the client's default patterns match: "next tokencode", "new PIN", "PIN
  // is 55667788" with the PIN as its group, and "4 to 8 digits".
  static const std::pair<const char*, const char*> kMessages[] = {
      {"next", "Wait for the tokencode to change, then enter the next tokencode"},
      {"pin", "Enter a new PIN of 4 to 8 digits"},
      {"syspin", "Your new PIN is 55667788; enter it to accept"},
      {"confirm", "Please enter the new PIN again"},
  };
  for (const auto& [state, message] : kMessages) {
    const std::string mark = std::string("@CHALLENGE:") + state + "@";
    // Only the first occurrence of each marker is filled; the template holds one of each.
    size_t at = conf.find(mark);
    if (at == std::string::npos) continue;
    // The replacement starts at the beginning of the marker's line, so the spaces before the
    // marker become the indent of every generated line.
    size_t line = conf.rfind('\n', at) + 1;
    conf.replace(line, at + mark.size() - line, Challenge(conf.substr(line, at - line), state, message, mac));
  }
}

// Creates or truncates the file. fchmod sets mode even when the file already existed or the umask
// removed bits, because open applies mode only at creation. Returns true only if one write took
// the whole text and close succeeded.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, mode);
  return ::close(fd) == 0 && ok;
}

}  // namespace

// Returns the first executable of the two install paths, or "" when neither is, which Start
// reports as not installed.
std::string FreeRadius::Program() {
  for (const char* p : {"/usr/sbin/freeradius", "/usr/sbin/radiusd"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

int FreeUdpPort() { return FreeLoopbackPort(SOCK_DGRAM); }

FreeRadius::FreeRadius(RadiusOptions options) : options_(std::move(options)) {}

// Stops the server before removing the directory that holds its configuration and log.
FreeRadius::~FreeRadius() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// The directory, port and configuration are made only when dir_ is empty, so a Start after Stop
// reuses the same directory and port. A restarted server therefore answers at the same address.
bool FreeRadius::Start(std::string* error) {
  const std::string program = Program();
  if (program.empty()) {
    *error = "freeradius is not installed (scripts/install-deps installs it)";
    return false;
  }
  if (dir_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelradXXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      *error = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    ::mkdir((dir_ + "/log").c_str(), 0700);
    ::mkdir((dir_ + "/run").c_str(), 0700);
    // A zero port in the options picks a free UDP port; if that still gives 0, the check below
    // reports "no free port".
    port_ = options_.port ? options_.port : FreeUdpPort();
    std::string conf = kConfig;
    ReplaceAll(conf, "@DIR@", dir_);
    ReplaceAll(conf, "@PORT@", std::to_string(port_));
    ReplaceAll(conf, "@SECRET@", options_.secret);
    // The server's TOTP secret is the base32 form of kSeed, the seed RadiusCode uses, so codes
    // computed here correspond to the server's.
    ReplaceAll(conf, "@SEED@", Base32(kSeed));
    // With message_authenticator set, every reply gets a Message-Authenticator, in post-auth and
    // in each challenge. Otherwise an unrelated attribute takes the same place.
    const std::string mac =
        options_.message_authenticator ? "&Message-Authenticator := 0x00" : "&Tmp-String-9 := \"none\"";
    FillChallenges(conf, mac);
    ReplaceAll(conf, "@MA@", mac);
    if (!WriteFile(dir_ + "/radiusd.conf", conf, 0600) || !WriteFile(dir_ + "/dictionary", "", 0600)) {
      *error = "cannot write the server's configuration";
      return false;
    }
  }
  if (port_ == 0) {
    *error = "no free port";
    return false;
  }
  // Read before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG took
  // effect: then getppid differs and the child exits at once.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
    if (::getppid() != parent) ::_exit(127);
    // The server's output goes to /dev/null. With -f the server stays in the foreground as this
    // child, so pid_ is the server itself; -d names the generated directory.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl(program.c_str(), program.c_str(), "-f", "-d", dir_.c_str(), "-n", "radiusd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // Ready when it answers a request for an unknown user (with a verified
  // reply, or any reply at all when replies lack a Message-Authenticator).
  radius::Exchange probe{"127.0.0.1", std::to_string(port_), options_.secret, 1, 0};
  // Polls every 50 ms for up to 15 s. Each round first checks whether the child has exited, so a
  // server that dies at start-up is reported at once instead of at the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "freeradius exited at start-up; see " + dir_ + "/log/radius.log";
      return false;
    }
    radius::Reply reply;
    radius::ReplyCheck why = radius::ReplyCheck::kOk;
    // The probe user is not in the policy and gets a reject. Any verified reply shows the server
    // is listening. A reply refused only for lacking a Message-Authenticator also counts, because
    // without message_authenticator the server adds none.
    radius::Exchanged e = radius::Send(probe, {{radius::kUserName, "probe"}}, "x", &reply, &why);
    if (e == radius::Exchanged::kReply || why == radius::ReplyCheck::kNoMessageAuthenticator) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "freeradius did not answer within 15 s; see " + dir_ + "/log/radius.log";
  // Ends a server that was started but never answered, so the next Start forks afresh.
  Stop();
  return false;
}

// Sends SIGTERM and polls 100 times at 50 ms. A server still running after about 5 s gets SIGKILL
// and a blocking wait, so a live pid_ is always reaped and reset to -1.
void FreeRadius::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {  // up to 5 s, then killed
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string UseRadius(const std::vector<std::pair<std::string, std::string>>& servers, const std::string& extra) {
  std::string text = "# test servers\n" + extra;
  for (const auto& [server, secret] : servers) text += "server " + server + "\nsecret " + secret + "\n";
  const std::string path = qv::paths::EtcDir() + "/radius.conf";
  qv::paths::MakeDirs(qv::paths::EtcDir(), 0755);
  // A new file each time, so a cached configuration is never taken for it.
  const std::string tmp = path + ".new";
  // Mode 0600 passes ReadConfigFile's permission check. The rename gives the path a new inode,
  // which SameFile treats as a change even when the size and mtime match.
  if (!WriteFile(tmp, text, 0600) || ::rename(tmp.c_str(), path.c_str()) != 0) ADD_FAILURE() << "cannot write " << path;
  qv::reg::Key key;
  if (key.Create(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\KELCLIENT", qv::reg::KEY_ALL_ACCESS, nullptr) !=
      qv::reg::ERROR_SUCCESS)
    ADD_FAILURE() << "cannot create the client's key";
  const char value[] = "radius";
  // sizeof value includes the terminating NUL, which is stored with the string.
  qv::reg::SetValue(key.get(), "AuthBackend", qv::reg::REG_SZ, value, sizeof value);
  // A zero interval together with ForgetSettings makes the next SelectedBackend or LoadConfig read
  // the key again, and every later call look again too.
  setenv("TAVRIK_SETTINGS_RECHECK_MS", "0", 1);  // seen by the next check
  radius::ForgetSettings();
  return path;
}

// Deleting AuthBackend makes ReadKey fall back to the embedded back end; when the key cannot be
// opened, there is nothing to delete.
void UseEmbedded() {
  qv::reg::Key key;
  if (key.Open(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\KELCLIENT", qv::reg::KEY_ALL_ACCESS) ==
      qv::reg::ERROR_SUCCESS)
    qv::reg::DeleteValue(key.get(), "AuthBackend");
  setenv("TAVRIK_SETTINGS_RECHECK_MS", "0", 1);
  radius::ForgetSettings();
}

// Six-digit tokencodes from kSeed at the given counter, the seed written into the server's
// configuration.
std::string RadiusCode(int64_t counter) { return TokenCode(kSeed, static_cast<uint64_t>(counter), 6); }

// The current 30-second step, the counter to pass to RadiusCode.
int64_t NowCounter() { return CounterAt(::time(nullptr), 30); }

}  // namespace kel::test
