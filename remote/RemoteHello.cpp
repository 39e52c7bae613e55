/*
 * Passes one frame each way at the start of a link and turns each failure into a line of text in
 * why. The host writes its hello together with the frames of its first use, then judges the
 * answer. The platform judges the hello, answers with a result code whether it accepts or not, and
 * adopts the keepalive interval only after an acceptance has gone out. Apart from the host's abort
 * on a timeout, ending the link after a false return is left to the caller.
 */
#include "remote/RemoteHello.h"

#include <tavo/TavoLog.h>

#include "remote/RemoteProtocol.h"
#include "remote/TlsLink.h"

namespace tavo {

namespace {

std::string recvFailure(TlsLink& link, int rc) {
  if (rc == AGENT_IO_CLOSED) return "the peer closed the link before its hello";
  if (rc == AGENT_IO_MALFORMED) return "malformed hello: " + link.failure();
  return link.failure();
}

std::string mismatch(const char* peerSide, int32_t peer, const char* ourSide) {
  return std::string("protocol version mismatch: the ") + peerSide + " speaks version " + std::to_string(peer) +
         ", this " + ourSide + " version " + std::to_string(REMOTE_PROTOCOL_VERSION);
}

}  // namespace

bool remoteHelloHost(TlsLink& link, int keepaliveMs, const TlsFrames& first,
                     std::chrono::steady_clock::time_point deadline, std::string& why) {
  // frames holds the address of hello, not a copy, so hello must live until send returns. It has
  // to stand first, because the platform judges the first frame it receives as the hello.
  AgentMessage hello;
  hello.putInt32(REMOTE_KEY_LINK, REMOTE_HELLO);
  hello.putInt32(REMOTE_KEY_VERSION, REMOTE_PROTOCOL_VERSION);
  hello.putInt32(REMOTE_KEY_KEEPALIVE_MS, keepaliveMs);
  TlsFrames frames{&hello};
  frames.insert(frames.end(), first.begin(), first.end());
  if (link.send(frames) != AGENT_IO_OK) {
    why = link.failure();
    return false;
  }
  AgentMessage answer;
  int rc = link.recv(answer, deadline);
  int32_t kind = 0, version = 0, result = 0;
  if (rc == AGENT_IO_TIMEOUT) {
    link.abort();
    why = "no hello from the platform in time";
    return false;
  }
  if (rc != AGENT_IO_OK) {
    why = recvFailure(link, rc);
    return false;
  }
  // The platform adds the error text only when it refuses, so its absence is no failure here;
  // value_or below supplies the words if a refusal comes without one.
  AgentText error;
  if (!answer.getInt32(REMOTE_KEY_LINK, kind) || kind != REMOTE_HELLO ||
      !answer.getInt32(REMOTE_KEY_VERSION, version) || !answer.getInt32(REMOTE_KEY_RESULT, result) ||
      !answer.getText(REMOTE_KEY_ERROR, error)) {
    why = "the platform's first frame is not a hello";
    return false;
  }
  // The result is judged before the version so that the platform's own reason wins. With host
  // version 3 and platform version 2, why ends as "the platform refused: protocol version
  // mismatch: the host speaks version 3, this platform version 2". The version check below is for
  // a platform that accepted us all the same.
  if (result != 0) {
    why = "the platform refused: " + tlsCappedText(error.value_or("no reason given"));
    return false;
  }
  if (version != REMOTE_PROTOCOL_VERSION) {
    why = mismatch("platform", version, "host");
    return false;
  }
  return true;
}

// why must be empty on entry: from the first check on, an empty why means the hello is accepted.
bool remoteHelloPlatform(TlsLink& link, std::string& why) {
  AgentMessage hello;
  int rc = link.recv(hello);
  if (rc != AGENT_IO_OK) {
    why = recvFailure(link, rc);
    return false;
  }
  int32_t kind = 0, version = 0, keepaliveMs = 0;
  AgentMessage answer;
  answer.putInt32(REMOTE_KEY_LINK, REMOTE_HELLO);
  answer.putInt32(REMOTE_KEY_VERSION, REMOTE_PROTOCOL_VERSION);
  // The version comes before the keepalive interval, so a host of another version is told of the
  // mismatch and not of a field its version may lack.
  if (!hello.getInt32(REMOTE_KEY_LINK, kind) || kind != REMOTE_HELLO || !hello.getInt32(REMOTE_KEY_VERSION, version))
    why = "the host's first frame is not a hello";
  else if (version != REMOTE_PROTOCOL_VERSION)
    why = mismatch("host", version, "platform");
  else if (!hello.getInt32(REMOTE_KEY_KEEPALIVE_MS, keepaliveMs) || keepaliveMs < REMOTE_KEEPALIVE_MIN_MS ||
           keepaliveMs > REMOTE_KEEPALIVE_MAX_MS)
    why = "the host's hello has no keepalive interval in " + std::to_string(REMOTE_KEEPALIVE_MIN_MS) + ".." +
          std::to_string(REMOTE_KEEPALIVE_MAX_MS) + " ms";
  answer.putInt32(REMOTE_KEY_RESULT, why.empty() ? 0 : TAVO_AGENT_PROTOCOL_ERROR);
  if (!why.empty()) answer.putText(REMOTE_KEY_ERROR, why.c_str());
  // The refusal is sent before the close, so the host can say why.
  if (link.send(answer) != AGENT_IO_OK && why.empty()) why = link.failure();
  // An acceptance that could not be sent is a failure too, while a refusal keeps its own reason
  // even if sending it failed.
  if (!why.empty()) return false;
  link.setKeepalive(keepaliveMs);
  return true;
}

}  // namespace tavo
