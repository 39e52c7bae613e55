#ifndef TESTS_AGENT_CLIENT_H
#define TESTS_AGENT_CLIENT_H

// A test's own side of the agent protocol, frame by frame, for tests that
// act as a program (or a hostile one) on the agent socket.

#include "plugin/platform/AgentProtocol.h"

// A session request for domain, as the library sends it.
inline AgentMessage testSessionRequest(unsigned domain) {
  AgentMessage m;
  m.putInt32(AGENT_KEY_OP, AGENT_OP_SESSION_REQUEST);
  m.putUint32(AGENT_KEY_DOMAIN, domain);
  m.putText(AGENT_KEY_LOCALE, "C");
  return m;
}

// The next frame that is no keepalive, within ms: AGENT_IO_*.
inline int testRecvReply(int fd, AgentMessage& m, int ms = 20000) {
  int rc;
  do rc = agentRecv(fd, m, ms);
  while (rc == AGENT_IO_OK && m.has(AGENT_KEY_KEEPALIVE));
  return rc;
}

#endif
