// Every (domain, session) pair served at once: no callback lost or delivered
// to another session's routines.

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <tavo/RapcmCallbackProxy.h>
#include "callback_fixture.h"
#include "support/LogCapture.h"

namespace {

constexpr int kRounds = 4;

struct Session {
  unsigned domain, session;
  std::atomic<int> confirms{0}, messages{0}, strays{0};

  int id() const { return int(domain * TAVO_SESSIONS_PER_DOMAIN + session); }
  std::string text(int round) const {
    return "d" + std::to_string(domain) + "s" + std::to_string(session) + "r" + std::to_string(round);
  }
  // Answers differ per session and round, so a crossed reply shows too.
  int answer(int round) const { return id() * kRounds + round; }

  // The server hands back its registered app_data: each routine checks that
  // it sees its own session's text.
  static int onConfirm(void* app, const char* text) {
    Session* s = static_cast<Session*>(app);
    int round = s->confirms++;
    if (text == nullptr || s->text(round) != text) ++s->strays;
    return s->answer(round);
  }
  static int onMessage(void* app, const char* text) {
    Session* s = static_cast<Session*>(app);
    int round = s->messages++;
    if (text == nullptr || s->text(round) + "m" != text) ++s->strays;
    return 0;
  }
};

TEST(CallbackLoad, AllDomainsAndSessionsAtOnce) {
  LogCapture log;
  RuntimeRoot root;
  constexpr unsigned kPairs = TAVO_NUM_DOMAINS * TAVO_SESSIONS_PER_DOMAIN;
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<rapcm_confirm> confirms(kPairs);
  std::vector<rapcm_msg> messages(kPairs);
  std::vector<std::unique_ptr<RapcmCallback>> servers;
  for (unsigned d = 0; d < TAVO_NUM_DOMAINS; ++d)
    for (unsigned s = 0; s < TAVO_SESSIONS_PER_DOMAIN; ++s) {
      sessions.emplace_back(new Session{d, s});
      Session* rec = sessions.back().get();
      confirms[rec->id()] = {&Session::onConfirm, rec};
      messages[rec->id()] = {&Session::onMessage, rec};
      // Tokens differ per session as the agent issues them.
      servers.emplace_back(new RapcmCallback(d, s, 1000 + rec->id(), 2000 + rec->id(), &confirms[rec->id()],
                                             &messages[rec->id()]));
    }

  std::atomic<int> wrongAnswers{0}, failedCalls{0};
  std::vector<std::thread> agents;
  for (auto& sp : sessions) {
    Session* s = sp.get();
    agents.emplace_back([&, s] {
      try {
        RapcmCallbackProxy proxy(s->domain, s->session, 1000 + s->id(), 2000 + s->id());
        for (int round = 0; round < kRounds; ++round) {
          std::string text = s->text(round), note = text + "m";
          confirm_callback_params_t cp = {&confirms[s->id()], &text[0], 0};
          if (proxy.callConfirm(&cp) != 0) ++failedCalls;
          if (cp.response != s->answer(round)) ++wrongAnswers;
          msg_callback_params_t mp = {&messages[s->id()], &note[0]};
          if (proxy.callMessage(&mp) != 0) ++failedCalls;
        }
      } catch (RapcmCallbackProxyException&) {
        ++failedCalls;
      }
    });
  }
  for (auto& t : agents) t.join();
  servers.clear();

  EXPECT_EQ(failedCalls, 0);
  EXPECT_EQ(wrongAnswers, 0);
  for (auto& s : sessions) {
    SCOPED_TRACE(s->text(0));
    EXPECT_EQ(s->confirms, kRounds);
    EXPECT_EQ(s->messages, kRounds);
    EXPECT_EQ(s->strays, 0);
  }
  for (auto& r : log.records()) EXPECT_NE(r.msgClass, TAVO_CLASS_FAILURE) << r.text;
}

}  // namespace
