// The issuer's side of payload references end to end: tokens verified and matched against the
// broker's records, and chunks served through the daemon's chunk calls over real gRPC on the
// loopback to the readers another daemon uses.

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/otel/sdk.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/otel/testing/recording_span_processor.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "daemon/service/api/transport_calls.h"
#include "daemon/service/payload_transport/payload_ref_remote_sources.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/testing/body_engine.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/capability_document.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon {
namespace {

using store::loader::SeekableSource;
using testing::BodyEngine;
constexpr PayloadRefDirection kGet = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET;
constexpr PayloadRefDirection kPut = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_PUT;
// Used by callers that do not insist on a direction: PUT refs and GET refs both open under it
// below.
constexpr PayloadRefDirection kAny = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_UNSPECIFIED;
// Small, so that modest payloads need several calls: 700 bytes take 256 + 256 + 188, which is
// three.
constexpr uint64_t kMaxChunk = 256;

// 131 is odd, so 256 consecutive bytes are all different and a shifted read is noticed. The first
// values are 7, 138 and then 2 * 131 + 7 = 269, cut to 13.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// The daemon's two chunk calls over one broker, counting the calls.
class ChunkCalls final : public v2::StoreDaemonService::Service {
 public:
  // The broker is the one dependency filled in. It may be null: a test below serves the routed
  // stage that way to see what is answered without one.
  explicit ChunkCalls(PayloadTransportBroker* broker) { deps_.payload_broker = broker; }

  grpc::Status FetchPayloadRefChunk(grpc::ServerContext* server,
                                    const v2::FetchPayloadRefChunkRequest* request,
                                    v2::FetchPayloadRefChunkResponse* response) override {
    // Counted before serving, so a refused call counts as well. Tests use this to show that
    // something was settled without asking the issuer.
    ++calls_;
    RpcContext context("FetchPayloadRefChunk", server, false);
    return fetch_payload_ref_chunk(deps_, context, *request, *response);
  }
  grpc::Status FetchBatchPayloadRefChunk(grpc::ServerContext* server,
                                         const v2::FetchBatchPayloadRefChunkRequest* request,
                                         v2::FetchBatchPayloadRefChunkResponse* response) override {
    ++calls_;
    RpcContext context("FetchBatchPayloadRefChunk", server, false);
    return fetch_batch_payload_ref_chunk(deps_, context, *request, *response);
  }
  // As the receiving daemon serves a routed stage; a scripted issuer then changes the reply.
  grpc::Status RouteAuthorityStage(grpc::ServerContext* server,
                                   const v2::RouteAuthorityStageRequest* request,
                                   v2::RouteAuthorityStageResponse* response) override {
    ++stages_;
    // Noted before the handler runs, so the sender's claim is kept even when the stage is then
    // refused.
    last_hop_auth_class_ = request->routed_request().hop_auth_context().auth_class();
    RpcContext context("RouteAuthorityStage", server, false);
    grpc::Status served = route_authority_stage(deps_, context, *request, *response);
    // The real handler has answered by now; the script changes its finished reply. The lock is
    // needed because the server's thread runs this while the test's thread sets the scripts. A
    // refused stage has no reply and is left alone.
    absl::MutexLock lock(&mu_);
    if (rewrite_ && response->has_owner_stage_reply()) {
      rewrite_(*response->mutable_owner_stage_reply());
    }
    // Comes after the rewrite and leaves the response's status as it was, so the client sees OK
    // with nothing in it.
    if (drop_reply_) response->clear_owner_stage_reply();
    return served;
  }
  size_t calls() const { return calls_.load(); }
  size_t stages() const { return stages_.load(); }
  // The hop auth class the sender reported on the last routed stage.
  int last_hop_auth_class() const { return last_hop_auth_class_.load(); }
  // A scripted issuer: every answered reply is changed by `rewrite` before it is sent.
  void set_rewrite(std::function<void(v2::OwnerStageReply&)> rewrite) {
    // An empty function switches the rewriting off again, which the tests do by passing {}.
    absl::MutexLock lock(&mu_);
    rewrite_ = std::move(rewrite);
  }
  // A scripted issuer that answers OK without its reply.
  void set_drop_reply(bool drop) {
    absl::MutexLock lock(&mu_);
    drop_reply_ = drop;
  }

 private:
  TransportDeps deps_;
  absl::Mutex mu_;
  std::function<void(v2::OwnerStageReply&)> rewrite_ ABSL_GUARDED_BY(mu_);
  bool drop_reply_ ABSL_GUARDED_BY(mu_) = false;
  // Atomic because gRPC's threads write these while the test's thread reads them, outside mu_.
  std::atomic<size_t> calls_{0};
  std::atomic<size_t> stages_{0};
  std::atomic<int> last_hop_auth_class_{0};
};

// One issuer, "daemon-a", behind a real server on the loopback. Tests issue refs straight through
// broker_ and read them either through the readers of another daemon or through stub_; the
// counters of calls_ tell how much went over the wire.
class PayloadRefFetchTest : public ::testing::Test {
 protected:
  PayloadRefFetchTest() {
    PayloadTransportBroker::Options options;
    options.max_chunk_bytes = kMaxChunk;
    broker_ = std::make_unique<PayloadTransportBroker>("daemon-a", &keys_, &leases_, &kernel_,
                                                       options);
    calls_ = std::make_unique<ChunkCalls>(broker_.get());
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free one. port_ is filled in by BuildAndStart, so address()
    // and the stub's channel have to come after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(calls_.get());
    server_ = builder.BuildAndStart();
    stub_ = v2::StoreDaemonService::NewStub(
        grpc::CreateChannel(address(), grpc::InsecureChannelCredentials()));
  }
  ~PayloadRefFetchTest() override {
    // Ends the calls in progress before the service and the broker behind them are destroyed.
    if (server_ != nullptr) server_->Shutdown();
  }

  std::string address() const { return absl::StrCat("127.0.0.1:", port_); }

  // Another daemon's worker directory, in which the global store lists this issuer (at `host`
  // and `port` when given).
  std::unique_ptr<WorkerDirectoryCache> directory_listing_the_issuer(
      const std::string& host = "127.0.0.1", int port = 0,
      std::shared_ptr<store::components::testing::FakeGlobalStoreClient>* listing =
          nullptr) const {
    auto global_store = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
    // Gives the caller a share of the store behind the directory, so that it can change the
    // listing after the directory has been used.
    if (listing != nullptr) *listing = global_store;
    store::components::ActiveWorkerRecord worker;
    worker.daemon_id = "daemon-a";
    worker.worker_id = "w-a";
    worker.node_address = host;
    // Port 0 stands for the fixture's own server.
    worker.grpc_port = static_cast<uint32_t>(port != 0 ? port : port_);
    worker.accepting_new_requests = true;
    global_store->set_listed_workers(std::vector<store::components::ActiveWorkerRecord>{worker});
    return std::make_unique<WorkerDirectoryCache>(global_store);
  }

  // A reader on another daemon: the claims it verified, the token, the issuer's address.
  std::unique_ptr<SeekableSource> reader(const std::string& token, const std::string& artifact_id,
                                         const std::string& operation_id = "") {
    // The issuer's broker does the verifying that the reading daemon would do for itself. The
    // token has to verify, because the claims are used right after the check.
    absl::StatusOr<PayloadRefClaims> claims = broker_->verify_payload_ref(token, absl::Now());
    EXPECT_TRUE(claims.ok()) << claims.status();
    PayloadRefFetchSpec spec;
    spec.claims = *claims;
    spec.payload_ref = token;
    spec.artifact_id = artifact_id;
    spec.operation_id = operation_id;
    // Taken from the claims, so this reader never asks in the wrong direction; mismatches are
    // tested through the broker calls instead.
    spec.direction = claims->direction;
    spec.issuer_address = address();
    spec.max_chunk_bytes = kMaxChunk;
    spec.fetch_deadline = absl::Seconds(30);
    std::unique_ptr<store::IArtifactLoader> loader = make_payload_ref_loader(std::move(spec));
    EXPECT_TRUE(loader->initialize().ok());
    absl::StatusOr<std::unique_ptr<SeekableSource>> source = loader->open_source();
    // A loader that does not open gives nullptr and no test failure of its own.
    return source.ok() ? *std::move(source) : nullptr;
  }

  v2::FetchPayloadRefChunkResponse fetch(const std::string& token, const std::string& artifact_id,
                                         uint64_t offset, uint64_t max_bytes,
                                         grpc::Status* status = nullptr) {
    v2::FetchPayloadRefChunkRequest request;
    request.set_payload_ref(token);
    request.set_artifact_id(artifact_id);
    request.set_offset(offset);
    request.set_max_bytes(max_bytes);
    v2::FetchPayloadRefChunkResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    // With a status pointer the caller judges the outcome; without one a failed call fails the
    // test here.
    const grpc::Status s = stub_->FetchPayloadRefChunk(&context, request, &response);
    if (status != nullptr) *status = s;
    EXPECT_TRUE(status != nullptr || s.ok()) << s.error_message();
    return response;
  }

