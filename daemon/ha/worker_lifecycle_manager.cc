/*
 * Registers this daemon as a worker with the Global Store, keeps it alive there with heartbeats,
 * and withdraws it on stop. start() connects, settles the advertised address and port, registers,
 * and only then subscribes to engine events and starts the threads. The heartbeat loop sends the
 * inventory's digest and the local state version; the answer can queue obsolete replicas or
 * request a reconcile, and a lost identity leads to a new registration from the same loop. The
 * worker id, address and versions are guarded by identity_mu_, while registration_mu_ keeps
 * register and unregister calls from overlapping. stop() ends the threads first, then withdraws
 * remote access, then unregisters.
 */
#include "daemon/ha/worker_lifecycle_manager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <tuple>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/common/host_address.h"
#include "core/common/otel/metrics.h"
#include "core/common/string_view.h"
#include "core/common/thread_pool_executor.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/records/store_engine_options.h"
#include "daemon/state/core/worker_identity.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

namespace gs = ::marrowgate::global_store::v1;
using store::components::GlobalStoreRpcOptions;
using store::components::IGlobalStoreClient;

namespace {

// A client given in the options is used as it is, and the address and token beside it are then
// ignored. Without one, an empty address aborts the process, since nothing could be registered.
std::shared_ptr<IGlobalStoreClient> make_client(const WorkerLifecycleManager::Options& options) {
  if (options.global_store_client) return options.global_store_client;
  CHECK(!options.global_store_addr.empty())
      << "WorkerLifecycleManager requires a Global Store address";
  store::components::GlobalStoreClient::Options client_options;
  client_options.global_store_addr = options.global_store_addr;
  client_options.connect_timeout = absl::Seconds(30);
  client_options.rpc_timeout = absl::Seconds(60);
  client_options.max_retries = 3;
  client_options.retry_backoff = absl::Milliseconds(100);
  client_options.cluster_token = options.cluster_token;
  return std::make_shared<store::components::GlobalStoreClient>(std::move(client_options));
}

}  // namespace

// Finds which local IPv4 address the system would use to reach the host. Connecting a UDP socket
// sends no packet; it only makes the kernel choose a route and bind the matching source address,
// which getsockname then reads. Each resolved address is tried until one yields a text. An empty
// result means that resolution or every attempt failed, and callers treat it as unusable because
// is_loopback_or_unspecified_host("") is true.
std::string route_local_address(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* results = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0) return "";
  std::string local;
  for (addrinfo* it = results; it != nullptr && local.empty(); it = it->ai_next) {
    const int fd = socket(it->ai_family, it->ai_socktype, it->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, it->ai_addr, it->ai_addrlen) == 0) {
      sockaddr_in address{};
      socklen_t length = sizeof(address);
      char text[INET_ADDRSTRLEN] = {};
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
          inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) != nullptr) {
        local = text;
      }
    }
    close(fd);
  }
  freeaddrinfo(results);
  return local;
}

namespace {

// The shift stops at 8, so a long run of failures multiplies the base by at most 256 and cannot
// overflow for bases of ordinary size. `n` must not be negative.
int64_t shifted_ms(int64_t base, int32_t n) { return base << std::min(n, 8); }

struct HeartbeatMetrics {
  std::shared_ptr<common::otel::IUInt64Counter> success;
  std::shared_ptr<common::otel::IUInt64Counter> failure;
};

const HeartbeatMetrics& heartbeat_metrics() {
  // Built on first use and kept for the life of the process; the language makes this
  // initialization run once even when several threads arrive together.
  static const HeartbeatMetrics instruments = [] {
    auto meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    return HeartbeatMetrics{
        meter->create_uint64_counter("mw_daemon_ha_heartbeat_success_total", "", ""),
        meter->create_uint64_counter("mw_daemon_ha_heartbeat_failure_total", "", "")};
  }();
  return instruments;
}

}  // namespace

// Tells whether a host is useless to other machines as an address. It compares text and resolves
// nothing, so a name that resolves to loopback is not noticed.
bool is_loopback_or_unspecified_host(std::string_view host) {
  if (host.empty() || host == "*" || host == "0.0.0.0" || host == "localhost" ||
      host == "ip6-localhost") {
    return true;
  }
  // Brackets are stripped so that "[::1]" is recognized like "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host == "::" || host == "::1" || host == "127.0.0.1" || host == "0:0:0:0:0:0:0:1";
}

// Answers 0 for a missing colon, trailing characters or a number that does not fit an int32_t. The
// range is not checked: "host:70000" gives 70000 and "host:-5" gives -5, so the caller has to
// refuse them, as start() does.
int32_t parse_port_suffix(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view digits = text.substr(colon + 1);
  int32_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return port;
}

namespace {

// Whether `address` names port 0 ("host:0"), for the system to choose.
bool listen_port_is_zero(std::string_view address) {
  // parse_port_suffix gives 0 both for "host:0" and for an address without a port. Comparing the
  // text separates the two, so that only the first takes the bound port.
  const size_t colon = address.rfind(':');
  return colon != std::string_view::npos && address.substr(colon + 1) == "0";
}

}  // namespace

