// The callback server: what it rejects and how, its rendezvous at the
// session path, and the end of its thread.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <tavo/RapcmCallbackProxy.h>
#include "callback_fixture.h"

namespace {

constexpr uint32_t kReq = 0xa11ce, kReply = 0xb0b;

class CallbackServer : public CallbackTest {};

std::string invalid(const char* text) { return std::string("invalid parameter: ") + text; }

// ---- requests the server rejects ----

TEST_F(CallbackServer, RequestNotNamingTheRegisteredRoutineIsAnsweredWithStatusOne) {
  struct Case {
    const char* name;
    bool registered;
    bool sameRoutine;
    const char* confirmText;
    const char* messageText;
  };
  const Case cases[] = {
      {"nothing registered", false, true, "checkConfirmRequest: input param is NULL",
       "checkMessageRequest: input param is NULL"},
      {"another routine", true, false, "checkConfirmRequest: confirm doesn't match",
       "checkMessageRequest: message_routine doesn't match"},
  };
  unsigned session = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    RapcmCallback server(1, session, kReq, kReply, c.registered ? &confirm : nullptr,
                         c.registered ? &message : nullptr);
    RapcmCallbackProxy proxy(1, session++, kReq, kReply);
    rapcm_confirm asked = {c.sameRoutine ? &Recorder::confirm : &otherRoutine, &confirms};
    rapcm_msg told = {c.sameRoutine ? &Recorder::message : &otherRoutine, &messages};
    confirm_callback_params_t cp = {&asked, const_cast<char*>("Go?"), 0};
    EXPECT_EQ(proxy.callConfirm(&cp), 1);
    EXPECT_EQ(cp.response, 1);
    msg_callback_params_t mp = {&told, const_cast<char*>("Going")};
    EXPECT_EQ(proxy.callMessage(&mp), 1);
    EXPECT_EQ(confirms.calls() + messages.calls(), 0u);
    EXPECT_EQ(failures(), (std::vector<std::pair<int, std::string>>{{TAVO_PARAM_INVALID, invalid(c.confirmText)},
                                                                    {TAVO_PARAM_INVALID, invalid(c.messageText)}}));
  }
}

TEST_F(CallbackServer, WrongRequestTokenEndsTheLoopWithoutAnAnswer) {
  RapcmCallback server(0, 1, kReq, kReply, &confirm, &message);
  RawClient raw(RuntimeRoot::sessionPath(0, 1));
  ASSERT_EQ(raw.sendConfirm(kReq + 1, &confirm, "forged"), 0);
  ASSERT_EQ(raw.sendMessage(kReq, &message, "never read"), 0);
  ASSERT_TRUE(watch.waitExited(server));
  EXPECT_TRUE(raw.nothingPending());
  EXPECT_EQ(confirms.calls() + messages.calls(), 0u);
  auto recs = log.with(TAVO_MSG_HEADER_INVALID);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].text, "callback message header invalid: random_req expected " + std::to_string(kReq) +
                              " received " + std::to_string(kReq + 1));
  EXPECT_EQ(recs[0].file, "RapcmCallback");
  EXPECT_EQ(failures().size(), 1u);
  // The connection stays open until the server is destroyed.
  EXPECT_TRUE(watch.connected(server));
}

TEST_F(CallbackServer, RequestWhereAnAcknowledgementWasDueIsConsumedUnanswered) {
  RapcmCallback server(0, 2, kReq, kReply, &confirm, &message);
  RawClient raw(RuntimeRoot::sessionPath(0, 2));
  ASSERT_EQ(raw.sendConfirm(kReq, &confirm, "first"), 0);
  rapcm_msg_hdr_t hdr;
  int response = -1;
  ASSERT_EQ(raw.receive(hdr, &response), 0);
  EXPECT_EQ(hdr.message_opcode, RAPCM_CONF_CONFIRM_CALLBACK);
  EXPECT_EQ(hdr.data_type, RAPCM_REPLY);
  EXPECT_EQ(hdr.status, 0);
  EXPECT_EQ(hdr.random_req, kReq);
  EXPECT_EQ(hdr.random_reply, kReply);
  EXPECT_EQ(response, 1);

  ASSERT_EQ(raw.sendMessage(kReq, &message, "swallowed"), 0);
  ASSERT_EQ(raw.sendMessage(kReq, &message, "answered"), 0);
  ASSERT_EQ(raw.receive(hdr), 0);
  EXPECT_EQ(hdr.message_opcode, RAPCM_CONF_CALLBACK_ACK);
  EXPECT_EQ(hdr.data_type, RAPCM_REQUEST);
  EXPECT_EQ(hdr.status, 0);
  EXPECT_TRUE(raw.nothingPending());
  EXPECT_EQ(messages.texts, std::vector<std::string>{"answered"});
  EXPECT_EQ(failures(), (std::vector<std::pair<int, std::string>>{
                            {TAVO_PARAM_INVALID, invalid("checkAck: incorrect msg header")}}));
}

