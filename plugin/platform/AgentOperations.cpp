/*
 * Turns the arguments of an agent operation into a message and back, driven by constant tables
 * instead of code for each operation. A caller finds the description with agentOperation, then a
 * put or get function walks its field list; std::visit turns the member pointer of each field into
 * a typed access, and overload resolution picks the matching put or get. Encoding and decoding
 * share the tables and the rule for which fields are present, so a change to a table changes both
 * directions. There is no mutable shared state: the tables are constants, and results go to the
 * caller's message or arguments.
 */
#include "plugin/platform/AgentOperations.h"

#include <string.h>

#include <new>

namespace {

using Request = AgentField<AgentRequestArgs>;
using Reply = AgentField<AgentReplyArgs>;

// Each key with the member it travels in, once.
constexpr Request kDomain{AGENT_KEY_DOMAIN, &AgentRequestArgs::domain};
constexpr Request kLocale{AGENT_KEY_LOCALE, &AgentRequestArgs::locale};
constexpr Request kCmd{AGENT_KEY_CMD, &AgentRequestArgs::cmd};
constexpr Request kFunction{AGENT_KEY_FUNCTION, &AgentRequestArgs::function};
constexpr Request kApIds{"ap_ids", &AgentRequestArgs::apIds};
constexpr Request kOptions{AGENT_KEY_OPTIONS, &AgentRequestArgs::options};
constexpr Request kListopts{AGENT_KEY_LISTOPTS, &AgentRequestArgs::listopts};
constexpr Request kConfp{AGENT_KEY_CONFP, &AgentRequestArgs::confp};
constexpr Request kMsgp{AGENT_KEY_MSGP, &AgentRequestArgs::msgp};
constexpr Request kErrstringGiven{AGENT_KEY_ERRSTRING_GIVEN, &AgentRequestArgs::errstringGiven};
constexpr Request kFlags{AGENT_KEY_FLAGS, &AgentRequestArgs::flags};
constexpr Request kLval{AGENT_KEY_LVAL, &AgentRequestArgs::lval};
constexpr Request kIval{AGENT_KEY_IVAL, &AgentRequestArgs::ival};
constexpr Request kApId1{AGENT_KEY_AP_ID1, &AgentRequestArgs::apId1};
constexpr Request kApId2{AGENT_KEY_AP_ID2, &AgentRequestArgs::apId2};

constexpr Reply kResult{AGENT_KEY_RESULT, &AgentReplyArgs::result};
// The trailing true sets onSuccessOnly: with a nonzero result the field is neither packed nor
// looked for, so a refusal decodes without session numbers.
constexpr Reply kSession{AGENT_KEY_SESSION, &AgentReplyArgs::session, true};
constexpr Reply kRandomReq{AGENT_KEY_RANDOM_REQ, &AgentReplyArgs::randomReq, true};
constexpr Reply kRandomReply{AGENT_KEY_RANDOM_REPLY, &AgentReplyArgs::randomReply, true};
constexpr Reply kErrstring{AGENT_KEY_ERRSTRING, &AgentReplyArgs::errstring};
constexpr Reply kList{AGENT_KEY_LIST, &AgentReplyArgs::list};
constexpr Reply kPacked{AGENT_KEY_PACKED, &AgentReplyArgs::packed};

// The operations, their fields in packing order.
constexpr Request kSessionRequest[] = {kDomain, kLocale};
// An agent that refuses the connection sends this reply, with its reason,
// before the request comes.
constexpr Reply kSessionReply[] = {kResult, kErrstring, kSession, kRandomReq, kRandomReply};

// The order also decides which key getFields names when several fields are bad: the first one in
// the list.
constexpr Request kChangeState[] = {kCmd, kApIds, kOptions, kConfp, kMsgp, kErrstringGiven, kFlags, kLval, kIval};
constexpr Request kPrivateFunc[] = {kFunction, kApIds, kOptions, kConfp, kMsgp, kErrstringGiven, kFlags};
constexpr Request kTest[] = {kApIds, kOptions, kMsgp, kErrstringGiven, kFlags};
constexpr Request kListExt[] = {kApIds, kOptions, kListopts, kErrstringGiven, kFlags};
constexpr Request kHelp[] = {kApIds, kMsgp, kOptions, kFlags};
constexpr Request kApIdCmp[] = {kApId1, kApId2};
constexpr Request kRiInit[] = {kApIds, kFlags};

// Every request operation's handler may set an error text, whether or not
// the caller can take it.
constexpr Reply kRequestReply[] = {kResult, kErrstring};
constexpr Reply kListReply[] = {kResult, kErrstring, kList};
constexpr Reply kPackedReply[] = {kResult, kErrstring, kPacked};

// Each AgentFieldList keeps only a pointer and a count, so the arrays it is built from must
// outlive the table, as these namespace constants do. AGENT_OP_SUBSCRIBE and AGENT_OP_SESSIONS
// have no entry, so agentOperation returns null for them.
constexpr AgentOperation kOperations[] = {
    {AGENT_OP_SESSION_REQUEST, "sessionRequest", kSessionRequest, kSessionReply},
    {AGENT_OP_CHANGE_STATE, "change_state", kChangeState, kRequestReply},
    {AGENT_OP_PRIVATE_FUNC, "private_func", kPrivateFunc, kRequestReply},
    {AGENT_OP_TEST, "test", kTest, kRequestReply},
    {AGENT_OP_LIST_EXT, "list_ext", kListExt, kListReply},
    {AGENT_OP_HELP, "help", kHelp, kRequestReply},
    {AGENT_OP_AP_ID_CMP, "ap_id_cmp", kApIdCmp, kRequestReply},
    {AGENT_OP_RI_INIT, "ri_init", kRiInit, kPackedReply},
};

// ---- One value of each wire type.

void put(AgentMessage& m, const char* key, int32_t v) { m.putInt32(key, v); }
void put(AgentMessage& m, const char* key, uint32_t v) { m.putUint32(key, v); }
void put(AgentMessage& m, const char* key, int64_t v) { m.putInt64(key, v); }
void put(AgentMessage& m, const char* key, bool v) { m.putBool(key, v); }
void put(AgentMessage& m, const char* key, const AgentText& v) { m.putText(key, v); }
// A null record writes no key at all, and getWords reads the missing key as present = false.
// Sending two zero words instead would turn it into a record that is present.
void put(AgentMessage& m, const char* key, const AgentRecordWords& v) {
  if (v.present) m.putWords(key, v.routine, v.appData);
}
void put(AgentMessage& m, const char*, const AgentApIds& v) { m.putApIds(v); }
void put(AgentMessage& m, const char* key, const std::vector<char>& v) { m.putBytes(key, v.data(), v.size()); }
// Records travel as their raw memory, so both ends must agree on the layout of rapcm_list_data.
// Three records become one array of 3 * sizeof(rapcm_list_data) bytes.
void put(AgentMessage& m, const char* key, const std::vector<rapcm_list_data>& v) {
  m.putBytes(key, v.data(), v.size() * sizeof(rapcm_list_data));
}

bool get(const AgentMessage& m, const char* key, int32_t& v) { return m.getInt32(key, v); }
bool get(const AgentMessage& m, const char* key, uint32_t& v) { return m.getUint32(key, v); }
bool get(const AgentMessage& m, const char* key, int64_t& v) { return m.getInt64(key, v); }
bool get(const AgentMessage& m, const char* key, bool& v) { return m.getBool(key, v); }
bool get(const AgentMessage& m, const char* key, AgentText& v) { return m.getText(key, v); }
bool get(const AgentMessage& m, const char* key, AgentRecordWords& v) {
  return m.getWords(key, v.present, v.routine, v.appData);
}
bool get(const AgentMessage& m, const char*, AgentApIds& v) { return m.getApIds(v); }
bool get(const AgentMessage& m, const char* key, std::vector<char>& v) { return m.getBytes(key, v); }
// Only whole records: a partial one would hand the caller texts without
// their end.
bool get(const AgentMessage& m, const char* key, std::vector<rapcm_list_data>& v) {
  std::vector<char> bytes;
  // An absent key gives zero bytes, which passes the remainder test and yields an empty list. One
  // byte more or less than whole records is refused before v is touched.
  if (!m.getBytes(key, bytes) || bytes.size() % sizeof(rapcm_list_data) != 0) return false;
  try {
    v.resize(bytes.size() / sizeof(rapcm_list_data));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) memcpy(v.data(), bytes.data(), bytes.size());
  return true;
}

// ---- A description's fields, in order.

template <typename Args, typename Sent>
void putFields(const AgentFieldList<Args>& fields, const Args& args, Sent sent, AgentMessage& m) {
  for (const AgentField<Args>& f : fields)
    if (sent(f, args)) std::visit([&](auto member) { put(m, f.key, args.*member); }, f.member);
}

// Stops at the first field that fails and returns its key, a string constant the caller need not
// free. Fields before it have already been stored in args, so after a failure args is partly
// filled.
template <typename Args, typename Sent>
const char* getFields(const AgentFieldList<Args>& fields, const AgentMessage& m, Args& args, Sent sent) {
  for (const AgentField<Args>& f : fields) {
    // Asked with args as decoded so far. In a session reply with result 5, the result and error
    // text are read, the next three fields are skipped, and null is returned as for a full reply.
    if (!sent(f, args)) continue;
    if (!std::visit([&](auto member) { return get(m, f.key, args.*member); }, f.member)) return f.key;
  }
  return nullptr;
}

// Request fields have no condition of their own; absent optional values are handled by the put and
// get of their type.
bool always(const Request&, const AgentRequestArgs&) { return true; }

// The result comes first, so it is known before the fields that depend on it.
bool inThisReply(const Reply& f, const AgentReplyArgs& args) { return !f.onSuccessOnly || args.result == 0; }

}  // namespace

