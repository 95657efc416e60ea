/*
 * Drives home_batch_get against one scripted home shard and checks the form, status and log lines
 * of its answers. The fixture owns the store, broker, budgets and peer cache, and its get() builds
 * fresh dependencies and options from them for every call, so a test scripts a case by changing
 * fixture state before it calls get(). read_back() then follows an item's inline bytes, own
 * reference or pack slice to real bytes, which ties the response to what put() stored. Tests that
 * need an unusual dependency set, verbosity or request call home_batch_get directly. Further tests
 * cover the exists lookup and the response counter by themselves.
 */
#include "daemon/service/byte_artifacts/byte_artifact_home_get.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/testing/log_capture.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/testing/body_engine.h"
#include "daemon/service/testing/fake_home_body_store.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using testing::BodyEngine;
using testing::FakeHomeBodyStore;
using testing::local_bytes;
using testing::pattern_bytes;
using testing::sha256_hex;
using testing::sized_invariant;
using testing::strict_invariant;

constexpr PayloadRefDirection kGet = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET;
// The broker, the dependencies and the peer cache are all given this one instant, so expiry in
// these tests does not depend on the wall clock. Times such as kNow + absl::Hours(1) are therefore
// still ahead for a whole run.
const absl::Time kNow = absl::FromUnixSeconds(1800000000);
// The bound is inclusive: a body of 16 bytes travels inline, one of 17 does not.
constexpr uint64_t kThreshold = 16;

// Ids differ only in the number, so a distinct n gives a distinct artifact. Tests that loop over
// cases count n up because the store outlives each case.
std::string artifact(int n) { return absl::StrCat("cgid:byte_artifact~ns~eng~model", n, "~l~k"); }

// The home get's response-shape and pack lines are verbose (level 1); a test that reads them
// turns them on for its own run. The file's level, once set, outlives the helper (it is restored,
// not removed), so a test that reads lines of another verbosity sets that level with it too.
class VerboseHomeGetLines {
 public:
  // SetVLOGLevel returns the level it replaces, which the destructor needs to put back. The
  // setting is process-wide, so an object of this class must be in scope while the call under test
  // runs, not only while its log is read.
  explicit VerboseHomeGetLines(int level = 1)
      : before_(google::SetVLOGLevel("byte_artifact_home_get", level)) {}
  ~VerboseHomeGetLines() { google::SetVLOGLevel("byte_artifact_home_get", before_); }

 private:
  const int before_;
};

// The defaults are the one fence the fixture's validate_fence accepts. Tests pass generation 2 for
// a refusal with a redirect, 9 for a refusal whose redirect has generation 0, and 0 for a
// malformed fence.
v2::RouteFence fence(uint64_t generation = 1, std::string holder = "daemon-a") {
  v2::RouteFence f;
  f.set_shard_id(0);
  f.set_lease_generation(generation);
  f.set_holder_daemon_id(std::move(holder));
  f.set_routing_epoch(1);
  return f;
}

// One home, "daemon-a", of a single shard under lease generation 1, with a live engine, an
// in-memory body store and a real payload broker; other daemons' support is scripted.
class HomeGetTest : public ::testing::Test {
 public:
  // Options are fixed when the broker is built, so a test that varies them calls this again for
  // each case. deps() copies the raw pointer, so a HomeBatchGetDeps made before a rebuild must not
  // be used after it.
  void make_broker(PayloadTransportBroker::Options options = {}) {
    broker_ = std::make_unique<PayloadTransportBroker>("daemon-a", &keys_, &leases_, &kernel_,
                                                       std::move(options), [] { return kNow; });
  }

  // Everything here points into the fixture or captures it, so the result must not outlive the
  // test. It is cheap to build and is rebuilt for each get(), which is how a replaced broker or
  // reconcile hook comes into effect.
  HomeBatchGetDeps deps() {
    HomeBatchGetDeps d;
    // This has three outcomes. Generation 0 is an error that fails the whole call, generation 1
    // held by daemon-a is accepted, and anything else is a verdict with rejected set, which is
    // still an OK status. The difference decides whether the caller gets an answer per item or
    // none.
    d.validate_fence = [](const v2::RouteFence& f, absl::Time) -> absl::StatusOr<HomeFenceVerdict> {
      if (f.lease_generation() == 0) {
        return absl::InvalidArgumentError("fence.lease_generation must be > 0");
      }
      HomeFenceVerdict verdict;
      if (f.lease_generation() != 1 || f.holder_daemon_id() != "daemon-a") {
        verdict.rejected = true;
        verdict.message = "stale shard lease fence";
        // The refused generation chooses the redirect: 2 is sent to daemon-b at generation 5,
        // while 9 is sent there at generation 0, the value the response must leave out.
        verdict.redirect = fence(f.lease_generation() == 9 ? 0 : 5, "daemon-b");
        return verdict;
      }
      verdict.lease_generation = 1;
      return verdict;
    };
    d.invalidate_backing = [this](const std::string& id, absl::Time) {
      absl::MutexLock lock(&mu_);
      invalidated_.push_back(id);
    };
    // The arguments are ignored and the answer is read through the fixture when the restore runs,
    // so a test can change restore_answer_ between calls without building new dependencies.
    d.restore_policy_backed_body =
        [this](const ResolvedSourceCapability&, const HomeAuthorityContext&,
               std::string_view) -> absl::StatusOr<ResolvedSourceCapability> {
      return restore_answer_;
    };
    // This is a copy, unlike restore_answer_. Assigning reconcile_ later does not reach
    // dependencies that were already built.
    d.reconcile_policy_visibility = reconcile_;
    d.authority = &authority_;
    d.broker = broker_.get();
    d.peer_support = &peers_;
    d.stage_budget = &budget_;
    d.daemon_id = "daemon-a";
    d.clock = [] { return kNow; };
    return d;
  }

  // The two budgets are read from the fixture at each call, so a test lowers them before get().
  // One shard and epoch 1 agree with the default fence.
  HomeBatchGetOptions options() {
    HomeBatchGetOptions o;
    o.routing.shard_count = 1;
    o.routing.routing_epoch = 1;
    o.routing.inline_payload_threshold_bytes = kThreshold;
    o.inline_budget_bytes = inline_budget_;
    o.answer_budget_bytes = answer_budget_;
    return o;
  }

  // Stores `bytes` under `id` (strict, or by layout and size) in the scope of generation 1.
  void put(const std::string& id, const std::string& bytes, bool strict = true) {
    // A strict invariant is made from the bytes themselves, a sized one only from the layout and
    // the length. The second kind leaves the body without a digest, which matters when it has to
    // be sent by reference.
    const v2::PutIfAbsentInvariant invariant =
        strict ? strict_invariant("layout", bytes) : sized_invariant("layout", bytes.size());
    // ASSERT_TRUE needs a function returning void and leaves only that function. A failed put() is
    // recorded as a failure, but the calling test runs on.
    absl::StatusOr<StagedBody> body = backing_.stage_body_fast_cpu(
        id, invariant, local_bytes(bytes), 0, "", BodyAccessClass::kHomeDefault, 0, {});
    ASSERT_TRUE(body.ok()) << body.status();
    // Only a conflict counts as a failure; other results of the put are accepted. The scope 0, 1,
    // 1 uses the same numbers as the default fence, so the entries are found by a get that passes
    // it.
    ASSERT_NE(store_.put_if_absent(id, invariant, *body, BodyScope{0, 1, 1}, kNow, std::nullopt),
              PutIfAbsentResult::kConflict);
  }

