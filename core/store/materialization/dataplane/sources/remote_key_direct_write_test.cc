/*
 * Tests the offset mapping, route choice and batch lowering of remote_key_direct_write without
 * moving data. Mapping and lowering are pure computations, so their tests compare results with
 * hand-worked tables. The route tests build a small topology whose adapters refuse reads, because
 * resolving a route is as far as they go. Error texts are compared in full, so changing a message
 * in the implementation means changing it here too.
 */
#include "core/store/materialization/dataplane/sources/remote_key_direct_write.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/common/runtime/async_runtime.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

namespace routing = communicator::routing;

// Covers both sides of each boundary: the last byte of a key, the first byte of the next, and the
// end of the space.
TEST(RemoteKeySpaceTest, MapsOffsetsToKeySegments) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::vector<uint64_t> sizes;
    uint64_t total;
    uint64_t offset;
    absl::StatusCode code;
    // Compared on success only; the message is compared on failure only.
    size_t key = 0;
    uint64_t key_offset = 0;
    const char* message = "";
  };
  // With sizes {10, 0, 20} the ends are 10, 10 and 30, so offset 10 must pass over the empty key
  // and land on index 2. The "past_the_keys" and "at_eof" cases share a total of 40 over 30 bytes
  // of keys: offset 30 is inside the total but in no key, while 40 is refused earlier as the end.
  // In "sizes_overflow" the second end would wrap to 4 without saturation, and the ends would no
  // longer be sorted.
  const Case cases[] = {
      {"first_byte", {"a", "b"}, {10, 20}, 30, 0, absl::StatusCode::kOk, 0, 0},
      {"last_of_first_key", {"a", "b"}, {10, 20}, 30, 9, absl::StatusCode::kOk, 0, 9},
      {"first_of_second_key", {"a", "b"}, {10, 20}, 30, 10, absl::StatusCode::kOk, 1, 0},
      {"empty_key_skipped", {"a", "z", "b"}, {10, 0, 20}, 30, 10, absl::StatusCode::kOk, 2, 0},
      {"past_the_keys",
       {"a", "b"},
       {10, 20},
       40,
       30,
       absl::StatusCode::kInternal,
       0,
       0,
       "Failed to map offset to a valid key segment"},
      {"at_eof",
       {"a", "b"},
       {10, 20},
       40,
       40,
       absl::StatusCode::kOutOfRange,
       0,
       0,
       "RemoteKeySource offset beyond EOF"},
      {"no_keys",
       {},
       {},
       40,
       0,
       absl::StatusCode::kInvalidArgument,
       0,
       0,
       "RemoteKeySource has no memory keys/buffer sizes configured"},
      {"counts_differ",
       {"a"},
       {10, 20},
       30,
       0,
       absl::StatusCode::kInvalidArgument,
       0,
       0,
       "Memory keys and buffer sizes size mismatch"},
      {"sizes_overflow",
       {"a", "b"},
       {UINT64_MAX, 5},
       UINT64_MAX,
       UINT64_MAX - 1,
       absl::StatusCode::kOk,
       0,
       UINT64_MAX - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RemoteKeySpace space(c.keys, c.sizes, c.total);
    absl::StatusOr<RemoteKeySpace::Segment> seg = space.map(c.offset);
    ASSERT_EQ(seg.status().code(), c.code) << seg.status();
    // A failed result holds no segment, so the loop must move on before the reads below.
    if (!seg.ok()) {
      EXPECT_EQ(seg.status().message(), c.message);
      continue;
    }
    EXPECT_EQ(seg->key_index, c.key);
    EXPECT_EQ(seg->key_offset, c.key_offset);
  }
}