  // Members are destroyed in reverse order, and these depend on it: server_ goes before the calls_
  // it serves, calls_ before broker_, and broker_ before the keys, leases and kernel it was given
  // by address.
  BodyEngine engine_;
  capability_token::CapabilityTokenKeys keys_{{1, "issuer-secret"}, {}};
  SessionLifecycleManager leases_{nullptr, nullptr, nullptr, nullptr};
  LifecycleKernel kernel_{"daemon-a"};
  std::unique_ptr<PayloadTransportBroker> broker_;
  std::unique_ptr<ChunkCalls> calls_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
};

TEST_F(PayloadRefFetchTest, ReadersGetTheIssuedBytesInCeilOfSizeOverMaxChunkCalls) {
  struct Case {
    uint64_t size;
    size_t calls;
  };
  // The call count is the size divided by 256, rounded up. 1000 is three full chunks and 232
  // bytes, so 4; 1024 is exactly 4 with no extra call to find the end; 2561 is ten full chunks and
  // one byte, so 11.
  for (const Case& c : {Case{1, 1}, Case{1000, 4}, Case{1024, 4}, Case{2561, 11}}) {
    SCOPED_TRACE(c.size);
    const std::string payload = pattern(c.size);
    const absl::StatusOr<std::string> token = broker_->issue_payload_ref(
        "artifact-1", std::make_shared<const std::string>(payload), kGet, "", absl::InfiniteFuture());
    ASSERT_TRUE(token.ok()) << token.status();
    std::unique_ptr<SeekableSource> source = reader(*token, "artifact-1");
    // Taken after the reader is open, so that the difference covers the read alone.
    const size_t before = calls_->calls();
    std::string out(c.size, '\0');
    const absl::StatusOr<uint64_t> n = source->read_at(0, out.data(), c.size);
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(*n, c.size);
    EXPECT_EQ(out, payload);
    EXPECT_EQ(calls_->calls() - before, c.calls);
  }

  // A live GET ref is served through its body's handle; a PUT ref of a host body too.
  const std::string content = pattern(4096);
  absl::StatusOr<BodyHandle> body =
      BodyHandle::create(engine_.get(), engine_.add_replica("body-1", content));
  ASSERT_TRUE(body.ok()) << body.status();
  // PUT has to come last: its turn retires the body, and the GET ref needs that body alive.
  for (PayloadRefDirection direction : {kGet, kPut}) {
    const absl::StatusOr<std::string> token = broker_->issue_payload_ref(
        "artifact-2", *body, BodyDescriptor{"body-1", "l", 4096, "SHA256", "AB12", 1}, std::nullopt,
        0, direction, "op-9", absl::InfiniteFuture());
    ASSERT_TRUE(token.ok()) << token.status();
    std::unique_ptr<SeekableSource> source = reader(*token, "artifact-2", "op-9");
    std::string out(4096, '\0');
    ASSERT_EQ(*source->read_at(0, out.data(), 4096), 4096u);
    EXPECT_EQ(out, content);
    if (direction == kPut) {
      // A body retired under a live ref fails the read; it never yields other bytes.
      ASSERT_TRUE(body->retire_backing().ok());
      // Filled with '#', so that a failed read which had already written into the buffer would
      // show.
      std::string after(4096, '#');
      // The same source read the whole body a moment ago and now fails, so it goes back to the
      // issuer and does not answer from bytes it already fetched.
      const absl::StatusOr<uint64_t> gone = source->read_at(0, after.data(), 4096);
      EXPECT_EQ(gone.status().code(), absl::StatusCode::kFailedPrecondition) << gone.status();
      EXPECT_EQ(after, std::string(4096, '#'));
    }
  }

  // A batch payload through its own reader.
  v2::BatchPayloadManifest manifest;
  v2::BatchPayloadEntry* entry = manifest.add_entries();
  entry->set_artifact_id("a");
  entry->set_length(700);
  manifest.set_total_size(700);
  const std::string packed = pattern(700);
  const absl::StatusOr<std::string> batch = broker_->issue_batch_payload_ref(
      manifest, std::make_shared<const std::string>(packed), kGet, "op-b", absl::InfiniteFuture(),
      "");
  ASSERT_TRUE(batch.ok()) << batch.status();
  BatchPayloadRefFetchSpec spec;
  // The claims come from the token, while the operation id and address are supplied by the reader.
  // This ref was issued for "op-b", so the spec has to name it.
  spec.claims = *broker_->verify_batch_payload_ref(*batch, absl::Now());
  spec.batch_payload_ref = *batch;
  spec.operation_id = "op-b";
  spec.issuer_address = address();
  spec.max_chunk_bytes = kMaxChunk;
  spec.fetch_deadline = absl::Seconds(30);
  std::unique_ptr<SeekableSource> source = make_remote_batch_payload_ref_source(std::move(spec));
  std::string out(700, '\0');
  // 700 bytes cross two full chunks and a last one of 188, so joining chunks of unequal size is
  // covered too.
  ASSERT_EQ(*source->read_at(0, out.data(), 700), 700u);
  EXPECT_EQ(out, packed);
}

TEST_F(PayloadRefFetchTest, HostileChunkRequestsAreRefusedWithTheirTexts) {
  const std::string payload = pattern(1000);
  const absl::StatusOr<std::string> token = broker_->issue_payload_ref(
      "artifact-1", std::make_shared<const std::string>(payload), kGet, "", absl::InfiniteFuture());
  // Bound to "op-1", unlike the first token. The table uses it to tell apart an operation id that
  // is absent, different and right.
  const absl::StatusOr<std::string> bound = broker_->issue_payload_ref(
      "artifact-1", std::make_shared<const std::string>(payload), kGet, "op-1",
      absl::InfiniteFuture());
  const absl::StatusOr<std::string> released = broker_->issue_payload_ref(
      "artifact-1", std::make_shared<const std::string>(payload), kGet, "", absl::InfiniteFuture());
  ASSERT_TRUE(token.ok() && bound.ok() && released.ok());
  // Released before the table runs. The token still verifies; it is the issuer's record behind it
  // that has ended.
  ASSERT_TRUE(broker_->release_payload_ref(*released).ok());

  // Signed with the issuer's keys for an id it never issued, and with another key.
  PayloadTransportBroker::Options options;
  // Separate leases and kernel, so that nothing the other brokers issue is recorded with the
  // fixture's own.
  SessionLifecycleManager other_leases(nullptr, nullptr, nullptr, nullptr);
  LifecycleKernel other_kernel("daemon-a");
  PayloadTransportBroker twin("daemon-a", &keys_, &other_leases, &other_kernel, options);
  const absl::StatusOr<std::string> unknown = twin.issue_payload_ref(
      "artifact-1", std::make_shared<const std::string>(payload), kGet, "", absl::InfiniteFuture());
  // Same key id and another key, so the key is found by its id and the mismatch comes from the
  // tag.
  const capability_token::CapabilityTokenKeys other_keys{{1, "another-secret"}, {}};
  PayloadTransportBroker stranger("daemon-a", &other_keys, &other_leases, &other_kernel, options);
  const absl::StatusOr<std::string> foreign = stranger.issue_payload_ref(
      "artifact-1", std::make_shared<const std::string>(payload), kGet, "", absl::InfiniteFuture());
  // Issued an hour ago by its clock: expired ref_ttl later, long before now.
  PayloadTransportBroker past("daemon-a", &keys_, &other_leases, &other_kernel, options,
                              [] { return absl::Now() - absl::Hours(1); });
  // Asks for no expiry and still runs out: the broker's own time limit, counted from its clock,
  // caps what the caller requests.
  const absl::StatusOr<std::string> short_lived = past.issue_payload_ref(
      "artifact-1", std::make_shared<const std::string>(payload), kGet, "", absl::InfiniteFuture());
  ASSERT_TRUE(unknown.ok() && foreign.ok() && short_lived.ok());
  // One flipped bit in the middle. Which check notices it depends on the part of the token it
  // falls in, so its row fixes no message and is recognized by name further down.
  std::string flipped = *token;
  flipped[flipped.size() / 2] ^= 0x01;

  struct Case {
    const char* name;
    std::string token, artifact_id;
    uint64_t offset, max_bytes;
    // Unset leaves the field out of the request altogether, which is different from sending
    // another id.
    std::optional<std::string> operation_id;
    grpc::StatusCode code;          // of the call
    const char* message;            // the call's or the item's
    uint64_t chunk;                 // bytes served when the item is OK
  };
  const uint64_t kAll = std::numeric_limits<uint64_t>::max();
  // The first two rows fail as gRPC calls; the others are answered OK and carry their refusal in
  // the item. Offset 1000 of 1000 is a valid empty read, 1001 is refused. A max_bytes of 0 means
  // the configured 256, but an explicit 600 yields 600, so that setting is a default and not a
  // cap. From offset 900 the largest max_bytes gives the remaining 100, although the plain sum of
  // the two would wrap to 899.
  const Case cases[] = {
      {"empty_token", "", "artifact-1", 0, 0, {}, grpc::StatusCode::INVALID_ARGUMENT,
       "payload_ref is required", 0},
      {"empty_artifact", *token, "", 0, 0, {}, grpc::StatusCode::INVALID_ARGUMENT,
       "artifact_id is required", 0},
      {"garbage", "garbage bytes", "artifact-1", 0, 0, {}, grpc::StatusCode::OK,
       "payload_ref format is invalid", 0},
      {"another_key", *foreign, "artifact-1", 0, 0, {}, grpc::StatusCode::OK,
       "capability token auth tag mismatch", 0},
      {"flipped_byte", flipped, "artifact-1", 0, 0, {}, grpc::StatusCode::OK, "", 0},
      {"expired", *short_lived, "artifact-1", 0, 0, {}, grpc::StatusCode::OK,
       "capability token expired", 0},
      {"unknown_id", *unknown, "artifact-1", 0, 0, {}, grpc::StatusCode::OK,
       "payload_ref is no longer valid", 0},
      {"released", *released, "artifact-1", 0, 0, {}, grpc::StatusCode::OK,
       "payload_ref is no longer valid", 0},
      {"other_artifact", *token, "artifact-2", 0, 0, {}, grpc::StatusCode::OK,
       "payload_ref artifact_id mismatch", 0},
      {"operation_missing", *bound, "artifact-1", 0, 0, {}, grpc::StatusCode::OK,
       "operation_id is required for payload_ref", 0},
      {"operation_differs", *bound, "artifact-1", 0, 0, "op-2", grpc::StatusCode::OK,
       "payload_ref operation_id mismatch", 0},
      {"operation_given", *bound, "artifact-1", 0, 10, "op-1", grpc::StatusCode::OK, "", 10},
      {"offset_past_the_end", *token, "artifact-1", 1001, 0, {}, grpc::StatusCode::OK,
       "payload_ref offset exceeds payload size", 0},
      {"offset_at_the_end", *token, "artifact-1", 1000, 0, {}, grpc::StatusCode::OK, "", 0},
      {"max_bytes_zero", *token, "artifact-1", 0, 0, {}, grpc::StatusCode::OK, "", kMaxChunk},
      {"max_bytes_all", *token, "artifact-1", 900, kAll, {}, grpc::StatusCode::OK, "", 100},
      {"max_over_configured", *token, "artifact-1", 0, 600, {}, grpc::StatusCode::OK, "", 600},
      {"max_all_from_start", *token, "artifact-1", 0, kAll, {}, grpc::StatusCode::OK, "", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::FetchPayloadRefChunkRequest request;
    request.set_payload_ref(c.token);
    request.set_artifact_id(c.artifact_id);
    request.set_offset(c.offset);
    request.set_max_bytes(c.max_bytes);
    if (c.operation_id.has_value()) request.set_operation_id(*c.operation_id);
    v2::FetchPayloadRefChunkResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status status = stub_->FetchPayloadRefChunk(&context, request, &response);
    ASSERT_EQ(status.error_code(), c.code) << status.error_message();
    // A call refused as a call has no response worth checking, so the row ends here.
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), c.message);
      continue;
    }
    // An item counts as refused when its row has a message. The flipped byte is the exception,
    // refused with a text that is not pinned down.
    const bool refused = *c.message != '\0' || std::string(c.name) == "flipped_byte";
    EXPECT_EQ(response.status(), refused ? v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION
                                         : v2::BATCH_ITEM_STATUS_OK)
        << response.message();
    if (*c.message != '\0') {
      EXPECT_EQ(response.message(), c.message);
    }
    if (refused) {
      // A refusal gives away nothing about the payload, not even its size.
      EXPECT_TRUE(response.chunk().empty());
      EXPECT_EQ(response.total_size(), 0u);
      continue;
    }
    EXPECT_EQ(response.chunk(), payload.substr(c.offset, c.chunk));
    EXPECT_EQ(response.total_size(), 1000u);
    // True when the chunk reaches the end: 900 + 100 does, and so does the empty chunk at 1000; 0
    // + 600 does not.
    EXPECT_EQ(response.eof(), c.offset + c.chunk == 1000);
  }
  // The daemon serves on.
  EXPECT_EQ(fetch(*token, "artifact-1", 0, 10).chunk(), payload.substr(0, 10));
  // Only the calls refused as calls failed; every answered one, refused item or not, succeeded.
  size_t failed = 0;
  for (const auto& m : common::otel::testing::process_recording_meter_provider()->measurements(
           "mw_rpc_errors_total")) {
    if (common::otel::testing::attribute_string(m.attributes, "rpc.method") ==
        "FetchPayloadRefChunk") {
      ++failed;
    }
  }
  // These are the "empty_token" and "empty_artifact" rows. The items refused inside an OK response
  // must not add to the error metric.
  EXPECT_EQ(failed, 2u);
}