  // An entry of `size` bytes visible by policy only, so a get of it goes through the restore.
  void install_policy_entry(const std::string& id, uint64_t size) {
    // The body descriptor stays empty and the same content descriptor is given to both the entry
    // and its visibility reference. The reference expires an hour after kNow, so it is live at the
    // fixed clock.
    VerifiedContentDescriptor content;
    content.layout_kind = 1;
    content.layout_value = "layout";
    content.logical_size_bytes = size;
    store_.install_policy_entry(
        id, BodyDescriptor{}, content,
        PolicyVisibilityRef{"shared_disk:t1", 1, content, "t1", kNow + absl::Hours(1)},
        BodyScope{0, 1, 1});
  }

  // With a null status the call itself must succeed, and a failure is reported here. A test that
  // expects an error passes a status and checks it. An empty requester leaves the field unset
  // rather than set to an empty string.
  v2::HomeBatchGetResponse get(const std::vector<std::string>& ids, std::string requester = "",
                               absl::Status* status = nullptr, v2::RouteFence f = fence()) {
    v2::HomeBatchGetRequest request;
    *request.mutable_fence() = f;
    for (const std::string& id : ids) request.add_artifact_ids(id);
    // read_back() fetches with this same operation id, so the two must be changed together.
    request.set_operation_id("op-1");
    if (!requester.empty()) request.set_requester_daemon_id(requester);
    v2::HomeBatchGetResponse response;
    const absl::Status s = home_batch_get(deps(), options(), request, &response);
    if (status != nullptr) {
      *status = s;
    } else {
      EXPECT_TRUE(s.ok()) << s;
    }
    return response;
  }

  // The bytes an item names, read back as the requester would.
  std::string read_back(const v2::HomeBatchGetResponse& response, int index) {
    // The forms are tried in the order inline, own reference, slice. An item without a payload,
    // such as a miss, yields an empty string without failing, so a caller must compare the result
    // with the bytes it expects.
    const v2::HomeBatchGetItem& item = response.items(index);
    if (!item.inline_payload().empty()) return item.inline_payload();
    if (!item.payload_ref().empty()) {
      auto chunk = broker_->fetch_payload_ref_chunk(item.payload_ref(), item.artifact_id(), kNow, 0,
                                                    0, kGet, "op-1");
      EXPECT_TRUE(chunk.ok()) << chunk.status();
      return chunk.ok() ? chunk->chunk : "";
    }
    if (!item.has_batch_payload_slice()) return "";
    // A slice names its transport by id, not by position, so the transports are searched. A slice
    // whose transport is not in the response ends as an empty string.
    for (const v2::BatchPayloadTransport& transport : response.batch_transports()) {
      if (transport.transport_id() != item.batch_payload_slice().transport_id()) continue;
      // Only packs behind a gRPC chunk reference can be read this way. The communicator test opens
      // its transports through the broker instead.
      EXPECT_TRUE(transport.has_grpc_chunk_ref());
      auto chunk = broker_->fetch_batch_payload_ref_chunk(
          transport.grpc_chunk_ref().batch_payload_ref(), kNow, 0, 0, kGet, "op-1");
      EXPECT_TRUE(chunk.ok()) << chunk.status();
      if (!chunk.ok()) return "";
      // Offsets count from the start of the whole pack. In a pack of 20, 30 and 40 bytes the third
      // item is substr(50, 40) of the 90 fetched.
      return chunk->chunk.substr(item.batch_payload_slice().offset(),
                                 item.batch_payload_slice().length());
    }
    return "";
  }

  std::vector<std::string> invalidated() {
    absl::MutexLock lock(&mu_);
    return invalidated_;
  }

  // Members below take pointers to members above: authority_ to store_, backing_ to the engine,
  // and the broker to keys_, leases_ and kernel_. Construction follows this order and destruction
  // reverses it, so a pointed-to member has to stay above its user.
  BodyEngine engine_;
  FakeHomeBodyStore store_;
  HomeShardAuthority authority_{&store_};
  BodyBackingManager backing_{engine_.get()};
  // The broker holds the address of this member, so a test that needs a broker unable to sign
  // assigns a new value here instead of handing over another object.
  capability_token::CapabilityTokenKeys keys_{{1, "home-get-secret"}, {}};
  SessionLifecycleManager leases_{nullptr, nullptr, nullptr, nullptr};
  LifecycleKernel kernel_{"daemon-a"};
  std::unique_ptr<PayloadTransportBroker> broker_;
  // Counts runs of the lookup below, which lets a test prove that this daemon and unnamed
  // requesters are not looked up.
  int peer_fetches_ = 0;
  PeerTransportSupportCache peers_{
      2,
      [this](const std::string& id, absl::Time) -> std::optional<RequesterTransportSupport> {
        ++peer_fetches_;
        // Only daemon-b has known support. Any other name stands for a requester whose support
        // cannot be found, and such a requester must still be served.
        if (id != "daemon-b") return std::nullopt;
        RequesterTransportSupport s;
        s.protocol_version = 2;
        s.grpc_chunk_ref_enabled = true;
        s.communicator_source_enabled = true;
        s.host_memory_export_enabled = true;
        return s;
      },
      [] { return kNow; }};
  // The first number bounds what one consumer may have staged, the second what all consumers have
  // together: 1 MiB and 8 MiB. Tests assign a new budget in place, which keeps the pointer given
  // to deps() valid.
  StagedPackBudget budget_{1 << 20, 8 << 20};
  // This default of 32 MiB and the 56 MiB below are far above what the tests send inline, so the
  // limits come into play only where a test lowers them.
  uint64_t inline_budget_ = 32 << 20;
  uint64_t answer_budget_ = 56 << 20;
  // Until a test sets something else, a get of a policy entry finds its persisted copy gone and
  // should answer MISS.
  absl::StatusOr<ResolvedSourceCapability> restore_answer_ = absl::NotFoundError("gone");
  // Empty by default, so a call runs without a reconcile. A test that sets it usually captures its
  // own locals by reference, so the function must not be called after that test body ends.
  std::function<void(const std::vector<std::string>&, const HomeAuthorityContext&)> reconcile_;
  absl::Mutex mu_;
  std::vector<std::string> invalidated_ ABSL_GUARDED_BY(mu_);
};

