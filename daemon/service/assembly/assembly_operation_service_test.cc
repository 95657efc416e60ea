/*
 * Drives the assembly handlers and their helpers over an in-memory global store, a fake seal
 * engine and timers and an executor that move only on demand. A handler called through the fixture
 * takes a lease and queues a worker; executor_.run_all() runs it, and the test reads the outcome
 * from the operation record in client_, since a worker's failure does not come back through the
 * RPC. Store and service share one hand-moved clock, so lease expiry and renewal need no real
 * waiting. Failures are armed on client_ before the step they should hit, and the client's call
 * log shows which store operations were reached.
 */
#include "daemon/service/assembly/assembly_operation_service.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/synchronization/mutex.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/future.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/manual_executor.h"
#include "core/common/timekeeper.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "daemon/service/assembly/assembly_operation_internal.h"
#include "daemon/service/assembly/testing/assembly_bindings.h"
#include "daemon/service/materialization/serving_manifest_preflight.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/worker_identity.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/rules/operation_rules.h"

namespace marrowgate::daemon {
namespace {

namespace op = ::marrowgate::operation::v1;
namespace ao = ::marrowgate::daemon::assembly_operation;
using store::components::AssemblySlotOccupancyRecord;
using store::components::testing::FakeGlobalStoreClient;

// Timers that fire only when the test says so.
class ManualTimekeeper final : public common::Timekeeper {
 public:
  // The requested delay is ignored: a timer armed for any duration waits for fire(). Pacing is
  // therefore tested by counting cycles per fire(), and the length of the period itself goes
  // unchecked here.
  common::Future<common::Unit> after(absl::Duration) override {
    absl::MutexLock lock(&mu_);
    promises_.emplace_back();
    return promises_.back().get_future();
  }
  // Counts timers armed and not yet fired. Tests read it as the number of loops still waiting: a
  // keepalive loop that has re-armed itself leaves one entry, and a loop that has ended leaves
  // none.
  size_t pending() {
    absl::MutexLock lock(&mu_);
    return promises_.size();
  }
  // Takes the due timers out under the lock and completes them after letting it go. Completing a
  // promise may run a continuation that calls after(), which locks mu_ again, and absl::Mutex is
  // not reentrant. Timers armed meanwhile land in the emptied vector and wait for the next fire().
  void fire() {
    std::vector<common::Promise<common::Unit>> due;
    {
      absl::MutexLock lock(&mu_);
      due.swap(promises_);
    }
    for (auto& p : due) p.set_value(common::Unit{});
  }

 private:
  absl::Mutex mu_;
  std::vector<common::Promise<common::Unit>> promises_ ABSL_GUARDED_BY(mu_);
};

// The engine's seal over bytes held in memory: the sealed artifact is resident where the test
// says and its bytes are `bytes`.
class FakeSealStore final : public ao::IAssemblySealStore {
 public:
  // The order of the steps matters to the tests. The call is counted first, so refused seals count
  // too; seal_error then ends it before any progress or hook; progress reports the whole size at
  // once; during_seal runs last, just before the result is built.
  absl::StatusOr<ao::SealedAssembly> seal_assembly(
      std::string_view assembly_id, bool,
      std::function<void(uint64_t, uint64_t)> progress) override {
    seals.fetch_add(1);
    if (!seal_error.ok()) return seal_error;
    if (progress) progress(bytes.size(), bytes.size());
    // Runs after the progress call so that a store failure armed in the hook meets the worker's
    // next write, the SUCCESS update, and not a progress update.
    if (during_seal) during_seal();
    ao::SealedAssembly sealed;
    sealed.sealed_artifact_id = sealed_id;
    sealed.index_multihash = "bindex";
    sealed.data_multihash = "bdata";
    sealed.schema_version = "v3";
    sealed.total_size = bytes.size();
    return sealed;
  }
  // Notes what the cut carried and then takes the same road as a plain seal, so counting,
  // seal_error and the hook behave alike for both. cut_views is appended to and not cleared: a
  // second cut seal on the same fake would add to the first one's list.
  absl::StatusOr<ao::SealedAssembly> seal_assembly_from_cut(
      std::string_view assembly_id, const store::runtime::ingestion::AssemblySealCut& cut,
      bool publish_canonical, std::function<void(uint64_t, uint64_t)> progress) override {
    for (const auto& view : cut.structural_views) cut_views.push_back(view.view_id);
    cut_publish = publish_canonical;
    return seal_assembly(assembly_id, publish_canonical, std::move(progress));
  }
  // Key mappings live in a plain map, filled through upsert_key_mapping; an unknown key is
  // NotFound, not an empty string.
  absl::StatusOr<std::string> resolve_key_mapping(std::string_view key) override {
    auto it = keys.find(std::string(key));
    if (it == keys.end()) return absl::NotFoundError("key mapping not found");
    return it->second;
  }
  absl::Status upsert_key_mapping(std::string_view key, std::string_view artifact_id) override {
    keys[std::string(key)] = std::string(artifact_id);
    return absl::OkStatus();
  }
  absl::StatusOr<common::v1::ArtifactDescriptor> get_artifact_descriptor(
      std::string_view) override {
    return absl::NotFoundError("no descriptor");
  }
  absl::StatusOr<std::string> get_canonical_index_json(std::string_view) override {
    return absl::NotFoundError("no index");
  }
  absl::StatusOr<ServingArtifactPreflightOutcome> preflight_serving_artifact(
      const ServingArtifactPreflightRequest&) override {
    return absl::UnimplementedError("no preflight");
  }
  bool resident_on_gpu(std::string_view) override { return on_gpu; }
  bool resident_on_host(std::string_view) override { return on_host; }
  // Answers for whatever artifact is asked. The source spans the bytes really present, while
  // held.size may claim more: with 2048 bytes and held_size 2049, a reader that trusts the size
  // asks for a last byte that is not there and gets a short read.
  absl::StatusOr<ao::HeldReplicaSource> hold_gpu_replica(std::string_view) override {
    ao::HeldReplicaSource held;
    held.source = std::make_shared<store::loader::CpuMemorySource>(bytes.data(), bytes.size());
    held.size = held_size != 0 ? held_size : bytes.size();
    return held;
  }
  absl::Status materialize_on_host(std::string_view) override {
    host_materializations.fetch_add(1);
    return absl::OkStatus();
  }
  bool has_gpu_devices() override { return gpus; }
  // The view id picks the outcome. "v-broken" fails in the first status and hands out no handle,
  // "v-known" carries AlreadyExists in the second status but still gets a handle, and other ids
  // succeed in both. Each call is listed in migrated first, so a failed migration is listed as
  // well.
  ViewMigration migrate_view(std::string_view, std::string_view sealed_id,
                             std::string_view view_id, std::string_view) override {
    migrated.emplace_back(view_id);
    if (view_id == "v-broken") return {absl::InternalError("no pieces"), absl::OkStatus(), {}};
    // The handle notes, when let go, whether the view's state had reached the store by then.
    auto released = [this, sealed = std::string(sealed_id), view = std::string(view_id)](void*) {
      bool sent = false;
      if (view_states != nullptr) {
        for (const auto& v : view_states->views(sealed)) sent = sent || v.view_id == view;
      }
      released_after_state.emplace_back(view, sent);
    };
    // The handle points at this fake, but its deleter only records the release and frees nothing.
    // The fake must therefore outlive the handles it gives out.
    return {absl::OkStatus(),
            view_id == "v-known" ? absl::AlreadyExistsError("resident") : absl::OkStatus(),
            std::shared_ptr<void>(this, released)};
  }
  std::vector<std::pair<std::string, absl::Status>> unload_replicas(
      std::string_view artifact_id) override {
    unloaded.emplace_back(artifact_id);
    return {};
  }

  // Joins the index and data multihashes that seal_assembly returns, "bindex" and "bdata", behind
  // the mi2 prefix. A test that changes one of them on its own would let the sealed id and the
  // hashes disagree.
  std::string sealed_id = "mi2:bindex:bdata";
  std::string bytes = std::string(64, 'x');
  uint64_t held_size = 0;  // the size the held replica claims; 0: that of `bytes`
  bool on_gpu = true;
  // True by default, so an attempt seal finds host bytes already there. A test that wants to see
  // materialize_on_host called, or to prove that it is not, has to set this false first.
  bool on_host = true;
  bool gpus = true;
  std::map<std::string, std::string> keys;
  std::vector<std::string> cut_views;
  bool cut_publish = false;
  std::atomic<int> host_materializations{0};
  std::vector<std::string> migrated;
  // Not owned. While it is null a released handle is recorded with false, because there is no
  // store in which to look for the view's state.
  const FakeGlobalStoreClient* view_states = nullptr;  // where migrated views' states are sent
  std::vector<std::pair<std::string, bool>> released_after_state;  // view, its state sent first
  std::vector<std::string> unloaded;
  absl::Status seal_error;
  std::function<void()> during_seal;  // run inside every seal, after its progress
  std::atomic<int> seals{0};
};

// The proof commitment writes the client was sent, in order.
std::vector<global_store::v1::WriteTensorProofCommitmentsRequest> proof_writes(
    const FakeGlobalStoreClient& client) {
  return client.requests<global_store::v1::WriteTensorProofCommitmentsRequest>(
      "write_tensor_proof_commitments");
}

// One string serves as both slot id and view id, so a test that fills slot "a" has to list a view
// "a" as well. The coverage contract is the one paired with structural-view targets throughout
// these tests.
v2::AssemblyRequirement piece(const std::string& view) {
  v2::AssemblyRequirement r;
  r.set_slot_id(view);
  r.mutable_target()->set_kind(v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW);
  r.mutable_target()->set_structural_view_id(view);
  r.set_coverage_contract("pp_structural_view");
  return r;
}

// A representation publish spec with admission facts {representation_changing, support} and a
// serving version key to activate.
void pub_spec(v2::StartAssemblyAttemptRequest& request,
              publication::v1::ServingSupportLevel support) {
  // Fills only the publish spec and leaves the request's own layout_id and requirements as they
  // are. Those fields exclude a spec, so a caller starting from attempt_request() has to clear
  // them, as spec_only does.
  publication::v1::RepresentationPublishSpec* spec = request.mutable_representation_publish_spec();
  spec->set_layout_id("layout-1");
  publication::v1::AssemblyRequirement* r = spec->mutable_requirements()->add_inline_requirements();
  r->set_slot_id("a");
  r->mutable_target()->set_kind(publication::v1::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW);
  r->mutable_target()->set_structural_view_id("a");
  r->set_coverage_contract("pp_structural_view");
  spec->set_serving_version_key("serving-key");
  // The builder_mode member must keep this exact spelling and spacing: set_builder_mode finds it
  // by plain text search.
  spec->set_serving_manifest_bytes(
      R"({"schema_version":1,"artifact_kind":"serving","framework_name":"vllm",)"
      R"("adapter_version":"1.2","serving_abi_version":"3","representation_contract_hash":"rch",)"
      R"("serving_build_digest":"sbd","tensor_schema_hash":"bhash","canonical_tensor_count":1,)"
      R"("serving_manifest_ref":"ref-1","builder_mode":"offline","build_pipeline_version":"7"})");
  spec->mutable_admission_facts()->set_finalize_class(
      publication::v1::FINALIZE_CLASS_REPRESENTATION_CHANGING);
  spec->mutable_admission_facts()->set_support_level(support);
}

// A request that names only a publish spec (pub_spec's), edited by `edit`.
std::function<void(v2::StartAssemblyAttemptRequest&)> spec_only(
    std::function<void(publication::v1::RepresentationPublishSpec&)> edit,
    publication::v1::ServingSupportLevel support =
        publication::v1::SERVING_SUPPORT_LEVEL_RUNTIME_BIND_SWAP_READY) {
  // Clears the direct fields before adding the spec, because the two forms are mutually exclusive
  // and that refusal would hide the one under test. The edit comes last so that it can override or
  // remove anything pub_spec has set.
  return [edit = std::move(edit), support](v2::StartAssemblyAttemptRequest& r) {
    r.clear_layout_id();
    r.clear_requirements();
    pub_spec(r, support);
    edit(*r.mutable_representation_publish_spec());
  };
}

// pub_spec's serving manifest with another builder mode.
void set_builder_mode(publication::v1::RepresentationPublishSpec& spec, const std::string& mode) {
  // Swaps the text "builder_mode":"offline" inside the manifest bytes, for example to
  // "builder_mode":"pure_transform". If that text is absent nothing is replaced and no error
  // shows, so this works once per spec, while the mode is still offline.
  spec.set_serving_manifest_bytes(absl::StrReplaceAll(
      spec.serving_manifest_bytes(), {{R"("builder_mode":"offline")",
                                       absl::StrCat(R"("builder_mode":")", mode, R"(")")}}));
}

// The service is replaceable and the rest is not: rebuild() makes a new service over the same
// store, seal engine, executor and timers. bindings_ and executor_enabled_ are read in rebuild(),
// so a change to them needs another rebuild(). shutting_down_, offset_ and worker_skew_ are read
// while the service works, so changing them acts at once.
class AssemblyOperationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store judges and stamps leases by the same hand-moved time as the service. With the real
    // clock on one side, leases set near the fixed start time would already have run out.
    client_->set_clock([this] { return now(); });
    layout::v1::LayoutSpec layout;
    layout.set_index_multihash("bindex");
    layout_id_ = *client_->put_layout_spec(layout, "{}", "{}");
    identity_.set_kernel_identity("daemon-a");
    rebuild();
  }

