// The assembly calls of one daemon process over gRPC, with the scripted global store answering
// the layout, attempt and operation-lease calls from tables.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "core/common/artifact_hash_cpu.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/layout/v1/layout.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"
#include "marrowgate/rules/operation_rules.h"
#include "tests/support/assembly_store.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scripted_server.h"

namespace assembly_process_test {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace gs = ::marrowgate::global_store::v1;
namespace op = ::marrowgate::operation::v1;
namespace cv1 = ::marrowgate::common::v1;
using marrowgate::testing::AssemblyPiece;
using marrowgate::testing::AssemblyStoreTables;
using marrowgate::testing::RecordedCall;
using marrowgate::testing::ScriptedAnswer;
using marrowgate::testing::ScriptedServer;
using marrowgate::testing::TestDaemon;
using marrowgate::testing::piece_view_id;
using marrowgate::testing::register_piece;
using marrowgate::testing::uint8_canonical_index;

// The store grants this one token with every operation lease. Tests look for it in the keepalive
// requests and count it in the daemon's output, where it has to appear zero times, so the text
// should stay unlike anything the daemon would print on its own.
constexpr char kLeaseToken[] = "scripted-lease-1";

// Each test gets its own scripted store and its own daemon pointed at that store. A test drives
// the daemon through stub_ and then judges what happened from the calls the store recorded, mostly
// the UpdateOperation requests, because seals run on in a worker after the call that started them
// has answered. The handlers share mu_, attempts_ and held_operation_ with the test body.
class AssemblyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MG_SKIP_WITHOUT_ROUTABLE_HOST();
    // The store has to be up before the daemon, since its port goes into the daemon's
    // configuration. The handlers are set in between, so that the daemon's first calls already
    // find their answers.
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    tables_ = std::make_unique<AssemblyStoreTables>(*store_);
    serve_assembly_tables();
    TestDaemon::Setup setup;
    setup.name = "assembly";
    setup.section_lines["high_availability"] = absl::StrCat(
        "  enabled: true\n  heartbeat_interval: 1s\n  global_store_endpoints: [{host: 127.0.0.1, "
        "port: ",
        store_->address().substr(store_->address().rfind(':') + 1), "}]\n");
    auto daemon = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemon_ = *std::move(daemon);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped or failed, and daemon_ is still null then.
    // Otherwise the daemon is stopped here, before any member is destroyed: the store's handlers
    // use mu_, attempts_ and release_held_, which are declared after store_ and therefore go
    // first.
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
    }
  }

  // The store's answers: one layout, bindings and attempts kept as written, every operation lease
  // granted with one token.
  void serve_assembly_tables() {
    gs::ReconcileWorkerStateResponse noop;
    noop.set_result_kind(gs::RECONCILE_RESULT_KIND_NOOP);
    store_->answer_always("ReconcileWorkerState", ScriptedAnswer::ok(noop));
    // An unknown layout is reported in the response's status field while the gRPC call itself
    // succeeds. The daemon turns that into its own NOT_FOUND error, which the "unknown_layout"
    // case checks for layout-2.
    store_->set_handler("GetLayoutSpec", [](const RecordedCall& call) {
      const auto& request = call.request_as<gs::GetLayoutSpecRequest>();
      gs::GetLayoutSpecResponse response;
      if (request.layout_id() != "layout-1") {
        response.set_status(gs::STATUS_NOT_FOUND);
        return ScriptedAnswer::ok(response);
      }
      response.set_status(gs::STATUS_OK);
      response.mutable_record()->set_layout_id("layout-1");
      ::marrowgate::layout::v1::LayoutSpec* layout = response.mutable_record()->mutable_layout();
      layout->set_index_multihash("bindex");
      // Tensor "a" is replicated alike on every rank: its seal writes proof commitments.
      layout->set_proof_schema_version("v1");
      (*layout->mutable_tensors())["a"].set_overlap_mode(
          ::marrowgate::layout::v1::OVERLAP_MODE_REPLICATE_EQUAL);
      return ScriptedAnswer::ok(response);
    });
    // The last write of an attempt id wins, and the answer echoes the attempt just written.
    // Nothing is checked or merged, so GetAssemblyAttempt later returns exactly what the daemon
    // stored last.
    store_->set_handler("UpsertAssemblyAttempt", [this](const RecordedCall& call) {
      const auto& request = call.request_as<gs::UpsertAssemblyAttemptRequest>();
      absl::MutexLock lock(&mu_);
      attempts_[request.attempt().attempt_id()] = request.attempt();
      gs::UpsertAssemblyAttemptResponse response;
      response.set_status(gs::STATUS_OK);
      *response.mutable_attempt() = request.attempt();
      return ScriptedAnswer::ok(response);
    });
    store_->set_handler("GetAssemblyAttempt", [this](const RecordedCall& call) {
      const auto& request = call.request_as<gs::GetAssemblyAttemptRequest>();
      absl::MutexLock lock(&mu_);
      gs::GetAssemblyAttemptResponse response;
      auto it = attempts_.find(request.attempt_id());
      response.set_status(it == attempts_.end() ? gs::STATUS_NOT_FOUND : gs::STATUS_OK);
      if (it != attempts_.end()) *response.mutable_attempt() = it->second;
      return ScriptedAnswer::ok(response);
    });
    // No request is ever refused, not even a second one for an operation already leased, so these
    // tests cannot rely on the store to keep two workers apart. Generation 3 is a value a
    // default-initialised field would not have; the first test finds it again in the attempt and
    // in its PENDING update.
    store_->set_handler("AcquireOperationLease", [](const RecordedCall& call) {
      const auto& request = call.request_as<op::AcquireOperationLeaseRequest>();
      op::AcquireOperationLeaseResponse response;
      response.set_acquired(true);
      response.mutable_lease()->set_operation_id(request.operation_id());
      response.mutable_lease()->set_lease_token(kLeaseToken);
      response.mutable_lease()->set_owner_id(request.owner_id());
      response.mutable_lease()->set_lease_generation(3);
      return ScriptedAnswer::ok(response);
    });
    // A RUNNING update of the operation held_operation_ names waits until release_held_ is
    // notified, so that a worker is still running when a test asks again.
    store_->set_handler("UpdateOperation", [this](const RecordedCall& call) {
      const auto& update = call.request_as<op::UpdateOperationRequest>();
      // The decision is made under mu_ but the wait happens after the lock is dropped. Waiting
      // with mu_ held would block the attempt handlers and other updates for as long as the worker
      // is held. The pointer stays good because release_held_ is a member of the fixture.
      absl::Notification* hold = nullptr;
      {
        absl::MutexLock lock(&mu_);
        if (update.operation_id() == held_operation_ &&
            update.status().state() == op::OPERATION_STATE_RUNNING) {
          hold = &release_held_;
        }
      }
      // The 30 s limit lets the worker go on even if a test never notifies. Once notified, the
      // wait returns at once, so later RUNNING updates of the same operation pass straight
      // through.
      if (hold != nullptr) hold->WaitForNotificationWithTimeout(absl::Seconds(30));
      return ScriptedAnswer::ok(op::UpdateOperationResponse());
    });
    store_->answer_always("KeepaliveOperationLease",
                          ScriptedAnswer::ok(op::KeepaliveOperationLeaseResponse()));
    op::ReleaseOperationLeaseResponse released;
    released.set_released(true);
    store_->answer_always("ReleaseOperationLease", ScriptedAnswer::ok(released));
  }

  // This is the smallest request the daemon accepts for layout-1. The slot id and the structural
  // view id are both "a" because a piece requirement is refused when the two differ. No piece or
  // occupancy is set up for that slot, so a seal of this attempt has nothing to work with.
  static v2::StartAssemblyAttemptRequest attempt_request() {
    v2::StartAssemblyAttemptRequest request;
    request.set_layout_id("layout-1");
    v2::AssemblyRequirement* r = request.mutable_requirements()->add_inline_requirements();
    r->set_slot_id("a");
    r->mutable_target()->set_kind(v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW);
    r->mutable_target()->set_structural_view_id("a");
    r->set_coverage_contract("pp_structural_view");
    return request;
  }

  // SealAssemblyAttempt of the attempt: the operation it answers, empty with a test failure.
  std::string seal_attempt(const std::string& attempt_id) {
    v2::SealAssemblyAttemptRequest seal;
    seal.set_attempt_id(attempt_id);
    v2::SealAssemblyAttemptResponse sealed;
    grpc::ClientContext context;
    const grpc::Status status = stub_->SealAssemblyAttempt(&context, seal, &sealed);
    // An EXPECT is used because ASSERT macros return void and cannot stand in a function with a
    // result. After a failed call the response is still default, which is where the empty id comes
    // from.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return sealed.operation().operation_id();
  }

  // The updates of one operation in the order the store got them.
  std::vector<op::UpdateOperationRequest> updates(const std::string& operation_id) const {
    std::vector<op::UpdateOperationRequest> out;
    // The store records the updates of all operations in one list, so they are filtered by id
    // here. The result is a copy taken at this moment: a caller that needs later updates has to
    // call again.
    for (const RecordedCall& call : store_->calls("UpdateOperation")) {
      const auto& update = call.request_as<op::UpdateOperationRequest>();
      if (update.operation_id() == operation_id) out.push_back(update);
    }
    return out;
  }
  bool wait_for_state(const std::string& operation_id, op::OperationState state) const {
    return wait_for_any_state(operation_id, {state});
  }
  // Until the operation ends, SUCCESS or FAILED.
  bool wait_for_end(const std::string& operation_id) const {
    return wait_for_any_state(operation_id,
                              {op::OPERATION_STATE_SUCCESS, op::OPERATION_STATE_FAILED});
  }
  // Looks through the whole history of the operation, not just its latest update, so a state that
  // was reached and then left still counts. Returns false after about 30 s; the last wait may run
  // up to a second past the deadline.
  bool wait_for_any_state(const std::string& operation_id,
                          const std::vector<op::OperationState>& states) const {
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    size_t seen = 0;
    while (absl::Now() < deadline) {
      for (const op::UpdateOperationRequest& update : updates(operation_id)) {
        if (std::find(states.begin(), states.end(), update.status().state()) != states.end()) {
          return true;
        }
      }
      // The count covers updates of every operation and is taken after the scan. If the scan saw
      // two updates and a third arrives before this line, seen is 3 and the wait is for a fourth.
      // The one-second limit then ends the wait and the next scan finds the third, so such an
      // arrival costs a delay and is not lost.
      seen = store_->calls("UpdateOperation").size();
      store_->wait_for_calls("UpdateOperation", seen + 1, absl::Seconds(1));
    }
    return false;
  }


  // The canonical artifact the pieces make up: tensor "a" (two 4 MiB proof chunks, the second of
  // 4 KiB) and tensor "b", one piece (a structural view of the whole tensor) each.
  static constexpr uint64_t kSizeA = (4u << 20) + 4096;
  static constexpr uint64_t kSizeB = 64u << 10;
  // The pieces must lie end to end, since canonical_bytes() is sized as the plain sum of both.
  // Piece "a" covers bytes 0 to 4198399 and piece "b" the 65536 bytes from 4198400, 4263936 in
  // all.
  static std::vector<AssemblyPiece> pieces() { return {{"a", 0, kSizeA}, {"b", kSizeA, kSizeB}}; }
  static const std::string& canonical_index() {
    // Built once on first use and never freed, so the returned reference stays valid for the rest
    // of the process and no destructor runs at exit. canonical_bytes() does the same, which also
    // spares filling 4 MB for each call.
    static const std::string* index = new std::string(uint8_canonical_index(pieces()));
    return *index;
  }
  static const std::string& canonical_bytes() {
    static const std::string* bytes = [] {
      auto* out = new std::string(kSizeA + kSizeB, '\0');
      // The first term alone would repeat every 256 bytes; the second changes every 4096, so
      // neighbouring pages differ and a piece read from the wrong page changes the hash. Byte 0 is
      // 0, byte 1 is 131, and byte 4096 is 1 because its product ends in a zero byte and the shift
      // gives 1. The whole pattern repeats after 1 MiB.
      for (size_t i = 0; i < out->size(); ++i) (*out)[i] = static_cast<char>((i * 131) ^ (i >> 12));
      return out;
    }();
    return *bytes;
  }
  // The id is worked out from the piece together with the canonical index, so changing either
  // piece changes the ids of both. Attempts over real pieces use it as slot id and as structural
  // view id alike.
  static std::string view_id(const AssemblyPiece& piece) {
    return piece_view_id(piece, canonical_index());
  }
  // "mi2:" + the canonical index's multihash + ":" + the data multihash of the canonical bytes.
  static std::string sealed_id() {
    // The expected id is computed here from the bytes themselves and not from anything the daemon
    // answered. A seal that put the pieces together in the wrong order or dropped one would give
    // another data multihash.
    const std::string& bytes = canonical_bytes();
    return absl::StrCat("mi2:", *marrowgate::common::compute_index_multihash(canonical_index(), ""),
                        ":", *marrowgate::common::compute_data_multihash(bytes.data(), bytes.size()));
  }
  // The ASSERT below leaves only this function, so callers have to test HasFatalFailure() before
  // they go on. Without that check a test would seal an assembly with pieces missing and report a
  // misleading second failure.
  void register_pieces(const std::string& assembly_id) {
    for (const AssemblyPiece& piece : pieces()) {
      absl::StatusOr<std::string> registered = register_piece(
          *stub_, assembly_id, canonical_index(), canonical_bytes().size(), piece,
          [&](uint64_t at, uint64_t length) {
            // The offset asked for is relative to the piece and is moved to its place in the whole
            // artifact. For piece "b", position 0 reads from byte 4198400.
            return canonical_bytes().substr(piece.offset + at, length);
          });
      ASSERT_TRUE(registered.ok()) << registered.status() << daemon_->process().all();
      EXPECT_EQ(*registered, view_id(piece));
    }
  }

  // The "accepted" occupancy of the piece's slot, as its contributor (this daemon, the scripted
  // store's first worker) writes it under a use lease good for an hour.
  void occupy(const std::string& attempt_id, const AssemblyPiece& piece) {
    gs::AssemblySlotOccupancy occupancy;
    occupancy.set_attempt_id(attempt_id);
    occupancy.set_slot_id(view_id(piece));
    occupancy.set_structural_view_id(view_id(piece));
    occupancy.set_binding_id(absl::StrCat("binding-", piece.tensor));
    occupancy.set_binding_value_id("value-1");
    occupancy.set_contributor_daemon_id("worker-1");
    occupancy.set_lease_id(absl::StrCat("use-lease-", piece.tensor));
    occupancy.set_lease_generation(1);
    occupancy.mutable_lease_expires_at()->set_seconds(absl::ToUnixSeconds(absl::Now()) + 3600);
    occupancy.set_state("accepted");
    tables_->put_occupancy(occupancy);
  }
  // The result of the operation's SUCCESS update; fails the test when it did not succeed.
  v2::SealAssemblyResult succeeded(const std::string& operation_id) const {
    // Only the last update is judged, so call this after wait_for_end() has returned true;
    // earlier, the last update may still be a progress report. On failure the empty result is
    // returned, so the caller's own checks fail as well but nothing crashes.
    v2::SealAssemblyResult result;
    const std::vector<op::UpdateOperationRequest> seen = updates(operation_id);
    if (seen.empty() || seen.back().status().state() != op::OPERATION_STATE_SUCCESS) {
      ADD_FAILURE() << "no success: "
                    << (seen.empty() ? std::string("no update") : seen.back().DebugString());
      return result;
    }
    // The result travels as a protobuf Any. UnpackTo returns false when the packed message is of
    // another type, so this checks the kind of result as well as reading it.
    EXPECT_TRUE(seen.back().status().result().UnpackTo(&result));
    return result;
  }

  // Declared first, so that it outlives the store serving from it.
  std::unique_ptr<AssemblyStoreTables> tables_;
  std::unique_ptr<ScriptedServer> store_;
  // Declared after store_, so it is destroyed first and the daemon does not outlive the store it
  // calls.
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  // Test bodies write held_operation_ while the store's handlers may be reading it, so both sides
  // take this lock.
  absl::Mutex mu_;
  std::map<std::string, gs::AssemblyAttempt> attempts_ ABSL_GUARDED_BY(mu_);
  std::string held_operation_ ABSL_GUARDED_BY(mu_);
  // A Notification can be notified only once, and a second Notify() is a fatal error. One fixture
  // can therefore hold and release one worker; a test that needs two holds needs two
  // notifications.
  absl::Notification release_held_;
};

