/*
 * Tests the event-text library end to end by writing traces and events and reading back the files
 * in the log directory. Each fixture test gets a fresh temporary root, with the setting overrides
 * cleared, syslog off and the settings reloaded, so results depend only on what the test itself
 * configures. Teardown removes that root and reloads again. Trace files are checked by counting
 * unique markers, and event files are parsed line by line as JSON, so a malformed or torn line
 * fails the test. The last two tests cover error formatting and secret masking, which need no
 * files.
 */
#include "platform/eventtext/eventtext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/registry/registry.h"

namespace {

using nlohmann::json;

// Cleared before and after each test so a value set in the calling environment cannot change the
// expected results.
const char* const kOverrides[] = {"TAVRIK_TRACE_LEVEL", "TAVRIK_TRACE_DEST",
                                  "TAVRIK_EVENT_LOG_CONTROL"};

class EventTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, giving each test its own directory.
    char tmpl[] = "/tmp/eventtext-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Moves LogDir under the temporary root, so the files the tests read are this test's alone.
    qv::paths::SetRootForProcess(root_);
    for (const char* name : kOverrides) unsetenv(name);
    // Syslog is off so events go only to the event file the tests read.
    setenv("TAVRIK_EVENT_SYSLOG", "0", 1);
    // Settings are otherwise re-read at most every two seconds; the reload makes the cleared
    // overrides take effect at once.
    QVEventTextReload();
  }

  void TearDown() override {
    for (const char* name : kOverrides) unsetenv(name);
    unsetenv("TAVRIK_EVENT_SYSLOG");
    std::filesystem::remove_all(root_);
    // An empty root restores the default paths, and the reload drops this test's settings and
    // trace file.
    qv::paths::SetRootForProcess("");
    QVEventTextReload();
  }

  // Uses the environment, which overrides the registry, and reloads so the very next trace uses
  // the new level and destination.
  void Configure(uint32_t level, uint32_t dest) {
    setenv("TAVRIK_TRACE_LEVEL", std::to_string(level).c_str(), 1);
    setenv("TAVRIK_TRACE_DEST", std::to_string(dest).c_str(), 1);
    QVEventTextReload();
  }

  void SetEventLogControl(uint32_t control) {
    setenv("TAVRIK_EVENT_LOG_CONTROL", std::to_string(control).c_str(), 1);
    QVEventTextReload();
  }

  // A missing file reads as "", letting a case expect zero matches without creating the file.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // getline drops each newline, so a final newline adds no empty element.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string TraceFile() const { return Slurp(qv::paths::LogDir() + "/trace.log"); }
  std::string EventFile() const { return Slurp(qv::paths::LogDir() + "/events.jsonl"); }

  // Every line of the event file as JSON; a line that does not parse fails.
  std::vector<json> Events() const {
    std::vector<json> events;
    std::string text = EventFile();
    if (!text.empty()) {
      // Every record is appended as one whole line, so the file must end in a newline.
      EXPECT_EQ(text.back(), '\n');
    }
    for (const std::string& line : Lines(text)) {
      // With exceptions off, bad input gives a discarded value, which becomes a failure that
      // prints the line.
      json record = json::parse(line, nullptr, false);
      EXPECT_FALSE(record.is_discarded()) << line;
      events.push_back(record);
    }
    return events;
  }

  std::string root_;
};

