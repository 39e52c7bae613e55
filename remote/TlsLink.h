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
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/platform/AgentProtocol.h"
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
  // A link kept for a later use ends itself ms from now unless a thread
  // receives on it or the limit is lifted (0), and closes its socket so
  // that the peer's end goes too.
  void setIdleLimit(int ms);
  // After a failed handshake: whether the peer just closed (as a platform
  // with no room does), rather than refused us.
  bool closedInHandshake() const { return closedInHandshake_; }

  // AGENT_IO_OK, or AGENT_IO_FAILED once the link is dead (errno not set).
  int send(const AgentMessage& msg);
  // The next frame that is not a keepalive: AGENT_IO_OK, AGENT_IO_CLOSED
  // when the peer closed cleanly, AGENT_IO_FAILED when the link failed or
  // went silent, AGENT_IO_MALFORMED for a broken frame.
  // A receiver looks at the socket for spin before it sleeps, while few
  // others of the process wait for a frame that is due (or, when due is
  // false, none does): an answer expected soon comes sooner than a
  // sleeping thread wakes.
  static constexpr std::chrono::microseconds kReceiveSpin{150};
  int recv(AgentMessage& msg, std::chrono::microseconds spin = kReceiveSpin, bool due = true);
  // For a link nobody receives on: reads what has come meanwhile, so that
  // a peer that has closed shows. False when the link is dead.
  bool check();
  // Why the link is dead ("" while it lives).
  std::string failure();
  const std::string& peer() const { return peer_; }
  // The peer certificate's subject (RFC 2253) once the handshake is done;
  // "" before, or without one. On the thread that did the handshake.
  std::string peerSubject();

  // Marks the link dead and wakes every waiter; any thread, any time.
  void abort();
  // abort(), then stops the pump, ends TLS and closes the socket. Only
  // once no other thread uses the link.
  void close();

 private:
  using Clock = std::chrono::steady_clock;
  void pump();
  // Reads what the socket holds without waiting and queues the whole
  // frames; false once the link has failed. wakeReader: frames queued here
  // wake the thread reading in recv().
  bool readSome(bool wakeReader);
  // recv()'s own read: waits until the socket has bytes, another thread
  // queued a frame or the link failed, then reads.
  void readAsReceiver(std::chrono::microseconds spin, bool due);
  // Under sslMu_, reading until the socket is empty (or, with untilFrame,
  // a frame is whole); more when it stopped with bytes left to read.
  bool readAvailable(bool untilFrame, std::string& why, int& closedRc, bool& more);
  bool frameComplete() const;  // under sslMu_: in_ starts with a whole frame
  // Under sslMu_: moves the whole frames of in_ to whole.
  bool cutFrames(std::vector<std::vector<char>>& whole);
  // Under orderMu_: unpacks them and queues all but keepalives.
  bool queueFrames(std::vector<std::vector<char>>& whole, bool wakeReader);
  bool writeFrame(const std::vector<char>& frame, Clock::time_point deadline, std::string& why);
  void fail(int rc, const std::string& why);
  void wakeReceiver();
  std::chrono::milliseconds interval();

  int fd_;
  SSL* ssl_;
  std::shared_ptr<const TlsLoaded> keep_;
  std::string peer_;
  int wakeFd_ = -1;      // readable once the link is closed: ends the pump's waits
  int receiverFd_ = -1;  // wakes the thread reading in recv()
  std::thread pump_;
  std::mutex sslMu_;                    // every SSL call, and in_
  std::mutex writeMu_;                  // one frame written at a time
  std::mutex orderMu_;                  // frames read queue in that order
  std::atomic<int> readersWaiting_{0};  // readers that wait for sslMu_
  std::atomic<int> writersWaiting_{0};  // and writers
  std::atomic<bool> partial_{false};    // in_ holds a part of a frame
  std::atomic<bool> unread_{false};     // a read stopped with bytes left
  std::mutex mu_;                       // guards what follows
  std::condition_variable arrived_;
  std::condition_variable pumpWake_;  // a failure, or new times to keep
  std::deque<AgentMessage> frames_;
  int failedRc_ = AGENT_IO_OK;
  std::string failure_;
  bool closedInHandshake_ = false;
  bool receiving_ = false;  // a thread in recv() reads the socket
  int keepaliveMs_ = 0;
  Clock::time_point lastSent_, lastHeard_;
  int idleLimitMs_ = 0;
  bool timesChanged_ = false;
  Clock::time_point idleSince_;
  std::vector<char> in_;  // bytes of frames not yet complete
};

// "host:port" of a TCP peer address, for log lines.
std::string tlsPeerText(int fd);

}  // namespace tavo

#endif
