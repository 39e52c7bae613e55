// The rendezvous against the rest of the process and the file system: a
// symlink swapped in at the bind, and children forked by other threads
// while sessions set up.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/callback_fixture.h"

namespace {

constexpr uint32_t kReq = 0x7e57, kReply = 0x7e58;

// While set, every AF_UNIX bind of the process is followed at once by a
// swap of the bound name for a symlink to this file.
std::atomic<const char*> gSwapTarget{nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  using Bind = int (*)(int, const struct sockaddr*, socklen_t);
  static const Bind real = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
  int rc = real(fd, addr, len);
  const char* target = gSwapTarget.load();
  if (rc == 0 && target != nullptr && addr->sa_family == AF_UNIX) {
    const char* name = reinterpret_cast<const sockaddr_un*>(addr)->sun_path;
    unlink(name);
    if (symlink(target, name) != 0) abort();
  }
  return rc;
}

namespace {

class Rendezvous : public CallbackTest {};

// The temporary name lies beside the path in a directory only this user and
// root can change, and in a private directory of its own otherwise.
TEST_F(Rendezvous, SymlinkSwappedInAtTheBindChangesNoOtherFileAndFailsTheServer) {
  const std::string target = root.path() + "/precious";
  ASSERT_EQ(close(open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const std::string dir = root.path() + "/domain_E";
  const std::string path = RuntimeRoot::sessionPath(4, 1);
  for (mode_t dirMode : {mode_t(0755), mode_t(01777)}) {
    SCOPED_TRACE(dirMode);
    ASSERT_EQ(chmod(dir.c_str(), dirMode), 0);
    gSwapTarget = target.c_str();
    try {
      RapcmCallback server(4, 1, kReq, kReply, &confirm, &message);
      ADD_FAILURE() << "listened through a swapped-in symlink";
    } catch (RapcmCallbackException& e) {
      EXPECT_EQ(e.msgId, TAVO_SERVER_LISTEN_FAILED);
    }
    gSwapTarget = nullptr;

    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing was renamed onto the path, and the plain file made for it
    // went with the failed session.
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(countEntries(dir.c_str()), 0u) << "temporary name, directory or plain file left behind";

    // The next server at the path is not hindered.
    RapcmCallback server(4, 1, kReq, kReply, &confirm, &message);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, unsigned(FIFO_MODE));
    EXPECT_EQ(countEntries(dir.c_str()), 1u);
  }
}

// The file-creation mask is shared by every thread and inherited by every
// child: a child forked while sessions set up on another thread must get
// the mask its parent set, never one of the rendezvous's.
TEST_F(Rendezvous, ChildForkedDuringSetUpKeepsTheParentsMask) {
  constexpr mode_t kMask = 027;
  const mode_t saved = umask(kMask);
  std::atomic<bool> done{false};
  std::thread sessions([&] {
    for (int i = 0; i < 400; ++i) delete new RapcmCallback(i % 18, i % 10, kReq, kReply, &confirm, &message);
    done = true;
  });
  int forks = 0, wrong = 0;
  while (!done || forks == 0) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(umask(0) == kMask ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ++forks;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++wrong;
  }
  sessions.join();
  umask(saved);
  EXPECT_EQ(wrong, 0) << "of " << forks << " children";
}

}  // namespace

namespace {

// A session's name goes with it; another user's name (here root's library
// meets a file of uid 65534, as in a shared domain folder) is neither
// removed nor followed, and a name that is no longer this session's socket
// is left to whoever holds it now.
TEST_F(Rendezvous, OnlyTheSessionsOwnNameIsEverRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string path = RuntimeRoot::sessionPath(4, 2);
  const std::string target = root.path() + "/precious";
  ASSERT_EQ(close(open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  struct stat st;
  {
    RapcmCallback server(4, 2, kReq, kReply, &confirm, &message);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the name outlived its session";

  struct Planted {
    const char* name;
    std::function<int()> make;
  } planted[] = {
      {"file", [&] { return close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666)); }},
      {"symlink", [&] { return symlink(target.c_str(), path.c_str()); }},
      {"fifo", [&] { return mkfifo(path.c_str(), 0666); }},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(p.make(), 0);
    ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
    log.clear();
    EXPECT_THROW(RapcmCallback(4, 2, kReq, kReply, &confirm, &message), RapcmCallbackException);
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "another user's name was removed";
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_TRUE(log.contains("the name is held by uid 65534"));
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(unlink(path.c_str()), 0);
  }

  // Replaced while the session ran (a later holder of the number): kept.
  {
    RapcmCallback server(4, 2, kReq, kReply, &confirm, &message);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666)), 0);
  }
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
}

}  // namespace
