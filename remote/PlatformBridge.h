#ifndef PLATFORM_BRIDGE_H
#define PLATFORM_BRIDGE_H

// The platform end of one link, after its hello: hands what the host sends
// to this platform's own services under the runtime root, as a local
// program would. An agent session goes to the agent socket, with a
// callback server of its own (RapcmCallback) whose routines carry each
// confirm and message to the host and wait for its answer; a board event
// goes to the HKB door. One after another on the same link, as the host
// reuses it; returns when the host or the agent closes, or the link dies. abortLocal (may be null) is set to the descriptor of the agent
// connection while there is one, so that a stopping listener can cut it.

#include <atomic>

class TlsLink;

void remoteServePlatform(TlsLink& link, std::atomic<int>* agentFd);

#endif
