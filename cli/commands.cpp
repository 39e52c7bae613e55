#include "cli/commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include <tavo/rapcm.h>
#include <tavo/rsrc_info.h>
#include "cli/ap_ids.h"
#include "cli/board_events.h"
#include "cli/board_runs.h"
#include "cli/failure.h"
#include "cli/json_out.h"
#include "cli/list_output.h"
#include "cli/platform_view.h"
#include "cli/prompt.h"
#include "cli/resources.h"
#include "cli/shown_text.h"
#include "cli/status.h"
#include "plugin/platform/KelvoEvent.h"

namespace tavo {

namespace {

const char* optionText(const Options& o) { return o.haveOptions ? o.options.c_str() : nullptr; }

// The named boards as the agent lists them. The agent's words about names
// that a request refused without a text of its own come from here too.
Reply listBoards(const Options& o, const std::vector<std::string>& names, std::vector<rapcm_list_data>* out) {
  ApIds ids(names);
  rapcm_list_data* records = nullptr;
  int n = 0;
  char* err = nullptr;
  Reply r;
  r.status = rapcm_list_ext(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), &records, &n, nullptr,
                            nullptr, &err, 0);
  r.text = taken(err);
  if (out && r.status == RAPCM_OK && records != nullptr) out->assign(records, records + (n > 0 ? n : 0));
  free(records);
  return r;
}

// What the agent checks before it acts on any of several names.
BoardRequest nameCheck(const Options& o) {
  // Holds o by reference, so the returned check must not outlive it.
  return [&o](const std::vector<std::string>& names) { return listBoards(o, names, nullptr); };
}

// The board names the plug-in accepts for board events, then the agent's
// own check of every board, all before the first event is posted: the HKB
// service takes events one by one, so a refused second board would leave
// the first one moved.
BoardRequest boardEventCheck(const Options& o, const char* function) {
  return [&o, function](const std::vector<std::string>& names) {
    KelvoComponent component;
    Reply r;
    for (const std::string& n : names) {
      bool board = component.initComponent(n.c_str()) == 0 && (component.type == KelvoComponent::TYPE_CPU_MEM_BOARD ||
                                                               component.type == KelvoComponent::TYPE_IO_BOARD);
      if (!board) {
        r.status = TAVO_PARAM_INVALID;
        r.text = n + ": no such attachment point";
        return r;
      }
    }
    r = checkBoardEvents(o.domain, function, names);
    // An agent without the check leaves it to the HKB service.
    return r.status == RAPCM_NOTSUPP ? Reply() : r;
  };
}

// A board the domain already owns needs no board event: success, with a
// note, as for a state change that finds the board there.
bool alreadyAssigned(const Options& o, const std::string& name) {
  std::vector<rapcm_list_data> boards;
  return listBoards(o, {name}, &boards).status == RAPCM_OK && boards.size() == 1;
}

// A move the board's state does not allow because the board is where the
// move would take it: success, with a note.
void acceptAlreadyThere(const Options& o, rapcm_cmd_t cmd, const std::vector<std::string>& names, Reply& r) {
  // Only a refusal for the board's condition is looked into, and for one name, since with several
  // one board's state would not speak for the rest.
  if (r.status != RAPCM_INSUFFICIENT_CONDITION || names.size() != 1) return;
  std::vector<rapcm_list_data> boards;
  if (listBoards(o, names, &boards).status != RAPCM_OK || boards.size() != 1) return;
  const rapcm_list_data& b = boards[0];
  const char* state = nullptr;
  // Connect and disconnect compare the receptacle state, configure and unconfigure the occupant
  // state.
  if (cmd == RAPCM_CMD_CONNECT && b.ap_r_state == RAPCM_STAT_CONNECTED) state = "connected";
  if (cmd == RAPCM_CMD_DISCONNECT && b.ap_r_state == RAPCM_STAT_DISCONNECTED) state = "disconnected";
  if (cmd == RAPCM_CMD_CONFIGURE && b.ap_o_state == RAPCM_STAT_CONFIGURED) state = "configured";
  if (cmd == RAPCM_CMD_UNCONFIGURE && b.ap_o_state == RAPCM_STAT_UNCONFIGURED) state = "unconfigured";
  if (state == nullptr) return;
  // Starting from a blank reply drops the failed status, text and messages; connect on a connected
  // board ends as done with the note "already connected".
  r = Reply();
  r.note = std::string("already ") + state;
}

// A request whose output is the agent's messages: with --json they are
// one document, with what add puts in.
template <typename Add>
int finishWithMessages(const Options& o, const Reply& r, Add add) {
  // With --json a failure yields both the document and the failure line; without it a success
  // prints nothing here.
  if (r.status != RAPCM_OK) {
    if (!o.json) return reportFailure(o, describeFailure(o, r, o.apIds));
    Failure f = describeFailure(o, r, o.apIds);
    Json doc = jsonHead(o);
    add(doc);
    doc["messages"] = r.messages;
    doc["error"] = errorJson(f);
    printJson(doc);
    return printFailureLine(o, f);
  }
  if (o.json) {
    Json doc = jsonHead(o);
    add(doc);
    doc["messages"] = r.messages;
    printJson(doc);
  }
  return 0;
}

}  // namespace

