// The callback server's lifecycle: the server thread, the rendezvous at the
// session's path, the one accepted connection and the dispatch loop.

#include <tavo/RapcmCallback.h>

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include <tavo/TavoPaths.h>
#include "plugin/callback/RapcmCallbackLog.h"
#include "plugin/callback/RapcmCallbackSeams.h"
#include "plugin/platform/TavoJournal.h"
#include "plugin/platform/TavoRendezvous.h"

namespace {

// The server's mutexes are plain pthread mutexes, members of the installed
// class, so its layout fixes them: the lock annotations cannot name them.
// Each guards what its name says (clientFdMutex also listenFd and
// stopping); none is taken while another is held.
void lockLogged(pthread_mutex_t* m) {
  int rc = pthread_mutex_lock(m);
  if (rc != 0) SERVER_LOG_FAILURE(PTHREAD_MUTEX_LOCK_FAILED, rc);
}

void unlockLogged(pthread_mutex_t* m) {
  int rc = pthread_mutex_unlock(m);
  if (rc != 0) SERVER_LOG_FAILURE(PTHREAD_MUTEX_UNLOCK_FAILED, rc);
}

void initMutex(pthread_mutex_t* m) {
  int rc = pthread_mutex_init(m, nullptr);
  if (rc != 0) SERVER_LOG_FAILURE(PTHREAD_MUTEX_INIT_FAILED, rc);
}

void initCond(pthread_cond_t* c) {
  int rc = pthread_cond_init(c, nullptr);
  if (rc != 0) SERVER_LOG_FAILURE(PTHREAD_COND_INIT_FAILED, rc);
}

void destroyMutex(pthread_mutex_t* m) {
  int rc = pthread_mutex_destroy(m);
  if (rc != 0) SERVER_LOG_FAILURE(PTHREAD_MUTEX_DESTROY_FAILED, rc);
}

void destroyCond(pthread_cond_t* c) {
  int rc = pthread_cond_destroy(c);
  if (rc != 0) SERVER_LOG_FAILURE(PTHREAD_COND_DESTROY_FAILED, rc);
}

// A shutdown first: a child that inherited the descriptor would keep the
// connection open past the close, and the peer would never see it end.
void shutdownAndClose(int fd) {
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

// The host's handlers (a SIGCHLD handler, say) must not run on the server
// thread: every signal there would cut its waits short. The thread starts
// with every signal blocked that the kernel does not raise for a fault of
// the thread itself. Given in the attributes, the mask never touches the
// creating thread's own.
int createWithSignalsBlocked(pthread_t* thread, pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  sigset_t blocked;
  sigfillset(&blocked);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&blocked, sig);
  if (pthread_attr_setsigmask_np(attr, &blocked) == 0) return pthread_create(thread, attr, routine, arg);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  int rc = pthread_create(thread, attr, routine, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

// Nothing thrown on the server thread may end the host program, logging
// included: a log line that cannot be built is dropped.
#define SERVER_LOG_QUIETLY(...)        \
  do {                                 \
    try {                              \
      SERVER_LOG_FAILURE(__VA_ARGS__); \
    } catch (...) {                    \
    }                                  \
  } while (0)

// The session's name, cleared for a new plain file: a leftover of this
// user's is removed, anything of another user's (left over, planted or
// live) is neither followed nor removed. False with why.
bool clearOwnName(const std::string& path, std::string& why) {
  uid_t holder = 0;
  int held = tavoNameHolder(path.c_str(), &holder);
  if (held < 0) {
    why = strerror(errno);
    return false;
  }
  if (held == 0) return true;
  if (holder != geteuid()) {
    why = "the name is held by uid " + std::to_string(holder);
    return false;
  }
  if (unlink(path.c_str()) < 0 && errno != ENOENT) {
    why = strerror(errno);
    return false;
  }
  return true;
}

// The plain file of a rendezvous that failed after making it.
void removeOwnPlainFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size == 0)
    unlink(path.c_str());
}

}  // namespace

