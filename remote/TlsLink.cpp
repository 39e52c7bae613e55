#include "remote/TlsLink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/Threads.h"
#include "remote/RemoteProtocol.h"

namespace tavo {

namespace {

using Clock = std::chrono::steady_clock;

// Rounded up: a wait that ends short of its deadline would come round again
// and again.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(left);
}

enum { kTimedOut = 0, kReady = 1, kWoken = -1 };

// Waits until fd is ready for events (or has failed), wakeFd is readable or
// timeoutMs passes.
int waitFd(int fd, short events, int wakeFd, int timeoutMs) {
  pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int rc = poll(p, 2, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || p[1].revents) return kWoken;
    return rc == 0 ? kTimedOut : kReady;
  }
}

// What one SSL_write may take: four TLS records.
constexpr size_t kWritePiece = 64u << 10;

// Receivers of this process waiting for a frame that is due, and those
// looking for one. They look before they sleep only while few wait, at
// most a quarter of the CPUs: with many sessions at once the CPUs are busy
// anyway, and looking would take the ones their peers need (on fewer than
// four, the very one the answer has to be made on). An idle link looks
// only while nothing is due anywhere.
std::atomic<int> gDue{0}, gLooking{0};
int lookLimit() {
  static const int limit = [] {
    cpu_set_t cpus;
    int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return n / 4;
  }();
  return limit;
}

// Whether p became ready while this thread looked for spin.
int lookFor(pollfd* p, std::chrono::microseconds spin, bool due) {
  const int limit = lookLimit();
  int dueNow = gDue.load(std::memory_order_acquire);
  if (spin.count() == 0 || limit == 0 || (due ? dueNow > limit : dueNow > 0)) return 0;
  int rc = 0;
  if (gLooking.fetch_add(1, std::memory_order_acq_rel) < limit) {
    Clock::time_point end = Clock::now() + spin;
    do {
      rc = poll(p, 2, 0);
    } while ((rc == 0 || (rc < 0 && errno == EINTR)) && Clock::now() < end);
  }
  gLooking.fetch_sub(1, std::memory_order_acq_rel);
  return rc < 0 ? 0 : rc;
}

// Waits until the socket or the wake-up descriptor in p is ready.
int waitReadable(pollfd* p, std::chrono::microseconds spin, bool due) {
  if (due) gDue.fetch_add(1, std::memory_order_acq_rel);
  int rc = lookFor(p, spin, due);
  while (rc == 0 || (rc < 0 && errno == EINTR)) rc = poll(p, 2, -1);
  if (due) gDue.fetch_sub(1, std::memory_order_acq_rel);
  return rc;
}

std::string msText(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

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

std::string TlsLink::peerSubject() { return tlsPeerSubject(ssl_); }

TlsLink::TlsLink(int fd, SSL* ssl, std::shared_ptr<const TlsLoaded> keep, std::string peer)
    : fd_(fd), ssl_(ssl), keep_(std::move(keep)), peer_(std::move(peer)) {
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl_, fd_);
  // A record's header and body in one read.
  SSL_set_read_ahead(ssl_, 1);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  receiverFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TlsLink::~TlsLink() { close(); }

bool TlsLink::handshake(bool server, int timeoutMs, int keepaliveMs, std::string& why) {
  if (wakeFd_ < 0 || receiverFd_ < 0) {
    why = std::string("eventfd: ") + strerror(errno);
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
      else if ((closedInHandshake_ = e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
        why = "the peer closed the connection during the TLS handshake";
      else
        why = "TLS handshake failed: " + tlsErrorText("no reason given");
      return false;
    }
    int w = waitFd(fd_, events, wakeFd_, remainingMs(deadline));
    if (w == kTimedOut) {
      why = "no TLS handshake within " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    if (w == kWoken) {
      why = "closed during the TLS handshake";
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    keepaliveMs_ = keepaliveMs;
    lastSent_ = lastHeard_ = Clock::now();
  }
  // The handshake's last read may have taken the peer's first frame.
  unread_.store(SSL_has_pending(ssl_), std::memory_order_release);
  if (!startThread(pump_, [this] { pump(); }).ok()) {
    why = "cannot start the link's thread";
    return false;
  }
  return true;
}

void TlsLink::setKeepalive(int keepaliveMs) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    keepaliveMs_ = keepaliveMs;
    timesChanged_ = true;
  }
  pumpWake_.notify_all();
}

void TlsLink::setIdleLimit(int ms) {
  bool sooner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idleLimitMs_ = ms;
    idleSince_ = Clock::now();
    // The pump wakes within an interval anyway; waking it on every use of
    // a kept link would have it contend for the link with its user.
    sooner = ms > 0 && ms < keepaliveMs_;
    timesChanged_ = timesChanged_ || sooner;
  }
  if (sooner) pumpWake_.notify_all();
}

std::chrono::milliseconds TlsLink::interval() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::chrono::milliseconds(keepaliveMs_);
}

