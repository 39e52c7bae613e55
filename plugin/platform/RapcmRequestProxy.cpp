#include "RapcmRequestProxy.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "AgentProtocol.h"
#include <tavo/rapcm_types.h>
#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include "TavoSocket.h"

namespace {

std::atomic<RapcmRequestProxyFaultHook> gFaultHook{nullptr};

void faultPoint(const char* op) {
  if (RapcmRequestProxyFaultHook hook = gFaultHook.load()) hook(op);
}

AgentMessage request(AgentOp op) {
  AgentMessage m;
  m.putInt32(AGENT_KEY_OP, op);
  return m;
}

void putConfirm(AgentMessage& m, const rapcm_confirm* confp) {
  if (confp) m.putWords(AGENT_KEY_CONFP, rapcm_routine_word(confp->confirm), rapcm_ptr_word(confp->app_data));
}

void putMessage(AgentMessage& m, const rapcm_msg* msgp) {
  if (msgp) m.putWords(AGENT_KEY_MSGP, rapcm_routine_word(msgp->message_routine), rapcm_ptr_word(msgp->app_data));
}

}  // namespace

void rapcmRequestProxySetFaultHook(RapcmRequestProxyFaultHook hook) { gFaultHook.store(hook); }

RapcmRequestProxy::RapcmRequestProxy(unsigned domain)
    : domain_(domain), domainLetter_(tavoDomainLetter(domain)), fd_(-1) {
  std::string path = tavoAgentSocketPath();
  fd_ = tavoUnixConnect(path);
  if (fd_ < 0) {
    std::string why = strerror(errno);
    TAVO_LOG_FAILURE(TAVO_AGENT_UNREACHABLE,
                     "RapcmRequestProxy: " + path + ": " + why + ", domain id = " + domainLetter_);
    throw RapcmRequestProxyException(TAVO_AGENT_UNREACHABLE);
  }
}

RapcmRequestProxy::~RapcmRequestProxy() {
  if (fd_ >= 0) close(fd_);
}

int RapcmRequestProxy::transact(const char* op, AgentMessage& req, AgentMessage& reply, int32_t& result) {
  std::string where = std::string("RapcmRequestProxy::") + op + ", domain id = " + domainLetter_;
  if (fd_ < 0) {
    TAVO_LOG_FAILURE(TAVO_AGENT_CONNECTION_LOST, where + ": no connection");
    return TAVO_AGENT_CONNECTION_LOST;
  }
  int rc = agentSend(fd_, req);
  if (rc == AGENT_IO_MALFORMED) {
    TAVO_LOG_FAILURE(TAVO_AGENT_PROTOCOL_ERROR, where + ": request could not be packed");
    return TAVO_AGENT_PROTOCOL_ERROR;
  }
  // An agent that refuses the connection answers before it reads and
  // closes, so a failed send may still leave its answer to be read.
  if (rc == AGENT_IO_OK || errno == EPIPE || errno == ECONNRESET) {
    // A working agent sends keepalives; one silent for this long (or that
    // trickles a frame slower than that) has stalled.
    const int limitMs = agentKeepaliveInterval() * AGENT_KEEPALIVE_MISSED;
    do rc = agentRecv(fd_, reply, limitMs);
    while (rc == AGENT_IO_OK && reply.has(AGENT_KEY_KEEPALIVE));
    if (rc == AGENT_IO_TIMEOUT) {
      close(fd_);
      fd_ = -1;
      TAVO_LOG_FAILURE(TAVO_AGENT_CONNECTION_LOST,
                       where + ": no keepalive or reply from the agent for " + std::to_string(limitMs) + " ms");
      return TAVO_AGENT_CONNECTION_LOST;
    }
  }
  if (rc == AGENT_IO_OK) return reply.getInt32(AGENT_KEY_RESULT, result) ? 0 : malformed(op, "no result");
  // The stream cannot be trusted after a broken frame: drop it, so that a
  // later operation fails at once instead of reading the rest of it.
  int err = errno;
  close(fd_);
  fd_ = -1;
  if (rc == AGENT_IO_MALFORMED) {
    TAVO_LOG_FAILURE(TAVO_AGENT_PROTOCOL_ERROR, where + ": reply too long or not a packed list");
    return TAVO_AGENT_PROTOCOL_ERROR;
  }
  TAVO_LOG_FAILURE(TAVO_AGENT_CONNECTION_LOST,
                   where + (rc == AGENT_IO_CLOSED ? std::string(": the agent closed the connection")
                                                  : ": " + std::string(strerror(err))));
  return TAVO_AGENT_CONNECTION_LOST;
}

