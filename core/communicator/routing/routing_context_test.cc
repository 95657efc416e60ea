/*
 * Tests the routing context against an in-memory topology and a fake adapter, so no real transport
 * is involved. Small builders make endpoints, links, bindings and plans; a test installs them,
 * resolves a route or reads through a communicator, and then checks the status, the captured log
 * text or the connection counters. Route choice is mostly checked through substrings of the log
 * line, which makes the wording of that line part of what is tested. Read tests go communicator,
 * frozen channel, single hop, adapter, and look at the same hop's statistics afterwards. A
 * topology must be installed before a route can resolve, and log capture must start before the
 * call whose lines are counted.
 */
#include "core/communicator/routing/routing_context.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/runtime/async_runtime.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::routing {
namespace {

using common::memory::testing::LogCapture;
using transport::ReadResult;

// Upper limit on how long a test waits for a result. It is far above the 100 ms read bound used
// for the never-ready cases, so those end by the code's own deadline and not by this one.
constexpr auto kBound = std::chrono::seconds(30);

// An adapter whose answers the test chooses; records what it was asked.
class FakeAdapter final : public ConnectionAdapter {
 public:
  // The ways a returned future can behave: already holding a success or an error, never
  // completing, running only when asked for its value, or holding an exception that is not a
  // std::exception.
  enum class Answer { kReadyOk, kReadyError, kNeverReady, kDeferred, kThrowsInt };

  explicit FakeAdapter(Answer answer = Answer::kReadyOk, bool up = true)
      : answer_(answer), up_(up) {}

  bool available() override { return up_; }
  std::future<ReadResult> read(const TensorReadRequest& request, const EndpointBinding& local,
                               const EndpointBinding& remote,
                               std::shared_ptr<common::AsyncRuntime> runtime) override {
    // Held across answer_locked_ as well, because that call may append to never_.
    absl::MutexLock lock(&mu_);
    reads_.push_back(request);
    local_ = local;
    remote_ = remote;
    return answer_locked_(request.key);
  }
  std::future<ReadResult> read_plan(const ReadPlan& plan, const EndpointBinding& local,
                                    const EndpointBinding& remote) override {
    absl::MutexLock lock(&mu_);
    ++plans_;
    local_ = local;
    remote_ = remote;
    // The key of the first source slice stands for the whole plan. The empty check keeps index 0
    // from being read on a plan without slices.
    return answer_locked_(plan.source_slices.empty() ? "" : plan.source_slices[0].tensor_key);
  }

  // Returns a copy made under the lock, so the caller can inspect it while other threads still
  // call the adapter.
  std::vector<TensorReadRequest> reads() const {
    absl::MutexLock lock(&mu_);
    return reads_;
  }
  int plans() const {
    absl::MutexLock lock(&mu_);
    return plans_;
  }
  EndpointBinding remote() const {
    absl::MutexLock lock(&mu_);
    return remote_;
  }

 private:
  // Builds the future for the configured answer and echoes the key in the result where there is
  // one. The caller must hold mu_.
  std::future<ReadResult> answer_locked_(const std::string& key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    ReadResult result;
    result.key = key;
    switch (answer_) {
      case Answer::kReadyOk:
        return make_ready_read_result(absl::OkStatus(), key);
      case Answer::kReadyError:
        return make_ready_read_result(absl::DataLossError("peer lost it"), key);
      case Answer::kNeverReady:
        // The promise has to outlive the call. If it were destroyed here, its future would become
        // ready with a broken_promise error instead of staying pending.
        never_.emplace_back();
        return never_.back().get_future();
      case Answer::kDeferred:
        // With the deferred policy nothing runs until get() or wait() is called, and wait_for()
        // reports deferred at once, so a timed wait can never see this future become ready.
        return std::async(std::launch::deferred, [result] { return result; });
      case Answer::kThrowsInt: {
        std::promise<ReadResult> promise;
        // A thrown int is not caught by a handler for std::exception, so this reaches the
        // catch-all path of the code that collects the result.
        promise.set_exception(std::make_exception_ptr(42));
        return promise.get_future();
      }
    }
    // Reached only if answer_ holds no listed enumerator, since each case above returns. The
    // future given back then has no shared state.
    return {};
  }

