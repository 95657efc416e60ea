// The target publish service over the kernel's real lease, lifecycle and binding tables, a
// lease-in-place manager over the simulated GPU and an in-memory Global Store: a client's device
// memory, remembered as a publication and presented with its token, becomes a replica that peers
// read in place, and leaves with its owner.
#include "daemon/service/targets/target_publish_service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_span_processor.h"
#include "core/common/process_owner.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/testing/eventually.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/targets/target_publish_service_internal.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_manager.h"
#include "daemon/state/sessions/pid_monitor.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/testing/device_buffer.h"
#include "daemon/state/testing/fake_lip_store.h"
#include "daemon/state/core/worker_identity.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/routed_authority_rules.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace op = ::marrowgate::operation::v1;
namespace gs = ::marrowgate::global_store::v1;
using Record = TargetPublicationRegistry::Record;
using store::components::testing::FakeGlobalStoreClient;

constexpr char kDaemon[] = "daemon-a";
constexpr char kArtifact[] = "mi2:idx:data";
constexpr char kUuid[] = "GPU-publish-0";
constexpr uint64_t kBytes = 6000;

class TargetPublishTest : public ::testing::Test {
 protected:
  TargetPublishTest() : buffer_(kBytes, 5) {
    gpus_.register_device(0, kUuid);
    identity_.set_kernel_identity(kDaemon);
    identity_.record_registration("worker-1", "node-1");
    keys_.active = {1, "publication-test-secret"};
  }

  void SetUp() override {
    ASSERT_TRUE(cuda::is_fake_backend());
    make_service();
  }

  void make_service(common::AsyncRuntime* runtime = nullptr) {
    service_.reset();
    service_ = std::make_unique<TargetPublishService>(dep_of(runtime));
  }

  TargetPublishService::Dep dep_of(common::AsyncRuntime* runtime = nullptr) {
    TargetPublishService::Dep dep;
    dep.lip_manager = &lip_;
    dep.binding_registry = &bindings_;
    dep.gpu_uuid_registry = &gpus_;
    dep.worker_identity = &identity_;
    dep.session_lifecycle = &sessions_;
    dep.lifecycle_kernel = &kernel_;
    dep.runtime = runtime;
    dep.shutting_down = &shutting_down_;
    dep.global_store = store_;
    dep.max_concurrency = 0;
    dep.after_register_hook = [this] { return hook_ ? hook_() : absl::OkStatus(); };
    dep.progressive_coverage_enabled = true;
    dep.daemon_id = kDaemon;
    dep.daemon_session_id = "session-1";
    dep.capability_keys = &keys_;
    return dep;
  }

  // A client binding whose current value the client filled itself.
  void add_binding(const std::string& binding_id = "binding-1",
                   const common::v1::ArtifactSelection& holds = selection()) {
    auto record = std::make_shared<BindingRegistry::Record>();
    record->binding_id = binding_id;
    absl::MutexLock lock(&record->mu);
    record->binding_layout_id = "layout-1";
    record->owner_pid = pid_;
    record->device_uuid = kUuid;
    record->state = v2::BINDING_STATE_READY_ARTIFACT;
    record->selection = holds;
    record->source_artifact_id = holds.artifact_id();
    record->target_layout_hash = "tlh";
    record->binding_value_id = "value-1";
    record->verification_state = v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED;
    record->seal_generation = 1;
    record->daemon_id = kDaemon;
    record->daemon_session_id = "session-1";
    ASSERT_TRUE(bindings_.insert(record).ok());
  }

  static common::v1::ArtifactSelection selection() {
    common::v1::ArtifactSelection s;
    s.set_artifact_id(kArtifact);
    s.set_logical_layout_hash("llh");
    s.set_selection_hash("sh");
    return s;
  }

  common::v1::BindingCurrentValuePublicationScope scope(const std::string& publication_id) const {
    common::v1::BindingCurrentValuePublicationScope s;
    s.set_publication_id(publication_id);
    *s.mutable_selection() = selection();
    s.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
    s.set_device_uuid(kUuid);
    s.set_owner_pid(pid_);
    s.set_target_layout_hash("tlh");
    s.set_binding_id("binding-1");
    s.set_binding_layout_id("layout-1");
    s.set_binding_value_id("value-1");
    s.set_seal_generation(1);
    s.set_daemon_id(kDaemon);
    s.set_daemon_session_id("session-1");
    return s;
  }

  // The record the owned-binding service remembers for the scope, over the client's buffer.
  Record record_of(const common::v1::BindingCurrentValuePublicationScope& s) const {
    Record r;
    r.publication_id = s.publication_id();
    common::v1::ByteSpaceRef canonical;
    canonical.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
    r.target_key = make_publication_target_key(s.selection(), canonical, s.target_layout_hash(),
                                               s.device_uuid());
    r.target_layout_hash = s.target_layout_hash();
    r.selection = s.selection();
    r.byte_space = canonical;
    r.canonical_index = R"({"w": [0, 6000, [6000], [1], "torch.uint8", 0]})";
    r.canonical_index_digest = std::string(64, 'a');
    r.device_uuid = s.device_uuid();
    r.owner_pid = s.owner_pid();
    r.daemon_id = s.daemon_id();
    r.daemon_session_id = s.daemon_session_id();
    r.binding_id = s.binding_id();
    r.binding_layout_id = s.binding_layout_id();
    r.binding_value_id = s.binding_value_id();
    r.seal_generation = s.seal_generation();
    r.operation_id = s.operation_id();
    r.lease_segments = {{"client", 0, 0, kBytes}};
    r.lease_storage = {{"client", 0, buffer_.handle, kBytes, "", 0}};
    return r;
  }

  std::string mint(const common::v1::BindingCurrentValuePublicationScope& s,
                   absl::Duration life = absl::Seconds(300), const std::string& issuer = kDaemon) {
    absl::StatusOr<std::string> token = capability_token::issue(
        keys_, issuer, common::v1::CAPABILITY_AUDIENCE_BINDING_CURRENT_VALUE_PUBLICATION,
        static_cast<uint64_t>(absl::ToUnixMillis(absl::Now() + life)), s.SerializeAsString());
    EXPECT_TRUE(token.ok()) << token.status();
    return token.ok() ? *token : "";
  }

  // Binding, record and token of one publication.
  std::string remember(const std::string& publication_id = "pub-1") {
    if (!bindings_.find("binding-1").ok()) add_binding();
    const common::v1::BindingCurrentValuePublicationScope s = scope(publication_id);
    absl::StatusOr<Record> stored = service_->remember_target_publication(record_of(s));
    EXPECT_TRUE(stored.ok()) << stored.status();
    return mint(s);
  }

  v2::PublishTargetReplicaRequest request(const std::string& token,
                                          std::optional<std::string> operation_id = {}) const {
    v2::PublishTargetReplicaRequest r;
    r.set_binding_current_value_publication_token(token);
    r.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
    r.set_owner_pid(pid_);
    if (operation_id.has_value()) r.set_operation_id(*operation_id);
    return r;
  }

  grpc::Status publish(const v2::PublishTargetReplicaRequest& r,
                       v2::PublishTargetReplicaResponse* out = nullptr) {
    return call("PublishTargetReplica", &TargetPublishService::publish_target_replica, r, out);
  }
  grpc::Status start(const v2::PublishTargetReplicaRequest& r,
                     v2::StartPublishTargetReplicaResponse* out = nullptr) {
    return call("StartPublishTargetReplica", &TargetPublishService::start_publish_target_replica, r,
                out);
  }
  template <typename Response>
  grpc::Status call(const char* method,
                    grpc::Status (TargetPublishService::*form)(
                        RpcContext&, const v2::PublishTargetReplicaRequest&, Response&),
                    const v2::PublishTargetReplicaRequest& r, Response* out) {
    RpcContext rpc(method, nullptr, traced_);
    Response response;
    grpc::Status status = (service_.get()->*form)(rpc, r, response);
    if (out != nullptr) *out = response;
    return status;
  }

  std::vector<FakeGlobalStoreClient::Replica> available_replicas() const {
    std::vector<FakeGlobalStoreClient::Replica> out;
    for (const auto& r : store_->replicas()) {
      if (r.available) out.push_back(r);
    }
    return out;
  }
  bool lease_held() const { return lip_.find_lease({kArtifact, "", 0}).has_value(); }
  // Leases the client's buffer for the publish target under another registration id.
  absl::Status lease_target_for(const std::string& registration_id) {
    const Record record = record_of(scope("pub-1"));
    LipManager::RoutableViewLeaseRequest lease{
        .registration_id = registration_id,
        .artifact_id = kArtifact,
        .device_id = 0,
        .owner = common::current_owner(pid_),
        .total_size = kBytes,
        .segments = record.lease_segments,
        .storages = record.lease_storage,
    };
    return lip_.create_routable_view_lease(lease).status();
  }

  bool traced_ = false;     // calls run with detailed span attributes
  int32_t pid_ = getpid();  // the owner of the client memory
  testing::DeviceBuffer buffer_;
  store::replica::GpuUuidRegistry gpus_;
  WorkerIdentity identity_;
  capability_token::CapabilityTokenKeys keys_;
  std::shared_ptr<testing::FakeLipStore> lip_store_ =
      std::make_shared<testing::FakeLipStore>(64 * 1024);
  RegionRegistry regions_{RegionRegistry::Options{}};
  LipManager lip_{lip_store_, &regions_};
  SessionLifecycleManager sessions_{nullptr, nullptr, nullptr, nullptr};
  LifecycleKernel kernel_{kDaemon};
  BindingRegistry bindings_;
  std::atomic<bool> shutting_down_{false};
  std::shared_ptr<FakeGlobalStoreClient> store_ = std::make_shared<FakeGlobalStoreClient>();
  std::function<absl::Status()> hook_;
  std::unique_ptr<TargetPublishService> service_;
};

// The main road: the client's bytes are leased in place, registered and covered; a peer reads
// them; the same call again answers the same ids; another operation id is refused.
TEST_F(TargetPublishTest, PublishesTheClientsMemoryAndReplaysIt) {
  const std::string token = remember();
  v2::PublishTargetReplicaResponse first;
  ASSERT_TRUE(publish(request(token), &first).ok());
  EXPECT_EQ(first.lease_id(), "pub-1");
  ASSERT_FALSE(first.replica_id().empty());

  const std::vector<FakeGlobalStoreClient::Replica> replicas = available_replicas();
  ASSERT_EQ(replicas.size(), 1u);
  EXPECT_EQ(replicas[0].replica_id, first.replica_id());
  EXPECT_EQ(replicas[0].worker_id, "worker-1");
  EXPECT_EQ(replicas[0].memory_size, kBytes);
  EXPECT_EQ(replicas[0].max_concurrency, 1u);  // 0 is sent as 1
  EXPECT_EQ(replicas[0].client_request_id, "pub-1");
  ASSERT_EQ(replicas[0].remote_memory_keys.size(), 1u);
  // A peer reads the client's own bytes under the registered key.
  EXPECT_EQ(lip_store_->comm().read(replicas[0].remote_memory_keys[0]), buffer_.text());

  const auto coverage =
      store_->requests<gs::ReportProgressiveCoverageRequest>("report_progressive_coverage");
  ASSERT_EQ(coverage.size(), 1u);
  EXPECT_EQ(coverage[0].coverage_id(),
            absl::StrCat("progressive:target_publish:pub-1:", first.replica_id(), ":1"));
  EXPECT_EQ(coverage[0].total_bytes(), kBytes);
  EXPECT_EQ(coverage[0].identity().hash_space().canonical_index_multihash(), "idx");
  EXPECT_EQ(coverage[0].source_domain(), "node-1");

  v2::PublishTargetReplicaResponse again;
  ASSERT_TRUE(publish(request(token), &again).ok());
  EXPECT_EQ(again.lease_id(), first.lease_id());
  EXPECT_EQ(again.replica_id(), first.replica_id());
  EXPECT_EQ(store_->replicas().size(), 1u);

  const grpc::Status other = publish(request(token, "op-other"));
  EXPECT_EQ(other.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(other.error_message(),
            "binding_current_value_publication_token already published with a different "
            "operation_id");
  EXPECT_EQ(kernel_.use_guard_count(), 0u);  // every call let its use guard go
}

// A scope naming a GPU this daemon does not manage (here its registry knows no GPU at all) is
// refused before anything is leased or registered: the resolver would have answered GPU 0.
TEST_F(TargetPublishTest, AScopeNamingAGpuTheDaemonDoesNotManageIsRefused) {
  store::replica::GpuUuidRegistry none;
  TargetPublishService::Dep dep = dep_of();
  dep.gpu_uuid_registry = &none;
  service_ = std::make_unique<TargetPublishService>(dep);
  const grpc::Status status = publish(request(remember()));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(),
            "invalid device_uuid for binding_current_value_publication_token");
  EXPECT_FALSE(lease_held());
  EXPECT_TRUE(available_replicas().empty());
  service_.reset();  // before the registry it was given
}

