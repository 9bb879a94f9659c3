// passprobe config: the configuration record's fields, and the proxy checks'
// messages (the domain-controller lookup's own status in 1014).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Each test gets a fresh temporary root with an etc/tavrik directory and an empty script file, all
// removed again in TearDown.
class PassprobeConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/passprobe-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/etc/tavrik");
    std::ofstream(root_ + "/script") << "";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  int Run(std::string* out) {
    // QV_BUILD_DIR must be set; stdin is /dev/null and stderr is merged into the captured output.
    std::string command = "TAVRIK_ROOT=" + root_ + " TAVRIK_EVENT_SYSLOG=0 TAVRIK_UI=scripted TAVRIK_UI_SCRIPT=" +
                          root_ + "/script TAVRIK_UI_RECORD=" + root_ + "/record " + getenv("QV_BUILD_DIR") +
                          "/bin/passprobe config </dev/null 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    char buffer[512];
    out->clear();
    // Reads the pipe in 512-byte chunks until end of file.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out->append(buffer, n);
    int status = ::pclose(p);
    // The program's exit status, or -1 when it did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Record() {
    std::ifstream in(root_ + "/record");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string root_;
};

TEST_F(PassprobeConfig, ShowsTheRecordAndTheLookupStatus) {
  // Only version, retries, des and two servers are written; the expected port 5500 and Duress Mode
  // No are the values the output must show for fields the file leaves out.
  std::ofstream(root_ + "/etc/tavrik/authconf.rec") << "version = 3\nretries = 4\ndes = yes\n"
                                                       "server = kel1 10.0.0.5\nserver = kel2 10.0.0.6\n";
  std::string out;
  Run(&out);
  // The padding in the expected lines is the output's column layout; the two servers are checked
  // as consecutive lines, the second indented by four spaces.
  for (const char* line : {"Configuration File Version:      3\n", "Client Retries:                  4\n",
                           "DES Enabled:                     Yes\n", "Duress Mode:                     No\n",
                           "Port Number:                     5500\n", "kel1 (10.0.0.5)\n    kel2 (10.0.0.6)\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // No domain controller is configured: 1014 carries the lookup's status.
  EXPECT_NE(Record().find("Cannot find a Domain Controller.\\nThe specified domain either does not exist or could "
                          "not be contacted.\\nEnter the hostname."),
            std::string::npos)
      << Record();
}

TEST_F(PassprobeConfig, AnUnreadableRecordIsReported) {
  // A non-numeric retries value makes the record unreadable, so the direct test is reported as not
  // available.
  std::ofstream(root_ + "/etc/tavrik/authconf.rec") << "retries = many\n";
  std::string out;
  Run(&out);
  EXPECT_NE(out.find("Test Directly is not available"), std::string::npos) << out;
  EXPECT_NE(Record().find("\"text\":\"Cannot read AUTHCONF.REC\""), std::string::npos) << Record();
}

}  // namespace