// Splits "host:port" or "[v6]:port" and accepts ports 1 to 65535 only. "[::1]:80" gives "::1" and
// 80, without the brackets; "a:80" gives "a" and 80. Without brackets the last colon separates the
// port, so any earlier colons stay in the host.
absl::StatusOr<std::pair<std::string, uint16_t>> split_host_port(std::string_view address) {
  std::string_view host;
  std::string_view port_text;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    // The character after the bracket must be the colon of the port. The size is tested first
    // because "[::1]" ends at the bracket and has no character there to read.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return absl::InvalidArgumentError(absl::StrCat("bad host:port: ", common::av(address)));
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return absl::InvalidArgumentError(absl::StrCat("bad host:port: ", common::av(address)));
    }
    host = address.substr(0, colon);
    port_text = address.substr(colon + 1);
  }
  int32_t port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing `end` with the end of the text refuses trailing characters such as "80x", which
  // from_chars would otherwise read as 80. The range check makes the cast to uint16_t below
  // lossless.
  if (host.empty() || port_text.empty() || error != std::errc() ||
      end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
    return absl::InvalidArgumentError(absl::StrCat("bad host:port: ", common::av(address)));
  }
  return std::make_pair(std::string(host), static_cast<uint16_t>(port));
}

std::string_view advertise_source_name(AdvertiseSource source) {
  switch (source) {
    case AdvertiseSource::kExplicit:
      return "explicit";
    case AdvertiseSource::kListen:
      return "listen";
    case AdvertiseSource::kRoute:
      return "route";
    case AdvertiseSource::kDefault:
      return "default";
  }
  // Reached only by a value outside the enumerators; having no default label lets compilers warn
  // when a new one is not handled.
  return "unknown";
}

std::string_view heartbeat_failure_class_name(HeartbeatFailureClass failure_class) {
  switch (failure_class) {
    case HeartbeatFailureClass::kConflict:
      return "conflict";
    case HeartbeatFailureClass::kIdentity:
      return "identity";
    case HeartbeatFailureClass::kConnectivity:
      return "connectivity";
    case HeartbeatFailureClass::kOther:
      return "other";
  }
  return "other";
}

// Ignores case on the message side only, so the needles must be written in lower case to match at
// all.
bool message_contains_any(std::string_view message,
                          std::initializer_list<std::string_view> needles) {
  const std::string lowered = absl::AsciiStrToLower(common::av(message));
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
    return lowered.find(needle) != std::string::npos;
  });
}

// Sorts a failed heartbeat by what the loop does next: of the four classes, only kIdentity can
// lead to a new registration. The order of the tests matters. A FailedPrecondition whose message
// mentions "serialization" is a conflict, because the text is examined before the identity codes;
// tested the other way round, it would make the worker register again.
HeartbeatFailureClass classify_heartbeat_failure(const absl::Status& status) {
  const std::string_view message(status.message().data(), status.message().size());
  if (status.code() == absl::StatusCode::kAborted ||
      message_contains_any(message, {"serialization", "conflict on update",
                                     "conflict on tuple deletion", "write-write conflict"})) {
    return HeartbeatFailureClass::kConflict;
  }
  if (status.code() == absl::StatusCode::kNotFound ||
      status.code() == absl::StatusCode::kFailedPrecondition ||
      message_contains_any(message, {"worker not found", "status_not_found"})) {
    return HeartbeatFailureClass::kIdentity;
  }
  switch (status.code()) {
    case absl::StatusCode::kUnavailable:
    case absl::StatusCode::kDeadlineExceeded:
    case absl::StatusCode::kCancelled:
    case absl::StatusCode::kResourceExhausted:
      return HeartbeatFailureClass::kConnectivity;
    default:
      return HeartbeatFailureClass::kOther;
  }
}

// Doubles the wait with each failure, up to 5000 ms but never below the interval. With an interval
// of 1000 and 0, 1, 2, 3 earlier failures the waits are 1000, 2000, 4000 and 5000 (8000 capped).
// An interval of 10000 always gives 10000. The base is at least 100, so a tiny or zero interval
// does not make the loop spin on failure.
int64_t heartbeat_backoff_ms(int64_t heartbeat_interval_ms, int32_t consecutive_failures) {
  const int64_t base = std::max<int64_t>(heartbeat_interval_ms, 100);
  return std::max<int64_t>(heartbeat_interval_ms,
                           std::min<int64_t>(5000, shifted_ms(base, consecutive_failures)));
}

// Gives 200, 400, 800 and so on: 6400 after five failures, and 10000 from the sixth on, where
// 12800 is capped.
int64_t reregister_delay_ms(int32_t consecutive_reregister_failures) {
  return std::min<int64_t>(10000, shifted_ms(200, consecutive_reregister_failures));
}

