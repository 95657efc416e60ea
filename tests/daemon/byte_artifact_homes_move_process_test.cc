// Byte-artifact bodies live only in their home's memory. Two daemons over the scripted global
// store, both shard-home eligible, each homing some shards; this process is their client. Bodies
// put with a short TTL lapse unless touched; when one home stops, the other takes its shards under
// new generations, and the bodies the stopped home held are gone while the others stay readable.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scripted_server.h"

namespace marrowgate::testing::byte_artifact_homes {
namespace {

namespace v2 = marrowgate::daemon::v2;

constexpr uint64_t kShards = 16;
const std::string kSecret = "byte-artifact-homes-move-key-0123456789";

class ByteArtifactHomesMoveProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MG_SKIP_WITHOUT_ROUTABLE_HOST();
    auto store = ScriptedServer::start_global_store();
    ASSERT_TRUE(store.ok()) << store.status();
    store_ = *std::move(store);
    store_->answer_reconciles_noop();
    a_ = start_daemon("daemon-a");
    ASSERT_NE(a_, nullptr);
    b_ = start_daemon("daemon-b");
    ASSERT_NE(b_, nullptr);
    ASSERT_TRUE(store_->wait_for_calls("RegisterWorker", 2, absl::Seconds(30)));
    a_stub_ = v2::StoreDaemonService::NewStub(a_->channel());
    b_stub_ = v2::StoreDaemonService::NewStub(b_->channel());

    // Inline-sized bodies and a few past the inline threshold, every other one strict.
    std::mt19937_64 random(72);
    for (int n = 0; n < 32; ++n) {
      std::string bytes(n % 8 == 7 ? 40000 + n : 64 + random() % 3000, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      ids_.push_back(absl::StrCat("cgid:byte_artifact~ns~eng~model~layout~moving-", n));
      bytes_.push_back(std::move(bytes));
    }
  }
  void TearDown() override {
    a_stub_.reset();
    b_stub_.reset();
    for (TestDaemon* daemon : {b_.get(), a_.get()}) {
      if (daemon != nullptr) {
        EXPECT_EQ(daemon->stop(), 0) << daemon->process().all();
      }
    }
  }

  std::unique_ptr<TestDaemon> start_daemon(const std::string& id) {
    TestDaemon::Setup setup;
    setup.name = absl::StrCat("homes_move_", id);
    setup.global_store_address = store_->address();
    setup.capability_secret = kSecret;
    setup.daemon_id = id;
    setup.shard_home_eligible = true;
    setup.section_lines["byte_artifact_routing"] =
        absl::StrCat("  shard_count: ", kShards,
                     "\n  inline_payload_threshold_bytes: 4096\n  lease_ttl: 2s\n"
                     "  keepalive_interval: 200ms\n");
    // A peer pulls a put's or a get's exports from the host a daemon registered (its first
    // address, not the loopback): the communicator listens on every address.
    setup.edit = [](std::string config) {
      return absl::StrReplaceAll(config, {{"  p2p_listen: {host: 127.0.0.1,",
                                           "  p2p_listen: {host: 0.0.0.0,"}});
    };
    auto started = TestDaemon::start(std::move(setup));
    EXPECT_TRUE(started.ok()) << started.status();
    return started.ok() ? *std::move(started) : nullptr;
  }

  // The daemon that homes body `n` by the store's leases.
  std::string home_of(size_t n) const {
    absl::StatusOr<uint64_t> shard = daemon::wire::shard_id_for_artifact(ids_[n], kShards);
    EXPECT_TRUE(shard.ok()) << shard.status();
    const std::map<uint64_t, ScriptedServer::ShardLease> leases = store_->shard_leases();
    auto it = shard.ok() ? leases.find(*shard) : leases.end();
    return it == leases.end() ? "" : it->second.holder_daemon_id;
  }

