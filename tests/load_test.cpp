// Every session of every domain open at once, each carrying confirm and
// message callbacks for about two seconds: every callback reaches its own
// session's routines exactly once and in order, every answer comes back to
// the call that asked, and nothing is left running or open afterwards.

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <tavo/RapcmCallbackProxy.h>
#include "callback_fixture.h"
#include "support/LogCapture.h"

namespace {

constexpr auto kRunFor = std::chrono::seconds(2);

// One session's view from the caller's routines (server thread only, read
// after the server is gone) and from the agent side (its client thread).
struct Session {
  unsigned domain, number;
  uint32_t req, reply;
  rapcm_confirm confirm;
  rapcm_msg message;
  // Server side: the next sequence number expected, and what went wrong.
  uint64_t nextSeq = 0;
  uint64_t routineCalls = 0;
  std::vector<std::string> faults;
  // Agent side.
  uint64_t answered = 0;
  std::vector<std::string> clientFaults;

  // Each text names its session and its place in the session's sequence.
  void check(const char* text) {
    unsigned d = ~0u, s = ~0u;
    unsigned long long seq = ~0ull;
    if (text == nullptr || sscanf(text, "%u/%u/%llu", &d, &s, &seq) != 3) {
      faults.push_back(std::string("unreadable text ") + (text ? text : "<null>"));
      return;
    }
    if (d != domain || s != number)
      faults.push_back("crossed: " + std::string(text) + " reached " + std::to_string(domain) + "/" +
                       std::to_string(number));
    else if (seq != nextSeq)
      faults.push_back("expected " + std::to_string(nextSeq) + ", got " + text + (seq < nextSeq ? " (again)" : " (lost)"));
    nextSeq = seq + 1;
    ++routineCalls;
  }
  static int onConfirm(void* app, const char* text) {
    Session* self = static_cast<Session*>(app);
    self->check(text);
    return int(self->nextSeq & 0x7fff);  // tells the caller which call it answers
  }
  static int onMessage(void* app, const char* text) {
    static_cast<Session*>(app)->check(text);
    return 0;
  }
};

// Releases all client threads together once every proxy is connected.
class StartLine {
 public:
  explicit StartLine(size_t n) : waiting_(n) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--waiting_ == 0) {
      deadline_ = std::chrono::steady_clock::now() + kRunFor;
      cond_.notify_all();
    }
    cond_.wait(lock, [&] { return waiting_ == 0; });
  }
  std::chrono::steady_clock::time_point deadline() {
    std::lock_guard<std::mutex> lock(mu_);
    return deadline_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  size_t waiting_;
  std::chrono::steady_clock::time_point deadline_;
};

void runAgentSide(Session& s, StartLine& start) {
  std::unique_ptr<RapcmCallbackProxy> proxy;
  try {
    proxy.reset(new RapcmCallbackProxy(s.domain, s.number, s.req, s.reply));
  } catch (const RapcmCallbackProxyException& e) {
    s.clientFaults.push_back("no connection: " + std::to_string(e.msgId));
  }
  start.arriveAndWait();
  if (!proxy) return;
  const auto deadline = start.deadline();
  char text[64];
  for (uint64_t seq = 0; std::chrono::steady_clock::now() < deadline; ++seq) {
    snprintf(text, sizeof text, "%u/%u/%llu", s.domain, s.number, (unsigned long long)seq);
    if (seq % 2 == 0) {
      confirm_callback_params_t p = {&s.confirm, text, -1};
      int rc = proxy->callConfirm(&p);
      if (rc != 0 || p.response != int((seq + 1) & 0x7fff)) {
        s.clientFaults.push_back("confirm " + std::string(text) + ": status " + std::to_string(rc) + " answer " +
                                 std::to_string(p.response));
        return;
      }
    } else {
      msg_callback_params_t p = {&s.message, text};
      int rc = proxy->callMessage(&p);
      if (rc != 0) {
        s.clientFaults.push_back("message " + std::string(text) + ": status " + std::to_string(rc));
        return;
      }
    }
    ++s.answered;
  }
}

TEST(Load, EverySessionOfEveryDomainAtOnceKeepsItsCallbacksApart) {
  LogCapture log;  // in process: nothing reaches the system log
  ServerWatch watch;
  RuntimeRoot root;
  warmUp(nullptr, nullptr);
  log.clear();
  const size_t fdsBefore = openFds();
  const size_t threadsBefore = liveThreads();

  std::vector<std::unique_ptr<Session>> sessions;
  for (unsigned d = 0; d < TAVO_NUM_DOMAINS; ++d)
    for (unsigned s = 0; s < TAVO_SESSIONS_PER_DOMAIN; ++s) {
      auto session = std::make_unique<Session>();
      session->domain = d;
      session->number = s;
      // Tokens differ per session, so a message on the wrong connection
      // would fail its check instead of passing unnoticed.
      session->req = 0x10000u * (d + 1) + s;
      session->reply = 0x20000000u + 0x10000u * (d + 1) + s;
      session->confirm = {&Session::onConfirm, session.get()};
      session->message = {&Session::onMessage, session.get()};
      sessions.push_back(std::move(session));
    }

  {
    std::vector<std::unique_ptr<RapcmCallback>> servers;
    for (auto& s : sessions)
      servers.emplace_back(new RapcmCallback(s->domain, s->number, s->req, s->reply, &s->confirm, &s->message));
    StartLine start(sessions.size());
    std::vector<std::thread> clients;
    for (auto& s : sessions) clients.emplace_back(runAgentSide, std::ref(*s), std::ref(start));
    for (auto& t : clients) t.join();
    // Every proxy is gone: each server's thread ends on its own.
    for (auto& server : servers) EXPECT_TRUE(watch.waitExited(*server));
  }

  for (auto& s : sessions) {
    SCOPED_TRACE(std::to_string(s->domain) + "/" + std::to_string(s->number));
    EXPECT_TRUE(s->faults.empty()) << s->faults.front();
    EXPECT_TRUE(s->clientFaults.empty()) << s->clientFaults.front();
    EXPECT_GT(s->answered, 0u);
    // Each answered call reached the routine once; nothing arrived unasked.
    EXPECT_EQ(s->routineCalls, s->answered);
  }
  for (auto& r : log.records()) EXPECT_NE(r.msgClass, TAVO_CLASS_FAILURE) << r.text;
  EXPECT_EQ(threadsSettledAt(threadsBefore), threadsBefore);
  EXPECT_EQ(openFds(), fdsBefore);
}

}  // namespace