// Reduces an inventory to 16 hex digits that do not depend on the order of the records. Only the
// fields of Line, the node id, the address and the P2P port enter it, so a change of size or
// publish state alone leaves the digest as it was. The address is included, so advertising a new
// one changes the digest of a non-empty inventory.
std::string compute_inventory_digest(std::string_view node_id, std::string_view advertised_address,
                                     uint16_t p2p_port, const std::vector<InventoryRecord>& records) {
  // Views into `records`, not copies, so `records` must stay unchanged while the lines are in use.
  struct Line {
    std::string_view artifact_id;
    std::string_view view_id;
    std::string_view kind;
    int32_t index = 0;
    int remote_readable = 0;
  };
  std::vector<Line> lines;
  lines.reserve(records.size());
  for (const InventoryRecord& record : records) {
    const bool cpu = record.location_kind == 3;
    // A GPU record without a device ordinal, or a record of any other location kind, is left out
    // of the digest.
    const bool gpu = record.location_kind == 2 && record.key.device.device_id >= 0;
    if (!cpu && !gpu) continue;
    // A CPU replica takes index 0 whatever its key says, and a missing view reads the same as an
    // empty one.
    lines.push_back({record.key.artifact_id,
                     record.key.view_id.has_value() ? std::string_view(*record.key.view_id)
                                                    : std::string_view(),
                     cpu ? "RAM" : "GPU", cpu ? 0 : record.key.device.device_id,
                     record.remote_readable ? 1 : 0});
  }
  // Remote readability breaks ties too, so one inventory always gives one digest.
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return std::tie(a.artifact_id, a.view_id, a.kind, a.index, a.remote_readable) <
           std::tie(b.artifact_id, b.view_id, b.kind, b.index, b.remote_readable);
  });
  uint64_t hash = 0xcbf29ce484222325ull;
  const auto mix = [&hash](std::string_view bytes) {
    for (const char byte : bytes) {
      // Going through uint8_t keeps bytes above 127 from being sign-extended where char is signed,
      // which would change the digest between platforms.
      hash ^= static_cast<uint8_t>(byte);
      hash *= 0x100000001b3ull;
    }
  };
  for (const Line& line : lines) {
    // Artifact "a" without a view on GPU 0, readable, with node "n", address "h" and P2P port 7000
    // is hashed as "a::n:h:7000:0:GPU:1;". The field order and separators are part of the digest:
    // changing them changes the result for the same inventory.
    mix(absl::StrFormat("%s:%s:%s:%s:%u:%d:%s:%d;", common::av(line.artifact_id),
                        common::av(line.view_id), common::av(node_id),
                        common::av(advertised_address), p2p_port, line.index,
                        common::av(line.kind), line.remote_readable));
  }
  return absl::StrFormat("%016x", hash);
}

// Members are initialized in the order of their declaration, not of this list, so options_ must be
// declared before client_ and ports_ before daemon_id_, which read them. The identity port is
// dereferenced here and must not be null. Nothing contacts the store until start().
WorkerLifecycleManager::WorkerLifecycleManager(std::shared_ptr<IWorkerLifecycleEngine> engine,
                                               WorkerLifecyclePorts ports, Options options)
    : engine_(std::move(engine)),
      ports_(ports),
      options_(std::move(options)),
      daemon_id_(ports_.identity->kernel_identity()),
      client_(make_client(options_)),
      node_id_(common::host_name()) {
  CHECK(engine_ != nullptr);
  if (engine_->has_promotion_manager()) {
    // The callback captures this object, so it must not outlive it; the destructor replaces it
    // with an empty one.
    engine_->set_promotion_callback([this] { request_reconcile(); });
  }
}

// Stops first, so that the threads are joined while the members they use still exist. After an
// explicit stop() the call here returns at once.
WorkerLifecycleManager::~WorkerLifecycleManager() {
  stop();
  if (engine_->has_promotion_manager()) engine_->set_promotion_callback({});
}

int64_t WorkerLifecycleManager::steady_ns_() const { return absl::ToUnixNanos(steady_now_()); }

const store::replica::GpuUuidRegistry& WorkerLifecycleManager::gpus_() const {
  return options_.gpu_registry != nullptr ? *options_.gpu_registry
                                          : store::replica::GpuUuidRegistry::instance();
}

// The result has the type of a wall time but counts from the steady clock's own origin, so only
// differences between two results mean anything. Cooldowns use it because setting the system clock
// does not move it.
absl::Time WorkerLifecycleManager::steady_now_() const {
  if (options_.steady_now) return options_.steady_now();
  return absl::UnixEpoch() + absl::FromChrono(std::chrono::steady_clock::now().time_since_epoch());
}

absl::Time WorkerLifecycleManager::wall_now_() const {
  return options_.wall_now ? options_.wall_now() : absl::Now();
}

const common::memory::IWaitClock& WorkerLifecycleManager::wait_clock_() const {
  return options_.wait_clock != nullptr ? *options_.wait_clock
                                        : common::memory::IWaitClock::real();
}

