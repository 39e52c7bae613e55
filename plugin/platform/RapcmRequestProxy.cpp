#include "plugin/platform/RapcmRequestProxy.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include <tavo/rapcm_types.h>
#include "plugin/platform/AgentOperations.h"
#include "plugin/platform/AgentProtocol.h"
#include "plugin/platform/TavoSocket.h"

namespace {

std::atomic<RapcmRequestProxyFaultHook> gFaultHook{nullptr};

void faultPoint(const char* op) {
  // The pointer is loaded once, so the hook that was tested is the one called even if another
  // thread removes it in between.
  if (RapcmRequestProxyFaultHook hook = gFaultHook.load()) hook(op);
}

AgentRecordWords wordsOf(const rapcm_confirm* confp) {
  if (!confp) return AgentRecordWords();
  // The leading true marks a record that was given, even when its routine and app_data are both
  // null.
  return {true, rapcm_routine_word(confp->confirm), rapcm_ptr_word(confp->app_data)};
}

AgentRecordWords wordsOf(const rapcm_msg* msgp) {
  if (!msgp) return AgentRecordWords();
  return {true, rapcm_routine_word(msgp->message_routine), rapcm_ptr_word(msgp->app_data)};
}

// The arguments the request operations share. Each operation's description
// picks the ones it sends, so one that has no such argument passes null.
AgentRequestArgs requestArgs(int n_apids, char* const* ap_ids, const char* options, const rapcm_confirm* confp,
                             const rapcm_msg* msgp, char** errstring, int flags) {
  AgentRequestArgs args;
  args.apIds = agentApIds(n_apids, ap_ids);
  args.options = agentText(options);
  args.confp = wordsOf(confp);
  args.msgp = wordsOf(msgp);
  // The agent learns only whether an error text is wanted; the pointer stays on this side for
  // storeErrstring.
  args.errstringGiven = errstring != nullptr;
  args.flags = flags;
  return args;
}

}  // namespace

void rapcmRequestProxySetFaultHook(RapcmRequestProxyFaultHook hook) { gFaultHook.store(hook); }

RapcmRequestProxy::RapcmRequestProxy(unsigned domain)
    : domain_(domain), domainLetter_(tavoDomainLetter(domain)), fd_(-1) {
  std::string path = tavoAgentSocketPath();
  fd_ = tavoUnixConnect(path);
  if (fd_ < 0) {
    // Taken before the log text is built, because those steps may change errno.
    std::string why = strerror(errno);
    TAVO_LOG_FAILURE(TAVO_AGENT_UNREACHABLE,
                     "RapcmRequestProxy: " + path + ": " + why + ", domain id = " + domainLetter_);
    // The destructor does not run after a throw from here, which leaks nothing because no
    // descriptor was opened.
    throw RapcmRequestProxyException(TAVO_AGENT_UNREACHABLE);
  }
}

RapcmRequestProxy::~RapcmRequestProxy() {
  // transact may already have closed the socket. A second close could hit an unrelated descriptor
  // that had since been given the same number.
  if (fd_ >= 0) close(fd_);
}