  // Fixed at construction, which is why available() can read up_ without taking the lock.
  const Answer answer_;
  const bool up_;
  // Mutable so that the const accessors can lock it.
  mutable absl::Mutex mu_;
  std::vector<TensorReadRequest> reads_ ABSL_GUARDED_BY(mu_);
  int plans_ ABSL_GUARDED_BY(mu_) = 0;
  EndpointBinding local_ ABSL_GUARDED_BY(mu_);
  EndpointBinding remote_ ABSL_GUARDED_BY(mu_);
  std::vector<std::promise<ReadResult>> never_ ABSL_GUARDED_BY(mu_);
};

TopologyEndpoint endpoint(std::string id, int32_t device_type = 0,
                          std::vector<std::string> devices = {}) {
  TopologyEndpoint e;
  e.id = std::move(id);
  e.device_type = device_type;
  e.devices = std::move(devices);
  return e;
}
// An endpoint with device type 1, which the rail fallback tests use as their candidates for the
// local NIC.
TopologyEndpoint nic(std::string id, std::vector<std::string> devices = {}) {
  return endpoint(std::move(id), 1, std::move(devices));
}
// Links are directional: src to dst does not serve dst to src on a direct route. The expected log
// lines print type 0 as FORWARD, 1 as P2P and 2 as SWITCH.
TopologyLink link(std::string id, int32_t type, std::string src, std::string dst) {
  TopologyLink l;
  l.id = std::move(id);
  l.type = type;
  l.src_endpoint_id = std::move(src);
  l.dst_endpoint_id = std::move(dst);
  return l;
}
// By default the binding has rail -1, meaning no rail, and no address. A binding without an
// address is not picked as the remote end of a rail fallback, so tests that need a remote pass
// both address and port.
EndpointBinding binding(std::string id, std::string node, int32_t rail = -1,
                        std::string address = "", uint16_t port = 0) {
  EndpointBinding b;
  b.endpoint_id = std::move(id);
  b.node_id = std::move(node);
  b.rail = rail;
  b.address = std::move(address);
  b.port = port;
  return b;
}

// Keys both maps by the id inside the element. If two elements share an id, the later one replaces
// the earlier one.
std::shared_ptr<const Topology> topology(std::vector<TopologyEndpoint> endpoints,
                                         std::vector<TopologyLink> links) {
  auto t = std::make_shared<Topology>();
  for (TopologyEndpoint& e : endpoints) {
    std::string id = e.id;
    t->endpoints[id] = std::move(e);
  }
  for (TopologyLink& l : links) {
    std::string id = l.id;
    t->links[id] = std::move(l);
  }
  return t;
}

// Builds the smallest consistent plan: one 64-byte region at address 4096, one 64-byte source
// slice with key "w", and one slice covering all 64 bytes. The three sizes must agree; a test that
// shrinks only the slice to 32 gets a coverage error. The default protocol and rail place no
// demand on the route.
ReadPlan plan_for(const std::string& src, const std::string& dst, int32_t protocol = 0,
                  int16_t rail = -1) {
  ReadPlan plan;
  ReadPlan::LocalRegion region;
  region.address = 4096;
  region.bytes = 64;
  plan.local_regions = {region};
  ReadPlan::SourceSlice s;
  s.authority_id = "daemon-b";
  s.src_endpoint_id = src;
  s.dst_endpoint_id = dst;
  s.protocol = protocol;
  s.rail_id = rail;
  s.tensor_key = "w";
  s.bytes = 64;
  plan.source_slices = {s};
  plan.slices = {{0, 0, 0, 0, 64}};
  return plan;
}

ReadResult get(std::future<ReadResult> future) {
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. A deferred
  // future fails here too, since its status is deferred and not ready; results handed to callers
  // must therefore be backed by real completion.
  EXPECT_EQ(future.wait_for(kBound), std::future_status::ready);
  return future.get();
}

class RoutingContextTest : public ::testing::Test {
 protected:
  // Fills in the fixture's runtime and engine adapter only where the options leave them null. A
  // test that wants either one absent has to call RoutingContext::create itself. The NVLINK and
  // PCIE settings pass through untouched.
  std::shared_ptr<RoutingContext> make(RoutingContext::Options options = {}) {
    if (options.runtime == nullptr) options.runtime = runtime_;
    if (options.engine_adapter == nullptr) options.engine_adapter = engine_;
    return RoutingContext::create(std::move(options));
  }

