#ifndef CLI_JSON_OUT_H
#define CLI_JSON_OUT_H

// rapcm's JSON output: one schema across commands. Every document starts
// with schema_version and command; a command on one domain adds domain
// (the number) and domain_letter; a failure adds error.

#include <string>

#include "cli/failure.h"
#include "cli/json.h"
#include "cli/options.h"

namespace tavo {

using Json = nlohmann::ordered_json;

// Raised only when a key is removed or changes its meaning.
constexpr int kJsonSchemaVersion = 1;

Json jsonHead(const Options& o);

// The head and every other key of o's command's document, each empty (an
// empty list, zero counts, null): what a failure fills in, so that a
// script finds every key whatever happened.
Json jsonSkeleton(const Options& o);

// {"code": exit status, "status": the entry point's result, "message",
//  "attachment_point" (empty when not known)}
Json errorJson(const Failure& f);

// A failure found before any request (usage, runtime root, no agent): the
// command's skeleton (when the command is known) with "error".
void printEarlyErrorJson(const Options& o, int exitStatus, const std::string& message);

// Keys with dots (the agent's "io.name") written with underscores, in
// every object of value.
Json plainKeys(const Json& value);

// Pretty-printed on stdout; texts that are not UTF-8 are replaced, not
// refused.
void printJson(const Json& doc);

}  // namespace tavo

#endif
