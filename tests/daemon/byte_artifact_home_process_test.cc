// Two daemons and the scripted global store on loopback, B the only shard-home eligible one: B
// takes the shard's home lease when a fenced call first names it, answers the four home calls
// under its fence, keeps the lease alive each interval and, after the store refused a keepalive
// and the lease lapsed, takes a new generation that still sees the bodies it held.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/testing/address_sanitizer.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing::byte_artifact_home {
namespace {

namespace gs = marrowgate::global_store::v1;
namespace v2 = marrowgate::daemon::v2;
namespace wire = marrowgate::daemon::wire;

const std::string kSecret = "byte-artifact-home-process-key-0123";
constexpr uint64_t kShards = 8;
constexpr uint64_t kInlineThreshold = 4096;
constexpr absl::Duration kKeepaliveInterval = absl::Milliseconds(200);

std::string sha256_hex(const std::string& bytes) {
  const std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
  return common::to_lower_hex(digest.data(), digest.size());
}

// The resident set of process `pid` in bytes, from its /proc status; 0 when unreadable.
uint64_t resident_bytes(pid_t pid) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (!absl::StartsWith(line, "VmRSS:")) continue;
    std::vector<std::string> parts = absl::StrSplit(line, ' ', absl::SkipWhitespace());
    uint64_t kib = 0;
    if (parts.size() >= 2 && absl::SimpleAtoi(parts[1], &kib)) return kib * 1024;
  }
  return 0;
}

std::string pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

v2::RouteFence fence(uint64_t shard, uint64_t generation, const std::string& holder) {
  v2::RouteFence f;
  f.set_shard_id(shard);
  f.set_lease_generation(generation);
  f.set_holder_daemon_id(holder);
  f.set_routing_epoch(1);
  return f;
}

v2::HomeBatchPutIfAbsentItem strict_item(const std::string& id, const std::string& bytes,
                                         const std::string& layout = "layout") {
  v2::HomeBatchPutIfAbsentItem item = inline_home_put(id, bytes, /*strict=*/true);
  item.mutable_invariant()->set_layout_id(layout);
  return item;
}

class ByteArtifactHomeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MG_SKIP_WITHOUT_ROUTABLE_HOST();
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    store_->answer_reconciles_noop();
    b_ = start_daemon("home_b", "daemon-b", true);
    ASSERT_NE(b_, nullptr);
    a_ = start_daemon("home_a", "daemon-a", false);
    ASSERT_NE(a_, nullptr);
    ASSERT_TRUE(store_->wait_for_calls("RegisterWorker", 2, absl::Seconds(30)));
    stub_ = v2::StoreDaemonService::NewStub(b_->channel());

    // The ids of one shard, found by the shard rule the homes use.
    for (int i = 0; ids_.size() < 12; ++i) {
      std::string id = absl::StrCat("cgid:byte_artifact~ns~eng~model~layout~key", i);
      absl::StatusOr<uint64_t> shard = wire::shard_id_for_artifact(id, kShards);
      ASSERT_TRUE(shard.ok()) << shard.status();
      if (ids_.empty()) shard_ = *shard;
      if (*shard == shard_) ids_.push_back(std::move(id));
    }
  }
  void TearDown() override {
    stub_.reset();
    for (auto* daemon : {&a_, &b_}) {
      if (*daemon != nullptr) {
        EXPECT_EQ((*daemon)->stop(), 0) << (*daemon)->process().all();
      }
    }
  }

  // The batch transport protocol version both daemons run.
  virtual uint32_t protocol_version() const { return 1; }
  // More payload transport settings of both daemons, each after ", ".
  virtual std::string payload_transport_options() const { return ""; }

  std::unique_ptr<TestDaemon> start_daemon(const std::string& name, const std::string& id,
                                           bool eligible) {
    TestDaemon::Setup setup;
    setup.name = name;
    setup.global_store_address = store_->address();
    setup.capability_secret = kSecret;
    setup.daemon_id = id;
    setup.shard_home_eligible = eligible;
    setup.section_lines["high_availability"] = "  heartbeat_interval: 100ms\n";
    setup.section_lines["byte_artifact_routing"] = absl::StrCat(
        "  shard_count: ", kShards, "\n  inline_payload_threshold_bytes: ", kInlineThreshold,
        "\n  lease_ttl: 2s\n  keepalive_interval: ", absl::FormatDuration(kKeepaliveInterval),
        "\n  payload_transport: {batch_transport_protocol_version: ", protocol_version(),
        payload_transport_options(), "}\n");
    if (protocol_version() >= 2) {
      // Communicator reads go to the producer's advertised address, which must be routable.
      const std::string host = marrowgate::testing::routable_host_address();
      setup.edit = [host](std::string config) {
        return absl::StrReplaceAll(
            config,
            {{"  p2p_listen: {host: 127.0.0.1,",
              absl::StrCat("  advertise: {host: ", host, "}\n  p2p_listen: {host: ", host, ",")}});
      };
    }
    auto daemon = TestDaemon::start(std::move(setup));
    EXPECT_TRUE(daemon.ok()) << daemon.status();
    return daemon.ok() ? *std::move(daemon) : nullptr;
  }

  v2::HomeBatchExistsResponse exists(const v2::RouteFence& f, const std::vector<std::string>& ids) {
    v2::HomeBatchExistsRequest request;
    *request.mutable_fence() = f;
    for (const std::string& id : ids) request.add_artifact_ids(id);
    v2::HomeBatchExistsResponse response;
    const grpc::Status status =
        stub_->HomeBatchExists(context_with_deadline().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  v2::HomeBatchPutIfAbsentResponse put(const v2::RouteFence& f,
                                       std::vector<v2::HomeBatchPutIfAbsentItem> items,
                                       std::optional<uint64_t> ttl_ms = std::nullopt) {
    v2::HomeBatchPutIfAbsentRequest request;
    *request.mutable_fence() = f;
    for (auto& item : items) *request.add_items() = std::move(item);
    if (ttl_ms.has_value()) request.set_ttl_ms(*ttl_ms);
    request.set_requester_daemon_id("daemon-a");
    v2::HomeBatchPutIfAbsentResponse response;
    const grpc::Status status =
        stub_->HomeBatchPutIfAbsent(context_with_deadline().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  v2::HomeBatchGetResponse get(const v2::RouteFence& f, const std::vector<std::string>& ids,
                               const std::string& requester = "daemon-a") {
    v2::HomeBatchGetRequest request;
    *request.mutable_fence() = f;
    for (const std::string& id : ids) request.add_artifact_ids(id);
    request.set_requester_daemon_id(requester);
    v2::HomeBatchGetResponse response;
    const grpc::Status status =
        stub_->HomeBatchGet(context_with_deadline().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  // The bytes of one got item, read back from B however the item carries them.
  // `count` reads of `id` from B, each by a requester id of its own ("stranger-<i>"),
  // `in_flight` at a time; `judge` sees every answer (null when the call failed) from the
  // reading threads. Answers B's resident set before and after the reads.
  std::pair<uint64_t, uint64_t> read_as_strangers(
      const v2::RouteFence& f, const std::string& id, int count, int in_flight,
      const std::function<void(const v2::HomeBatchGetResponse*)>& judge) {
    const uint64_t before = resident_bytes(b_->process().pid());
    std::atomic<int> next{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < in_flight; ++t) {
      readers.emplace_back([&] {
        for (int i; (i = next++) < count;) {
          v2::HomeBatchGetRequest request;
          *request.mutable_fence() = f;
          request.add_artifact_ids(id);
          request.set_requester_daemon_id(absl::StrCat("stranger-", i));
          v2::HomeBatchGetResponse response;
          const grpc::Status status =
              stub_->HomeBatchGet(context_with_deadline().get(), request, &response);
          judge(status.ok() ? &response : nullptr);
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
    return {before, resident_bytes(b_->process().pid())};
  }

  std::string bytes_of(const v2::HomeBatchGetResponse& response, int index) {
    const v2::HomeBatchGetItem& item = response.items(index);
    if (!item.inline_payload().empty()) return item.inline_payload();
    std::string out;
    if (!item.payload_ref().empty()) {
      for (;;) {
        v2::FetchPayloadRefChunkRequest request;
        request.set_payload_ref(item.payload_ref());
        request.set_artifact_id(item.artifact_id());
        request.set_offset(out.size());
        request.set_max_bytes(64 * 1024);
        v2::FetchPayloadRefChunkResponse chunk;
        const grpc::Status status =
            stub_->FetchPayloadRefChunk(context_with_deadline().get(), request, &chunk);
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(chunk.status(), v2::BATCH_ITEM_STATUS_OK) << chunk.message();
        if (!status.ok() || chunk.status() != v2::BATCH_ITEM_STATUS_OK) return "";
        out += chunk.chunk();
        if (chunk.eof() || chunk.chunk().empty()) return out;
      }
    }
    const v2::BatchPayloadSlice& slice = item.batch_payload_slice();
    for (const v2::BatchPayloadTransport& transport : response.batch_transports()) {
      if (transport.transport_id() != slice.transport_id()) continue;
      EXPECT_TRUE(transport.has_grpc_chunk_ref()) << "B's requesters read gRPC chunk references";
      while (out.size() < slice.length()) {
        v2::FetchBatchPayloadRefChunkRequest request;
        request.set_batch_payload_ref(transport.grpc_chunk_ref().batch_payload_ref());
        request.set_offset(slice.offset() + out.size());
        request.set_max_bytes(std::min<uint64_t>(64 * 1024, slice.length() - out.size()));
        v2::FetchBatchPayloadRefChunkResponse chunk;
        const grpc::Status status =
            stub_->FetchBatchPayloadRefChunk(context_with_deadline().get(), request, &chunk);
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(chunk.status(), v2::BATCH_ITEM_STATUS_OK) << chunk.message();
        if (!status.ok() || chunk.status() != v2::BATCH_ITEM_STATUS_OK || chunk.chunk().empty()) {
          return "";
        }
        out += chunk.chunk();
      }
      return out;
    }
    ADD_FAILURE() << "item " << index << " carries no bytes";
    return "";
  }

  std::unique_ptr<ScriptedServer> store_;
  std::unique_ptr<TestDaemon> b_, a_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::vector<std::string> ids_;
  uint64_t shard_ = 0;
};

TEST_F(ByteArtifactHomeProcessTest, TheHomeAnswersUnderItsFenceAndKeepsItsBodiesAcrossLeases) {
  // Registration: only B says it is shard-home eligible.
  constexpr uint64_t kEligible = uint64_t{1} << gs::WORKER_CAPABILITY_FLAG_SHARD_HOME_ELIGIBLE;
  for (const RecordedCall& call : store_->calls("RegisterWorker")) {
    const auto& request = call.request_as<gs::RegisterWorkerRequest>();
    EXPECT_EQ((request.capability_flags() & kEligible) != 0, request.daemon_id() == "daemon-b")
        << request.daemon_id();
  }

  // A fence naming B under a generation it does not hold: B takes the lease (generation 1) and
  // refuses, redirecting to itself; a fence naming A is not B's to answer.
  v2::HomeBatchExistsResponse stale = exists(fence(shard_, 7, "daemon-b"), {ids_[0]});
  ASSERT_EQ(stale.outcomes_size(), 1);
  EXPECT_EQ(stale.outcomes(0).status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(stale.outcomes(0).message(), "stale shard lease fence");
  ASSERT_TRUE(stale.has_redirect());
  EXPECT_EQ(stale.redirect().holder_daemon_id(), "daemon-b");
  EXPECT_EQ(stale.redirect().shard_id(), shard_);
  const uint64_t first_generation = stale.redirect().lease_generation();
  EXPECT_EQ(first_generation, 1u);
  ASSERT_EQ(store_->shard_leases().at(shard_).holder_daemon_id, "daemon-b");
  v2::HomeBatchExistsResponse not_b =
      exists(fence(shard_, first_generation, "daemon-a"), {ids_[0]});
  ASSERT_EQ(not_b.outcomes_size(), 1);
  EXPECT_EQ(not_b.outcomes(0).status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(not_b.outcomes(0).message(), "fence holder is not this daemon");

  // Inline puts under B's fence: created, then joined; a conflicting invariant and a wrong
  // digest fail their items, and the wrongly described body is not there afterwards.
  const v2::RouteFence held = fence(shard_, first_generation, "daemon-b");
  const std::string small1 = pattern(100, 1), small2 = pattern(kInlineThreshold, 2);
  const std::string large = pattern(3 * TestDaemon::kChunkBytes + 777, 3);
  const std::string& id_small1 = ids_[0];
  const std::string& id_small2 = ids_[1];
  const std::string& id_large = ids_[2];
  const std::string& id_wrong = ids_[3];
  for (const char* round : {"created", "joined"}) {
    SCOPED_TRACE(round);
    v2::HomeBatchPutIfAbsentResponse put_answer = put(
        held, {strict_item(id_small1, small1), inline_home_put(id_small2, small2, /*strict=*/false),
               strict_item(id_large, large)});
    ASSERT_EQ(put_answer.outcomes_size(), 3);
    for (const v2::BatchItemOutcome& outcome : put_answer.outcomes()) {
      EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
      EXPECT_EQ(outcome.message(), round);
    }
  }
  v2::HomeBatchPutIfAbsentItem wrong_digest = strict_item(id_wrong, pattern(64, 4));
  wrong_digest.mutable_invariant()->set_payload_digest_hex(sha256_hex("something else"));
  v2::HomeBatchPutIfAbsentResponse refused =
      put(held, {strict_item(id_small1, small1, "other-layout"), std::move(wrong_digest)});
  ASSERT_EQ(refused.outcomes_size(), 2);
  EXPECT_EQ(refused.outcomes(0).status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
  EXPECT_EQ(refused.outcomes(0).message(), "put_if_absent invariant mismatch");
  EXPECT_EQ(refused.outcomes(1).status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT);
  v2::HomeBatchExistsResponse present = exists(held, {id_small1, id_wrong});
  ASSERT_EQ(present.outcomes_size(), 2);
  EXPECT_EQ(present.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(present.outcomes(1).status(), v2::BATCH_ITEM_STATUS_MISS);

  // The read: small bodies inline, the large one by reference, each byte-exact.
  auto read_back = [&](const v2::RouteFence& f) {
    v2::HomeBatchGetResponse got = get(f, {id_small1, id_small2, id_large, id_wrong});
    ASSERT_EQ(got.items_size(), 4);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got.items(i).status(), v2::BATCH_ITEM_STATUS_OK) << got.items(i).message();
    }
    EXPECT_TRUE(got.items(0).inline_payload() == small1);
    EXPECT_TRUE(got.items(1).inline_payload() == small2);
    EXPECT_TRUE(got.items(2).inline_payload().empty());
    EXPECT_TRUE(bytes_of(got, 2) == large);
    EXPECT_EQ(got.items(3).status(), v2::BATCH_ITEM_STATUS_MISS);
  };
  read_back(held);

  // A touch keeps one short-lived body while the other lapses.
  const std::string& id_kept = ids_[4];
  const std::string& id_lapsing = ids_[5];
  v2::HomeBatchPutIfAbsentResponse short_lived =
      put(held, {strict_item(id_kept, pattern(10, 5)), strict_item(id_lapsing, pattern(10, 6))},
          /*ttl_ms=*/1500);
  ASSERT_EQ(short_lived.outcomes_size(), 2);
  {
    v2::HomeBatchTouchTtlRequest touch;
    *touch.mutable_fence() = held;
    touch.add_artifact_ids(id_kept);
    touch.set_ttl_ms(600'000);
    v2::HomeBatchTouchTtlResponse touched;
    ASSERT_TRUE(stub_->HomeBatchTouchTtl(context_with_deadline().get(), touch, &touched).ok());
    ASSERT_EQ(touched.outcomes_size(), 1);
    EXPECT_EQ(touched.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK)
        << touched.outcomes(0).message();
  }
  const absl::Time lapse_by = absl::Now() + absl::Seconds(20);
  v2::HomeBatchExistsResponse after_touch;
  do {
    after_touch = exists(held, {id_kept, id_lapsing});
    ASSERT_EQ(after_touch.outcomes_size(), 2);
  } while (after_touch.outcomes(1).status() == v2::BATCH_ITEM_STATUS_OK && absl::Now() < lapse_by);
  EXPECT_EQ(after_touch.outcomes(1).status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_EQ(after_touch.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);

  // Keepalives of B's lease come each interval, no two of it closer than half of one.
  const size_t before = store_->calls("BatchKeepaliveShardHomeLeases").size();
  ASSERT_TRUE(
      store_->wait_for_calls("BatchKeepaliveShardHomeLeases", before + 3, absl::Seconds(20)));
  absl::Time previous = absl::InfinitePast();
  for (const RecordedCall& call : store_->calls("BatchKeepaliveShardHomeLeases")) {
    const auto& request = call.request_as<gs::BatchKeepaliveShardHomeLeasesRequest>();
    for (const gs::ShardHomeLeaseKeepalive& lease : request.leases()) {
      if (lease.shard_id() != shard_) continue;
      EXPECT_EQ(lease.lease_generation(), first_generation);
      EXPECT_GE(call.arrival - previous, kKeepaliveInterval / 2);
      previous = call.arrival;
    }
  }

  // The store refuses a keepalive: B drops the lease. Once it lapses, the next call takes a new
  // generation; the old fence is stale, the new one sees the bodies.
  store_->refuse_shard_lease_keepalives(shard_);
  ASSERT_TRUE(b_->process().read_until(
      absl::StrCat("byte_artifact.shard_lease_keepalive_lost shard_id=", shard_),
      absl::Seconds(20)))
      << b_->process().all();
  store_->lapse_shard_lease(shard_);
  v2::HomeBatchExistsResponse moved = exists(held, {id_small1});
  ASSERT_EQ(moved.outcomes_size(), 1);
  EXPECT_EQ(moved.outcomes(0).message(), "stale shard lease fence");
  ASSERT_TRUE(moved.has_redirect());
  EXPECT_EQ(moved.redirect().holder_daemon_id(), "daemon-b");
  const uint64_t second_generation = moved.redirect().lease_generation();
  EXPECT_EQ(second_generation, first_generation + 1);
  EXPECT_EQ(store_->shard_leases().at(shard_).lease_generation, second_generation);
  read_back(fence(shard_, second_generation, "daemon-b"));

  EXPECT_TRUE(b_->serving());
  EXPECT_TRUE(a_->serving());
}

// Hostile home calls: slices past their transport or naming none, a manifest claiming more than
// its source holds, one large id a thousand times in one read, hundreds of requester ids B
// has never heard of. Each gets a clear answer and B serves on.
TEST_F(ByteArtifactHomeProcessTest, HostileHomeCallsGetClearAnswersAndTheHomeServesOn) {
  v2::HomeBatchExistsResponse first = exists(fence(shard_, 1, "daemon-b"), {ids_[0]});
  ASSERT_TRUE(first.has_redirect() || first.outcomes(0).status() == v2::BATCH_ITEM_STATUS_MISS);
  const v2::RouteFence held = fence(shard_, 1, "daemon-b");
  const std::string large = pattern(3 * TestDaemon::kChunkBytes + 777, 8);
  const std::string large2 = pattern(2 * TestDaemon::kChunkBytes + 5, 9);
  v2::HomeBatchPutIfAbsentResponse stored =
      put(held, {strict_item(ids_[0], large), strict_item(ids_[1], large2)});
  ASSERT_EQ(stored.outcomes_size(), 2);
  for (const auto& outcome : stored.outcomes()) {
    ASSERT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
  }

  // Slices against the transports of the request.
  v2::BatchPayloadTransport small_transport;
  small_transport.set_transport_id("t0");
  small_transport.mutable_manifest()->set_total_size(10);
  for (const auto& [id, offset, length] : {std::tuple{ids_[4], 0, 5}, std::tuple{ids_[2], 5, 10}}) {
    v2::BatchPayloadEntry* entry = small_transport.mutable_manifest()->add_entries();
    entry->set_artifact_id(id);
    entry->set_offset(offset);
    entry->set_length(length);
  }
  small_transport.mutable_grpc_chunk_ref()->set_batch_payload_ref("not-a-reference");
  small_transport.mutable_grpc_chunk_ref()->set_protocol_version(1);
  auto slice_item = [&](const std::string& id, const std::string& transport, uint64_t offset,
                        uint64_t length, const std::string& bytes) {
    v2::HomeBatchPutIfAbsentItem item = strict_item(id, bytes);
    item.clear_inline_payload();
    item.mutable_batch_payload_slice()->set_transport_id(transport);
    item.mutable_batch_payload_slice()->set_offset(offset);
    item.mutable_batch_payload_slice()->set_length(length);
    return item;
  };
  {
    v2::HomeBatchPutIfAbsentRequest request;
    *request.mutable_fence() = held;
    *request.add_batch_transports() = small_transport;
    *request.add_items() = slice_item(ids_[2], "t0", 5, 10, pattern(10, 10));
    *request.add_items() = slice_item(ids_[3], "t9", 0, 10, pattern(10, 11));
    *request.add_items() = slice_item(ids_[4], "t0", 0, 5, pattern(5, 12));
    v2::HomeBatchPutIfAbsentResponse response;
    ASSERT_TRUE(
        stub_->HomeBatchPutIfAbsent(context_with_deadline().get(), request, &response).ok());
    ASSERT_EQ(response.outcomes_size(), 3);
    EXPECT_EQ(response.outcomes(1).status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
    EXPECT_EQ(response.outcomes(1).message(), "batch transport is missing");
    // Both slices name entries of t0, whose token is no reference: each fails at its open, one
    // open per slice (a failed open is not kept), and nothing of them is stored.
    for (int k : {0, 2}) {
      EXPECT_EQ(response.outcomes(k).status(), v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT) << k;
      EXPECT_EQ(response.outcomes(k).message(), "batch_payload_ref format is invalid") << k;
    }
  }

  // A transport B issued for a read, its manifest claiming twice what its source holds, offered
  // back for a put: refused for its direction before any byte is read; nothing is stored.
  v2::HomeBatchGetResponse got = get(held, {ids_[0], ids_[1]});
  ASSERT_EQ(got.items_size(), 2);
  ASSERT_EQ(got.batch_transports_size(), 1);
  v2::BatchPayloadTransport lying = got.batch_transports(0);
  const uint64_t real = lying.manifest().total_size();
  lying.mutable_manifest()->set_total_size(2 * real);
  v2::BatchPayloadEntry* ghost = lying.mutable_manifest()->add_entries();
  ghost->set_artifact_id(ids_[5]);
  ghost->set_offset(real);
  ghost->set_length(real);
  {
    v2::HomeBatchPutIfAbsentRequest request;
    *request.mutable_fence() = held;
    *request.add_batch_transports() = lying;
    *request.add_items() = slice_item(ids_[5], lying.transport_id(), real, real, pattern(real, 13));
    v2::HomeBatchPutIfAbsentResponse response;
    ASSERT_TRUE(
        stub_->HomeBatchPutIfAbsent(context_with_deadline().get(), request, &response).ok());
    ASSERT_EQ(response.outcomes_size(), 1);
    EXPECT_EQ(response.outcomes(0).status(), v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION);
    EXPECT_EQ(response.outcomes(0).message(), "batch_payload_ref direction mismatch");
    v2::HomeBatchExistsResponse after = exists(held, {ids_[2], ids_[4], ids_[5]});
    ASSERT_EQ(after.outcomes_size(), 3);
    for (const auto& outcome : after.outcomes()) {
      EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_MISS);
    }
  }

  // One large id a thousand times: one answer within the message limit.
  {
    std::vector<std::string> repeated(1000, ids_[0]);
    v2::HomeBatchGetResponse answer = get(held, repeated);
    ASSERT_EQ(answer.items_size(), 1000);
    EXPECT_LT(answer.ByteSizeLong(), 64u << 20);
    for (const v2::HomeBatchGetItem& item : answer.items()) {
      EXPECT_TRUE(item.status() == v2::BATCH_ITEM_STATUS_OK ||
                  item.status() == v2::BATCH_ITEM_STATUS_UNAVAILABLE)
          << item.message();
    }
    EXPECT_TRUE(bytes_of(answer, 0) == large);
  }

  // Requester ids B cannot resolve: each read still answers, by reference.
  for (int i = 0; i < 300; ++i) {
    v2::HomeBatchGetRequest request;
    *request.mutable_fence() = held;
    request.add_artifact_ids(ids_[1]);
    request.set_requester_daemon_id(absl::StrCat("stranger-", i));
    v2::HomeBatchGetResponse response;
    const grpc::Status status =
        stub_->HomeBatchGet(context_with_deadline().get(), request, &response);
    ASSERT_TRUE(status.ok()) << i << ": " << status.error_message();
    ASSERT_EQ(response.items_size(), 1);
    ASSERT_EQ(response.items(0).status(), v2::BATCH_ITEM_STATUS_OK) << response.items(0).message();
  }
  EXPECT_TRUE(b_->serving());
}

// B stages at most 1 MiB of read packs for each reading daemon, 8 MiB in all. Thousands of
// requester ids it has never heard of, four in flight, each read a body larger than the inline
// threshold: a staged copy while the budget lasts, a payload reference past it. Every read
// answers, B's memory stays bounded (unbounded, the copies alone would be 1 GiB), and it serves
// the reads after them byte-exact.
class ByteArtifactHomeStrangersProcessTest : public ByteArtifactHomeProcessTest {
 protected:
  std::string payload_transport_options() const override {
    return ", max_batch_stage_bytes_per_peer: 1048576";
  }
};

TEST_F(ByteArtifactHomeStrangersProcessTest, ThousandsOfUnknownRequestersReadInBoundedMemory) {
  const v2::RouteFence held = fence(shard_, 1, "daemon-b");
  v2::HomeBatchExistsResponse first = exists(held, {ids_[0]});
  ASSERT_TRUE(first.has_redirect() || first.outcomes(0).status() == v2::BATCH_ITEM_STATUS_MISS);
  const std::string body = pattern(2 * TestDaemon::kChunkBytes + 5, 31);
  ASSERT_EQ(put(held, {strict_item(ids_[0], body)}).outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);

  constexpr int kStrangers = 2000;
  std::atomic<int> staged{0}, by_reference{0}, failed{0};
  const auto [before, after] = read_as_strangers(
      held, ids_[0], kStrangers, /*in_flight=*/4, [&](const v2::HomeBatchGetResponse* response) {
        if (response == nullptr || response->items_size() != 1 ||
            response->items(0).status() != v2::BATCH_ITEM_STATUS_OK) {
          ++failed;
        } else if (response->items(0).has_batch_payload_slice()) {
          ++staged;
        } else if (!response->items(0).payload_ref().empty()) {
          ++by_reference;
        } else {
          ++failed;
        }
      });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(staged.load(), 0);
  EXPECT_GT(by_reference.load(), 0);
  EXPECT_EQ(staged.load() + by_reference.load(), kStrangers);
  ASSERT_GT(before, 0u);
  if (!common::testing::kAddressSanitizer) {  // its quarantine keeps freed memory resident
    EXPECT_LT(after, before + (64u << 20)) << "VmRSS " << before << " -> " << after;
  }

  EXPECT_TRUE(bytes_of(get(held, {ids_[0]}, "stranger-last"), 0) == body);
  EXPECT_TRUE(bytes_of(get(held, {ids_[0]}), 0) == body);
  EXPECT_TRUE(b_->serving());
}

// A hundred thousand requester ids B has never heard of, eight in flight, each read a body small
// enough to answer inline: every read answers with the body, B's resident set grows by less than
// 64 MiB, and B serves the reads after them.
//
// What this can and cannot see: the bound is 671 bytes per id, so it catches a home that keeps a
// sizeable record per requester, not a small one. The daemon reports no count of the requesters
// it tracks (the peer-support cache's entries, the staged-pack budget's consumers) in any reply,
// status or metric, and none can be had without a new field; those bounds are held where the
// counts can be read: PeerTransportSupportCacheTest.RequestIdsCannotGrowIt and
// StagedPackBudgetTest.BuffersCountUntilTheirLastHolderGoes.
TEST_F(ByteArtifactHomeProcessTest, AHundredThousandUnknownRequestersAreAnsweredInBoundedMemory) {
  const v2::RouteFence held = fence(shard_, 1, "daemon-b");
  v2::HomeBatchExistsResponse first = exists(held, {ids_[0]});
  ASSERT_TRUE(first.has_redirect() || first.outcomes(0).status() == v2::BATCH_ITEM_STATUS_MISS);
  const std::string body = pattern(kInlineThreshold / 4, 37);
  ASSERT_EQ(put(held, {strict_item(ids_[0], body)}).outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);

  constexpr int kStrangers = 100000;
  std::atomic<int> answered{0}, failed{0};
  const auto [before, after] = read_as_strangers(
      held, ids_[0], kStrangers, /*in_flight=*/8, [&](const v2::HomeBatchGetResponse* response) {
        const bool inline_body = response != nullptr && response->items_size() == 1 &&
                                 response->items(0).status() == v2::BATCH_ITEM_STATUS_OK &&
                                 response->items(0).inline_payload() == body;
        ++(inline_body ? answered : failed);
      });
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered.load(), kStrangers);
  ASSERT_GT(before, 0u);
  if (!common::testing::kAddressSanitizer) {  // its quarantine keeps freed memory resident
    EXPECT_LT(after, before + (64u << 20)) << "VmRSS " << before << " -> " << after;
  }

  EXPECT_TRUE(bytes_of(get(held, {ids_[0]}, "stranger-last"), 0) == body);
  EXPECT_TRUE(bytes_of(get(held, {ids_[0]}), 0) == body);
  EXPECT_TRUE(b_->serving());
}

// Both daemons at protocol version 2: a put from A's region reaches B with its large bodies in
// a communicator-source transport that B pulls from A, and B reads them back byte-exact.
class ByteArtifactHomeV2ProcessTest : public ByteArtifactHomeProcessTest {
 protected:
  uint32_t protocol_version() const override { return 2; }
};

TEST_F(ByteArtifactHomeV2ProcessTest, ARegionPutFromAnotherDaemonReachesTheHome) {
  auto stub_a = v2::StoreDaemonService::NewStub(a_->channel());
  const std::vector<std::string> bodies = {pattern(300 * 1024 + 11, 21),
                                           pattern(200 * 1024 + 3, 22), pattern(100, 23)};
  uint64_t total = 0;
  for (const std::string& body : bodies) total += body.size();
  std::unique_ptr<MappedHostRegion> region =
      MappedHostRegion::create(*stub_a, a_->local_handle_socket(), total);
  ASSERT_NE(region, nullptr);
  v2::BatchPutIfAbsentFromRegionRequest request;
  request.set_pid(getpid());
  v2::TargetLayout* layout = request.mutable_source_layout();
  layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  v2::StorageEntry* storage = layout->add_storages();
  storage->set_storage_id("r");
  storage->set_device_id(-1);
  storage->set_storage_length(total);
  *storage->mutable_region_ref() = region->region();
  uint64_t offset = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    std::memcpy(region->bytes() + offset, bodies[i].data(), bodies[i].size());
    v2::TargetTensorOffset* placed = layout->add_offsets();
    placed->set_name(ids_[i]);
    placed->set_storage_id("r");
    placed->set_storage_offset(offset);
    placed->set_logical_length(bodies[i].size());
    offset += bodies[i].size();
    v2::BatchPutIfAbsentFromRegionItem* item = request.add_items();
    item->mutable_selection()->set_artifact_id(ids_[i]);
    // Strict and by layout and size, alternately.
    *item->mutable_invariant() = byte_put_invariant(bodies[i], /*strict=*/i % 2 == 0);
  }
  v2::BatchPutIfAbsentFromRegionResponse response;
  const grpc::Status status =
      stub_a->BatchPutIfAbsentFromRegion(context_with_deadline().get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.outcomes_size(), 3);
  for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
    EXPECT_EQ(outcome.message(), "created");
  }

  // B holds them under the generation the store granted it.
  const ScriptedServer::ShardLease lease = store_->shard_leases().at(shard_);
  ASSERT_EQ(lease.holder_daemon_id, "daemon-b");
  // Read by an unknown requester: by payload reference, which this test can fetch.
  v2::HomeBatchGetResponse got = get(fence(shard_, lease.lease_generation, "daemon-b"),
                                     {ids_[0], ids_[1], ids_[2]}, "stranger");
  ASSERT_EQ(got.items_size(), 3);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(got.items(i).status(), v2::BATCH_ITEM_STATUS_OK) << got.items(i).message();
    EXPECT_TRUE(bytes_of(got, i) == bodies[i]) << i;
  }
}

}  // namespace
}  // namespace marrowgate::testing::byte_artifact_home
