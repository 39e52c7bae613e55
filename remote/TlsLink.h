#ifndef TLS_LINK_H
#define TLS_LINK_H

// One TLS connection of the remote agent link, carrying agent frames
// (4-byte length, packed list, at most AGENT_MAX_FRAME). Whoever uses the
// SSL object after the handshake holds its lock, and nobody holds it while
// waiting. The link's own thread sends a keepalive whenever the interval
// passes, writes what senders handed over, cuts what it reads into frames
// (swallowing keepalives) and declares the link dead when nothing arrives
// for three intervals, nothing can be sent for as long, or the peer goes.
// A short frame goes out from the sender's thread while the link's thread
// has nothing to write, else it is handed over; a long one goes out in
// pieces between which the link's thread reads, so keepalives flow both
// ways meanwhile. In a use, the thread waiting in recv() reads the socket
// itself, so a frame wakes the thread that wants it and nobody else; the
// link's thread reads only while nobody waits (keepalives, a close,
// silence judged on what came), while the link is kept, and while it is
// watched. Nobody spins.
// OpenSSL writes to the socket with write(): the process must ignore
// SIGPIPE, as rapcm-agentd does.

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

// Frames that go out together, in one write.
using TlsFrames = std::vector<const AgentMessage*>;

class TlsLink {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes fd, a connected TCP socket, and ssl; owns and closes both.
  // peer names the other end in log lines.
  TlsLink(int fd, SSL* ssl, std::shared_ptr<const TlsLoaded> keep, std::string peer);
  ~TlsLink();  // close()
  TlsLink(const TlsLink&) = delete;
  TlsLink& operator=(const TlsLink&) = delete;

  // Completes the TLS handshake within timeoutMs and starts the link's
  // thread. False with a one-line reason (not logged).
  bool handshake(bool server, int timeoutMs, int keepaliveMs, std::string& why) EXCLUDES(mu_);
  void setKeepalive(int keepaliveMs) EXCLUDES(mu_);
  // A link kept for a later use ends itself ms from now unless it is
  // claimed first, and closes its socket so that the peer's end goes too.
  // While kept, anything but a keepalive from the peer ends it.
  void setIdleLimit(int ms) EXCLUDES(mu_);
  // Takes a kept link for a use: false when it has ended (idle, or its
  // peer went), else the limit is lifted in the same step, so that a link
  // once claimed is never ended as idle.
  bool claim() EXCLUDES(mu_);
  // Nobody will call recv() for a while (a subscription's platform end
  // only sends): the link's thread reads, so a close shows at once.
  void watch() EXCLUDES(mu_);
  // Nothing of the peer's waits unread, queued or under way: a link that
  // may go to its next use.
  bool quiet() EXCLUDES(sslMu_, mu_);
  // After a failed handshake: whether the peer just closed (as a platform
  // with no room does), rather than refused us.
  bool closedInHandshake() const { return closedInHandshake_; }

  // AGENT_IO_OK once the frame is handed to the link's thread (a frame
  // over 64 KiB: once it is written), or AGENT_IO_FAILED once the link is
  // dead (errno not set); AGENT_IO_MALFORMED when it cannot be packed in
  // one frame. A frame handed over goes out before close() ends the link.
  int send(const AgentMessage& msg) EXCLUDES(mu_);
  // Several frames in one write, so that the peer reads them at one wake.
  int send(const TlsFrames& msgs) EXCLUDES(sslMu_, mu_);
  // The next frame that is not a keepalive: AGENT_IO_OK, AGENT_IO_CLOSED
  // when the peer closed cleanly, AGENT_IO_FAILED when the link failed or
  // went silent, AGENT_IO_MALFORMED for a broken frame, AGENT_IO_FULL when
  // a frame did not fit the budgets. Frames that came before a failure are
  // delivered first. AGENT_IO_TIMEOUT once deadline passes with nothing;
  // the link lives on.
  int recv(AgentMessage& msg, Clock::time_point deadline = Clock::time_point::max()) EXCLUDES(mu_);
  // Whether a frame of the peer's is here already, queued or whole in
  // what the socket holds; never waits. The thread that receives only.
  bool frameWaiting() EXCLUDES(sslMu_, mu_);
  // False when the link is dead; reads what has come unless a reader
  // waits, so a peer's close shows as it comes.
  bool check() EXCLUDES(sslMu_, mu_);
  // The SHA-256 fingerprint of the peer's certificate, "" without one;
  // read at the handshake.
  const std::string& peerIdentity() const { return identity_; }
  // Frames longer than 64 KiB take their bytes from both budgets while
  // they arrive; no room ends the link (AGENT_IO_FULL). Null detaches,
  // giving back what is held.
  void setBudgets(AgentByteBudget* all, AgentByteBudget* own) EXCLUDES(mu_);

