#ifndef REMOTE_USE_H
#define REMOTE_USE_H

// The frames of one use of a link, named by its serial (RemoteProtocol.h),
// as both ends receive them.

#include <stdint.h>

#include "remote/TlsLink.h"

namespace tavo {

// The serial a frame names, 0 without one (no use has 0).
int64_t remoteSerialOf(const AgentMessage& frame);

// The next frame of the use serial on link, as TlsLink::recv() gives it.
// A frame of any other use is dropped and logged as "<who><peer>: dropped a
// frame of serial N in the use of serial M"; a peer that keeps sending them
// is broken or hostile, and its link ends (AGENT_IO_FAILED).
int remoteRecvOf(TlsLink& link, int64_t serial, AgentMessage& frame, const char* who,
                 TlsLink::Clock::time_point deadline = TlsLink::Clock::time_point::max());

}  // namespace tavo

#endif