// Follows one attempt from refused requests through its open state to a failing seal. The steps
// build on each other: the operation id taken from the start answer is the one whose PENDING,
// RUNNING and FAILED updates are checked afterwards.
TEST_F(AssemblyProcessTest, AnAttemptStaysPendingUnderItsRenewedLeaseUntilASealTakesIt) {
  // Bad requests get their texts and the daemon serves on.
  struct Case {
    const char* name;
    std::function<void(v2::StartAssemblyAttemptRequest&)> edit;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"no_layout", [](auto& r) { r.clear_layout_id(); }, grpc::StatusCode::INVALID_ARGUMENT,
       "layout_id is required"},
      {"unknown_coverage",
       [](auto& r) {
         r.mutable_requirements()->mutable_inline_requirements(0)->set_coverage_contract(
             "PP_STRUCTURAL_VIEW");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "unknown coverage_contract: PP_STRUCTURAL_VIEW"},
      {"unknown_layout", [](auto& r) { r.set_layout_id("layout-2"); }, grpc::StatusCode::NOT_FOUND,
       "layout spec not found for layout-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a request that would be accepted and changes one field, so the text
    // that comes back can only be about that field.
    v2::StartAssemblyAttemptRequest request = attempt_request();
    c.edit(request);
    v2::StartAssemblyAttemptResponse response;
    grpc::ClientContext context;
    const grpc::Status status = stub_->StartAssemblyAttempt(&context, request, &response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  ASSERT_TRUE(daemon_->serving());

  v2::StartAssemblyAttemptResponse started;
  {
    grpc::ClientContext context;
    const grpc::Status status = stub_->StartAssemblyAttempt(&context, attempt_request(), &started);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  }
  const v2::AssemblyAttemptRef& attempt = started.attempt();
  EXPECT_TRUE(absl::StartsWith(attempt.attempt_id(), "cgid:assembly-attempt-"));
  EXPECT_EQ(attempt.layout_id(), "layout-1");
  EXPECT_EQ(attempt.coordinator_generation(), 3u);
  const std::string operation_id = attempt.coordinator_operation().operation_id();
  EXPECT_EQ(operation_id, *marrowgate::rules::assembly_attempt_operation_id(attempt.attempt_id()));
  // The updates are read without waiting. This holds the daemon to an order: the PENDING update
  // must have reached the store before StartAssemblyAttempt answers.
  const std::vector<op::UpdateOperationRequest> pending = updates(operation_id);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].status().state(), op::OPERATION_STATE_PENDING);
  EXPECT_EQ(pending[0].status().message(), "assembly attempt open");
  EXPECT_EQ(pending[0].lease_generation(), 3u);

  // The coordinator lease is renewed 5 s later, with the lease's token and a ttl of 0.
  ASSERT_TRUE(store_->wait_for_calls("KeepaliveOperationLease", 1, absl::Seconds(30)));
  const auto& keepalive =
      store_->calls("KeepaliveOperationLease")[0].request_as<op::KeepaliveOperationLeaseRequest>();
  EXPECT_EQ(keepalive.lease_token(), kLeaseToken);
  EXPECT_EQ(keepalive.ttl_ms(), 0u);
  // The token never reaches the log.
  EXPECT_EQ(daemon_->process().count(kLeaseToken), 0);

  // The seal takes the same operation over and ends it: no contributor occupies the attempt's
  // slot, so the readiness cut fails before anything is sealed.
  EXPECT_EQ(seal_attempt(attempt.attempt_id()), operation_id);
  ASSERT_TRUE(wait_for_state(operation_id, op::OPERATION_STATE_FAILED)) << daemon_->process().all();
  const std::vector<op::UpdateOperationRequest> seen = updates(operation_id);
  // Index 0 is the PENDING update checked above, so index 1 is the first one the seal's worker
  // wrote. The end is read from back(), which leaves room for progress updates in between.
  EXPECT_EQ(seen[1].status().state(), op::OPERATION_STATE_RUNNING);
  EXPECT_EQ(seen[1].status().message(), "sealing");
  EXPECT_EQ(seen.back().status().message(), "seal failed");
  EXPECT_EQ(seen.back().status().error().message(),
            "required slot_id missing from live contributor set: a");
  ASSERT_TRUE(store_->wait_for_calls("ReleaseOperationLease", 1, absl::Seconds(30)));
  EXPECT_TRUE(daemon_->serving());
}

// Two starts for one assembly have to answer the same operation while its worker runs. The exact
// count of updates at the end shows that the second call joined the first worker and did not start
// another.
TEST_F(AssemblyProcessTest, StartSealAssemblyAnswersOneOperationAndReportsItsEnd) {
  v2::StartSealAssemblyRequest request;
  request.set_assembly_id("cgid:assembly-workspace-none");
  request.set_layout_id("layout-1");
  // The operation id follows from the assembly id alone, so the test knows it before the first
  // call and can set the hold in time.
  const std::string operation_id =
      *marrowgate::rules::seal_assembly_operation_id("cgid:assembly-workspace-none");
  {
    // The worker stays at its RUNNING update until both calls are answered: a worker that has
    // ended frees its operation, and a later start would seal again under the same id.
    absl::MutexLock lock(&mu_);
    held_operation_ = operation_id;
  }
  for (int i = 0; i < 2; ++i) {
    v2::StartSealAssemblyResponse response;
    grpc::ClientContext context;
    const grpc::Status status = stub_->StartSealAssembly(&context, request, &response);
    // These checks are not fatal on purpose: returning here would skip Notify() below and leave
    // the worker held while TearDown stops the daemon.
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.operation().operation_id(), operation_id);
    EXPECT_EQ(response.operation().kind(), "seal_assembly");
  }
  release_held_.Notify();
  // Nothing was assembled under that id: the one worker's seal fails, and the operation says why.
  ASSERT_TRUE(wait_for_state(operation_id, op::OPERATION_STATE_FAILED)) << daemon_->process().all();
  const std::vector<op::UpdateOperationRequest> seen = updates(operation_id);
  // Two updates are one RUNNING and one FAILED. A second worker would have added a "sealing" of
  // its own.
  ASSERT_EQ(seen.size(), 2u) << daemon_->process().all();
  EXPECT_EQ(seen[0].status().message(), "sealing");
  EXPECT_EQ(seen[1].status().message(), "seal failed");
  EXPECT_FALSE(seen[1].status().error().status_code().empty());

  // A request without an assembly id is refused in the call itself, so there is no operation to
  // wait for.
  v2::StartSealAssemblyRequest empty;
  v2::StartSealAssemblyResponse response;
  grpc::ClientContext context;
  const grpc::Status refused = stub_->StartSealAssembly(&context, empty, &response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "assembly_id is required");
}


