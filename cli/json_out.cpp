/*
 * Builds the JSON documents that commands print. jsonSkeleton starts from jsonHead and adds the
 * command's own keys with empty values, and an error object is then set on top of it. printJson
 * writes the finished document to stdout. Keys keep the order in which they are first assigned, so
 * the order of the statements here is the order in the output.
 */
#include "cli/json_out.h"

#include <stdio.h>

#include <tavo/TavoPaths.h>
#include "cli/verbs.h"

namespace tavo {

Json jsonHead(const Options& o) {
  Json doc = Json::object();
  doc["schema_version"] = kJsonSchemaVersion;
  doc["command"] = o.verbName;
  // A negative domain means that the command is not tied to one, and both keys are then left out.
  if (o.domain >= 0) {
    doc["domain"] = o.domain;
    doc["domain_letter"] = std::string(1, tavoDomainLetter(unsigned(o.domain)));
  }
  return doc;
}

Json jsonSkeleton(const Options& o) {
  // Without a verb there is no command to name, as after a command line that could not be parsed.
  if (o.verb == nullptr) return Json{{"schema_version", kJsonSchemaVersion}};
  Json doc = jsonHead(o);
  const Verb& v = *o.verb;
  const std::string name = v.name;
  auto outcomes = [&doc] {
    doc["results"] = Json::array();
    doc["summary"] = {{"done", 0}, {"failed", 0}, {"not_tried", 0}};
  };
  // Table commands are recognised by their flag, before any name is compared. allDomains wins over
  // freeOnly when both are set.
  if (v.uses & VERB_TABLE) {
    doc["scope"] = o.allDomains ? "all" : o.freeOnly ? "free" : "domain";
    doc["attachment_points"] = Json::array();
  } else if (name == "resources") {
    doc["flags"] = nullptr;
    doc["attachment_points"] = Json::array();
    doc["cpu_capacity_clients"] = Json::array();
    doc["mem_capacity_clients"] = Json::array();
  } else if (name == "compare") {
    doc["ap_ids"] = o.apIds;
    doc["order"] = nullptr;
  } else if (name == "help") {
    doc["messages"] = Json::array();
  } else if (name == "private") {
    doc["function"] = o.function;
    doc["ap_ids"] = o.apIds;
    doc["messages"] = Json::array();
  } else if (name == "sessions") {
    doc["scope"] = o.domain >= 0 ? "domain" : "all";
    doc["sessions"] = Json::array();
  } else if (name == "plan" || name == "apply") {
    doc["changes"] = false;
    doc["boards"] = Json::array();
    if (name == "apply") outcomes();
  } else if (name != "monitor") {
    // Any command not named above reports per-board outcomes; monitor gets the head alone.
    outcomes();
  }
  return doc;
}

void printEarlyErrorJson(const Options& o, int exitStatus, const std::string& message) {
  Json doc = jsonSkeleton(o);
  // The status stays 0 because no entry point was called; code carries the exit status.
  doc["error"] = {{"code", exitStatus}, {"status", 0}, {"message", message}, {"attachment_point", ""}};
  printJson(doc);
}

Json errorJson(const Failure& f) {
  return {{"code", f.exitStatus},
          {"status", f.status},
          {"message", f.agentText.empty() ? f.reason : f.reason + ": " + f.agentText},
          {"attachment_point", f.ap}};
}

// Rebuilds the value recursively, so "io.name" becomes "io_name" at any depth, inside arrays too.
// Scalars come back unchanged, and dots in string values are kept.
Json plainKeys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(plainKeys(v));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::string key = it.key();
    for (char& c : key)
      if (c == '.') c = '_';
    out[key] = plainKeys(it.value());
  }
  return out;
}

void printJson(const Json& doc) { printf("%s\n", doc.dump(2, ' ', false, Json::error_handler_t::replace).c_str()); }

}  // namespace tavo