TEST_F(PayloadRefFetchTest, BatchRefsOpenFromTheRecordHereAndFromTheIssuerElsewhere) {
  v2::BatchPayloadManifest manifest;
  v2::BatchPayloadEntry* entry = manifest.add_entries();
  entry->set_artifact_id("a");
  entry->set_length(700);
  manifest.set_total_size(700);
  const auto packed = std::make_shared<const std::string>(pattern(700));
  // Bound to an operation and to a consumer, "daemon-b", which the remote half below uses to open
  // it.
  const absl::StatusOr<std::string> token = broker_->issue_batch_payload_ref(
      manifest, packed, kPut, "op-1", absl::InfiniteFuture(), "daemon-b");
  // Issued with a null payload: the record has a manifest and no bytes, so the token verifies but
  // cannot be opened, here or elsewhere.
  const absl::StatusOr<PayloadTransportBroker::IssuedBatchPayloadRef> exported_only =
      broker_->issue_batch_payload_ref_record(manifest, nullptr, kPut, "", absl::InfiniteFuture(),
                                              "");
  ASSERT_TRUE(token.ok() && exported_only.ok());

  // Here: the record's own bytes, no call.
  const absl::Time later = absl::InfiniteFuture();
  // A null directory is enough because the issuer opens its own ref and has nobody to look up.
  absl::StatusOr<PayloadTransportBroker::OpenedBatchPayloadRef> local =
      broker_->open_batch_payload_ref(nullptr, absl::Now(), kPut, later, "daemon-a", *token,
                                      "op-1");
  ASSERT_TRUE(local.ok()) << local.status();
  EXPECT_FALSE(local->remote);
  // Compares pointers, not contents: the local road shares the issued string and makes no copy.
  EXPECT_EQ(local->payload.get(), packed.get());
  EXPECT_EQ(calls_->calls(), 0u);
  EXPECT_EQ(broker_->open_batch_payload_ref(nullptr, absl::Now(), kAny, later, "daemon-a",
                                            exported_only->token, "")
                .status(),
            absl::FailedPreconditionError("batch_payload_ref payload is unavailable"));

  // Elsewhere: daemon-b finds daemon-a in its worker directory and reads it in ceil(700/256) calls.
  std::unique_ptr<WorkerDirectoryCache> listed = directory_listing_the_issuer();
  WorkerDirectoryCache& directory = *listed;
  SessionLifecycleManager b_leases(nullptr, nullptr, nullptr, nullptr);
  LifecycleKernel b_kernel("daemon-b");
  struct Consumer {
    const char* name;
    uint64_t max_batch_payload_bytes;
    std::string token, operation_id;
    PayloadRefDirection direction;
    absl::StatusCode code;
    const char* message;
    // Chunk calls the issuer should see. Zero shows that the refusal was made from the token's
    // claims alone, before the network was used.
    size_t calls;
  };
  // A bound of 0 means none, 700 admits a payload of exactly 700, and 699 refuses it without a
  // call. "only_exported" costs one call, because only the issuer knows that it has no bytes.
  const Consumer cases[] = {
      {"read_through_the_issuer", 0, *token, "op-1", kPut, absl::StatusCode::kOk, "", 3},
      {"within_the_bound", 700, *token, "op-1", kAny, absl::StatusCode::kOk, "", 3},
      {"past_the_bound", 699, *token, "op-1", kPut, absl::StatusCode::kFailedPrecondition,
       "batch_payload_ref payload_size exceeds max_batch_payload_bytes", 0},
      {"other_direction", 0, *token, "op-1", kGet, absl::StatusCode::kFailedPrecondition,
       "batch_payload_ref direction mismatch", 0},
      {"operation_missing", 0, *token, "", kPut, absl::StatusCode::kInvalidArgument,
       "operation_id is required for batch_payload_ref", 0},
      {"only_exported", 0, exported_only->token, "", kPut, absl::StatusCode::kFailedPrecondition,
       "batch_payload_ref payload is unavailable", 1},
  };
  for (const Consumer& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadTransportBroker::Options options;
    options.max_chunk_bytes = kMaxChunk;
    options.max_batch_payload_bytes = c.max_batch_payload_bytes;
    // A new broker for each row, since the bound is an option given at construction. It shares the
    // keys of daemon-a and can therefore verify that issuer's tokens.
    PayloadTransportBroker b("daemon-b", &keys_, &b_leases, &b_kernel, options);
    const size_t before = calls_->calls();
    absl::StatusOr<PayloadTransportBroker::OpenedBatchPayloadRef> opened =
        b.open_batch_payload_ref(&directory, absl::Now(), c.direction, absl::Now() + absl::Seconds(30),
                                 "daemon-b", c.token, c.operation_id);
    // Checked before the status, so that the rows that fail are held to their call count too.
    EXPECT_EQ(calls_->calls() - before, c.calls);
    ASSERT_EQ(opened.status().code(), c.code) << opened.status();
    if (!opened.ok()) {
      EXPECT_EQ(opened.status().message(), c.message);
      continue;
    }
    EXPECT_TRUE(opened->remote);
    // Remote bytes are a copy assembled from chunks, so here the contents are compared and not the
    // pointers.
    EXPECT_EQ(*opened->payload, *packed);
    EXPECT_EQ(opened->claims.consumer_daemon_id, "daemon-b");
  }

  // An issuer the directory does not know fails before any call.
  SessionLifecycleManager c_leases(nullptr, nullptr, nullptr, nullptr);
  LifecycleKernel c_kernel("daemon-c");
  // Signed with the same keys, so daemon-b accepts the token; what fails is finding an endpoint
  // for "daemon-c", which the directory does not list.
  PayloadTransportBroker c("daemon-c", &keys_, &c_leases, &c_kernel, {});
  const absl::StatusOr<std::string> unknown =
      c.issue_batch_payload_ref(manifest, packed, kPut, "", absl::InfiniteFuture(), "");
  ASSERT_TRUE(unknown.ok());
  PayloadTransportBroker b("daemon-b", &keys_, &b_leases, &b_kernel, {});
  const size_t before = calls_->calls();
  EXPECT_EQ(b.open_batch_payload_ref(&directory, absl::Now(), kAny, absl::Now() + absl::Seconds(30),
                                     "daemon-b", *unknown, "")
                .status(),
            absl::NotFoundError("daemon endpoint not found"));
  EXPECT_EQ(calls_->calls(), before);
}

