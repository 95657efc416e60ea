#include "core/store/replica/memory_export_registry.h"

#include <algorithm>
#include <optional>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/hex.h"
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

// "_" and 32 hex digits that make this export's keys its own.
absl::StatusOr<std::string> export_nonce() {
  uint8_t bytes[16];
  if (absl::Status s = common::fill_os_random(bytes, sizeof bytes); !s.ok()) return s;
  return absl::StrCat("_", common::to_lower_hex(bytes, sizeof bytes));
}

void rollback(ITensorRegistrar& registrar, ChunkExportRecord& record, const char* phase) {
  for (const std::string& key : record.tensor_keys) {
    absl::Status s = registrar.unregister_tensor(key);
    if (!s.ok()) {
      LOG(WARNING) << "unregister_tensor failed for " << key << " during " << phase
                   << " rollback: " << s.message();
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
  // about to be released.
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
  std::vector<uint32_t> normalized(chunks, chunks + count);
  std::sort(normalized.begin(), normalized.end());
  normalized.erase(std::unique(normalized.begin(), normalized.end()), normalized.end());
  absl::StatusOr<std::string> nonce = export_nonce();
  if (!nonce.ok()) return nonce.status();

  const bool gpu = location == MemoryLocation::kGpu;
  ChunkExportRecord record;
  absl::StatusOr<uint64_t> size = authority_->replica_bytes(key);
  record.artifact_size = size.ok() ? *size : 0;
  record.location = location;
  record.device_id = gpu ? key.device.device_id : -1;
  record.mem_type = gpu ? 1 : 0;
  void* base = gpu ? authority_->gpu_base(key, key.device.device_id) : authority_->cpu_base(key);
  if (base == nullptr) {
    return absl::FailedPreconditionError(gpu ? "GPU base not available" : "CPU base not available");
  }

  ExportEntry entry;
  entry.registrar = &registrar;
  absl::Time step = absl::Now();
  absl::StatusOr<UnifiedMemoryAuthority::ExportResult> marked =
      authority_->set_exported(key, location, chunks, count, true);
  if (!marked.ok()) return marked.status();
  const double set_exported_ms = ms_since(step);
  entry.chunk_ranges = marked->chunk_ranges;
  entry.pin = std::move(marked->pin);
  auto unmark = [&] {
    (void)authority_->set_exported(key, location, normalized.data(), normalized.size(), false);
    entry.pin.reset();
  };

  double lease_check_ms = 0;
  double lease_acquire_ms = 0;
  bool reused_lease = false;
  if (!gpu) {
    step = absl::Now();
    std::vector<ChunkSnapshot> snapshot = authority_->chunk_snapshot(key);
    bool need_lease = false;
    for (uint32_t index : normalized) {
      if (index >= snapshot.size()) {
        unmark();
        return absl::OutOfRangeError(absl::StrCat(
            "Chunk index ", index, " out of range for snapshot size ", snapshot.size()));
      }
      if (snapshot[index].stable_lease_count == 0) {
        need_lease = true;
        break;
      }
    }
    lease_check_ms = ms_since(step);
    if (need_lease) {
      step = absl::Now();
      absl::StatusOr<StableLease> lease =
          authority_->acquire_stable_lease(key, normalized.data(), normalized.size());
      lease_acquire_ms = ms_since(step);
      if (!lease.ok()) {
        unmark();
        return lease.status();
      }
      entry.stable_lease = std::move(*lease);
    } else {
      reused_lease = true;
      VLOG(1) << "export_chunks: reusing existing stable lease for artifact_id=" << key.artifact_id;
    }
  }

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
    if (absl::StatusOr<CpuMemfdRegion> region = authority_->get_cpu_memfd_region(key);
        region.ok() && region->memfd >= 0) {
      memfd = *region;
    }
  }
  const std::string prefix = absl::StrCat(
      key.artifact_id, key.view_id.has_value() && !key.view_id->empty() ? "_view_" : "",
      key.view_id.has_value() ? *key.view_id : "", gpu ? "_GPU_chunk_" : "_CPU_chunk_");
  double register_ms = 0;
  uint64_t registered_bytes = 0;
  for (size_t r = 0; r < entry.chunk_ranges.size(); ++r) {
    const auto [first, last] = entry.chunk_ranges[r];
    // Overflow-safe: chunk counts fit 32 bits and chunk sizes are far below 2^32.
    const uint64_t offset = chunk_bytes * first;
    const uint64_t end = std::min(chunk_bytes * (uint64_t{last} + 1), record.artifact_size);
    if (offset >= end) continue;
    const uint64_t length = end - offset;
    const std::string tensor_key = absl::StrCat(prefix, record.tensor_keys.size(), *nonce);
    const uint64_t address = reinterpret_cast<uint64_t>(base) + offset;
    if (memfd.has_value()) {
      options.file_fd = memfd->memfd;
      options.file_offset = memfd->offset_bytes + offset;
    }
    if (gpu) {
      LOG(INFO) << "export_chunks(gpu): artifact_id=" << key.artifact_id
                << " view_id=" << key.view_id.value_or("") << " tensor_key=" << tensor_key
                << " artifact_size=" << record.artifact_size << " off=" << offset
                << " length=" << length;
    }
    step = absl::Now();
    absl::Status s = registrar.register_tensor(tensor_key, address, length, record.mem_type,
                                               record.device_id, options);
    const double this_ms = ms_since(step);
    register_ms += this_ms;
    if (!gpu) {
      VLOG(2) << "memory_export_registry.export_chunks.range artifact_id=" << key.artifact_id
              << " location=cpu range_index=" << record.tensor_keys.size()
              << " chunk_start=" << first << " chunk_end=" << last << " bytes=" << length
              << " register_mr=" << (rdma ? 1 : 0) << " direct_rdma_enabled=" << (rdma ? 1 : 0)
              << " register_tensor_ex_ms=" << this_ms << " tensor_key=" << tensor_key
              << " status=" << (s.ok() ? "OK" : s.ToString());
    }
    if (!s.ok()) {
      rollback(registrar, record, gpu ? "GPU export" : "CPU export");
      if (entry.stable_lease.has_value()) {
        (void)authority_->release_stable_lease(*entry.stable_lease);
      }
      unmark();
      return absl::InternalError(gpu ? "Failed to register GPU chunk-range tensor"
                                     : "Failed to register CPU chunk-range tensor");
    }
    record.addresses.push_back(address);
    record.sizes.push_back(length);
    record.tensor_keys.push_back(tensor_key);
    registered_bytes += length;
  }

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
            << " location=cpu normalized_chunk_count=" << normalized.size()
            << " range_count=" << marked->chunk_ranges.size()
            << " registered_range_count=" << record.tensor_keys.size()
            << " registered_bytes=" << registered_bytes << " set_exported_ms=" << set_exported_ms
            << " stable_lease_check_ms=" << lease_check_ms
            << " stable_lease_acquire_ms=" << lease_acquire_ms
            << " reused_stable_lease=" << (reused_lease ? 1 : 0)
            << " register_tensor_total_ms=" << register_ms << " total_ms=" << ms_since(started)
            << " remote_key_count=" << record.tensor_keys.size();
  }
  return record;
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
