// Callback message framing and transport: a message header and payload cut
// into fixed 4096-byte packets on a connected stream descriptor.

#include <tavo/RapcmCallbackMsgs.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
// poll.h after a libc header, in case libspl's include folder is ever added.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include "plugin/callback/RapcmCallbackPayload.h"
#include "plugin/platform/TavoSocket.h"

namespace {

// Events that end a packet read early; the last three are never reported
// unless asked for, but a change to the requested set must not let them pass.
constexpr short kRcvFailEvents = POLLHUP | POLLERR | POLLNVAL | POLLRDNORM | POLLRDBAND | POLLPRI;
constexpr short kSndFailEvents = POLLHUP | POLLERR | POLLNVAL;

// How many packets a payload of size bytes travels in; an empty one still
// needs a packet for its header.
uint64_t packets_for(int64_t size) {
  const uint64_t n = (static_cast<uint64_t>(size) + RAPCM_MSG_DATA_SIZE - 1) / RAPCM_MSG_DATA_SIZE;
  return n == 0 ? 1 : n;
}

int rapcm_calc_digest(rapcm_packet_t* packet, rapcm_lib_hdr_t* lib_hdr) {
  return (packet != nullptr && lib_hdr != nullptr) ? 0 : -1;
}

int rapcm_check_digest(const rapcm_packet_t* packet) { return packet != nullptr ? 0 : -1; }

// What is left of a poll time-out in milliseconds (-1: none), so that a
// signal that cuts a wait short does not start it over.
class PollTimeout {
 public:
  explicit PollTimeout(int timeout) : timeout_(timeout) { restart(); }
  void restart() {
    if (timeout_ >= 0) clock_gettime(CLOCK_MONOTONIC, &start_);
  }
  int remaining() const {
    if (timeout_ < 0) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spent = (now.tv_sec - start_.tv_sec) * 1000LL + (now.tv_nsec - start_.tv_nsec) / 1000000;
    return spent >= timeout_ ? 0 : static_cast<int>(timeout_ - spent);
  }

 private:
  int timeout_;
  struct timespec start_ = {0, 0};
};

// Every wait and transfer is retried after a signal (EINTR): a handler of
// the host's must cost neither a packet nor half of one.
int rapcm_snd_raw(int fd, const rapcm_packet_t* packet) {
  const char* bytes = reinterpret_cast<const char*>(packet);
  size_t done = 0;
  while (done < RAPCM_PACKET_SIZE) {
    pollfd pfd = {fd, POLLOUT | POLLHUP, 0};
    errno = 0;
    const int rc = poll(&pfd, 1, -1);
    if (rc == -1 && errno == EINTR) continue;
    if (rc == -1) return -1;
    if (rc == 0) return -2;
    if (pfd.revents & POLLOUT) {
      // A peer that has gone costs the caller a -1, not the process.
      const ssize_t n = tavoWriteNoSignal(fd, bytes + done, RAPCM_PACKET_SIZE - done);
      if (n == -1 && errno == EINTR) continue;
      if (n == -1) return -1;
      done += static_cast<size_t>(n);
    }
    if (pfd.revents & kSndFailEvents) return -1;
  }
  return 0;
}

int rapcm_rcv_raw(int fd, rapcm_packet_t* packet, int timeout) {
  memset(packet, 0, sizeof *packet);
  char* bytes = reinterpret_cast<char*>(packet);
  size_t got = 0;
  PollTimeout wait(timeout);
  while (got < RAPCM_PACKET_SIZE) {
    pollfd pfd = {fd, POLLIN | POLLHUP, 0};
    errno = 0;
    const int rc = poll(&pfd, 1, wait.remaining());
    if (rc == -1 && errno == EINTR) continue;
    if (rc == -1) return -1;
    if (rc == 0) return -2;
    if (pfd.revents & POLLIN) {
      const ssize_t n = read(fd, bytes + got, RAPCM_PACKET_SIZE - got);
      if (n == -1 && errno == EINTR) continue;
      if (n <= 0) return -1;  // 0: end of the connection
      got += static_cast<size_t>(n);
      // A peer that closes right after its last packet shows POLLIN|POLLHUP
      // together with it: the packet is whole and is delivered; the next
      // receive meets the hang-up.
      if (got == RAPCM_PACKET_SIZE) return 0;
      wait.restart();
    }
    if (pfd.revents & kRcvFailEvents) return -1;
  }
  return 0;
}

// The diagnostic lines of one receive, in order, written to standard error
// a page at a time and at the end of the receive: a write per packet made
// the receiving thread, not the transport, the bottleneck of a long message.
class ReceiveLines {
 public:
  ReceiveLines() = default;
  ReceiveLines(const ReceiveLines&) = delete;
  ReceiveLines& operator=(const ReceiveLines&) = delete;
  ~ReceiveLines() { flush(); }

