#include "agent_choice.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "runtime_root.h"
#include <tavo/TavoPaths.h>

namespace {

bool heldBy(const std::string& holder, const char* role) {
  size_t n = strlen(role);
  return holder.compare(0, n, role) == 0 && holder.size() > n && holder[n] == ' ';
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
    if (!heldBy(ServeLock::holder(), RAPCM_ROLE_DAEMON)) return false;
    pause100ms();
  }
  return false;
}

}  // namespace

bool useAgent(ServeLock& lock, ServedPlatform& embedded, std::string& why) {
  const std::string socket = tavoAgentSocketPath();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (agentAnswers() && !heldBy(ServeLock::holder(), RAPCM_ROLE_EMBEDDED)) return true;
    int rc = lock.acquire(RAPCM_ROLE_EMBEDDED, false);
    if (rc == EWOULDBLOCK) {
      std::string holder = ServeLock::holder();
      if (heldBy(holder, RAPCM_ROLE_DAEMON)) {
        if (awaitDaemon()) return true;
        if (heldBy(ServeLock::holder(), RAPCM_ROLE_DAEMON)) {
          why = holder + " holds the runtime root " + tavoRuntimeDir() + " but nothing answers at " + socket;
          return false;
        }
        continue;
      }
      fprintf(stderr,
              "rapcm: waiting for another command (%s) that serves %s to finish; "
              "run rapcm-agentd to serve several commands at once\n",
              holder.c_str(), tavoRuntimeDir().c_str());
      rc = lock.acquire(RAPCM_ROLE_EMBEDDED, true);
    }
    if (rc != 0) {
      why = "cannot lock " + ServeLock::path() + ": " + strerror(rc);
      return false;
    }
    if (agentAnswers()) {  // an agent that does not take the lock
      lock.release();
      return true;
    }
    rc = embedded.start();
    if (rc != 0) {
      lock.release();
      why = "no agent answers at " + socket +
            " and the embedded one did not start: " + embedded.startErrorText(rc);
      return false;
    }
    return true;
  }
  why = "no agent answers at " + socket;
  return false;
}