// An always-available adapter; routes are only resolved here, never read.
class IdleAdapter final : public routing::ConnectionAdapter {
 public:
  bool available() override { return true; }
  std::future<communicator::transport::ReadResult> read(
      const routing::TensorReadRequest& request, const routing::EndpointBinding&,
      const routing::EndpointBinding&, std::shared_ptr<common::AsyncRuntime>) override {
    // Returns a future that is already complete, so an unexpected read would fail at once and not
    // hang the test.
    return routing::make_ready_read_result(absl::UnimplementedError("idle"), request.key);
  }
  std::future<communicator::transport::ReadResult> read_plan(
      const routing::ReadPlan&, const routing::EndpointBinding&,
      const routing::EndpointBinding&) override {
    return routing::make_ready_read_result(absl::UnimplementedError("idle"), "plan");
  }
};

// The rail may be -1 for an endpoint without one; the rail choice treats negative values as unset.
routing::EndpointBinding binding(std::string id, std::string node, int32_t rail) {
  routing::EndpointBinding b;
  b.endpoint_id = std::move(id);
  b.node_id = std::move(node);
  b.rail = rail;
  return b;
}

// "gpu0" and "gpu1" on node a joined by an NVLink link; "cpu0" on node a and "far" on node b
// joined by a forward link.
std::shared_ptr<routing::RoutingContext> routing_context() {
  routing::RoutingContext::Options options;
  options.nvlink_enabled = true;
  options.nvlink_adapter = std::make_shared<IdleAdapter>();
  options.engine_adapter = std::make_shared<IdleAdapter>();
  auto context = routing::RoutingContext::create(std::move(options));
  auto topology = std::make_shared<routing::Topology>();
  for (const char* id : {"gpu0", "gpu1", "cpu0", "far"}) {
    routing::TopologyEndpoint e;
    e.id = id;
    e.device_type = std::string(id).starts_with("gpu") ? 3 : 0;
    topology->endpoints[id] = e;
  }
  // A link runs from src to dst and is added in that direction alone.
  auto add_link = [&](const char* id, int32_t type, const char* src, const char* dst) {
    routing::TopologyLink l;
    l.id = id;
    l.type = type;
    l.src_endpoint_id = src;
    l.dst_endpoint_id = dst;
    topology->links[id] = l;
  };
  // Nothing links gpu1 back to gpu0, which is what the "no_route" case depends on.
  add_link("nvl", routing::kLinkP2p, "gpu0", "gpu1");
  add_link("net", routing::kLinkForward, "cpu0", "far");
  // Only "far" has a rail and only "far" is on node b. The cpu0 pair therefore exercises both the
  // change from AUTO to RDMA between nodes and the use of the remote rail.
  context->install(topology, {binding("gpu0", "a", -1), binding("gpu1", "a", -1),
                              binding("cpu0", "a", -1), binding("far", "b", 5)});
  return context;
}

