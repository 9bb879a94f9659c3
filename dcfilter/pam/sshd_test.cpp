// An SSH logon through a real sshd on a loopback port whose PAM stack holds
// pam_dcfilter.so: the ssh client's workstation (this machine's promptsvc)
// prompts the user. sshd runs unprivileged, as "nobody", with the PAM stack
// and its accounts in the test's root (pam_wrapper, nss_wrapper); so do the
// programs that read the root's keys.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "dcfilter/testing/workstation_fixture.h"
#include "testing/process_probe.h"

namespace qv::dcfilter {
namespace {

// 65534 serves as the uid and gid in the root's passwd and group files, in setpriv and in chown.
// This way sshd, the tester account and every file in the root share one identity.
constexpr char kNobody[] = "65534";

using qvtest::FreePort;

// Runs a real sshd on a loopback port. SetUp writes the files first, then chowns the root, starts
// promptsvc and starts sshd last. Each test starts only after sshd reports that it is listening.
class SshdTest : public testing::WorkstationTest {
 protected:
  void SetUp() override {
    WorkstationTest::SetUp();
    // Dropping to nobody with setpriv and handing the root over with chown both need root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemons as nobody";
    if (*QV_SANITIZER_PRELOAD)
      GTEST_SKIP() << "sshd's sandbox does not run with a preloaded sanitizer runtime";
    PrepareRoot("tester");
    SetDword(kSettingsKey, "Enabled", 1);
    SetText(kSettingsKey, "ChallengeGroup", "tokenusers");

    const std::string ssh = root_ + "/ssh";
    std::filesystem::create_directories(ssh + "/pam.d");
    std::filesystem::create_directories(root_ + "/home");
    // tester gets nobody's ids and a home inside the root, so that sshd, which runs as nobody, can
    // switch to it. sshd also expects an account named "sshd".
    std::ofstream(ssh + "/passwd") << "tester:x:65534:65534::" << root_ << "/home:/bin/sh\n"
                                   << "sshd:x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(ssh + "/group") << "nogroup:x:65534:\ntokenusers:x:5000:tester\n";
    // pam_matrix reads entries as user:password:service, so tester's password "secret" holds only
    // for the sshd service.
    std::ofstream(ssh + "/passdb") << "tester:secret:sshd\n";
    // The password is checked in the auth step by pam_matrix. pam_dcfilter decides in the account
    // step, with root= given because sshd does not pass TAVRIK_ROOT on to PAM. Password changes
    // are denied.
    std::ofstream(ssh + "/pam.d/sshd")
        << "auth required /usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" << ssh
        << "/passdb\n"
        << "account required " << lib_ << "/pam_dcfilter.so root=" << root_ << "\n"
        << "account required pam_permit.so\n"
        << "session required pam_permit.so\n"
        << "password required pam_deny.so\n";
    port_ = FreePort();
    // Only password and keyboard-interactive logons are enabled. StrictModes is off because the
    // home directory belongs to nobody. UseDNS is off so that no name lookup delays the
    // connection.
    std::ofstream(ssh + "/sshd_config")
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << ssh << "/host_key\n"
        << "PidFile " << ssh << "/sshd.pid\nUsePAM yes\nKbdInteractiveAuthentication yes\n"
        << "PasswordAuthentication yes\nPubkeyAuthentication no\nStrictModes no\n"
        << "UseDNS no\nLogLevel VERBOSE\n";
    // Gives ssh its password without a terminal.
    std::ofstream(ssh + "/askpass") << "#!/bin/sh\necho secret\n";
    std::filesystem::permissions(ssh + "/askpass", std::filesystem::perms(0755));
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + ssh + "/host_key").c_str()), 0);

    // Everything the daemons read belongs to the user they run as.
    ASSERT_EQ(
        std::system(("chown -R " + std::string(kNobody) + ":" + kNobody + " " + root_).c_str()), 0);
    // The command prefix that runs a daemon as nobody with no supplementary groups.
    runAs_ = {"/usr/bin/setpriv", std::string("--reuid=") + kNobody,
              std::string("--regid=") + kNobody, "--clear-groups"};
    StartPromptsvc();

    std::vector<std::string> argv = runAs_;
    argv.insert(argv.end(), {"/usr/sbin/sshd", "-D", "-e", "-f", ssh + "/sshd_config"});
    ASSERT_TRUE(sshd_.Start(argv,
                            {{"LD_PRELOAD", "libpam_wrapper.so libnss_wrapper.so"},
                             {"PAM_WRAPPER", "1"},
                             {"PAM_WRAPPER_SERVICE_DIR", ssh + "/pam.d"},
                             {"NSS_WRAPPER_PASSWD", ssh + "/passwd"},
                             {"NSS_WRAPPER_GROUP", ssh + "/group"},
                             {"TAVRIK_ROOT", root_},
                             {"LD_LIBRARY_PATH", lib_}},
                            root_ + "/sshd.out"));
    // Waits for this line so that the first ssh never races the listener.
    ASSERT_TRUE(sshd_.WaitFor("Server listening")) << sshd_.Output();
  }
  void TearDown() override {
    sshd_.Kill();
    WorkstationTest::TearDown();
  }

  // An ssh logon that runs one command; its exit status.
  int Ssh(std::string* output) {
    const std::string ssh = root_ + "/ssh";
    const std::string out = root_ + "/ssh.out";
    // With no terminal (setsid) and SSH_ASKPASS_REQUIRE=force, ssh takes its password from the
    // askpass script. One password prompt means a refused logon ends at once rather than retrying.
    const std::string cmd =
        "SSH_ASKPASS=" + ssh +
        "/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=:0 setsid -w ssh -F "
        "/dev/null -p " +
        std::to_string(port_) +
        " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
        " -o PubkeyAuthentication=no -o PreferredAuthentications=keyboard-interactive,password"
        " -o NumberOfPasswordPrompts=1 -o ConnectTimeout=20 tester@127.0.0.1 echo logged-in"
        " < /dev/null > " +
        out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    *output = testing::FileText(out);
    // -1 when ssh was killed by a signal rather than exiting.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  testing::Child sshd_;
  int port_ = 0;
};

TEST_F(SshdTest, SshLogonIsChallengedAtTheWorkstation) {
  std::string out;
  Script(FirstLogonAnswers());
  // The first logon has no cached workstation certificate, so the scripted answers must go through
  // at least three prompts.
  ASSERT_EQ(Ssh(&out), 0) << out << sshd_.Output() << promptsvc_.Output();
  EXPECT_NE(out.find("logged-in"), std::string::npos) << out;
  EXPECT_GE(Prompts(), 3u);
  auto ok = Events(QVE_AM_AUTH_SUCCEEDED);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["inserts"][0], "tester");
  // The event records the calling program, here sshd, because the module runs inside it.
  EXPECT_EQ(ok[0]["program"], "sshd");

  // A failed challenge refuses the logon, right password or not.
  ClearWorkstationCache();
  // Three wrong passcodes, one per prompt, so the challenge fails.
  Script({"dialog 101 ok 1003=1234000000", "dialog 101 ok 1003=1234000001",
          "dialog 101 ok 1003=1234000002"});
  EXPECT_NE(Ssh(&out), 0) << out;
  EXPECT_EQ(out.find("logged-in"), std::string::npos) << out;
  // Exactly one failure event, even though pam_matrix accepted the password.
  EXPECT_EQ(Events(QVS_AM_AUTH_FAILED).size(), 1u) << sshd_.Output();
}

}  // namespace
}  // namespace qv::dcfilter
