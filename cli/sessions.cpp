/*
 * Asks the agent over its Unix socket who holds its sessions, and shows the answer as a table or
 * as JSON. queryHolders makes one request and reads one reply on a connection of its own, then
 * unpacks the holders. runSessions turns the options into that query and prints the result;
 * holderJson builds each JSON entry. Failures travel as an exit status plus a reason, which
 * runSessions reports.
 */
#include "cli/sessions.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <tavo/TavoPaths.h>
#include "cli/exit_status.h"
#include "cli/output.h"
#include "cli/shown_text.h"
#include "plugin/platform/AgentProtocol.h"
#include "plugin/platform/TavoSocket.h"

namespace tavo {

namespace {

std::string sinceText(int64_t seconds) { return seconds > 0 ? isoTime(seconds) : "-"; }

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ",") + w;
  return out;
}

}  // namespace

// holders is replaced only on EXIT_OK and why is set only on failure. No connection, a failed
// exchange or a reply without a result gives EXIT_UNREACHABLE; an agent that answers with a
// refusal gives EXIT_OTHER.
int queryHolders(int domain, std::vector<AgentHolder>& holders, std::string& why) {
  int fd = tavoUnixConnect(tavoAgentSocketPath());
  if (fd < 0) {
    why = "no agent answers at " + tavoAgentSocketPath();
    return EXIT_UNREACHABLE;
  }
  AgentMessage request, reply;
  request.putInt32(AGENT_KEY_OP, AGENT_OP_SESSIONS);
  request.putInt32(AGENT_KEY_DOMAIN, domain);
  int32_t result = -1;
  // Bounded as every caller's wait: an agent that takes the connection but
  // never answers is no agent to wait for.
  int rc = agentSend(fd, request);
  if (rc == AGENT_IO_OK) rc = agentRecvReply(fd, reply);
  // Closed before the reply is judged, so none of the returns below has to release it.
  close(fd);
  if (rc != AGENT_IO_OK || !reply.getInt32(AGENT_KEY_RESULT, result)) {
    why = "the agent gave no answer about its sessions";
    return EXIT_UNREACHABLE;
  }
  if (result != 0) {
    why = "the agent does not tell its sessions (status " + std::to_string(result) + ")";
    return EXIT_OTHER;
  }
  AgentText text;
  reply.getText(AGENT_KEY_SESSIONS, text);
  // A reply without the sessions text is unpacked as an empty string, not treated as an error.
  holders = agentUnpackHolders(text.value_or(""));
  return EXIT_OK;
}

Json holderJson(const AgentHolder& h) {
  Json j = {{"domain", h.domain},
            {"domain_letter", std::string(1, tavoDomainLetter(h.domain))},
            {"session", h.session},
            {"user", h.user},
            {"uid", int64_t(h.uid)}};
  // A pid that is zero or negative is written as 0, so readers have one value for unknown.
  j["pid"] = h.pid > 0 ? int64_t(h.pid) : 0;
  j["command"] = h.command;
  j["operation"] = h.operation;
  j["boards"] = h.boards;
  j["since"] = h.since;
  j["working_since"] = h.workingSince;
  j["via"] = h.via;
  return j;
}

int runSessions(const Verb&, const Options& o) {
  std::vector<AgentHolder> holders;
  std::string why;
  int status = queryHolders(o.allDomains ? -1 : o.domain, holders, why);
  if (status != EXIT_OK) {
    // With --json the failure goes out twice: as a document for the program reading it and as a
    // line on stderr.
    if (o.json) printEarlyErrorJson(o, status, why);
    fprintf(stderr, "rapcm: sessions: %s\n", why.c_str());
    return status;
  }
  if (o.json) {
    Json doc = jsonHead(o);
    doc["scope"] = o.domain >= 0 ? "domain" : "all";
    Json list = Json::array();
    for (const AgentHolder& h : holders) list.push_back(holderJson(h));
    doc["sessions"] = list;
    printJson(doc);
    return flushOutput() ? EXIT_OK : EXIT_OTHER;
  }
  // Only the table reaches this point; --json has already printed a document with an empty
  // sessions list. The note goes to stderr, so stdout stays empty.
  if (holders.empty()) {
    if (!o.quiet) fprintf(stderr, "rapcm: no session is held\n");
    return flushOutput() ? EXIT_OK : EXIT_OTHER;
  }
  printf("%-6s %-7s %-10s %-7s %-20s %-12s %-10s %s\n", "DOMAIN", "SESSION", "USER", "PID", "SINCE", "OPERATION",
         "BOARDS", "COMMAND");
  for (const AgentHolder& h : holders) {
    std::string line;
    char buf[128];
    // Each snprintf into buf is cut at 127 bytes. The command is appended to line directly, so
    // only shownText's limit on the whole row applies to it.
    snprintf(buf, sizeof buf, "%-6c %-7u ", tavoDomainLetter(h.domain), unsigned(h.session));
    line += buf;
    // A holder with via set shows that in place of the user: via "h1" prints as host h1.
    const std::string user = h.via.empty() ? h.user : "host " + h.via;
    snprintf(buf, sizeof buf, "%-10s %-7s %-20s ", user.c_str(), h.pid > 0 ? std::to_string(h.pid).c_str() : "-",
             sinceText(h.since).c_str());
    line += buf;
    snprintf(buf, sizeof buf, "%-12s %-10s ", h.operation.empty() ? "-" : h.operation.c_str(),
             h.boards.empty() ? "-" : joined(h.boards).c_str());
    line += buf;
    line += h.command.empty() ? "-" : h.command;
    // Escaping the finished row covers every field in it, whatever bytes the agent sent.
    printf("%s\n", shownText(line).c_str());
  }
  return flushOutput() ? EXIT_OK : EXIT_OTHER;
}

}  // namespace tavo
