// The service side of the prompt agent's protocol.
#pragma once

#include <string>

#include "platform/desktop/desktop.h"
#include "promptagent/wire.h"

namespace qv::promptagent {

// Connects to the agent of `desktop`'s session; -1 with the reason (no
// session, no agent, an agent of another user).
int ConnectToAgentOf(const qv::desktop::InputDesktop& desktop, std::string& why);
// The same for the input desktop now.
int ConnectToInputAgent(std::string& why);

// Runs a block operation in the agent and takes its block back. While the
// agent works, `wakeFd` (when >= 0) becoming readable asks the agent to close
// its windows (the operation then ends as the prompt library says). The
// operation's result, or -1 when the agent failed or went silent.
int32_t CallBlock(int fd, Op op, PROMPT_DATA& block, int wakeFd);

// A message box shown by the agent: the answer, or -1 when the agent failed.
int CallMessage(int fd, const std::string& caption, const std::string& text, uint32_t style,
                uint32_t timeoutSeconds, int wakeFd);

// 1 when the agent's session runs its screen saver, 0 when not, -1 unknown.
int CallState(int fd);

// The longest wait for one answer of an agent: the longest dialog with all
// its message boxes, and some more.
inline constexpr int kAnswerWaitMs = 20 * 60 * 1000;
// After its windows were asked to close, an agent answers within this or is
// given up: a stalling agent must not keep the user interface lock.
inline constexpr int kClosedAnswerWaitMs = 10 * 1000;

}  // namespace qv::promptagent