// The full path of an attempt that succeeds: start it, register the pieces in its workspace,
// occupy both slots, seal, then check the artifact, the occupancies and the leases.
TEST_F(AssemblyProcessTest, AnAttemptOverRegisteredPiecesSealsToTheirContentId) {
  // Pieces are registered under this daemon's worker identity.
  ASSERT_TRUE(store_->wait_for_calls("RegisterWorker", 1, absl::Seconds(30)));
  v2::StartAssemblyAttemptRequest request;
  request.set_layout_id("layout-1");
  for (const AssemblyPiece& piece : pieces()) {
    v2::AssemblyRequirement* r = request.mutable_requirements()->add_inline_requirements();
    r->set_slot_id(view_id(piece));
    r->mutable_target()->set_kind(v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW);
    r->mutable_target()->set_structural_view_id(view_id(piece));
    r->set_coverage_contract("pp_structural_view");
  }
  v2::StartAssemblyAttemptResponse started;
  {
    grpc::ClientContext context;
    const grpc::Status status = stub_->StartAssemblyAttempt(&context, request, &started);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  const v2::AssemblyAttemptRef& attempt = started.attempt();
  // The workspace id is known only from the start answer, so the pieces cannot be registered any
  // earlier. Registration and occupancy both have to be in place before the seal, which looks for
  // a live contributor in every required slot.
  register_pieces(attempt.workspace_assembly_id());
  if (HasFatalFailure()) return;
  for (const AssemblyPiece& piece : pieces()) occupy(attempt.attempt_id(), piece);

  const std::string operation_id = seal_attempt(attempt.attempt_id());
  ASSERT_TRUE(wait_for_end(operation_id)) << daemon_->process().all();
  const v2::SealAssemblyResult result = succeeded(operation_id);
  EXPECT_EQ(result.artifact().artifact_id(), sealed_id()) << daemon_->process().all();
  EXPECT_EQ(result.artifact().total_size(), kSizeA + kSizeB);
  const std::map<std::string, std::string> states =
      tables_->occupancy_states(attempt.attempt_id());
  // The size is checked first because the loop below would pass without checking anything if the
  // map were empty.
  EXPECT_EQ(states.size(), 2u);
  for (const auto& [slot, state] : states) EXPECT_EQ(state, "released") << slot;

  // The worker released the lease, and nobody keeps the coordinator's alive any more: for a
  // whole renewal period after the release no keepalive arrives but one already on its way then.
  ASSERT_TRUE(store_->wait_for_calls("ReleaseOperationLease", 1, absl::Seconds(30)));
  const absl::Time released = store_->calls("ReleaseOperationLease")[0].arrival;
  // Renewals come 5 s apart, so watching for 6 s covers a whole period. With the release at second
  // 10, a keepalive at 10.4 is accepted as already on its way, one at 13 fails the test, and the
  // watch ends at 16.
  const absl::Time watched_until = released + absl::Seconds(6);
  // seen is kept across rounds, so each keepalive is checked once. The time is tested after the
  // scan, which means the calls recorded during the last wait are still looked at before the loop
  // ends.
  for (size_t seen = 0;;) {
    const std::vector<RecordedCall> keepalives = store_->calls("KeepaliveOperationLease");
    for (; seen < keepalives.size(); ++seen) {
      EXPECT_LT(keepalives[seen].arrival, released + absl::Seconds(1)) << "keepalive " << seen;
    }
    if (absl::Now() >= watched_until) break;
    store_->wait_for_calls("KeepaliveOperationLease", seen + 1, watched_until - absl::Now());
  }
  EXPECT_EQ(daemon_->process().count(kLeaseToken), 0);
  EXPECT_TRUE(daemon_->serving());
}

// Here the assembly is sealed by its id, with no attempt and no occupancies. The hold on the
// worker makes the two start calls overlap with a running seal that is going to succeed, so a
// second worker would show up as a second "sealing".
TEST_F(AssemblyProcessTest, StartSealAssemblyTwiceRunsOneWorkerThatWritesProofs) {
  ASSERT_TRUE(store_->wait_for_calls("RegisterWorker", 1, absl::Seconds(30)));
  const std::string assembly_id = "cgid:team.assembly-1";
  register_pieces(assembly_id);
  if (HasFatalFailure()) return;
  const std::string operation_id =
      *marrowgate::rules::seal_assembly_operation_id(assembly_id);
  {
    absl::MutexLock lock(&mu_);
    held_operation_ = operation_id;  // the worker stays at its RUNNING update meanwhile
  }
  v2::StartSealAssemblyRequest request;
  request.set_assembly_id(assembly_id);
  request.set_layout_id("layout-1");
  for (int i = 0; i < 2; ++i) {
    v2::StartSealAssemblyResponse response;
    grpc::ClientContext context;
    const grpc::Status status = stub_->StartSealAssembly(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.operation().operation_id(), operation_id);
  }
  // Waiting for the first update before the release proves that a worker got as far as RUNNING
  // after the two calls were answered.
  ASSERT_TRUE(store_->wait_for_calls("UpdateOperation", 1, absl::Seconds(30)));
  release_held_.Notify();
  ASSERT_TRUE(wait_for_end(operation_id)) << daemon_->process().all();
  const v2::SealAssemblyResult result = succeeded(operation_id);
  EXPECT_EQ(result.artifact().artifact_id(), sealed_id()) << daemon_->process().all();
  // One worker started (its RUNNING "sealing"; the progress updates say "hashing ...").
  int started = 0;
  for (const op::UpdateOperationRequest& update : updates(operation_id)) {
    started += update.status().message() == "sealing";
  }
  EXPECT_EQ(started, 1);

  // One commitment per 4 MiB chunk of the replicated tensor, its SHA-256.
  std::vector<std::string> want;
  // The loop runs for offsets 0 and 4194304. The first digest covers a full 4 MiB and the second
  // the remaining 4096 bytes, which std::min picks; the next offset, 8388608, is past the end.
  // Only tensor "a" is hashed, as the layout marks no other tensor as replicated.
  for (uint64_t at = 0; at < kSizeA; at += 4u << 20) {
    const std::vector<uint8_t> digest = marrowgate::common::sha256(
        canonical_bytes().data() + at, std::min<uint64_t>(4u << 20, kSizeA - at));
    want.emplace_back(digest.begin(), digest.end());
  }
  std::vector<std::string> got;
  for (const RecordedCall& call : store_->calls("WriteTensorProofCommitments")) {
    const auto& write = call.request_as<gs::WriteTensorProofCommitmentsRequest>();
    EXPECT_EQ(write.mi2_id(), sealed_id());
    EXPECT_EQ(write.proof_schema_version(), "v1");
    for (const gs::TensorProofCommitmentWrite& c : write.commitments()) {
      EXPECT_EQ(c.tensor_name(), "a");
      // got grows by one per commitment, so its size is the next index expected. Chunks must
      // therefore arrive in order, 0 and then 1, even when they are spread over several write
      // calls.
      EXPECT_EQ(c.proof_chunk_idx(), got.size());
      got.push_back(c.digest());
    }
  }
  EXPECT_EQ(got, want);
  ASSERT_TRUE(store_->wait_for_calls("ReleaseOperationLease", 1, absl::Seconds(30)));
  EXPECT_TRUE(daemon_->serving());
}

}  // namespace
}  // namespace assembly_process_test
