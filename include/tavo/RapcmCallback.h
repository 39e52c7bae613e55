#ifndef RAPCM_CALLBACK_H
#define RAPCM_CALLBACK_H

// The callback server of one agent session. The constructor starts a server
// thread that attaches the session's rendezvous pipe at
// TAVO_DOMAINS[domainId] + TAVO_SESSIONS[sessionId], accepts the one
// connection of the agent side's RapcmCallbackProxy, and answers its confirm
// and message callbacks by calling the caller's routines on that thread.
// The constructor returns once the pipe is attached, or throws
// RapcmCallbackException; the destructor releases and joins the thread.
// confp and msgp stay the caller's and must outlive the object.

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "RapcmCallbackMsgs.h"
#include "TavoPaths.h"
#include "tavo_export.h"

#define FIFO_MODE 0666
#define BAD_FD (-1)

class TAVO_EXPORT RapcmCallbackException {
 public:
  explicit RapcmCallbackException(int msgId) : msgId(msgId) {}
  int msgId;  // value of a message identifier
};

class TAVO_EXPORT RapcmCallback {
 public:
  RapcmCallback(unsigned domainId, unsigned sessionId, unsigned long randomReq, unsigned long randomReply,
                rapcm_confirm* confp, rapcm_msg* msgp);
  ~RapcmCallback();

  // threadState
  enum { THREAD_NOT_STARTED = 0, THREAD_RUNNING = 1, THREAD_EXITING = 2 };
  // listenState
  enum { LISTEN_PENDING = 0, LISTEN_LISTENING = 1, LISTEN_FAILED = 2 };

  RapcmCallback(const RapcmCallback&) = delete;
  RapcmCallback& operator=(const RapcmCallback&) = delete;

  static void* serverExec(void* arg);
  int serverListen();
  int serverAccept();
  int methodDispatch();
  void setStateRunning();
  void setStateExiting();
  int closeClientFd();

  // Request handling, on the server thread.
  int receiveResponse(apcm_params_t* params, int& size);
  int checkConfirmRequest(confirm_callback_params_t* params);
  int checkMessageRequest(msg_callback_params_t* params);
  int checkAck();
  int genericConfirmCallback(confirm_callback_params_t* params);
  int genericMessageCallback(msg_callback_params_t* params);

 private:
  uint32_t domainId;
  std::string pipeName;
  int listenFd;
  int clientFd;
  pthread_t serverThread;
  pthread_attr_t threadAttr;
  int threadState;
  pthread_mutex_t threadStateMutex;
  pthread_cond_t threadStateCond;
  int listenState;
  pthread_mutex_t listenStateMutex;
  pthread_cond_t listenStateCond;
  rapcm_msg_hdr_t msgHdr;
  rapcm_confirm* confp;
  rapcm_msg* msgp;
  uint32_t randomReq;
  uint32_t randomReply;

  // Closing a descriptor on Linux does not wake a thread blocked on it, and
  // its number is reused at once: the destructor shuts clientFd and listenFd
  // down under this lock while the server thread may be closing them, and a
  // connection accepted after the destructor began (stopping) is dropped.
  pthread_mutex_t clientFdMutex;
  bool stopping;

  void joinServer();
  void destroySync();
  // Used on the server thread only; not part of the library's interface.
  __attribute__((visibility("hidden"))) bool isStopping();
  __attribute__((visibility("hidden"))) bool peerAllowed(int fd);
  __attribute__((visibility("hidden"))) void closeListenFdLocked();
  __attribute__((visibility("hidden"))) void serverAbandoned();
};

#endif
