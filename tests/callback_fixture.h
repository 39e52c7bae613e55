#ifndef TESTS_CALLBACK_FIXTURE_H
#define TESTS_CALLBACK_FIXTURE_H

// Fixtures for the callback channel: a private runtime root per test, a
// watch on the servers' threads, a recorder for the caller's routines, a
// raw connection for crafted messages and descriptor/thread counters.

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <tavo/RapcmCallback.h>
#include <tavo/RapcmCallbackMsgs.h>
#include <tavo/TavoPaths.h>
#include "plugin/platform/TavoSocket.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ServerWatch.h"
#include "tests/support/TempRuntimeRoot.h"

constexpr int kWaitSeconds = 20;

// A fresh runtime root with the domain directories (all, or none).
class RuntimeRoot : public TempRuntimeRoot {
 public:
  explicit RuntimeRoot(bool withDomains = true) : TempRuntimeRoot("tavo-cb", {withDomains}) {}
  static std::string sessionPath(unsigned d, unsigned s) { return std::string(TAVO_DOMAINS[d]) + TAVO_SESSIONS[s]; }
};

// Records what the caller's routines received and on which thread.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> texts;  // "<null>" for a null text
  std::vector<pthread_t> threads;
  int answer = 1;

  void note(const char* text) {
    std::lock_guard<std::mutex> lock(mu);
    texts.push_back(text ? text : "<null>");
    threads.push_back(pthread_self());
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(mu);
    return texts.size();
  }
  static int confirm(void* app, const char* text) {
    Recorder* r = static_cast<Recorder*>(app);
    r->note(text);
    return r->answer;
  }
  static int message(void* app, const char* text) {
    static_cast<Recorder*>(app)->note(text);
    return 99;  // ignored by the server
  }
};

inline int otherRoutine(void*, const char*) { return 5; }

// The caller's side of a session: its log, a runtime root of its own and
// recording confirm and message routines.
class CallbackTest : public ::testing::Test {
 protected:
  // id and text of every failure record, in order.
  std::vector<std::pair<int, std::string>> failures() {
    std::vector<std::pair<int, std::string>> out;
    for (auto& r : log.records())
      if (r.msgClass == TAVO_CLASS_FAILURE) out.emplace_back(r.id, r.text);
    return out;
  }
  LogCapture log;
  ServerWatch watch;
  RuntimeRoot root;
  Recorder confirms, messages;
  rapcm_confirm confirm{&Recorder::confirm, &confirms};
  rapcm_msg message{&Recorder::message, &messages};
};

// A raw connection to a server path, for messages the proxy never sends.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(tavoUnixConnect(path)) {}
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  int send(uint8_t opcode, uint8_t type, uint32_t req, apcm_params_t* params = nullptr) {
    apcm_params_t none;
    memset(&none, 0, sizeof none);
    rapcm_msg_hdr_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.message_opcode = opcode;
    hdr.data_type = type;
    hdr.random_req = req;
    return rapcm_snd_msg(fd_, &hdr, params ? params : &none, 0);
  }
  int sendConfirm(uint32_t req, rapcm_confirm* c, const char* text) {
    apcm_params_t p;
    memset(&p, 0, sizeof p);
    p.confirm_params.confp = c;
    p.confirm_params.message = const_cast<char*>(text);
    return send(RAPCM_CONF_CONFIRM_CALLBACK, RAPCM_REQUEST, req, &p);
  }
  int sendMessage(uint32_t req, rapcm_msg* m, const char* text) {
    apcm_params_t p;
    memset(&p, 0, sizeof p);
    p.msg_params.msgp = m;
    p.msg_params.message = const_cast<char*>(text);
    return send(RAPCM_CONF_MESSAGE_CALLBACK, RAPCM_REQUEST, req, &p);
  }
  // One answer within kWaitSeconds: its header and, for a confirm reply,
  // the response. -2 on a time-out.
  int receive(rapcm_msg_hdr_t& hdr, int* response = nullptr) {
    apcm_params_t p;
    int unused = 0;
    int rc = rapcm_rcv_msg(fd_, &hdr, &p, &unused, kWaitSeconds * 1000);
    if (rc == 0 && response) *response = p.confirm_params.response;
    if (rc == 0) rapcm_cleanup_params(hdr.message_opcode, &p);
    return rc;
  }
  // True when nothing at all is waiting to be read right now.
  bool nothingPending() {
    struct pollfd pfd = {fd_, POLLIN, 0};
    return poll(&pfd, 1, 0) == 0;
  }
  // Waits for the server end to hang up.
  bool hungUp() {
    struct pollfd pfd = {fd_, POLLHUP, 0};
    return poll(&pfd, 1, kWaitSeconds * 1000) == 1 && (pfd.revents & POLLHUP);
  }

 private:
  int fd_;
};

inline size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}
inline size_t openFds() { return countEntries("/proc/self/fd"); }
inline size_t liveThreads() { return countEntries("/proc/self/task"); }

// Thread-count baselines are taken after one server lifecycle: the first
// thread a process creates may start helper threads of a sanitizer runtime.
inline void warmUp(rapcm_confirm* confirm, rapcm_msg* message) {
  delete new RapcmCallback(0, 0, 1, 2, confirm, message);
}

// A joined thread's task entry goes a moment after pthread_join returns (the
// kernel clears the thread id before it reaps the task), and nothing signals
// that: yield until the count drops to `expected`, for at most kWaitSeconds.
inline size_t threadsSettledAt(size_t expected) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  size_t n = liveThreads();
  while (n > expected) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > kWaitSeconds) break;
    sched_yield();
    n = liveThreads();
  }
  return n;
}

#endif
