// Malformed traffic on the agent connection, at either end: garbage, a
// length past the limit, a peer that closes inside a frame, replies or
// requests that decode but break the protocol. Neither end crashes or
// hangs; each reports a status (proxy) or drops the connection (server).

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/rapcm.h>
#include "plugin/platform/AgentProtocol.h"
#include "plugin/platform/RapcmRequestProxy.h"
#include "plugin/platform/TavoSocket.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedAgent.h"

namespace {

// Bound in milliseconds, 20 s, for each poll in this file. A peer that stays silent ends in a test
// failure instead of an endless wait.
constexpr int kWaitMs = 20000;

// Writes only the four-byte prefix in network order, so a case can announce a body that never
// follows: 100 goes out as 00 00 00 64. A failed ASSERT leaves this helper only; the calling case
// goes on.
void sendLength(int fd, uint32_t len) {
  uint32_t be = htonl(len);
  ASSERT_EQ(tavoWriteAll(fd, &be, sizeof be), 0);
}

void sendRaw(int fd, const std::string& bytes) { ASSERT_EQ(tavoWriteAll(fd, bytes.data(), bytes.size()), 0); }

// The length matches the 16 bytes sent, so the framing is right and the receiver gets the whole
// body; the refusal has to come from decoding it.
void sendGarbageFrame(int fd) {
  sendLength(fd, 16);
  sendRaw(fd, std::string(16, '\xab'));
}

AgentMessage op(AgentOp code) {
  AgentMessage m;
  m.putInt32(AGENT_KEY_OP, code);
  return m;
}

AgentMessage sessionRequest(unsigned domain) {
  AgentMessage m = op(AGENT_OP_SESSION_REQUEST);
  m.putUint32(AGENT_KEY_DOMAIN, domain);
  m.putText(AGENT_KEY_LOCALE, "C");
  return m;
}

// agentRecv bounded in time: AGENT_IO_* or 99 when nothing came.
int recvWithin(int fd, AgentMessage& m) {
  // A closed peer also makes the descriptor readable, so a close goes on to agentRecv and is
  // reported there. A time-out (0) and a poll error (-1) both give 99. The bound covers the wait
  // for the first bytes or the close, not the read after it.
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, kWaitMs) != 1) return 99;
  return agentRecv(fd, m);
}

int32_t resultOf(const AgentMessage& m) {
  // Preset so that a reply without a result never makes the caller compare an uninitialised value;
  // getInt32's own return is not looked at.
  int32_t r = -12345;
  m.getInt32(AGENT_KEY_RESULT, r);
  return r;
}

// ---- a raw client against AgentServer ----

struct ServerCase {
  const char* name;
  // Gets a connected descriptor that the test loop still owns: a case must not close it, as the
  // loop goes on to shut it down, read from it and close it.
  std::function<void(int fd)> misbehave;  // may read replies and check them
};

// Takes the grant off the socket as well as asking for it, so the next reply a case reads belongs
// to its misbehaviour and not to the session request.
void sessionFirst(int fd) {
  ASSERT_EQ(agentSend(fd, sessionRequest(3)), AGENT_IO_OK);
  AgentMessage reply;
  ASSERT_EQ(recvWithin(fd, reply), AGENT_IO_OK);
  ASSERT_EQ(resultOf(reply), 0);
}

// For requests that decode but break the protocol: the server answers with a status before it
// drops the connection. The cases with broken framing expect no such reply and do not call this.
void expectRefusal(int fd) {
  AgentMessage reply;
  ASSERT_EQ(recvWithin(fd, reply), AGENT_IO_OK);
  EXPECT_EQ(resultOf(reply), TAVO_AGENT_PROTOCOL_ERROR);
}

