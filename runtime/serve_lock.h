#ifndef SERVE_LOCK_H
#define SERVE_LOCK_H

// <root>/agent.lock is held, exclusively and for as long as it serves, by
// whoever serves a runtime root: rapcm-agentd, or a rapcm command that runs
// its own embedded agent. Two servers on one root would hand out the same
// session numbers and so the same rendezvous paths; and a command must not
// lean on another command's embedded agent, which goes away when that
// command ends. The file names its holder ("rapcm-agentd 123").

#include <string>

#include "base/Status.h"

namespace tavo {

class ServeLock {
 public:
  ServeLock() = default;
  ~ServeLock();
  ServeLock(const ServeLock&) = delete;
  ServeLock& operator=(const ServeLock&) = delete;

  // EWOULDBLOCK when another process holds it and wait is false, else the
  // errno of the failure ("cannot lock <path>: <reason>"). role names this
  // process in the file; serves, when given, follows its pid (what it
  // serves, for people).
  Status acquire(const std::string& role, bool wait, const std::string& serves = "");
  void release();
  // Rewrites what the holder serves while it holds the lock (a relay's link
  // state, say); false when not held or the write failed.
  bool update(const std::string& role, const std::string& serves);
  bool held() const { return fd_ >= 0; }

  // The holder's text ("rapcm 123", "rapcm-agentd 77 (relay to HOST)"), or ""
  // when nobody holds the lock.
  static std::string holder();
  // <root>/agent.lock of the current runtime root.
  static std::string path();

 private:
  int fd_ = -1;
};

// Roles written into the lock file.
#define RAPCM_ROLE_DAEMON "rapcm-agentd"
#define RAPCM_ROLE_EMBEDDED "rapcm"
#define RAPCM_ROLE_MONITOR "rapcm-monitor"  // serves others while it runs, as the daemon does

}  // namespace tavo

#endif
