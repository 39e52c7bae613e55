#ifndef TLS_LINK_H
#define TLS_LINK_H

// One TLS connection of the remote agent link, carrying agent frames
// (4-byte length, packed list, at most AGENT_MAX_FRAME). A thread waiting
// in recv() reads the socket itself, so a frame reaches its waiter without
// a hand-over. After the handshake a pump thread of its own sends a
// keepalive whenever the interval passes, reads what came for an idle link
// (swallowing keepalives) once an interval and the rest of a frame under
// way as it comes, and declares the link dead when nothing arrives for
// three intervals or the peer goes; every waiter then returns at once.
// send() and recv() may be called from any thread. OpenSSL writes to the
// socket with write(): the process must ignore SIGPIPE, as rapcm-agentd
// does.

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentByteBudget.h"
#include "plugin/platform/AgentProtocol.h"
#include "plugin/platform/TavoThreadAnnotations.h"
#include "remote/TlsContext.h"

namespace tavo {

class TlsLink {
 public:
  // Takes fd, a connected TCP socket, and ssl; owns and closes both.
  // peer names the other end in log lines.
  TlsLink(int fd, SSL* ssl, std::shared_ptr<const TlsLoaded> keep, std::string peer);
  ~TlsLink();  // close()
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  // Completes the TLS handshake within timeoutMs and starts the pump. False
  // with a one-line reason (not logged).
  bool handshake(bool server, int timeoutMs, int keepaliveMs, std::string& why);
  void setKeepalive(int keepaliveMs);
  // A link kept for a later use ends itself ms from now unless it is
  // claimed first, and closes its socket so that the peer's end goes too.
  // While kept, anything but a keepalive from the peer ends it.
  void setIdleLimit(int ms);
  // Takes a kept link for a use: false when it has ended (idle, or its
  // peer went), else the limit is lifted in the same step, so that a link
  // once claimed is never ended as idle.
  bool claim();
  // Nothing of the peer's waits unread, in the queue or the socket: a link
  // that may go to its next use.
  bool quiet() EXCLUDES(sslMu_, mu_);
  // After a failed handshake: whether the peer just closed (as a platform
  // with no room does), rather than refused us.
  bool closedInHandshake() const { return closedInHandshake_; }

