// Conversation A: the domain controller's agent challenges a user at the
// workstation's desktop role.
#include <cstring>

#include "platform/resolver/netsock.h"
#include "runtime/auth/protocol/roles_fixture.h"
#include "runtime/auth/settings.h"

namespace qv::protocol::testing {
namespace {

// The desktop starts with no certificate, so the no-certificate event is logged once. Dialog 101
// takes the passcode, a certificate is issued and cached, and no failure box appears.
TEST_F(RolesTest, PasscodeLetsTheUserInAndACachedCertificateSkipsThePromptNextTime) {
  Script({AnswerPasscode()});
  EXPECT_EQ(Challenge(), QV_OK);
  ASSERT_EQ(Dialogs().size(), 1u);
  EXPECT_EQ(Dialogs()[0]["template"], 101);
  EXPECT_EQ(EventsWith(QVE_AM_NO_SESSION_CERT).size(), 1u);
  EXPECT_TRUE(HasCachedCert());
  EXPECT_TRUE(BoxTexts().empty());

  // Second challenge: type 7 from the cache, nobody prompted.
  Script({});
  // The cached certificate verifies, so no dialog is added and nothing is rejected.
  EXPECT_EQ(Challenge(), QV_OK);
  EXPECT_EQ(Dialogs().size(), 1u);
  EXPECT_TRUE(EventsWith(QVS_AM_SESSION_CERT_REJECTED).empty());
}

TEST_F(RolesTest, ForeignOrExpiredCertificateIsRejectedAndTheUserPrompted) {
  struct Case {
    const char* name;
    const char* workstation;  // of the second challenge
    int64_t clockOffset;      // seconds added to the certificate clock
  };
  // The first case names another workstation in the second challenge. The second moves the
  // certificate clock 30 days on. Either makes the cached certificate fail verification.
  const Case cases[] = {
      {"other workstation", "WKS8", 0},
      {"expired", kWorkstation, 30LL * 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty desktop cache and a freshly stored user, so the first
    // challenge prompts and issues a certificate.
    qv::cert::ResetDesktopForTest();
    kel::test::PutUser(kUser, kPin);
    Script({AnswerPasscode(0)});
    ASSERT_EQ(Challenge(), QV_OK);
    ASSERT_TRUE(HasCachedCert());
    const size_t before = EventsWith(QVS_AM_SESSION_CERT_REJECTED).size();
    const size_t prompts = Dialogs().size();

    // The clock is moved only around the second challenge and set back before the checks, so the
    // next case starts at 0.
    qv::cert::SetClockOffsetForTest(c.clockOffset);
    Script({AnswerPasscode(1)});
    EXPECT_EQ(Challenge(kUser, kDomain, c.workstation), QV_OK);
    qv::cert::SetClockOffsetForTest(0);
    auto rejected = EventsWith(QVS_AM_SESSION_CERT_REJECTED);
    ASSERT_EQ(rejected.size(), before + 1);
    // Inserts follow PerformCertificateTransaction's order: user, domain, workstation.
    EXPECT_EQ(Inserts(rejected.back()),
              (std::vector<std::string>{kUser, kDomain, c.workstation}));
    // A rejected certificate falls back to exactly one more prompt.
    EXPECT_EQ(Dialogs().size(), prompts + 1);
  }
}

TEST_F(RolesTest, ThreeWrongPasscodesDenyAccess) {
  // Each wrong answer counts one failure. The third reaches kMaxFailedAttempts and ends the loop,
  // so the agent denies access.
  Script({"dialog 101 ok 1003=0000111111", "dialog 101 ok 1003=0000222222",
          "dialog 101 ok 1003=0000333333"});
  EXPECT_EQ(Challenge(), QVS_AM_ACCESS_DENIED);
  EXPECT_EQ(Dialogs().size(), 3u);
  auto failed = EventsWith(QVE_AM_FAILED_ATTEMPT);
  ASSERT_EQ(failed.size(), 3u);
  // The running count travels as the event's number, so the third failure carries 3.
  EXPECT_EQ(failed[2]["number"], 3);
  EXPECT_EQ(Inserts(failed[2])[0], kUser);
  // Before the second and third prompts the user hears of the failure; at
  // the end the desktop got type 6.
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Access Denied.", "Access Denied.",
                                                   "Access Denied."}));
  // A denial issues no certificate.
  EXPECT_FALSE(HasCachedCert());
}

