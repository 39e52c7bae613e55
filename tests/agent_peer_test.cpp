// Another local user against the agent socket and the HKB door: refused with
// a protocol error and a log line naming the uid, while this user is served.
// The other user's client is a child forked before any thread exists (its
// own executable for that reason) that drops to an unused uid.

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <tavo/TavoPaths.h>
#include <tavo/rapcm.h>
#include "agent/HkbService.h"
#include "plugin/platform/KelvoEvent.h"
#include "plugin/platform/KelvoEventWire.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedAgent.h"

using namespace tavo;

namespace {

constexpr int kWaitMs = 20000;

uid_t unusedUid() {
  for (uid_t uid = 61000; uid < 65000; ++uid)
    if (getpwuid(uid) == nullptr && getgrgid(uid) == nullptr) return uid;
  return 0;
}

struct Results {
  int agent = -1;  // rapcm_ap_id_cmp's result
  int hkb = -1;    // sendIt's status
};

// The other user's side: waits for the root's path on `go`, asks the agent
// and posts one board event, and writes what came back to `out`.
[[noreturn]] void otherUser(uid_t uid, int go, int out) {
  Results r;
  char path[512] = {};
  ssize_t n = read(go, path, sizeof path - 1);
  if (n > 0 && setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) {
    tavoSetRuntimeDir(path);
    r.agent = rapcm_ap_id_cmp(3, 0, "SB1", "SB2");
    KelvoEventFrame frame;
    frame.setEventText("3:SB1");
    r.hkb = KelvoSendEvent(tavoHkbDoorPath().c_str(), 10, nullptr).sendIt(frame);
  }
  (void)!write(out, &r, sizeof r);
  _exit(0);
}

TEST(AgentPeerTest, AnotherUserIsRefusedByTheAgentAndTheHkbDoor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  uid_t other = unusedUid();
  ASSERT_NE(other, 0u);
  int go[2], out[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    close(out[0]);
    otherUser(other, go[0], out[1]);
  }
  close(go[0]);
  close(out[1]);

  LogCapture log;
  AgentRuntime rt;
  ASSERT_TRUE(rt.started);
  struct stat st;
  ASSERT_EQ(stat(tavoAgentSocketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Open the way so that only the peer check stands between them and us.
  rt.server.stop();
  ASSERT_EQ(rt.server.start(tavoAgentSocketPath(), 0666).code(), 0);
  ASSERT_EQ(chmod(rt.root.path().c_str(), 0711), 0);
  std::atomic<int> events{0};
  HkbService hkb([&](const KelvoEventFrame&) { return ++events, 0; });
  ASSERT_EQ(hkb.start(tavoHkbDoorPath(), 0666).code(), 0);

  ASSERT_EQ(write(go[1], rt.root.path().c_str(), rt.root.path().size()), ssize_t(rt.root.path().size()));
  Results r;
  pollfd p = {out[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
  ASSERT_EQ(read(out[0], &r, sizeof r), ssize_t(sizeof r));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(go[1]);
  close(out[0]);

  EXPECT_EQ(r.agent, TAVO_AGENT_PROTOCOL_ERROR);
  EXPECT_EQ(r.hkb, KELVO_REPLY_REFUSED);
  EXPECT_TRUE(rt.agent.sessionsGranted().empty());
  EXPECT_EQ(events.load(), 0);
  const std::string named = "uid " + std::to_string(other) + " may not use this service";
  EXPECT_TRUE(log.contains("AgentServer: connection refused: " + named));
  EXPECT_TRUE(log.contains("HKB service: connection refused: " + named));

  // This user is still served by both.
  EXPECT_EQ(rapcm_ap_id_cmp(3, 0, "SB1", "SB2"), 0);
  KelvoEventFrame frame;
  frame.setEventText("3:SB1");
  EXPECT_EQ(KelvoSendEvent(tavoHkbDoorPath().c_str(), 10, nullptr).sendIt(frame), 0);
  EXPECT_EQ(events.load(), 1);
}

}  // namespace
