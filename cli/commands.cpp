#include "commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "list_output.h"
#include "platform_view.h"
#include "prompt.h"
#include "resources.h"
#include "shown_text.h"
#include "status.h"
#include <tavo/TavoLog.h>
#include <tavo/TavoPaths.h>
#include <tavo/rapcm.h>
#include <tavo/rsrc_info.h>

namespace {

// The attachment points as the entry points take them: a null array for
// none, which the agent reads as "all".
class ApIds {
 public:
  explicit ApIds(const std::vector<std::string>& names) : copies_(names) {
    for (std::string& s : copies_) ptrs_.push_back(&s[0]);
  }
  int count() const { return int(ptrs_.size()); }
  char** array() { return ptrs_.empty() ? nullptr : ptrs_.data(); }

 private:
  std::vector<std::string> copies_;
  std::vector<char*> ptrs_;
};

const char* optionText(const Options& o) { return o.haveOptions ? o.options.c_str() : nullptr; }

// The agent's error text, taken over from the entry point.
std::string taken(char* errstring) {
  std::string text = errstring ? errstring : "";
  free(errstring);
  return text;
}

// The name the agent's text is about ("SB99: no such attachment point",
// "SB8 belongs to domain F"), or "" when it names none of names.
std::string blamedName(const std::string& text, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (text.compare(0, n.size(), n) == 0 && (text.size() == n.size() || text[n.size()] == ':' || text[n.size()] == ' '))
      return n;
  return "";
}

std::string subject(const Options& o, const std::string& blamed) {
  std::string s = o.verbName;
  if (o.verb->function == nullptr && o.verb->run == runPrivate) s += " " + o.function;
  if (!blamed.empty()) return s + " " + blamed;
  for (const std::string& ap : o.apIds) s += " " + ap;
  return s;
}

// One line: what was asked (the wrong name when the agent says which), why
// it failed, and the agent's own words.
int fail(const Options& o, const std::string& why, const std::string& agentText) {
  std::string line = "rapcm: " + subject(o, blamedName(agentText, o.apIds)) + ": " + why;
  if (!agentText.empty()) line += ": " + agentText;
  fprintf(stderr, "%s\n", shownText(line).c_str());
  return 1;
}

// A name the agent refused as not the domain's: who owns it, if anyone.
int finish(const Options& o, int rc, const std::string& agentText) {
  if (rc == RAPCM_OK) return 0;
  std::string text = agentText;
  std::string blamed = blamedName(agentText, o.apIds);
  if (rc == RAPCM_INVAL && !blamed.empty()) {
    std::string owner = ownerText(blamed);
    if (!owner.empty() && owner.find(std::string("domain ") + tavoDomainLetter(unsigned(o.domain))) == std::string::npos)
      text += " (" + owner + ")";
  }
  return fail(o, statusText(rc), text);
}

// The agent's words for names that a request without an error text of its
// own refused: what a list of the same names says about them.
std::string listRefusal(const Options& o) {
  ApIds ids(o.apIds);
  rapcm_list_data* records = nullptr;
  int n = 0;
  char* err = nullptr;
  int rc = rapcm_list_ext(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), &records, &n,
                          nullptr, nullptr, &err, 0);
  free(records);
  std::string text = taken(err);
  return rc == RAPCM_OK ? "" : text;
}

// The HKB service tells its reasons only to its log; the agent can say
// whether it would take each board event, and why not.
std::string hkbRefusal(const Options& o, const char* function) {
  ApIds ids(o.apIds);
  char* err = nullptr;
  std::string check = std::string("check-") + function;
  int rc = rapcm_private_func(unsigned(o.domain), check.c_str(), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(),
                              nullptr, nullptr, nullptr, &err, 0);
  std::string text = taken(err);
  return rc == RAPCM_OK || rc == RAPCM_NOTSUPP ? "" : text;
}

}  // namespace

int runStateChange(const Verb& verb, const Options& o) {
  rapcm_cmd_t cmd = rapcm_cmd_t(verb.cmd);
  ApIds ids(o.apIds);
  Prompt prompt(o.yes);
  char* err = nullptr;
  int rc = rapcm_change_state(unsigned(o.domain), cmd, RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(),
                              optionText(o), prompt.confirm(), prompt.message(), &err, 0, 0, 0);
  return finish(o, rc, taken(err));
}

