#include "python/requests.h"

#include <pybind11/stl.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tavo/TavoLog.h>
#include <tavo/rapcm.h>
#include <tavo/rsrc_info.h>
#include "cli/ap_ids.h"
#include "cli/board_events.h"
#include "cli/desired_apply.h"
#include "cli/desired_state.h"
#include "cli/exit_status.h"
#include "cli/failure.h"
#include "cli/list_output.h"
#include "cli/options.h"
#include "cli/platform_view.h"
#include "cli/resources.h"
#include "cli/status.h"
#include "python/root.h"
#include "python/text.h"

namespace py = pybind11;

namespace tavo {

namespace {

using Names = std::vector<std::string>;
using OptText = std::optional<std::string>;

constexpr int kAllDomains = -1;
constexpr int kFreeBoards = -2;

// The caller's callables for one request. They run on the session's
// callback-server thread, which takes the interpreter lock for each call;
// the request's own thread has let it go and is waiting.
class Callbacks {
 public:
  Callbacks(py::object confirm, py::object message) : confirm_(std::move(confirm)), message_(std::move(message)) {
    confirmRec_ = {confirmRoutine, this};
    messageRec_ = {messageRoutine, this};
  }

  rapcm_confirm* confirm() { return &confirmRec_; }
  rapcm_msg* message() { return &messageRec_; }
  // Read after the entry point returned: the callback thread is joined by
  // then.
  const Names& messages() const { return messages_; }
  // Those since the last call, for a run of several requests.
  Names takeNewMessages() {
    Names out(messages_.begin() + long(taken_), messages_.end());
    taken_ = messages_.size();
    return out;
  }

  // What a callable raised, raised again on the caller's thread once the
  // request has ended.
  void raisePending() {
    if (!pending_) return;
    std::unique_ptr<py::error_already_set> e = std::move(pending_);
    e->restore();
    throw py::error_already_set();
  }

 private:
  // An answer that raised counts as no, and so does every later question
  // of the same request: the caller's code is in no state to say yes.
  static int confirmRoutine(void* appData, const char* message) {
    auto* self = static_cast<Callbacks*>(appData);
    // Both are only read here, and only this thread changes pending_
    // while the request runs: no need for the interpreter to say no.
    if (self->confirm_.is_none() || self->pending_) return 0;
    py::gil_scoped_acquire gil;
    try {
      py::object answer = self->confirm_(pyText(message ? message : ""));
      int yes = PyObject_IsTrue(answer.ptr());
      if (yes < 0) throw py::error_already_set();
      return yes;
    } catch (py::error_already_set& e) {
      self->pending_ = std::make_unique<py::error_already_set>(std::move(e));
      return 0;
    }
  }

  static int messageRoutine(void* appData, const char* message) {
    auto* self = static_cast<Callbacks*>(appData);
    if (message == nullptr) return 0;
    self->messages_.push_back(message);
    if (self->message_.is_none() || self->pending_) return 0;
    py::gil_scoped_acquire gil;
    try {
      self->message_(pyText(message));
    } catch (py::error_already_set& e) {
      self->pending_ = std::make_unique<py::error_already_set>(std::move(e));
    }
    return 0;
  }

