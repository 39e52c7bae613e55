#ifndef TESTS_SUPPORT_SERVER_WATCH_H
#define TESTS_SUPPORT_SERVER_WATCH_H

// Watches callback servers through the callback layer's test seam: the
// thread that serves each, whether it holds its connection, whether its
// thread has ended. One watch at a time per process, made before the
// servers it watches and destroyed after them.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "plugin/callback/RapcmCallbackSeams.h"

class ServerWatch {
 public:
  ServerWatch() {
    current() = this;
    rapcmCallbackSeamSetServerHook(&ServerWatch::report);
  }
  ~ServerWatch() {
    rapcmCallbackSeamSetServerHook(nullptr);
    current() = nullptr;
  }
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;

  // The server's thread; its record starts when that thread does, before
  // the constructor returns.
  pthread_t thread(const RapcmCallback& server) { return record(server).thread; }
  bool connected(const RapcmCallback& server) { return record(server).connected; }
  // Waits until the server has taken its one connection (and so closed its
  // listener), even if it has lost it again since; false after `seconds`.
  bool waitTaken(const RapcmCallback& server, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return records_[&server].taken; });
  }
  // Waits until the server's thread is ending; false after `seconds`.
  bool waitExited(const RapcmCallback& server, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return records_[&server].exiting; });
  }

 private:
  struct Record {
    pthread_t thread{};
    bool connected = false;
    bool taken = false;
    bool exiting = false;
  };

  static ServerWatch*& current() {
    static ServerWatch* watch = nullptr;
    return watch;
  }
  static void report(const RapcmCallback* server, RapcmServerEvent event) {
    ServerWatch* w = current();
    {
      std::lock_guard<std::mutex> lock(w->mu_);
      Record& r = w->records_[server];
      switch (event) {
        case RapcmServerEvent::running:  // a new server, maybe at a dead one's address
          r = Record();
          r.thread = pthread_self();
          break;
        case RapcmServerEvent::connected:
          r.connected = r.taken = true;
          break;
        case RapcmServerEvent::disconnected:
          r.connected = false;
          break;
        case RapcmServerEvent::exiting:
          r.exiting = true;
          break;
      }
    }
    w->cv_.notify_all();
  }
  Record record(const RapcmCallback& server) {
    std::lock_guard<std::mutex> lock(mu_);
    return records_[&server];
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const RapcmCallback*, Record> records_;
};

#endif
