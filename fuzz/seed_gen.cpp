// Writes the seed corpora of the fuzz targets: real messages, frames and
// packed trees as the system's own encoders produce them.
//   fuzz_seed_gen <corpus root>    (writes <root>/<target>/<name>)

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libnvpair.h>

#include <algorithm>
#include <string>
#include <vector>

#include <tavo/RapcmCallbackMsgs.h>
#include <tavo/rapcm.h>
#include <tavo/rapcm_types.h>
#include <tavo/rsrc_info.h>
#include "fuzz/fuzz_support.h"
#include "plugin/platform/AgentProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Set by main before the first seed is written.
std::string gRoot;

// Writes one seed file, or ends the program with status 1. The result of mkdir is ignored because
// the directory may already exist; if it could not be made, fopen fails and reports it.
void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  std::string dir = gRoot + "/" + target;
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  // fclose is part of the test because buffered bytes may reach the file, and fail, only then.
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
    fprintf(stderr, "seed_gen: %s: %s\n", path.c_str(), strerror(errno));
    exit(1);
  }
}

// Debian's libnvpair reads past its own blocks when a packed string lacks
// its NUL: overwrite the NUL after text and the padding up to the next
// 8-byte boundary, where the pair ends.
Bytes unterminated(Bytes bytes, const std::string& text) {
  // With the NUL in the needle, only the end of a stored string matches: "SB0" does not stop at
  // "SB0.0.0".
  const std::string needle = text + '\0';
  auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  if (at == bytes.end()) {
    fprintf(stderr, "seed_gen: no \"%s\" to unterminate\n", text.c_str());
    exit(1);
  }
  size_t i = size_t(at - bytes.begin()) + text.size();
  // The body runs before the test so that the NUL itself is overwritten even at a multiple of 8.
  // With the NUL at index 13, bytes 13 to 15 are replaced; at index 16, bytes 16 to 23.
  do {
    bytes[i++] = 'x';
  } while (i % 8 != 0);
  return bytes;
}

