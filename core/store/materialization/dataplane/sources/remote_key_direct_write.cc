/*
 * Turns direct writes from a producer's registered memory into a read plan. RemoteKeySpace
 * translates an offset in the artifact to a key and an offset inside it.
 * resolve_direct_write_route picks protocol and rail for an endpoint pair, and
 * lower_direct_write_batch then cuts the ops into pieces using that route, the key space and the
 * caller's grant. The two support queries answer beforehand whether such a call can be tried, and
 * they turn failures into false. No state is kept between calls.
 */
#include "core/store/materialization/dataplane/sources/remote_key_direct_write.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"

namespace marrowgate::store::loader {

namespace routing = communicator::routing;

// Stores the lists unchecked, since a constructor cannot return a status; check reports bad ones
// later. Sizes {10, 0, 20} give ends {10, 10, 30}.
RemoteKeySpace::RemoteKeySpace(std::vector<std::string> memory_keys,
                               std::vector<uint64_t> buffer_sizes, uint64_t total_size)
    : keys_(std::move(memory_keys)), sizes_(std::move(buffer_sizes)), total_size_(total_size) {
  ends_.reserve(sizes_.size());
  uint64_t end = 0;
  for (uint64_t size : sizes_) {
    // Stops at UINT64_MAX instead of wrapping, so ends_ never decreases, which the binary search
    // in map depends on. Sizes {UINT64_MAX, 5} give two equal ends.
    end = size > UINT64_MAX - end ? UINT64_MAX : end + size;
    ends_.push_back(end);
  }
}

absl::Status RemoteKeySpace::check() const {
  if (keys_.empty() || sizes_.empty()) {
    return absl::InvalidArgumentError("RemoteKeySource has no memory keys/buffer sizes configured");
  }
  if (keys_.size() != sizes_.size()) {
    return absl::InvalidArgumentError("Memory keys and buffer sizes size mismatch");
  }
  return absl::OkStatus();
}

absl::StatusOr<RemoteKeySpace::Segment> RemoteKeySpace::map(uint64_t offset) const {
  MG_RETURN_IF_ERROR(check());
  if (offset >= total_size_) return absl::OutOfRangeError("RemoteKeySource offset beyond EOF");
  // The first key whose end lies past the offset (keys of size 0 hold nothing).
  auto it = std::upper_bound(ends_.begin(), ends_.end(), offset);
  // Reached when the total size is larger than the sum of the keys: with sizes {10, 20} and total
  // 40, offset 30 is below the total but past the last end.
  if (it == ends_.end()) return absl::InternalError("Failed to map offset to a valid key segment");
  const size_t i = static_cast<size_t>(it - ends_.begin());
  // The key's start is its end minus its size. With sizes {10, 20}, offset 12 finds end 30, start
  // 10 and key offset 2.
  return Segment{i, offset - (*it - sizes_[i])};
}

// Checks the keys first, so a bad key configuration is reported ahead of a routing problem.
// Endpoint ids are copied as given and may be empty on the direct path.
absl::StatusOr<DirectWriteRoute> resolve_direct_write_route(const RemoteKeySpace& keys,
                                                            const DirectWriteEndpoints& endpoints) {
  MG_RETURN_IF_ERROR(keys.check());
  DirectWriteRoute route;
  route.local_endpoint_id = endpoints.local_endpoint_id;
  route.remote_endpoint_id = endpoints.remote_endpoint_id;
  if (!endpoints.routed()) {
    if (!endpoints.rdma_enabled) {
      return absl::UnimplementedError(
          "RemoteKeySource direct write requires an RDMA-enabled communicator");
    }
    route.protocol = routing::kProtocolRdma;
    return route;
  }
  auto communicator = endpoints.routing_context->communicator(endpoints.local_endpoint_id,
                                                              endpoints.remote_endpoint_id);
  if (!communicator.ok()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "RemoteKeySource direct-write route freeze failed: ", communicator.status().message()));
  }
  auto channel = (*communicator)->freeze_route();
  if (!channel.ok()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "RemoteKeySource direct-write channel freeze failed: ", channel.status().message()));
  }
  if (*channel == nullptr) {
    return absl::FailedPreconditionError(
        "RemoteKeySource direct-write route freeze returned null channel");
  }
  // A route of several hops has no single protocol and rail to put in the result. This check also
  // makes the front() below valid.
  if ((*channel)->hops.size() != 1) {
    return absl::UnimplementedError(
        "RemoteKeySource direct-write requires a single-hop routed channel");
  }
  const std::shared_ptr<routing::Connection>& hop = (*channel)->hops.front();
  if (hop == nullptr) {
    return absl::FailedPreconditionError(
        "RemoteKeySource direct-write route freeze returned null hop");
  }
  int32_t protocol = hop->protocol();
  const std::string& local_node = hop->local_binding().node_id;
  const std::string& remote_node = hop->remote_binding().node_id;
  // AUTO is settled here because lowering accepts nothing but RDMA. If a node id is empty or both
  // are equal, AUTO stays as it is, and the next check refuses it when RDMA is off.
  if (protocol == routing::kProtocolAuto && !local_node.empty() && !remote_node.empty() &&
      local_node != remote_node && endpoints.rdma_enabled) {
    protocol = routing::kProtocolRdma;
  }
  if (!endpoints.rdma_enabled && protocol != routing::kProtocolNvlink &&
      protocol != routing::kProtocolPcie) {
    return absl::UnimplementedError(
        "RemoteKeySource direct write requires RDMA or a same-node local direct route");
  }
  // A negative rail counts as unset: local -1 and remote 5 give rail 5.
  const int32_t rail =
      hop->local_binding().rail >= 0 ? hop->local_binding().rail : hop->remote_binding().rail;
  route.routed = true;
  route.routed_communicator = std::move(*communicator);
  route.protocol = protocol;
  // Narrowing to 16 bits could otherwise change the sign of a large value. Anything below -1
  // becomes -1, the value for no rail.
  route.rail_id = static_cast<int16_t>(std::clamp<int32_t>(rail, -1, INT16_MAX));
  return route;
}

