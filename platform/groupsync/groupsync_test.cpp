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

// Writers whose writes were done while another's flush was already under
// way need a flush after it: one of them runs it and it covers the other.
TEST_F(GroupSyncTest, OneFlushBegunAfterTheTicketsCoversEveryWaiter) {
  writers.reserve(3);
  SharedFlush &a = Writer(), &b = Writer(), &c = Writer();
  HeldFlush first;
  auto fa = std::async(std::launch::async, [&] { return Flush(a, Ticket(a), std::ref(first), 10000); });
  first.AwaitBegun();
  const uint64_t tb = Ticket(b), tc = Ticket(c);  // written during the first flush
  std::atomic<int> later_calls{0};
  auto later = [&] {
    ++later_calls;
    return true;
  };
  auto fb = std::async(std::launch::async, [&] { return Flush(b, tb, later, 10000); });
  auto fc = std::async(std::launch::async, [&] { return Flush(c, tc, later, 10000); });
  first.Release(true);
  EXPECT_EQ(fa.get(), Outcome::kFlushed);
  const Outcome ob = fb.get(), oc = fc.get();
  EXPECT_EQ(later_calls.load(), 1);
  EXPECT_TRUE((ob == Outcome::kFlushed && oc == Outcome::kCovered) ||
              (ob == Outcome::kCovered && oc == Outcome::kFlushed));
  EXPECT_EQ(first.calls.load(), 1);
  // Written before the last flush began: covered without one.
  EXPECT_EQ(Flush(a, tb, [] { return false; }, 10000), Outcome::kCovered);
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
  // The flusher that finds them starts the numbers again.
  PutNumbers(5, 9, 0);
  EXPECT_EQ(Flush(a, Ticket(a), [] { return true; }, 1000), Outcome::kFlushed);
  EXPECT_EQ(Numbers(), (std::vector<uint64_t>{1, 1, 0}));
}

// A flusher that never finishes holds the others up only for the bound.
TEST_F(GroupSyncTest, AStuckFlusherIsWaitedForOnlyUpToTheBound) {
  writers.reserve(2);
  SharedFlush &a = Writer(), &b = Writer();
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_len = 1;
  ASSERT_EQ(::fcntl(a.fd, F_OFD_SETLK, &l), 0);  // a holds the flusher's role and does nothing
  int calls = 0;
  EXPECT_EQ(Flush(b, Ticket(b), [&] { return ++calls > 0; }, 50), Outcome::kFlushed);
  EXPECT_EQ(calls, 1);
}

// Only a side file as private as the database is used.
TEST_F(GroupSyncTest, ASideFileOthersCanReachOrOfAnotherOwnerIsNotUsed) {
  SharedFlush s;
  ASSERT_TRUE(Open(path, 0660, ::geteuid(), ::getegid(), &s));
  Close(&s);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_FALSE(Open(path, 0660, ::geteuid(), ::getegid(), &s));
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  EXPECT_FALSE(Open(path, 0660, ::geteuid() + 1, ::getegid(), &s));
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
