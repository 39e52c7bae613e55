#include "plugin/platform/KelvoEvent.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include <tavo/TavoPaths.h>
#include "plugin/platform/KelvoEventWire.h"
#include "plugin/platform/TavoSocket.h"

static_assert(offsetof(KelvoComponent, type) == 0, "callers read the type as the first member");

// ---- KelvoEventFrame

KelvoEventFrame::KelvoEventFrame()
    : code_(0), source_(SOURCE_UNKNOWN), priority_(PRIORITY_NONE), timeStamp_(0), asynchronous_(false) {
  memset(text_, 0, sizeof text_);
}

void KelvoEventFrame::setEventCode(int code) { code_ = code; }
void KelvoEventFrame::setEventSource(Source source) { source_ = source; }
void KelvoEventFrame::setPriorityLevel(Priority level) { priority_ = level; }
void KelvoEventFrame::setTimeStamp(long seconds) { timeStamp_ = seconds; }
void KelvoEventFrame::setAsynchronous(bool asynchronous) { asynchronous_ = asynchronous; }

int KelvoEventFrame::setEventText(const char* text) {
  if (text == nullptr) return -1;
  // The scan stops after 80 bytes, so a longer text is never read to its end: 79 characters pass,
  // 80 give len 80 and are rejected.
  size_t len = strnlen(text, MAX_TEXT + 1);
  if (len > MAX_TEXT) return -1;
  memcpy(text_, text, len);
  // Clears what a longer earlier text left behind, since toRecord copies the whole array. With len
  // at most 79, at least one NUL remains.
  memset(text_ + len, 0, sizeof text_ - len);
  return 0;
}

void KelvoEventFrame::toRecord(KelvoEventRecord_t& record) const {
  memset(&record, 0, sizeof record);
  record.magic = KELVO_EVENT_MAGIC;
  record.code = code_;
  record.source = source_;
  record.priority = priority_;
  record.timeStamp = timeStamp_;
  record.asynchronous = asynchronous_ ? 1 : 0;
  memcpy(record.text, text_, sizeof record.text);
}

bool KelvoEventFrame::fromRecord(const KelvoEventRecord_t& record) {
  // Both checks precede the first assignment. The NUL check also means setEventText below cannot
  // fail, as the text is then at most 79 characters.
  if (record.magic != KELVO_EVENT_MAGIC || memchr(record.text, '\0', sizeof record.text) == nullptr) return false;
  code_ = record.code;
  source_ = Source(record.source);
  priority_ = Priority(record.priority);
  timeStamp_ = long(record.timeStamp);
  asynchronous_ = record.asynchronous != 0;
  setEventText(record.text);
  return true;
}

// ---- KelvoSendEvent

KelvoSendEvent::KelvoSendEvent(const char* door, int replyTimeout, const char* host)
    : door_(door ? door : ""), replyTimeout_(replyTimeout), remote_(host != nullptr) {}

int KelvoSendEvent::sendIt(const KelvoEventFrame& frame) {
  if (remote_) return KELVO_SEND_NO_SERVICE;
  const int bound = replyTimeout_ > 0 && replyTimeout_ < kWaitBoundSeconds ? replyTimeout_ : kWaitBoundSeconds;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
  int fd = tavoUnixConnectWithin(door_, bound);
  if (fd < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? KELVO_SEND_TIMEOUT : KELVO_SEND_NO_SERVICE;

  KelvoEventRecord_t record;
  frame.toRecord(record);
  record.deadline = kelvoDeadlineIn(uint32_t(bound * 1000 - kReplyAllowanceMs));
  KelvoEventReply_t reply = 0;
  int status = 0;
  // A service that refuses the poster answers before it reads and closes,
  // so a failed write may still leave its answer to be read.
  if (tavoWriteAll(fd, &record, sizeof record) != 0 && errno != EPIPE && errno != ECONNRESET) {
    status = errno == EAGAIN || errno == EWOULDBLOCK ? KELVO_SEND_TIMEOUT : KELVO_SEND_LOST;
  } else {
    int rc = tavoRecvAllUntil(fd, &reply, sizeof reply, &deadline);
    if (rc == 0)
      status = reply;
    else if (rc < 0 && errno == ETIMEDOUT)
      status = KELVO_SEND_TIMEOUT;
    else
      status = KELVO_SEND_LOST;
  }
  close(fd);
  return status;
}

// ---- KelvoComponent

namespace {

struct BoardPrefix {
  const char* text;
  KelvoComponent::Type type;
};
// Each text must be exactly two characters: initComponent compares two and parses the slot from
// name + 2.
constexpr BoardPrefix kPrefixes[] = {
    {"SB", KelvoComponent::TYPE_CPU_MEM_BOARD},
    {"IO", KelvoComponent::TYPE_IO_BOARD},
    {"EX", KelvoComponent::TYPE_EXPANDER},
};
constexpr int kSlots = 18;

// Slot number of digits, or -1. One spelling per slot, so "SB01" is not SB1:
// the service receives the name as text and must not see two for one board.
int parseSlot(const char* digits) {
  // Each character is read only after the one before it proved not to be the NUL, so a short name
  // is not overrun. "17" gives 1 * 10 + 7 = 17 and passes, "18" is out of range, and "170" fails
  // on its third character.
  if (digits[0] < '0' || digits[0] > '9') return -1;
  if (digits[1] == '\0') return digits[0] - '0';
  if (digits[0] == '0' || digits[1] < '0' || digits[1] > '9' || digits[2] != '\0') return -1;
  int slot = (digits[0] - '0') * 10 + (digits[1] - '0');
  return slot < kSlots ? slot : -1;
}

}  // namespace

KelvoComponent::KelvoComponent() { clear(); }

void KelvoComponent::clear() {
  type = TYPE_NONE;
  number = -1;
}

int KelvoComponent::initComponent(const char* name) {
  clear();
  if (name == nullptr) return -1;
  for (const BoardPrefix& prefix : kPrefixes) {
    if (strncmp(name, prefix.text, 2) != 0) continue;
    int slot = parseSlot(name + 2);
    if (slot < 0) return -1;
    type = prefix.type;
    number = slot;
    return 0;
  }
  return -1;
}

// ---- HKB_DOOR

const KelvoDoorName HKB_DOOR;

// The string belongs to the thread, so the pointer outlives this call and a conversion on another
// thread cannot change it.
KelvoDoorName::operator const char*() const {
  // Read afresh each time: tests and start-up may move the runtime root.
  thread_local std::string door;
  door = tavoHkbDoorPath();
  return door.c_str();
}
