#ifndef REMOTE_CONNECTOR_H
#define REMOTE_CONNECTOR_H

// How the host reaches the remote agent: one new link per use (an agent
// session or a board event), connected, authenticated and past its hello.
// A platform that does not answer is tried again a few times with growing
// pauses (bounded, each logged), so that a request made while the agent
// restarts still gets through.

#include <memory>
#include <string>

#include "TlsContext.h"
#include "TlsLink.h"

struct RemoteTarget {
  std::string host;
  unsigned port = 0;
  std::string serverName;  // checked against the platform's certificate
  int keepaliveMs = 0;
  int handshakeMs = 0;     // TLS handshake, each try
};

class RemoteConnector {
 public:
  RemoteConnector(TlsContext& tls, RemoteTarget target);

  // A link past its hello with first sent right behind the hello (saving
  // a round trip: the platform reads it only once the hello is accepted),
  // or null with the failure logged.
  std::unique_ptr<TlsLink> open(const AgentMessage& first);
  // "HOST:PORT", for people.
  std::string where() const;

 private:
  // One try: the link, or null with why; retry says whether another try
  // may help (the platform did not answer, rather than refused us).
  std::unique_ptr<TlsLink> tryOpen(const AgentMessage& first, std::string& why, bool& retry);

  TlsContext& tls_;
  RemoteTarget target_;
};

#endif