// The routed request another daemon sends the issuer for `token`.
v2::RoutedAuthorityRequest issuer_validate_request(PayloadTransportBroker& verifier,
                                                   const std::string& token) {
  const absl::StatusOr<PayloadRefClaims> claims = verifier.verify_payload_ref(token, absl::Now());
  EXPECT_TRUE(claims.ok()) << claims.status();
  // Built in the name of "daemon-b", the daemon that asks. The bundle brings the parsed credential
  // together with the evidence for it, and the evidence has to be present because it is
  // dereferenced below.
  const IssuerCredentialBundle bundle = make_payload_ref_credential("daemon-b", *claims, token, 1);
  v2::RoutedAuthorityRequest request;
  // The request is addressed to whoever the claims name as issuer. The issuer compares this with
  // itself, so a changed id is refused.
  request.mutable_authority_ref()->set_authority_kind(v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON);
  request.mutable_authority_ref()->set_authority_id(claims->issuer_daemon_id);
  request.set_path_family("immediate_lowering");
  request.set_stage_ref("issuer_validate");
  portable_parsed_credential_to_proto(bundle.credential, *request.mutable_portable_credential());
  forwardable_credential_evidence_to_proto(*bundle.evidence,
                                           *request.mutable_forwardable_evidence());
  return request;
}

// Failures come back as text, so that a comparison with the expected bytes fails and shows the
// reason instead of crashing.
std::string read_all(store::IArtifactLoader& loader) {
  EXPECT_TRUE(loader.initialize().ok());
  absl::StatusOr<uint64_t> size = loader.size_bytes();
  absl::StatusOr<std::unique_ptr<SeekableSource>> source = loader.open_source();
  if (!size.ok() || !source.ok()) return "<unreadable>";
  std::string out(*size, '\0');
  absl::StatusOr<uint64_t> n = (*source)->read_at(0, out.data(), *size);
  if (!n.ok()) return n.status().ToString();
  // Cut to what was really read, so a short read cannot pass with the zero bytes that out was
  // filled with.
  out.resize(*n);
  return out;
}

TEST_F(PayloadRefFetchTest, RefsLowerAndOpenHereAndOpenElsewhereThroughTheIssuer) {
  // The provider belongs to the process, so the checks below compare counts from before and after
  // a step instead of absolute numbers.
  auto provider = common::otel::testing::process_recording_meter_provider();
  const std::string inline_bytes = pattern(300);
  const std::string content = pattern(2048);
  absl::StatusOr<BodyHandle> body =
      BodyHandle::create(engine_.get(), engine_.add_replica("body-1", content));
  ASSERT_TRUE(body.ok()) << body.status();
  const BodyDescriptor descriptor{"body-1", "l", 2048, "sha256", "ab12", 1};
  const absl::StatusOr<std::string> inline_ref = broker_->issue_payload_ref(
      "artifact-1", std::make_shared<const std::string>(inline_bytes), kGet, "",
      absl::InfiniteFuture());
  const absl::StatusOr<std::string> live_get = broker_->issue_payload_ref(
      "artifact-2", *body, descriptor, std::nullopt, 0, kGet, "", absl::InfiniteFuture());
  const absl::StatusOr<std::string> live_put = broker_->issue_payload_ref(
      "artifact-2", *body, descriptor, std::nullopt, 0, kPut, "op-1", absl::InfiniteFuture());
  ASSERT_TRUE(inline_ref.ok() && live_get.ok() && live_put.ok());

  // Here: resolved through the record and lowered, then opened over the local bytes.
  struct Local {
    const char* name;
    std::string token, artifact_id, operation_id;
    // 1 for inline bytes and 0 for a live body. The routed form, checked further down, has 2.
    uint8_t mode;
    bool inline_form;
    const std::string* bytes;
  };
  const Local locals[] = {
      {"inline", *inline_ref, "artifact-1", "", 1, true, &inline_bytes},
      {"live_get_through_the_handle", *live_get, "artifact-2", "", 0, false, &content},
      {"live_put", *live_put, "artifact-2", "op-1", 0, false, &content},
  };
  for (const Local& c : locals) {
    SCOPED_TRACE(c.name);
    // Each ref is asked for with the artifact and operation it was issued for; only the PUT ref
    // has an operation.
    const PayloadTransportBroker::ResolveRequest request{c.artifact_id, absl::Now(),
                                                         absl::InfiniteFuture(), "daemon-a",
                                                         c.operation_id};
    const size_t counted = provider->measurements("mw_body_capability_resolution_total").size();
    // The directory is null, as this daemon issued the refs itself and resolves them from its own
    // records.
    absl::StatusOr<ResolvedSourceCapability> resolved =
        broker_->resolve_payload_ref(nullptr, c.token, kAny, request);
    ASSERT_TRUE(resolved.ok()) << resolved.status();
    EXPECT_EQ(resolved->serving_capability.mode, c.mode);
    EXPECT_TRUE(resolved->serving_capability.local);
    EXPECT_EQ(resolved->serving_capability.capability_id, c.token);
    // Exactly one of the two forms is filled in: inline bytes or a body handle.
    EXPECT_EQ(resolved->inline_payload != nullptr, c.inline_form);
    EXPECT_EQ(resolved->local_body.has_value(), !c.inline_form);
    const auto measured = provider->measurements("mw_body_capability_resolution_total");
    // Asserted before back() is used, so that the attributes below belong to this one resolution.
    ASSERT_EQ(measured.size(), counted + 1);
    EXPECT_EQ(common::otel::testing::attribute_string(measured.back().attributes, "mode"),
              c.inline_form ? "loader" : "local_body_handle");
    EXPECT_EQ(common::otel::testing::attribute_string(measured.back().attributes, "local"), "true");

    // Opens by the token again rather than from the resolved capability above, so both entries are
    // covered for each form.
    absl::StatusOr<PayloadTransportBroker::OpenedPayloadRefLoader> opened =
        broker_->open_payload_ref_loader(nullptr, kAny, c.token, request);
    ASSERT_TRUE(opened.ok()) << opened.status();
    EXPECT_FALSE(opened->remote);
    EXPECT_EQ(read_all(*opened->loader), *c.bytes);
  }
  // The loop read three payloads without a single chunk call to the server.
  EXPECT_EQ(calls_->calls(), 0u);

  // The routed form points back at the token, whatever the issuer holds.
  absl::StatusOr<PayloadTransportBroker::LocalPayloadRef> snapshot =
      broker_->lookup_local_payload_ref(*inline_ref, "", absl::Now(), kAny, "");
  ASSERT_TRUE(snapshot.ok());
  absl::StatusOr<PayloadTransportBroker::LoweredPayloadRef> routed =
      broker_->lower_payload_ref(*inline_ref, *snapshot, /*routed=*/true);
  ASSERT_TRUE(routed.ok()) << routed.status();
  EXPECT_EQ(routed->path_family, "immediate_lowering");
  EXPECT_EQ(routed->stage_ref, "issuer_validate");
  EXPECT_EQ(routed->answered_by.authority_id, "daemon-a");
  EXPECT_EQ(routed->capability->payload_ref, *inline_ref);
  EXPECT_EQ(routed->capability->serving_capability.mode, 2);
  EXPECT_FALSE(routed->capability->serving_capability.local);
  // Nothing is granted on a snapshot whose capability ended: the kernel refuses it.
  ASSERT_TRUE(broker_->release_payload_ref(*inline_ref).ok());
  EXPECT_FALSE(broker_->lower_payload_ref(*inline_ref, *snapshot, false).ok());
  // Neither the lowerings that succeeded nor the one just refused may leave a use guard behind.
  EXPECT_EQ(kernel_.use_guard_count(), 0u);

  // Elsewhere: daemon-b opens daemon-a's ref and reads it from the issuer.
  std::unique_ptr<WorkerDirectoryCache> listed = directory_listing_the_issuer();
  WorkerDirectoryCache& directory = *listed;
  SessionLifecycleManager b_leases(nullptr, nullptr, nullptr, nullptr);
  LifecycleKernel b_kernel("daemon-b");
  PayloadTransportBroker::Options options;
  options.max_chunk_bytes = kMaxChunk;
  PayloadTransportBroker b("daemon-b", &keys_, &b_leases, &b_kernel, options);
  // Asks for the PUT ref as "daemon-b", with the artifact and operation that it is bound to.
  const PayloadTransportBroker::ResolveRequest request{"artifact-2", absl::Now(),
                                                       absl::Now() + absl::Seconds(30), "daemon-b",
                                                       "op-1"};
  absl::StatusOr<PayloadTransportBroker::OpenedPayloadRefLoader> remote =
      b.open_payload_ref_loader(&directory, kPut, *live_put, request);
  ASSERT_TRUE(remote.ok()) << remote.status();
  EXPECT_TRUE(remote->remote);
  EXPECT_EQ(read_all(*remote->loader), content);
  // The same token and request fail when the caller insists on GET, so the direction is compared
  // with the claims even for a ref that opens otherwise.
  EXPECT_EQ(b.open_payload_ref_loader(&directory, kGet, *live_put, request).status(),
            absl::FailedPreconditionError("payload_ref direction mismatch"));
  // An issuer that marks its capability local hands over no bytes of this daemon: the road is
  // the capability's, and a local one without a body or inline bytes is refused, not fetched.
  calls_->set_rewrite([](v2::OwnerStageReply& reply) {
    // Edits the reply's JSON as text. The 13 is the length of the member being replaced, and the
    // search depends on the document being written without spaces; the assert catches a change in
    // that form.
    std::string document = reply.resolved_source_capability();
    const size_t at = document.find(R"("local":false)");
    ASSERT_NE(at, std::string::npos);
    document.replace(at, 13, R"("local":true)");
    reply.set_resolved_source_capability(document);
  });
  // Taken before the open, to show that no chunk was asked for once the capability claimed to be
  // local.
  const size_t chunk_calls = calls_->calls();
  EXPECT_EQ(
      b.open_payload_ref_loader(&directory, kPut, *live_put, request).status(),
      absl::FailedPreconditionError("payload_ref local record has no body_handle or payload"));
  EXPECT_EQ(calls_->calls(), chunk_calls);
  // Back to plain answers; the resolutions below need the issuer's real reply.
  calls_->set_rewrite({});

  // Resolved through the issuer route: the issuer's routed form, the token itself.
  auto routes = [&] { return provider->measurements("mw_routed_authority_path_total"); };
  const size_t stages = calls_->stages();
  const size_t counted = routes().size();
  // Resolving costs one routed stage and yields a reference, not bytes: the capability points back
  // at the token, which is then read in chunks.
  absl::StatusOr<ResolvedSourceCapability> resolved =
      b.resolve_payload_ref(&directory, *live_put, kPut, request);
  ASSERT_TRUE(resolved.ok()) << resolved.status();
  EXPECT_EQ(calls_->stages(), stages + 1);
  EXPECT_EQ(resolved->payload_ref, *live_put);
  EXPECT_EQ(resolved->serving_capability.mode, 2);
  EXPECT_FALSE(resolved->serving_capability.local);
  ASSERT_EQ(routes().size(), counted + 1);
  EXPECT_EQ(common::otel::testing::attribute_string(routes().back().attributes,
                                                    "reply_admission_result"),
            "admitted");
  EXPECT_EQ(common::otel::testing::attribute_string(routes().back().attributes, "reply_kind"),
            "ready_for_lowering");

  // A ref the issuer no longer holds fails closed with the issuer's text.
  ASSERT_TRUE(broker_->release_payload_ref(*live_put).ok());
  const absl::StatusOr<ResolvedSourceCapability> gone =
      b.resolve_payload_ref(&directory, *live_put, kPut, request);
  EXPECT_EQ(gone.status().message(), "payload_ref is no longer valid") << gone.status();
  // The stage was reached and refused the ref, which is counted apart from a route that could not
  // be reached or a reply that was not accepted.
  EXPECT_EQ(common::otel::testing::attribute_string(routes().back().attributes,
                                                    "reply_admission_result"),
            "issuer_stage_error");
  EXPECT_EQ(common::otel::testing::attribute_string(routes().back().attributes,
                                                    "issuer_loss_outcome"),
            "issuer_state_missing");
  EXPECT_FALSE(b.open_payload_ref_loader(&directory, kPut, *live_put, request).ok());
}

