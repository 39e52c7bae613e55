/*
 * Lets a test play either peer of a callback connection: it builds packets with whatever header
 * fields it likes, writes them raw to one end of a socket pair and has the library receive on the
 * other, or reads back what the library sent. The builders check nothing, so a test can announce
 * sizes and counts that contradict the data. Captured stderr is read through text(), which also
 * ends the capture.
 */
#ifndef TESTS_WIRE_FIXTURE_H
#define TESTS_WIRE_FIXTURE_H

// Small fixtures for the wire tests: a connected socket pair, crafted
// packets written and read byte for byte, and a capture of fd 2.

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavo/RapcmCallbackMsgs.h>

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    closeEnd(0);
    closeEnd(1);
  }
  // Marking the end as -1 lets a test hang up early without the destructor closing that descriptor
  // number again.
  void closeEnd(int i) {
    if (fd[i] != -1) close(fd[i]);
    fd[i] = -1;
  }
};

inline rapcm_msg_hdr_t makeHdr(uint8_t opcode, uint8_t type, int32_t status = 0, uint32_t req = 0x11223344,
                               uint32_t reply = 0x55667788) {
  rapcm_msg_hdr_t h;
  // Clears the reserved bytes too, so whole headers can be compared with memcmp.
  memset(&h, 0, sizeof h);
  h.message_opcode = opcode;
  h.data_type = type;
  h.status = status;
  h.random_req = req;
  h.random_reply = reply;
  return h;
}

// data_size is the size of the whole message, repeated in each of its packets, while piece is this
// packet's share; seq counts from 1.
inline rapcm_packet_t makePacket(const rapcm_msg_hdr_t& hdr, int32_t data_size, uint32_t seq, uint32_t num,
                                 const std::string& piece = std::string()) {
  rapcm_packet_t p;
  memset(&p, 0, sizeof p);
  p.msg_hdr = hdr;
  p.lib_hdr.data_size = data_size;
  p.lib_hdr.seq_num = seq;
  p.lib_hdr.num_msgs = num;
  memcpy(p.data, piece.data(), piece.size() < sizeof p.data ? piece.size() : sizeof p.data);
  return p;
}

// A whole message as a well-behaved sender would frame it.
inline std::vector<rapcm_packet_t> framePayload(const rapcm_msg_hdr_t& hdr, const std::string& payload) {
  std::vector<rapcm_packet_t> out;
  // Rounds up: with 4036 data bytes to a packet, 5000 bytes need 2. An empty payload still takes
  // one packet.
  const uint32_t num = payload.empty() ? 1 : (payload.size() + RAPCM_MSG_DATA_SIZE - 1) / RAPCM_MSG_DATA_SIZE;
  for (uint32_t i = 1; i <= num; ++i)
    out.push_back(makePacket(hdr, static_cast<int32_t>(payload.size()), i, num,
                             payload.substr((i - 1) * RAPCM_MSG_DATA_SIZE, RAPCM_MSG_DATA_SIZE)));
  return out;
}

inline void writeBytes(int fd, const void* buf, size_t len) {
  // MSG_NOSIGNAL makes a write to a closed peer fail this check instead of killing the test with
  // SIGPIPE.
  ASSERT_EQ(send(fd, buf, len, MSG_NOSIGNAL), static_cast<ssize_t>(len));
}

inline void writePackets(int fd, const std::vector<rapcm_packet_t>& packets) {
  for (const auto& p : packets) writeBytes(fd, &p, sizeof p);
}

inline int receive(int fd, rapcm_msg_hdr_t* hdr, apcm_params_t* params, int timeout = -1) {
  int unused = 0;
  return rapcm_rcv_msg(fd, hdr, params, &unused, timeout);
}

// One packet off the wire; false when fewer than 4096 bytes came.
inline bool readPacket(int fd, rapcm_packet_t* p) {
  return recv(fd, p, sizeof *p, MSG_WAITALL) == static_cast<ssize_t>(sizeof *p);
}

inline bool readable(int fd) {
  pollfd pfd = {fd, POLLIN, 0};
  // Never waits. A hang-up also counts as readable, so a false result means neither data nor end
  // of file is pending.
  return poll(&pfd, 1, 0) == 1;
}

// Everything written to fd 2 between construction and text().
class StderrCapture {
 public:
  StderrCapture() {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    fclose(file_);
  }
  std::string text() {
    // Puts fd 2 back before reading, which also flushes buffered output into the file.
    restore();
    std::string out;
    rewind(file_);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    // Makes a second call harmless, as when the destructor follows text().
    if (saved_ == -1) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_ = -1;
};

#endif
