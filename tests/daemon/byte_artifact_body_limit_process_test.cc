// Byte-artifact bodies by the thousand against one daemon, two of them with a descriptor limit
// (soft and hard) far below the bodies it holds:
// - kBodies bodies of eight bytes each from one host region, in batches, ten times the bound of
//   kMaxBodies. Small bodies cost the daemon no descriptor, so the first kMaxBodies are created and
//   every later one is refused (an INTERNAL_ERROR item naming the bound; logged once, not once per
//   item); the bodies stored read back byte for byte; and afterwards the daemon still loads a
//   model from disk, hands its memfd out and serves a new client.
// - Bodies just past the packed host arena's largest region (64 KiB), more than the descriptor
//   limit: they hold no descriptor either, so the flood meets the body bound, not the limit, and
//   a new client, RegisterRegion and a model load are served afterwards.
// - 100,000 bodies held: a SIGTERM ends the daemon within the 30 s the README promises.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing::byte_artifact_body_limit {
namespace {

namespace v2 = marrowgate::daemon::v2;

// The bodies stored cross the descriptor limit twenty times over, and the flood is ten times the
// bound of bodies: a million puts of a few bytes would take minutes at -O0, these 100,000 take
// seconds. (The daemon itself holds a few dozen descriptors.)
constexpr uint64_t kOpenFiles = 512;
constexpr uint64_t kMaxBodies = 10000;
constexpr uint64_t kBodies = 100000;
constexpr uint64_t kBatch = 10000;
constexpr uint64_t kBodyBytes = 8;

constexpr absl::Duration kCallTimeout = absl::Seconds(120);

std::string body_id(uint64_t n) { return absl::StrCat("cgid:byte_artifact~ns~eng~model~layout~b", n); }

// Body n's bytes: n itself, then its last byte again, so that no two bodies are alike.
std::string body_bytes(uint64_t n, uint64_t size = kBodyBytes) {
  std::string out(size, static_cast<char>(n));
  std::memcpy(out.data(), &n, std::min<uint64_t>(sizeof(n), size));
  return out;
}

// What one put call answered: its items created, and its refusals, which must all be
// INTERNAL_ERROR items, by their text.
struct PutTally {
  uint64_t created = 0;
  std::map<std::string, uint64_t> refused;
  uint64_t last_created = 0;  // the number of the last body created
};

// Puts bodies [first, end) of `size` bytes, laid out back to back in `source` from its start
// (body n at (n - first) * size), in one BatchPutIfAbsentFromRegion call; strict (sha256) for
// even n when `mixed`, by layout and size otherwise.
PutTally put_bodies(v2::StoreDaemonService::Stub& stub, MappedHostRegion& source, uint64_t first,
                    uint64_t end, uint64_t size, bool mixed) {
  v2::BatchPutIfAbsentFromRegionRequest request;
  std::vector<PlacedRange> placed;
  for (uint64_t n = first; n < end; ++n) {
    const std::string bytes = body_bytes(n, size);
    std::memcpy(source.bytes() + (n - first) * size, bytes.data(), size);
    v2::BatchPutIfAbsentFromRegionItem* item = request.add_items();
    item->mutable_selection()->set_artifact_id(body_id(n));
    *item->mutable_invariant() = byte_put_invariant(bytes, /*strict=*/mixed && n % 2 == 0);
    placed.push_back({body_id(n), (n - first) * size, size});
  }
  *request.mutable_source_layout() = host_region_layout(source.region(), source.size(), placed);
  request.set_pid(getpid());
  v2::BatchPutIfAbsentFromRegionResponse response;
  const grpc::Status status = stub.BatchPutIfAbsentFromRegion(
      context_with_deadline(kCallTimeout).get(), request, &response);
  PutTally tally;
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.outcomes_size(), static_cast<int>(end - first));
  for (int i = 0; i < response.outcomes_size(); ++i) {
    const v2::BatchItemOutcome& outcome = response.outcomes(i);
    EXPECT_EQ(outcome.artifact_id(), body_id(first + i));  // outcomes follow the items
    if (outcome.status() == v2::BATCH_ITEM_STATUS_OK) {
      EXPECT_EQ(outcome.message(), "created") << outcome.artifact_id();
      ++tally.created;
      tally.last_created = first + i;
    } else {
      EXPECT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_INTERNAL_ERROR)
          << outcome.artifact_id() << ": " << outcome.message();
      ++tally.refused[outcome.message()];
    }
  }
  return tally;
}