// The search resumes one byte past each match, so overlaps count: Count("aaa", "aa") is 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(EventTextTest, TraceLevelsAndDestinations) {
  struct Case {
    uint32_t level_mask, dest, call_level;
    bool in_file, on_stderr;
  } cases[] = {
      {8, 4, 8, true, false},          // log file only
      {8, 4, 2, false, false},         // level not enabled
      {2 | 4, 2, 4, false, true},      // console
      {8, 8, 8, false, true},          // debugger
      {8, 2 | 8, 8, false, true},      // console and debugger: once
      {8, 2 | 4, 8, true, true},       // both
      {0xFF, 0, 8, false, false},      // no destination
      {0, 4, 8, false, false},         // tracing off
      {16, 4, 16, true, false},        // message-object layers
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // Removing the file first means each count sees only this case's output.
    std::filesystem::remove(qv::paths::LogDir() + "/trace.log");
    Configure(c.level_mask, c.dest);
    // Each case gets its own marker (marker-0, marker-1, ...), so one case's output cannot satisfy
    // another's count.
    std::string marker = "marker-" + std::to_string(n++);
    // Console and debugger both write to stderr; the case with both bits set expects a single
    // copy.
    testing::internal::CaptureStderr();
    QVTraceMessage(c.call_level, 6, "AMmain", 42, "Entering %s", marker.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(TraceFile(), marker), c.in_file ? 1u : 0u);
    EXPECT_EQ(Count(err, marker), c.on_stderr ? 1u : 0u);
    // QVTraceEnabled must be true exactly when the record landed somewhere, so an enabled level
    // with no destination, as in the 0xFF/0 case, counts as disabled.
    EXPECT_EQ(QVTraceEnabled(c.call_level) != 0, c.in_file || c.on_stderr);
  }
}

TEST_F(EventTextTest, TraceRecordIsOneLineWithItsOrigin) {
  Configure(8, 4);
  // The embedded newline becomes a space and the trailing CR and LF are dropped, so the record
  // stays one line ending in "second".
  QVTraceMessage(8, 9, "SMmain", 123, "first\nsecond\r\n");
  std::vector<std::string> lines = Lines(TraceFile());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SMmain:123 [8/9] first second"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].back(), 'd');
}

TEST_F(EventTextTest, SettingsComeFromTheRegistryAndTheEnvironmentWins) {
  qv::reg::Key key;
  ASSERT_EQ(key.Create(qv::reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Tavrik\\KELCLIENT",
                       qv::reg::KEY_ALL_ACCESS),
            qv::reg::ERROR_SUCCESS);
  // Writes a DWORD value under the key opened above.
  auto set = [&](const char* name, uint32_t v) {
    ASSERT_EQ(qv::reg::SetValue(key.get(), name, qv::reg::REG_DWORD, &v, sizeof v),
              qv::reg::ERROR_SUCCESS);
  };
  set("TraceLevel", 8);
  set("Tracedest", 4);  // as the control panel writes it
  set("EventLogControl", 3);
  // The value written as "Tracedest" still sets TraceDest, so names match regardless of case; with
  // control 3 only the class-1 controlled event passes.
  QVEventTextReload();

  QVTraceMessage(8, 6, "AMmain", 1, "from-registry");
  QVLogEventControl(2, 9, QVE_AM_NEW_PIN_ACCEPTED, QV_SID_NONE, "bob", 0);
  QVLogEventControl(1, 9, QVE_SVC_ENDED, QV_SID_NONE, nullptr, 0);
  EXPECT_EQ(Count(TraceFile(), "from-registry"), 1u);
  std::vector<json> events = Events();
  // The class-2 event was dropped, leaving the class-1 event as the only record.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["code"], "0x400028A1");

  // The environment wins over the registry: level 0 here turns tracing off despite TraceLevel 8.
  setenv("TAVRIK_TRACE_LEVEL", "0", 1);
  QVEventTextReload();
  QVTraceMessage(8, 6, "AMmain", 2, "overridden");
  EXPECT_EQ(Count(TraceFile(), "overridden"), 0u);
}

