// What the agent counts for its watchers: each call in front of the real
// handler lands under its operation and result, sessions are held until
// they end, and the text is what Prometheus reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tavo/TavoLog.h>
#include "agent/AgentMetrics.h"
#include "agent/MetricsText.h"
#include "tests/support/ScriptedAgent.h"

using namespace tavo;

namespace {

// The metered handler needs a request to pass on, so this one carries a session with a chosen
// domain and says that it has neither a confirm nor a message routine. Each text or error handed
// to it is dropped.
class StubRequest : public AgentRequest {
 public:
  explicit StubRequest(unsigned domain) { session_.domain = domain; }
  const AgentSession& session() const override { return session_; }
  bool hasConfirm() const override { return false; }
  bool hasMessage() const override { return false; }
  int callConfirm(const char*, int*) override { return 1; }
  int callMessage(const char*) override { return 1; }
  bool errstringGiven() const override { return false; }
  void setErrorText(const std::string&) override {}

 private:
  AgentSession session_{};
};

// Each call renders into a fresh MetricsText, so a page shows the counters as they stand now and
// holds nothing from an earlier page.
std::string page(const AgentMetrics& metrics) {
  MetricsText out;
  metrics.write(out);
  return out.take();
}

// The added newline pins the end of the line: a wanted count of 1 does not match a line that ends
// in 12. The start is not pinned.
bool has(const std::string& text, const std::string& line) { return text.find(line + "\n") != std::string::npos; }

TEST(AgentMetricsTest, EachCallIsCountedUnderItsOperationAndResult) {
  struct Case {
    const char* scripted;  // the inner handler's operation
    int result;
    const char* line;  // what the page then says
  };
  // The label on the page can differ from the handler's method: change_state with
  // RAPCM_CMD_CONFIGURE is counted as "configure" and list_ext as "list".
  // TAVO_AGENT_PROTOCOL_ERROR has no result name of its own and lands under "other".
  const Case cases[] = {
      {"change_state", RAPCM_OK, "tavo_requests_total{operation=\"configure\",result=\"ok\"} 1"},
      {"change_state", RAPCM_BUSY, "tavo_requests_total{operation=\"configure\",result=\"busy\"} 1"},
      {"change_state", TAVO_AGENT_PROTOCOL_ERROR, "tavo_requests_total{operation=\"configure\",result=\"other\"} 1"},
      {"test", RAPCM_NOTSUPP, "tavo_requests_total{operation=\"test\",result=\"notsupp\"} 1"},
      {"help", RAPCM_NACK, "tavo_requests_total{operation=\"help\",result=\"nack\"} 1"},
      {"list_ext", RAPCM_INVAL, "tavo_requests_total{operation=\"list\",result=\"inval\"} 1"},
      {"private_func", RAPCM_INSUFFICIENT_CONDITION,
       "tavo_requests_total{operation=\"private_func\",result=\"insufficient_condition\"} 1"},
      {"ri_init", 2, "tavo_requests_total{operation=\"ri_init\",result=\"error\"} 1"},
      // A comparison's value is no failure, whatever its sign.
      {"ap_id_cmp", -1, "tavo_requests_total{operation=\"ap_id_cmp\",result=\"ok\"} 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The inner handler and the metrics are new for each case, which is why every expected count
    // is exactly 1 although three cases share the "configure" operation.
    ScriptedAgent inner;
    inner.setResult(c.scripted, c.result);
    AgentMetrics metrics;
    AgentMeteredHandler metered(inner, metrics);
    StubRequest call(3);
    const std::string op = c.scripted;
    int got;
    std::vector<rapcm_list_data> list;
    std::vector<char> packed;
    // The final else takes any name not listed above it, so a case for a further operation needs
    // its own branch or it would run ap_id_cmp.
    if (op == "change_state")
      got = metered.change_state(call, RAPCM_CMD_CONFIGURE, AgentApIds(), AgentText(), 0, 0, 0);
    else if (op == "test")
      got = metered.test(call, AgentApIds(), AgentText(), 0);
    else if (op == "help")
      got = metered.help(call, AgentApIds(), AgentText(), 0);
    else if (op == "list_ext")
      got = metered.list_ext(call, AgentApIds(), AgentText(), AgentText(), 0, list);
    else if (op == "private_func")
      got = metered.private_func(call, AgentText("f"), AgentApIds(), AgentText(), 0);
    else if (op == "ri_init")
      got = metered.ri_init(call, AgentApIds(), 0, packed);
    else
      got = metered.ap_id_cmp(call, AgentText("SB1"), AgentText("SB2"));
    EXPECT_EQ(got, c.result);  // passed on unchanged
    ASSERT_EQ(inner.calls().size(), 1u);
    const std::string text = page(metrics);
    EXPECT_TRUE(has(text, c.line)) << text;
    // Counted once, in one bucket of the histogram and its count.
    const std::string label = std::string(c.line).substr(std::string(c.line).find('"') + 1);
    // For the first case, label begins after the first quote, at configure",result="ok"} 1, and
    // cutting it at the next quote leaves the name configure.
    const std::string name = label.substr(0, label.find('"'));
    EXPECT_TRUE(has(text, "tavo_request_duration_seconds_count{operation=\"" + name + "\"} 1")) << text;
    // The +Inf bucket takes in every duration, so this holds however long the call took.
    EXPECT_TRUE(has(text, "tavo_request_duration_seconds_bucket{operation=\"" + name + "\",le=\"+Inf\"} 1"));
  }
}

TEST(AgentMetricsTest, SessionsAreHeldUntilTheyEndAndRefusedOnesNever) {
  ScriptedAgent inner;
  AgentMetrics metrics;
  AgentMeteredHandler metered(inner, metrics);
  AgentSession a{}, b{};
  a.domain = 3;
  b.domain = 3;
  b.session = 1;
  ASSERT_EQ(metered.sessionRequest(a, "C"), 0);
  ASSERT_EQ(metered.sessionRequest(b, "C"), 0);
  std::string text = page(metrics);
  // Domain 3 is written as "D", counting from "A" for 0. Two sessions in use and eight free make
  // ten for the domain, and a domain without sessions is still listed, with 0.
  EXPECT_TRUE(has(text, "tavo_sessions_in_use{domain=\"D\"} 2")) << text;
  EXPECT_TRUE(has(text, "tavo_sessions_free{domain=\"D\"} 8"));
  EXPECT_TRUE(has(text, "tavo_sessions_in_use{domain=\"A\"} 0"));

  // Only requests from here on are refused; a and b were granted before and stay held.
  inner.setSessionStatus(TAVO_AGENT_PROTOCOL_ERROR);
  AgentSession c{};
  c.domain = 3;
  c.session = 2;
  EXPECT_EQ(metered.sessionRequest(c, "C"), TAVO_AGENT_PROTOCOL_ERROR);
  // Two were held and one ends, which leaves 1. Had the refused session c been held as well, the
  // page would say 2.
  metered.sessionEnded(a);
  text = page(metrics);
  EXPECT_TRUE(has(text, "tavo_sessions_in_use{domain=\"D\"} 1")) << text;
  EXPECT_TRUE(has(text, "tavo_requests_total{operation=\"session\",result=\"refused\"} 1"));
  EXPECT_TRUE(has(text, "tavo_requests_total{operation=\"session\",result=\"ok\"} 2"));
  EXPECT_EQ(inner.sessionsEnded().size(), 1u);
}

TEST(AgentMetricsTest, TextEscapesLabelsAndAddsUpBuckets) {
  MetricsText out;
  out.family("x_total", "counter", "a \\ and a\nline");
  out.sample("x_total", {{"l", "q\"b\\n\nz"}}, uint64_t(7));
  // There is one count more than there are bounds, the last being for values above 1. The counts
  // go in per bucket and come out as running sums: 2, then 2+0=2, then 2+0+3=5, which is also the
  // total count.
  out.histogram("y_seconds", {{"op", "a"}}, {0.001, 1}, {2, 0, 3}, 4.5);
  const std::string& t = out.text();
  // Read without the C++ escapes, the backslash has become two and the line break a backslash and
  // an n, so the help text stays on one line. Label values have their quotes escaped too.
  EXPECT_TRUE(has(t, "# HELP x_total a \\\\ and a\\nline")) << t;
  EXPECT_TRUE(has(t, "x_total{l=\"q\\\"b\\\\n\\nz\"} 7")) << t;
  EXPECT_TRUE(has(t, "y_seconds_bucket{op=\"a\",le=\"0.001\"} 2")) << t;
  EXPECT_TRUE(has(t, "y_seconds_bucket{op=\"a\",le=\"1\"} 2")) << t;
  EXPECT_TRUE(has(t, "y_seconds_bucket{op=\"a\",le=\"+Inf\"} 5")) << t;
  EXPECT_TRUE(has(t, "y_seconds_sum{op=\"a\"} 4.5")) << t;
  EXPECT_TRUE(has(t, "y_seconds_count{op=\"a\"} 5")) << t;
}

}  // namespace
