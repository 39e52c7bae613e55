#include "remote/TlsContext.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>

namespace tavo {

namespace {

// The peer certificate's subject as `openssl x509 -nameopt RFC2253` shows it.
std::string subjectText(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, size_t(n > 0 ? n : 0));
  BIO_free(bio);
  return text;
}

// Lower-case hex without separators, as the allow list is normalised.
std::string fingerprint(X509* cert) {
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

// A fingerprint line ("SHA256 Fingerprint=AB:CD:..", "ab:cd:..", "abcd..")
// becomes bare lower-case hex; any other line is a subject, kept as written.
std::string normalised(std::string line) {
  size_t eq = line.find('=');
  bool labelled = strncasecmp(line.c_str(), "sha256", 6) == 0 && eq != std::string::npos;
  std::string tail = labelled ? line.substr(eq + 1) : line;
  std::string hex;
  for (char c : tail) {
    if (c == ':') continue;
    if (!isxdigit(static_cast<unsigned char>(c))) return line;
    hex += char(tolower(static_cast<unsigned char>(c)));
  }
  return hex.size() == 64 ? hex : line;
}

Status readAllowList(const std::string& path, std::set<std::string>& allowed) {
  std::ifstream in(path);
  if (!in) return Status::fromErrno(errno, "cannot read the allow list " + path);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    allowed.insert(normalised(line.substr(start)));
  }
  if (allowed.empty()) return Status::error(EINVAL, "the allow list " + path + " allows nobody");
  return Status::OK();
}

// A key that others may read is no longer private.
Status keyIsPrivate(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Status::fromErrno(errno, "cannot read the key " + path);
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%03o", unsigned(st.st_mode & 0777));
    return Status::error(EPERM, "the key " + path + " may be read by others (mode " + mode + "): refused");
  }
  return Status::OK();
}

// At depth 0, after the chain checked out, the allow list has its say.
int verifyPeer(int preverified, X509_STORE_CTX* store) {
  if (!preverified || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const TlsLoaded* loaded = ssl ? static_cast<const TlsLoaded*>(SSL_get_app_data(ssl)) : nullptr;
  if (loaded == nullptr || loaded->allowed.empty()) return 1;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (loaded->allowed.count(fingerprint(cert)) || loaded->allowed.count(subjectText(cert))) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

std::string tlsErrorText(const std::string& fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : buf;  // the last one is the most specific
  }
  return text.empty() ? fallback : text;
}

TlsLoaded::~TlsLoaded() { SSL_CTX_free(ctx); }

TlsContext::TlsContext(Role role, TlsFiles files) : role_(role), files_(std::move(files)) {}

Status TlsContext::load() {
  Status s = keyIsPrivate(files_.key);
  if (!s.ok()) return s;
  auto loaded = std::make_shared<TlsLoaded>();
  ERR_clear_error();
  loaded->ctx = SSL_CTX_new(role_ == SERVER ? TLS_server_method() : TLS_client_method());
  SSL_CTX* ctx = loaded->ctx;
  if (ctx == nullptr) return Status::error(ENOMEM, "cannot make a TLS context: " + tlsErrorText("out of memory"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Partial writes let a large frame's sender see its progress: a link is
  // dead when nothing moves, not when a big frame takes long.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (SSL_CTX_use_certificate_chain_file(ctx, files_.cert.c_str()) != 1)
    return Status::error(EINVAL, "cannot use the certificate " + files_.cert + ": " + tlsErrorText("unreadable"));
  if (SSL_CTX_use_PrivateKey_file(ctx, files_.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1)
    return Status::error(EINVAL, "cannot use the key " + files_.key + ": " + tlsErrorText("unreadable"));
  if (SSL_CTX_load_verify_locations(ctx, files_.ca.c_str(), nullptr) != 1)
    return Status::error(EINVAL, "cannot use the CA file " + files_.ca + ": " + tlsErrorText("unreadable"));
  if (!files_.crl.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr || X509_load_crl_file(lookup, files_.crl.c_str(), X509_FILETYPE_PEM) < 1)
      return Status::error(EINVAL, "cannot use the CRL file " + files_.crl + ": " + tlsErrorText("unreadable"));
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
  }
  if (!files_.allow.empty()) {
    s = readAllowList(files_.allow, loaded->allowed);
    if (!s.ok()) return s;
  }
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
