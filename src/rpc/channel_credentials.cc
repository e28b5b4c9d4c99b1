/*
 * Turns the optional TLS material into gRPC channel settings, with a null pointer meaning
 * plaintext in both functions.
 */
#include "rpc/channel_credentials.h"

namespace vigil {

std::shared_ptr<grpc::ChannelCredentials> ChannelCredentialsFor(const TlsMaterial* tls) {
  if (tls == nullptr) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = tls->ca_pem;
  o.pem_private_key = tls->key_pem;
  o.pem_cert_chain = tls->cert_pem;
  return grpc::SslCredentials(o);
}

void CheckServerName(const TlsMaterial* tls, grpc::ChannelArguments& args) {
  // Without the override gRPC checks the certificate against the name in the dialled address.
  if (tls != nullptr && !tls->server_name.empty()) args.SetSslTargetNameOverride(tls->server_name);
}

}  // namespace vigil
