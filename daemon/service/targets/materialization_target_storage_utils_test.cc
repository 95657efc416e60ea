/*
 * Checks how PeerTlsOptions become client channel credentials and how those credentials behave
 * against real gRPC servers on loopback. One test only builds the credentials and looks at the
 * status; the other also dials a TLS server and a plaintext one through make_peer_daemon_channel()
 * and compares each call's outcome with a table. Both tests share one self-signed certificate,
 * whose PEM text also serves as the trusted root.
 */
#include "daemon/service/targets/materialization_target_storage_utils.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "grpcpp/client_context.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/security/server_credentials.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon::materialization_target_storage {
namespace {

// A file that cannot be opened gives an empty string and no error; a failed openssl run is noticed
// by the exit status check in localhost_certificate().
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A self-signed certificate for "localhost", made once per test program with the openssl tool.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// The first caller runs openssl and later callers get the same key pair. The object is not
// deleted, so the returned reference stays valid until the program ends.
const TestCertificate& localhost_certificate() {
  static const TestCertificate* certificate = [] {
    const char* tmp = std::getenv("TEST_TMPDIR");
    const std::string dir = tmp != nullptr ? tmp : "/tmp";
    const std::string cert = dir + "/peer_cert.pem";
    const std::string key = dir + "/peer_key.pem";
    // The DNS name has to match the host that close_binding() is given, or the client's name check
    // would fail the handshake. -nodes leaves the key unencrypted, so gRPC can load it without a
    // passphrase.
    const std::string command = absl::StrCat(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout ",
        key, " -out ", cert, " >/dev/null 2>&1");
    // The fatal ASSERT form returns void and would not compile in a lambda that returns a pointer.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return new TestCertificate{file_text(cert), file_text(key)};
  }();
  return *certificate;
}

class Echo final : public v2::StoreDaemonService::Service {
 public:
  // The service itself cannot fail, so an error status seen by a client comes from the connection
  // or its credentials.
  grpc::Status CloseOwnedBinding(grpc::ServerContext*, const v2::CloseOwnedBindingRequest*,
                                 v2::CloseOwnedBindingResponse* response) override {
    response->set_closed(true);
    return grpc::Status::OK;
  }
};

// Starts a server on loopback with the given credentials; returns its port in `port`.
std::unique_ptr<grpc::Server> start_server(Echo* service,
                                           std::shared_ptr<grpc::ServerCredentials> credentials,
                                           int* port) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port; gRPC stores the number in `port` during
  // BuildAndStart(), so it can be read only after that.
  builder.AddListeningPort("127.0.0.1:0", std::move(credentials), port);
  builder.RegisterService(service);
  return builder.BuildAndStart();
}

grpc::Status close_binding(const std::string& target,
                           std::shared_ptr<grpc::ChannelCredentials> credentials) {
  std::unique_ptr<v2::StoreDaemonService::Stub> stub =
      v2::StoreDaemonService::NewStub(make_peer_daemon_channel(target, std::move(credentials)));
  grpc::ClientContext context;
  // A guard against hanging, not a measurement.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  v2::CloseOwnedBindingResponse response;
  return stub->CloseOwnedBinding(&context, v2::CloseOwnedBindingRequest(), &response);
}

TEST(PeerChannelCredentialsTest, HalfAClientIdentityIsRefused) {
  const TestCertificate& certificate = localhost_certificate();
  struct Case {
    const char* name;
    // As the cases below use it, the order is: TLS switch, certificate chain, private key, roots.
    PeerTlsOptions tls;
    bool ok;
  };
  const Case cases[] = {
      {"tls off ignores the texts", {false, certificate.cert_pem, "", ""}, true},
      {"roots only", {true, "", "", certificate.cert_pem}, true},
      {"full identity",
       {true, certificate.cert_pem, certificate.key_pem, certificate.cert_pem},
       true},
      {"chain without key", {true, certificate.cert_pem, "", certificate.cert_pem}, false},
      {"key without chain", {true, "", certificate.key_pem, certificate.cert_pem}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> credentials =
        make_peer_channel_credentials(c.tls);
    EXPECT_EQ(credentials.ok(), c.ok) << credentials.status();
    if (credentials.ok()) {
      EXPECT_NE(*credentials, nullptr);
    } else {
      EXPECT_EQ(credentials.status().code(), absl::StatusCode::kInvalidArgument);
    }
  }
}

TEST(PeerChannelCredentialsTest, ConfiguredTlsIsUsedAndNeverDowngraded) {
  const TestCertificate& certificate = localhost_certificate();
  // Declared before its server and so destroyed after it, since the builder keeps only a raw
  // pointer.
  Echo service;
  int tls_port = 0;
  grpc::SslServerCredentialsOptions server_options;
  server_options.pem_key_cert_pairs.push_back({certificate.key_pem, certificate.cert_pem});
  std::unique_ptr<grpc::Server> tls_server =
      start_server(&service, grpc::SslServerCredentials(server_options), &tls_port);
  ASSERT_NE(tls_server, nullptr);
  Echo plain_service;
  int plain_port = 0;
  std::unique_ptr<grpc::Server> plain_server =
      start_server(&plain_service, grpc::InsecureServerCredentials(), &plain_port);
  ASSERT_NE(plain_server, nullptr);

  struct Case {
    const char* name;
    PeerTlsOptions tls;
    int port;
    bool ok;
  };
  // The two mismatched pairs show that neither side falls back: TLS fails against plaintext, and
  // plaintext fails against TLS.
  const Case cases[] = {
      {"tls with the signing roots", {true, "", "", certificate.cert_pem}, tls_port, true},
      {"tls without the signing roots", {true, "", "", ""}, tls_port, false},
      {"tls off against a tls server", {false, "", "", ""}, tls_port, false},
      {"tls against a plain server", {true, "", "", certificate.cert_pem}, plain_port, false},
      {"tls off against a plain server", {false, "", "", ""}, plain_port, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::shared_ptr<grpc::ChannelCredentials>> credentials =
        make_peer_channel_credentials(c.tls);
    // Each configuration here is valid, so a wanted failure must come from the call and not from
    // building the credentials.
    ASSERT_TRUE(credentials.ok()) << credentials.status();
    const grpc::Status status = close_binding(absl::StrCat("localhost:", c.port), *credentials);
    EXPECT_EQ(status.ok(), c.ok) << status.error_code() << " " << status.error_message();
  }
  tls_server->Shutdown();
  plain_server->Shutdown();
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_target_storage
