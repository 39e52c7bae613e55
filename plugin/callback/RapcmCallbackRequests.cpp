// Request handling of the callback server, on the server thread: checks a
// received confirm or message request against the caller's registered
// records, calls the caller's routine and answers.

#include <string.h>

#include <tavo/RapcmCallback.h>
#include <tavo/rapcm_types.h>
#include "plugin/callback/RapcmCallbackLog.h"

// Runs one callback exchange per call on clientFd, using msgHdr as shared state: a receive fills
// it, the checks read it, and the handlers then rewrite it as the header of their answer. A
// confirm request takes three steps: the routine's response goes out as a reply, then the peer's
// acknowledgement is awaited and its status returned. A message request ends once its
// acknowledgement is sent. A refused request is still answered, with status 1, so the peer is not
// left waiting.
int RapcmCallback::receiveResponse(apcm_params_t* params, int& size) {
  int n = 0;
  // Waits without a time limit, and folds every receive failure into -1.
  if (rapcm_rcv_msg(clientFd, &msgHdr, params, &n, -1) != 0) return -1;
  int result = 0;
  // On a mismatch params is already decoded, so the caller has to clean it up after this error
  // too.
  if (msgHdr.random_req != randomReq) {
    SERVER_LOG_FAILURE(TAVO_MSG_HEADER_INVALID, "random_req", randomReq, msgHdr.random_req);
    result = TAVO_MSG_HEADER_INVALID;
  }
  size = n;
  return result;
}

// The routine in a request only names the caller's routine: it is compared
// by its wire word and never called.
int RapcmCallback::checkConfirmRequest(confirm_callback_params_t* params) {
  if (msgHdr.message_opcode != RAPCM_CONF_CONFIRM_CALLBACK || msgHdr.data_type != RAPCM_REQUEST) {
    SERVER_LOG_FAILURE(TAVO_PARAM_INVALID, "checkConfirmRequest: incorrect msg header");
    return TAVO_PARAM_INVALID;
  }
  if (confp == nullptr || confp->confirm == nullptr || params == nullptr) {
    SERVER_LOG_FAILURE(TAVO_PARAM_INVALID, "checkConfirmRequest: input param is NULL");
    return TAVO_PARAM_INVALID;
  }
  if (params->confp == nullptr) {
    SERVER_LOG_FAILURE(TAVO_PARAM_INVALID, "checkConfirmRequest: params->confp is NULL");
    return TAVO_PARAM_INVALID;
  }
  // Only a 32-bit word of the routine travels, and the decoder rebuilds the pointer from it. Both
  // sides are reduced to that word, since the rebuilt pointer need not equal the full one.
  if (rapcm_routine_word(params->confp->confirm) != rapcm_routine_word(confp->confirm)) {
    SERVER_LOG_FAILURE(TAVO_PARAM_INVALID, "checkConfirmRequest: confirm doesn't match");
    return TAVO_PARAM_INVALID;
  }
  return 0;
}

int RapcmCallback::checkMessageRequest(msg_callback_params_t* params) {
  if (msgHdr.message_opcode != RAPCM_CONF_MESSAGE_CALLBACK || msgHdr.data_type != RAPCM_REQUEST) {
    SERVER_LOG_FAILURE(TAVO_PARAM_INVALID, "checkMessageRequest: incorrect msg header");
    return TAVO_PARAM_INVALID;
  }
  if (msgp == nullptr || msgp->message_routine == nullptr || params == nullptr) {
    SERVER_LOG_FAILURE(TAVO_PARAM_INVALID, "checkMessageRequest: input param is NULL");
    return TAVO_PARAM_INVALID;
  }
  // A sender without a record packs routine word 0 and the decoder still builds a record from it,
  // so the routine is tested as well as the record.
  if (params->msgp == nullptr || params->msgp->message_routine == nullptr) {
    SERVER_LOG_FAILURE(TAVO_PARAM_INVALID, "checkMessageRequest: params->message_routine is NULL");
    return TAVO_PARAM_INVALID;
  }
  if (rapcm_routine_word(params->msgp->message_routine) != rapcm_routine_word(msgp->message_routine)) {
    SERVER_LOG_FAILURE(TAVO_PARAM_INVALID, "checkMessageRequest: message_routine doesn't match");
    return TAVO_PARAM_INVALID;
  }
  return 0;
}

