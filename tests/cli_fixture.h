#ifndef CLI_FIXTURE_H
#define CLI_FIXTURE_H

// A private runtime root per test and the helpers to run rapcm in it.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "plugin/platform/AgentProtocol.h"
#include "plugin/platform/TavoSocket.h"
#include "tests/cli_process.h"

class CliTest : public ::testing::Test {
 protected:
  CliResult rapcm(std::vector<std::string> args) {
    args.insert(args.begin(), RAPCM_BIN);
    return cliRun(args, cliEnvironment(root.path()));
  }
  CliPty* rapcmOnPty(std::vector<std::string> args) {
    args.insert(args.begin(), RAPCM_BIN);
    return new CliPty(args, cliEnvironment(root.path()));
  }

  // Ap_Id -> the table's words (Type, Receptacle, Occupant, Condition, Busy)
  // of `rapcm -d 3 list`.
  std::map<std::string, std::vector<std::string>> listDomain3() {
    CliResult r = rapcm({"-d", "3", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string apId, w;
      words >> apId;
      std::vector<std::string>& row = rows[apId];
      while (row.size() < 5 && words >> w) row.push_back(w);
    }
    return rows;
  }
  std::string occupant(const std::string& apId) { return word(apId, 2); }
  std::string receptacle(const std::string& apId) { return word(apId, 1); }

  // Command lines with their exit status and what stderr says, each from
  // the starting platform (every case leaves it as it was).
  void checkCommandTable() {
    struct Case {
      std::vector<std::string> args;
      int status;
      std::string says;  // part of the one line on stderr
    };
    const Case cases[] = {
        {{"-d", "18", "list"}, 2, "invalid domain '18'"},
        {{"-d", "S", "list"}, 2, "invalid domain 'S'"},
        {{"list"}, 2, "no domain given"},
        {{"-d", "3", "frob"}, 2, "unknown command 'frob'"},
        {{"-d", "3", "confgure", "SB3"}, 2, "unknown command 'confgure' (did you mean 'configure'?)"},
        {{"-d", "3", "-d", "4", "list"}, 2, "-d given twice"},
        {{"-d", "3", "-o", "x", "resources"}, 2, "-o does not apply to resources"},
        {{"-d", "3", "-H", "resources"}, 2, "-H and --columns apply to list only"},
        {{"-d", "3", "--columns", "ap_id,bogus", "list"}, 2, "unknown column 'bogus'"},
        {{"--version", "list"}, 2, "--version takes nothing else"},
        {{"-d", "3", "--all", "list"}, 2, "leave out -d"},
        {{"--all", "configure", "SB3"}, 2, "apply to list only"},
        {{"-d", "3", "configure"}, 2, "needs at least one attachment point"},
        {{"-d", "3", "configure", "SB99"}, 5, "configure SB99: invalid attachment point"},
        {{"-d", "3", "-y", "unconfigure", "SB8"},
         5,
         "unconfigure SB8: invalid attachment point or argument: SB8: "
         "not an attachment point of domain D (SB8 belongs to domain F)"},
        {{"-d", "3", "configure", "SB6"}, 1, "SB6: cannot configure: the receptacle is empty"},
        {{"-d", "3", "unconfigure", "SB3"}, 3, "unconfigure SB3: not confirmed: SB3: unconfigure not confirmed"},
        {{"-d", "3", "test", "SB7"}, 1, "test SB7: operation failed: SB7: self-test failed"},
        {{"-d", "3", "private", "frob", "SB3"}, 1, "private frob SB3: operation not supported"},
        {{"-d", "3", "assign", "XB1"}, 5, "assign XB1: invalid parameter: XB1: no such attachment point"},
        // The HKB service's reasons, which it tells only its log.
        {{"-d", "3", "assign", "SB8"},
         5,
         "assign SB8: sending the event to the HKB service failed: SB8 belongs to domain F"},
        {{"-d", "3", "unassign", "SB3"},
         1,
         "unassign SB3: sending the event to the HKB service failed: SB3 is configured"},
        {{"-d", "3", "unassign", "SB10"}, 5, "SB10 is not assigned to domain D"},
        {{"-d", "3", "resources", "SB99"}, 5, "resources SB99: invalid attachment point or argument: SB99: no such"},
        // Of several names, the wrong one is named.
        {{"-d", "3", "list", "SB3", "SB99"}, 5, "rapcm: list SB99: invalid attachment point"},
        // What was typed reaches the terminal escaped, and a long text cut.
        {{"-d", "3", "configure", "SB\x1b[31m4"}, 5, "configure SB\\e[31m4: invalid"},
        {{"-d", "3", "configure", "SB" + std::string(2000, '9')}, 5, "more bytes not shown)"},
        // Mistakes in options get the nearest option, as commands do.
        {{"-d", "3", "--jsn", "list"}, 2, "unknown option '--jsn' (did you mean '--json'?)"},
        {{"-d", "3", "--colums", "ap_id", "list"}, 2, "(did you mean '--columns'?)"},
        {{"-d", "3", "-o", "unassigned", "list"}, 2, "-o does not apply to list: for the boards no domain owns"},
        {{"-d", "3", "monitor", "SB3"}, 2, "rapcm: monitor takes no attachment points"},
        {{"--agent", "bogus", "-d", "3", "list"}, 2, "--agent 'bogus': use daemon, embedded or auto"},
        {{"-d", "3", "--wait", "soon", "list"}, 2, "--wait 'soon'"},
        {{"help", "foo"}, 2, "help: 'foo' is no command"},
        {{"help", "lst"}, 2, "help: no command 'lst' (did you mean 'list'?)"},
        // An owner the agent's words already name is not named twice.
        {{"-d", "3", "help", "SB8"}, 5, "help SB8: invalid attachment point or argument: SB8 belongs to domain F\n"},
        {{"-d", "3", "assign", "SB9", "SB8"},
         5,
         "rapcm: assign SB8: invalid attachment point or argument: SB8 belongs to domain F\n"},
        // Already in the requested state: success, with a note.
        {{"-d", "3", "configure", "SB3"}, 0, "rapcm: configure SB3: already configured"},
        {{"-d", "3", "configure", "sb3"}, 0, "rapcm: configure SB3: already configured"},
        {{"-d", "3", "-y", "disconnect", "SB5"}, 0, "rapcm: disconnect SB5: already disconnected"},
    };
    for (const Case& c : cases) {
      CliResult r = rapcm(c.args);
      std::string what = c.args.back().substr(0, 40);
      EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
      EXPECT_EQ(r.err.rfind("rapcm: ", 0), 0u) << what << ": " << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
      if (c.status != 3) {  // the unanswered prompt says so on a line of its own
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": not one line: " << r.err;
      }
    }
  }

  // A monitor sees what another command changes, one line or one JSON
  // object per event, and a subscriber that reads nothing holds up no one.
  void checkMonitor() {
    // Without a daemon the first monitor serves the root, the second too.
    std::unique_ptr<CliPty> text(rapcmOnPty({"-d", "3", "monitor"}));
    ASSERT_TRUE(text->waitFor("rapcm: monitoring domain D")) << text->screen();
    std::unique_ptr<CliPty> json(rapcmOnPty({"--json", "monitor"}));
    ASSERT_TRUE(json->waitFor("rapcm: monitoring all domains")) << json->screen();

    int stalled = tavoUnixConnect(root.file("agent"));
    ASSERT_GE(stalled, 0);
    AgentMessage subscribe, reply;
    subscribe.putInt32(AGENT_KEY_OP, AGENT_OP_SUBSCRIBE);
    ASSERT_EQ(agentSend(stalled, subscribe), AGENT_IO_OK);
    ASSERT_EQ(agentRecv(stalled, reply), AGENT_IO_OK);

    EXPECT_EQ(rapcm({"-d", "3", "configure", "SB4"}).status, 0);
    EXPECT_TRUE(text->waitFor(" D SB4 occupant unconfigured -> configured")) << text->screen();
    EXPECT_TRUE(json->waitFor("\"ap_id\":\"SB4\"")) << json->screen();
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(rapcm({"-d", "3", "-y", "unconfigure", "SB4"}).status, 0);
      ASSERT_EQ(rapcm({"-d", "3", "configure", "SB4"}).status, 0);
    }
    EXPECT_EQ(rapcm({"-d", "5", "-y", "unconfigure", "SB8"}).status, 0);  // domain F: all domains only
    EXPECT_TRUE(json->waitFor("\"ap_id\":\"SB8\"")) << json->screen();
    close(stalled);

    std::istringstream lines(json->screen());
    std::string line;
    std::getline(lines, line);  // the monitoring line
    ASSERT_TRUE(std::getline(lines, line));
    nlohmann::json first = nlohmann::json::parse(line);
    EXPECT_EQ(first["event"], "occupant");
    EXPECT_EQ(first["domain"], 3);
    EXPECT_EQ(first["domain_letter"], "D");
    EXPECT_EQ(first["old"], "unconfigured");
    EXPECT_EQ(first["new"], "configured");
    EXPECT_NE(first["user"], "") << line;  // the configuring command's user
    EXPECT_EQ(text->screen().find("SB8"), std::string::npos);

    // Ctrl-C ends each cleanly; the one that may serve the other last.
    json->type("\x03");
    EXPECT_EQ(json->finish(), 0) << json->screen();
    text->type("\x03");
    EXPECT_EQ(text->finish(), 0) << text->screen();
  }

  // Ctrl-C at a confirmation: a newline, the answer no, and the agent's
  // "not confirmed", with the terminal given back as it was.
  void checkInterruptedPrompt() {
    std::unique_ptr<CliPty> pty(rapcmOnPty({"-d", "3", "unconfigure", "SB3"}));
    ASSERT_TRUE(pty->waitFor("[y/N] ")) << pty->screen();
    pty->type("\x03");
    EXPECT_EQ(pty->finish(), 3) << pty->screen();
    EXPECT_NE(pty->screen().find("[y/N] ^C\r\n"), std::string::npos) << pty->screen();
    EXPECT_NE(pty->screen().find("unconfigure SB3: not confirmed"), std::string::npos) << pty->screen();
    EXPECT_EQ(occupant("SB3"), "configured");
  }

  CliRoot root;

 private:
  std::string word(const std::string& apId, size_t i) {
    auto rows = listDomain3();
    auto it = rows.find(apId);
    return it == rows.end() || it->second.size() <= i ? "(not listed)" : it->second[i];
  }
};

#endif