TEST_F(RolesTest, UserChosenNewPinIsNotAFailedAttempt) {
  kel::PinRules rules;
  rules.mode = 2;
  // The user is stored with an empty PIN, with new-PIN mode pending, under rule mode 2.
  kel::test::PutUser(kUser, "", true, rules);
  Script({"dialog 101 ok 1003=" + kel::test::Code(0),
          "dialog 102 ok 1011=5678 1012=5678",
          AnswerPasscode(1, "5678")});
  // The first passcode check asks for a new PIN. Dialog 102 supplies it, and the next prompt
  // passes with it. The new-PIN branch never counts a failure.
  EXPECT_EQ(Challenge(), QV_OK);
  EXPECT_TRUE(EventsWith(QVE_AM_FAILED_ATTEMPT).empty());
  EXPECT_EQ(EventsWith(QVE_AM_NEW_PIN_ACCEPTED).size(), 1u);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"New PIN Accepted.\nWait for the code on your token to change, then enter "
                                               "the new PIN and the new code."});
  EXPECT_TRUE(HasCachedCert());
}

TEST_F(RolesTest, SystemGeneratedPinIsShownThenThePasscodeAskedAgain) {
  kel::PinRules rules;
  rules.mode = 0;
  kel::test::PutUser(kUser, "", true, rules);
  // The system's PIN is acknowledged and then shown in dialog 104. The following passcode prompt
  // is cancelled, so the challenge is denied.
  Script({"dialog 101 ok 1003=" + kel::test::Code(0), "dialog 102 ok", "box * yes",
          "dialog 104 ok", "dialog 101 cancel"});
  EXPECT_EQ(Challenge(), QVS_AM_ACCESS_DENIED);
  auto dialogs = Dialogs();
  ASSERT_EQ(dialogs.size(), 4u);
  EXPECT_EQ(dialogs[2]["template"], 104);
  EXPECT_EQ(dialogs[3]["template"], 101);
  EXPECT_EQ(EventsWith(QVE_AM_NEW_PIN_ACCEPTED).size(), 1u);
  // Neither the new-PIN step nor the cancel counts a failure, and the stored user has left new-PIN
  // mode.
  EXPECT_TRUE(EventsWith(QVE_AM_FAILED_ATTEMPT).empty());
  EXPECT_FALSE(kel::test::GetUser(kUser).new_pin);
}

TEST_F(RolesTest, CancelledNewPinPromptEndsTheChallengeUncounted) {
  kel::PinRules rules;
  rules.mode = 2;
  kel::test::PutUser(kUser, "", true, rules);
  // The cancelled new-PIN reply still sends an empty PIN to the server. It then ends the loop with
  // QVE_AM_PROMPT_CANCELLED.
  Script({"dialog 101 ok 1003=" + kel::test::Code(0), "dialog 102 cancel"});
  EXPECT_EQ(Challenge(), QVS_AM_ACCESS_DENIED);
  EXPECT_EQ(EventsWith(QVE_AM_PROMPT_CANCELLED).size(), 1u);
  EXPECT_TRUE(EventsWith(QVE_AM_FAILED_ATTEMPT).empty());
}

TEST_F(RolesTest, NextTokencodeStep) {
  // A user whose token is in next-tokencode mode.
  std::string error;
  // Every stored user is put into next-tokencode mode, so the first passcode check asks for the
  // next code.
  ASSERT_EQ(kel::UpdateStore(kel::StoreDir(),
                             [](kel::Store& s) {
                               for (auto& x : s.users) x.next_code = true;
                               return true;
                             },
                             true, &error),
            kel::StoreResult::kOk)
      << error;
  // Dialog 103 takes the next code. Its acceptance lets the user in and is logged once.
  Script({AnswerPasscode(0), "dialog 103 ok 1013=" + kel::test::Code(1)});
  EXPECT_EQ(Challenge(), QV_OK);
  EXPECT_EQ(EventsWith(QVE_AM_NEXT_CODE_ACCEPTED).size(), 1u);
  EXPECT_TRUE(HasCachedCert());
}

