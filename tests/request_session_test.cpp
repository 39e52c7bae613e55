// Sessions that cannot be opened return their status and are still closed;
// exceptions from the proxy reach the caller after the session is closed;
// a domain holds ten sessions at most.

#include <dirent.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/rapcm.h>
#include "plugin/platform/RapcmRequestProxy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedAgent.h"

namespace {

// The count includes the dot entries and the descriptor opendir itself uses. These extras are the
// same on each call, so only differences between two counts mean anything.
int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

char sb0[] = "SB0";
char* const kIds[] = {sb0};
int confirmYes(void*, const char*) { return 1; }
int ignore(void*, const char*) { return 0; }
rapcm_confirm gConf = {&confirmYes, nullptr};
rapcm_msg gMsg = {&ignore, nullptr};

struct Entry {
  // Also the operation name given to the fault hook, so it has to equal the name the proxy passes
  // there.
  const char* name;
  std::function<int(unsigned domain)> call;
};

// Order matters: the test of the eleventh session picks change_state as entries()[0] and ap_id_cmp
// as entries()[5], so a new entry belongs at the end.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = {
      {"change_state",
       [](unsigned d) { return rapcm_change_state(d, 3, 0, 1, kIds, nullptr, &gConf, &gMsg, nullptr, 0, 0, 0); }},
      {"private_func",
       [](unsigned d) { return rapcm_private_func(d, "x", 0, 1, kIds, nullptr, &gConf, &gMsg, nullptr, 0); }},
      {"test", [](unsigned d) { return rapcm_test(d, 0, 1, kIds, nullptr, &gMsg, nullptr, 0); }},
      {"list_ext",
       [](unsigned d) {
         rapcm_list_data* list = nullptr;
         int n = 0;
         return rapcm_list_ext(d, 0, 1, kIds, &list, &n, nullptr, nullptr, nullptr, 0);
       }},
      {"help", [](unsigned d) { return rapcm_help(d, 0, 1, kIds, &gMsg, nullptr, 0); }},
      {"ap_id_cmp", [](unsigned d) { return rapcm_ap_id_cmp(d, 0, "SB0", "SB1"); }},
  };
  return all;
}

TEST(RequestSessionTest, NoAgentListeningIsUnreachableLoggedOnce) {
  AgentRuntime rt(true, /*startServer=*/false);
  LogCapture log;
  for (const Entry& e : entries()) {
    SCOPED_TRACE(e.name);
    log.clear();
    // Taken anew for each entry, so a leaked descriptor is pinned to the call that leaked it.
    int before = openFds();
    EXPECT_EQ(e.call(2), TAVO_AGENT_UNREACHABLE);
    EXPECT_EQ(log.with(TAVO_AGENT_UNREACHABLE).size(), 1u);
    EXPECT_EQ(openFds(), before);
  }
}

TEST(RequestSessionTest, RefusedSessionReturnsTheAgentStatusAndClosesTheConnection) {
  AgentRuntime rt;
  ASSERT_TRUE(rt.started);
  rt.agent.setSessionStatus(4242);
  size_t connections = 0;
  for (const Entry& e : entries()) {
    SCOPED_TRACE(e.name);
    int before = openFds();
    EXPECT_EQ(e.call(6), 4242);
    // The server runs in this process, so its end of the connection is in openFds() too. The count
    // is comparable only after the server has closed it.
    ASSERT_TRUE(rt.idle(++connections));
    EXPECT_EQ(openFds(), before);
  }
  EXPECT_TRUE(rt.agent.calls().empty());
  // One locale for each call: all the session requests reached the agent, though none was granted.
  EXPECT_EQ(rt.agent.locales().size(), entries().size());
}

TEST(RequestSessionTest, CallbackServerThatCannotListenEndsTheSession) {
  // Without the domain directories the callback server has nowhere to listen, while the agent
  // still grants the session. The failure thus falls between the grant and the request.
  AgentRuntime rt(/*makeDomainDirs=*/false);
  ASSERT_TRUE(rt.started);
  size_t connections = 0;
  for (const Entry& e : entries()) {
    SCOPED_TRACE(e.name);
    int before = openFds();
    EXPECT_EQ(e.call(1), TAVO_SERVER_LISTEN_FAILED);
    ASSERT_TRUE(rt.idle(++connections));
    EXPECT_EQ(openFds(), before);
  }
  EXPECT_TRUE(rt.agent.calls().empty());
  // Granted, then ended with the proxy's deletion.
  EXPECT_EQ(rt.agent.sessionsEnded().size(), entries().size());
}