TEST_F(CallbackServer, AcknowledgementsAndRepliesArrivingAtTheServerAreIgnored) {
  RapcmCallback server(0, 3, kReq, kReply, &confirm, &message);
  RawClient raw(RuntimeRoot::sessionPath(0, 3));
  ASSERT_EQ(raw.send(RAPCM_CONF_CALLBACK_ACK, RAPCM_REQUEST, kReq), 0);
  ASSERT_EQ(raw.send(RAPCM_CONF_CONFIRM_CALLBACK, RAPCM_REPLY, kReq), 0);
  ASSERT_EQ(raw.sendMessage(kReq, &message, "still served"), 0);
  rapcm_msg_hdr_t hdr;
  ASSERT_EQ(raw.receive(hdr), 0);
  EXPECT_EQ(hdr.message_opcode, RAPCM_CONF_CALLBACK_ACK);
  EXPECT_TRUE(raw.nothingPending());
  EXPECT_EQ(messages.texts, std::vector<std::string>{"still served"});
  EXPECT_EQ(confirms.calls(), 0u);
  EXPECT_TRUE(failures().empty());
}

// ---- lifecycle ----

TEST_F(CallbackServer, DomainAndSessionBounds) {
  {
    RapcmCallback server(17, 9, kReq, kReply, &confirm, &message);
    struct stat st;
    EXPECT_EQ(stat((root.path() + "/domain_R/callback_9").c_str(), &st), 0) << "no rendezvous at its path";
    RapcmCallbackProxy proxy(17, 9, kReq, kReply);
    msg_callback_params_t mp = {&message, const_cast<char*>("R9")};
    EXPECT_EQ(proxy.callMessage(&mp), 0);
  }
  log.clear();
  size_t threads = liveThreads();
  for (auto ds : {std::make_pair(18u, 0u), std::make_pair(0u, 10u), std::make_pair(~0u, ~0u)}) {
    try {
      RapcmCallback server(ds.first, ds.second, kReq, kReply, &confirm, &message);
      ADD_FAILURE() << "domain " << ds.first << " session " << ds.second << " accepted";
    } catch (RapcmCallbackException& e) {
      EXPECT_EQ(e.msgId, TAVO_PARAM_INVALID);
    }
  }
  EXPECT_LE(liveThreads(), threads);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(CallbackServer, SuccessfulRendezvousLeavesASocketWithTheFileModeAndATrace) {
  const std::string path = RuntimeRoot::sessionPath(3, 4);
  RapcmCallback server(3, 4, kReq, kReply, &confirm, &message);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, unsigned(FIFO_MODE & ~FIFO_MASK));
  // Only the socket is left in the directory: no temporary name.
  EXPECT_EQ(countEntries((root.path() + "/domain_D").c_str()), 1u);
  auto recs = log.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].id, 0);
  EXPECT_EQ(recs[0].msgClass, TAVO_CLASS_TRACE);
  EXPECT_EQ(recs[0].file, "RapcmCallback");
  EXPECT_EQ(recs[0].text, "RapcmCallback::serverListen okay, file: " + path);
}

