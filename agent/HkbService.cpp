#include "agent/HkbService.h"

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <string>

#include <tavo/TavoLog.h>
#include "agent/AgentPeer.h"
#include "plugin/platform/KelvoEventWire.h"
#include "plugin/platform/TavoSocket.h"

namespace tavo {

namespace {

// How long a poster may take over each whole record; only it waits for it.
constexpr std::chrono::seconds kRecordLimit{10};

void refusePoster(int fd, bool, const std::string&) {
  // Answered before the poster asks: its record is never read.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  KelvoEventReply_t refused = KELVO_REPLY_REFUSED;
  tavoWriteNoSignal(fd, &refused, sizeof refused);
}

// Whether the poster has stopped waiting for the answer: its deadline has
// passed, or it has hung up (killed, or given up). An event acted upon
// after that would take effect while its poster reports it failed.
bool posterGone(int fd, uint32_t deadline) {
  if (kelvoDeadlinePassed(deadline)) return true;
  // A hang-up, not a half-close: a poster that shut down its side for
  // writing may still wait for the answer.
  pollfd p = {fd, 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

}  // namespace

HkbService::HkbService(Handler handler, const AgentLimits& limits)
    : handler_(std::move(handler)),
      limits_(limits),
      listener_(
          "HKB service", [this](int fd) { serve(fd); }, refusePoster) {}

HkbService::~HkbService() { stop(); }

Status HkbService::start(const std::string& door, unsigned mode) { return listener_.start(door, mode, limits_); }

void HkbService::stop() { listener_.stop(); }

namespace {

// The board events' codes, for the log line.
std::string eventName(int code) {
  if (code == 0) return "assign";
  if (code == 1) return "unassign";
  return "event " + std::to_string(code);
}

}  // namespace

void HkbService::serve(int fd) {
  ucred peer;
  if (!agentPeerCredentials(fd, peer)) peer = {0, uid_t(-1), gid_t(-1)};
  const bool readOnly = agentPeerReadOnly(fd);
  for (;;) {
    KelvoEventRecord_t record;
    auto deadline = std::chrono::steady_clock::now() + kRecordLimit;
    if (tavoRecvAllUntil(fd, &record, sizeof record, &deadline) != 0) return;
    KelvoEventFrame event;
    KelvoEventReply_t reply = KELVO_REPLY_MALFORMED;
    bool decoded = event.fromRecord(record);
    if (decoded && readOnly) {
      // A board event changes the board: not for the read-only group.
      reply = KELVO_REPLY_REFUSED;
      TAVO_LOG(TAVO_CLASS_WARNING, 0, "HKB service: event %d \"%s\" of read-only uid %u (pid %d) refused",
               event.eventCode(), event.eventText(), unsigned(peer.uid), int(peer.pid));
    } else if (decoded) {
      TavoMutexLock lock(handlerMu_);
      if (posterGone(fd, record.deadline)) {
        reply = KELVO_REPLY_EXPIRED;
        TAVO_LOG(TAVO_CLASS_WARNING, 0,
                 "HKB service: %s \"%s\" posted by uid %u (pid %d) not acted upon: its poster stopped waiting",
                 eventName(event.eventCode()), event.eventText(), unsigned(peer.uid), int(peer.pid));
      } else {
        reply = handler_(event);
        // Who changed what, for an administrator: the posting peer's uid.
        TAVO_LOG(TAVO_CLASS_TRACE, 0, "HKB service: %s \"%s\" posted by uid %u (pid %d): %s",
                 eventName(event.eventCode()), event.eventText(), unsigned(peer.uid), int(peer.pid),
                 reply == 0 ? std::string("done") : "refused (reply " + std::to_string(reply) + ")");
      }
    }
    if (tavoWriteAll(fd, &reply, sizeof reply) != 0 || !decoded) return;
  }
}

}  // namespace tavo
