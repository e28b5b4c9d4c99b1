#pragma once
// How the agent's channels to the transfer, gray and heartbeat servers are secured: TLS
// with the configured CA (and the client certificate, when one is configured) while the
// `tls` section is on, plaintext otherwise.
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>

#include "config/tls_material.h"

namespace vigil {

// TLS credentials for `tls`, plaintext ones for null.
std::shared_ptr<grpc::ChannelCredentials> ChannelCredentialsFor(const TlsMaterial* tls);

// Makes the channel check the configured server name in the server's certificate (the
// addresses come from ZooKeeper as IP:port); nothing for null or an empty name.
void CheckServerName(const TlsMaterial* tls, grpc::ChannelArguments& args);

}  // namespace vigil
