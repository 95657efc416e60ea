// The chunk calls of payload references on a running daemon, called by a client that holds the
// deployment's capability key: hostile requests each get their status and text, and the daemon
// serves on.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing {
namespace {

namespace v2 = marrowgate::daemon::v2;
using common::v1::BatchPayloadRefScope;
using common::v1::PayloadRefScope;

const std::string kSecret = "payload-ref-process-key-0123456789";

// A token signed with `secret` over `scope`, expiring at `expires`.
std::string signed_token(const std::string& secret, common::v1::CapabilityAudience audience,
                         const google::protobuf::MessageLite& scope, absl::Time expires) {
  return signed_capability_token(secret, "daemon-x", audience, scope, expires);
}

class PayloadRefProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDaemon::Setup setup;
    setup.name = "payload_refs";
    setup.capability_secret = kSecret;
    auto started = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(started.ok()) << started.status();
    daemon_ = *std::move(started);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
  }
  void TearDown() override {
    if (daemon_ == nullptr) return;
    stub_.reset();
    EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
  }

  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
};

TEST_F(PayloadRefProcessTest, HostileChunkRequestsAreRefusedAndTheDaemonServesOn) {
  PayloadRefScope scope;
  scope.set_payload_id(std::string(32, 'a'));
  scope.set_artifact_id("artifact-1");
  scope.set_payload_size(10);
  scope.set_digest_alg("sha256");
  scope.set_digest_hex("ab");
  scope.set_direction(common::v1::PAYLOAD_REF_DIRECTION_GET);
  BatchPayloadRefScope batch_scope;
  batch_scope.set_transport_id(std::string(32, 'b'));
  batch_scope.set_payload_size(10);
  batch_scope.set_direction(common::v1::PAYLOAD_REF_DIRECTION_PUT);
  const absl::Time later = absl::Now() + absl::Hours(1);
  const absl::Time earlier = absl::Now() - absl::Hours(1);
  struct Tokens {
    std::string good, foreign, expired, flipped;
  };
  auto tokens = [&](common::v1::CapabilityAudience audience,
                    const google::protobuf::MessageLite& s) {
    Tokens t{signed_token(kSecret, audience, s, later),
             signed_token("another-key-0123456789abcdef", audience, s, later),
             signed_token(kSecret, audience, s, earlier), ""};
    t.flipped = t.good;
    t.flipped[t.flipped.size() / 2] ^= 0x01;
    return t;
  };
  const Tokens single = tokens(common::v1::CAPABILITY_AUDIENCE_PAYLOAD_REF, scope);
  const Tokens batch = tokens(common::v1::CAPABILITY_AUDIENCE_BATCH_PAYLOAD_REF, batch_scope);
  const uint64_t kAll = std::numeric_limits<uint64_t>::max();

  struct Case {
    const char* name;
    bool batch;
    std::string token, artifact_id;
    uint64_t offset, max_bytes;
    grpc::StatusCode code;
    const char* message;  // empty: any text (the item is refused)
  };
  const Case cases[] = {
      {"empty_token", false, "", "artifact-1", 0, 0, grpc::StatusCode::INVALID_ARGUMENT,
       "payload_ref is required"},
      {"empty_artifact", false, single.good, "", 0, 0, grpc::StatusCode::INVALID_ARGUMENT,
       "artifact_id is required"},
      {"garbage", false, "\x01\x02garbage", "artifact-1", 0, 0, grpc::StatusCode::OK,
       "payload_ref format is invalid"},
      {"another_key", false, single.foreign, "artifact-1", 0, 0, grpc::StatusCode::OK,
       "capability token auth tag mismatch"},
      {"flipped_byte", false, single.flipped, "artifact-1", 0, 0, grpc::StatusCode::OK, ""},
      {"expired", false, single.expired, "artifact-1", 0, 0, grpc::StatusCode::OK,
       "capability token expired"},
      {"unknown_id", false, single.good, "artifact-1", 0, 0, grpc::StatusCode::OK,
       "payload_ref is no longer valid"},
      {"unknown_id_all_bytes", false, single.good, "artifact-1", 11, kAll, grpc::StatusCode::OK,
       "payload_ref is no longer valid"},
      {"batch_empty_token", true, "", "", 0, 0, grpc::StatusCode::INVALID_ARGUMENT,
       "batch_payload_ref is required"},
      {"batch_garbage", true, "garbage", "", 0, 0, grpc::StatusCode::OK,
       "batch_payload_ref format is invalid"},
      {"batch_another_key", true, batch.foreign, "", 0, 0, grpc::StatusCode::OK,
       "capability token auth tag mismatch"},
      {"batch_flipped_byte", true, batch.flipped, "", 0, 0, grpc::StatusCode::OK, ""},
      {"batch_expired", true, batch.expired, "", 0, 0, grpc::StatusCode::OK,
       "capability token expired"},
      {"batch_audience_of_a_payload_ref", true, single.good, "", 0, 0, grpc::StatusCode::OK,
       "capability token audience mismatch"},
      {"batch_unknown_id_all_bytes", true, batch.good, "", 11, kAll, grpc::StatusCode::OK,
       "batch_payload_ref is no longer valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::Status status;
    v2::BatchItemStatus item = v2::BATCH_ITEM_STATUS_UNSPECIFIED;
    std::string message, chunk;
    if (c.batch) {
      v2::FetchBatchPayloadRefChunkRequest request;
      request.set_batch_payload_ref(c.token);
      request.set_offset(c.offset);
      request.set_max_bytes(c.max_bytes);
      v2::FetchBatchPayloadRefChunkResponse response;
      status = stub_->FetchBatchPayloadRefChunk(&context, request, &response);
      item = response.status();
      message = response.message();
      chunk = response.chunk();
    } else {
      v2::FetchPayloadRefChunkRequest request;
      request.set_payload_ref(c.token);
      request.set_artifact_id(c.artifact_id);
      request.set_offset(c.offset);
      request.set_max_bytes(c.max_bytes);
      v2::FetchPayloadRefChunkResponse response;
      status = stub_->FetchPayloadRefChunk(&context, request, &response);
      item = response.status();
      message = response.message();
      chunk = response.chunk();
    }
    ASSERT_EQ(status.error_code(), c.code) << status.error_message();
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), c.message);
      continue;
    }
    EXPECT_EQ(item, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
    EXPECT_TRUE(chunk.empty());
    if (*c.message != '\0') {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_FALSE(message.empty());
    }
  }

  // The daemon serves on.
  grpc::ClientContext context;
  v2::GetServerConfigResponse config;
  ASSERT_TRUE(stub_->GetServerConfig(&context, {}, &config).ok());
  EXPECT_TRUE(config.batch_payload_segmented_communicator_export_enabled());
  EXPECT_EQ(daemon_->process().errors().size(), 0u) << daemon_->process().all();
}

}  // namespace
}  // namespace marrowgate::testing