  // Readable once the link has failed, for a poll beside other waits.
  int failureFd() const { return failFd_; }
  // Why the link is dead ("" while it lives).
  std::string failure() EXCLUDES(mu_);
  const std::string& peer() const { return peer_; }
  // The peer certificate's subject (RFC 2253), "" without one; read at the
  // handshake.
  const std::string& peerSubject() const { return subject_; }

  // Marks the link dead and wakes every waiter; any thread, any time.
  void abort() EXCLUDES(mu_);
  // Waits until what was handed over is written, or the link fails: at
  // most the link's bound of three keepalive intervals.
  void flush() EXCLUDES(mu_);
  // flush() and abort(), then stops the link's thread, ends TLS and closes
  // the socket. Only once no other thread uses the link.
  void close() EXCLUDES(mu_);

 private:
  struct Outgoing {
    std::vector<char> bytes;
    uint64_t seq = 0;  // 0: a keepalive, nobody waits for it
  };

  // The owner's loop and its steps; only the link's thread runs them.
  void pump() EXCLUDES(mu_);
  // Reads what the socket holds, a pass at a time, and queues the whole
  // frames; false once the link has failed. more: it stopped with bytes
  // left.
  bool readSome(bool& more) REQUIRES(sslMu_) EXCLUDES(mu_);
  // in_ starts with a whole frame.
  bool holdsWholeFrame() const REQUIRES(sslMu_);
  // The owner's read pass, unless a reader waits in recv() or the queue is
  // full; false once the link has failed.
  bool pumpRead(bool& more) EXCLUDES(sslMu_, mu_);
  // recv() while the user reads: reads and waits on the socket itself.
  int readerRecv(AgentMessage& msg, Clock::time_point deadline) EXCLUDES(sslMu_, mu_);
  // Takes the oldest queued frame; false with none.
  bool takeFrame(AgentMessage& msg, bool& wasFull) REQUIRES(mu_);
  // What recv() returns, once there is a frame, the failure or the
  // deadline: true with rc.
  bool settled(AgentMessage& msg, Clock::time_point deadline, bool& wasFull, int& rc) REQUIRES(mu_);
  // Writes what it can of the frames handed over; false once the link has
  // failed. blocked: what the socket must be ready for to go on (POLLOUT
  // for room, POLLIN when TLS wants to read first), 0 when not blocked.
  // again: a long frame's piece went out, and the rest waits for a read.
  bool writeSome(short& blocked, bool& again) EXCLUDES(mu_);
  // Moves the whole frames of in_ to whole; those cut before a malformed
  // header are kept. AGENT_IO_OK, or the failure's code with why.
  int cutFrames(std::vector<std::vector<char>>& whole, std::string& why) REQUIRES(sslMu_) EXCLUDES(mu_);
  // The frame under way in in_ holds its bytes in the budgets; false when
  // they have no room.
  bool charge(std::string& why) REQUIRES(sslMu_) EXCLUDES(mu_);
  // Unpacks them and queues all but keepalives.
  bool queueFrames(std::vector<std::vector<char>>& whole) EXCLUDES(mu_);
  void fail(int rc, const std::string& why) EXCLUDES(mu_);
  // Records the failure; true when it is the first. The caller then wakes
  // every waiter (wakeAll) outside the lock.
  bool failLocked(int rc, const std::string& why) REQUIRES(mu_);
  void wakeAll() EXCLUDES(mu_);
  // Has the owner's wait watch the socket for what it needs now: what the
  // peer sends while the owner reads, and what a blocked write waits for.
  // No wake-up: epoll takes the change while the owner waits.
  void watchSocket() REQUIRES(mu_);
  void wakePump();

