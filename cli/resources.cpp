/*
 * Copies the ri_* resource tree into JSON and prints that JSON as an indented text tree.
 * resourcesJson walks the handle and gathers attachment points, devices and clients into one Json
 * value; the other steps work on that value and never touch the handle. resourcesDocument reshapes
 * it for --json, while printResourcesTree writes it as text. Both need the keys resourcesJson
 * sets, because nlohmann's const operator[] does not check for a missing one.
 */
#include "cli/resources.h"

#include <string>

#include "cli/json_out.h"
#include "cli/nv_json.h"
#include "cli/options.h"
#include "cli/shown_text.h"

namespace tavo {

namespace {

Json clientJson(ri_client_t* c) {
  return {{"usage", nvlistJson(ri_client_usage_props(c))}, {"verbose", nvlistJson(ri_client_verbose_props(c))}};
}

// Null asks next for the first client, the previous client asks for the one after it, and a null
// result ends the list. Container is a template parameter because both a device and the handle
// itself can own clients.
template <typename Container, typename Next>
Json clientsJson(Container* container, Next next) {
  Json out = Json::array();
  for (ri_client_t* c = next(container, nullptr); c != nullptr; c = next(container, c)) out.push_back(clientJson(c));
  return out;
}

Json devicesJson(ri_ap_t* ap, ri_dev_t* (*next)(ri_ap_t*, ri_dev_t*)) {
  Json out = Json::array();
  // The braced pairs pushed here become one JSON object, since nlohmann reads a list of string-led
  // pairs that way.
  for (ri_dev_t* d = next(ap, nullptr); d != nullptr; d = next(ap, d))
    out.push_back({{"props", nvlistJson(ri_dev_conf_props(d))}, {"clients", clientsJson(d, ri_client_next)}});
  return out;
}

std::string indent(int level) { return std::string(size_t(level) * 2, ' '); }

std::string scalarText(const Json& v) {
  if (v.is_string()) return shownText(v.get<std::string>());
  // The replace handler matters for strings inside a nested value: bytes that are not UTF-8 become
  // U+FFFD, where dump would otherwise throw.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The value's type picks the layout: an object nests one level deeper, a list of objects repeats
// its key for each item, and the rest fits on one line. {"x": [{"a": 1}, {"a": 2}]} gives four
// lines: x:, a: 1, x:, a: 2. Props that are not an object print nothing.
void printProps(FILE* out, const Json& props, int level) {
  if (!props.is_object()) return;
  for (auto it = props.begin(); it != props.end(); ++it) {
    const Json& v = it.value();
    if (v.is_object()) {
      fprintf(out, "%s%s:\n", indent(level).c_str(), shownText(it.key()).c_str());
      printProps(out, v, level + 1);
    } else if (v.is_array() && !v.empty() && v.front().is_object()) {
      for (const Json& item : v) {
        fprintf(out, "%s%s:\n", indent(level).c_str(), shownText(it.key()).c_str());
        printProps(out, item, level + 1);
      }
    } else if (v.is_array()) {
      std::string joined;
      // [0, 1] prints as 0, 1; an empty list leaves nothing after the colon.
      for (const Json& item : v) joined += (joined.empty() ? "" : ", ") + scalarText(item);
      fprintf(out, "%s%s: %s\n", indent(level).c_str(), shownText(it.key()).c_str(), joined.c_str());
    } else {
      fprintf(out, "%s%s: %s\n", indent(level).c_str(), shownText(it.key()).c_str(), scalarText(v).c_str());
    }
  }
}

void printClients(FILE* out, const Json& clients, int level) {
  for (const Json& c : clients) {
    fprintf(out, "%sclient\n", indent(level).c_str());
    fprintf(out, "%susage:\n", indent(level + 1).c_str());
    printProps(out, c["usage"], level + 2);
    if (c["verbose"].is_object() && !c["verbose"].empty()) {
      fprintf(out, "%sverbose:\n", indent(level + 1).c_str());
      printProps(out, c["verbose"], level + 2);
    }
  }
}

void printDevices(FILE* out, const Json& devices, const char* label, int level) {
  for (const Json& d : devices) {
    fprintf(out, "%s%s\n", indent(level).c_str(), label);
    printProps(out, d["props"], level + 1);
    printClients(out, d["clients"], level + 1);
  }
}

void printCapacity(FILE* out, const Json& clients, const char* label) {
  // With no clients the label reads ": none", and the printClients call below then has nothing to
  // loop over.
  fprintf(out, "%s%s\n", label, clients.empty() ? ": none" : "");
  printClients(out, clients, 1);
}

}  // namespace

Json resourcesJson(ri_hdl_t* hdl) {
  Json aps = Json::array();
  for (ri_ap_t* ap = ri_ap_next(hdl, nullptr); ap != nullptr; ap = ri_ap_next(hdl, ap))
    aps.push_back({{"props", nvlistJson(ri_ap_conf_props(ap))},
                   {"cpus", devicesJson(ap, ri_cpu_next)},
                   {"mems", devicesJson(ap, ri_mem_next)},
                   {"ios", devicesJson(ap, ri_io_next)}});
  return {{"flags", hdl->flags},
          {"attachment_points", aps},
          {"cpu_capacity_clients", clientsJson(hdl, ri_cpu_cap_client_next)},
          {"mem_capacity_clients", clientsJson(hdl, ri_mem_cap_client_next)}};
}

namespace {

// The agent's names for a board's properties, as list names them.
std::string listName(const std::string& key) {
  static const char* const kRenamed[][2] = {
      {"ap_type", "type"}, {"ap_class", "class"}, {"r_state", "receptacle"}, {"o_state", "occupant"}};
  for (const auto& r : kRenamed)
    if (key == r[0]) return r[1];
  return key;
}

Json listNamed(const Json& props) {
  Json out = Json::object();
  if (!props.is_object()) return props;
  // Json keeps insertion order, so the renamed properties print in the order they arrived.
  for (auto it = props.begin(); it != props.end(); ++it) out[listName(it.key())] = it.value();
  return out;
}

// The attachment point's own properties under the keys list uses.
Json apProps(const Json& props) {
  Json out = Json::object();
  for (auto it = props.begin(); it != props.end(); ++it) {
    std::string key = it.key();
    const Json& v = it.value();
    // Only a one-character string is split into number and letter. If parseDomain rejects it,
    // domain keeps the string itself; any other domain value is copied unchanged and gets no
    // domain_letter.
    if (key == "domain" && v.is_string() && v.get<std::string>().size() == 1) {
      int d = parseDomain(v.get<std::string>());
      out["domain"] = d >= 0 ? Json(d) : v;
      out["domain_letter"] = v;
      continue;
    }
    out[listName(key)] = v;
  }
  return out;
}

}  // namespace

Json resourcesDocument(Json head, const Json& tree) {
  head["flags"] = tree["flags"];
  Json aps = Json::array();
  for (const Json& ap : tree["attachment_points"]) {
    // plainKeys has to run first: listName matches keys spelled with underscores, such as ap_type.
    Json plain = plainKeys(ap);
    plain["props"] = apProps(plain["props"]);
    aps.push_back(plain);
  }
  head["attachment_points"] = aps;
  head["cpu_capacity_clients"] = plainKeys(tree["cpu_capacity_clients"]);
  head["mem_capacity_clients"] = plainKeys(tree["mem_capacity_clients"]);
  return head;
}

void printResourcesTree(FILE* out, const Json& doc) {
  const Json& aps = doc["attachment_points"];
  if (aps.empty()) fprintf(out, "attachment points: none\n");
  for (const Json& ap : aps) {
    const Json& props = ap["props"];
    // An ap_id that is absent or not a string gives a heading without a name. When present, it
    // appears again among the properties below.
    auto id = props.is_object() ? props.find("ap_id") : props.end();
    if (id != props.end() && id->is_string())
      fprintf(out, "attachment point %s\n", shownText(id->get<std::string>()).c_str());
    else
      fprintf(out, "attachment point\n");
    printProps(out, listNamed(ap["props"]), 1);
    printDevices(out, ap["cpus"], "cpu", 1);
    printDevices(out, ap["mems"], "memory", 1);
    printDevices(out, ap["ios"], "io", 1);
  }
  printCapacity(out, doc["cpu_capacity_clients"], "cpu capacity clients");
  printCapacity(out, doc["mem_capacity_clients"], "memory capacity clients");
}

}  // namespace tavo
