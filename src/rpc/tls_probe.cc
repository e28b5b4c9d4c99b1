/*
 * Makes a TLS connection of its own to a server and turns the outcome into a short reason text.
 * TlsRefusalReason drives the work: Connect yields a blocking socket with timeouts, the context is
 * given its trust, protocol and client certificate before the SSL object is made from it, and then
 * the handshake and a one-byte peek decide. The steps share OpenSSL's per-thread error queue, so
 * each exit after the handshake clears it. LogTlsRefusal stands in front and remembers which
 * addresses were probed lately.
 */
#include "rpc/tls_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "log/log_text.h"
#include "log/logger.h"
#include "util/expiring_map.h"
#include "util/openssl_ptr.h"
#include "util/unique_fd.h"

namespace vigil {

namespace {

// Reports the oldest queued error and drops the rest, so that a later call does not read
// leftovers. OpenSSL has no text for some codes, hence the second fallback.
std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : "handshake failed";
}

// Connects to host:port within `limit`; the socket then times out its reads and writes
// after `limit` too.
UniqueFd Connect(const std::string& host, const std::string& port, Duration limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return UniqueFd();
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll can bound the wait.
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) continue;
      pollfd p{fd.get(), POLLOUT, 0};
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // Writability only says that the attempt has ended; SO_ERROR says whether it succeeded.
      // Either failure moves on to the next resolved address.
      if (::poll(&p, 1, static_cast<int>(ms)) != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 ||
          soerr != 0) {
        continue;
      }
    }
    // Back to blocking mode: SSL_connect and SSL_peek are called once, with no loop for "would
    // block" results. The timeouts set below bound them instead.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // A limit of 2500 ms becomes 2 s and 500000 us.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
  }
  return UniqueFd();
}

bool UseClientCertificate(SSL_CTX* ctx, const TlsMaterial& tls) {
  openssl::X509Ptr x = openssl::FirstCertificate(tls.cert_pem);
  openssl::KeyPtr k = openssl::FirstPrivateKey(tls.key_pem);
  // The certificate goes in first, because OpenSSL then rejects a private key that does not belong
  // to it.
  const bool ok = x && k && SSL_CTX_use_certificate(ctx, x.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, k.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string TlsRefusalReason(const std::string& addr, const TlsMaterial& tls, Duration limit) {
  // The last colon separates the port, since an IPv6 host has colons too: "[::1]:8433" gives host
  // "::1", once the brackets are off, and port "8433".
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return "no port in the address";
  std::string host = addr.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  UniqueFd fd = Connect(host, addr.substr(colon + 1), limit);
  if (!fd.valid()) return "";

  openssl::CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return OpenSslError();
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // The store holds just the certificates of tls.ca. An empty one would surface as an issuer error
  // in the handshake, so it is reported here by its cause.
  if (openssl::AddCertificates(SSL_CTX_get_cert_store(ctx.get()), tls.ca_pem) == 0) return "no certificate in tls.ca";
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = {2, 'h', '2'};  // gRPC speaks HTTP/2
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  if (!tls.cert_pem.empty() && !UseClientCertificate(ctx.get(), tls)) return "the client certificate cannot be used";

  openssl::SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return OpenSslError();
  SSL_set_fd(ssl.get(), fd.get());
  if (!tls.server_name.empty()) {
    // The first call tells the server which name is wanted; the second makes verification require
    // that name in the certificate.
    SSL_set_tlsext_host_name(ssl.get(), tls.server_name.c_str());
    SSL_set1_host(ssl.get(), tls.server_name.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str());
  }
  if (SSL_connect(ssl.get()) == 1) {
    // With TLS 1.3 a server checks the client's certificate after the client has
    // finished: its refusal comes as an alert in place of the first bytes it sends (a
    // gRPC server sends its HTTP/2 settings at once).
    char byte;
    if (SSL_peek(ssl.get(), &byte, 1) > 0) {
      SSL_shutdown(ssl.get());
      ERR_clear_error();
      return "";
    }
    // Peeked, not taken, so that OpenSslError can still read the entry below.
    const unsigned long e = ERR_peek_error();
    if (e == 0) {
      ERR_clear_error();
      return "";  // no answer in time: not a certificate matter
    }
    // The hint is given just when no client certificate is configured; with one, the plain OpenSSL
    // reason is returned.
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING && tls.cert_pem.empty()) {
      ERR_clear_error();
      return "the server closed the connection after the handshake: it may want a client certificate (tls.cert, "
             "tls.key)";
    }
    return OpenSslError();
  }
  // The verify result comes before the queue, which would say only that verification failed and
  // not which check did.
  if (const long v = SSL_get_verify_result(ssl.get()); v != X509_V_OK) {
    ERR_clear_error();
    return X509_verify_cert_error_string(v);
  }
  return OpenSslError();
}

void LogTlsRefusal(const std::string& addr, const TlsMaterial& tls) {
  // Never destroyed: calls may still come from tasks while the process exits.
  static auto* recent = new ExpiringMap<std::string, bool>(std::chrono::minutes(1), std::chrono::minutes(5));
  if (recent->Get(addr)) return;
  // Marked before the probe, which can block for seconds, so that calls failing meanwhile return
  // without starting another.
  recent->Set(addr, true);
  const std::string reason = TlsRefusalReason(addr, tls);
  if (reason.empty()) return;
  ERRORF("[grpc][tls] the TLS handshake with %s fails: %s", LoggedBody(addr), LoggedBody(reason));
}

}  // namespace vigil
