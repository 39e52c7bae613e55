#include "remote/TlsLink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <tavo/TavoLog.h>

#include "base/Threads.h"
#include "remote/RemoteNet.h"
#include "remote/RemoteProtocol.h"

namespace tavo {

namespace {

using Clock = std::chrono::steady_clock;

enum { kTimedOut = 0, kReady = 1, kWoken = -1 };

// Waits until fd is ready for events (or has failed), wakeFd is readable or
// timeoutMs passes; a signal does not restart the time.
int waitFd(int fd, short events, int wakeFd, int timeoutMs) {
  pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int rc = poll(p, 2, remoteMsUntil(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[1].revents) return kWoken;
    return rc == 0 ? kTimedOut : kReady;
  }
}

// The most a keepalive's frame takes; anything longer on an idle link is
// not one.
constexpr uint32_t kKeepaliveFrameMax = 64;
// Frames a link holds that nobody has taken yet: the protocol has at most a
// few in flight, so the owner stops reading there (and the peer's sends
// wait in TCP) until its reader catches up.
constexpr size_t kMaxQueuedFrames = 8;

// What one SSL_write may take: four TLS records. A long frame goes out a
// piece at a time, and what the peer sends meanwhile is read in between.
constexpr size_t kWritePiece = 64u << 10;
// What one read pass takes before the owner turns to writing.
constexpr size_t kReadPass = 64u << 10;
// Bytes of short frames handed over and not yet written, at most.
constexpr size_t kHandedOverMax = 1u << 20;

// A close during the handshake, as a platform with no room makes it:
// OpenSSL 1.1 reports it as a system call error with nothing queued,
// OpenSSL 3 as an unexpected end of file.
bool closedByPeer(int sslError) {
  if (sslError == SSL_ERROR_SYSCALL) return ERR_peek_error() == 0 || errno == ECONNRESET || errno == EPIPE;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  if (sslError == SSL_ERROR_SSL) return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
#endif
  return false;
}

std::string msText(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

std::string tlsCappedText(const std::string& text) {
  constexpr size_t kMax = 200;
  std::string out;
  for (char c : text.substr(0, kMax)) out += (unsigned char)c < 0x20 || c == 0x7f ? '?' : c;
  if (text.size() > kMax) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string tlsPeerText(int fd) {
  sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "(unknown peer)";
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

TlsLink::TlsLink(int fd, SSL* ssl, std::shared_ptr<const TlsLoaded> keep, std::string peer)
    : fd_(fd), keep_(std::move(keep)), peer_(std::move(peer)), ssl_(ssl) {
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl_, fd_);
  // A record's header and body in one read.
  SSL_set_read_ahead(ssl_, 1);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  failFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake = {};
  wake.events = EPOLLIN;
  wake.data.fd = wakeFd_;
  if (epollFd_ >= 0 && wakeFd_ >= 0 && epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
    ::close(epollFd_);
    epollFd_ = -1;
  }
}

TlsLink::~TlsLink() { close(); }

bool TlsLink::handshake(bool server, int timeoutMs, int keepaliveMs, std::string& why) {
  if (wakeFd_ < 0 || failFd_ < 0 || epollFd_ < 0) {
    why = std::string("eventfd or epoll: ") + strerror(errno);
    return false;
  }
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ERR_clear_error();
    int rc = server ? SSL_accept(ssl_) : SSL_connect(ssl_);
    if (rc == 1) break;
    int e = SSL_get_error(ssl_, rc);
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      long verified = SSL_get_verify_result(ssl_);
      if (verified != X509_V_OK)
        why = std::string("certificate refused: ") + X509_verify_cert_error_string(verified);
      else if ((closedInHandshake_ = closedByPeer(e)))
        why = "the peer closed the connection during the TLS handshake";
      else
        why = "TLS handshake failed: " + tlsErrorText("no reason given");
      return false;
    }
    int w = waitFd(fd_, events, wakeFd_, remoteMsUntil(deadline));
    if (w == kTimedOut) {
      why = "no TLS handshake within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    if (w == kWoken) {
      why = "closed during the TLS handshake";
      return false;
    }
  }
  if (X509* cert = SSL_get_peer_certificate(ssl_)) {
    identity_ = tlsFingerprint(cert);
    X509_free(cert);
  }
  subject_ = tlsPeerSubject(ssl_);
  {
    TavoMutexLock lock(mu_);
    keepaliveMs_ = keepaliveMs;
    lastSent_ = lastHeard_ = Clock::now();
  }
  if (!startThread(pump_, [this] { pump(); }).ok()) {
    why = "cannot start the link's thread";
    return false;
  }
  TavoMutexLock lock(mu_);
  pumping_ = true;
  return true;
}

void TlsLink::setKeepalive(int keepaliveMs) {
  {
    TavoMutexLock lock(mu_);
    keepaliveMs_ = keepaliveMs;
  }
  wakePump();
}

void TlsLink::setIdleLimit(int ms) {
  bool wake;
  {
    TavoMutexLock lock(mu_);
    idleLimitMs_ = ms;
    idleSince_ = Clock::now();
    kept_.store(ms > 0, std::memory_order_release);
    userReads_ = ms <= 0;
    watchSocket();
    // Woken only when it would sleep past the new limit: the socket it
    // now watches wakes it for anything the peer sends.
    wake = ms > 0 && idleSince_ + std::chrono::milliseconds(ms) < pumpWakeAt_;
  }
  if (wake) wakePump();
}

bool TlsLink::claim() {
  TavoMutexLock lock(mu_);
  if (failedRc_ != AGENT_IO_OK) return false;
  idleLimitMs_ = 0;
  kept_.store(false, std::memory_order_release);
  // The owner stops watching the socket without being woken: what comes
  // is the claimer's to read.
  userReads_ = true;
  watchSocket();
  return true;
}

void TlsLink::watch() {
  TavoMutexLock lock(mu_);
  userReads_ = false;
  watchSocket();
}

void TlsLink::watchSocket() {
  if (epollFd_ < 0) return;
  // In a use the socket is the reader's: what comes while nobody waits is
  // read at the owner's next pass, within an interval.
  const bool full = frames_.size() >= kMaxQueuedFrames || queuedBytes_ >= AGENT_MAX_FRAME;
  const uint32_t events = (!userReads_ && !full ? uint32_t(EPOLLIN) : 0u) | blockedOn_;
  if (events == watched_) return;
  epoll_event e = {};
  e.events = events;
  e.data.fd = fd_;
  // Left out altogether rather than watched for nothing: epoll reports a
  // hang-up whatever it is asked, and the reader handles that.
  int op = events == 0 ? EPOLL_CTL_DEL : watched_ == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (epoll_ctl(epollFd_, op, fd_, &e) == 0) watched_ = events;
}

bool TlsLink::quiet() {
  // What came and nobody read is still in the socket.
  bool more = false;
  TavoMutexLock ssl(sslMu_);
  if (!readSome(more)) return false;
  TavoMutexLock lock(mu_);
  return !more && failedRc_ == AGENT_IO_OK && frames_.empty() && in_.empty();
}

int TlsLink::send(const AgentMessage& msg) { return send(TlsFrames{&msg}); }

int TlsLink::send(const TlsFrames& msgs) {
  Outgoing out;
  std::vector<char> frame;
  for (const AgentMessage* msg : msgs) {
    if (!agentPackFrame(*msg, frame)) return AGENT_IO_MALFORMED;
    if (out.bytes.empty())
      out.bytes.swap(frame);
    else
      out.bytes.insert(out.bytes.end(), frame.begin(), frame.end());
  }
  const size_t size = out.bytes.size();
  if (size <= kWritePiece) {
    // With the owner's writer idle, a short frame goes out from this thread
    // (the SSL object's lock makes it the owner meanwhile): the owner's
    // wake-up and its pass are saved. What cannot go out at once stays with
    // the owner, the same bytes for OpenSSL's retry.
    TavoMutexLock ssl(sslMu_);
    bool direct;
    uint64_t seq = 0;
    {
      TavoMutexLock lock(mu_);
      if (failedRc_ != AGENT_IO_OK) return AGENT_IO_FAILED;
      direct = pumping_ && out_.empty() && writing_.empty();
      // Numbered now, before any frame handed over meanwhile.
      if (direct) seq = ++nextSeq_;
    }
    if (direct) {
      ERR_clear_error();
      int rc = SSL_write(ssl_, out.bytes.data(), int(size));
      if (rc <= 0) {
        int e = SSL_get_error(ssl_, rc);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) {
          fail(AGENT_IO_FAILED, "send failed: " + tlsErrorText(errno ? strerror(errno) : "connection closed"));
          return AGENT_IO_FAILED;
        }
        rc = 0;
      }
      TavoMutexLock lock(mu_);
      lastSent_ = Clock::now();
      if (size_t(rc) == size) return AGENT_IO_OK;
      writingSeq_ = seq;
      unsentBytes_ += size;
      written_ = size_t(rc);
      writing_ = std::move(out.bytes);
    }
    if (direct) {
      wakePump();
      return AGENT_IO_OK;
    }
  }
  uint64_t seq;
  {
    TavoMutexLock lock(mu_);
    // Senders wait for room: what is handed over and not yet written stays
    // bounded whatever the peer reads.
    while (failedRc_ == AGENT_IO_OK && unsentBytes_ > 0 && unsentBytes_ + size > kHandedOverMax) sent_.wait(mu_);
    if (failedRc_ != AGENT_IO_OK) return AGENT_IO_FAILED;
    seq = out.seq = ++nextSeq_;
    unsentBytes_ += size;
    out_.push_back(std::move(out));
  }
  wakePump();
  // A short frame is as good as sent once handed over (the link fails, and
  // says so, if it cannot go out); a long one's sender waits for it, and
  // for the link's bound on a send that cannot go on.
  if (size <= kWritePiece) return AGENT_IO_OK;
  TavoMutexLock lock(mu_);
  while (sentSeq_ < seq && failedRc_ == AGENT_IO_OK) sent_.wait(mu_);
  return sentSeq_ >= seq ? AGENT_IO_OK : AGENT_IO_FAILED;
}

bool TlsLink::takeFrame(AgentMessage& msg, bool& wasFull) {
  if (frames_.empty()) return false;
  wasFull = frames_.size() >= kMaxQueuedFrames || queuedBytes_ >= AGENT_MAX_FRAME;
  msg = std::move(frames_.front());
  frames_.pop_front();
  queuedBytes_ -= frameBytes_.front();
  frameBytes_.pop_front();
  return true;
}

bool TlsLink::settled(AgentMessage& msg, Clock::time_point deadline, bool& wasFull, int& rc) {
  // Frames that arrived before the link went are still delivered: a reply
  // and then the close.
  if (takeFrame(msg, wasFull))
    rc = AGENT_IO_OK;
  else if (failedRc_ != AGENT_IO_OK)
    rc = failedRc_;
  else if (deadline != Clock::time_point::max() && Clock::now() >= deadline)
    rc = AGENT_IO_TIMEOUT;
  else
    return false;
  return true;
}

int TlsLink::recv(AgentMessage& msg, Clock::time_point deadline) {
  const bool bounded = deadline != Clock::time_point::max();
  bool wasFull = false;
  int rc;
  {
    TavoMutexLock lock(mu_);
    for (;;) {
      if (settled(msg, deadline, wasFull, rc)) break;
      if (userReads_ && pumping_) {
        lock.unlock();
        return readerRecv(msg, deadline);
      }
      if (bounded)
        arrived_.waitUntil(mu_, deadline);
      else
        arrived_.wait(mu_);
    }
  }
  // The owner stopped reading at a full queue; there is room again.
  if (wasFull) wakePump();
  return rc;
}

int TlsLink::readerRecv(AgentMessage& msg, Clock::time_point deadline) {
  const bool bounded = deadline != Clock::time_point::max();
  {
    TavoMutexLock lock(mu_);
    readerIn_ = true;
  }
  int rc;
  // What the owner read before it saw this reader is queued by now (it
  // reads under the SSL object's lock), and the socket is polled before
  // it is read, unless OpenSSL holds bytes already: whole records, left
  // by a read that stopped at a whole frame or at its pass's end.
  bool readFirst;
  {
    TavoMutexLock ssl(sslMu_);
    readFirst = SSL_has_pending(ssl_) == 1;
  }
  for (;;) {
    bool more = false;
    if (readFirst) {
      TavoMutexLock ssl(sslMu_);
      readSome(more);  // a failure is recorded, and found below
    }
    readFirst = true;
    {
      TavoMutexLock lock(mu_);
      bool wasFull;
      if (settled(msg, deadline, wasFull, rc)) break;
    }
    // OpenSSL may hold what it read and has not handed out yet.
    // Otherwise it holds a part of a record at most: the socket has the
    // rest.
    if (more) continue;
    pollfd p[2] = {{fd_, POLLIN, 0}, {failFd_, POLLIN, 0}};
    if (poll(p, 2, bounded ? remoteMsUntil(deadline) : -1) < 0 && errno != EINTR) {
      fail(AGENT_IO_FAILED, std::string("poll: ") + strerror(errno));
    }
  }
  TavoMutexLock lock(mu_);
  readerIn_ = false;
  return rc;
}

bool TlsLink::frameWaiting() {
  {
    TavoMutexLock lock(mu_);
    if (!frames_.empty()) return true;
    if (failedRc_ != AGENT_IO_OK) return false;
  }
  bool more;
  {
    TavoMutexLock ssl(sslMu_);
    readSome(more);
  }
  TavoMutexLock lock(mu_);
  return !frames_.empty();
}

bool TlsLink::check() {
  // Whoever else reads may not be reading now.
  bool more;
  if (!pumpRead(more)) return false;
  return failure().empty();
}

void TlsLink::setBudgets(AgentByteBudget* all, AgentByteBudget* own) {
  TavoMutexLock lock(mu_);
  if (charged_) {
    if (allBytes_) allBytes_->give(charged_);
    if (ownBytes_) ownBytes_->give(charged_);
    charged_ = 0;
  }
  allBytes_ = all;
  ownBytes_ = own;
}

std::string TlsLink::failure() {
  TavoMutexLock lock(mu_);
  return failure_;
}

void TlsLink::fail(int rc, const std::string& why) {
  bool first;
  {
    TavoMutexLock lock(mu_);
    first = failLocked(rc, why);
  }
  if (!first) return;
  // Nobody waits on a kept link to say why it ended; a peer that broke
  // the protocol on it is worth a line.
  if (rc == AGENT_IO_MALFORMED && kept_.load(std::memory_order_acquire))
    TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent %s: kept link ended: %s", peer_, why);
  wakeAll();
}

bool TlsLink::failLocked(int rc, const std::string& why) {
  if (failedRc_ != AGENT_IO_OK) return false;
  failedRc_ = rc;
  failure_ = why;
  return true;
}

void TlsLink::wakeAll() {
  arrived_.notifyAll();
  sent_.notifyAll();
  wakePump();
  if (failFd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = write(failFd_, &one, sizeof one);
    (void)n;  // never read: it stays readable
  }
}

void TlsLink::wakePump() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(wakeFd_, &one, sizeof one);
  (void)n;  // already readable when it fails: the eventfd is full
}

