// Where the system keeps its files.
//
// Every path of the system hangs off one root, taken from the environment
// variable TAVRIK_ROOT (default: the empty root, i.e. the production layout
// /etc/tavrik, /var/lib/tavrik, /run/tavrik, /var/log/tavrik). Tests and the
// demo point it at a private directory, so several runs share a machine.
#pragma once

#include <string>

namespace qv::paths {

// The configured root without a trailing slash ("" in production).
std::string Root();

// Overrides the root for this process (tests); an empty text restores the
// environment's value.
void SetRootForProcess(const std::string& root);

std::string EtcDir();    // <root>/etc/tavrik: registry keys, configuration
std::string StateDir();  // <root>/var/lib/tavrik: token store, state
std::string RunDir();    // <root>/run/tavrik: sockets, lock files
std::string LogDir();    // <root>/var/log/tavrik: event file, trace file

// A short prefix unique to the root, for names that live outside it
// (POSIX semaphores and shared memory in /dev/shm): "/tvk<hex>_".
std::string NamePrefix();

// Creates a directory and its parents with the given mode; true when it exists
// afterwards.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

// Writes all of `data` to the descriptor, again after EINTR; false on any
// other failure (errno tells it) or a zero-length write.
bool WriteAll(int fd, const std::string& data);

// Writes `data` to `path` as a new file of `mode` (whatever the umask),
// through a temporary file beside it and a rename: on failure nothing is
// left at either name. Returns 0, or the system's error number (EEXIST
// never: an existing file at `path` is replaced).
int WriteFileReplacing(const std::string& path, const std::string& data, unsigned mode = 0600);
// Opens the file `path` in a directory others may write (a group's run, log
// or state directory), as open(2) with `flags` and `mode`, never following a
// symbolic link there: a link in the file's place is removed and the file
// made afresh (O_EXCL; EEXIST when another made it first), and anything but
// a regular file (a FIFO would block) is closed again with EINVAL.
// O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added. -1 with errno on failure.
int OpenPlainFile(const std::string& path, int flags, unsigned mode);
// Opens the existing file `path` for reading in such a directory: never
// through a symbolic link (ELOOP), never blocking on a FIFO or device, only
// a regular file (EINVAL otherwise). -1 with errno on failure.
int OpenPlainFileForReading(const std::string& path);
// True for the errors of making a file there at all (no directory, no
// permission, read-only or full file system), false for later write errors.
bool IsCreateError(int error);

}  // namespace qv::paths
