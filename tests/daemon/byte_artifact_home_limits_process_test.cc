// A shard home whose stable host tier holds four chunks, on the scripted global store: a body
// larger than the whole tier is refused, nothing of it staged; a body whose host replica the tier
// released for later ones answers MISS; a body persisted to the shared disk before its replica
// went is restored from there byte-exact by a read, and fails the read once a byte of its copy
// changed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/testing/eventually.h"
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

namespace marrowgate::testing::byte_artifact_home_limits {
namespace {

namespace fs = std::filesystem;
namespace gs = marrowgate::global_store::v1;
namespace v2 = marrowgate::daemon::v2;
namespace wire = marrowgate::daemon::wire;
using common::testing::eventually;

constexpr uint64_t kShards = 8;
constexpr uint64_t kTierBytes = 4 * TestDaemon::kChunkBytes;  // engine.memory_tiers.stable_bytes
// Three bodies of this size do not fit in the tier together; two do.
constexpr uint64_t kBodyBytes = TestDaemon::kChunkBytes + TestDaemon::kChunkBytes / 2;

std::string body_bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2246822519u + 7;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 23);
  }
  return out;
}

class ByteArtifactHomeLimitsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MG_SKIP_WITHOUT_ROUTABLE_HOST();
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    store_->answer_reconciles_noop();
    gs::UpsertArtifactDiskLocationResponse upserted;
    upserted.set_status(gs::STATUS_OK);
    store_->answer_always("UpsertArtifactDiskLocation", ScriptedAnswer::ok(upserted));
    gs::ReportPersistenceStatusResponse reported;
    reported.set_status(gs::STATUS_OK);
    store_->answer_always("ReportPersistenceStatus", ScriptedAnswer::ok(reported));

    TestDaemon::Setup setup;
    setup.name = "home_limits";
    setup.global_store_address = store_->address();
    setup.capability_secret = "byte-artifact-home-limits-key-0123";
    setup.daemon_id = "daemon-b";
    setup.shard_home_eligible = true;
    setup.section_lines["high_availability"] = "  heartbeat_interval: 100ms\n";
    setup.section_lines["engine"] =
        absl::StrCat("  memory_tiers: {stable_bytes: ", kTierBytes / 1024, "KB}\n");
    // The tier's evictions are counted from their lines, written at verbose level 1.
    setup.section_lines["observability"] = "  logging: {level: info, vlog_level: 1}\n";
    setup.section_lines["byte_artifact_routing"] = absl::StrCat(
        "  shard_count: ", kShards, "\n  inline_payload_threshold_bytes: 4096\n",
        "  lease_ttl: 30s\n  keepalive_interval: 1s\n",
        "  payload_transport: {batch_transport_protocol_version: 1}\n");
    auto daemon = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    home_ = *std::move(daemon);
    stub_ = v2::StoreDaemonService::NewStub(home_->channel());

    for (int i = 0; ids_.size() < 12; ++i) {
      std::string id = absl::StrCat("cgid:byte_artifact~ns~eng~model~layout~limit", i);
      absl::StatusOr<uint64_t> shard = wire::shard_id_for_artifact(id, kShards);
      ASSERT_TRUE(shard.ok()) << shard.status();
      if (ids_.empty()) shard_ = *shard;
      if (*shard == shard_) ids_.push_back(std::move(id));
    }
    // The first fenced call makes the home take the shard's lease, generation 1.
    exists({ids_[0]});
    ASSERT_EQ(store_->shard_leases().at(shard_).lease_generation, 1u);
  }
  void TearDown() override {
    stub_.reset();
    if (home_ != nullptr) {
      EXPECT_EQ(home_->stop(), 0) << home_->process().all();
    }
  }

  v2::RouteFence fence() const {
    v2::RouteFence f;
    f.set_shard_id(shard_);
    f.set_lease_generation(1);
    f.set_holder_daemon_id("daemon-b");
    f.set_routing_epoch(1);
    return f;
  }

  std::vector<v2::BatchItemStatus> exists(const std::vector<std::string>& ids) {
    v2::HomeBatchExistsRequest request;
    *request.mutable_fence() = fence();
    for (const std::string& id : ids) request.add_artifact_ids(id);
    v2::HomeBatchExistsResponse response;
    const grpc::Status status =
        stub_->HomeBatchExists(context_with_deadline().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<v2::BatchItemStatus> out;
    for (const v2::BatchItemOutcome& outcome : response.outcomes()) out.push_back(outcome.status());
    return out;
  }

  // One strict inline item per (id, bytes), in one call; an outcome per item.
  std::vector<v2::BatchItemOutcome> put_all(
      const std::vector<std::pair<std::string, std::string>>& bodies) {
    v2::HomeBatchPutIfAbsentRequest request;
    *request.mutable_fence() = fence();
    for (const auto& [id, bytes] : bodies)
      *request.add_items() = inline_home_put(id, bytes, /*strict=*/true);
    request.set_requester_daemon_id("daemon-a");
    v2::HomeBatchPutIfAbsentResponse response;
    const grpc::Status status =
        stub_->HomeBatchPutIfAbsent(context_with_deadline().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.outcomes_size(), static_cast<int>(bodies.size()));
    std::vector<v2::BatchItemOutcome> out(response.outcomes().begin(), response.outcomes().end());
    out.resize(bodies.size());
    return out;
  }
  v2::BatchItemOutcome put(const std::string& id, const std::string& bytes) {
    return put_all({{id, bytes}})[0];
  }

  // The item of a one-id read, its bytes fetched by reference when they are not inline.
  struct Read {
    v2::BatchItemStatus status = v2::BATCH_ITEM_STATUS_UNSPECIFIED;
    std::string message;
    std::string bytes;
  };
  Read get(const std::string& id) {
    v2::HomeBatchGetRequest request;
    *request.mutable_fence() = fence();
    request.add_artifact_ids(id);
    request.set_requester_daemon_id("daemon-a");
    v2::HomeBatchGetResponse response;
    const grpc::Status status =
        stub_->HomeBatchGet(context_with_deadline().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    Read read;
    if (response.items_size() != 1) return read;
    const v2::HomeBatchGetItem& item = response.items(0);
    read.status = item.status();
    read.message = item.message();
    read.bytes = item.inline_payload();
    if (item.has_batch_payload_slice()) {
      const v2::BatchPayloadSlice& slice = item.batch_payload_slice();
      for (const v2::BatchPayloadTransport& transport : response.batch_transports()) {
        if (transport.transport_id() != slice.transport_id()) continue;
        while (read.bytes.size() < slice.length()) {
          v2::FetchBatchPayloadRefChunkRequest fetch;
          fetch.set_batch_payload_ref(transport.grpc_chunk_ref().batch_payload_ref());
          fetch.set_offset(slice.offset() + read.bytes.size());
          fetch.set_max_bytes(std::min<uint64_t>(64 * 1024, slice.length() - read.bytes.size()));
          v2::FetchBatchPayloadRefChunkResponse chunk;
          const grpc::Status fetched =
              stub_->FetchBatchPayloadRefChunk(context_with_deadline().get(), fetch, &chunk);
          if (!fetched.ok() || chunk.status() != v2::BATCH_ITEM_STATUS_OK ||
              chunk.chunk().empty()) {
            read.status = chunk.status();
            read.message = absl::StrCat("fetch: ", fetched.error_message(), chunk.message());
            return read;
          }
          read.bytes += chunk.chunk();
        }
      }
      return read;
    }
    if (item.payload_ref().empty()) return read;
    for (;;) {
      v2::FetchPayloadRefChunkRequest fetch;
      fetch.set_payload_ref(item.payload_ref());
      fetch.set_artifact_id(id);
      fetch.set_offset(read.bytes.size());
      fetch.set_max_bytes(64 * 1024);
      v2::FetchPayloadRefChunkResponse chunk;
      const grpc::Status fetched =
          stub_->FetchPayloadRefChunk(context_with_deadline().get(), fetch, &chunk);
      if (!fetched.ok() || chunk.status() != v2::BATCH_ITEM_STATUS_OK) {
        read.status = chunk.status();
        read.message = absl::StrCat("fetch: ", fetched.error_message(), chunk.message());
        return read;
      }
      read.bytes += chunk.chunk();
      if (chunk.eof() || chunk.chunk().empty()) return read;
    }
  }

  // How many times the tier evicted the host replica of `id`'s body.
  size_t releases_of(const std::string& id) {
    return log_count(absl::StrCat("stable_cache.evicted artifact_id=__mw_byte_body__:", id, ":"));
  }
  size_t log_count(const std::string& line) {
    const std::string log = home_->process().all();
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }

  // Copies `id` to the shared disk; the directory of the copy.
  fs::path persist(const std::string& id) {
    v2::StartPersistenceRequest start;
    start.set_artifact_id(id);
    start.mutable_policy()->add_must()->set_tier(v2::POLICY_TIER_SHARED_DISK);
    v2::StartPersistenceResponse started;
    const grpc::Status status =
        stub_->StartPersistence(context_with_deadline().get(), start, &started);
    EXPECT_TRUE(status.ok()) << status.error_message();
    v2::QueryPersistenceStatusResponse done;
    EXPECT_TRUE(eventually(
        [&] {
          v2::QueryPersistenceStatusRequest query;
          query.set_task_id(started.task_id());
          done.Clear();
          (void)stub_->QueryPersistenceStatus(context_with_deadline().get(), query, &done);
          return done.state() == v2::PERSISTENCE_STATE_SUCCESS ||
                 done.state() == v2::PERSISTENCE_STATE_FAILED;
        },
        absl::Seconds(60)));
    EXPECT_EQ(done.state(), v2::PERSISTENCE_STATE_SUCCESS) << done.last_error();
    for (const RecordedCall& call : store_->calls("UpsertArtifactDiskLocation")) {
      const auto& location = call.request_as<gs::UpsertArtifactDiskLocationRequest>();
      if (location.artifact_id() != id) continue;
      // Relative to the cluster's object root.
      return home_->storage_root() / "clusters" / location.cluster_id() / "objects" /
             location.relative_path();
    }
    ADD_FAILURE() << "no disk location registered for " << id;
    return {};
  }

  std::unique_ptr<ScriptedServer> store_;
  std::unique_ptr<TestDaemon> home_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::vector<std::string> ids_;
  uint64_t shard_ = 0;
};

TEST_F(ByteArtifactHomeLimitsProcessTest, ABodyWhoseReplicaTheTierReleasedAnswersMiss) {
  // Two bodies fit; a third makes the tier release the host replica of the least recently used
  // one, which then answers MISS, while the other two read back.
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(body_bytes(kBodyBytes, 10 + i));
    const v2::BatchItemOutcome stored = put(ids_[i], bodies.back());
    ASSERT_EQ(stored.status(), v2::BATCH_ITEM_STATUS_OK) << i << ": " << stored.message();
    EXPECT_EQ(stored.message(), "created");
  }
  EXPECT_TRUE(eventually([&] { return exists({ids_[0]})[0] == v2::BATCH_ITEM_STATUS_MISS; }))
      << home_->process().all();
  EXPECT_EQ(get(ids_[0]).status, v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_EQ(exists({ids_[1], ids_[2]}),
            (std::vector{v2::BATCH_ITEM_STATUS_OK, v2::BATCH_ITEM_STATUS_OK}));
  for (int i = 1; i < 3; ++i) {
    const Read read = get(ids_[i]);
    ASSERT_EQ(read.status, v2::BATCH_ITEM_STATUS_OK) << read.message;
    EXPECT_TRUE(read.bytes == bodies[i]) << i;
  }
  EXPECT_TRUE(home_->serving());
}

TEST_F(ByteArtifactHomeLimitsProcessTest, APutTheHostTierCannotHoldFailsItsItems) {
  // One byte more than the whole tier: the item fails before anything of it is staged, while a
  // body that fits, in the same call, is created; the home serves on.
  const std::string too_large = body_bytes(kTierBytes + 1, 30);
  const std::string fits = body_bytes(kBodyBytes, 31);
  const std::vector<v2::BatchItemOutcome> outcomes =
      put_all({{ids_[0], too_large}, {ids_[1], fits}});
  EXPECT_EQ(outcomes[0].status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(outcomes[0].message(), absl::StrCat("body of ", kTierBytes + 1,
                                                " bytes exceeds the host tier's capacity of ",
                                                kTierBytes, " bytes"));
  EXPECT_EQ(outcomes[1].status(), v2::BATCH_ITEM_STATUS_OK) << outcomes[1].message();
  EXPECT_EQ(outcomes[1].message(), "created");
  EXPECT_EQ(exists({ids_[0], ids_[1]}),
            (std::vector{v2::BATCH_ITEM_STATUS_MISS, v2::BATCH_ITEM_STATUS_OK}));
  EXPECT_EQ(get(ids_[0]).status, v2::BATCH_ITEM_STATUS_MISS);
  // Nothing of the refused body reached the store engine: no replica of it was offered to the tier.
  EXPECT_EQ(log_count(absl::StrCat("artifact_id=__mw_byte_body__:", ids_[0], ":")), 0u)
      << home_->process().all();
  EXPECT_EQ(log_count("stable_cache.reject size_exceeds_budget"), 0u);
  // Refused again, and the body that fits reads back.
  EXPECT_EQ(put(ids_[0], too_large).status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR);
  const Read read = get(ids_[1]);
  ASSERT_EQ(read.status, v2::BATCH_ITEM_STATUS_OK) << read.message;
  EXPECT_TRUE(read.bytes == fits);
  EXPECT_TRUE(home_->serving());
}

TEST_F(ByteArtifactHomeLimitsProcessTest, APersistedBodyIsRestoredFromTheSharedDiskByARead) {
  const std::string& id = ids_[0];
  const std::string body = body_bytes(kBodyBytes, 20);
  ASSERT_EQ(put(id, body).status(), v2::BATCH_ITEM_STATUS_OK);
  const fs::path copy = persist(id);
  ASSERT_FALSE(copy.empty());

  // Two later bodies push its host replica out; the copy keeps it visible, and a read restores
  // it byte-exact.
  int next = 1;
  auto push_out = [&](size_t releases) {
    for (int i = 0; i < 2; ++i, ++next) {
      ASSERT_EQ(put(ids_[next], body_bytes(kBodyBytes, 20 + next)).status(),
                v2::BATCH_ITEM_STATUS_OK);
    }
    ASSERT_TRUE(eventually([&] { return releases_of(id) >= releases; }))
        << home_->process().all();
  };
  push_out(1);
  EXPECT_EQ(exists({id}), std::vector{v2::BATCH_ITEM_STATUS_OK});
  const Read restored = get(id);
  ASSERT_EQ(restored.status, v2::BATCH_ITEM_STATUS_OK) << restored.message;
  EXPECT_TRUE(restored.bytes == body);

  // A byte of the copy's data flipped: once the replica went again, the read fails the item.
  fs::path part;
  uintmax_t largest = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(copy)) {
    if (entry.is_regular_file() && entry.path().extension() != ".json" &&
        entry.file_size() > largest) {
      largest = entry.file_size();
      part = entry.path();
    }
  }
  ASSERT_FALSE(part.empty()) << copy;
  {
    std::fstream file(part, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(largest / 2));
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x40);
    file.seekp(static_cast<std::streamoff>(largest / 2));
    file.write(&byte, 1);
    ASSERT_TRUE(file.good()) << part;
  }
  push_out(2);
  const Read flipped = get(id);
  EXPECT_NE(flipped.status, v2::BATCH_ITEM_STATUS_OK);
  EXPECT_FALSE(flipped.bytes == body);
  EXPECT_TRUE(home_->serving());
}

}  // namespace
}  // namespace marrowgate::testing::byte_artifact_home_limits
