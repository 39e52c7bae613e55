// ri_init against a scripted agent behind a real agent server: what reaches
// the agent, what comes back, what ri_init logs, and that its session is
// closed whichever way the call ends.

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/platform/RapcmRequestProxy.h"
#include "tests/rsrc_info_fixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedAgent.h"

namespace {

constexpr unsigned kDomain = 3;

// Copies the packed bytes out, then releases the C buffer with free and the tree with ri_fini, so
// the vector stands alone. The check is an EXPECT because ASSERT cannot be used in a function that
// returns a value.
std::vector<char> packedSample() {
  ri_hdl_t* h = ri_fixture::sampleTree();
  char* buf = nullptr;
  size_t size = 0;
  EXPECT_EQ(ri_pack(h, &buf, &size), 0);
  std::vector<char> bytes(buf, buf + size);
  free(buf);
  ri_fini(h);
  return bytes;
}

// Stands for a handle pointer that ri_init must leave alone.
ri_hdl_t* untouchedMark() {
  // Only its address matters. Being static, it is the same on each call and cannot equal the
  // address of an allocated tree.
  static ri_hdl_t mark;
  return &mark;
}

class RiInit : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that did not start.
  void SetUp() override { ASSERT_TRUE(rt.started); }

  std::vector<TavoLogRecord> ownLines() {
    std::vector<TavoLogRecord> out;
    // Keeps only the lines logged under the name ri_init, so lines from the proxy or the agent
    // side do not disturb the counts.
    for (auto& r : cap.records())
      if (r.file == "ri_init") out.push_back(r);
    return out;
  }
  // ri_init logged exactly one failure line, with text.
  void expectLoggedOnce(const std::string& text) {
    auto lines = ownLines();
    // Fatal because lines[0] is read next; it leaves only this helper, and the calling test goes
    // on.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].id, 0);
    EXPECT_EQ(lines[0].msgClass, 4);
    EXPECT_EQ(lines[0].text, text);
  }
  // The proxy's connection is gone and every granted session has ended: a
  // session left open would keep its number taken.
  void expectClosed() {
    // The server ends a session some time after the client has closed, so the two counts are
    // compared only once it is idle.
    ASSERT_TRUE(rt.idle());
    EXPECT_EQ(rt.agent.sessionsEnded().size(), rt.agent.sessionsGranted().size());
  }

  AgentRuntime rt;
  LogCapture cap;
};

