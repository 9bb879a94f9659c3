// One durable flush of a file shared by the processes that write it at once
// (group commit). Each writer, once its writes are done, takes a ticket;
// a flush of the file that began after the ticket was taken covers those
// writes, whoever ran it. A writer waits for such a flush when one is under
// way and returns without a flush of its own; otherwise it begins one at
// once (beside an older flush still running, which could not cover it), and
// the writers that come while it runs wait for it.
//
// The state lives in a small side file, mapped by every process: the number
// of the last flush begun, of the last one that succeeded and of the last
// one that failed. A value that cannot be right (a flush done or failed
// that was never begun, a ticket from the future) only makes the caller
// flush alone; a failed flush fails every writer it was to cover.
//
// CMake target: qvgroupsync.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qv::groupsync {

struct SharedFlush {
  int fd = -1;                // the side file (its lock: who starts its numbers again)
  void* state = nullptr;      // its mapping; null: every flush is the caller's own
};

// Opens, or makes with `mode` (never through a link), the side file `path`
// and maps it. It is used only when it is a regular file of the group `gid`
// with no access for others, owned by root, by this process's user or by
// `uid`; otherwise (or on any error) *out stays unusable and the caller's
// flushes are its own. False then, with the system's error number in
// *error_number (0: refused).
bool Open(const std::string& path, unsigned mode, uid_t uid, gid_t gid, SharedFlush* out,
          int* error_number = nullptr);
void Close(SharedFlush* s);

// Taken once the caller's writes are done.
uint64_t Ticket(const SharedFlush& s);

enum class Outcome {
  kFlushed,  // this call's own flush succeeded
  kCovered,  // another's flush, begun after the ticket, succeeded
  kFailed,   // the flush that covered the ticket failed (this call's or another's)
};

// Makes the writes before `ticket` durable. `flush` flushes the file and
// answers true on success. Waits for another's flush at most `wait_ms` in
// all, then flushes itself.
Outcome Flush(SharedFlush& s, uint64_t ticket, const std::function<bool()>& flush, int wait_ms);

}  // namespace qv::groupsync