TEST_F(CallbackServer, WhateverIsLeftAtThePathIsReplacedNeverFollowed) {
  const std::string path = RuntimeRoot::sessionPath(2, 0);
  const std::string target = root.path() + "/target";
  struct Case {
    const char* name;
    void (*plant)(const std::string& path, const std::string& target);
  };
  const Case cases[] = {
      {"plain file of an earlier session",
       [](const std::string& p, const std::string&) {
         FILE* f = fopen(p.c_str(), "w");
         fputs("stale", f);
         fclose(f);
       }},
      {"symlink to a missing file", [](const std::string& p, const std::string& t) { symlink(t.c_str(), p.c_str()); }},
      {"symlink to an existing file",
       [](const std::string& p, const std::string& t) {
         FILE* f = fopen(t.c_str(), "w");
         fclose(f);
         chmod(t.c_str(), 0600);
         symlink(t.c_str(), p.c_str());
       }},
      {"socket of an earlier server", [](const std::string& p, const std::string&) {
         close(tavoUnixListen(p, 0600));
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path.c_str());
    unlink(target.c_str());
    c.plant(path, target);
    struct stat before;
    bool targetExisted = stat(target.c_str(), &before) == 0;
    {
      RapcmCallback server(2, 0, kReq, kReply, &confirm, &message);
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      RapcmCallbackProxy proxy(2, 0, kReq, kReply);
      msg_callback_params_t mp = {&message, const_cast<char*>(c.name)};
      EXPECT_EQ(proxy.callMessage(&mp), 0);
    }
    struct stat after;
    EXPECT_EQ(stat(target.c_str(), &after) == 0, targetExisted);
    if (targetExisted) {
      EXPECT_EQ(after.st_mode & 0777, 0600u);
      EXPECT_EQ(after.st_size, 0);
    }
  }
}

TEST_F(CallbackServer, FailedRendezvousThrowsAfterLoggingAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    size_t rootPadding;  // extra characters in the runtime root's name
    bool domainDir;
  };
  // The path is the root plus 20 characters; sun_path holds 107 and the
  // temporary name adds a suffix of its own.
  const Case cases[] = {
      {"missing directory", 0, false},
      {"path too long for a socket address", 120, true},
      {"temporary name too long", 107 - 20 - root.path().size() - 2, true},
  };
  warmUp(&confirm, &message);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = root.path() + "/" + std::string(c.rootPadding + 1, 'p');
    mkdir(dir.c_str(), 0755);
    tavoSetRuntimeDir(dir);
    if (c.domainDir) mkdir((dir + "/domain_F").c_str(), 0755);
    const std::string path = RuntimeRoot::sessionPath(5, 6);
    log.clear();
    size_t fds = openFds(), threads = liveThreads();
    try {
      RapcmCallback server(5, 6, kReq, kReply, &confirm, &message);
      ADD_FAILURE() << "listened at " << path;
    } catch (RapcmCallbackException& e) {
      EXPECT_EQ(e.msgId, TAVO_SERVER_LISTEN_FAILED);
    }
    EXPECT_EQ(openFds(), fds);
    EXPECT_LE(threadsSettledAt(threads), threads);
    auto recs = log.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].id, TAVO_SERVER_LISTEN_FAILED);
    EXPECT_EQ(recs[0].file, "RapcmCallback");
    EXPECT_EQ(recs[0].text,
              "callback server could not listen: RapcmCallback::serverListen, file: " + path + " domain id = F");
    if (c.domainDir) {
      EXPECT_LE(countEntries((dir + "/domain_F").c_str()), 1u) << "temporary name left behind";
    }
  }
  tavoSetRuntimeDir(root.path());
}

TEST_F(CallbackServer, DeletingAServerNobodyConnectedToEndsItsAccept) {
  auto* server = new RapcmCallback(0, 0, kReq, kReply, &confirm, &message);
  delete server;
  EXPECT_EQ(failures(), (std::vector<std::pair<int, std::string>>{
                            {TAVO_SERVER_ACCEPT_FAILED, "callback server could not accept a connection: "
                                                        "RapcmCallback::serverAccept: failed in ioctl domain id = A"}}));
}

TEST_F(CallbackServer, ProxyClosingEndsTheLoopQuietly) {
  RapcmCallback server(6, 5, kReq, kReply, &confirm, &message);
  {
    RapcmCallbackProxy proxy(6, 5, kReq, kReply);
    msg_callback_params_t mp = {&message, const_cast<char*>("bye")};
    EXPECT_EQ(proxy.callMessage(&mp), 0);
    EXPECT_TRUE(watch.connected(server));
  }
  ASSERT_TRUE(watch.waitExited(server));
  EXPECT_FALSE(watch.connected(server));
  EXPECT_TRUE(failures().empty());
}

// A connection queued while the destructor runs is never taken; a server
// deleted at any point of its life gives back every descriptor and thread.
TEST_F(CallbackServer, ThousandLifecyclesLeakNoDescriptorOrThread) {
  warmUp(&confirm, &message);
  size_t fds = openFds(), threads = liveThreads();
  for (int i = 0; i < 1000; ++i) {
    RapcmCallback* server = new RapcmCallback(i % 18, (i / 18) % 10, kReq, kReply, &confirm, &message);
    switch (i % 4) {
      case 0:  // never connected
        delete server;
        break;
      case 1: {  // connected, proxy gone first
        {
          RapcmCallbackProxy proxy(i % 18, (i / 18) % 10, kReq, kReply);
          msg_callback_params_t mp = {&message, const_cast<char*>("x")};
          ASSERT_EQ(proxy.callMessage(&mp), 0);
        }
        delete server;
        break;
      }
      case 2: {  // server deleted under a connected proxy
        RapcmCallbackProxy proxy(i % 18, (i / 18) % 10, kReq, kReply);
        delete server;
        break;
      }
      case 3: {  // connection possibly still queued at deletion
        RawClient raw(RuntimeRoot::sessionPath(i % 18, (i / 18) % 10));
        delete server;
        break;
      }
    }
  }
  EXPECT_EQ(openFds(), fds);
  EXPECT_LE(threadsSettledAt(threads), threads);
}

}  // namespace