// Runs the resolver and both support queries on the same endpoints, which shows where their
// answers differ.
TEST(DirectWriteRouteTest, ResolvesOrRefusesRoutes) {
  const RemoteKeySpace keys({"k"}, {10}, 10);
  const auto context = routing_context();
  // A context without an installed topology: the pair counts as routed, yet freezing its route
  // fails.
  const auto empty_context = routing::RoutingContext::create({});
  struct Case {
    const char* name;
    DirectWriteEndpoints endpoints;
    absl::StatusCode code;
    const char* message;  // the error, or the protocol's name
    // The defaults describe a refused route, so error cases list these fields only where a support
    // query still answers true.
    bool routed = false;
    int16_t rail = -1;
    bool supports = false;
    bool supports_batched = false;
  };
  // Three cases deserve care. "direct_rdma_without_remote_id" resolves, but batching is
  // unsupported because a plan needs both ids. "no_route" fails to resolve while
  // direct_write_supported stays true, since RDMA alone decides that answer.
  // "cross_node_auto_becomes_rdma" expects rail 5, taken from the remote binding because the local
  // one is -1.
  const Case cases[] = {
      {"direct_rdma",
       {nullptr, "l", "r", true},
       absl::StatusCode::kOk,
       "RDMA",
       false,
       -1,
       true,
       true},
      {"direct_rdma_without_remote_id",
       {nullptr, "l", "", true},
       absl::StatusCode::kOk,
       "RDMA",
       false,
       -1,
       true,
       false},
      {"direct_without_rdma",
       {nullptr, "l", "r", false},
       absl::StatusCode::kUnimplemented,
       "RemoteKeySource direct write requires an RDMA-enabled communicator"},
      {"context_without_remote_id_goes_direct",
       {context, "gpu0", "", false},
       absl::StatusCode::kUnimplemented,
       "RemoteKeySource direct write requires an RDMA-enabled communicator"},
      {"nvlink_without_rdma",
       {context, "gpu0", "gpu1", false},
       absl::StatusCode::kOk,
       "NVLINK",
       true,
       -1,
       true,
       false},
      {"cross_node_auto_becomes_rdma",
       {context, "cpu0", "far", true},
       absl::StatusCode::kOk,
       "RDMA",
       true,
       5,
       true,
       true},
      {"cross_node_without_rdma",
       {context, "cpu0", "far", false},
       absl::StatusCode::kUnimplemented,
       "RemoteKeySource direct write requires RDMA or a same-node local direct route"},
      {"no_route",
       {context, "gpu1", "gpu0", true},
       absl::StatusCode::kFailedPrecondition,
       "RemoteKeySource direct-write channel freeze failed: no direct link or rail-matched "
       "fallback between endpoints: gpu1 -> gpu0 (rail-matched routing only applies to "
       "cross-node communication)",
       false,
       -1,
       true,
       false},
      {"no_topology",
       {empty_context, "gpu0", "gpu1", false},
       absl::StatusCode::kFailedPrecondition,
       "RemoteKeySource direct-write channel freeze failed: topology is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<DirectWriteRoute> route = resolve_direct_write_route(keys, c.endpoints);
    ASSERT_EQ(route.status().code(), c.code) << route.status();
    if (route.ok()) {
      EXPECT_STREQ(routing::protocol_name(route->protocol), c.message);
      EXPECT_EQ(route->routed, c.routed);
      // The communicator is present exactly when the route is routed; the unrouted path leaves it
      // null.
      EXPECT_EQ(route->routed_communicator != nullptr, c.routed);
      EXPECT_EQ(route->rail_id, c.rail);
    } else {
      EXPECT_EQ(route.status().message(), c.message);
    }
    EXPECT_EQ(direct_write_supported(c.endpoints), c.supports);
    EXPECT_EQ(batched_direct_write_supported(keys, c.endpoints), c.supports_batched);
  }
  // The keys are checked before any route.
  EXPECT_EQ(resolve_direct_write_route(RemoteKeySpace({"k"}, {1, 2}, 3), {nullptr, "l", "r", true})
                .status()
                .message(),
            "Memory keys and buffer sizes size mismatch");
}

// Follows ops through the splitting loop and checks each piece's key, remote offset, region, local
// offset and length.
TEST(DirectWriteLoweringTest, SplitsOpsAtWindowAndKeyEnds) {
  // Keys of 10, 20 and 40 bytes; destination space [100, 130) in two windows of 15 bytes over
  // one buffer, the second registered in a region with a stable backing.
  const RemoteKeySpace keys({"k0", "k1", "k2"}, {10, 20, 40}, 70);
  std::vector<uint8_t> buffer(64);
  DirectWriteGrant grant;
  const routing::StableBackingRef backing{
      1, "region-7", reinterpret_cast<uint64_t>(buffer.data()), 64, 16, 0, 0};
  grant.windows.push_back({100, buffer.data(), 15, std::nullopt});
  // Destinations 100 to 129 are contiguous, but the host memory is not: the second window starts
  // at byte 32 of the buffer, not 15. A piece running over the window end would write into the
  // gap.
  grant.windows.push_back({115, buffer.data() + 32, 15, backing});
  // Built by hand, so lowering is tested apart from route resolution; rail 3 is there to be found
  // again in the source slices.
  const DirectWriteRoute route{false, nullptr, "l", "r", routing::kProtocolRdma, 3};

  // One expected piece, which is checked against a source slice and the slice that points to it.
  struct Piece {
    std::string key;
    uint64_t remote_offset, bytes;
    uint32_t region;
    uint64_t local_offset;
  };
  struct Case {
    const char* name;
    std::vector<DirectWriteOp> ops;
    std::vector<Piece> want;
  };
  // The split case takes three rounds. At destination 105, k0 has 5 bytes left and the window 10,
  // so 5 are taken. At 110, k1 has 20 left and the window 5, so again 5. At 115 the second window
  // begins, and the last 10 bytes come from k1 at offset 5. In "empty_ops_skipped", destination
  // 999 lies in no window and is accepted because the op has no length. The op from 30 to 128
  // starts k2 at its first byte and lands 13 bytes into the second window.
  const Case cases[] = {
      {"inside_one_window_and_key", {{12, 100, 5}}, {{"k1", 2, 5, 0, 0}}},
      // Source [5, 25) to destination [105, 125): key end at 10, window end at 115.
      {"key_then_window_split",
       {{5, 105, 20}},
       {{"k0", 5, 5, 0, 5}, {"k1", 0, 5, 0, 10}, {"k1", 5, 10, 1, 0}}},
      {"empty_ops_skipped", {{0, 100, 0}, {30, 128, 2}, {40, 999, 0}}, {{"k2", 0, 2, 1, 13}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<routing::ReadPlan> plan =
        lower_direct_write_batch(keys, route, "label", c.ops.data(), c.ops.size(), grant);
    ASSERT_TRUE(plan.ok()) << plan.status();
    // One region per window, even when no piece lands in it, as in the first case.
    ASSERT_EQ(plan->local_regions.size(), 2u);
    EXPECT_EQ(plan->local_regions[0].address, reinterpret_cast<uint64_t>(buffer.data()));
    EXPECT_EQ(plan->local_regions[0].bytes, 15u);
    // Each region carries its window's stable backing unchanged, or none.
    EXPECT_FALSE(plan->local_regions[0].stable_backing.has_value());
    EXPECT_EQ(plan->local_regions[1].stable_backing, backing);
    // Lowering leaves the request id unset.
    EXPECT_TRUE(plan->transport_request_id.empty());
    ASSERT_EQ(plan->source_slices.size(), c.want.size());
    ASSERT_EQ(plan->slices.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      const routing::ReadPlan::SourceSlice& s = plan->source_slices[i];
      EXPECT_EQ(s.authority_id, "label");
      EXPECT_EQ(s.src_endpoint_id, "l");
      EXPECT_EQ(s.dst_endpoint_id, "r");
      EXPECT_EQ(s.protocol, routing::kProtocolRdma);
      EXPECT_EQ(s.rail_id, 3);
      EXPECT_EQ(s.tensor_key, c.want[i].key);
      EXPECT_EQ(s.remote_offset, c.want[i].remote_offset);
      EXPECT_EQ(s.bytes, c.want[i].bytes);
      const routing::ReadPlan::Slice& r = plan->slices[i];
      // Pieces and source slices are made in pairs, so slice i always points to source slice i.
      EXPECT_EQ(r.source_slice_index, i);
      EXPECT_EQ(r.local_region_index, c.want[i].region);
      // The position inside the key is in remote_offset; a second offset here would be added to
      // it.
      EXPECT_EQ(r.source_offset, 0u);
      EXPECT_EQ(r.local_offset, c.want[i].local_offset);
      EXPECT_EQ(r.bytes, c.want[i].bytes);
    }
  }
}

// Gives one refusal per case, in the order lowering checks: route, windows, ops, then the finished
// plan.
TEST(DirectWriteLoweringTest, RefusesBatchesItCannotLower) {
  const RemoteKeySpace keys({"k0", "k1"}, {10, 20}, 30);
  std::vector<uint8_t> buffer(64);
  DirectWriteGrant grant;
  grant.windows.push_back({0, buffer.data(), 30, std::nullopt});
  // The extra empty window is at 40, far from the op at 0, so the refusal cannot depend on the
  // window being used.
  DirectWriteGrant with_empty = grant;
  with_empty.windows.push_back({40, buffer.data() + 40, 0, std::nullopt});
  const DirectWriteGrant no_windows;
  const DirectWriteRoute rdma{false, nullptr, "l", "r", routing::kProtocolRdma, -1};
  const DirectWriteRoute nvlink{true, nullptr, "l", "r", routing::kProtocolNvlink, -1};
  const DirectWriteRoute no_remote{false, nullptr, "l", "", routing::kProtocolRdma, -1};
  struct Case {
    const char* name;
    // Pointers let the cases share the routes and grants above, which outlive the table.
    const DirectWriteRoute* route;
    const DirectWriteGrant* grant;
    std::vector<DirectWriteOp> ops;
    absl::StatusCode code;
    const char* message;
  };
  // The keys hold 30 bytes and the window covers destinations 0 to 29. An op of 6 bytes at source
  // 25 would end at 31, past the end. The op of 10 bytes to destination 25 gets a first piece of
  // 5, then finds no window at 30, so a late failure discards the pieces already built. The
  // overlapping ops write 0 to 3 and 2 to 5; each is valid alone, and only the check of the whole
  // plan sees that they share bytes 2 and 3.
  const Case cases[] = {
      {"not_rdma",
       &nvlink,
       &grant,
       {{0, 0, 1}},
       absl::StatusCode::kFailedPrecondition,
       "RemoteKeySource direct-write ReadPlan requires RDMA route metadata"},
      {"no_remote_endpoint",
       &no_remote,
       &grant,
       {{0, 0, 1}},
       absl::StatusCode::kFailedPrecondition,
       "RemoteKeySource direct-write ReadPlan requires RDMA route metadata"},
      {"empty_window_untouched",
       &rdma,
       &with_empty,
       {{0, 0, 1}},
       absl::StatusCode::kInvalidArgument,
       "RemoteKeySource direct-write grant contains an empty window"},
      {"starts_at_eof",
       &rdma,
       &grant,
       {{30, 0, 1}},
       absl::StatusCode::kOutOfRange,
       "RemoteKeySource direct-write op starts beyond EOF"},
      {"ends_past_eof",
       &rdma,
       &grant,
       {{25, 0, 6}},
       absl::StatusCode::kOutOfRange,
       "RemoteKeySource direct-write op exceeds EOF"},
      {"destination_outside_windows",
       &rdma,
       &grant,
       {{0, 25, 10}},
       absl::StatusCode::kInvalidArgument,
       "DirectWriteGrant lacks window coverage for requested VA range"},
      {"destination_wraps",
       &rdma,
       &grant,
       {{0, UINT64_MAX, 2}},
       absl::StatusCode::kInvalidArgument,
       "DirectWriteGrant lacks window coverage for requested VA range"},
      {"all_empty_ops_with_windows",
       &rdma,
       &grant,
       {{0, 0, 0}},
       absl::StatusCode::kInvalidArgument,
       "read plan with no slices must not declare local regions or source slices"},
      {"overlapping_destinations",
       &rdma,
       &grant,
       {{0, 0, 4}, {10, 2, 4}},
       absl::StatusCode::kInvalidArgument,
       "read plan destination overlap between slices[0] and "
       "slices[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<routing::ReadPlan> plan =
        lower_direct_write_batch(keys, *c.route, "label", c.ops.data(), c.ops.size(), *c.grant);
    // Asserted before the message, so that a plan which unexpectedly succeeds stops the test with
    // its status shown.
    ASSERT_EQ(plan.status().code(), c.code) << plan.status();
    EXPECT_EQ(plan.status().message(), c.message);
  }
  // All-empty ops with no windows make an empty, valid plan: nothing to submit.
  const DirectWriteOp empty{0, 0, 0};
  // The counterpart of "all_empty_ops_with_windows": the same empty op passes here because without
  // windows the plan declares no regions.
  absl::StatusOr<routing::ReadPlan> plan =
      lower_direct_write_batch(keys, rdma, "label", &empty, 1, no_windows);
  ASSERT_TRUE(plan.ok()) << plan.status();
  EXPECT_TRUE(plan->slices.empty());
}

}  // namespace
}  // namespace marrowgate::store::loader
