#ifndef KELVO_EVENT_WIRE_H
#define KELVO_EVENT_WIRE_H

// What travels on the HKB door: one fixed record per event, answered by one
// 4-byte status (0 = acknowledged). Native byte order: the door is a local
// socket, so both ends run on this machine.

#include <stdint.h>
#include <time.h>

#define KELVO_EVENT_MAGIC 0x4b455631u  // "KEV1"
#define KELVO_EVENT_TEXT_SIZE 80       // text and its NUL

struct KelvoEventRecord_t {
  uint32_t magic;                    // KELVO_EVENT_MAGIC
  int32_t code;                      // event code
  int32_t source;                    // KelvoEventFrame::Source
  int32_t priority;                  // KelvoEventFrame::Priority
  int64_t timeStamp;                 // seconds since the epoch
  int32_t asynchronous;              // 0 or 1
  uint32_t deadline;                 // kelvoDeadlineIn's stamp, or 0 for none; keeps text 8-byte aligned
  char text[KELVO_EVENT_TEXT_SIZE];  // NUL-terminated; the rest zero
};
static_assert(sizeof(KelvoEventRecord_t) == 112, "the record is a fixed wire layout");

typedef int32_t KelvoEventReply_t;

// Reply of a service to a record it cannot decode.
#define KELVO_REPLY_MALFORMED (-100)
// Reply of a service to a poster it does not serve (another user).
#define KELVO_REPLY_REFUSED (-101)
// Reply of a service to an event whose poster has stopped waiting: it is
// not acted upon, as its poster reports it failed.
#define KELVO_REPLY_EXPIRED (-102)

// The poster's deadline travels with its event: the low 32 bits of the
// machine's monotonic clock in milliseconds, which every process on it
// shares, compared modulo 2^32 (0 is never a deadline).
inline uint32_t kelvoNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}
inline uint32_t kelvoDeadlineIn(uint32_t ms) {
  uint32_t d = kelvoNowMs() + ms;
  return d == 0 ? 1 : d;
}
inline bool kelvoDeadlinePassed(uint32_t deadline) { return deadline != 0 && int32_t(deadline - kelvoNowMs()) <= 0; }

#endif