  // AGENT_IO_OK, or AGENT_IO_FAILED once the link is dead (errno not set).
  int send(const AgentMessage& msg) EXCLUDES(writeMu_, sslMu_, mu_);
  // The next frame that is not a keepalive: AGENT_IO_OK, AGENT_IO_CLOSED
  // when the peer closed cleanly, AGENT_IO_FAILED when the link failed or
  // went silent, AGENT_IO_MALFORMED for a broken frame.
  // A receiver looks at the socket for spin before it sleeps, while few
  // others of the process wait for a frame that is due (or, when due is
  // false, none does): an answer expected soon comes sooner than a
  // sleeping thread wakes.
  // AGENT_IO_TIMEOUT once deadline passes with nothing; the link lives on.
  static constexpr std::chrono::microseconds kReceiveSpin{150};
  int recv(AgentMessage& msg, std::chrono::microseconds spin = kReceiveSpin, bool due = true,
           std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // For a link nobody receives on: reads what has come meanwhile, so that
  // a peer that has closed shows. False when the link is dead.
  bool check();
  // The SHA-256 fingerprint of the peer's certificate, "" without one.
  std::string peerIdentity() EXCLUDES(sslMu_);
  // Frames longer than 64 KiB take their bytes from both budgets while
  // they arrive; no room ends the link (AGENT_IO_FULL). Null detaches,
  // giving back what is held.
  void setBudgets(AgentByteBudget* all, AgentByteBudget* own) EXCLUDES(sslMu_);

  // Why the link is dead ("" while it lives).
  std::string failure() EXCLUDES(mu_);
  const std::string& peer() const { return peer_; }

  // Marks the link dead and wakes every waiter; any thread, any time.
  void abort();
  // abort(), then stops the pump, ends TLS and closes the socket. Only
  // once no other thread uses the link.
  void close();

 private:
  using Clock = std::chrono::steady_clock;
  void pump() EXCLUDES(writeMu_, sslMu_, orderMu_, mu_);
  // Reads what the socket holds without waiting and queues the whole
  // frames; false once the link has failed. wakeReader: frames queued here
  // wake the thread reading in recv().
  bool readSome(bool wakeReader) EXCLUDES(sslMu_, orderMu_, mu_);
  // recv()'s own read: waits until the socket has bytes, another thread
  // queued a frame or the link failed, then reads.
  void readAsReceiver(std::chrono::microseconds spin, bool due, Clock::time_point deadline) EXCLUDES(mu_);
  // Reading until the socket is empty (or, with untilFrame, a frame is
  // whole); more when it stopped with bytes left to read.
  bool readAvailable(bool untilFrame, std::string& why, int& closedRc, bool& more) REQUIRES(sslMu_);
  bool frameComplete() const REQUIRES(sslMu_);  // in_ starts with a whole frame
  // Moves the whole frames of in_ to whole. Those cut before a malformed
  // header are kept; why says what it was.
  // AGENT_IO_OK, or the failure's code.
  int cutFrames(std::vector<std::vector<char>>& whole, std::string& why) REQUIRES(sslMu_);
  // The frame under way in in_ holds its bytes in the budgets; false when
  // they have no room.
  bool charge(std::string& why) REQUIRES(sslMu_);
  // Unpacks them and queues all but keepalives.
  bool queueFrames(std::vector<std::vector<char>>& whole, bool wakeReader) REQUIRES(orderMu_) EXCLUDES(mu_);
  bool writeFrame(const std::vector<char>& frame, Clock::time_point deadline, std::string& why) REQUIRES(writeMu_)
      EXCLUDES(sslMu_, mu_);
  void fail(int rc, const std::string& why) EXCLUDES(mu_);
  // Records the failure; true when it is the first. The caller then wakes
  // every waiter (wakeAll) outside the lock.
  bool failLocked(int rc, const std::string& why) REQUIRES(mu_);
  void wakeAll() EXCLUDES(mu_);
  void wakeReceiver();
  std::chrono::milliseconds interval() EXCLUDES(mu_);

  // Lock order: writeMu_, then sslMu_, then orderMu_, then mu_; a thread
  // holds no other lock of the link while it waits on a descriptor.
  int fd_;
  std::shared_ptr<const TlsLoaded> keep_;
  std::string peer_;
  int wakeFd_ = -1;      // readable once the link has failed or is closed: ends every wait on the socket
  int receiverFd_ = -1;  // wakes the thread reading in recv()
  std::thread pump_;
  TavoMutex writeMu_;                         // one frame written at a time
  TavoMutex sslMu_ ACQUIRED_AFTER(writeMu_);  // every SSL call
  SSL* ssl_ GUARDED_BY(sslMu_);
  std::vector<char> in_ GUARDED_BY(sslMu_);  // bytes of frames not yet complete
  AgentByteBudget* allBytes_ GUARDED_BY(sslMu_) = nullptr;
  AgentByteBudget* ownBytes_ GUARDED_BY(sslMu_) = nullptr;
  size_t charged_ GUARDED_BY(sslMu_) = 0;     // taken from both for the frame under way
  TavoMutex orderMu_ ACQUIRED_AFTER(sslMu_);  // frames read queue in that order
  std::atomic<int> readersWaiting_{0};        // readers that wait for sslMu_
  std::atomic<int> writersWaiting_{0};        // and writers
  std::atomic<bool> partial_{false};          // in_ holds a part of a frame
  std::atomic<bool> unread_{false};           // a read stopped with bytes left
  std::atomic<bool> kept_{false};             // waiting for its next use: only keepalives are valid
  TavoMutex mu_ ACQUIRED_AFTER(orderMu_);     // guards what follows
  TavoCondVar arrived_;
  TavoCondVar pumpWake_;  // a failure, or new times to keep
  std::deque<AgentMessage> frames_ GUARDED_BY(mu_);
  std::deque<size_t> frameBytes_ GUARDED_BY(mu_);  // the packed size of each of frames_
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;         // and of all
  int failedRc_ GUARDED_BY(mu_) = AGENT_IO_OK;
  std::string failure_ GUARDED_BY(mu_);
  bool closedInHandshake_ = false;          // the handshake's thread only, before the pump
  bool receiving_ GUARDED_BY(mu_) = false;  // a thread in recv() reads the socket
  int keepaliveMs_ GUARDED_BY(mu_) = 0;
  Clock::time_point lastSent_ GUARDED_BY(mu_), lastHeard_ GUARDED_BY(mu_);
  int idleLimitMs_ GUARDED_BY(mu_) = 0;
  bool timesChanged_ GUARDED_BY(mu_) = false;
  Clock::time_point idleSince_ GUARDED_BY(mu_);
};

// What a peer sent (a refusal, an error text) as a log line may hold it:
// short, and no line breaks or other control characters.
std::string tlsCappedText(const std::string& text);

// "host:port" of a TCP peer address, for log lines.
std::string tlsPeerText(int fd);

}  // namespace tavo

#endif
