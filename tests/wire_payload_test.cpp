// Callback payload encoding, checked on the wire and through decoding.

#include <tavo/rapcm_types.h>
#include "tests/wire_fixture.h"

namespace {

// Only its address matters here: it is what the routine word on the wire is made from.
int routineA(void*, const char*) { return 0; }

// Reads 32 bits in host byte order; memcpy because the position in the packet need not be aligned.
uint32_t word(const char* at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}

// Sends on one end, returns the single packet seen on the other and writes it
// back, so the same end then receives it: the wire bytes and their decoding.
rapcm_packet_t bounce(SocketPair& sp, rapcm_msg_hdr_t hdr, apcm_params_t* in, apcm_params_t* out) {
  rapcm_packet_t p = {};
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The message must fit one packet, as only one is read and written back. What the
  // receive allocates in out is the caller's to clean up.
  EXPECT_EQ(rapcm_snd_msg(sp.fd[0], &hdr, in, 0), 0);
  EXPECT_TRUE(readPacket(sp.fd[1], &p));
  writeBytes(sp.fd[1], &p, sizeof p);
  rapcm_msg_hdr_t got;
  EXPECT_EQ(receive(sp.fd[0], &got, out), 0);
  return p;
}

TEST(WirePayload, RequestTextsAndRecords) {
  static int appData;
  rapcm_confirm confirmRec = {routineA, &appData};
  rapcm_msg msgRec = {routineA, &appData};
  // textLen is the text with its NUL, padded to the next multiple of 8 strictly above that size.
  // "hi" takes 3 bytes and becomes 8; "1234567" takes exactly 8 and still becomes 16; "12345678"
  // takes 9 and becomes 16. A null text has length 0, which keeps it distinct from the empty one
  // with 8.
  struct Case {
    const char* text;
    bool withRecord;
    int32_t textLen;
  } cases[] = {
      {nullptr, true, 0}, {"", true, 8}, {"1234567", true, 16}, {"12345678", true, 16}, {"hi", false, 8},
  };
  for (uint8_t opcode : {RAPCM_CONF_CONFIRM_CALLBACK, RAPCM_CONF_MESSAGE_CALLBACK}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(opcode == 1 ? "confirm " : "message ") + (c.text ? c.text : "(null)"));
      SocketPair sp;
      apcm_params_t in = {};
      char* text = const_cast<char*>(c.text);
      if (opcode == RAPCM_CONF_CONFIRM_CALLBACK)
        in.confirm_params = {c.withRecord ? &confirmRec : nullptr, text, 0};
      else
        in.msg_params = {c.withRecord ? &msgRec : nullptr, text};
      apcm_params_t out;
      const rapcm_packet_t p = bounce(sp, makeHdr(opcode, RAPCM_REQUEST), &in, &out);

      // The fixed part is three 32-bit words: routine, application data and text length. For "hi"
      // the total is 12 + 8 = 20.
      EXPECT_EQ(p.lib_hdr.data_size, 12 + c.textLen);
      EXPECT_EQ(word(p.data), c.withRecord ? rapcm_routine_word(routineA) : 0u);
      EXPECT_EQ(word(p.data + 4), c.withRecord ? rapcm_ptr_word(&appData) : 0u);
      EXPECT_EQ(static_cast<int32_t>(word(p.data + 8)), c.textLen);
      if (c.text) {
        // n includes the NUL, so for "hi" it is 3 and the remaining 5 bytes must be zero.
        const size_t n = strlen(c.text) + 1;
        EXPECT_EQ(memcmp(p.data + 12, c.text, n), 0);
        EXPECT_EQ(std::string(p.data + 12 + n, c.textLen - n), std::string(c.textLen - n, '\0')) << "padding";
      }

      // Both records start with the record and text pointers.
      const rapcm_msg* rec = out.msg_params.msgp;
      ASSERT_NE(rec, nullptr) << "a record is allocated even for a null one";
      // The expected pointers take the same trip through a 32-bit word, since a wider address
      // would not come back unchanged.
      EXPECT_EQ(rec->message_routine, c.withRecord ? rapcm_word_routine(rapcm_routine_word(routineA)) : nullptr);
      EXPECT_EQ(rec->app_data, c.withRecord ? rapcm_word_ptr(rapcm_ptr_word(&appData)) : nullptr);
      if (c.text)
        EXPECT_STREQ(out.msg_params.message, c.text);
      else
        EXPECT_EQ(out.msg_params.message, nullptr);
      EXPECT_EQ(rapcm_cleanup_params(opcode, &out), 0);
    }
  }
}

