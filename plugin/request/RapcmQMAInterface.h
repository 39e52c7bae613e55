#ifndef RAPCM_QMA_INTERFACE_H
#define RAPCM_QMA_INTERFACE_H

// The agent session of one request: a request proxy granted a session by the
// agent, plus the session's callback server. Internal; compiled into both
// libraries, each with its own hidden copy.

#include <stdint.h>

#include <tavo/RapcmCallbackMsgs.h>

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

// One agent session for the length of one entry-point call. Closing from
// the destructor closes it on every way out, also while an exception from
// the proxy unwinds towards the caller: until the proxy's connection is gone
// the agent keeps the session number taken.
class RapcmQMASession {
 public:
  RapcmQMASession() : info_() {}
  ~RapcmQMASession() { closeQMAInterface(info_); }
  RapcmQMASession(const RapcmQMASession&) = delete;
  RapcmQMASession& operator=(const RapcmQMASession&) = delete;

  // A refusal's words from the agent go to *errstring (when not null).
  int open(unsigned domain_id, rapcm_confirm* confp, rapcm_msg* msgp, char** errstring = nullptr);
  // Valid once open() returned 0.
  RapcmRequestProxy& proxy() { return *info_.proxy; }

 private:
  RapcmQMAInfo_t info_;
};

#endif