int RapcmRequestProxy::malformed(const char* op, const char* what) {
  TAVO_LOG_FAILURE(TAVO_AGENT_PROTOCOL_ERROR,
                   std::string("RapcmRequestProxy::") + op + ", domain id = " + domainLetter_ + ": " + what);
  return TAVO_AGENT_PROTOCOL_ERROR;
}

void RapcmRequestProxy::storeErrstring(const AgentMessage& reply, char** errstring) {
  AgentText text;
  if (errstring == nullptr || !reply.getText(AGENT_KEY_ERRSTRING, text) || !text) return;
  char* copy = strdup(text->c_str());
  if (copy == nullptr) {
    TAVO_LOG_FAILURE(MEM_ALLOC_FAILED, "RapcmRequestProxy: errstring");
    return;
  }
  *errstring = copy;
}

int RapcmRequestProxy::call(const char* op, AgentMessage& req, char** errstring) {
  AgentMessage reply;
  int32_t result;
  if (int rc = transact(op, req, reply, result)) return rc;
  storeErrstring(reply, errstring);
  return result;
}

int RapcmRequestProxy::sessionRequest(uint32_t& session, uint32_t& random_req, uint32_t& random_reply,
                                      const char* locale) {
  faultPoint("sessionRequest");
  AgentMessage req = request(AGENT_OP_SESSION_REQUEST);
  req.putUint32(AGENT_KEY_DOMAIN, domain_);
  req.putText(AGENT_KEY_LOCALE, locale);
  AgentMessage reply;
  int32_t result;
  if (int rc = transact("sessionRequest", req, reply, result)) return rc;
  if (result != 0) {
    AgentText why;
    if (reply.getText(AGENT_KEY_ERRSTRING, why) && why)
      TAVO_LOG_FAILURE(result, std::string("RapcmRequestProxy::sessionRequest, domain id = ") + domainLetter_ +
                                   ": the agent refused: " + *why);
    return result;
  }
  uint32_t s, rq, rp;
  if (!reply.getUint32(AGENT_KEY_SESSION, s) || !reply.getUint32(AGENT_KEY_RANDOM_REQ, rq) ||
      !reply.getUint32(AGENT_KEY_RANDOM_REPLY, rp))
    return malformed("sessionRequest", "no session or tokens");
  session = s;
  random_req = rq;
  random_reply = rp;
  return 0;
}

rapcm_err_t RapcmRequestProxy::change_state(rapcm_cmd_t cmd, int n_apids, char* const* ap_ids,
                                            const char* options, rapcm_confirm* confp, rapcm_msg* msgp,
                                            char** errstring, int flags, long lval, int ival) {
  faultPoint("change_state");
  AgentMessage req = request(AGENT_OP_CHANGE_STATE);
  req.putInt32(AGENT_KEY_CMD, cmd);
  req.putApIds(n_apids, ap_ids);
  req.putText(AGENT_KEY_OPTIONS, options);
  putConfirm(req, confp);
  putMessage(req, msgp);
  req.putBool(AGENT_KEY_ERRSTRING_GIVEN, errstring != nullptr);
  req.putInt32(AGENT_KEY_FLAGS, flags);
  req.putInt64(AGENT_KEY_LVAL, lval);
  req.putInt32(AGENT_KEY_IVAL, ival);
  return call("change_state", req, errstring);
}

rapcm_err_t RapcmRequestProxy::private_func(const char* function, int n_apids, char* const* ap_ids,
                                            const char* options, rapcm_confirm* confp, rapcm_msg* msgp,
                                            char** errstring, int flags) {
  faultPoint("private_func");
  AgentMessage req = request(AGENT_OP_PRIVATE_FUNC);
  req.putText(AGENT_KEY_FUNCTION, function);
  req.putApIds(n_apids, ap_ids);
  req.putText(AGENT_KEY_OPTIONS, options);
  putConfirm(req, confp);
  putMessage(req, msgp);
  req.putBool(AGENT_KEY_ERRSTRING_GIVEN, errstring != nullptr);
  req.putInt32(AGENT_KEY_FLAGS, flags);
  return call("private_func", req, errstring);
}

rapcm_err_t RapcmRequestProxy::test(int n_apids, char* const* ap_ids, const char* options, rapcm_msg* msgp,
                                    char** errstring, int flags) {
  faultPoint("test");
  AgentMessage req = request(AGENT_OP_TEST);
  req.putApIds(n_apids, ap_ids);
  req.putText(AGENT_KEY_OPTIONS, options);
  putMessage(req, msgp);
  req.putBool(AGENT_KEY_ERRSTRING_GIVEN, errstring != nullptr);
  req.putInt32(AGENT_KEY_FLAGS, flags);
  return call("test", req, errstring);
}

