/*
 * Builds binding records by hand: daemon_binding fills in the layout, allocates simulated memory
 * on device 0, copies the bytes in and takes over the IPC handle, while serving_binding composes a
 * manifest payload with a matching index and sends both through daemon_binding. The index, the
 * tensor offsets and the bytes describe the same memory separately and are not compared here, so a
 * change to one has to be carried into the others. GPU failures are recorded as test failures, not
 * returned.
 */
#pragma once

// Daemon-owned bindings on the simulated GPU for the assembly tests: records laid out as a test
// says, and one whose memory holds a valid serving manifest.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/cuda_memory.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_ipc.h"
#include "daemon/state/bindings/binding_registry.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon::assembly_testing {

struct StorageSpec {
  std::string id;
  uint64_t length = 0;
  uint64_t mapping_base_offset = 0;
};
// `storage` refers to a StorageSpec by its id, and `storage_offset` counts from the start of that
// storage.
struct TensorSpec {
  std::string name;
  std::string storage;
  uint64_t storage_offset = 0;
  uint64_t length = 0;
};

// A daemon-owned binding on the simulated GPU whose allocation holds `bytes`, laid out by the
// storages and tensors given, with `index` as its target index.
inline BindingRegistry::RecordHandle daemon_binding(const std::string& id,
                                             const std::vector<StorageSpec>& storages,
                                             const std::vector<TensorSpec>& tensors,
                                             const std::string& index, const std::string& bytes) {
  auto record = std::make_shared<BindingRegistry::Record>();
  record->binding_id = id;
  // The fields are written under the record's mutex, held until return; nothing else can reach the
  // record yet, so taking it cannot block.
  absl::MutexLock lock(&record->mu);
  record->binding_layout_id = "layout-b";
  record->owner_pid = 4242;
  record->device_index = 0;
  record->ownership = v2::BINDING_OWNERSHIP_DAEMON;
  // Apart from the id, the identity fields are fixed: two records built here share layout id,
  // owner, value id and generation, so a test that needs them to differ must change them
  // afterwards.
  record->binding_value_id = "value-1";
  record->seal_generation = 1;
  record->target_index_bytes = index;
  v2::TargetLayout& layout = record->target_layout;
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  for (const StorageSpec& s : storages) {
    v2::StorageEntry* e = layout.add_storages();
    e->set_storage_id(s.id);
    e->set_storage_length(s.length);
    e->set_mapping_base_offset(s.mapping_base_offset);
  }
  for (const TensorSpec& t : tensors) {
    v2::TargetTensorOffset* o = layout.add_offsets();
    o->set_name(t.name);
    o->set_storage_id(t.storage);
    o->set_storage_offset(t.storage_offset);
    o->set_logical_length(t.length);
  }
  record->device_allocation = std::make_unique<common::memory::GpuDeviceMemory>();
  // Empty `bytes` still get a 1-byte allocation, so the record has device memory behind its
  // handle. EXPECT_TRUE does not stop the function: after a failure the remaining steps still run.
  EXPECT_TRUE(record->device_allocation->allocate(std::max<size_t>(bytes.size(), 1), 0).ok());
  EXPECT_TRUE(cuda::memcpy(record->device_allocation->device_ptr, bytes.data(), bytes.size(),
                           cuda::cudaMemcpyHostToDevice)
                  .ok());
  // The handle belongs to the allocation, so it can be read only after allocate. The copy has no
  // bound of its own: the record's array must hold at least as many bytes.
  const std::string_view handle = cuda::ipc_handle_bytes(record->device_allocation->ipc_handle);
  std::copy(handle.begin(), handle.end(), record->ipc_handle.begin());
  return record;
}

// One index member for a flat tensor: entry("a", 4, 8) gives "a":[4,8,[8],[1],"torch.uint8",0].
// The size doubles as the shape, so it is an element count only for one-byte types. The name goes
// in unescaped.
inline std::string entry(const std::string& name, uint64_t offset, uint64_t size,
                  const std::string& dtype = "torch.uint8") {
  return absl::StrCat("\"", name, "\":[", offset, ",", size, ",[", size, "],[1],\"", dtype, "\",0]");
}

// A binding whose memory holds tensor "w" (float16 [2, 3]) and, after it, the serving manifest
// carrier, with a manifest of lineage {"rch", "sbd"} that matches the index.
struct ServingBinding {
  BindingRegistry::RecordHandle record;
  std::string manifest_ref;
  // The same string the record holds as its target index.
  std::string index;
};
inline ServingBinding serving_binding(const std::string& id = "b") {
  constexpr char kCarrier[] = "__marrowgate_meta__.manifest_json";
  // The hash covers these exact bytes, the header line with its newline and then the JSON without
  // spaces, so even a change of whitespace or key order gives another tensor_schema_hash.
  const std::string schema_text =
      "marrowgate.representation.tensor_schema.v1\n"
      R"({"tensors":[{"dtype":"torch.float16","element_size":2,"name":"w","shape":[2,3],"stride":[3,1]}]})";
  const nlohmann::json manifest = {
      {"schema_version", 1},
      {"artifact_kind", "serving"},
      {"framework_name", "vllm"},
      {"adapter_version", "1.2"},
      {"serving_abi_version", "3"},
      {"representation_contract_hash", "rch"},
      {"serving_build_digest", "sbd"},
      {"tensor_schema_hash",
       common::encode_multihash(common::sha256(schema_text.data(), schema_text.size()))},
      {"canonical_tensor_count", 1},
      {"serving_manifest_ref", absl::StrCat("tensor:", kCarrier)},
      {"builder_mode", "offline"},
      {"build_pipeline_version", "7"}};
  // Dumped once, because its length feeds the index, the storage length and the carrier's tensor
  // entry.
  const std::string payload = manifest.dump();
  ServingBinding out;
  out.manifest_ref = absl::StrCat("tensor:", kCarrier);
  // "w" takes 2 * 3 elements of 2 bytes, 12 in all, so the carrier starts at 12. With a 400-byte
  // payload its entry reads [12,400,[400],[1],"torch.uint8",0] and the storage is 412 bytes long.
  out.index = absl::StrCat(R"({"w":[0,12,[2,3],[3,1],"torch.float16",0],")", kCarrier,
                           R"(":[12,)", payload.size(), ",[", payload.size(),
                           R"(],[1],"torch.uint8",0]})");
  out.record = daemon_binding(id, {{"s0", 12 + payload.size()}},
                              {{"w", "s0", 0, 12}, {kCarrier, "s0", 12, payload.size()}},
                              out.index, std::string(12, '\0') + payload);
  return out;
}

}  // namespace marrowgate::daemon::assembly_testing
