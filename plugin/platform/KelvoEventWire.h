#ifndef KELVO_EVENT_WIRE_H
#define KELVO_EVENT_WIRE_H

// What travels on the HKB door: one fixed record per event, answered by one
// 4-byte status (0 = acknowledged). Native byte order: the door is a local
// socket, so both ends run on this machine.

#include <stdint.h>

#define KELVO_EVENT_MAGIC 0x4b455631u  // "KEV1"
#define KELVO_EVENT_TEXT_SIZE 80       // text and its NUL

struct KelvoEventRecord_t {
  uint32_t magic;                    // KELVO_EVENT_MAGIC
  int32_t code;                      // event code
  int32_t source;                    // KelvoEventFrame::Source
  int32_t priority;                  // KelvoEventFrame::Priority
  int64_t timeStamp;                 // seconds since the epoch
  int32_t asynchronous;              // 0 or 1
  uint32_t reserved;                 // 0; keeps text 8-byte aligned with no hidden padding
  char text[KELVO_EVENT_TEXT_SIZE];  // NUL-terminated; the rest zero
};
static_assert(sizeof(KelvoEventRecord_t) == 112, "the record is a fixed wire layout");

typedef int32_t KelvoEventReply_t;

// Reply of a service to a record it cannot decode.
#define KELVO_REPLY_MALFORMED (-100)
// Reply of a service to a poster it does not serve (another user).
#define KELVO_REPLY_REFUSED (-101)

#endif
