// The callback proxy: connecting (and its retries), the answers it rejects,
// and the abort monitor.

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <tavo/RapcmCallbackProxy.h>
#include "plugin/callback/RapcmCallbackSeams.h"
#include "tests/callback_fixture.h"

namespace {

// The proxy's retry seam counts the tries that failed and runs an action
// between two of them.
std::atomic<int> gRetries{0};
std::function<void()> gBetweenTries;  // set and cleared by the test thread

// Runs after a failed try, so the counter equals the number of failures and not of tries: a proxy
// that connects on its second try leaves 1.
void onRetry() {
  ++gRetries;
  if (gBetweenTries) {
    std::function<void()> act;
    // Swapping empties the global before the action runs, so the action happens once, and later
    // retries of the same constructor only count.
    act.swap(gBetweenTries);
    act();
  }
}

constexpr uint32_t kReq = 0x70ca1, kReply = 0x70ca2;

// The hook is in place from before each test body until after it, and the destructor takes it out
// again so that proxies made by other tests do not reach onRetry.
class CallbackProxy : public CallbackTest {
 protected:
  CallbackProxy() { rapcmCallbackProxySeamSetRetryHook(&onRetry); }
  ~CallbackProxy() override { rapcmCallbackProxySeamSetRetryHook(nullptr); }
  // Every failure is the proxy's own.
  std::vector<std::pair<int, std::string>> failures() {
    // This hides the base class's method of the same name, so every test of this fixture that
    // reads its failures also checks which source logged them.
    for (auto& r : log.records()) {
      if (r.msgClass == TAVO_CLASS_FAILURE) {
        EXPECT_EQ(r.file, "RapcmCallbackProxy") << r.text;
      }
    }
    return CallbackTest::failures();
  }
};

// Leaves an ordinary empty file where a server's socket would be: the name exists, but a connect
// to it fails.
void plantFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  if (f) fclose(f);
}

