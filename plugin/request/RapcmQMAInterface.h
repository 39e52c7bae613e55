#ifndef RAPCM_QMA_INTERFACE_H
#define RAPCM_QMA_INTERFACE_H

// The agent session of one request: a request proxy granted a session by the
// agent, plus the session's callback server. Internal; compiled into both
// libraries, each with its own hidden copy.

#include <stdint.h>

#include "RapcmCallbackMsgs.h"

class RapcmCallback;
class RapcmRequestProxy;

struct RapcmQMAInfo_t {
  RapcmCallback* callback;
  RapcmRequestProxy* proxy;
  uint32_t session;
  uint32_t random_req;
  uint32_t random_reply;
};

// 0 when the session is open, else a status. Call closeQMAInterface exactly
// once afterwards whatever this returned.
int initQMAInterface(unsigned domain_id, RapcmQMAInfo_t& info, rapcm_confirm* confp, rapcm_msg* msgp);
// Deletes the callback server, then the proxy.
void closeQMAInterface(RapcmQMAInfo_t& info);
// Frees the first n entries (array delete) and the array; nulls the reference.
void cleanupArrayOfStrings(int n, char**& array);

#endif