  __attribute__((format(printf, 2, 3))) void add(const char* fmt, ...) {
    char line[128];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  }
  // "received message %d of %d\n", the line of every packet after the
  // first, without printf: formatting it took a tenth of a long receive.
  void received(int seq, int count) {
    char line[64];
    char* p = line;
    p = text(p, "received message ");
    p = number(p, seq);
    p = text(p, " of ");
    p = number(p, count);
    *p++ = '\n';
    append(line, static_cast<size_t>(p - line));
  }
  void flush() {
    if (used_ > 0) fwrite(buf_, 1, used_, stderr);
    used_ = 0;
  }

 private:
  void append(const char* line, size_t len) {
    if (used_ + len > sizeof buf_) flush();
    memcpy(buf_ + used_, line, len);
    used_ += len;
  }
  static char* text(char* p, const char* s) {
    while (*s) *p++ = *s++;
    return p;
  }
  static char* number(char* p, int v) {
    long long n = v;
    if (n < 0) {
      *p++ = '-';
      n = -n;
    }
    char digits[24];
    int i = 0;
    do {
      digits[i++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n > 0);
    while (i > 0) *p++ = digits[--i];
    return p;
  }

  char buf_[4096];
  size_t used_ = 0;
};

int rapcm_check_msg_hdr(const rapcm_msg_hdr_t* first, const rapcm_msg_hdr_t* current, ReceiveLines& lines) {
  if (memcmp(first, current, sizeof *first) != 0) {
    lines.add("headers don't match\n");
    return -1;
  }
  return 0;
}

int rapcm_check_lib_hdr(const rapcm_lib_hdr_t* previous, const rapcm_lib_hdr_t* current, ReceiveLines& lines) {
  if (current->seq_num != previous->seq_num + 1) {
    lines.add("message out of sequence: previous = %d current = %d\n", static_cast<int>(previous->seq_num),
              static_cast<int>(current->seq_num));
    return -1;
  }
  if (current->seq_num > previous->num_msgs) {
    lines.add("message out of bounds: %d out of %d\n", static_cast<int>(current->seq_num),
              static_cast<int>(previous->num_msgs));
    return -1;
  }
  lines.received(static_cast<int>(current->seq_num), static_cast<int>(current->num_msgs));
  return 0;
}

// A payload as the pieces it is made of (for a request: the fixed part, the
// caller's text, the padding), copied into each packet from where they lie,
// so that a long text is copied once on its way out.
class PayloadPieces {
 public:
  void add(const char* data, size_t len) {
    if (len == 0) return;
    data_[count_] = data;
    len_[count_++] = len;
    total_ += len;
  }
  size_t total() const { return total_; }
  // The next n bytes, in order.
  void take(char* dst, size_t n) {
    while (n > 0 && next_ < count_) {
      size_t piece = len_[next_] - offset_ < n ? len_[next_] - offset_ : n;
      memcpy(dst, data_[next_] + offset_, piece);
      dst += piece;
      n -= piece;
      offset_ += piece;
      if (offset_ == len_[next_]) {
        ++next_;
        offset_ = 0;
      }
    }
  }

