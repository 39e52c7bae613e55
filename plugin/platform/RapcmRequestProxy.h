#ifndef RAPCM_REQUEST_PROXY_H
#define RAPCM_REQUEST_PROXY_H

// The client that carries one agent session's request to the domain's
// configuration agent (AgentProtocol.h) and brings its result back.
// Calling order: constructor, sessionRequest, one request operation, delete.
//
// Failures come back as statuses, logged once where found:
// TAVO_AGENT_CONNECTION_LOST when the agent closes, the connection fails or
// the agent stalls (no keepalive or reply for AGENT_KEEPALIVE_MISSED
// intervals),
// TAVO_AGENT_PROTOCOL_ERROR for a malformed reply. Only the constructor
// throws. Out values are written only from a reply that decoded completely.

#include <stdint.h>

#include <string>

#include <tavo/rapcm_types.h>
#include <tavo/tavo_export.h>
#include "plugin/platform/AgentProtocol.h"

struct AgentRequestArgs;
struct AgentReplyArgs;

class TAVO_EXPORT RapcmRequestProxyException {
 public:
  explicit RapcmRequestProxyException(int status) : status(status) {}
  int status;  // value of a message identifier
};

class TAVO_EXPORT RapcmRequestProxy {
 public:
  // Connects to the agent at tavoAgentSocketPath(); throws
  // RapcmRequestProxyException(TAVO_AGENT_UNREACHABLE) when nothing listens.
  explicit RapcmRequestProxy(unsigned domain);
  virtual ~RapcmRequestProxy();

  RapcmRequestProxy(const RapcmRequestProxy&) = delete;
  RapcmRequestProxy& operator=(const RapcmRequestProxy&) = delete;

  // 0 with the three out values set, else the agent's or a transport status;
  // a session number of TAVO_SESSIONS_PER_DOMAIN or more is a protocol error.
  int sessionRequest(uint32_t& session, uint32_t& random_req, uint32_t& random_reply, const char* locale);
  // Why the agent refused the session (or the connection), in its own
  // words; "" when it gave none. Stored in *errstring as a malloc'd copy
  // when errstring is not null.
  void storeRefusal(char** errstring) const;

  // The request operations return the agent's result unchanged. confp and
  // msgp travel as their routine and app_data words, so that the agent's
  // callbacks match the records the session's callback server holds. An
  // error text from the agent is stored in *errstring as a malloc'd copy
  // when errstring is not null.
  rapcm_err_t change_state(rapcm_cmd_t cmd, int n_apids, char* const* ap_ids, const char* options, rapcm_confirm* confp,
                           rapcm_msg* msgp, char** errstring, int flags, long lval, int ival);
  rapcm_err_t private_func(const char* function, int n_apids, char* const* ap_ids, const char* options,
                           rapcm_confirm* confp, rapcm_msg* msgp, char** errstring, int flags);
  rapcm_err_t test(int n_apids, char* const* ap_ids, const char* options, rapcm_msg* msgp, char** errstring, int flags);
  // *ap_id_list: malloc'd array of *nlist records (null when none), the
  // caller frees it with free.
  rapcm_err_t list_ext(int n_apids, char* const* ap_ids, rapcm_list_data** ap_id_list, int* nlist, const char* options,
                       const char* listopts, char** errstring, int flags);
  rapcm_err_t help(int n_apids, char* const* ap_ids, rapcm_msg* msgp, const char* options, int flags);
  int ap_id_cmp(const char* ap_id1, const char* ap_id2);
  // *buf: new[]'d packed buffer of *size bytes, or null with *size 0 when the
  // agent sent none; set also with a non-zero status. The caller frees it
  // with delete[].
  int ri_init(int n_apids, char* const* ap_ids, int flags, int* size, char** buf);

 private:
  // Sends the request of operation code with args and decodes its reply; 0
  // or a transport or protocol status (logged).
  int transact(AgentOp code, const AgentRequestArgs& args, AgentReplyArgs& reply);
  // transact for an operation whose caller takes no more than its result
  // and an error text, stored in *errstring (errstring may be null).
  int call(AgentOp code, const AgentRequestArgs& args, char** errstring);
  int malformed(const char* op, const std::string& what);
  void storeErrstring(const AgentReplyArgs& reply, char** errstring) const;

  unsigned domain_;
  char domainLetter_;
  int fd_;
  std::string refusal_;
};

// For tests: a hook called with the operation's name at the start of every
// operation after the constructor. It may throw, to stand for a proxy whose
// operation fails with an exception. Null removes it.
typedef void (*RapcmRequestProxyFaultHook)(const char* operation);
TAVO_EXPORT void rapcmRequestProxySetFaultHook(RapcmRequestProxyFaultHook hook);

#endif