  // Every body put through `stub` from a region registered there, with `ttl_ms`: each OK, its
  // message ("created" or "joined") set in `messages`.
  void put_all(v2::StoreDaemonService::Stub& stub, TestDaemon& daemon, uint64_t ttl_ms,
               std::vector<std::string>* messages) {
    std::vector<PlacedRange> placed;
    uint64_t size = 0;
    for (size_t n = 0; n < ids_.size(); ++n) {
      placed.push_back({ids_[n], size, bytes_[n].size()});
      size += (bytes_[n].size() + 63) / 64 * 64;
    }
    auto source = MappedHostRegion::create(stub, daemon.local_handle_socket(), size);
    ASSERT_NE(source, nullptr);
    v2::BatchPutIfAbsentFromRegionRequest request;
    for (size_t n = 0; n < ids_.size(); ++n) {
      std::memcpy(source->bytes() + placed[n].offset, bytes_[n].data(), bytes_[n].size());
      v2::BatchPutIfAbsentFromRegionItem* item = request.add_items();
      item->mutable_selection()->set_artifact_id(ids_[n]);
      *item->mutable_invariant() = byte_put_invariant(bytes_[n], /*strict=*/n % 2 == 0);
    }
    *request.mutable_source_layout() = host_region_layout(source->region(), size, placed);
    request.set_pid(getpid());
    request.set_ttl_ms(ttl_ms);
    v2::BatchPutIfAbsentFromRegionResponse response;
    const grpc::Status status =
        stub.BatchPutIfAbsentFromRegion(context_with_deadline().get(), request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.outcomes_size(), static_cast<int>(ids_.size()));
    messages->clear();
    for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
      EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK)
          << outcome.artifact_id() << ": " << outcome.message();
      messages->push_back(outcome.message());
    }
  }

  // BatchExists of every body through `stub`, by body.
  std::vector<v2::BatchItemStatus> exists(v2::StoreDaemonService::Stub& stub) {
    v2::BatchExistsRequest request;
    for (const std::string& id : ids_) request.add_selections()->set_artifact_id(id);
    v2::BatchExistsResponse response;
    const grpc::Status status = stub.BatchExists(context_with_deadline().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<v2::BatchItemStatus> out(ids_.size(), v2::BATCH_ITEM_STATUS_UNSPECIFIED);
    for (int n = 0; n < response.outcomes_size() && n < static_cast<int>(out.size()); ++n) {
      out[n] = response.outcomes(n).status();
    }
    return out;
  }

  // Asks BatchExists through `stub` until `settled` holds of its answer or 30 s pass; the last
  // answer.
  std::vector<v2::BatchItemStatus> exists_until(
      v2::StoreDaemonService::Stub& stub,
      const std::function<bool(const std::vector<v2::BatchItemStatus>&)>& settled) {
    const absl::Time by = absl::Now() + absl::Seconds(30);
    std::vector<v2::BatchItemStatus> answer = exists(stub);
    while (!settled(answer) && absl::Now() < by) answer = exists(stub);
    return answer;
  }

  // A get of every body through `stub` into a fresh region registered there: those `readable`
  // names land byte-exact, the others answer MISS and leave their range unwritten.
  void get_all(v2::StoreDaemonService::Stub& stub, TestDaemon& daemon,
               const std::vector<bool>& readable) {
    std::vector<PlacedRange> placed;
    uint64_t size = 0;
    for (size_t n = 0; n < ids_.size(); ++n) {
      placed.push_back({ids_[n], size, bytes_[n].size()});
      size += bytes_[n].size() + 64;
    }
    auto target = MappedHostRegion::create(stub, daemon.local_handle_socket(), size);
    ASSERT_NE(target, nullptr);
    std::memset(target->bytes(), 0x5a, size);
    v2::BatchGetIntoRegionRequest request;
    for (const std::string& id : ids_) request.add_selections()->set_artifact_id(id);
    *request.mutable_target_layout() = host_region_layout(target->region(), size, placed);
    request.set_pid(getpid());
    v2::BatchGetIntoRegionResponse response;
    const grpc::Status status =
        stub.BatchGetIntoRegion(context_with_deadline().get(), request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.outcomes_size(), static_cast<int>(ids_.size()));
    for (size_t n = 0; n < ids_.size(); ++n) {
      SCOPED_TRACE(ids_[n]);
      const v2::BatchItemOutcome& outcome = response.outcomes(static_cast<int>(n));
      const std::string landed(target->bytes() + placed[n].offset, bytes_[n].size());
      if (readable[n]) {
        EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK) << outcome.message();
        EXPECT_TRUE(landed == bytes_[n]);
      } else {
        EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_MISS) << outcome.message();
        EXPECT_TRUE(landed == std::string(bytes_[n].size(), 0x5a));
      }
      EXPECT_EQ(std::string(target->bytes() + placed[n].offset + bytes_[n].size(), 64),
                std::string(64, 0x5a));
    }
  }

  std::unique_ptr<ScriptedServer> store_;
  std::unique_ptr<TestDaemon> a_, b_;
  std::unique_ptr<v2::StoreDaemonService::Stub> a_stub_, b_stub_;
  std::vector<std::string> ids_, bytes_;
};