absl::StatusOr<std::pair<std::string, AdvertiseSource>>
WorkerLifecycleManager::resolve_advertise_address(const Options& options) {
  if (!options.advertise_host.empty()) {
    // A configured host that cannot be reached is an error, not a reason to try the next source,
    // so a wrong setting shows up at start instead of being replaced silently.
    if (is_loopback_or_unspecified_host(options.advertise_host)) {
      return absl::InvalidArgumentError(
          "Global Store registration requires advertise_host to be routable when configured; "
          "loopback/unspecified values are not allowed.");
    }
    return std::make_pair(options.advertise_host, AdvertiseSource::kExplicit);
  }
  // A bracketed IPv6 listen host is taken whole, as the route step splits it: cut at its first
  // ':', "[fe80::1]:50051" would register "[fe80", an address no peer can reach.
  std::string listen_host;
  if (auto split = split_host_port(options.listen_addr);
      split.ok() && !options.listen_addr.empty() && options.listen_addr.front() == '[') {
    listen_host = split->first;
  } else {
    // Without a colon, find gives npos and the whole text is the host. ":50051" gives an empty
    // host, which counts as unspecified, so the next step is tried.
    listen_host = options.listen_addr.substr(0, options.listen_addr.find(':'));
  }
  if (!is_loopback_or_unspecified_host(listen_host)) {
    return std::make_pair(listen_host, AdvertiseSource::kListen);
  }
  // Skipped when the store itself is on loopback: the route to it would start from a loopback
  // address too, which no other machine can use.
  if (auto route = split_host_port(options.global_store_addr);
      route.ok() && !is_loopback_or_unspecified_host(route->first)) {
    std::string local = options.route_address ? options.route_address(route->first, route->second)
                                              : route_local_address(route->first, route->second);
    if (!is_loopback_or_unspecified_host(local)) {
      return std::make_pair(std::move(local), AdvertiseSource::kRoute);
    }
  }
  std::string fallback =
      options.interface_address ? options.interface_address() : common::first_up_ipv4_address();
  if (!is_loopback_or_unspecified_host(fallback)) {
    return std::make_pair(std::move(fallback), AdvertiseSource::kDefault);
  }
  return absl::InvalidArgumentError(
      "Global Store registration requires a routable advertise_host. Provide --advertise_host "
      "with a non-loopback address or configure listen_addr accordingly.");
}

// Brings the worker up in a fixed order. Every step that can return an error comes before the
// first thread starts, so a failed start leaves no loop running. `bound_grpc_port` is used only
// when the listen address asks for port 0.
absl::Status WorkerLifecycleManager::start(uint16_t bound_grpc_port) {
  if (absl::Status connected = client_->connect(); !connected.ok()) return connected;
  auto resolved = resolve_advertise_address(options_);
  if (!resolved.ok()) return resolved.status();
  const auto& [address, source] = *resolved;
  int32_t grpc_port = parse_port_suffix(options_.listen_addr);
  // A listen address of port 0 lets the system choose, and the worker is registered where it
  // listens. Refusing it made every caller pick a "free" port by binding and releasing it first,
  // which another process can take in between, so that the daemon failed to start at random.
  if (grpc_port == 0 && listen_port_is_zero(options_.listen_addr)) grpc_port = bound_grpc_port;
  {
    absl::MutexLock lock(&identity_mu_);
    advertised_address_ = address;
  }
  // A port outside 1..65535 would be truncated on the wire: refuse it like a missing one.
  if (grpc_port <= 0 || grpc_port > 65535) {
    return absl::InvalidArgumentError(
        "WorkerLifecycleManager requires listen_addr to include a non-zero port for gRPC "
        "registration.");
  }
  if (options_.p2p_port == 0) {
    return absl::InvalidArgumentError(
        "WorkerLifecycleManager requires a non-zero p2p_port when Global Store HA is enabled; "
        "configure --p2p_listen.");
  }
  {
    // reregister_worker() reads the port back from here, so it is stored before registering.
    absl::MutexLock lock(&identity_mu_);
    registered_grpc_port_ = static_cast<uint32_t>(grpc_port);
  }
  LOG(INFO) << "Resolved advertised address for Global Store registration: " << address
            << " (source=" << advertise_source_name(source) << ")";
  LOG(INFO) << "Global Store registration endpoints: listen=" << options_.listen_addr
            << " advertise=" << address << ":" << grpc_port << " p2p_port=" << options_.p2p_port;

  absl::StatusOr<store::components::WorkerRegistration> registration;
  {
    // Held across the call, so that a registration and an unregistration cannot be in flight
    // together. It is a separate mutex from identity_mu_, so readers of the worker id do not wait
    // for the network.
    absl::MutexLock lock(&registration_mu_);
    registration =
        client_->register_worker({.node_id = node_id_,
                                  .node_address = address,
                                  .grpc_port = static_cast<uint32_t>(grpc_port),
                                  .p2p_port = options_.p2p_port,
                                  .mem_pool_total_size = engine_->memory_pool_total_bytes(),
                                  .mem_pool_available_size = engine_->memory_pool_available_bytes(),
                                  .daemon_id = daemon_id_,
                                  .capability_flags = options_.capability_flags});
  }
  if (!registration.ok()) return registration.status();
  {
    absl::MutexLock lock(&identity_mu_);
    worker_id_ = registration->worker_id;
    local_state_version_ = registration->expected_state_version;
    // Generation 0 from the store is replaced by 1, so the stored generation is never 0 after a
    // registration.
    reconcile_generation_.store(
        registration->reconcile_generation == 0 ? 1 : registration->reconcile_generation);
  }
  // The id goes to the identity port, the engine and the directory before any thread starts, so
  // that they all know the worker by the time the loops run.
  ports_.identity->record_registration(registration->worker_id, node_id_);
  engine_->set_registration_identity(registration->worker_id, node_id_, address,
                                     static_cast<uint32_t>(grpc_port), options_.p2p_port);
  seed_directory_(registration->worker_id, address, static_cast<uint32_t>(grpc_port));

  // Taken from the wall clock in nanoseconds and handed to the state sync thread below, so it must
  // be set before that thread is created.
  state_sync_epoch_.store(static_cast<uint64_t>(absl::ToUnixNanos(wall_now_())));
  reset_sync_bookkeeping_();
  progress_stamp_ns_.store(0);
  cancel_requested_.store(false);

  // The callback captures this object. stop() drops the subscription handle before it joins the
  // threads.
  event_subscription_ = engine_->subscribe_runtime_events(
      [this](uint32_t kind, const std::optional<store::loading::ReplicaKey>& key) {
        on_runtime_event(kind, key);
      });
  memory_tiers_configured_.store(engine_->memory_tier_settings().has_value());
  reconcile_memory_tier_leases();

  // Must be cleared before the threads are started: start_thread_ starts none while it is set, and
  // the heartbeat loop ends as soon as it sees it.
  stopping_.store(false);
  // Set before the thread exists, because the heartbeat loop reads its generation on entry and
  // leaves when the value later differs.
  heartbeat_generation_.store(0);
  start_heartbeat_thread_();
  start_state_sync_thread_(state_sync_epoch_.load());
  if (options_.periodic_sync_interval_ms > 0) start_chunk_sync_thread_();
  start_thread_(&WorkerLifecycleManager::supervisor_thread_, [this] { supervisor_loop_(); });
  // A timeout here is only logged: the worker is registered and its threads run, so start() still
  // succeeds. reregister_worker() reports the same timeout as an error.
  if (!bootstrap_reconcile_()) {
    LOG(WARNING) << "Bootstrap reconcile did not complete before timeout";
  }
  return absl::OkStatus();
}