// With RDMA enabled it answers without looking at the route, so resolve_direct_write_route can
// still fail for the same endpoints.
bool direct_write_supported(const DirectWriteEndpoints& endpoints) {
  if (endpoints.rdma_enabled) return true;
  if (!endpoints.routed()) return false;
  auto communicator = endpoints.routing_context->communicator(endpoints.local_endpoint_id,
                                                              endpoints.remote_endpoint_id);
  if (!communicator.ok()) return false;
  auto channel = (*communicator)->freeze_route();
  // The order matters: each test makes the next one valid, down to front(), which needs a
  // non-empty list.
  if (!channel.ok() || *channel == nullptr || (*channel)->hops.size() != 1 ||
      (*channel)->hops.front() == nullptr) {
    return false;
  }
  // AUTO needs no conversion here, because RDMA is known to be off at this point.
  const int32_t protocol = (*channel)->hops.front()->protocol();
  return protocol == routing::kProtocolNvlink || protocol == routing::kProtocolPcie;
}

bool batched_direct_write_supported(const RemoteKeySpace& keys,
                                    const DirectWriteEndpoints& endpoints) {
  absl::StatusOr<DirectWriteRoute> route = resolve_direct_write_route(keys, endpoints);
  // The id checks are not redundant: the unrouted RDMA path resolves even with an empty id, but
  // lowering would refuse it.
  return route.ok() && route->protocol == routing::kProtocolRdma &&
         !route->local_endpoint_id.empty() && !route->remote_endpoint_id.empty();
}

std::string direct_write_source_label(const std::string& authority_id,
                                      const std::string& artifact_id,
                                      const std::string& remote_endpoint_id) {
  if (!authority_id.empty()) return authority_id;
  if (!artifact_id.empty()) return artifact_id;
  if (!remote_endpoint_id.empty()) return absl::StrCat("endpoint:", remote_endpoint_id);
  return "remote_key_source";
}