TEST_F(CallbackProxy, ConstructorRejectsWhatItCannotReach) {
  // Session 4 gets a name that nobody serves while session 5 has no name at all, so both ways of
  // not reaching a server are covered.
  plantFile(RuntimeRoot::sessionPath(0, 4));
  struct Case {
    unsigned domain, session;
    int id;
    std::string text;
    int retries;
  };
  // Ids out of range are refused before the first try, hence 0 retries, while an unreachable path
  // uses up all 30. The letter in the text is the domain counted from A, so 18 gives S and 2 gives
  // C.
  const Case cases[] = {
      {18, 0, TAVO_PARAM_INVALID,
       "invalid parameter: RapcmCallbackProxy constructor: domain/session id too large. domain id = S", 0},
      {2, 10, TAVO_PARAM_INVALID,
       "invalid parameter: RapcmCallbackProxy constructor: domain/session id too large. domain id = C", 0},
      {0, 4, TAVO_CALLBACK_NO_CONNECTION,
       "no callback connection: domain id = A pipeName = " + RuntimeRoot::sessionPath(0, 4), 30},
      {0, 5, TAVO_CALLBACK_NO_CONNECTION,
       "no callback connection: domain id = A pipeName = " + RuntimeRoot::sessionPath(0, 5), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The log is shared by all cases, so it is emptied here to let the check below demand exactly
    // one failure record.
    log.clear();
    // A constructor that throws never gets its destructor run, so it has to close whatever it
    // opened itself; the count before and after shows that it did.
    size_t fds = openFds();
    gRetries = 0;
    try {
      RapcmCallbackProxy proxy(c.domain, c.session, kReq, kReply);
      ADD_FAILURE() << "connected";
    } catch (RapcmCallbackProxyException& e) {
      EXPECT_EQ(e.msgId, c.id);
    }
    EXPECT_EQ(gRetries, c.retries);
    EXPECT_EQ(openFds(), fds);
    EXPECT_EQ(failures(), (std::vector<std::pair<int, std::string>>{{c.id, c.text}}));
  }
}

TEST_F(CallbackProxy, ServerAttachingWhileTheProxyRetriesIsReachedOnTheNextTry) {
  const std::string path = RuntimeRoot::sessionPath(8, 3);
  plantFile(path);  // the server's file, not yet attached
  RapcmCallback* server = nullptr;
  // The counter is global and still holds what earlier tests left in it.
  gRetries = 0;
  // The first try meets the planted file and fails, the hook then creates the real server from
  // inside the proxy's constructor, and the second try connects. That makes exactly one retry.
  gBetweenTries = [&] { server = new RapcmCallback(8, 3, kReq, kReply, &confirm, &message); };
  {
    RapcmCallbackProxy proxy(8, 3, kReq, kReply);
    EXPECT_EQ(gRetries, 1);
    ASSERT_NE(server, nullptr);
    msg_callback_params_t mp = {&message, const_cast<char*>("second try")};
    EXPECT_EQ(proxy.callMessage(&mp), 0);
  }
  // The proxy went out of scope with the block above, so the server is deleted after its client
  // has gone.
  delete server;
  EXPECT_EQ(messages.texts, std::vector<std::string>{"second try"});
  EXPECT_TRUE(failures().empty());
}

// A stand-in server whose answers are written before the proxy asks, so the
// test decides exactly what the proxy receives and sees what it sends back.
class ScriptedServer {
 public:
  // Listening starts in the constructor, so a proxy can connect before accept() is called: the
  // connection waits in the backlog. This lets one thread play both sides, in the order server,
  // proxy, accept(), answer(), call.
  explicit ScriptedServer(const std::string& path) : listenFd_(tavoUnixListen(path, 0666)) {}
  ~ScriptedServer() {
    if (fd_ >= 0) close(fd_);
    if (listenFd_ >= 0) close(listenFd_);
  }
  void accept() { fd_ = ::accept(listenFd_, nullptr, nullptr); }
  int fd() const { return fd_; }
  // The answer sits in the socket's buffer until the proxy's call reads it. It needs the
  // descriptor from accept(), and the ASSERT leaves only this method, not the test that called it.
  void answer(uint8_t opcode, uint8_t type, uint32_t reply, int response = 1) {
    rapcm_confirm echo = {nullptr, nullptr};
    apcm_params_t p;
    memset(&p, 0, sizeof p);
    p.confirm_params.confp = &echo;
    p.confirm_params.response = response;
    // The request token is always the right one, so a rejection can only come from the opcode,
    // type or reply token that the case chose.
    rapcm_msg_hdr_t hdr = {opcode, type, {0, 0}, 0, kReq, reply};
    ASSERT_EQ(rapcm_snd_msg(fd_, &hdr, &p, 0), 0);
  }
  // The next message the proxy sent; false when there is none.
  bool next(rapcm_msg_hdr_t& hdr) {
    // Polling without a wait is enough because the tests ask only after the proxy's call has
    // returned, when everything it sent is already queued.
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, 0) != 1) return false;
    apcm_params_t p;
    int unused = 0;
    if (rapcm_rcv_msg(fd_, &hdr, &p, &unused, 0) != 0) return false;
    // Only the header is of interest, so the parameters that came with the message are released at
    // once.
    rapcm_cleanup_params(hdr.message_opcode, &p);
    return true;
  }

 private:
  int listenFd_;
  int fd_ = -1;
};

