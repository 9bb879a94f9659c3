// A service for the tests: takes the instance lock named after the name it
// was started by, reports ready, and runs until it is asked to stop.
#include <cstring>
#include <string>

#include "platform/service/service.h"

int main(int, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  std::string name = slash != nullptr ? slash + 1 : argv[0];
  qv::service::BlockControlSignals();
  qv::service::InstanceLock lock;
  if (lock.Acquire(name) != 0) return 1;
  qv::service::ReportRunning("running");
  while (qv::service::WaitControl(-1) != qv::service::Control::kStop) {
  }
  return 0;
}
