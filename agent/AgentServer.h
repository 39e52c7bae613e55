#ifndef AGENT_SERVER_H
#define AGENT_SERVER_H

// The configuration agent's server: listens on the agent socket, serves
// every client connection on a thread of its own (AgentConnection.h) and
// hands the requests to an AgentHandler. Session numbers are granted per
// domain, lowest free first, and held until the client's connection closes.

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "AgentHandler.h"
#include "AgentSessions.h"
#include <tavo/TavoPaths.h>
#include "TavoSocket.h"

class AgentServer {
 public:
  explicit AgentServer(AgentHandler& handler);
  ~AgentServer();  // stop()
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Listens at path (replacing whatever is there) and starts accepting
  // connections of the peers agentPeerAllowed admits; others get a refusal.
  // 0, EALREADY when running, or the errno of the failed listen or thread
  // start (logged).
  int start(const std::string& path = tavoAgentSocketPath(), unsigned mode = 0660);
  // Stops accepting, cuts every client connection and joins every thread.
  // An operation still running in the handler is waited for. The socket's
  // path is removed unless another server has taken it over.
  void stop();

  // Waits until at least acceptedAtLeast connections have been accepted
  // since start and at most n are being served; false when timeout passed
  // first. A closed connection counts no more once its session has been
  // ended and released.
  bool waitForConnections(size_t n, std::chrono::milliseconds timeout, size_t acceptedAtLeast = 0);
  // Client connections accepted since start.
  size_t accepted();

 private:
  struct Client {
    int fd;
    bool done = false;
    std::thread thread;
  };

  void acceptLoop();
  void serveClient(Client* client);
  void reapDone();

  AgentHandler& handler_;
  AgentSessions sessions_;
  std::string path_;
  TavoFileId pathId_;
  int listenFd_ = -1;
  std::thread acceptThread_;
  std::mutex mu_;  // guards stopping_, clients_ and each client's fd and done
  std::condition_variable changed_;
  bool stopping_ = false;
  size_t accepted_ = 0;
  std::list<std::unique_ptr<Client>> clients_;
};

#endif
