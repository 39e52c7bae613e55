#ifndef TESTS_SIM_FIXTURE_H
#define TESTS_SIM_FIXTURE_H

// A temporary runtime root holding a simulated platform, and an in-process
// stand-in for the request in progress that records what the agent says.

#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavo/TavoPaths.h>
#include "agent/AgentHandler.h"
#include "sim/SimAgent.h"
#include "sim/SimPlatform.h"
#include "tests/support/TempRuntimeRoot.h"

using namespace tavo;

class FakeCall : public AgentRequest {
 public:
  explicit FakeCall(unsigned domain) : session_{domain, 0, 11, 22} {}

  const AgentSession& session() const override { return session_; }
  bool hasConfirm() const override { return confirmStatus == 0; }
  bool hasMessage() const override { return true; }
  int callConfirm(const char* text, int* answer) override {
    confirms.push_back(text ? text : "(null)");
    if (confirmStatus != 0) return confirmStatus;
    *answer = this->answer;
    return 0;
  }
  int callMessage(const char* text) override {
    messages.push_back(text ? text : "(null)");
    return 0;
  }
  bool errstringGiven() const override { return true; }
  void setErrorText(const std::string& text) override { errorText = text; }

  int answer = 1;         // what the caller's confirm routine answers
  int confirmStatus = 0;  // non-zero: the confirmation cannot be asked
  std::vector<std::string> confirms;
  std::vector<std::string> messages;
  std::string errorText;

 private:
  AgentSession session_;
};

inline AgentApIds apIds(std::initializer_list<const char*> names) {
  AgentApIds ids;
  ids.n = static_cast<int>(names.size());
  ids.null = false;
  for (const char* n : names) ids.names.push_back(n ? AgentText(n) : AgentText());
  return ids;
}

class SimRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("TAVO_AGENT_SOCKET");
    platform_ = SimPlatform(root_);
  }

  SimState state() {
    SimState s;
    Status status;
    EXPECT_TRUE((status = platform_.read(s)).ok()) << status.message();
    return s;
  }
  SimBoard board(const char* name) { return *state().find(name); }
  // Puts one board into the given state directly.
  void setBoard(const char* name, int domain, SimReceptacle r, SimOccupant o, SimCondition c, pid_t busy = 0) {
    Status status;
    ASSERT_TRUE((status = platform_.update([&](SimState& s) {
                  SimBoard* b = s.find(name);
                  b->domain = domain;
                  b->receptacle = r;
                  b->occupant = o;
                  b->condition = c;
                  b->busyPid = busy;
                  return true;
                })).ok())
        << status.message();
  }

  TempRuntimeRoot tempRoot_{"tavo-sim", {/*domainDirs=*/false}};
  const std::string root_ = tempRoot_.path();
  SimPlatform platform_{"/nonexistent"};
};

// The platform and agent at the fixture's root.
class SimAgentTest : public SimRoot {
 protected:
  SimAgent agent_{platform_};
};

constexpr int kD = 3;  // domain D, which owns a board in every state by default

#endif