const std::vector<ServerCase>& serverCases() {
  static const std::vector<ServerCase> cases = {
      {"garbage frame", [](int fd) { sendGarbageFrame(fd); }},
      {"length 0xffffffff", [](int fd) { sendLength(fd, 0xffffffffu); }},
      {"length one past the limit", [](int fd) { sendLength(fd, AGENT_MAX_FRAME + 1); }},
      {"length zero", [](int fd) { sendLength(fd, 0); }},
      {"closes inside the length", [](int fd) { sendRaw(fd, std::string("\0\0", 2)); }},
      {"closes inside the body",
       [](int fd) {
         // Announces 100 bytes and sends 10, so the server is still waiting for 90 when the test
         // shuts down the sending side.
         sendLength(fd, 100);
         sendRaw(fd, std::string(10, 'x'));
       }},
      {"list without an operation",
       [](int fd) {
         // An empty list travels as a sound frame; only the operation key is absent.
         ASSERT_EQ(agentSend(fd, AgentMessage()), AGENT_IO_OK);
         expectRefusal(fd);
       }},
      {"request before any session",
       [](int fd) {
         ASSERT_EQ(agentSend(fd, op(AGENT_OP_AP_ID_CMP)), AGENT_IO_OK);
         expectRefusal(fd);
       }},
      {"second session on one connection",
       [](int fd) {
         sessionFirst(fd);
         ASSERT_EQ(agentSend(fd, sessionRequest(3)), AGENT_IO_OK);
         expectRefusal(fd);
       }},
      {"garbage after a session",
       [](int fd) {
         sessionFirst(fd);
         sendGarbageFrame(fd);
       }},
      {"closes inside a frame after a session",
       [](int fd) {
         sessionFirst(fd);
         // The prefix alone, with none of its 64 bytes. The end of the stream comes from the
         // shutdown in the test loop, while the session is still held.
         sendLength(fd, 64);
       }},
      {"unknown operation",
       [](int fd) {
         sessionFirst(fd);
         ASSERT_EQ(agentSend(fd, op(AgentOp(77))), AGENT_IO_OK);
         expectRefusal(fd);
       }},
      {"attachment-point count without names",
       [](int fd) {
         sessionFirst(fd);
         AgentMessage m = op(AGENT_OP_TEST);
         // A count of a billion with no name behind it: the server has to refuse it for the
         // missing names instead of working through the count.
         m.putInt32("ap_ids_n", 1000000000);
         m.putBool("ap_ids_null", false);
         m.putInt32(AGENT_KEY_FLAGS, 0);
         ASSERT_EQ(agentSend(fd, m), AGENT_IO_OK);
         expectRefusal(fd);
       }},
      {"request operation without its arguments",
       [](int fd) {
         sessionFirst(fd);
         // The operation is known and the session is open, so only the absent arguments can cause
         // the refusal.
         ASSERT_EQ(agentSend(fd, op(AGENT_OP_CHANGE_STATE)), AGENT_IO_OK);
         expectRefusal(fd);
       }},
  };
  return cases;
}

// One server takes all the cases in turn, so harm done by one case shows in a later one or in the
// ordinary call at the end.
TEST(AgentServerRobustnessTest, MalformedClientIsDroppedAndTheServerGoesOn) {
  AgentRuntime rt;
  ASSERT_TRUE(rt.started);
  size_t connections = 0;
  for (const ServerCase& c : serverCases()) {
    SCOPED_TRACE(c.name);
    int fd = tavoUnixConnect(tavoAgentSocketPath());
    ASSERT_GE(fd, 0);
    ++connections;
    c.misbehave(fd);
    // Shut our sending side: the server now either has dropped us already
    // or sees the end of a half-sent frame. Either way it closes.
    shutdown(fd, SHUT_WR);
    AgentMessage rest;
    int rc = recvWithin(fd, rest);
    // A further reply (AGENT_IO_OK) or silence (99) fails. Both other results count as a drop,
    // since a peer that closes with bytes still unread can show up as a reset instead of a plain
    // end of stream.
    EXPECT_TRUE(rc == AGENT_IO_CLOSED || rc == AGENT_IO_FAILED) << rc;
    close(fd);
    // Takes the running total, because the server's count goes on from case to case. Waiting here
    // also lets the server finish with this client before the next one connects and before the
    // sessions are compared.
    ASSERT_TRUE(rt.idle(connections));
  }
  // Every session that was granted has been given back.
  EXPECT_EQ(rt.agent.sessionsEnded().size(), rt.agent.sessionsGranted().size());
  // No malformed request got as far as an agent operation, so the valid call below is the only one
  // recorded.
  EXPECT_TRUE(rt.agent.calls().empty());
  EXPECT_EQ(rapcm_ap_id_cmp(3, 0, "SB1", "SB2"), 0);
  ASSERT_EQ(rt.agent.calls().size(), 1u);
  // Domain 3 gets number 0 again, which shows that the sessions the cases opened in it were
  // released.
  EXPECT_EQ(rt.agent.calls()[0].session.session, 0u);
}