int TlsLink::send(const AgentMessage& msg) {
  std::vector<char> frame;
  if (!agentPackFrame(msg, frame)) return AGENT_IO_MALFORMED;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failedRc_ != AGENT_IO_OK) return AGENT_IO_FAILED;
  }
  std::string why;
  std::lock_guard<std::mutex> lock(writeMu_);
  if (!writeFrame(frame, Clock::now() + 3 * interval(), why)) {
    fail(AGENT_IO_FAILED, why);
    return AGENT_IO_FAILED;
  }
  return AGENT_IO_OK;
}

bool TlsLink::writeFrame(const std::vector<char>& frame, Clock::time_point deadline, std::string& why) {
  const std::chrono::milliseconds bound = 3 * interval();
  size_t done = 0;
  while (done < frame.size()) {
    int rc, e = SSL_ERROR_NONE;
    {
      writersWaiting_.fetch_add(1, std::memory_order_acq_rel);
      std::lock_guard<std::mutex> lock(sslMu_);
      writersWaiting_.fetch_sub(1, std::memory_order_acq_rel);
      ERR_clear_error();
      // In pieces, so that the lock is never held for long.
      rc = SSL_write(ssl_, frame.data() + done, int(std::min(frame.size() - done, kWritePiece)));
      if (rc <= 0) {
        e = SSL_get_error(ssl_, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
          why = "send failed: " + tlsErrorText(errno ? strerror(errno) : "connection closed");
      }
    }
    if (rc > 0) {
      done += size_t(rc);
      Clock::time_point now = Clock::now();
      deadline = std::max(deadline, now + bound);
      {
        // What goes out of a long frame says as much as a keepalive would.
        std::lock_guard<std::mutex> lock(mu_);
        lastSent_ = now;
      }
      // A large frame goes out in many writes; a reader, waiting to read
      // what the peer says meanwhile, gets the lock between them.
      while (readersWaiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
      continue;
    }
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    // A send that cannot go on is a link that has gone as surely as a
    // silent one.
    int w = waitFd(fd_, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, wakeFd_, remainingMs(deadline));
    if (w == kTimedOut) {
      why = "nothing could be sent for " + msText(bound);
      return false;
    }
    if (w == kWoken) {
      why = "closed";
      return false;
    }
  }
  return true;
}

int TlsLink::recv(AgentMessage& msg, std::chrono::microseconds spin, bool due) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Frames that arrived before the link went are still delivered: a
    // reply and then the close.
    if (!frames_.empty()) {
      msg = std::move(frames_.front());
      frames_.pop_front();
      return AGENT_IO_OK;
    }
    if (failedRc_ != AGENT_IO_OK) return failedRc_;
    if (receiving_) {
      arrived_.wait(lock);
      continue;
    }
    receiving_ = true;
    lock.unlock();
    readAsReceiver(spin, due);
    lock.lock();
    receiving_ = false;
    // Another waiter may take over the reading.
    arrived_.notify_all();
  }
}

void TlsLink::readAsReceiver(std::chrono::microseconds spin, bool due) {
  if (!unread_.load(std::memory_order_acquire)) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {receiverFd_, POLLIN, 0}};
    // The answer to what was just sent often comes within tens of
    // microseconds: looking for it that long costs less than a sleeping
    // thread's wake-up, which a relayed frame would pay at every hop. Not
    // so for the rest of a frame under way, which streams in.
    int rc = waitReadable(p, partial_.load(std::memory_order_acquire) ? std::chrono::microseconds(0) : spin, due);
    if (rc < 0) {
      fail(AGENT_IO_FAILED, std::string("poll: ") + strerror(errno));
      return;
    }
    if (p[1].revents) {
      uint64_t n;
      ssize_t got = read(receiverFd_, &n, sizeof n);
      (void)got;  // nothing to take: another waiter took it
    }
    if (p[0].revents == 0) return;
  }
  readSome(false);
}

