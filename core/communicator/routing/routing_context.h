#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "absl/hash/hash.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/communicator/transport/read_plan.h"
#include "core/communicator/transport/read_request.h"

namespace marrowgate::common {
class AsyncRuntime;
}

namespace marrowgate::communicator::routing {

// Route protocols (read-plan source slices and route hops carry them as 32-bit values).
enum Protocol : int32_t {
  kProtocolAuto = 0,  // any
  kProtocolRdma = 1,
  kProtocolTcp = 2,
  kProtocolMtcp = 3,
  kProtocolNvlink = 4,
  kProtocolPcie = 5,
  kProtocolShm = 6,
};
// "AUTO", "RDMA", "TCP", "MTCP", "NVLINK", "PCIE", "SHM"; "UNKNOWN" for any other value.
const char* protocol_name(int32_t protocol);

enum LinkType : int32_t { kLinkForward = 0, kLinkP2p = 1, kLinkSwitch = 2 };
// "FORWARD", "P2P", "SWITCH"; "UNKNOWN" for any other value.
const char* link_type_name(int32_t type);

// Where one route endpoint lives.
struct EndpointBinding {
  std::string endpoint_id;
  std::string node_id;        // may be empty
  std::string address;        // of the daemon serving the endpoint
  uint16_t port = 0;          // 0 = none
  int32_t device_kind = 0;    // 0 CPU, 1 GPU
  int32_t device_index = -1;  // negative = none
  std::string device_uuid;    // carried along, not read by routing
  int32_t rail = -1;          // negative = none
  std::string nic_name;       // carried along, not read by routing
};
bool has_network_address(const EndpointBinding& binding);
// "endpoint={},node={},dev={}#{},rail={},addr={}" (addr "host:port" or "none").
std::string describe_endpoint_binding(const EndpointBinding& binding);

struct TopologyEndpoint {
  std::string id;
  std::string name;
  int32_t kind = 0;
  int32_t device_type = 0;           // with kind 0: 1 NIC; 2 and 3 name PCIe and NVLink devices
  std::vector<std::string> devices;  // device affinity tokens: "gpu<n>", "cpu<n>"
};

// Directed from src to dst for direct routes; NIC lookups accept either end.
struct TopologyLink {
  std::string id;
  std::string name;
  int32_t type = kLinkForward;
  std::string src_endpoint_id;
  std::string dst_endpoint_id;
};

// A node topology: endpoints and the links between them. Immutable once installed. A SWITCH link
// between a NIC and an endpoint "netsw_rail_<N>" puts the NIC on rail N.
struct Topology {
  absl::flat_hash_map<std::string, TopologyEndpoint> endpoints;
  std::map<std::string, TopologyLink> links;  // by link id
  const TopologyEndpoint* find_endpoint(const std::string& id) const;
};

// A single-key read carried by a route: `bytes` of the remote tensor `key` from `remote_offset`
// into local memory at `destination`.
struct TensorReadRequest {
  std::string key;
  uint64_t destination = 0;
  uint64_t bytes = 0;
  int32_t mem_type = 0;  // 0 host
  int32_t device_id = -1;
  uint64_t remote_offset = 0;
};

// The carrier of a connection's reads. `available` is asked before every read. The futures
// returned must have shared state and must not be deferred (a deferred one is failed, not run);
// their results say whether the read succeeded.
class ConnectionAdapter {
 public:
  virtual ~ConnectionAdapter() = default;
  virtual bool available() = 0;
  virtual std::future<transport::ReadResult> read(
      const TensorReadRequest& request, const EndpointBinding& local, const EndpointBinding& remote,
      std::shared_ptr<common::AsyncRuntime> runtime) = 0;
  virtual std::future<transport::ReadResult> read_plan(const ReadPlan& plan,
                                                       const EndpointBinding& local,
                                                       const EndpointBinding& remote) = 0;
};

// Success and failure statistics of a connection or a link (diagnostics only).
struct RouteStats {
  uint64_t success_count = 0;
  uint64_t failure_count = 0;
  absl::Time last_success = absl::InfinitePast();
  absl::Time last_failure = absl::InfinitePast();
  absl::Duration last_latency = absl::ZeroDuration();
  std::string last_error;
};

// Per-link state shared by every connection over one link. Thread-safe.
class LinkState {
 public:
  explicit LinkState(std::string link_id) : link_id_(std::move(link_id)) {}
  const std::string& link_id() const { return link_id_; }
  void record_success(absl::Duration latency);
  void record_failure(const absl::Status& status);
  RouteStats stats() const;

