#ifndef AGENT_LISTENER_H
#define AGENT_LISTENER_H

// What the agent server and the HKB service share: a listening socket whose
// every admitted connection is served on a thread of its own. A connection
// is admitted when agentPeerAllowed admits its peer and the caps of
// AgentLimits leave room; any other is answered by the owner's refusal and
// closed at once, without a thread. Accepting goes on through descriptor
// or memory exhaustion: it backs off and, out of descriptors, sheds the
// waiting connections (refused) so that their clients fail fast.

#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/LogThrottle.h"
#include "base/Status.h"
#include "plugin/platform/TavoSocket.h"
#include "plugin/platform/TavoThreadAnnotations.h"

namespace tavo {

// How much hostile or broken clients may hold.
struct AgentLimits {
  // Connections served at once, far above the platform's 180 sessions,
  // which need one connection each. Root and the server's own user always
  // get in (up to `connections` of their own); a member, any other user,
  // holds at most perUid and at most half of what the other members leave
  // free of `connections`, so no set of members shuts out the next one.
  size_t connections = 1024;
  size_t perUid = 256;
  // Agent: event subscriptions (rapcm monitor) per uid other than root's.
  size_t monitorsPerUid = 16;
  // Agent: how long a connection may take to send its next frame while no
  // operation of its own runs; then it is dropped with its session.
  std::chrono::milliseconds idle{30000};
  // Agent: how long a granted session may wait for its request; a real
  // caller's follows at once, so an unused session is soon reclaimed.
  std::chrono::milliseconds firstRequest{5000};
  // Agent: request bytes being received on all connections together.
  size_t bufferedBytes = size_t(256) << 20;
};

// Why a connection was refused, for the watchers' counts. total_cap: root's
// and the server's user's connections; uid_cap: one user's most; share: a
// user's share while others hold connections.
enum AgentRefusal {
  kRefusedPeer,
  kRefusedTotalCap,
  kRefusedUidCap,
  kRefusedShare,
  kRefusedNoThread,
  kRefusedNoDescriptors,
  kRefusals
};
const char* agentRefusalName(AgentRefusal reason);  // "peer", "total_cap", ...

// A listener's connections as its watchers see them.
struct AgentListenerCounts {
  size_t open = 0;      // being served now
  size_t accepted = 0;  // admitted since start
  uint64_t refused[kRefusals] = {};
};

class AgentListener {
 public:
  // serve runs on the connection's own thread and returns when it is done
  // with fd (the listener closes it). refuse answers a connection that will
  // not be served, on the accepting thread: it must not block. denied: the
  // peer may not use the service at all (else the server is full for it).
  using Serve = std::function<void(int fd)>;
  using Refuse = std::function<void(int fd, bool denied, const std::string& why)>;

  // name starts the log lines ("AgentServer", "HKB service").
  AgentListener(std::string name, Serve serve, Refuse refuse);
  ~AgentListener();  // stop()
  AgentListener(const AgentListener&) = delete;
  AgentListener& operator=(const AgentListener&) = delete;

  // Listens at path (an old socket there is replaced, anything else is
  // refused with EEXIST) and starts accepting. EALREADY when running, or
  // the errno of the failed listen or thread start (logged).
  Status start(const std::string& path, unsigned mode, const AgentLimits& limits) EXCLUDES(mu_);
  // Stops accepting, cuts every connection (shutdown) and joins every
  // thread; the socket's path is removed unless another server has taken it
  // over. Does nothing when not running.
  void stop() EXCLUDES(mu_);

  // Waits until at least acceptedAtLeast connections have been admitted
  // since start and at most n are being served; false when timeout passed
  // first.
  bool waitForConnections(size_t n, std::chrono::milliseconds timeout, size_t acceptedAtLeast = 0) EXCLUDES(mu_);
  size_t accepted() EXCLUDES(mu_);
  AgentListenerCounts counts() EXCLUDES(mu_);

 private:
  // fd and done are guarded by the listener's mu_, which the analysis
  // cannot name from here.
  struct Client {
    int fd;
    uid_t uid;
    bool member;  // counted in membersOpen_, else in ownersOpen_
    bool done = false;
    std::thread thread;
  };

  void acceptLoop() EXCLUDES(mu_);
  // false when accepting must end for good.
  bool acceptFailed(int err) EXCLUDES(mu_);
  // false once stopping: accepting ends.
  bool admit(int fd) EXCLUDES(mu_);
  // Logs why (rate-limited), answers with refuse_ and closes fd.
  void refuse(int fd, AgentRefusal reason, bool denied, const std::string& why) EXCLUDES(mu_);
  // Why a connection of uid holding mine cannot be admitted now, or "".
  std::string overCap(uid_t uid, bool member, size_t mine) const REQUIRES(mu_);
  // What a flood repeats: at most one line per second, counting the rest.
  // Accepting thread only.
  void logLimited(int msgClass, int id, const std::string& text);
  void serveClient(Client* client) EXCLUDES(mu_);
  void reapDone() EXCLUDES(mu_);

  const std::string name_;
  Serve serve_;
  Refuse refuse_;
  AgentLimits limits_;
  std::string path_;
  TavoFileId pathId_;
  int listenFd_ = -1;
  int wakeFd_ = -1;   // readable once stop() wants the accept thread to end
  int spareFd_ = -1;  // given up to accept, and shed, a connection when out of descriptors
  std::thread acceptThread_;
  // At most one line a second for what a flood repeats; accepting thread only.
  LogThrottle logLimit_{1, std::chrono::seconds(1)};
  // Also each client's fd and done. Held while the connections are shut
  // down and a client's thread is started; serve_ and refuse_, and the
  // wake-up of the accept thread, run without it.
  TavoMutex mu_;
  TavoCondVar changed_;
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t accepted_ GUARDED_BY(mu_) = 0;
  size_t membersOpen_ GUARDED_BY(mu_) = 0;
  size_t ownersOpen_ GUARDED_BY(mu_) = 0;
  size_t openNow() const REQUIRES(mu_) { return membersOpen_ + ownersOpen_; }
  std::map<uid_t, size_t> perUid_ GUARDED_BY(mu_);
  std::list<std::unique_ptr<Client>> clients_ GUARDED_BY(mu_);
  uint64_t refused_[kRefusals] GUARDED_BY(mu_) = {};
};

}  // namespace tavo

#endif