TEST_F(PayloadRefFetchTest, TheIssuerAnswersImmediateLoweringForItsOwnRefsOnly) {
  const std::string content = pattern(512);
  absl::StatusOr<BodyHandle> body =
      BodyHandle::create(engine_.get(), engine_.add_replica("body-1", content));
  ASSERT_TRUE(body.ok()) << body.status();
  // Upper-case digest text: the token keeps it, every comparison reads it in lower case.
  const absl::StatusOr<std::string> token = broker_->issue_payload_ref(
      "artifact-1", *body, BodyDescriptor{"body-1", "l", 512, "SHA256", "AB12", 1}, std::nullopt,
      0, kPut, "op-1", absl::InfiniteFuture());
  const absl::StatusOr<std::string> released = broker_->issue_payload_ref(
      "artifact-1", std::make_shared<const std::string>(content), kGet, "", absl::InfiniteFuture());
  ASSERT_TRUE(token.ok() && released.ok());
  // Both requests are built while their refs are live. The release below then leaves the second
  // one well formed, but about a ref that the issuer no longer holds.
  const v2::RoutedAuthorityRequest asked = issuer_validate_request(*broker_, *token);
  const v2::RoutedAuthorityRequest stale = issuer_validate_request(*broker_, *released);
  ASSERT_TRUE(broker_->release_payload_ref(*released).ok());

  // The credential in its wire form.
  const v2::PortableParsedCredential& credential = asked.portable_credential();
  EXPECT_EQ(credential.address().route_principal_kind(), "issuer_daemon");
  EXPECT_EQ(credential.address().family(), "serve");
  EXPECT_EQ(credential.address().binding_space(), "payload");
  EXPECT_EQ(credential.address().binding_key_kind(), "payload_id");
  EXPECT_EQ(credential.front_door_kind(), "payload_ref");
  EXPECT_EQ(credential.binding_mode(), "address_derived");
  // Issued as "AB12" and written as "ab12" in the credential.
  EXPECT_EQ(credential.portable_constraint_claims().digest_hex(), "ab12");
  // 100.5 seconds must become 100 seconds and 500000000 nanos; dropping the fraction would move
  // the expiry.
  routed_authority::PortableParsedCredential half;
  half.credential_expires_at = absl::FromUnixSeconds(100) + absl::Milliseconds(500);
  v2::PortableParsedCredential written;
  portable_parsed_credential_to_proto(half, written);
  EXPECT_EQ(written.credential_expires_at().seconds(), 100);
  EXPECT_EQ(written.credential_expires_at().nanos(), 500000000);

  // The result has three outcomes: an error when the broker refuses, an empty optional when the
  // stage is not its own, and otherwise the reply.
  absl::StatusOr<std::optional<v2::OwnerStageReply>> answered =
      broker_->route_authority_stage(asked, absl::Now());
  ASSERT_TRUE(answered.ok()) << answered.status();
  ASSERT_TRUE(answered->has_value());
  const v2::OwnerStageReply& reply = **answered;
  EXPECT_EQ(reply.reply_kind(), v2::ROUTED_OWNER_STAGE_REPLY_KIND_READY_FOR_LOWERING);
  EXPECT_EQ(reply.answered_by().authority_id(), "daemon-a");
  EXPECT_EQ(reply.answered_by().authority_kind(), v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON);
  EXPECT_EQ(reply.path_family(), "immediate_lowering");
  absl::StatusOr<wire::ResolvedSourceCapability> document =
      wire::parse_resolved_source_capability(reply.resolved_source_capability());
  ASSERT_TRUE(document.ok()) << document.status();
  EXPECT_EQ(document->payload_ref, *token);  // the routed form: read back by chunk calls
  EXPECT_EQ(document->capability_id, *token);
  // The issuer holds this body itself and still answers with the routed form, because the reply is
  // meant for another daemon.
  EXPECT_EQ(document->mode, 2);
  EXPECT_FALSE(document->local);
  EXPECT_EQ(document->artifact_id, "artifact-1");
  EXPECT_EQ(document->owner_id, "daemon-a");
  EXPECT_EQ(document->size_bytes, 512u);

  // Another stage is not the broker's.
  v2::RoutedAuthorityRequest other = asked;
  // Passed over with an empty optional and not an error, so the caller can tell "not mine" from
  // "refused".
  other.set_stage_ref("workflow_gate");
  absl::StatusOr<std::optional<v2::OwnerStageReply>> not_ours =
      broker_->route_authority_stage(other, absl::Now());
  ASSERT_TRUE(not_ours.ok());
  EXPECT_FALSE(not_ours->has_value());

  struct Case {
    const char* name;
    std::function<void(v2::RoutedAuthorityRequest&)> edit;
    absl::StatusCode code;
    const char* message;
  };
  // Each edit spoils one part of a request that was answered above. These go to
  // answer_immediate_lowering directly, where a foreign stage is an error instead of being passed
  // over.
  const Case cases[] = {
      {"no_evidence", [](auto& r) { r.clear_forwardable_evidence(); },
       absl::StatusCode::kFailedPrecondition,
       "payload_ref issuer route requires forwardable_evidence"},
      {"other_stage", [](auto& r) { r.set_stage_ref("workflow_gate"); },
       absl::StatusCode::kFailedPrecondition,
       "undeclared routed authority path/stage: immediate_lowering/workflow_gate"},
      {"projection_evidence",
       [](auto& r) {
         // Evidence is present but of another kind, which is refused with a text of its own rather
         // than treated as absent.
         r.mutable_forwardable_evidence()->set_evidence_kind(
             v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_ISSUER_VERIFIABLE_PROJECTION);
       },
       absl::StatusCode::kFailedPrecondition,
       "payload_ref issuer route currently supports only raw_credential issuer evidence; "
       "canonical projection is not supported"},
      {"another_authority", [](auto& r) { r.mutable_authority_ref()->set_authority_id("daemon-c"); },
       absl::StatusCode::kFailedPrecondition, "payload_ref issuer authority mismatch"},
      {"authority_with_fencing",
       [](auto& r) { r.mutable_authority_ref()->mutable_fencing_context()->set_epoch(1); },
       absl::StatusCode::kFailedPrecondition, "payload_ref issuer authority mismatch"},
      {"holder_scope_differs",
       [](auto& r) {
         // The claims beside the token must agree with what the token itself says; one additional
         // holder scope is enough to refuse.
         r.mutable_portable_credential()->mutable_portable_constraint_claims()->set_holder_scope(
             "someone");
       },
       absl::StatusCode::kFailedPrecondition,
       "payload_ref portable credential mismatches issuer-validated state"},
      {"direction_unspecified",
       [](auto& r) {
         // The ref is a PUT. Leaving the direction open is allowed to a local caller, but in a
         // credential it counts as a mismatch.
         r.mutable_portable_credential()->mutable_portable_constraint_claims()->set_direction(
             "unspecified");
       },
       absl::StatusCode::kFailedPrecondition,
       "payload_ref portable credential mismatches issuer-validated state"},
      {"other_operation",
       [](auto& r) {
         r.mutable_portable_credential()->mutable_portable_constraint_claims()->set_operation_id(
             "op-2");
       },
       absl::StatusCode::kFailedPrecondition, "payload_ref operation_id mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each row, so that one edit does not carry over into the next.
    v2::RoutedAuthorityRequest request = asked;
    c.edit(request);
    const absl::StatusOr<v2::OwnerStageReply> refused =
        broker_->answer_immediate_lowering(request, absl::Now());
    EXPECT_EQ(refused.status().code(), c.code) << refused.status();
    EXPECT_EQ(refused.status().message(), c.message);
  }
  // A released ref is no longer the issuer's to lower.
  EXPECT_EQ(broker_->answer_immediate_lowering(stale, absl::Now()).status(),
            absl::NotFoundError("payload_ref is no longer valid"));
  // One stage was answered and many were refused, and none may keep a guard on the body.
  EXPECT_EQ(kernel_.use_guard_count(), 0u);
}

}  // namespace
}  // namespace marrowgate::daemon

