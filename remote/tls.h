// TLS for the client port and the client library, on OpenSSL. A TlsContext
// holds the certificates and rules (at least TLS 1.2; the client checks the
// server's certificate and name; the server may ask for client
// certificates); Socket::StartTls runs the handshake on a connected socket,
// after which the socket's reads and writes go through TLS.
//
// Threads: a context may be shared by any number of connections and threads.
#ifndef VELKARO_REMOTE_TLS_H_
#define VELKARO_REMOTE_TLS_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace remote {

// A certificate, key or CA file that cannot be used, with OpenSSL's reason.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TlsServerSettings {
  std::string certificate_file;  // PEM, the server's certificate and its chain
  std::string key_file;          // PEM, its private key
  std::string client_ca_file;    // when set, clients must show a certificate this CA signed
};

struct TlsClientSettings {
  std::string ca_file;           // empty: the system's trusted CAs
  std::string certificate_file;  // for servers that ask for client certificates
  std::string key_file;
};

class TlsContext {
 public:
  // Throws TlsError.
  static std::shared_ptr<TlsContext> ForServer(const TlsServerSettings& settings);
  static std::shared_ptr<TlsContext> ForClient(const TlsClientSettings& settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  bool is_server() const { return server_; }
  ssl_ctx_st* get() const { return ctx_; }

 private:
  TlsContext(ssl_ctx_st* ctx, bool server) : ctx_(ctx), server_(server) {}
  ssl_ctx_st* ctx_;
  bool server_;
};

// OpenSSL's reasons for the latest failures on this thread, emptied.
std::string TlsErrors();

// One TLS connection over a non-blocking descriptor. Each call makes one
// attempt and never waits: it returns the bytes moved, or 0 and says what the
// caller must wait for. A mutex lets one thread read while another writes.
class TlsStream {
 public:
  enum class Want { kNothing, kRead, kWrite, kClosed, kFailed };
  // `peer_name`: for a client, the name or address the server's certificate
  // must carry. Throws TlsError.
  TlsStream(std::shared_ptr<TlsContext> context, int fd, const std::string& peer_name);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // True once the handshake is done; else `want` (and `error` when failed).
  bool Handshake(Want& want, std::string& error);
  std::size_t Read(void* buf, std::size_t n, Want& want, std::string& error);
  std::size_t Write(const void* buf, std::size_t n, Want& want, std::string& error);
  // Sends the closing alert if it can at once.
  void Close();

 private:
  Want Classify(int result, std::string& error);  // REQUIRES: mu_ held

  std::shared_ptr<TlsContext> context_;
  std::mutex mu_;
  ssl_st* ssl_;
};

}  // namespace remote

#endif  // VELKARO_REMOTE_TLS_H_
