// The callback channel against the system calls it cannot avoid:
// - a confirm round trip (request, reply, acknowledgement: three 4096-byte
//   packets) through RapcmCallbackProxy::callConfirm and a RapcmCallback
//   server thread, against the same three packets between two threads;
// - one 1 MiB message through rapcm_snd_msg / rapcm_rcv_msg, against the
//   same packets written and read with bare poll/read/write;
// - a session opened and closed (server constructed, proxy connected, both
//   destroyed), against a bare thread start, bind, listen, rename, connect,
//   accept, close and join;
// - the same two, from one thread on one domain and from 18 threads at once,
//   one domain each: how session set-up scales against how the system calls
//   themselves do.

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <tavo/RapcmCallback.h>
#include <tavo/RapcmCallbackProxy.h>
#include "bench/bench_support.h"

namespace {

constexpr uint32_t kReq = 0x5eed0001, kReply = 0x5eed0002;
constexpr size_t kMessageBytes = 1 << 20;

int answer(void*, const char*) { return 1; }
rapcm_confirm gConfirm = {answer, nullptr};
rapcm_msg gMessage = {answer, nullptr};

struct SocketPair {
  int fd[2];
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) abort();
  }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
};

// ---- confirm round trip

void confirm_round_trip_tavo(benchmark::State& state) {
  bench::runtimeRoot();
  bench::pinTo(1);  // the server thread
  RapcmCallback server(0, 0, kReq, kReply, &gConfirm, &gMessage);
  bench::pinTo(0);
  RapcmCallbackProxy proxy(0, 0, kReq, kReply);
  confirm_callback_params_t params = {&gConfirm, const_cast<char*>("Unconfigure board SB3?"), 0};
  for (auto _ : state) {
    if (proxy.callConfirm(&params) != 0 || params.response != 1) {
      state.SkipWithError("confirm failed");
      break;
    }
  }
}