namespace marrowgate::daemon {
namespace {

TEST_F(PayloadRefFetchTest, ARequesterRefusesWhatAScriptedIssuerAnswersAndServesOn) {
  const std::string bytes = pattern(700);
  const absl::StatusOr<std::string> token = broker_->issue_payload_ref(
      "artifact-1", std::make_shared<const std::string>(bytes), kGet, "", absl::InfiniteFuture());
  // A second, equally valid ref. Its document serves below as a well-formed answer to the wrong
  // question.
  const absl::StatusOr<std::string> other = broker_->issue_payload_ref(
      "artifact-9", std::make_shared<const std::string>(bytes), kGet, "", absl::InfiniteFuture());
  ASSERT_TRUE(token.ok() && other.ok());
  std::unique_ptr<WorkerDirectoryCache> listed = directory_listing_the_issuer();
  SessionLifecycleManager b_leases(nullptr, nullptr, nullptr, nullptr);
  LifecycleKernel b_kernel("daemon-b");
  PayloadTransportBroker b("daemon-b", &keys_, &b_leases, &b_kernel, {});
  // Resolves as "daemon-b" with new times on each call, so that a long run of cases does not use
  // up one deadline.
  auto resolve = [&](const std::string& t, const std::string& artifact_id) {
    const PayloadTransportBroker::ResolveRequest request{
        artifact_id, absl::Now(), absl::Now() + absl::Seconds(30), "daemon-b", ""};
    return b.resolve_payload_ref(listed.get(), t, kGet, request);
  };
  // The document the issuer writes for another ref.
  std::string foreign;
  // This script changes nothing and just keeps a copy of the reply's document. It holds foreign by
  // reference; the loop below clears the script after each case, so none outlives these locals.
  calls_->set_rewrite(
      [&](v2::OwnerStageReply& reply) { foreign = reply.resolved_source_capability(); });
  ASSERT_TRUE(resolve(*other, "artifact-9").ok());
  // An empty document would turn the "foreign_capability" row into a different failure.
  ASSERT_FALSE(foreign.empty());

  auto provider = common::otel::testing::process_recording_meter_provider();
  struct Case {
    const char* name;
    std::function<void(v2::OwnerStageReply&)> rewrite;
    // The expected status. With an empty message the code alone is compared, for texts that come
    // from the parser.
    absl::Status status;
    const char* admission;   // the outcome counted
    const char* reply_kind;  // and the reply kind it names
  };
  const Case cases[] = {
      {"retry_later",
       [](v2::OwnerStageReply& r) {
         // The capability is removed along with the change of kind, so what is refused is the kind
         // and not a contradiction within the reply.
         r.set_reply_kind(v2::ROUTED_OWNER_STAGE_REPLY_KIND_RETRY_LATER);
         r.clear_resolved_source_capability();
       },
       absl::UnavailableError(
           "payload_ref issuer replied retry_later; immediate lowering is not available"),
       "reply_non_lowering", "retry_later"},
      {"foreign_capability",
       [&](v2::OwnerStageReply& r) { r.set_resolved_source_capability(foreign); },
       absl::FailedPreconditionError("payload_ref issuer reply payload_ref mismatch"),
       "reply_payload_mismatch", "ready_for_lowering"},
      {"document_not_an_object",
       [](v2::OwnerStageReply& r) { r.set_resolved_source_capability("[1, 2, 3]"); },
       absl::InvalidArgumentError(
           "owner-stage resolved_source_capability payload is not valid json"),
       "reply_payload_invalid", "none"},
      {"member_of_another_type",
       [](v2::OwnerStageReply& r) {
         // The member is known and has the wrong type. It must end in an error status, not in an
         // exception or a size of 0.
         r.set_resolved_source_capability(R"({"size_bytes": "seven hundred"})");
       },
       absl::InvalidArgumentError(""), "reply_payload_invalid", "none"},
      {"string_member_of_another_type",
       [](v2::OwnerStageReply& r) { r.set_resolved_source_capability(R"({"artifact_id": 7})"); },
       absl::InvalidArgumentError(""), "reply_payload_invalid", "none"},
      // Parses, but names no source form: its capability check refuses the reply's payload.
      {"document_without_payload_ref",
       [](v2::OwnerStageReply& r) {
         // A reply whose document cannot be taken is counted with the kind "none"; the foreign one
         // above was read in full and keeps "ready_for_lowering".
         r.set_resolved_source_capability(R"({"artifact_id": "artifact-1", "mode": 2})");
       },
       absl::InvalidArgumentError(
           "ResolvedSourceCapability requires exactly one concrete source form"),
       "reply_payload_invalid", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls_->set_rewrite(c.rewrite);
    // Taken anew in each round, because the plain resolution at the end of a round adds a
    // measurement of its own.
    const size_t counted = provider->measurements("mw_routed_authority_path_total").size();
    const absl::StatusOr<ResolvedSourceCapability> refused = resolve(*token, "artifact-1");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().code(), c.status.code()) << refused.status();
    if (!c.status.message().empty()) {
      EXPECT_EQ(refused.status().message(), c.status.message());
    }
    const auto routes = provider->measurements("mw_routed_authority_path_total");
    // One refusal, one measurement. A retry inside the requester or a second count on the way out
    // would show here.
    ASSERT_EQ(routes.size(), counted + 1);
    EXPECT_EQ(
        common::otel::testing::attribute_string(routes.back().attributes, "reply_admission_result"),
        c.admission);
    EXPECT_EQ(common::otel::testing::attribute_string(routes.back().attributes, "reply_kind"),
              c.reply_kind);
    // Both daemons serve on: the same ref resolves once the issuer answers plainly.
    calls_->set_rewrite({});
    // The refusal must leave no mark on the token: the same one resolves at once.
    absl::StatusOr<ResolvedSourceCapability> resolved = resolve(*token, "artifact-1");
    ASSERT_TRUE(resolved.ok()) << resolved.status();
    EXPECT_EQ(resolved->payload_ref, *token);
  }
}

// Every other way the issuer route can fail the requester: counted once each with its outcome,
// and the status as the route met it.
TEST_F(PayloadRefFetchTest, ARequesterCountsEachWayTheIssuerRouteFails) {
  const absl::StatusOr<std::string> token = broker_->issue_payload_ref(
      "artifact-1", std::make_shared<const std::string>(pattern(300)), kGet, "",
      absl::InfiniteFuture());
  ASSERT_TRUE(token.ok()) << token.status();
  // The requester's clock runs ahead by `skew` after the stage call: its directory view is stale
  // by then and is read afresh.
  std::atomic<int64_t> skew_s{0};
  SessionLifecycleManager b_leases(nullptr, nullptr, nullptr, nullptr);
  LifecycleKernel b_kernel("daemon-b");
  // The broker asks this clock while it works, whereas the request below carries the real time.
  // That gap is what lets a directory view be current at the first lookup and stale at a later
  // one.
  PayloadTransportBroker b("daemon-b", &keys_, &b_leases, &b_kernel, {},
                           [&] { return absl::Now() + absl::Seconds(skew_s.load()); });
  auto resolve = [&](WorkerDirectoryCache* directory) {
    const PayloadTransportBroker::ResolveRequest request{
        "artifact-1", absl::Now(), absl::Now() + absl::Seconds(30), "daemon-b", ""};
    return b.resolve_payload_ref(directory, *token, kGet, request);
  };

  std::unique_ptr<WorkerDirectoryCache> listed = directory_listing_the_issuer();
  // A directory with no store behind it. It exists, unlike the null one in the first row, but
  // cannot resolve anybody.
  WorkerDirectoryCache store_down(nullptr);
  // The expected status is taken from the directory itself, so the row checks that the route
  // passes it on unchanged without repeating its text here.
  const absl::Status unresolved =
      WorkerDirectoryCache(nullptr)
          .resolve_daemon_address("daemon-a", absl::Now(), absl::Seconds(30))
          .status();
  ASSERT_FALSE(unresolved.ok());
  // A port nothing listens on any more.
  int dead_port = 0;
  {
    // A real server is started and stopped just to learn a port that was free a moment ago;
    // connecting to it is then refused.
    v2::StoreDaemonService::Service unimplemented;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &dead_port);
    builder.RegisterService(&unimplemented);
    std::unique_ptr<grpc::Server> gone = builder.BuildAndStart();
    ASSERT_NE(gone, nullptr);
    gone->Shutdown();
  }
  std::unique_ptr<WorkerDirectoryCache> down = directory_listing_the_issuer("127.0.0.1", dead_port);
  // A listing that drops the issuer once the requester has looked it up.
  std::shared_ptr<store::components::testing::FakeGlobalStoreClient> moving_store;
  // Keeps hold of the store behind this directory, so that a script can empty the listing later.
  std::unique_ptr<WorkerDirectoryCache> moving_directory =
      directory_listing_the_issuer("127.0.0.1", 0, &moving_store);
  WorkerDirectoryCache& moving = *moving_directory;