// The refusals before any state is touched, each with its code and text.
TEST_F(TargetPublishTest, FrontDoorRefusals) {
  const std::string token = remember();
  std::string flipped = token;
  flipped[flipped.size() / 2] ^= 0x01;
  v2::PublishTargetReplicaRequest wrong_pid = request(token);
  wrong_pid.set_owner_pid(pid_ + 1);
  common::v1::BindingCurrentValuePublicationScope unknown = scope("pub-unknown");
  v2::PublishTargetReplicaRequest view_space = request(token);
  view_space.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  view_space.mutable_byte_space()->set_id("view-1");
  common::v1::BindingCurrentValuePublicationScope with_operation = scope("pub-1");
  with_operation.set_operation_id("op-1");
  const std::string operation_token = mint(with_operation);
  struct Case {
    const char* name;
    v2::PublishTargetReplicaRequest request;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty token", request(""), grpc::StatusCode::INVALID_ARGUMENT,
       "binding_current_value_publication_token is required"},
      {"flipped byte", request(flipped), grpc::StatusCode::UNKNOWN, ""},
      {"other issuer", request(mint(scope("pub-1"), absl::Seconds(300), "daemon-b")),
       grpc::StatusCode::UNKNOWN, ""},
      {"expired", request(mint(scope("pub-1"), absl::Seconds(-1))), grpc::StatusCode::UNKNOWN, ""},
      {"owner mismatch", wrong_pid, grpc::StatusCode::PERMISSION_DENIED,
       "owner_pid mismatch for binding_current_value_publication_token"},
      {"byte space", view_space, grpc::StatusCode::INVALID_ARGUMENT,
       "byte_space does not match binding_current_value_publication_token"},
      {"operation id missing", request(operation_token), grpc::StatusCode::INVALID_ARGUMENT,
       "operation_id is required for binding_current_value_publication_token"},
      {"operation id empty", request(operation_token, ""), grpc::StatusCode::INVALID_ARGUMENT,
       "operation_id is required for binding_current_value_publication_token"},
      {"operation id mismatch", request(operation_token, "op-2"),
       grpc::StatusCode::FAILED_PRECONDITION,
       "operation_id mismatch for binding_current_value_publication_token"},
      {"no publication id", request(mint(scope(""))), grpc::StatusCode::INVALID_ARGUMENT,
       "binding_current_value_publication_token missing publication_id"},
      {"no record", request(mint(unknown)), grpc::StatusCode::NOT_FOUND,
       "binding_current_value_publication_token is no longer valid"},
  };
  for (const Case& c : cases) {
    const grpc::Status status = publish(c.request);
    if (c.code != grpc::StatusCode::UNKNOWN) {
      EXPECT_EQ(status.error_code(), c.code) << c.name;
    }
    EXPECT_FALSE(status.ok()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(status.error_message(), c.message) << c.name;
    }
  }
  store_->set_connected(false);
  const grpc::Status down = publish(request(token));
  EXPECT_EQ(down.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(down.error_message(), "Global Store client unavailable");
  store_->set_connected(true);
  EXPECT_TRUE(store_->replicas().empty());
  EXPECT_FALSE(lease_held());

  // A daemon that does not know its own identity verifies no token: the issuer check would be
  // skipped.
  identity_.set_kernel_identity("");
  const grpc::Status anonymous = publish(request(token));
  EXPECT_EQ(anonymous.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  identity_.set_kernel_identity(kDaemon);
  EXPECT_TRUE(publish(request(token)).ok());
}

// The stored record against the token's scope, in check order: every field the record keeps, the
// selection, then whether the selection may be published at all and what the scope must name.
TEST_F(TargetPublishTest, ATokensScopeIsCheckedAgainstItsRecordInOrder) {
  namespace tp = target_publication;
  using Scope = common::v1::BindingCurrentValuePublicationScope;
  common::v1::ByteSpaceRef canonical;
  canonical.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  const auto mismatch = [](const std::string& what) {
    return absl::FailedPreconditionError(what +
                                         " mismatch for binding_current_value_publication_token");
  };
  struct Case {
    const char* name;
    std::function<void(Scope&)> scope;    // before the record is made from it
    std::function<void(Record&)> record;  // after
    absl::Status want;
  };
  const auto none_s = [](Scope&) {};
  const auto none_r = [](Record&) {};
  const std::vector<Case> cases = {
      {"target", none_s, [](Record& r) { r.target_key = "other"; }, mismatch("publication target")},
      {"device", none_s, [](Record& r) { r.device_uuid = "GPU-x"; }, mismatch("device_uuid")},
      {"owner", none_s, [](Record& r) { r.owner_pid += 1; }, mismatch("owner_pid")},
      {"daemon", none_s, [](Record& r) { r.daemon_id = "d2"; }, mismatch("daemon_id")},
      {"session", none_s, [](Record& r) { r.daemon_session_id = "s2"; },
       mismatch("daemon_session_id")},
      {"binding", none_s, [](Record& r) { r.binding_id = "b2"; }, mismatch("binding_id")},
      {"layout id", none_s, [](Record& r) { r.binding_layout_id = "l2"; },
       mismatch("binding_layout_id")},
      {"value", none_s, [](Record& r) { r.binding_value_id = "v2"; }, mismatch("binding_value_id")},
      {"generation", none_s, [](Record& r) { r.seal_generation = 9; }, mismatch("seal_generation")},
      {"layout hash", none_s, [](Record& r) { r.target_layout_hash = "x"; },
       mismatch("target_layout_hash")},
      {"byte space", none_s,
       [](Record& r) {
         r.byte_space.set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
         r.byte_space.set_id("view:v");
       },
       mismatch("byte_space")},
      {"operation", [](Scope& s) { s.set_operation_id("op-1"); },
       [](Record& r) { r.operation_id = "op-2"; }, mismatch("stored operation_id")},
      {"selection", none_s, [](Record& r) { r.selection.set_selection_hash("other"); },
       mismatch("selection")},
      {"names",
       [](Scope& s) {
         s.mutable_selection()->add_tensor_names("a");
         s.mutable_selection()->add_tensor_names("b");
       },
       [](Record& r) { r.selection.mutable_tensor_names()->SwapElements(0, 1); },
       mismatch("selection tensor_names")},
      {"names in the canonical space",
       [](Scope& s) { s.mutable_selection()->add_tensor_names("a"); }, none_r,
       absl::FailedPreconditionError(
           "selection is not publishable (packed or subset requires view byte-space)")},
      {"no artifact", [](Scope& s) { s.mutable_selection()->clear_artifact_id(); }, none_r,
       absl::InvalidArgumentError(
           "artifact_id missing from binding_current_value_publication_token")},
      {"no binding", [](Scope& s) { s.clear_binding_id(); }, none_r,
       absl::InvalidArgumentError(
           "binding identity missing from binding_current_value_publication_token")},
      {"whole, canonical", none_s, none_r, absl::OkStatus()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scope sc = scope("pub-1");
    c.scope(sc);
    Record r = record_of(sc);
    c.record(r);
    EXPECT_EQ(tp::check_token_scope_against_record(r, sc, canonical), c.want);
  }
  // Named tensors are publishable in a view's byte space.
  Scope named = scope("pub-1");
  named.mutable_selection()->add_tensor_names("a");
  common::v1::ByteSpaceRef view;
  view.set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  view.set_id("view:v");
  Record in_view = record_of(named);
  in_view.byte_space = view;
  in_view.target_key = make_publication_target_key(named.selection(), view,
                                                   named.target_layout_hash(), named.device_uuid());
  EXPECT_TRUE(tp::check_token_scope_against_record(in_view, named, view).ok());
}

// The request against its verified token, and the token's own verification.
TEST_F(TargetPublishTest, ARequestMustAgreeWithItsToken) {
  namespace tp = target_publication;
  TargetPublishService::VerifiedPublicationToken token;
  token.scope = scope("pub-1");
  token.scope.set_operation_id("op-1");
  token.byte_space.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  v2::PublishTargetReplicaRequest view = request("t", "op-1");
  view.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  view.mutable_byte_space()->set_id("view:v");
  TargetPublishService::VerifiedPublicationToken no_id = token;
  no_id.scope.clear_publication_id();
  no_id.scope.clear_operation_id();
  EXPECT_EQ(tp::check_request_against_token(view, token),
            absl::InvalidArgumentError(
                "byte_space does not match binding_current_value_publication_token"));
  // A request naming another view than its token's, of the same kind.
  TargetPublishService::VerifiedPublicationToken view_token = token;
  view_token.byte_space.set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  view_token.byte_space.set_id("view:w");
  EXPECT_EQ(tp::check_request_against_token(view, view_token),
            absl::InvalidArgumentError(
                "byte_space does not match binding_current_value_publication_token"));
  view_token.byte_space.set_id("view:v");
  EXPECT_TRUE(tp::check_request_against_token(view, view_token).ok());
  EXPECT_EQ(tp::check_request_against_token(request("t"), token),
            absl::InvalidArgumentError(
                "operation_id is required for binding_current_value_publication_token"));
  EXPECT_EQ(tp::check_request_against_token(request("t", "op-2"), token),
            absl::FailedPreconditionError(
                "operation_id mismatch for binding_current_value_publication_token"));
  EXPECT_EQ(
      tp::check_request_against_token(request("t"), no_id),
      absl::InvalidArgumentError("binding_current_value_publication_token missing publication_id"));
  EXPECT_TRUE(tp::check_request_against_token(request("t", "op-1"), token).ok());

  const absl::Time now = absl::Now();
  const std::string good = mint(scope("pub-1"));
  EXPECT_EQ(tp::verify_publication_token(nullptr, good, now, kDaemon, {}).status(),
            absl::FailedPreconditionError("capability tokens not configured"));
  // A daemon that does not know its own identity yet checks no issuer: another daemon's token
  // is refused rather than taken as its own.
  EXPECT_EQ(tp::verify_publication_token(&keys_, mint(scope("pub-1"), absl::Seconds(60), "daemon-b"),
                                         now, "", {})
                .status(),
            absl::FailedPreconditionError("daemon identity unavailable; "
                                          "binding_current_value_publication_token cannot be "
                                          "verified"));
  absl::StatusOr<std::string> garbled = capability_token::issue(
      keys_, kDaemon, common::v1::CAPABILITY_AUDIENCE_BINDING_CURRENT_VALUE_PUBLICATION,
      static_cast<uint64_t>(absl::ToUnixMillis(now + absl::Seconds(60))), "\xff\xff");
  ASSERT_TRUE(garbled.ok()) << garbled.status();
  EXPECT_EQ(
      tp::verify_publication_token(&keys_, *garbled, now, kDaemon, {}).status(),
      absl::InvalidArgumentError("binding_current_value_publication_token scope parse failed"));
  EXPECT_EQ(
      tp::verify_publication_token(&keys_, good, now, kDaemon, {{"pid_guess", "1"}}).status(),
      absl::InvalidArgumentError("unsupported target_publication local observation: pid_guess"));

  // Byte spaces, as a request and a token name them: canonical drops any id and counts an
  // unspecified kind as canonical; a view needs its id; other kinds are refused.
  auto space = [](common::v1::ByteSpaceKind kind, const std::string& id) {
    common::v1::ByteSpaceRef out;
    out.set_kind(kind);
    out.set_id(id);
    return out;
  };
  EXPECT_EQ(tp::normalize_byte_space(space(common::v1::BYTE_SPACE_KIND_VIEW, "")).status(),
            absl::InvalidArgumentError("byte_space VIEW requires id"));
  EXPECT_EQ(tp::normalize_byte_space(space(static_cast<common::v1::ByteSpaceKind>(9), "x")).status(),
            absl::InvalidArgumentError("unsupported byte_space kind"));
  TargetPublishService::VerifiedPublicationToken unspecified = token;
  unspecified.scope.clear_operation_id();
  unspecified.byte_space = *tp::normalize_byte_space(
      space(common::v1::BYTE_SPACE_KIND_UNSPECIFIED, "token-id"));
  v2::PublishTargetReplicaRequest canonical_with_id = request("t");
  *canonical_with_id.mutable_byte_space() = space(common::v1::BYTE_SPACE_KIND_CANONICAL, "other");
  EXPECT_TRUE(tp::check_request_against_token(canonical_with_id, unspecified).ok());
  v2::PublishTargetReplicaRequest bad_view = request("t");
  *bad_view.mutable_byte_space() = space(common::v1::BYTE_SPACE_KIND_VIEW, "");
  EXPECT_EQ(tp::check_request_against_token(bad_view, unspecified),
            absl::InvalidArgumentError("byte_space VIEW requires id"));
}

// The live binding must still hold the value the token names, in check order.
TEST_F(TargetPublishTest, TheBindingMustStillHoldThePublishedValue) {
  namespace tp = target_publication;
  enum class Change {
    kClosed,
    kRetired,
    kNotArtifact,
    kLayout,
    kValue,
    kGeneration,
    kOwner,
    kDaemon,
    kSession,
    kDevice,
    kLayoutHash,
    kArtifact,
    kSelection,
    kNames
  };
  const auto mismatch = [](const std::string& what) {
    return absl::FailedPreconditionError(what + " mismatch for binding current value publication");
  };
  const std::pair<Change, absl::Status> cases[] = {
      {Change::kClosed, absl::FailedPreconditionError("binding is closed")},
      {Change::kRetired, absl::FailedPreconditionError("binding is retired")},
      {Change::kNotArtifact,
       absl::FailedPreconditionError("binding current value is not artifact-backed")},
      {Change::kLayout, mismatch("binding_layout_id")},
      {Change::kValue, mismatch("binding_value_id")},
      {Change::kGeneration, mismatch("seal_generation")},
      {Change::kOwner, mismatch("owner_pid")},
      {Change::kDaemon, mismatch("daemon_id")},
      {Change::kSession, mismatch("daemon_session_id")},
      {Change::kDevice, mismatch("device_uuid")},
      {Change::kLayoutHash, mismatch("target_layout_hash")},
      {Change::kArtifact, mismatch("artifact_id")},
      {Change::kSelection, mismatch("selection")},
      {Change::kNames, mismatch("selection tensor_names")},
  };
  int n = 0;
  for (const auto& [change, want] : cases) {
    SCOPED_TRACE(n);
    const std::string id = absl::StrCat("binding-", n++);
    add_binding(id);
    common::v1::BindingCurrentValuePublicationScope sc = scope("pub-1");
    sc.set_binding_id(id);
    if (change == Change::kNames) {
      sc.mutable_selection()->add_tensor_names("a");
      sc.mutable_selection()->add_tensor_names("b");
    }
    {
      BindingRegistry::RecordHandle b = *bindings_.find(id);
      absl::MutexLock lock(&b->mu);
      switch (change) {
        case Change::kClosed:
          b->closed = true;
          break;
        case Change::kRetired:
          b->retired = true;
          break;
        case Change::kNotArtifact:
          b->state = v2::BINDING_STATE_READY_LOCAL;
          break;
        case Change::kLayout:
          b->binding_layout_id = "l2";
          break;
        case Change::kValue:
          b->binding_value_id = "v2";
          break;
        case Change::kGeneration:
          b->seal_generation = 9;
          break;
        case Change::kOwner:
          b->owner_pid += 1;
          break;
        case Change::kDaemon:
          b->daemon_id = "d2";
          break;
        case Change::kSession:
          b->daemon_session_id = "s2";
          break;
        case Change::kDevice:
          b->device_uuid = "GPU-x";
          break;
        case Change::kLayoutHash:
          b->target_layout_hash = "x";
          break;
        case Change::kArtifact:
          b->source_artifact_id = "mi2:other:x";
          break;
        case Change::kSelection:
          b->selection.set_selection_hash("other");
          break;
        case Change::kNames:
          b->selection.add_tensor_names("b");
          b->selection.add_tensor_names("a");
          break;
      }
    }
    EXPECT_EQ(tp::check_binding_for_publication(&bindings_, "pub-1", sc), want);
  }
  add_binding("binding-unchanged");
  common::v1::BindingCurrentValuePublicationScope unchanged = scope("pub-1");
  unchanged.set_binding_id("binding-unchanged");
  EXPECT_TRUE(tp::check_binding_for_publication(&bindings_, "pub-1", unchanged).ok());
}

// The client process exits: the replica is marked unavailable, the publication and its lease go,
// and a second run of the cleanup finds nothing left to do.
TEST_F(TargetPublishTest, OwnerExitWithdrawsThePublication) {
  const std::string token = remember();
  v2::PublishTargetReplicaResponse published;
  ASSERT_TRUE(publish(request(token, "op-exit"), &published).ok());
  ASSERT_TRUE(lease_held());
  sessions_.on_pid_exit(pid_);
  EXPECT_TRUE(available_replicas().empty());
  ASSERT_EQ(store_->replicas().size(), 1u);
  EXPECT_EQ(store_->replicas()[0].unavailable_reason, "owner_pid_exit");
  EXPECT_EQ(store_->replicas()[0].unavailable_operation_id, "op-exit");
  EXPECT_FALSE(lease_held());
  EXPECT_EQ(service_->registry()->size(), 0u);
  EXPECT_EQ(kernel_.capability_count(), 0u);
  // Only the record's operation lease is left; it ends at its deadline and finds nothing.
  EXPECT_EQ(sessions_.lease_count(), 1u);
  EXPECT_EQ(lip_store_->comm().size(), 0u);
  absl::StatusOr<BindingRegistry::RecordHandle> binding = bindings_.find("binding-1");
  ASSERT_TRUE(binding.ok());
  {
    absl::MutexLock lock(&(*binding)->mu);
    EXPECT_FALSE((*binding)->publication_marker.has_value());
  }
  // The same cleanup run again finds every step done and answers OK.
  const std::function<absl::Status()> again = target_publication::make_owner_exit_cleanup(
      {service_->registry(), &kernel_, &bindings_, &lip_, store_, kArtifact,
       published.replica_id(), "op-exit", "pub-1"});
  EXPECT_TRUE(again().ok());
  EXPECT_TRUE(available_replicas().empty());
  EXPECT_EQ(sessions_.lease_count(), 1u);
}

// A deactivation that fails otherwise than NotFound is the cleanup's result and ends it there:
// the lease-in-place lease the publication stands on is not revoked under it. (Revoked all the
// same, the lease went while the publication that names it stood.)
TEST_F(TargetPublishTest, AFailedDeactivationEndsTheOwnerCleanup) {
  const std::string token = remember();
  v2::PublishTargetReplicaResponse published;
  ASSERT_TRUE(publish(request(token, "op-exit"), &published).ok());
  ASSERT_TRUE(lease_held());
  // Without its registry the deactivation fails FailedPrecondition.
  const std::function<absl::Status()> cleanup = target_publication::make_owner_exit_cleanup(
      {nullptr, &kernel_, &bindings_, &lip_, store_, kArtifact, published.replica_id(), "op-exit",
       "pub-1"});
  EXPECT_EQ(cleanup(), absl::FailedPreconditionError("target publication registry unavailable"));
  EXPECT_TRUE(lease_held());
  EXPECT_EQ(service_->registry()->size(), 1u);
}

// The publication is its binding's owner's, a process: for a binding made by a process that has
// died since, under the pid this process holds now (its start time a later one), the lease and the
// use lease are the dead owner's. This process's end leaves the publication standing; the dead
// owner's withdraws it. (Made for whatever process the scope's pid named at publish, they were
// this process's: its exit withdrew another's publication, and the dead owner's exit none.)
TEST_F(TargetPublishTest, APublicationIsItsBindingOwnersNotThePidsNewcomers) {
  const common::ProcessOwner newcomer = common::current_owner(pid_);
  ASSERT_TRUE(newcomer.start_time.has_value());
  const common::ProcessOwner dead{pid_, *newcomer.start_time - 1};
  add_binding();
  {
    absl::StatusOr<BindingRegistry::RecordHandle> binding = bindings_.find("binding-1");
    ASSERT_TRUE(binding.ok());
    absl::MutexLock lock(&(*binding)->mu);
    (*binding)->set_owner(dead);
  }
  const std::string token = remember();
  ASSERT_TRUE(publish(request(token, "op-dead")).ok());
  const std::optional<LipLease> lease = lip_.find_lease({kArtifact, "", 0});
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->owner(), dead);

  sessions_.on_pid_exit(newcomer);
  EXPECT_TRUE(lease_held());
  EXPECT_EQ(available_replicas().size(), 1u);
  sessions_.on_pid_exit(dead);
  EXPECT_FALSE(lease_held());
  EXPECT_TRUE(available_replicas().empty());
  ASSERT_EQ(store_->replicas().size(), 1u);
  EXPECT_EQ(store_->replicas()[0].unavailable_reason, "owner_pid_exit");
}

// A real client process owns the publication: when it is killed, the daemon's process monitor
// sees it and the replica is withdrawn with it.
TEST_F(TargetPublishTest, KilledOwnerProcessWithdrawsThePublication) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[1]);
    char c;
    (void)!read(fds[0], &c, 1);  // until killed
    _exit(0);
  }
  close(fds[0]);
  PidMonitor monitor([this](int pid) { sessions_.on_pid_exit(pid); }, 10);
  monitor.start();
  sessions_.set_pid_monitor(&monitor);
  pid_ = child;
  const std::string token = remember();
  ASSERT_TRUE(publish(request(token)).ok());
  ASSERT_EQ(available_replicas().size(), 1u);
  ASSERT_TRUE(lease_held());

  ASSERT_EQ(kill(child, SIGKILL), 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(common::testing::eventually([&] {
    return available_replicas().empty() && !lease_held() && service_->registry()->size() == 0;
  }));
  EXPECT_EQ(kernel_.capability_count(), 0u);
  sessions_.set_pid_monitor(nullptr);
  monitor.stop();
  close(fds[1]);
}