 private:
  const std::string link_id_;
  mutable absl::Mutex mu_;
  RouteStats stats_ ABSL_GUARDED_BY(mu_);
};

// One cached connection between a source and a destination endpoint over one protocol. Reads go
// to its adapter; a read that the adapter has not answered at once is completed by a task on the
// runtime's "cpu" executor that waits a bounded time for the adapter. Every failure comes back in
// the future's result with the read's key, never as an exception. Thread-safe.
//
// A completion task holds the connection's statistics, not the connection: the connection owns
// the runtime, and a task must never be the last owner of the runtime it runs on.
class Connection {
 public:
  struct Options {
    std::string src_endpoint_id;
    std::string dst_endpoint_id;
    int32_t protocol = kProtocolAuto;
    int32_t link_type = kLinkP2p;
    std::shared_ptr<const Topology> topology;  // keeps `link` valid
    const TopologyLink* link = nullptr;
    EndpointBinding local_binding;
    EndpointBinding remote_binding;  // the binding actually read from
    std::shared_ptr<ConnectionAdapter> adapter;
    std::shared_ptr<LinkState> link_state;
    std::shared_ptr<common::AsyncRuntime> runtime;
    absl::Duration wait_bound = absl::Seconds(60);
  };
  explicit Connection(Options options);

  std::future<transport::ReadResult> read(const TensorReadRequest& request);
  std::future<transport::ReadResult> read_plan(const ReadPlan& plan);

  void record_success(absl::Duration latency);
  void record_failure(const absl::Status& status);
  RouteStats stats() const;

  const std::string& src_endpoint_id() const { return options_.src_endpoint_id; }
  const std::string& dst_endpoint_id() const { return options_.dst_endpoint_id; }
  int32_t protocol() const { return options_.protocol; }
  int32_t link_type() const { return options_.link_type; }
  const TopologyLink* link() const { return options_.link; }
  const EndpointBinding& local_binding() const { return options_.local_binding; }
  const EndpointBinding& remote_binding() const { return options_.remote_binding; }
  const std::shared_ptr<LinkState>& link_state() const { return options_.link_state; }

 private:
  // The statistics of the connection, then (never under the same lock) of its link.
  class Recorder {
   public:
    explicit Recorder(std::shared_ptr<LinkState> link_state) : link_state_(std::move(link_state)) {}
    void record(const absl::Status& status, absl::Duration latency);
    RouteStats stats() const;

   private:
    const std::shared_ptr<LinkState> link_state_;
    mutable absl::Mutex mu_;
    RouteStats stats_ ABSL_GUARDED_BY(mu_);
  };

  // The adapter's future for one read, or why there is none (no adapter or runtime, a throw, a
  // future without state).
  absl::StatusOr<std::future<transport::ReadResult>> call_adapter_(
      absl::FunctionRef<std::future<transport::ReadResult>(ConnectionAdapter&)> call);
  std::future<transport::ReadResult> complete_later_(std::future<transport::ReadResult> pending,
                                                     std::string key);

  const Options options_;
  const std::shared_ptr<Recorder> recorder_;
};

// The route between two endpoints: its id "src->dst:PROTOCOL" and its hops in travel order
// (every channel resolved here has exactly one).
struct RouteChannel {
  std::string id;
  std::string src_endpoint_id;
  std::string dst_endpoint_id;
  std::vector<std::shared_ptr<Connection>> hops;

  std::future<transport::ReadResult> read(const TensorReadRequest& request) const;
  std::future<transport::ReadResult> read_plan(const ReadPlan& plan) const;
};

// A future already satisfied with the default result carrying `status` and `key`.
std::future<transport::ReadResult> make_ready_read_result(const absl::Status& status,
                                                          std::string key);

// Turns pairs of route endpoint ids into route channels over a node topology and a table of
// endpoint bindings: a direct topology link, or between different nodes a rail-matched pair of
// network interfaces. Connections and per-link state are cached for the life of the context.
// Nothing in the daemon creates a context; whoever does installs the topology and bindings
// (`install`, which advances the generation so route communicators resolve again).
//
// Thread-safety: one mutex serialises resolutions, cache lookups and the generation. Route
// communicators take their own mutex first and this one second; nothing takes them the other way.
// Adapters' `available` is called under this mutex and must not call back into the context.
class RoutingContext : public std::enable_shared_from_this<RoutingContext> {
 public:
  struct Options {
    bool nvlink_enabled = false;
    bool pcie_enabled = false;
    std::shared_ptr<ConnectionAdapter> engine_adapter;  // every protocol but NVLINK and PCIE
    std::shared_ptr<ConnectionAdapter> nvlink_adapter;
    std::shared_ptr<ConnectionAdapter> pcie_adapter;
    std::shared_ptr<common::AsyncRuntime> runtime;       // its "cpu" executor completes reads
    absl::Duration read_wait_bound = absl::Seconds(60);  // per read, for the adapter's answer
  };