bool TlsLink::readSome(bool& more) {
  std::string why, bad;
  int closedRc = AGENT_IO_FAILED;
  bool readFailed = false, got = false;
  more = false;
  char buf[16384];
  for (size_t pass = 0;;) {
    if (pass >= kReadPass) {
      more = true;
      break;
    }
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, sizeof buf), e = SSL_ERROR_NONE;
    if (n <= 0) e = SSL_get_error(ssl_, n);
    if (n > 0) {
      in_.insert(in_.end(), buf, buf + n);
      pass += size_t(n);
      got = true;
      // A whole frame, and nothing left in OpenSSL: the socket keeps the
      // rest for the next poll, which sees it; a read that would only say
      // "nothing yet" is saved.
      if (!SSL_has_pending(ssl_) && holdsWholeFrame()) break;
      continue;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    readFailed = true;
    closedRc = e == SSL_ERROR_ZERO_RETURN && in_.empty() ? AGENT_IO_CLOSED : AGENT_IO_FAILED;
    if (e == SSL_ERROR_ZERO_RETURN)
      why = "the peer closed the link";
    else
      why = tlsErrorText(errno ? strerror(errno) : "the peer closed the connection");
    break;
  }
  if (got) {
    TavoMutexLock lock(mu_);
    lastHeard_ = Clock::now();
  }
  std::vector<std::vector<char>> whole;
  int cut = cutFrames(whole, bad);
  // Frames cut before a broken header are delivered, then the failure.
  bool queued = whole.empty() || queueFrames(whole);
  if (cut != AGENT_IO_OK) {
    fail(cut, bad);
    return false;
  }
  if (!queued) return false;
  if (readFailed) {
    fail(closedRc, why);
    return false;
  }
  return true;
}