RapcmCallback::RapcmCallback(unsigned domainId, unsigned sessionId, unsigned long randomReq, unsigned long randomReply,
                             rapcm_confirm* confp, rapcm_msg* msgp)
    : domainId(domainId),
      listenFd(BAD_FD),
      clientFd(BAD_FD),
      serverThread(),
      threadState(THREAD_NOT_STARTED),
      listenState(LISTEN_PENDING),
      confp(confp),
      msgp(msgp),
      randomReq(uint32_t(randomReq)),
      randomReply(uint32_t(randomReply)),
      stopping(false) {
  if (domainId >= TAVO_NUM_DOMAINS || sessionId >= TAVO_SESSIONS_PER_DOMAIN)
    throw RapcmCallbackException(TAVO_PARAM_INVALID);
  pipeName = std::string(TAVO_DOMAINS[domainId]) + TAVO_SESSIONS[sessionId];
  memset(&msgHdr, 0, sizeof msgHdr);

  initMutex(&threadStateMutex);
  initMutex(&listenStateMutex);
  initCond(&threadStateCond);
  initCond(&listenStateCond);
  initMutex(&clientFdMutex);
  int rc = pthread_attr_init(&threadAttr);
  if (rc != 0) SERVER_LOG_FAILURE(PTHREAD_ATTR_INIT_FAILED, rc);

  rc = createWithSignalsBlocked(&serverThread, &threadAttr, serverExec, this);
  if (rc != 0) {
    SERVER_LOG_FAILURE(PTHREAD_CREATE_FAILED, rc);
    destroySync();
    throw RapcmCallbackException(PTHREAD_CREATE_FAILED);
  }

  lockLogged(&listenStateMutex);
  while (listenState == LISTEN_PENDING) pthread_cond_wait(&listenStateCond, &listenStateMutex);
  int outcome = listenState;
  unlockLogged(&listenStateMutex);

  if (outcome == LISTEN_FAILED) {
    // The thread is ending by itself; it must be gone before the object is.
    joinServer();
    destroySync();
    throw RapcmCallbackException(TAVO_SERVER_LISTEN_FAILED);
  }
}

RapcmCallback::~RapcmCallback() {
  // shutdown, not close, releases a thread blocked in accept or in a
  // receive; the descriptors are closed once the thread is gone.
  lockLogged(&clientFdMutex);
  stopping = true;
  if (clientFd != BAD_FD) shutdown(clientFd, SHUT_RDWR);
  if (listenFd != BAD_FD) shutdown(listenFd, SHUT_RDWR);
  unlockLogged(&clientFdMutex);

  lockLogged(&threadStateMutex);
  while (threadState == THREAD_RUNNING) pthread_cond_wait(&threadStateCond, &threadStateMutex);
  unlockLogged(&threadStateMutex);
  joinServer();

  if (clientFd != BAD_FD) close(clientFd);
  if (listenFd != BAD_FD) close(listenFd);
  clientFd = listenFd = BAD_FD;
  // The session is over: its name must not stop the next holder of the
  // number, whoever that is, from setting up.
  if (listenState == LISTEN_LISTENING) tavoFdetach(pipeName.c_str());
  destroySync();
}

void RapcmCallback::joinServer() {
  int rc = pthread_join(serverThread, nullptr);
  if (rc != 0) SERVER_LOG_FAILURE(PTHREAD_JOIN_FAILED, rc);
}

void RapcmCallback::destroySync() {
  destroyMutex(&threadStateMutex);
  destroyCond(&threadStateCond);
  destroyMutex(&listenStateMutex);
  destroyCond(&listenStateCond);
  destroyMutex(&clientFdMutex);
  pthread_attr_destroy(&threadAttr);
}

void* RapcmCallback::serverExec(void* arg) {
  RapcmCallback* self = static_cast<RapcmCallback*>(arg);
  try {
    tavoJournalSetDomain(int(self->domainId));
  } catch (...) {
    // Its entries then name no domain.
  }
  self->setStateRunning();
  int rc = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  if (rc != 0) SERVER_LOG_QUIETLY(TAVO_PTHREAD_CANCEL_ENABLE_FAILED, "RapcmCallback::serverExec ");
  try {
    if (self->serverListen() == 0 && self->serverAccept() == 0) {
      while (self->methodDispatch() == 0) {
      }
    }
  } catch (const std::bad_alloc&) {
    SERVER_LOG_QUIETLY(MEM_ALLOC_FAILED, "RapcmCallback::serverExec, domain id = " + rapcmDomainLetter(self->domainId));
    self->serverAbandoned();
  } catch (...) {
    SERVER_LOG_QUIETLY(TAVO_CALLBACK_NO_CONNECTION, "RapcmCallback::serverExec: a callback failed, domain id = " +
                                                        rapcmDomainLetter(self->domainId));
    self->serverAbandoned();
  }
  self->setStateExiting();
  return nullptr;
}