// Three ways of being idle: nothing sent, a length without its body, and a granted session with no
// request. stop() has to end the wait on each of them.
TEST(AgentServerRobustnessTest, StopCutsIdleClientsAndEndsTheirSessions) {
  AgentRuntime rt;
  ASSERT_TRUE(rt.started);
  int quiet = tavoUnixConnect(tavoAgentSocketPath());
  int halfFrame = tavoUnixConnect(tavoAgentSocketPath());
  int withSession = tavoUnixConnect(tavoAgentSocketPath());
  ASSERT_GE(quiet, 0);
  ASSERT_GE(halfFrame, 0);
  ASSERT_GE(withSession, 0);
  sendLength(halfFrame, 50);
  sessionFirst(withSession);
  // Without this wait stop() could run before the server has accepted all three, and the test
  // would not cover cutting them.
  ASSERT_TRUE(rt.server.waitForConnections(3, std::chrono::seconds(20), 3));

  rt.server.stop();  // a hang here is the fault; ctest's time-out catches it
  for (int fd : {quiet, halfFrame, withSession}) {
    AgentMessage m;
    EXPECT_EQ(recvWithin(fd, m), AGENT_IO_CLOSED);
    close(fd);
  }
  // Only withSession was granted a session, so exactly one ends.
  EXPECT_EQ(rt.agent.sessionsEnded().size(), 1u);
  EXPECT_EQ(tavoUnixConnect(tavoAgentSocketPath()), -1);  // nothing listens any more

  // A restarted server counts its own connections and serves again.
  ASSERT_EQ(rt.server.start().code(), 0);
  EXPECT_EQ(rt.server.accepted(), 0u);
  EXPECT_EQ(rapcm_ap_id_cmp(3, 0, "SB1", "SB2"), 0);
  EXPECT_TRUE(rt.idle(1));
}

// ---- a fake agent against RapcmRequestProxy ----