// Registers again under the same daemon id, passing the previous worker id so that the store can
// recognize the worker. The heartbeat loop calls it on its own thread, so no heartbeat is sent
// until it returns, the bootstrap reconcile included. The threads and the event subscription from
// start() are left as they are.
absl::Status WorkerLifecycleManager::reregister_worker(bool is_recovery) {
  auto resolved = resolve_advertise_address(options_);
  if (!resolved.ok()) return resolved.status();
  const auto& [address, source] = *resolved;
  // The port start() registered: listen_addr's own would be 0 where it let the system choose,
  // which the client refuses before sending, so a worker the store lost could never come back.
  uint32_t grpc_port = 0;
  std::string previous_worker_id;
  {
    absl::MutexLock lock(&identity_mu_);
    grpc_port = registered_grpc_port_;
    advertised_address_ = address;
    if (is_recovery) previous_worker_id = worker_id_;
  }
  // With no earlier id there is nothing to recover, so the call goes out as a plain registration
  // even when recovery was asked for.
  const bool recovery = !previous_worker_id.empty();
  LOG(INFO) << "Resolved advertised address for Global Store re-registration: " << address
            << " (source=" << advertise_source_name(source) << ")";

  absl::StatusOr<store::components::WorkerRegistration> registration;
  {
    absl::MutexLock lock(&registration_mu_);
    registration =
        client_->register_worker({.node_id = node_id_,
                                  .node_address = address,
                                  .grpc_port = grpc_port,
                                  .p2p_port = options_.p2p_port,
                                  .mem_pool_total_size = engine_->memory_pool_total_bytes(),
                                  .mem_pool_available_size = engine_->memory_pool_available_bytes(),
                                  .is_recovery_registration = recovery,
                                  .previous_worker_id = previous_worker_id,
                                  .daemon_id = daemon_id_,
                                  .capability_flags = options_.capability_flags});
  }
  if (!registration.ok()) return registration.status();
  // The store may answer with a different id. That is accepted and logged, and the new id replaces
  // the old one everywhere below.
  if (recovery && registration->worker_id != previous_worker_id) {
    LOG(WARNING) << "Worker identity changed after recovery: old=" << previous_worker_id
                 << " new=" << registration->worker_id;
  }
  {
    absl::MutexLock lock(&identity_mu_);
    worker_id_ = registration->worker_id;
    local_state_version_ = registration->expected_state_version;
    reconcile_generation_.store(
        registration->reconcile_generation == 0 ? 1 : registration->reconcile_generation);
    // The checksum and sync time belong to the previous registration. Clearing them keeps the next
    // heartbeat from reporting a sync that this registration has not had.
    state_checksum_.clear();
    last_successful_sync_ = 0;
  }
  reset_sync_bookkeeping_();
  ports_.identity->record_registration(registration->worker_id, node_id_);
  engine_->set_registration_identity(registration->worker_id, node_id_, address, grpc_port,
                                     options_.p2p_port);
  seed_directory_(registration->worker_id, address, grpc_port);
  // By now the new identity is stored and passed on, so this error does not undo the registration.
  // It makes the heartbeat loop apply its cooldown.
  if (!bootstrap_reconcile_()) {
    return absl::DeadlineExceededError(
        "reconcile bootstrap timed out after worker re-registration");
  }
  return absl::OkStatus();
}

// Enters this daemon in the directory cache with the same address and ports that were registered.
// The directory is optional, and without one nothing is done.
void WorkerLifecycleManager::seed_directory_(const std::string& worker_id,
                                             const std::string& address, uint32_t grpc_port) {
  if (ports_.worker_directory == nullptr) return;
  WorkerDirectoryCache::DaemonEntrySummary self;
  self.daemon_id = daemon_id_;
  self.worker_id = worker_id;
  self.node_id = node_id_;
  self.node_address = address;
  self.grpc_port = grpc_port;
  self.p2p_port = options_.p2p_port;
  self.daemon_address = absl::StrCat(address, ":", grpc_port);
  self.capability_flags = options_.capability_flags;
  ports_.worker_directory->seed_self(std::move(self));
}