TEST_F(CallbackProxy, AnswersOfTheWrongKindOrTokenAreRejected) {
  struct Case {
    const char* name;
    bool confirmCall;
    uint8_t opcode, type;
    uint32_t reply;
    int result;
    std::vector<std::pair<int, std::string>> logged;
    bool acknowledged;
    int response;  // what a confirmation leaves in the caller's record
  };
  const std::string wrongToken = "callback message header invalid: random_req expected " + std::to_string(kReply) +
                                 " received " + std::to_string(kReply + 1);
  // A wrong token fails while receiving: callConfirm logs a second record and returns
  // TAVO_MSG_SEND_FAILED, whereas callMessage returns the header error itself. With the right
  // token but the wrong kind, callConfirm has already acknowledged and overwritten the response by
  // the time it rejects the answer, hence true and 0 in the third case. callMessage never
  // acknowledges.
  const Case cases[] = {
      {"confirm reply with the wrong token",
       true,
       RAPCM_CONF_CONFIRM_CALLBACK,
       RAPCM_REPLY,
       kReply + 1,
       TAVO_MSG_SEND_FAILED,
       {{TAVO_MSG_HEADER_INVALID, wrongToken},
        {TAVO_MSG_SEND_FAILED,
         "callback message could not be sent: callConfirm, receiveResponse call failed. domain id = H"}},
       false,
       77},
      {"acknowledgement with the wrong token",
       false,
       RAPCM_CONF_CALLBACK_ACK,
       RAPCM_REQUEST,
       kReply + 1,
       TAVO_MSG_HEADER_INVALID,
       {{TAVO_MSG_HEADER_INVALID, wrongToken}},
       false,
       77},
      {"acknowledgement where a confirm reply was due",
       true,
       RAPCM_CONF_CALLBACK_ACK,
       RAPCM_REQUEST,
       kReply,
       TAVO_MSG_HEADER_INVALID,
       {{TAVO_MSG_HEADER_INVALID,
         "callback message header invalid: checkConfirmReply: incorrect msg header "
         "expected  received "}},
       true,
       0},
      {"confirm reply where an acknowledgement was due",
       false,
       RAPCM_CONF_CONFIRM_CALLBACK,
       RAPCM_REPLY,
       kReply,
       TAVO_MSG_HEADER_INVALID,
       {{TAVO_MSG_HEADER_INVALID,
         "callback message header invalid: checkAck: incorrect msg header expected  received "}},
       false,
       77},
  };
  const std::string path = RuntimeRoot::sessionPath(7, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use one path, and the ScriptedServer destructor closes its descriptors without
    // removing the name.
    unlink(path.c_str());
    ScriptedServer server(path);
    RapcmCallbackProxy proxy(7, 1, kReq, kReply);
    server.accept();
    server.answer(c.opcode, c.type, c.reply);
    log.clear();
    // The 77 is a marker: it survives unless callConfirm writes a response. In the cases that call
    // callMessage this record is not used, so it stays 77 there.
    confirm_callback_params_t cp = {&confirm, const_cast<char*>("?"), 77};
    msg_callback_params_t mp = {&message, const_cast<char*>("!")};
    EXPECT_EQ(c.confirmCall ? proxy.callConfirm(&cp) : proxy.callMessage(&mp), c.result);
    EXPECT_EQ(failures(), c.logged);
    EXPECT_EQ(cp.response, c.response);
    rapcm_msg_hdr_t hdr;
    // Messages are read in the order they were sent: first the request, then the acknowledgement
    // if there was one, and after that nothing more may follow.
    ASSERT_TRUE(server.next(hdr));
    EXPECT_EQ(hdr.message_opcode, c.confirmCall ? RAPCM_CONF_CONFIRM_CALLBACK : RAPCM_CONF_MESSAGE_CALLBACK);
    EXPECT_EQ(hdr.random_req, kReq);
    bool acked = server.next(hdr);
    EXPECT_EQ(acked, c.acknowledged);
    if (acked) {
      EXPECT_EQ(hdr.message_opcode, RAPCM_CONF_CALLBACK_ACK);
      EXPECT_EQ(hdr.random_reply, c.reply);
    }
    EXPECT_FALSE(server.next(hdr));
  }
}

