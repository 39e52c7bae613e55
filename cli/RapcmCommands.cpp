/*
 * Turns a parsed command into a call on the agent's entry points and its result into an exit
 * status. The switch at the end picks a handler by verb; the handler lends the names as a char
 * pointer array and, where the call takes them, a prompt object's callbacks, then passes status
 * and error string on to be reported. Listing, resource and comparison requests print their own
 * results on stdout. The names go out together in a single request, and the error strings and
 * records that come back are freed here.
 */
#include "RapcmCommands.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "RapcmListOutput.h"
#include "RapcmPrompt.h"
#include "RapcmResources.h"
#include "RapcmStatus.h"
#include <tavo/TavoLog.h>
#include <tavo/rapcm.h>
#include <tavo/rsrc_info.h>

namespace {

// The attachment points as the entry points take them: a null array for
// none, which the agent reads as "all".
class ApIds {
 public:
  // The pointers lead into copies_, which is complete before the first is taken and never grows,
  // so they stay good as long as this object; keep it alive until the entry point returns.
  explicit ApIds(const std::vector<std::string>& names) : copies_(names) {
    for (std::string& s : copies_) ptrs_.push_back(&s[0]);
  }
  int count() const { return int(ptrs_.size()); }
  char** array() { return ptrs_.empty() ? nullptr : ptrs_.data(); }

 private:
  std::vector<std::string> copies_;
  std::vector<char*> ptrs_;
};

const char* optionText(const RapcmOptions& o) { return o.haveOptions ? o.options.c_str() : nullptr; }

// Builds the part of an error line that names the request: a verbName of "assign" with SB3 and IO3
// gives "assign SB3 IO3". A private command puts its function before the names.
std::string subject(const RapcmOptions& o) {
  std::string s = o.verbName;
  if (o.verb == RapcmVerb::Private) s += " " + o.function;
  for (const std::string& ap : o.apIds) s += " " + ap;
  return s;
}

// One line: what was asked, why it failed, and the agent's own words.
int fail(const RapcmOptions& o, const std::string& why, char* errstring) {
  std::string line = "rapcm: " + subject(o) + ": " + why;
  if (errstring && *errstring) line += std::string(": ") + errstring;
  fprintf(stderr, "%s\n", line.c_str());
  free(errstring);
  return 1;
}

// Takes over errstring on either path: freed here on success, by fail otherwise, so callers must
// not touch it afterwards.
int finish(const RapcmOptions& o, int rc, char* errstring) {
  if (rc == RAPCM_OK) {
    free(errstring);
    return 0;
  }
  std::string why = rapcmStatusText(rc);
  if (rc == TAVO_PARAM_INVALID && (o.verb == RapcmVerb::Assign || o.verb == RapcmVerb::Unassign))
    why += " (each name must be a board such as SB3 or IO3)";
  return fail(o, why, errstring);
}

int stateChange(const RapcmOptions& o, rapcm_cmd_t cmd) {
  ApIds ids(o.apIds);
  RapcmPrompt prompt(o.yes);
  char* err = nullptr;
  int rc = rapcm_change_state(unsigned(o.domain), cmd, RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(),
                              optionText(o), prompt.confirm(), prompt.message(), &err, 0, 0, 0);
  return finish(o, rc, err);
}

int privateFunc(const RapcmOptions& o, const char* function) {
  ApIds ids(o.apIds);
  RapcmPrompt prompt(o.yes);
  char* err = nullptr;
  int rc = rapcm_private_func(unsigned(o.domain), function, RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(),
                              optionText(o), prompt.confirm(), prompt.message(), &err, 0);
  return finish(o, rc, err);
}

int test(const RapcmOptions& o) {
  ApIds ids(o.apIds);
  RapcmPrompt prompt(o.yes);
  char* err = nullptr;
  int rc = rapcm_test(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), optionText(o),
                      prompt.message(), &err, 0);
  return finish(o, rc, err);
}

int help(const RapcmOptions& o) {
  ApIds ids(o.apIds);
  RapcmPrompt prompt(o.yes);
  int rc = rapcm_help(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), prompt.message(),
                      optionText(o), 0);
  // This entry point hands back no error string, so a failure shows the status text alone.
  return finish(o, rc, nullptr);
}

int list(const RapcmOptions& o) {
  ApIds ids(o.apIds);
  rapcm_list_data* records = nullptr;
  int n = 0;
  char* err = nullptr;
  int rc = rapcm_list_ext(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), &records, &n,
                          optionText(o), nullptr, &err, 0);
  if (rc != RAPCM_OK) {
    free(records);
    return fail(o, rapcmStatusText(rc), err);
  }
  free(err);
  // A negative count, or a count without an array, is shown as an empty list so the printers do
  // not walk a null pointer.
  if (n < 0 || (n > 0 && records == nullptr)) n = 0;
  if (o.json)
    printf("%s\n", rapcmListJson(unsigned(o.domain), records, n).c_str());
  else
    rapcmPrintListTable(stdout, records, n);
  free(records);
  return 0;
}

int resources(const RapcmOptions& o) {
  ApIds ids(o.apIds);
  ri_hdl_t* hdl = nullptr;
  int rc = ri_init(unsigned(o.domain), ids.count(), ids.array(), 0, &hdl);
  if (rc != 0) return fail(o, rapcmRiStatusText(rc), nullptr);
  // The document is built while the handle is open; after ri_fini both output forms draw on it
  // alone.
  nlohmann::ordered_json doc = rapcmResourcesJson(hdl);
  ri_fini(hdl);
  // Bytes that are not valid UTF-8 are replaced in the JSON, since dump would otherwise throw on
  // them.
  if (o.json)
    printf("%s\n", doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  else
    rapcmPrintResourcesTree(stdout, doc);
  return 0;
}

int compare(const RapcmOptions& o) {
  // The caller must have made sure of two names.
  const char* a = o.apIds[0].c_str();
  const char* b = o.apIds[1].c_str();
  int rc = rapcm_ap_id_cmp(unsigned(o.domain), RAPCM_BOARD_ID_LOGICAL, a, b);
  // A session that could not be opened comes back in place of the
  // comparison; no comparison is ever as large as a message identifier.
  if (tavoMsgText(rc) != nullptr) return fail(o, rapcmStatusText(rc), nullptr);
  // With SB2 and SB3, an rc of -1 prints "SB2 < SB3" and an rc of 0 prints "SB2 = SB3".
  printf("%s %s %s\n", a, rc < 0 ? "<" : rc > 0 ? ">" : "=", b);
  return 0;
}

}  // namespace

int rapcmRunCommand(const RapcmOptions& o) {
  switch (o.verb) {
    case RapcmVerb::List:
      return list(o);
    case RapcmVerb::Connect:
      return stateChange(o, RAPCM_CMD_CONNECT);
    case RapcmVerb::Disconnect:
      return stateChange(o, RAPCM_CMD_DISCONNECT);
    case RapcmVerb::Configure:
      return stateChange(o, RAPCM_CMD_CONFIGURE);
    case RapcmVerb::Unconfigure:
      return stateChange(o, RAPCM_CMD_UNCONFIGURE);
    case RapcmVerb::Assign:
      return privateFunc(o, "assign");
    case RapcmVerb::Unassign:
      return privateFunc(o, "unassign");
    case RapcmVerb::Private:
      return privateFunc(o, o.function.c_str());
    case RapcmVerb::Test:
      return test(o);
    case RapcmVerb::Help:
      return help(o);
    case RapcmVerb::Resources:
      return resources(o);
    case RapcmVerb::Compare:
      return compare(o);
    case RapcmVerb::None:
      break;
  }
  return 0;
}