bool TlsLink::check() {
  bool receiving;
  {
    std::lock_guard<std::mutex> lock(mu_);
    receiving = receiving_;
  }
  return (receiving || readSome(true)) && failure().empty();
}

bool TlsLink::readSome(bool wakeReader) {
  std::string why;
  int closedRc = AGENT_IO_FAILED;
  bool ok, more = false;
  std::vector<std::vector<char>> whole;
  std::unique_lock<std::mutex> inOrder(orderMu_, std::defer_lock);
  // Likewise a keepalive gets its turn while a long frame comes in.
  while (writersWaiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  {
    readersWaiting_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> lock(sslMu_);
    readersWaiting_.fetch_sub(1, std::memory_order_acq_rel);
    size_t before = in_.size();
    // A receiver wants its frame, not every byte the socket holds: the
    // rest shows in its next poll.
    ok = readAvailable(!wakeReader, why, closedRc, more);
    unread_.store(ok && more, std::memory_order_release);
    if (in_.size() != before) {
      std::lock_guard<std::mutex> heard(mu_);
      lastHeard_ = Clock::now();
    }
    if (!cutFrames(whole)) return false;
    partial_.store(!in_.empty(), std::memory_order_release);
    // Taken before the link is let go, so that frames queue in the order
    // they came even when another thread reads next.
    if (!whole.empty()) inOrder.lock();
  }
  // Unpacked without the link: a long frame takes a while, and keepalives
  // must not wait for it.
  if (!whole.empty() && !queueFrames(whole, wakeReader)) return false;
  if (!ok) fail(closedRc, why);
  return ok;
}

std::string TlsLink::failure() {
  std::lock_guard<std::mutex> lock(mu_);
  return failure_;
}

void TlsLink::fail(int rc, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (failedRc_ != AGENT_IO_OK) return;
    failedRc_ = rc;
    failure_ = why;
  }
  arrived_.notify_all();
  pumpWake_.notify_all();
  wakeReceiver();
}

void TlsLink::wakeReceiver() {
  uint64_t one = 1;
  ssize_t n = write(receiverFd_, &one, sizeof one);
  (void)n;  // already readable when it fails: the eventfd is full
}

bool TlsLink::readAvailable(bool untilFrame, std::string& why, int& closedRc, bool& more) {
  // A long inbound frame must not keep our own keepalives from going out.
  constexpr size_t kReadPass = 64u << 10;
  more = false;
  for (size_t pass = 0;;) {
    if (pass >= kReadPass) {
      more = true;
      return true;
    }
    char buf[16384];
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      in_.insert(in_.end(), buf, buf + n);
      pass += size_t(n);
      // What the buffer still holds may be a part of a record only: the
      // next read finds out, rather than a poll that cannot see it.
      if (untilFrame && frameComplete()) {
        more = SSL_has_pending(ssl_) == 1;
        return true;
      }
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
    closedRc = e == SSL_ERROR_ZERO_RETURN && in_.empty() ? AGENT_IO_CLOSED : AGENT_IO_FAILED;
    if (e == SSL_ERROR_ZERO_RETURN)
      why = "the peer closed the link";
    else
      why = tlsErrorText(errno ? strerror(errno) : "the peer closed the connection");
    return false;
  }
}

bool TlsLink::frameComplete() const {
  uint32_t len;
  if (in_.size() < sizeof len) return false;
  memcpy(&len, in_.data(), sizeof len);
  return in_.size() - sizeof len >= ntohl(len);
}

bool TlsLink::cutFrames(std::vector<std::vector<char>>& whole) {
  size_t off = 0;
  while (in_.size() - off >= sizeof(uint32_t)) {
    uint32_t len;
    memcpy(&len, in_.data() + off, sizeof len);
    len = ntohl(len);
    if (len == 0 || len > AGENT_MAX_FRAME) {
      fail(AGENT_IO_MALFORMED, "a frame of " + std::to_string(len) + " bytes, over the limit");
      return false;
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
      return true;
    }
    whole.emplace_back(in_.begin() + long(off), in_.begin() + long(end));
    off = end;
  }
  in_.erase(in_.begin(), in_.begin() + long(off));
  return true;
}

