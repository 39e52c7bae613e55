#ifndef SERVED_PLATFORM_H
#define SERVED_PLATFORM_H

// The simulated platform (agent socket and HKB door) served by this
// process under the current runtime root: rapcm's embedded default and
// rapcm-agentd's whole job.

#include <memory>
#include <string>

#include "base/Status.h"

namespace tavo {

class AgentServer;

class ServedPlatform {
 public:
  ServedPlatform();
  ~ServedPlatform();  // stops
  ServedPlatform(const ServedPlatform&) = delete;
  ServedPlatform& operator=(const ServedPlatform&) = delete;

  // OK once both services listen; the message of a failure is for a person
  // (a corrupt state file with its line and what to do). The platform state
  // lives in stateDir, or in the runtime root when it is empty.
  Status start(const std::string& stateDir = "");
  // Stops both services, removes their sockets and joins their threads.
  void stop();
  bool running() const;
  // The agent's server while running, else null: what the remote agent's
  // listener serves.
  AgentServer* agentServer();
  // The platform's metrics in Prometheus' text format; empty when stopped.
  std::string metricsText();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo

#endif