  py::object confirm_;
  py::object message_;
  rapcm_confirm confirmRec_;
  rapcm_msg messageRec_;
  Names messages_;
  size_t taken_ = 0;
  std::unique_ptr<py::error_already_set> pending_;
};

// What one request came back with, for the Python side: exit 0 and the
// value, or the failure as rapcm reports it (exit status, the entry
// point's status, what it means, the agent's words, the board concerned).
py::dict outcome(int domain, const Reply& r, const Names& names, const Names& messages, py::object value) {
  py::dict d;
  d["messages"] = pyTexts(messages);
  d["value"] = std::move(value);
  if (r.status == RAPCM_OK && r.cause == 0) {
    d["exit"] = 0;
    return d;
  }
  Options o;
  o.domain = domain;
  Failure f = describeFailure(o, r, names);
  d["exit"] = f.exitStatus;
  d["status"] = f.status;
  d["reason"] = pyText(f.reason);
  d["text"] = pyText(f.agentText);
  d["ap"] = pyText(f.ap);
  return d;
}

py::dict failedOutcome(int exitStatus, int status, const std::string& reason, const std::string& text) {
  py::dict d;
  d["messages"] = py::list();
  d["value"] = py::none();
  d["exit"] = exitStatus;
  d["status"] = status;
  d["reason"] = pyText(reason);
  d["text"] = pyText(text);
  d["ap"] = pyText("");
  return d;
}

py::dict refusedRoot(const std::string& why) { return failedOutcome(EXIT_DENIED, 0, why, ""); }

const char* optText(const OptText& t) { return t ? t->c_str() : nullptr; }

// A request on names with cb's callables: call(ids, r) runs without the
// interpreter lock, and an exception a callable raised is raised again
// once the request has ended.
template <typename Call>
py::dict request(int domain, const Names& names, Callbacks& cb, Call call) {
  Reply r;
  std::string why;
  if (!rootReady(why)) return refusedRoot(why);
  {
    py::gil_scoped_release unlocked;
    ApIds ids(names);
    call(ids, r);
  }
  cb.raisePending();
  return outcome(domain, r, names, cb.messages(), py::none());
}

py::dict changeState(int domain, int cmd, const Names& names, const OptText& options, py::object confirm,
                     py::object message) {
  Callbacks cb(std::move(confirm), std::move(message));
  return request(domain, names, cb, [&](ApIds& ids, Reply& r) {
    char* err = nullptr;
    r.status = rapcm_change_state(unsigned(domain), cmd, RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(),
                                  optText(options), cb.confirm(), cb.message(), &err, 0, 0, 0);
    r.text = taken(err);
  });
}

py::dict privateFunc(int domain, const std::string& function, const Names& names, const OptText& options,
                     py::object confirm, py::object message) {
  Callbacks cb(std::move(confirm), std::move(message));
  return request(domain, names, cb, [&](ApIds& ids, Reply& r) {
    char* err = nullptr;
    r.status = rapcm_private_func(unsigned(domain), function.c_str(), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(),
                                  optText(options), cb.confirm(), cb.message(), &err, 0);
    r.text = taken(err);
    const bool boardEvent = function == "assign" || function == "unassign";
    if (r.status != RAPCM_OK && boardEvent && r.text.empty()) explainBoardEventRefusal(domain, function, names, r);
    if (r.status == TAVO_PARAM_INVALID && r.text.empty()) r.text = "each name must be a board such as SB3 or IO3";
  });
}

py::dict test(int domain, const Names& names, const OptText& options, py::object message) {
  Callbacks cb(py::none(), std::move(message));
  return request(domain, names, cb, [&](ApIds& ids, Reply& r) {
    char* err = nullptr;
    r.status = rapcm_test(unsigned(domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), optText(options),
                          cb.message(), &err, 0);
    r.text = taken(err);
  });
}

py::dict help(int domain, const Names& names, const OptText& options, py::object message) {
  Callbacks cb(py::none(), std::move(message));
  return request(domain, names, cb, [&](ApIds& ids, Reply& r) {
    r.status = rapcm_help(unsigned(domain), RAPCM_BOARD_ID_LOGICAL, ids.count(), ids.array(), cb.message(),
                          optText(options), 0);
  });
}

py::dict compare(int domain, const std::string& a, const std::string& b) {
  int rc = 0;
  std::string why;
  if (!rootReady(why)) return refusedRoot(why);
  {
    py::gil_scoped_release unlocked;
    rc = rapcm_ap_id_cmp(unsigned(domain), RAPCM_BOARD_ID_LOGICAL, a.c_str(), b.c_str());
  }
  // A session that could not be opened comes back in place of the
  // comparison; no comparison is ever as large as a message identifier.
  if (tavoMsgText(rc) != nullptr) return outcome(domain, replyOf(rc), {}, {}, py::none());
  return outcome(domain, Reply(), {}, {}, py::int_(rc < 0 ? -1 : rc > 0 ? 1 : 0));
}

// The boards of one domain, of the whole platform (kAllDomains) or the
// unassigned ones (kFreeBoards), as rapcm list --json has them; the named
// ones only, in the order named, when names is not empty.
Reply listBoards(int domain, const Names& names, std::vector<OwnedBoard>& boards) {
  std::string why;
  if (domain == kAllDomains || domain == kFreeBoards) {
    int rc = platformBoards(domain == kAllDomains, true, boards, why);
    std::string missing;
    if (rc == RAPCM_OK) rc = pickNamed(boards, names, domain == kAllDomains, why, missing);
    return replyOf(rc, why);
  }
  return replyOf(domainBoards(domain, names, boards, why), why);
}

std::string dumped(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

py::dict list(int domain, const Names& given) {
  Names names = namesOnce(given);
  Reply r;
  std::string json, why;
  if (!rootReady(why)) return refusedRoot(why);
  {
    py::gil_scoped_release unlocked;
    std::vector<OwnedBoard> boards;
    r = listBoards(domain, names, boards);
    if (r.status == RAPCM_OK) json = dumped(listTableJson(nlohmann::ordered_json::object(), boards));
  }
  return outcome(domain < 0 ? -1 : domain, r, names, {}, pyText(json));
}

py::dict resources(int domain, const Names& names) {
  int rc = 0;
  std::string json, why, text;
  if (!rootReady(why)) return refusedRoot(why);
  {
    py::gil_scoped_release unlocked;
    ApIds ids(names);
    ri_hdl_t* hdl = nullptr;
    rc = ri_init(unsigned(domain), ids.count(), ids.array(), 0, &hdl);
    if (rc == 0) {
      json = dumped(resourcesDocument(nlohmann::ordered_json::object(), resourcesJson(hdl)));
      ri_fini(hdl);
    } else if (!names.empty()) {
      std::vector<OwnedBoard> unused;
      Reply listed = listBoards(domain, names, unused);
      if (listed.status != RAPCM_OK) text = listed.text;
    }
  }
  if (rc == 0) return outcome(domain, Reply(), names, {}, pyText(json));
  Options o;
  o.domain = domain;
  Failure f = describeFailure(o, rc, riStatusText(rc), text, names);
  py::dict d = failedOutcome(f.exitStatus, f.status, f.reason, f.agentText);
  d["ap"] = pyText(f.ap);
  return d;
}

// The plan for a desired-state document; with run, its moves made too.
// The value: the JSON of rapcm plan/apply --json without its head.
py::dict desiredState(const std::string& text, bool run, bool keepGoing, py::object confirm, py::object message) {
  std::vector<DesiredBoard> wanted;
  std::string why;
  if (!parseDesiredState(text, wanted, why)) return failedOutcome(EXIT_INVALID, 0, "invalid desired state", why);
  if (!rootReady(why)) return refusedRoot(why);
  Callbacks cb(std::move(confirm), std::move(message));
  Plan plan;
  int rc = 0, status = 0;
  std::vector<BoardOutcome> outcomes;
  nlohmann::ordered_json doc;
  {
    py::gil_scoped_release unlocked;
    rc = makePlan(wanted, plan, why);
    if (rc == RAPCM_OK) {
      doc = planJson(plan);
      if (run) {
        status = applyPlan(
            plan, keepGoing,
            [&](const std::string& ap, const Move& m) {
              Reply r = runMove(ap, m, cb.confirm(), cb.message());
              r.messages = cb.takeNewMessages();
              return r;
            },
            outcomes);
        nlohmann::ordered_json results = outcomesJson(outcomes);
        for (auto& [k, v] : results.items()) doc[k] = v;
      }
    }
  }
  cb.raisePending();
  if (rc != RAPCM_OK) return outcome(-1, replyOf(rc, why), {}, {}, py::none());
  py::str value = pyText(dumped(doc));
  const Failure* first = nullptr;
  for (const BoardOutcome& b : outcomes)
    if (b.state == BoardState::Failed) {
      first = &b.failure;
      break;
    }
  if (run && status != 0 && first != nullptr) {
    py::dict d = failedOutcome(first->exitStatus, first->status, first->reason, first->agentText);
    d["ap"] = pyText(first->ap);
    d["value"] = value;
    return d;
  }
  return outcome(-1, Reply(), {}, {}, value);
}

py::object parseDomainText(const std::string& text) {
  int d = parseDomain(text);
  return d < 0 ? py::object(py::none()) : py::object(py::int_(d));
}

}  // namespace

void defineRequests(py::module_& m) {
  m.attr("ALL_DOMAINS") = kAllDomains;
  m.attr("FREE_BOARDS") = kFreeBoards;
  m.attr("CMD_CONNECT") = RAPCM_CMD_CONNECT;
  m.attr("CMD_DISCONNECT") = RAPCM_CMD_DISCONNECT;
  m.attr("CMD_CONFIGURE") = RAPCM_CMD_CONFIGURE;
  m.attr("CMD_UNCONFIGURE") = RAPCM_CMD_UNCONFIGURE;
  m.def("change_state", &changeState);
  m.def("private_func", &privateFunc);
  m.def("test", &test);
  m.def("help", &help);
  m.def("compare", &compare);
  m.def("list", &list);
  m.def("resources", &resources);
  m.def("desired_state", &desiredState);
  m.def("parse_domain", &parseDomainText);
  m.def("status_text", [](int status) { return pyText(statusText(status)); });
  m.def("exit_status_for", &exitStatusFor);
}

}  // namespace tavo
