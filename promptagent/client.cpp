/*
 * Service side of the agent conversation. ConnectToAgentOf finds the socket of a desktop's session
 * and accepts the agent only when it runs as the expected user. Each Call function sends one
 * request and waits, through Exchange, for the reply to that same operation. While waiting, a
 * readable wake descriptor turns into one close-windows request, after which the reply must arrive
 * within kClosedAnswerWaitMs. Blocks are wiped once copied across, and the caller's pTokenList
 * survives the round trip.
 */
#include "promptagent/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "promptagent/session_socket.h"

namespace qv::promptagent {
namespace {

// Sends `request` and waits for the reply to it.
bool Exchange(int fd, const Request& request, Reply& reply, int wakeFd, int waitMs) {
  if (!SendFrame(fd, EncodeRequest(request))) return false;
  std::vector<uint8_t> body;
  for (;;) {
    Receive got = ReceiveFrame(fd, body, wakeFd, waitMs);
    if (got == Receive::kWoken) {
      Request close;
      close.op = kCloseWindows;
      if (!SendFrame(fd, EncodeRequest(close))) return false;
      wakeFd = -1;  // asked once; the answer must follow soon
      waitMs = kClosedAnswerWaitMs;
      continue;
    }
    if (got != Receive::kFrame) return false;
    // A reply for another operation fails the exchange. The body is zeroed either way because it
    // may hold codes.
    bool ok = DecodeReply(body.data(), body.size(), reply) && reply.op == request.op;
    for (uint8_t& b : body) b = 0;
    return ok;
  }
}

}  // namespace

int ConnectToAgentOf(const qv::desktop::InputDesktop& desktop, std::string& why) {
  const char* forced = std::getenv("TAVRIK_PROMPT_AGENT_SOCKET");
  uint32_t uid = desktop.uid;
  std::string path = AgentSocketPath(uid, desktop.session);
  // With the override set, AgentSocketPath returns it whatever the uid and session, so the
  // expected uid is taken from the socket file's owner instead of the desktop.
  if (forced != nullptr && *forced != '\0') {
    // A socket named by hand: its owner is the agent's user.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      why = "no agent at " + path;
      return -1;
    }
    uid = st.st_uid;
  } else if (desktop.session.empty()) {
    why = "no user session on the input desktop";
    return -1;
  }
  return ConnectTo(path, uid, why);
}

int ConnectToInputAgent(std::string& why) {
  qv::desktop::InputDesktop desktop;
  (void)qv::desktop::QueryInputDesktop(desktop);
  return ConnectToAgentOf(desktop, why);
}

// The request copy is wiped whether or not the exchange worked. On failure the caller's block is
// left as it was, and -1 is returned.
int32_t CallBlock(int fd, Op op, PROMPT_DATA& block, int wakeFd) {
  Request request;
  request.op = op;
  request.block = block;
  Reply reply;
  bool ok = Exchange(fd, request, reply, wakeFd, kAnswerWaitMs);
  WipeBlock(request.block);
  if (!ok) return -1;
  uint32_t list = block.pTokenList;  // the caller's own, never the agent's
  block = reply.block;
  block.pTokenList = list;
  WipeBlock(reply.block);
  return reply.result;
}

int CallMessage(int fd, const std::string& caption, const std::string& text, uint32_t style,
                uint32_t timeoutSeconds, int wakeFd) {
  Request request;
  request.op = kMessage;
  request.caption = caption;
  request.text = text;
  request.style = style;
  request.timeout = timeoutSeconds;
  Reply reply;
  if (!Exchange(fd, request, reply, wakeFd, kAnswerWaitMs)) return -1;
  return reply.result;
}

int CallState(int fd) {
  Request request;
  request.op = kState;
  Reply reply;
  // A session that does not answer at once counts as unknown.
  if (!Exchange(fd, request, reply, -1, 5000)) return -1;
  return reply.result != 0 ? 1 : 0;
}

}  // namespace qv::promptagent