TEST_F(RolesTest, CancelDeniesWithAMessageAndTimeOutWithout) {
  struct Case {
    const char* answer;
    std::vector<std::string> boxes;
  };
  const Case cases[] = {
      {"dialog 101 cancel", {"Access Denied."}},
      {"dialog 101 timeout", {}},
  };
  // A cancel is denied with the "Access Denied." box and a timeout with none. Neither counts a
  // failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Without this removal the second case would see the first case's dialog as well.
    std::filesystem::remove(root_ + "/record");
    Script({c.answer});
    EXPECT_EQ(Challenge(), QVS_AM_ACCESS_DENIED);
    EXPECT_EQ(BoxTexts(), c.boxes);
    EXPECT_EQ(Dialogs().size(), 1u);
  }
  EXPECT_TRUE(EventsWith(QVE_AM_FAILED_ATTEMPT).empty());
}

TEST_F(RolesTest, ZeroLifetimeSendsThePlaceholderAndStillLetsIn) {
  SetDword("SessionCertLifetime", 0);
  // The settings must be reloaded before CMGetSessionCertLifetime can read the new 0.
  ASSERT_EQ(StoreDc(dc_), QV_OK);  // reloads the settings
  ASSERT_EQ(CMGetSessionCertLifetime(), 0u);
  Script({AnswerPasscode()});
  EXPECT_EQ(Challenge(), QV_OK);
  // With lifetime 0 the user still gets in, but nothing is cached for a later challenge.
  EXPECT_FALSE(HasCachedCert());
}

// Records the name the server is asked about.
std::string g_checkedName;
const kel::ClientApi* g_realApi = nullptr;
// These hooks replace entries in api_, record their argument, and forward to the real client
// through g_realApi.
int RecordingCheck(KEL_HANDLE h, const char* passcode, const char* name) {
  g_checkedName = name;
  return g_realApi->QV_Check(h, passcode, name);
}
// With this hook PerformAuthentication returns before any passcode prompt.
int FailingInit(KEL_HANDLE*) { return ACM_NO_RESOURCES; }

TEST_F(RolesTest, SendDomainNameJoinsDomainAndUser) {
  g_realApi = &client_.api;
  api_.QV_Check = RecordingCheck;
  struct Case {
    bool set;
    uint32_t value;
    std::string expected;
  };
  // Unset and 0 both send the bare user; 1 sends domain, backslash, user.
  const Case cases[] = {
      {false, 0, kUser},
      {true, 0, kUser},
      {true, 1, std::string(kDomain) + "\\" + kUser},
  };
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The setting is written and never cleared, so each case depends on the one before.
    if (c.set) SetDword("SendDomainName", c.value);
    // An empty desktop cache makes every case prompt, so QV_Check runs each time.
    qv::cert::ResetDesktopForTest();
    Script({AnswerPasscode(step++)});
    EXPECT_EQ(Challenge(), QV_OK);
    EXPECT_EQ(g_checkedName, c.expected);
  }
}

// Over TCP the workstation's address (the agent's peer) is the one counted;
// a session without an IPv4 peer counts none.
uint32_t g_clientAddress = 1;
int RecordingAddress(KEL_HANDLE h, uint32_t address) {
  g_clientAddress = address;
  return g_realApi->KelSetUserClientAddress(h, address);
}