// Accepts one connection at the agent socket, reads one request and then
// answers as the case says and closes.
class FakeAgent {
 public:
  explicit FakeAgent(std::function<void(int fd)> answer) : answer_(std::move(answer)) {
    // Listens on the calling thread before the new thread starts, so a proxy can connect as soon
    // as the constructor returns; the connection then queues until run() accepts it.
    listenFd_ = tavoUnixListen(tavoAgentSocketPath(), 0600);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeAgent() {
    // Joins before closing, since run() still uses listenFd_. If no client ever connects, the join
    // lasts until the poll in run() times out.
    thread_.join();
    close(listenFd_);
  }
  bool listening() const { return listenFd_ >= 0; }

 private:
  void run() {
    pollfd p = {listenFd_, POLLIN, 0};
    if (listenFd_ < 0 || poll(&p, 1, kWaitMs) != 1) return;
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    AgentMessage request;
    // The request is read before answering, so no unread bytes are left at the close; they could
    // turn the plain close that one case expects into a reset.
    if (recvWithin(fd, request) == AGENT_IO_OK) answer_(fd);
    close(fd);
  }
  std::function<void(int fd)> answer_;
  int listenFd_;
  std::thread thread_;
};

struct ProxyCase {
  const char* name;
  std::function<void(int fd)> answer;
  // A pointer, so the identifier is read when the case is checked and not when the table is built.
  int* status;                  // the message identifier the proxy must return
  const char* cause = nullptr;  // what its log line must name, when set
};

// A complete grant with both tokens, so the session number is the only thing the proxy can object
// to. The number is captured by value because the lambda outlives this call.
std::function<void(int fd)> grant(uint32_t session) {
  return [session](int fd) {
    AgentMessage m;
    m.putInt32(AGENT_KEY_RESULT, 0);
    m.putUint32(AGENT_KEY_SESSION, session);
    m.putUint32(AGENT_KEY_RANDOM_REQ, 1);
    m.putUint32(AGENT_KEY_RANDOM_REPLY, 2);
    agentSend(fd, m);
  };
}

TEST(RequestProxyRobustnessTest, MalformedAgentRepliesBecomeStatuses) {
  // No real server is started, which leaves the agent socket path free for FakeAgent.
  AgentRuntime rt(true, /*startServer=*/false);
  // With ten sessions to a domain the numbers run from 0 to 9, so grant(TAVO_SESSIONS_PER_DOMAIN)
  // offers 10, the first one out of range.
  const std::vector<ProxyCase> cases = {
      {"garbage frame", [](int fd) { sendGarbageFrame(fd); }, &TAVO_AGENT_PROTOCOL_ERROR},
      {"length 0xffffffff", [](int fd) { sendLength(fd, 0xffffffffu); }, &TAVO_AGENT_PROTOCOL_ERROR},
      {"length zero", [](int fd) { sendLength(fd, 0); }, &TAVO_AGENT_PROTOCOL_ERROR},
      {"closes without a reply", [](int) {}, &TAVO_AGENT_CONNECTION_LOST, "the agent closed the connection"},
      {"closes right after the length", [](int fd) { sendLength(fd, 200); }, &TAVO_AGENT_CONNECTION_LOST,
       "Connection reset by peer"},
      {"closes inside the length", [](int fd) { sendRaw(fd, std::string("\0", 1)); }, &TAVO_AGENT_CONNECTION_LOST},
      {"closes inside the body",
       [](int fd) {
         sendLength(fd, 200);
         sendRaw(fd, std::string(20, 'y'));
       },
       &TAVO_AGENT_CONNECTION_LOST, "Connection reset by peer"},
      {"reply without a result", [](int fd) { agentSend(fd, AgentMessage()); }, &TAVO_AGENT_PROTOCOL_ERROR},
      {"result of the wrong type",
       [](int fd) {
         AgentMessage m;
         // The key is there but holds text: "0" must not pass for the integer 0, which would mean
         // success.
         m.putText(AGENT_KEY_RESULT, "0");
         agentSend(fd, m);
       },
       &TAVO_AGENT_PROTOCOL_ERROR},
      {"granted without tokens",
       [](int fd) {
         AgentMessage m;
         m.putInt32(AGENT_KEY_RESULT, 0);
         m.putUint32(AGENT_KEY_SESSION, 1);
         agentSend(fd, m);
       },
       &TAVO_AGENT_PROTOCOL_ERROR},
      {"session number 4000000000", grant(4000000000u), &TAVO_AGENT_PROTOCOL_ERROR, "4000000000 out of range"},
      {"session number one past the last", grant(TAVO_SESSIONS_PER_DOMAIN), &TAVO_AGENT_PROTOCOL_ERROR,
       "10 out of range"},
  };
  LogCapture log;
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Lives for one case. Its destructor joins and closes the listener before the next case
    // listens on the same path; the proxy, declared later, is destroyed first.
    FakeAgent fake(c.answer);
    ASSERT_TRUE(fake.listening());
    RapcmRequestProxy proxy(2);
    // 77 marks the out values, so any write to them on a refused reply is seen below.
    uint32_t session = 77, req = 77, reply = 77;
    errno = 0;  // what a log naming a stale errno would show
    EXPECT_EQ(proxy.sessionRequest(session, req, reply, "C"), *c.status);
    EXPECT_EQ(session, 77u);  // out values only from a complete, sound reply
    auto logged = log.with(*c.status);
    ASSERT_EQ(logged.size(), 1u);
    if (c.cause) {
      EXPECT_NE(logged[0].text.find(c.cause), std::string::npos) << logged[0].text;
    }
  }
}

TEST(RequestProxyRobustnessTest, ListOfPartialRecordsIsRefused) {
  AgentRuntime rt(true, /*startServer=*/false);
  FakeAgent fake([](int fd) {
    AgentMessage m;
    m.putInt32(AGENT_KEY_RESULT, 0);
    // One whole record and 10 bytes of a second: the size is no multiple of the record size, so
    // the proxy must refuse it all and not hand out the first record.
    std::string bytes(sizeof(rapcm_list_data) + 10, 'z');
    m.putBytes(AGENT_KEY_LIST, bytes.data(), bytes.size());
    agentSend(fd, m);
  });
  RapcmRequestProxy proxy(0);
  rapcm_list_data* list = nullptr;
  int n = -1;
  // Called without a sessionRequest before it, since the fake gives the same answer to whatever
  // request comes first.
  EXPECT_EQ(proxy.list_ext(0, nullptr, &list, &n, nullptr, nullptr, nullptr, 0), TAVO_AGENT_PROTOCOL_ERROR);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(n, -1);
}

}  // namespace
