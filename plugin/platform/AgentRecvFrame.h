#ifndef AGENT_RECV_FRAME_H
#define AGENT_RECV_FRAME_H

// The frame receive behind agentRecv, with a say over the memory it takes:
// the body's buffer starts at AGENT_FIRST_PIECE and doubles as bytes arrive,
// so a declared length costs memory only once its bytes come, and grow(size)
// is asked before each growth to size bytes. A false answer ends the receive
// with AGENT_IO_FULL. A template, so that a receiver's own policy (the
// server's budget, agent/AgentByteBudget.h) needs nothing exported from the
// shipped library.

#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "plugin/platform/AgentProtocol.h"
#include "plugin/platform/TavoSocket.h"

constexpr size_t AGENT_FIRST_PIECE = 64 * 1024;

template <class Grow>
int agentRecvGrowing(int fd, AgentMessage& msg, int limitMs, Grow&& grow) {
  std::chrono::steady_clock::time_point deadline;
  if (limitMs >= 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  const auto* until = limitMs >= 0 ? &deadline : nullptr;
  auto failed = [] { return errno == ETIMEDOUT ? AGENT_IO_TIMEOUT : AGENT_IO_FAILED; };
  uint32_t len = 0;
  int rc = tavoRecvAllUntil(fd, &len, sizeof len, until);
  if (rc == 1) return AGENT_IO_CLOSED;
  if (rc != 0) return failed();
  len = ntohl(len);
  if (len == 0 || len > AGENT_MAX_FRAME) return AGENT_IO_MALFORMED;
  std::vector<char> body;
  for (size_t have = 0; have < len;) {
    size_t next = std::min<size_t>(len, std::max(body.size() * 2, AGENT_FIRST_PIECE));
    // Asked for what the buffer holds, not what it is filled to: exactly
    // next, reserved before the bytes go in, so no growth rounds it up
    // behind the receiver's back.
    if (!grow(next)) return AGENT_IO_FULL;
    try {
      std::vector<char> bigger;
      bigger.reserve(next);
      bigger.assign(body.begin(), body.end());
      bigger.resize(next);
      body.swap(bigger);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return AGENT_IO_FAILED;
    }
    if (body.capacity() != next && !grow(body.capacity())) return AGENT_IO_FULL;
    rc = tavoRecvAllUntil(fd, body.data() + have, next - have, until);
    if (rc == 1) errno = ECONNRESET;  // the peer closed inside a frame
    if (rc != 0) return failed();
    have = next;
  }
  return msg.unpack(body.data(), len) ? AGENT_IO_OK : AGENT_IO_MALFORMED;
}

#endif