int runPrivate(const Verb& verb, const Options& o) {
  const char* function = verb.function ? verb.function : o.function.c_str();
  ApIds ids(o.apIds);
  Prompt prompt(o.yes);
  char* err = nullptr;
  int rc = rapcm_private_func(unsigned(o.domain), function, RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(),
                              optionText(o), prompt.confirm(), prompt.message(), &err, 0);
  std::string text = taken(err);
  if (rc != RAPCM_OK && verb.function != nullptr && text.empty()) text = hkbRefusal(o, verb.function);
  if (rc == TAVO_PARAM_INVALID && text.empty()) text = "each name must be a board such as SB3 or IO3";
  return finish(o, rc, text);
}

int runTest(const Verb&, const Options& o) {
  ApIds ids(o.apIds);
  Prompt prompt(o.yes);
  char* err = nullptr;
  int rc = rapcm_test(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), optionText(o),
                      prompt.message(), &err, 0);
  return finish(o, rc, taken(err));
}

int runHelp(const Verb&, const Options& o) {
  ApIds ids(o.apIds);
  Prompt prompt(o.yes);
  int rc = rapcm_help(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), prompt.message(),
                      optionText(o), 0);
  return finish(o, rc, "");
}

namespace {

// Each name once, in the order first given.
std::vector<std::string> once(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

// The platform view, or the named boards of it in the order named.
int listPlatform(const Options& o, const std::vector<std::string>& names) {
  std::vector<OwnedBoard> boards;
  std::string why;
  int rc = platformBoards(o.allDomains, true, boards, why);
  if (rc != RAPCM_OK) return fail(o, statusText(rc), why);
  if (!names.empty()) {
    std::vector<OwnedBoard> named;
    for (const std::string& n : names) {
      auto it = std::find_if(boards.begin(), boards.end(), [&](const OwnedBoard& b) {
        return strncmp(b.data.ap_log_id, n.c_str(), sizeof b.data.ap_log_id) == 0;
      });
      if (it == boards.end())
        return fail(o, statusText(RAPCM_INVAL),
                    n + (o.allDomains ? ": no such attachment point" : ": not an unassigned board"));
      named.push_back(*it);
    }
    boards.swap(named);
  }
  if (o.json)
    printf("%s\n", listTableJson(-1, boards).c_str());
  else
    printListTable(stdout, boards, true);
  return 0;
}

}  // namespace

int runList(const Verb&, const Options& o) {
  std::vector<std::string> names = once(o.apIds);
  if (o.allDomains || o.freeOnly) return listPlatform(o, names);
  ApIds ids(names);
  rapcm_list_data* records = nullptr;
  int n = 0;
  char* err = nullptr;
  int rc = rapcm_list_ext(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), &records, &n,
                          optionText(o), nullptr, &err, 0);
  if (rc != RAPCM_OK) {
    free(records);
    return finish(o, rc, taken(err));
  }
  free(err);
  if (n < 0 || (n > 0 && records == nullptr)) n = 0;
  std::vector<OwnedBoard> boards;
  for (int i = 0; i < n; ++i) boards.push_back({o.domain, records[i]});
  free(records);
  if (o.json)
    printf("%s\n", listTableJson(o.domain, boards).c_str());
  else
    printListTable(stdout, boards, false);
  return 0;
}

int runResources(const Verb&, const Options& o) {
  ApIds ids(o.apIds);
  ri_hdl_t* hdl = nullptr;
  int rc = ri_init(unsigned(o.domain), ids.count(), ids.array(), 0, &hdl);
  if (rc != 0) return fail(o, riStatusText(rc), o.apIds.empty() ? "" : listRefusal(o));
  nlohmann::ordered_json doc = resourcesJson(hdl);
  ri_fini(hdl);
  if (o.json)
    printf("%s\n", doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  else
    printResourcesTree(stdout, doc);
  return 0;
}

int runCompare(const Verb&, const Options& o) {
  const char* a = o.apIds[0].c_str();
  const char* b = o.apIds[1].c_str();
  int rc = rapcm_ap_id_cmp(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, a, b);
  // A session that could not be opened comes back in place of the
  // comparison; no comparison is ever as large as a message identifier.
  if (tavoMsgText(rc) != nullptr) return fail(o, statusText(rc), "");
  printf("%s %s %s\n", a, rc < 0 ? "<" : rc > 0 ? ">" : "=", b);
  return 0;
}