bool TlsLink::holdsWholeFrame() const {
  if (in_.size() < sizeof(uint32_t)) return false;
  uint32_t len;
  memcpy(&len, in_.data(), sizeof len);
  return in_.size() - sizeof len >= ntohl(len);
}

bool TlsLink::pumpRead(bool& more) {
  more = false;
  TavoMutexLock ssl(sslMu_);
  {
    TavoMutexLock lock(mu_);
    if (failedRc_ != AGENT_IO_OK) return false;
    if (frames_.size() >= kMaxQueuedFrames || queuedBytes_ >= AGENT_MAX_FRAME) return true;
    if (userReads_ && readerIn_) return true;
  }
  return readSome(more);
}

bool TlsLink::charge(std::string& why) {
  // As the agent socket counts: a frame's first 64 KiB are free.
  constexpr size_t kFree = 64u << 10;
  size_t want = 0;
  if (in_.size() >= sizeof(uint32_t)) {
    uint32_t len;
    memcpy(&len, in_.data(), sizeof len);
    want = ntohl(len) > kFree ? ntohl(len) : 0;
  }
  TavoMutexLock lock(mu_);
  if (want == charged_ || (allBytes_ == nullptr && ownBytes_ == nullptr)) return true;
  if (allBytes_) allBytes_->give(charged_);
  if (ownBytes_) ownBytes_->give(charged_);
  charged_ = 0;
  if (want == 0) return true;
  if (allBytes_ && !allBytes_->take(want)) {
    why = "no room for a frame of " + std::to_string(want) + " bytes: the bytes all hosts may send at once are taken";
    return false;
  }
  if (ownBytes_ && !ownBytes_->take(want)) {
    if (allBytes_) allBytes_->give(want);
    why = "no room for a frame of " + std::to_string(want) + " bytes: this host's share of the bytes is taken";
    return false;
  }
  charged_ = want;
  return true;
}