// Retiring with release_lease lets the owner's use lease go too, which withdraws the replica
// (else its key stays pinned until the client exits).
TEST_F(TargetPublishTest, RetireReleasesTheUseLease) {
  const std::string token = remember();
  ASSERT_TRUE(publish(request(token)).ok());
  ASSERT_TRUE(service_->retire_target_publication("pub-1", "retire_published_replica", true).ok());
  EXPECT_EQ(sessions_.lease_count(), 0u);
  EXPECT_TRUE(available_replicas().empty());
  EXPECT_FALSE(lease_held());
  EXPECT_EQ(service_->retire_target_publication("pub-1", "again", true),
            absl::NotFoundError("publication is not active"));
}

// Remembering: the id is taken once; an expired record stores nothing; the lease's end drops an
// unpublished record and its capability.
TEST_F(TargetPublishTest, RememberedPublicationsEndWithTheirLease) {
  remember();
  const common::v1::BindingCurrentValuePublicationScope s = scope("pub-1");
  EXPECT_EQ(service_->remember_target_publication(record_of(s)).status(),
            absl::AlreadyExistsError("publication_id already exists"));
  Record past = record_of(scope("pub-2"));
  past.expires_at = absl::Now() - absl::Seconds(1);
  EXPECT_FALSE(service_->remember_target_publication(past).ok());
  EXPECT_EQ(service_->registry()->size(), 1u);
  EXPECT_EQ(kernel_.capability_count(), 1u);

  sessions_.expire_due(absl::Now() + absl::Seconds(301));
  EXPECT_EQ(service_->registry()->size(), 0u);
  EXPECT_EQ(kernel_.capability_count(), 0u);

  // The capability cannot be registered (the kernel still holds one of this id): the record and
  // the new lease go again and the kernel's error is the answer.
  remember("pub-3");
  service_->registry()->erase("pub-3");
  const size_t leases = sessions_.lease_count();
  EXPECT_EQ(service_->remember_target_publication(record_of(scope("pub-3"))).status(),
            absl::AlreadyExistsError("capability_id already exists"));
  EXPECT_EQ(service_->registry()->size(), 0u);
  EXPECT_EQ(sessions_.lease_count(), leases);
  // The released lease finds no record and revokes the id, as every lease end without one does.
  EXPECT_EQ(kernel_.capability_count(), 0u);
}

