#ifndef AGENT_PROTOCOL_H
#define AGENT_PROTOCOL_H

// The protocol between RapcmRequestProxy and the configuration agent, on one
// AF_UNIX stream connection at tavoAgentSocketPath(). Each request and each
// reply is one frame: a 4-byte length in network order, then that many bytes
// of a packed name-value list (native encoding). A frame longer than
// AGENT_MAX_FRAME, or bytes that do not unpack, is a protocol error.
//
// One connection carries one session: a session request, then at most one
// request operation; the agent keeps the session number taken until the
// connection closes.
//
// While the agent works on a request (an operation may take minutes, or
// wait for a person's confirm) it sends a keepalive frame, a list holding
// AGENT_KEY_KEEPALIVE alone, every agentKeepaliveInterval(); the caller
// skips them and gives the agent up once AGENT_KEEPALIVE_MISSED intervals
// pass without a whole frame.

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include <tavo/tavo_export.h>

#define AGENT_MAX_FRAME (64u * 1024u * 1024u)

#define AGENT_KEEPALIVE_INTERVAL_MS 5000
#define AGENT_KEEPALIVE_MISSED 3

// The keepalive interval both ends use in this process, in milliseconds.
TAVO_EXPORT int agentKeepaliveInterval();
// For tests: a shorter interval; 0 puts back AGENT_KEEPALIVE_INTERVAL_MS.
TAVO_EXPORT void agentSetKeepaliveInterval(int ms);

// A text that the caller may pass as a null pointer: nullopt is null, so a
// null text and an empty one stay apart.
typedef std::optional<std::string> AgentText;

// An attachment-point list as the caller passed it.
struct AgentApIds {
  int n = 0;                     // n_apids, unchanged (may be 0 or negative)
  bool null = true;              // ap_ids was a null pointer
  std::vector<AgentText> names;  // the first n entries when ap_ids is not null
};

inline AgentText agentText(const char* text) { return text ? AgentText(text) : std::nullopt; }

// The list from n and ap_ids as the caller gave them: reads the first n
// entries. Throws std::bad_alloc when the copy cannot be made.
TAVO_EXPORT AgentApIds agentApIds(int n, char* const* ap_ids);

// Operation codes, key "op" of a request.
enum AgentOp : int32_t {
  AGENT_OP_SESSION_REQUEST = 1,
  AGENT_OP_CHANGE_STATE = 2,
  AGENT_OP_PRIVATE_FUNC = 3,
  AGENT_OP_TEST = 4,
  AGENT_OP_LIST_EXT = 5,
  AGENT_OP_HELP = 6,
  AGENT_OP_AP_ID_CMP = 7,
  AGENT_OP_RI_INIT = 8,
  // Instead of a session: the agent answers with a result, then sends one
  // event frame per change on the platform until either side closes.
  AGENT_OP_SUBSCRIBE = 9,
  // Instead of a session: the agent answers with a result and the sessions
  // held (AGENT_KEY_SESSIONS), then closes.
  AGENT_OP_SESSIONS = 10,
};

// Keys of requests and replies; which operation carries which, in what
// order: AgentOperations.h.
#define AGENT_KEY_OP "op"
#define AGENT_KEY_DOMAIN "domain"
#define AGENT_KEY_LOCALE "locale"
#define AGENT_KEY_CMD "cmd"
#define AGENT_KEY_FUNCTION "function"
#define AGENT_KEY_OPTIONS "options"
#define AGENT_KEY_LISTOPTS "listopts"
#define AGENT_KEY_FLAGS "flags"
#define AGENT_KEY_LVAL "lval"
#define AGENT_KEY_IVAL "ival"
#define AGENT_KEY_AP_ID1 "ap_id1"
#define AGENT_KEY_AP_ID2 "ap_id2"
#define AGENT_KEY_CONFP "confp"  // uint32[2] routine, app_data words; absent for null
#define AGENT_KEY_MSGP "msgp"    // uint32[2] likewise
#define AGENT_KEY_ERRSTRING_GIVEN "errstring_given"
#define AGENT_KEY_RESULT "result"  // int32 of every reply
#define AGENT_KEY_SESSION "session"
#define AGENT_KEY_RANDOM_REQ "random_req"
#define AGENT_KEY_RANDOM_REPLY "random_reply"
#define AGENT_KEY_ERRSTRING "errstring"  // reply: error text for *errstring
#define AGENT_KEY_LIST "list"            // reply: rapcm_list_data records as bytes
#define AGENT_KEY_PACKED "packed"        // reply: ri_init's packed buffer
#define AGENT_KEY_KEEPALIVE "keepalive"  // bool true: the agent is still at work
// The subscription's own keys: agent/AgentSubscription.h; the sessions
// query's: agent/AgentHolders.h.