int TlsLink::cutFrames(std::vector<std::vector<char>>& whole, std::string& why) {
  const bool kept = kept_.load(std::memory_order_acquire);
  size_t off = 0;
  while (in_.size() - off >= sizeof(uint32_t)) {
    uint32_t len;
    memcpy(&len, in_.data() + off, sizeof len);
    len = ntohl(len);
    if (len == 0 || len > AGENT_MAX_FRAME || (kept && len > kKeepaliveFrameMax)) {
      if (len == 0)
        why = "an empty frame";
      else if (len > AGENT_MAX_FRAME)
        why = "a frame of " + std::to_string(len) + " bytes, over the limit of " + std::to_string(AGENT_MAX_FRAME);
      else
        why = "a frame of " + std::to_string(len) + " bytes on a link kept for its next use";
      in_.erase(in_.begin(), in_.begin() + long(off));
      return AGENT_IO_MALFORMED;
    }
    size_t end = off + sizeof len + len;
    if (in_.size() < end) {
      // Room for the whole frame at once: growing as it comes would copy
      // a long one over and over. Only address space until bytes arrive.
      if (off == 0) in_.reserve(end);
      break;
    }
    if (off == 0 && end == in_.size()) {
      whole.push_back(std::move(in_));
      in_ = std::vector<char>();
      break;
    }
    whole.emplace_back(in_.begin() + long(off), in_.begin() + long(end));
    off = end;
  }
  if (off > 0) in_.erase(in_.begin(), in_.begin() + long(off));
  return charge(why) ? AGENT_IO_OK : AGENT_IO_FULL;
}