TEST_F(CallbackProxy, CallsWithoutRecordOrWithoutAnswerFailWithTheirStatus) {
  const std::string path = RuntimeRoot::sessionPath(7, 2);
  ScriptedServer server(path);
  RapcmCallbackProxy proxy(7, 2, kReq, kReply);
  server.accept();
  // The record itself is present here but its routine pointer is null, which must be refused just
  // like the null record below.
  confirm_callback_params_t noConfirm = {nullptr, const_cast<char*>("?"), 0};
  msg_callback_params_t noMessage = {nullptr, const_cast<char*>("!")};
  EXPECT_EQ(proxy.callConfirm(nullptr), TAVO_PARAM_INVALID);
  EXPECT_EQ(proxy.callConfirm(&noConfirm), TAVO_PARAM_INVALID);
  EXPECT_EQ(proxy.callMessage(&noMessage), TAVO_PARAM_INVALID);
  rapcm_msg_hdr_t hdr;
  EXPECT_FALSE(server.next(hdr)) << "sent without a record";

  // The server end stops answering but still takes the requests.
  shutdown(server.fd(), SHUT_WR);
  confirm_callback_params_t cp = {&confirm, nullptr, 0};
  msg_callback_params_t mp = {&message, nullptr};
  // The same missing answer gives two statuses: callConfirm reports its failed receive as a send
  // failure, while callMessage passes the receive failure on.
  EXPECT_EQ(proxy.callConfirm(&cp), TAVO_MSG_SEND_FAILED);
  EXPECT_EQ(proxy.callMessage(&mp), TAVO_MSG_RCV_FAILED);
  // The two requests must lie directly behind each other; an acknowledgement sent after the failed
  // confirm would turn up between them.
  ASSERT_TRUE(server.next(hdr));
  EXPECT_EQ(hdr.message_opcode, RAPCM_CONF_CONFIRM_CALLBACK);
  ASSERT_TRUE(server.next(hdr));
  EXPECT_EQ(hdr.message_opcode, RAPCM_CONF_MESSAGE_CALLBACK) << "acknowledged an answer it never got";
  const std::string in = "invalid parameter: ";
  // Six records in call order: one for each of the three refused calls, two for the confirm (the
  // receive and then the call around it) and one for the message.
  EXPECT_EQ(failures(),
            (std::vector<std::pair<int, std::string>>{
                {TAVO_PARAM_INVALID, in + "sendCallbackResponse: input param is NULL. domain id = H"},
                {TAVO_PARAM_INVALID, in + "sendCallbackResponse: input param is NULL. domain id = H"},
                {TAVO_PARAM_INVALID, in + "callMessage, sendCallbackResponse: input param is NULLH"},
                {TAVO_MSG_RCV_FAILED, "callback message could not be received: receiveResponse"},
                {TAVO_MSG_SEND_FAILED,
                 "callback message could not be sent: callConfirm, receiveResponse call failed. domain id = H"},
                {TAVO_MSG_RCV_FAILED, "callback message could not be received: receiveResponse"}}));
}

// ---- abort monitor ----

int gSignalPipe[2];
// Writes one byte per handled signal, so the test thread can count them by reading the pipe. A
// handler may call write() but little else, which rules out locks and most of the library.
void onSignal(int) {
  char b = 's';
  (void)!write(gSignalPipe[1], &b, 1);
}

TEST_F(CallbackProxy, MonitorAbortReturnsOnlyOnceTheServerEndCloses) {
  ASSERT_EQ(pipe(gSignalPipe), 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;  // no SA_RESTART: the wait sees EINTR
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  // Made with new so that the test decides when the server end closes, while the proxy lives on.
  auto* server = new RapcmCallback(10, 0, kReq, kReply, &confirm, &message);
  RapcmCallbackProxy proxy(10, 0, kReq, kReply);
  std::promise<pthread_t> started;
  std::packaged_task<int()> monitor([&] {
    // The thread id is handed over before the wait begins, so the first signals may arrive ahead
    // of monitorAbort().
    started.set_value(pthread_self());
    return proxy.monitorAbort();
  });
  std::future<int> result = monitor.get_future();
  std::thread watcher(std::move(monitor));
  pthread_t watcherId = started.get_future().get();

  // A signal that lands before the watcher is inside its wait may be held
  // back (ThreadSanitizer does), so send until 20 have been handled.
  int handled = 0;
  // At most 200 signals are sent with up to 100 ms of waiting for each, so the loop gives up after
  // about 20 seconds, which is kWaitSeconds.
  for (int sent = 0; handled < 20 && sent < 10 * kWaitSeconds; ++sent) {
    ASSERT_EQ(pthread_kill(watcherId, SIGUSR1), 0);
    struct pollfd pfd = {gSignalPipe[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) == 1) {
      char buf[64];
      // One read may collect several bytes, so signals that were handled late are still counted.
      handled += int(read(gSignalPipe[0], buf, sizeof buf));
    }
  }
  ASSERT_GE(handled, 20);
  // Traffic from the server end does not count as its going away.
  confirm_callback_params_t cp = {&confirm, const_cast<char*>("still there?"), 0};
  EXPECT_EQ(proxy.callConfirm(&cp), 0);
  // A wait of zero only looks at the state: after 20 interruptions and a full confirm exchange on
  // the same connection, monitorAbort() must still be waiting.
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Destroying the server closes its end of the connection, the one event that may end the wait,
  // and monitorAbort() then returns 0.
  delete server;
  ASSERT_EQ(result.wait_for(std::chrono::seconds(kWaitSeconds)), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  watcher.join();
  // The old handler comes back before the pipe is closed, so onSignal can no longer run and write
  // to a closed descriptor.
  sigaction(SIGUSR1, &old, nullptr);
  close(gSignalPipe[0]);
  close(gSignalPipe[1]);
}

}  // namespace
