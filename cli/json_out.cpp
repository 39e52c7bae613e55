#include "cli/json_out.h"

#include <stdio.h>

#include <tavo/TavoPaths.h>

namespace tavo {

Json jsonHead(const Options& o) {
  Json doc = Json::object();
  doc["schema_version"] = kJsonSchemaVersion;
  doc["command"] = o.verbName;
  if (o.domain >= 0) {
    doc["domain"] = o.domain;
    doc["domain_letter"] = std::string(1, tavoDomainLetter(unsigned(o.domain)));
  }
  return doc;
}

void printEarlyErrorJson(const Options& o, int exitStatus, const std::string& message) {
  Json doc = Json::object();
  doc["schema_version"] = kJsonSchemaVersion;
  if (o.verb != nullptr) doc["command"] = o.verbName;
  doc["error"] = {{"code", exitStatus}, {"status", 0}, {"message", message}, {"attachment_point", ""}};
  printJson(doc);
}

Json errorJson(const Failure& f) {
  return {{"code", f.exitStatus},
          {"status", f.status},
          {"message", f.agentText.empty() ? f.reason : f.reason + ": " + f.agentText},
          {"attachment_point", f.ap}};
}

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