bool TlsLink::queueFrames(std::vector<std::vector<char>>& whole) {
  bool took = false;
  for (std::vector<char>& bytes : whole) {
    AgentMessage m;
    if (!m.unpack(bytes.data() + sizeof(uint32_t), bytes.size() - sizeof(uint32_t))) {
      if (took) arrived_.notifyAll();
      fail(AGENT_IO_MALFORMED, "a frame that is not a packed list");
      return false;
    }
    const size_t size = bytes.size();
    std::vector<char>().swap(bytes);
    int32_t kind = 0;
    if (m.getInt32(REMOTE_KEY_LINK, kind) && kind == REMOTE_KEEPALIVE) continue;
    if (kept_.load(std::memory_order_acquire)) {
      // What nobody asked for is not kept: a kept link takes keepalives
      // only.
      if (took) arrived_.notifyAll();
      fail(AGENT_IO_MALFORMED, "a frame other than a keepalive on a link kept for its next use");
      return false;
    }
    TavoMutexLock lock(mu_);
    queuedBytes_ += size;
    frameBytes_.push_back(size);
    frames_.push_back(std::move(m));
    took = true;
  }
  if (took) arrived_.notifyAll();
  return true;
}

bool TlsLink::writeSome(short& blocked, bool& again) {
  blocked = 0;
  again = false;
  for (;;) {
    if (writing_.empty()) {
      TavoMutexLock lock(mu_);
      if (out_.empty()) return true;
      writing_ = std::move(out_.front().bytes);
      writingSeq_ = out_.front().seq;
      out_.pop_front();
      written_ = 0;
    }
    ERR_clear_error();
    int rc = SSL_write(ssl_, writing_.data() + written_, int(std::min(writing_.size() - written_, kWritePiece)));
    if (rc <= 0) {
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        blocked = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return true;
      }
      fail(AGENT_IO_FAILED, "send failed: " + tlsErrorText(errno ? strerror(errno) : "connection closed"));
      return false;
    }
    written_ += size_t(rc);
    bool done = written_ == writing_.size();
    {
      // What goes out of a long frame says as much as a keepalive would.
      TavoMutexLock lock(mu_);
      lastSent_ = Clock::now();
      if (done && writingSeq_) {
        sentSeq_ = writingSeq_;
        unsentBytes_ -= writing_.size();
      }
    }
    if (!done) {
      // The rest after a look at what the peer sent meanwhile.
      again = true;
      return true;
    }
    if (writingSeq_) sent_.notifyAll();
    std::vector<char>().swap(writing_);
  }
}

