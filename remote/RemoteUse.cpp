/*
 * Filters what a link receives down to the frames of one use, told apart by serial.
 */
#include "remote/RemoteUse.h"

#include <tavo/TavoLog.h>

#include "remote/RemoteProtocol.h"

namespace tavo {

namespace {

// Stray frames a use drops before it ends the link.
constexpr int kMaxDropped = 3;

}  // namespace

int64_t remoteSerialOf(const AgentMessage& frame) {
  int64_t serial = 0;
  return frame.getInt64(REMOTE_KEY_SERIAL, serial) ? serial : 0;
}

int remoteRecvOf(TlsLink& link, int64_t serial, AgentMessage& frame, const char* who,
                 TlsLink::Clock::time_point deadline) {
  // The count starts anew with each call, while the deadline is a fixed point in time, so strays
  // do not prolong the wait.
  for (int dropped = 0;;) {
    int rc = link.recv(frame, deadline);
    // A failed receive returns first, before the frame's serial is looked at.
    if (rc != AGENT_IO_OK || remoteSerialOf(frame) == serial) return rc;
    TAVO_LOG(TAVO_CLASS_WARNING, 0, "%s%s: dropped a frame of serial %s in the use of serial %s", who, link.peer(),
             std::to_string(remoteSerialOf(frame)), std::to_string(serial));
    // Two strays are skipped; the third ends the link.
    if (++dropped >= kMaxDropped) {
      link.abort();
      return AGENT_IO_FAILED;
    }
  }
}

}  // namespace tavo
