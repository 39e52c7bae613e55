#ifndef AGENT_HANDLER_H
#define AGENT_HANDLER_H

// What a configuration agent implementation provides to AgentServer: one
// operation per request of RapcmRequestProxy. The server decodes each
// request, calls the matching operation on the connection's own thread and
// sends its result back; the proxy returns that result to the caller
// unchanged.
//
// Threads: connections run concurrently, so one handler sees calls of
// different sessions at the same time and must guard its own state. Calls of
// one session never overlap.
//
// Texts that the caller may pass as null arrive as AgentText (nullopt = null,
// "" = empty). Attachment-point lists arrive as AgentApIds: n as passed, and
// the names unless the array was null.

#include <stdint.h>

#include <string>
#include <vector>

#include <tavo/rapcm.h>
#include "agent/AgentEvents.h"
#include "plugin/platform/AgentProtocol.h"

namespace tavo {

// The session a request belongs to, as granted by the server.
struct AgentSession {
  unsigned domain;     // 0 to 17
  uint32_t session;    // 0 to TAVO_SESSIONS_PER_DOMAIN - 1, lowest free
  uint32_t randomReq;  // token pair handed to the caller's callback server
  uint32_t randomReply;
};

// The request in progress, handed to every operation. Valid only during the
// call and only on the thread that runs it.
class AgentRequest {
 public:
  virtual ~AgentRequest() = default;

  virtual const AgentSession& session() const = 0;

  // Whether the caller passed a confirm / message record with this request
  // (test and help pass only a message record; list_ext, ap_id_cmp and
  // ri_init none). Callbacks without a record reach the caller's server,
  // which rejects them (status 1).
  virtual bool hasConfirm() const = 0;
  virtual bool hasMessage() const = 0;

  // Asks the caller's confirm routine about text (may be null) and waits,
  // without time limit, for its answer. 0 with *answer set to what the
  // routine returned; otherwise a status (1 = rejected by the caller's
  // server, or a message identifier value such as TAVO_CALLBACK_NO_CONNECTION).
  virtual int callConfirm(const char* text, int* answer) = 0;
  // Hands text (may be null) to the caller's message routine. 0 when it was
  // delivered, else a status as for callConfirm.
  virtual int callMessage(const char* text) = 0;

  // Who asked: the requesting process's user name (or uid), "" when not
  // known.
  virtual std::string requester() const { return ""; }

  // Whether the caller passed a non-null errstring.
  virtual bool errstringGiven() const = 0;
  // The error text for *errstring (a malloc'd copy reaches the caller when
  // errstring is not null). Without it *errstring is left untouched.
  virtual void setErrorText(const std::string& text) = 0;
};

class AgentHandler {
 public:
  virtual ~AgentHandler() = default;

  // A new session was granted; 0 accepts it, any other value is returned to
  // the caller unchanged and the session number is released. locale is the
  // caller's message locale name.
  virtual int sessionRequest(const AgentSession& session, const std::string& locale) = 0;

  // The caller has the reply granting the session: work that need not
  // hold up that reply goes here.
  virtual void sessionAnswered(const AgentSession& /*session*/) {}

  // The connection that held the session has closed; its number is free
  // again once this returns. Not called for a refused session.
  virtual void sessionEnded(const AgentSession& /*session*/) {}

  // The request operations. Their return value is the caller's result
  // (rapcm_err_t, or ap_id_cmp's comparison, or ri_init's status).
  virtual rapcm_err_t change_state(AgentRequest& call, rapcm_cmd_t cmd, const AgentApIds& apIds,
                                   const AgentText& options, int flags, long lval, int ival) = 0;
  virtual rapcm_err_t private_func(AgentRequest& call, const AgentText& function, const AgentApIds& apIds,
                                   const AgentText& options, int flags) = 0;
  virtual rapcm_err_t test(AgentRequest& call, const AgentApIds& apIds, const AgentText& options, int flags) = 0;
  // Fill list with the records for *ap_id_list; the caller gets a malloc'd
  // copy and its count in *nlist.
  virtual rapcm_err_t list_ext(AgentRequest& call, const AgentApIds& apIds, const AgentText& options,
                               const AgentText& listopts, int flags, std::vector<rapcm_list_data>& list) = 0;
  virtual rapcm_err_t help(AgentRequest& call, const AgentApIds& apIds, const AgentText& options, int flags) = 0;
  virtual int ap_id_cmp(AgentRequest& call, const AgentText& ap_id1, const AgentText& ap_id2) = 0;
  // Fill packed with the packed resource information (ri_pack's format). The
  // bytes reach the caller even with a non-zero status.
  virtual int ri_init(AgentRequest& call, const AgentApIds& apIds, int flags, std::vector<char>& packed) = 0;

  // Where the agent publishes what changes, for subscribers; null when it
  // publishes nothing (subscriptions are then refused).
  virtual AgentEventHub* eventHub() { return nullptr; }
};

// A handler that accepts every session and supports no request: a base for
// agents that implement only the operations they need.
class AgentHandlerBase : public AgentHandler {
 public:
  int sessionRequest(const AgentSession&, const std::string&) override { return 0; }
  rapcm_err_t change_state(AgentRequest&, rapcm_cmd_t, const AgentApIds&, const AgentText&, int, long, int) override {
    return RAPCM_NOTSUPP;
  }
  rapcm_err_t private_func(AgentRequest&, const AgentText&, const AgentApIds&, const AgentText&, int) override {
    return RAPCM_NOTSUPP;
  }
  rapcm_err_t test(AgentRequest&, const AgentApIds&, const AgentText&, int) override { return RAPCM_NOTSUPP; }
  rapcm_err_t list_ext(AgentRequest&, const AgentApIds&, const AgentText&, const AgentText&, int,
                       std::vector<rapcm_list_data>&) override {
    return RAPCM_NOTSUPP;
  }
  rapcm_err_t help(AgentRequest&, const AgentApIds&, const AgentText&, int) override { return RAPCM_NOTSUPP; }
  int ap_id_cmp(AgentRequest&, const AgentText&, const AgentText&) override { return 0; }
  int ri_init(AgentRequest&, const AgentApIds&, int, std::vector<char>&) override { return RAPCM_NOTSUPP; }
};

}  // namespace tavo

#endif
