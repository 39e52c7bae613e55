#ifndef KELVO_EVENT_H
#define KELVO_EVENT_H

// The platform event library, as board event posting uses it: a frame holds
// one event's settings, a sender posts it to a service's door (a local
// stream socket) and waits for the service's acknowledgement, a component
// parses an attachment-point name into a board.

#include <stddef.h>

#include <string>

#include <tavo/tavo_export.h>
#include "plugin/platform/KelvoEventWire.h"

class TAVO_EXPORT KelvoEventFrame {
 public:
  enum Source : int {
    SOURCE_UNKNOWN = 0,
    SOURCE_BOARD_CONFIG = 8,  // board assignment to and release from a domain
  };
  enum Priority : int {
    PRIORITY_NONE = 0,
    PRIORITY_NORMAL = 3,
  };
  // Longest accepted text, without its NUL.
  static constexpr size_t MAX_TEXT = KELVO_EVENT_TEXT_SIZE - 1;

  KelvoEventFrame();

  void setEventCode(int code);
  void setEventSource(Source source);
  void setPriorityLevel(Priority level);
  void setTimeStamp(long seconds);
  void setAsynchronous(bool asynchronous);
  // 0 when text is taken; -1 (frame unchanged) for a null text or one longer
  // than MAX_TEXT.
  int setEventText(const char* text);

  int eventCode() const { return code_; }
  Source eventSource() const { return source_; }
  Priority priorityLevel() const { return priority_; }
  long timeStamp() const { return timeStamp_; }
  bool asynchronous() const { return asynchronous_; }
  const char* eventText() const { return text_; }

  // The wire form of this frame; every byte is set.
  void toRecord(KelvoEventRecord_t& record) const;
  // False (frame unchanged) for a record with a wrong magic or a text that
  // does not end inside its area.
  bool fromRecord(const KelvoEventRecord_t& record);

 private:
  int code_;
  Source source_;
  Priority priority_;
  long timeStamp_;
  bool asynchronous_;
  char text_[KELVO_EVENT_TEXT_SIZE];
};

// sendIt statuses other than a service's own refusal (services refuse with
// positive statuses).
#define KELVO_SEND_NO_SERVICE (-1)  // nothing listens at the door
#define KELVO_SEND_LOST (-2)        // the connection failed before the reply
#define KELVO_SEND_TIMEOUT (-3)     // no reply within the sender's time-out

class TAVO_EXPORT KelvoSendEvent {
 public:
  // Whatever the time-out asked for, a poster waits no longer than this
  // (the agent connection's limit for a silent agent) for the door and its
  // acknowledgement; the service does not act on an event once its poster
  // has stopped waiting.
  static constexpr int kWaitBoundSeconds = 15;
  // The part of the wait left to the service's acknowledgement after the
  // event's deadline: an event acted upon just before it is still told.
  static constexpr int kReplyAllowanceMs = 1000;

  // door: path of the service's socket. replyTimeout: seconds sendIt waits
  // at most, for the connection and the acknowledgement together (0 or
  // less, or more than kWaitBoundSeconds: kWaitBoundSeconds). host: null for
  // this machine; remote services are not reachable from here, so a host
  // makes every sendIt return KELVO_SEND_NO_SERVICE.
  KelvoSendEvent(const char* door, int replyTimeout, const char* host);

  // Delivers the frame on a connection of its own and waits for the reply:
  // 0 when the service acknowledged it, the service's refusal status, or a
  // KELVO_SEND_* status. Never raises SIGPIPE.
  int sendIt(const KelvoEventFrame& frame);

 private:
  std::string door_;
  int replyTimeout_;
  bool remote_;
};

class TAVO_EXPORT KelvoComponent {
 public:
  enum Type : int {
    TYPE_NONE = -1,
    TYPE_CPU_MEM_BOARD = 0,  // SB0..SB17
    TYPE_IO_BOARD = 1,       // IO0..IO17
    TYPE_EXPANDER = 2,       // EX0..EX17
  };
  // Kept first: callers read the type as the component's first member.
  Type type;
  int number;  // slot 0..17, -1 when none

  KelvoComponent();
  void clear();
  // 0 for a board name: prefix SB, IO or EX (upper case) and a slot 0..17
  // written without leading zeros and with nothing after it; -1 otherwise
  // (the component is then cleared).
  int initComponent(const char* name);
};

// The value of HKB_DOOR: the HKB service's door under the current runtime
// root. The text stays valid until the next conversion on the same thread.
class TAVO_EXPORT KelvoDoorName {
 public:
  operator const char*() const;
};

TAVO_EXPORT extern const KelvoDoorName HKB_DOOR;

#endif