// Undo on the way out: a refused registration revokes the lease; a failing hook unregisters the
// replica, then revokes the lease; a binding value replaced before completion ends it all.
TEST_F(TargetPublishTest, FailedPublishesRollBack) {
  const std::string token = remember();
  store_->fail_next(absl::UnavailableError("store busy"));
  // The failure is taken by the first store call after the front door: the registration.
  grpc::Status refused = publish(request(token));
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(lease_held());
  EXPECT_TRUE(store_->replicas().empty());

  hook_ = [] { return absl::InternalError("hook refused"); };
  EXPECT_EQ(publish(request(token)).error_message(), "hook refused");
  EXPECT_FALSE(lease_held());
  EXPECT_TRUE(store_->replicas().empty());
  EXPECT_EQ(sessions_.lease_count(), 1u);  // only the record's own operation lease

  // The binding's value moves on between the checks and the completion: the use lease is let go
  // (its cleanup ends the publication), the replica unregistered and the lease revoked.
  hook_ = [this] {
    absl::StatusOr<BindingRegistry::RecordHandle> binding = bindings_.find("binding-1");
    if (!binding.ok()) return binding.status();
    absl::MutexLock lock(&(*binding)->mu);
    (*binding)->binding_value_id = "value-2";
    return absl::OkStatus();
  };
  const grpc::Status moved = publish(request(token));
  EXPECT_EQ(moved.error_message(), "binding current value changed before publish completion");
  EXPECT_FALSE(lease_held());
  EXPECT_TRUE(store_->replicas().empty());
  EXPECT_EQ(service_->registry()->size(), 0u);
  EXPECT_EQ(kernel_.use_guard_count(), 0u);
  EXPECT_EQ(lip_store_->comm().size(), 0u);
}

