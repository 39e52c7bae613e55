#ifndef HKB_SERVICE_H
#define HKB_SERVICE_H

// The HKB service as this host runs it: listens at the door, decodes each
// board event and acknowledges it with its handler's answer.
//
// Board events posted by the plug-in ("assign" and "unassign"):
//   eventCode()     0 assign the board to the domain, 1 release it
//   eventSource()   KelvoEventFrame::SOURCE_BOARD_CONFIG (8)
//   priorityLevel() KelvoEventFrame::PRIORITY_NORMAL (3)
//   timeStamp()     seconds since the epoch, the same for all events of one
//                   request
//   asynchronous()  false
//   eventText()     "<domain>:<name>": domain in decimal (0..17), name a
//                   board SB0..SB17 or IO0..IO17 (see KelvoComponent)
// The events of one request arrive in the order of its names; the plug-in
// stops at the first refusal, so the events before it stay acted upon.
//
// Posters are served concurrently (AgentListener.h), each read with a limit
// of its own, so a slow or silent poster delays only itself; posters of
// other users are answered KELVO_REPLY_REFUSED.

#include <functional>
#include <string>

#include <tavo/TavoPaths.h>
#include "agent/AgentListener.h"
#include "plugin/platform/KelvoEvent.h"
#include "plugin/platform/TavoThreadAnnotations.h"

namespace tavo {

class HkbService {
 public:
  // 0 acknowledges the event; a positive status refuses it and is what the
  // poster's sendIt returns. Called for one event at a time, on the thread
  // of the poster's connection; it must return (and not throw) for stop()
  // to return.
  using Handler = std::function<int(const KelvoEventFrame& event)>;

  explicit HkbService(Handler handler, const AgentLimits& limits = AgentLimits());
  ~HkbService();  // stop()
  HkbService(const HkbService&) = delete;
  HkbService& operator=(const HkbService&) = delete;

  // Listens at door (replacing an old socket there, refusing any other file)
  // and starts accepting. EALREADY when running, or the errno of the
  // failed listen or thread start (logged).
  Status start(const std::string& door = tavoHkbDoorPath(), unsigned mode = 0660);
  // Closes the door, cuts the connections being served and joins their
  // threads; the door's path is removed unless another service has taken
  // it over. Does nothing when not running.
  void stop();

  AgentListenerCounts counts() { return listener_.counts(); }

 private:
  void serve(int fd) EXCLUDES(handlerMu_);

  // One event at a time. Held while the handler runs, so whatever the
  // handler locks (the simulated platform's state, the remote link) is
  // taken after it.
  TavoMutex handlerMu_;
  Handler handler_ GUARDED_BY(handlerMu_);
  const AgentLimits limits_;
  AgentListener listener_;
};

}  // namespace tavo

#endif