  auto provider = common::otel::testing::process_recording_meter_provider();
  struct Case {
    const char* name;
    WorkerDirectoryCache* directory;
    std::function<void()> script;
    absl::Status status;  // an empty message: any
    const char* admission;
    // Says how the issuer was lost. It is "route_unavailable" while no reply could be had, and
    // "binding_failed" or "continuity_lost" once a reply came but could not be admitted.
    const char* loss;
    const char* reply_kind;
  };
  // The rows follow the route from its start: finding the issuer, calling it, having a reply,
  // admitting that reply, and reading what it carries. Each one fails a step further on or for
  // another reason.
  const Case cases[] = {
      {"no_directory", nullptr, [] {},
       absl::FailedPreconditionError("worker directory is unavailable for payload_ref"),
       "route_resolution_failed", "route_unavailable", "none"},
      {"issuer_not_resolved", &store_down, [] {}, unresolved, "route_resolution_failed",
       "route_unavailable", "none"},
      {"issuer_down", down.get(), [] {}, absl::UnavailableError(""), "rpc_transport_error",
       "route_unavailable", "none"},
      {"reply_omitted", listed.get(), [&] { calls_->set_drop_reply(true); },
       absl::DataLossError("payload_ref issuer route omitted owner_stage_reply"), "reply_missing",
       "none", "none"},
      {"reply_of_another_authority", listed.get(),
       [&] {
         // A reply signed off by another authority than the one asked is not admitted, even though
         // it came over the right connection.
         calls_->set_rewrite([](v2::OwnerStageReply& r) {
           r.mutable_answered_by()->set_authority_id("daemon-z");
         });
       },
       absl::FailedPreconditionError("owner_stage_reply answered_by mismatch"),
       "reply_admission_failed", "binding_failed", "none"},
      {"issuer_gone_from_the_directory", &moving,
       [&] {
         // The order matters. The lookup fills the directory's view, then the listing is emptied,
         // then the clock leaps an hour. The route is still found from the remembered view, but
         // when the reply is admitted that view is too old, is read again, and no longer has the
         // issuer.
         ASSERT_TRUE(moving.resolve_daemon_address("daemon-a", absl::Now(), absl::Seconds(30)).ok());
         moving_store->set_listed_workers(std::vector<store::components::ActiveWorkerRecord>{});
         skew_s = 3600;
       },
       absl::UnavailableError("issuer route unavailable during reply admission"),
       "reply_admission_failed", "continuity_lost", "none"},
      {"ready_without_capability", listed.get(),
       [&] {
         // Keeps the kind "ready_for_lowering" and removes what that kind has to carry.
         calls_->set_rewrite(
             [](v2::OwnerStageReply& r) { r.clear_resolved_source_capability(); });
       },
       // The reply's own check refuses it before its capability is projected.
       absl::InvalidArgumentError("ready_for_lowering requires resolved_source_capability"),
       "reply_payload_invalid", "none", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script runs before the count is taken, so whatever it does to the directory stays out of
    // the difference.
    c.script();
    const size_t counted = provider->measurements("mw_routed_authority_path_total").size();
    const absl::StatusOr<ResolvedSourceCapability> refused = resolve(c.directory);
    // The scripts and the clock are put back right after the call, before anything is judged, so
    // that the next row starts from plain answers.
    calls_->set_rewrite({});
    calls_->set_drop_reply(false);
    skew_s = 0;
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().code(), c.status.code()) << refused.status();
    if (!c.status.message().empty()) {
      EXPECT_EQ(refused.status().message(), c.status.message());
    } else {
      EXPECT_FALSE(refused.status().message().empty());  // the call's own words
    }
    const auto routes = provider->measurements("mw_routed_authority_path_total");
    ASSERT_EQ(routes.size(), counted + 1);
    const auto& attributes = routes.back().attributes;
    EXPECT_EQ(common::otel::testing::attribute_string(attributes, "reply_admission_result"),
              c.admission);
    EXPECT_EQ(common::otel::testing::attribute_string(attributes, "issuer_loss_outcome"), c.loss);
    EXPECT_EQ(common::otel::testing::attribute_string(attributes, "reply_kind"), c.reply_kind);
  }
  // Both daemons serve on.
  const absl::StatusOr<ResolvedSourceCapability> resolved = resolve(listed.get());
  // After all these failures the same broker, token and directory still resolve.
  ASSERT_TRUE(resolved.ok()) << resolved.status();
  EXPECT_EQ(resolved->payload_ref, *token);
}

// RouteAuthorityStage as the receiving daemon serves it: each refusal answered in order, and the
// call's span saying how far admission got. Over plaintext loopback, a deployment trusted channel.
TEST_F(PayloadRefFetchTest, TheRoutedStageIsAdmittedStepByStepAndItsSpanSaysHowFar) {
  // The provider takes ownership of the processor; the raw pointer kept beside it is good until
  // the provider is let go at the end of the test.
  auto processor = std::make_unique<common::otel::testing::RecordingSpanProcessor>();
  common::otel::testing::RecordingSpanProcessor* spans = processor.get();
  // Installed for the whole process, and with a sampler that keeps all spans, so no call goes
  // unrecorded by chance.
  common::otel::set_tracer_provider(std::make_shared<common::otel::SdkTracerProvider>(
      std::move(processor), std::make_unique<common::otel::AlwaysOnSampler>()));
  // A second service with no broker, on a server of its own. It is declared before that server, so
  // it outlives it.
  ChunkCalls unbrokered(nullptr);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&unbrokered);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  std::unique_ptr<v2::StoreDaemonService::Stub> without_broker = v2::StoreDaemonService::NewStub(
      grpc::CreateChannel(absl::StrCat("127.0.0.1:", port), grpc::InsecureChannelCredentials()));