// The publish's own refusals past the checks, each leaving no lease and no replica behind.
TEST_F(TargetPublishTest, APublishThatCannotCompleteLeavesNothing) {
  // No worker identity yet: nothing routable can be registered.
  const std::string token = remember();
  identity_.record_registration("", "node-1");
  const grpc::Status anonymous = publish(request(token));
  EXPECT_EQ(anonymous.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(anonymous.error_message(),
            absl::StrCat("worker identity unavailable while publishing target replica for "
                         "artifact_id=",
                         kArtifact,
                         " view_id=; routable replicas require completed worker lifecycle "
                         "registration"));
  EXPECT_FALSE(lease_held());
  identity_.record_registration("worker-1", "node-1");

  // The record leaves while the replica is being registered.
  hook_ = [this] {
    service_->registry()->erase("pub-1");
    return absl::OkStatus();
  };
  const grpc::Status gone = publish(request(token));
  EXPECT_EQ(gone.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(gone.error_message(), "publication record disappeared before publish completion");
  EXPECT_FALSE(lease_held());
  EXPECT_TRUE(available_replicas().empty());
  hook_ = nullptr;

  // Segments of no length do not reach the extent, wherever they sit.
  Record empty = record_of(scope("pub-empty"));
  empty.lease_segments = {{"client", 0, kBytes, 0}};
  ASSERT_TRUE(service_->remember_target_publication(empty).ok());
  EXPECT_EQ(publish(request(mint(scope("pub-empty")))).error_message(),
            "binding_current_value_publication_token has empty segments");
  EXPECT_FALSE(lease_held());
}

// A target that another publication's lease holds is refused, leaving no replica behind and the
// other lease in place.
TEST_F(TargetPublishTest, ATargetHeldByAnotherPublicationsLeaseIsRefused) {
  const std::string token = remember();
  ASSERT_TRUE(lease_target_for("pub-other").ok());
  const grpc::Status held = publish(request(token));
  EXPECT_EQ(held.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(held.error_message(), "another lease already exists for target");
  ASSERT_TRUE(lease_held());
  EXPECT_EQ(lip_.find_lease({kArtifact, "", 0})->registration_id, "pub-other");
  EXPECT_TRUE(store_->replicas().empty());
  ASSERT_TRUE(lip_.revoke("pub-other").ok());

  EXPECT_TRUE(publish(request(token)).ok());  // the first publication is still publishable
}

// Only a whole canonical "mi2:" artifact with its index component, and with both or neither of
// the group ids, is reported as a complete byte-prefix source; a refused report is a warning.
TEST_F(TargetPublishTest, CoverageIsReportedForWholeContentAddressedArtifactsOnly) {
  using Scope = common::v1::BindingCurrentValuePublicationScope;
  struct Case {
    const char* name;
    std::string artifact;
    std::string version_set, part;
    bool reported;
  };
  const Case cases[] = {
      {"half a group", kArtifact, "vs-1", "", false},
      {"a group", kArtifact, "vs-1", "p1", true},
      {"no index component", "mi2::data", "", "", false},
      {"no data component", "mi2:idx", "", "", false},
      {"not content-addressed", "cgid:byte_artifact~ns~eng~model~layout~key", "", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = absl::StrCat("pub-", n++);
    common::v1::ArtifactSelection holds = selection();
    holds.set_artifact_id(c.artifact);
    add_binding("binding-" + id, holds);
    Scope s = scope(id);
    *s.mutable_selection() = holds;
    s.set_binding_id("binding-" + id);
    Record r = record_of(s);
    r.group_version_set_id = c.version_set;
    r.group_part_id = c.part;
    ASSERT_TRUE(service_->remember_target_publication(r).ok());
    const size_t before =
        store_->requests<gs::ReportProgressiveCoverageRequest>("report_progressive_coverage")
            .size();
    const grpc::Status status = publish(request(mint(s)));
    ASSERT_TRUE(status.ok()) << status.error_message();
    const auto reports =
        store_->requests<gs::ReportProgressiveCoverageRequest>("report_progressive_coverage");
    ASSERT_EQ(reports.size(), before + (c.reported ? 1 : 0));
    if (c.reported) {
      EXPECT_EQ(reports.back().identity().group_version_set_id(), c.version_set);
      EXPECT_EQ(reports.back().identity().group_part_id(), c.part);
    }
    ASSERT_TRUE(service_->retire_target_publication(id, "next case", true).ok());
  }

  gs::ReportProgressiveCoverageResponse refused;
  refused.set_status(gs::STATUS_ERROR);
  refused.set_reason("no room");
  store_->set_reply("report_progressive_coverage", refused);
  const std::string token = remember();
  common::memory::testing::LogCapture log;
  ASSERT_TRUE(publish(request(token)).ok());
  EXPECT_EQ(log.count(absl::StrCat("ReportProgressiveCoverage returned status=",
                                   static_cast<int>(gs::STATUS_ERROR), " reason=no room")),
            1)
      << log.text();

  // A daemon on its way down reports nothing; the publish itself still succeeds.
  store_->set_reply("report_progressive_coverage", gs::ReportProgressiveCoverageResponse());
  ASSERT_TRUE(service_->retire_target_publication("pub-1", "next case", true).ok());
  shutting_down_ = true;
  const size_t before =
      store_->requests<gs::ReportProgressiveCoverageRequest>("report_progressive_coverage").size();
  const grpc::Status late = publish(request(remember("pub-late")));
  EXPECT_TRUE(late.ok()) << late.error_message();
  EXPECT_EQ(
      store_->requests<gs::ReportProgressiveCoverageRequest>("report_progressive_coverage").size(),
      before);
  shutting_down_ = false;
}

// The coverage report says the bytes are verified: when verification is asked for before a
// report, a value whose bytes were not checked against their id (pending, local only, or no
// longer the binding's value) is published without one.
TEST_F(TargetPublishTest, CoverageWaitsForVerifiedBytesWhenVerificationIsRequired) {
  using Scope = common::v1::BindingCurrentValuePublicationScope;
  struct Case {
    const char* name;
    bool requires_verification;
    int32_t state;
    bool value_replaced;
    bool reported;
  };
  const Case cases[] = {
      {"verified", true, v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED, false, true},
      {"pending", true, v2::BINDING_VALUE_VERIFICATION_STATE_PENDING, false, false},
      {"local_only", true, v2::BINDING_VALUE_VERIFICATION_STATE_LOCAL_ONLY, false, false},
      {"failed", true, v2::BINDING_VALUE_VERIFICATION_STATE_FAILED, false, false},
      {"verified_value_replaced", true, v2::BINDING_VALUE_VERIFICATION_STATE_VERIFIED, true,
       false},
      {"pending_not_required", false, v2::BINDING_VALUE_VERIFICATION_STATE_PENDING, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetPublishService::Dep dep = dep_of();
    dep.progressive_coverage_requires_verification = c.requires_verification;
    service_ = std::make_unique<TargetPublishService>(std::move(dep));
    const std::string id = absl::StrCat("pub-v", n++);
    add_binding("binding-" + id);
    Scope s = scope(id);
    s.set_binding_id("binding-" + id);
    ASSERT_TRUE(service_->remember_target_publication(record_of(s)).ok());
    {
      absl::StatusOr<BindingRegistry::RecordHandle> binding = bindings_.find("binding-" + id);
      ASSERT_TRUE(binding.ok());
      absl::MutexLock lock(&(*binding)->mu);
      (*binding)->verification_state = c.state;
    }
    const size_t before =
        store_->requests<gs::ReportProgressiveCoverageRequest>("report_progressive_coverage")
            .size();
    if (c.value_replaced) {
      // Replaced after the registration: the report is decided on the value the binding holds.
      hook_ = [&] {
        absl::StatusOr<BindingRegistry::RecordHandle> binding = bindings_.find("binding-" + id);
        if (!binding.ok()) return binding.status();
        absl::MutexLock lock(&(*binding)->mu);
        (*binding)->binding_value_id = "value-2";
        return absl::OkStatus();
      };
    }
    (void)publish(request(mint(s)));
    hook_ = nullptr;
    EXPECT_EQ(
        store_->requests<gs::ReportProgressiveCoverageRequest>("report_progressive_coverage")
            .size(),
        before + (c.reported ? 1 : 0));
    (void)service_->retire_target_publication(id, "next case", true);
  }
}

// A publish that fails after its registration while the store is unreachable keeps the
// registration (nothing could unregister it) and still lets the lease go.
TEST_F(TargetPublishTest, ARollbackWithoutTheStoreKeepsTheRegistration) {
  const std::string token = remember();
  hook_ = [this] {
    store_->set_connected(false);
    return absl::InternalError("hook refused");
  };
  EXPECT_EQ(publish(request(token)).error_message(), "hook refused");
  store_->set_connected(true);
  EXPECT_FALSE(lease_held());
  EXPECT_EQ(available_replicas().size(), 1u);
  const std::vector<std::string> calls = store_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "unregister_replica"), 0);
}

// A published record without the ids to replay is refused, not answered with empty ids.
TEST_F(TargetPublishTest, APublishedRecordWithoutItsIdsIsNotReplayed) {
  const std::string token = remember();
  ASSERT_TRUE(service_->registry()->mark_published("pub-1", "", {}).has_value());
  const grpc::Status status = publish(request(token));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "published target publication record is missing replay ids");
}

// A view's publication leases and registers the view: its id is the lease's and the replica's.
TEST_F(TargetPublishTest, AViewIsPublishedUnderItsViewId) {
  add_binding();
  common::v1::BindingCurrentValuePublicationScope s = scope("pub-view");
  s.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  s.mutable_byte_space()->set_id("view:v");
  Record r = record_of(s);
  r.byte_space = s.byte_space();
  r.target_key = make_publication_target_key(s.selection(), r.byte_space, s.target_layout_hash(),
                                             s.device_uuid());
  ASSERT_TRUE(service_->remember_target_publication(r).ok());
  v2::PublishTargetReplicaRequest view = request(mint(s));
  *view.mutable_byte_space() = s.byte_space();
  const grpc::Status status = publish(view);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(lip_.find_lease({kArtifact, "view:v", 0}).has_value());
  EXPECT_FALSE(lease_held());  // not the canonical byte space
  ASSERT_EQ(available_replicas().size(), 1u);
  EXPECT_EQ(available_replicas()[0].view_id, "view:v");
  // A view publish reports no progressive coverage of the canonical bytes.
  EXPECT_TRUE(store_->requests<gs::ReportProgressiveCoverageRequest>("report_progressive_coverage")
                  .empty());
}

// Two publishes of one token at once: one publishes; the other replays its ids or is refused, and
// never answers ids that are later rolled back.
TEST_F(TargetPublishTest, ConcurrentPublishesOfOneTokenPublishOnce) {
  const std::string token = remember();
  for (int round = 0; round < 20; ++round) {
    std::vector<grpc::Status> statuses(2);
    std::vector<v2::PublishTargetReplicaResponse> replies(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        RpcContext rpc("PublishTargetReplica", nullptr, false);
        statuses[i] = service_->publish_target_replica(rpc, request(token), replies[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(statuses[0].ok() || statuses[1].ok()) << statuses[0].error_message();
    const std::vector<FakeGlobalStoreClient::Replica> live = available_replicas();
    ASSERT_EQ(live.size(), 1u);
    for (int i = 0; i < 2; ++i) {
      if (statuses[i].ok()) {
        EXPECT_EQ(replies[i].replica_id(), live[0].replica_id);
      }
    }
    ASSERT_TRUE(lease_held());
    // Back to an unpublished record for the next round.
    ASSERT_TRUE(service_->retire_target_publication("pub-1", "round", true).ok());
    ASSERT_FALSE(lease_held());
    const common::v1::BindingCurrentValuePublicationScope s = scope("pub-1");
    ASSERT_TRUE(service_->remember_target_publication(record_of(s)).ok());
  }
}

TEST_F(TargetPublishTest, ValidatePublishOperation) {
  remember();
  const std::optional<Record> record =
      service_->registry()->find_active("pub-1", absl::Now(), true);
  ASSERT_TRUE(record.has_value());
  const op::OperationRef good = target_publication::make_publish_operation_ref(*record);
  EXPECT_EQ(good.operation_id(), "publish-target:pub-1");
  const absl::Time now = absl::Now();
  EXPECT_TRUE(service_->validate_publish_operation(good, now).ok());

  struct Case {
    const char* name;
    std::function<void(op::OperationRef&)> change;
    absl::Status expected;
  };
  const std::vector<Case> cases = {
      {"other kind",
       [](op::OperationRef& r) {
         r.set_kind("load");
         r.clear_attachment_kind();
       },
       absl::OkStatus()},
      {"scope kind", [](op::OperationRef& r) { r.set_authority_scope_kind("queue"); },
       absl::FailedPreconditionError("publish operation authority_scope_kind mismatch")},
      {"scope id", [](op::OperationRef& r) { r.clear_authority_scope_id(); },
       absl::FailedPreconditionError("publish operation authority_scope_id is required")},
      {"attachment", [](op::OperationRef& r) { r.set_attachment_kind("x"); },
       absl::FailedPreconditionError("publish operation attachment_kind mismatch")},
      {"recovery", [](op::OperationRef& r) { r.set_recovery_class("durable"); },
       absl::FailedPreconditionError("publish operation recovery_class mismatch")},
      {"unknown publication", [](op::OperationRef& r) { r.set_authority_scope_id("nope"); },
       absl::UnavailableError("publish workflow owner lost")},
      {"operation id", [](op::OperationRef& r) { r.set_operation_id("publish-target:x"); },
       absl::FailedPreconditionError("publish operation operation_id mismatch")},
      {"artifact", [](op::OperationRef& r) { r.set_target_artifact_id("mi2:other:x"); },
       absl::FailedPreconditionError("publish operation target_artifact_id mismatch")},
      {"no artifact", [](op::OperationRef& r) { r.clear_target_artifact_id(); }, absl::OkStatus()},
  };
  for (const Case& c : cases) {
    op::OperationRef ref = good;
    c.change(ref);
    EXPECT_EQ(service_->validate_publish_operation(ref, now), c.expected) << c.name;
  }
  // Past its expiry the unpublished record no longer speaks for the operation.
  EXPECT_EQ(service_->validate_publish_operation(good, now + absl::Seconds(301)),
            absl::UnavailableError("publish workflow owner lost"));
  // Another record of the same owner now holds the target: the operation's attachment is stale.
  remember("pub-2");
  EXPECT_EQ(service_->validate_publish_operation(good, now),
            absl::FailedPreconditionError("publish operation attachment is stale"));
}

// A start whose operation lease the store cannot give, or whose RUNNING update it refuses,
// answers that refusal and keeps nothing: no tracker entry, no use guard, and the operation lease
// released when one was taken. The next start of the same operation then runs to its end: a
// tracker entry left behind would answer it "duplicate local start" and leave the operation
// unstarted for good.
TEST_F(TargetPublishTest, AStartWhoseLeaseOrRunningUpdateFailsKeepsNothing) {
  struct Case {
    const char* name;
    const char* failing;  // the store call that fails once
    bool lease_taken;
    const char* publication;  // one per row: the lifecycle kernel outlives the row's service
  };
  const Case cases[] = {
      {"lease acquisition", "acquire_operation_lease", false, "pub-1"},
      {"RUNNING update", "update_operation", true, "pub-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<FakeGlobalStoreClient>();
    common::AsyncRuntime runtime;
    make_service(&runtime);
    const std::string token = remember(c.publication);
    const std::string operation_id = absl::StrCat("publish-target:", c.publication);
    store_->fail_operation(c.failing, absl::UnavailableError("store busy"));
    const grpc::Status status = start(request(token));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "store busy");
    EXPECT_EQ(service_->tracker().size(), 0u);
    EXPECT_EQ(kernel_.use_guard_count(), 0u);
    std::vector<std::string> calls = store_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "release_operation_lease"),
              c.lease_taken ? 1 : 0);
    EXPECT_TRUE(store_->replicas().empty());

    // The next start takes the lease and runs. Its publish finds the target leased under another
    // registration and ends FAILED, which leaves the binding unpublished for the next row.
    ASSERT_TRUE(lease_target_for("pub-other").ok());
    ASSERT_TRUE(start(request(token)).ok());
    ASSERT_TRUE(common::testing::eventually([&] {
      std::optional<op::GetOperationResponse> rec = store_->operation_record(operation_id);
      return rec.has_value() && rec->status().state() == op::OPERATION_STATE_FAILED &&
             service_->tracker().size() == 0 && kernel_.use_guard_count() == 0;
    }));
    EXPECT_EQ(store_->operation_record(operation_id)->status().message(),
              "another lease already exists for target");
    calls = store_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "acquire_operation_lease"), 2);
    make_service();  // the runtime's service goes before the runtime
    ASSERT_TRUE(lip_.revoke("pub-other").ok());
  }
}

// The started form: RUNNING, then SUCCESS with the packed reply; a second start while the first
// runs starts nothing; a lease held by another owner writes nothing.
TEST_F(TargetPublishTest, StartedPublishRunsOnceAndEndsInSuccess) {
  common::AsyncRuntime runtime;
  make_service(&runtime);
  const std::string token = remember();
  // The store stalls the run at its coverage report: the operation is RUNNING meanwhile.
  store_->set_stalled(true);
  v2::StartPublishTargetReplicaResponse started;
  ASSERT_TRUE(start(request(token), &started).ok());
  EXPECT_EQ(started.operation().operation_id(), "publish-target:pub-1");
  EXPECT_EQ(started.operation().kind(), "publish_target_replica");
  ASSERT_TRUE(common::testing::eventually([&] { return store_->stalled_calls() == 1; }));
  std::optional<op::GetOperationResponse> running =
      store_->operation_record("publish-target:pub-1");
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->status().state(), op::OPERATION_STATE_RUNNING);
  store_->set_stalled(false);
  ASSERT_TRUE(common::testing::eventually([&] {
    std::optional<op::GetOperationResponse> rec = store_->operation_record("publish-target:pub-1");
    const std::vector<std::string> calls = store_->calls();
    // The run lets its tracker entry go, then the operation lease.
    return rec.has_value() && rec->status().state() == op::OPERATION_STATE_SUCCESS &&
           service_->tracker().size() == 0 &&
           std::find(calls.begin(), calls.end(), "release_operation_lease") != calls.end();
  }));
  const op::GetOperationResponse done = *store_->operation_record("publish-target:pub-1");
  v2::PublishTargetReplicaResponse packed;
  ASSERT_TRUE(done.status().result().UnpackTo(&packed));
  EXPECT_EQ(packed.lease_id(), "pub-1");
  ASSERT_EQ(available_replicas().size(), 1u);
  EXPECT_EQ(packed.replica_id(), available_replicas()[0].replica_id);
  EXPECT_EQ(kernel_.use_guard_count(), 0u);
  const std::vector<std::string> calls = store_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "register_memory_replica"), 1);
}