 private:
  const char* data_[3] = {};
  size_t len_[3] = {};
  size_t count_ = 0, total_ = 0, next_ = 0, offset_ = 0;
};

const char kPadding[RAPCM_ALIGN_64_BIT] = {};

// Returns -1 when any packet failed to go out; the rest are still tried so
// the peer sees as much of the message as the descriptor allows.
int rapcm_snd(int fd, rapcm_msg_hdr_t* hdr, PayloadPieces& payload) {
  if (hdr == nullptr || payload.total() > static_cast<size_t>(RAPCM_MAX_MSG_SIZE)) return -1;
  const int len = static_cast<int>(payload.total());
  const uint32_t num_msgs = static_cast<uint32_t>(packets_for(len));

  rapcm_packet_t packet;
  memset(&packet, 0, sizeof packet);
  memset(hdr->reserved, 0, sizeof hdr->reserved);
  packet.msg_hdr = *hdr;
  packet.lib_hdr.data_size = len;
  packet.lib_hdr.num_msgs = num_msgs;
  strncpy(packet.lib_hdr.major_version, RAPCM_MAJOR_VERSION, RAPCM_VERSION_LEN);
  strncpy(packet.lib_hdr.minor_version, RAPCM_MINOR_VERSION, RAPCM_VERSION_LEN);

  int result = 0;
  int remaining = len;
  for (uint32_t i = 1; i <= num_msgs; ++i) {
    const int piece = remaining < RAPCM_MSG_DATA_SIZE ? remaining : RAPCM_MSG_DATA_SIZE;
    packet.lib_hdr.seq_num = i;
    payload.take(packet.data, piece);
    if (rapcm_calc_digest(&packet, &packet.lib_hdr) != 0) fprintf(stderr, "message digest calc failed\n");
    if (rapcm_snd_raw(fd, &packet) != 0) {
      fprintf(stderr, "error sending message number %d\n", static_cast<int>(i));
      result = -1;
    }
    remaining -= piece;
  }
  return result;
}

// A received payload. A request's fixed part is kept apart from its text,
// so that the text lands in a block of its own that becomes the record's
// message without another copy.
struct ReceivedPayload {
  char fixed[RAPCM_REQUEST_FIXED_LEN];
  int fixed_len = 0;
  char* rest = nullptr;  // malloc'd, rest_len bytes (a valid block even for 0)
  int rest_len = 0;
  ReceivedPayload() = default;
  ReceivedPayload(const ReceivedPayload&) = delete;
  ReceivedPayload& operator=(const ReceivedPayload&) = delete;
  ~ReceivedPayload() { free(rest); }
};

bool carries_text(const rapcm_msg_hdr_t& hdr) {
  return (hdr.message_opcode == RAPCM_CONF_CONFIRM_CALLBACK || hdr.message_opcode == RAPCM_CONF_MESSAGE_CALLBACK) &&
         hdr.data_type == RAPCM_REQUEST;
}

// A payload's block, grown as its packets arrive: what a message announces
// is never reserved before it has been sent.
class GrowingBlock {
 public:
  GrowingBlock() = default;
  GrowingBlock(const GrowingBlock&) = delete;
  GrowingBlock& operator=(const GrowingBlock&) = delete;
  ~GrowingBlock() { free(data_); }

  // Room for `need` bytes of a block that will hold `total`; false when
  // memory ran out.
  bool reserve(size_t need, size_t total) {
    if (data_ != nullptr && need <= capacity_) return true;
    size_t next = capacity_ * 2 > kFirstBlock ? capacity_ * 2 : kFirstBlock;
    if (next > total) next = total;
    if (next < need) next = need;
    char* grown = static_cast<char*>(realloc(data_, next > 0 ? next : 1));
    if (grown == nullptr) return false;
    data_ = grown;
    capacity_ = next;
    return true;
  }
  char* data() { return data_; }
  char* release() {
    char* out = data_;
    data_ = nullptr;
    capacity_ = 0;
    return out;
  }

