/*
 * Tests for the certificate import and deletion flows, run against the fixture's domain with
 * relaysvc as the proxy service. Each test drives the flows through ScriptedUi, which answers
 * questions from a queue and records the number of every question asked and every message told. An
 * empty queue answers No, and an empty file name makes the certificate choice a cancel. The tests
 * then check the installed flag, the proxy's state and start type, and the network key's `Enabled`
 * value.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <memory>

#include "admin/registrations/certificate.h"
#include "admin/registrations/certificate_fixture.h"
#include "admin/registrations/registrations.h"
#include "admin/registrations/service_ops.h"
#include "platform/registry/test_values.h"
#include "platform/service/start_type.h"

namespace {

using namespace qv::admin;
using qv::cert::testing::MakeIssued;
using qv::cert::testing::Pair;
using qv::cert::testing::SharedKey;
using qv::admin::testing::CertificateFlowTest;

// Answers from a script; records what was asked and told.
class ScriptedUi : public CertificateUi {
 public:
  bool Ask(uint32_t number, const std::string&) override {
    asked.push_back(number);
    // When the script is exhausted, every further question gets No, so a question the test did not
    // plan for ends the flow as a refusal.
    bool yes = !answers.empty() && answers.front();
    if (!answers.empty()) answers.pop_front();
    return yes;
  }
  void Tell(uint32_t number, const std::string& text) override {
    told.push_back(number);
    texts.push_back(text);
  }
  // An unset file stands for the user cancelling the file choice.
  bool ChooseCertificate(std::string* path) override {
    if (file.empty()) return false;
    *path = file;
    return true;
  }
  std::string KeyPassword() override { return password; }

  std::deque<bool> answers;
  std::vector<uint32_t> asked, told;
  std::vector<std::string> texts;
  std::string file;
  std::string password = "s3cret";
};

TEST_F(CertificateFlowTest, ImportStoresAndStartsTheProxy) {
  ScriptedUi ui;
  ui.file = WriteCredentials(dc_, "dc1");
  bool stored = false;
  EXPECT_TRUE(ImportCertificate(ui, &stored));
  EXPECT_TRUE(stored);
  // The first told text is streamed only when the expectation fails, which is when `told` is not
  // empty.
  EXPECT_TRUE(ui.told.empty()) << ui.texts.front();
  EXPECT_TRUE(CertificateInstalled());
  EXPECT_EQ(qv::service::QueryStartType(kProxyService), qv::service::kStartAutomatic);
  EXPECT_EQ(State(), 4u);

  // A second import asks first; No leaves everything as it was.
  ui.answers = {false};
  // A certificate is already stored, so the flow asks 256 first, and the No scripted just above
  // ends it. The result stays true (still installed) and `stored` is cleared.
  EXPECT_TRUE(ImportCertificate(ui, &stored));
  EXPECT_FALSE(stored);
  EXPECT_EQ(ui.asked, (std::vector<uint32_t>{256}));
}

// Every case must be refused without storing anything, tell exactly the listed message numbers,
// and leave the proxy in state 1. The last case refuses by a No answer and is told nothing.
TEST_F(CertificateFlowTest, RefusedImports) {
  Pair other = MakeIssued("CN=WS7.example.com,O=Example", SharedKey(2), ca_);
  Pair foreign = MakeIssued("CN=DC1.example.com,O=Example", SharedKey(2),
                            qv::cert::testing::MakeCa("CN=Other Root", SharedKey(3)));
  struct Case {
    const char* name;
    std::function<std::string()> file;
    std::deque<bool> answers;
    std::vector<uint32_t> told;
  };
  const Case cases[] = {
      {"another machine's name", [&]() { return WriteCredentials(other, "ws7"); }, {}, {265}},
      {"no such file", [&]() { return root_ + "/none.crt"; }, {}, {257}},
      {"not a certificate",
       [&]() {
         WriteFile(root_ + "/junk.crt", std::string("junk"));
         return root_ + "/junk.crt";
       },
       {},
       {264}},
      {"no key file",
       [&]() {
         WriteFile(root_ + "/lone.crt", other.cert);
         return root_ + "/lone.crt";
       },
       {},
       {261}},
      {"another root, not confirmed", [&]() { return WriteCredentials(foreign, "f"); }, {false}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUi ui;
    ui.file = c.file();
    ui.answers = c.answers;
    // `stored` starts true so that the flow is seen to clear it.
    bool stored = true;
    EXPECT_FALSE(ImportCertificate(ui, &stored));
    EXPECT_FALSE(stored);
    EXPECT_EQ(ui.told, c.told);
    EXPECT_FALSE(CertificateInstalled());
    EXPECT_EQ(State(), 1u);  // nothing installed: the proxy is left alone
  }
}

// With a certificate already stored, the flow reports installed and starts the proxy even when the
// new file is refused (265) or the choice is cancelled.
TEST_F(CertificateFlowTest, WithACertificateInstalledTheProxyStartsWhateverTheImport) {
  ASSERT_EQ(StoreDc(dc_), QV_OK);
  Pair other = MakeIssued("CN=WS7.example.com,O=Example", SharedKey(2), ca_);
  ScriptedUi wrongName;
  wrongName.file = WriteCredentials(other, "ws7");
  wrongName.answers = {true};
  EXPECT_TRUE(ImportCertificate(wrongName));
  EXPECT_EQ(wrongName.told, (std::vector<uint32_t>{265}));
  EXPECT_EQ(State(), 4u);
  // Stopping the proxy and making it on-demand gives the cancelled import something to restore: it
  // must set automatic start again and start the proxy.
  ASSERT_EQ(ControlService(kProxyService, kServiceStop, nullptr), 0u);
  ASSERT_EQ(qv::service::SetStartType(kProxyService, qv::service::kStartOnDemand), 0u);

  ScriptedUi cancelled;
  cancelled.answers = {true};
  EXPECT_TRUE(ImportCertificate(cancelled));
  EXPECT_EQ(qv::service::QueryStartType(kProxyService), qv::service::kStartAutomatic);
  EXPECT_EQ(State(), 4u);
}

TEST_F(CertificateFlowTest, DeletionStopsTheProxyAndTurnsTheChallengeOff) {
  ScriptedUi ui;
  ui.file = WriteCredentials(dc_, "dc1");
  ASSERT_TRUE(ImportCertificate(ui));
  ASSERT_EQ(State(), 4u);
  // A nonzero `Enabled` value lets the check after deletion prove that the flow wrote 0.
  SetDword("Enabled", 2);

  bool deleted = true;
  // No keeps the certificate, so the result is true, `deleted` is false and the proxy keeps
  // running.
  ui.answers = {false};
  EXPECT_TRUE(DeleteCertificate(ui, &deleted));
  EXPECT_FALSE(deleted);
  EXPECT_EQ(State(), 4u);

  ui.answers = {true};
  EXPECT_FALSE(DeleteCertificate(ui, &deleted));
  EXPECT_TRUE(deleted);
  EXPECT_EQ(ui.asked, (std::vector<uint32_t>{259, 259}));
  EXPECT_FALSE(CertificateInstalled());
  EXPECT_EQ(State(), 1u);
  EXPECT_EQ(qv::service::QueryStartType(kProxyService), qv::service::kStartOnDemand);
  qv::reg::Key key = ProductKey();
  // The 9 means a value that is not read back fails the check on 0.
  uint32_t enabled = 9;
  EXPECT_EQ(qv::reg::QueryDword(key.get(), "Enabled", &enabled), 0);
  EXPECT_EQ(enabled, 0u);
}

// Only the last path component's extension is replaced: "dc1.server.pem" keeps ".server", and the
// dot in "certs.d" is a directory's, so ".key" is appended.
TEST(KeyFileName, ExtensionOfTheFileNameOnly) {
  EXPECT_EQ(KeyFileFor("/tmp/dc1.crt"), "/tmp/dc1.key");
  EXPECT_EQ(KeyFileFor("/tmp/dc1.server.pem"), "/tmp/dc1.server.key");
  EXPECT_EQ(KeyFileFor("/tmp/dc1"), "/tmp/dc1.key");
  EXPECT_EQ(KeyFileFor("/tmp/certs.d/dc1"), "/tmp/certs.d/dc1.key");
}

}  // namespace
