// Packet framing and transport of callback messages over a socket pair.

#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>

#include <thread>

#include <tavo/rapcm_types.h>
#include "tests/wire_fixture.h"

namespace {

int dummyConfirm(void*, const char*) { return 1; }

// A confirm request payload as the encoder lays it out, for crafted packets.
std::string confirmRequestPayload(uint32_t routine, uint32_t app_data, int32_t text_len, const std::string& text) {
  std::string out(12, '\0');
  memcpy(&out[0], &routine, 4);
  memcpy(&out[4], &app_data, 4);
  memcpy(&out[8], &text_len, 4);
  return out + text;
}

TEST(WireFraming, AcknowledgementIsOnePacketByteForByte) {
  SocketPair sp;
  const uint32_t R = 0xA1B2C3D4, P = 0x01020304;
  rapcm_msg_hdr_t hdr = makeHdr(RAPCM_CONF_CALLBACK_ACK, RAPCM_REQUEST, 0, R, P);
  hdr.reserved[0] = 0x5A;  // stale bytes the sender must clear
  hdr.reserved[1] = 0xA5;
  apcm_params_t params = {};
  ASSERT_EQ(rapcm_snd_msg(sp.fd[0], &hdr, &params, 0), 0);
  EXPECT_EQ(hdr.reserved[0], 0);
  EXPECT_EQ(hdr.reserved[1], 0);

  unsigned char expected[RAPCM_PACKET_SIZE] = {};
  const unsigned char lead[4] = {3, 1, 0, 0};
  const uint32_t words[] = {0, R, P, 0 /*data_size*/, 1 /*seq_num*/, 1 /*num_msgs*/};
  memcpy(expected, lead, 4);
  memcpy(expected + 4, words, sizeof words);
  rapcm_packet_t got;
  ASSERT_TRUE(readPacket(sp.fd[1], &got));
  EXPECT_EQ(memcmp(&got, expected, sizeof expected), 0);
  EXPECT_FALSE(readable(sp.fd[1])) << "exactly one packet";

  // Its receipt leaves the parameters all zero and hands back the header.
  writeBytes(sp.fd[1], expected, sizeof expected);
  rapcm_msg_hdr_t in;
  apcm_params_t out;
  memset(&out, 0xFF, sizeof out);
  ASSERT_EQ(receive(sp.fd[0], &in, &out), 0);
  EXPECT_EQ(memcmp(&in, &hdr, sizeof in), 0);
  const apcm_params_t zero = {};
  EXPECT_EQ(memcmp(&out, &zero, sizeof out), 0);
}

// Sizes at the packet boundary: the encoder only makes 12 + 8k bytes, so
// 4036 and the next size up are what a sender can produce.
TEST(WireFraming, SenderSplitsAtThePacketBoundary) {
  struct Case {
    size_t textChars;
    int32_t dataSize;
    uint32_t packets;
  } cases[] = {{4016, 4036, 1}, {4024, 4044, 2}, {9000, 9020, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.textChars);
    SocketPair sp;
    std::string text(c.textChars, 'q');
    rapcm_confirm rec = {dummyConfirm, &rec};
    apcm_params_t params = {};
    params.confirm_params.confp = &rec;
    params.confirm_params.message = &text[0];
    rapcm_msg_hdr_t hdr = makeHdr(RAPCM_CONF_CONFIRM_CALLBACK, RAPCM_REQUEST);
    ASSERT_EQ(rapcm_snd_msg(sp.fd[0], &hdr, &params, 0), 0);

    std::string payload;
    for (uint32_t i = 1; i <= c.packets; ++i) {
      rapcm_packet_t p;
      ASSERT_TRUE(readPacket(sp.fd[1], &p));
      EXPECT_EQ(memcmp(&p.msg_hdr, &hdr, sizeof hdr), 0);
      EXPECT_EQ(p.lib_hdr.data_size, c.dataSize);
      EXPECT_EQ(p.lib_hdr.seq_num, i);
      EXPECT_EQ(p.lib_hdr.num_msgs, c.packets);
      const size_t piece = std::min<size_t>(c.dataSize - payload.size(), RAPCM_MSG_DATA_SIZE);
      payload.append(p.data, piece);
    }
    EXPECT_FALSE(readable(sp.fd[1]));
    const std::string textField = text + std::string(c.dataSize - 12 - text.size(), '\0');
    EXPECT_EQ(payload, confirmRequestPayload(rapcm_routine_word(dummyConfirm), rapcm_ptr_word(&rec), c.dataSize - 12,
                                             textField));
  }
}

TEST(WireFraming, ReceiverTakesTheLastByteFromASecondPacket) {
  SocketPair sp;
  // 4037 bytes: the second packet carries only the text's NUL; the rest of
  // that packet is junk the receiver must ignore.
  const std::string payload = confirmRequestPayload(7, 9, 4025, std::string(4024, 'a') + '\0');
  ASSERT_EQ(payload.size(), 4037u);
  auto packets = framePayload(makeHdr(RAPCM_CONF_CONFIRM_CALLBACK, RAPCM_REQUEST), payload);
  ASSERT_EQ(packets.size(), 2u);
  memset(packets[1].data + 1, 'Z', RAPCM_MSG_DATA_SIZE - 1);
  writePackets(sp.fd[1], packets);

  rapcm_msg_hdr_t hdr;
  apcm_params_t params;
  StderrCapture err;
  ASSERT_EQ(receive(sp.fd[0], &hdr, &params), 0);
  EXPECT_EQ(err.text(), "received message 2 of 2\n");
  EXPECT_EQ(std::string(params.confirm_params.message), std::string(4024, 'a'));
  EXPECT_EQ(params.confirm_params.confp->app_data, rapcm_word_ptr(9));
  rapcm_cleanup_params(RAPCM_CONF_CONFIRM_CALLBACK, &params);
}

TEST(WireFraming, MultiPacketMessageArrivesIntact) {
  SocketPair sp;
  std::string text(12000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('!' + i % 90);
  rapcm_msg rec = {dummyConfirm, &text};
  apcm_params_t params = {};
  params.msg_params.msgp = &rec;
  params.msg_params.message = &text[0];
  rapcm_msg_hdr_t hdr = makeHdr(RAPCM_CONF_MESSAGE_CALLBACK, RAPCM_REQUEST, 0, 42, 43);
  ASSERT_EQ(rapcm_snd_msg(sp.fd[0], &hdr, &params, 0), 0);

  rapcm_msg_hdr_t in;
  apcm_params_t out;
  StderrCapture err;
  ASSERT_EQ(receive(sp.fd[1], &in, &out), 0);
  EXPECT_EQ(err.text(), "received message 2 of 3\nreceived message 3 of 3\n");
  EXPECT_EQ(memcmp(&in, &hdr, sizeof in), 0);
  EXPECT_EQ(std::string(out.msg_params.message), text);
  EXPECT_EQ(out.msg_params.msgp->message_routine, rapcm_word_routine(rapcm_routine_word(dummyConfirm)));
  EXPECT_EQ(out.msg_params.msgp->app_data, rapcm_word_ptr(rapcm_ptr_word(&text)));
  rapcm_cleanup_params(RAPCM_CONF_MESSAGE_CALLBACK, &out);
}

// The acknowledgement a test wrote behind a bad message (request token 7)
// arrives whole as the next message, and nothing follows it.
void expectAckNext(int fd) {
  rapcm_msg_hdr_t hdr;
  apcm_params_t params;
  ASSERT_EQ(receive(fd, &hdr, &params), 0);
  EXPECT_EQ(hdr.message_opcode, RAPCM_CONF_CALLBACK_ACK);
  EXPECT_EQ(hdr.random_req, 7u);
  EXPECT_FALSE(readable(fd));
}

// Crafted messages that must fail after every announced packet has been
// read: an acknowledgement written after them must still arrive whole.
TEST(WireFraming, BadMessagesFailAndKeepTheStreamAligned) {
  const rapcm_msg_hdr_t h = makeHdr(RAPCM_CONF_MESSAGE_CALLBACK, RAPCM_REQUEST);
  rapcm_msg_hdr_t otherStatus = h;
  otherStatus.status = 1;
  rapcm_msg_hdr_t otherReply = h;
  otherReply.random_reply ^= 1;
  struct Case {
    const char* name;
    std::vector<rapcm_packet_t> packets;
    const char* stderrText;
  } cases[] = {
      {"out of sequence",
       {makePacket(h, 5000, 1, 2), makePacket(h, 5000, 3, 2)},
       "message out of sequence: previous = 1 current = 3\n"},
      {"beyond the count",
       {makePacket(h, 9000, 1, 3), makePacket(h, 9000, 2, 1), makePacket(h, 9000, 3, 1)},
       "received message 2 of 1\nmessage out of bounds: 3 out of 1\n"},
      {"status differs",
       {makePacket(h, 5000, 1, 2), makePacket(otherStatus, 5000, 2, 2)},
       "headers don't match\nreceived message 2 of 2\n"},
      {"reply token differs",
       {makePacket(h, 5000, 1, 2), makePacket(otherReply, 5000, 2, 2)},
       "headers don't match\nreceived message 2 of 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    writePackets(sp.fd[1], c.packets);
    writePackets(sp.fd[1], {makePacket(makeHdr(RAPCM_CONF_CALLBACK_ACK, RAPCM_REQUEST, 0, 7, 8), 0, 1, 1)});

    rapcm_msg_hdr_t hdr = makeHdr(0, 0, 0, 0, 0);
    apcm_params_t params;
    StderrCapture err;
    EXPECT_EQ(receive(sp.fd[0], &hdr, &params), -1);
    EXPECT_EQ(err.text(), c.stderrText);
    EXPECT_EQ(hdr.message_opcode, 0) << "header written only on success";

    expectAckNext(sp.fd[0]);
  }
}

// A first packet that cannot start a message fails at once, before another
// packet is read or its announced size reserved: the peer that sent it still
// holds the connection and sends nothing more, and the message after it is
// not swallowed as its packets.
TEST(WireFraming, HostileFirstPacketFailsAtOnce) {
  const rapcm_msg_hdr_t h = makeHdr(RAPCM_CONF_MESSAGE_CALLBACK, RAPCM_REQUEST);
  const std::string text(20, 'x');
  struct Case {
    const char* name;
    rapcm_packet_t first;
    const char* stderrText;
  } cases[] = {
      {"size INT_MAX", makePacket(h, INT_MAX, 1, (INT_MAX + 4035u) / 4036u),
       "message refused: size 2147483647 in 532083 packets, first packet 1\n"},
      {"one byte over the cap", makePacket(h, RAPCM_MAX_MSG_SIZE + 1, 1, (RAPCM_MAX_MSG_SIZE + 4036u) / 4036u),
       "message refused: size 67108865 in 16628 packets, first packet 1\n"},
      {"every packet there is, size 0", makePacket(h, 0, 1, 0xFFFFFFFFu),
       "message refused: size 0 in 4294967295 packets, first packet 1\n"},
      {"fewer packets than the size needs", makePacket(h, 5000, 1, 1, text),
       "message refused: size 5000 in 1 packets, first packet 1\n"},
      {"more packets than the size needs", makePacket(h, 100, 1, 3, text),
       "message refused: size 100 in 3 packets, first packet 1\n"},
      {"negative size", makePacket(h, -4036, 1, 1), "message refused: size -4036 in 1 packets, first packet 1\n"},
      {"no packets announced", makePacket(h, 0, 1, 0), "message refused: size 0 in 0 packets, first packet 1\n"},
      {"not the first packet", makePacket(h, 5000, 2, 2), "message refused: size 5000 in 2 packets, first packet 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    writePackets(sp.fd[1], {c.first});
    rapcm_msg_hdr_t hdr = makeHdr(0, 0, 0, 0, 0);
    apcm_params_t params;
    {
      StderrCapture err;
      EXPECT_EQ(receive(sp.fd[0], &hdr, &params), -1);
      EXPECT_EQ(err.text(), c.stderrText);
    }
    EXPECT_EQ(hdr.message_opcode, 0) << "header written only on success";

    writePackets(sp.fd[1], framePayload(makeHdr(RAPCM_CONF_CALLBACK_ACK, RAPCM_REQUEST, 0, 7, 8), ""));
    expectAckNext(sp.fd[0]);
  }
}

// The packets that followed a refused first packet are no message either:
// the stream is broken, and the next receive fails too.
TEST(WireFraming, PacketsAfterARefusedFirstPacketFailTheNextReceive) {
  const rapcm_msg_hdr_t h = makeHdr(RAPCM_CONF_MESSAGE_CALLBACK, RAPCM_REQUEST);
  SocketPair sp;
  writePackets(sp.fd[1], {makePacket(h, 100, 1, 3), makePacket(h, 100, 2, 3), makePacket(h, 100, 3, 3)});
  rapcm_msg_hdr_t hdr;
  apcm_params_t params;
  StderrCapture err;
  EXPECT_EQ(receive(sp.fd[0], &hdr, &params), -1);
  EXPECT_EQ(receive(sp.fd[0], &hdr, &params), -1);
}

// A message is held as its packets arrive, never as its first packet
// announces: while a peer that announced the largest size there may be
// sends nothing after its first packet, the receiver holds a few pages.
TEST(WireFraming, AnnouncedSizeIsNotReservedUpFront) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators do not report through mallinfo2";
#endif
  const rapcm_msg_hdr_t h = makeHdr(RAPCM_CONF_MESSAGE_CALLBACK, RAPCM_REQUEST);
  const uint32_t count = (RAPCM_MAX_MSG_SIZE + RAPCM_MSG_DATA_SIZE - 1) / RAPCM_MSG_DATA_SIZE;
  SocketPair sp;
  writePackets(sp.fd[1], {makePacket(h, RAPCM_MAX_MSG_SIZE, 1, count), makePacket(h, RAPCM_MAX_MSG_SIZE, 2, count)});
  // In a child, so that the receive blocked for the third packet ends with it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::thread([fd = sp.fd[0]] {
      rapcm_msg_hdr_t hdr;
      apcm_params_t params;
      receive(fd, &hdr, &params);
    }).detach();
    // Nothing tells when the receiver has read both packets: yield until
    // nothing is left unread, for at most 20 seconds.
    const time_t deadline = time(nullptr) + 20;
    int unread = 1;
    while ((ioctl(sp.fd[0], FIONREAD, &unread) != 0 || unread > 0) && time(nullptr) < deadline) sched_yield();
    _exit(unread == 0 ? (mallinfo2().hblkhd < RAPCM_MAX_MSG_SIZE / 4 ? 0 : 1) : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the announced size was reserved before its packets came";
}

// What no receiver would take is not sent at all.
TEST(WireFraming, MessageOverTheCapIsNeverSent) {
  SocketPair sp;
  std::string text(RAPCM_MAX_MSG_SIZE, 'c');
  apcm_params_t params = {};
  params.msg_params.message = &text[0];
  rapcm_msg_hdr_t hdr = makeHdr(RAPCM_CONF_MESSAGE_CALLBACK, RAPCM_REQUEST);
  EXPECT_EQ(rapcm_snd_msg(sp.fd[1], &hdr, &params, 0), -1);
  EXPECT_FALSE(readable(sp.fd[0]));
}

TEST(WireFraming, NothingWaitingTimesOut) {
  SocketPair sp;
  rapcm_msg_hdr_t hdr;
  apcm_params_t params;
  EXPECT_EQ(receive(sp.fd[0], &hdr, &params, 0), -2);
}

TEST(WireFraming, PeerGoneFailsTheReceive) {
  enum How { kClose, kShutdownWrite, kCloseMidPacket };
  for (How how : {kClose, kShutdownWrite, kCloseMidPacket}) {
    SCOPED_TRACE(how);
    SocketPair sp;
    if (how == kCloseMidPacket) {
      const rapcm_packet_t p = makePacket(makeHdr(RAPCM_CONF_CALLBACK_ACK, RAPCM_REQUEST), 0, 1, 1);
      writeBytes(sp.fd[1], &p, 100);
    }
    if (how == kShutdownWrite)
      shutdown(sp.fd[1], SHUT_WR);  // end of file without a hang-up
    else
      sp.closeEnd(1);
    rapcm_msg_hdr_t hdr;
    apcm_params_t params;
    EXPECT_EQ(receive(sp.fd[0], &hdr, &params), -1);
  }
}

// Linux reports a peer's close together with its last data (POLLIN|POLLHUP,
// plus POLLERR when the peer left our bytes unread): what was sent in full is
// still delivered, and the next receive fails.
TEST(WireFraming, CompleteMessageIsDeliveredDespiteHangup) {
  struct Case {
    size_t textChars;
    bool peerLeavesDataUnread;
  } cases[] = {{0, false}, {5000, false}, {0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.textChars << " chars, unread " << c.peerLeavesDataUnread);
    SocketPair sp;
    if (c.peerLeavesDataUnread) writeBytes(sp.fd[0], "x", 1);
    std::string text(c.textChars, 'h');
    apcm_params_t params = {};
    params.msg_params.message = c.textChars ? &text[0] : nullptr;
    rapcm_msg_hdr_t hdr = makeHdr(c.textChars ? RAPCM_CONF_MESSAGE_CALLBACK : RAPCM_CONF_CALLBACK_ACK, RAPCM_REQUEST);
    ASSERT_EQ(rapcm_snd_msg(sp.fd[1], &hdr, &params, 0), 0);
    sp.closeEnd(1);

    rapcm_msg_hdr_t in;
    apcm_params_t out;
    StderrCapture err;
    ASSERT_EQ(receive(sp.fd[0], &in, &out), 0);
    EXPECT_EQ(in.message_opcode, hdr.message_opcode);
    if (c.textChars) {
      EXPECT_EQ(std::string(out.msg_params.message), text);
    }
    rapcm_cleanup_params(in.message_opcode, &out);
    EXPECT_EQ(receive(sp.fd[0], &in, &out), -1);
  }
}

// Sends that meet a closed peer fail with -1, report each packet and
// never raise SIGPIPE.
rapcm_msg_hdr_t twoPacketMessage(apcm_params_t* params, std::string* text) {
  text->assign(5000, 'p');
  *params = {};
  params->msg_params.message = &(*text)[0];
  return makeHdr(RAPCM_CONF_MESSAGE_CALLBACK, RAPCM_REQUEST);
}

TEST(WireTransport, SendToClosedPeerFailsPerPacket) {
  SocketPair sp;
  sp.closeEnd(1);
  std::string text;
  apcm_params_t params;
  rapcm_msg_hdr_t hdr = twoPacketMessage(&params, &text);
  StderrCapture err;
  EXPECT_EQ(rapcm_snd_msg(sp.fd[0], &hdr, &params, 0), -1);
  EXPECT_EQ(err.text(), "error sending message number 1\nerror sending message number 2\n");
}

TEST(WireTransport, SendToClosedPeerLeavesDefaultSigpipeUnraised) {
  SocketPair sp;
  sp.closeEnd(1);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::string text;
    apcm_params_t params;
    rapcm_msg_hdr_t hdr = twoPacketMessage(&params, &text);
    const int rc = rapcm_snd_msg(sp.fd[0], &hdr, &params, 0);
    _exit(rc == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "send did not return -1";
}

TEST(WireTransport, PlainPipeCarriesMessages) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string text;
  apcm_params_t params;
  rapcm_msg_hdr_t hdr = twoPacketMessage(&params, &text);
  ASSERT_EQ(rapcm_snd_msg(p[1], &hdr, &params, 0), 0);
  rapcm_msg_hdr_t in;
  apcm_params_t out;
  StderrCapture err;
  ASSERT_EQ(receive(p[0], &in, &out), 0);
  EXPECT_EQ(std::string(out.msg_params.message), text);
  rapcm_cleanup_params(RAPCM_CONF_MESSAGE_CALLBACK, &out);
  close(p[0]);
  close(p[1]);
}

}  // namespace
