// callConfirm and callMessage against a fake server whose answers are the
// fuzzer's bytes. The first byte chooses the calls (bit set: a confirm);
// the rest is what the server "sends", queued before the first call.

#include <sys/socket.h>

#include <tavo/RapcmCallbackProxy.h>
#include "fuzz/fuzz_support.h"
#include "plugin/platform/TavoSocket.h"

namespace {

constexpr size_t kMaxBytes = 8 * RAPCM_PACKET_SIZE + 1;
using fuzz::kReply;
using fuzz::kReq;
constexpr int kCalls = 6;

int routine(void*, const char*) { return 0; }

int listenFd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  listenFd = tavoUnixListen(std::string(TAVO_DOMAINS[0]) + TAVO_SESSIONS[0], 0666, 4);
  if (listenFd < 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxBytes) return 0;
  const uint8_t plan = data[0];
  RapcmCallbackProxy proxy(0, 0, kReq, kReply);
  int server = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  FUZZ_CHECK(server >= 0);
  fuzz::feed(server, data + 1, size - 1);
  shutdown(server, SHUT_WR);

  rapcm_confirm confirm = {routine, &listenFd};
  rapcm_msg message = {routine, &listenFd};
  for (int i = 0; i < kCalls; ++i) {
    if (plan & (1u << i)) {
      confirm_callback_params_t p = {&confirm, const_cast<char*>("Unconfigure SB3?"), 0};
      int rc = proxy.callConfirm(&p);
      // A zero-extended 16-bit answer is all a reply can carry.
      FUZZ_CHECK(p.response >= 0 && p.response <= 0xffff);
      (void)rc;
    } else {
      msg_callback_params_t p = {&message, const_cast<char*>("progress")};
      proxy.callMessage(&p);
    }
  }
  close(server);
  return 0;
}
