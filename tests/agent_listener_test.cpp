// The listener's stop on a socket passed by a service manager, while a flood
// of clients keeps its backlog full.

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/AgentListener.h"
#include "plugin/platform/TavoPassedSockets.h"
#include "plugin/platform/TavoSocket.h"

using namespace tavo;

namespace {

// A stop that waited for room in the backlog while holding the lock the
// accepting thread needs for every connection never ended: SIGTERM hung.
TEST(AgentListenerStop, EndsOnAPassedSocketWhoseBacklogAFloodKeepsFull) {
  char dir[] = "/tmp/tavo-listener-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/agent";
  sockaddr_un addr;
  socklen_t len;
  ASSERT_TRUE(tavoUnixAddress(path, addr, len));
  int passed = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(passed, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(passed, 1), 0);
  tavoPassListener(path, passed);

  AgentListener listener(
      "test", [](int) {}, [](int, bool, const std::string&) {});
  AgentLimits limits;
  limits.connections = 0;  // every client refused, each after a look under the lock
  ASSERT_EQ(listener.start(path, 0600, limits).code(), 0);

  std::atomic<bool> flooding{true}, full{false};
  std::thread flood([&] {
    while (flooding.load()) {
      int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c < 0) continue;
      if (connect(c, reinterpret_cast<sockaddr*>(&addr), len) < 0 && errno == EAGAIN) full.store(true);
      close(c);
    }
  });
  // Bounded: a flood of its own is enough to fill a backlog of two.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !full.load() && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  ASSERT_TRUE(full.load());

  std::promise<void> stopped;
  std::future<void> done = stopped.get_future();
  std::thread stopper([&] {
    listener.stop();
    stopped.set_value();
  });
  bool ended = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  flooding.store(false);
  flood.join();
  if (!ended) {
    ADD_FAILURE() << "stop() did not return while the backlog was full";
    std::cout.flush();
    _exit(1);  // its threads wait on each other for good
  }
  stopper.join();

  // The passed socket goes on listening for the next start.
  ASSERT_EQ(listener.start(path, 0600, AgentLimits()).code(), 0);
  int c = tavoUnixConnect(path);
  EXPECT_GE(c, 0);
  EXPECT_TRUE(listener.waitForConnections(1, std::chrono::seconds(30), 1));
  if (c >= 0) close(c);
  listener.stop();
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
