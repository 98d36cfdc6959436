// TLS contexts on OpenSSL.
#include "remote/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

namespace remote {
namespace {

// Appends every reason queued on this thread to the message, so a failing load reports OpenSSL's
// cause; an empty queue leaves the message alone.
[[noreturn]] void Fail(const std::string& what) {
  std::string reasons = TlsErrors();
  throw TlsError(what + (reasons.empty() ? "" : ": " + reasons));
}

// Builds the base both roles share, so client and server contexts differ only in the method and in
// what ForServer and ForClient load afterwards.
SSL_CTX* NewContext(bool server) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) Fail("cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Writes are retried with whatever is left of the buffer, by any thread.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without the closing alert has simply gone; the
  // framing tells a cut message apart.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

void LoadCertificate(SSL_CTX* ctx, const std::string& certificate, const std::string& key) {
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1)
    Fail("cannot use the certificate " + certificate);
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    Fail("cannot use the key " + key);
  if (SSL_CTX_check_private_key(ctx) != 1)
    Fail("the key " + key + " does not belong to the certificate " + certificate);
}

}  // namespace

// Drains the thread's queue oldest first, joining entries with "; ". The fixed buffer cuts each
// entry to 255 characters, and an empty queue gives an empty string.
std::string TlsErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

std::shared_ptr<TlsContext> TlsContext::ForServer(const TlsServerSettings& s) {
  ERR_clear_error();
  SSL_CTX* ctx = NewContext(true);
  // Wrapped before anything is loaded, so a throwing load still frees the SSL_CTX through
  // ~TlsContext.
  std::shared_ptr<TlsContext> context(new TlsContext(ctx, true));
  LoadCertificate(ctx, s.certificate_file, s.key_file);
  // With a client CA the handshake fails for a client that shows no certificate, or one this CA
  // did not sign. Without one, no client certificate is requested.
  if (!s.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, s.client_ca_file.c_str(), nullptr) != 1)
      Fail("cannot use the client CA " + s.client_ca_file);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Tells clients which CA their certificate must come from.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.client_ca_file.c_str()))
      SSL_CTX_set_client_CA_list(ctx, names);
  }
  return context;
}

std::shared_ptr<TlsContext> TlsContext::ForClient(const TlsClientSettings& s) {
  ERR_clear_error();
  SSL_CTX* ctx = NewContext(false);
  std::shared_ptr<TlsContext> context(new TlsContext(ctx, false));
  if (s.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) Fail("cannot load the system's CAs");
  } else if (SSL_CTX_load_verify_locations(ctx, s.ca_file.c_str(), nullptr) != 1) {
    Fail("cannot use the CA " + s.ca_file);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!s.certificate_file.empty()) LoadCertificate(ctx, s.certificate_file, s.key_file);
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// context_ is declared before ssl_, so it is set first and SSL_new can use it. Holding the
// shared_ptr keeps the SSL_CTX alive for as long as this stream.
TlsStream::TlsStream(std::shared_ptr<TlsContext> context, int fd, const std::string& peer_name)
    : context_(std::move(context)), ssl_(SSL_new(context_->get())) {
  ERR_clear_error();
  // Freed here because a throwing constructor never runs ~TlsStream.
  if (!ssl_ || SSL_set_fd(ssl_, fd) != 1) {
    if (ssl_) SSL_free(ssl_);
    Fail("cannot start TLS");
  }
  if (context_->is_server()) {
    SSL_set_accept_state(ssl_);
    return;
  }
  SSL_set_connect_state(ssl_);
  // The server's certificate must name what we connected to.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, peer_name.c_str()) != 1) {
    SSL_set_tlsext_host_name(ssl_, peer_name.c_str());
    if (SSL_set1_host(ssl_, peer_name.c_str()) != 1) {
      SSL_free(ssl_);
      Fail("cannot check the server name " + peer_name);
    }
  }
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

TlsStream::Want TlsStream::Classify(int result, std::string& error) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Want::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Want::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Want::kClosed;
    case SSL_ERROR_SYSCALL:
      // The callers set errno to 0 before the call. If it is still 0, the peer went away without a
      // socket error, which is reported as kClosed; a nonzero errno means kFailed.
      error = errno ? std::strerror(errno) : "connection closed";
      ERR_clear_error();
      return errno ? Want::kFailed : Want::kClosed;
    default: {
      error = TlsErrors();
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        error += std::string(error.empty() ? "" : "; ") + X509_verify_cert_error_string(verify);
      return Want::kFailed;
    }
  }
}

bool TlsStream::Handshake(Want& want, std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  // The queue and errno are reset so that SSL_get_error and Classify judge this attempt alone.
  ERR_clear_error();
  errno = 0;
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return true;
  want = Classify(r, error);
  return false;
}

std::size_t TlsStream::Read(void* buf, std::size_t n, Want& want, std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  int r = SSL_read_ex(ssl_, buf, n, &got);
  if (r == 1) return got;
  want = Classify(r, error);
  return 0;
}

std::size_t TlsStream::Write(const void* buf, std::size_t n, Want& want, std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  ERR_clear_error();
  errno = 0;
  std::size_t put = 0;
  // Partial writes are enabled, so put may be less than n, and the caller writes the rest later.
  int r = SSL_write_ex(ssl_, buf, n, &put);
  if (r == 1) return put;
  want = Classify(r, error);
  return 0;
}

void TlsStream::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  ERR_clear_error();
  // A single call: it does not wait for the peer's alert. Its errors are dropped so they cannot
  // show up in a later TlsErrors on this thread.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace remote