std::string body_limit_refusal(uint64_t bound) {
  return absl::StrCat("byte-artifact body limit reached: byte_artifact_routing.max_bodies=", bound);
}

// A model loads from disk into host memory and its memfd goes out on the local handle socket.
void load_a_model(TestDaemon& daemon, v2::StoreDaemonService::Stub& stub, const std::string& name) {
  SafetensorsModel model = write_safetensors_model(daemon.storage_root() / name);
  const std::string model_id = import_artifact(stub, model.dir.string());
  ASSERT_FALSE(model_id.empty()) << daemon.process().all();
  v2::MaterializeReplicaResponse loaded;
  const grpc::Status load =
      materialize(stub, whole_artifact_request(model_id, v2::DEVICE_TYPE_CPU, name), &loaded);
  ASSERT_TRUE(load.ok()) << load.error_message();
  ASSERT_TRUE(loaded.mem_handle().has_cpu_memfd()) << loaded.DebugString();
  EXPECT_EQ(wait_verification(stub, name).status(), v2::VERIFICATION_STATUS_PASSED);
  const daemon::testing::LocalHandleReply memfd = daemon::testing::local_handle_request(
      daemon.local_handle_socket(), {1, loaded.mem_handle().lease_token()});
  EXPECT_EQ(memfd.status, 0);
  EXPECT_GE(memfd.fd, 0);
  if (memfd.fd >= 0) close(memfd.fd);
}

