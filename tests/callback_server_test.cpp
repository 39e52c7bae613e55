// The callback server: what it rejects and how, its rendezvous at the
// session path, and the end of its thread.

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <tavo/RapcmCallbackProxy.h>
#include "tests/callback_fixture.h"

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
  EXPECT_EQ(
      failures(),
      (std::vector<std::pair<int, std::string>>{{TAVO_PARAM_INVALID, invalid("checkAck: incorrect msg header")}}));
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

// The mode is the file mode whatever the caller's file-creation mask, which
// the rendezvous leaves alone.
TEST_F(CallbackServer, SuccessfulRendezvousLeavesASocketWithTheFileModeAndATrace) {
  const std::string path = RuntimeRoot::sessionPath(3, 4);
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0777)}) {
    SCOPED_TRACE(mask);
    log.clear();
    mode_t saved = umask(mask);
    {
      RapcmCallback server(3, 4, kReq, kReply, &confirm, &message);
      EXPECT_EQ(umask(mask), mask);
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, unsigned(FIFO_MODE));
      // Only the socket is left in the directory: no private directory.
      EXPECT_EQ(countEntries((root.path() + "/domain_D").c_str()), 1u);
    }
    umask(saved);
    auto recs = log.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].id, 0);
    EXPECT_EQ(recs[0].msgClass, TAVO_CLASS_TRACE);
    EXPECT_EQ(recs[0].file, "RapcmCallback");
    EXPECT_EQ(recs[0].text, "RapcmCallback::serverListen okay, file: " + path);
  }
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
      {"socket of an earlier server",
       [](const std::string& p, const std::string&) { close(tavoUnixListen(p, 0600)); }}};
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

