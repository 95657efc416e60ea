#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"

namespace marrowgate::communicator::routing {

// The stable local backing that holds a local region (a long-lived host-shared buffer whose
// chunk registrations the engine keeps), as the direct-write grant of the reading sink names it.
struct StableBackingRef {
  uint32_t region_kind = 0;  // 1 = host-shared
  std::string backing_id;
  uint64_t base_address = 0;
  uint64_t bytes = 0;
  uint64_t slot_bytes = 0;
  uint32_t memory_kind = 0;  // 0 = CPU
  int32_t device = 0;

  bool operator==(const StableBackingRef&) const = default;
};

// One multi-slice read of remote tensor bytes into local memory: remote byte ranges (source
// slices, each inside one remote tensor, all over one route) copied into local buffers (local
// regions) by individual copies (slices). A slice copies source-slice bytes [source_offset,
// source_offset + bytes) to [address + local_offset, ... + bytes) of its region.
struct ReadPlan {
  struct LocalRegion {
    uint64_t address = 0;
    uint64_t bytes = 0;
    int32_t kind = 0;    // 0 = CPU (host memory); any other value is a device kind
    int32_t dev_id = 0;  // one value per plan
    std::optional<StableBackingRef> stable_backing;  // read by the engine's plan read only
  };
  struct SourceSlice {
    std::string authority_id;     // the daemon authoritative for the bytes; one per plan
    std::string src_endpoint_id;  // route endpoint of the reading side
    std::string dst_endpoint_id;  // route endpoint of the remote side
    int32_t protocol = 0;         // route protocol; 0 = any
    int16_t rail_id = -1;         // preferred rail; -1 = any
    std::string tensor_key;
    uint64_t remote_offset = 0;  // inside the remote tensor
    uint64_t bytes = 0;
  };
  struct Slice {
    uint32_t source_slice_index = 0;
    uint32_t local_region_index = 0;
    uint64_t source_offset = 0;  // inside the source slice
    uint64_t local_offset = 0;   // inside the local region
    uint64_t bytes = 0;
  };

  std::vector<LocalRegion> local_regions;
  std::vector<SourceSlice> source_slices;
  std::vector<Slice> slices;
  std::string transport_request_id;  // may be empty
};

// The plan's shape, checked against a fixed list of rules in a fixed order; the first rule that
// fails gives the status (InvalidArgument, or FailedPrecondition for a local region that is not
// host memory). OK guarantees: every index in range, every offset sum fits in 64 bits, one
// authority and one route context, host regions of one device index, every source slice covered
// exactly once, no local byte written twice. An entirely empty plan is valid. Pure; no state.
absl::Status validate_read_plan(const ReadPlan& plan);

}  // namespace marrowgate::communicator::routing
