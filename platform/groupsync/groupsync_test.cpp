// Shared flushes among writers, each with its own opening of the side file
// as separate processes have: who flushes, who is covered, who fails.
#include "platform/groupsync/groupsync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace qv::groupsync {
namespace {

// A flush that holds until released, then answers as set.
struct HeldFlush {
  std::mutex m;
  std::condition_variable cv;
  bool began = false, released = false, result = true;
  std::atomic<int> calls{0};
  bool operator()() {
    ++calls;
    std::unique_lock<std::mutex> l(m);
    began = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    return result;
  }
  void AwaitBegun() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return began; });
  }
  void Release(bool ok) {
    std::lock_guard<std::mutex> l(m);
    result = ok;
    released = true;
    cv.notify_all();
  }
};

class GroupSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/groupsyncXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/db-flush";
  }
  void TearDown() override {
    for (auto& w : writers) Close(&w);
    std::system(("rm -rf " + dir).c_str());
  }
  SharedFlush& Writer() {
    writers.emplace_back();
    EXPECT_TRUE(Open(path, 0660, ::geteuid(), ::getegid(), &writers.back()));
    return writers.back();
  }
  std::vector<uint64_t> Numbers() {  // started, done, failed as the file holds them
    std::vector<uint64_t> n(3);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, n.data(), 3 * sizeof(uint64_t), 0), static_cast<ssize_t>(3 * sizeof(uint64_t)));
    ::close(fd);
    return n;
  }
  void PutNumbers(uint64_t started, uint64_t done, uint64_t failed) {
    uint64_t n[3] = {started, done, failed};
    int fd = ::open(path.c_str(), O_WRONLY);
    EXPECT_EQ(::pwrite(fd, n, sizeof n, 0), static_cast<ssize_t>(sizeof n));
    ::close(fd);
  }
  std::string dir, path;
  std::vector<SharedFlush> writers{};
};

// Writers whose writes were done before a flush began wait for it and
// flush nothing themselves; a writer whose writes came during that flush
// does not queue behind it but flushes at once.
TEST_F(GroupSyncTest, AFlushCoversTheWritesBeforeItAndHoldsUpNoLaterOne) {
  writers.reserve(4);
  SharedFlush &a = Writer(), &b = Writer(), &c = Writer(), &d = Writer();
  const uint64_t ta = Ticket(a), tb = Ticket(b), tc = Ticket(c);
  HeldFlush first;
  auto fa = std::async(std::launch::async, [&] { return Flush(a, ta, std::ref(first), 10000); });
  first.AwaitBegun();
  std::atomic<int> own{0};
  auto other = [&] {
    ++own;
    return true;
  };
  auto fb = std::async(std::launch::async, [&] { return Flush(b, tb, other, 10000); });
  auto fc = std::async(std::launch::async, [&] { return Flush(c, tc, other, 10000); });
  // Written during the first flush: flushed while the first is still held.
  EXPECT_EQ(Flush(d, Ticket(d), other, 10000), Outcome::kFlushed);
  EXPECT_EQ(own.load(), 1);
  first.Release(true);
  EXPECT_EQ(fa.get(), Outcome::kFlushed);
  EXPECT_EQ(fb.get(), Outcome::kCovered);
  EXPECT_EQ(fc.get(), Outcome::kCovered);
  EXPECT_EQ(own.load(), 1);
  EXPECT_EQ(first.calls.load(), 1);
}

// A failed flush fails every writer it was to cover, those that waited on
// it included, and none of them flushes again over it.
TEST_F(GroupSyncTest, AFailedFlushFailsEveryWriterItCovered) {
  writers.reserve(3);
  SharedFlush &a = Writer(), &b = Writer(), &c = Writer();
  const uint64_t ta = Ticket(a), tb = Ticket(b), tc = Ticket(c);
  HeldFlush failing;
  auto fa = std::async(std::launch::async, [&] { return Flush(a, ta, std::ref(failing), 10000); });
  failing.AwaitBegun();
  std::atomic<int> own{0};
  auto other = [&] {
    ++own;
    return true;
  };
  auto fb = std::async(std::launch::async, [&] { return Flush(b, tb, other, 10000); });
  auto fc = std::async(std::launch::async, [&] { return Flush(c, tc, other, 10000); });
  failing.Release(false);
  EXPECT_EQ(fa.get(), Outcome::kFailed);
  EXPECT_EQ(fb.get(), Outcome::kFailed);
  EXPECT_EQ(fc.get(), Outcome::kFailed);
  EXPECT_EQ(own.load(), 0);
  // Writes after the failed flush began get a flush of their own.
  EXPECT_EQ(Flush(b, Ticket(b), other, 10000), Outcome::kFlushed);
}

// Numbers that cannot be right never let a write go unflushed.
TEST_F(GroupSyncTest, ImpossibleNumbersMakeTheWriterFlushAlone) {
  SharedFlush& a = Writer();
  struct Case {
    uint64_t started, done, failed, ticket;
    const char* what;
  } cases[] = {
      {5, 9, 0, 5, "done beyond begun"},
      {5, 0, 9, 5, "failed beyond begun"},
      {3, 3, 0, 7, "a ticket from the future"},
  };
  for (const auto& k : cases) {
    PutNumbers(k.started, k.done, k.failed);
    int calls = 0;
    EXPECT_EQ(Flush(a, k.ticket, [&] { return ++calls > 0; }, 1000), Outcome::kFlushed) << k.what;
    EXPECT_EQ(calls, 1) << k.what;
  }
  // The writer that finds them starts the numbers again.
  PutNumbers(5, 9, 0);
  EXPECT_EQ(Flush(a, Ticket(a), [] { return true; }, 1000), Outcome::kFlushed);
  EXPECT_EQ(Numbers(), (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(Flush(a, Ticket(a), [] { return true; }, 1000), Outcome::kFlushed);
  EXPECT_EQ(Numbers(), (std::vector<uint64_t>{1, 1, 0}));
}

// A flusher that never finishes holds the others up only for the bound.
TEST_F(GroupSyncTest, AStuckFlushIsWaitedForOnlyUpToTheBound) {
  SharedFlush& a = Writer();
  PutNumbers(1, 0, 0);  // flush 1 begun, its flusher gone
  int calls = 0;
  EXPECT_EQ(Flush(a, 0, [&] { return ++calls > 0; }, 50), Outcome::kFlushed);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Numbers(), (std::vector<uint64_t>{2, 2, 0}));
}

// Only a side file as private as the database is used.
TEST_F(GroupSyncTest, ASideFileOthersCanReachOrOfAnotherGroupIsNotUsed) {
  SharedFlush s;
  ASSERT_TRUE(Open(path, 0660, ::geteuid(), ::getegid(), &s));
  Close(&s);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_FALSE(Open(path, 0660, ::geteuid(), ::getegid(), &s));
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  EXPECT_FALSE(Open(path, 0660, ::geteuid(), ::getegid() + 1, &s));
  ASSERT_EQ(::symlink(path.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_TRUE(Open(dir + "/link", 0660, ::geteuid(), ::getegid(), &s));  // a new file in the link's place
  struct stat st {};
  ASSERT_EQ(::lstat((dir + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  Close(&s);
  // Unusable: each flush is the caller's own.
  int calls = 0;
  EXPECT_EQ(Flush(s, 0, [&] { return ++calls > 0; }, 10), Outcome::kFlushed);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qv::groupsync