TEST_F(HomeGetTest, EachItemTravelsInTheFormItsSizeAndTheLimitsGive) {
  struct Case {
    const char* name;
    uint32_t version;
    uint64_t limit;
    uint64_t size;
    const char* form;  // "inline", "slice", "ref"
  };
  // The threshold is tested before the transport rules, so 16 bytes go inline though transports
  // are on. A limit of 0 means no limit, which lets 4096 bytes into a pack. A limit of 64 admits
  // 64 bytes and sends 65 by reference. Version 0 turns packs off, so even 17 bytes go by
  // reference.
  const Case cases[] = {
      {"at_threshold", 2, 0, kThreshold, "inline"}, {"one_more", 2, 0, kThreshold + 1, "slice"},
      {"no_limit_any_size", 2, 0, 4096, "slice"},   {"transports_off", 0, 0, kThreshold + 1, "ref"},
      {"exactly_the_limit", 2, 64, 64, "slice"},    {"past_the_limit", 2, 64, 65, "ref"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadTransportBroker::Options options;
    options.batch_transport_protocol_version = c.version;
    options.max_batch_payload_bytes = c.limit;
    make_broker(options);
    // The store is kept from case to case while the sizes change, so each case needs an id of its
    // own.
    const std::string id = artifact(n++);
    const std::string bytes = pattern_bytes(c.size, n);
    put(id, bytes);
    v2::HomeBatchGetResponse response = get({id});
    ASSERT_EQ(response.items_size(), 1);
    const v2::HomeBatchGetItem& item = response.items(0);
    EXPECT_EQ(item.status(), v2::BATCH_ITEM_STATUS_OK) << item.message();
    // This checks which field is filled, not what the status says, so an item marked OK without a
    // payload shows up as "none".
    const std::string form = !item.inline_payload().empty()   ? "inline"
                             : item.has_batch_payload_slice() ? "slice"
                             : !item.payload_ref().empty()    ? "ref"
                                                              : "none";
    EXPECT_EQ(form, c.form);
    // A transport without a slice would hold a staged copy nobody reads, so one may appear only
    // for the sliced form.
    EXPECT_EQ(response.batch_transports_size(), form == "slice" ? 1 : 0);
    EXPECT_EQ(read_back(response, 0), bytes);
  }
}

TEST_F(HomeGetTest, PacksCarryTheirItemsBackToBackInOneGrpcTransport) {
  make_broker();
  std::vector<std::string> ids;
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(artifact(i));
    // With i from 0 to 2 this gives 20, 30 and 40 bytes, all above the threshold of 16. They form
    // one pack of 90 bytes.
    bodies.push_back(pattern_bytes(10 * (i + 2), i));  // 20, 30, 40 bytes
    put(ids.back(), bodies.back());
  }
  // The absent id sits between packed and inline items on purpose. From here on items and bodies
  // are out of step by one: item 4 belongs to bodies[3].
  ids.push_back(artifact(99));  // absent
  ids.push_back(artifact(3));
  // Four bytes are below the threshold, so this item goes inline and adds nothing to the pack, its
  // 90 bytes or the stage budget.
  bodies.push_back(pattern_bytes(4, 3));
  put(ids.back(), bodies.back());

  // A requester with no support still gets a gRPC chunk transport.
  const VerboseHomeGetLines verbose;
  common::memory::testing::LogCapture log(1);
  v2::HomeBatchGetResponse response = get(ids, "daemon-unknown");
  // One line per realized pack and one shape line per call, flags as 1 or 0.
  EXPECT_EQ(log.count("byte_artifact.home_batch_get_pack_realization operation_id=op-1 "
                      "requester_daemon_id=daemon-unknown mode=staged_slab item_count=3 "
                      "payload_bytes=90 communicator_transport=0"),
            1);
  EXPECT_EQ(log.count("byte_artifact.home_batch_get_response_shape operation_id=op-1 "
                      "requester_daemon_id=daemon-unknown requested_artifacts=5 batch_candidates=3 "
                      "requester_support_v1=0 requester_support_v2=0 items=5 ok_items=4 "
                      "inline_items=1 payload_ref_items=0 batch_slice_items=3 transports=1 "
                      "communicator_transports=0 grpc_chunk_transports=1"),
            1)
      << log.text();
  ASSERT_EQ(response.items_size(), 5);
  ASSERT_EQ(response.batch_transports_size(), 1);
  const v2::BatchPayloadTransport& transport = response.batch_transports(0);
  EXPECT_EQ(transport.transport_id(), "batch-transport-1");
  ASSERT_TRUE(transport.has_grpc_chunk_ref());
  EXPECT_EQ(transport.grpc_chunk_ref().protocol_version(), 1u);
  EXPECT_EQ(transport.manifest().total_size(), 90u);
  // The offset is the sum of the bodies before it, 20 + 30. The pack has no padding between items.
  EXPECT_EQ(response.items(2).batch_payload_slice().offset(), 50u);
  EXPECT_EQ(response.items(2).batch_payload_slice().length(), 40u);
  // The miss keeps its place in the answer. Items match the requested ids by position, so skipping
  // it would shift those that follow.
  EXPECT_EQ(response.items(3).status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_FALSE(response.items(3).has_batch_payload_slice());
  EXPECT_EQ(read_back(response, 0), bodies[0]);
  EXPECT_EQ(read_back(response, 1), bodies[1]);
  EXPECT_EQ(read_back(response, 2), bodies[2]);
  EXPECT_EQ(read_back(response, 4), bodies[3]);
  EXPECT_EQ(budget_.held("daemon-unknown"), 90u);

  const HomeBatchGetResponseShape shape = summarize_home_batch_get_response(response);
  EXPECT_EQ(shape.items, 5u);
  // Four OK items are the three slices and the one inline body; the miss counts only among the
  // items.
  EXPECT_EQ(shape.ok_items, 4u);
  EXPECT_EQ(shape.inline_items, 1u);
  EXPECT_EQ(shape.batch_slice_items, 3u);
  EXPECT_EQ(shape.grpc_chunk_transports, 1u);
  // The staged copy counts until the broker lets it go.
  ASSERT_TRUE(
      broker_->release_batch_payload_ref(transport.grpc_chunk_ref().batch_payload_ref()).ok());
  EXPECT_EQ(budget_.held("daemon-unknown"), 0u);
  // The consumer's entry goes away with its last byte, so the budget does not keep growing with
  // the names of past requesters.
  EXPECT_EQ(budget_.consumer_count(), 0u);
}

TEST_F(HomeGetTest, ARefusedFenceAnswersEveryItemAndAMalformedOneFailsTheCall) {
  make_broker();
  const std::vector<std::string> ids = {artifact(1), artifact(2)};
  // The status argument is null, so get() also checks that the call succeeds. A refusal is told in
  // the items, not by the call's status.
  v2::HomeBatchGetResponse refused = get(ids, "", nullptr, fence(2));
  ASSERT_EQ(refused.items_size(), 2);
  for (const v2::HomeBatchGetItem& item : refused.items()) {
    EXPECT_EQ(item.status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
    EXPECT_EQ(item.message(), "stale shard lease fence");
  }
  ASSERT_TRUE(refused.has_redirect());
  EXPECT_EQ(refused.redirect().holder_daemon_id(), "daemon-b");
  // A redirect of generation 0 is not copied; the items still are.
  v2::HomeBatchGetResponse unnamed = get(ids, "", nullptr, fence(9));
  EXPECT_FALSE(unnamed.has_redirect());
  EXPECT_EQ(unnamed.items_size(), 2);

  absl::Status status;
  // Passing a status lets the failure through to the check below. Generation 0 takes the error
  // path of validate_fence, so no item is written at all.
  v2::HomeBatchGetResponse malformed = get(ids, "", &status, fence(0));
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(malformed.items_size(), 0);
}

// The pack naming the id again and again is tried in every form; the broker refuses each on its
// manifest, so its items go by reference and its one staged copy is let go with the call.
TEST_F(HomeGetTest, OneLargeIdAThousandTimesGoesByReferenceAndKeepsNoCopy) {
  make_broker();
  const std::string id = artifact(7);
  const std::string bytes = pattern_bytes(4096, 7);
  put(id, bytes);
  // A thousand copies of this body would be 4,096,000 bytes, more than the 1 MiB a consumer may
  // have staged here. The answer has to stay small although each item is served.
  const std::vector<std::string> ids(1000, id);
  common::memory::testing::LogCapture log;
  v2::HomeBatchGetResponse response = get(ids, "daemon-unknown");
  ASSERT_EQ(response.items_size(), 1000);
  EXPECT_EQ(response.batch_transports_size(), 0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(response.items(i).status(), v2::BATCH_ITEM_STATUS_OK) << response.items(i).message();
    ASSERT_FALSE(response.items(i).payload_ref().empty());
  }
  EXPECT_EQ(read_back(response, 999), bytes);
  // 2 MiB is about half of what the bodies would take if each item carried its own, so this fails
  // if the bytes are ever put into the items.
  EXPECT_LT(response.ByteSizeLong(), 2u << 20);
  EXPECT_EQ(log.count("home_batch_get batch transport pack fallback to payload_ref: "
                      "INVALID_ARGUMENT: batch payload manifest contains duplicate artifact_id"),
            1)
      << log.text();
  // The field belongs to the timing summary, which is written at INFO because get() names an
  // operation. It counts the pack that was staged even though that pack was refused afterwards.
  EXPECT_EQ(log.count(" staged_pack_count=1 "), 1);
  // No transport left the home, so nobody could release the staged copy later. The call has to
  // give the bytes back itself.
  EXPECT_EQ(budget_.total_held(), 0u);
}

// A body put by layout and size has no digest; when its pack falls back, every item gets a live
// reference to the one body (hashed for it), never a copy of the body per item.
TEST_F(HomeGetTest, ALayoutAndSizeBodyInAFailedPackIsNeverCopiedPerItem) {
  make_broker();
  const std::string id = artifact(6);
  const std::string bytes = pattern_bytes(4096, 6);
  put(id, bytes, /*strict=*/false);
  v2::HomeBatchGetResponse response = get(std::vector<std::string>(3, id), "daemon-unknown");
  ASSERT_EQ(response.items_size(), 3);
  EXPECT_EQ(response.batch_transports_size(), 0);  // one pack naming the id thrice is refused
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(response.items(i).payload_ref().empty()) << response.items(i).message();
    EXPECT_EQ(read_back(response, i), bytes);
  }
  // A copied body would show as an inline payload in the broker's record of a reference. The
  // responses look the same in both cases, so only these records can tell a live reference from a
  // copy.
  const int copies = broker_->records().with_tables([](PayloadTransportRecords::Tables& t) {
    int n = 0;
    for (const auto& [id, record] : t.payload_refs) n += record.inline_payload != nullptr;
    return n;
  });
  EXPECT_EQ(copies, 0);
}

TEST_F(HomeGetTest, StagedCopiesPerConsumerAreBoundedAndTheRestGoByReference) {
  make_broker();
  // One consumer may stage 100 bytes, all together 150. Of four bodies of 40 bytes, peer-1 gets
  // two in its pack, because a third would make 120. That leaves 150 - 80 = 70 for peer-2, room
  // for one body though its own bound is untouched.
  budget_ = StagedPackBudget(100, 150);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(artifact(i));
    put(ids.back(), pattern_bytes(40, i));
  }
  v2::HomeBatchGetResponse first = get(ids, "peer-1");
  ASSERT_EQ(first.batch_transports_size(), 1);
  EXPECT_EQ(first.batch_transports(0).manifest().entries_size(), 2);
  EXPECT_FALSE(first.items(2).payload_ref().empty());
  EXPECT_FALSE(first.items(3).payload_ref().empty());
  EXPECT_EQ(budget_.held("peer-1"), 80u);
  // The whole bound leaves another consumer 70 bytes: one body.
  v2::HomeBatchGetResponse second = get(ids, "peer-2");
  ASSERT_EQ(second.batch_transports_size(), 1);
  EXPECT_EQ(second.batch_transports(0).manifest().entries_size(), 1);
  // The first pack is still held while the second is made, so this is 80 + 40. Releasing the first
  // before the second get would let peer-2 pack two bodies.
  EXPECT_EQ(budget_.total_held(), 120u);
  // The budget changes only the form. Each item must give its full bytes, whether it went in a
  // pack or by reference.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read_back(first, i), pattern_bytes(40, i));
    EXPECT_EQ(read_back(second, i), pattern_bytes(40, i));
  }
}

