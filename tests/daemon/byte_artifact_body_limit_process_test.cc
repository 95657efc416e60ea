// A daemon that may hold kMaxBodies byte-artifact bodies, with a descriptor limit (soft and hard)
// of kOpenFiles, far below that: a client puts kBodies bodies of eight bytes each from one host
// region, in batches, as many as a flood can. Small bodies cost the daemon no descriptor, so the
// first kMaxBodies are created and every later one is refused RESOURCE_EXHAUSTED naming the bound
// (logged once, not once per item); the bodies stored read back byte for byte; and afterwards the
// daemon still loads a model from disk, hands its memfd out and serves a new client.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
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

// Body n's bytes: n itself, so that no two bodies are alike.
std::string body_bytes(uint64_t n) {
  std::string out(kBodyBytes, '\0');
  std::memcpy(out.data(), &n, sizeof(n));
  return out;
}

int open_descriptors(pid_t pid) {
  DIR* dir = opendir(absl::StrCat("/proc/", pid, "/fd").c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return n;
}

TEST(ByteArtifactBodyLimitProcessTest, AFloodOfSmallBodiesMeetsTheBoundNotTheDescriptorLimit) {
  TestDaemon::Setup setup;
  setup.name = "body_limit";
  setup.descriptor_limit = kOpenFiles;
  setup.section_lines["byte_artifact_routing"] = absl::StrCat("  max_bodies: ", kMaxBodies, "\n");
  setup.section_lines["engine"] = "  memory_tiers: {stable_bytes: 64MB}\n";
  absl::StatusOr<std::unique_ptr<TestDaemon>> started = TestDaemon::start(std::move(setup));
  ASSERT_TRUE(started.ok()) << started.status();
  TestDaemon& daemon = **started;
  auto stub = v2::StoreDaemonService::NewStub(daemon.channel());

  auto source = MappedHostRegion::create(*stub, daemon.local_handle_socket(), kBodies * kBodyBytes);
  ASSERT_NE(source, nullptr);
  for (uint64_t n = 0; n < kBodies; ++n) {
    std::memcpy(source->bytes() + n * kBodyBytes, body_bytes(n).data(), kBodyBytes);
  }
  uint64_t created = 0, refused = 0;
  for (uint64_t first = 0; first < kBodies; first += kBatch) {
    v2::BatchPutIfAbsentFromRegionRequest request;
    std::vector<PlacedRange> placed;
    for (uint64_t n = first; n < first + kBatch; ++n) {
      v2::BatchPutIfAbsentFromRegionItem* item = request.add_items();
      item->mutable_selection()->set_artifact_id(body_id(n));
      *item->mutable_invariant() = byte_put_invariant(body_bytes(n), /*strict=*/n % 2 == 0);
      placed.push_back({body_id(n), n * kBodyBytes, kBodyBytes});
    }
    *request.mutable_source_layout() = host_region_layout(source->region(), source->size(), placed);
    request.set_pid(getpid());
    v2::BatchPutIfAbsentFromRegionResponse response;
    const grpc::Status status = stub->BatchPutIfAbsentFromRegion(
        context_with_deadline(kCallTimeout).get(), request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.outcomes_size(), static_cast<int>(kBatch));
    for (const v2::BatchItemOutcome& outcome : response.outcomes()) {
      if (outcome.status() == v2::BATCH_ITEM_STATUS_OK) {
        ASSERT_EQ(outcome.message(), "created") << outcome.artifact_id();
        ++created;
      } else {
        ASSERT_EQ(outcome.status(), v2::BATCH_ITEM_STATUS_RESOURCE_EXHAUSTED)
            << outcome.artifact_id() << ": " << outcome.message();
        ASSERT_EQ(outcome.message(), absl::StrCat("byte-artifact body limit reached: "
                                                  "byte_artifact_routing.max_bodies=",
                                                  kMaxBodies));
        ++refused;
      }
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

  // A model loads from disk into host memory and its memfd goes out on the local handle socket.
  SafetensorsModel model = write_safetensors_model(daemon.storage_root() / "model");
  const std::string model_id = import_artifact(*stub, model.dir.string());
  ASSERT_FALSE(model_id.empty()) << daemon.process().all();
  v2::MaterializeReplicaResponse loaded;
  const grpc::Status load = materialize(
      *stub, whole_artifact_request(model_id, v2::DEVICE_TYPE_CPU, "after-flood"), &loaded);
  ASSERT_TRUE(load.ok()) << load.error_message();
  ASSERT_TRUE(loaded.mem_handle().has_cpu_memfd()) << loaded.DebugString();
  EXPECT_EQ(wait_verification(*stub, "after-flood").status(), v2::VERIFICATION_STATUS_PASSED);
  const daemon::testing::LocalHandleReply memfd = daemon::testing::local_handle_request(
      daemon.local_handle_socket(), {1, loaded.mem_handle().lease_token()});
  EXPECT_EQ(memfd.status, 0);
  EXPECT_GE(memfd.fd, 0);
  if (memfd.fd >= 0) close(memfd.fd);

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

  stub.reset();
  EXPECT_EQ(daemon.stop(), 0) << daemon.process().all();
}

}  // namespace
}  // namespace marrowgate::testing::byte_artifact_body_limit