TEST_F(RolesTest, TheWorkstationsAddressIsCounted) {
  g_realApi = &client_.api;
  api_.KelSetUserClientAddress = RecordingAddress;
  Script({AnswerPasscode()});
  EXPECT_EQ(Challenge(), QV_OK);
  // A socket pair has no IPv4 peer, so the server is given 0.
  EXPECT_EQ(g_clientAddress, 0u);  // a socket pair

  // In memory the bytes are 7F 00 00 03; WorkstationAddress turns them into 0x7F000003.
  constexpr uint32_t kWorkstationAddress = 0x0300007Fu;  // 127.0.0.3, network order
  ASSERT_EQ(qv::net::Startup(), 0);
  int listener = -1, agentFd = -1, desktopFd = -1;
  ASSERT_EQ(qv::net::TcpSocket(&listener), 0);
  ASSERT_EQ(qv::net::Bind(listener, kWorkstationAddress, 0), 0);
  ASSERT_EQ(qv::net::Listen(listener, 1), 0);
  uint16_t port = 0;
  ASSERT_EQ(qv::net::LocalPort(listener, &port), 0);
  ASSERT_EQ(qv::net::TcpSocket(&agentFd), 0);
  ASSERT_EQ(qv::net::Connect(agentFd, kWorkstationAddress, port, 2000), 0);
  uint32_t peer = 0;
  ASSERT_EQ(qv::net::Accept(listener, &desktopFd, &peer), 0);
  qv::net::Close(listener);
  qv::netmsg::SocketSession agent(agentFd), desktop(desktopFd);
  qv::cert::ResetDesktopForTest();
  Script({AnswerPasscode(1)});
  // The desktop role runs on its own thread while RunChallenge drives the agent role on this one.
  std::thread workstation([&] {
    ServeAgentSession(&desktop, desktop.Socket());
    desktop.Close();
  });
  char user[AM_NAME_BUFFER] = {}, domain[AM_NAME_BUFFER] = {};
  CopyText(user, sizeof user, kUser);
  CopyText(domain, sizeof domain, kDomain);
  EXPECT_EQ(RunChallenge(&agent, agent.Socket(), desktopCert_.data(),
                         static_cast<uint32_t>(desktopCert_.size()), user, domain, kWorkstation),
            QV_OK);
  // Closing the agent's end lets the desktop thread finish before the join.
  agent.Close();
  workstation.join();
  EXPECT_EQ(g_clientAddress, 0x7F000003u);
}

// The desktop of kUser in kDomain answers whatever user the agent challenges.
class NamedChallengeTest : public RolesTest {
 protected:
  // The desktop answers as kUser, with domain buffer "CORP", whatever names the agent challenged
  // with.
  QVSTATUS AnsweredByAlice(char* user, char* domain, QVSTATUS* desktopResult) {
    QVSTATUS result = QV_OK;
    Converse(
        [&](QVNetSession* s, int fd) {
          int32_t outcome = PROMPT_RESULT_OK;
          char d[AM_NAME_BUFFER] = "CORP";
          *desktopResult = ProcessUITransactions(s, fd, kUser, d, 1, &outcome);
        },
        [&](QVNetSession* s, int fd) {
          result = RunChallenge(s, fd, desktopCert_.data(),
                                static_cast<uint32_t>(desktopCert_.size()), user, domain,
                                kWorkstation);
        });
    return result;
  }
};