TEST_F(EventTextTest, ControlledEventsFollowEventLogControl) {
  struct Case {
    uint32_t control, event_class;
    bool written;
  } cases[] = {
      {0, 4, true},  {1, 3, true},  {1, 4, false}, {2, 2, true},  {2, 3, false},
      {3, 1, true},  {3, 2, false}, {7, 1, true},  {7, 2, false},
  };
  // Three text inserts shared by both Ex calls.
  const char* names[] = {"carol", "CORP", "ws7"};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "control " << c.control << " class " << c.event_class);
    std::filesystem::remove(qv::paths::LogDir() + "/events.jsonl");
    SetEventLogControl(c.control);
    QVLogEventControl(c.event_class, 9, QVE_AM_NEXT_CODE_ACCEPTED, QV_SID_NONE, "carol", 0);
    QVLogEventControlEx(c.event_class, 9, QVE_AM_NO_SESSION_CERT, QV_SID_NONE, 3, names);
    // The immediate calls ignore the setting.
    QVILogEvent(c.event_class, 9, QVS_AM_NEW_PIN_REJECTED, QV_SID_NONE, "carol", 0);
    QVILogEventEx(c.event_class, 9, QVS_AM_SESSION_CERT_REJECTED, QV_SID_NONE, 3, names);
    QVLogEvent(9, QVS_AM_ACCESS_DENIED, QV_SID_NONE, "carol", 0);
    std::vector<json> events = Events();
    // The three immediate calls are always written, and the two controlled ones add two records
    // when the class passes: control 1 with class 3 gives 5, with class 4 gives 3.
    ASSERT_EQ(events.size(), c.written ? 5u : 3u);
    if (c.written) {
      EXPECT_EQ(events[0]["code"], "0x4000271B");
      EXPECT_EQ(events[1]["code"], "0x40002723");
    }
    // The first immediate record sits three from the end whether or not the controlled pair came
    // before it.
    EXPECT_EQ(events[events.size() - 3]["code"], "0xC0002719");
  }
}

TEST_F(EventTextTest, EventRecordFields) {
  const char* inserts[] = {"alice", "CORP", "ws1", "", ""};
  // All five inserts, the two empty ones included, are kept as given, while the text uses only the
  // first three.
  QVLogEventControlEx(1, 9, QVE_AM_AUTH_SUCCEEDED, "alice", 5, inserts);
  // QVLogEvent writes class 0 with one text insert; 11001 is below 0x40000000, so it prints in
  // decimal.
  QVLogEvent(9, QVS_AM_NO_HOST_NAME, QV_SID_NONE, "10.0.0.1", 11001);
  // QV_SID_UNSET, like QV_SID_NONE, gives a null user.
  QVILogEvent(1, 9, QVE_AM_UNEXPECTED_CHECK, QV_SID_UNSET, "dave", 24);
  // A number at or above 0x40000000 is a status and prints in hexadecimal.
  QVLogEvent(9, QVE_AM_TRANSACTION_FAILED, QV_SID_NONE, "dave", QVS_AM_PROTOCOL_ERROR);
  // An unknown code still gets a text built from the code and its insert.
  QVILogEvent(1, 3, 0x40009999, QV_SID_NONE, "something", 0);

  std::vector<json> e = Events();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0]["code"], "0x40002725");
  EXPECT_EQ(e[0]["severity"], "information");
  EXPECT_EQ(e[0]["class"], 1);
  EXPECT_EQ(e[0]["category"], 9);
  EXPECT_EQ(e[0]["user"], "alice");
  EXPECT_EQ(e[0]["inserts"], json({"alice", "CORP", "ws1", "", ""}));
  EXPECT_EQ(e[0]["number"], 0);
  EXPECT_EQ(e[0]["text"], "User alice of domain CORP at workstation ws1 was authenticated");
  EXPECT_EQ(e[0]["pid"], getpid());
  EXPECT_EQ(e[0]["program"], program_invocation_short_name);
  std::string time = e[0]["time"];
  // The time is fixed-width with milliseconds: 24 characters, with separators checked at 4, 10, 19
  // and 23.
  ASSERT_EQ(time.size(), 24u) << time;
  EXPECT_EQ(time[4], '-');
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(time[19], '.');
  EXPECT_EQ(time[23], 'Z');

  EXPECT_EQ(e[1]["code"], "0xC0002721");
  EXPECT_EQ(e[1]["severity"], "error");
  EXPECT_EQ(e[1]["class"], 0);
  EXPECT_TRUE(e[1]["user"].is_null());
  EXPECT_EQ(e[1]["inserts"], json({"10.0.0.1"}));
  EXPECT_EQ(e[1]["number"], 11001);
  EXPECT_EQ(e[1]["text"], "The workstation address has no host name (address 10.0.0.1, error 11001)");

  EXPECT_EQ(e[2]["severity"], "warning");
  EXPECT_TRUE(e[2]["user"].is_null());
  EXPECT_EQ(e[2]["text"], "Unexpected result 24 from the passcode check for user dave");

  // A status as the number insert reads as a status.
  EXPECT_EQ(e[3]["text"],
            "A new PIN or next tokencode transaction failed for user dave (status 0xC0002712)");

  EXPECT_EQ(e[4]["text"], "Event 0x40009999: something");
}