// Every session without a callback ends this way: nothing for an operator
// to see.
TEST_F(CallbackServer, DeletingAServerNobodyConnectedToEndsItsAcceptQuietly) {
  auto* server = new RapcmCallback(0, 0, kReq, kReply, &confirm, &message);
  delete server;
  EXPECT_TRUE(failures().empty());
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

// ---- peers that come before the proxy ----

void writeJunkPacket(int fd) {
  char junk[RAPCM_PACKET_SIZE];
  memset(junk, 0xa5, sizeof junk);
  ASSERT_EQ(send(fd, junk, sizeof junk, MSG_NOSIGNAL), ssize_t(sizeof junk));
}

// A process of the server's own user that connects first is the session's
// one connection, however it behaves; the real proxy then fails at once
// instead of queueing behind it for the rest of the session.
TEST_F(CallbackServer, FirstComerIsTheOneConnectionAndALaterProxyFailsFast) {
  enum How { kCloseAtOnce, kHold, kSendGarbage };
  for (How how : {kCloseAtOnce, kHold, kSendGarbage}) {
    SCOPED_TRACE(how);
    const unsigned session = unsigned(how);
    RapcmCallback server(7, session, kReq, kReply, &confirm, &message);
    int squatter = tavoUnixConnect(RuntimeRoot::sessionPath(7, session));
    ASSERT_GE(squatter, 0);
    if (how == kSendGarbage) writeJunkPacket(squatter);
    if (how == kCloseAtOnce) close(squatter);
    ASSERT_TRUE(watch.waitTaken(server));
    try {
      RapcmCallbackProxy proxy(7, session, kReq, kReply);
      ADD_FAILURE() << "a proxy connected behind the first comer";
    } catch (RapcmCallbackProxyException& e) {
      EXPECT_EQ(e.msgId, TAVO_CALLBACK_NO_CONNECTION);
    }
    if (how != kHold) {
      EXPECT_TRUE(watch.waitExited(server));
    }
    if (how != kCloseAtOnce) close(squatter);
  }
  EXPECT_EQ(confirms.calls() + messages.calls(), 0u);
}

bool exitedWith(pid_t pid, int code) {
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  struct pollfd pfd = {pidfd, POLLIN, 0};
  bool exited = pidfd >= 0 && poll(&pfd, 1, kWaitSeconds * 1000) == 1;
  if (pidfd >= 0) close(pidfd);
  if (!exited) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool becomeUser(uid_t uid) { return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0; }

// Credentials are checked before anything is read: a user who can reach the
// path but is neither the server's own user, root nor the agent socket's
// owner is refused and logged, and the server goes on waiting for the proxy.
TEST_F(CallbackServer, ConnectionOfAnotherUserIsRefusedAndTheProxyStillServed) {
  if (geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  constexpr uid_t kStranger = 54321, kAgentUser = 54322;
  // The other users must reach the path; the agent socket only needs an owner.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  const std::string agentSocket = tavoAgentSocketPath();
  ASSERT_EQ(close(open(agentSocket.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  ASSERT_EQ(chown(agentSocket.c_str(), kAgentUser, kAgentUser), 0);
  const std::string path = RuntimeRoot::sessionPath(7, 5);

  // The stranger: connects, says so, and waits to be hung up on.
  int go[2], said[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(said), 0);
  pid_t stranger = fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    char c;
    if (read(go[0], &c, 1) != 1 || !becomeUser(kStranger)) _exit(2);
    int fd = tavoUnixConnect(path);
    if (write(said[1], fd >= 0 ? "c" : "x", 1) != 1 || fd < 0) _exit(3);
    struct pollfd pfd = {fd, POLLHUP, 0};
    _exit(poll(&pfd, 1, kWaitSeconds * 1000) == 1 && (pfd.revents & POLLHUP) ? 0 : 4);
  }
  // The agent's user: a proxy that is served like one of the server's own.
  pid_t agent = fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    char c;
    if (read(go[0], &c, 1) != 1 || !becomeUser(kAgentUser)) _exit(2);
    try {
      RapcmCallbackProxy proxy(7, 6, kReq, kReply);
      msg_callback_params_t mp = {&message, const_cast<char*>("from the agent's user")};
      _exit(proxy.callMessage(&mp) == 0 ? 0 : 5);
    } catch (...) {
      _exit(6);
    }
  }
  close(go[0]);
  close(said[1]);
  {
    RapcmCallback strangersServer(7, 5, kReq, kReply, &confirm, &message);
    RapcmCallback agentsServer(7, 6, kReq, kReply, &confirm, &message);
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    char c = 0;
    ASSERT_EQ(read(said[0], &c, 1), 1);
    ASSERT_EQ(c, 'c');
    // Queued behind the stranger's connection.
    RapcmCallbackProxy proxy(7, 5, kReq, kReply);
    msg_callback_params_t mp = {&message, const_cast<char*>("from the server's user")};
    EXPECT_EQ(proxy.callMessage(&mp), 0);
    EXPECT_TRUE(exitedWith(stranger, 0)) << "the stranger was not hung up on";
    EXPECT_TRUE(exitedWith(agent, 0)) << "the agent's user was not served";
  }
  close(go[1]);
  close(said[0]);
  std::vector<std::string> texts = messages.texts;
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"from the agent's user", "from the server's user"}));
  EXPECT_EQ(failures(),
            (std::vector<std::pair<int, std::string>>{{TAVO_SERVER_ACCEPT_FAILED,
                                                       "callback server could not accept a connection: "
                                                       "RapcmCallback::serverAccept: refused uid 54321 pid " +
                                                           std::to_string(stranger) + ". domain id = H"}}));
}

// The server's end of a connection goes away at its close even while a
// child forked by the host holds a copy of the descriptor.
TEST_F(CallbackServer, HangUpReachesThePeerWhileAForkedChildHoldsTheDescriptor) {
  RapcmCallback server(8, 3, kReq, kReply, &confirm, &message);
  RawClient raw(RuntimeRoot::sessionPath(8, 3));
  ASSERT_EQ(raw.sendMessage(kReq, &message, "taken"), 0);
  rapcm_msg_hdr_t hdr;
  ASSERT_EQ(raw.receive(hdr), 0);
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    close(hold[1]);
    _exit(read(hold[0], &c, 1) == 0 ? 0 : 1);
  }
  close(hold[0]);
  // A packet the server refuses ends its loop and closes the connection.
  writeJunkPacket(raw.fd());
  EXPECT_TRUE(raw.hungUp());
  close(hold[1]);
  EXPECT_TRUE(exitedWith(child, 0));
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