int open_descriptors(pid_t pid) {
  DIR* dir = opendir(absl::StrCat("/proc/", pid, "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return n;
}

// A daemon started from a test's setup, a client of it and a host region to put bodies from.
class ByteArtifactBodyLimitProcessTest : public ::testing::Test {
 protected:
  void start(TestDaemon::Setup setup, uint64_t source_bytes) {
    absl::StatusOr<std::unique_ptr<TestDaemon>> started = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(started.ok()) << started.status();
    daemon_ = *std::move(started);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
    source_ = MappedHostRegion::create(*stub_, daemon_->local_handle_socket(), source_bytes);
    ASSERT_NE(source_, nullptr);
  }

  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::unique_ptr<MappedHostRegion> source_;
};

TEST_F(ByteArtifactBodyLimitProcessTest, AFloodOfSmallBodiesMeetsTheBoundNotTheDescriptorLimit) {
  TestDaemon::Setup setup;
  setup.name = "body_limit";
  setup.descriptor_limit = kOpenFiles;
  setup.section_lines["byte_artifact_routing"] = absl::StrCat("  max_bodies: ", kMaxBodies, "\n");
  setup.section_lines["engine"] = "  memory_tiers: {stable_bytes: 64MB}\n";
  ASSERT_NO_FATAL_FAILURE(start(std::move(setup), kBatch * kBodyBytes));
  TestDaemon& daemon = *daemon_;
  v2::StoreDaemonService::Stub* stub = stub_.get();
  MappedHostRegion* source = source_.get();
  uint64_t created = 0, refused = 0;
  for (uint64_t first = 0; first < kBodies; first += kBatch) {
    const PutTally tally = put_bodies(*stub, *source, first, first + kBatch, kBodyBytes, true);
    created += tally.created;
    for (const auto& [message, count] : tally.refused) {
      ASSERT_EQ(message, body_limit_refusal(kMaxBodies));
      refused += count;
    }
  }
  EXPECT_EQ(created, kMaxBodies);
  EXPECT_EQ(refused, kBodies - kMaxBodies);
  EXPECT_EQ(daemon.process().count("byte_artifact.body_limit_reached"), 1);
  EXPECT_LT(open_descriptors(daemon.process().pid()), static_cast<int>(kOpenFiles));

  // Every body stored reads back as it was put: all of them are the first kMaxBodies.
  auto target = MappedHostRegion::create(*stub, daemon.local_handle_socket(),
                                         kMaxBodies * kBodyBytes);
  ASSERT_NE(target, nullptr);
  std::memset(target->bytes(), 0x5a, target->size());
  for (uint64_t first = 0; first < kMaxBodies; first += kBatch) {
    v2::BatchGetIntoRegionRequest request;
    std::vector<PlacedRange> placed;
    for (uint64_t n = first; n < first + kBatch; ++n) {
      request.add_selections()->set_artifact_id(body_id(n));
      placed.push_back({body_id(n), n * kBodyBytes, kBodyBytes});
    }
    *request.mutable_target_layout() = host_region_layout(target->region(), target->size(), placed);
    request.set_pid(getpid());
    v2::BatchGetIntoRegionResponse response;
    const grpc::Status status =
        stub->BatchGetIntoRegion(context_with_deadline(kCallTimeout).get(), request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.outcomes_size(), static_cast<int>(kBatch));
    for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
      ASSERT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_OK)
          << outcome.artifact_id() << ": " << outcome.message();
    }
  }
  for (uint64_t n = 0; n < kMaxBodies; ++n) {
    ASSERT_EQ(std::string(target->bytes() + n * kBodyBytes, kBodyBytes), body_bytes(n)) << n;
  }

  load_a_model(daemon, *stub, "after-flood");

  // A new client on a channel of its own is served, and finds the bodies as stored.
  auto fresh = v2::StoreDaemonService::NewStub(
      grpc::CreateChannel(daemon.address(), grpc::InsecureChannelCredentials()));
  v2::BatchExistsRequest exists;
  for (uint64_t n : {uint64_t{0}, kMaxBodies - 1, kMaxBodies, kBodies - 1}) {
    exists.add_selections()->set_artifact_id(body_id(n));
  }
  v2::BatchExistsResponse found;
  const grpc::Status asked =
      fresh->BatchExists(context_with_deadline(kCallTimeout).get(), exists, &found);
  ASSERT_TRUE(asked.ok()) << asked.error_message();
  ASSERT_EQ(found.outcomes_size(), 4);
  EXPECT_EQ(found.outcomes(0).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(found.outcomes(1).status(), v2::BATCH_ITEM_STATUS_OK);
  EXPECT_EQ(found.outcomes(2).status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_EQ(found.outcomes(3).status(), v2::BATCH_ITEM_STATUS_MISS);
  EXPECT_TRUE(daemon.serving());

  stub_.reset();
  EXPECT_EQ(daemon.stop(), 0) << daemon.process().all();
}

// One put of more bodies than the descriptor limit, each one byte past the packed host arena's
// largest region: a body that size holds an anonymous mapping and no descriptor, so every one is
// created and reads back; the next put meets the body bound (INTERNAL_ERROR naming it) and
// nothing else; and a new client, a region registration and a model load are served.
TEST_F(ByteArtifactBodyLimitProcessTest, AFloodOfLargeBodiesMeetsTheBoundNotTheDescriptorLimit) {
  constexpr uint64_t kLimit = 1024;
  constexpr uint64_t kLargeBytes = (uint64_t{64} << 10) + 1;
  constexpr uint64_t kFlood = 1200;
  constexpr uint64_t kBound = kFlood + 100;
  TestDaemon::Setup setup;
  setup.name = "large_bodies";
  setup.descriptor_limit = kLimit;
  setup.section_lines["byte_artifact_routing"] = absl::StrCat("  max_bodies: ", kBound, "\n");
  // Room for every body in the stable tier, so that none is evicted before it is read back.
  setup.section_lines["engine"] = "  memory_tiers: {stable_bytes: 256MB}\n";
  ASSERT_NO_FATAL_FAILURE(start(std::move(setup), kFlood * kLargeBytes));
  TestDaemon& daemon = *daemon_;
  v2::StoreDaemonService::Stub* stub = stub_.get();
  MappedHostRegion* source = source_.get();
  const int descriptors = open_descriptors(daemon.process().pid());

  const PutTally flood = put_bodies(*stub, *source, 0, kFlood, kLargeBytes, true);
  EXPECT_EQ(flood.created, kFlood);
  EXPECT_TRUE(flood.refused.empty());
  // A few more descriptors at most (connections, threads' files), not one per body.
  EXPECT_LT(open_descriptors(daemon.process().pid()), descriptors + 64);
  const PutTally past = put_bodies(*stub, *source, kFlood, kFlood + 200, kLargeBytes, false);
  EXPECT_EQ(past.created, kBound - kFlood);
  EXPECT_EQ(past.refused, (std::map<std::string, uint64_t>{{body_limit_refusal(kBound), 100}}));

  // A new client on a connection of its own reads bodies of both puts back, registers a region
  // and loads a model.
  grpc::ChannelArguments args;
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  auto fresh = v2::StoreDaemonService::NewStub(
      grpc::CreateCustomChannel(daemon.address(), grpc::InsecureChannelCredentials(), args));
  const std::vector<uint64_t> read_back = {0, kFlood - 1, past.last_created};
  auto target = MappedHostRegion::create(*fresh, daemon.local_handle_socket(),
                                         read_back.size() * kLargeBytes);
  ASSERT_NE(target, nullptr);
  v2::BatchGetIntoRegionRequest request;
  std::vector<PlacedRange> placed;
  for (size_t i = 0; i < read_back.size(); ++i) {
    request.add_selections()->set_artifact_id(body_id(read_back[i]));
    placed.push_back({body_id(read_back[i]), i * kLargeBytes, kLargeBytes});
  }
  *request.mutable_target_layout() = host_region_layout(target->region(), target->size(), placed);
  request.set_pid(getpid());
  v2::BatchGetIntoRegionResponse response;
  const grpc::Status status =
      fresh->BatchGetIntoRegion(context_with_deadline(kCallTimeout).get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.outcomes_size(), static_cast<int>(read_back.size()));
  for (size_t i = 0; i < read_back.size(); ++i) {
    EXPECT_EQ(response.outcomes(i).status(), v2::BATCH_ITEM_STATUS_OK)
        << read_back[i] << ": " << response.outcomes(i).message();
    EXPECT_TRUE(std::string(target->bytes() + i * kLargeBytes, kLargeBytes) ==
                body_bytes(read_back[i], kLargeBytes))
        << read_back[i];
  }
  load_a_model(daemon, *fresh, "after-large-flood");
  EXPECT_TRUE(daemon.process().errors().empty()) << daemon.process().all();
  EXPECT_EQ(daemon.process().count("Too many open files"), 0);

  stub_.reset();
  fresh.reset();
  EXPECT_EQ(daemon.stop(), 0) << daemon.process().all();
}

// A daemon holding 100,000 bodies ends within the 30 seconds after SIGTERM that the README
// promises (stop() kills it after that grace). The puts are not timed.
TEST_F(ByteArtifactBodyLimitProcessTest, ADaemonHoldingAHundredThousandBodiesStopsWithinItsGrace) {
  constexpr uint64_t kHeld = 100000;
  TestDaemon::Setup setup;
  setup.name = "bodies_held";
  ASSERT_NO_FATAL_FAILURE(start(std::move(setup), kBatch * kBodyBytes));
  TestDaemon& daemon = *daemon_;
  v2::StoreDaemonService::Stub* stub = stub_.get();
  MappedHostRegion* source = source_.get();
  uint64_t created = 0;
  for (uint64_t first = 0; first < kHeld; first += kBatch) {
    const PutTally tally = put_bodies(*stub, *source, first, first + kBatch, kBodyBytes, false);
    ASSERT_TRUE(tally.refused.empty());
    created += tally.created;
  }
  ASSERT_EQ(created, kHeld);
  source_.reset();
  stub_.reset();
  EXPECT_EQ(daemon.stop(absl::Seconds(30)), 0) << daemon.process().all();
}

}  // namespace
}  // namespace marrowgate::testing::byte_artifact_body_limit