TEST_F(EventTextTest, HostileInsertsGiveOneValidRecord) {
  // 5000 bytes, cut down to the 1024-byte insert limit.
  std::string big(5000, 'x');
  const char bad_utf8[] = "caf\xC3\xA9 \xFF\xC3 end";
  // The null last insert is kept as "", and both quotes and control bytes survive the JSON
  // escaping intact.
  const char* inserts[] = {"quote\" back\\slash", "line\nbreak\r\x01", bad_utf8, big.c_str(),
                           nullptr};
  QVILogEventEx(1, 5, QVE_WEB_GROUP_NOT_FOUND, "user\"\n", 5, inserts);
  // A null texts array with count 3 gives an empty inserts list.
  QVILogEventEx(1, 5, QVE_WEB_NO_COOKIE, QV_SID_NONE, 3, nullptr);
  std::vector<const char*> many(1000, "m");
  // 1000 inserts are cut down to the 16 that are kept.
  QVILogEventEx(1, 5, QVE_WEB_NO_COOKIE, QV_SID_NONE, uint32_t(many.size()), many.data());

  std::vector<json> e = Events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["user"], "user\"\n");
  EXPECT_EQ(e[0]["inserts"][0], "quote\" back\\slash");
  EXPECT_EQ(e[0]["inserts"][1], "line\nbreak\r\x01");
  EXPECT_EQ(e[0]["inserts"][2], "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(e[0]["inserts"][3].get<std::string>().size(), 1024u);
  EXPECT_EQ(e[0]["inserts"][4], "");
  EXPECT_EQ(e[0]["text"], "The group quote\" back\\slash cannot be found");
  EXPECT_EQ(e[1]["inserts"].size(), 0u);
  EXPECT_EQ(e[2]["inserts"].size(), 16u);
}