TEST_F(NamedChallengeTest, AWorkstationCannotAnswerAnotherAccountsChallenge) {
  struct Case {
    const char* user;    // challenged
    const char* domain;  // challenged
    bool refused;
  };
  const Case cases[] = {
      {"bob", kDomain, true},    // alice's valid passcode for bob's logon
      {kUser, "OTHER", true},    // the right user of another domain
      {"ALICE", "corp", false},  // names compare without case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "\\" + c.domain);
    qv::cert::ResetDesktopForTest();
    // A refused answer is never checked: its passcode stays unused.
    Script({AnswerPasscode()});
    // Events accumulate across cases, so counts are taken before each case.
    const size_t refusals = EventsWith(QVS_AM_OTHER_USER_ANSWERED).size();
    const size_t failures = EventsWith(QVE_AM_FAILED_ATTEMPT).size();
    const size_t prompts = Dialogs().size();
    char user[AM_NAME_BUFFER] = {}, domain[AM_NAME_BUFFER] = {};
    CopyText(user, sizeof user, c.user);
    CopyText(domain, sizeof domain, c.domain);
    QVSTATUS desktop = QV_OK;
    QVSTATUS result = AnsweredByAlice(user, domain, &desktop);
    // The caller's names never change.
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(domain, c.domain);
    // A refusal ends the challenge after one prompt, with no second try.
    EXPECT_EQ(Dialogs().size(), prompts + 1);
    if (c.refused) {
      EXPECT_EQ(result, QVS_AM_ACCESS_DENIED);
      EXPECT_EQ(desktop, QVS_AM_ACCESS_DENIED);
      auto refused = EventsWith(QVS_AM_OTHER_USER_ANSWERED);
      ASSERT_EQ(refused.size(), refusals + 1);
      EXPECT_EQ(Inserts(refused.back()),
                (std::vector<std::string>{c.user, kUser, c.domain, kDomain}));
      // The refusal counts exactly one failed attempt.
      EXPECT_EQ(EventsWith(QVE_AM_FAILED_ATTEMPT).size(), failures + 1);
      // No certificate exists under either name pair.
      EXPECT_FALSE(HasCachedCert(kUser, kDomain));
      EXPECT_FALSE(HasCachedCert(c.user, c.domain));
    } else {
      EXPECT_EQ(result, QV_OK);
      EXPECT_EQ(desktop, QV_OK);
      EXPECT_EQ(EventsWith(QVS_AM_OTHER_USER_ANSWERED).size(), refusals);
      // Issued for the challenged names.
      HQVEXTOBJ cert = nullptr;
      // The certificate is stored under the challenged spelling, e.g. ALICE in corp.
      ASSERT_EQ(CMGetSessionCert(c.user, c.domain, &cert), QV_OK);
      EXPECT_EQ(CMVerifySessionCert(c.user, c.domain, kWorkstation, cert), QV_OK);
      errQVNetMsgDestroy(cert);
    }
  }
}

TEST_F(NamedChallengeTest, AcceptOtherTokenNameTakesTheReplysNamesWithAnEvent) {
  // With this setting the reply's names replace bob in OTHER instead of being refused.
  SetDword("AcceptOtherTokenName", 1);
  char user[AM_NAME_BUFFER] = "bob";
  char domain[AM_NAME_BUFFER] = "OTHER";
  Script({AnswerPasscode()});
  QVSTATUS desktop = QVS_AM_ACCESS_DENIED;
  EXPECT_EQ(AnsweredByAlice(user, domain, &desktop), QV_OK);
  EXPECT_EQ(desktop, QV_OK);
  EXPECT_STREQ(user, kUser);
  EXPECT_STREQ(domain, kDomain);
  auto taken = EventsWith(QVE_AM_OTHER_TOKEN_NAME);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(Inserts(taken[0]), (std::vector<std::string>{"bob", kUser, "OTHER", kDomain}));
  // The certificate is issued for the workstation's names.
  HQVEXTOBJ cert = nullptr;
  ASSERT_EQ(CMGetSessionCert(kUser, kDomain, &cert), QV_OK);
  EXPECT_EQ(CMVerifySessionCert(kUser, kDomain, kWorkstation, cert), QV_OK);
  errQVNetMsgDestroy(cert);
}

// 99 matches no ACM case, so the default branch counts it.
int UnknownCheckStatus(KEL_HANDLE, const char*, const char*) { return 99; }

TEST_F(RolesTest, AnUnknownCheckStatusCountsAsAFailedAttempt) {
  api_.QV_Check = UnknownCheckStatus;
  std::vector<std::string> answers;
  // Five answers are scripted but three counted failures end the loop after three prompts.
  for (int i = 0; i < 5; ++i) answers.push_back(AnswerPasscode(i));
  Script(answers);
  EXPECT_EQ(Challenge(), QVS_AM_ACCESS_DENIED);
  EXPECT_EQ(Dialogs().size(), 3u);
  auto unexpected = EventsWith(QVE_AM_UNEXPECTED_CHECK);
  ASSERT_EQ(unexpected.size(), 3u);
  // The unknown status travels as the event's number.
  EXPECT_EQ(unexpected[0]["number"], 99);
  auto failed = EventsWith(QVE_AM_FAILED_ATTEMPT);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[2]["number"], 3);
}

