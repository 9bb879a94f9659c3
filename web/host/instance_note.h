// One webgated per root: a second one is told about the first.
#pragma once

#include <string>

namespace webgated {

// Takes the lock <run dir>/webgated.lock for the life of the process and
// writes this process's id into it. When another webgated holds it, returns
// false with `other` set to that process's id as the file gives it ("" when
// unknown). True also when the lock cannot be taken (no run directory): then
// nothing is known.
bool TakeInstanceLock(std::string* other);

}  // namespace webgated