TEST_F(TargetPublishTest, SecondStartWhileRunningStartsNothing) {
  common::AsyncRuntime runtime;
  make_service(&runtime);
  const std::string token = remember();
  // The store stalls the run at its coverage report, so the first start is still running.
  store_->set_stalled(true);
  v2::StartPublishTargetReplicaResponse first;
  v2::StartPublishTargetReplicaResponse second;
  ASSERT_TRUE(start(request(token), &first).ok());
  ASSERT_TRUE(common::testing::eventually([&] { return store_->stalled_calls() == 1; }));
  ASSERT_TRUE(start(request(token), &second).ok());
  EXPECT_EQ(second.operation().operation_id(), first.operation().operation_id());
  store_->set_stalled(false);
  // The run lets its tracker entry go, then its use guard.
  ASSERT_TRUE(common::testing::eventually([&] {
    std::optional<op::GetOperationResponse> rec = store_->operation_record("publish-target:pub-1");
    return rec.has_value() && rec->status().state() == op::OPERATION_STATE_SUCCESS &&
           service_->tracker().size() == 0 && kernel_.use_guard_count() == 0;
  }));
  std::vector<std::string> calls = store_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "acquire_operation_lease"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "register_memory_replica"), 1);
  EXPECT_EQ(kernel_.use_guard_count(), 0u);
}

TEST_F(TargetPublishTest, StartWithTheLeaseHeldElsewhereWritesNothing) {
  common::AsyncRuntime runtime;
  make_service(&runtime);
  const std::string token = remember();
  op::AcquireOperationLeaseRequest other;
  other.set_operation_id("publish-target:pub-1");
  other.set_kind("publish_target_replica");
  other.set_owner_id("daemon-b");
  other.set_ttl_ms(300000);
  ASSERT_TRUE(store_->acquire_operation_lease(other)->acquired());
  v2::StartPublishTargetReplicaResponse started;
  ASSERT_TRUE(start(request(token), &started).ok());
  EXPECT_EQ(started.operation().operation_id(), "publish-target:pub-1");
  std::optional<op::GetOperationResponse> rec = store_->operation_record("publish-target:pub-1");
  EXPECT_FALSE(rec.has_value() && rec->status().state() != op::OPERATION_STATE_UNSPECIFIED);
  EXPECT_EQ(service_->tracker().size(), 0u);
  EXPECT_EQ(kernel_.use_guard_count(), 0u);
  EXPECT_TRUE(store_->replicas().empty());
}

// A started publish that fails in the background ends FAILED with the failure's code, not
// retryable when the caller must change something first, and lets its lease and guard go.
TEST_F(TargetPublishTest, AStartedPublishThatFailsEndsFailed) {
  common::AsyncRuntime runtime;
  make_service(&runtime);
  const std::string token = remember();
  ASSERT_TRUE(lease_target_for("pub-other").ok());
  ASSERT_TRUE(start(request(token)).ok());
  ASSERT_TRUE(common::testing::eventually([&] {
    std::optional<op::GetOperationResponse> rec = store_->operation_record("publish-target:pub-1");
    const std::vector<std::string> calls = store_->calls();
    return rec.has_value() && rec->status().state() == op::OPERATION_STATE_FAILED &&
           service_->tracker().size() == 0 && kernel_.use_guard_count() == 0 &&
           std::find(calls.begin(), calls.end(), "release_operation_lease") != calls.end();
  }));
  const op::GetOperationResponse failed = *store_->operation_record("publish-target:pub-1");
  EXPECT_EQ(failed.status().message(), "another lease already exists for target");
  EXPECT_EQ(failed.status().error().status_code(), "ALREADY_EXISTS");
  EXPECT_FALSE(failed.status().error().retryable());
  EXPECT_TRUE(store_->replicas().empty());
  EXPECT_EQ(lip_.find_lease({kArtifact, "", 0})->registration_id, "pub-other");
}

// Without a CPU executor (shutting down) the started publish ends FAILED at once and keeps
// nothing: no tracker entry, no use guard, no operation lease.
TEST_F(TargetPublishTest, StartWithoutExecutorFailsTheOperation) {
  make_service(nullptr);
  const std::string token = remember();
  const grpc::Status status = start(request(token));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "daemon is shutting down");
  std::optional<op::GetOperationResponse> rec = store_->operation_record("publish-target:pub-1");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->status().state(), op::OPERATION_STATE_FAILED);
  EXPECT_TRUE(rec->status().error().retryable());
  EXPECT_EQ(service_->tracker().size(), 0u);
  EXPECT_EQ(kernel_.use_guard_count(), 0u);
  std::vector<std::string> calls = store_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "release_operation_lease"), calls.end());
}

// The routed path: the workflow gate admits with an authenticated claim, the issuer stage takes
// only that claim, for that token, unexpired.
class TargetPublishGateTest : public TargetPublishTest {
 protected:
  v2::RoutedAuthorityRequest stage(const std::string& token, const std::string& stage_ref,
                                   v2::RoutedAuthorityKind kind) {
    v2::RoutedAuthorityRequest r;
    r.mutable_authority_ref()->set_authority_kind(kind);
    r.mutable_authority_ref()->set_authority_id(kDaemon);
    r.set_path_family(std::string(wire::kPathGateContinueThenAdopt));
    r.set_stage_ref(stage_ref);
    r.mutable_request_metadata()->set_root_request_id("root-1");
    r.mutable_forwardable_evidence()->set_evidence_kind(
        v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_RAW_CREDENTIAL);
    r.mutable_forwardable_evidence()->set_raw_credential_bytes(token);
    absl::StatusOr<common::v1::CapabilityTokenEnvelope> envelope = capability_token::verify(
        keys_, token, common::v1::CAPABILITY_AUDIENCE_BINDING_CURRENT_VALUE_PUBLICATION, false, "",
        absl::Now());
    EXPECT_TRUE(envelope.ok());
    v2::PortableParsedCredential* c = r.mutable_portable_credential();
    c->mutable_address()->set_route_principal_kind("issuer_daemon");
    c->mutable_address()->set_route_principal_id(kDaemon);
    c->mutable_address()->set_family("publish");
    c->mutable_address()->set_binding_space("publication");
    c->mutable_address()->set_binding_key_kind("publication_id");
    c->mutable_address()->set_binding_key("pub-1");
    c->mutable_address()->set_subject_generation(1);
    c->set_front_door_kind("binding_current_value_publication_token");
    c->set_binding_mode("address_derived");
    const int64_t ms = static_cast<int64_t>(envelope->expires_at_ms());
    c->mutable_credential_expires_at()->set_seconds(ms / 1000);
    c->mutable_credential_expires_at()->set_nanos(static_cast<int32_t>(ms % 1000) * 1000000);
    c->mutable_portable_constraint_claims()->set_artifact_id(kArtifact);
    return r;
  }
};

TEST_F(TargetPublishGateTest, GateAdmitsAndIssuerTakesOnlyItsOwnClaim) {
  const std::string token = remember();
  const v2::RoutedAuthorityRequest gate =
      stage(token, "workflow_gate", v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER);
  absl::StatusOr<std::optional<v2::OwnerStageReply>> admitted =
      service_->route_authority_stage(gate, absl::Now());
  ASSERT_TRUE(admitted.ok()) << admitted.status();
  ASSERT_TRUE(admitted->has_value());
  const v2::OwnerStageReply& reply = **admitted;
  ASSERT_EQ(reply.reply_kind(), v2::ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY);
  ASSERT_EQ(reply.continuation().forwarded_claims_size(), 1);
  const v2::ForwardedClaim& claim = reply.continuation().forwarded_claims(0);
  EXPECT_EQ(claim.claim_authenticator().size(), 32u);

  v2::RoutedAuthorityRequest issuer =
      stage(token, "issuer_validate", v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON);
  *issuer.add_forwarded_claims() = claim;
  absl::StatusOr<std::optional<v2::OwnerStageReply>> validated =
      service_->route_authority_stage(issuer, absl::Now());
  ASSERT_TRUE(validated.ok()) << validated.status();
  ASSERT_TRUE(validated->has_value());
  EXPECT_EQ((*validated)->terminal_projection().status_code(), "ok");
  EXPECT_EQ((*validated)->terminal_projection().family_payload(), "publish_workflow_gate_admitted");

  struct Case {
    const char* name;
    std::function<void(v2::ForwardedClaim&)> change;
    absl::Time at;
  };
  const absl::Time now = absl::Now();
  const std::vector<Case> refused = {
      {"no authenticator", [](v2::ForwardedClaim& c) { c.clear_claim_authenticator(); }, now},
      {"flipped authenticator",
       [](v2::ForwardedClaim& c) {
         std::string tag = c.claim_authenticator();
         tag[0] ^= 1;
         c.set_claim_authenticator(tag);
       },
       now},
      {"moved expiry",
       [](v2::ForwardedClaim& c) {
         c.mutable_claim_expires_at()->set_seconds(c.claim_expires_at().seconds() + 3600);
       },
       now},
      {"expired", [](v2::ForwardedClaim&) {}, now + absl::Seconds(600)},
  };
  for (const Case& c : refused) {
    v2::RoutedAuthorityRequest r =
        stage(token, "issuer_validate", v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON);
    v2::ForwardedClaim changed = claim;
    c.change(changed);
    *r.add_forwarded_claims() = changed;
    absl::StatusOr<std::optional<v2::OwnerStageReply>> out =
        service_->route_authority_stage(r, c.at);
    EXPECT_FALSE(out.ok() && out->has_value() &&
                 (**out).terminal_projection().status_code() == "ok")
        << c.name;
  }
  // A claim minted over another token of the same publication does not carry over.
  const std::string other_token = mint(scope("pub-1"), absl::Seconds(200));
  v2::RoutedAuthorityRequest moved =
      stage(other_token, "issuer_validate", v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON);
  *moved.add_forwarded_claims() = claim;
  EXPECT_FALSE(service_->route_authority_stage(moved, now).ok());

  // Other stages are not this service's.
  v2::RoutedAuthorityRequest unknown = gate;
  unknown.set_stage_ref("adopt");
  absl::StatusOr<std::optional<v2::OwnerStageReply>> not_handled =
      service_->route_authority_stage(unknown, now);
  ASSERT_TRUE(not_handled.ok());
  EXPECT_FALSE(not_handled->has_value());
}

