#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

// Channels from this daemon to the StoreDaemonService of peer daemons.
namespace marrowgate::daemon::materialization_target_storage {

// Largest message a peer channel sends or receives, both ways: 64 MiB.
inline constexpr int kPeerChannelMaxMessageBytes = 64 * 1024 * 1024;

// TLS material for outgoing peer channels. The texts are PEM contents, not paths: the daemon
// reads the configured server.grpc.tls files once at start and hands their contents here.
struct PeerTlsOptions {
  bool enabled = false;
  std::string cert_chain_pem;   // our certificate chain (contents of cert_file)
  std::string private_key_pem;  // its private key (contents of key_file)
  std::string root_certs_pem;   // CAs that sign peers' certificates (contents of client_ca_file);
                                // empty: gRPC's default roots
};

// Credentials for peer channels: insecure when TLS is off; otherwise SSL credentials with the
// given roots, and the certificate chain and key as our client certificate when both are set.
// Never falls back to insecure credentials while TLS is enabled. Errors: InvalidArgument when
// only one of the certificate chain and the private key is given; Internal when gRPC cannot
// build the credentials.
absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> make_peer_channel_credentials(
    const PeerTlsOptions& tls);

// A new channel to a peer daemon's API at `target` (a gRPC target, host:port) with send and
// receive limits of kPeerChannelMaxMessageBytes. Uses `credentials` when set and insecure
// credentials otherwise. Does not connect: connection errors show on the first call, whose
// deadline the caller sets on its own ClientContext. Channels are not cached.
std::shared_ptr<grpc::Channel> make_peer_daemon_channel(
    const std::string& target, std::shared_ptr<grpc::ChannelCredentials> credentials);

}  // namespace marrowgate::daemon::materialization_target_storage