TEST_F(RolesTest, ClientLibraryThatCannotOpenAHandleDeniesWithItsStatus) {
  api_.QV_Init = FailingInit;
  QVSTATUS result = QV_OK;
  int32_t reason = 0;
  Converse(
      [&](QVNetSession* s, int fd) {
        HandDesktop d{s, fd};
        d.NoCertificate();
        HQVEXTOBJ denied = nullptr;
        // The denial follows the certificate exchange directly, with no passcode request.
        EXPECT_EQ(d.Next(&denied), AM_ACCESSDENIED);
        EXPECT_EQ(errAMReadAccessDenied(denied, &reason), QV_OK);
        errQVNetMsgDestroy(denied);
      },
      [&](QVNetSession* s, int fd) {
        char u[AM_NAME_BUFFER] = "alice", dm[AM_NAME_BUFFER] = "CORP";
        result = RunChallenge(s, fd, desktopCert_.data(),
                              static_cast<uint32_t>(desktopCert_.size()), u, dm, kWorkstation);
      });
  EXPECT_EQ(result, QVS_AM_ACCESS_DENIED);
  // The denial's reason is PerformAuthentication's status, passed on by RunChallenge.
  EXPECT_EQ(static_cast<QVSTATUS>(reason), QVS_AM_AUTHCLIENT_FAILED);
  EXPECT_EQ(EventsWith(QVS_AM_AUTHCLIENT_FAILED).size(), 1u);
}

TEST_F(RolesTest, PasscodeRequestCarriesTheServerClockLessTheOffset) {
  int32_t kelTime = 0, kelReturn = -1;
  Converse(
      [&](QVNetSession* s, int fd) {
        HandDesktop d{s, fd};
        d.NoCertificate();
        HQVEXTOBJ req = nullptr;
        EXPECT_EQ(d.Next(&req), AM_PASSCODEREQ);
        AMPasscodeReq r{};
        EXPECT_EQ(errAMReadPasscodeReq(req, &r), QV_OK);
        errQVNetMsgDestroy(req);
        // KELTime is the server time less AM_KELTIME_OFFSET; it is compared below against the test
        // server's fixed time.
        kelTime = r.KELTime;
        kelReturn = r.KELReturn;
        HQVEXTOBJ cancel = nullptr;
        // The cancel ends the loop, so the agent answers with a denial.
        d.Send(errAMBuildCancel(&cancel), &cancel);
        EXPECT_EQ(d.Next(), AM_ACCESSDENIED);
      },
      [&](QVNetSession* s, int fd) {
        char u[AM_NAME_BUFFER] = "alice", dm[AM_NAME_BUFFER] = "CORP";
        EXPECT_EQ(RunChallenge(s, fd, desktopCert_.data(),
                               static_cast<uint32_t>(desktopCert_.size()), u, dm, kWorkstation),
                  QVS_AM_ACCESS_DENIED);
      });
  // The clock runs between the two reads: a few seconds of slack.
  EXPECT_NEAR(static_cast<double>(kelTime) + AM_KELTIME_OFFSET,
              static_cast<double>(kel::test::kTime), 5.0);
  // The first request carries the loop's initial status.
  EXPECT_EQ(kelReturn, 0);
}

