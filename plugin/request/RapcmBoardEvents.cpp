/*
 * Turns a list of board names into events for the HKB service and posts them one by one. Posting
 * first converts the whole list into heap texts, so a single bad name stops the request before
 * anything is sent. The texts belong to a guard object while they are built, then to the posting
 * function, which frees them once its loop is over.
 */
#include "plugin/request/RapcmBoardEvents.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <new>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include "plugin/platform/KelvoEvent.h"
#include "plugin/request/RapcmQMAInterface.h"

namespace {

constexpr int kHkbSenderArg = 56;  // the sender's reply time-out, in seconds
constexpr size_t kTextArea = 80;

// One name's event text, as a heap copy of its exact length in text.
int buildEventText(unsigned domain_id, const char* name, KelvoComponent& component, char*& text) {
  component.clear();
  if (name == nullptr) return TAVO_PARAM_INVALID;
  if (component.initComponent(name) != 0) return TAVO_PARAM_INVALID;
  if (component.type != KelvoComponent::TYPE_CPU_MEM_BOARD && component.type != KelvoComponent::TYPE_IO_BOARD)
    return TAVO_PARAM_INVALID;
  char area[kTextArea];
  // Domain 2 and name SB3 give "2:SB3". With a one-digit domain, names up to 77 characters fit the
  // 80-byte area; at 78 snprintf returns 80 and the name is refused.
  int len = snprintf(area, sizeof area, "%d:%s", int(domain_id), name);
  // A cut text would name another board: refuse it instead.
  if (len < 0 || size_t(len) >= sizeof area) return TAVO_PARAM_INVALID;
  text = new (std::nothrow) char[len + 1];
  if (text == nullptr) return RAPCM_EVENTS_NO_MEMORY;
  memcpy(text, area, size_t(len) + 1);
  return 0;
}

// The texts of one conversion, freed on every way out of it (an exception
// of any type included) unless they are handed over.
class BuiltTexts {
 public:
  explicit BuiltTexts(int n) : n_(n), texts_(new (std::nothrow) char*[n]) {
    // Entries start null so that cleanup after a partial conversion meets only built texts or
    // null, which delete[] accepts.
    if (texts_)
      for (int i = 0; i < n; ++i) texts_[i] = nullptr;
  }
  ~BuiltTexts() { cleanupArrayOfStrings(n_, texts_); }
  BuiltTexts(const BuiltTexts&) = delete;
  BuiltTexts& operator=(const BuiltTexts&) = delete;

  char** get() const { return texts_; }
  char** release() {
    // Leaves null behind, which makes the destructor's cleanup a no-op.
    char** t = texts_;
    texts_ = nullptr;
    return t;
  }

 private:
  int n_;
  char** texts_;
};

}  // namespace

int convertToHKBEventFormat(unsigned domain_id, int n_apids, char* const* ap_ids, rapcm_board_id_type_t board_id_type,
                            int& count, char**& texts) {
  if (ap_ids == nullptr || n_apids < 0 || domain_id >= TAVO_NUM_DOMAINS || board_id_type == RAPCM_BOARD_ID_PHYSICAL)
    return TAVO_PARAM_INVALID;

  int code = 0;
  bool failed = false;
  BuiltTexts built(n_apids);
  if (built.get() == nullptr) {
    code = RAPCM_EVENTS_NO_MEMORY;
    failed = true;
  } else {
    try {
      KelvoComponent component;
      for (int i = 0; i < n_apids && !failed; ++i) {
        code = buildEventText(domain_id, ap_ids[i], component, built.get()[i]);
        failed = code != 0;
      }
    } catch (int thrown) {
      // Only a thrown int becomes a status; an exception of another type passes to the caller
      // while built frees the texts made so far.
      code = thrown;
      failed = true;
    }
  }

  if (failed) {
    if (code == RAPCM_EVENTS_NO_MEMORY) TAVO_LOG_FAILURE(MEM_ALLOC_FAILED, "convertToHKBEventFormat");
    texts = nullptr;
    count = 0;
    return code;
  }
  // An empty list also gets here: count is 0 and texts is a non-null empty array that still has to
  // be freed.
  texts = built.release();
  count = n_apids;
  return 0;
}

int sendEventsToHKB(unsigned domain_id, int n_apids, char* const* ap_ids, rapcm_cmd_t cmd,
                    rapcm_board_id_type_t board_id_type) {
  KelvoSendEvent sender(HKB_DOOR, kHkbSenderArg, NULL);
  KelvoEventFrame frame;
  int status = 0;

  frame.setEventCode(cmd == RAPCM_CMD_ASSIGN ? 0 : 1);
  timeval now;
  gettimeofday(&now, nullptr);
  frame.setEventSource(KelvoEventFrame::SOURCE_BOARD_CONFIG);
  frame.setPriorityLevel(KelvoEventFrame::PRIORITY_NORMAL);
  frame.setTimeStamp(long(now.tv_sec));
  frame.setAsynchronous(false);

  int count = 0;
  char** texts = nullptr;
  status = convertToHKBEventFormat(domain_id, n_apids, ap_ids, board_id_type, count, texts);
  if (status != 0) {
    cleanupArrayOfStrings(count, texts);
    return status;
  }

  // The conversion has refused domains out of range by now.
  const char domain = tavoDomainLetter(domain_id);
  // The first failure ends the loop: if the second of three sends fails, the first event is
  // already out and the third is not tried.
  for (int i = 0; i < count; ++i) {
    int rc = frame.setEventText(texts[i]);
    if (rc != 0) {
      TAVO_LOG_FAILURE(TAVO_SET_EVENT_TEXT_FAILED, domain, texts[i], rc);
      status = TAVO_SET_EVENT_TEXT_FAILED;
      break;
    }
    rc = sender.sendIt(frame);
    if (rc != 0) {
      TAVO_LOG_FAILURE(TAVO_SEND_EVENT_TO_HKB_FAILED, domain, texts[i], rc);
      status = TAVO_SEND_EVENT_TO_HKB_FAILED;
      break;
    }
  }
  cleanupArrayOfStrings(count, texts);
  return status;
}
