#ifndef RAPCM_CALLBACK_PROXY_H
#define RAPCM_CALLBACK_PROXY_H

// The agent side's end of a session's callback channel. Constructed with the
// session's domain, session number and token pair, it connects to the
// session's rendezvous pipe (or throws RapcmCallbackProxyException) and
// forwards confirm and message callbacks to the caller waiting in the
// session's RapcmCallback. One forwarding call at a time; monitorAbort may
// wait on another thread meanwhile.

#include <stdint.h>

#include <string>

#include "RapcmCallbackMsgs.h"
#include "tavo_export.h"

class TAVO_EXPORT RapcmCallbackProxyException {
 public:
  explicit RapcmCallbackProxyException(int msgId) : msgId(msgId) {}
  int32_t msgId;  // value of the message identifier logged just before
};

class TAVO_EXPORT RapcmCallbackProxy {
 public:
  RapcmCallbackProxy(unsigned domainId, unsigned sessionId, unsigned long randomReq, unsigned long randomReply);
  ~RapcmCallbackProxy();

  RapcmCallbackProxy(const RapcmCallbackProxy&) = delete;
  RapcmCallbackProxy& operator=(const RapcmCallbackProxy&) = delete;

  // 0 once the server end has hung up (or reported an error), -1 for an
  // invalid descriptor, TAVO_CALLBACK_NO_CONNECTION without a connection.
  int monitorAbort();

  // Round trips to the caller's routines; 0, the server's status (1 when it
  // rejected the request) or a message identifier value.
  int callConfirm(confirm_callback_params_t* params);
  int callMessage(msg_callback_params_t* params);

  int receiveResponse(apcm_params_t* params, int& size);
  int checkConfirmReply(confirm_callback_params_t* params);
  int checkAck();
  int clientConnect(const char* pipeName);

 private:
  uint32_t domainId;
  std::string domainLetter;
  std::string pipeName;
  int clientFd;
  rapcm_msg_hdr_t msgHdr;
  uint32_t randomReq;
  uint32_t randomReply;
};

#endif