// Returns 0 once a complete reply has been decoded, whatever result the agent put in it. A reply
// that arrived whole but has a bad field leaves the connection open; a broken, overdue or missing
// one closes it.
int RapcmRequestProxy::transact(AgentOp code, const AgentRequestArgs& args, AgentReplyArgs& reply) {
  const AgentOperation& op = *agentOperation(code);
  // Runs before the connection is checked or used, so a hook that throws leaves the socket as it
  // was.
  faultPoint(op.name);
  std::string where = std::string("RapcmRequestProxy::") + op.name + ", domain id = " + domainLetter_;
  if (fd_ < 0) {
    TAVO_LOG_FAILURE(TAVO_AGENT_CONNECTION_LOST, where + ": no connection");
    return TAVO_AGENT_CONNECTION_LOST;
  }
  AgentMessage request, answer;
  agentPutRequest(op, args, request);
  int rc = agentSend(fd_, request);
  // Kept apart from the transport errors: the trouble lies in the arguments, not in the stream, so
  // the connection stays open.
  if (rc == AGENT_IO_MALFORMED) {
    TAVO_LOG_FAILURE(TAVO_AGENT_PROTOCOL_ERROR, where + ": request could not be packed");
    return TAVO_AGENT_PROTOCOL_ERROR;
  }
  // An agent that refuses the connection answers before it reads and
  // closes, so a failed send may still leave its answer to be read.
  if (rc == AGENT_IO_OK || errno == EPIPE || errno == ECONNRESET) {
    // A working agent sends keepalives; one silent for long (or that
    // trickles a frame slower than that) has stalled.
    rc = agentRecvReply(fd_, answer);
    if (rc == AGENT_IO_TIMEOUT) {
      // Closing matters here too: a late reply left in the stream would be read as the answer to
      // the next operation.
      close(fd_);
      fd_ = -1;
      const int silentMs = agentKeepaliveInterval() * AGENT_KEEPALIVE_MISSED;
      TAVO_LOG_FAILURE(TAVO_AGENT_CONNECTION_LOST,
                       where + ": no keepalive or reply from the agent for " + std::to_string(silentMs) + " ms");
      return TAVO_AGENT_CONNECTION_LOST;
    }
  }
  // rc now holds the outcome of the receive, or of the send when no receive was tried.
  if (rc == AGENT_IO_OK) {
    const char* bad = agentGetReply(op, answer, reply);
    return bad ? malformed(op.name, std::string("reply without a well-formed ") + bad) : 0;
  }
  // The stream cannot be trusted after a broken frame: drop it, so that a
  // later operation fails at once instead of reading the rest of it.
  int err = errno;
  // errno was saved first because close may overwrite it, and the log text below still needs it.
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

// Returns the status it logs, so a caller can reject a reply in a single return statement.
int RapcmRequestProxy::malformed(const char* op, const std::string& what) {
  TAVO_LOG_FAILURE(TAVO_AGENT_PROTOCOL_ERROR,
                   std::string("RapcmRequestProxy::") + op + ", domain id = " + domainLetter_ + ": " + what);
  return TAVO_AGENT_PROTOCOL_ERROR;
}

void RapcmRequestProxy::storeErrstring(const AgentReplyArgs& reply, char** errstring) const {
  if (errstring == nullptr || !reply.errstring) return;
  char* copy = strdup(reply.errstring->c_str());
  if (copy == nullptr) {
    TAVO_LOG_FAILURE(MEM_ALLOC_FAILED, "RapcmRequestProxy: errstring");
    return;
  }
  *errstring = copy;
}

void RapcmRequestProxy::storeRefusal(char** errstring) const {
  if (errstring == nullptr || refusal_.empty()) return;
  AgentReplyArgs reply;
  reply.errstring = refusal_;
  storeErrstring(reply, errstring);
}

// A transport or protocol status returns first and leaves errstring alone. Otherwise any error
// text is stored before the agent's result is returned, even when that result is 0.
int RapcmRequestProxy::call(AgentOp code, const AgentRequestArgs& args, char** errstring) {
  AgentReplyArgs reply;
  if (int rc = transact(code, args, reply)) return rc;
  storeErrstring(reply, errstring);
  return reply.result;
}

int RapcmRequestProxy::sessionRequest(uint32_t& session, uint32_t& random_req, uint32_t& random_reply,
                                      const char* locale) {
  AgentRequestArgs args;
  args.domain = domain_;
  args.locale = agentText(locale);
  AgentReplyArgs reply;
  if (int rc = transact(AGENT_OP_SESSION_REQUEST, args, reply)) return rc;
  if (reply.result != 0) {
    if (reply.errstring) refusal_ = *reply.errstring;
    if (reply.errstring)
      TAVO_LOG_FAILURE(reply.result, std::string("RapcmRequestProxy::sessionRequest, domain id = ") + domainLetter_ +
                                         ": the agent refused: " + *reply.errstring);
    return reply.result;
  }
  // The session number names the caller's rendezvous path: one the callback
  // server cannot have must not get that far.
  if (reply.session >= TAVO_SESSIONS_PER_DOMAIN)
    return malformed("sessionRequest", "session number " + std::to_string(reply.session) + " out of range");
  session = reply.session;
  random_req = reply.randomReq;
  random_reply = reply.randomReply;
  return 0;
}

rapcm_err_t RapcmRequestProxy::change_state(rapcm_cmd_t cmd, int n_apids, char* const* ap_ids, const char* options,
                                            rapcm_confirm* confp, rapcm_msg* msgp, char** errstring, int flags,
                                            long lval, int ival) {
  AgentRequestArgs args = requestArgs(n_apids, ap_ids, options, confp, msgp, errstring, flags);
  args.cmd = cmd;
  args.lval = lval;
  args.ival = ival;
  return call(AGENT_OP_CHANGE_STATE, args, errstring);
}

rapcm_err_t RapcmRequestProxy::private_func(const char* function, int n_apids, char* const* ap_ids, const char* options,
                                            rapcm_confirm* confp, rapcm_msg* msgp, char** errstring, int flags) {
  AgentRequestArgs args = requestArgs(n_apids, ap_ids, options, confp, msgp, errstring, flags);
  args.function = agentText(function);
  return call(AGENT_OP_PRIVATE_FUNC, args, errstring);
}

rapcm_err_t RapcmRequestProxy::test(int n_apids, char* const* ap_ids, const char* options, rapcm_msg* msgp,
                                    char** errstring, int flags) {
  return call(AGENT_OP_TEST, requestArgs(n_apids, ap_ids, options, nullptr, msgp, errstring, flags), errstring);
}

rapcm_err_t RapcmRequestProxy::list_ext(int n_apids, char* const* ap_ids, rapcm_list_data** ap_id_list, int* nlist,
                                        const char* options, const char* listopts, char** errstring, int flags) {
  AgentRequestArgs args = requestArgs(n_apids, ap_ids, options, nullptr, nullptr, errstring, flags);
  args.listopts = agentText(listopts);
  AgentReplyArgs reply;
  if (int rc = transact(AGENT_OP_LIST_EXT, args, reply)) return rc;
  size_t count = reply.list.size();
  size_t bytes = count * sizeof(rapcm_list_data);
  rapcm_list_data* list = nullptr;
  if (count > 0) {
    list = static_cast<rapcm_list_data*>(malloc(bytes));
    if (list == nullptr) {
      TAVO_LOG_FAILURE(MEM_ALLOC_FAILED, "RapcmRequestProxy::list_ext");
      return MEM_ALLOC_FAILED;
    }
    memcpy(list, reply.list.data(), bytes);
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
  return reply.result;
}

rapcm_err_t RapcmRequestProxy::help(int n_apids, char* const* ap_ids, rapcm_msg* msgp, const char* options, int flags) {
  return call(AGENT_OP_HELP, requestArgs(n_apids, ap_ids, options, nullptr, msgp, nullptr, flags), nullptr);
}

int RapcmRequestProxy::ap_id_cmp(const char* ap_id1, const char* ap_id2) {
  AgentRequestArgs args;
  args.apId1 = agentText(ap_id1);
  args.apId2 = agentText(ap_id2);
  return call(AGENT_OP_AP_ID_CMP, args, nullptr);
}

int RapcmRequestProxy::ri_init(int n_apids, char* const* ap_ids, int flags, int* size, char** buf) {
  AgentReplyArgs reply;
  AgentRequestArgs args = requestArgs(n_apids, ap_ids, nullptr, nullptr, nullptr, nullptr, flags);
  if (int rc = transact(AGENT_OP_RI_INIT, args, reply)) return rc;
  char* copy = nullptr;
  if (!reply.packed.empty()) {
    // The nothrow form turns a failed allocation into a status, since only the constructor may
    // throw. The array form must stay matched with the delete[] below and in the caller.
    copy = new (std::nothrow) char[reply.packed.size()];
    if (copy == nullptr) {
      TAVO_LOG_FAILURE(MEM_ALLOC_FAILED, "RapcmRequestProxy::ri_init");
      return MEM_ALLOC_FAILED;
    }
    memcpy(copy, reply.packed.data(), reply.packed.size());
  }
  if (buf)
    *buf = copy;
  else
    delete[] copy;
  if (size) *size = int(reply.packed.size());
  return reply.result;
}
