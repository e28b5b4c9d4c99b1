#pragma once
// Why a server's certificate is refused. gRPC reports a failed TLS handshake as an
// unavailable server; an operator needs the reason (an expired certificate, one from
// another CA, one for another name), so after a failed call over TLS the agent makes one
// handshake of its own with the same CA, client certificate and server name, and logs what
// OpenSSL says of the server's certificate.
#include <string>

#include "config/tls_material.h"
#include "util/clock.h"

namespace vigil {

// A handshake with the server at `addr` ("host:port") as the agent's channels make it,
// within `limit`. Empty when it succeeds or when no connection could be made (a server
// that is down or unreachable is not a TLS matter, and the failed call says so already);
// otherwise the reason: the certificate check's ("certificate has expired", "unable to get
// local issuer certificate", "hostname mismatch", ...) or the server's alert (a client
// certificate it wants).
std::string TlsRefusalReason(const std::string& addr, const TlsMaterial& tls, Duration limit = std::chrono::seconds(2));

// After a call over TLS to `addr` failed as unavailable: logs the refusal reason, when
// the handshake is what fails, at most once a minute for each address (the probe is a
// connection of its own).
void LogTlsRefusal(const std::string& addr, const TlsMaterial& tls);

}  // namespace vigil