TEST_F(HomeGetTest, ALayoutAndSizeBodyByReferenceCarriesItsDigest) {
  PayloadTransportBroker::Options options;
  // With transports off, the body of 300 bytes must go by its own reference, which is the form
  // under test.
  options.batch_transport_protocol_version = 0;
  make_broker(options);
  const std::string id = artifact(5);
  const std::string bytes = pattern_bytes(300, 5);
  put(id, bytes, /*strict=*/false);
  v2::HomeBatchGetResponse response = get({id});
  ASSERT_EQ(response.items(0).status(), v2::BATCH_ITEM_STATUS_OK) << response.items(0).message();
  absl::StatusOr<PayloadRefClaims> claims =
      broker_->verify_payload_ref(response.items(0).payload_ref(), kNow);
  ASSERT_TRUE(claims.ok()) << claims.status();
  EXPECT_EQ(claims->digest_alg, "sha256");
  // The body was put without a digest, so the value in the claims has to come from hashing the
  // stored bytes when the reference is issued.
  EXPECT_EQ(claims->digest_hex, sha256_hex(bytes));
  EXPECT_EQ(read_back(response, 0), bytes);
}

// Each road that sends a body by its own payload reference answers UNAVAILABLE with the issuer's
// text when the reference cannot be issued: the item fails alone (the inline one beside it is
// served) and carries no payload of any form.
TEST_F(HomeGetTest, AnItemWhoseReferenceCannotBeIssuedIsUnavailableAlone) {
  // The broker keeps the address of keys_, so assigning here, before the loop builds its brokers,
  // is enough to leave them without a signing key.
  keys_ = capability_token::CapabilityTokenKeys{};  // a broker that can sign no token
  const char* no_tokens = "capability tokens are required for payload_ref issuance";
  struct Case {
    const char* name;
    bool broker;
    uint32_t version;       // the broker's transport protocol; 0 turns transports off
    uint64_t stage_budget;  // what the requester may have staged
    const char* message;
  };
  // Each case reaches the reference by another road. Version 0 goes there directly. With 1 MiB of
  // stage budget the pack is staged, its own reference cannot be issued, and the fallback fails
  // too. With 100 bytes the body of 4096 cannot be staged at all. Without a broker the message
  // differs, as no issuer is asked.
  const Case cases[] = {
      {"transports_off", true, 0, 1 << 20, no_tokens},
      {"pack_refused_falls_back", true, 2, 1 << 20, no_tokens},
      {"past_the_stage_budget", true, 2, 100, no_tokens},
      {"no_broker", false, 0, 1 << 20, "payload transport broker is unavailable"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset makes deps() hand over a null broker in the case that wants none; otherwise the
    // broker of the case before would still answer.
    broker_.reset();
    if (c.broker) {
      PayloadTransportBroker::Options options;
      options.batch_transport_protocol_version = c.version;
      make_broker(options);
    }
    budget_ = StagedPackBudget(c.stage_budget, c.stage_budget);
    const std::string small = artifact(n++);
    const std::string large = artifact(n++);
    // Exactly at the threshold, so this one is sent inline and needs neither broker nor token. It
    // shows that the failure stays with the other item.
    put(small, pattern_bytes(kThreshold, n));
    put(large, pattern_bytes(4096, n));
    v2::HomeBatchGetResponse response = get({small, large});
    ASSERT_EQ(response.items_size(), 2);
    EXPECT_EQ(response.items(0).status(), v2::BATCH_ITEM_STATUS_OK) << response.items(0).message();
    EXPECT_EQ(response.items(0).inline_payload(), pattern_bytes(kThreshold, n));
    const v2::HomeBatchGetItem& failed = response.items(1);
    EXPECT_EQ(failed.artifact_id(), large);
    EXPECT_EQ(failed.status(), v2::BATCH_ITEM_STATUS_UNAVAILABLE);
    EXPECT_EQ(failed.message(), c.message);
    EXPECT_TRUE(failed.payload_ref().empty());
    EXPECT_TRUE(failed.inline_payload().empty());
    EXPECT_FALSE(failed.has_batch_payload_slice());
    EXPECT_EQ(response.batch_transports_size(), 0);
  }
}

TEST_F(HomeGetTest, InlineBytesOfOneAnswerStayWithinTheBudget) {
  make_broker();
  // Two bodies of 16 bytes make 32, and a third would make 48, over the budget of 40. The third is
  // small enough to go inline but is put in a pack instead.
  inline_budget_ = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(artifact(i));
    put(ids.back(), pattern_bytes(kThreshold, i));
  }
  v2::HomeBatchGetResponse response = get(ids);
  EXPECT_FALSE(response.items(0).inline_payload().empty());
  EXPECT_FALSE(response.items(1).inline_payload().empty());
  EXPECT_TRUE(response.items(2).inline_payload().empty());
  EXPECT_TRUE(response.items(2).has_batch_payload_slice());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_back(response, i), pattern_bytes(kThreshold, i));
}

