#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/memory_location.h"
#include "core/common/otel/metrics.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/tensor_registrar.h"
#include "core/store/replica/unified_memory_authority.h"

namespace marrowgate::store::replica {

// Which memory an export may show to peers: only LOADED bytes, or also an ALLOCATED location
// whose bytes its caller wrote and checked and marks LOADED only once the export is in place
// (a registration's commit, which must not show a loaded replica whose export may still fail).
enum class ExportGate : uint8_t { kLoaded, kFilledByCaller };

// What an export of a replica location registered: parallel lists, one element per registered
// range in chunk order. The empty form means nothing is exported.
struct ChunkExportRecord {
  uint64_t artifact_size = 0;
  common::memory::MemoryLocation location = common::memory::MemoryLocation::kNone;
  int32_t device_id = -1;
  int32_t mem_type = 0;  // 1 GPU memory, 0 host memory
  std::vector<uint64_t> addresses;
  std::vector<uint64_t> sizes;
  std::vector<std::string> tensor_keys;
};

// Makes chunks of one authority's replica memory readable by peers: marks them exported in the
// authority (host exports also pin them and hold them resident with a stable lease) and registers
// every run of consecutive chunks as one communicator tensor. Tensor keys are the artifact id,
// "_view_<view id>" when there is a view, "_GPU_chunk_<k>" or "_CPU_chunk_<k>", then "_" and 32
// hex digits from the OS random source, so a key never names the memory of an earlier export.
//
// A host export's pin is also the keep-alive of its registrations: the communicator and every
// lane send from the chunks hold it, so the chunks stay pinned and mapped until the last send
// ends, even past the export's withdrawal and the replica's release.
// A failed export leaves no registration, mark, pin or lease of its own; a failed unexport leaves
// everything in place so that it can be retried. Destruction withdraws the registrations still
// present (through the registrar that made them, which must outlive them) before the pins go.
//
// Thread-safety: the mutex guards the table; authority calls of unexport_chunks run under it
// (registry before authority), communicator calls never do.
class MemoryExportRegistry {
 public:
  explicit MemoryExportRegistry(std::shared_ptr<UnifiedMemoryAuthority> authority);
  MemoryExportRegistry(const MemoryExportRegistry&) = delete;
  MemoryExportRegistry& operator=(const MemoryExportRegistry&) = delete;
  ~MemoryExportRegistry();

  absl::StatusOr<ChunkExportRecord> export_chunks(const loading::ReplicaKey& key,
                                                  common::memory::MemoryLocation location,
                                                  const uint32_t* chunks, size_t count,
                                                  ITensorRegistrar& registrar);
  absl::Status unexport_chunks(const loading::ReplicaKey& key, const ChunkExportRecord& record,
                               ITensorRegistrar& registrar);

  // Exported locations (for the keep-alive gauge and tests).
  size_t entry_count() const;

 private:
  struct ExportKey {
    loading::ReplicaKey key;
    common::memory::MemoryLocation location;
    friend bool operator==(const ExportKey&, const ExportKey&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const ExportKey& k) {
      return H::combine(std::move(h), k.key, static_cast<uint8_t>(k.location));
    }
  };
  struct ExportEntry {
    ChunkExportRecord record;
    std::shared_ptr<UnifiedMemoryAuthority::PinHandle> pin;
    std::vector<std::pair<uint32_t, uint32_t>> chunk_ranges;
    std::optional<StableLease> stable_lease;
    ITensorRegistrar* registrar = nullptr;
  };

  struct ExportCall;

  static void observe_(common::otel::IObserverResult& result, void* state);
  // The steps of export_chunks.
  void unmark_(ExportCall& call);
  absl::Status hold_stable_lease_(ExportCall& call);
  absl::Status register_ranges_(ExportCall& call, ITensorRegistrar& registrar);

  const std::shared_ptr<UnifiedMemoryAuthority> authority_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<ExportKey, ExportEntry> entries_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<common::otel::ICounter> registrations_;
  std::shared_ptr<common::otel::IObservableGauge> keepalive_gauge_;
};

}  // namespace marrowgate::store::replica
