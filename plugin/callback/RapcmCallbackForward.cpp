// Callback forwarding of the proxy: one blocking round trip per call to the
// caller's routines behind the session's callback server.

#include <string.h>

#include <tavo/RapcmCallbackProxy.h>
#include "plugin/callback/RapcmCallbackLog.h"

namespace {

// All the proxy sends are of data type request with status 0; the token
// fields keep what the last received header brought.
void prepareHeader(rapcm_msg_hdr_t& hdr, uint8_t opcode) {
  // The opcode and data type together choose how rapcm_snd_msg encodes the payload. A header left
  // over from a confirm reply would make the next message request fail to encode, so both are set
  // anew before each send.
  hdr.message_opcode = opcode;
  hdr.data_type = RAPCM_REQUEST;
  hdr.status = 0;
}

}  // namespace

// Three messages make one call: the request, the reply with the caller's answer, and an
// acknowledgement sent back. The result is the reply header's status unless a step fails; the
// answer itself comes back in params->response.
int RapcmCallbackProxy::callConfirm(confirm_callback_params_t* params) {
  if (clientFd == -1) {
    PROXY_LOG_FAILURE(TAVO_CALLBACK_NO_CONNECTION, "RapcmCallback::callConfirm, domain id =" + domainLetter);
    return TAVO_CALLBACK_NO_CONNECTION;
  }
  if (params == nullptr || params->confp == nullptr) {
    PROXY_LOG_FAILURE(TAVO_PARAM_INVALID, "sendCallbackResponse: input param is NULL. domain id = " + domainLetter);
    return TAVO_PARAM_INVALID;
  }
  prepareHeader(msgHdr, RAPCM_CONF_CONFIRM_CALLBACK);
  // Set for each request because a successful receive replaces the whole of msgHdr, this token
  // included.
  msgHdr.random_req = randomReq;

  apcm_params_t local;
  memset(&local, 0, sizeof local);
  // These pointers are only borrowed from params, so a failed send returns without
  // rapcm_cleanup_params, which would free them.
  local.confirm_params.confp = params->confp;
  local.confirm_params.message = params->message;
  local.confirm_params.response = params->response;
  if (rapcm_snd_msg(clientFd, &msgHdr, &local, 0) != 0) {
    PROXY_LOG_FAILURE(TAVO_MSG_SEND_FAILED, "callConfirm. rapcm_snd_msg call failed. domain id = " + domainLetter);
    return TAVO_MSG_SEND_FAILED;
  }

  // Cleared first: from here on the record only owns what the receive
  // decodes into it, never the caller's pointers.
  memset(&local, 0, sizeof local);
  int size = 0;
  if (receiveResponse(&local, size) != 0) {
    // A reply with the wrong token has already been decoded, so its memory must be freed here too.
    // If nothing was decoded the record is still zeroed, and freeing null pointers does nothing.
    rapcm_cleanup_params(msgHdr.message_opcode, &local);
    PROXY_LOG_FAILURE(TAVO_MSG_SEND_FAILED, "callConfirm, receiveResponse call failed. domain id = " + domainLetter);
    return TAVO_MSG_SEND_FAILED;
  }
  int result = checkConfirmReply(&local.confirm_params);
  params->response = local.confirm_params.response;
  // Kept because prepareHeader overwrites the opcode, and cleanup under the acknowledgement's
  // opcode frees nothing. The status, too, has to be read before that.
  int replyOpcode = msgHdr.message_opcode;

  prepareHeader(msgHdr, RAPCM_CONF_CALLBACK_ACK);
  int sent = rapcm_snd_msg(clientFd, &msgHdr, &local, 0);
  rapcm_cleanup_params(replyOpcode, &local);
  // A failed acknowledgement replaces the result, although params->response has already been
  // filled in.
  if (sent != 0) {
    PROXY_LOG_FAILURE(TAVO_MSG_SEND_FAILED,
                      "callConfirm, sendCallbackResponse, rapcm_snd_msg call failed. domain id = " + domainLetter);
    return TAVO_MSG_SEND_FAILED;
  }
  return result;
}

// Shorter than callConfirm: the server's acknowledgement ends the exchange and nothing is sent
// back.
int RapcmCallbackProxy::callMessage(msg_callback_params_t* params) {
  if (clientFd == -1) {
    PROXY_LOG_FAILURE(TAVO_CALLBACK_NO_CONNECTION, "callMessage, domain id = " + domainLetter);
    return TAVO_CALLBACK_NO_CONNECTION;
  }
  if (params == nullptr || params->msgp == nullptr) {
    PROXY_LOG_FAILURE(TAVO_PARAM_INVALID, "callMessage, sendCallbackResponse: input param is NULL" + domainLetter);
    return TAVO_PARAM_INVALID;
  }
  prepareHeader(msgHdr, RAPCM_CONF_MESSAGE_CALLBACK);
  msgHdr.random_req = randomReq;

  apcm_params_t local;
  memset(&local, 0, sizeof local);
  local.msg_params.msgp = params->msgp;
  local.msg_params.message = params->message;
  if (rapcm_snd_msg(clientFd, &msgHdr, &local, 0) != 0) {
    PROXY_LOG_FAILURE(TAVO_MSG_SEND_FAILED, "callMessage, rapcm_snd_msg failed. domain id = " + domainLetter);
    return TAVO_MSG_SEND_FAILED;
  }

  memset(&local, 0, sizeof local);
  int size = 0;
  int rc = receiveResponse(&local, size);
  // Runs before rc is looked at, so both outcomes free what was decoded. It leaves msgHdr alone,
  // which checkAck still has to read.
  rapcm_cleanup_params(msgHdr.message_opcode, &local);
  if (rc != 0) return rc;
  return checkAck();
}

// On a token mismatch params may already own decoded memory, so the caller cleans up whatever the
// result.
int RapcmCallbackProxy::receiveResponse(apcm_params_t* params, int& size) {
  int n = 0;
  int result = 0;
  // The time-out of -1 waits without limit, so a slow answer from the caller's routine is not cut
  // off; a hang-up still ends the wait.
  if (rapcm_rcv_msg(clientFd, &msgHdr, params, &n, -1) != 0) {
    PROXY_LOG_FAILURE(TAVO_MSG_RCV_FAILED, "receiveResponse");
    result = TAVO_MSG_RCV_FAILED;
  } else if (msgHdr.random_reply != randomReply) {
    // The label reads random_req although the reply token is compared.
    PROXY_LOG_FAILURE(TAVO_MSG_HEADER_INVALID, "random_req", randomReply, msgHdr.random_reply);
    result = TAVO_MSG_HEADER_INVALID;
  }
  size = 0;
  return result;
}

// Judges the header last received, so it must run before prepareHeader reuses msgHdr.
int RapcmCallbackProxy::checkConfirmReply(confirm_callback_params_t*) {
  if (msgHdr.message_opcode == RAPCM_CONF_CONFIRM_CALLBACK && msgHdr.data_type == RAPCM_REPLY) return msgHdr.status;
  PROXY_LOG_FAILURE(TAVO_MSG_HEADER_INVALID, "checkConfirmReply: incorrect msg header");
  return TAVO_MSG_HEADER_INVALID;
}

int RapcmCallbackProxy::checkAck() {
  if (msgHdr.message_opcode == RAPCM_CONF_CALLBACK_ACK) return msgHdr.status;
  PROXY_LOG_FAILURE(TAVO_MSG_HEADER_INVALID, "checkAck: incorrect msg header");
  return TAVO_MSG_HEADER_INVALID;
}
