#include "PlatformBridge.h"

#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include <tavo/RapcmCallback.h>
#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include <tavo/rapcm_types.h>

#include "KelvoEvent.h"
#include "RemoteProtocol.h"
#include "TavoSocket.h"
#include "TlsLink.h"

namespace {

void linkLog(TlsLink& link, const std::string& what) {
  TAVO_LOG(TAVO_CLASS_WARNING, 0, "remote agent: host %s: %s", link.peer(), what);
}

// Our callback routines stand for the host caller's: app_data is the
// bridge, and the words of these records replace the host's in the request.
class Bridge {
 public:
  Bridge(TlsLink& link, std::atomic<int>* agentFd) : link_(link), agentFd_(agentFd) {
    confirm_ = {&Bridge::confirmRoutine, this};
    message_ = {&Bridge::messageRoutine, this};
  }

  ~Bridge() { endSession(); }

  // One use after another, until the host closes or the link fails.
  void serve() {
    for (;;) {
      AgentMessage first;
      if (link_.recv(first) != AGENT_IO_OK) return;
      int32_t kind = 0;
      if (!first.getInt32(REMOTE_KEY_LINK, kind)) {
        if (!serveSession(first)) return;
      } else if (kind == REMOTE_HKB_EVENT) {
        postEvent(first);
      } else if (kind != REMOTE_SESSION_END) {
        linkLog(link_, "unexpected link frame " + std::to_string(kind) + " instead of a request");
        return;
      }
    }
  }

 private:
  // A session from its request to the host's end of it: true when the link
  // may carry the next.
  bool serveSession(AgentMessage& request) {
    if (!openAgent()) return false;
    for (;;) {
      bool relayed = relayRequest(request);
      if (!relayed || link_.recv(request) != AGENT_IO_OK) {
        endSession();
        return false;
      }
      int32_t kind = 0;
      if (request.getInt32(REMOTE_KEY_LINK, kind)) {
        endSession();
        if (kind == REMOTE_SESSION_END) return true;
        linkLog(link_, "link frame outside a callback");
        return false;
      }
    }
  }

  // As a local session closes: the callback server before the agent
  // connection, which releases the session's number.
  void endSession() {
    callback_.reset();
    if (fd_ >= 0) {
      if (agentFd_) agentFd_->store(-1);
      close(fd_);
      fd_ = -1;
    }
  }

  bool openAgent() {
    std::string path = tavoAgentSocketPath();
    fd_ = tavoUnixConnect(path);
    if (fd_ < 0) {
      TAVO_LOG_FAILURE(TAVO_AGENT_UNREACHABLE, "remote agent: " + path + ": " + strerror(errno));
      AgentMessage reply;
      reply.putInt32(AGENT_KEY_RESULT, TAVO_AGENT_UNREACHABLE);
      link_.send(reply);
      return false;
    }
    if (agentFd_) agentFd_->store(fd_);
    return true;
  }