// The answer keeps only its low 16 bits and comes back unsigned: 70000 arrives as 70000 - 65536 =
// 4464, and -1 as 65535, not as -1.
TEST(WirePayload, ReplyCarriesSixteenBitAnswer) {
  rapcm_confirm rec = {routineA, &rec};
  struct Case {
    int response;
    int received;
  } cases[] = {{1, 1}, {70000, 70000 & 0xFFFF}, {-1, 65535}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    SocketPair sp;
    apcm_params_t in = {};
    // The text is set to show that a reply drops it: the payload stays at 12 bytes and the decoded
    // message is null.
    in.confirm_params = {&rec, const_cast<char*>("not sent"), c.response};
    apcm_params_t out;
    const rapcm_packet_t p = bounce(sp, makeHdr(RAPCM_CONF_CONFIRM_CALLBACK, RAPCM_REPLY), &in, &out);
    EXPECT_EQ(p.lib_hdr.data_size, 12);
    // In a reply the answer sits at offset 8, where a request has its text length.
    uint16_t onWire;
    memcpy(&onWire, p.data + 8, 2);
    EXPECT_EQ(onWire, static_cast<uint16_t>(c.received));
    EXPECT_EQ(out.confirm_params.response, c.received);
    EXPECT_EQ(out.confirm_params.message, nullptr);
    ASSERT_NE(out.confirm_params.confp, nullptr);
    EXPECT_EQ(out.confirm_params.confp->app_data, rapcm_word_ptr(rapcm_ptr_word(&rec)));
    rapcm_cleanup_params(RAPCM_CONF_CONFIRM_CALLBACK, &out);
  }
}

