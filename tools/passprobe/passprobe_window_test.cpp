// passprobe's and passprobe95's windows: scripted answers for the dialogs'
// logic, and the GTK windows on a private X server driven with xdotool like a
// user would (screenshots in build/<preset>/screenshots/). Every window ends
// in the record the ui layer writes, which the checks read.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "authclient/testsupport.h"
#include "platform/ui/gtk/testing/x_session.h"

namespace {

using qv::ui::testing::XSession;

// The whole file as a string; empty when it cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on newlines; a last line without one is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The message boxes' texts in the record, in order.
std::vector<std::string> BoxTexts(const std::string& record) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(record)) {
    size_t at = line.find("\"kind\":\"box\"");
    if (at == std::string::npos) continue;
    size_t text = line.find("\"text\":\"", at);
    size_t end = line.find("\",\"style\"", text);
    // 8 is the length of "text":", skipped to reach the value.
    out.push_back(line.substr(text + 8, end - text - 8));
  }
  return out;
}

// The record lines of dialogs with `tmpl`.
std::vector<std::string> DialogLines(const std::string& record, int tmpl) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(record)) {
    // The comma after the number keeps template 10 from matching "template":102.
    if (Has(line, "\"kind\":\"dialog\"") && Has(line, "\"template\":" + std::to_string(tmpl) + ",")) out.push_back(line);
  }
  return out;
}

// A private root prepared as a workstation of a domain without a reachable
// controller: the user "demo" with PIN 1234 in the embedded token server and
// the configuration record written from its settings.
class PassprobeWindows : public ::testing::Test {
 protected:
  // Each test gets a new root where setup-root installs the demo user with PIN 1234, and keladmin
  // then writes the configuration record from its settings.
  void SetUp() override {
    bin_ = std::string(getenv("QV_BUILD_DIR")) + "/bin";
    const std::string setup = std::string(getenv("QV_SOURCE_DIR")) + "/tools/demo/setup-root " + root_.path() + " " +
                              bin_ + " --pin 1234 > " + root_.path() + "/setup.out 2>&1";
    ASSERT_EQ(std::system(setup.c_str()), 0) << ReadFile(root_.path() + "/setup.out");
    setenv("LD_LIBRARY_PATH", (bin_ + "/../lib").c_str(), 1);
    setenv("TAVRIK_EVENT_SYSLOG", "0", 1);
    kel::test::SetTime(1700000000);
    std::string out;
    ASSERT_EQ(Run("keladmin authconf --write", &out), 0) << out;
  }