TEST_F(RiInit, ReturnsTheAgentsTreeAndPassesTheRequestThrough) {
  rt.agent.setPacked(packedSample());
  char a0[] = "D:SB0", a1[] = "D:IO1";
  char* ids[] = {a0, a1};
  struct Case {
    int n;
    char** ids;
    int flags;
  } cases[] = {{2, ids, -0x1234}, {0, nullptr, 0x40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    ri_hdl_t* h = untouchedMark();
    ASSERT_EQ(ri_init(kDomain, c.n, c.ids, c.flags, &h), 0);
    // Fatal, so that ri_fini below is never given the static mark.
    ASSERT_NE(h, untouchedMark());
    EXPECT_EQ(ri_fixture::describe(h), ri_fixture::kSampleText);
    ri_fini(h);

    const AgentCallRecord r = rt.agent.calls().back();
    EXPECT_EQ(r.op, "ri_init");
    EXPECT_EQ(r.session.domain, kDomain);
    EXPECT_EQ(r.apIds.n, c.n);
    // A null array has to arrive as null and not merely as an empty list.
    EXPECT_EQ(r.apIds.null, c.ids == nullptr);
    // For the null array the range is empty (null to null + 0), so names is empty too; for the
    // first case it holds D:SB0 and D:IO1.
    std::vector<AgentText> names(c.ids, c.ids + (c.ids ? c.n : 0));
    EXPECT_EQ(r.apIds.names, names);
    EXPECT_EQ(r.flags, c.flags);
    // ri_init takes no confirm or message callbacks, so the agent must not be told of any.
    EXPECT_FALSE(r.hasConfirm);
    EXPECT_FALSE(r.hasMessage);
    expectClosed();
    // Closed means released: the next call is granted the same number.
    EXPECT_EQ(r.session.session, 0u);
  }
  EXPECT_EQ(rt.agent.calls().size(), 2u);
  EXPECT_TRUE(ownLines().empty());
}

TEST_F(RiInit, SessionFailureIsReturnedWithoutAskingTheAgent) {
  // First an agent that refuses the session, then none listening at all.
  struct Case {
    const char* what;
    bool serverDown;
    int sessionStatus;
    int expected;
  } cases[] = {
      {"agent refuses the session", false, 4711, 4711},
      {"no agent listening", true, 0, TAVO_AGENT_UNREACHABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The server is not started again, so the case without it has to stay last.
    if (c.serverDown) rt.server.stop();
    rt.agent.setSessionStatus(c.sessionStatus);
    ri_hdl_t* h = untouchedMark();
    EXPECT_EQ(ri_init(kDomain, 0, nullptr, 0, &h), c.expected);
    EXPECT_EQ(h, untouchedMark());
    EXPECT_TRUE(rt.agent.calls().empty());
    EXPECT_TRUE(rt.idle());
  }
  // For a session that never opened ri_init only returns the status and adds no line of its own.
  EXPECT_TRUE(ownLines().empty());
}

TEST_F(RiInit, AgentStatusIsReturnedLoggedAndItsBufferFreed) {
  struct Case {
    int status;
    // The first case pairs a failure status with bytes that would unpack. The status has to win:
    // the handle stays untouched although a usable tree came with it.
    std::vector<char> packed;
  } cases[] = {{9, packedSample()}, {-3, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    cap.clear();
    rt.agent.setResult("ri_init", c.status);
    rt.agent.setPacked(c.packed);
    ri_hdl_t* h = untouchedMark();
    EXPECT_EQ(ri_init(kDomain, 0, nullptr, 0, &h), c.status);
    EXPECT_EQ(h, untouchedMark());
    // Status 9, for instance, gives a line ending in "status= 9".
    expectLoggedOnce("rapcmRequestProxy->ri_init failed. status= " + std::to_string(c.status));
    expectClosed();
  }
}

TEST_F(RiInit, UnpackFailureIsReturnedAndLogged) {
  const std::string junk = "not a packed list at all";
  struct Case {
    const char* what;
    std::vector<char> packed;
    bool nullHdlp;
    int expected;
  } cases[] = {
      {"undecodable bytes", {junk.begin(), junk.end()}, false, -1},
      {"no bytes", {}, false, -1},
      {"null handle pointer", packedSample(), true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cap.clear();
    size_t asked = rt.agent.calls().size();
    rt.agent.setPacked(c.packed);
    ri_hdl_t* h = untouchedMark();
    EXPECT_EQ(ri_init(kDomain, 0, nullptr, 0, c.nullHdlp ? nullptr : &h), c.expected);
    if (!c.nullHdlp) {
      // Once unpacking has been tried and failed the handle is null, whereas a failed session or
      // agent status leaves it as it was.
      EXPECT_EQ(h, nullptr);
    }
    // The agent was asked exactly once, so the failure arose in handling its reply and the request
    // was not repeated.
    EXPECT_EQ(rt.agent.calls().size(), asked + 1);
    expectLoggedOnce("ri_unpack failed");
    expectClosed();
  }
}

struct ProxyFault {};
const char* faultAt = "";
void throwAtFault(const char* op) {
  if (strcmp(op, faultAt) == 0) throw ProxyFault{};
}
// Ties the hook to a scope. It is shared by the whole process, so it has to go even when a fatal
// assertion leaves the test early.
struct FaultHook {
  explicit FaultHook(const char* op) {
    faultAt = op;
    rapcmRequestProxySetFaultHook(throwAtFault);
  }
  ~FaultHook() { rapcmRequestProxySetFaultHook(nullptr); }
};

TEST_F(RiInit, ProxyExceptionReachesTheCallerAfterTheClose) {
  rt.agent.setPacked(packedSample());
  for (const char* op : {"sessionRequest", "ri_init"}) {
    SCOPED_TRACE(op);
    ri_hdl_t* h = untouchedMark();
    {
      // The inner scope removes the hook before the checks and the next round; the full call at
      // the end needs it gone as well.
      FaultHook hook(op);
      EXPECT_THROW(ri_init(kDomain, 0, nullptr, 0, &h), ProxyFault);
    }
    EXPECT_EQ(h, untouchedMark());
    expectClosed();
  }
  EXPECT_TRUE(rt.agent.calls().empty());
  // The session the second fault held was released: a full call gets it.
  ri_hdl_t* h = nullptr;
  ASSERT_EQ(ri_init(kDomain, 0, nullptr, 0, &h), 0);
  ri_fini(h);
  ASSERT_EQ(rt.agent.calls().size(), 1u);
  EXPECT_EQ(rt.agent.calls()[0].session.session, 0u);
}

TEST(RiInitSymbols, SessionCodeStaysInsideTheLibrary) {
  void* lib = dlopen(TAVO_QURI_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Shows that lookups in this handle work, without which the null results below would prove
  // nothing.
  EXPECT_NE(dlsym(lib, "ri_init"), nullptr);
  // dlsym needs the mangled C++ names, and these encode the parameter types: the first is
  // initQMAInterface taking unsigned, RapcmQMAInfo_t&, rapcm_confirm* and rapcm_msg*. If a
  // signature changes, its string here has to change too, or the lookup finds nothing whether or
  // not the symbol leaks.
  for (const char* name : {"_Z16initQMAInterfacejR14RapcmQMAInfo_tP13rapcm_confirmP9rapcm_msg",
                           "_Z17closeQMAInterfaceR14RapcmQMAInfo_t", "_Z21cleanupArrayOfStringsiRPPc"})
    EXPECT_EQ(dlsym(lib, name), nullptr) << name << " leaks out of libquri";
  dlclose(lib);
}

}  // namespace
