#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/communicator/routing/routing_context.h"
#include "core/communicator/transport/read_plan.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// The pieces of a peer read that need no communicator: the producer's byte space as its memory
// keys end to end, the route of a direct write, and a batch of direct writes lowered into one
// read plan.
namespace marrowgate::store::loader {

// The artifact's byte space as the producer registered it: key i covers the bytes from the sum of
// the sizes of keys 0 to i - 1, for its own size. The total size is the source's size; it is
// expected to equal the sum of the sizes, and offsets below it past the last key are refused.
// Immutable; thread-safe.
class RemoteKeySpace {
 public:
  struct Segment {
    size_t key_index = 0;
    uint64_t key_offset = 0;
  };

  RemoteKeySpace(std::vector<std::string> memory_keys, std::vector<uint64_t> buffer_sizes,
                 uint64_t total_size);

  // InvalidArgument "RemoteKeySource has no memory keys/buffer sizes configured" when either list
  // is empty, "Memory keys and buffer sizes size mismatch" when their counts differ.
  absl::Status check() const;
  // The key holding `offset` and the offset inside it: the check above, then OutOfRange
  // "RemoteKeySource offset beyond EOF" at or past the total size, Internal "Failed to map offset
  // to a valid key segment" past the last key.
  absl::StatusOr<Segment> map(uint64_t offset) const;

  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<uint64_t>& sizes() const { return sizes_; }
  uint64_t total_size() const { return total_size_; }

 private:
  std::vector<std::string> keys_;
  std::vector<uint64_t> sizes_;
  std::vector<uint64_t> ends_;  // end of each key in the byte space, saturated at UINT64_MAX
  uint64_t total_size_ = 0;
};

// Who a direct write reads from: the routing context and the endpoint pair (routed when the
// context is set and both ids are non-empty), and whether the communicator has RDMA enabled.
struct DirectWriteEndpoints {
  std::shared_ptr<communicator::routing::RoutingContext> routing_context;
  std::string local_endpoint_id;
  std::string remote_endpoint_id;
  bool rdma_enabled = false;

  bool routed() const {
    return routing_context != nullptr && !local_endpoint_id.empty() && !remote_endpoint_id.empty();
  }
};

// The route one direct-write call resolved; made per call, never kept.
struct DirectWriteRoute {
  bool routed = false;
  std::shared_ptr<communicator::routing::RoutingContext::Communicator> routed_communicator;
  std::string local_endpoint_id;
  std::string remote_endpoint_id;
  int32_t protocol = communicator::routing::kProtocolAuto;
  int16_t rail_id = -1;
};

// The keys checked (RemoteKeySpace::check), then the route. Routed: the pair's route frozen to
// one hop (FailedPrecondition "RemoteKeySource direct-write route freeze failed: " or
// "RemoteKeySource direct-write channel freeze failed: " with the cause, Unimplemented
// "RemoteKeySource direct-write requires a single-hop routed channel"), its protocol (AUTO
// between two different named nodes becomes RDMA when RDMA is enabled; without RDMA only NVLINK
// and PCIE pass, else Unimplemented "RemoteKeySource direct write requires RDMA or a same-node
// local direct route") and its rail (the local one, else the remote one). Direct: RDMA without a
// rail, or Unimplemented "RemoteKeySource direct write requires an RDMA-enabled communicator".
absl::StatusOr<DirectWriteRoute> resolve_direct_write_route(const RemoteKeySpace& keys,
                                                            const DirectWriteEndpoints& endpoints);

// True with RDMA; without it, true only for a routed pair whose route is one NVLINK or PCIE hop.
// Failures answer false.
bool direct_write_supported(const DirectWriteEndpoints& endpoints);
// True when the route resolves to RDMA and both endpoint ids are set.
bool batched_direct_write_supported(const RemoteKeySpace& keys,
                                    const DirectWriteEndpoints& endpoints);

// The label of a source's read-plan slices: `authority_id`, else `artifact_id`, else "endpoint:"
// and the remote endpoint id, else "remote_key_source".
std::string direct_write_source_label(const std::string& authority_id,
                                      const std::string& artifact_id,
                                      const std::string& remote_endpoint_id);

// One read plan for a batch of direct writes over an RDMA route with both endpoint ids
// (FailedPrecondition "RemoteKeySource direct-write ReadPlan requires RDMA route metadata"
// otherwise): one host local region per grant window in grant order, carrying the window's
// stable backing as it is (InvalidArgument "RemoteKeySource direct-write grant contains an empty
// window" for a window of length 0), and for each non-empty op, in order, one source slice and
// one slice per piece that stays inside one window and one key. An op past the end fails (OutOfRange "RemoteKeySource direct-write op
// starts beyond EOF" / "RemoteKeySource direct-write op exceeds EOF"), a destination byte outside
// every window fails (InvalidArgument "DirectWriteGrant lacks window coverage for requested VA
// range"). The plan is checked by routing::validate_read_plan, whose failure is returned.
absl::StatusOr<communicator::routing::ReadPlan> lower_direct_write_batch(
    const RemoteKeySpace& keys, const DirectWriteRoute& route, const std::string& label,
    const DirectWriteOp* ops, size_t count, const DirectWriteGrant& grant);

}  // namespace marrowgate::store::loader
