// A blocking TLS client for the encrypted listener (OpenSSL).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include "harness.hpp"

namespace itest {

// Returns a connected loopback socket that the caller must close, or −1 if creating or connecting
// it fails.
int tcpConnect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Reads and writes give up after the harness's time limit instead of hanging.
  timeval limit{.tv_sec = std::chrono::seconds(kIoTimeout).count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The socket is closed here, so a failed connect leaks no descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Response https(const std::string& method, const std::string& target, const Headers& headers,
               const std::string& body, std::string* presented, unsigned short port) {
  // No verify mode or trust store is set, and OpenSSL does not verify the peer by default. The
  // handshake therefore succeeds against the service's self-signed certificate.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  const int fd = tcpConnect(port);
  if (fd < 0) return Response{.error = "cannot connect to 127.0.0.1:" + std::to_string(port)};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  // SSL_set_fd does not hand over the descriptor, so every return path below closes fd itself.
  SSL_set_fd(ssl.get(), fd);
  // Sends "localhost" as the server name in the handshake.
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  Response out;
  if (SSL_connect(ssl.get()) != 1) {
    // Holds the text of the first queued OpenSSL error. It stays empty if nothing was queued.
    char why[256] = "";
    ERR_error_string_n(ERR_get_error(), why, sizeof why);
    ::close(fd);
    return Response{.error = std::string("handshake failed: ") + why};
  }
  if (presented != nullptr) {
    // The get1 variant takes a reference, which X509_free releases. If no certificate was sent,
    // the BIO stays empty and presented becomes "".
    X509* cert = SSL_get1_peer_certificate(ssl.get());
    BIO* bio = BIO_new(BIO_s_mem());
    if (cert != nullptr) PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // A non-positive length yields an empty string instead of a negative size.
    presented->assign(data, n > 0 ? static_cast<std::size_t>(n) : 0);
    BIO_free(bio);
    X509_free(cert);
  }
  const std::string request = requestText(method, target, headers, body);
  // The whole request goes in one SSL_write; any non-positive result counts as failure.
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    ::close(fd);
    return Response{.error = "write failed"};
  }
  std::string raw;
  char buf[16384];
  // Reads until close, error or the receive timeout set in tcpConnect, so the response must end
  // with the server closing or going quiet.
  for (;;) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  // Discards errors queued by the final read, so a later ERR_get_error on this thread does not
  // report them.
  ERR_clear_error();
  ::close(fd);
  // For HEAD the parser is told no body follows, despite a Content-Length.
  return parseResponse(raw, method == "HEAD");
}

}  // namespace itest
