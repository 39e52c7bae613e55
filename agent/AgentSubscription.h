#ifndef AGENT_SUBSCRIPTION_H
#define AGENT_SUBSCRIPTION_H

// The frames of a subscription (AGENT_OP_SUBSCRIBE, AgentProtocol.h): the
// request carries "domain" int32 (-1 all); each event frame carries "time"
// int64, "event" text, "domain" int32, "board", "old", "new" and "user"
// texts; a frame with event "dropped" carries only "dropped" int64, the
// events lost since the frame before it.

#include "plugin/platform/AgentProtocol.h"

#define AGENT_KEY_TIME "time"
#define AGENT_KEY_EVENT "event"
#define AGENT_KEY_BOARD "board"
#define AGENT_KEY_OLD "old"
#define AGENT_KEY_NEW "new"
#define AGENT_KEY_USER "user"
#define AGENT_KEY_DROPPED "dropped"

#endif
