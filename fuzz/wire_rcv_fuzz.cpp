// rapcm_rcv_msg on arbitrary bytes from a socket pair, message after message
// until the bytes run out. Every message that decodes is sent again with
// rapcm_snd_msg and must decode to the same record: the encoder and decoder
// agree on everything the wire accepts.

#include <string.h>

#include <tavo/RapcmCallbackMsgs.h>
#include <tavo/rapcm_types.h>
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxBytes = 8 * RAPCM_PACKET_SIZE;
constexpr int kMaxMessages = 8;

bool sameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

void checkResend(rapcm_msg_hdr_t hdr, apcm_params_t& got) {
  fuzz::Pair pair;
  int unused = 0;
  FUZZ_CHECK(rapcm_snd_msg(pair.fd[0], &hdr, &got, 0) == 0);
  rapcm_msg_hdr_t back;
  apcm_params_t again;
  FUZZ_CHECK(rapcm_rcv_msg(pair.fd[1], &back, &again, &unused, 0) == 0);
  FUZZ_CHECK(memcmp(&back, &hdr, sizeof hdr) == 0);
  switch (hdr.message_opcode) {
    case RAPCM_CONF_CONFIRM_CALLBACK: {
      const confirm_callback_params_t &a = got.confirm_params, &b = again.confirm_params;
      FUZZ_CHECK(rapcm_routine_word(a.confp->confirm) == rapcm_routine_word(b.confp->confirm));
      FUZZ_CHECK(rapcm_ptr_word(a.confp->app_data) == rapcm_ptr_word(b.confp->app_data));
      if (hdr.data_type == RAPCM_REQUEST)
        FUZZ_CHECK(sameText(a.message, b.message));
      else
        FUZZ_CHECK(a.response == b.response);
      break;
    }
    case RAPCM_CONF_MESSAGE_CALLBACK: {
      const msg_callback_params_t &a = got.msg_params, &b = again.msg_params;
      FUZZ_CHECK(rapcm_routine_word(a.msgp->message_routine) == rapcm_routine_word(b.msgp->message_routine));
      FUZZ_CHECK(rapcm_ptr_word(a.msgp->app_data) == rapcm_ptr_word(b.msgp->app_data));
      FUZZ_CHECK(sameText(a.message, b.message));
      break;
    }
    default:
      break;
  }
  rapcm_cleanup_params(back.message_opcode, &again);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxBytes) return 0;
  fuzz::Pair pair;
  fuzz::feed(pair.fd[0], data, size);
  shutdown(pair.fd[0], SHUT_WR);
  for (int i = 0; i < kMaxMessages; ++i) {
    rapcm_msg_hdr_t hdr;
    memset(&hdr, 0, sizeof hdr);
    apcm_params_t params;
    int unused = 0;
    // Time-out 0: everything is already queued, so a wait means the end.
    int rc = rapcm_rcv_msg(pair.fd[1], &hdr, &params, &unused, 0);
    FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2);
    if (rc == 0) checkResend(hdr, params);
    // A failed decode may leave fields allocated; the header says which.
    rapcm_cleanup_params(hdr.message_opcode, &params);
    if (rc != 0) break;
  }
  return 0;
}
