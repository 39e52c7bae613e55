// A callback server fed arbitrary bytes over a connection to its rendezvous
// path. The bytes may name the registered routines: aligned words equal to
// kConfirmToken or kMessageToken are replaced by the words of this run's
// routines, so a corpus reaches the routines whatever the load address.

#include <pthread.h>
#include <string.h>

#include <vector>

#include <tavo/RapcmCallback.h>
#include <tavo/rapcm_types.h>
#include "fuzz/fuzz_support.h"
#include "plugin/platform/TavoSocket.h"
#include "tests/support/ServerWatch.h"

namespace {

constexpr size_t kMaxBytes = 8 * RAPCM_PACKET_SIZE;
using fuzz::kConfirmToken;
using fuzz::kMessageToken;
using fuzz::kReply;
using fuzz::kReq;

ServerWatch gWatch;  // for the end of each input's server thread

int calls;
int confirmRoutine(void*, const char* text) {
  ++calls;
  return text != nullptr ? int(strlen(text)) : -1;
}
int messageRoutine(void*, const char*) {
  ++calls;
  return 0;
}

rapcm_confirm gConfirm = {confirmRoutine, &calls};
rapcm_msg gMessage = {messageRoutine, &calls};

std::vector<uint8_t> withRoutineWords(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  const uint32_t confirmWord = rapcm_routine_word(confirmRoutine);
  const uint32_t messageWord = rapcm_routine_word(messageRoutine);
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t w;
    memcpy(&w, &bytes[i], 4);
    if (w == kConfirmToken) memcpy(&bytes[i], &confirmWord, 4);
    if (w == kMessageToken) memcpy(&bytes[i], &messageWord, 4);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxBytes) return 0;
  std::vector<uint8_t> bytes = withRoutineWords(data, size);
  RapcmCallback server(0, 0, kReq, kReply, &gConfirm, &gMessage);
  int fd = tavoUnixConnect(std::string(TAVO_DOMAINS[0]) + TAVO_SESSIONS[0]);
  FUZZ_CHECK(fd >= 0);
  fuzz::feed(fd, bytes.data(), bytes.size());
  // The end of the bytes is the end of the connection: the server's receive
  // fails there, or a wrong token has ended its loop before.
  shutdown(fd, SHUT_WR);
  FUZZ_CHECK(gWatch.waitExited(server));
  close(fd);
  return 0;
}