// Takes a plain int32_t, so a code read from a message can be looked up before it is known to be a
// valid AgentOp. The pointer refers to a constant table entry and stays valid.
const AgentOperation* agentOperation(int32_t code) {
  for (const AgentOperation& op : kOperations)
    if (op.code == code) return &op;
  return nullptr;
}

void agentPutRequest(const AgentOperation& op, const AgentRequestArgs& args, AgentMessage& m) {
  // The code is not part of the field list. A receiver has to read this key itself to choose the
  // description before it can call agentGetRequest, which does not check the code again.
  m.putInt32(AGENT_KEY_OP, op.code);
  putFields(op.request, args, always, m);
}

const char* agentGetRequest(const AgentOperation& op, const AgentMessage& m, AgentRequestArgs& args) {
  return getFields(op.request, m, args, always);
}

// Set args.result before calling, since it decides which fields go in. A failed addition is not
// reported here; it marks the message, and packing it fails later.
void agentPutReply(const AgentOperation& op, const AgentReplyArgs& args, AgentMessage& m) {
  putFields(op.reply, args, inThisReply, m);
}

// Skipped fields keep whatever args held, so pass fresh args: a reused one could show the session
// number of an earlier reply beside a failed result.
const char* agentGetReply(const AgentOperation& op, const AgentMessage& m, AgentReplyArgs& args) {
  return getFields(op.reply, m, args, inThisReply);
}
