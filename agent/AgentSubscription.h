#ifndef AGENT_SUBSCRIPTION_H
#define AGENT_SUBSCRIPTION_H

// The frames of a subscription (AGENT_OP_SUBSCRIBE, AgentProtocol.h): the
// request carries "domain" int32 (-1 all); each event frame carries "time"
// int64, "event" text, "domain" int32, "board", "old", "new" and "user"
// texts; a frame with event "dropped" carries only "dropped" int64, the
// events lost since the frame before it.

#include <stdint.h>

#include "agent/AgentEvents.h"
#include "plugin/platform/AgentProtocol.h"

#define AGENT_KEY_TIME "time"
#define AGENT_KEY_EVENT "event"
#define AGENT_KEY_BOARD "board"
#define AGENT_KEY_OLD "old"
#define AGENT_KEY_NEW "new"
#define AGENT_KEY_USER "user"
#define AGENT_KEY_DROPPED "dropped"

namespace tavo {

// Adds e's keys to m (an event frame, or the part after a frame's own keys).
void agentPutEvent(const AgentEvent& e, AgentMessage& m);

// Reads an event frame into e; of a "dropped" frame only its count, into
// dropped. A key that is missing or of another type leaves its member as
// it was, and the frame is then not a whole one: false.
bool agentGetEvent(const AgentMessage& m, AgentEvent& e, int64_t& dropped);

}  // namespace tavo

#endif
