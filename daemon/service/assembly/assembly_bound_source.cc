/*
 * Maps a daemon-owned binding's canonical byte space onto its device memory and reads ranges of it
 * back to the host. check_binding_publication_subject looks the record up, locks it, compares it
 * with the reference and has build_bound_canonical_source turn layout and index into sorted spans.
 * The subject it returns carries those spans together with the record handle, so
 * read_bound_canonical_range can use their raw addresses after the mutex is released. The span
 * builder has already proved that the spans stay inside the allocation, so the reader checks
 * coverage only. check_canonical_full_identity stands apart and compares two index texts without
 * touching device memory.
 */
#include "daemon/service/assembly/assembly_bound_source.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/cuda_memory.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "daemon/service/models/target_layout_model.h"

namespace marrowgate::daemon::assembly_operation {

namespace mrc = ::marrowgate::daemon::materialization_request_common;

absl::StatusOr<std::vector<BoundCanonicalSpan>> build_bound_canonical_source(
    const BindingRegistry::Record& record) {
  // Span addresses are built from this process's own allocation pointer, so ownership and a live
  // allocation are settled before any parsing.
  if (record.ownership != v2::BINDING_OWNERSHIP_DAEMON) {
    return absl::FailedPreconditionError("bound canonical source requires daemon-owned binding");
  }
  const common::memory::GpuDeviceMemory* allocation = record.device_allocation.get();
  if (allocation == nullptr || allocation->device_ptr == nullptr) {
    return absl::FailedPreconditionError("bound canonical source requires live binding allocation");
  }
  MG_ASSIGN_OR_RETURN(mrc::ParsedCanonicalIndex index,
                      mrc::parse_canonical_index_json(record.target_index_bytes));
  MG_ASSIGN_OR_RETURN(std::vector<TargetTensorSpec> tensors,
                      normalize_target_layout_tensors(record.target_layout));

  // Where the binding placed each storage in its allocation: end to end, in layout order, as
  // the binding's fill writes them. The layout's mapping_base_offset is a client's number the
  // fill never used: read at it, a span would copy bytes other than the binding's, or bytes
  // outside its allocation.
  struct Placed {
    const v2::StorageEntry* storage = nullptr;
    uint64_t placement = 0;
  };
  // Storage lengths 100, 50 and 30 give placements 0, 100 and 150. A repeated storage_id keeps its
  // first placement, because try_emplace does not overwrite, yet its length still advances the
  // running sum for the storages after it.
  absl::flat_hash_map<std::string, Placed> storages;
  uint64_t placement = 0;
  for (const v2::StorageEntry& storage : record.target_layout.storages()) {
    storages.try_emplace(storage.storage_id(), Placed{&storage, placement});
    // A wrapped sum would place a later storage over an earlier one's bytes.
    if (storage.storage_length() > std::numeric_limits<uint64_t>::max() - placement) {
      return absl::FailedPreconditionError("bound canonical source storage lengths overflow");
    }
    placement += storage.storage_length();
  }

  const uint64_t base = reinterpret_cast<uint64_t>(allocation->device_ptr);
  std::vector<BoundCanonicalSpan> spans;
  spans.reserve(tensors.size());
  for (const TargetTensorSpec& tensor : tensors) {
    auto storage = storages.find(tensor.storage_id);
    if (storage == storages.end()) {
      return absl::FailedPreconditionError(
          absl::StrCat("bound canonical source missing storage_id=", tensor.storage_id));
    }
    // The loop starts from the layout's tensors, so an index entry the layout leaves out is not
    // noticed here. If it has bytes of its own, they show up below as a gap or as a total that
    // falls short.
    auto entry = index.entries.find(tensor.name);
    if (entry == index.entries.end()) {
      return absl::FailedPreconditionError(
          absl::StrCat("bound canonical source missing tensor entry=", tensor.name));
    }
    if (entry->second.size != tensor.logical_length) {
      return absl::FailedPreconditionError(absl::StrCat(
          "bound canonical source logical length mismatch for tensor=", tensor.name,
          " expected=", entry->second.size, " actual=", tensor.logical_length));
    }
    const uint64_t storage_length = storage->second.storage->storage_length();
    // The bound is tested by subtraction so that offset plus size cannot wrap. With a storage of
    // 100 bytes and a tensor at offset 90 of size 20, the test is 20 > 10 and the tensor is
    // refused. The first half of the condition keeps the subtraction itself from going below zero.
    if (tensor.storage_offset > storage_length ||
        entry->second.size > storage_length - tensor.storage_offset) {
      return absl::FailedPreconditionError(
          absl::StrCat("bound canonical source exceeds storage for tensor=", tensor.name));
    }
    // The spans are read as device addresses: a storage the allocation does not hold whole
    // would have reads leave the binding's memory.
    if (storage->second.placement > allocation->size ||
        storage_length > allocation->size - storage->second.placement) {
      return absl::FailedPreconditionError(absl::StrCat(
          "bound canonical source exceeds binding allocation for storage_id=", tensor.storage_id));
    }
    spans.push_back(BoundCanonicalSpan{storage->second.storage->device_id(), base,
                                       storage->second.placement, tensor.storage_offset,
                                       entry->second.offset, entry->second.size});
  }
  // Tensors arrive in layout order, while the contiguity walk below and readers of the spans work
  // in canonical order.
  std::sort(spans.begin(), spans.end(), [](const BoundCanonicalSpan& a, const BoundCanonicalSpan& b) {
    return a.logical_offset < b.logical_offset;
  });
  // `end` is the first canonical byte not yet covered. Spans 0+100 and 100+50 leave it at 150. A
  // second span starting at 120 would be a gap and one starting at 80 an overlap, and the single
  // inequality refuses both.
  uint64_t end = 0;
  for (const BoundCanonicalSpan& span : spans) {
    // An empty span would pass the contiguity test without moving `end`, so it has to be refused
    // by name.
    if (span.logical_length == 0) {
      return absl::FailedPreconditionError("bound canonical source contains zero-length span");
    }
    if (span.logical_offset != end) {
      return absl::FailedPreconditionError("bound canonical source coverage is not contiguous");
    }
    end += span.logical_length;
  }
  // Contiguity alone cannot see bytes missing after the last span; comparing with the index extent
  // closes that end.
  if (end != index.total_bytes) {
    return absl::FailedPreconditionError(
        "bound canonical source size does not match canonical index");
  }
  return spans;
}

absl::StatusOr<BindingPublicationSubject> check_binding_publication_subject(
    BindingRegistry* registry, const publication::v1::BindingValueRef& ref) {
  if (registry == nullptr) {
    return absl::FailedPreconditionError("binding closeout requires BindingRegistry");
  }
  MG_ASSIGN_OR_RETURN(BindingRegistry::RecordHandle record, registry->find(ref.binding_id()));
  // Held until return: the comparisons with `ref`, the span building, which requires this mutex,
  // and the field copies must all see one and the same value of the binding.
  absl::MutexLock lock(&record->mu);
  if (record->closed) {
    return absl::FailedPreconditionError("binding publication subject is closed");
  }
  if (record->ownership != v2::BINDING_OWNERSHIP_DAEMON) {
    return absl::FailedPreconditionError(
        "binding publication subject requires daemon-owned binding");
  }
  if (record->binding_layout_id != ref.binding_layout_id()) {
    return absl::FailedPreconditionError("binding publication subject layout changed");
  }
  // A binding can take new values under an unchanged id and layout, so the value id and the seal
  // generation are compared as well.
  if (record->binding_value_id != ref.binding_value_id()) {
    return absl::FailedPreconditionError("binding publication subject is no longer current");
  }
  if (record->seal_generation != ref.seal_generation()) {
    return absl::FailedPreconditionError("binding publication subject seal_generation changed");
  }
  MG_ASSIGN_OR_RETURN(std::vector<BoundCanonicalSpan> spans, build_bound_canonical_source(*record));
  BindingPublicationSubject subject;
  subject.binding_id = record->binding_id;
  subject.layout_id = record->binding_layout_id;
  subject.value_id = record->binding_value_id;
  subject.seal_generation = record->seal_generation;
  subject.device_ordinal = record->device_index;
  subject.owner = record->owner();
  subject.target_layout = record->target_layout;
  subject.canonical_index_json = record->target_index_bytes;
  subject.source_artifact_id = record->source_artifact_id;
  subject.ipc_handle = record->ipc_handle;
  if (const common::memory::GpuDeviceMemory* memory = record->device_allocation.get()) {
    subject.allocation_base = reinterpret_cast<uint64_t>(memory->device_ptr);
    subject.allocation_size = memory->size;
  }
  subject.committed = record->commit_lease_result;
  subject.spans = std::move(spans);
  subject.record = record;
  return subject;
}

absl::StatusOr<std::string> read_bound_canonical_range(const std::vector<BoundCanonicalSpan>& spans,
                                                       uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  uint64_t done = 0;
  // Each pass copies what one span can give. With spans [0,100) and [100,150), offset 90 and
  // length 30 copy 10 bytes from the first and 20 from the second. A length of 0 returns an empty
  // string without touching a device.
  while (done < length) {
    const BoundCanonicalSpan* span = nullptr;
    for (const BoundCanonicalSpan& s : spans) {
      // Subtracting after the lower-bound test avoids computing a span's end, which could wrap.
      if (s.logical_offset <= offset && offset - s.logical_offset < s.logical_length) {
        span = &s;
        break;
      }
    }
    if (span == nullptr) {
      return absl::FailedPreconditionError(
          "bound canonical source is missing requested byte coverage");
    }
    const uint64_t into = offset - span->logical_offset;
    const uint64_t chunk = std::min(length - done, span->logical_length - into);
    const cuda::DeviceGuard guard(span->device);
    MG_RETURN_IF_ERROR(guard.status());
    // Device address of the byte: allocation start, plus the storage's placement, plus the
    // tensor's offset in its storage, plus the distance into the tensor.
    const uint64_t address = span->base_ptr + span->mapping_base_offset + span->storage_offset + into;
    MG_RETURN_IF_ERROR(cuda::memcpy(out.data() + done, reinterpret_cast<const void*>(address),
                                    chunk, cuda::cudaMemcpyDeviceToHost));
    MG_RETURN_IF_ERROR(cuda::device_synchronize());
    done += chunk;
    offset += chunk;
  }
  return out;
}

absl::Status check_canonical_full_identity(std::string_view source_identity,
                                           std::string_view candidate, std::string_view label) {
  if (source_identity == candidate) return absl::OkStatus();
  MG_ASSIGN_OR_RETURN(mrc::ParsedCanonicalIndex source,
                      mrc::parse_canonical_index_json(source_identity));
  MG_ASSIGN_OR_RETURN(mrc::ParsedCanonicalIndex other, mrc::parse_canonical_index_json(candidate));
  const auto failed = [&](std::string_view what) {
    return absl::FailedPreconditionError(absl::StrCat("canonical_full ", common::av(label), " ", common::av(what)));
  };
  if (source.total_bytes != other.total_bytes) {
    return failed("index total size does not match source identity index");
  }
  // Equal counts make the one-way loop below sufficient: if each source name is found in the other
  // index and the counts agree, the other index has no extra tensor.
  if (source.entries.size() != other.entries.size()) {
    return failed("tensor set does not match source identity index");
  }
  for (const auto& [name, entry] : source.entries) {
    auto it = other.entries.find(name);
    if (it == other.entries.end()) return failed(absl::StrCat("missing source tensor=", name));
    if (!(it->second == entry)) {
      return failed(absl::StrCat("entry does not match source identity tensor=", name));
    }
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon::assembly_operation