// Payloads whose text field lies about its size. The receive buffer holds
// exactly data_size bytes, so under AddressSanitizer any read past it shows.
TEST(WirePayload, MalformedPayloadsFailToDecode) {
  // textLen is written as given, independent of the real size of text, so the two can disagree.
  // The routine and application data words stay zero.
  auto request = [](int32_t textLen, const std::string& text) {
    std::string out(12, '\0');
    memcpy(&out[8], &textLen, 4);
    return out + text;
  };
  // Text length 16 with 8 bytes behind the fixed part claims 28 bytes out of 20. 0x7FFFFFFF plus
  // the 12 fixed bytes does not fit an int32_t, so a bounds check must not add them in that type.
  // "abcdefgh" fits its length but has no terminator, so using it as a C string would run past the
  // buffer.
  struct Case {
    const char* name;
    uint8_t opcode;
    uint8_t type;
    std::string payload;
  } cases[] = {
      {"negative text_len", 1, 1, request(-8, std::string(8, '\0'))},
      {"text_len past the payload", 2, 1, request(16, std::string(8, '\0'))},
      {"oversized text_len", 1, 1, request(0x7FFFFFFF, std::string(8, '\0'))},
      {"no NUL inside text_len", 2, 1, request(8, "abcdefgh")},
      {"request shorter than its fixed part", 1, 1, std::string(8, '\0')},
      {"reply shorter than 12 bytes", 1, 2, std::string(10, '\0')},
      {"message reply", 2, 2, request(0, "")},
      {"unknown opcode", 9, 1, request(0, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    // Written as packets directly, because rapcm_snd_msg encodes from parameters and offers no way
    // to state a false length.
    writePackets(sp.fd[1], framePayload(makeHdr(c.opcode, c.type), c.payload));
    rapcm_msg_hdr_t hdr;
    // Left uninitialised although cleanup runs on it after the failed receive, so the test relies
    // on the receive leaving pointers that cleanup can handle.
    apcm_params_t out;
    StderrCapture err;
    EXPECT_EQ(receive(sp.fd[0], &hdr, &out), -1);
    EXPECT_EQ(err.text(), c.opcode == 2 && c.type == 2 ? "message callback reply is an error\n" : "");
    rapcm_cleanup_params(c.opcode, &out);  // whatever decoding left behind
  }
}

// Opcodes 0 and 4 lie just outside the valid range of 1 to 3. A refusal must come before the first
// write, or the peer would be left with part of a message.
TEST(WirePayload, SendRefusesWhatItCannotEncode) {
  struct Case {
    uint8_t opcode;
    uint8_t type;
    const char* stderrText;
  } cases[] = {{RAPCM_CONF_MESSAGE_CALLBACK, RAPCM_REPLY, "message callback reply is an error\n"},
               {0, RAPCM_REQUEST, ""},
               {4, RAPCM_REQUEST, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.opcode));
    SocketPair sp;
    rapcm_msg_hdr_t hdr = makeHdr(c.opcode, c.type);
    apcm_params_t params = {};
    StderrCapture err;
    EXPECT_EQ(rapcm_snd_msg(sp.fd[0], &hdr, &params, 0), -1);
    EXPECT_EQ(err.text(), c.stderrText);
    EXPECT_FALSE(readable(sp.fd[1])) << "nothing written";
  }
  SocketPair sp;
  // A valid opcode and type, so that the null argument is the only reason for the calls below to
  // fail.
  rapcm_msg_hdr_t hdr = makeHdr(RAPCM_CONF_CALLBACK_ACK, RAPCM_REQUEST);
  apcm_params_t params = {};
  int unused = 0;
  EXPECT_EQ(rapcm_snd_msg(sp.fd[0], nullptr, &params, 0), -1);
  EXPECT_EQ(rapcm_snd_msg(sp.fd[0], &hdr, nullptr, 0), -1);
  EXPECT_EQ(rapcm_rcv_msg(sp.fd[0], nullptr, &params, &unused, 0), -1);
  EXPECT_EQ(rapcm_rcv_msg(sp.fd[0], &hdr, nullptr, &unused, 0), -1);
  EXPECT_FALSE(readable(sp.fd[1]));
}

TEST(WirePayload, CleanupFreesOnceAndNullsPointers) {
  rapcm_confirm rec = {routineA, nullptr};
  for (int opcode : {RAPCM_CONF_CONFIRM_CALLBACK, RAPCM_CONF_MESSAGE_CALLBACK}) {
    SCOPED_TRACE(opcode);
    SocketPair sp;
    apcm_params_t in = {};
    // Filled through confirm_params for the message opcode too, which works because both kinds
    // begin with the same record and text pointers.
    in.confirm_params = {&rec, const_cast<char*>("text"), 0};
    apcm_params_t out;
    bounce(sp, makeHdr(opcode, RAPCM_REQUEST), &in, &out);
    ASSERT_NE(out.msg_params.msgp, nullptr);
    ASSERT_NE(out.msg_params.message, nullptr);
    EXPECT_EQ(rapcm_cleanup_params(opcode, &out), 0);
    EXPECT_EQ(out.msg_params.msgp, nullptr);
    EXPECT_EQ(out.msg_params.message, nullptr);
    // The first call nulled both pointers, so repeating it must succeed without a double free.
    EXPECT_EQ(rapcm_cleanup_params(opcode, &out), 0) << "second call frees nothing";
  }
  // An acknowledgement owns no memory, so cleaning it up succeeds; an unknown opcode or null
  // parameters give -1.
  apcm_params_t empty = {};
  EXPECT_EQ(rapcm_cleanup_params(RAPCM_CONF_CALLBACK_ACK, &empty), 0);
  EXPECT_EQ(rapcm_cleanup_params(4, &empty), -1);
  EXPECT_EQ(rapcm_cleanup_params(RAPCM_CONF_CONFIRM_CALLBACK, nullptr), -1);
}

}  // namespace
