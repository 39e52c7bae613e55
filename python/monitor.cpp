#include "python/monitor.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <tavo/TavoPaths.h>
#include "agent/AgentSubscription.h"
#include "cli/monitor.h"
#include "cli/platform_view.h"
#include "plugin/platform/AgentProtocol.h"
#include "plugin/platform/TavoSocket.h"
#include "python/root.h"
#include "python/text.h"

namespace py = pybind11;

namespace tavo {

namespace {

// One subscription on the agent socket. next() waits with the interpreter
// lock let go; close() from any thread ends that wait, through the
// eventfd, so a thread blocked in next() never needs the agent to speak.
class Monitor {
 public:
  explicit Monitor(int domain) : domain_(domain) {}
  ~Monitor() {
    if (fd_ >= 0) close(fd_);
    if (wake_ >= 0) close(wake_);
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // ("", "") once subscribed, else (kind, why): "denied" for a refused
  // runtime root, "unreachable" when no agent answers, "refused" with the
  // agent's status when it does not take the subscription.
  py::tuple open() {
    std::string why;
    if (!rootReady(why)) return py::make_tuple("denied", pyText(why));
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return py::make_tuple("unreachable", pyText(std::string("eventfd failed: ") + strerror(errno)));
    AgentSubscribed sub;
    {
      py::gil_scoped_release unlocked;
      sub = agentSubscribe(domain_);
    }
    fd_ = sub.fd;
    if (fd_ >= 0) return py::make_tuple("", "");
    // An agent that answered and said no (a relay does not pass events on)
    // is reachable: its status says why.
    if (sub.result > 0) return py::make_tuple("refused", sub.result);
    return py::make_tuple("unreachable", pyText(sub.why));
  }

  // ("event", dict), ("closed", None) after close(), or ("lost", why).
  py::tuple next() {
    if (closed_ || fd_ < 0) return py::make_tuple("closed", py::none());
    AgentMessage event;
    std::string why;
    bool woken = false;
    {
      py::gil_scoped_release unlocked;
      for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          why = std::string("poll failed: ") + strerror(errno);
          break;
        }
        if (p[1].revents) {
          woken = true;
          break;
        }
        if (agentRecvEvent(fd_, event) != AGENT_IO_OK) why = "the connection to the agent was lost";
        break;
      }
    }
    if (woken || closed_) return py::make_tuple("closed", py::none());
    if (!why.empty()) return py::make_tuple("lost", pyText(why));
    return py::make_tuple("event", eventDict(event));
  }

  void stop() {
    closed_ = true;
    if (wake_ >= 0) {
      uint64_t one = 1;
      if (write(wake_, &one, sizeof one) < 0 && errno != EAGAIN) {
        // A counter that is full is already readable: the waiter wakes.
      }
    }
  }

 private:
  // The keys of rapcm monitor --json, without its schema_version.
  static py::dict eventDict(const AgentMessage& m) {
    // What a frame lacks is shown empty, as rapcm monitor shows it.
    AgentEvent e;
    int64_t dropped = 0;
    (void)agentGetEvent(m, e, dropped);
    const std::string& kind = e.kind;
    py::dict d;
    d["event"] = pyText(kind);
    if (kind == "dropped") {
      d["dropped"] = dropped;
      return d;
    }
    d["time"] = e.time;
    d["domain"] = e.domain;
    d["domain_letter"] = pyText(ownerLetter(e.domain));
    d["ap_id"] = pyText(e.board);
    d["old"] = pyText(e.oldState);
    d["new"] = pyText(e.newState);
    d["user"] = pyText(e.user);
    return d;
  }

  int domain_;
  int fd_ = -1;
  int wake_ = -1;
  std::atomic<bool> closed_{false};
};

}  // namespace

void defineMonitor(py::module_& m) {
  py::class_<Monitor>(m, "Monitor")
      .def(py::init<int>())
      .def("open", &Monitor::open)
      .def("next", &Monitor::next)
      .def("stop", &Monitor::stop);
}

}  // namespace tavo