// Appends to the copy in a, so that seeds read as sums whose operands are in wire order.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What one side writes on the wire, captured through a socket pair.
template <typename Send>
Bytes capture(Send send) {
  // Nothing reads until send has returned, so what it writes must fit the socket's buffer; a
  // larger output would block here for good.
  fuzz::Pair pair;
  send(pair.fd[0]);
  // Both ends belong to this process, so without this the read loop would never see the end of the
  // stream.
  shutdown(pair.fd[0], SHUT_WR);
  Bytes out;
  uint8_t buf[65536];
  ssize_t n;
  while ((n = read(pair.fd[1], buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

// Encodes one callback message with rapcm_snd_msg. A null p stands for all-zero parameters, as an
// acknowledgement uses.
Bytes message(uint8_t opcode, uint8_t type, int32_t status, uint32_t req, uint32_t reply, apcm_params_t* p) {
  return capture([&](int fd) {
    rapcm_msg_hdr_t hdr = {opcode, type, {0, 0}, status, req, reply};
    apcm_params_t none;
    memset(&none, 0, sizeof none);
    rapcm_snd_msg(fd, &hdr, p ? p : &none, 0);
  });
}

// The routine is given as a 32-bit word, not a real function: the seed is only encoded here, and
// the callback_server harness swaps its token words for its own routines.
Bytes confirmRequest(uint32_t routine, uint32_t req, const char* text) {
  rapcm_confirm rec = {rapcm_word_routine(routine), rapcm_word_ptr(0x1234)};
  apcm_params_t p;
  memset(&p, 0, sizeof p);
  p.confirm_params = {&rec, const_cast<char*>(text), 0};
  return message(RAPCM_CONF_CONFIRM_CALLBACK, RAPCM_REQUEST, 0, req, 0, &p);
}

// A reply carries the answer in response and no text. The reply token is a parameter so that seeds
// can hold a wrong one.
Bytes confirmReply(uint32_t reply, int32_t status, int response) {
  rapcm_confirm rec = {rapcm_word_routine(0x4000), rapcm_word_ptr(0x1234)};
  apcm_params_t p;
  memset(&p, 0, sizeof p);
  p.confirm_params = {&rec, nullptr, response};
  return message(RAPCM_CONF_CONFIRM_CALLBACK, RAPCM_REPLY, status, fuzz::kReq, reply, &p);
}

Bytes messageRequest(uint32_t routine, uint32_t req, const char* text) {
  rapcm_msg rec = {rapcm_word_routine(routine), rapcm_word_ptr(0x1234)};
  apcm_params_t p;
  memset(&p, 0, sizeof p);
  p.msg_params = {&rec, const_cast<char*>(text)};
  return message(RAPCM_CONF_MESSAGE_CALLBACK, RAPCM_REQUEST, 0, req, 0, &p);
}

// An acknowledgement travels as a RAPCM_REQUEST with its own opcode, not as a RAPCM_REPLY.
Bytes ack(uint32_t req, uint32_t reply, int32_t status = 0) {
  return message(RAPCM_CONF_CALLBACK_ACK, RAPCM_REQUEST, status, req, reply, nullptr);
}

void wireSeeds() {
  // Ends 100 bytes short of three full data blocks, so the text needs a third packet.
  const std::string longText(3 * RAPCM_MSG_DATA_SIZE - 100, 'x');
  const uint32_t routine = 0x401000;
  write("wire_rcv", "ack", ack(fuzz::kReq, fuzz::kReply));
  write("wire_rcv", "confirm_request", confirmRequest(routine, fuzz::kReq, "Unconfigure SB3?"));
  write("wire_rcv", "confirm_request_3_packets", confirmRequest(routine, fuzz::kReq, longText.c_str()));
  write("wire_rcv", "confirm_reply", confirmReply(fuzz::kReply, 0, 1));
  write("wire_rcv", "message_request_null_text", messageRequest(routine, fuzz::kReq, nullptr));
  write("wire_rcv", "confirm_round_trip",
        confirmRequest(routine, fuzz::kReq, "go?") + confirmReply(fuzz::kReply, 0, 0) + ack(fuzz::kReq, fuzz::kReply));
  write("wire_rcv", "message_round_trip",
        messageRequest(routine, fuzz::kReq, "50% done") + ack(fuzz::kReq, fuzz::kReply));
}

void serverSeeds() {
  // Runs 500 bytes past one data block, which forces a second packet.
  const std::string twoPackets(RAPCM_MSG_DATA_SIZE + 500, 'y');
  write("callback_server", "confirm_then_ack",
        confirmRequest(fuzz::kConfirmToken, fuzz::kReq, "Unconfigure SB3?") + ack(fuzz::kReq, 0));
  write("callback_server", "two_messages",
        messageRequest(fuzz::kMessageToken, fuzz::kReq, "step 1") +
            messageRequest(fuzz::kMessageToken, fuzz::kReq, "step 2"));
  // Flipping the lowest bit turns the token 0x5eed0001 into 0x5eed0000, which the server was not
  // given.
  write("callback_server", "wrong_token", messageRequest(fuzz::kMessageToken, fuzz::kReq ^ 1, "x"));
  // 0x1000 is neither of the token words, so the harness leaves it alone and it names no routine
  // registered there.
  write("callback_server", "unregistered_routine", confirmRequest(0x1000, fuzz::kReq, "who?") + ack(fuzz::kReq, 0));
  // The message at the end shows whether the server still serves requests after a reply and an
  // acknowledgement it did not wait for.
  write("callback_server", "stray_reply_and_ack",
        confirmReply(0, 0, 1) + ack(fuzz::kReq, 0) + messageRequest(fuzz::kMessageToken, fuzz::kReq, "after"));
  write("callback_server", "long_confirm",
        confirmRequest(fuzz::kConfirmToken, fuzz::kReq, twoPackets.c_str()) + ack(fuzz::kReq, 0) +
            messageRequest(fuzz::kMessageToken, fuzz::kReq, nullptr));
}

void proxySeeds() {
  // Bit i of the plan makes call i a confirm. 0x15 is binary 10101, so calls 0, 2 and 4 are
  // confirms and 1, 3 and 5 are messages; the mixed seed answers the first five, and the sixth
  // finds the end of the stream.
  const Bytes confirmPlan = {0x01}, messagePlan = {0x00}, mixedPlan = {0x15};
  write("callback_proxy", "confirm", confirmPlan + confirmReply(fuzz::kReply, 0, 1));
  write("callback_proxy", "confirm_rejected", confirmPlan + confirmReply(fuzz::kReply, 1, 1));
  // kReply + 1 is a token the proxy was not given.
  write("callback_proxy", "confirm_wrong_token", confirmPlan + confirmReply(fuzz::kReply + 1, 0, 1));
  write("callback_proxy", "message", messagePlan + ack(fuzz::kReq, fuzz::kReply));
  write("callback_proxy", "message_rejected", messagePlan + ack(fuzz::kReq, fuzz::kReply, 1));
  write("callback_proxy", "mixed",
        mixedPlan + confirmReply(fuzz::kReply, 0, 0) + ack(fuzz::kReq, fuzz::kReply) +
            confirmReply(fuzz::kReply, 0, 1) + ack(fuzz::kReq, fuzz::kReply) + confirmReply(fuzz::kReply, 0, 7));
}

// ---- resource-information trees

nvlist_t* props(const std::string& name, bool rich) {
  // The name is always present; rich adds a 64-bit and a 32-bit number, a string array with an
  // empty element and a boolean, so that the packed form holds several value types.
  nvlist_t* nvl = nullptr;
  nvlist_alloc(&nvl, NV_UNIQUE_NAME, 0);
  nvlist_add_string(nvl, "name", name.c_str());
  if (rich) {
    nvlist_add_uint64(nvl, "size", 0x40000000ULL);
    nvlist_add_int32(nvl, "state", 2);
    const char* words[] = {"online", "", "busy"};
    nvlist_add_string_array(nvl, "words", const_cast<char**>(words), 3);
    nvlist_add_boolean_value(nvl, "spare", B_FALSE);
  }
  return nvl;
}

// The memory comes zeroed from calloc, so lists and links that are not set stay null.
template <typename Rec>
Rec* newRec() {
  return static_cast<Rec*>(calloc(1, sizeof(Rec)));
}

ri_client_t* client(const std::string& name, bool verbose) {
  ri_client_t* c = newRec<ri_client_t>();
  c->usage_props = props(name, false);
  if (verbose) c->verbose_props = props(name + ".v", true);
  return c;
}

// Clients are pushed on the head from the last to the first, so the list reads c0, c1 and so on.
// Even ones get verbose properties: of two clients, c0 has them and c1 does not.
ri_dev_t* dev(const std::string& name, int clients) {
  ri_dev_t* d = newRec<ri_dev_t>();
  d->conf_props = props(name, true);
  for (int i = clients - 1; i >= 0; --i) {
    ri_client_t* c = client(name + ".c" + std::to_string(i), i % 2 == 0);
    c->next = d->clients;
    d->clients = c;
  }
  return d;
}

// Builds a handle whose size is set by the three counts: tree(3, 2, 1) has 3 attachment points
// with 3 lists of 2 devices, so 18 devices with one client each. tree(0, 0, 0) is a bare handle.
// The caller owns the result.
ri_hdl_t* tree(int aps, int devsPerList, int clientsPerDev) {
  ri_hdl_t* h = newRec<ri_hdl_t>();
  h->flags = 3;
  // Points at the link to fill next, so attachment points are appended in order without a special
  // case for the first.
  ri_ap_t** tail = &h->aps;
  for (int a = 0; a < aps; ++a) {
    ri_ap_t* ap = newRec<ri_ap_t>();
    std::string n = "SB" + std::to_string(a);
    ap->conf_props = props(n, true);
    ri_dev_t** lists[] = {&ap->cpus, &ap->mems, &ap->ios};
    for (int l = 0; l < 3; ++l)
      for (int i = devsPerList - 1; i >= 0; --i) {
        // The name gives attachment point, list and position: "SB0.1.0" is the first memory device
        // of SB0.
        ri_dev_t* d = dev(n + "." + std::to_string(l) + "." + std::to_string(i), clientsPerDev);
        d->next = *lists[l];
        *lists[l] = d;
      }
    *tail = ap;
    tail = &ap->next;
  }
  if (aps > 0) {
    h->cpu_cap_clients = client("ccap", true);
    h->mem_cap_clients = client("mcap", false);
  }
  return h;
}

// Takes ownership of h and frees it after packing, so a tree can be passed straight from tree(). A
// failure ends the program, and no partial seed is written.
Bytes packed(ri_hdl_t* h) {
  char* buf = nullptr;
  size_t size = 0;
  if (ri_pack(h, &buf, &size) != 0) {
    fprintf(stderr, "seed_gen: ri_pack failed\n");
    exit(1);
  }
  Bytes out(buf, buf + size);
  free(buf);
  ri_fini(h);
  return out;
}

void riSeeds() {
  write("ri_unpack", "empty", packed(tree(0, 0, 0)));
  write("ri_unpack", "one_ap", packed(tree(1, 1, 2)));
  write("ri_unpack", "three_aps", packed(tree(3, 2, 1)));
  // Regression inputs for the unterminated-string over-read, at the top
  // level and three lists down (an attachment point's properties).
  nvlist_t* top = props("abcde", false);
  nvlist_add_int32(top, "ri.h_flags", 1);
  char* buf = nullptr;
  size_t size = 0;
  // With buf null, nvlist_pack allocates the buffer itself, which is why it is freed below.
  nvlist_pack(top, &buf, &size, NV_ENCODE_NATIVE, 0);
  write("ri_unpack", "unterminated_string_top", unterminated(Bytes(buf, buf + size), "abcde"));
  free(buf);
  nvlist_free(top);
  // Device names such as "SB0.0.0" go on after "SB0", so the string that loses its NUL is the
  // attachment point's own name.
  write("ri_unpack", "unterminated_string_in_ap_props", unterminated(packed(tree(1, 1, 1)), "SB0"));
}

// ---- agent protocol frames

Bytes frame(const AgentMessage& m) {
  return capture([&](int fd) { agentSend(fd, m); });
}

// The session number and the two tokens go in only with result 0; a refusal carries the result
// alone.
AgentMessage sessionReply(int32_t result) {
  AgentMessage m;
  m.putInt32(AGENT_KEY_RESULT, result);
  if (result == 0) {
    m.putUint32(AGENT_KEY_SESSION, 3);
    m.putUint32(AGENT_KEY_RANDOM_REQ, fuzz::kReq);
    m.putUint32(AGENT_KEY_RANDOM_REPLY, fuzz::kReply);
  }
  return m;
}

AgentMessage result(int32_t r, const char* errstring = nullptr) {
  AgentMessage m;
  m.putInt32(AGENT_KEY_RESULT, r);
  m.putText(AGENT_KEY_ERRSTRING, errstring);
  return m;
}

void agentSeeds() {
  // The agent_protocol harness tests the lowest bit of the first byte: 0 has the rest read as
  // frames from a socket, 1 has it unpacked as one bare message.
  const Bytes framed = {0}, bare = {1};
  AgentMessage session;
  session.putInt32(AGENT_KEY_OP, AGENT_OP_SESSION_REQUEST);
  session.putUint32(AGENT_KEY_DOMAIN, 3);
  session.putText(AGENT_KEY_LOCALE, "C");
  AgentMessage change;
  change.putInt32(AGENT_KEY_OP, AGENT_OP_CHANGE_STATE);
  change.putInt32(AGENT_KEY_CMD, RAPCM_CMD_CONFIGURE);
  char sb3[] = "SB3", io1[] = "IO1";
  // The null in the middle is a real entry, so the count of 3 is passed along; stopping at the
  // first null would lose IO1.
  char* ids[] = {sb3, nullptr, io1};
  change.putApIds(3, ids);
  change.putText(AGENT_KEY_OPTIONS, "force");
  change.putWords(AGENT_KEY_CONFP, 0x401000, 0x1234);
  change.putWords(AGENT_KEY_MSGP, 0x402000, 0x1234);
  change.putBool(AGENT_KEY_ERRSTRING_GIVEN, true);
  change.putInt32(AGENT_KEY_FLAGS, 0);
  change.putInt64(AGENT_KEY_LVAL, -1);
  change.putInt32(AGENT_KEY_IVAL, 7);
  std::vector<char> bytes;
  // Packed without a frame, for the bare seed below.
  change.pack(bytes);
  write("agent_protocol", "session_request", framed + frame(session));
  write("agent_protocol", "session_then_change_state", framed + frame(session) + frame(change));
  write("agent_protocol", "change_state_bare", bare + Bytes(bytes.begin(), bytes.end()));
  write("agent_protocol", "replies", framed + frame(sessionReply(0)) + frame(result(6, "board is busy")));
  write("agent_protocol", "unterminated_text", unterminated(framed + frame(session) + frame(change), "force"));

  rapcm_list_data rows[2];
  // The rows are sent as raw memory. Zeroing them first keeps stack bytes out of the seed, makes
  // it the same on every run and terminates the fields left unset.
  memset(rows, 0, sizeof rows);
  strcpy(rows[0].ap_log_id, "SB0");
  strcpy(rows[0].ap_class, "cpu/mem");
  rows[0].ap_r_state = RAPCM_STAT_CONNECTED;
  strcpy(rows[1].ap_log_id, "IO0");
  strcpy(rows[1].ap_type, "IO");
  AgentMessage list = result(0);
  list.putBytes(AGENT_KEY_LIST, rows, sizeof rows);
  AgentMessage ri = result(0);
  // The local variable hides the function of the same name, hence ::tree.
  Bytes tree = packed(::tree(1, 1, 1));
  ri.putBytes(AGENT_KEY_PACKED, tree.data(), tree.size());

  // request_proxy: first byte is the operation (see the harness).
  write("request_proxy", "change_state", Bytes{0} + frame(sessionReply(0)) + frame(result(6, "board is busy")));
  write("request_proxy", "unterminated_errstring",
        unterminated(Bytes{0} + frame(sessionReply(0)) + frame(result(6, "board is busy")), "board is busy"));
  // The harness runs its operation only after a session result of 0, so this seed ends at the
  // session request.
  write("request_proxy", "session_refused", Bytes{0} + frame(sessionReply(TAVO_AGENT_SESSIONS_EXHAUSTED)));
  // The first byte is the harness's case number: 3 is list_ext, and below 5 is ap_id_cmp and 6 is
  // ri_init. Each seed holds the session reply first, since the proxy reads that before the
  // operation's own.
  write("request_proxy", "list_ext", Bytes{3} + frame(sessionReply(0)) + frame(list));
  write("request_proxy", "ap_id_cmp", Bytes{5} + frame(sessionReply(0)) + frame(result(-1)));
  write("request_proxy", "ri_init", Bytes{6} + frame(sessionReply(0)) + frame(ri));
}

}  // namespace

// Exits with 2 for wrong usage and 1 when a seed cannot be made or written.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_seed_gen <corpus root>\n");
    return 2;
  }
  gRoot = argv[1];
  // Makes one level only, so the parent of the corpus root must exist; an existing root is kept
  // and its seeds of the same names are overwritten.
  mkdir(gRoot.c_str(), 0755);
  wireSeeds();
  serverSeeds();
  proxySeeds();
  riSeeds();
  agentSeeds();
  return 0;
}