// The issuer stage checks the route, then the gate's claim field by field (only the first claim
// of the gate's kind counts); a publication another record replaced is answered stale.
TEST_F(TargetPublishGateTest, TheIssuerStageRefusesRouteAndClaimInCheckOrder) {
  const std::string token = remember();
  absl::StatusOr<std::optional<v2::OwnerStageReply>> admitted = service_->route_authority_stage(
      stage(token, "workflow_gate", v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER), absl::Now());
  ASSERT_TRUE(admitted.ok() && admitted->has_value()) << admitted.status();
  const v2::ForwardedClaim claim = (**admitted).continuation().forwarded_claims(0);
  const auto refused = [](const std::string& what) {
    return absl::FailedPreconditionError("publish workflow gate claim " + what);
  };
  struct Case {
    const char* name;
    std::function<void(v2::RoutedAuthorityRequest&, v2::ForwardedClaim&)> change;
    absl::Status want;
  };
  const std::vector<Case> cases = {
      {"another issuer",
       [](auto& r, auto&) { r.mutable_authority_ref()->set_authority_id("daemon-b"); },
       absl::FailedPreconditionError("target_publication issuer authority mismatch")},
      {"no evidence", [](auto& r, auto&) { r.clear_forwardable_evidence(); },
       absl::FailedPreconditionError(
           "target_publication issuer route requires forwardable_evidence")},
      {"provenance",
       [](auto&, auto& c) { c.set_provenance(v2::ROUTED_FORWARDED_CLAIM_PROVENANCE_UNSPECIFIED); },
       refused("provenance is not authority_authenticated")},
      {"payload", [](auto&, auto& c) { c.set_claim_payload("deny"); },
       refused("payload is invalid")},
      {"minted by",
       [](auto&, auto& c) { c.mutable_minted_by_authority_ref()->set_authority_id("x"); },
       refused("minting authority mismatch")},
      {"audience",
       [](auto&, auto& c) { c.mutable_audience_authority_ref()->set_authority_id("x"); },
       refused("audience mismatch")},
      {"root request", [](auto&, auto& c) { c.set_bound_root_request_id("root-2"); },
       refused("root_request_id mismatch")},
      {"path family", [](auto&, auto& c) { c.set_bound_path_family("other"); },
       refused("path_family mismatch")},
      {"edge", [](auto&, auto& c) { c.set_bound_edge("other"); }, refused("edge mismatch")},
      {"credential",
       [](auto& r, auto&) {
         r.mutable_portable_credential()->mutable_address()->set_subject_generation(2);
       },
       absl::FailedPreconditionError(
           "target_publication portable credential mismatches issuer-validated state")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::RoutedAuthorityRequest r =
        stage(token, "issuer_validate", v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON);
    v2::ForwardedClaim changed = claim;
    c.change(r, changed);
    *r.add_forwarded_claims() = changed;
    EXPECT_EQ(service_->route_authority_stage(r, absl::Now()).status(), c.want);
  }
  // With two claims only the first is looked at.
  v2::ForwardedClaim bad = claim;
  bad.set_claim_payload("deny");
  for (const bool bad_first : {true, false}) {
    SCOPED_TRACE(bad_first ? "bad first" : "good first");
    v2::RoutedAuthorityRequest r =
        stage(token, "issuer_validate", v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON);
    *r.add_forwarded_claims() = bad_first ? bad : claim;
    *r.add_forwarded_claims() = bad_first ? claim : bad;
    absl::StatusOr<std::optional<v2::OwnerStageReply>> out =
        service_->route_authority_stage(r, absl::Now());
    EXPECT_EQ(out.ok(), !bad_first) << out.status();
  }

  // Another record of the same target, of the same owner, is now the current one.
  remember("pub-2");
  absl::StatusOr<std::optional<v2::OwnerStageReply>> stale = service_->route_authority_stage(
      stage(token, "workflow_gate", v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER), absl::Now());
  ASSERT_TRUE(stale.ok() && stale->has_value()) << stale.status();
  EXPECT_EQ((**stale).terminal_projection().status_code(), "failed_precondition");
  EXPECT_EQ((**stale).terminal_projection().family_payload(), "publish_stale_current");
}

// The workflow gate by the state of the publish operation: a running one is attached to, an
// ended one replayed, none (or one in no state) admitted; without a connected store it admits
// without asking.
TEST_F(TargetPublishGateTest, WorkflowGateFollowsTheOperationState) {
  const std::string token = remember();
  const v2::RoutedAuthorityRequest gate =
      stage(token, "workflow_gate", v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER);
  auto answer = [&] {
    absl::StatusOr<std::optional<v2::OwnerStageReply>> out =
        service_->route_authority_stage(gate, absl::Now());
    EXPECT_TRUE(out.ok()) << out.status();
    return out.ok() && out->has_value() ? **out : v2::OwnerStageReply();
  };
  EXPECT_EQ(answer().reply_kind(), v2::ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY);

  op::AcquireOperationLeaseRequest acquire;
  acquire.set_operation_id("publish-target:pub-1");
  acquire.set_kind("publish_target_replica");
  acquire.set_owner_id(kDaemon);
  acquire.set_ttl_ms(300000);
  absl::StatusOr<op::AcquireOperationLeaseResponse> lease =
      store_->acquire_operation_lease(acquire);
  ASSERT_TRUE(lease.ok() && lease->acquired());
  auto set_state = [&](op::OperationState state, const std::string& code) {
    op::UpdateOperationRequest update;
    update.set_operation_id("publish-target:pub-1");
    update.set_lease_generation(lease->lease().lease_generation());
    update.mutable_status()->set_state(state);
    update.mutable_status()->set_message("state");
    if (!code.empty()) {
      update.mutable_status()->mutable_error()->set_status_code(code);
      update.mutable_status()->mutable_error()->set_message("it failed");
    }
    ASSERT_TRUE(store_->update_operation(update).ok());
  };

  // Every state of the operation, in the gate's three answers: attach to a publish that runs,
  // replay the end of one that ended, continue (as with no operation) for any other state.
  struct Case {
    const char* name;
    op::OperationState state;
    std::string error_code;  // empty: the status carries no error
    v2::RoutedOwnerStageReplyKind want_kind;
    std::string want_status_code;  // of the terminal projection; empty: not terminal
    std::string want_diagnostics;  // empty: not checked
  };
  constexpr auto kAttach = v2::ROUTED_OWNER_STAGE_REPLY_KIND_ATTACH_EXISTING;
  constexpr auto kContinue = v2::ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY;
  constexpr auto kTerminal = v2::ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL;
  const Case cases[] = {
      {"pending", op::OPERATION_STATE_PENDING, "", kAttach, "", ""},
      {"running", op::OPERATION_STATE_RUNNING, "", kAttach, "", ""},
      {"degraded", op::OPERATION_STATE_DEGRADED, "", kAttach, "", ""},
      {"success", op::OPERATION_STATE_SUCCESS, "", kTerminal, "ok", ""},
      {"failed_mixed_case_code", op::OPERATION_STATE_FAILED, "Already_Exists", kTerminal, "UNKNOWN",
       "it failed"},
      {"failed_with_code", op::OPERATION_STATE_FAILED, "already_exists", kTerminal,
       "ALREADY_EXISTS", "it failed"},
      {"failed_without_error", op::OPERATION_STATE_FAILED, "", kTerminal, "UNKNOWN", "state"},
      {"cancelled", op::OPERATION_STATE_CANCELLED, "", kTerminal, "CANCELLED", "state"},
      {"cancelled_with_code", op::OPERATION_STATE_CANCELLED, "deadline_exceeded", kTerminal,
       "DEADLINE_EXCEEDED", "it failed"},
      {"unspecified", op::OPERATION_STATE_UNSPECIFIED, "", kContinue, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_state(c.state, c.error_code);
    const v2::OwnerStageReply reply = answer();
    EXPECT_EQ(reply.reply_kind(), c.want_kind);
    if (c.want_kind == kAttach) {
      EXPECT_EQ(reply.attachment_ref().attachment_id(), "pub-1");
      EXPECT_EQ(reply.attachment_ref().authority_ref().authority_id(), "pub-1");
    }
    if (c.want_kind == kTerminal) {
      EXPECT_EQ(reply.terminal_projection().status_code(), c.want_status_code);
      EXPECT_EQ(reply.terminal_projection().family_payload(), "publish_replay_terminal");
    }
    if (!c.want_diagnostics.empty()) {
      EXPECT_EQ(reply.diagnostics(), c.want_diagnostics);
    }
  }

  set_state(op::OPERATION_STATE_RUNNING, "");
  store_->set_connected(false);
  EXPECT_EQ(answer().reply_kind(), v2::ROUTED_OWNER_STAGE_REPLY_KIND_CONTINUE_WITH_AUTHORITY);
  store_->set_connected(true);
}

TEST_F(TargetPublishGateTest, StageRefusals) {
  const std::string token = remember();
  const absl::Time now = absl::Now();
  v2::RoutedAuthorityRequest fenced =
      stage(token, "workflow_gate", v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER);
  fenced.mutable_authority_ref()->mutable_fencing_context()->set_principal_id("x");
  EXPECT_EQ(service_->route_authority_stage(fenced, now).status(),
            absl::FailedPreconditionError("target_publication workflow authority mismatch"));

  for (const char* stage_ref : {"workflow_gate", "issuer_validate"}) {
    const bool gate = std::string(stage_ref) == "workflow_gate";
    v2::RoutedAuthorityRequest projected = stage(
        token, stage_ref,
        gate ? v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER : v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON);
    projected.mutable_forwardable_evidence()->clear_raw_credential_bytes();
    projected.mutable_forwardable_evidence()->set_evidence_kind(
        v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_ISSUER_VERIFIABLE_PROJECTION);
    EXPECT_EQ(service_->route_authority_stage(projected, now).status().message(),
              "target_publication workflow route currently supports only raw_credential issuer "
              "evidence; canonical projection is not supported")
        << stage_ref;
  }

  v2::RoutedAuthorityRequest moved_generation =
      stage(token, "workflow_gate", v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER);
  moved_generation.mutable_portable_credential()->mutable_address()->set_subject_generation(2);
  EXPECT_EQ(service_->route_authority_stage(moved_generation, now).status(),
            absl::FailedPreconditionError(
                "target_publication portable credential mismatches workflow-owner state"));

  v2::RoutedAuthorityRequest no_claim =
      stage(token, "issuer_validate", v2::ROUTED_AUTHORITY_KIND_ISSUER_DAEMON);
  EXPECT_EQ(service_->route_authority_stage(no_claim, now).status(),
            absl::FailedPreconditionError("publish workflow gate claim is required"));

  // A record whose target another owner took over answers terminally, not with an error.
  common::v1::BindingCurrentValuePublicationScope other = scope("pub-2");
  other.set_owner_pid(pid_ + 1);
  Record taken = record_of(other);
  ASSERT_TRUE(service_->remember_target_publication(taken).ok());
  absl::StatusOr<std::optional<v2::OwnerStageReply>> lost = service_->route_authority_stage(
      stage(token, "workflow_gate", v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER), now);
  ASSERT_TRUE(lost.ok()) << lost.status();
  ASSERT_TRUE(lost->has_value());
  EXPECT_EQ((*lost)->terminal_projection().status_code(), "unavailable");
  EXPECT_EQ((*lost)->terminal_projection().family_payload(), "publish_owner_lost");
  // The publish front door refuses it the same way.
  const grpc::Status refused = publish(request(token));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "publish workflow owner lost");
}

// A publication whose target no longer names any current record (the one that replaced it was
// retired) is refused as state unavailable, at the front door and again by the publish itself.
TEST_F(TargetPublishTest, APublicationWhoseTargetLostItsCurrentRecordIsUnavailable) {
  const std::string token = remember("pub-1");
  remember("pub-2");
  ASSERT_TRUE(service_->retire_target_publication("pub-2", "retired", true).ok());

  const grpc::Status refused = publish(request(token));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(refused.error_message(), "target_publication workflow state unavailable");

  std::optional<Record> stored = service_->registry()->find_active("pub-1", absl::Now(), true);
  ASSERT_TRUE(stored.has_value());
  TargetPublishService::TargetPublicationFrontDoorContext context;
  context.record = *stored;
  context.scope = scope("pub-1");
  context.byte_space.set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  EXPECT_EQ(target_publication::execute_publish_target_replica(dep_of(), service_->registry(),
                                                              context, "", 0)
                .status(),
            absl::UnavailableError("target_publication workflow state unavailable"));
  EXPECT_TRUE(store_->replicas().empty());
  EXPECT_FALSE(lease_held());
  EXPECT_EQ(kernel_.use_guard_count(), 0u);
}

// The workflow gate answers a failed record or binding check, a retired record and a target with
// no current record as terminal replies, not as errors of the call.
TEST_F(TargetPublishGateTest, FailedChecksAndMissingStateAreTerminalReplies) {
  constexpr char kMissing[] = "target_publication workflow state unavailable";
  struct Case {
    const char* name;
    std::function<std::string()> token;  // sets the state up, returns the token presented
    const char* status;
    std::string payload;
    std::string diagnostics;
  };
  const std::vector<Case> cases = {
      {"record retired",
       [&] {
         const std::string token = remember();
         EXPECT_TRUE(service_->retire_target_publication("pub-1", "retired", true).ok());
         return token;
       },
       "unavailable", "publish_workflow_state_missing", kMissing},
      {"target without a current record",
       [&] {
         const std::string token = remember();
         remember("pub-2");
         EXPECT_TRUE(service_->retire_target_publication("pub-2", "retired", true).ok());
         return token;
       },
       "unavailable", "publish_workflow_state_missing", kMissing},
      {"token disagrees with its record",
       [&] {
         remember();
         common::v1::BindingCurrentValuePublicationScope moved = scope("pub-1");
         moved.set_binding_value_id("value-2");
         return mint(moved);
       },
       "failed_precondition",
       "binding_value_id mismatch for binding_current_value_publication_token",
       "binding_value_id mismatch for binding_current_value_publication_token"},
      {"binding closed",
       [&] {
         const std::string token = remember();
         BindingRegistry::RecordHandle b = *bindings_.find("binding-1");
         absl::MutexLock lock(&b->mu);
         b->closed = true;
         return token;
       },
       "failed_precondition", "binding is closed", "binding is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_service();  // a registry of this case only
    const std::string token = c.token();
    absl::StatusOr<std::optional<v2::OwnerStageReply>> out = service_->route_authority_stage(
        stage(token, "workflow_gate", v2::ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER), absl::Now());
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((**out).reply_kind(), v2::ROUTED_OWNER_STAGE_REPLY_KIND_TERMINAL);
    EXPECT_EQ((**out).terminal_projection().status_code(), c.status);
    EXPECT_EQ((**out).terminal_projection().family_payload(), c.payload);
    EXPECT_EQ((**out).diagnostics(), c.diagnostics);
    service_->retire_target_publication("pub-1", "case end", true).IgnoreError();
  }
}

// A publish that finds this publication's own lease while the record is unpublished is another
// publish still running: it is refused rather than answered with ids that may yet roll back.
TEST_F(TargetPublishTest, APublishInProgressIsNotAnsweredWithItsIds) {
  const std::string token = remember();
  grpc::Status inner;
  bool nested = false;
  hook_ = [&]() -> absl::Status {
    if (nested) return absl::OkStatus();
    nested = true;
    inner = publish(request(token));  // while the first holds its lease and registration
    return absl::InternalError("first publish fails late");
  };
  EXPECT_EQ(publish(request(token)).error_message(), "first publish fails late");
  EXPECT_EQ(inner.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(inner.error_message(), "target publish already in progress");
  EXPECT_FALSE(lease_held());
  EXPECT_TRUE(store_->replicas().empty());
  hook_ = nullptr;
  EXPECT_TRUE(publish(request(token)).ok());  // the record is intact for a retry
}

// A request's operation id is adopted only by a record still unpublished: a late request with
// one never writes an older, unpublished copy over a publish that completed.
TEST_F(TargetPublishTest, AnOperationIdIsNotAdoptedOverAPublishedRecord) {
  const std::string token = remember();
  v2::PublishTargetReplicaResponse first;
  ASSERT_TRUE(publish(request(token), &first).ok());
  const grpc::Status late = publish(request(token, "op-late"));
  EXPECT_EQ(late.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  const std::optional<Record> stored =
      service_->registry()->find_active("pub-1", absl::Now(), true);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->published);
  EXPECT_EQ(stored->operation_id, "");
  v2::PublishTargetReplicaResponse again;
  ASSERT_TRUE(publish(request(token), &again).ok());
  EXPECT_EQ(again.replica_id(), first.replica_id());
}

// A tracer whose spans record nothing and run a hook once, when the first of them is given the
// attribute `key`: a seam inside a call at the point where its front door writes that attribute.
class HookOnAttributeTracer final : public common::otel::ITracerProvider,
                                    public common::otel::ITracer {
 public:
  HookOnAttributeTracer(std::string key, std::function<void()> hook)
      : key_(std::move(key)), hook_(std::move(hook)) {}
  std::shared_ptr<common::otel::ITracer> get_tracer(std::string_view, std::string_view) override {
    return std::shared_ptr<common::otel::ITracer>(std::shared_ptr<void>(), this);
  }
  std::shared_ptr<common::otel::ISpan> start_span(std::string_view, const common::otel::Attributes&,
                                                  const common::otel::StartSpanOptions&) override {
    return std::make_shared<Span>(this);
  }
  bool ran() const { return ran_; }

 private:
  class Span final : public common::otel::ISpan {
   public:
    explicit Span(HookOnAttributeTracer* owner) : owner_(owner) {}
    void set_attribute(std::string_view key, common::otel::AttributeValue) override {
      if (key != owner_->key_ || owner_->ran_) return;
      owner_->ran_ = true;
      owner_->hook_();
    }
    void add_event(std::string_view, const common::otel::Attributes&) override {}
    void set_status(common::otel::StatusCode, std::string_view) override {}
    void end() override {}
    common::otel::SpanContext context() const override { return {}; }
    bool is_recording() const override { return false; }

   private:
    HookOnAttributeTracer* const owner_;
  };

  const std::string key_;
  const std::function<void()> hook_;
  bool ran_ = false;  // one thread only: the hook runs on the caller's thread
};

// The race of a late request with an operation id and a publish that finishes: the late request
// reads the publication while it is still unpublished, the other publish completes, and only
// then does the late request adopt its operation id. The adoption is decided on the stored
// record, not on the late request's stale copy: the finished publish keeps its published state
// and ids, the late request is refused, and a replay still answers the finished ids.
TEST_F(TargetPublishTest, ALateRequestDoesNotAdoptAnOperationIdOverAPublishThatFinishedMeanwhile) {
  const std::string token = remember();
  v2::PublishTargetReplicaResponse first;
  grpc::Status first_status;
  // Between the late request's reading of the record (the token's authorization) and its
  // adoption of the operation id, its front door writes the realization plan onto its span.
  auto tracer = std::make_shared<HookOnAttributeTracer>(
      "mw.realization.target_kind", [&] { first_status = publish(request(token), &first); });
  common::otel::set_tracer_provider(tracer);
  const grpc::Status late = publish(request(token, "op-late"));
  common::otel::set_tracer_provider(nullptr);
  ASSERT_TRUE(tracer->ran());
  ASSERT_TRUE(first_status.ok()) << first_status.error_message();

  EXPECT_EQ(late.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << late.error_message();
  const std::optional<Record> stored =
      service_->registry()->find_active("pub-1", absl::Now(), true);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->published);
  EXPECT_EQ(stored->operation_id, "");
  EXPECT_EQ(stored->published_operation_id, "");
  EXPECT_EQ(stored->published_replica_id, first.replica_id());
  v2::PublishTargetReplicaResponse again;
  ASSERT_TRUE(publish(request(token), &again).ok());
  EXPECT_EQ(again.replica_id(), first.replica_id());
  EXPECT_EQ(available_replicas().size(), 1u);
}

// The other order of that race: the late request comes while the publish is between its
// registration and its published mark. The late request adopts its operation id onto the record,
// still unpublished, and is refused as a publish in progress; the publish then completes under
// the operation id it ran with, and its own replays still answer its ids.
TEST_F(TargetPublishTest, AnOperationIdAdoptedWhileAPublishFinishesDoesNotStrandThePublish) {
  const std::string token = remember();
  grpc::Status late;
  bool nested = false;
  hook_ = [&]() -> absl::Status {
    if (nested) return absl::OkStatus();
    nested = true;
    late = publish(request(token, "op-late"));
    return absl::OkStatus();
  };
  v2::PublishTargetReplicaResponse first;
  ASSERT_TRUE(publish(request(token), &first).ok());
  hook_ = nullptr;
  ASSERT_TRUE(nested);
  EXPECT_EQ(late.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(late.error_message(), "target publish already in progress");

  const std::optional<Record> stored =
      service_->registry()->find_active("pub-1", absl::Now(), true);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->published);
  EXPECT_EQ(stored->operation_id, stored->published_operation_id);
  v2::PublishTargetReplicaResponse again;
  const grpc::Status replay = publish(request(token), &again);
  ASSERT_TRUE(replay.ok()) << replay.error_message();
  EXPECT_EQ(again.replica_id(), first.replica_id());
  EXPECT_EQ(publish(request(token, "op-late")).error_message(),
            "binding_current_value_publication_token already published with a different "
            "operation_id");
  EXPECT_EQ(available_replicas().size(), 1u);
}

// The front door writes what it decided onto the call's span: the plan, the token's evidence and
// the workflow; a started publish names its operation from the moment the record is settled, so
// a refusal after that carries it too.
TEST_F(TargetPublishTest, FrontDoorWritesItsDecisionsOntoTheSpan) {
  const common::otel::testing::ScopedRecordingTracer tracer;
  traced_ = true;
  using V = common::otel::AttributeValue;

  const std::string stale = remember("pub-old");
  const std::string current = remember("pub-new");  // the target's publication from now on
  const grpc::Status refused = start(request(stale));
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "binding_current_value_publication_token is stale for target");
  EXPECT_EQ(tracer.last_attribute("mw.operation.id"), V(std::string("publish-target:pub-old")));
  EXPECT_EQ(tracer.last_attribute("mw.workflow.decision_class"), V(int64_t{2}));

  ASSERT_TRUE(publish(request(current, "op-7")).ok());
  const std::pair<const char*, V> expected[] = {
      {"mw.operation.id", V(std::string("op-7"))},
      {"mw.realization.target_kind", V(std::string("publication"))},
      {"mw.realization.resource_export", V(std::string("publication_lease"))},
      {"mw.front_door.forwardable_evidence_present", V(true)},
      {"mw.front_door.local_observation_count", V(int64_t{1})},
      {"mw.front_door.forwardable_evidence_kind",
       V(int64_t{v2::ROUTED_CREDENTIAL_EVIDENCE_KIND_RAW_CREDENTIAL})},
      {"mw.workflow.family", V(std::string("publish"))},
      {"mw.workflow.owner_kind", V(int64_t{0})},
      {"mw.workflow.recovery_class", V(int64_t{0})},
  };
  for (const auto& [key, want] : expected) {
    EXPECT_EQ(tracer.last_attribute(key), want) << key;
  }
  EXPECT_FALSE(tracer.last_attribute("mw.workflow.decision_class").has_value());
}

}  // namespace
}  // namespace marrowgate::daemon