  // Runs a program of the build with `env` before it; its exit status.
  int Run(const std::string& args, std::string* output, const std::string& env = "") {
    const std::string out = root_.path() + "/run.out";
    // The env prefix lets the assignments precede the command even when env is empty; stdin is
    // /dev/null, so nothing waits on a terminal.
    int rc = std::system(("env " + env + " " + bin_ + "/" + args + " > " + out + " 2>&1 </dev/null").c_str());
    *output = ReadFile(out);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // Runs with the scripted back end answering `script`; the record.
  std::string Scripted(const std::string& args, const std::string& script, int* rc = nullptr) {
    std::ofstream(root_.path() + "/script") << script;
    // The old record is removed so the returned one holds only this run's windows.
    std::remove((root_.path() + "/record").c_str());
    std::string out;
    int status = Run(args, &out,
                     "TAVRIK_UI=scripted TAVRIK_UI_SCRIPT=" + root_.path() + "/script TAVRIK_UI_RECORD=" + root_.path() +
                         "/record");
    if (rc != nullptr) *rc = status;
    return ReadFile(root_.path() + "/record");
  }

  // keladmin code prints the demo user's current code; trailing newlines and spaces are trimmed
  // and the PIN 1234 put in front.
  std::string Passcode() {
    std::string code;
    EXPECT_EQ(Run("keladmin code demo", &code), 0) << code;
    while (!code.empty() && (code.back() == '\n' || code.back() == ' ')) code.pop_back();
    return "1234" + code;
  }

  kel::test::TempRoot root_;
  std::string bin_;
};

// Three cases: a full record, no record, and one with a non-numeric retries. Only the first
// enables the direct button. No record gives empty values without a box. The unreadable one shows
// its message box first.
TEST_F(PassprobeWindows, MainWindowShowsTheRecordAndEnablesTheDirectTestOnlyWithIt) {
  struct Case {
    const char* record;  // nullptr: none
    const char* firstBox;
    bool directEnabled;
    std::vector<std::string> shown;
  } cases[] = {
      {"version = 3\nretries = 4\ntimeout = 9\ndes = yes\nbad-pins = 6\nserver = kel1 10.0.0.5\n"
       "server = kel2 10.0.0.6\n",
       nullptr,
       true,
       {"\"label\":\"Configuration File Version:\",\"value\":\"3\"", "\"label\":\"Client Retries:\",\"value\":\"4\"",
        "\"label\":\"Client Timeout:\",\"value\":\"9\"", "\"label\":\"DES Enabled:\",\"value\":\"Yes\"",
        "\"label\":\"Duress Mode:\",\"value\":\"No\"", "\"label\":\"Number of Bad PINs:\",\"value\":\"6\"",
        "\"label\":\"Port Number:\",\"value\":\"5500\"", "{\"text\":\"kel1 (10.0.0.5)\"", "{\"text\":\"kel2 (10.0.0.6)\"",
        "\"texts\":[\"Vexa KEL/Server Limits\",\"Vexa KEL/Server Definitions\"]"}},
      {nullptr, nullptr, false, {"\"label\":\"Configuration File Version:\",\"value\":\"\""}},
      {"retries = many\n", "Cannot read AUTHCONF.REC", false, {}},
  };
  const std::string path = root_.path() + "/etc/tavrik/authconf.rec";
  for (const Case& c : cases) {
    // Removed before each case so the case without a record really has none.
    std::remove(path.c_str());
    if (c.record != nullptr) std::ofstream(path) << c.record;
    int rc = -1;
    // "dialog 102 cancel" closes the main window at once, so exactly one main dialog line is
    // recorded.
    std::string record = Scripted("passprobe window", "dialog 102 cancel\n", &rc);
    EXPECT_EQ(rc, 0);
    std::vector<std::string> boxes = BoxTexts(record);
    EXPECT_EQ(boxes.empty() ? "" : boxes[0], c.firstBox != nullptr ? c.firstBox : "") << record;
    std::vector<std::string> main = DialogLines(record, 102);
    ASSERT_EQ(main.size(), 1u) << record;
    EXPECT_TRUE(Has(main[0], "\"caption\":\"Vexa Quillon Authentication Information\"")) << main[0];
    // The direct button is recorded with id 1, and its enabled flag must match the case.
    EXPECT_EQ(Has(main[0], "{\"id\":1,\"text\":\"Vexa &KEL/Server Test Directly\",\"enabled\":true}"), c.directEnabled)
        << main[0];
    EXPECT_TRUE(Has(main[0], "\"text\":\"Vexa KEL/Server Test By &Proxy\"")) << main[0];
    for (const std::string& part : c.shown) EXPECT_TRUE(Has(main[0], part)) << part << "\n" << main[0];
  }
}

// OK on the main window opens the passcode prompt 101, where a good passcode succeeds. A second OK
// with a wrong passcode is denied, and cancelling the repeated prompt gives the second "Access
// denied.". The main window then closes.
TEST_F(PassprobeWindows, DirectTestFromTheWindowAcceptsThePasscodeAndDeniesAWrongOne) {
  const std::string script = "dialog 102 ok\n"
                             "dialog 101 ok 1002=demo 1003=" + Passcode() + "\n"
                             "dialog 102 ok\n"
                             "dialog 101 ok 1002=demo 1003=1234000000\n"
                             "dialog 101 cancel\n"
                             "dialog 102 cancel\n";
  std::string record = Scripted("passprobe window", script);
  EXPECT_EQ(BoxTexts(record), (std::vector<std::string>{"Authentication successful.", "Access denied.", "Access denied."}))
      << record;
  EXPECT_TRUE(Has(record, "\"text\":\"Access denied.\",\"style\":16")) << record;
  EXPECT_TRUE(Has(record, "\"caption\":\"Vexa KEL/Dazar Authentication Test\",\"text\":\"Authentication successful.\""));
}

TEST_F(PassprobeWindows, ProxyDialogWithoutAControllerMakesTheFieldEditableAndLooksUpATypedDomain) {
  // 2013 is the proxy button, so the first answer opens the proxy dialog 103; there OK is given
  // with OTHER typed as the domain.
  const std::string script = "dialog 102 2013\n"
                             "dialog 103 ok 1002=OTHER\n"
                             "dialog 103 cancel\n"
                             "dialog 102 cancel\n";
  std::string record = Scripted("passprobe window", script);
  const std::string k1014 =
      "Cannot find a Domain Controller.\\nThe specified domain either does not exist or could not be contacted."
      "\\nEnter the hostname.";
  // Once on opening, once more for the typed domain with the field untouched.
  EXPECT_EQ(BoxTexts(record), (std::vector<std::string>{k1014, k1014})) << record;
  std::vector<std::string> proxy = DialogLines(record, 103);
  ASSERT_EQ(proxy.size(), 2u) << record;
  EXPECT_TRUE(Has(proxy[0], "\"caption\":\"Proxy Dazar Authentication\"")) << proxy[0];
  EXPECT_TRUE(Has(proxy[0], "{\"id\":1003,\"label\":\"Domain &Controller:\",\"value\":\"\",\"secret\":false,"
                            "\"readonly\":false"))
      << proxy[0];
  EXPECT_TRUE(Has(proxy[0], "{\"id\":1001,\"label\":\"&Username:\"")) << proxy[0];
  EXPECT_TRUE(Has(proxy[0], "\"text\":\"&Test\"") && Has(proxy[0], "\"text\":\"E&xit\"")) << proxy[0];
}

TEST_F(PassprobeWindows, ProxyDialogListsTheKnownDomainsAndShowsTheFoundControllerReadOnly) {
  std::string out;
  // The private root gets this machine's domain DEMO and a controller for DEMO and for OTHERDOM.
  ASSERT_EQ(Run("regtool --root " + root_.path() + " set 'SOFTWARE\\Tavrik\\Accounts' Domain sz DEMO", &out), 0) << out;
  ASSERT_EQ(Run("regtool --root " + root_.path() +
                    " set 'SOFTWARE\\Tavrik\\Accounts\\Domains\\DEMO' DomainControllers sz DEMODC",
                &out),
            0)
      << out;
  ASSERT_EQ(Run("regtool --root " + root_.path() +
                    " set 'SOFTWARE\\Tavrik\\Accounts\\Domains\\OTHERDOM' DomainControllers sz OTHERDC",
                &out),
            0)
      << out;
  // Opens on this machine's domain; choosing the other one looks it up.
  std::string record = Scripted("passprobe window",
                                "dialog 102 2013\ndialog 103 1002 1002=OTHERDOM\ndialog 103 cancel\ndialog 102 cancel\n");
  // Both domains have a controller, so no message box appears.
  EXPECT_TRUE(BoxTexts(record).empty()) << record;
  std::vector<std::string> proxy = DialogLines(record, 103);
  ASSERT_EQ(proxy.size(), 2u) << record;
  EXPECT_TRUE(Has(proxy[0], "\"items\":[{\"text\":\"DEMO\",\"value\":0,\"enabled\":true},{\"text\":\"OTHERDOM\"")) << proxy[0];
  EXPECT_TRUE(Has(proxy[1], "{\"id\":1003,\"label\":\"Domain &Controller:\",\"value\":\"OTHERDC\",\"secret\":false,"
                            "\"readonly\":true"))
      << proxy[1];
  // The first round showed DEMO's controller (the record is written as each round ends, after the choice).
  record = Scripted("passprobe window", "dialog 102 2013\ndialog 103 cancel\ndialog 102 cancel\n");
  proxy = DialogLines(record, 103);
  ASSERT_EQ(proxy.size(), 1u) << record;
  EXPECT_TRUE(Has(proxy[0], "{\"id\":1003,\"label\":\"Domain &Controller:\",\"value\":\"DEMODC\",\"secret\":false,"
                            "\"readonly\":true"))
      << proxy[0];
}

TEST_F(PassprobeWindows, WithoutTheRightTheProxyTestIsDisabledAndSaysWhy) {
  // Dropping to uid and gid 65534 needs root and setpriv.
  if (geteuid() != 0 || std::system("command -v setpriv >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  // As "nobody": the root readable, the record writable, the script left out
  // (every window takes its default answer).
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  const std::string record = root_.path() + "/record";
  std::ofstream(record).close();
  ASSERT_EQ(chmod(record.c_str(), 0666), 0);
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups env TAVRIK_UI=scripted "
                              "TAVRIK_UI_RECORD=" + record + " " + bin_ + "/passprobe window > " + root_.path() +
                              "/run.out 2>&1 </dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(root_.path() + "/run.out");
  const std::string text = ReadFile(record);
  std::vector<std::string> boxes = BoxTexts(text);
  ASSERT_EQ(boxes.size(), 1u) << text;
  // rfind from position 0 checks that the box text starts with the expected prefix.
  EXPECT_EQ(boxes[0].rfind("You must have the \\\"Act as part of the operating system\\\"\\nright", 0), 0u) << boxes[0];
  std::vector<std::string> main = DialogLines(text, 102);
  ASSERT_EQ(main.size(), 1u) << text;
  EXPECT_TRUE(Has(main[0], "{\"id\":2013,\"text\":\"Vexa KEL/Server Test By &Proxy\",\"enabled\":false}")) << main[0];
  // The record written for the test is readable by any user.
  EXPECT_TRUE(Has(main[0], "{\"id\":1,\"text\":\"Vexa &KEL/Server Test Directly\",\"enabled\":true}")) << main[0];
}

// Template 102 is passprobe95's proxy dialog here. Each of the first three answers leaves one name
// empty and gets its own box. The final cancel exits 0.
TEST_F(PassprobeWindows, Passprobe95RequiresEachName) {
  const std::string script = "dialog 102 ok 1001= 1002=DEMO 1003=dc1\n"
                             "dialog 102 ok 1001=demo 1002= 1003=dc1\n"
                             "dialog 102 ok 1001=demo 1002=DEMO 1003=\n"
                             "dialog 102 cancel\n";
  int rc = -1;
  std::string record = Scripted("passprobe95", script, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(BoxTexts(record), (std::vector<std::string>{"Enter a username.", "Enter a domain.",
                                                        "Enter a valid hostname for the\\nDomain Controller of this "
                                                        "domain."}))
      << record;
  std::vector<std::string> dialog = DialogLines(record, 102);
  ASSERT_FALSE(dialog.empty());
  EXPECT_TRUE(Has(dialog[0], "\"caption\":\"Proxy Dazar Authentication\"")) << dialog[0];
  for (const char* limit : {"\"id\":1001,\"label\":\"&Username:\"", "\"id\":1002,\"label\":\"&Domain:\"",
                            "\"id\":1003,\"label\":\"Domain &Controller:\""})
    EXPECT_TRUE(Has(dialog[0], limit)) << limit;
  // The recorded fields carry the limits 32 and 64.
  EXPECT_TRUE(Has(dialog[0], "\"max\":32") && Has(dialog[0], "\"max\":64")) << dialog[0];
}

}  // namespace

namespace {

// Window titles the X session waits for; they must match the captions the program sets.
constexpr char kMainTitle[] = "Vexa Quillon Authentication Information";
constexpr char kBoxTitle[] = "Vexa KEL/Dazar Authentication Test";
constexpr char kPasscodeTitle[] = "Vexa Quillon Authentication";

// passprobe started without a command on the private display, in a thread
// of its own; ended by `timeout` if the test fails to close it.
class GtkPassprobe : public PassprobeWindows {
 protected:
  // Without a private X server the GTK tests are skipped; TAVRIK_UI is unset so the back end is
  // chosen by default, which the help gives as gtk when a display is set.
  void SetUp() override {
    std::string why;
    if (!x_.Start(why)) {
      GTEST_SKIP() << why;
    }
    PassprobeWindows::SetUp();
    unsetenv("TAVRIK_UI");
  }
  // Joins the program thread if a failed assertion left it running; the timeout of 60 seconds in
  // Start bounds this wait.
  void TearDown() override {
    if (program_.joinable()) program_.join();
  }

  void Start(const std::string& args) {
    std::remove((root_.path() + "/record").c_str());
    // Leak-sanitizer suppressions for the GTK library, written before each run.
    std::ofstream(root_.path() + "/lsan.supp") << qv::ui::testing::GtkLeakSuppressions();
    // The program runs on its own thread so the test can drive its windows meanwhile; rc_ is read
    // only after Finish joins the thread.
    program_ = std::thread([this, args] {
      int rc = std::system(("LSAN_OPTIONS=suppressions=" + root_.path() + "/lsan.supp TAVRIK_UI_RECORD=" + root_.path() +
                            "/record timeout 60 " + bin_ + "/passprobe " + args +
                            " > " + root_.path() + "/gtk.out 2>&1 </dev/null")
                               .c_str());
      rc_ = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    });
  }
  int Finish() {
    program_.join();
    return rc_;
  }
  std::string Record() { return ReadFile(root_.path() + "/record"); }

  // Waits for the window, focuses it and answers `keys`; false when it did
  // not come.
  bool Answer(const std::string& title, const std::string& keys, const std::string& shot = "") {
    // An empty id means the window did not appear.
    std::string id = x_.WaitForWindow(title);
    if (id.empty()) return false;
    x_.Focus(id);
    if (!shot.empty()) {
      EXPECT_FALSE(x_.Screenshot(shot).empty()) << shot;
    }
    x_.Keys(keys);
    // The main window stays under the windows it opens.
    return (title == kMainTitle && keys != "alt+c") || x_.WaitForNoWindow(title);
  }
  // Types into the passcode prompt and submits with Return; true once the prompt has closed.
  bool TypePasscode(const std::string& passcode) {
    std::string id = x_.WaitForWindow(kPasscodeTitle);
    if (id.empty()) return false;
    x_.Focus(id);
    x_.Type(passcode);
    x_.Keys("Return");
    return x_.WaitForNoWindow(kPasscodeTitle);
  }

  // One X session is shared by all GTK tests.
  XSession& x_ = XSession::Shared();
  std::thread program_;
  int rc_ = -1;
};

TEST_F(GtkPassprobe, MainWindowRunsTheDirectTest) {
  Start("--user demo");  // no command: the windows, on this display
  ASSERT_FALSE(x_.WaitForWindow(kMainTitle).empty());
  const std::string passcode = Passcode();
  // Vexa &KEL/Server Test Directly: a good passcode, then a wrong one twice
  // over (the second prompt cancelled).
  ASSERT_TRUE(Answer(kMainTitle, "alt+k", "passprobe-main"));
  // alt+k is the accelerator of the direct button, marked by & in its label.
  ASSERT_TRUE(TypePasscode(passcode));
  ASSERT_TRUE(Answer(kBoxTitle, "Return", "passprobe-direct-success"));
  ASSERT_TRUE(Answer(kMainTitle, "alt+k"));
  ASSERT_TRUE(TypePasscode("1234000000"));
  ASSERT_TRUE(Answer(kBoxTitle, "Return", "passprobe-direct-denied"));
  // The wrong passcode brings the prompt back; Escape cancels it, which gives the third box.
  ASSERT_TRUE(Answer(kPasscodeTitle, "Escape"));
  ASSERT_TRUE(Answer(kBoxTitle, "Return"));
  ASSERT_TRUE(Answer(kMainTitle, "alt+c"));
  EXPECT_EQ(Finish(), 0) << ReadFile(root_.path() + "/gtk.out");
  const std::string record = Record();
  EXPECT_EQ(BoxTexts(record), (std::vector<std::string>{"Authentication successful.", "Access denied.", "Access denied."}))
      << record;
  std::vector<std::string> main = DialogLines(record, 102);
  ASSERT_FALSE(main.empty()) << record;
  // "source":"gtk" shows the GTK back end drew the window, not the scripted one.
  EXPECT_TRUE(Has(main[0], "\"source\":\"gtk\"")) << main[0];
  // The root prepared by setup names the embedded service and a localhost server.
  EXPECT_TRUE(Has(main[0], "\"label\":\"Service Name:\",\"value\":\"embedded\"")) << main[0];
  EXPECT_TRUE(Has(main[0], "{\"text\":\"localhost (127.0.0.1)\"")) << main[0];
}

TEST_F(GtkPassprobe, ProxyDialogWithoutAControllerAsksForIt) {
  Start("window --user demo");
  // alt+p is the proxy button's accelerator; without a controller the message box comes before the
  // proxy dialog.
  ASSERT_TRUE(Answer(kMainTitle, "alt+p"));
  ASSERT_TRUE(Answer(kBoxTitle, "Return", "passprobe-proxy-1014"));
  ASSERT_TRUE(Answer("Proxy Dazar Authentication", "Escape", "passprobe-proxy-dialog"));
  ASSERT_TRUE(Answer(kMainTitle, "alt+c"));
  EXPECT_EQ(Finish(), 0) << ReadFile(root_.path() + "/gtk.out");
  const std::string record = Record();
  std::vector<std::string> proxy = DialogLines(record, 103);
  ASSERT_EQ(proxy.size(), 1u) << record;
  // The only proxy dialog line must show the controller field empty and editable.
  EXPECT_TRUE(Has(proxy[0], "{\"id\":1003,\"label\":\"Domain &Controller:\",\"value\":\"\",\"secret\":false,"
                            "\"readonly\":false"))
      << proxy[0];
}

}  // namespace
