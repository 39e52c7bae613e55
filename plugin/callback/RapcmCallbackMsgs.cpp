// Callback message framing and transport: a message header and payload cut
// into fixed 4096-byte packets on a connected stream descriptor.

#include "RapcmCallbackMsgs.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
// poll.h after a libc header, in case libspl's include folder is ever added.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RapcmCallbackPayload.h"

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

// A peer that has gone must cost the caller a -1, not the process: plain
// write() would raise SIGPIPE.
ssize_t write_nosignal(int fd, const char* buf, size_t len) {
  ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
  if (n == -1 && errno == ENOTSOCK) n = write(fd, buf, len);
  return n;
}

int rapcm_snd_raw(int fd, const rapcm_packet_t* packet) {
  const char* bytes = reinterpret_cast<const char*>(packet);
  size_t done = 0;
  while (done < RAPCM_PACKET_SIZE) {
    pollfd pfd = {fd, POLLOUT | POLLHUP, 0};
    errno = 0;
    const int rc = poll(&pfd, 1, -1);
    if (rc == -1) return -1;
    if (rc == 0) return -2;
    if (pfd.revents & POLLOUT) {
      const ssize_t n = write_nosignal(fd, bytes + done, RAPCM_PACKET_SIZE - done);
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
  while (got < RAPCM_PACKET_SIZE) {
    pollfd pfd = {fd, POLLIN | POLLHUP, 0};
    errno = 0;
    const int rc = poll(&pfd, 1, timeout);
    if (rc == -1) return -1;
    if (rc == 0) return -2;
    if (pfd.revents & POLLIN) {
      const ssize_t n = read(fd, bytes + got, RAPCM_PACKET_SIZE - got);
      if (n <= 0) return -1;  // 0: end of the connection
      got += static_cast<size_t>(n);
      // A peer that closes right after its last packet shows POLLIN|POLLHUP
      // together with it: the packet is whole and is delivered; the next
      // receive meets the hang-up.
      if (got == RAPCM_PACKET_SIZE) return 0;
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
    const size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    if (used_ + len > sizeof buf_) flush();
    memcpy(buf_ + used_, line, len);
    used_ += len;
  }
  void flush() {
    if (used_ > 0) fwrite(buf_, 1, used_, stderr);
    used_ = 0;
  }

 private:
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
  lines.add("received message %d of %d\n", static_cast<int>(current->seq_num),
          static_cast<int>(current->num_msgs));
  return 0;
}

// Returns -1 when any packet failed to go out; the rest are still tried so
// the peer sees as much of the message as the descriptor allows.
int rapcm_snd(int fd, rapcm_msg_hdr_t* hdr, const char* data, int len) {
  if (hdr == nullptr || len < 0) return -1;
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
  const char* pos = data;
  for (uint32_t i = 1; i <= num_msgs; ++i) {
    const int piece = remaining < RAPCM_MSG_DATA_SIZE ? remaining : RAPCM_MSG_DATA_SIZE;
    packet.lib_hdr.seq_num = i;
    if (pos != nullptr) memcpy(packet.data, pos, piece);
    if (rapcm_calc_digest(&packet, &packet.lib_hdr) != 0) fprintf(stderr, "message digest calc failed\n");
    if (rapcm_snd_raw(fd, &packet) != 0) {
      fprintf(stderr, "error sending message number %d\n", static_cast<int>(i));
      result = -1;
    }
    if (pos != nullptr) pos += piece;
    remaining -= piece;
  }
  return result;
}

// On success *data owns *len payload bytes (a valid block even for 0) and
// *hdr holds the first packet's header; on failure *data is null and *hdr
// is untouched.
int rapcm_rcv(int fd, rapcm_msg_hdr_t* hdr, char** data, int* len, int timeout) {
  *data = nullptr;
  rapcm_packet_t packet;
  const int rc = rapcm_rcv_raw(fd, &packet, timeout);
  if (rc != 0) return rc;

  const rapcm_msg_hdr_t reference = packet.msg_hdr;
  rapcm_lib_hdr_t previous = packet.lib_hdr;
  const int32_t size = previous.data_size;
  const uint64_t count = previous.num_msgs;
  // A count that disagrees with the size would leave the payload partly
  // unfilled. Such a message is still read to its announced end, so the
  // stream stays on packet boundaries, but nothing is allocated for it.
  const bool consistent = size >= 0 && count == packets_for(size);
  int failures = consistent ? 0 : 1;

  char* payload = nullptr;
  if (consistent) {
    payload = static_cast<char*>(malloc(size > 0 ? size : 1));
    if (payload == nullptr) return -1;
  }
  int remaining = consistent ? size : 0;
  int filled = 0;
  auto take = [&](const rapcm_packet_t& p) {
    const int piece = remaining < RAPCM_MSG_DATA_SIZE ? remaining : RAPCM_MSG_DATA_SIZE;
    if (piece > 0) memcpy(payload + filled, p.data, piece);
    filled += piece;
    remaining -= piece;
  };
  take(packet);

  ReceiveLines lines;
  for (uint64_t i = 2; i <= count; ++i) {
    const int next = rapcm_rcv_raw(fd, &packet, timeout);
    if (next != 0) {
      free(payload);
      return next;
    }
    if (rapcm_check_digest(&packet) != 0) ++failures;
    if (rapcm_check_msg_hdr(&reference, &packet.msg_hdr, lines) != 0) ++failures;
    if (rapcm_check_lib_hdr(&previous, &packet.lib_hdr, lines) != 0) ++failures;
    take(packet);
    previous = packet.lib_hdr;
  }

  if (failures != 0) {
    free(payload);
    return -1;
  }
  *data = payload;
  *len = size;
  *hdr = reference;
  return 0;
}

int encode_payload(const rapcm_msg_hdr_t* hdr, apcm_params_t* params, char** payload, int* length) {
  switch (hdr->message_opcode) {
    case RAPCM_CONF_CONFIRM_CALLBACK:
      return hdr->data_type == RAPCM_REQUEST ? pack_confirm_request(&params->confirm_params, payload, length)
                                             : pack_confirm_reply(&params->confirm_params, payload, length);
    case RAPCM_CONF_MESSAGE_CALLBACK:
      if (hdr->data_type != RAPCM_REQUEST) {
        fprintf(stderr, "message callback reply is an error\n");
        return 1;
      }
      return pack_message_request(&params->msg_params, payload, length);
    case RAPCM_CONF_CALLBACK_ACK:
      return 0;
    default:
      return 1;
  }
}

int decode_payload(const rapcm_msg_hdr_t* hdr, apcm_params_t* params, const char* payload, int length) {
  switch (hdr->message_opcode) {
    case RAPCM_CONF_CONFIRM_CALLBACK:
      return hdr->data_type == RAPCM_REQUEST ? unpack_confirm_request(&params->confirm_params, payload, length)
                                             : unpack_confirm_reply(&params->confirm_params, payload, length);
    case RAPCM_CONF_MESSAGE_CALLBACK:
      if (hdr->data_type != RAPCM_REQUEST) {
        fprintf(stderr, "message callback reply is an error\n");
        return 1;
      }
      return unpack_message_request(&params->msg_params, payload, length);
    case RAPCM_CONF_CALLBACK_ACK:
      return 0;
    default:
      return 1;
  }
}

}  // namespace

extern "C" {

int rapcm_snd_msg(int fd, rapcm_msg_hdr_t* hdr, apcm_params_t* params, int /*unused*/) {
  if (hdr == nullptr || params == nullptr) return -1;
  char* payload = nullptr;
  int length = 0;
  if (encode_payload(hdr, params, &payload, &length) != 0) {
    free(payload);
    return -1;
  }
  const int rc = rapcm_snd(fd, hdr, payload, length);
  free(payload);
  return rc;
}

int rapcm_rcv_msg(int fd, rapcm_msg_hdr_t* hdr, apcm_params_t* params, int* /*unused_out*/, int timeout) {
  if (hdr == nullptr || params == nullptr) return -1;
  memset(params, 0, sizeof *params);
  char* payload = nullptr;
  int length = 0;
  const int rc = rapcm_rcv(fd, hdr, &payload, &length, timeout);
  if (rc != 0) return rc;
  const int failed = decode_payload(hdr, params, payload, length);
  free(payload);
  return failed != 0 ? -1 : 0;
}

int rapcm_cleanup_params(int opcode, apcm_params_t* params) {
  if (params == nullptr) return -1;
  switch (opcode) {
    case RAPCM_CONF_CONFIRM_CALLBACK:
      free(params->confirm_params.confp);
      free(params->confirm_params.message);
      params->confirm_params.confp = nullptr;
      params->confirm_params.message = nullptr;
      return 0;
    case RAPCM_CONF_MESSAGE_CALLBACK:
      free(params->msg_params.msgp);
      free(params->msg_params.message);
      params->msg_params.msgp = nullptr;
      params->msg_params.message = nullptr;
      return 0;
    case RAPCM_CONF_CALLBACK_ACK:
      return 0;
    default:
      return -1;
  }
}

}  // extern "C"
