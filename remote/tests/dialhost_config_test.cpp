// dialhost's configuration text and command-line words.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths/paths.h"
#include "platform/registry/test_values.h"
#include "remote/host/config.h"
#include "remote/host/registration.h"

namespace {

using dialhost::Config;

// The text mixes '#' comments (whole-line and trailing), spaces around '=' or none, a CR LF line
// end and a blank line; repeated listen lines are kept in order, each with an optional telnet or
// raw word.
TEST(DialhostConfig, FileTextSetsEveryKey) {
  Config c;
  std::string error;
  ASSERT_TRUE(dialhost::ParseConfigText("# lines\n"
                                        "listen = :2323\n"
                                        "listen=[::1]:2324   # v6\n"
                                        "listen = 0.0.0.0:23 telnet\n"
                                        "listen = :2325 raw\n"
                                        "telnet = yes\r\n"
                                        "\n"
                                        "pty = /run/tavrik/dialin\n"
                                        "serial = /dev/ttyS0\n"
                                        "speed = 115200\n"
                                        "program = /usr/bin/socat - \"TCP:10.0.0.5:22\"\n"
                                        "dialog-time = 0\n"
                                        "max-dialogs = 3\n"
                                        "library = /opt/libdialgate.so\n"
                                        "term = xterm-256color\n"
                                        "lang = de_DE.UTF-8\n",
                                        &c, &error))
      << error;
  using L = dialhost::Listen;
  // Entries without a mode word compare equal to a bare address, so the default mode is what L's
  // one-argument form gives.
  EXPECT_EQ(c.listen, (std::vector<L>{{":2323"}, {"[::1]:2324"}, {"0.0.0.0:23", L::kTelnet}, {":2325", L::kRaw}}));
  EXPECT_TRUE(c.telnet);
  // One instance serves raw and telnet lines side by side.
  EXPECT_TRUE(c.Telnet(c.listen[0]));
  // The unmarked entry follows "telnet = yes", the entry marked telnet is telnet anyway, and the
  // entry marked raw stays raw despite the global setting.
  EXPECT_TRUE(c.Telnet(c.listen[2]));
  EXPECT_FALSE(c.Telnet(c.listen[3]));
  EXPECT_EQ(c.term, "xterm-256color");
  EXPECT_EQ(c.lang, "de_DE.UTF-8");
  EXPECT_EQ(c.ptys, std::vector<std::string>{"/run/tavrik/dialin"});
  EXPECT_EQ(c.serial, std::vector<std::string>{"/dev/ttyS0"});
  EXPECT_EQ(c.speed, 115200u);
  EXPECT_EQ(c.program, (std::vector<std::string>{"/usr/bin/socat", "-", "TCP:10.0.0.5:22"}));
  EXPECT_EQ(c.dialogTime, 0u);
  EXPECT_EQ(c.maxDialogs, 3u);
  EXPECT_EQ(c.library, "/opt/libdialgate.so");
  std::string address;
  uint16_t port = 0;
  ASSERT_TRUE(dialhost::SplitListen(":2323", &address, &port));
  EXPECT_EQ(address, "127.0.0.1");
  ASSERT_TRUE(dialhost::SplitListen("[::1]:2324", &address, &port));
  EXPECT_EQ(address, "::1");
  EXPECT_EQ(port, 2324);
}

TEST(DialhostConfig, BadLinesNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"listen = 127.0.0.1\n", "line 1: listen: expected ADDRESS:PORT [telnet|raw]"},
      {"\nlisten = 127.0.0.1:0\n", "line 2: listen: expected ADDRESS:PORT [telnet|raw]"},
      {"listen = 127.0.0.1:65536\n", "line 1: listen: expected ADDRESS:PORT [telnet|raw]"},
      {"listen = 127.0.0.1:23 ssh\n", "line 1: listen: expected ADDRESS:PORT [telnet|raw]"},
      {"listen = 127.0.0.1:23 raw telnet\n", "line 1: listen: expected ADDRESS:PORT [telnet|raw]"},
      {"term = \"vt 100\"\n", "line 1: term: expected a name of 1 to 64 characters"},
      {"telnet = maybe\n", "line 1: telnet: expected yes or no"},
      {"speed = 9601\n", "line 1: speed: expected 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200"},
      {"program = login\n", "line 1: program: the program needs an absolute path"},
      {"program = \"/bin/login\n", "line 1: program: expected a program and its arguments"},
      {"dialog-time = -1\n", "line 1: dialog-time: expected seconds (at most 86400)"},
      {"max-dialogs = 0\n", "line 1: max-dialogs: expected 1 to 100000"},
      {"colour = blue\n", "line 1: unknown setting colour"},
      {"just words\n", "line 1: expected key = value"},
  };
  // A fresh Config and error string per case, so no case sees a value or message left by another.
  for (const auto& c : cases) {
    Config config;
    std::string error;
    EXPECT_FALSE(dialhost::ParseConfigText(c.text, &config, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(DialhostConfig, WordsSplitQuoteAndEscape) {
  std::vector<std::string> w;
  // Runs of spaces separate words, quotes keep inner spaces, a backslash keeps a space inside a
  // word, and "" yields an empty word; an unclosed quote makes the split fail.
  ASSERT_TRUE(dialhost::SplitWords("  /bin/sh  -c \"echo a  b\" x\\ y \"\"", &w));
  EXPECT_EQ(w, (std::vector<std::string>{"/bin/sh", "-c", "echo a  b", "x y", ""}));
  EXPECT_FALSE(dialhost::SplitWords("/bin/sh \"open", &w));
}

}  // namespace

namespace {

// The security host registration that "authpanel remote on" writes chooses
// the library and the dialog time; without it the defaults hold.
TEST(DialhostConfig, SecurityHostRegistration) {
  // mkdtemp replaces the X's in place, and the process root is pointed there so the registry
  // values below land in a throw-away directory.
  char tmpl[] = "/tmp/dialhost-reg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  qv::paths::SetRootForProcess(tmpl);
  Config plain;
  dialhost::ApplySecurityHostRegistration(&plain);
  EXPECT_EQ(plain.library, "libdialgate.so");
  EXPECT_EQ(plain.dialogTime, 300u);

  // A DllPath naming DIALGATE.DLL still gives libdialgate.so, while any other path (set below) is
  // taken as it stands; SecurityHostTime sets the dialog time, here 120 seconds.
  qv::reg::testing::SetTextValue("SOFTWARE\\Microsoft\\RAS\\SecurityHost", "DllPath",
                                 "%SystemRoot%\\system32\\DIALGATE.DLL");
  qv::reg::testing::SetDwordValue("SYSTEM\\CurrentControlSet\\Services\\RemoteAccess\\Parameters",
                                  "SecurityHostTime", 120);
  Config registered;
  dialhost::ApplySecurityHostRegistration(&registered);
  EXPECT_EQ(registered.library, "libdialgate.so");
  EXPECT_EQ(registered.dialogTime, 120u);
  qv::reg::testing::SetTextValue("SOFTWARE\\Microsoft\\RAS\\SecurityHost", "DllPath", "/opt/x/libother.so");
  dialhost::ApplySecurityHostRegistration(&registered);
  EXPECT_EQ(registered.library, "/opt/x/libother.so");
  // The root is reset before the directory is removed, so nothing later in the process uses the
  // deleted path.
  qv::paths::SetRootForProcess("");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
