/*
 * Follows the agent's events and prints each as a text line or a one-line JSON document.
 * runMonitor opens a signalfd, subscribes through agentSubscribe, then waits in one poll for the
 * agent, a stop signal or the loss of its own output. monitorBlockSignals has to run earlier,
 * before other threads start, because a signalfd only gets signals that are blocked in the whole
 * process. Each way out of the loop sets the exit status and passes the two closes at the end.
 */
#include "cli/monitor.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <tavo/TavoPaths.h>
#include "agent/AgentSubscription.h"
#include "base/Signals.h"
#include "cli/exit_status.h"
#include "cli/json_out.h"
#include "cli/output.h"
#include "cli/platform_view.h"
#include "cli/shown_text.h"
#include "plugin/platform/AgentProtocol.h"
#include "plugin/platform/TavoSocket.h"

namespace tavo {

namespace {

// One event frame on stdout; false when stdout cannot be written.
bool printEvent(const Options& o, const AgentMessage& m) {
  // What a frame lacks is shown empty.
  AgentEvent e;
  // Keeps its 0 if the frame carries no count.
  int64_t dropped = 0;
  (void)agentGetEvent(m, e, dropped);
  const std::string& kind = e.kind;
  const int64_t when = e.time;
  const int32_t domain = e.domain;
  if (o.json) {
    Json doc = {{"schema_version", kJsonSchemaVersion}, {"event", kind}};
    if (kind == "dropped") {
      doc["dropped"] = dropped;
    } else {
      doc["time"] = when;
      doc["domain"] = domain;
      doc["domain_letter"] = ownerLetter(domain);
      doc["ap_id"] = e.board;
      doc["old"] = e.oldState;
      doc["new"] = e.newState;
      doc["user"] = e.user;
    }
    // An indent of -1 puts the whole document on one line, so a reader can take the stream line by
    // line.
    printf("%s\n", doc.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  } else if (kind == "dropped") {
    printf("dropped %lld events: this monitor did not keep up\n", static_cast<long long>(dropped));
  } else {
    std::string line =
        isoTime(when) + " " + ownerLetter(domain) + " " + e.board + " " + kind + " " + e.oldState + " -> " + e.newState;
    if (!e.user.empty()) line += " by " + e.user;
    printf("%s\n", shownText(line).c_str());
  }
  // Flushed after every event: stdout into a pipe is buffered, and events would otherwise sit
  // there until the buffer filled.
  return flushOutput();
}

// With JSON the error is a further document on stdout, after the events already printed; the line
// on stderr comes in both modes.
int lost(const Options& o, int status, const std::string& why) {
  if (o.json) printEarlyErrorJson(o, status, why);
  fprintf(stderr, "rapcm: monitor: %s\n", why.c_str());
  return status;
}

}  // namespace

void monitorBlockSignals() {
  sigset_t set = stopSignalSet();
  // Threads started later inherit this mask. Without it a stop signal would take its default
  // action and end the process before any cleanup.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// On success the caller owns s.fd and must close it. On failure the socket is already closed and
// s.why tells the reason.
AgentSubscribed agentSubscribe(int domain) {
  AgentSubscribed s;
  int fd = tavoUnixConnect(tavoAgentSocketPath());
  if (fd < 0) {
    s.why = "no agent answers at " + tavoAgentSocketPath();
    return s;
  }
  AgentMessage request, reply;
  request.putInt32(AGENT_KEY_OP, AGENT_OP_SUBSCRIBE);
  request.putInt32(AGENT_KEY_DOMAIN, domain);
  // An agent that has no room answers before it reads and closes, so a
  // failed send may still leave its answer to be read.
  int sent = agentSend(fd, request);
  // EPIPE and ECONNRESET from the send go on to the read; any other send error, or a reply that
  // cannot be read, counts as a lost connection.
  if ((sent != AGENT_IO_OK && errno != EPIPE && errno != ECONNRESET) || agentRecvReply(fd, reply) != AGENT_IO_OK) {
    close(fd);
    s.why = "the connection to the agent was lost";
    return s;
  }
  // A reply without a result is treated as a refusal, the same as a result other than 0.
  if (!reply.getInt32(AGENT_KEY_RESULT, s.result) || s.result != 0) {
    close(fd);
    AgentText why;
    s.why = reply.getText(AGENT_KEY_ERRSTRING, why) && why && !why->empty()
                ? *why
                : "the agent refused the subscription (status " + std::to_string(s.result) + ")";
    return s;
  }
  s.fd = fd;
  return s;
}

int agentRecvEvent(int fd, AgentMessage& event) {
  // The time limit is AGENT_KEEPALIVE_MISSED keepalive intervals; runMonitor takes any result but
  // AGENT_IO_OK as a lost agent.
  return agentRecv(fd, event, AGENT_KEEPALIVE_MISSED * agentKeepaliveInterval());
}

int runMonitor(const Verb&, const Options& o) {
  sigset_t set = stopSignalSet();
  int sigFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd < 0) return lost(o, EXIT_OTHER, std::string("signalfd failed: ") + strerror(errno));
  AgentSubscribed sub = agentSubscribe(o.domain);
  if (sub.fd < 0) {
    close(sigFd);
    return lost(o, EXIT_UNREACHABLE, sub.why);
  }
  const int fd = sub.fd;
  // Goes to stderr, so stdout carries nothing but events.
  if (!o.quiet)
    fprintf(stderr, "rapcm: monitoring %s (Ctrl-C to stop)\n",
            o.domain >= 0 ? ("domain " + ownerLetter(o.domain)).c_str() : "all domains");
  int status = EXIT_OK;
  for (;;) {
    // A reader of our output that went away shows as POLLERR on it: the
    // monitor ends then, not at the next event, which may never come.
    pollfd p[3] = {{fd, POLLIN, 0}, {sigFd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      status = lost(o, EXIT_OTHER, std::string("poll failed: ") + strerror(errno));
      break;
    }
    // Tested first, so a stop request ends with EXIT_OK even if an event or an error arrived with
    // it. The signal need not be read, as the descriptor is closed right after.
    if (p[1].revents) break;  // asked to stop
    // poll reports POLLERR even though no events were asked for on stdout.
    if (p[2].revents & POLLERR) {
      noteOutputClosed();
      status = EXIT_OTHER;
      break;
    }
    AgentMessage event;
    // A connection closed by the agent wakes the poll as well and shows up here as a failed
    // receive.
    if (agentRecvEvent(fd, event) != AGENT_IO_OK) {
      status = lost(o, EXIT_UNREACHABLE, "the connection to the agent was lost");
      break;
    }
    if (!printEvent(o, event)) {
      // No call to lost here, since its JSON document would go to the same stdout that just
      // failed.
      status = EXIT_OTHER;  // main reports the write error
      break;
    }
  }
  close(fd);
  close(sigFd);
  return status;
}

}  // namespace tavo
