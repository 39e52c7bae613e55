#include "cli/agent_choice.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <tavo/TavoPaths.h>
#include "runtime/runtime_root.h"

namespace tavo {

namespace {

bool heldBy(const std::string& holder, const char* role) {
  size_t n = strlen(role);
  return holder.compare(0, n, role) == 0 && holder.size() > n && holder[n] == ' ';
}

// The daemon, and a monitor that serves the root itself, serve every
// command while they run.
bool servesOthers(const std::string& holder) {
  return heldBy(holder, RAPCM_ROLE_DAEMON) || heldBy(holder, RAPCM_ROLE_MONITOR);
}

void pause100ms() {
  timespec ts = {0, 100 * 1000 * 1000};
  nanosleep(&ts, nullptr);
}

// A daemon holds the lock from before it listens until after it stopped
// listening; give one that is starting up a few seconds to answer.
bool awaitDaemon() {
  for (int i = 0; i < 50; ++i) {
    if (agentAnswers()) return true;
    if (!servesOthers(ServeLock::holder())) return false;
    pause100ms();
  }
  return false;
}

}  // namespace

Status useAgent(ServeLock& lock, ServedPlatform& embedded, const char* role) {
  const std::string socket = tavoAgentSocketPath();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (agentAnswers() && !heldBy(ServeLock::holder(), RAPCM_ROLE_EMBEDDED)) return Status::OK();
    Status locked = lock.acquire(role, false);
    if (locked.code() == EWOULDBLOCK) {
      std::string holder = ServeLock::holder();
      if (servesOthers(holder)) {
        if (awaitDaemon()) return Status::OK();
        if (servesOthers(ServeLock::holder())) {
          return Status::error(ECONNREFUSED, holder + " holds the runtime root " + tavoRuntimeDir() +
                                                 " but nothing answers at " + socket);
        }
        continue;
      }
      fprintf(stderr,
              "rapcm: waiting for another command (%s) that serves %s to finish; "
              "run rapcm-agentd to serve several commands at once\n",
              holder.c_str(), tavoRuntimeDir().c_str());
      locked = lock.acquire(role, true);
    }
    if (!locked.ok()) return locked;
    if (agentAnswers()) {  // an agent that does not take the lock
      lock.release();
      return Status::OK();
    }
    Status started = embedded.start();
    if (!started.ok()) {
      lock.release();
      return started.prefixed("no agent answers at " + socket + " and the embedded one did not start: ");
    }
    return Status::OK();
  }
  return Status::error(ECONNREFUSED, "no agent answers at " + socket);
}

pid_t agentServerPid() {
  std::string holder = ServeLock::holder();
  if (!servesOthers(holder)) return 0;
  pid_t pid = pid_t(atol(holder.c_str() + holder.find(' ') + 1));
  return pid == getpid() ? 0 : pid;
}

std::string agentInUse() {
  tavoSetRuntimeDir(defaultRuntimeRoot(""));
  std::string holder = ServeLock::holder();
  if (heldBy(holder, RAPCM_ROLE_DAEMON)) return holder;
  if (heldBy(holder, RAPCM_ROLE_EMBEDDED)) return holder + " (its own simulated platform)";
  return "none serves " + tavoRuntimeDir() + "; rapcm runs its own simulated platform";
}

}  // namespace tavo
