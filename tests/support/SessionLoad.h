#ifndef TESTS_SUPPORT_SESSION_LOAD_H
#define TESTS_SUPPORT_SESSION_LOAD_H

// Every session of every domain open at once: a callback server per
// (domain, session) with tokens of its own, and an agent-side thread per
// session that alternates confirm and message callbacks until it has made
// a given number of them or its time is up. Each text names its session
// and its place in the session's sequence, and each confirm answer names
// the call it answers, so a callback that is lost, repeated, delivered to
// another session or answered to the wrong call is a fault.

#include <stdint.h>
#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tavo/RapcmCallback.h>
#include <tavo/RapcmCallbackProxy.h>
#include <tavo/TavoPaths.h>
#include "tests/support/ServerWatch.h"

// One session's view from the caller's routines (server thread only, read
// after the server is gone) and from the agent side (its client thread).
struct LoadSession {
  unsigned domain, number;
  uint32_t req, reply;
  rapcm_confirm confirm;
  rapcm_msg message;
  // Server side: the next sequence number expected, and what went wrong.
  uint64_t nextSeq = 0;
  uint64_t routineCalls = 0;
  std::vector<std::string> faults;
  // Agent side.
  uint64_t answered = 0;
  std::vector<std::string> clientFaults;

  std::string name() const { return std::to_string(domain) + "/" + std::to_string(number); }

  void check(const char* text) {
    unsigned d = ~0u, s = ~0u;
    unsigned long long seq = ~0ull;
    if (text == nullptr || sscanf(text, "%u/%u/%llu", &d, &s, &seq) != 3) {
      faults.push_back(std::string("unreadable text ") + (text ? text : "<null>"));
      return;
    }
    if (d != domain || s != number)
      faults.push_back("crossed: " + std::string(text) + " reached " + name());
    else if (seq != nextSeq)
      faults.push_back("expected " + std::to_string(nextSeq) + ", got " + text +
                       (seq < nextSeq ? " (again)" : " (lost)"));
    nextSeq = seq + 1;
    ++routineCalls;
  }
  static int onConfirm(void* app, const char* text) {
    LoadSession* self = static_cast<LoadSession*>(app);
    self->check(text);
    return int(self->nextSeq & 0x7fff);  // tells the caller which call it answers
  }
  static int onMessage(void* app, const char* text) {
    static_cast<LoadSession*>(app)->check(text);
    return 0;
  }
};

class SessionLoad {
 public:
  SessionLoad() {
    for (unsigned d = 0; d < TAVO_NUM_DOMAINS; ++d)
      for (unsigned s = 0; s < TAVO_SESSIONS_PER_DOMAIN; ++s) {
        auto session = std::make_unique<LoadSession>();
        session->domain = d;
        session->number = s;
        // Tokens differ per session, so a message on the wrong connection
        // would fail its check instead of passing unnoticed.
        session->req = 0x10000u * (d + 1) + s;
        session->reply = 0x20000000u + 0x10000u * (d + 1) + s;
        session->confirm = {&LoadSession::onConfirm, session.get()};
        session->message = {&LoadSession::onMessage, session.get()};
        sessions_.push_back(std::move(session));
      }
  }

  // Serves every session until each client has made `calls` callbacks or
  // runFor has passed since all were connected. Returns once every server's
  // thread has ended by itself (its proxy gone) and the servers are deleted.
  void run(ServerWatch& watch, uint64_t calls, std::chrono::milliseconds runFor) {
    std::vector<std::unique_ptr<RapcmCallback>> servers;
    for (auto& s : sessions_)
      servers.emplace_back(new RapcmCallback(s->domain, s->number, s->req, s->reply, &s->confirm, &s->message));
    StartLine start(sessions_.size(), runFor);
    std::vector<std::thread> clients;
    for (auto& s : sessions_) clients.emplace_back(agentSide, std::ref(*s), std::ref(start), calls);
    for (auto& t : clients) t.join();
    for (size_t i = 0; i < servers.size(); ++i)
      if (!watch.waitExited(*servers[i])) sessions_[i]->faults.push_back("server thread still running");
  }

  // Every fault, with its session's name; each answered call must have
  // reached the routine once, and nothing arrived unasked.
  std::vector<std::string> faults() const {
    std::vector<std::string> out;
    for (auto& s : sessions_) {
      for (auto& f : s->faults) out.push_back(s->name() + " server: " + f);
      for (auto& f : s->clientFaults) out.push_back(s->name() + " agent: " + f);
      if (s->answered == 0) out.push_back(s->name() + ": nothing answered");
      if (s->routineCalls != s->answered)
        out.push_back(s->name() + ": " + std::to_string(s->routineCalls) + " routine calls for " +
                      std::to_string(s->answered) + " answered");
    }
    return out;
  }
  const std::vector<std::unique_ptr<LoadSession>>& sessions() const { return sessions_; }

 private:
  // Releases all client threads together once every proxy is connected.
  class StartLine {
   public:
    StartLine(size_t n, std::chrono::milliseconds runFor) : waiting_(n), runFor_(runFor) {}
    void arriveAndWait() {
      std::unique_lock<std::mutex> lock(mu_);
      if (--waiting_ == 0) {
        deadline_ = std::chrono::steady_clock::now() + runFor_;
        cond_.notify_all();
      }
      cond_.wait(lock, [&] { return waiting_ == 0; });
    }
    std::chrono::steady_clock::time_point deadline() {
      std::lock_guard<std::mutex> lock(mu_);
      return deadline_;
    }

   private:
    std::mutex mu_;
    std::condition_variable cond_;
    size_t waiting_;
    std::chrono::milliseconds runFor_;
    std::chrono::steady_clock::time_point deadline_;
  };

  static void agentSide(LoadSession& s, StartLine& start, uint64_t calls) {
    std::unique_ptr<RapcmCallbackProxy> proxy;
    try {
      proxy.reset(new RapcmCallbackProxy(s.domain, s.number, s.req, s.reply));
    } catch (const RapcmCallbackProxyException& e) {
      s.clientFaults.push_back("no connection: " + std::to_string(e.msgId));
    }
    start.arriveAndWait();
    if (!proxy) return;
    const auto deadline = start.deadline();
    char text[64];
    for (uint64_t seq = 0; seq < calls && std::chrono::steady_clock::now() < deadline; ++seq) {
      snprintf(text, sizeof text, "%u/%u/%llu", s.domain, s.number, (unsigned long long)seq);
      if (seq % 2 == 0) {
        confirm_callback_params_t p = {&s.confirm, text, -1};
        int rc = proxy->callConfirm(&p);
        if (rc != 0 || p.response != int((seq + 1) & 0x7fff)) {
          s.clientFaults.push_back("confirm " + std::string(text) + ": status " + std::to_string(rc) + " answer " +
                                   std::to_string(p.response));
          return;
        }
      } else {
        msg_callback_params_t p = {&s.message, text};
        int rc = proxy->callMessage(&p);
        if (rc != 0) {
          s.clientFaults.push_back("message " + std::string(text) + ": status " + std::to_string(rc));
          return;
        }
      }
      ++s.answered;
    }
  }

  std::vector<std::unique_ptr<LoadSession>> sessions_;
};

#endif
