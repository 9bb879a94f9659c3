// Deadlines of a loop's connections, kept as plain numbers that a request
// moves and one coarse timer per loop looks at: no timer is armed, moved or
// cancelled per read or write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace webgated {

class Deadlines {
 public:
  // A connection's entry; Expire runs on the loop's thread once the
  // deadline has passed, with the entry still registered.
  class Entry {
   public:
    virtual ~Entry() = default;
    // The deadline `d` from now (whole milliseconds of the loop's clock).
    void ExpiresAfter(std::chrono::milliseconds d) { deadline_.store(Now() + d.count(), std::memory_order_relaxed); }
    // No deadline while nothing is waited for.
    void NoDeadline() { deadline_.store(kNever, std::memory_order_relaxed); }
    virtual void Expire() = 0;

   private:
    friend class Deadlines;
    std::atomic<int64_t> deadline_{kNever};
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
  };

  // Looks at the deadlines every `period` on `io` while there are entries.
  Deadlines(boost::asio::io_context& io, std::chrono::milliseconds period);
  ~Deadlines();
  void Stop();
  // An entry is added on the loop's thread before its first deadline and
  // removed (from any thread) before it goes.
  void Add(Entry* e);
  void Remove(Entry* e);

  // The loop's clock in milliseconds.
  static int64_t Now();
  static constexpr int64_t kNever = INT64_MAX;

 private:
  void Arm();
  void Sweep();


  boost::asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::mutex lock_;
  Entry* first_ = nullptr;
  bool armed_ = false, stopped_ = false;
};

}  // namespace webgated