// Joins the engine's replicas with the routable leases reported by the port, if there is one. The
// engine's record wins when both name the same key, and of several leases with one key only the
// first is kept. The heartbeat digest is computed over this joined list.
std::vector<InventoryRecord> WorkerLifecycleManager::collect_inventory() const {
  std::vector<InventoryRecord> records = engine_->list_inventory_replicas();
  if (!ports_.routable_leases) return records;
  std::vector<RoutableLease> leases = ports_.routable_leases();
  if (leases.empty()) return records;
  const store::replica::GpuUuidRegistry& registry =
      options_.gpu_registry != nullptr ? *options_.gpu_registry
                                       : store::replica::GpuUuidRegistry::instance();
  absl::flat_hash_set<store::loading::ReplicaKey> seen;
  for (const InventoryRecord& record : records) seen.insert(record.key);
  for (RoutableLease& lease : leases) {
    store::loading::ReplicaKey key;
    key.artifact_id = lease.artifact_id;
    if (!lease.view_id.empty()) key.view_id = lease.view_id;
    // The key is built through the registry so that it carries the same device identity as other
    // GPU keys, which the duplicate check below depends on.
    key.device = registry.gpu_location(lease.device_ordinal);
    // insert does two jobs: it tests for a duplicate and records the key for the leases that
    // follow.
    if (!seen.insert(key).second) continue;
    InventoryRecord record;
    record.key = std::move(key);
    record.size = lease.size;
    record.location_kind = 2;
    // Read before remote_memory_keys is moved into the record below; afterwards the lease's list
    // could no longer be relied on.
    record.remote_readable = !lease.remote_memory_keys.empty();
    record.publish_state = 2;
    record.export_state = record.remote_readable ? 1 : 0;
    record.remote_memory_keys = std::move(lease.remote_memory_keys);
    record.buffer_sizes = std::move(lease.buffer_sizes);
    records.push_back(std::move(record));
  }
  return records;
}

std::string WorkerLifecycleManager::state_checksum() const {
  absl::MutexLock lock(&identity_mu_);
  return state_checksum_;
}

// Sleeps up to `ms`, or less when stop() is called, and tells whether the manager is stopping. The
// deadline is fixed once, so a spurious wakeup waits only for what is left: woken after 300 of
// 1000 ms, it waits another 700. Zero or a negative time returns without waiting.
bool WorkerLifecycleManager::wait_for_stop(int64_t ms) {
  const common::memory::IWaitClock& clock = wait_clock_();
  const absl::Time deadline = clock.now() + absl::Milliseconds(std::max<int64_t>(ms, 0));
  absl::MutexLock lock(&sleep_mu_);
  // Tested under sleep_mu_, the mutex stop() holds while setting the flag. Without it, the flag
  // and signal could fall between this test and the wait, and the full time would be slept.
  while (!stopping_.load()) {
    const absl::Duration left = deadline - clock.now();
    if (left <= absl::ZeroDuration()) break;
    clock.wait(sleep_cv_, sleep_mu_, left);
  }
  return stopping_.load();
}

void WorkerLifecycleManager::queue_obsolete_replicas(const std::vector<std::string>& replica_ids) {
  if (replica_ids.empty()) return;
  {
    absl::MutexLock lock(&obsolete_mu_);
    obsolete_replicas_.insert(obsolete_replicas_.end(), replica_ids.begin(), replica_ids.end());
    // Set under the same lock as the list, so that whoever holds obsolete_mu_ sees the two agree.
    // Ids are appended without removing duplicates, so one reported by two heartbeats can be
    // queued twice.
    obsolete_pending_.store(true);
  }
  // Woken after the lock is released, so that the woken thread does not block on it straight away.
  wake_state_sync_();
}

std::vector<std::string> WorkerLifecycleManager::pending_obsolete_replicas() const {
  absl::MutexLock lock(&obsolete_mu_);
  return obsolete_replicas_;
}