absl::StatusOr<routing::ReadPlan> lower_direct_write_batch(const RemoteKeySpace& keys,
                                                           const DirectWriteRoute& route,
                                                           const std::string& label,
                                                           const DirectWriteOp* ops, size_t count,
                                                           const DirectWriteGrant& grant) {
  if (route.protocol != routing::kProtocolRdma || route.local_endpoint_id.empty() ||
      route.remote_endpoint_id.empty()) {
    return absl::FailedPreconditionError(
        "RemoteKeySource direct-write ReadPlan requires RDMA route metadata");
  }
  routing::ReadPlan plan;
  plan.local_regions.reserve(grant.windows.size());
  for (const DirectWriteWindow& w : grant.windows) {
    // Applies to windows that no op touches as well, since the whole grant becomes regions before
    // the ops are read.
    if (w.length == 0) {
      return absl::InvalidArgumentError(
          "RemoteKeySource direct-write grant contains an empty window");
    }
    routing::ReadPlan::LocalRegion region;
    region.address = reinterpret_cast<uint64_t>(w.data);
    region.bytes = w.length;
    region.kind = 0;  // the direct-write sinks grant host memory only
    region.dev_id = 0;
    region.stable_backing = w.stable_backing;
    plan.local_regions.push_back(std::move(region));
  }
  const uint64_t total = keys.total_size();
  for (size_t o = 0; o < count; ++o) {
    const DirectWriteOp& op = ops[o];
    // Skipped ahead of the range checks, so an empty op may carry offsets that would otherwise be
    // refused.
    if (op.length == 0) continue;
    if (op.src_offset >= total) {
      return absl::OutOfRangeError("RemoteKeySource direct-write op starts beyond EOF");
    }
    // Compared by subtraction so that offset plus length cannot overflow; the check above ensures
    // that total is the larger.
    if (op.length > total - op.src_offset) {
      return absl::OutOfRangeError("RemoteKeySource direct-write op exceeds EOF");
    }
    if (op.length > UINT64_MAX - op.dst_offset) {  // no destination address wraps around
      return absl::InvalidArgumentError(
          "DirectWriteGrant lacks window coverage for requested VA range");
    }
    // Each round emits the longest piece that stays in one key and one window. With keys of 10 and
    // 20 bytes and a single window [0, 30), an op of 15 bytes from source 4 to destination 0 gives
    // 6 bytes of the first key, then 9 of the second.
    for (uint64_t h = 0; h < op.length;) {
      const uint64_t address = op.dst_offset + h;
      const DirectWriteWindow* w = window_at(grant, address);
      if (w == nullptr) {
        return absl::InvalidArgumentError(
            "DirectWriteGrant lacks window coverage for requested VA range");
      }
      MG_ASSIGN_OR_RETURN(RemoteKeySpace::Segment seg, keys.map(op.src_offset + h));
      const uint64_t in_window = address - w->offset;
      const uint64_t n = std::min(
          {keys.sizes()[seg.key_index] - seg.key_offset, w->length - in_window, op.length - h});
      // A zero step would leave h unchanged and loop forever.
      if (n == 0) {
        return absl::InternalError(
            "RemoteKeySource direct-write ReadPlan lowering produced an empty step");
      }
      routing::ReadPlan::SourceSlice source;
      source.authority_id = label;
      source.src_endpoint_id = route.local_endpoint_id;
      source.dst_endpoint_id = route.remote_endpoint_id;
      source.protocol = route.protocol;
      source.rail_id = route.rail_id;
      source.tensor_key = keys.keys()[seg.key_index];
      source.remote_offset = seg.key_offset;
      source.bytes = n;
      routing::ReadPlan::Slice slice;
      // Taken before the push below, so it is the index this piece's source slice is about to get.
      slice.source_slice_index = static_cast<uint32_t>(plan.source_slices.size());
      // Regions were added in window order, so the window's index is also its region's index. This
      // needs window_at to return a pointer into grant.windows.
      slice.local_region_index = static_cast<uint32_t>(w - grant.windows.data());
      // Zero because the source slice already begins at the piece's own remote offset.
      slice.source_offset = 0;
      slice.local_offset = in_window;
      slice.bytes = n;
      plan.source_slices.push_back(std::move(source));
      plan.slices.push_back(slice);
      h += n;
    }
  }
  // Catches what the loop does not compare, such as two ops with overlapping destinations. A grant
  // with windows but no non-empty op also fails here, as the plan would have regions without
  // slices.
  MG_RETURN_IF_ERROR(routing::validate_read_plan(plan));
  return plan;
}

}  // namespace marrowgate::store::loader