rapcm_err_t RapcmRequestProxy::list_ext(int n_apids, char* const* ap_ids, rapcm_list_data** ap_id_list,
                                        int* nlist, const char* options, const char* listopts,
                                        char** errstring, int flags) {
  faultPoint("list_ext");
  AgentMessage req = request(AGENT_OP_LIST_EXT);
  req.putApIds(n_apids, ap_ids);
  req.putText(AGENT_KEY_OPTIONS, options);
  req.putText(AGENT_KEY_LISTOPTS, listopts);
  req.putBool(AGENT_KEY_ERRSTRING_GIVEN, errstring != nullptr);
  req.putInt32(AGENT_KEY_FLAGS, flags);
  AgentMessage reply;
  int32_t result;
  if (int rc = transact("list_ext", req, reply, result)) return rc;
  std::vector<char> bytes;
  if (!reply.getBytes(AGENT_KEY_LIST, bytes) || bytes.size() % sizeof(rapcm_list_data) != 0)
    return malformed("list_ext", "list is not a whole number of records");
  size_t count = bytes.size() / sizeof(rapcm_list_data);
  rapcm_list_data* list = nullptr;
  if (count > 0) {
    list = static_cast<rapcm_list_data*>(malloc(bytes.size()));
    if (list == nullptr) {
      TAVO_LOG_FAILURE(MEM_ALLOC_FAILED, "RapcmRequestProxy::list_ext");
      return MEM_ALLOC_FAILED;
    }
    memcpy(list, bytes.data(), bytes.size());
    // The caller prints these texts: never hand back one without its end.
    for (size_t i = 0; i < count; ++i) {
      rapcm_list_data& d = list[i];
      d.ap_log_id[sizeof d.ap_log_id - 1] = '\0';
      d.ap_phys_id[sizeof d.ap_phys_id - 1] = '\0';
      d.ap_class[sizeof d.ap_class - 1] = '\0';
      d.ap_info[sizeof d.ap_info - 1] = '\0';
      d.ap_type[sizeof d.ap_type - 1] = '\0';
    }
  }
  if (ap_id_list)
    *ap_id_list = list;
  else
    free(list);
  if (nlist) *nlist = int(count);
  storeErrstring(reply, errstring);
  return result;
}

rapcm_err_t RapcmRequestProxy::help(int n_apids, char* const* ap_ids, rapcm_msg* msgp, const char* options,
                                    int flags) {
  faultPoint("help");
  AgentMessage req = request(AGENT_OP_HELP);
  req.putApIds(n_apids, ap_ids);
  putMessage(req, msgp);
  req.putText(AGENT_KEY_OPTIONS, options);
  req.putInt32(AGENT_KEY_FLAGS, flags);
  return call("help", req, nullptr);
}

int RapcmRequestProxy::ap_id_cmp(const char* ap_id1, const char* ap_id2) {
  faultPoint("ap_id_cmp");
  AgentMessage req = request(AGENT_OP_AP_ID_CMP);
  req.putText(AGENT_KEY_AP_ID1, ap_id1);
  req.putText(AGENT_KEY_AP_ID2, ap_id2);
  return call("ap_id_cmp", req, nullptr);
}

int RapcmRequestProxy::ri_init(int n_apids, char* const* ap_ids, int flags, int* size, char** buf) {
  faultPoint("ri_init");
  AgentMessage req = request(AGENT_OP_RI_INIT);
  req.putApIds(n_apids, ap_ids);
  req.putInt32(AGENT_KEY_FLAGS, flags);
  AgentMessage reply;
  int32_t result;
  if (int rc = transact("ri_init", req, reply, result)) return rc;
  std::vector<char> bytes;
  if (!reply.getBytes(AGENT_KEY_PACKED, bytes)) return malformed("ri_init", "packed buffer of the wrong type");
  char* copy = nullptr;
  if (!bytes.empty()) {
    copy = new (std::nothrow) char[bytes.size()];
    if (copy == nullptr) {
      TAVO_LOG_FAILURE(MEM_ALLOC_FAILED, "RapcmRequestProxy::ri_init");
      return MEM_ALLOC_FAILED;
    }
    memcpy(copy, bytes.data(), bytes.size());
  }
  if (buf)
    *buf = copy;
  else
    delete[] copy;
  if (size) *size = int(bytes.size());
  return result;
}