TEST_F(RolesTest, WrongRepliesEndTheChallenge) {
  struct Case {
    const char* name;
    std::function<void(HandDesktop&)> reply;  // after the type 1 request
    QVSTATUS expected;
  };
  const Case cases[] = {
      {"passcode instead of type 8",
       [](HandDesktop& d) {
         HQVEXTOBJ m = nullptr;
         // A passcode where a session certificate is expected fails the type check.
         d.Send(errAMBuildPasscode(&m, "a", "b", "c"), &m);
       },
       QVS_AM_PROTOCOL_ERROR},
      {"protocol 2",
       [](HandDesktop& d) {
         HQVEXTOBJ m = nullptr;
         ASSERT_EQ(errQVNetMsgCreate(&m, AM_SIDE_DESKTOP), QV_OK);
         ASSERT_EQ(errQVNetMsgAddI32(m, "Protocol", 2), QV_OK);
         ASSERT_EQ(errQVNetMsgAddU16(m, "Type", AM_SESSIONCERT), QV_OK);
         d.Send(QV_OK, &m);
       },
       QVS_AM_BAD_PROTOCOL},
      {"certificate that is not an object",
       [](HandDesktop& d) {
         HQVEXTOBJ m = nullptr;
         ASSERT_EQ(errAMBuildSessionCert(&m, nullptr), QV_OK);
         // A string under the certificate's name is neither an object nor absent, so it is a
         // protocol error.
         ASSERT_EQ(errQVNetMsgAddString(m, AM_SESSION_CERT_TYPE, "not a certificate"), QV_OK);
         d.Send(QV_OK, &m);
       },
       QVS_AM_PROTOCOL_ERROR},
      {"session closed", [](HandDesktop&) {}, QVS_NETMSG_RECEIVE_FAILED},
  };
  // Every case fails in the certificate step, so RunChallenge returns that step's status and sends
  // no denial.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QVSTATUS result = QV_OK;
    Converse(
        [&](QVNetSession* s, int fd) {
          HandDesktop d{s, fd};
          EXPECT_EQ(d.Next(), AM_SESSIONCERTREQ);
          c.reply(d);
        },
        [&](QVNetSession* s, int fd) {
          char u[AM_NAME_BUFFER] = "alice", dm[AM_NAME_BUFFER] = "CORP";
          result = RunChallenge(s, fd, desktopCert_.data(),
                                static_cast<uint32_t>(desktopCert_.size()), u, dm, kWorkstation);
        });
    EXPECT_EQ(result, c.expected);
  }
}

TEST_F(RolesTest, DesktopThatNeverAnswersEndsTheWaitAtTheBound) {
  // A one-unit ResponseTimeout bounds the agent's wait for the certificate reply.
  SetDword("ResponseTimeout", 1);
  QVSTATUS result = QV_OK;
  Converse(
      [&](QVNetSession* s, int fd) {
        HandDesktop d{s, fd};
        EXPECT_EQ(d.Next(), AM_SESSIONCERTREQ);
        // Stays silent until the agent gives up and closes its end.
        char byte;
        while (s->Read(&byte, 1) > 0) {
        }
      },
      [&](QVNetSession* s, int fd) {
        char u[AM_NAME_BUFFER] = "alice", dm[AM_NAME_BUFFER] = "CORP";
        result = RunChallenge(s, fd, desktopCert_.data(),
                              static_cast<uint32_t>(desktopCert_.size()), u, dm, kWorkstation);
      });
  // The wait's timeout status is returned unchanged, without a denial.
  EXPECT_EQ(result, QVS_NETMSG_TIMEOUT);
}

TEST_F(RolesTest, SecretsReachNeitherTracesNorEvents) {
  kel::test::PutUser(kUser, kPin);
  setenv("TAVRIK_TRACE_LEVEL", "31", 1);
  setenv("TAVRIK_TRACE_DEST", "4", 1);
  // Tracing is turned on for this challenge only, and the texts are reloaded so the setting
  // applies to it.
  QVEventTextReload();
  const std::string wrong = "9999" + kel::test::Code(5);
  // A wrong passcode, then the right one, so both a failed check and a successful one run.
  Script({"dialog 101 ok 1003=" + wrong, AnswerPasscode()});
  EXPECT_EQ(Challenge(), QV_OK);
  unsetenv("TAVRIK_TRACE_LEVEL");
  unsetenv("TAVRIK_TRACE_DEST");
  QVEventTextReload();
  for (const char* file : {"/trace.log", "/events.jsonl"}) {
    std::ifstream in(qv::paths::LogDir() + file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Nonempty files keep the searches below from passing on empty logs.
    EXPECT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.find(wrong), std::string::npos) << file;
    EXPECT_EQ(text.find(Passcode()), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace qv::protocol::testing
