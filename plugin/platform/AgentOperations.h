#ifndef AGENT_OPERATIONS_H
#define AGENT_OPERATIONS_H

// The operations of the agent protocol, each described once (in
// AgentOperations.cpp): the fields of its request and of its reply, with
// their keys and types, in the order they are packed. RapcmRequestProxy
// encodes requests and decodes replies with these descriptions, the agent
// decodes requests and encodes replies with the same ones, so the two ends
// cannot drift apart.
//
// A field's type on the wire follows from the member it names:
//   int32_t, uint32_t, int64_t   required
//   bool                         absent reads as false
//   AgentText                    absent for a null text
//   AgentRecordWords             a uint32[2], absent for a null record
//   AgentApIds                   keys of its own (AgentMessage::putApIds)
//   bytes, records               a byte array, absent when empty
// Nothing throws.

#include <stddef.h>
#include <stdint.h>

#include <variant>
#include <vector>

#include <tavo/rapcm_types.h>
#include <tavo/tavo_export.h>
#include "plugin/platform/AgentProtocol.h"

// A caller's confirm or message record as it travels: its routine and
// app_data words (rapcm_types.h); absent for a null record.
struct AgentRecordWords {
  bool present = false;
  uint32_t routine = 0;
  uint32_t appData = 0;
};

// Every argument a request can carry; an operation uses those its
// description names and leaves the others as they are.
struct AgentRequestArgs {
  uint32_t domain = 0;
  AgentText locale;
  int32_t cmd = 0;
  AgentText function;
  AgentApIds apIds;
  AgentText options;
  AgentText listopts;
  AgentRecordWords confp;
  AgentRecordWords msgp;
  bool errstringGiven = false;
  int32_t flags = 0;
  int64_t lval = 0;
  int32_t ival = 0;
  AgentText apId1;
  AgentText apId2;
};

// Every value a reply can carry.
struct AgentReplyArgs {
  int32_t result = 0;
  uint32_t session = 0;
  uint32_t randomReq = 0;
  uint32_t randomReply = 0;
  AgentText errstring;
  std::vector<rapcm_list_data> list;
  std::vector<char> packed;
};

template <typename Args>
struct AgentField {
  const char* key;  // an attachment-point list names its own keys; this one is for logs
  std::variant<int32_t Args::*, uint32_t Args::*, int64_t Args::*, bool Args::*, AgentText Args::*,
               AgentRecordWords Args::*, AgentApIds Args::*, std::vector<char> Args::*,
               std::vector<rapcm_list_data> Args::*>
      member;
  bool onSuccessOnly = false;  // a reply field sent only with result 0
};

template <typename Args>
struct AgentFieldList {
  template <size_t N>
  constexpr AgentFieldList(const AgentField<Args> (&fields)[N]) : first(fields), count(N) {}
  const AgentField<Args>* begin() const { return first; }
  const AgentField<Args>* end() const { return first + count; }
  const AgentField<Args>* first;
  size_t count;
};

struct AgentOperation {
  AgentOp code;
  const char* name;  // the request proxy's operation, as logs name it
  AgentFieldList<AgentRequestArgs> request;
  AgentFieldList<AgentReplyArgs> reply;
};

// The description of an operation code; null for a code the protocol does
// not have.
TAVO_EXPORT const AgentOperation* agentOperation(int32_t code);

// The request of op: its code, then the fields of its description.
TAVO_EXPORT void agentPutRequest(const AgentOperation& op, const AgentRequestArgs& args, AgentMessage& m);
// Reads the fields of op's request into args: null when all decoded, else
// the key of the first that is missing or malformed.
TAVO_EXPORT const char* agentGetRequest(const AgentOperation& op, const AgentMessage& m, AgentRequestArgs& args);

TAVO_EXPORT void agentPutReply(const AgentOperation& op, const AgentReplyArgs& args, AgentMessage& m);
TAVO_EXPORT const char* agentGetReply(const AgentOperation& op, const AgentMessage& m, AgentReplyArgs& args);

#endif
