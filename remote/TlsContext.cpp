#include "remote/TlsContext.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace tavo {

namespace {

const char kTls12Ciphers[] = "ECDHE+AESGCM:ECDHE+CHACHA20:!PSK:!aNULL";
constexpr off_t kMaxKeyBytes = 1 << 20;

// The peer certificate's subject as `openssl x509 -nameopt RFC2253` shows it.
std::string subjectText(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, since data points into the BIO's own buffer.
  std::string text(data, size_t(n > 0 ? n : 0));
  BIO_free(bio);
  return text;
}

}  // namespace

std::string tlsFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < n; ++i) {
    text += hex[md[i] >> 4];
    text += hex[md[i] & 15];
  }
  return text;
}

namespace {

// A fingerprint line ("SHA256 Fingerprint=AB:CD:..", "ab:cd:..", "abcd..")
// becomes bare lower-case hex; any other line is a subject, kept as written.
std::string normalised(std::string line) {
  size_t eq = line.find('=');
  // The '=' alone proves nothing, because a subject such as "CN=agent" has one too; the prefix
  // must match as well.
  bool labelled = strncasecmp(line.c_str(), "sha256", 6) == 0 && eq != std::string::npos;
  std::string tail = labelled ? line.substr(eq + 1) : line;
  std::string hex;
  for (char c : tail) {
    if (c == ':') continue;
    if (!isxdigit(static_cast<unsigned char>(c))) return line;
    hex += char(tolower(static_cast<unsigned char>(c)));
  }
  // SHA-256 gives 32 bytes, so 64 digits. A shorter hex-looking line such as "abcd" stays a
  // subject.
  return hex.size() == 64 ? hex : line;
}

// An empty result is a failure: verifyPeer() takes an empty set to mean no restriction, so a file
// holding only comments would otherwise admit every certificate of the CA.
bool readAllowList(const std::string& path, std::set<std::string>& allowed, std::string& why) {
  std::ifstream in(path);
  if (!in) {
    why = "cannot read the allow list " + path + ": " + strerror(errno);
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    allowed.insert(normalised(line.substr(start)));
  }
  if (allowed.empty()) why = "the allow list " + path + " allows nobody";
  return !allowed.empty();
}

// The key, read from the descriptor its checks were made on: a file
// replaced between a check and an open would be used unchecked. Only its
// owner (or root) may have written it and nobody else may read it.
EVP_PKEY* readPrivateKey(const std::string& path, std::string& why) {
  // Without waiting: a FIFO put there must not hold the daemon up.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = "cannot read the key " + path + ": " + strerror(errno);
    return nullptr;
  }
  struct stat st;
  int statErr = fstat(fd, &st) == 0 ? 0 : errno;
  char mode[8];
  snprintf(mode, sizeof mode, "%03o", statErr ? 0u : unsigned(st.st_mode & 0777));
  if (statErr)
    why = "cannot read the key " + path + ": " + strerror(statErr);
  else if (!S_ISREG(st.st_mode))
    why = "the key " + path + " is not a regular file: refused";
  else if (st.st_mode & (S_IRWXG | S_IRWXO))
    why = "the key " + path + " may be read by others (mode " + mode + "): refused";
  else if (st.st_uid != geteuid() && st.st_uid != 0)
    why = "the key " + path + " belongs to uid " + std::to_string(st.st_uid) + ", neither this user nor root: refused";
  else if (st.st_size > kMaxKeyBytes)
    why = "the key " + path + " is larger than a key: refused";
  std::vector<char> bytes;
  if (why.empty()) {
    bytes.resize(size_t(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) why = "cannot read the key " + path + ": " + strerror(errno);
        break;
      }
      got += size_t(n);
      if (got == bytes.size()) {
        why = "the key " + path + " grew while it was read: refused";
        break;
      }
    }
    bytes.resize(got);
  }
  close(fd);
  EVP_PKEY* key = nullptr;
  if (why.empty()) {
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(bytes.data(), int(bytes.size()));
    // A daemon has nobody to ask for a passphrase.
    auto noPassphrase = [](char*, int, int, void*) { return 0; };
    key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr) : nullptr;
    BIO_free(bio);
    if (key == nullptr) why = "cannot use the key " + path + ": " + tlsErrorText("unreadable");
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// Whether cert names the purpose in an extended key usage: a certificate
// without one would otherwise pass for any purpose.
bool hasPurpose(X509* cert, uint32_t purpose) {
  return (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(cert) & purpose);
}

// Every CRL of path, each signed by a CA of store, added to it.
bool loadCrls(X509_STORE* store, const std::string& path, const std::string& caPath, std::string& why) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    why = "cannot use the CRL file " + path + ": " + tlsErrorText("unreadable");
    return false;
  }
  int loaded = 0;
  while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) {
    bool signedByCa = false;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects) && !signedByCa; ++i) {
      X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      signedByCa = ca && X509_NAME_cmp(X509_get_subject_name(ca), X509_CRL_get_issuer(crl)) == 0 &&
                   X509_CRL_verify(crl, X509_get0_pubkey(ca)) == 1;
    }
    bool added = signedByCa && X509_STORE_add_crl(store, crl) == 1;
    X509_CRL_free(crl);
    if (!signedByCa) {
      why = "the CRL file " + path + " is not signed by a CA of " + caPath + ": refused";
      BIO_free(bio);
      ERR_clear_error();
      return false;
    }
    if (!added) break;
    ++loaded;
  }
  BIO_free(bio);
  if (loaded == 0) {
    why = "cannot use the CRL file " + path + ": " + tlsErrorText("no CRL in it");
    return false;
  }
  // The read that found no further CRL leaves its error behind.
  ERR_clear_error();
  return true;
}

