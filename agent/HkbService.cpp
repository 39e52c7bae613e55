#include "HkbService.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "AgentListener.h"
#include "AgentPeer.h"
#include "KelvoEventWire.h"
#include <tavo/TavoLog.h>
#include "TavoPassedSockets.h"
#include "TavoSocket.h"

namespace {

// A poster that connects and then stalls must not hold the door for the
// others, which are served one at a time.
constexpr int kClientIdleSeconds = 10;

}  // namespace

HkbService::HkbService(Handler handler) : handler_(std::move(handler)) {}

HkbService::~HkbService() { stop(); }

int HkbService::start(const std::string& door, unsigned mode) {
  if (thread_.joinable()) return EALREADY;
  int fd = tavoUnixListen(door, mode);
  if (fd < 0) return errno;
  doorId_ = tavoFileId(door);
  door_ = door;
  listenFd_ = fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
  }
  if (int rc = agentStartThread(thread_, [this] { run(); })) {
    close(listenFd_);
    listenFd_ = -1;
    return rc;
  }
  return 0;
}

void HkbService::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // close() would not wake the thread blocked in accept() or read().
    tavoStopListening(listenFd_);
    if (clientFd_ >= 0) shutdown(clientFd_, SHUT_RDWR);
  }
  thread_.join();
  close(listenFd_);
  listenFd_ = -1;
  tavoUnlinkIfSame(door_, doorId_);
}

void HkbService::run() {
  for (;;) {
    int fd = agentAccept(listenFd_);
    if (fd < 0) {
      int err = errno;
      std::lock_guard<std::mutex> lock(mu_);
      if (!stopping_) TAVO_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED, std::string("HKB service: ") + strerror(err));
      return;
    }
    std::string why;
    if (!agentPeerAdmitted(fd, "HKB service", why)) {
      // Answered before the poster asks: its record is never read.
      fcntl(fd, F_SETFL, O_NONBLOCK);
      KelvoEventReply_t refused = KELVO_REPLY_REFUSED;
      tavoWriteNoSignal(fd, &refused, sizeof refused);
      close(fd);
      continue;
    }
    {
      // A connection queued before the shutdown is still handed out.
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        close(fd);
        return;
      }
      clientFd_ = fd;
    }
    serve(fd);
    {
      // Cleared before the close, so stop() never shuts down a reused number.
      std::lock_guard<std::mutex> lock(mu_);
      clientFd_ = -1;
    }
    close(fd);
  }
}

void HkbService::serve(int fd) {
  ucred peer;
  if (!agentPeerCredentials(fd, peer)) peer = {0, uid_t(-1), gid_t(-1)};
  timeval idle = {kClientIdleSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  for (;;) {
    KelvoEventRecord_t record;
    if (tavoRecvAll(fd, &record, sizeof record) != 0) return;
    KelvoEventFrame event;
    KelvoEventReply_t reply = KELVO_REPLY_MALFORMED;
    bool decoded = event.fromRecord(record);
    if (decoded) {
      reply = handler_(event);
      // Who changed what, for an administrator: the posting peer's uid.
      TAVO_LOG(TAVO_CLASS_TRACE, 0, "HKB service: event %d \"%s\" posted by uid %u (pid %d): reply %d",
               event.eventCode(), event.eventText(), unsigned(peer.uid), int(peer.pid), int(reply));
    }
    if (tavoWriteAll(fd, &reply, sizeof reply) != 0 || !decoded) return;
  }
}
