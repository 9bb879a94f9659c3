// A clean start for a program whose caller does not share its privileges (a
// set-user-ID helper): nothing the caller set on the process may steer it.
//
// CMake target: qvprocess.
#pragma once

namespace qv::process {

// Sets every resource limit to a fixed value (raising the caller's when the
// process may), every signal to its default action with none blocked, no
// interval timer, umask 022 and "/" as the working directory; closes every
// descriptor above 2 and opens /dev/null on any of 0, 1 and 2 that is not
// open. False when a step failed (the process should then stop).
bool CleanStart();

}  // namespace qv::process