// The log directory is the services' group's: a member may put a link or a
// FIFO where the log goes. Root's services must neither write through the
// link nor block on the FIFO.
TEST_F(EventTextTest, ALinkOrFifoInPlaceOfTheLogIsNeitherFollowedNorWaitedOn) {
  std::string dir = qv::paths::LogDir();
  // Created ahead of any write so the link can be placed where the log goes.
  ASSERT_TRUE(qv::paths::MakeDirs(dir, 0750));
  std::string victim = root_ + "/victim";
  std::ofstream(victim) << "root:x:0:0\n";
  // events.jsonl becomes a symbolic link to a file outside the log directory.
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/events.jsonl").c_str()), 0);
  QVLogEvent(9, QVS_AM_NO_HOST_NAME, QV_SID_NONE, "10.0.0.1", 11001);
  // The target is unchanged and the path is now a regular file holding one record, so the link was
  // replaced, not followed.
  EXPECT_EQ(Slurp(victim), "root:x:0:0\n");
  struct stat st {};
  ASSERT_EQ(lstat((dir + "/events.jsonl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Events().size(), 1u);

  ASSERT_EQ(unlink((dir + "/events.jsonl").c_str()), 0);
  // Opening a FIFO for writing with no reader blocks, so this part passes only if the call below
  // returns.
  ASSERT_EQ(mkfifo((dir + "/events.jsonl").c_str(), 0660), 0);
  QVLogEvent(9, QVS_AM_NO_HOST_NAME, QV_SID_NONE, "10.0.0.1", 11001);  // returns: nobody reads the FIFO
}

TEST_F(EventTextTest, ConcurrentWritersLeaveWholeLines) {
  Configure(8, 4);
  // Six threads and three processes each write 150 events and 150 traces: 9 × 150 = 1350 of each.
  constexpr int kThreads = 6, kProcesses = 3, kEach = 150;
  // A 900-byte payload makes each line long enough that interleaved writes would visibly split it.
  const std::string payload(900, 'p');
  auto work = [&](int who) {
    for (int i = 0; i < kEach; ++i) {
      std::string tag = std::to_string(who) + "-" + std::to_string(i) + "-" + payload;
      QVILogEvent(1, 9, QVE_AM_FAILED_ATTEMPT, QV_SID_NONE, tag.c_str(), uint32_t(i));
      QVTraceMessage(8, 6, "AMmain", i, "trace %s", tag.c_str());
    }
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      work(100 + p);
      // _exit skips the child's exit handlers and test teardown, which belong to the parent.
      _exit(0);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  constexpr size_t kTotal = size_t(kThreads + kProcesses) * kEach;
  std::vector<json> events = Events();
  ASSERT_EQ(events.size(), kTotal);
  for (const json& e : events) {
    std::string insert = e["inserts"][0];
    // The payload must end each insert intact: its offset plus 900 equals the insert's length, so
    // a torn or merged line fails.
    ASSERT_EQ(insert.size() - insert.find(payload), payload.size()) << insert.substr(0, 40);
  }
  std::vector<std::string> traces = Lines(TraceFile());
  ASSERT_EQ(traces.size(), kTotal);
  for (const std::string& line : traces) {
    // The same check for traces, where the payload ends each line.
    ASSERT_EQ(line.size() - line.find(payload), payload.size()) << line.substr(0, 80);
  }
}

// Only the first %s is replaced and other conversions such as %d stay literal; a null format gives
// the bare text, and an unknown code reads as "Unknown status" with its value.
TEST(FormatError, PutsTheStatusTextInPlaceOfPercentS) {
  struct Case {
    const char* format;
    QVSTATUS code;
    const char* expected;
  } cases[] = {
      {"Authentication Failed.\n%s", QVS_AM_ACCESS_DENIED, "Authentication Failed.\nAccess denied"},
      {"ACCESS DENIED: Connection failed.\n%s", QVS_SM_CONNECT_FAILED,
       "ACCESS DENIED: Connection failed.\nThe connection was refused or failed"},
      {"%s %s", QVS_AM_ACCESS_DENIED, "Access denied %s"},
      // Texts written for events lose their insert markers.
      {"failed.\n%s", QVS_AM_AUTH_FAILED, "failed.\nAuthentication failed or could not run"},
      {"%s", QVS_AM_NEW_PIN_REJECTED, "New PIN rejected for user "},
      {"no insert", QVS_AM_ACCESS_DENIED, "no insert"},
      {nullptr, QVS_AM_ACCESS_DENIED, "Access denied"},
      {"[%s]", 0xC0001234, "[Unknown status 0xC0001234]"},
      {"[%s]", QV_OK, "[The operation completed successfully]"},
      {"%d %s", QVS_AM_ACCESS_DENIED, "%d Access denied"},
  };
  for (const Case& c : cases) {
    char buffer[256];
    EXPECT_STREQ(QVFormatError(buffer, sizeof buffer, c.format, c.code), c.expected);
  }

  // Eight bytes hold seven characters and the terminator: "x: " plus the first four letters of the
  // text.
  char small[8];
  QVFormatError(small, sizeof small, "x: %s", QVS_AM_ACCESS_DENIED);
  EXPECT_STREQ(small, "x: Acce");
  char untouched[4] = "abc";
  // Size 0 writes nothing, not even a terminator, so the buffer keeps "abc".
  QVFormatError(untouched, 0, "%s", QVS_AM_ACCESS_DENIED);
  EXPECT_STREQ(untouched, "abc");
}

TEST(Mask, NeverShowsTheSecret) {
  // Secrets of length 10 and 1 give the same four stars, so neither the value nor its length
  // shows.
  EXPECT_STREQ(QVMask("1234567890"), "****");
  EXPECT_STREQ(QVMask("1"), "****");
  EXPECT_STREQ(QVMask(""), "<empty>");
  EXPECT_STREQ(QVMask(nullptr), "<null>");
}

}  // namespace