 private:
  static constexpr size_t kFirstBlock = 64 * 1024;
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

// A first packet starts a message that can be received at all: packet 1 of
// a size within the cap, in as many packets as that size needs. Anything
// else fails before another packet is read or a byte reserved: a count that
// disagrees with the size would swallow the messages that follow, or leave
// the payload partly unfilled.
bool starts_message(const rapcm_lib_hdr_t& lib) {
  return lib.seq_num == 1 && lib.data_size >= 0 && lib.data_size <= RAPCM_MAX_MSG_SIZE &&
         lib.num_msgs == packets_for(lib.data_size);
}

// On success *payload holds the payload and *hdr the first packet's header;
// on failure the payload is empty and *hdr is untouched.
int rapcm_rcv(int fd, rapcm_msg_hdr_t* hdr, ReceivedPayload* received, int timeout) {
  rapcm_packet_t packet;
  const int rc = rapcm_rcv_raw(fd, &packet, timeout);
  if (rc != 0) return rc;

  const rapcm_msg_hdr_t reference = packet.msg_hdr;
  rapcm_lib_hdr_t previous = packet.lib_hdr;
  if (!starts_message(previous)) {
    fprintf(stderr, "message refused: size %d in %u packets, first packet %u\n", static_cast<int>(previous.data_size),
            static_cast<unsigned>(previous.num_msgs), static_cast<unsigned>(previous.seq_num));
    return -1;
  }
  const int size = previous.data_size;
  const uint32_t count = previous.num_msgs;

  // The fixed part lies within the first packet.
  const int lead = carries_text(reference) ? (size < RAPCM_REQUEST_FIXED_LEN ? size : RAPCM_REQUEST_FIXED_LEN) : 0;
  memcpy(received->fixed, packet.data, lead);
  const size_t total = static_cast<size_t>(size - lead);
  GrowingBlock payload;
  int failures = payload.reserve(0, total) ? 0 : 1;
  size_t filled = 0;
  // Out of memory part-way, the rest is still read (to stay on packet
  // boundaries) but dropped.
  auto take = [&](const char* from, size_t available) {
    const size_t piece = total - filled < available ? total - filled : available;
    if (piece == 0 || failures != 0) return;
    if (!payload.reserve(filled + piece, total)) {
      ++failures;
      return;
    }
    memcpy(payload.data() + filled, from, piece);
    filled += piece;
  };
  take(packet.data + lead, RAPCM_MSG_DATA_SIZE - lead);

  ReceiveLines lines;
  for (uint32_t i = 2; i <= count; ++i) {
    const int next = rapcm_rcv_raw(fd, &packet, timeout);
    if (next != 0) return next;
    int checks = 0;
    if (rapcm_check_digest(&packet) != 0) ++checks;
    if (rapcm_check_msg_hdr(&reference, &packet.msg_hdr, lines) != 0) ++checks;
    if (rapcm_check_lib_hdr(&previous, &packet.lib_hdr, lines) != 0) ++checks;
    take(packet.data, RAPCM_MSG_DATA_SIZE);
    failures += checks;
    previous = packet.lib_hdr;
  }

  if (failures != 0) return -1;
  received->fixed_len = lead;
  received->rest = payload.release();
  received->rest_len = static_cast<int>(total);
  *hdr = reference;
  return 0;
}

int add_request(int laid_out, const rapcm_request_layout_t& layout, PayloadPieces& pieces) {
  if (laid_out != 0) return 1;
  pieces.add(layout.fixed, RAPCM_REQUEST_FIXED_LEN);
  pieces.add(layout.text, layout.text_bytes);
  pieces.add(kPadding, layout.pad);
  return 0;
}

// Lays out the payload that hdr's opcode and data type call for; *owned is
// what had to be allocated for it, freed by the caller.
int encode_payload(const rapcm_msg_hdr_t* hdr, apcm_params_t* params, rapcm_request_layout_t* layout,
                   PayloadPieces& pieces, char** owned) {
  int length = 0;
  switch (hdr->message_opcode) {
    case RAPCM_CONF_CONFIRM_CALLBACK:
      if (hdr->data_type == RAPCM_REQUEST)
        return add_request(layout_confirm_request(&params->confirm_params, layout), *layout, pieces);
      if (pack_confirm_reply(&params->confirm_params, owned, &length) != 0) return 1;
      pieces.add(*owned, static_cast<size_t>(length));
      return 0;
    case RAPCM_CONF_MESSAGE_CALLBACK:
      if (hdr->data_type != RAPCM_REQUEST) {
        fprintf(stderr, "message callback reply is an error\n");
        return 1;
      }
      return add_request(layout_message_request(&params->msg_params, layout), *layout, pieces);
    case RAPCM_CONF_CALLBACK_ACK:
      return 0;
    default:
      return 1;
  }
}

int decode_payload(const rapcm_msg_hdr_t* hdr, apcm_params_t* params, ReceivedPayload& payload) {
  switch (hdr->message_opcode) {
    case RAPCM_CONF_CONFIRM_CALLBACK:
      if (hdr->data_type == RAPCM_REQUEST)
        return unpack_confirm_request(&params->confirm_params, payload.fixed, payload.fixed_len, &payload.rest,
                                      payload.rest_len);
      return unpack_confirm_reply(&params->confirm_params, payload.rest, payload.rest_len);
    case RAPCM_CONF_MESSAGE_CALLBACK:
      if (hdr->data_type != RAPCM_REQUEST) {
        fprintf(stderr, "message callback reply is an error\n");
        return 1;
      }
      return unpack_message_request(&params->msg_params, payload.fixed, payload.fixed_len, &payload.rest,
                                    payload.rest_len);
    case RAPCM_CONF_CALLBACK_ACK:
      return 0;
    default:
      return 1;
  }
}

// What a receive allocated for one record; nulled so a second cleanup
// frees nothing.
template <typename Record>
void release(Record*& record, char*& message) {
  free(record);
  free(message);
  record = nullptr;
  message = nullptr;
}

}  // namespace

extern "C" {

int rapcm_snd_msg(int fd, rapcm_msg_hdr_t* hdr, apcm_params_t* params, int /*unused*/) {
  if (hdr == nullptr || params == nullptr) return -1;
  rapcm_request_layout_t layout;
  PayloadPieces pieces;
  char* owned = nullptr;
  int rc = encode_payload(hdr, params, &layout, pieces, &owned) != 0 ? -1 : rapcm_snd(fd, hdr, pieces);
  free(owned);
  return rc;
}

int rapcm_rcv_msg(int fd, rapcm_msg_hdr_t* hdr, apcm_params_t* params, int* /*unused_out*/, int timeout) {
  if (hdr == nullptr || params == nullptr) return -1;
  memset(params, 0, sizeof *params);
  ReceivedPayload payload;
  const int rc = rapcm_rcv(fd, hdr, &payload, timeout);
  if (rc != 0) return rc;
  return decode_payload(hdr, params, payload) != 0 ? -1 : 0;
}

int rapcm_cleanup_params(int opcode, apcm_params_t* params) {
  if (params == nullptr) return -1;
  switch (opcode) {
    case RAPCM_CONF_CONFIRM_CALLBACK:
      release(params->confirm_params.confp, params->confirm_params.message);
      return 0;
    case RAPCM_CONF_MESSAGE_CALLBACK:
      release(params->msg_params.msgp, params->msg_params.message);
      return 0;
    case RAPCM_CONF_CALLBACK_ACK:
      return 0;
    default:
      return -1;
  }
}

}  // extern "C"