  // The handle through which reads between one pair of endpoints are issued. Keeps its route
  // channel until the context's generation moves. Thread-safe.
  class Communicator {
   public:
    Communicator(std::string src_endpoint_id, std::string dst_endpoint_id,
                 std::shared_ptr<RoutingContext> context);

    // The cached channel, or a newly resolved one when the generation moved.
    absl::StatusOr<std::shared_ptr<RouteChannel>> freeze_route();
    std::future<transport::ReadResult> read(const TensorReadRequest& request);
    // Checks the plan's shape and its route against this pair and the channel's protocol and
    // rails before handing it to the channel.
    std::future<transport::ReadResult> read_plan(const ReadPlan& plan);

    const std::string& src_endpoint_id() const { return src_endpoint_id_; }
    const std::string& dst_endpoint_id() const { return dst_endpoint_id_; }

   private:
    const std::string src_endpoint_id_;
    const std::string dst_endpoint_id_;
    const std::shared_ptr<RoutingContext> context_;
    absl::Mutex mu_;
    std::shared_ptr<RouteChannel> channel_ ABSL_GUARDED_BY(mu_);
    uint64_t channel_generation_ ABSL_GUARDED_BY(mu_) = 0;
  };

  struct ResolvedRoute {
    std::shared_ptr<RouteChannel> channel;
    uint64_t generation = 0;
  };

  static std::shared_ptr<RoutingContext> create(Options options);
  struct Passkey {};
  RoutingContext(Passkey, Options options) : options_(std::move(options)) {}

  // Replaces the topology and the bindings (by endpoint id) and advances the generation.
  void install(std::shared_ptr<const Topology> topology, std::vector<EndpointBinding> bindings);
  uint64_t topology_generation() const;

  // The communicator of the pair: the same object while anyone holds it. InvalidArgument
  // "communicator endpoint ids must be non-empty".
  absl::StatusOr<std::shared_ptr<Communicator>> communicator(const std::string& src_endpoint_id,
                                                             const std::string& dst_endpoint_id);

  // A new channel with the current generation, or FailedPrecondition "topology is not set",
  // NotFound for a missing binding or no route.
  absl::StatusOr<ResolvedRoute> resolve_route(const std::string& src_endpoint_id,
                                              const std::string& dst_endpoint_id);

 private:
  struct ConnectionKey {
    std::string src_endpoint_id;
    std::string dst_endpoint_id;
    int32_t protocol = 0;
    bool operator==(const ConnectionKey&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const ConnectionKey& k) {
      return H::combine(std::move(h), k.src_endpoint_id, k.dst_endpoint_id, k.protocol);
    }
  };
  struct Fallback {
    const TopologyEndpoint* nic = nullptr;
    const TopologyEndpoint* remote_endpoint = nullptr;
    const TopologyLink* link = nullptr;
    EndpointBinding remote_binding;
  };

  const TopologyLink* find_direct_link_(const std::string& src, const std::string& dst) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  const TopologyLink* find_nic_link_(const TopologyEndpoint& nic) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  int nic_rail_(const TopologyEndpoint& nic) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<std::pair<const TopologyEndpoint*, int>> resolve_local_nic_(
      const std::string& src_id, const EndpointBinding& src_binding) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<EndpointBinding> select_remote_binding_(const EndpointBinding& dst_binding,
                                                         int preferred_rail) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<Fallback> resolve_rail_fallback_(const std::string& src_id,
                                                  const std::string& dst_id,
                                                  const EndpointBinding& src_binding,
                                                  const EndpointBinding& dst_binding) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  int32_t select_protocol_(const TopologyEndpoint& src, const TopologyEndpoint& dst,
                           const EndpointBinding& src_binding,
                           const EndpointBinding& dst_binding) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::shared_ptr<LinkState> get_or_create_link_state_(const TopologyLink* link)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::shared_ptr<Connection> get_or_create_connection_(const std::string& src,
                                                        const std::string& dst,
                                                        const TopologyLink* link, int32_t protocol,
                                                        const EndpointBinding& src_binding,
                                                        const EndpointBinding& dst_binding)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Options options_;
  mutable absl::Mutex mu_;
  std::shared_ptr<const Topology> topology_ ABSL_GUARDED_BY(mu_);
  uint64_t topology_generation_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<std::string, EndpointBinding> bindings_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<ConnectionKey, std::shared_ptr<Connection>> connections_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::shared_ptr<LinkState>> link_states_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::weak_ptr<Communicator>> communicators_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::communicator::routing
