#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "core/store/components/communication_manager.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/records/device_key.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/runtime/context/materialize_types.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// A live store engine for tests of byte-artifact bodies: the simulated GPU backend, the memfd host
// arena, a communicator with small staging pools on 127.0.0.1 (port chosen by the system), and
// optionally a stable tier of a given size.
namespace marrowgate::daemon::testing {

inline constexpr uint64_t kBodySlice = common::memory::testing::kTestSlice;
inline constexpr uint64_t kBodyChunk = 64 * kBodySlice;

struct BodyEngineOptions {
  std::optional<uint64_t> stable_bytes;  // a memory tier budget with this stable tier
  int32_t io_threads = 2;
  uint64_t prefault_bytes = 0;  // the prefaulted memory file host replicas take (0: none)
  // The communicator with RDMA on (install the simulated verbs library first).
  bool rdma = false;
};

class BodyEngine {
 public:
  explicit BodyEngine(BodyEngineOptions options = {}) {
    runtime_ =
        std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{4, 4, "body-engine"});
    store::StoreEngineOptions engine_options;
    engine_options.memory_pool = common::memory::testing::make_test_pool(64);
    engine_options.tx_slice_bytes = kBodySlice;
    engine_options.artifact_chunk_bytes = kBodyChunk;
    engine_options.async_runtime = runtime_;
    engine_options.p2p_host = "127.0.0.1";
    engine_options.io_threads = options.io_threads;
    engine_options.cpu_shared_memory_prefault_bytes = options.prefault_bytes;
    if (options.stable_bytes.has_value()) {
      store::MemoryTiersConfig tiers;
      tiers.stable_bytes = *options.stable_bytes;
      tiers.preemptible_low_watermark_ratio = 0.5;
      engine_options.memory_tiers = tiers;
    }
    namespace fixtures = communicator::engine::testing;
    auto manager = std::make_shared<store::components::CommunicationManager>();
    marrowgate::communicator::v1::CommunicatorConfig config = fixtures::loopback_config(2, 4);
    if (options.rdma) {
      config.set_enable_rdma(true);
      config.mutable_rdma()->set_qp_count(1);
      config.mutable_rdma()->set_outstanding_wr(64);
    }
    EXPECT_TRUE(manager
                    ->initialize_with_pools("127.0.0.1", 0, config,
                                            fixtures::loopback_pools(2, 4, kBodySlice, 2))
                    .ok());
    engine_options.communication_manager = std::move(manager);
    engine_ = std::make_shared<store::StoreEngine>(std::move(engine_options));
  }
  ~BodyEngine() {
    engine_.reset();
    EXPECT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }

  store::StoreEngine& engine() { return *engine_; }
  store::StoreEngine* get() { return engine_.get(); }
  const std::shared_ptr<store::StoreEngine>& shared() const { return engine_; }

  // The host, and GPU 0 with the UUID registered for it, as body staging names them.
  static store::DeviceKey cpu() { return store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""}; }
  static store::DeviceKey gpu0() {
    return store::replica::GpuUuidRegistry::instance().gpu_location(0);
  }

  // A replica registered under `key` holding `bytes`, made by the engine's mapped ingestion.
  store::loading::ReplicaHandle add_replica(const std::string& key, const std::string& bytes,
                                            bool on_gpu = false) {
    const store::DeviceKey device = on_gpu ? gpu0() : cpu();
    store::loading::MemoryTarget location = store::loading::MemoryTarget::for_device(device);
    location.uuid = device.uuid;
    if (!on_gpu) location.device_id = -1;
    std::vector<store::runtime::ingestion::MappedReplicaTarget> targets = {
        {key, key, device, location, bytes.size()}};
    auto owned = std::make_shared<std::string>(bytes);
    std::vector<std::shared_ptr<store::loader::SeekableSource>> sources = {
        std::shared_ptr<store::loader::SeekableSource>(
            new store::loader::CpuMemorySource(owned->data(), owned->size()),
            [owned](store::loader::SeekableSource* source) { delete source; })};
    store::loader::ByteRangeMap map{
        bytes.size(), 1, {{store::loader::ByteRangeSegmentKind::kSource, 0, bytes.size(), 0, 0}}};
    store::loading::MaterializeHints hints;
    hints.artifact_id = key;
    auto made = engine_->ingest_mapped_sources_into_replicas(std::move(targets), std::move(sources),
                                                             map, hints, 0);
    EXPECT_TRUE(made.ok()) << made.status();
    if (!made.ok() || made->handles.size() != 1) return {};
    return std::move(made->handles.front());
  }

  // Keys of every registered replica.
  std::vector<store::loading::ReplicaKey> replica_keys() const {
    std::vector<store::loading::ReplicaKey> out;
    for (const auto& record : engine_->list_replicas()) out.push_back(record.key);
    return out;
  }

  uint16_t communicator_port() const { return engine_->communication_manager()->port(); }

 private:
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<store::StoreEngine> engine_;
};

// Bytes of the pattern `seed`: no two positions alike, so a misplaced copy never matches.
inline std::string pattern_bytes(uint64_t n, uint32_t seed) {
  std::string out(n, '\0');
  communicator::engine::testing::fill_pattern(reinterpret_cast<uint8_t*>(out.data()), n, seed);
  return out;
}

// The lower-case hexadecimal SHA-256 of `bytes`.
inline std::string sha256_hex(const std::string& bytes) {
  common::Sha256Stream digest;
  digest.update(bytes.data(), bytes.size());
  const std::vector<uint8_t> out = digest.finish();
  return common::to_lower_hex(out.data(), out.size());
}

// A strict put of `bytes` under `layout` (the digest as given, or of the bytes), and a put by
// layout and size only.
inline v2::PutIfAbsentInvariant strict_invariant(const std::string& layout,
                                                 const std::string& bytes,
                                                 std::optional<std::string> digest_hex = {}) {
  v2::PutIfAbsentInvariant invariant;
  invariant.set_layout_id(layout);
  invariant.set_byte_length(bytes.size());
  invariant.set_payload_digest_alg("sha256");
  invariant.set_payload_digest_hex(digest_hex.value_or(sha256_hex(bytes)));
  invariant.set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256);
  return invariant;
}
inline v2::PutIfAbsentInvariant sized_invariant(const std::string& layout, uint64_t n) {
  v2::PutIfAbsentInvariant invariant;
  invariant.set_layout_id(layout);
  invariant.set_byte_length(n);
  invariant.set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY);
  return invariant;
}

// `bytes` as the local bytes of a put.
inline LocalBytes local_bytes(std::string bytes) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  return LocalBytes{owned, reinterpret_cast<const uint8_t*>(owned->data()), owned->size()};
}

}  // namespace marrowgate::daemon::testing