// Each round collects the inventory, sends one heartbeat, handles the answer and sleeps. The loop
// belongs to the generation it read on entry: once heartbeat_generation_ moves on, it leaves at
// its next check and lets the newer loop work alone. The failure counters are local, so a new loop
// starts with no backoff and no cooldown.
void WorkerLifecycleManager::heartbeat_loop_() {
  const uint64_t generation = heartbeat_generation_.load();
  heartbeat_running_.store(true);
  int32_t consecutive_failures = 0;
  int32_t consecutive_reregister_failures = 0;
  absl::Time reregister_not_before = absl::InfinitePast();
  const int64_t interval_ms = options_.heartbeat_interval_ms;

  GlobalStoreRpcOptions call_options;
  // Zero or less keeps the default timeout of the call options.
  if (options_.heartbeat_rpc_timeout_ms > 0) {
    call_options.timeout = absl::Milliseconds(options_.heartbeat_rpc_timeout_ms);
  }
  call_options.max_retries = options_.heartbeat_rpc_max_retries;
  // Stop must not wait out a store that does not answer.
  call_options.is_cancelled = [this] { return stopping_.load(); };

  while (!stopping_.load() && heartbeat_generation_.load() == generation) {
    // A daemon shutting down still sends heartbeats but reports that it takes no new requests. A
    // null flag reads as not shutting down.
    const bool shutting_down = ports_.shutdown_flag != nullptr && ports_.shutdown_flag->load();
    const std::vector<InventoryRecord> inventory = collect_inventory();
    // An artifact can have several replicas or views; the set sends its id once.
    absl::flat_hash_set<std::string> artifact_set;
    for (const InventoryRecord& record : inventory) artifact_set.insert(record.key.artifact_id);
    const std::vector<std::string> artifact_ids(artifact_set.begin(), artifact_set.end());
    std::string worker_id;
    std::string address;
    uint64_t state_version = 0;
    int64_t last_sync = 0;
    {
      // Copied in one critical section, so that id, address and version belong together, and
      // released before the network call.
      absl::MutexLock lock(&identity_mu_);
      worker_id = worker_id_;
      address = advertised_address_;
      state_version = local_state_version_;
      last_sync = last_successful_sync_;
    }
    const std::string checksum =
        compute_inventory_digest(node_id_, address, options_.p2p_port, inventory);
    {
      absl::MutexLock lock(&identity_mu_);
      state_checksum_ = checksum;
    }
    auto answer = client_->worker_heartbeat(
        {.worker_id = worker_id,
         .mem_pool_available_size = engine_->memory_pool_available_bytes(),
         .accepting_new_requests = !shutting_down,
         .state_version = state_version,
         .state_checksum = checksum,
         .registered_artifact_ids = artifact_ids,
         .last_successful_sync = last_sync,
         .global_store_status = gs::CONNECTION_STATUS_CONNECTED,
         .daemon_id = daemon_id_,
         .capability_flags = options_.capability_flags},
        call_options);
    // The call may have taken long. If the manager stopped or a newer loop took over meanwhile,
    // the answer is dropped, so that an outdated loop neither counts it nor registers again.
    if (stopping_.load() || heartbeat_generation_.load() != generation) break;

    int64_t sleep_ms = interval_ms;
    if (answer.ok()) {
      heartbeat_successes_.fetch_add(1);
      heartbeat_metrics().success->add(1, {});
      last_heartbeat_success_unix_.store(absl::ToUnixSeconds(wall_now_()));
      std::vector<std::string> obsolete(answer->obsolete_replicas().begin(),
                                        answer->obsolete_replicas().end());
      queue_obsolete_replicas(obsolete);
      // Compared with the version that was sent, not the current one. If 5 was sent and the store
      // expects 7, a reconcile is requested; an expected version of 0 is not compared.
      if (answer->state_sync_required() || (answer->expected_state_version() != 0 &&
                                            answer->expected_state_version() != state_version)) {
        request_reconcile();
      }
      consecutive_failures = 0;
      consecutive_reregister_failures = 0;
      reregister_not_before = absl::InfinitePast();
    } else {
      const HeartbeatFailureClass failure_class = classify_heartbeat_failure(answer.status());
      // Uses the count before this failure, so the first failure waits the plain interval (for
      // intervals of at least 100 ms).
      const int64_t backoff = heartbeat_backoff_ms(interval_ms, consecutive_failures);
      LOG(WARNING) << "Enhanced heartbeat failed: " << answer.status()
                   << " class=" << heartbeat_failure_class_name(failure_class)
                   << " consecutive_failures=" << (consecutive_failures + 1)
                   << " backoff_ms=" << backoff;
      heartbeat_failures_.fetch_add(1);
      heartbeat_metrics().failure->add(1, {});
      ++consecutive_failures;
      sleep_ms = backoff;
      if (failure_class == HeartbeatFailureClass::kConflict) {
        VLOG(1) << "Suppressing re-registration for conflict-class heartbeat failure";
      } else if (failure_class == HeartbeatFailureClass::kIdentity && client_->is_connected()) {
        // A new registration is tried only for a lost identity while the client is connected. The
        // cooldown is separate from the heartbeat backoff: heartbeats go on at their own pace, but
        // attempts to register stay at least the delay apart.
        const absl::Duration remaining = reregister_not_before - steady_now_();
        if (remaining >= absl::Milliseconds(1)) {
          const int64_t remaining_ms = absl::ToInt64Milliseconds(remaining);
          VLOG(1) << "Skipping re-registration due to cooldown for worker_id=" << worker_id
                  << " wait_ms=" << remaining_ms;
          // The longer of the two waits, so that the next round does not come before the cooldown
          // ends. A remainder under 1 ms takes neither branch and sleeps only the backoff.
          sleep_ms = std::max(backoff, remaining_ms);
        } else if (remaining <= absl::ZeroDuration()) {
          absl::Status reregistered = reregister_worker(/*is_recovery=*/true);
          if (reregistered.ok()) {
            reregister_not_before = absl::InfinitePast();
            consecutive_reregister_failures = 0;
          } else {
            // With a 1000 ms interval, the first failed attempt gives a delay of 200 ms and a
            // sleep of max(1000, 200) = 1000, so the cooldown is over by the next round.
            const int64_t delay = reregister_delay_ms(consecutive_reregister_failures);
            sleep_ms = std::max(backoff, delay);
            LOG(WARNING) << "Re-registration attempt failed: " << reregistered
                         << " consecutive_reregister_failures="
                         << (consecutive_reregister_failures + 1)
                         << " next_reregister_backoff_ms=" << delay;
            reregister_not_before = steady_now_() + absl::Milliseconds(delay);
            ++consecutive_reregister_failures;
          }
        }
      }
    }
    if (wait_for_stop(sleep_ms)) break;
    if (heartbeat_generation_.load() != generation) break;
    heartbeat_iterations_.fetch_add(1);
  }
  // Only the current loop clears the flag; an outdated one would otherwise mark its successor as
  // not running.
  if (heartbeat_generation_.load() == generation) heartbeat_running_.store(false);
}

