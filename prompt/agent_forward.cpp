#include "prompt/agent_forward.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/ui/open_window.h"
#include "promptagent/client.h"

namespace qv::prompt {
namespace {

std::mutex g_lock;
// The agent connection of each forwarded block.
std::map<const PROMPT_DATA*, int> g_connections;

bool Wanted() {
  const char* value = std::getenv("TAVRIK_PROMPT_VIA_AGENT");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool HasTerminal() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

int ConnectionOf(const PROMPT_DATA& block) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_connections.find(&block);
  return it == g_connections.end() ? -1 : it->second;
}

void Forget(const PROMPT_DATA& block) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_connections.find(&block);
  if (it == g_connections.end()) return;
  ::close(it->second);
  g_connections.erase(it);
}

// An operation in the agent. The wait counts as an open window of this
// thread, so that closing the thread's windows reaches the agent's.
bool Forward(promptagent::Op op, PROMPT_DATA& block, int32_t& result) {
  int fd = ConnectionOf(block);
  if (fd < 0) return false;
  ui::internal::OpenWindow window;
  result = promptagent::CallBlock(fd, op, block, window.WakeFd());
  if (result < 0) {
    Forget(block);  // the agent is gone: the operation failed
    result = PROMPT_RESULT_TIMEOUT;
  }
  return true;
}

}  // namespace

bool ForwardInit(PROMPT_DATA& block, int32_t& result) {
  if (!Wanted()) return false;
  Forget(block);
  std::string why;
  int fd = promptagent::ConnectToInputAgent(why);
  if (fd < 0) {
    if (HasTerminal()) return false;
    result = -1;
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_connections[&block] = fd;
  }
  if (!Forward(promptagent::kInit, block, result) || result == PROMPT_RESULT_TIMEOUT) {
    // An agent that cannot start the library cannot prompt either.
    Forget(block);
    result = -1;
  }
  return true;
}

bool ForwardCheck(PROMPT_DATA& block, int32_t& result) {
  return Forward(promptagent::kCheck, block, result);
}

bool ForwardPin(PROMPT_DATA& block, int32_t& result) {
  return Forward(promptagent::kPin, block, result);
}

bool ForwardNext(PROMPT_DATA& block, int32_t& result) {
  return Forward(promptagent::kNext, block, result);
}

bool ForwardClose(PROMPT_DATA& block) {
  int32_t ignored = 0;
  if (!Forward(promptagent::kClose, block, ignored)) return false;
  Forget(block);
  return true;
}

}  // namespace qv::prompt