int runStateChange(const Verb& verb, const Options& o) {
  const rapcm_cmd_t cmd = rapcm_cmd_t(verb.cmd);
  auto request = [&](const std::vector<std::string>& names) {
    ApIds ids(names);
    Prompt prompt(o.yes, o.json || o.quiet, o.agentPid, o.quiet);
    char* err = nullptr;
    Reply r;
    r.status = rapcm_change_state(unsigned(o.domain), cmd, RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(),
                                  optionText(o), prompt.confirm(), prompt.message(), &err, 0, 0, 0);
    r.text = taken(err);
    r.messages = prompt.messages();
    acceptAlreadyThere(o, cmd, names, r);
    return r;
  };
  return runOnBoards(o, request, nameCheck(o));
}

int runPrivate(const Verb& verb, const Options& o) {
  const char* function = verb.function ? verb.function : o.function.c_str();
  auto request = [&](const std::vector<std::string>& names) {
    Reply r;
    if (verb.function != nullptr && strcmp(verb.function, "assign") == 0 && names.size() == 1 &&
        alreadyAssigned(o, names[0])) {
      r.note = std::string("already assigned to domain ") + tavoDomainLetter(unsigned(o.domain));
      return r;
    }
    ApIds ids(names);
    Prompt prompt(o.yes, o.json || o.quiet, o.agentPid, o.quiet);
    char* err = nullptr;
    r.status = rapcm_private_func(unsigned(o.domain), function, RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(),
                                  optionText(o), prompt.confirm(), prompt.message(), &err, 0);
    r.text = taken(err);
    r.messages = prompt.messages();
    if (r.status != RAPCM_OK && verb.function != nullptr && r.text.empty())
      explainBoardEventRefusal(o.domain, verb.function, names, r);
    if (r.status == TAVO_PARAM_INVALID && r.text.empty()) r.text = "each name must be a board such as SB3 or IO3";
    return r;
  };
  // What another private function does with several names is the agent's
  // to say: one request.
  if (verb.function == nullptr) {
    Reply r = request(o.apIds);
    return finishWithMessages(o, r, [&](Json& doc) {
      doc["function"] = o.function;
      doc["ap_ids"] = o.apIds;
    });
  }
  return runOnBoards(o, request, boardEventCheck(o, verb.function));
}

int runTest(const Verb&, const Options& o) {
  auto request = [&](const std::vector<std::string>& names) {
    ApIds ids(names);
    Prompt prompt(o.yes, o.json || o.quiet, o.agentPid, o.quiet);
    char* err = nullptr;
    Reply r;
    r.status = rapcm_test(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), optionText(o),
                          prompt.message(), &err, 0);
    r.text = taken(err);
    r.messages = prompt.messages();
    return r;
  };
  return runOnBoards(o, request, nameCheck(o));
}

int runHelp(const Verb&, const Options& o) {
  ApIds ids(o.apIds);
  // The agent's help is this command's output: -q keeps it.
  Prompt prompt(o.yes, o.json, o.agentPid);
  Reply r;
  r.status = rapcm_help(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), prompt.message(),
                        optionText(o), 0);
  r.messages = prompt.messages();
  return finishWithMessages(o, r, [](Json&) {});
}