  // Leaves store_engine, runtime and replica_store null. The fake seal store stands for the
  // engine, and executor and timekeeper stand for the runtime, so with executor_enabled_ false
  // there is nothing left that could run a worker.
  void rebuild() {
    AssemblyOperationService::Dep dep;
    dep.shutting_down = &shutting_down_;
    dep.identity = &identity_;
    dep.global_store = client_;
    dep.seal_store = seal_store_;
    dep.binding_registry = bindings_;
    dep.executor = executor_enabled_ ? &executor_ : nullptr;
    dep.timekeeper = &timer_;
    // The skew function is called at each reading of the clock, so a test can make time jump
    // between two steps of one worker. The store's clock does not get the skew.
    dep.clock = [this] { return now() + (worker_skew_ ? worker_skew_() : absl::ZeroDuration()); };
    service_ = std::make_unique<AssemblyOperationService>(std::move(dep));
  }

  // A fixed start plus offset_ whole seconds, so time stands still unless a test or tick() moves
  // it. offset_ = 5 gives 1'700'000'005.
  absl::Time now() const {
    return absl::FromUnixSeconds(1'700'000'000) + offset_.load() * absl::Seconds(1);
  }

  // The smallest request that opens an attempt: the stored layout and one required structural view
  // "a", with no readiness policy and no closeout. Refusal tests begin with it and spoil one
  // thing.
  v2::StartAssemblyAttemptRequest attempt_request() const {
    v2::StartAssemblyAttemptRequest request;
    request.set_layout_id(layout_id_);
    *request.mutable_requirements()->add_inline_requirements() = piece("a");
    return request;
  }

  grpc::Status start(const v2::StartAssemblyAttemptRequest& request,
                     v2::StartAssemblyAttemptResponse& response) {
    RpcContext rpc("StartAssemblyAttempt", nullptr, false);
    return service_->start_assembly_attempt(rpc, request, response);
  }
  grpc::Status seal_attempt(const std::string& attempt_id, v2::SealAssemblyAttemptResponse& out) {
    v2::SealAssemblyAttemptRequest request;
    request.set_attempt_id(attempt_id);
    RpcContext rpc("SealAssemblyAttempt", nullptr, false);
    return service_->seal_assembly_attempt(rpc, request, out);
  }
  // Passing an empty layout_id makes the worker take the layout from the assembly's binding in the
  // store; a non-empty one is used as given.
  grpc::Status start_seal(const std::string& assembly_id, const std::string& layout_id,
                          v2::StartSealAssemblyResponse& out) {
    v2::StartSealAssemblyRequest request;
    request.set_assembly_id(assembly_id);
    request.set_layout_id(layout_id);
    RpcContext rpc("StartSealAssembly", nullptr, false);
    return service_->start_seal_assembly(rpc, request, out);
  }
  // An attempt whose closeout publishes the representation held by value 1 of binding "b".
  v2::StartAssemblyAttemptRequest binding_subject_request(const std::string& manifest_ref) const {
    v2::StartAssemblyAttemptRequest request = attempt_request();
    v2::AssemblyCloseoutContract* closeout = request.mutable_closeout_contract();
    closeout->set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH);
    v2::RepresentationPublishContract* publish =
        closeout->mutable_representation_publish_contract();
    publish->set_serving_manifest_ref(manifest_ref);
    publish->set_representation_contract_hash("rch");
    publish->set_serving_build_digest("sbd");
    publication::v1::BindingValueRef* ref = publish->mutable_subject()->mutable_binding_value();
    ref->set_binding_id("b");
    ref->set_binding_layout_id("layout-b");
    ref->set_binding_value_id("value-1");
    ref->set_seal_generation(1);
    return request;
  }
  // Slot "a" of the attempt filled: its view listed and a live contributor's occupancy.
  void contribute(const v2::AssemblyAttemptRef& attempt) {
    // Makes slot "a" count as live. The registered worker and the occupancy must name the same
    // daemon, "daemon-b", and the view must be listed under the workspace assembly, while the
    // occupancy belongs to the attempt id. Later steps of a seal look for each of these.
    ASSERT_TRUE(client_
                    ->register_worker({.node_id = "node",
                                       .node_address = "127.0.0.1",
                                       .grpc_port = 1,
                                       .p2p_port = 2,
                                       .daemon_id = "daemon-b"})
                    .ok());
    store::components::ArtifactViewRecord view;
    view.view_id = "a";
    view.view_spec_json = "{}";
    view.view_size_bytes = 64;
    client_->put_view(attempt.workspace_assembly_id(), view);
    AssemblySlotOccupancyRecord live;
    live.attempt_id = attempt.attempt_id();
    live.slot_id = "a";
    live.binding_id = "binding-1";
    live.contributor_daemon_id = "daemon-b";
    // Twenty seconds outlast the few ticks a test makes but not the 30 s jump by which one test
    // lets this lease run out.
    live.lease_expires_at = now() + absl::Seconds(20);
    live.state = "accepted";
    ASSERT_TRUE(client_->upsert_assembly_slot_occupancy(live).ok());
  }
  // Reads the store's call log, which grows for the whole test, and counts failed calls too. A
  // test that repeats a scenario must compare the count before and after.
  size_t count_calls(const std::string& name) const {
    size_t n = 0;
    for (const std::string& call : client_->calls()) n += call == name;
    return n;
  }
  // An operation the store does not know gives an empty response, whose state reads
  // OPERATION_STATE_UNSPECIFIED. A missing record therefore shows up as a wrong state and not as a
  // crash.
  op::GetOperationResponse record(const std::string& operation_id) const {
    return client_->operation_record(operation_id).value_or(op::GetOperationResponse());
  }
  // One keepalive period: the timers fire and the continuations run.
  void tick() {
    // The time moves before the timers fire, so a renewal is computed from the new time. Firing
    // only queues the continuations; run_all() then sends the renewals and lets each loop arm its
    // next timer, which waits for the next tick().
    offset_ += 5;
    timer_.fire();
    executor_.run_all();
  }

  std::shared_ptr<FakeGlobalStoreClient> client_ = std::make_shared<FakeGlobalStoreClient>();
  std::shared_ptr<FakeSealStore> seal_store_ = std::make_shared<FakeSealStore>();
  BindingRegistry* bindings_ = nullptr;  // none unless a test gives one
  // The service holds a pointer to this flag, so setting it acts on the running service without a
  // rebuild().
  std::atomic<bool> shutting_down_{false};
  std::atomic<int64_t> offset_{0};
  // How far the service's clock runs ahead of the store's (none when unset).
  std::function<absl::Duration()> worker_skew_;
  WorkerIdentity identity_;
  common::testing::ManualExecutor executor_;
  bool executor_enabled_ = true;
  ManualTimekeeper timer_;
  std::string layout_id_;
  // Declared last so that it is destroyed first: the service holds plain pointers to the identity,
  // the executor, the timer and the shutdown flag above.
  std::unique_ptr<AssemblyOperationService> service_;
};