// The thread gives the session up: the constructor must not wait for a
// listen that never ends, nor the proxy in the queue of a listener nobody
// accepts on, or for answers nobody sends.
void RapcmCallback::serverAbandoned() {
  lockLogged(&listenStateMutex);
  bool pending = listenState == LISTEN_PENDING;
  if (pending) listenState = LISTEN_FAILED;
  unlockLogged(&listenStateMutex);
  if (pending) pthread_cond_signal(&listenStateCond);
  lockLogged(&clientFdMutex);
  closeListenFdLocked();
  unlockLogged(&clientFdMutex);
  closeClientFd();
}

int RapcmCallback::serverListen() {
  // FIFO_MODE exactly, whatever the process's file-creation mask: the
  // mask is never changed, as other threads' children would inherit it.
  int ends[2] = {BAD_FD, BAD_FD};
  bool ok = false, made = false;
  std::string why;
  try {
    ok = clearOwnName(pipeName, why) && (made = tavoCreatFile(pipeName.c_str(), FIFO_MODE) == 0) &&
         tavoPipe(ends) == 0 && tavoPushConnld(ends[1]) == 0 && tavoFattach(ends[1], pipeName.c_str()) == 0;
  } catch (const std::bad_alloc&) {
    ok = false;
    why = "out of memory";
  }
  if (ends[1] != BAD_FD) close(ends[1]);
  if (!ok && ends[0] != BAD_FD) close(ends[0]);
  if (!ok && made) removeOwnPlainFile(pipeName);

  lockLogged(&listenStateMutex);
  if (ok) {
    listenFd = ends[0];
    listenState = LISTEN_LISTENING;
    try {
      SERVER_LOG(TAVO_CLASS_TRACE, 0, "RapcmCallback::serverListen okay, file: %s", pipeName);
    } catch (...) {
    }
  } else {
    listenFd = BAD_FD;
    listenState = LISTEN_FAILED;
    if (!why.empty()) {
      try {
        SERVER_LOG(TAVO_CLASS_WARNING, 0, "%s", "RapcmCallback::serverListen, file: " + pipeName + ": " + why);
      } catch (...) {
      }
    }
    SERVER_LOG_QUIETLY(TAVO_SERVER_LISTEN_FAILED, "RapcmCallback::serverListen, file: " + pipeName +
                                                      " domain id = " + rapcmDomainLetter(domainId));
  }
  // Signalled once the lock is free: a waiter woken while it is still held
  // at once blocks on it again, which cost a session a fifth of its start.
  unlockLogged(&listenStateMutex);
  pthread_cond_signal(&listenStateCond);
  return ok ? 0 : -1;
}

int RapcmCallback::serverAccept() {
  if (clientFd != BAD_FD) {
    SERVER_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED,
                       "RapcmCallback::serverAccept: failed because clientFd already taken. "
                       "domain id = " +
                           rapcmDomainLetter(domainId));
    return -1;
  }
  for (;;) {
    int fd = tavoRecvFd(listenFd);
    if (fd < 0) {
      // Released by the destructor: a session that got no callback, not a
      // failure.
      if (isStopping()) return -1;
      SERVER_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED,
                         "RapcmCallback::serverAccept: failed in ioctl domain id = " + rapcmDomainLetter(domainId));
      lockLogged(&clientFdMutex);
      closeListenFdLocked();
      unlockLogged(&clientFdMutex);
      return -1;
    }
    // Refused before a byte is read; the right peer may still come.
    if (!peerAllowed(fd)) {
      shutdownAndClose(fd);
      continue;
    }
    // A connection queued before the destructor's shutdown is still handed
    // out; nobody would release a receive on it.
    lockLogged(&clientFdMutex);
    bool taken = !stopping;
    if (taken) {
      clientFd = fd;
      closeListenFdLocked();
    }
    unlockLogged(&clientFdMutex);
    if (!taken) {
      shutdownAndClose(fd);
      return -1;
    }
    rapcmServerSeamReport(this, RapcmServerEvent::connected);
    return 0;
  }
}