namespace {

TableStyle tableStyle(const Options& o, bool ownerColumn) {
  TableStyle style;
  style.ownerColumn = ownerColumn;
  style.headers = !o.noHeaders;
  style.columns = o.columns;
  const char* noColor = getenv("NO_COLOR");
  // Colour needs a terminal; NO_COLOR set to an empty string counts as unset.
  style.colour = isatty(STDOUT_FILENO) && (noColor == nullptr || *noColor == '\0');
  return style;
}

// The platform view, or the named boards of it in the order named.
int listPlatform(const Options& o, const std::vector<std::string>& names) {
  std::vector<OwnedBoard> boards;
  std::string why;
  int rc = platformBoards(o.allDomains, true, boards, why);
  if (rc != RAPCM_OK) return reportFailure(o, describeFailure(o, replyOf(rc, why), {}));
  std::string missing;
  rc = pickNamed(boards, names, o.allDomains, why, missing);
  if (rc != RAPCM_OK) return reportFailure(o, describeFailure(o, replyOf(rc, why), {missing}));
  if (o.json) {
    Json head = jsonHead(o);
    head["scope"] = o.allDomains ? "all" : "free";
    printJson(listTableJson(head, boards));
  } else {
    printListTable(stdout, boards, tableStyle(o, true));
  }
  return 0;
}

}  // namespace

int runList(const Verb&, const Options& o) {
  std::vector<std::string> names = namesOnce(o.apIds);
  if (o.allDomains || o.freeOnly) return listPlatform(o, names);
  std::vector<OwnedBoard> boards;
  std::string why;
  int rc = domainBoards(o.domain, names, boards, why);
  if (rc != RAPCM_OK) return reportFailure(o, describeFailure(o, replyOf(rc, why), names));
  if (o.json) {
    Json head = jsonHead(o);
    head["scope"] = "domain";
    printJson(listTableJson(head, boards));
  } else {
    printListTable(stdout, boards, tableStyle(o, false));
  }
  return 0;
}

int runResources(const Verb&, const Options& o) {
  ApIds ids(o.apIds);
  ri_hdl_t* hdl = nullptr;
  int rc = ri_init(unsigned(o.domain), ids.count(), ids.array(), 0, &hdl);
  if (rc != 0) {
    std::string text;
    if (!o.apIds.empty()) {
      // ri_init gives a status and no text, so the same names are listed to obtain the agent's
      // words; with no names this is skipped. rc still stands for the failure.
      Reply listed = listBoards(o, o.apIds, nullptr);
      if (listed.status != RAPCM_OK) text = listed.text;
    }
    return reportFailure(o, describeFailure(o, rc, riStatusText(rc), text, o.apIds));
  }
  // The document must be complete before ri_fini ends the handle.
  nlohmann::ordered_json doc = resourcesJson(hdl);
  ri_fini(hdl);
  if (o.json)
    printJson(resourcesDocument(jsonHead(o), doc));
  else
    printResourcesTree(stdout, doc);
  return 0;
}

int runCompare(const Verb&, const Options& o) {
  // Two names are required by the time this runs.
  const char* a = o.apIds[0].c_str();
  const char* b = o.apIds[1].c_str();
  int rc = rapcm_ap_id_cmp(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, a, b);
  // A session that could not be opened comes back in place of the
  // comparison; no comparison is ever as large as a message identifier.
  if (tavoMsgText(rc) != nullptr) return reportFailure(o, describeFailure(o, replyOf(rc), {}));
  // By now rc is a real comparison, and its sign alone counts: -1 and -5 both give "<".
  const char* order = rc < 0 ? "<" : rc > 0 ? ">" : "=";
  if (o.json) {
    Json doc = jsonHead(o);
    doc["ap_ids"] = {a, b};
    doc["order"] = order;
    printJson(doc);
  } else {
    printf("%s %s %s\n", shownText(a).c_str(), order, shownText(b).c_str());
  }
  return 0;
}

}  // namespace tavo