// Judges the header received last, so it must run before msgHdr is reused. The peer's own status
// is the result.
int RapcmCallback::checkAck() {
  if (msgHdr.message_opcode == RAPCM_CONF_CALLBACK_ACK) return msgHdr.status;
  SERVER_LOG_FAILURE(TAVO_PARAM_INVALID, "checkAck: incorrect msg header");
  return TAVO_PARAM_INVALID;
}

int RapcmCallback::genericConfirmCallback(confirm_callback_params_t* params) {
  apcm_params_t reply;
  memset(&reply, 0, sizeof reply);
  rapcm_confirm record;
  memset(&record, 0, sizeof record);
  reply.confirm_params.confp = &record;

  // Must come before msgHdr is rewritten below, as the check reads the request's opcode and data
  // type from it.
  if (checkConfirmRequest(params) == 0) {
    // app_data comes from the registered record, not from the request. The message is null when
    // the request carried no text.
    reply.confirm_params.response = confp->confirm(confp->app_data, params->message);
    msgHdr.status = 0;
  } else {
    reply.confirm_params.response = 1;
    msgHdr.status = 1;
  }
  msgHdr.message_opcode = RAPCM_CONF_CONFIRM_CALLBACK;
  msgHdr.data_type = RAPCM_REPLY;
  msgHdr.random_reply = randomReply;
  if (params != nullptr) {
    // Echoes the request's routine and app_data words; without a record both go out as 0.
    if (params->confp != nullptr) record = *params->confp;
    reply.confirm_params.message = params->message;
  }

  if (rapcm_snd_msg(clientFd, &msgHdr, &reply, 0) != 0) {
    SERVER_LOG_FAILURE(TAVO_MSG_SEND_FAILED, "RapcmCallback::genericConfirmCallback " + std::string(" domain id = ") +
                                                 rapcmDomainLetter(domainId) +
                                                 " msgHdr.message_opcode = RAPCM_CONF_CONFIRM_CALLBACK" +
                                                 " msgHdr.data_type = RAPCM_REPLY");
    // Returns before the receive, which would otherwise wait for an acknowledgement to a reply
    // that failed to go out.
    return TAVO_MSG_SEND_FAILED;
  }

  // The acknowledgement lands in a cleared record: whatever it decodes is
  // the receive's to free, never the record on this stack.
  memset(&reply, 0, sizeof reply);
  int size = 0;
  int rc = receiveResponse(&reply, size);
  // Skipped after a failed receive, when msgHdr may still be the reply's header.
  if (rc == 0) rc = checkAck();
  rapcm_cleanup_params(msgHdr.message_opcode, &reply);
  return rc;
}

// The result tells only whether the acknowledgement went out: a refused request also returns 0.
int RapcmCallback::genericMessageCallback(msg_callback_params_t* params) {
  if (checkMessageRequest(params) == 0) {
    msgp->message_routine(msgp->app_data, params->message);
    msgHdr.status = 0;
  } else {
    msgHdr.status = 1;
  }
  msgHdr.message_opcode = RAPCM_CONF_CALLBACK_ACK;
  msgHdr.data_type = RAPCM_REQUEST;
  msgHdr.random_reply = randomReply;

  // An acknowledgement has no payload and travels as one packet, but rapcm_snd_msg refuses null
  // params.
  apcm_params_t none;
  memset(&none, 0, sizeof none);
  if (rapcm_snd_msg(clientFd, &msgHdr, &none, 0) != 0) {
    SERVER_LOG_FAILURE(TAVO_MSG_SEND_FAILED, "RapcmCallback::genericMessageCallback " + std::string(" domain id = ") +
                                                 rapcmDomainLetter(domainId) +
                                                 "msgHdr.message_opcode = RAPCM_CONF_CALLBACK_ACK" +
                                                 "msgHdr.data_type = RAPCM_REQUEST");
    return TAVO_MSG_SEND_FAILED;
  }
  return 0;
}