  // How far admission got, which decides the route attributes on the call's span: converted,
  // the peer's class (a trusted channel, 1) and the stage's continuity; the binding's refusal;
  // whether the disclosure was blocked once judged. Absent ones must not be there.
  enum Reached { kConversion, kHop, kBinding, kDisclosure, kAdmitted };
  struct Case {
    const char* name;
    std::function<void(v2::RoutedAuthorityRequest&)> mutate;
    bool broker;
    v2::BatchItemStatus status;
    const char* message;
    Reached reached;
    // Read only for rows that got past conversion. Rows that leave it out stand for continuity 0.
    int64_t continuity = 0;
  };
  constexpr auto kInvalid = v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT;
  constexpr auto kPrecondition = v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION;
  // The rows go through the checks in the order they are made: conversion, hop, binding,
  // disclosure, broker. Each leaves the earlier steps in order, so the message shows that the
  // check in question spoke first.
  const Case cases[] = {
      {"not_converted", [](auto& r) { r.clear_stage_ref(); }, true, kInvalid,
       "routed_request.stage_ref is required", kConversion},
      {"deadline_nanos_out_of_range",
       [](auto& r) { r.mutable_request_metadata()->mutable_deadline()->set_nanos(-1); }, true,
       kInvalid, "timestamp nanos is out of range", kConversion},
      {"hop_overclaimed",
       [](auto& r) {
         // A plaintext connection proves no identity, so claiming mutual authentication is more
         // than the receiver can see for itself.
         r.mutable_hop_auth_context()->set_auth_class(
             v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DAEMON_MUTUAL_AUTH);
       },
       true, kPrecondition, "sender-reported hop auth exceeds transport-derived peer auth", kHop},
      {"another_daemon", [](auto& r) { r.mutable_authority_ref()->set_authority_id("daemon-z"); },
       true, kPrecondition, "requested authority does not match the receiving daemon", kBinding},
      {"disclosure_refused", [](auto& r) { r.clear_portable_credential_envelope(); }, true,
       kPrecondition, "portable_credential delegation envelope is required", kDisclosure},
      // Reached along the workflow-to-issuer edge: a successor stage (continuity 1), its
      // envelopes scoped to another path.
      {"successor_stage_disclosure_refused",
       [](auto& r) {
         r.set_path_family("gate_continue_then_adopt");
         r.set_stage_ref("workflow_gate");
         *r.mutable_forwarded_claims_envelope() = r.portable_credential_envelope();
         r.mutable_forwarded_claims_envelope()->set_bound_edge("workflow_to_issuer");
       },
       true, kPrecondition, "delegation envelope path_family mismatch", kDisclosure, 1},
      // Admitted: the broker answers ("tok" is no ref it issued).
      {"admitted", [](auto&) {}, true, kInvalid, "payload_ref format is invalid", kAdmitted},
      // Without a broker the conversion and the hop check still answer first.
      {"no_broker_not_converted", [](auto& r) { r.clear_path_family(); }, false, kInvalid,
       "routed_request.path_family is required", kConversion},
      {"no_broker_hop_overclaimed",
       [](auto& r) { r.mutable_hop_auth_context()->set_authenticated_peer_daemon_id("daemon-b"); },
       false, kPrecondition,
       "sender-reported authenticated_peer_daemon_id does not match transport", kHop},
      {"no_broker", [](auto&) {}, false, kPrecondition, "payload transport broker unavailable",
       kHop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a request that is admitted as it stands, expiring in an hour; the row then
    // changes one thing in it.
    v2::RouteAuthorityStageRequest request;
    *request.mutable_routed_request() =
        wire::testing::issuer_validate_request("daemon-a", absl::ToUnixSeconds(absl::Now()) + 3600);
    c.mutate(*request.mutable_routed_request());
    v2::RouteAuthorityStageResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    // Spans from earlier rows stay in the recorder, so this row's span is known by the count going
    // up.
    const size_t before = spans->spans_named("RouteAuthorityStage").size();
    const grpc::Status called =
        (c.broker ? stub_ : without_broker)->RouteAuthorityStage(&context, request, &response);
    // The gRPC call succeeds in all rows; a refusal is carried by the response's own status and
    // message.
    ASSERT_TRUE(called.ok()) << called.error_message();
    EXPECT_EQ(response.status(), c.status) << response.message();
    EXPECT_EQ(response.message(), c.message);
    EXPECT_FALSE(response.has_owner_stage_reply());

    // The server span has ended once the call has returned to the client.
    std::vector<common::otel::SpanData> ended = spans->spans_named("RouteAuthorityStage");
    // The client may have its answer before the span reaches the recorder, so this polls for it,
    // giving up after about 5000 waits of a millisecond.
    for (int i = 0; i < 5000 && ended.size() <= before; ++i) {
      absl::SleepFor(absl::Milliseconds(1));
      ended = spans->spans_named("RouteAuthorityStage");
    }
    ASSERT_EQ(ended.size(), before + 1);
    using Value = std::optional<common::otel::AttributeValue>;
    // Gives nullopt for an attribute that is not on the span, so comparing with nullopt below
    // checks that it is absent and not merely empty.
    auto find = [&](const std::string& key) {
      Value found;
      for (const auto& [k, v] : ended.back().attributes) {
        if (k == key) found = v;
      }
      return found;
    };
    // This comparison and the one for the disclosure depend on the order in which Reached lists
    // its steps.
    const bool converted = c.reached > kConversion;
    const v2::RoutedAuthorityRequest& routed = request.routed_request();
    EXPECT_EQ(find("mw.route.authority_id"),
              converted ? Value(routed.authority_ref().authority_id()) : std::nullopt);
    EXPECT_EQ(find("mw.route.stage_ref"), converted ? Value(routed.stage_ref()) : std::nullopt);
    EXPECT_EQ(find("mw.route.peer_auth_class"), converted ? Value(int64_t{1}) : std::nullopt);
    EXPECT_EQ(find("mw.route.continuity_class"), converted ? Value(c.continuity) : std::nullopt);
    // Present just when the binding was refused, holding the same text the caller got. A binding
    // that passed leaves no such attribute.
    EXPECT_EQ(find("mw.route.binding_status"),
              c.reached == kBinding ? Value(std::string(c.message)) : std::nullopt);
    // Has three states: absent when the disclosure was never judged, true when it was refused
    // there, and false when the request was admitted.
    EXPECT_EQ(find("mw.route.sensitive_pre_disclosure_blocked"),
              c.reached >= kDisclosure ? Value(c.reached == kDisclosure) : std::nullopt);
  }
  server->Shutdown();
  // Takes the recording provider out again, so that later tests in the process do not trace into
  // it.
  common::otel::set_tracer_provider(nullptr);
}

// A daemon asks an issuer it finds on a loopback address, IPv4 or bracketed IPv6, over a hop it
// reports as a deployment-trusted channel, as the issuer itself sees the connection.
TEST_F(PayloadRefFetchTest, IssuerRoutesOverLoopbackClaimATrustedChannel) {
  // The same issuer served on the IPv6 loopback too, where the host has one.
  ChunkCalls v6_calls(broker_.get());
  int v6_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &v6_port);
  builder.RegisterService(&v6_calls);
  // A host without IPv6 may give no server or leave the port at 0. Both are allowed for below, and
  // the test then covers IPv4 alone.
  std::unique_ptr<grpc::Server> v6_server = builder.BuildAndStart();
  // Runs on each way out, the early return of a failed ASSERT included, and before the server and
  // its service are destroyed.
  absl::Cleanup stop = [&] {
    if (v6_server != nullptr) v6_server->Shutdown();
  };

  const std::string content = pattern(64);
  absl::StatusOr<BodyHandle> body =
      BodyHandle::create(engine_.get(), engine_.add_replica("body-1", content));
  ASSERT_TRUE(body.ok()) << body.status();
  const BodyDescriptor descriptor{"body-1", "l", 64, "sha256", "ab12", 1};
  const absl::StatusOr<std::string> ref = broker_->issue_payload_ref(
      "artifact-2", *body, descriptor, std::nullopt, 0, kPut, "op-1", absl::InfiniteFuture());
  ASSERT_TRUE(ref.ok()) << ref.status();
  SessionLifecycleManager b_leases(nullptr, nullptr, nullptr, nullptr);
  LifecycleKernel b_kernel("daemon-b");
  PayloadTransportBroker b("daemon-b", &keys_, &b_leases, &b_kernel, {});
  struct Listing {
    const char* host;
    ChunkCalls* calls;
    int port;
  };
  // The first entry is the fixture's own server. Each listing comes with its own counter object,
  // so the calls over the two addresses are not mixed.
  std::vector<Listing> listings = {{"127.0.0.1", calls_.get(), port_}};
  if (v6_server != nullptr && v6_port != 0) listings.push_back({"[::1]", &v6_calls, v6_port});
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.host);
    // A directory for each address, listing the same "daemon-a" there, so the hop class is worked
    // out from that host alone.
    std::unique_ptr<WorkerDirectoryCache> directory =
        directory_listing_the_issuer(listing.host, listing.port);
    const PayloadTransportBroker::ResolveRequest request{
        "artifact-2", absl::Now(), absl::Now() + absl::Seconds(30), "daemon-b", "op-1"};
    absl::StatusOr<ResolvedSourceCapability> resolved =
        b.resolve_payload_ref(directory.get(), *ref, kPut, request);
    ASSERT_TRUE(resolved.ok()) << resolved.status();
    // Exactly one stage on this listener shows that the request took the address under test; the
    // class read next belongs to that request.
    ASSERT_EQ(listing.calls->stages(), 1u);
    EXPECT_EQ(listing.calls->last_hop_auth_class(),
              v2::ROUTED_DAEMON_HOP_AUTH_CLASS_DEPLOYMENT_TRUSTED_CHANNEL);
  }
}

}  // namespace
}  // namespace marrowgate::daemon