// Bodies put through A with a 2 s TTL, half of them touched through B for ten minutes: the
// untouched ones answer MISS once their TTL passes, on either daemon's home, and the touched
// ones stay readable byte-exact through A.
TEST_F(ByteArtifactHomesMoveProcessTest, AnUntouchedBodyLapsesAndATouchedOneStays) {
  std::vector<std::string> put;
  put_all(*a_stub_, *a_, /*ttl_ms=*/2000, &put);
  if (HasFatalFailure()) return;
  EXPECT_EQ(put, std::vector<std::string>(ids_.size(), "created"));
  v2::BatchTouchTtlRequest touch;
  for (size_t n = 0; n < ids_.size(); n += 2) touch.add_artifact_ids(ids_[n]);
  touch.set_ttl_ms(600'000);
  v2::BatchTouchTtlResponse touched;
  ASSERT_TRUE(b_stub_->BatchTouchTtl(context_with_deadline().get(), touch, &touched).ok());
  ASSERT_EQ(touched.outcomes_size(), touch.artifact_ids_size());
  for (const v2::BatchItemOutcome& outcome : touched.outcomes()) {
    EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK)
        << outcome.artifact_id() << ": " << outcome.message();
  }
  std::set<std::string> homes;
  for (size_t n = 0; n < ids_.size(); ++n) homes.insert(home_of(n));
  EXPECT_EQ(homes, (std::set<std::string>{"daemon-a", "daemon-b"}));

  std::vector<bool> touched_ones(ids_.size());
  for (size_t n = 0; n < ids_.size(); n += 2) touched_ones[n] = true;
  const std::vector<v2::BatchItemStatus> after =
      exists_until(*b_stub_, [&](const std::vector<v2::BatchItemStatus>& answer) {
        for (size_t n = 1; n < answer.size(); n += 2) {
          if (answer[n] != v2::BATCH_ITEM_STATUS_MISS) return false;
        }
        return true;
      });
  for (size_t n = 0; n < ids_.size(); ++n) {
    EXPECT_EQ(after[n], touched_ones[n] ? v2::BATCH_ITEM_STATUS_OK : v2::BATCH_ITEM_STATUS_MISS)
        << ids_[n] << " homed on " << home_of(n);
  }
  get_all(*a_stub_, *a_, touched_ones);
  EXPECT_TRUE(a_->serving());
  EXPECT_TRUE(b_->serving());
}

// A stops (SIGTERM) while it homes some shards. Once its leases lapse, B takes those shards
// under their next generations: the bodies A held answer MISS through B, the ones B homes stay
// readable byte-exact, and a body put again now lives on B.
TEST_F(ByteArtifactHomesMoveProcessTest, WhenAHomeStopsItsShardsMoveAndItsBodiesAreGone) {
  std::vector<std::string> put;
  put_all(*b_stub_, *b_, /*ttl_ms=*/600'000, &put);
  if (HasFatalFailure()) return;
  EXPECT_EQ(put, std::vector<std::string>(ids_.size(), "created"));
  std::vector<bool> on_b(ids_.size());
  std::map<uint64_t, uint64_t> a_generations;  // by shard A holds
  for (size_t n = 0; n < ids_.size(); ++n) {
    on_b[n] = home_of(n) == "daemon-b";
    if (!on_b[n]) {
      EXPECT_EQ(home_of(n), "daemon-a") << ids_[n];
    }
  }
  for (const auto& [shard, lease] : store_->shard_leases()) {
    if (lease.holder_daemon_id == "daemon-a") a_generations[shard] = lease.lease_generation;
  }
  ASSERT_FALSE(a_generations.empty());
  ASSERT_NE(std::count(on_b.begin(), on_b.end(), true), 0);
  ASSERT_NE(std::count(on_b.begin(), on_b.end(), false), 0);
  EXPECT_EQ(exists(*b_stub_), std::vector<v2::BatchItemStatus>(ids_.size(), v2::BATCH_ITEM_STATUS_OK));

  a_stub_.reset();
  EXPECT_EQ(a_->stop(), 0) << a_->process().all();
  a_.reset();
  ASSERT_TRUE(store_->wait_for_calls("UnregisterWorker", 1, absl::Seconds(30)));

  const std::vector<v2::BatchItemStatus> after =
      exists_until(*b_stub_, [&](const std::vector<v2::BatchItemStatus>& answer) {
        for (size_t n = 0; n < answer.size(); ++n) {
          if (answer[n] != (on_b[n] ? v2::BATCH_ITEM_STATUS_OK : v2::BATCH_ITEM_STATUS_MISS)) {
            return false;
          }
        }
        return true;
      });
  for (size_t n = 0; n < ids_.size(); ++n) {
    EXPECT_EQ(after[n], on_b[n] ? v2::BATCH_ITEM_STATUS_OK : v2::BATCH_ITEM_STATUS_MISS)
        << ids_[n];
  }
  const std::map<uint64_t, ScriptedServer::ShardLease> leases = store_->shard_leases();
  for (const auto& [shard, generation] : a_generations) {
    SCOPED_TRACE(shard);
    ASSERT_TRUE(leases.contains(shard));
    EXPECT_EQ(leases.at(shard).holder_daemon_id, "daemon-b");
    EXPECT_GT(leases.at(shard).lease_generation, generation);
  }
  get_all(*b_stub_, *b_, on_b);
  if (HasFatalFailure()) return;

  // Put again, every body is on B: the moved ones created anew, the others joined.
  put_all(*b_stub_, *b_, /*ttl_ms=*/600'000, &put);
  if (HasFatalFailure()) return;
  for (size_t n = 0; n < ids_.size(); ++n) {
    EXPECT_EQ(put[n], on_b[n] ? "joined" : "created") << ids_[n];
    EXPECT_EQ(home_of(n), "daemon-b") << ids_[n];
  }
  get_all(*b_stub_, *b_, std::vector<bool>(ids_.size(), true));
}

}  // namespace
}  // namespace marrowgate::testing::byte_artifact_homes
