// RapcmRequestProxy reading a fake agent's replies: the first byte chooses
// the operation after the session request, the rest is what the agent
// "sends", queued before the first call. Out values must be well formed
// whatever the replies held.

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "fuzz/fuzz_support.h"
#include "plugin/platform/RapcmRequestProxy.h"
#include "plugin/platform/TavoSocket.h"

namespace {

// One byte for the operation and up to 64 KiB of replies.
constexpr size_t kMaxBytes = 64 * 1024 + 1;

int routine(void*, const char*) { return 0; }

// Opened once by LLVMFuzzerInitialize; each input accepts its own connection from it.
int listenFd = -1;

// The search is bounded by the field's size, so a missing terminator is reported instead of being
// read past.
void checkText(const char* s, size_t n) { FUZZ_CHECK(memchr(s, '\0', n) != nullptr); }

// Runs one call on a proxy whose session request has succeeded. The operation is the byte modulo
// 7, so 3 and 10 both choose list_ext, and 6 reaches the default, ri_init.
void runOperation(RapcmRequestProxy& proxy, uint8_t op) {
  char name[] = "SB3";
  char* ids[] = {name, nullptr};
  rapcm_confirm confirm = {routine, nullptr};
  rapcm_msg message = {routine, nullptr};
  char* errstring = nullptr;
  switch (op % 7) {
    case 0:
      // The count of 2 covers the null entry as well, so the proxy also has to send a null
      // attachment point id.
      proxy.change_state(RAPCM_CMD_CONFIGURE, 2, ids, "opt", &confirm, &message, &errstring, 0, 1, 2);
      break;
    case 1:
      proxy.private_func("led", 1, ids, nullptr, &confirm, &message, &errstring, 0);
      break;
    case 2:
      proxy.test(1, ids, "", &message, &errstring, 0);
      break;
    case 3: {
      rapcm_list_data* list = nullptr;
      // The -1 shows whether the call set n at all; if it did, a null list must go with exactly a
      // count of 0.
      int n = -1;
      proxy.list_ext(1, ids, &list, &n, nullptr, "-a", &errstring, 0);
      FUZZ_CHECK(n == -1 || (n >= 0 && (n == 0) == (list == nullptr)));
      for (int i = 0; i < n; ++i) {
        checkText(list[i].ap_log_id, sizeof list[i].ap_log_id);
        checkText(list[i].ap_phys_id, sizeof list[i].ap_phys_id);
        checkText(list[i].ap_class, sizeof list[i].ap_class);
        checkText(list[i].ap_info, sizeof list[i].ap_info);
        checkText(list[i].ap_type, sizeof list[i].ap_type);
      }
      // The list is released with free, but the ri_init buffer below with delete[]; the two must
      // not be swapped.
      free(list);
      break;
    }
    case 4:
      proxy.help(1, ids, &message, nullptr, 0);
      break;
    case 5:
      proxy.ap_id_cmp("SB1", "SB2");
      break;
    default: {
      int size = -1;
      char* buf = nullptr;
      proxy.ri_init(1, ids, 0, &size, &buf);
      FUZZ_CHECK(size == -1 || (size >= 0 && (size == 0) == (buf == nullptr)));
      if (size > 0) {
        volatile char touch = buf[size - 1];  // the whole buffer is ours
        (void)touch;
      }
      delete[] buf;
      break;
    }
  }
  if (errstring) {
    // The text came out of the queued replies, so it cannot be longer than the input.
    FUZZ_CHECK(strlen(errstring) < kMaxBytes);
    free(errstring);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  // Set before the socket path is asked for, so that the listener is bound inside the private
  // runtime root.
  setenv("TAVO_AGENT_SOCKET", (fuzz::runtimeRoot() + "/agent").c_str(), 1);
  listenFd = tavoUnixListen(tavoAgentSocketPath(), 0666, 4);
  if (listenFd < 0) abort();
  return 0;
}

// Everything runs in one thread. Constructing the proxy connects it, the replies are queued before
// it asks anything, and the shutdown makes a missing reply an end of stream instead of an endless
// wait.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxBytes) return 0;
  RapcmRequestProxy proxy(5);
  int agent = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  FUZZ_CHECK(agent >= 0);
  fuzz::feed(agent, data + 1, size - 1);
  shutdown(agent, SHUT_WR);
  uint32_t session = 0, req = 0, reply = 0;
  if (proxy.sessionRequest(session, req, reply, "C") == 0) runOperation(proxy, data[0]);
  close(agent);
  return 0;
}
