// The callback server's lifecycle: the server thread, the rendezvous at the
// session's path, the one accepted connection and the dispatch loop.

#include <tavo/RapcmCallback.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "RapcmCallbackLog.h"
#include "RapcmCallbackSeams.h"
#include <tavo/TavoPaths.h>
#include "TavoRendezvous.h"

namespace {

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

}  // namespace

RapcmCallback::RapcmCallback(unsigned domainId, unsigned sessionId, unsigned long randomReq,
                             unsigned long randomReply, rapcm_confirm* confp, rapcm_msg* msgp)
    : domainId(domainId),
      listenFd(BAD_FD),
      clientFd(BAD_FD),
      serverThread(),
      threadState(0),
      listenState(0),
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

  rc = pthread_create(&serverThread, &threadAttr, serverExec, this);
  if (rc != 0) {
    SERVER_LOG_FAILURE(PTHREAD_CREATE_FAILED, rc);
    destroySync();
    throw RapcmCallbackException(PTHREAD_CREATE_FAILED);
  }

  lockLogged(&listenStateMutex);
  while (listenState == 0) pthread_cond_wait(&listenStateCond, &listenStateMutex);
  int outcome = listenState;
  unlockLogged(&listenStateMutex);

  if (outcome == 2) {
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
  while (threadState == 1) pthread_cond_wait(&threadStateCond, &threadStateMutex);
  unlockLogged(&threadStateMutex);
  joinServer();

  if (clientFd != BAD_FD) close(clientFd);
  if (listenFd != BAD_FD) close(listenFd);
  clientFd = listenFd = BAD_FD;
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
  self->setStateRunning();
  int rc = pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  if (rc != 0) SERVER_LOG_FAILURE(TAVO_PTHREAD_CANCEL_ENABLE_FAILED, "RapcmCallback::serverExec ");
  if (self->serverListen() == 0 && self->serverAccept() == 0) {
    while (self->methodDispatch() == 0) {
    }
  }
  self->setStateExiting();
  return nullptr;
}

int RapcmCallback::serverListen() {
  mode_t oldMask = tavoUmaskSet(FIFO_MASK);
  unlink(pipeName.c_str());
  int ends[2] = {BAD_FD, BAD_FD};
  bool ok = tavoCreatFile(pipeName.c_str(), FIFO_MODE) == 0 && tavoPipe(ends) == 0 &&
            tavoPushConnld(ends[1]) == 0 && tavoFattach(ends[1], pipeName.c_str()) == 0;
  if (ends[1] != BAD_FD) close(ends[1]);
  if (!ok && ends[0] != BAD_FD) close(ends[0]);
  // Restored before the constructor can go on, so the mask never outlives
  // the rendezvous.
  tavoUmaskRestore(oldMask);

  lockLogged(&listenStateMutex);
  if (ok) {
    listenFd = ends[0];
    listenState = 1;
    SERVER_LOG(TAVO_CLASS_TRACE, 0, "RapcmCallback::serverListen okay, file: %s", pipeName);
  } else {
    listenFd = BAD_FD;
    listenState = 2;
    SERVER_LOG_FAILURE(TAVO_SERVER_LISTEN_FAILED,
                       "RapcmCallback::serverListen, file: " + pipeName + " domain id = " + rapcmDomainLetter(domainId));
  }
  // Signalled once the lock is free: a waiter woken while it is still held
  // at once blocks on it again, which cost a session a fifth of its start.
  unlockLogged(&listenStateMutex);
  pthread_cond_signal(&listenStateCond);
  return ok ? 0 : -1;
}

int RapcmCallback::serverAccept() {
  if (clientFd != BAD_FD) {
    SERVER_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED, "RapcmCallback::serverAccept: failed because clientFd already taken. "
                                                  "domain id = " + rapcmDomainLetter(domainId));
    return -1;
  }
  int fd = tavoRecvFd(listenFd);
  bool taken = false;
  if (fd >= 0) {
    // A connection queued before the destructor's shutdown is still handed
    // out; nobody would release a receive on it.
    lockLogged(&clientFdMutex);
    if (!stopping) {
      clientFd = fd;
      taken = true;
    }
    unlockLogged(&clientFdMutex);
    if (!taken) close(fd);
  }
  if (!taken) {
    SERVER_LOG_FAILURE(TAVO_SERVER_ACCEPT_FAILED,
                       "RapcmCallback::serverAccept: failed in ioctl domain id = " + rapcmDomainLetter(domainId));
    return -1;
  }
  rapcmServerSeamReport(this, RapcmServerEvent::connected);
  return 0;
}

int RapcmCallback::methodDispatch() {
  apcm_params_t params;
  memset(&params, 0, sizeof params);
  int size = 0;
  int rc = receiveResponse(&params, size);
  int opcode = msgHdr.message_opcode;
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
  rapcm_cleanup_params(opcode, &params);
  if (rc == -1) {
    closeClientFd();
    return -1;
  }
  return rc;
}

void RapcmCallback::setStateRunning() {
  lockLogged(&threadStateMutex);
  threadState = 1;
  pthread_cond_signal(&threadStateCond);
  unlockLogged(&threadStateMutex);
  rapcmServerSeamReport(this, RapcmServerEvent::running);
}

// Signalled after the unlock, as in serverListen. The object outlives the
// signal: the destructor joins this thread before it destroys anything.
void RapcmCallback::setStateExiting() {
  lockLogged(&threadStateMutex);
  threadState = 2;
  unlockLogged(&threadStateMutex);
  pthread_cond_signal(&threadStateCond);
  rapcmServerSeamReport(this, RapcmServerEvent::exiting);
}

int RapcmCallback::closeClientFd() {
  lockLogged(&clientFdMutex);
  int rc = 0;
  bool closed = clientFd != BAD_FD;
  if (closed) {
    rc = close(clientFd);
    clientFd = BAD_FD;
  }
  unlockLogged(&clientFdMutex);
  if (closed) rapcmServerSeamReport(this, RapcmServerEvent::disconnected);
  return rc;
}
