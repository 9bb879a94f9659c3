// In the network authentication service (root, outside the user's session)
// the library's operations run in the prompt agent of the user's session:
// its windows appear there and its software-token steps use the user's own
// token files. Chosen by TAVRIK_PROMPT_VIA_AGENT=1 (set by the service).
//
// Without an agent the library prompts on the process's terminal when it has
// one; else PROMPTUI_Init answers -1: the prompt cannot be shown.
#pragma once

#include <cstdint>

#include "promptdata.h"

namespace qv::prompt {

// True when this block's operations go to an agent, with the result of
// PROMPTUI_Init in `result`; false when they run here.
bool ForwardInit(PROMPT_DATA& block, int32_t& result);

// The operations of a forwarded block (PROMPTUI_Check, _Pin, _Next): true
// with the result when the block is forwarded, false when it runs here.
bool ForwardCheck(PROMPT_DATA& block, int32_t& result);
bool ForwardPin(PROMPT_DATA& block, int32_t& result);
bool ForwardNext(PROMPT_DATA& block, int32_t& result);

// Ends a forwarded block (true), or says it runs here (false).
bool ForwardClose(PROMPT_DATA& block);

}  // namespace qv::prompt