  int fd_;
  std::shared_ptr<const TlsLoaded> keep_;
  std::string peer_;
  std::string identity_;  // set by the handshake, then only read
  std::string subject_;   // likewise
  int wakeFd_ = -1;       // readable when the pump has work or the link has failed
  int failFd_ = -1;       // readable once the link has failed: wakes a reader
  int epollFd_ = -1;      // the owner's wait: wakeFd_, and fd_ as watchSocket() says
  std::thread pump_;
  // Held by whoever uses ssl_ or the frame going out while the owner runs
  // (the handshake's and close()'s before it starts and after it ends);
  // taken before mu_, never inside it.
  TavoMutex sslMu_;
  SSL* ssl_;
  std::vector<char> in_ GUARDED_BY(sslMu_);  // bytes of frames not yet complete
  std::vector<char> writing_;                // the frame going out
  size_t written_ = 0;                       // of writing_
  uint64_t writingSeq_ = 0;                  // its sender's number
  std::atomic<bool> kept_{false};            // waiting for its next use: only keepalives are valid
  bool closedInHandshake_ = false;           // the handshake's thread only, before the pump

  // One lock for what the owner and the other threads share.
  TavoMutex mu_;
  TavoCondVar arrived_;  // a frame queued, or the failure
  TavoCondVar sent_;     // a frame written, or the failure
  std::deque<AgentMessage> frames_ GUARDED_BY(mu_);
  std::deque<size_t> frameBytes_ GUARDED_BY(mu_);  // the packed size of each of frames_
  size_t queuedBytes_ GUARDED_BY(mu_) = 0;         // and of all
  std::deque<Outgoing> out_ GUARDED_BY(mu_);       // handed over, not yet taken by the owner
  uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
  bool pumping_ GUARDED_BY(mu_) = false;    // the owner has started: a sender may write
  bool userReads_ GUARDED_BY(mu_) = true;   // in a use: a thread in recv() reads the socket
  bool readerIn_ GUARDED_BY(mu_) = false;   // one does now: the owner leaves the socket to it
  uint32_t blockedOn_ GUARDED_BY(mu_) = 0;  // epoll events the owner's blocked write waits for
  uint32_t watched_ GUARDED_BY(mu_) = 0;    // what epoll watches fd_ for
  Clock::time_point pumpWakeAt_ GUARDED_BY(mu_) = Clock::time_point::max();  // the owner's next timed wake
  uint64_t sentSeq_ GUARDED_BY(mu_) = 0;                                     // the last frame written
  size_t unsentBytes_ GUARDED_BY(mu_) = 0;                                   // of frames handed over, not yet written
  int failedRc_ GUARDED_BY(mu_) = AGENT_IO_OK;
  std::string failure_ GUARDED_BY(mu_);
  int keepaliveMs_ GUARDED_BY(mu_) = 0;
  Clock::time_point lastSent_ GUARDED_BY(mu_), lastHeard_ GUARDED_BY(mu_);
  int idleLimitMs_ GUARDED_BY(mu_) = 0;
  Clock::time_point idleSince_ GUARDED_BY(mu_);
  AgentByteBudget* allBytes_ GUARDED_BY(mu_) = nullptr;
  AgentByteBudget* ownBytes_ GUARDED_BY(mu_) = nullptr;
  size_t charged_ GUARDED_BY(mu_) = 0;  // taken from both for the frame under way
};

// What a peer sent (a refusal, an error text) as a log line may hold it:
// short, and no line breaks or other control characters.
std::string tlsCappedText(const std::string& text);

// "host:port" of a TCP peer address, for log lines.
std::string tlsPeerText(int fd);

}  // namespace tavo

#endif