bool TlsLink::queueFrames(std::vector<std::vector<char>>& whole, bool wakeReader) {
  bool took = false;
  for (std::vector<char>& bytes : whole) {
    AgentMessage m;
    if (!m.unpack(bytes.data() + sizeof(uint32_t), bytes.size() - sizeof(uint32_t))) {
      fail(AGENT_IO_MALFORMED, "a frame that is not a packed list");
      return false;
    }
    std::vector<char>().swap(bytes);
    int32_t kind = 0;
    if (m.getInt32(REMOTE_KEY_LINK, kind) && kind == REMOTE_KEEPALIVE) continue;
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(std::move(m));
    took = true;
  }
  if (took) {
    arrived_.notify_all();
    if (wakeReader) wakeReceiver();
  }
  return true;
}

void TlsLink::pump() {
  AgentMessage keepalive;
  keepalive.putInt32(REMOTE_KEY_LINK, REMOTE_KEEPALIVE);
  std::vector<char> keepaliveFrame;
  agentPackFrame(keepalive, keepaliveFrame);

  for (;;) {
    bool receiving;
    {
      std::lock_guard<std::mutex> lock(mu_);
      receiving = receiving_;
    }
    // A receiver reads for itself; for an idle link the pump reads what
    // came (keepalives, a close) once an interval, and check() on use.
    if (!receiving && !readSome(true)) return;
    Clock::time_point now = Clock::now(), lastHeard, lastSent, idleEnd = Clock::time_point::max();
    std::chrono::milliseconds iv;
    int idleMs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (failedRc_ != AGENT_IO_OK) return;
      iv = std::chrono::milliseconds(keepaliveMs_);
      lastHeard = lastHeard_;
      lastSent = lastSent_;
      idleMs = receiving_ ? 0 : idleLimitMs_;
      if (idleMs) idleEnd = idleSince_ + std::chrono::milliseconds(idleMs);
    }
    if (now >= idleEnd) {
      fail(AGENT_IO_FAILED, "idle for " + std::to_string(idleMs) + " ms");
      // The peer learns it from the close; its end of the link goes too.
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    Clock::time_point deadBy = lastHeard + 3 * iv;
    if (now >= deadBy) {
      fail(AGENT_IO_FAILED, "nothing heard for " + msText(3 * iv));
      return;
    }
    std::string why;
    if (now >= lastSent + iv) {
      if (writeMu_.try_lock()) {
        bool sent = writeFrame(keepaliveFrame, deadBy, why);
        writeMu_.unlock();
        if (!sent) {
          fail(AGENT_IO_FAILED, why);
          return;
        }
      }
      // Else a frame is being written, and its writer keeps its own time.
      lastSent = Clock::now();
    }
    Clock::time_point next = std::min({deadBy, lastSent + iv, idleEnd});
    if (!receiving && unread_.load(std::memory_order_acquire)) continue;
    if (!receiving && partial_.load(std::memory_order_acquire)) {
      // The rest of a frame nobody waits for yet is read as it comes: once
      // an interval would hold its sender back at every full buffer.
      waitFd(fd_, POLLIN, wakeFd_, remainingMs(next));
      continue;
    }
    // A new interval or idle limit counts from now on.
    std::unique_lock<std::mutex> lock(mu_);
    pumpWake_.wait_until(lock, next, [this] { return failedRc_ != AGENT_IO_OK || timesChanged_; });
    timesChanged_ = false;
  }
}

void TlsLink::abort() {
  fail(AGENT_IO_FAILED, "closed");
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;  // already readable when it fails: the eventfd is full
  }
}

void TlsLink::close() {
  if (ssl_ == nullptr) return;
  abort();
  if (pump_.joinable()) pump_.join();
  {
    std::lock_guard<std::mutex> lock(sslMu_);
    // One try at a close_notify: the peer may be gone, and nobody waits.
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ::close(fd_);
  fd_ = -1;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (receiverFd_ >= 0) ::close(receiverFd_);
  wakeFd_ = receiverFd_ = -1;
}

}  // namespace tavo