void TlsLink::pump() {
  AgentMessage keepalive;
  keepalive.putInt32(REMOTE_KEY_LINK, REMOTE_KEEPALIVE);
  std::vector<char> keepaliveFrame;
  agentPackFrame(keepalive, keepaliveFrame);

  for (;;) {
    // First, so that silence is judged on what has come.
    bool more = false;
    if (!pumpRead(more)) return;
    Clock::time_point now = Clock::now(), next = Clock::time_point::max();
    std::chrono::milliseconds iv, bound;
    bool idleOver = false, silent = false, full, outWaiting;
    Clock::time_point lastSent;
    {
      TavoMutexLock lock(mu_);
      if (failedRc_ != AGENT_IO_OK) return;
      iv = std::chrono::milliseconds(keepaliveMs_);
      bound = 3 * iv;
      if (idleLimitMs_) {
        Clock::time_point idleEnd = idleSince_ + std::chrono::milliseconds(idleLimitMs_);
        // Decided and recorded in one step with claim(): a link is either
        // claimed or ended, never claimed and then ended.
        if (now >= idleEnd) idleOver = failLocked(AGENT_IO_FAILED, "idle for " + std::to_string(idleLimitMs_) + " ms");
        next = std::min(next, idleEnd);
      }
      full = frames_.size() >= kMaxQueuedFrames || queuedBytes_ >= AGENT_MAX_FRAME;
      // A reader that takes nothing holds the peer back, not the link.
      if (full) lastHeard_ = now;
      Clock::time_point deadBy = lastHeard_ + bound;
      if (!idleOver && now >= deadBy) silent = failLocked(AGENT_IO_FAILED, "nothing heard for " + msText(bound));
      next = std::min(next, deadBy);
      outWaiting = !out_.empty();
      lastSent = lastSent_;
    }
    if (silent) {
      wakeAll();
      return;
    }
    if (idleOver) {
      wakeAll();
      // The peer learns it from the close; its end of the link goes too.
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    short blocked = 0;
    bool again = false, writingNow;
    {
      TavoMutexLock ssl(sslMu_);
      if (writing_.empty() && !outWaiting && now >= lastSent + iv) {
        writing_ = keepaliveFrame;
        writingSeq_ = 0;
        written_ = 0;
      }
      if ((!writing_.empty() || outWaiting) && !writeSome(blocked, again)) return;
      writingNow = !writing_.empty();
    }
    if (blocked) {
      // A send that cannot go on is a link that has gone as surely as a
      // silent one.
      if (now >= lastSent + bound) {
        fail(AGENT_IO_FAILED, "nothing could be sent for " + msText(bound));
        return;
      }
      next = std::min(next, lastSent + bound);
    } else if (!writingNow) {
      next = std::min(next, lastSent + iv);
    }
    if (more || again) continue;
    {
      TavoMutexLock lock(mu_);
      blockedOn_ = blocked == 0 ? 0u : uint32_t(blocked == POLLIN ? EPOLLIN : EPOLLOUT);
      watchSocket();
      // An idle limit set since this pass began is in the wake recorded
      // here, or setIdleLimit() sees the wake and wakes the thread.
      if (idleLimitMs_) next = std::min(next, idleSince_ + std::chrono::milliseconds(idleLimitMs_));
      pumpWakeAt_ = next;
    }
    epoll_event got[2];
    int rc = epoll_wait(epollFd_, got, 2, next == Clock::time_point::max() ? -1 : remoteMsUntil(next));
    if (rc < 0 && errno != EINTR) {
      fail(AGENT_IO_FAILED, std::string("epoll_wait: ") + strerror(errno));
      return;
    }
    for (int i = 0; i < rc; ++i) {
      if (got[i].data.fd != wakeFd_) continue;
      uint64_t n;
      ssize_t r = read(wakeFd_, &n, sizeof n);
      (void)r;  // another wake took it
    }
  }
}

void TlsLink::abort() { fail(AGENT_IO_FAILED, "closed"); }

void TlsLink::flush() {
  TavoMutexLock lock(mu_);
  while (failedRc_ == AGENT_IO_OK && unsentBytes_ > 0 && pump_.joinable()) sent_.wait(mu_);
}

void TlsLink::close() {
  if (ssl_ == nullptr) return;
  // What was handed over goes out first (a refusal before the close), within
  // the link's bound.
  flush();
  abort();
  if (pump_.joinable()) pump_.join();
  // One try at a close_notify: the peer may be gone, and nobody waits.
  SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ssl_ = nullptr;
  ::close(fd_);
  fd_ = -1;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
  if (failFd_ >= 0) ::close(failFd_);
  failFd_ = -1;
  if (epollFd_ >= 0) ::close(epollFd_);
  epollFd_ = -1;
}

}  // namespace tavo