// Results of agentSend / agentRecv.
enum {
  AGENT_IO_OK = 0,
  AGENT_IO_CLOSED = 1,      // the peer closed before the first byte of a frame
  AGENT_IO_FAILED = -1,     // I/O error, or the peer closed inside a frame (errno
                            // ECONNRESET)
  AGENT_IO_MALFORMED = -2,  // too long, or not a packed list
  AGENT_IO_TIMEOUT = -3,    // the whole frame did not arrive in time
  AGENT_IO_FULL = -4        // its bytes do not fit the receiver's budget (AgentRecvFrame.h)
};

// One request or reply. Move-only; owns its list. Nothing throws: a failed
// allocation or addition marks the message, and pack() then fails. Getters
// return false for a key of the wrong type or an inconsistent value, and
// when the copy they hand back cannot be allocated; an absent optional key
// is not an error.
class TAVO_EXPORT AgentMessage {
 public:
  AgentMessage();
  ~AgentMessage();
  AgentMessage(AgentMessage&& other) noexcept;
  AgentMessage& operator=(AgentMessage&& other) noexcept;
  AgentMessage(const AgentMessage&) = delete;
  AgentMessage& operator=(const AgentMessage&) = delete;

  void putInt32(const char* key, int32_t v);
  void putUint32(const char* key, uint32_t v);
  void putInt64(const char* key, int64_t v);
  void putBool(const char* key, bool v);
  void putText(const char* key, const char* text);  // nothing for null
  void putText(const char* key, const AgentText& text);
  void putWords(const char* key, uint32_t first, uint32_t second);
  void putBytes(const char* key, const void* data, size_t n);
  // n and ap_ids as the caller gave them; reads the first n entries.
  void putApIds(int n, char* const* ap_ids);
  void putApIds(const AgentApIds& ids);

  bool has(const char* key) const;
  bool getInt32(const char* key, int32_t& v) const;  // false when absent too
  bool getUint32(const char* key, uint32_t& v) const;
  bool getInt64(const char* key, int64_t& v) const;
  bool getBool(const char* key, bool& v) const;  // absent is false
  bool getText(const char* key, AgentText& v) const;
  bool getWords(const char* key, bool& present, uint32_t& first, uint32_t& second) const;
  bool getBytes(const char* key, std::vector<char>& v) const;  // absent is empty
  bool getApIds(AgentApIds& ids) const;

  // Packed form, after `lead` zero bytes left for a frame header; false
  // when packing fails.
  bool pack(std::vector<char>& out, size_t lead = 0) const;
  // Replaces the list with the unpacked bytes; false when they do not unpack.
  bool unpack(const char* buf, size_t size);

 private:
  void note(int rc);
  void* list_;  // nvlist_t*
  bool failed_;
};

// msg as one frame, its length first; false when it cannot be packed or
// exceeds AGENT_MAX_FRAME.
TAVO_EXPORT bool agentPackFrame(const AgentMessage& msg, std::vector<char>& frame);
// Sends msg as one frame. AGENT_IO_OK, AGENT_IO_FAILED (errno set) or
// AGENT_IO_MALFORMED when it cannot be packed or exceeds AGENT_MAX_FRAME.
TAVO_EXPORT int agentSend(int fd, const AgentMessage& msg);
// Receives one frame into msg; see the AGENT_IO_* results. With limitMs >=
// 0 the whole frame must arrive within that time. The body's buffer grows
// as its bytes arrive (AgentRecvFrame.h).
TAVO_EXPORT int agentRecv(int fd, AgentMessage& msg, int limitMs = -1);
// The keepalive frame's message.
TAVO_EXPORT AgentMessage agentKeepaliveMessage();
// A caller's wait for the agent's answer: the next frame that is not a
// keepalive, AGENT_IO_TIMEOUT once AGENT_KEEPALIVE_MISSED intervals pass
// without a whole frame, else as agentRecv.
TAVO_EXPORT int agentRecvReply(int fd, AgentMessage& reply);

#endif
