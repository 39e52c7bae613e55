/*
 * Gives the daemon its remote side, either listening for other hosts or relaying to a platform
 * elsewhere. The command line fills a RemoteOptions one option at a time through takeRemoteOption,
 * and check() then judges the combination before start() loads the TLS files and builds a listener
 * or a host. What runs is held in impl_, which is null before a successful start() and after
 * stop(); reload(), the state texts and the metrics test it first. The choice between the two
 * roles rests on options_ alone, so it can be asked before start().
 */
#include "daemon/remote_role.h"

#include <errno.h>
#include <getopt.h>
#include <stdlib.h>

#include "agent/MetricsText.h"
#include "remote/RemoteHost.h"
#include "remote/RemoteListener.h"
#include "remote/RemoteNet.h"
#include "remote/RemoteProtocol.h"

namespace tavo {

namespace {

// Numbered from RemoteOptionBase because main passes on what getopt_long returns from that value
// up. A new option needs a value here, a row in kRemoteOptions and a case in takeRemoteOption.
enum {
  kListen = RemoteOptionBase,
  kRemote,
  kCert,
  kKey,
  kCa,
  kAllow,
  kCrl,
  kServerName,
  kKeepalive,
  kHandshake,
};

// Takes a whole decimal number within low..high, both included, and leaves out alone on failure.
// With low at 100, "99" and "100ms" are both refused.
Status takeMs(const char* value, int low, int high, int& out) {
  char* end = nullptr;
  long v = strtol(value, &end, 10);
  // Needs no errno test: strtol clamps an overflowing number to the ends of long, which the range
  // test refuses. The range also makes the cast to int below exact.
  if (*value == '\0' || *end != '\0' || v < low || v > high)
    return Status::error(EINVAL, std::string("'") + value + "' is not a time in " + std::to_string(low) + ".." +
                                     std::to_string(high) + " ms");
  out = int(v);
  return Status::OK();
}

}  // namespace

// The entry with a null name ends the table; main's allOptions copies rows until it meets one.
const struct option kRemoteOptions[] = {
    {"listen", required_argument, nullptr, kListen},
    {"remote", required_argument, nullptr, kRemote},
    {"tls-cert", required_argument, nullptr, kCert},
    {"tls-key", required_argument, nullptr, kKey},
    {"tls-ca", required_argument, nullptr, kCa},
    {"tls-allow", required_argument, nullptr, kAllow},
    {"tls-crl", required_argument, nullptr, kCrl},
    {"tls-server-name", required_argument, nullptr, kServerName},
    {"keepalive-ms", required_argument, nullptr, kKeepalive},
    {"handshake-ms", required_argument, nullptr, kHandshake},
    {nullptr, 0, nullptr, 0},
};

const char kRemoteUsage[] =
    "\n"
    "Remote agent (TLS with certificates on both ends; SIGHUP rereads them):\n"
    "  --listen ADDR[:PORT]     also serve this platform to remote hosts (port 7418)\n"
    "  --remote HOST[:PORT]     relay the local agent and HKB door to the platform\n"
    "                           at HOST instead of simulating one; one not\n"
    "                           reachable yet is said, and rapcm --version shows\n"
    "                           the link's state\n"
    "  --tls-cert FILE          our certificate (PEM, with its chain)\n"
    "  --tls-key FILE           its private key (PEM; readable by nobody else)\n"
    "  --tls-ca FILE            the CA that the other end's certificate must chain to\n"
    "  --tls-allow FILE         listen: host subjects (RFC 2253) or SHA-256\n"
    "                           fingerprints allowed, one a line\n"
    "  --tls-crl FILE           revoked certificates (PEM CRL)\n"
    "  --tls-server-name NAME   remote: name to check the platform's certificate\n"
    "                           against (default: HOST)\n"
    "  --keepalive-ms N         remote: keepalive interval (default 5000); a link\n"
    "                           silent for three intervals is dead\n"
    "  --handshake-ms N         listen: time a host gets for TLS and hello (10000)\n";

// Stores one value without looking at the others, so the options may come in any order and a
// repeated one overwrites the earlier. Files and addresses are not examined here; only the two
// times are checked, as they are turned into numbers.
Status takeRemoteOption(int c, const char* value, RemoteOptions& o) {
  switch (c) {
    case kListen:
      o.listen = value;
      return Status::OK();
    case kRemote:
      o.remote = value;
      return Status::OK();
    case kCert:
      o.tls.cert = value;
      return Status::OK();
    case kKey:
      o.tls.key = value;
      return Status::OK();
    case kCa:
      o.tls.ca = value;
      return Status::OK();
    case kAllow:
      o.tls.allow = value;
      return Status::OK();
    case kCrl:
      o.tls.crl = value;
      return Status::OK();
    case kServerName:
      o.serverName = value;
      return Status::OK();
    case kKeepalive:
      return takeMs(value, REMOTE_KEEPALIVE_MIN_MS, REMOTE_KEEPALIVE_MAX_MS, o.keepaliveMs);
    case kHandshake:
      // The lower bound also keeps 0 out, which check() and start() read as "not given".
      return takeMs(value, 100, 600000, o.handshakeMs);
    default:
      return Status::error(EINVAL, "unknown option");
  }
}

// The listener and the host are each built on *tls, so tls is declared first: members are
// destroyed in reverse order and it goes last. start() fills either listener or host, not both.
struct RemoteRole::Impl {
  std::unique_ptr<TlsContext> tls;
  std::unique_ptr<RemoteListener> listener;
  std::unique_ptr<RemoteHost> host;
  std::string where;
};

RemoteRole::RemoteRole(RemoteOptions options) : options_(std::move(options)) {}

RemoteRole::~RemoteRole() { stop(); }

// Looks only at which options were given, not at what they name. No remote option at all is valid
// and leaves the remote side off. The first test rules out both roles at once, so the later ones
// can treat each role by itself.
Status RemoteRole::check() const {
  const RemoteOptions& o = options_;
  // A time counts as given when it is not 0. A lone --tls-crl sets this and is refused below for
  // want of a role.
  bool tlsGiven = !o.tls.cert.empty() || !o.tls.key.empty() || !o.tls.ca.empty() || !o.tls.allow.empty() ||
                  !o.tls.crl.empty() || !o.serverName.empty() || o.keepaliveMs || o.handshakeMs;
  auto bad = [](const char* text) { return Status::error(EINVAL, text); };
  if (!o.listen.empty() && !o.remote.empty())
    return bad("--listen and --remote exclude each other: a daemon serves its platform or relays to another");
  if (o.listen.empty() && o.remote.empty() && tlsGiven) return bad("the TLS options need --listen or --remote");
  if ((!o.listen.empty() || !o.remote.empty()) && (o.tls.cert.empty() || o.tls.key.empty() || o.tls.ca.empty()))
    return bad("--tls-cert, --tls-key and --tls-ca are all needed with --listen or --remote");
  if (!o.listen.empty() && (!o.serverName.empty() || o.keepaliveMs))
    return bad("--tls-server-name and --keepalive-ms belong to --remote");
  if (!o.remote.empty() && (!o.tls.allow.empty() || o.handshakeMs))
    return bad("--tls-allow and --handshake-ms belong to --listen");
  return Status::OK();
}

bool RemoteRole::wanted() const { return !options_.listen.empty() || !options_.remote.empty(); }

Status RemoteRole::start(AgentServer* platform) {
  // Built in a local and moved to impl_ only at the end: an early return frees what was made so
  // far and leaves the object as not started.
  auto impl = std::make_unique<Impl>();
  std::string host, why;
  unsigned port = 0;
  const std::string& address = relays() ? options_.remote : options_.listen;
  if (!remoteParseAddress(address, REMOTE_DEFAULT_PORT, host, port, why)) return Status::error(EINVAL, why);
  // The role picks the side of TLS: the relay connects out as the client, the listener accepts as
  // the server.
  impl->tls.reset(new TlsContext(relays() ? TlsContext::CLIENT : TlsContext::SERVER, options_.tls));
  // Loaded before anything connects or listens, so unusable TLS files end the start here.
  Status s = impl->tls->load();
  if (!s.ok()) return s;
  if (relays()) {
    RemoteTarget target;
    target.host = host;
    target.port = port;
    // Without --tls-server-name the certificate is checked against the host part of --remote,
    // without its port.
    target.serverName = options_.serverName.empty() ? host : options_.serverName;
    target.keepaliveMs = options_.keepaliveMs ? options_.keepaliveMs : REMOTE_KEEPALIVE_MS;
    // Derived from the interval just chosen, so it follows --keepalive-ms; check() has refused
    // --handshake-ms for a relay.
    target.handshakeMs = remoteHandshakeMs(target.keepaliveMs);
    impl->host.reset(new RemoteHost(*impl->tls, target));
    // Handed over before start() so that the first changes of state are not missed. The listener
    // may run while impl_ is still null, so it can rely on serves() but not on describe().
    if (linkListener_) impl->host->connector().onLinkState(linkListener_);
    s = impl->host->start();
    if (!s.ok()) return s;
    // The platform may come later: the daemon serves anyway, but says so.
    impl->host->connector().probe();
    impl->where = "relay to " + impl->host->where();
  } else {
    // Only the listening role uses platform; a relay ignores what it is given.
    if (platform == nullptr) return Status::error(EINVAL, "no platform agent to serve");
    RemoteLimits limits;
    if (options_.handshakeMs) limits.handshakeMs = options_.handshakeMs;
    impl->listener.reset(new RemoteListener(*impl->tls, limits, *platform));
    s = impl->listener->start(host, port);
    if (!s.ok()) return s;
    // A colon in the host means IPv6, which needs brackets before a port: "::1" with 7418 reads
    // "[::1]:7418".
    bool v6 = host.find(':') != std::string::npos;
    impl->where =
        "listening for hosts on " + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(impl->listener->port());
  }
  impl_ = std::move(impl);
  return Status::OK();
}

// Loads into the TlsContext that the running listener or host was built on, so neither is
// restarted. A failure is returned for the caller to report.
Status RemoteRole::reload() {
  if (!impl_) return Status::error(EINVAL, "no remote part is running");
  return impl_->tls->load();
}

// Stops the running part before freeing it, and does nothing when none runs, so the destructor may
// follow an explicit call. metricsText() reads impl_ without a lock on the metrics server's
// thread, so that server must be stopped first, as main does.
void RemoteRole::stop() {
  if (!impl_) return;
  if (impl_->listener) impl_->listener->stop();
  if (impl_->host) impl_->host->stop();
  impl_.reset();
}

// Empty for a listener as well as when nothing runs; main then leaves the link out of its status
// line.
std::string RemoteRole::linkState() const { return impl_ && impl_->host ? impl_->host->connector().linkState() : ""; }

std::string RemoteRole::describe() const { return impl_ ? impl_->where : ""; }

// Reads options_ only, so main can write it to the serve lock before start().
std::string RemoteRole::serves() const { return relays() ? "relay to " + options_.remote : "simulated platform"; }

// A relay passes on the host's own text; a listener's counts are written here. Nothing running
// gives an empty text, which main can append as it is.
std::string RemoteRole::metricsText() {
  if (!impl_) return "";
  if (impl_->host) return impl_->host->metricsText();
  if (!impl_->listener) return "";
  // Taken once, so the samples below come from the same set of counts.
  RemoteListenerCounts c = impl_->listener->counts();
  MetricsText out;
  out.family("tavo_remote_links", "gauge", "Remote hosts' links being served, past TLS and hello.");
  out.sample("tavo_remote_links", c.linksOpen);
  out.family("tavo_remote_host_links", "gauge", "Remote hosts' links being served, by the host's certificate subject.");
  // One sample for each entry of hosts, told apart by the subject label; with no entries the
  // family has its heading only.
  for (const auto& h : c.hosts) out.sample("tavo_remote_host_links", {{"subject", h.first}}, h.second);
  out.family("tavo_remote_handshakes", "gauge", "Remote hosts' connections still in TLS or hello.");
  out.sample("tavo_remote_handshakes", c.handshaking);
  out.family("tavo_remote_refused_total", "counter",
             "Remote hosts' connections dropped before serving: handshake (TLS or hello failed, a certificate not "
             "allowed included), deadline (no handshake and hello in time) or displaced (a newer connection took "
             "the slot).");
  // The three reasons are samples of one family, so a query can add them up or pick one by its
  // label.
  out.sample("tavo_remote_refused_total", {{"reason", "handshake"}}, c.refusedHandshake);
  out.sample("tavo_remote_refused_total", {{"reason", "deadline"}}, c.refusedDeadline);
  out.sample("tavo_remote_refused_total", {{"reason", "displaced"}}, c.refusedDisplaced);
  return out.take();
}

}  // namespace tavo