void confirm_round_trip_raw(benchmark::State& state) {
  SocketPair pair;
  bench::pinTo(1);
  std::thread server([fd = pair.fd[1]] {
    char packet[RAPCM_PACKET_SIZE] = {};
    while (bench::rawRecv(fd, packet, sizeof packet) && bench::rawSend(fd, packet, sizeof packet) &&
           bench::rawRecv(fd, packet, sizeof packet)) {
    }
  });
  bench::pinTo(0);
  char packet[RAPCM_PACKET_SIZE] = {};
  for (auto _ : state) {
    if (!bench::rawSend(pair.fd[0], packet, sizeof packet) || !bench::rawRecv(pair.fd[0], packet, sizeof packet) ||
        !bench::rawSend(pair.fd[0], packet, sizeof packet)) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
  shutdown(pair.fd[0], SHUT_RDWR);
  server.join();
}

// ---- one 1 MiB message

// The receiver answers each whole message with one byte, so that the
// sender's iteration spans the delivery, not just the writes.
void message_1mib_tavo(benchmark::State& state) {
  SocketPair pair;
  bench::pinTo(1);
  std::thread receiver([fd = pair.fd[1]] {
    for (;;) {
      rapcm_msg_hdr_t hdr;
      apcm_params_t params;
      int unused = 0;
      if (rapcm_rcv_msg(fd, &hdr, &params, &unused, -1) != 0) break;
      // Checked at its ends only: a scan of the text would be the
      // benchmark's cost, not the wire's.
      const char* text = params.msg_params.message;
      bool whole = text != nullptr && text[0] == 'm' && text[kMessageBytes - 1] == 'm' && text[kMessageBytes] == '\0';
      rapcm_cleanup_params(hdr.message_opcode, &params);
      char done = whole ? 'y' : 'n';
      if (write(fd, &done, 1) != 1) break;
    }
  });
  bench::pinTo(0);
  std::string text(kMessageBytes, 'm');
  apcm_params_t params;
  memset(&params, 0, sizeof params);
  params.msg_params.msgp = &gMessage;
  params.msg_params.message = &text[0];
  rapcm_msg_hdr_t hdr = {RAPCM_CONF_MESSAGE_CALLBACK, RAPCM_REQUEST, {0, 0}, 0, kReq, 0};
  for (auto _ : state) {
    char done = 0;
    if (rapcm_snd_msg(pair.fd[0], &hdr, &params, 0) != 0 || read(pair.fd[0], &done, 1) != 1 || done != 'y') {
      state.SkipWithError("message failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessageBytes));
  shutdown(pair.fd[0], SHUT_RDWR);
  receiver.join();
}

// As many packets as the message above takes: its payload is the text with
// its NUL and padding plus 12 bytes.
constexpr size_t kMessagePackets = (kMessageBytes + 8 + 12 + RAPCM_MSG_DATA_SIZE - 1) / RAPCM_MSG_DATA_SIZE;

void message_1mib_raw(benchmark::State& state) {
  SocketPair pair;
  bench::pinTo(1);
  std::thread receiver([fd = pair.fd[1]] {
    std::vector<char> in(kMessagePackets * RAPCM_PACKET_SIZE);
    for (;;) {
      for (size_t i = 0; i < kMessagePackets; ++i)
        if (!bench::rawRecv(fd, &in[i * RAPCM_PACKET_SIZE], RAPCM_PACKET_SIZE)) return;
      char done = 'y';
      if (write(fd, &done, 1) != 1) return;
    }
  });
  bench::pinTo(0);
  std::vector<char> out(kMessagePackets * RAPCM_PACKET_SIZE, 'm');
  for (auto _ : state) {
    bool ok = true;
    for (size_t i = 0; i < kMessagePackets && ok; ++i)
      ok = bench::rawSend(pair.fd[0], &out[i * RAPCM_PACKET_SIZE], RAPCM_PACKET_SIZE);
    char done = 0;
    if (!ok || read(pair.fd[0], &done, 1) != 1) {
      state.SkipWithError("raw message failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMessageBytes));
  shutdown(pair.fd[0], SHUT_RDWR);
  receiver.join();
}

// ---- session open and close

// One session of domain `domain`, opened and closed.
bool openCloseSession(unsigned domain) {
  try {
    RapcmCallback* server = new RapcmCallback(domain, 0, kReq, kReply, &gConfirm, &gMessage);
    RapcmCallbackProxy* proxy = new RapcmCallbackProxy(domain, 0, kReq, kReply);
    delete proxy;
    delete server;
    return true;
  } catch (...) {
    return false;
  }
}

// Each session starts a thread of its own: both threads share the pair.
void session_open_close_tavo(benchmark::State& state) {
  bench::runtimeRoot();
  bench::pinTo(-1);
  for (auto _ : state) {
    if (!openCloseSession(1)) {
      state.SkipWithError("session failed");
      break;
    }
  }
}

struct RawSession {
  std::string path, temp;
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool listening = false;
  bool ok = false;

  static bool address(const std::string& p, sockaddr_un& addr) {
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (p.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
  }

  static void* serve(void* arg) {
    RawSession* s = static_cast<RawSession*>(arg);
    sockaddr_un addr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && address(s->temp, addr) && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              listen(fd, 1) == 0 && rename(s->temp.c_str(), s->path.c_str()) == 0;
    pthread_mutex_lock(&s->mu);
    s->listening = true;
    s->ok = ok;
    pthread_mutex_unlock(&s->mu);
    pthread_cond_signal(&s->cond);
    if (ok) {
      int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) close(conn);
    }
    if (fd >= 0) close(fd);
    return nullptr;
  }

  // One raw session at path: false when any step failed.
  static bool run(const std::string& path) {
    RawSession s;
    s.path = path;
    s.temp = path + ".tmp";
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RawSession::serve, &s) != 0) return false;
    pthread_mutex_lock(&s.mu);
    while (!s.listening) pthread_cond_wait(&s.cond, &s.mu);
    pthread_mutex_unlock(&s.mu);
    sockaddr_un addr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok =
        s.ok && RawSession::address(path, addr) && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    pthread_join(thread, nullptr);
    return ok;
  }
};

void session_open_close_raw(benchmark::State& state) {
  const std::string path = bench::runtimeRoot() + "/domain_C/raw_session";
  bench::pinTo(-1);
  for (auto _ : state) {
    if (!RawSession::run(path)) {
      state.SkipWithError("raw session failed");
      break;
    }
  }
}

// ---- session set-up, one domain against all of them at once

// Every thread on every CPU the process may use, one domain each.
void session_setup_tavo(benchmark::State& state) {
  bench::runtimeRoot();
  bench::unpin();
  const unsigned domain = unsigned(state.thread_index()) % TAVO_NUM_DOMAINS;
  for (auto _ : state) {
    if (!openCloseSession(domain)) {
      state.SkipWithError("session failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void session_setup_raw(benchmark::State& state) {
  const unsigned domain = unsigned(state.thread_index()) % TAVO_NUM_DOMAINS;
  const std::string path = bench::runtimeRoot() + "/domain_" + tavoDomainLetter(domain) + "/raw_session";
  bench::unpin();
  for (auto _ : state) {
    if (!RawSession::run(path)) {
      state.SkipWithError("raw session failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(confirm_round_trip_tavo)->UseRealTime();
BENCHMARK(confirm_round_trip_raw)->UseRealTime();
BENCHMARK(message_1mib_tavo)->UseRealTime();
BENCHMARK(message_1mib_raw)->UseRealTime();
BENCHMARK(session_open_close_tavo)->UseRealTime();
BENCHMARK(session_open_close_raw)->UseRealTime();
BENCHMARK(session_setup_tavo)->Threads(1)->Threads(int(TAVO_NUM_DOMAINS))->UseRealTime();
BENCHMARK(session_setup_raw)->Threads(1)->Threads(int(TAVO_NUM_DOMAINS))->UseRealTime();

BENCHMARK_MAIN();
