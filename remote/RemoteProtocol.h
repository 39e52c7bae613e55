#ifndef REMOTE_PROTOCOL_H
#define REMOTE_PROTOCOL_H

// What the remote agent link adds to the agent protocol (AgentProtocol.h),
// whose frames it carries unchanged inside TLS. A frame with the key "link"
// belongs to the link; any other is an agent request or reply.
//
// A TLS connection carries one thing at a time: an agent session or one
// board event for the HKB service and its answer. A session is the session
// request and its one request operation, sent together when the host's
// caller makes its request; the platform's answer to the session, the
// agent's callbacks while the operation runs (each answered), and the
// reply, which ends the session. The platform sends its answer to the
// session with the next frame of the use when the operation came with it,
// so that the host reads them at one wake-up; a platform that refused the
// session drops the operation unanswered, and that ends the use. The host keeps a connection it is done
// with for the next use. It opens one with a hello and sends its first
// frame right behind it; the platform answers with its own hello (result
// 0) and goes on to that frame, or refuses (result not 0, with an error
// text) and closes. Keepalives flow both ways at the interval the host's
// hello names; a link that hears nothing for three intervals is dead.
//
// Identity. Every frame of a use after the hello names it: the host gives
// each use a serial, unique for its instance (a random id sent with each
// session request), and both ends put it in every frame of that use. A
// frame of another serial is dropped and logged, so nothing of one use is
// ever taken for the next; a kept link takes keepalives only, and one
// with anything unread is never kept.
//
// At most once. The platform remembers each request operation by its
// host instance and serial (REMOTE_REMEMBER_MS, a bounded number per
// host), from the moment it starts to run: the same serial again, on any
// link, is answered with the first run's reply, waiting for it while it
// runs, and never runs again. So a host whose link failed after its
// request went out sends the session request and the request again on a
// new link within the handshake allowance, and its caller gets the one
// real result, or TAVO_AGENT_CONNECTION_LOST. Board events are not sent
// again.
//
// Subscription. A link whose first frame is AGENT_OP_SUBSCRIBE (with its
// serial) carries the platform's events (agent/AgentSubscription.h, each
// with the serial) to the host's relay until either end closes; it is
// never kept. The host's monitors subscribe to the relay's own hub.
//
// Shares. The platform holds each host certificate to RemoteShares'
// limits: links, sessions of each domain, bytes of frames under way; a
// session granted and not used is ended.
//
// Threads and locks. Each link has a thread of its own (keepalives, the
// silence and idle limits, long frames, and the reading while the link is
// kept or nobody waits for a frame); one other thread at a time sends and
// receives: the session's on the host, the serving thread on the platform,
// which also serves a subscription; the host's relay has one events
// thread. That thread reads the socket itself while it waits for a frame,
// and writes a short frame itself while the link's thread has nothing to
// write, under the SSL object's lock, which nobody holds while waiting. A
// link's state has one lock (TlsLink.h), taken inside the SSL object's;
// they and the connector's, relay's, reply memory's and shares' locks are
// otherwise each taken alone, with only the logging mutex inside.
//
// Bounds. A fault shows within three keepalive intervals (silence), a
// close at once to a waiting receiver and within an interval otherwise; a
// link opened for a use, and the one that replaces a
// failed one, gets the handshake allowance (remoteHandshakeMs) for its
// connect, TLS and hello, all tries included. A caller therefore has its
// answer or TAVO_AGENT_CONNECTION_LOST within three intervals plus one
// allowance of the fault.

#include <stdint.h>

namespace tavo {

#define REMOTE_PROTOCOL_VERSION 3
// The port a platform listens on unless told otherwise.
#define REMOTE_DEFAULT_PORT 7418

#define REMOTE_KEY_LINK "link"  // int32 RemoteFrame
enum RemoteFrame : int32_t {
  REMOTE_HELLO = 1,      // version, keepalive_ms (host); version, result, error (platform)
  REMOTE_KEEPALIVE = 2,  // nothing else; never reaches a reader
  REMOTE_CONFIRM = 3,    // platform to host: text (absent for a null text)
  REMOTE_MESSAGE = 4,    // platform to host: text
  REMOTE_ANSWER = 5,     // host to platform: status, answer (confirm only)
  REMOTE_HKB_EVENT = 6,  // host to platform: event; answered by REMOTE_ANSWER with status
};

#define REMOTE_KEY_VERSION "version"
#define REMOTE_KEY_KEEPALIVE_MS "keepalive_ms"
#define REMOTE_KEY_RESULT "result"
#define REMOTE_KEY_ERROR "error"
#define REMOTE_KEY_TEXT "text"
#define REMOTE_KEY_STATUS "status"
#define REMOTE_KEY_ANSWER "answer"
#define REMOTE_KEY_EVENT "event"    // KelvoEventRecord_t bytes
#define REMOTE_KEY_SERIAL "serial"  // int64, in every frame of a use
#define REMOTE_KEY_HOST "host"      // text: the host instance, in a session request

// Keepalive interval when none is given, and its accepted range.
#define REMOTE_KEEPALIVE_MS 5000
#define REMOTE_KEEPALIVE_MIN_MS 50
#define REMOTE_KEEPALIVE_MAX_MS 60000
// Time a new connection gets to complete its TLS handshake and hello.
#define REMOTE_HANDSHAKE_MS 10000
// How long the platform remembers a request's reply for a host that asks
// again.
#define REMOTE_REMEMBER_MS 300000

// The host's allowance for a new link (connect, TLS and hello, all tries):
// three keepalive intervals, at least two seconds (a restarting platform is
// tried again after 100, 200, 400 and 800 ms), at most REMOTE_HANDSHAKE_MS.
constexpr int remoteHandshakeMs(int keepaliveMs) {
  int ms = 3 * keepaliveMs;
  return ms < 2000 ? 2000 : ms > REMOTE_HANDSHAKE_MS ? REMOTE_HANDSHAKE_MS : ms;
}

}  // namespace tavo

#endif