  // One request to the agent and its reply back to the host. The session
  // request also starts the callback server for the session it grants.
  bool relayRequest(AgentMessage& request) {
    int32_t op = 0;
    request.getInt32(AGENT_KEY_OP, op);
    if (request.has(AGENT_KEY_CONFP))
      request.putWords(AGENT_KEY_CONFP, rapcm_routine_word(confirm_.confirm), rapcm_ptr_word(confirm_.app_data));
    if (request.has(AGENT_KEY_MSGP))
      request.putWords(AGENT_KEY_MSGP, rapcm_routine_word(message_.message_routine),
                       rapcm_ptr_word(message_.app_data));
    AgentMessage reply;
    int rc = agentSend(fd_, request);
    if (rc == AGENT_IO_OK) rc = agentRecvReply(fd_, reply);  // keepalives stay on this side
    if (rc != AGENT_IO_OK) {
      // The agent logged why; the host learns it from the closed link.
      if (rc != AGENT_IO_CLOSED) linkLog(link_, "the agent connection failed inside a request");
      return false;
    }
    int32_t result = -1;
    uint32_t domain = 0, session = 0, req = 0, rep = 0;
    if (op == AGENT_OP_SESSION_REQUEST && reply.getInt32(AGENT_KEY_RESULT, result) && result == 0 &&
        request.getUint32(AGENT_KEY_DOMAIN, domain) && reply.getUint32(AGENT_KEY_SESSION, session) &&
        reply.getUint32(AGENT_KEY_RANDOM_REQ, req) && reply.getUint32(AGENT_KEY_RANDOM_REPLY, rep)) {
      try {
        callback_.reset(new RapcmCallback(domain, session, req, rep, &confirm_, &message_));
      } catch (const RapcmCallbackException& e) {
        AgentMessage refusal;
        refusal.putInt32(AGENT_KEY_RESULT, e.msgId);  // logged by the server
        link_.send(refusal);
        return false;
      } catch (const std::bad_alloc&) {
        TAVO_LOG_FAILURE(MEM_ALLOC_FAILED, "remote agent: callback server");
        return false;
      }
      // The tokens guard this platform's rendezvous paths; the host has its
      // own, and gets only the result.
      AgentMessage granted;
      granted.putInt32(AGENT_KEY_RESULT, 0);
      return link_.send(granted) == AGENT_IO_OK;
    }
    return link_.send(reply) == AGENT_IO_OK;
  }

  // A callback to the host: 0 with the answer, or -1 when the link is gone
  // or the host's callback failed.
  int callHost(RemoteFrame kind, const char* text, int& answer) {
    AgentMessage call;
    call.putInt32(REMOTE_KEY_LINK, kind);
    call.putText(REMOTE_KEY_TEXT, text);
    AgentMessage reply;
    if (link_.send(call) != AGENT_IO_OK || link_.recv(reply) != AGENT_IO_OK) return -1;
    int32_t got = 0, status = -1, value = 0;
    if (!reply.getInt32(REMOTE_KEY_LINK, got) || got != REMOTE_ANSWER || !reply.getInt32(REMOTE_KEY_STATUS, status)) {
      linkLog(link_, "a callback answer that is not one");
      link_.abort();
      return -1;
    }
    reply.getInt32(REMOTE_KEY_ANSWER, value);
    answer = value;
    return status == 0 ? 0 : -1;
  }

  // A host that cannot answer never confirms a step.
  static int confirmRoutine(void* app, const char* text) {
    int answer = 0;
    return static_cast<Bridge*>(app)->callHost(REMOTE_CONFIRM, text, answer) == 0 ? answer : 0;
  }

  static int messageRoutine(void* app, const char* text) {
    int answer = 0;
    return static_cast<Bridge*>(app)->callHost(REMOTE_MESSAGE, text, answer);
  }

  void postEvent(const AgentMessage& frame) {
    std::vector<char> bytes;
    KelvoEventRecord_t record;
    KelvoEventFrame event;
    AgentMessage answer;
    answer.putInt32(REMOTE_KEY_LINK, REMOTE_ANSWER);
    if (!frame.getBytes(REMOTE_KEY_EVENT, bytes) || bytes.size() != sizeof record) {
      linkLog(link_, "a board event of the wrong size");
      answer.putInt32(REMOTE_KEY_STATUS, KELVO_REPLY_MALFORMED);
    } else {
      memcpy(&record, bytes.data(), sizeof record);
      if (!event.fromRecord(record)) {
        linkLog(link_, "a board event that does not decode");
        answer.putInt32(REMOTE_KEY_STATUS, KELVO_REPLY_MALFORMED);
      } else {
        KelvoSendEvent sender(tavoHkbDoorPath().c_str(), kHkbReplySeconds, nullptr);
        answer.putInt32(REMOTE_KEY_STATUS, sender.sendIt(event));
      }
    }
    link_.send(answer);
  }

  static constexpr int kHkbReplySeconds = 56;

  TlsLink& link_;
  std::atomic<int>* agentFd_;
  int fd_ = -1;
  rapcm_confirm confirm_;
  rapcm_msg message_;
  std::unique_ptr<RapcmCallback> callback_;
};

}  // namespace

void remoteServePlatform(TlsLink& link, std::atomic<int>* agentFd) { Bridge(link, agentFd).serve(); }