absl::Status WorkerLifecycleManager::unregister_worker_once_(const std::string& worker_id,
                                                             bool graceful) {
  // Marked before the call, not after it succeeds, so the store is asked at most once even if that
  // call fails. Later callers get OK without contacting it.
  if (unregistered_.exchange(true)) {
    VLOG(1) << "Skipping duplicate GlobalStore unregister_worker for worker_id=" << worker_id;
    return absl::OkStatus();
  }
  // Within the stop's own budget, not the client's 60 s and three retries: a store that never
  // answers would otherwise hold the daemon's shutdown past its 30 s deadline, leaving the server
  // stop and the drain after it no time.
  store::components::GlobalStoreRpcOptions call;
  // At least 1 ms, so a zero or negative setting still gives a valid timeout.
  call.timeout = absl::Milliseconds(std::max<int64_t>(options_.unregister_timeout_ms, 1));
  call.max_retries = 1;
  absl::MutexLock lock(&registration_mu_);
  return client_->unregister_worker(worker_id, graceful, std::nullopt, call);
}

// Shuts down in an order where each step relies on the one before: signal, join the loops, end
// prefetches and tasks, withdraw remote access, unregister. Only the first caller does the work;
// another returns at once, without waiting for it to finish. It must not be called from one of the
// manager's own threads, which would then join itself.
void WorkerLifecycleManager::stop() {
  if (stop_started_.exchange(true)) return;
  prefetches_closed_->store(true);  // first: whoever sees the manager stopping sees this too
  {
    // Held while setting the flag so that wait_for_stop() cannot miss the signal sent below.
    absl::MutexLock lock(&sleep_mu_);
    stopping_.store(true);
  }
  leave_outage_mode_();
  sleep_cv_.SignalAll();
  wake_state_sync_();
  wake_barrier_();
  event_subscription_.reset();
  // No thread starts once stopping is set (start_thread_ checks it under the same mutex), so
  // these are all the threads there will be.
  std::vector<std::thread> threads;
  {
    absl::MutexLock lock(&threads_mu_);
    threads.push_back(std::move(heartbeat_thread_));
    threads.push_back(std::move(state_sync_thread_));
    threads.push_back(std::move(chunk_sync_thread_));
    threads.push_back(std::move(supervisor_thread_));
  }
  // Joined outside threads_mu_, so that a loop needing that mutex on its way out can still finish.
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  {
    // Taken only after the joins above, when those loops can no longer add to the list.
    absl::MutexLock lock(&threads_mu_);
    threads = std::move(retired_threads_);
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  // Before remote access is withdrawn and the worker unregistered, so that no prefetched replica
  // appears after them. The running prefetch ends with its load, which a daemon's shutdown has
  // cancelled; the queued ones are dropped unrun.
  std::unique_ptr<common::CpuThreadPoolExecutor> prefetch_lane;
  {
    absl::MutexLock lock(&prefetch_mu_);
    prefetch_lane = std::move(prefetch_lane_);
  }
  // Stopped through a local pointer, without prefetch_mu_, so that a prefetch needing that mutex
  // can end.
  if (prefetch_lane != nullptr) prefetch_lane->stop();
  wait_for_tasks_();
  for (const ReplicaStatusRecord& replica : engine_->list_replicas()) {
    // Only GPU replicas that peers can currently read need withdrawing. A failure is logged and
    // the rest are still tried, since the shutdown goes on regardless.
    if (replica.key.device.kind != store::DeviceKey::Kind::kGpu || !replica.available) continue;
    if (absl::Status withdrawn = engine_->disable_remote_replica_access(replica.key, 2);
        !withdrawn.ok()) {
      LOG(WARNING) << "disable_remote_replica_access failed during stop: key=" << replica.key
                   << ": " << withdrawn;
    }
  }
  std::string worker_id;
  {
    absl::MutexLock lock(&identity_mu_);
    worker_id = worker_id_;
  }
  // Empty when no registration succeeded, and then there is nothing to unregister.
  if (worker_id.empty()) return;
  absl::Status unregistered = unregister_worker_once_(worker_id, /*graceful=*/true);
  if (unregistered.ok()) {
    LOG(INFO) << "GlobalStore unregister_worker succeeded for worker_id=" << worker_id;
    absl::MutexLock lock(&identity_mu_);
    // The id is cleared only after success, so worker_id() still names the worker when
    // unregistering failed.
    worker_id_.clear();
  } else {
    LOG(WARNING) << "GlobalStore unregister_worker failed: " << unregistered;
  }
}

std::string WorkerLifecycleManager::worker_id() const {
  absl::MutexLock lock(&identity_mu_);
  return worker_id_;
}

std::string WorkerLifecycleManager::advertised_address() const {
  absl::MutexLock lock(&identity_mu_);
  return advertised_address_;
}

// Returns a copy taken under the lock, so a registration on another thread may already have
// replaced it when the caller looks.
uint64_t WorkerLifecycleManager::local_state_version() const {
  absl::MutexLock lock(&identity_mu_);
  return local_state_version_;
}

}  // namespace marrowgate::daemon