// Holds request operations inside the agent until released.
class Gate {
 public:
  void hold(AgentRequest&, const AgentCallRecord&) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers both a spurious wake-up and a gate opened before the wait began.
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    // Never set back, so a call that arrives after the release passes straight through.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(RequestSessionTest, EleventhConcurrentSessionOfADomainIsRefused) {
  AgentRuntime rt;
  ASSERT_TRUE(rt.started);
  Gate gate;
  rt.agent.setAction([&](AgentRequest& c, const AgentCallRecord& r) { gate.hold(c, r); });
  // Sized once and never resized, so each thread can write its own element without a lock.
  std::vector<int> results(TAVO_SESSIONS_PER_DOMAIN, -1);
  // Declared after rt, gate and results, so its destructor opens the gate and joins the threads
  // while the objects they use still exist.
  struct Held {
    Gate& gate;
    std::vector<std::thread> threads;
    void release() {
      gate.open();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
    ~Held() { release(); }  // also when an assertion below returns early
  } held{gate, {}};
  for (int i = 0; i < TAVO_SESSIONS_PER_DOMAIN; ++i)
    held.threads.emplace_back([&, i] { results[i] = entries()[0].call(4); });
  // Waits until all ten calls are inside the agent, and so hold their sessions, before the
  // eleventh is tried.
  ASSERT_TRUE(rt.agent.waitForCalls(TAVO_SESSIONS_PER_DOMAIN));

  EXPECT_EQ(entries()[5].call(4), TAVO_AGENT_SESSIONS_EXHAUSTED);
  // Another domain is not affected.
  EXPECT_EQ(rt.agent.calls().size(), size_t(TAVO_SESSIONS_PER_DOMAIN));
  // New calls no longer meet the gate, so the call in domain 5 can finish while the ten of domain
  // 4 are still held.
  rt.agent.setAction(nullptr);
  EXPECT_EQ(entries()[5].call(5), 0);

  held.release();
  for (int r : results) EXPECT_EQ(r, 0);
  std::set<uint32_t> numbers;
  for (const AgentCallRecord& r : rt.agent.calls())
    if (r.session.domain == 4) numbers.insert(r.session.session);
  EXPECT_EQ(numbers.size(), size_t(TAVO_SESSIONS_PER_DOMAIN));
  // Ten different numbers, the highest being 9, can only be 0 to 9.
  EXPECT_EQ(*numbers.rbegin(), uint32_t(TAVO_SESSIONS_PER_DOMAIN - 1));

  // Released with their connections: the lowest number is granted again.
  ASSERT_TRUE(rt.idle(TAVO_SESSIONS_PER_DOMAIN + 2));
  EXPECT_EQ(entries()[5].call(4), 0);
  EXPECT_EQ(rt.agent.calls().back().session.session, 0u);
}

struct ProxyFault {
  std::string op;
};
std::string gFaultOp;
// Throws a type of its own, so EXPECT_THROW cannot take some other exception for the planted one.
void throwAt(const char* op) {
  if (gFaultOp == op) throw ProxyFault{op};
}

TEST(RequestSessionTest, ProxyExceptionReachesTheCallerAfterTheSessionIsClosed) {
  AgentRuntime rt;
  ASSERT_TRUE(rt.started);
  rapcmRequestProxySetFaultHook(&throwAt);
  size_t connections = 0;
  for (const Entry& e : entries()) {
    // The first fault strikes before a session exists, the second in the request itself while the
    // session is held; both have to leave nothing open.
    for (const char* op : {"sessionRequest", e.name}) {
      SCOPED_TRACE(std::string(e.name) + " throwing in " + op);
      gFaultOp = op;
      int before = openFds();
      size_t ended = rt.agent.sessionsEnded().size();
      EXPECT_THROW(e.call(8), ProxyFault);
      ASSERT_TRUE(rt.idle(++connections));
      EXPECT_EQ(openFds(), before);
      // A session was granted only when the fault came after it.
      EXPECT_EQ(rt.agent.sessionsEnded().size(), ended + (std::string(op) == "sessionRequest" ? 0 : 1));
    }
  }
  // The hook is shared by the whole process and would otherwise still be there for later tests.
  rapcmRequestProxySetFaultHook(nullptr);
  EXPECT_TRUE(rt.agent.calls().empty());
}

}  // namespace