  // Googletest builds a new fixture for every test, so this runtime is shared by the contexts of
  // one test but not between tests.
  std::shared_ptr<common::AsyncRuntime> runtime_ = std::make_shared<common::AsyncRuntime>(
      common::AsyncRuntime::Options{.cpu_threads = 2, .blocking_threads = 2, .name = "routing"});
  std::shared_ptr<FakeAdapter> engine_ = std::make_shared<FakeAdapter>();
};

// Gives each case its own context, resolves one pair and compares either the error text or the
// route's log line. The table also fixes the order of the checks, because several cases lack more
// than one thing and only the first is reported.
TEST_F(RoutingContextTest, ResolvesDirectRoutesAndReportsWhyOthersFail) {
  struct Case {
    const char* name;
    std::shared_ptr<const Topology> topology;  // null: none installed
    std::vector<EndpointBinding> bindings;
    const char* src;
    const char* dst;
    absl::StatusCode code;
    const char* want;  // the resolved line's "path=... link=..." part, or the error message
  };
  const auto on_a = [](const char* id) { return binding(id, "a"); };
  // Without a topology, that error wins even though bindings are missing too. Next come the source
  // binding and the destination binding, ahead of any endpoint lookup: the empty topology in
  // "no_bindings" still reports the binding. A link d -> s does not serve s -> d. A direct link
  // works when a node id is empty, but is then classed as cross-node, while the fallback needs
  // both node ids. In "cross_node_fallback", nic_a0 gets rail 4 from its link to netsw_rail_4,
  // nic_b0 is bound on node b with rail 4 and an address, and the route reports link sw_a0.
  const Case cases[] = {
      {"no_topology",
       nullptr,
       {},
       "s",
       "d",
       absl::StatusCode::kFailedPrecondition,
       "topology is not set"},
      {"no_bindings",
       topology({}, {}),
       {},
       "s",
       "d",
       absl::StatusCode::kNotFound,
       "missing endpoint binding for source: s"},
      {"no_destination_binding",
       topology({}, {}),
       {on_a("s")},
       "s",
       "d",
       absl::StatusCode::kNotFound,
       "missing endpoint binding for destination: d"},
      {"same_node_fanout",
       topology({endpoint("s"), endpoint("d")}, {link("l1", 1, "s", "d")}),
       {on_a("s"), on_a("d")},
       "s",
       "d",
       absl::StatusCode::kOk,
       "path=local_fanout protocol=AUTO adapter=ENGINE link=l1 link_type=P2P"},
      {"loopback",
       topology({endpoint("s")}, {link("self", 2, "s", "s")}),
       {on_a("s")},
       "s",
       "s",
       absl::StatusCode::kOk,
       "path=same_node_loopback protocol=AUTO adapter=ENGINE link=self link_type=SWITCH"},
      {"reverse_link_only",
       topology({endpoint("s"), endpoint("d")}, {link("l1", 1, "d", "s")}),
       {on_a("s"), on_a("d")},
       "s",
       "d",
       absl::StatusCode::kNotFound,
       "no direct link or rail-matched fallback between endpoints: s -> d (rail-matched routing "
       "only applies to cross-node communication)"},
      {"direct_without_node",
       topology({endpoint("s"), endpoint("d")}, {link("l1", 0, "s", "d")}),
       {binding("s", ""), on_a("d")},
       "s",
       "d",
       absl::StatusCode::kOk,
       "path=cross_node_direct protocol=AUTO adapter=ENGINE link=l1 link_type=FORWARD"},
      {"no_link_and_no_node",
       topology({endpoint("s"), endpoint("d")}, {}),
       {binding("s", ""), on_a("d")},
       "s",
       "d",
       absl::StatusCode::kNotFound,
       "no direct link or rail-matched fallback between endpoints: s -> d (rail-matched routing "
       "requires node_id in both endpoint bindings)"},
      {"source_not_in_topology",
       topology({endpoint("d")}, {}),
       {on_a("s"), on_a("d")},
       "s",
       "d",
       absl::StatusCode::kNotFound,
       "source endpoint not found in topology and no rail-matched fallback: s"},
      {"destination_not_in_topology",
       topology({endpoint("s")}, {}),
       {on_a("s"), on_a("d")},
       "s",
       "d",
       absl::StatusCode::kNotFound,
       "destination endpoint not found in topology and no rail-matched fallback: d"},
      {"cross_node_fallback",
       topology({endpoint("s"), nic("nic_a0"), nic("nic_b0")},
                {link("sw_a0", 2, "nic_a0", "netsw_rail_4")}),
       {on_a("s"), binding("d", "b"), binding("nic_b0", "b", 4, "10.0.0.2", 7000)},
       "s",
       "d",
       absl::StatusCode::kOk,
       "path=cross_node_rail_fallback protocol=AUTO adapter=ENGINE link=sw_a0 link_type=SWITCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = make();
    // Skipped only for "no_topology", which leaves the context exactly as created.
    if (c.topology != nullptr || !c.bindings.empty()) context->install(c.topology, c.bindings);
    // Created after the install and before the resolve, so the count below covers this one
    // resolution.
    LogCapture logs;
    absl::StatusOr<RoutingContext::ResolvedRoute> route = context->resolve_route(c.src, c.dst);
    EXPECT_EQ(route.status().code(), c.code) << route.status();
    if (!route.ok()) {
      EXPECT_EQ(route.status().message(), c.want);
      // A failed StatusOr holds no route, so the checks below must not touch it.
      continue;
    }
    EXPECT_EQ(logs.count(c.want), 1) << logs.text();
    // Direct and fallback routes alike consist of a single connection.
    EXPECT_EQ(route->channel->hops.size(), 1u);
    // The route carries the generation it was resolved against, which lets a later install be
    // recognised as a change.
    EXPECT_EQ(route->generation, context->topology_generation());
  }
}

// Covers how the fallback picks a local NIC, derives its rail and then picks a remote binding. The
// source and destination are left out of the topology, which the fallback tolerates as long as a
// NIC and a reachable remote exist.
TEST_F(RoutingContextTest, RailFallbackMatchesRailsAndDevices) {
  struct Case {
    const char* name;
    std::vector<TopologyEndpoint> endpoints;
    std::vector<TopologyLink> links;
    std::vector<EndpointBinding> remote_bindings;  // on node b, besides "d" itself
    EndpointBinding source;
    EndpointBinding destination;
    const char* want;  // part of the rail fallback line
  };
  const EndpointBinding src = binding("s", "a");
  const EndpointBinding dst = binding("d", "b");
  // Rails come from switch links whose other end is named netsw_rail_N, in either direction, and
  // the smallest wins: 7 and 3 give 3. A non-numeric or empty suffix, or a P2P link, gives no
  // rail, hence -1. Ties go to the smaller id, whatever the listing order. The id
  // "host-a/dev/gpu/2" matches the device "gpu2", so nic_b beats the smaller nic_a. Local rail 2
  // becomes the preferred rail and selects r2 over r1. If r1 has no address, the destination's own
  // binding is used.
  const Case cases[] = {
      {"smallest_switch_rail",
       {nic("nic_a")},
       {link("x1", 2, "nic_a", "netsw_rail_7"), link("x2", 2, "netsw_rail_3", "nic_a")},
       {binding("r", "b", -1, "10.0.0.2", 1)},
       src,
       dst,
       "local_nic=nic_a local_rail=3"},
      {"no_rail_from_bad_names_or_p2p_links",
       {nic("nic_a")},
       {link("x1", 2, "nic_a", "netsw_rail_x"), link("x2", 1, "nic_a", "netsw_rail_1"),
        link("x3", 2, "nic_a", "netsw_rail_")},
       {binding("r", "b", -1, "10.0.0.2", 1)},
       src,
       dst,
       "local_nic=nic_a local_rail=-1"},
      {"equal_scores_take_the_smaller_id",
       {nic("nic_b"), nic("nic_a")},
       {},
       {binding("r", "b", -1, "10.0.0.2", 1)},
       src,
       dst,
       "local_nic=nic_a local_rail=-1"},
      {"gpu_token_from_the_id",
       {nic("nic_a", {"gpu0"}), nic("nic_b", {"gpu2"})},
       {},
       {binding("r", "b", -1, "10.0.0.2", 1)},
       binding("host-a/dev/gpu/2", "a"),
       dst,
       "local_nic=nic_b"},
      {"preferred_rail_picks_the_remote",
       {nic("nic_a")},
       {link("x1", 2, "nic_a", "netsw_rail_2")},
       {binding("r1", "b", 1, "10.0.0.2", 1), binding("r2", "b", 2, "10.0.0.3", 1)},
       src,
       dst,
       "preferred_rail=2 remote_endpoint=r2 remote_rail=2"},
      {"equal_remotes_take_the_smaller_id",
       {nic("nic_a")},
       {},
       {binding("r2", "b", -1, "10.0.0.3", 1), binding("r1", "b", -1, "10.0.0.2", 1)},
       src,
       dst,
       "remote_endpoint=r1"},
      {"destination_binding_when_no_other_has_an_address",
       {nic("nic_a")},
       {},
       {binding("r1", "b")},
       src,
       binding("d", "b", -1, "10.0.0.9", 9),
       "remote_endpoint=d remote_rail=-1 link=none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = make();
    std::vector<EndpointBinding> bindings = c.remote_bindings;
    bindings.push_back(c.source);
    bindings.push_back(c.destination);
    context->install(topology(c.endpoints, c.links), bindings);
    LogCapture logs;
    // The literal "d" is right for each case, because both destination bindings used in the table
    // have that id.
    absl::StatusOr<RoutingContext::ResolvedRoute> route =
        context->resolve_route(c.source.endpoint_id, "d");
    // A failure here ends the whole test, not just this case, since there would be no fallback
    // line to compare.
    ASSERT_TRUE(route.ok()) << route.status();
    EXPECT_EQ(logs.count(c.want), 1) << logs.text();
    EXPECT_EQ(logs.count("path=cross_node_rail_fallback"), 1);
  }

  // No address anywhere on the destination node: no fallback.
  auto context = make();
  // Neither endpoint is in the topology and neither binding has an address, so the fallback finds
  // no remote. The error names the source because it is looked up before the destination.
  context->install(topology({nic("nic_a")}, {}), {src, dst});
  EXPECT_EQ(context->resolve_route("s", "d").status().message(),
            "source endpoint not found in topology and no rail-matched fallback: s");
}

// Both ends are on node "a" with the same device type: 3 is a candidate for NVLINK and 2 for PCIE.
// NVLINK is chosen only if it is enabled, has an adapter and that adapter says it is available;
// missing one of these falls back to the engine with protocol AUTO.
TEST_F(RoutingContextTest, SameNodeProtocolChoice) {
  struct Case {
    const char* name;
    int32_t device_type;
    bool nvlink_enabled;
    std::shared_ptr<FakeAdapter> nvlink;
    bool pcie_enabled;
    std::shared_ptr<FakeAdapter> pcie;
    const char* want;
  };
  // Sharing these two across cases is fine because this test only resolves routes and never reads,
  // so no calls accumulate in them.
  const auto up = std::make_shared<FakeAdapter>();
  const auto down = std::make_shared<FakeAdapter>(FakeAdapter::Answer::kReadyOk, false);
  const Case cases[] = {
      {"nvlink", 3, true, up, false, nullptr, "path=local_fanout protocol=NVLINK adapter=NVLINK"},
      {"nvlink_unavailable", 3, true, down, false, nullptr,
       "path=local_fanout protocol=AUTO adapter=ENGINE"},
      {"nvlink_disabled", 3, false, up, false, nullptr,
       "path=local_fanout protocol=AUTO adapter=ENGINE"},
      {"no_nvlink_adapter", 3, true, nullptr, false, nullptr,
       "path=local_fanout protocol=AUTO adapter=ENGINE"},
      {"pcie", 2, false, nullptr, true, up, "path=local_fanout protocol=PCIE adapter=PCIE"},
      {"pcie_unavailable", 2, false, nullptr, true, down,
       "path=local_fanout protocol=AUTO adapter=ENGINE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingContext::Options options;
    options.nvlink_enabled = c.nvlink_enabled;
    options.nvlink_adapter = c.nvlink;
    options.pcie_enabled = c.pcie_enabled;
    options.pcie_adapter = c.pcie;
    auto context = make(std::move(options));
    context->install(topology({endpoint("g0", c.device_type), endpoint("g1", c.device_type)},
                              {link("nv", 1, "g0", "g1")}),
                     {binding("g0", "a"), binding("g1", "a")});
    LogCapture logs;
    ASSERT_TRUE(context->resolve_route("g0", "g1").ok());
    EXPECT_EQ(logs.count(c.want), 1) << logs.text();
  }
}

// Checks three lifetimes: a communicator is shared while someone holds it, a frozen channel lasts
// until the next install, and a connection survives that install.
TEST_F(RoutingContextTest, CommunicatorsAndFrozenChannelsAreCached) {
  // Enables VLOG(1) in source files whose base name is routing_context. The setting is
  // process-wide and stays in force for tests that run later.
  google::SetVLOGLevel("routing_context", 1);
  auto context = make();
  // The ids are checked before any topology exists, so this error does not depend on an install.
  EXPECT_EQ(context->communicator("s", "").status().message(),
            "communicator endpoint ids must be non-empty");
  context->install(topology({endpoint("s"), endpoint("d")}, {link("l1", 1, "s", "d")}),
                   {binding("s", "a"), binding("d", "a")});

  auto first = context->communicator("s", "d");
  ASSERT_TRUE(first.ok());
  // Compares pointers: asking again for the same pair yields the same object, not an equal one.
  EXPECT_EQ(*context->communicator("s", "d"), *first);
  auto channel = (*first)->freeze_route();
  ASSERT_TRUE(channel.ok());
  EXPECT_EQ(*(*first)->freeze_route(), *channel) << "no generation change";

  LogCapture logs;
  // The contents are identical to the first install, yet it still counts as a change. The channel
  // is rebuilt while its hop is the earlier connection, taken from the cache.
  context->install(topology({endpoint("s"), endpoint("d")}, {link("l1", 1, "s", "d")}),
                   {binding("s", "a"), binding("d", "a")});
  auto refrozen = (*first)->freeze_route();
  ASSERT_TRUE(refrozen.ok());
  EXPECT_NE(*refrozen, *channel);
  EXPECT_EQ((*refrozen)->hops[0], (*channel)->hops[0]) << "connections are cached";
  EXPECT_EQ(logs.count("[routing] reusing cached connection: src=s dst=d protocol=AUTO"), 1);
  EXPECT_EQ((*refrozen)->id, "s->d:AUTO");

  // Once nobody holds it, the pair gets a new communicator, which resolves its own channel.
  std::weak_ptr<RoutingContext::Communicator> weak = *first;
  // Drops the only strong reference the test holds. The channels are still alive in this scope, so
  // the expired pointer below shows that neither they nor the context keep the communicator alive.
  first = absl::StatusOr<std::shared_ptr<RoutingContext::Communicator>>();
  EXPECT_TRUE(weak.expired());
  auto second = context->communicator("s", "d");
  ASSERT_TRUE(second.ok());
  // Counted before the freeze so that exactly one further resolution can be proved. Comparing
  // addresses would prove nothing, since a new communicator may be allocated where the old one
  // was.
  const int resolved = logs.count("[routing] route resolved: src=s dst=d");
  ASSERT_TRUE((*second)->freeze_route().ok());
  EXPECT_EQ(logs.count("[routing] route resolved: src=s dst=d"), resolved + 1);
}

// A direct route s -> d over an NVLINK pair, with rails 1 (local) and 2 (remote).
class RoutedReadTest : public RoutingContextTest {
 protected:
  // Builds a fresh context and returns its communicator for s -> d. A null adapter leaves NVLINK
  // disabled, and a null runtime is replaced by the fixture's in make(). The default read bound of
  // 60 s is longer than the 30 s that get() waits, so an unexpectedly stuck read fails the test
  // there first.
  std::shared_ptr<RoutingContext::Communicator> communicator(
      std::shared_ptr<FakeAdapter> nvlink, absl::Duration bound = absl::Seconds(60),
      int local_rail = 1, int remote_rail = 2,
      std::shared_ptr<common::AsyncRuntime> runtime = nullptr) {
    RoutingContext::Options options;
    options.nvlink_enabled = nvlink != nullptr;
    options.nvlink_adapter = nvlink;
    options.read_wait_bound = bound;
    options.runtime = runtime;
    context_ = make(std::move(options));
    context_->install(topology({endpoint("s", 3), endpoint("d", 3)}, {link("l1", 1, "s", "d")}),
                      {binding("s", "a", local_rail), binding("d", "a", remote_rail)});
    // Dereferencing without a check relies on both ids being non-empty, the condition
    // communicator() is tested for above.
    return *context_->communicator("s", "d");
  }

  // Keeps the latest context alive for the rest of the test. A further call to communicator()
  // replaces it, so table cases do not share connections.
  std::shared_ptr<RoutingContext> context_;
};

// A plan is checked against the communicator's endpoints and the selected channel before the
// adapter is called. The adapter's plan count shows on which side of that line a case ended.
TEST_F(RoutedReadTest, PlansMustMatchTheRouteTheProtocolAndTheRails) {
  struct Case {
    const char* name;
    ReadPlan plan;
    int local_rail;
    int remote_rail;
    const char* error;  // nullptr: accepted and read
  };
  // An AUTO plan fits whatever protocol was selected, while a named one must equal it. A plan rail
  // of 3 is accepted when both bindings have rail -1 or when one end matches, as in 1 and 3, and
  // is refused for 1 and 2. The default plan rail of -1 fits any of these. The last two entries
  // fail the plan's own consistency check.
  const Case cases[] = {
      {"auto_against_nvlink", plan_for("s", "d", kProtocolAuto), 1, 2, nullptr},
      {"nvlink", plan_for("s", "d", kProtocolNvlink), 1, 2, nullptr},
      {"rdma_against_nvlink", plan_for("s", "d", kProtocolRdma), 1, 2,
       "read plan protocol does not match selected channel: plan=RDMA selected=NVLINK"},
      {"other_endpoints", plan_for("x", "y"), 1, 2,
       "read plan route context does not match communicator endpoints: plan=x -> y, "
       "communicator=s -> d"},
      {"rail_against_no_rails", plan_for("s", "d", 0, 3), -1, -1, nullptr},
      {"rail_against_other_rails", plan_for("s", "d", 0, 3), 1, 2,
       "read plan rail_id does not match selected channel: plan=3 local=1 remote=2"},
      {"rail_matching_one_end", plan_for("s", "d", 0, 3), 1, 3, nullptr},
      {"empty_plan", ReadPlan(), 1, 2, "read_plan requires non-empty sources, slices, and regions"},
      {"invalid_plan",
       [] {
         ReadPlan p = plan_for("s", "d");
         p.slices[0].bytes = 32;
         return p;
       }(),
       1, 2, "read plan source_slices[0] coverage ends at 32 but expected 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new adapter per case keeps the count at 0 or 1.
    auto nvlink = std::make_shared<FakeAdapter>();
    auto comm = communicator(nvlink, absl::Seconds(60), c.local_rail, c.remote_rail);
    const ReadResult result = get(comm->read_plan(c.plan));
    if (c.error == nullptr) {
      EXPECT_TRUE(result.status.ok()) << result.status;
      EXPECT_EQ(nvlink->plans(), 1);
    } else {
      EXPECT_EQ(result.status.message(), c.error);
      EXPECT_EQ(nvlink->plans(), 0);
    }
    // Rejected plans still carry the key of their first source slice, so a caller can tell which
    // read failed.
    EXPECT_EQ(result.key, c.plan.source_slices.empty() ? "" : "w");
  }
}

// Single reads and plan reads must turn a given adapter answer into the same status. None of the
// answers may escape as an exception or hang the caller.
TEST_F(RoutedReadTest, AdapterAnswersBecomeResults) {
  struct Case {
    const char* name;
    FakeAdapter::Answer answer;
    bool plan;
    absl::StatusCode code;
    const char* message;
  };
  // The never-ready cases quote the configured 100 ms in their message. A deferred future is
  // refused instead of waited for, because collecting it would run its work with no time limit.
  // The int exception becomes UNKNOWN with a fixed text, as there is no what() to report.
  const Case cases[] = {
      {"read_ok", FakeAdapter::Answer::kReadyOk, false, absl::StatusCode::kOk, ""},
      {"read_error", FakeAdapter::Answer::kReadyError, false, absl::StatusCode::kDataLoss,
       "peer lost it"},
      {"read_never_ready", FakeAdapter::Answer::kNeverReady, false,
       absl::StatusCode::kDeadlineExceeded, "read result future not ready after 100ms"},
      {"plan_never_ready", FakeAdapter::Answer::kNeverReady, true,
       absl::StatusCode::kDeadlineExceeded, "read result future not ready after 100ms"},
      {"read_deferred", FakeAdapter::Answer::kDeferred, false,
       absl::StatusCode::kFailedPrecondition,
       "read result future is deferred; bounded wait required"},
      {"plan_deferred", FakeAdapter::Answer::kDeferred, true, absl::StatusCode::kFailedPrecondition,
       "read result future is deferred; bounded wait required"},
      {"read_throws_int", FakeAdapter::Answer::kThrowsInt, false, absl::StatusCode::kUnknown,
       "read result future raised non-standard exception"},
      {"plan_throws_int", FakeAdapter::Answer::kThrowsInt, true, absl::StatusCode::kUnknown,
       "read result future raised non-standard exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto nvlink = std::make_shared<FakeAdapter>(c.answer);
    auto comm = communicator(nvlink, absl::Milliseconds(100));
    // Both branches use the key "w", which lets one key check serve for both.
    const ReadResult result = c.plan
                                  ? get(comm->read_plan(plan_for("s", "d")))
                                  : get(comm->read({.key = "w", .destination = 4096, .bytes = 64}));
    EXPECT_EQ(result.status.code(), c.code) << result.status;
    EXPECT_EQ(result.status.message(), c.message);
    EXPECT_EQ(result.key, "w");
    // No install happened since the read, so freezing again returns the channel the read used, and
    // this hop holds its counters.
    auto hop = (*comm->freeze_route())->hops[0];
    const RouteStats stats = hop->stats();
    EXPECT_EQ(stats.success_count, c.code == absl::StatusCode::kOk ? 1u : 0u);
    EXPECT_EQ(stats.failure_count, c.code == absl::StatusCode::kOk ? 0u : 1u);
    // A failure is recorded on the connection and on the link under it, and the two counts must
    // stay equal.
    EXPECT_EQ(hop->link_state()->stats().failure_count, stats.failure_count);
  }
}

TEST_F(RoutedReadTest, ReadsCarryTheRequestAndTheBindingsToTheAdapter) {
  auto nvlink = std::make_shared<FakeAdapter>();
  auto comm = communicator(nvlink);
  const TensorReadRequest request{.key = "layer.0",
                                  .destination = 0x7000,
                                  .bytes = 512,
                                  .mem_type = 0,
                                  .device_id = -1,
                                  .remote_offset = 4096};
  EXPECT_TRUE(get(comm->read(request)).status.ok());
  ASSERT_EQ(nvlink->reads().size(), 1u);
  // Has to be a copy: reads() returns a temporary vector, and a reference to its element would
  // dangle after this statement.
  const TensorReadRequest seen = nvlink->reads()[0];
  EXPECT_EQ(seen.key, "layer.0");
  EXPECT_EQ(seen.destination, 0x7000u);
  EXPECT_EQ(seen.bytes, 512u);
  EXPECT_EQ(seen.device_id, -1);
  EXPECT_EQ(seen.remote_offset, 4096u);
  EXPECT_EQ(nvlink->remote().endpoint_id, "d");
  // Rail 2 is the helper's default for the remote end and rail 1 for the local one, so a swap of
  // the two bindings would show here.
  EXPECT_EQ(nvlink->remote().rail, 2);
}

TEST_F(RoutedReadTest, FailuresBeforeTheAdapterAndWithoutAnExecutor) {
  // No topology: the read completes at once with the key.
  auto bare = make();
  // A communicator can be had before any topology is installed; the missing topology only surfaces
  // when it is used.
  auto comm = *bare->communicator("s", "d");
  ReadResult result = get(comm->read({.key = "k"}));
  EXPECT_EQ(result.status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(result.status.message(), "topology is not set");
  EXPECT_EQ(result.key, "k");

  // No adapter counts as a failure of the connection and of its link.
  auto no_adapter = RoutingContext::create({});
  no_adapter->install(topology({endpoint("s"), endpoint("d")}, {link("l1", 1, "s", "d")}),
                      {binding("s", "a"), binding("d", "a")});
  auto none = *no_adapter->communicator("s", "d");
  result = get(none->read_plan(plan_for("s", "d")));
  EXPECT_EQ(result.status.message(), "connection adapter unavailable");
  auto hop = (*none->freeze_route())->hops[0];
  EXPECT_EQ(hop->stats().failure_count, 1u);
  EXPECT_EQ(hop->link_state()->stats().failure_count, 1u);
  EXPECT_EQ(hop->stats().last_error, "FAILED_PRECONDITION: connection adapter unavailable");

  RoutingContext::Options no_runtime;
  no_runtime.engine_adapter = engine_;
  // Also bypasses make(), which would fill in the runtime this case needs to be null.
  auto idle = RoutingContext::create(no_runtime);
  idle->install(topology({endpoint("s"), endpoint("d")}, {link("l1", 1, "s", "d")}),
                {binding("s", "a"), binding("d", "a")});
  result = get((*idle->communicator("s", "d"))->read({.key = "k"}));
  EXPECT_EQ(result.status.message(), "connection runtime unavailable");

  // With the runtime drained no completion task can run: an answered plan read still completes
  // (without a task) and records zero latency; a read that needs a task answers UNAVAILABLE.
  auto drained = std::make_shared<common::AsyncRuntime>(
      common::AsyncRuntime::Options{.cpu_threads = 1, .blocking_threads = 2, .name = "drained"});
  // Must succeed before the context is used, otherwise completion tasks might still be accepted
  // and the cases below would test nothing.
  ASSERT_TRUE(drained->drain(absl::Now() + absl::Seconds(10)).ok());
  auto nvlink = std::make_shared<FakeAdapter>();
  auto quick = communicator(nvlink, absl::Seconds(60), 1, 2, drained);
  // The fake's future is ready on return, so the result can be taken on the calling thread.
  result = get(quick->read_plan(plan_for("s", "d")));
  EXPECT_TRUE(result.status.ok()) << result.status;
  auto quick_hop = (*quick->freeze_route())->hops[0];
  EXPECT_EQ(quick_hop->stats().success_count, 1u);
  EXPECT_EQ(quick_hop->stats().last_latency, absl::ZeroDuration());
  // The fake answers this read successfully too. The error comes only from the completion task,
  // which the drained runtime does not accept.
  result = get(quick->read({.key = "w"}));
  EXPECT_EQ(result.status.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(result.status.message(), "read completion task could not be scheduled");
  // This is the same hop that recorded the success above, so the failure is added to an existing
  // connection's statistics.
  EXPECT_EQ(quick_hop->stats().failure_count, 1u);
}

}  // namespace
}  // namespace marrowgate::communicator::routing
