#ifndef BENCH_SMALL_HANDLER_H
#define BENCH_SMALL_HANDLER_H

// The agent of the request benchmarks: a configure that asks one confirm
// and sends two messages, as a real one does, and nothing else.

#include "agent/AgentHandler.h"

namespace bench {

class SmallHandler : public tavo::AgentHandlerBase {
 public:
  rapcm_err_t change_state(tavo::AgentRequest& call, rapcm_cmd_t, const AgentApIds&, const AgentText&, int, long,
                           int) override {
    int answer = 0;
    if (call.callConfirm("Configure SB3?", &answer) != 0) return RAPCM_ERROR;
    if (call.callMessage("SB3: configuring") != 0 || call.callMessage("SB3: configured") != 0) return RAPCM_ERROR;
    return answer == 1 ? RAPCM_OK : RAPCM_NACK;
  }
};

}  // namespace bench

#endif
