// The agent side's end of a callback session: connecting to the session's
// rendezvous pipe and watching for the server end to go away.

#include <tavo/RapcmCallbackProxy.h>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <tavo/RapcmCallback.h>
#include <tavo/TavoPaths.h>
#include "plugin/callback/RapcmCallbackLog.h"
#include "plugin/callback/RapcmCallbackSeams.h"
#include "plugin/platform/TavoRendezvous.h"

namespace {

constexpr int kConnectTries = 30;
constexpr long kConnectPauseNs = 100000;

void pause(long ns) {
  struct timespec ts = {0, ns};
  nanosleep(&ts, nullptr);
}

}  // namespace

RapcmCallbackProxy::RapcmCallbackProxy(unsigned domainId, unsigned sessionId, unsigned long randomReq,
                                       unsigned long randomReply)
    : domainId(domainId), clientFd(-1), randomReq(uint32_t(randomReq)), randomReply(uint32_t(randomReply)) {
  memset(&msgHdr, 0, sizeof msgHdr);
  if (domainId >= TAVO_NUM_DOMAINS || sessionId >= TAVO_SESSIONS_PER_DOMAIN) {
    pipeName.clear();
    PROXY_LOG_FAILURE(TAVO_PARAM_INVALID, "RapcmCallbackProxy constructor: domain/session id too large. domain id = " +
                                              rapcmDomainLetter(domainId));
    throw RapcmCallbackProxyException(TAVO_PARAM_INVALID);
  }
  pipeName = std::string(TAVO_DOMAINS[domainId]) + TAVO_SESSIONS[sessionId];
  domainLetter = rapcmDomainLetter(domainId);
  clientFd = clientConnect(pipeName.c_str());
  if (clientFd < 0) {
    PROXY_LOG_FAILURE(TAVO_CALLBACK_NO_CONNECTION, "domain id = " + domainLetter + " pipeName = " + pipeName);
    clientFd = -1;
    throw RapcmCallbackProxyException(TAVO_CALLBACK_NO_CONNECTION);
  }
}

RapcmCallbackProxy::~RapcmCallbackProxy() {
  if (clientFd != -1) close(clientFd);
}

int RapcmCallbackProxy::clientConnect(const char* path) {
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    int fd = tavoPipeOpen(path);
    if (fd >= 0 && tavoIsastream(fd) == 1) return fd;
    rapcmConnectRetrySeamReport();
    pause(kConnectPauseNs);
    if (fd >= 0) close(fd);
  }
  return -1;
}

// Only POLLHUP is asked for, so data from the server never wakes the wait:
// an AF_UNIX peer's close() or shutdown(SHUT_RDWR) shuts both directions of
// this end, which poll reports as POLLHUP. POLLERR without a hang-up is
// taken as the end of the connection too.
int RapcmCallbackProxy::monitorAbort() {
  int fd = clientFd;
  if (fd == -1) {
    PROXY_LOG_FAILURE(TAVO_CALLBACK_NO_CONNECTION, "RapcmCallbackProxy::monitorAbort, domain id = " + domainLetter);
    return TAVO_CALLBACK_NO_CONNECTION;
  }
  for (;;) {
    struct pollfd pfd = {fd, POLLHUP, 0};
    if (poll(&pfd, 1, -1) < 0) {
      // A signal just restarts the wait; any other failure waits a little
      // first so that a lasting one cannot spin.
      if (errno != EINTR) pause(1000000);
      continue;
    }
    if (pfd.revents & POLLHUP) return 0;
    if (pfd.revents & POLLNVAL) return -1;
    if (pfd.revents & POLLERR) return 0;
  }
}