// At depth 0, after the chain checked out, the allow list has its say.
int verifyPeer(int preverified, X509_STORE_CTX* store) {
  if (!preverified || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const TlsLoaded* loaded = ssl ? static_cast<const TlsLoaded*>(SSL_get_app_data(ssl)) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!hasPurpose(cert, ssl && SSL_is_server(ssl) ? XKU_SSL_CLIENT : XKU_SSL_SERVER)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
    return 0;
  }
  if (loaded == nullptr || loaded->allowed.empty()) return 1;
  if (loaded->allowed.count(tlsFingerprint(cert)) || loaded->allowed.count(subjectText(cert))) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

std::string tlsPeerSubject(SSL* ssl) {
  X509* cert = ssl ? SSL_get_peer_certificate(ssl) : nullptr;
  if (cert == nullptr) return "";
  std::string text = subjectText(cert);
  X509_free(cert);
  return text;
}

std::string tlsErrorText(const std::string& fallback) {
  std::string text;
  // Emptying the queue also keeps these errors from being blamed on a later call in the same
  // thread.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : buf;  // the last one is the most specific
  }
  return text.empty() ? fallback : text;
}

// ctx is still null when SSL_CTX_new failed; SSL_CTX_free accepts that.
TlsLoaded::~TlsLoaded() { SSL_CTX_free(ctx); }

TlsContext::TlsContext(Role role, TlsFiles files) : role_(role), files_(std::move(files)) {}

Status TlsContext::load() {
  // The file helpers say why in text; every refusal is a setting to fix.
  auto refused = [](const std::string& text) { return Status::error(EINVAL, text); };
  std::string why;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(readPrivateKey(files_.key, why), EVP_PKEY_free);
  if (!key) return refused(why);
  auto loaded = std::make_shared<TlsLoaded>();
  ERR_clear_error();
  loaded->ctx = SSL_CTX_new(role_ == SERVER ? TLS_server_method() : TLS_client_method());
  SSL_CTX* ctx = loaded->ctx;
  if (ctx == nullptr) {
    return Status::error(ENOMEM, "cannot make a TLS context: " + tlsErrorText("out of memory"));
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // TLS 1.3 has nothing else; on 1.2, forward secrecy and no CBC.
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    return refused("cannot set the TLS 1.2 ciphers: " + tlsErrorText("none available"));
  }
  // Partial writes let a large frame's sender see its progress: a link is
  // dead when nothing moves, not when a big frame takes long.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (SSL_CTX_use_certificate_chain_file(ctx, files_.cert.c_str()) != 1) {
    return refused("cannot use the certificate " + files_.cert + ": " + tlsErrorText("unreadable"));
  }
  // Checked here too, so that a certificate the peer would refuse is named
  // when the daemon starts rather than at every connection.
  if (!hasPurpose(SSL_CTX_get0_certificate(ctx), role_ == SERVER ? XKU_SSL_SERVER : XKU_SSL_CLIENT)) {
    return refused("the certificate " + files_.cert + " is not for a TLS " + (role_ == SERVER ? "server" : "client") +
                   ": it needs the extended key usage " + (role_ == SERVER ? "serverAuth" : "clientAuth"));
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return refused("cannot use the key " + files_.key + ": " + tlsErrorText("unreadable"));
  }
  if (SSL_CTX_load_verify_locations(ctx, files_.ca.c_str(), nullptr) != 1) {
    return refused("cannot use the CA file " + files_.ca + ": " + tlsErrorText("unreadable"));
  }
  if (!files_.crl.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!loadCrls(store, files_.crl, files_.ca, why)) return refused(why);
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  }
  if (!files_.allow.empty() && !readAllowList(files_.allow, loaded->allowed, why)) return refused(why);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPeer);
  // One connection per session, each short: tickets for resumption would
  // only be stored and never used.
  SSL_CTX_set_num_tickets(ctx, 0);
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(loaded);
  return Status::OK();
}

SSL* TlsContext::newSsl(const std::string& serverName, std::shared_ptr<const TlsLoaded>& keep, std::string& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    keep = current_;
  }
  if (!keep) {
    why = "no TLS settings loaded";
    return nullptr;
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(keep->ctx);
  if (ssl == nullptr) {
    why = "cannot make a TLS connection: " + tlsErrorText("out of memory");
    return nullptr;
  }
  SSL_set_app_data(ssl, const_cast<TlsLoaded*>(keep.get()));
  if (role_ == CLIENT) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    bool ok = X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) == 1;
    if (!ok) {
      ERR_clear_error();
      // Only a subjectAltName names a server: a CN is any text the CA let through.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      ok = SSL_set1_host(ssl, serverName.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1;
    }
    if (!ok) {
      why = "cannot check the server name " + serverName + ": " + tlsErrorText("invalid");
      SSL_free(ssl);
      return nullptr;
    }
  }
  return ssl;
}

}  // namespace tavo
