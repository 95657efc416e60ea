#include "core/store/replica/memory_export_registry.h"

#include <algorithm>
#include <optional>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/os_random.h"
#include "core/common/otel/attributes.h"
#include "glog/logging.h"

namespace marrowgate::store::replica {
namespace {

using common::memory::MemoryLocation;

const char* location_text(MemoryLocation location) {
  return location == MemoryLocation::kGpu ? "gpu" : "cpu";
}

double ms_since(absl::Time start) { return absl::ToDoubleMilliseconds(absl::Now() - start); }

// "_" and 32 hex digits that make this export's keys its own. Made of the artifact id and the
// range number only, a key could be guessed by any peer, which would then read memory it was
// never handed, and a later export of the same replica would reuse the keys of an earlier one
// that peers may still present.
absl::StatusOr<std::string> export_nonce() {
  absl::StatusOr<std::string> random = common::random_hex(16);
  if (!random.ok()) return random.status();
  return absl::StrCat("_", *random);
}

void rollback(ITensorRegistrar& registrar, ChunkExportRecord& record, const char* phase) {
  for (const std::string& key : record.tensor_keys) {
    absl::Status s = registrar.unregister_tensor(key);
    if (!s.ok()) {
      LOG(WARNING) << "unregister_tensor failed for " << common::key_for_log(key) << " during "
                   << phase << " rollback: " << s.message();
    }
  }
  record.tensor_keys.clear();
  record.addresses.clear();
  record.sizes.clear();
}

std::vector<uint32_t> expand(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  std::vector<uint32_t> out;
  for (const auto& [first, last] : ranges) {
    for (uint64_t i = first; i <= last; ++i) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

}  // namespace

MemoryExportRegistry::MemoryExportRegistry(std::shared_ptr<UnifiedMemoryAuthority> authority)
    : authority_(std::move(authority)) {
  auto meter = common::otel::get_meter_provider()->get_meter(
      common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
  registrations_ = meter->create_double_counter("mw_ex_registrations_total", "", "");
  keepalive_gauge_ = meter->create_double_observable_gauge("mw_ex_keepalive_gauge", "", "");
  keepalive_gauge_->add_callback(&MemoryExportRegistry::observe_, this);
}

MemoryExportRegistry::~MemoryExportRegistry() {
  keepalive_gauge_->remove_callback(&MemoryExportRegistry::observe_, this);
  absl::flat_hash_map<ExportKey, ExportEntry> left;
  {
    absl::MutexLock lock(&mu_);
    left.swap(entries_);
  }
  // Withdraw what is still registered before the pins go, so that no peer reads memory that is
  // about to be released; and end the export's lease and marks, which no one else would end: a
  // lease left behind keeps its bytes reserved in the stable tier for good, a mark keeps the
  // region from being released.
  for (auto& [key, entry] : left) {
    if (entry.registrar != nullptr) rollback(*entry.registrar, entry.record, "destruction");
    if (entry.stable_lease.has_value()) {
      (void)authority_->release_stable_lease(*entry.stable_lease);
    }
    std::vector<uint32_t> chunks = expand(entry.chunk_ranges);
    if (!chunks.empty()) {
      (void)authority_->set_exported(key.key, key.location, chunks.data(), chunks.size(), false);
    }
  }
}

void MemoryExportRegistry::observe_(common::otel::IObserverResult& result, void* state) {
  auto* self = static_cast<MemoryExportRegistry*>(state);
  absl::MutexLock lock(&self->mu_);
  size_t pinned = 0;
  for (const auto& [key, entry] : self->entries_) {
    if (entry.pin != nullptr) ++pinned;
  }
  result.observe(static_cast<double>(pinned), {{"location", std::string("cpu")}});
}

size_t MemoryExportRegistry::entry_count() const {
  absl::MutexLock lock(&mu_);
  return entries_.size();
}

// One export in progress: what it asked for, the record and entry it builds, and the times its
// host summary reports.
struct MemoryExportRegistry::ExportCall {
  const loading::ReplicaKey& key;
  const MemoryLocation location;
  const bool gpu;
  std::vector<uint32_t> normalized;  // the chunks asked for, sorted, each once
  std::string nonce;
  void* base = nullptr;
  ChunkExportRecord record;
  ExportEntry entry;
  double set_exported_ms = 0, lease_check_ms = 0, lease_acquire_ms = 0, register_ms = 0;
  bool reused_lease = false;
  uint64_t registered_bytes = 0;
};

void MemoryExportRegistry::unmark_(ExportCall& call) {
  (void)authority_->set_exported(call.key, call.location, call.normalized.data(),
                                 call.normalized.size(), false);
  call.entry.pin.reset();
}

// Holds the host chunks resident: a new stable lease unless every chunk already has one. On
// failure the chunks are unmarked.
absl::Status MemoryExportRegistry::hold_stable_lease_(ExportCall& call) {
  absl::Time step = absl::Now();
  std::vector<ChunkSnapshot> snapshot = authority_->chunk_snapshot(call.key);
  bool need_lease = false;
  for (uint32_t index : call.normalized) {
    if (index >= snapshot.size()) {
      unmark_(call);
      return absl::OutOfRangeError(
          absl::StrCat("Chunk index ", index, " out of range for snapshot size ", snapshot.size()));
    }
    if (snapshot[index].stable_lease_count == 0) {
      need_lease = true;
      break;
    }
  }
  call.lease_check_ms = ms_since(step);
  if (!need_lease) {
    call.reused_lease = true;
    VLOG(1) << "export_chunks: reusing existing stable lease for artifact_id="
            << call.key.artifact_id;
    return absl::OkStatus();
  }
  step = absl::Now();
  absl::StatusOr<StableLease> lease =
      authority_->acquire_stable_lease(call.key, call.normalized.data(), call.normalized.size());
  call.lease_acquire_ms = ms_since(step);
  if (!lease.ok()) {
    unmark_(call);
    return lease.status();
  }
  call.entry.stable_lease = std::move(*lease);
  return absl::OkStatus();
}

// Registers every marked run of chunks as one tensor. On a failure every registration of this
// export is withdrawn, its lease released and its chunks unmarked.
absl::Status MemoryExportRegistry::register_ranges_(ExportCall& call, ITensorRegistrar& registrar) {
  const loading::ReplicaKey& key = call.key;
  const bool gpu = call.gpu;
  ChunkExportRecord& record = call.record;
  absl::StatusOr<AllocationLayout> layout = authority_->allocation_layout(key);
  const uint64_t chunk_bytes =
      layout.ok() && layout->chunk_bytes != 0 ? layout->chunk_bytes : authority_->chunk_bytes();
  const bool rdma = registrar.rdma_enabled();
  TensorRegistrationOptions options;
  options.register_mr = rdma;
  options.gpu_staging_route = gpu && !rdma;
  options.direct_rdma_enabled = rdma;
  // A host region mapped from a memfd is sent to peers from the memfd itself.
  std::optional<CpuMemfdRegion> memfd;
  if (!gpu) {
    // The export's pin goes with every registration: lanes still sending from the region when
    // the export is withdrawn (or the replica released) hold it until they let go, so that the
    // region is neither unmapped nor its pages given back under them. The registry's own hold
    // ends with the export; a drain that gave up on a stuck lane no longer leaves that lane
    // sending from memory that was unmapped, or mapped anew for something else.
    options.keepalive = call.entry.pin;
    if (absl::StatusOr<CpuMemfdRegion> region = authority_->get_cpu_memfd_region(key);
        region.ok() && region->memfd >= 0) {
      memfd = *region;
    }
  }
  const std::string prefix = absl::StrCat(
      key.artifact_id, key.view_id.has_value() && !key.view_id->empty() ? "_view_" : "",
      key.view_id.has_value() ? *key.view_id : "", gpu ? "_GPU_chunk_" : "_CPU_chunk_");
  for (size_t r = 0; r < call.entry.chunk_ranges.size(); ++r) {
    const auto [first, last] = call.entry.chunk_ranges[r];
    // Overflow-safe: chunk counts fit 32 bits and chunk sizes are far below 2^32.
    const uint64_t offset = chunk_bytes * first;
    const uint64_t end = std::min(chunk_bytes * (uint64_t{last} + 1), record.artifact_size);
    if (offset >= end) continue;
    const uint64_t length = end - offset;
    const std::string tensor_key = absl::StrCat(prefix, record.tensor_keys.size(), call.nonce);
    const uint64_t address = reinterpret_cast<uint64_t>(call.base) + offset;
    if (memfd.has_value()) {
      options.file_fd = memfd->memfd;
      options.file_offset = memfd->offset_bytes + offset;
    }
    if (gpu) {
      LOG(INFO) << "export_chunks(gpu): artifact_id=" << key.artifact_id
                << " view_id=" << key.view_id.value_or("")
                << " tensor_key=" << common::key_for_log(tensor_key)
                << " artifact_size=" << record.artifact_size << " off=" << offset
                << " length=" << length;
    }
    const absl::Time step = absl::Now();
    absl::Status s = registrar.register_tensor(tensor_key, address, length, record.mem_type,
                                               record.device_id, options);
    const double this_ms = ms_since(step);
    call.register_ms += this_ms;
    if (!gpu) {
      VLOG(2) << "memory_export_registry.export_chunks.range artifact_id=" << key.artifact_id
              << " location=cpu range_index=" << record.tensor_keys.size()
              << " chunk_start=" << first << " chunk_end=" << last << " bytes=" << length
              << " register_mr=" << (rdma ? 1 : 0) << " direct_rdma_enabled=" << (rdma ? 1 : 0)
              << " register_tensor_ex_ms=" << this_ms
              << " tensor_key=" << common::key_for_log(tensor_key)
              << " status=" << (s.ok() ? "OK" : s.ToString());
    }
    if (!s.ok()) {
      rollback(registrar, record, gpu ? "GPU export" : "CPU export");
      if (call.entry.stable_lease.has_value()) {
        (void)authority_->release_stable_lease(*call.entry.stable_lease);
      }
      unmark_(call);
      return absl::InternalError(gpu ? "Failed to register GPU chunk-range tensor"
                                     : "Failed to register CPU chunk-range tensor");
    }
    record.addresses.push_back(address);
    record.sizes.push_back(length);
    record.tensor_keys.push_back(tensor_key);
    call.registered_bytes += length;
  }
  return absl::OkStatus();
}

absl::StatusOr<ChunkExportRecord> MemoryExportRegistry::export_chunks(
    const loading::ReplicaKey& key, MemoryLocation location, const uint32_t* chunks, size_t count,
    ITensorRegistrar& registrar) {
  const absl::Time started = absl::Now();
  if (count == 0 || chunks == nullptr) {
    return absl::InvalidArgumentError("No chunks specified for export");
  }
  if (location != MemoryLocation::kGpu && location != MemoryLocation::kCpu) {
    return absl::InvalidArgumentError("Invalid location for export");
  }
  const bool gpu = location == MemoryLocation::kGpu;
  ExportCall call{key, location, gpu, std::vector<uint32_t>(chunks, chunks + count)};
  std::sort(call.normalized.begin(), call.normalized.end());
  call.normalized.erase(std::unique(call.normalized.begin(), call.normalized.end()),
                        call.normalized.end());
  absl::StatusOr<std::string> nonce = export_nonce();
  if (!nonce.ok()) return nonce.status();
  call.nonce = *std::move(nonce);

  ChunkExportRecord& record = call.record;
  absl::StatusOr<uint64_t> size = authority_->replica_bytes(key);
  record.artifact_size = size.ok() ? *size : 0;
  record.location = location;
  record.device_id = gpu ? key.device.device_id : -1;
  record.mem_type = gpu ? 1 : 0;
  call.base = gpu ? authority_->gpu_base(key, key.device.device_id) : authority_->cpu_base(key);
  if (call.base == nullptr) {
    return absl::FailedPreconditionError(gpu ? "GPU base not available" : "CPU base not available");
  }

  ExportEntry& entry = call.entry;
  entry.registrar = &registrar;
  const absl::Time step = absl::Now();
  absl::StatusOr<UnifiedMemoryAuthority::ExportResult> marked =
      authority_->set_exported(key, location, chunks, count, true);
  if (!marked.ok()) return marked.status();
  call.set_exported_ms = ms_since(step);
  entry.chunk_ranges = marked->chunk_ranges;
  entry.pin = std::move(marked->pin);
  if (!gpu) {
    if (absl::Status s = hold_stable_lease_(call); !s.ok()) return s;
  }
  if (absl::Status s = register_ranges_(call, registrar); !s.ok()) return s;

  entry.record = record;
  {
    absl::MutexLock lock(&mu_);
    entries_.insert_or_assign(ExportKey{key, location}, std::move(entry));
  }
  registrations_->add(1, {{"location", std::string(location_text(location))}});
  LOG(INFO) << "export_chunks: artifact_id=" << key.artifact_id
            << " location=" << location_text(location) << " ranges=" << marked->chunk_ranges.size()
            << " status=OK";
  if (!gpu) {
    VLOG(2) << "memory_export_registry.export_chunks.summary artifact_id=" << key.artifact_id
            << " location=cpu normalized_chunk_count=" << call.normalized.size()
            << " range_count=" << marked->chunk_ranges.size()
            << " registered_range_count=" << record.tensor_keys.size()
            << " registered_bytes=" << call.registered_bytes
            << " set_exported_ms=" << call.set_exported_ms
            << " stable_lease_check_ms=" << call.lease_check_ms
            << " stable_lease_acquire_ms=" << call.lease_acquire_ms
            << " reused_stable_lease=" << (call.reused_lease ? 1 : 0)
            << " register_tensor_total_ms=" << call.register_ms << " total_ms=" << ms_since(started)
            << " remote_key_count=" << record.tensor_keys.size();
  }
  return std::move(record);
}

absl::Status MemoryExportRegistry::unexport_chunks(const loading::ReplicaKey& key,
                                                   const ChunkExportRecord& record,
                                                   ITensorRegistrar& registrar) {
  if (record.tensor_keys.empty()) return absl::OkStatus();
  absl::Status first;
  for (const std::string& tensor_key : record.tensor_keys) {
    absl::Status s = registrar.unregister_tensor(tensor_key);
    if (!s.ok() && first.ok()) first = s;
  }
  const char* where = location_text(record.location);
  if (!first.ok()) {
    LOG(WARNING) << "unexport_chunks: artifact_id=" << key.artifact_id << " location=" << where
                 << " preserve_export_record=1 error=" << first;
    return first;
  }
  std::shared_ptr<UnifiedMemoryAuthority::PinHandle> pin;
  {
    absl::MutexLock lock(&mu_);
    auto it = entries_.find(ExportKey{key, record.location});
    if (it != entries_.end()) {
      if (it->second.stable_lease.has_value()) {
        (void)authority_->release_stable_lease(*it->second.stable_lease);
      }
      std::vector<uint32_t> chunks = expand(it->second.chunk_ranges);
      if (!chunks.empty()) {
        (void)authority_->set_exported(key, record.location, chunks.data(), chunks.size(), false);
      }
      // The pin unpins under the authority's mutex: let it go after ours is released.
      pin = std::move(it->second.pin);
      entries_.erase(it);
    }
  }
  pin.reset();
  LOG(INFO) << "unexport_chunks: artifact_id=" << key.artifact_id << " location=" << where
            << " status=OK";
  return absl::OkStatus();
}

}  // namespace marrowgate::store::replica
