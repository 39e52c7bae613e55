#ifndef TLS_CONTEXT_H
#define TLS_CONTEXT_H

// The TLS settings of one end of the remote agent link, read from files
// once and again on reload(): our certificate and key, the CA that a peer's
// certificate must chain to, optionally a CRL and a list of the peer
// subjects or SHA-256 fingerprints allowed. Both ends authenticate: TLS 1.2
// at least (on 1.2 only ECDHE with AEAD ciphers), a peer certificate is
// always required and checked. Each certificate must name its purpose in an
// extended key usage: serverAuth for the platform, clientAuth for a host;
// the platform's name is matched against its subjectAltName only. A CRL
// must be signed by a CA of the CA file, and the key must be a regular file
// that only its owner (this user or root) can read.
//
// A reload builds a new context; connections already made keep the one they
// started with, so a renewed certificate never drops a session in flight.

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/Status.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace tavo {

struct TlsFiles {
  std::string cert, key, ca;
  std::string crl;    // optional
  std::string allow;  // optional: one subject (RFC 2253) or fingerprint a line
};

// One loaded set of files; lives as long as a connection made from it.
struct TlsLoaded {
  ~TlsLoaded();
  SSL_CTX* ctx = nullptr;
  std::set<std::string> allowed;  // empty: every certificate of the CA
};

class TlsContext {
 public:
  enum Role { SERVER, CLIENT };
  TlsContext(Role role, TlsFiles files);

  // Reads the files; on failure the context in use stays. The message is
  // one line.
  Status load();

  // A new connection's TLS state, for a client checked against serverName
  // (a DNS name or an IP address). Null with why on failure; keep holds
  // what the connection needs for as long as it lives.
  SSL* newSsl(const std::string& serverName, std::shared_ptr<const TlsLoaded>& keep, std::string& why);

 private:
  Role role_;
  TlsFiles files_;
  std::mutex mu_;  // guards current_
  std::shared_ptr<const TlsLoaded> current_;
};

// The subject of ssl's peer certificate as `openssl x509 -nameopt RFC2253`
// shows it; "" without one.
std::string tlsPeerSubject(SSL* ssl);
// The SHA-256 fingerprint of cert: lower-case hex without separators, as
// the allow list is normalised.
std::string tlsFingerprint(X509* cert);

// The text of OpenSSL's queued errors (cleared), or fallback when none.
std::string tlsErrorText(const std::string& fallback);

}  // namespace tavo

#endif
