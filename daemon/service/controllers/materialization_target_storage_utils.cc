#include "daemon/service/controllers/materialization_target_storage_utils.h"

#include <utility>

#include "absl/status/status.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"

namespace marrowgate::daemon::materialization_target_storage {

absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> make_peer_channel_credentials(
    const PeerTlsOptions& tls) {
  if (!tls.enabled) return grpc::InsecureChannelCredentials();
  // gRPC ignores a certificate chain without a key and fails every handshake with a key but no
  // chain; either way the configured client identity would silently not be presented.
  if (tls.cert_chain_pem.empty() != tls.private_key_pem.empty()) {
    return absl::InvalidArgumentError(
        "peer TLS needs both a certificate chain and a private key, or neither");
  }
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = tls.root_certs_pem;
  options.pem_private_key = tls.private_key_pem;
  options.pem_cert_chain = tls.cert_chain_pem;
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::SslCredentials(options);
  if (credentials == nullptr) {
    return absl::InternalError("failed to create TLS credentials for peer channels");
  }
  return credentials;
}

std::shared_ptr<grpc::Channel> make_peer_daemon_channel(
    const std::string& target, std::shared_ptr<grpc::ChannelCredentials> credentials) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(kPeerChannelMaxMessageBytes);
  args.SetMaxReceiveMessageSize(kPeerChannelMaxMessageBytes);
  if (credentials == nullptr) credentials = grpc::InsecureChannelCredentials();
  return grpc::CreateCustomChannel(target, std::move(credentials), args);
}

}  // namespace marrowgate::daemon::materialization_target_storage