TEST_F(HomeGetTest, AnAnswerThatWouldPassItsBudgetLeavesTheRestToAnotherAsk) {
  make_broker();
  // The bound is on the size of the answer, not of the bodies. One body of 4096 bytes is already
  // larger than the 4000 allowed, but references to it are short, so several items fit.
  answer_budget_ = 4000;
  const std::string id = artifact(8);
  put(id, pattern_bytes(4096, 8));
  v2::HomeBatchGetResponse response = get(std::vector<std::string>(10, id), "daemon-unknown");
  ASSERT_EQ(response.items_size(), 10);
  int full = 0;
  for (const v2::HomeBatchGetItem& item : response.items()) {
    if (item.status() == v2::BATCH_ITEM_STATUS_UNAVAILABLE) {
      EXPECT_EQ(item.message(), "HomeBatchGet answer is full; ask again for this artifact");
      ++full;
    } else {
      EXPECT_FALSE(item.payload_ref().empty()) << item.message();
    }
  }
  // Both bounds are needed: at least one item has to be turned away, and at least one has to be
  // served, or asking again would never make progress.
  EXPECT_GT(full, 0);
  EXPECT_LT(full, 10);
  EXPECT_LE(response.ByteSizeLong(), 4000u);
}

TEST_F(HomeGetTest, ABodyThatCannotBeReadIsAMissAndInvalidated) {
  make_broker();
  const std::string id = artifact(1);
  put(id, "small");
  // The backing is retired while the entry stays in the store. The lookup therefore still finds
  // the artifact, and the failure shows only when the bytes are read.
  ASSERT_TRUE(store_.handle_of(id).retire_backing().ok());
  v2::HomeBatchGetResponse response = get({id});
  EXPECT_EQ(response.items(0).status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_EQ(response.items(0).message(), "artifact is no longer visible");
  EXPECT_TRUE(response.items(0).inline_payload().empty());
  // Exactly one id, reported once. Without this report the entry would go on offering a body that
  // cannot be read.
  EXPECT_EQ(invalidated(), std::vector<std::string>{id});
}

TEST_F(HomeGetTest, PolicyBackedItemsTakeTheRestoresAnswer) {
  make_broker();
  const std::string id = artifact(3);
  // One entry serves all three cases. The scripted invalidation only records ids, so the entry is
  // still there after the misses of the first two.
  install_policy_entry(id, 5);
  struct Case {
    const char* name;
    absl::Status restore;
    v2::BatchItemStatus status;
    const char* message;
  };
  // An absent or damaged persisted copy means the artifact cannot be had here, so both answer MISS
  // with a fixed text. A busy disk may pass, so its item stays UNAVAILABLE and keeps the restore's
  // own message; a MISS would tell the requester that the artifact does not exist.
  const Case cases[] = {
      {"not_found", absl::NotFoundError("gone"), v2::BATCH_ITEM_STATUS_MISS,
       "artifact is no longer visible"},
      {"data_loss", absl::DataLossError("flipped"), v2::BATCH_ITEM_STATUS_MISS,
       "artifact is no longer visible"},
      {"unavailable", absl::UnavailableError("disk busy"), v2::BATCH_ITEM_STATUS_UNAVAILABLE,
       "disk busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore_answer_ = c.restore;
    v2::HomeBatchGetResponse response = get({id});
    EXPECT_EQ(response.items(0).status(), c.status);
    EXPECT_EQ(response.items(0).message(), c.message);
  }
}

// A capability as the restore hands it back is answered by the one form it offers; one that
// offers none, or a body whose digest is half set, fails its item alone.
TEST_F(HomeGetTest, ARestoredCapabilityIsAnsweredByTheFormItOffers) {
  make_broker();
  const std::string id = artifact(3);
  install_policy_entry(id, 4096);
  const std::string body_id = artifact(4);
  put(body_id, pattern_bytes(4096, 4));
  BodyDescriptor half_digest;
  half_digest.byte_length = 4096;
  // An algorithm without a digest text cannot describe a body. The bytes themselves are readable,
  // so only the descriptor can make this case fail.
  half_digest.digest_alg = "sha256";  // and no digest text
  ResolvedSourceCapability base;
  base.selection_identity.artifact_id = id;
  base.serving_capability.expires_at = kNow + absl::Hours(1);

  struct Case {
    const char* name;
    // Each case changes a copy of the base capability, which offers nothing to read. What a case
    // sets is therefore the only form on offer.
    std::function<void(ResolvedSourceCapability&)> shape;
    v2::BatchItemStatus status;
    const char* message;
    const char* inline_payload;
    const char* payload_ref;
    int plan_fallbacks;  // warnings of a plan that failed
  };
  // The order runs from no form at all, through ready inline bytes and a ready token, to a local
  // body that must be planned into a pack. The token is passed on unchanged. Only the last case
  // logs a fallback, and its reference then fails on the same half-set digest.
  const Case cases[] = {
      {"nothing_readable", [](ResolvedSourceCapability&) {},
       v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "resolved source capability is not readable", "", "",
       0},
      {"inline_bytes",
       [](ResolvedSourceCapability& c) {
         c.inline_payload = std::make_shared<const std::string>("ten bytes!");
       },
       v2::BATCH_ITEM_STATUS_OK, "", "ten bytes!", "", 0},
      {"token_only", [](ResolvedSourceCapability& c) { c.payload_ref = "token-kept-as-is"; },
       v2::BATCH_ITEM_STATUS_OK, "", "", "token-kept-as-is", 0},
      {"half_digest_body",
       [&](ResolvedSourceCapability& c) {
         c.local_body = LocalBodySource{0, true, store_.handle_of(body_id), half_digest};
       },
       v2::BATCH_ITEM_STATUS_UNAVAILABLE,
       "batch payload entry digest_alg and digest_hex must both be set", "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedSourceCapability restored = base;
    c.shape(restored);
    restore_answer_ = restored;
    common::memory::testing::LogCapture log;
    v2::HomeBatchGetResponse response = get({id});
    ASSERT_EQ(response.items_size(), 1);
    const v2::HomeBatchGetItem& item = response.items(0);
    EXPECT_EQ(item.status(), c.status);
    EXPECT_EQ(item.message(), c.message);
    EXPECT_EQ(item.inline_payload(), c.inline_payload);
    EXPECT_EQ(item.payload_ref(), c.payload_ref);
    EXPECT_FALSE(item.has_batch_payload_slice());
    EXPECT_EQ(response.batch_transports_size(), 0);
    // The cases that never reach the pack plan must not log this warning, so the count is checked
    // for them as well.
    EXPECT_EQ(log.count("home_batch_get batch transport fallback to payload_ref: "
                        "INVALID_ARGUMENT: batch payload entry digest_alg and digest_hex must both "
                        "be set"),
              c.plan_fallbacks)
        << log.text();
  }
}

// Without an authority's answer an id has no capability to serve from; an empty request still
// writes its shape line.
TEST_F(HomeGetTest, IdsWithoutACapabilityAreInternalErrorsAndAnEmptyCallIsStillCounted) {
  make_broker();
  VerboseHomeGetLines verbose;
  common::memory::testing::LogCapture log(1);
  HomeBatchGetDeps no_authority = deps();
  // Only the authority is taken away. The fence is still accepted, so the call succeeds and the
  // lack shows in each item.
  no_authority.authority = nullptr;
  v2::HomeBatchGetRequest request;
  *request.mutable_fence() = fence();
  request.add_artifact_ids(artifact(1));
  request.add_artifact_ids(artifact(2));
  v2::HomeBatchGetResponse response;
  ASSERT_TRUE(home_batch_get(no_authority, options(), request, &response).ok());
  ASSERT_EQ(response.items_size(), 2);
  for (const v2::HomeBatchGetItem& item : response.items()) {
    EXPECT_EQ(item.status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(item.message(), "missing source capability");
  }

  v2::HomeBatchGetResponse empty = get({});
  EXPECT_EQ(empty.items_size(), 0);
  EXPECT_EQ(empty.batch_transports_size(), 0);
  // The first call named no operation, so its shape line does not match and the count of one
  // belongs to the empty call. An unnamed requester is logged with requester_support_v1=1, while
  // the unknown daemon in the pack test is logged with 0.
  EXPECT_EQ(log.count("byte_artifact.home_batch_get_response_shape operation_id=op-1 "
                      "requester_daemon_id= requested_artifacts=0 batch_candidates=0 "
                      "requester_support_v1=1 requester_support_v2=0 items=0 ok_items=0 "
                      "inline_items=0 payload_ref_items=0 batch_slice_items=0 transports=0 "
                      "communicator_transports=0 grpc_chunk_transports=0"),
            1)
      << log.text();
}

// The tier releases a body's replica after the call reconciled its visibility but before the
// lookup: the persisted copy still answers for it, by the restore, never a MISS of a kept body.
TEST_F(HomeGetTest, ABodyReleasedAfterTheReconcileIsLookedUpAgainByItsPersistedCopy) {
  make_broker();
  const std::string id = artifact(4);
  put(id, pattern_bytes(64, 4));
  VerifiedContentDescriptor content;
  content.layout_kind = 1;
  content.layout_value = "layout";
  content.logical_size_bytes = 64;
  int reconciles = 0;
  // The hook plays the race in two steps. The first run drops the body, so the lookup that follows
  // misses. The miss causes a second run, which installs the policy entry, and the next lookup
  // finds it and goes to the restore.
  reconcile_ = [&](const std::vector<std::string>& ids, const HomeAuthorityContext&) {
    ASSERT_EQ(ids, std::vector<std::string>{id});
    if (++reconciles == 1) {
      store_.invalidate_backing(id);  // the eviction lands right after the first reconcile
    } else {
      store_.install_policy_entry(
          id, BodyDescriptor{}, content,
          PolicyVisibilityRef{"shared_disk:t1", 1, content, "t1", kNow + absl::Hours(1)},
          BodyScope{0, 1, 1});
    }
  };
  // An answer that no other path gives: seeing this text in the item proves that the restore was
  // asked, where a MISS would mean the second lookup did not happen.
  restore_answer_ = absl::UnavailableError("disk busy");
  v2::HomeBatchGetResponse response = get({id});
  EXPECT_EQ(reconciles, 2);
  EXPECT_EQ(response.items(0).status(), v2::BATCH_ITEM_STATUS_UNAVAILABLE);
  EXPECT_EQ(response.items(0).message(), "disk busy");

  // An id no entry knows is reconciled once more and still answers MISS.
  reconciles = 0;
  // This hook installs nothing, so the second lookup misses as well. The count of two shows that
  // the retry happens once and does not loop.
  reconcile_ = [&](const std::vector<std::string>&, const HomeAuthorityContext&) { ++reconciles; };
  response = get({artifact(5)});
  EXPECT_EQ(response.items(0).status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_EQ(reconciles, 2);
}

// The same race for an exists: the body's replica is released after the reconcile, and the
// persisted copy the second reconcile finds answers it OK. Only the missed id is reconciled again;
// an id no entry knows still answers MISS, a body held throughout OK after one reconcile.
TEST_F(HomeGetTest, AnExistsOfABodyReleasedAfterTheReconcileIsAnsweredByItsPersistedCopy) {
  // No broker is made, because an exists answers from the authority and sends no bytes.
  const std::string released = artifact(6), held = artifact(7), unknown = artifact(8);
  put(released, pattern_bytes(64, 6));
  put(held, pattern_bytes(64, 7));
  VerifiedContentDescriptor content;
  content.layout_kind = 1;
  content.layout_value = "layout";
  content.logical_size_bytes = 64;
  std::vector<std::vector<std::string>> reconciled;
  const ReconcilePolicyVisibility reconcile = [&](const std::vector<std::string>& ids,
                                                  const HomeAuthorityContext&) {
    reconciled.push_back(ids);
    if (reconciled.size() == 1) {
      store_.invalidate_backing(released);  // the eviction lands right after the first reconcile
    } else if (std::find(ids.begin(), ids.end(), released) != ids.end()) {
      store_.install_policy_entry(
          released, BodyDescriptor{}, content,
          PolicyVisibilityRef{"shared_disk:t1", 1, content, "t1", kNow + absl::Hours(1)},
          BodyScope{0, 1, 1});
    }
  };
  const HomeAuthorityContext scope{0, 1, 1, 1, kNow};
  const std::vector<v2::BatchItemOutcome> outcomes =
      home_batch_exists_outcomes(authority_, reconcile, {released, held, unknown}, scope);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(outcomes[1].status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(outcomes[2].status(), v2::BATCH_ITEM_STATUS_MISS);
  // The body that was found drops out of the second pass. The missed ids keep their order, and
  // outcomes still line up with the full request.
  const std::vector<std::vector<std::string>> want = {{released, held, unknown},
                                                      {released, unknown}};
  EXPECT_EQ(reconciled, want);

  // Without a reconcile, the lookup alone answers.
  EXPECT_EQ(home_batch_exists_outcomes(authority_, nullptr, {unknown}, scope)[0].status(),
            v2::BATCH_ITEM_STATUS_MISS);
}

TEST_F(HomeGetTest, RequesterSupportIsAskedOnlyOfOtherDaemonsAndStringsAreEscaped) {
  make_broker();
  const std::string id = artifact(1);
  put(id, pattern_bytes(64, 1));
  const VerboseHomeGetLines verbose;
  common::memory::testing::LogCapture log;
  get({id}, "daemon-a");
  get({id});
  // Neither a requester that is this daemon nor an unnamed one needs a lookup, so the count is
  // still zero after both calls.
  EXPECT_EQ(peer_fetches_, 0);
  v2::HomeBatchGetResponse response = get({id}, "daemon-b");
  EXPECT_EQ(peer_fetches_, 1);
  // daemon-b reads communicator sources, but this daemon exports none: a gRPC chunk transport.
  ASSERT_EQ(response.batch_transports_size(), 1);
  EXPECT_TRUE(response.batch_transports(0).has_grpc_chunk_ref());
  EXPECT_EQ(log.count("requester_support_v2=1"), 1);

  get({id}, "evil\nbyte_artifact.forged line=1");
  // The requester id comes from the request and is written into the log. Unescaped, its newline
  // would start a line that looks like a separate record; escaped, it stays as a backslash and an
  // n within the same line.
  EXPECT_EQ(log.count("\nbyte_artifact.forged"), 0);
  EXPECT_GE(log.count("evil\\nbyte_artifact.forged"), 1);
}

// The timing summary is written at INFO for a call that names its operation and only at
// verbosity 2 for one that does not; the batch transport summary is verbose (2) and written only
// when a transport was made. Both keep their fields in their fixed order.
TEST_F(HomeGetTest, TheTimingAndTransportSummariesFollowTheOperationAndTheVerbosity) {
  make_broker();
  const std::string small = artifact(1);
  const std::string large = artifact(2);
  put(small, pattern_bytes(kThreshold, 1));
  put(large, pattern_bytes(100, 2));
  const std::string timing = "byte_artifact.home_batch_get_timing_summary ";
  const std::string transports = "byte_artifact.home_batch_get_batch_transport_summary ";
  struct Case {
    const char* name;
    const char* operation_id;  // nullptr: absent
    int verbosity;
    std::vector<std::string> ids;
    bool want_timing;
    bool want_transports;
  };
  // Naming the operation is enough for the timing line at INFO, and verbosity 2 brings it out for
  // an unnamed call. The transport line needs verbosity 2 and a pack, so the case with only the
  // 16-byte body does not have it. The first two cases do make a pack but do not log it.
  const Case cases[] = {
      {"named_at_info", "op-7", 0, {small, large}, true, false},
      {"unnamed_at_info", nullptr, 0, {small, large}, false, false},
      {"unnamed_at_2", nullptr, 2, {small, large}, true, true},
      {"inline_only_at_2", "op-7", 2, {small}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::HomeBatchGetRequest request;
    *request.mutable_fence() = fence();
    for (const std::string& id : c.ids) request.add_artifact_ids(id);
    if (c.operation_id != nullptr) request.set_operation_id(c.operation_id);
    v2::HomeBatchGetResponse response;
    std::string text;
    {
      // The level and the capture live only in this block, so the text is copied out before both
      // end and the checks below run at the former level.
      const VerboseHomeGetLines level(c.verbosity);
      common::memory::testing::LogCapture log(c.verbosity);
      ASSERT_TRUE(home_batch_get(deps(), options(), request, &response).ok());
      text = log.text();
    }
    const std::string op = c.operation_id == nullptr ? "" : c.operation_id;
    EXPECT_EQ(absl::StrContains(text, timing), c.want_timing) << text;
    EXPECT_EQ(absl::StrContains(text, transports), c.want_transports) << text;
    if (c.want_timing) {
      const size_t at = text.find(timing);
      const std::string line = text.substr(at, text.find('\n', at) - at);
      // The small body is inline and never a candidate. With both ids there is one candidate of
      // 100 bytes, and with the small one alone there are 0 candidates and 0 bytes, hence size() -
      // 1.
      EXPECT_TRUE(absl::StartsWith(
          line, absl::StrCat(timing, "operation_id=", op, " shard_id=0 requested_artifacts=",
                             c.ids.size(), " batch_candidates=", c.ids.size() - 1,
                             " batch_candidate_bytes=", c.ids.size() > 1 ? 100 : 0, " ")))
          << line;
      std::vector<std::string> keys;
      // The name of the line has no equals sign and is skipped. An unnamed operation is written as
      // "operation_id=" and still gives its key, so the list is the same in all cases.
      for (absl::string_view field : absl::StrSplit(line, ' ')) {
        const size_t eq = field.find('=');
        if (eq != absl::string_view::npos) keys.emplace_back(field.substr(0, eq));
      }
      const std::vector<std::string> want_keys = absl::StrSplit(
          "operation_id shard_id requested_artifacts batch_candidates batch_candidate_bytes "
          "payload_read_count payload_read_bytes pack_count pack_bytes ensure_home_lease_ms "
          "reconcile_policy_ms requester_config_ms requester_config_cache_hit "
          "authority_batch_get_ms candidate_build_ms requester_entry_lookup_ms "
          "producer_entry_lookup_ms policy_restore_ms payload_read_ms payload_ref_issue_ms "
          "pack_build_ms staged_pack_realization_ms communicator_export_ms "
          "batch_payload_ref_issue_ms transport_response_emit_ms response_shape_ms "
          "segmented_pack_count segmented_pack_bytes staged_pack_count staged_pack_bytes total_ms",
          ' ');
      EXPECT_EQ(keys, want_keys);
      EXPECT_TRUE(absl::StrContains(line, " requester_entry_lookup_ms=0 ")) << line;
    }
    if (c.want_transports) {
      // The newline at the end of the text pins payload_bytes as the last field; a field added
      // after it would fail here.
      EXPECT_TRUE(absl::StrContains(
          text, absl::StrCat(transports, "operation_id=", op,
                             " transport_count=1 communicator_transport_count=0"
                             " segmented_pack_count=0 staged_pack_count=1 item_count=1"
                             " payload_bytes=100\n")))
          << text;
    }
    // Staged copies count against the budget until they are released. Letting them go here starts
    // each case with the same room, also where the pack was not logged.
    for (const v2::BatchPayloadTransport& transport : response.batch_transports()) {
      ASSERT_TRUE(
          broker_->release_batch_payload_ref(transport.grpc_chunk_ref().batch_payload_ref()).ok());
    }
  }
}

// The communicator forms, read back by this daemon as their consumer: a segmented export of the
// bodies themselves, a staged slab, or a gRPC chunk reference when this daemon has no P2P port.
TEST_F(HomeGetTest, PacksGoThroughTheCommunicatorWhenBothEndsReadIt) {
  struct Case {
    const char* name;
    bool segmented;
    uint32_t p2p_port;
    const char* mode;  // "" for a gRPC chunk transport
  };
  // p2p_port serves only as a switch: 1 stands for the port the engine really listens on, 0 for
  // having none. Without a port, segmented export being enabled makes no difference and the pack
  // goes by gRPC chunk reference.
  const Case cases[] = {
      {"segmented", true, 1, "mode=segmented_communicator_export"},
      {"staged_slab", false, 1, "mode=staged_slab"},
      {"no_p2p_port", true, 0, ""},
  };
  const VerboseHomeGetLines verbose;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadTransportBroker::Options broker_options;
    broker_options.communication_manager = engine_.engine().communication_manager();
    broker_options.segmented_communicator_export_enabled = c.segmented;
    make_broker(broker_options);
    WorkerDirectoryCache directory(nullptr);
    WorkerDirectoryCache::DaemonEntrySummary self;
    self.daemon_id = "daemon-a";
    self.node_id = "node-a";
    self.node_address = "127.0.0.1";
    self.grpc_port = 1;
    self.p2p_port = c.p2p_port == 0 ? 0 : engine_.communicator_port();
    // The directory is made without a remote source, so this entry is what it can answer from. The
    // daemon is both producer and consumer here and needs its own address and port to open the
    // transport below.
    directory.seed_self(self);
    std::vector<std::string> ids;
    std::vector<std::string> bodies;
    for (int i = 0; i < 2; ++i) {
      // The counter runs on across cases, so the ids of one case do not meet bodies stored by
      // another.
      ids.push_back(artifact(100 + n++));
      bodies.push_back(pattern_bytes(testing::kBodyChunk, n));
      put(ids.back(), bodies.back());
    }
    HomeBatchGetDeps d = deps();
    d.directory = &directory;
    attach_broker_exports(broker_.get(), d);
    // This holds in all cases, also the one without a port. The fallback to gRPC is thus decided
    // by the missing port, not by a communicator that was never attached.
    ASSERT_TRUE(d.communicator_attached);
    v2::HomeBatchGetRequest request;
    *request.mutable_fence() = fence();
    for (const std::string& id : ids) request.add_artifact_ids(id);
    request.set_operation_id("op-1");
    request.set_requester_daemon_id("daemon-a");
    v2::HomeBatchGetResponse response;
    common::memory::testing::LogCapture log;
    ASSERT_TRUE(home_batch_get(d, options(), request, &response).ok());
    ASSERT_EQ(response.batch_transports_size(), 1);
    const v2::BatchPayloadTransport& transport = response.batch_transports(0);
    if (*c.mode == '\0') {
      EXPECT_TRUE(transport.has_grpc_chunk_ref());
      // The checks that follow read a communicator source, which a gRPC chunk transport does not
      // have.
      continue;
    }
    EXPECT_EQ(log.count(c.mode), 1);
    ASSERT_TRUE(transport.has_communicator_source());
    const v2::BatchPayloadCommunicatorSource& source = transport.communicator_source();
    EXPECT_EQ(source.producer_daemon_id(), "daemon-a");
    EXPECT_EQ(source.consumer_daemon_id(), "daemon-a");
    // The endpoint is built from the seeded node id, not from the daemon id.
    EXPECT_EQ(source.remote_endpoint_id(), "node-a/dev/cpu/0");
    EXPECT_EQ(source.producer_port(), engine_.communicator_port());
    EXPECT_EQ(source.total_payload_bytes(), 2 * testing::kBodyChunk);
    PayloadTransportBroker::OpenBatchTransportRequest open;
    open.own_daemon_id = "daemon-a";
    open.expected_direction = kGet;
    open.operation_id = "op-1";
    absl::StatusOr<PayloadTransportBroker::OpenedBatchTransport> opened =
        broker_->open_batch_communicator_source(&directory, kNow, transport, open);
    ASSERT_TRUE(opened.ok()) << opened.status();
    std::string all(source.total_payload_bytes(), '\0');
    ASSERT_EQ(*opened->source->read_at(0, all.data(), all.size()), all.size());
    // The source reads as one run of bytes in request order. This has to hold both for a staged
    // slab, where the bodies were copied together, and for a segmented export, where they stay in
    // place.
    EXPECT_EQ(all, bodies[0] + bodies[1]);
  }
}

// The response is built by hand, so the counter is checked without a store, broker or fence, and
// can be given a communicator transport without a running communicator.
TEST(HomeBatchGetResponseShapeTest, CountsEveryForm) {
  v2::HomeBatchGetResponse response;
  for (int i = 0; i < 3; ++i) {
    v2::HomeBatchGetItem* item = response.add_items();
    item->set_status(v2::BATCH_ITEM_STATUS_OK);
    item->mutable_batch_payload_slice()->set_transport_id("batch-transport-1");
  }
  response.add_items()->set_status(v2::BATCH_ITEM_STATUS_UNAVAILABLE);
  // Calling the mutable accessor is enough to select this transport form; the message inside may
  // stay empty, because only its presence is counted.
  response.add_batch_transports()->mutable_communicator_source();
  const HomeBatchGetResponseShape shape = summarize_home_batch_get_response(response);
  EXPECT_EQ(shape.items, 4u);
  EXPECT_EQ(shape.ok_items, 3u);
  EXPECT_EQ(shape.batch_slice_items, 3u);
  EXPECT_EQ(shape.transports, 1u);
  EXPECT_EQ(shape.communicator_transports, 1u);
  EXPECT_EQ(shape.grpc_chunk_transports, 0u);
  EXPECT_EQ(shape.inline_items + shape.payload_ref_items, 0u);
}

}  // namespace
}  // namespace marrowgate::daemon
