/*
 * Tracks connection deadlines in a mutex-guarded doubly linked list of entries. A single timer
 * fires every period while the list is non-empty. Add arms it when idle. Each Sweep fires the
 * entries that are due and re-arms only if entries remain. Stop cancels the timer and blocks any
 * later arming.
 */
#include "web/host/deadlines.h"

namespace webgated {

Deadlines::Deadlines(boost::asio::io_context& io, std::chrono::milliseconds period) : timer_(io), period_(period) {}

Deadlines::~Deadlines() { Stop(); }

int64_t Deadlines::Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Deadlines::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  timer_.cancel();
}

void Deadlines::Add(Entry* e) {
  std::lock_guard<std::mutex> guard(lock_);
  e->prev_ = nullptr;
  e->next_ = first_;
  if (first_) first_->prev_ = e;
  first_ = e;
  if (!armed_ && !stopped_) Arm();
}

void Deadlines::Remove(Entry* e) {
  std::lock_guard<std::mutex> guard(lock_);
  if (e->prev_) {
    e->prev_->next_ = e->next_;
  } else if (first_ == e) {
    first_ = e->next_;
  }
  if (e->next_) e->next_->prev_ = e->prev_;
  e->prev_ = e->next_ = nullptr;
}

// With lock_ held; the timer runs only while there are connections.
void Deadlines::Arm() {
  armed_ = true;
  timer_.expires_after(period_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait, as after Stop, carries an error, so no sweep runs.
    if (!ec) Sweep();
  });
}

void Deadlines::Sweep() {
  int64_t now = Now();
  std::lock_guard<std::mutex> guard(lock_);
  armed_ = false;
  if (stopped_) return;
  for (Entry* e = first_; e; e = e->next_) {
    if (e->deadline_.load(std::memory_order_relaxed) > now) continue;
    // Resetting to kNever first makes Expire fire once per deadline until a new one is set.
    e->deadline_.store(kNever, std::memory_order_relaxed);
    // Expire runs with lock_ held, so it must not call Add or Remove on this object, which would
    // lock the same non-recursive mutex again.
    e->Expire();
  }
  if (first_) Arm();
}

}  // namespace webgated