// Each row starts from a valid request and breaks one rule, and the exact text is compared because
// several rules share a status code. Where a row could break two rules, the expected text also
// fixes which check comes first.
TEST_F(AssemblyOperationServiceTest, StartRefusesBadRequestsWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(v2::StartAssemblyAttemptRequest&)> edit;
    grpc::StatusCode code;
    std::string message;
  };
  // The unparsable_manifest row takes its code and text from the parser itself, so the handler
  // must pass the parser's refusal on unchanged. The cast between status types holds because absl
  // and gRPC number the canonical codes alike.
  const Case cases[] = {
      {"spec_and_closeout",
       [](auto& r) {
         r.mutable_representation_publish_spec()->set_layout_id("l");
         r.clear_layout_id();
         r.clear_requirements();
         // Touching the mutable accessor is enough to make the empty closeout present. With layout
         // and requirements cleared, that presence alone has to trigger the refusal.
         r.mutable_closeout_contract();
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "representation_publish_spec is mutually exclusive with layout_id, requirements, "
       "readiness_policy, and closeout_contract"},
      {"no_layout", [](auto& r) { r.clear_layout_id(); }, grpc::StatusCode::INVALID_ARGUMENT,
       "layout_id is required"},
      {"no_requirements", [](auto& r) { r.clear_requirements(); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "requirements are required; daemon no longer derives attempt requirements from layout "
       "expected_view_ids"},
      {"unknown_layout", [](auto& r) { r.set_layout_id("layout-missing"); },
       grpc::StatusCode::NOT_FOUND, "layout spec not found for layout-missing"},
      {"bad_requirement",
       [](auto& r) {
         r.mutable_requirements()->mutable_inline_requirements(0)->set_coverage_contract("x");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "unknown coverage_contract: x"},
      {"rollout_gated",
       [](auto& r) {
         r.mutable_closeout_contract()->set_kind(v2::ASSEMBLY_CLOSEOUT_KIND_ROLLOUT_GATED_PUBLISH);
       },
       grpc::StatusCode::UNIMPLEMENTED,
       "rollout_gated_publish closeout contracts are not dependency-ready in the current "
       "execution wave"},
      // The publish spec's admission facts and serving manifest, in the order they are checked.
      {"facts_without_manifest",
       spec_only([](auto& spec) { spec.clear_serving_manifest_bytes(); }),
       grpc::StatusCode::INVALID_ARGUMENT,
       "representation_publish admission_facts require serving_manifest_bytes"},
      {"unparsable_manifest",
       spec_only([](auto& spec) { spec.set_serving_manifest_bytes("not a manifest"); }),
       static_cast<grpc::StatusCode>(parse_serving_artifact_manifest("not a manifest").status().code()),
       std::string(parse_serving_artifact_manifest("not a manifest").status().message())},
      {"no_finalize_class",
       spec_only([](auto& spec) { spec.mutable_admission_facts()->clear_finalize_class(); }),
       grpc::StatusCode::INVALID_ARGUMENT,
       "representation_publish admission_facts require finalize_class"},
      {"no_support_level",
       spec_only([](auto& spec) { spec.mutable_admission_facts()->clear_support_level(); }),
       grpc::StatusCode::INVALID_ARGUMENT,
       "representation_publish admission_facts require support_level"},
      {"unknown_blocked",
       spec_only([](auto& spec) {
         spec.mutable_admission_facts()->set_finalize_class(
             publication::v1::FINALIZE_CLASS_UNKNOWN_BLOCKED);
       }),
       grpc::StatusCode::FAILED_PRECONDITION,
       "representation_publish admission_facts do not admit finalize_class=unknown_blocked"},
      {"bootstrap_only_support",
       spec_only([](auto&) {}, publication::v1::SERVING_SUPPORT_LEVEL_SOURCE_BIND_BOOTSTRAP_ONLY),
       grpc::StatusCode::FAILED_PRECONDITION,
       "representation_publish admission_facts require support_level to admit builder "
       "publication"},
      {"builder_ready_with_serving_key",
       spec_only([](auto&) {}, publication::v1::SERVING_SUPPORT_LEVEL_BUILDER_PUBLICATION_READY),
       grpc::StatusCode::FAILED_PRECONDITION,
       "representation_publish admission_facts require support_level=runtime_bind_swap_ready "
       "for serving_version_key activation"},
      {"pure_transform_changing",
       spec_only([](auto& spec) { set_builder_mode(spec, "pure_transform"); }),
       grpc::StatusCode::FAILED_PRECONDITION,
       "representation_publish admission_facts do not allow "
       "finalize_class=representation_changing with builder_mode=pure_transform"},
      {"binding_finalize_runtime_only",
       spec_only([](auto& spec) {
         // The mode and the class are changed together: binding_finalize admits only the
         // representation_changing class, so runtime_only is refused. The same_binding flag is
         // unset here as well, yet the text names the class, which puts the class check first.
         set_builder_mode(spec, "binding_finalize");
         spec.mutable_admission_facts()->set_finalize_class(
             publication::v1::FINALIZE_CLASS_RUNTIME_ONLY);
       }),
       grpc::StatusCode::FAILED_PRECONDITION,
       "representation_publish admission_facts require "
       "finalize_class=representation_changing with builder_mode=binding_finalize"},
      {"binding_finalize_unvalidated_fast_path",
       spec_only([](auto& spec) { set_builder_mode(spec, "binding_finalize"); }),
       grpc::StatusCode::FAILED_PRECONDITION,
       "binding_finalize representation_publish requires same_binding_fast_path_validated=true"},
      {"binding_finalize_without_binding_subject",
       spec_only([](auto& spec) {
         set_builder_mode(spec, "binding_finalize");
         // Sets the flag that the row before leaves out, so that checking gets as far as the
         // subject. The subject then names an artifact instead of a binding value, and that is
         // what is refused.
         spec.mutable_admission_facts()->set_same_binding_fast_path_validated(true);
         spec.mutable_representation_publish_contract()
             ->mutable_subject()
             ->set_serving_artifact_id("mi2:serving");
       }),
       grpc::StatusCode::FAILED_PRECONDITION,
       "binding_finalize representation_publish requires binding_value_ref subject"},
      {"binding_finalize_without_facts",
       spec_only([](auto& spec) {
         set_builder_mode(spec, "binding_finalize");
         // Without facts the manifest alone is enough for a refusal: binding_finalize demands the
         // facts, while the other rows judge the facts that are present.
         spec.clear_admission_facts();
       }),
       grpc::StatusCode::FAILED_PRECONDITION,
       "binding_finalize representation_publish requires admission_facts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::StartAssemblyAttemptRequest request = attempt_request();
    c.edit(request);
    v2::StartAssemblyAttemptResponse response;
    const grpc::Status status = start(request, response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  // Holds over the whole table: no refused request got as far as taking a lease, so there is
  // nothing to release after a refusal.
  EXPECT_EQ(count_calls("acquire_operation_lease"), 0u);
}

TEST_F(AssemblyOperationServiceTest, StartRefusesWhileShuttingDownOrWithoutTheStore) {
  v2::StartAssemblyAttemptResponse response;
  shutting_down_ = true;
  grpc::Status status = start(attempt_request(), response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "daemon is shutting down");
  shutting_down_ = false;
  client_->set_connected(false);
  status = start(attempt_request(), response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "GlobalStoreClient not connected");
}

// Opens two attempts from the same request to separate what belongs to an attempt from what
// belongs to its terms. Attempt and workspace ids differ, while the intent digest, computed from
// equal terms, is the same. Both coordinator loops run side by side afterwards, hence two renewals
// per tick.
TEST_F(AssemblyOperationServiceTest, StartOpensAPendingAttemptRenewedEveryFiveSeconds) {
  v2::StartAssemblyAttemptRequest request = attempt_request();
  *request.mutable_requirements()->add_inline_requirements() = piece("a");  // a repeat
  v2::StartAssemblyAttemptResponse first, second;
  ASSERT_TRUE(start(request, first).ok());
  ASSERT_TRUE(start(request, second).ok());
  const v2::AssemblyAttemptRef& ref = first.attempt();
  EXPECT_TRUE(absl::StartsWith(ref.attempt_id(), "cgid:assembly-attempt-"));
  // The prefix, then exactly 16 lower-case hex digits (8 random bytes).
  for (const auto& [id, prefix] :
       {std::pair{ref.attempt_id(), std::string("cgid:assembly-attempt-")},
        std::pair{ref.workspace_assembly_id(), std::string("cgid:assembly-workspace-")}}) {
    EXPECT_TRUE(absl::StartsWith(id, prefix)) << id;
    ASSERT_EQ(id.size(), prefix.size() + 16) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << id;
  }
  EXPECT_NE(ref.attempt_id(), second.attempt().attempt_id());
  EXPECT_NE(ref.workspace_assembly_id(), second.attempt().workspace_assembly_id());
  EXPECT_EQ(ref.attempt_intent_digest(), second.attempt().attempt_intent_digest());
  // The operation id is derived from the attempt id by a shared rule, so anyone who knows the
  // attempt can find its coordinator operation.
  EXPECT_EQ(ref.coordinator_operation().operation_id(),
            *rules::assembly_attempt_operation_id(ref.attempt_id()));
  EXPECT_EQ(ref.coordinator_operation().recovery_class(), "cluster_durable");
  EXPECT_EQ(ref.coordinator_operation().fencing_digest(), ref.attempt_intent_digest());
  EXPECT_EQ(ref.coordinator_generation(), 1u);

  // The stored record holds the snapped intent: the repeated requirement once.
  const auto rows = client_->assembly_attempts();
  v2::AssemblyAttemptRecord stored;
  ASSERT_TRUE(stored.ParseFromString(rows.at(ref.attempt_id()).attempt_record_proto));
  EXPECT_EQ(stored.intent().requirements().requirement_count(), 1u);
  EXPECT_EQ(client_->layout_bindings().at(ref.workspace_assembly_id()).layout_id(), layout_id_);

  const op::GetOperationResponse pending = record(ref.coordinator_operation().operation_id());
  EXPECT_EQ(pending.status().state(), op::OPERATION_STATE_PENDING);
  EXPECT_EQ(pending.status().message(), "assembly attempt open");
  EXPECT_EQ(pending.lease_owner(), "daemon-a");

  // The acquisition itself covers the first period, so no renewal is sent until the first timer
  // fires.
  EXPECT_EQ(count_calls("keepalive_operation_lease"), 0u);
  tick();
  EXPECT_EQ(count_calls("keepalive_operation_lease"), 2u);  // one per attempt
  tick();
  EXPECT_EQ(count_calls("keepalive_operation_lease"), 4u);
}

// An attempt opened from a publish spec alone: the spec's layout, its requirements converted
// (a canonical target keeps no view), its readiness mode copied only when it is one of the two
// known ones, and a representation-publish closeout derived from the spec's contract, whose own
// serving_artifact_id is not carried.
TEST_F(AssemblyOperationServiceTest, AnAttemptFromAPublishSpecTakesItsTermsFromTheSpec) {
  v2::StartAssemblyAttemptRequest request;
  pub_spec(request, publication::v1::SERVING_SUPPORT_LEVEL_RUNTIME_BIND_SWAP_READY);
  publication::v1::RepresentationPublishSpec& spec = *request.mutable_representation_publish_spec();
  spec.set_layout_id(layout_id_);
  spec.set_source_version_key("source-key");
  publication::v1::AssemblyRequirement* full = spec.mutable_requirements()->add_inline_requirements();
  full->set_slot_id("__canonical_full__");
  full->mutable_target()->set_kind(publication::v1::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT);
  // Set on purpose on a target kind that has no view: the conversion must drop it, or the stored
  // intent would carry a meaningless view id.
  full->mutable_target()->set_structural_view_id("dropped");
  full->set_coverage_contract("canonical_full");
  spec.mutable_readiness_policy()->set_contributor_liveness_mode(
      publication::v1::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_ALLOW_DURABLE_OCCUPANCY);
  publication::v1::RepresentationPublishContract& contract =
      *spec.mutable_representation_publish_contract();
  // Differs from the subject's artifact id set below, so that the check can tell which of the two
  // was carried over. The contract's own id must come out empty and the subject's must come out as
  // "mi2:serving".
  contract.set_serving_artifact_id("mi2:not-carried");
  contract.set_serving_manifest_ref("ref-1");
  contract.set_representation_contract_hash("rch");
  contract.set_serving_build_digest("sbd");
  contract.set_serving_build_digest_version("marrowgate.serving_build_digest.v1");
  contract.mutable_subject()->set_serving_artifact_id("mi2:serving");

  v2::StartAssemblyAttemptResponse response;
  const grpc::Status status = start(request, response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  v2::AssemblyAttemptRecord stored;
  ASSERT_TRUE(stored.ParseFromString(
      client_->assembly_attempts().at(response.attempt().attempt_id()).attempt_record_proto));
  const v2::AssemblyAttemptIntent& intent = stored.intent();
  EXPECT_EQ(intent.layout_id(), layout_id_);
  EXPECT_EQ(intent.attempt_intent_digest(), response.attempt().attempt_intent_digest());
  ASSERT_EQ(intent.requirements().inline_requirements_size(), 2);
  // Looks the requirements up by slot id instead of by position, so the test does not depend on
  // the order in which the stored intent lists them.
  for (const v2::AssemblyRequirement& r : intent.requirements().inline_requirements()) {
    SCOPED_TRACE(r.slot_id());
    if (r.slot_id() == "a") {
      EXPECT_EQ(r.target().kind(), v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW);
      EXPECT_EQ(r.target().structural_view_id(), "a");
    } else {
      EXPECT_EQ(r.target().kind(), v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT);
      EXPECT_EQ(r.target().structural_view_id(), "");
    }
  }
  EXPECT_EQ(intent.readiness_policy().contributor_liveness_mode(),
            v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_ALLOW_DURABLE_OCCUPANCY);
  const v2::AssemblyCloseoutContract& closeout = intent.closeout_contract();
  EXPECT_EQ(closeout.kind(), v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH);
  EXPECT_EQ(closeout.source_version_key(), "source-key");
  EXPECT_EQ(closeout.serving_version_key(), "serving-key");
  EXPECT_EQ(closeout.serving_manifest_ref(), "ref-1");
  EXPECT_FALSE(closeout.closeout_contract_digest().empty());
  const v2::RepresentationPublishContract& published = closeout.representation_publish_contract();
  EXPECT_EQ(published.serving_artifact_id(), "");
  EXPECT_EQ(published.serving_manifest_ref(), "ref-1");
  EXPECT_EQ(published.representation_contract_hash(), "rch");
  EXPECT_EQ(published.serving_build_digest(), "sbd");
  EXPECT_EQ(published.serving_build_digest_version(), "marrowgate.serving_build_digest.v1");
  EXPECT_EQ(published.subject().serving_artifact_id(), "mi2:serving");

  // A readiness mode the attempt's own terms do not know is left unspecified, which is the
  // default mode.
  spec.mutable_readiness_policy()->set_contributor_liveness_mode(
      static_cast<publication::v1::AssemblyContributorLivenessMode>(7));
  // spec is a reference into request, so the readiness mode just changed is already part of this
  // second start, which opens a new attempt with its own record.
  ASSERT_TRUE(start(request, response).ok());
  ASSERT_TRUE(stored.ParseFromString(
      client_->assembly_attempts().at(response.attempt().attempt_id()).attempt_record_proto));
  EXPECT_EQ(stored.intent().readiness_policy().contributor_liveness_mode(),
            v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_REQUIRE_LIVE_UNTIL_CUT);
}

// A coordinator operation that another daemon holds refuses the attempt after its rows are
// written, and leaves the operation as that holder has it, with no keepalive of this daemon.
TEST_F(AssemblyOperationServiceTest, ACoordinatorHeldByAnotherDaemonRefusesTheAttempt) {
  client_->set_operation_lease_holder("daemon-b");
  v2::StartAssemblyAttemptResponse response;
  const grpc::Status status = start(attempt_request(), response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(),
            "assembly attempt coordinator is already owned by another daemon");
  EXPECT_FALSE(response.has_attempt());
  EXPECT_EQ(count_calls("update_operation"), 0u);
  EXPECT_EQ(timer_.pending(), 0u);
}

TEST_F(AssemblyOperationServiceTest, AFailedPendingUpdateReleasesTheFreshLease) {
  // The lease has been taken by the time the PENDING update is sent. When that update fails the
  // handler must give the lease back, or the operation would stay held by a daemon that has no
  // loop for it and reported an error to its caller.
  client_->fail_operation("update_operation", absl::UnavailableError("store busy"));
  v2::StartAssemblyAttemptResponse response;
  const grpc::Status status = start(attempt_request(), response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(count_calls("release_operation_lease"), 1u);
  EXPECT_EQ(timer_.pending(), 0u);  // no keepalive loop
}

// The lease owner is the kernel identity, else the registered worker id, else "unknown".
TEST_F(AssemblyOperationServiceTest, ALeaseOwnerFallsBackToTheWorkerIdThenUnknown) {
  struct Case {
    const char* name;
    std::function<void(WorkerIdentity&)> edit;
    const char* owner;
  };
  // The rows build on one shared identity and must stay in this order. The first clears the kernel
  // identity with no worker registered, the second adds a worker id while the kernel identity is
  // still empty, and the third sets the kernel identity while worker-7 stays registered, which
  // shows that it wins.
  const Case cases[] = {
      {"no_identity", [](WorkerIdentity& id) { id.set_kernel_identity(""); }, "unknown"},
      {"registered_worker", [](WorkerIdentity& id) { id.record_registration("worker-7", "n"); },
       "worker-7"},
      {"kernel_identity", [](WorkerIdentity& id) { id.set_kernel_identity("daemon-k"); },
       "daemon-k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.edit(identity_);
    v2::StartAssemblyAttemptResponse response;
    ASSERT_TRUE(start(attempt_request(), response).ok());
    EXPECT_EQ(record(response.attempt().coordinator_operation().operation_id()).lease_owner(),
              c.owner);
  }
}

TEST_F(AssemblyOperationServiceTest, ACoordinatorKeepaliveGoesOnAfterEveryFailure) {
  v2::StartAssemblyAttemptResponse response;
  ASSERT_TRUE(start(attempt_request(), response).ok());
  // One transient error and one that says the lease is gone: the loop must treat them alike and
  // arm its next timer. Two failed renewals and the good one after them make the three calls
  // counted at the end.
  const absl::Status failures[] = {absl::UnavailableError("blip"),
                                   absl::NotFoundError("operation lease not found")};
  for (const absl::Status& failure : failures) {
    SCOPED_TRACE(failure.ToString());
    client_->fail_operation("keepalive_operation_lease", failure);
    tick();
    EXPECT_EQ(timer_.pending(), 1u);  // the next cycle is waiting
  }
  tick();
  EXPECT_EQ(count_calls("keepalive_operation_lease"), 3u);
}

// Follows an attempt whose only occupancy is stale. The seal takes over the coordinator operation,
// finds no live contributor for slot "a", writes no cut, aborts the occupancy, records FAILED and
// releases the lease, after which the same attempt can be sealed again.
TEST_F(AssemblyOperationServiceTest,
       SealingAnAttemptStopsItsCoordinatorAndFailsWithoutContributors) {
  v2::StartAssemblyAttemptResponse started;
  ASSERT_TRUE(start(attempt_request(), started).ok());
  const std::string attempt_id = started.attempt().attempt_id();
  const std::string op_id = started.attempt().coordinator_operation().operation_id();
  // One stale occupancy that the failure aborts.
  AssemblySlotOccupancyRecord stale;
  stale.attempt_id = attempt_id;
  stale.slot_id = "a";
  stale.state = "stale";
  ASSERT_TRUE(client_->upsert_assembly_slot_occupancy(stale).ok());

  v2::SealAssemblyAttemptResponse sealed;
  ASSERT_TRUE(seal_attempt(attempt_id, sealed).ok());
  EXPECT_EQ(sealed.operation().operation_id(), op_id);
  // A second seal while the first is queued launches nothing more.
  ASSERT_TRUE(seal_attempt(attempt_id, sealed).ok());
  EXPECT_EQ(executor_.pending(), 1u);
  // Counted before the worker runs. The tick below fires the coordinator's timer from the start
  // call, and its loop must notice the stop flag instead of renewing a lease that the seal now
  // handles.
  const size_t keepalives = count_calls("keepalive_operation_lease");
  executor_.run_all();
  tick();
  EXPECT_EQ(count_calls("keepalive_operation_lease"), keepalives);  // the coordinator stopped

  const op::GetOperationResponse failed = record(op_id);
  EXPECT_EQ(failed.status().state(), op::OPERATION_STATE_FAILED);
  EXPECT_EQ(failed.status().error().status_code(), "FAILED_PRECONDITION");
  EXPECT_EQ(failed.status().error().message(),
            "required slot_id missing from live contributor set: a");
  EXPECT_FALSE(failed.status().error().retryable());
  EXPECT_EQ(count_calls("upsert_assembly_readiness_cut"), 0u);
  EXPECT_EQ(client_->slot_occupancies().at(0).state, "aborted");
  EXPECT_FALSE(failed.has_lease_expires_at());  // released
  // The tracker is free again: a new seal launches a new worker.
  ASSERT_TRUE(seal_attempt(attempt_id, sealed).ok());
  EXPECT_EQ(executor_.pending(), 1u);
}

TEST_F(AssemblyOperationServiceTest, SealAttemptRefusesAChangedRecord) {
  store::components::AssemblyAttemptEntry row;
  row.attempt_id = "cgid:assembly-attempt-1";
  row.workspace_assembly_id = "cgid:assembly-workspace-1";
  row.layout_id = layout_id_;
  row.attempt_intent_digest = "bdigest";
  row.coordinator_operation_id = "bop";
  // The row is stored under attempt 1 but the record inside it names attempt 2. The handler has to
  // compare the two, because a seal built from the record alone would work on another attempt's
  // terms.
  v2::AssemblyAttemptRecord other;
  other.set_attempt_id("cgid:assembly-attempt-2");
  row.attempt_record_proto = other.SerializeAsString();
  ASSERT_TRUE(client_->upsert_assembly_attempt(row).ok());
  v2::SealAssemblyAttemptResponse response;
  grpc::Status status = seal_attempt("cgid:assembly-attempt-1", response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "assembly attempt changed");
  status = seal_attempt("", response);
  EXPECT_EQ(status.error_message(), "attempt_id is required");
}

// The full successful path: start, contribute, seal, worker. The cut is stored before the seal,
// and both the seal's views and the result can be checked against it.
TEST_F(AssemblyOperationServiceTest, AnAttemptSealRunsFromItsStoredCutToSuccess) {
  v2::StartAssemblyAttemptResponse started;
  ASSERT_TRUE(start(attempt_request(), started).ok());
  const std::string attempt_id = started.attempt().attempt_id();
  seal_store_->on_host = false;
  contribute(started.attempt());

  v2::SealAssemblyAttemptResponse sealed;
  ASSERT_TRUE(seal_attempt(attempt_id, sealed).ok());
  executor_.run_all();
  const auto cuts = client_->readiness_cuts();
  ASSERT_EQ(cuts.count(attempt_id), 1u);
  v2::AssemblyReadinessCut cut;
  ASSERT_TRUE(cut.ParseFromString(cuts.at(attempt_id).readiness_cut_proto));
  ASSERT_EQ(cut.live_slots_size(), 1);
  EXPECT_EQ(cut.live_slots(0).binding_id(), "binding-1");
  ASSERT_EQ(cut.views_size(), 1);
  // The digest is kept as 32 raw bytes; a hexadecimal text of it would be 64 long.
  EXPECT_EQ(cut.views(0).meta_digest().size(), 32u);
  // The seal took its views from the cut, published the canonical replica (no binding-subject
  // closeout), found the artifact only on a GPU and made it readable from host memory.
  EXPECT_EQ(seal_store_->cut_views, std::vector<std::string>{"a"});
  EXPECT_TRUE(seal_store_->cut_publish);
  EXPECT_EQ(seal_store_->host_materializations.load(), 1);
  const op::GetOperationResponse done = record(sealed.operation().operation_id());
  EXPECT_EQ(done.status().state(), op::OPERATION_STATE_SUCCESS);
  v2::SealAssemblyResult result;
  ASSERT_TRUE(done.status().result().UnpackTo(&result));
  EXPECT_EQ(result.artifact().artifact_id(), "mi2:bindex:bdata");
  EXPECT_EQ(client_->slot_occupancies().at(0).state, "released");
}

// The seal worker takes its time once the store has answered for the layout binding, the
// occupancies and the active workers: a contributor's lease that runs out while the store answers
// (here 30 s pass during the active-worker listing) holds no slot, and the seal fails as a seal
// without that contributor does.
TEST_F(AssemblyOperationServiceTest, ALeaseRunningOutWhileTheStoreAnswersHoldsNoSlot) {
  v2::StartAssemblyAttemptResponse started;
  ASSERT_TRUE(start(attempt_request(), started).ok());
  contribute(started.attempt());  // its lease runs for 20 s
  // Taken as a baseline so that listings made before the seal do not trigger the jump.
  const size_t listings = count_calls("list_active_workers");
  // The skew is zero until one more listing of active workers is logged and 30 s from then on. The
  // 20 s lease is then 10 s past its end. A worker that read the clock before the listing would
  // still see 20 s left and would count the slot as live.
  worker_skew_ = [this, listings] {
    return count_calls("list_active_workers") > listings ? absl::Seconds(30) : absl::ZeroDuration();
  };

  v2::SealAssemblyAttemptResponse sealed;
  ASSERT_TRUE(seal_attempt(started.attempt().attempt_id(), sealed).ok());
  executor_.run_all();
  const op::GetOperationResponse done = record(sealed.operation().operation_id());
  EXPECT_EQ(done.status().state(), op::OPERATION_STATE_FAILED) << done.status().DebugString();
  EXPECT_EQ(done.status().error().status_code(), "FAILED_PRECONDITION");
  EXPECT_EQ(done.status().error().message(),
            "required slot_id missing from live contributor set: a");
  EXPECT_TRUE(client_->readiness_cuts().empty());
}

// An attempt that requires the whole canonical layout under durable occupancy may reach its
// seal with no live entry for the canonical slot: the seal is made from the cut's views.
TEST_F(AssemblyOperationServiceTest, ACanonicalSlotWithoutALiveEntrySealsFromTheViews) {
  // Two requirements, but contribute() fills only slot "a", so the canonical slot has neither an
  // occupancy nor a view. The durable-occupancy mode is what lets the cut go through without it.
  v2::StartAssemblyAttemptRequest request = attempt_request();
  v2::AssemblyRequirement* full = request.mutable_requirements()->add_inline_requirements();
  full->set_slot_id("__canonical_full__");
  full->mutable_target()->set_kind(v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT);
  full->set_coverage_contract("canonical_full");
  request.mutable_readiness_policy()->set_contributor_liveness_mode(
      v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_ALLOW_DURABLE_OCCUPANCY);
  v2::StartAssemblyAttemptResponse started;
  const grpc::Status status = start(request, started);
  ASSERT_TRUE(status.ok()) << status.error_message();
  contribute(started.attempt());

  v2::SealAssemblyAttemptResponse sealed;
  ASSERT_TRUE(seal_attempt(started.attempt().attempt_id(), sealed).ok());
  executor_.run_all();
  EXPECT_EQ(seal_store_->cut_views, std::vector<std::string>{"a"});
  const op::GetOperationResponse done = record(sealed.operation().operation_id());
  EXPECT_EQ(done.status().state(), op::OPERATION_STATE_SUCCESS) << done.status().DebugString();
}

// A SUCCESS update the store refuses fails the attempt: its occupancies stay released, and the
// FAILED update carries the refusal.
TEST_F(AssemblyOperationServiceTest, AnAttemptWhoseSuccessUpdateFailsEndsFailed) {
  v2::StartAssemblyAttemptResponse started;
  ASSERT_TRUE(start(attempt_request(), started).ok());
  seal_store_->on_host = false;
  contribute(started.attempt());
  // Armed from inside the seal because the worker's earlier RUNNING update must get through. The
  // failure then meets the SUCCESS update, and the FAILED update after it has to succeed for the
  // record to show the refusal.
  seal_store_->during_seal = [this] {
    client_->fail_operation("update_operation", absl::UnavailableError("store busy"));
  };
  v2::SealAssemblyAttemptResponse sealed;
  ASSERT_TRUE(seal_attempt(started.attempt().attempt_id(), sealed).ok());
  executor_.run_all();
  const op::GetOperationResponse failed = record(sealed.operation().operation_id());
  EXPECT_EQ(failed.status().state(), op::OPERATION_STATE_FAILED);
  EXPECT_EQ(failed.status().error().status_code(), "UNAVAILABLE");
  EXPECT_EQ(failed.status().error().message(), "store busy");
  EXPECT_EQ(client_->slot_occupancies().at(0).state, "released");
  EXPECT_FALSE(failed.has_lease_expires_at());  // released
}

// The seal of a workspace: its layout from the request or else from the assembly's binding, and
// each later step's failure ends it FAILED with that step's error and nothing after it done.
TEST_F(AssemblyOperationServiceTest, ASealAssemblyFailsAtTheStepThatFails) {
  struct Case {
    const char* name;
    bool bound;              // the assembly has a layout binding
    bool request_layout;     // the request names the layout
    const char* fail;        // the store operation that fails, or nullptr
    bool fail_during_seal;   // installed once the seal runs (the SUCCESS update)
    int seals;
    int attaches;
    int layout_reads;
    op::OperationState state;
  };
  // The three numbers are the seals, attaches and layout reads one row may cause. For attach_fails
  // they are 1, 1, 0: the bytes were sealed, the attach was tried once, and the layout was not
  // read after it. no_layout_binding is 0, 0, 0 because it stops before sealing.
  const Case cases[] = {
      {"binding_gives_the_layout", true, false, nullptr, false, 1, 1, 1,
       op::OPERATION_STATE_SUCCESS},
      {"no_layout_binding", false, false, nullptr, false, 0, 0, 0, op::OPERATION_STATE_FAILED},
      {"attach_fails", false, true, "attach_layout_to_artifact", false, 1, 1, 0,
       op::OPERATION_STATE_FAILED},
      {"layout_read_fails", false, true, "get_layout_spec", false, 1, 1, 1,
       op::OPERATION_STATE_FAILED},
      {"success_update_fails", false, true, "update_operation", true, 1, 1, 1,
       op::OPERATION_STATE_FAILED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new assembly id per row gives a new operation id, so a row does not meet the record, the
    // binding or the lease of the row before it.
    const std::string assembly_id = absl::StrCat("cgid:ws-step-", n++);
    if (c.bound) {
      ASSERT_TRUE(client_->update_assembly_layout_binding(assembly_id, layout_id_, 0).ok());
    }
    const absl::Status injected = absl::UnavailableError(absl::StrCat(c.name, " refused"));
    seal_store_->during_seal = nullptr;
    if (c.fail != nullptr && c.fail_during_seal) {
      // Captures the row and the injected status by reference. Both live until the end of this
      // iteration, the worker runs within it, and the hook is reset at the start of the next row
      // and after the loop.
      seal_store_->during_seal = [&] { client_->fail_operation(c.fail, injected); };
    } else if (c.fail != nullptr) {
      client_->fail_operation(c.fail, injected);
    }
    // The counters are running totals over all rows, so each row is judged by the difference from
    // here.
    const int seals = seal_store_->seals.load();
    const size_t attaches = count_calls("attach_layout_to_artifact");
    const size_t layout_reads = count_calls("get_layout_spec");
    v2::StartSealAssemblyResponse response;
    ASSERT_TRUE(start_seal(assembly_id, c.request_layout ? layout_id_ : "", response).ok());
    executor_.run_all();
    EXPECT_EQ(seal_store_->seals.load() - seals, c.seals);
    EXPECT_EQ(count_calls("attach_layout_to_artifact") - attaches, size_t(c.attaches));
    EXPECT_EQ(count_calls("get_layout_spec") - layout_reads, size_t(c.layout_reads));
    const op::GetOperationResponse done = record(response.operation().operation_id());
    EXPECT_EQ(done.status().state(), c.state);
    if (c.fail != nullptr) {
      EXPECT_EQ(done.status().error().message(), injected.message());
    }
    if (!c.bound && !c.request_layout) {
      EXPECT_EQ(done.status().error().status_code(), "NOT_FOUND");
    }
  }
  seal_store_->during_seal = nullptr;
}

TEST_F(AssemblyOperationServiceTest, StartSealTwiceRunsOneWorkerThatWritesProofs) {
  // A replicated tensor of 4 MiB + 1 byte: two chunks, the second of one byte.
  const uint64_t size = ao::kProofChunkBytes + 1;
  // Sixteen bytes for tensor "b" come first, so "w" starts at offset 16 and a proof that forgot
  // the offset would hash the wrong bytes. Multiplying by 7 gives 256 different values in a row,
  // so a read that is off by less than 256 bytes changes the digest.
  seal_store_->bytes.assign(16 + size, '\0');
  for (size_t i = 0; i < seal_store_->bytes.size(); ++i) seal_store_->bytes[i] = char(i * 7);
  layout::v1::LayoutSpec layout;
  layout.set_index_multihash("bother");
  layout.set_proof_schema_version("v1");
  (*layout.mutable_tensors())["w"].set_overlap_mode(layout::v1::OVERLAP_MODE_REPLICATE_EQUAL);
  const std::string layout_id = *client_->put_layout_spec(layout, "{}", "{}");
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id(seal_store_->sealed_id);
  client_->put_artifact_metadata(
      descriptor, absl::StrCat(R"({"b":[0,16,[16],[1],"torch.uint8",0],"w":[16,)", size,
                               R"(,[1],[1],"torch.uint8",0]})"));

  v2::StartSealAssemblyResponse first, second;
  ASSERT_TRUE(start_seal("cgid:ws", layout_id, first).ok());
  ASSERT_TRUE(start_seal("cgid:ws", layout_id, second).ok());
  // The operation id follows from the assembly id, so the second call names the same operation.
  // The tracker already holds that id, and so only one worker is queued.
  EXPECT_EQ(first.operation().operation_id(), second.operation().operation_id());
  EXPECT_EQ(executor_.pending(), 1u);
  executor_.run_all();
  EXPECT_EQ(seal_store_->seals.load(), 1);

  const op::GetOperationResponse done = record(first.operation().operation_id());
  ASSERT_EQ(done.status().state(), op::OPERATION_STATE_SUCCESS) << done.DebugString();
  v2::SealAssemblyResult result;
  ASSERT_TRUE(done.status().result().UnpackTo(&result));
  EXPECT_EQ(result.artifact().artifact_id(), seal_store_->sealed_id);
  EXPECT_EQ(result.artifact().id_kind(), common::v1::ARTIFACT_ID_KIND_MI2);
  EXPECT_TRUE(result.artifact().encoding().empty());
  const auto writes = proof_writes(*client_);
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].commitments_size(), 2);
  for (int k = 0; k < 2; ++k) {
    // With chunks of 4194304 bytes, chunk 0 covers 4194304 bytes from offset 16 and chunk 1 the
    // single byte at offset 4194320. Digests are taken per chunk, so the short last chunk is
    // hashed at its real length without padding.
    const uint64_t begin = 16 + k * ao::kProofChunkBytes;
    const uint64_t length = k == 0 ? ao::kProofChunkBytes : 1;
    const std::vector<uint8_t> want = common::sha256(seal_store_->bytes.data() + begin, length);
    EXPECT_EQ(writes[0].commitments(k).digest(), std::string(want.begin(), want.end()));
    EXPECT_EQ(writes[0].commitments(k).proof_chunk_idx(), static_cast<uint64_t>(k));
  }
  EXPECT_EQ(count_calls("release_operation_lease"), 1u);
}

TEST_F(AssemblyOperationServiceTest, ALeaseHeldElsewhereAnswersOkAndLaunchesNothing) {
  struct Case {
    const char* name;
    absl::Status lease_error;  // what acquire_operation_lease fails with; OK: it answers
    bool held_by_other;        // another owner holds a live lease first
    grpc::StatusCode want;
  };
  // A lease held elsewhere is an ordinary answer, since another daemon is already doing the seal:
  // the caller gets OK and the operation to watch. Only a failure of the store itself reaches the
  // caller as an error.
  const Case cases[] = {
      {"already_exists", absl::AlreadyExistsError("operation exists"), false, grpc::StatusCode::OK},
      {"held_by_another_owner", absl::OkStatus(), true, grpc::StatusCode::OK},
      {"store_unavailable", absl::UnavailableError("store down"), false,
       grpc::StatusCode::UNAVAILABLE},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string assembly_id = absl::StrCat("cgid:ws-held-", n++);
    const std::string operation_id = *rules::seal_assembly_operation_id(assembly_id);
    if (c.held_by_other) {
      op::AcquireOperationLeaseRequest other;
      other.set_operation_id(operation_id);
      other.set_kind("seal_assembly");
      other.set_target_artifact_id(assembly_id);
      other.set_owner_id("another-daemon");
      ASSERT_TRUE(client_->acquire_operation_lease(other)->acquired());
    }
    if (!c.lease_error.ok()) client_->fail_operation("acquire_operation_lease", c.lease_error);
    v2::StartSealAssemblyResponse response;
    const grpc::Status status = start_seal(assembly_id, layout_id_, response);
    EXPECT_EQ(status.error_code(), c.want) << status.error_message();
    // Checked in the UNAVAILABLE row too: the response names the operation even when the call
    // fails.
    EXPECT_EQ(response.operation().operation_id(), operation_id);
    EXPECT_EQ(executor_.pending(), 0u);  // no worker launched
    EXPECT_EQ(record(operation_id).status().state(), op::OPERATION_STATE_UNSPECIFIED);
  }
}

// A seal worker renews its own lease every 5 s while it runs, a failed renewal included, and
// sends none once it has ended.
TEST_F(AssemblyOperationServiceTest, ASealWorkerRenewsItsLeaseOnlyWhileItRuns) {
  v2::StartSealAssemblyResponse response;
  ASSERT_TRUE(start_seal("cgid:ws", layout_id_, response).ok());
  // The ticks run inside the seal, so run_all() is entered again while it is running the worker.
  // The first renewal fails, and the second goes out only if the loop survived that; both are
  // counted, which makes two.
  seal_store_->during_seal = [this] {
    client_->fail_operation("keepalive_operation_lease", absl::UnavailableError("blip"));
    tick();
    tick();
  };
  executor_.run_all();
  ASSERT_EQ(record(response.operation().operation_id()).status().state(),
            op::OPERATION_STATE_SUCCESS);
  EXPECT_EQ(count_calls("keepalive_operation_lease"), 2u);
  // Fires the timer the loop had armed before the worker ended. The count must stay at two and no
  // new timer may appear, which shows that the loop stopped instead of merely failing to renew.
  tick();
  EXPECT_EQ(count_calls("keepalive_operation_lease"), 2u);
  EXPECT_EQ(timer_.pending(), 0u);
}

// The two asynchronous seals refuse while the daemon shuts down, then without a connected store,
// and an attempt seal refuses a stored record it cannot read.
TEST_F(AssemblyOperationServiceTest, TheAsyncSealsRefuseInOrderWithTheirTexts) {
  store::components::AssemblyAttemptEntry row;
  row.attempt_id = "cgid:assembly-attempt-garbled";
  row.workspace_assembly_id = "cgid:assembly-workspace-1";
  row.layout_id = layout_id_;
  row.coordinator_operation_id = "bop";
  row.attempt_record_proto = "\xff\xff\xff";
  ASSERT_TRUE(client_->upsert_assembly_attempt(row).ok());
  struct Case {
    const char* name;
    bool attempt;  // SealAssemblyAttempt, else StartSealAssembly
    bool shutting_down;
    bool connected;
    grpc::StatusCode code;
    const char* message;
  };
  // The shutting_down rows also have the store disconnected, so their text shows that the shutdown
  // flag is looked at first. The malformed-record row needs a connected store, because the record
  // has to be fetched before it can be parsed.
  const Case cases[] = {
      {"attempt_shutting_down", true, true, false, grpc::StatusCode::UNAVAILABLE,
       "daemon is shutting down"},
      {"attempt_not_connected", true, false, false, grpc::StatusCode::FAILED_PRECONDITION,
       "GlobalStoreClient not connected"},
      {"attempt_malformed_record", true, false, true, grpc::StatusCode::FAILED_PRECONDITION,
       "assembly attempt record is malformed"},
      {"start_seal_shutting_down", false, true, false, grpc::StatusCode::UNAVAILABLE,
       "daemon is shutting down"},
      {"start_seal_not_connected", false, false, false, grpc::StatusCode::FAILED_PRECONDITION,
       "GlobalStoreClient not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shutting_down_ = c.shutting_down;
    client_->set_connected(c.connected);
    grpc::Status status;
    if (c.attempt) {
      v2::SealAssemblyAttemptResponse response;
      status = seal_attempt(row.attempt_id, response);
    } else {
      v2::StartSealAssemblyResponse response;
      status = start_seal("cgid:ws", layout_id_, response);
    }
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  EXPECT_EQ(count_calls("acquire_operation_lease"), 0u);
  EXPECT_EQ(executor_.pending(), 0u);
}

// Without a RUNNING update the worker cannot be sure of its hold on the record, so it neither
// seals nor writes FAILED; it just gives the lease back and leaves the tracker. The single update
// counted also shows that launching a seal writes no update of its own.
TEST_F(AssemblyOperationServiceTest, AFailingRunningUpdateOnlyReleasesAndFreesTheTracker) {
  v2::StartSealAssemblyResponse response;
  ASSERT_TRUE(start_seal("cgid:ws", layout_id_, response).ok());
  client_->fail_operation("update_operation", absl::UnavailableError("store busy"));
  executor_.run_all();
  EXPECT_EQ(seal_store_->seals.load(), 0);
  EXPECT_EQ(count_calls("update_operation"), 1u);  // no FAILED update
  EXPECT_EQ(count_calls("release_operation_lease"), 1u);
  ASSERT_TRUE(start_seal("cgid:ws", layout_id_, response).ok());
  EXPECT_EQ(executor_.pending(), 1u);  // the tracker let a new worker in
}

TEST_F(AssemblyOperationServiceTest, SealFailuresReachTheOperationWithTheirCodeName) {
  struct Case {
    const char* name;
    absl::Status error;
    const char* code_name;
    bool retryable;
  };
  // Code 17 lies outside the canonical range of 0 to 16, and absl::Status::code() reports such a
  // value as kUnknown. The record therefore says UNKNOWN, and that counts as retryable just as
  // UNAVAILABLE does, while a failed precondition does not.
  const Case cases[] = {
      {"unavailable", absl::UnavailableError("gone"), "UNAVAILABLE", true},
      {"precondition", absl::FailedPreconditionError("no"), "FAILED_PRECONDITION", false},
      {"code_17", absl::Status(static_cast<absl::StatusCode>(17), "odd"), "UNKNOWN", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seal_store_->seal_error = c.error;
    v2::StartSealAssemblyResponse response;
    ASSERT_TRUE(start_seal(absl::StrCat("cgid:ws-", n++), layout_id_, response).ok());
    executor_.run_all();
    const op::GetOperationResponse failed = record(response.operation().operation_id());
    EXPECT_EQ(failed.status().state(), op::OPERATION_STATE_FAILED);
    EXPECT_EQ(failed.status().message(), "seal failed");
    EXPECT_EQ(failed.status().error().status_code(), c.code_name);
    EXPECT_EQ(failed.status().error().retryable(), c.retryable);
  }
}

// The lease is taken before the launch is tried, so a launch that cannot happen has to hand it
// back. The caller is told the daemon is shutting down although the shutdown flag is not set.
TEST_F(AssemblyOperationServiceTest, ALaunchWithoutAnExecutorNeverRunsItsWorker) {
  executor_enabled_ = false;
  rebuild();  // no runtime either: nothing can run a worker
  v2::StartSealAssemblyResponse response;
  grpc::Status status = start_seal("cgid:ws", layout_id_, response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "daemon is shutting down");
  EXPECT_EQ(count_calls("release_operation_lease"), 1u);
  executor_enabled_ = true;
  rebuild();
  ASSERT_TRUE(start_seal("cgid:ws", layout_id_, response).ok());
  EXPECT_EQ(executor_.pending(), 1u);
}

// This seal is synchronous: the response is complete when the handler returns, and no executor run
// is needed.
TEST_F(AssemblyOperationServiceTest, SealAssemblySealsInPlaceAndRefusesDuringShutdown) {
  v2::SealAssemblyRequest request;
  request.set_assembly_id("cgid:ws");
  v2::SealAssemblyResponse response;
  {
    RpcContext rpc("SealAssembly", nullptr, false);
    ASSERT_TRUE(service_->seal_assembly(rpc, request, response).ok());
  }
  EXPECT_EQ(response.sealed_artifact_id(), seal_store_->sealed_id);
  EXPECT_EQ(response.artifact_descriptor().schema_version(), "v3");
  EXPECT_TRUE(response.artifact_descriptor().encoding().empty());
  shutting_down_ = true;
  // A disconnected store makes the asynchronous seals answer FAILED_PRECONDITION, so UNAVAILABLE
  // below can only come from the shutdown flag.
  client_->set_connected(false);  // never consulted
  RpcContext rpc("SealAssembly", nullptr, false);
  EXPECT_EQ(service_->seal_assembly(rpc, request, response).error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

TEST_F(AssemblyOperationServiceTest, ABindingSubjectFailingItsPrevalidationTakesNoCut) {
  const v2::StartAssemblyAttemptRequest request = binding_subject_request("tensor:m");
  v2::StartAssemblyAttemptResponse started;
  const grpc::Status status = start(request, started);
  // The start succeeds although the subject cannot be checked on this daemon: the registry is
  // consulted only by the seal worker. No contributor is added either, so a cut taken first would
  // have failed on the missing slot "a" and the error text would differ.
  ASSERT_TRUE(status.ok()) << status.error_message();

  v2::SealAssemblyAttemptResponse sealed;
  ASSERT_TRUE(seal_attempt(started.attempt().attempt_id(), sealed).ok());
  executor_.run_all();
  // This daemon holds no binding registry: the subject cannot be checked, and nothing after the
  // prevalidation runs.
  const op::GetOperationResponse failed = record(sealed.operation().operation_id());
  EXPECT_EQ(failed.status().state(), op::OPERATION_STATE_FAILED);
  EXPECT_EQ(failed.status().error().status_code(), "FAILED_PRECONDITION");
  EXPECT_EQ(failed.status().error().message(), "binding closeout requires BindingRegistry");
  EXPECT_TRUE(client_->readiness_cuts().empty());
  EXPECT_EQ(count_calls("list_assembly_slot_occupancies"), 1u);  // only the abort's listing
  EXPECT_EQ(seal_store_->seals.load(), 0);
}

TEST_F(AssemblyOperationServiceTest, AValidatedBindingSubjectLeavesPublicationToItsCloseout) {
  BindingRegistry bindings;
  const assembly_testing::ServingBinding serving = assembly_testing::serving_binding();
  ASSERT_TRUE(bindings.insert(serving.record).ok());
  bindings_ = &bindings;
  // The service receives the registry pointer when it is built, so the binding can be found only
  // after this rebuild.
  rebuild();
  const v2::StartAssemblyAttemptRequest request = binding_subject_request(serving.manifest_ref);
  v2::StartAssemblyAttemptResponse started;
  const grpc::Status status = start(request, started);
  ASSERT_TRUE(status.ok()) << status.error_message();
  contribute(started.attempt());
  // With host bytes already present, a count of zero host materializations would prove nothing.
  // Set false, it shows that the task leaves that step to the binding's closeout.
  seal_store_->on_host = false;

  v2::SealAssemblyAttemptResponse sealed;
  ASSERT_TRUE(seal_attempt(started.attempt().attempt_id(), sealed).ok());
  executor_.run_all();
  // The manifest was read out of the binding before the cut; then the seal only named the bytes
  // (no replica loaded and published), this task attached no layout and made no host replica:
  // the binding's own publication does those, and without a lease-in-place manager it fails.
  EXPECT_EQ(client_->readiness_cuts().count(started.attempt().attempt_id()), 1u);
  EXPECT_EQ(seal_store_->cut_views, std::vector<std::string>{"a"});
  EXPECT_FALSE(seal_store_->cut_publish);
  EXPECT_EQ(count_calls("attach_layout_to_artifact"), 0u);
  EXPECT_EQ(seal_store_->host_materializations.load(), 0);
  const op::GetOperationResponse failed = record(sealed.operation().operation_id());
  EXPECT_EQ(failed.status().error().message(), "binding subject finalization requires LipManager");
  bindings_ = nullptr;
}

// The readiness cut of an attempt with piece slots a and b: who is live, and the metadata of the
// required views in requirement order, or the refusal of a moved layout or a missing view.
TEST(ReadinessCutTest, FreezesLiveSlotsAndRequiredViewsOrRefuses) {
  const absl::Time now = absl::FromUnixSeconds(1'700'000'000);
  struct Case {
    const char* name;
    bool layout_moved;
    bool list_b;
    absl::Status want;
  };
  const Case cases[] = {
      {"frozen", false, true, absl::OkStatus()},
      {"layout_moved", true, true,
       absl::FailedPreconditionError("assembly attempt layout changed")},
      {"view_missing", false, false,
       absl::FailedPreconditionError("required expected_view_id missing from current view set: b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<FakeGlobalStoreClient>();
    client->set_clock([&] { return now; });
    ASSERT_TRUE(client
                    ->register_worker({.node_id = "node",
                                       .node_address = "127.0.0.1",
                                       .grpc_port = 1,
                                       .p2p_port = 2,
                                       .daemon_id = "daemon-b"})
                    .ok());
    v2::AssemblyAttemptRecord record;
    record.set_attempt_id("cgid:assembly-attempt-1");
    record.set_workspace_assembly_id("cgid:ws-1");
    v2::AssemblyAttemptIntent* intent = record.mutable_intent();
    intent->set_layout_id("layout-1");
    intent->set_attempt_intent_digest("bdigest");
    *intent->mutable_requirements()->add_inline_requirements() = piece("a");
    *intent->mutable_requirements()->add_inline_requirements() = piece("b");
    // With this mode a required slot may lack a live contributor, which lets the frozen row go on
    // without a live "b". The default mode refuses such an attempt with the missing slot's name.
    intent->mutable_readiness_policy()->set_contributor_liveness_mode(
        v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_ALLOW_DURABLE_OCCUPANCY);
    ASSERT_TRUE(client->update_assembly_layout_binding("cgid:ws-1", "layout-1", 0).ok());
    if (c.layout_moved) {
      // The binding starts at version 1, so this change names 1 as the version it replaces. The
      // intent still says layout-1, and the cut must refuse instead of freezing views of another
      // layout.
      ASSERT_TRUE(client->update_assembly_layout_binding("cgid:ws-1", "layout-2", 1).ok());
    }
    // Slot a is held live; slot b only by an occupancy whose lease has run out.
    for (const auto& [slot, expires] :
         {std::pair{"a", now + absl::Seconds(20)}, std::pair{"b", now}}) {
      // The lease of "b" ends exactly at now, the boundary case: a lease counts as live only while
      // its end lies in the future, so "b" must be missing from the live slots.
      AssemblySlotOccupancyRecord occupancy;
      occupancy.attempt_id = record.attempt_id();
      occupancy.slot_id = slot;
      occupancy.binding_id = absl::StrCat("binding-", slot);
      occupancy.contributor_daemon_id = "daemon-b";
      occupancy.lease_expires_at = expires;
      occupancy.state = "accepted";
      ASSERT_TRUE(client->upsert_assembly_slot_occupancy(occupancy).ok());
    }
    // Listed with "b" first, the opposite of the requirements. The cut is expected to return a,
    // then b, so its order has to come from the requirements and not from the store.
    for (const char* id : {"b", "a"}) {
      if (std::string(id) == "b" && !c.list_b) continue;
      store::components::ArtifactViewRecord view;
      view.view_id = id;
      view.view_spec_json = "{}";
      view.view_size_bytes = 64;
      view.canonical_ranges = {{0, 64}};
      client->put_view("cgid:ws-1", view);
    }
    // The generation 7 is passed in by the caller and must come back as the cut's
    // coordinator_generation, which ties the cut to the lease under which it was taken.
    absl::StatusOr<v2::AssemblyReadinessCut> cut =
        ao::capture_readiness_cut(client, record, /*lease_generation=*/7, [&] { return now; });
    if (!c.want.ok()) {
      EXPECT_EQ(cut.status(), c.want);
      continue;
    }
    ASSERT_TRUE(cut.ok()) << cut.status();
    EXPECT_EQ(cut->attempt_id(), "cgid:assembly-attempt-1");
    EXPECT_EQ(cut->attempt_intent_digest(), "bdigest");
    EXPECT_EQ(cut->coordinator_generation(), 7u);
    EXPECT_EQ(cut->workspace_layout_binding_version(), 1u);
    ASSERT_EQ(cut->live_slots_size(), 1);
    EXPECT_EQ(cut->live_slots(0).slot_id(), "a");
    EXPECT_EQ(cut->live_slots(0).binding_id(), "binding-a");
    ASSERT_EQ(cut->views_size(), 2);
    EXPECT_EQ(cut->views(0).structural_view_id(), "a");
    EXPECT_EQ(cut->views(1).structural_view_id(), "b");
    EXPECT_TRUE(cut->views(1).view_data_hash().empty());
  }
}

// An update is sent when progress has moved on and a full second has passed since the last one; a
// finished count passes regardless. Once an update fails, the reporter stays silent. The clock is
// the local ms, moved by hand.
TEST(SealProgressReporterTest, ThrottlesToForwardProgressOncePerSecond) {
  auto client = std::make_shared<FakeGlobalStoreClient>();
  op::AcquireOperationLeaseRequest acquire;
  acquire.set_operation_id("op");
  acquire.set_owner_id("me");
  // Creates the operation record that the updates write to. The reporter is given generation 1,
  // the one a first acquisition yields.
  ASSERT_TRUE(client->acquire_operation_lease(acquire).ok());
  int64_t ms = 1'000'000;
  const ao::SealProgressReporter report(client, "op", 1, [&] { return absl::FromUnixMillis(ms); });
  auto updates = [&] {
    size_t n = 0;
    for (const std::string& call : client->calls()) n += call == "update_operation";
    return n;
  };
  // A total of zero leaves no fraction to report, so nothing is sent and nothing is divided by it.
  report(5, 0);  // nothing to hash
  EXPECT_EQ(updates(), 0u);
  report(1048576, 4194304);
  EXPECT_EQ(updates(), 1u);
  EXPECT_EQ(client->operation_record("op")->status().message(), "hashing 1048576/4194304");
  EXPECT_DOUBLE_EQ(client->operation_record("op")->status().progress(), 0.25);
  // One millisecond short of the interval, so the partial report of 2000000 below is dropped
  // although it is real progress.
  ms += 999;
  report(2000000, 4194304);  // within the second
  report(1048576, 4194304);  // no progress
  EXPECT_EQ(updates(), 1u);
  report(4194304, 4194304);  // the last is never held back
  report(4194304, 4194304);
  EXPECT_EQ(updates(), 3u);
  ms += 1000;
  client->fail_operation("update_operation", absl::UnavailableError("down"));
  // The failing update is itself logged as a call, which makes four; the report after it sends
  // nothing although it is complete.
  report(4194304, 4194304);
  report(4194304, 4194304);  // reporting ended with the failure
  EXPECT_EQ(updates(), 4u);
}

TEST(CanonicalIndexEntriesTest, ListsEntriesByOffset) {
  // Only the first two items of each array count, as offset and size. "c" has one item and "d" is
  // no array, so both are skipped without an error. For "e", 7.9 and 2.5 are cut to 7 and 2.
  // Sorting by offset gives b at 0, e at 7 and a at 100.
  absl::StatusOr<std::vector<ao::CanonicalIndexEntry>> entries = ao::parse_canonical_index_entries(
      R"({"a":[100,4,[4],[1],"torch.uint8",0],"b":[0,8],"c":[16],"d":"x","e":[7.9,2.5]})");
  ASSERT_TRUE(entries.ok()) << entries.status();
  const std::vector<ao::CanonicalIndexEntry> want = {{"b", 0, 8}, {"e", 7, 2}, {"a", 100, 4}};
  EXPECT_EQ(*entries, want);
  EXPECT_TRUE(ao::parse_canonical_index_entries("{}")->empty());
  // Negative numbers are taken as unsigned 64-bit values, floats after truncation toward zero.
  entries = ao::parse_canonical_index_entries(R"({"n":[0,-1],"f":[-0.5,-2.7],"g":[1.8e19,1]})");
  ASSERT_TRUE(entries.ok()) << entries.status();
  // Here -0.5 is cut to 0, -2.7 to -2 and then wraps to 2^64 - 2, and -1 wraps to 2^64 - 1. 1.8e19
  // still fits below 2^64, about 1.845e19, whereas the 1.9e19 among the refused texts does not.
  const std::vector<ao::CanonicalIndexEntry> wrapped = {
      {"f", 0, static_cast<uint64_t>(-2)}, {"n", 0, UINT64_MAX}, {"g", 18000000000000000000u, 1}};
  ASSERT_EQ(entries->size(), 3u);
  for (const ao::CanonicalIndexEntry& e : wrapped) {
    SCOPED_TRACE(e.name);
    // Searched by name because "f" and "n" share offset 0, and the test does not fix the order of
    // entries with equal offsets.
    auto found = std::find_if(entries->begin(), entries->end(),
                              [&](const ao::CanonicalIndexEntry& x) { return x.name == e.name; });
    ASSERT_NE(found, entries->end());
    EXPECT_EQ(*found, e);
  }
  struct Case {
    std::string text;
    const char* message_prefix;
  };
  // Only the beginning of each message is compared, which leaves room for the JSON parser's own
  // wording. -1e19 is refused because it lies below the smallest signed 64-bit value, about
  // -9.22e18, so it cannot be wrapped the way -1 is.
  const Case bad[] = {
      {"", "canonical_index_json must not be empty"},
      {"{", "Failed to parse canonical index JSON: "},
      {"[1]", "canonical index JSON must be an object"},
      // Held to the document bounds before it is parsed, a member it would skip included.
      {R"({"a":[0,8],"d":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "canonical index JSON nests containers deeper than 64 levels"},
      {R"({"a":["0",1]})", "canonical index entry a has a non-numeric offset"},
      {R"({"a":[0,null]})", "canonical index entry a has a non-numeric size"},
      {R"({"a":[1.9e19,1]})", "canonical index entry a: offset beyond 64 bits"},
      {R"({"a":[0,-1e19]})", "canonical index entry a: size beyond 64 bits"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.message_prefix);
    absl::Status status = ao::parse_canonical_index_entries(c.text).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_TRUE(absl::StartsWith(status.message(), c.message_prefix)) << status;
  }
}

// Walks through the checks in their order, removing one obstacle at a time: no replicated tensor,
// no schema version, an unsupported version, no GPU replica and finally bytes that end too early.
// Each expected status shows that the checks before it have passed.
TEST(ProofCommitmentsTest, AnEntryPastTheArtifactReadsShortAndNothingIsNeededWithoutReplicas) {
  FakeGlobalStoreClient client;
  FakeSealStore engine;
  layout::v1::LayoutSpec layout;
  (*layout.mutable_tensors())["w"].set_overlap_mode(layout::v1::OVERLAP_MODE_DISJOINT);
  // Off although the first call must succeed: a layout with only disjoint tensors needs no proofs,
  // so the replica is not asked for.
  engine.on_gpu = false;
  EXPECT_TRUE(ao::write_mi2_proof_commitments(client, engine, "mi2:x", layout).ok());

  (*layout.mutable_tensors())["w"].set_overlap_mode(layout::v1::OVERLAP_MODE_REPLICATE_EQUAL);
  EXPECT_EQ(ao::write_mi2_proof_commitments(client, engine, "mi2:x", layout).message(),
            "proof_schema_version required for replicated tensors");
  layout.set_proof_schema_version("v2");
  EXPECT_EQ(ao::write_mi2_proof_commitments(client, engine, "mi2:x", layout).code(),
            absl::StatusCode::kUnimplemented);
  layout.set_proof_schema_version("v1");
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id("mi2:x");
  // The offset is the largest 64-bit value, so offset plus size wraps around to 1 and would look
  // as if it lay inside the 64-byte replica. The entry still has to be refused as a short read.
  client.put_artifact_metadata(descriptor, R"({"w":[18446744073709551615,2]})");
  EXPECT_EQ(ao::write_mi2_proof_commitments(client, engine, "mi2:x", layout).message(),
            "sealed artifact GPU replica unavailable for proofs");
  engine.on_gpu = true;
  // An offset past the replica reads nothing; an entry that starts inside and runs past it reads
  // its first chunk whole and its second short. Nothing is written either way.
  EXPECT_EQ(ao::write_mi2_proof_commitments(client, engine, "mi2:x", layout),
            absl::DataLossError("short read while computing MI2 proof digest"));
  // The replica has 4194305 bytes and the entry below starts at 1 with that same size, so it ends
  // one byte too late. The first chunk covers bytes 1 to 4194304 in full; the second wants one
  // byte at offset 4194305 and finds none.
  engine.bytes.assign(ao::kProofChunkBytes + 1, 'w');
  // A new store, because the same artifact id needs another index here, and because it starts with
  // no proof writes.
  FakeGlobalStoreClient past_end;
  past_end.put_artifact_metadata(descriptor,
                                 absl::StrCat(R"({"w":[1,)", ao::kProofChunkBytes + 1, "]}"));
  EXPECT_EQ(ao::write_mi2_proof_commitments(past_end, engine, "mi2:x", layout),
            absl::DataLossError("short read while computing MI2 proof digest"));
  EXPECT_TRUE(proof_writes(past_end).empty());
}

// 2049 replicated one-byte tensors give 2049 commitments, written in order in batches of 1024;
// a replica that reads short is DataLoss and nothing is written.
TEST(ProofCommitmentsTest, WritesInBatchesOf1024AndRefusesAShortRead) {
  constexpr int kTensors = 2 * ao::kProofCommitmentBatch + 1;
  layout::v1::LayoutSpec layout;
  layout.set_proof_schema_version("v1");
  std::string index = "{";
  FakeSealStore engine;
  engine.bytes.clear();
  for (int i = 0; i < kTensors; ++i) {
    const std::string name = absl::StrCat("t", i);
    (*layout.mutable_tensors())[name].set_overlap_mode(layout::v1::OVERLAP_MODE_REPLICATE_EQUAL);
    // Tensor i is the single byte at offset i, so t0 is [0,1] and t2048 is [2048,1]. The byte
    // pushed next to it keeps the index and the replica in step.
    absl::StrAppend(&index, i == 0 ? "" : ",", "\"", name, "\":[", i, ",1]");
    engine.bytes.push_back(static_cast<char>(i * 13));
  }
  index += "}";
  FakeGlobalStoreClient client;
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id("mi2:bi:bd");
  client.put_artifact_metadata(descriptor, index);
  ASSERT_TRUE(ao::write_mi2_proof_commitments(client, engine, "mi2:bi:bd", layout).ok());
  const auto writes = proof_writes(client);
  ASSERT_EQ(writes.size(), 3u);
  const int sizes[] = {1024, 1024, 1};
  int next = 0;
  for (size_t w = 0; w < writes.size(); ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(writes[w].mi2_id(), "mi2:bi:bd");
    EXPECT_EQ(writes[w].proof_schema_version(), "v1");
    ASSERT_EQ(writes[w].commitments_size(), sizes[w]);
    for (const auto& commitment : writes[w].commitments()) {
      // The order must follow the offsets. Sorted by name, t10 would come before t2, and the
      // commitments would not line up with this count.
      ASSERT_EQ(commitment.tensor_name(), absl::StrCat("t", next));
      const std::vector<uint8_t> want = common::sha256(engine.bytes.data() + next, 1);
      ASSERT_EQ(commitment.digest(), std::string(want.begin(), want.end()));
      ++next;
    }
  }

  // The replica claims one byte more than it reads: the last tensor reads short.
  FakeGlobalStoreClient short_client;
  short_client.put_artifact_metadata(descriptor, index);
  // Leaves 2048 bytes under an index of 2049 tensors. The first two batches could be filled in
  // full, yet nothing may be written: the digests have to be complete before the first write, or a
  // failure would leave half a set of commitments in the store.
  engine.bytes.pop_back();
  engine.held_size = kTensors;
  EXPECT_EQ(ao::write_mi2_proof_commitments(short_client, engine, "mi2:bi:bd", layout),
            absl::DataLossError("short read while computing MI2 proof digest"));
  EXPECT_TRUE(proof_writes(short_client).empty());
}

TEST(PostSealTest, MigratesAndRetiresAsThePolicySays) {
  static constexpr char kTranspose[] =
      R"({"tensors":{"t":{"ops":[{"type":"transpose","dim0":1,"dim1":0}]}}})";
  static constexpr char kNarrow[] =
      R"({"tensors":{"t":{"ops":[{"type":"narrow","dim":0,"start":0,"length":1}]}}})";
  // Lists the same six views for each row, in the row's own store. They differ in three ways the
  // policy looks at: the operation in the spec, a size of zero, and an id for which the fake
  // engine answers differently.
  auto views = [](FakeGlobalStoreClient& client) {
    for (const auto& [id, spec, size] :
         {std::tuple{"v-t", kTranspose, 8}, std::tuple{"v-n", kNarrow, 8},
          std::tuple{"v-known", kTranspose, 8}, std::tuple{"v-empty", kTranspose, 0},
          std::tuple{"v-broken", kTranspose, 8}, std::tuple{"v-other", kTranspose, 8}}) {
      store::components::ArtifactViewRecord view;
      view.view_id = id;
      view.view_spec_json = spec;
      view.view_size_bytes = size;
      client.put_view("cgid:ws", view);
    }
  };
  layout::v1::LayoutSpec layout;
  // v-other is listed in the store but left out here, and the empty id names no view. Neither is
  // migrated in any row and neither adds a warning, so the layout decides which views are
  // considered.
  for (const char* id : {"v-t", "v-n", "v-known", "v-empty", "v-broken", ""}) {
    layout.add_expected_view_ids(id);
  }
  struct Case {
    const char* name;
    PostSealPolicy policy;
    bool gpus;
    std::vector<std::string> migrated;
    std::vector<std::string> view_states;  // views recorded under the sealed id
    bool retired;
    // The warnings: the retirement without a view road, and those of skipped or failed views.
    int retire_warnings;
    int view_warnings;
  };
  // In transpose_only, v-n is passed over silently, since its spec holds a narrow, and the two
  // warnings are still those of v-empty and v-broken. Without GPUs one warning covers the whole
  // step instead of one per view. Retiring with reuse_views_if_safe set gives no warning, because
  // views still have a way to be read.
  const Case cases[] = {
      {"nothing", {}, true, {}, {}, false, 0, 0},
      {"retire_only", {.retire_pieces = true}, true, {}, {}, true, 1, 0},
      {"reuse_and_retire",
       {.reuse_views_if_safe = true, .retire_pieces = true},
       true,
       {},
       {},
       true,
       0,
       0},
      // v-empty is skipped for its size and v-broken fails; v-known's residency is not news.
      {"migrate_all",
       {.migrate_views = true},
       true,
       {"v-t", "v-n", "v-known", "v-broken"},
       {"v-t", "v-n", "v-known"},
       false,
       0,
       2},
      {"transpose_only",
       {.migrate_views = true, .migrate_transpose_only = true},
       true,
       {"v-t", "v-known", "v-broken"},
       {"v-t", "v-known"},
       false,
       0,
       2},
      {"no_gpus", {.migrate_views = true}, false, {}, {}, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGlobalStoreClient client;
    views(client);
    FakeSealStore engine;
    engine.gpus = c.gpus;
    engine.view_states = &client;
    // Has to exist before run_post_seal is called, since the step has no return value to check and
    // reports skipped and failed views only through the log.
    const common::memory::testing::LogCapture log;
    ao::run_post_seal(c.policy, client, engine, "worker-1", "cgid:ws", "mi2:sealed", &layout);
    EXPECT_EQ(log.count("post-seal retire_pieces enabled without migrate_views or "
                        "reuse_views_if_safe; view reads may fail after seal"),
              c.retire_warnings);
    // Counts lines by their common beginning, which the retirement warning does not share, so the
    // two counts stay apart.
    EXPECT_EQ(log.count("post-seal migrate_views"), c.view_warnings) << log.text();
    EXPECT_EQ(engine.migrated, c.migrated);
    std::vector<std::string> recorded;
    for (const auto& view : client.views("mi2:sealed")) recorded.push_back(view.view_id);
    EXPECT_EQ(recorded, c.view_states);
    // Every built view replica is held until its state is sent.
    std::vector<std::pair<std::string, bool>> held_until_sent;
    // v-broken is missing from view_states and got no handle, so it must not appear among the
    // released handles either. The value true says that the view's state was already in the store
    // when the handle was let go.
    for (const std::string& view : c.view_states) held_until_sent.emplace_back(view, true);
    EXPECT_EQ(engine.released_after_state, held_until_sent);
    // Retirement has two halves that must go together: the engine drops the replicas and the store
    // forgets this worker's replica. If only the first were done, the store would go on listing
    // bytes that are no longer there.
    EXPECT_EQ(engine.unloaded.size(), c.retired ? 1u : 0u);
    size_t unregistered = 0;
    for (const std::string& call : client.calls()) {
      unregistered += call == "unregister_replica_by_worker";
    }
    EXPECT_EQ(unregistered, c.retired ? 1u : 0u);
  }
}

}  // namespace
}  // namespace marrowgate::daemon