// The server process's own user, root, and the agent's user (the owner of
// the agent socket the session came through) reach the path by right;
// anybody else who can is refused.
bool RapcmCallback::peerAllowed(int fd) {
  pid_t pid = 0;
  uid_t uid = 0;
  if (tavoPeerCred(fd, &pid, &uid) != 0) {
    SERVER_LOG_FAILURE(
        TAVO_SERVER_ACCEPT_FAILED,
        "RapcmCallback::serverAccept: peer credentials unknown. domain id = " + rapcmDomainLetter(domainId));
    return false;
  }
  if (uid == geteuid() || uid == 0) return true;
  uid_t agentOwner;
  if (tavoFileOwner(tavoAgentSocketPath().c_str(), &agentOwner) == 0 && uid == agentOwner) return true;
  SERVER_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED, "RapcmCallback::serverAccept: refused uid " + std::to_string(uid) +
                                                    " pid " + std::to_string(pid) +
                                                    ". domain id = " + rapcmDomainLetter(domainId));
  return false;
}

// One connection per server: with the listener gone, a later opener fails
// at once instead of waiting in its queue for a server that never comes.
// Called with clientFdMutex held.
void RapcmCallback::closeListenFdLocked() {
  if (listenFd != BAD_FD) shutdownAndClose(listenFd);
  listenFd = BAD_FD;
}

bool RapcmCallback::isStopping() {
  lockLogged(&clientFdMutex);
  bool stop = stopping;
  unlockLogged(&clientFdMutex);
  return stop;
}

int RapcmCallback::methodDispatch() {
  apcm_params_t params;
  memset(&params, 0, sizeof params);
  int size = 0;
  int rc = receiveResponse(&params, size);
  int opcode = msgHdr.message_opcode;
  try {
    if (rc == 0) {
      switch (opcode) {
        case RAPCM_CONF_CONFIRM_CALLBACK:
          if (msgHdr.data_type == RAPCM_REQUEST) genericConfirmCallback(&params.confirm_params);
          break;
        case RAPCM_CONF_MESSAGE_CALLBACK:
          if (msgHdr.data_type == RAPCM_REQUEST) genericMessageCallback(&params.msg_params);
          break;
        case RAPCM_CONF_CALLBACK_ACK:
          break;
        default:
          SERVER_LOG(TAVO_CLASS_WARNING, UNRECOGNIZED_METHOD_ID, opcode);
          break;
      }
    }
  } catch (...) {
    rapcm_cleanup_params(opcode, &params);
    throw;
  }
  rapcm_cleanup_params(opcode, &params);
  if (rc == -1) {
    closeClientFd();
    return -1;
  }
  return rc;
}

void RapcmCallback::setStateRunning() {
  lockLogged(&threadStateMutex);
  threadState = THREAD_RUNNING;
  pthread_cond_signal(&threadStateCond);
  unlockLogged(&threadStateMutex);
  rapcmServerSeamReport(this, RapcmServerEvent::running);
}

// Signalled after the unlock, as in serverListen. The object outlives the
// signal: the destructor joins this thread before it destroys anything.
void RapcmCallback::setStateExiting() {
  lockLogged(&threadStateMutex);
  threadState = THREAD_EXITING;
  unlockLogged(&threadStateMutex);
  pthread_cond_signal(&threadStateCond);
  rapcmServerSeamReport(this, RapcmServerEvent::exiting);
}

int RapcmCallback::closeClientFd() {
  lockLogged(&clientFdMutex);
  int rc = 0;
  bool closed = clientFd != BAD_FD;
  if (closed) {
    shutdown(clientFd, SHUT_RDWR);
    rc = close(clientFd);
    clientFd = BAD_FD;
  }
  unlockLogged(&clientFdMutex);
  if (closed) rapcmServerSeamReport(this, RapcmServerEvent::disconnected);
  return rc;
}
