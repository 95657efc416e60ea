/*
 * Decides how data travels from one endpoint to another and runs reads over the chosen connection.
 * A Communicator asks the context for a route, keeps the channel until the topology generation
 * changes and hands each read to the channel's single hop. The context looks for a direct link
 * first; without one it scores local NICs and remote bindings by rail and device affinity. A
 * connection calls its adapter and lets an executor task wait, up to a bound, for an answer.
 * Refusals come back as ready futures that carry a status. install must run before a route can be
 * resolved.
 */
#include "core/communicator/routing/routing_context.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <functional>
#include <optional>

#include "absl/functional/function_ref.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/executor.h"
#include "core/common/runtime/async_runtime.h"
#include "glog/logging.h"

// Resolution runs under the context's mutex from start to end, so a channel and the generation
// that comes with it describe one consistent state. Reads never hold it: a connection's reads
// and its statistics use the connection's own mutex, then (never at the same time) the link's.
namespace marrowgate::communicator::routing {
namespace {

bool is_nic(const TopologyEndpoint& endpoint) {
  return endpoint.kind == 0 && endpoint.device_type == 1;
}

// Log label of the adapter that get_or_create_connection_ picks for this protocol; the two choices
// must stay in step.
const char* adapter_name(int32_t protocol) {
  switch (protocol) {
    case kProtocolNvlink:
      return "NVLINK";
    case kProtocolPcie:
      return "PCIE";
    default:
      return "ENGINE";
  }
}

// An optional '-' and at least one decimal digit, the whole text; a value that fits a signed
// 32-bit integer and is not negative.
std::optional<int> parse_index(absl::string_view text) {
  // The sign is dropped here, so "-5" comes back as 5. Both callers look for the minus themselves
  // and reject a nonzero value that had one.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is: it
    // is at most INT_MAX before the next multiplication.
    if (value > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(value);  // "-0" is 0; any other negative value has digits > 0
}

// Everything after the last marker must be the number: "/dev/gpu/3" gives 3, while "/dev/gpu/3/x"
// gives nothing.
std::optional<int> index_after_last(const std::string& id, absl::string_view marker) {
  const size_t at = id.rfind(marker.data(), std::string::npos, marker.size());
  if (at == std::string::npos) return std::nullopt;
  absl::string_view rest = absl::string_view(id).substr(at + marker.size());
  const bool negative = !rest.empty() && rest.front() == '-';
  std::optional<int> value = parse_index(rest);
  if (value.has_value() && negative && *value != 0) return std::nullopt;
  return value;
}

// Device names in the form "gpu3" or "cpu0", compared with the entries of a topology endpoint's
// device list. An empty token means no preference and does not affect the score.
struct AffinityTokens {
  std::string gpu;
  std::string cpu;
};

AffinityTokens device_affinity_tokens(const std::string& id, const EndpointBinding& binding) {
  AffinityTokens tokens;
  // Both markers are nine characters long, so a shorter id cannot contain one.
  if (id.size() >= 9) {
    if (auto gpu = index_after_last(id, "/dev/gpu/")) tokens.gpu = absl::StrCat("gpu", *gpu);
    if (auto cpu = index_after_last(id, "/dev/cpu/")) tokens.cpu = absl::StrCat("cpu", *cpu);
  }
  // The binding is consulted when the id named no device at all; an id that names a GPU is not
  // completed with a CPU from the binding.
  if (tokens.gpu.empty() && tokens.cpu.empty() && binding.device_index >= 0) {
    if (binding.device_kind == 1) tokens.gpu = absl::StrCat("gpu", binding.device_index);
    if (binding.device_kind == 0) tokens.cpu = absl::StrCat("cpu", binding.device_index);
  }
  return tokens;
}

bool has_token(const TopologyEndpoint& endpoint, const std::string& token) {
  return std::find(endpoint.devices.begin(), endpoint.devices.end(), token) !=
         endpoint.devices.end();
}

// Ranks a match above an unknown rail and an unknown rail above a known wrong one: 200, 0 and -80.
// Without a preferred rail every candidate gets 0, so rails do not separate them here.
int rail_score(int preferred, int rail) {
  if (preferred < 0) return 0;
  if (rail == preferred) return 200;
  if (rail < 0) return 0;
  return -80;
}

// Each token that is set adds a bonus or a penalty. With both set, an endpoint that lists the GPU
// but not the CPU gets 120 - 35 = 85.
int affinity_score(const TopologyEndpoint& endpoint, const AffinityTokens& tokens) {
  int score = 0;
  if (!tokens.gpu.empty()) score += has_token(endpoint, tokens.gpu) ? 120 : -40;
  if (!tokens.cpu.empty()) score += has_token(endpoint, tokens.cpu) ? 100 : -35;
  return score;
}

const std::string& link_id_or_none(const TopologyLink* link) {
  // Allocated once and not freed, so the returned reference stays valid even while static objects
  // are being destroyed.
  static const std::string* const none = new std::string("none");
  return link != nullptr ? link->id : *none;
}

transport::ReadResult result_with(absl::Status status, std::string key) {
  transport::ReadResult result;
  result.status = std::move(status);
  result.key = std::move(key);
  return result;
}

// The adapter's result, or UNKNOWN for an exception it carries.
transport::ReadResult take_result(std::future<transport::ReadResult>& future,
                                  const std::string& key) {
  // get blocks until there is an answer and uses up the future, so callers first make sure that it
  // is ready and do not touch it afterwards.
  try {
    return future.get();
  } catch (const std::exception& e) {
    return result_with(absl::UnknownError(e.what()), key);
  } catch (...) {
    return result_with(absl::UnknownError("read result future raised non-standard exception"), key);
  }
}

// A plan has many slices but its result has one key, so the first source's tensor key stands for
// the whole plan. An empty plan gives "".
std::string plan_key(const ReadPlan& plan) {
  return plan.source_slices.empty() ? "" : plan.source_slices[0].tensor_key;
}

// Validation, then the plan must have something to read (an empty plan is valid but names no
// route).
absl::Status check_plan_for_read(const ReadPlan& plan) {
  if (absl::Status status = validate_read_plan(plan); !status.ok()) return status;
  if (plan.source_slices.empty() || plan.slices.empty() || plan.local_regions.empty()) {
    return absl::InvalidArgumentError("read_plan requires non-empty sources, slices, and regions");
  }
  return absl::OkStatus();
}

// The caller holds the mutex that guards the stats. A failure leaves last_success and last_latency
// alone, and a success leaves last_error in place, so an error text may be older than the latest
// success.
void add_outcome(RouteStats& stats, const absl::Status& status, absl::Duration latency) {
  if (status.ok()) {
    ++stats.success_count;
    stats.last_success = absl::Now();
    stats.last_latency = latency;
  } else {
    ++stats.failure_count;
    stats.last_failure = absl::Now();
    stats.last_error = status.ToString();
  }
}

}  // namespace

const char* protocol_name(int32_t protocol) {
  switch (protocol) {
    case kProtocolAuto:
      return "AUTO";
    case kProtocolRdma:
      return "RDMA";
    case kProtocolTcp:
      return "TCP";
    case kProtocolMtcp:
      return "MTCP";
    case kProtocolNvlink:
      return "NVLINK";
    case kProtocolPcie:
      return "PCIE";
    case kProtocolShm:
      return "SHM";
    default:
      return "UNKNOWN";
  }
}

const char* link_type_name(int32_t type) {
  switch (type) {
    case kLinkForward:
      return "FORWARD";
    case kLinkP2p:
      return "P2P";
    case kLinkSwitch:
      return "SWITCH";
    default:
      return "UNKNOWN";
  }
}

// Needs both parts; a binding with an address but port 0 cannot be chosen as the remote end of a
// fallback route.
bool has_network_address(const EndpointBinding& binding) {
  return !binding.address.empty() && binding.port != 0;
}

std::string describe_endpoint_binding(const EndpointBinding& binding) {
  const char* kind = binding.device_kind == 0   ? "CPU"
                     : binding.device_kind == 1 ? "GPU"
                                                : "UNKNOWN";
  return absl::StrCat("endpoint=", binding.endpoint_id, ",node=", binding.node_id, ",dev=", kind,
                      "#", binding.device_index, ",rail=", binding.rail, ",addr=",
                      has_network_address(binding)
                          ? absl::StrCat(binding.address, ":", binding.port)
                          : std::string("none"));
}

// The pointer leads into the topology's own map, so it is valid as long as that topology is held;
// null means the id is unknown.
const TopologyEndpoint* Topology::find_endpoint(const std::string& id) const {
  auto it = endpoints.find(id);
  return it == endpoints.end() ? nullptr : &it->second;
}

// Lets refusals take the same path as real reads: the caller gets a valid future that is ready at
// once.
std::future<transport::ReadResult> make_ready_read_result(const absl::Status& status,
                                                          std::string key) {
  std::promise<transport::ReadResult> promise;
  std::future<transport::ReadResult> future = promise.get_future();
  promise.set_value(result_with(status, std::move(key)));
  return future;
}

// ---- statistics

void LinkState::record_success(absl::Duration latency) {
  absl::MutexLock lock(&mu_);
  add_outcome(stats_, absl::OkStatus(), latency);
}

void LinkState::record_failure(const absl::Status& status) {
  absl::MutexLock lock(&mu_);
  add_outcome(stats_, status, absl::ZeroDuration());
}

RouteStats LinkState::stats() const {
  absl::MutexLock lock(&mu_);
  return stats_;
}

// The recorder is built from options_, because the parameter has been moved from by then; options_
// therefore has to be declared before recorder_. The recorder is shared so that a completion task
// can still record after the connection is gone.
Connection::Connection(Options options)
    : options_(std::move(options)), recorder_(std::make_shared<Recorder>(options_.link_state)) {}

void Connection::Recorder::record(const absl::Status& status, absl::Duration latency) {
  {
    absl::MutexLock lock(&mu_);
    add_outcome(stats_, status, latency);
  }
  // Null when the route was resolved without a link; the outcome then counts for the connection
  // alone.
  if (link_state_ == nullptr) return;
  if (status.ok()) {
    link_state_->record_success(latency);
  } else {
    link_state_->record_failure(status);
  }
}

RouteStats Connection::Recorder::stats() const {
  absl::MutexLock lock(&mu_);
  return stats_;
}

void Connection::record_success(absl::Duration latency) {
  recorder_->record(absl::OkStatus(), latency);
}

void Connection::record_failure(const absl::Status& status) {
  // The zero latency is a filler that add_outcome ignores for a failed status.
  recorder_->record(status, absl::ZeroDuration());
}

RouteStats Connection::stats() const { return recorder_->stats(); }

// ---- reads

namespace {

// The completion of one read that the adapter did not answer at once. Owned by the executor
// task; whatever happens to the task, the promise is satisfied exactly once (a task dropped
// unrun answers UNAVAILABLE).
struct CompletionTask {
  // Holds the shared recorder rather than the connection, so the task does not depend on the
  // connection's lifetime.
  std::function<void(const absl::Status&, absl::Duration)> record;
  absl::Time start;
  std::string key;
  std::promise<transport::ReadResult> promise;
  std::future<transport::ReadResult> pending;
  absl::Duration bound;
  // Keeps the destructor from answering a second time; setting a promise twice throws.
  bool done = false;

  // Occupies one executor thread until the adapter answers or the bound runs out.
  void run() {
    transport::ReadResult result;
    // The bound is cut to whole milliseconds, so one below 1 ms checks the future without waiting.
    switch (pending.wait_for(absl::ToChronoMilliseconds(bound))) {
      case std::future_status::ready:
        result = take_result(pending, key);
        break;
      case std::future_status::timeout:
        // The deadline ends the waiting, not the read: nothing here tells the adapter to stop.
        result =
            result_with(absl::DeadlineExceededError(absl::StrCat(
                            "read result future not ready after ", absl::FormatDuration(bound))),
                        key);
        break;
      case std::future_status::deferred:
        // A deferred future does no work until get is called, and get would then run it here
        // without a time limit, so it is refused.
        result = result_with(
            absl::FailedPreconditionError("read result future is deferred; bounded wait required"),
            key);
        break;
    }
    finish(std::move(result));
  }

  void finish(transport::ReadResult result) {
    // Recorded before the promise is set, so a caller that sees the result also finds it in the
    // statistics. The latency runs from the creation of the task and includes its time in the
    // executor's queue.
    record(result.status, result.status.ok() ? absl::Now() - start : absl::ZeroDuration());
    done = true;
    promise.set_value(std::move(result));
  }

  ~CompletionTask() {
    // Reached with done still false when the executor is missing or discards the task before
    // running it; the waiting caller would otherwise get a broken promise exception.
    if (!done) {
      finish(
          result_with(absl::UnavailableError("read completion task could not be scheduled"), key));
    }
  }
};

}  // namespace

// Hands the wait for a pending result to the runtime's CPU executor and returns a new future for
// the caller. The runtime must be set, which call_adapter_ has already checked.
std::future<transport::ReadResult> Connection::complete_later_(
    std::future<transport::ReadResult> pending, std::string key) {
  auto task = std::make_unique<CompletionTask>();
  task->record = [recorder = recorder_](const absl::Status& status, absl::Duration latency) {
    recorder->record(status, latency);
  };
  // Taken after the adapter call has returned, so time spent inside that call is not part of the
  // latency.
  task->start = absl::Now();
  task->key = std::move(key);
  task->pending = std::move(pending);
  task->bound = options_.wait_bound;
  // Must be fetched before the task moves into the executor's closure, as the pointer here is
  // empty afterwards.
  std::future<transport::ReadResult> future = task->promise.get_future();
  common::Executor::KeepAlive executor = options_.runtime->cpu_executor();
  if (!executor) return future;  // the task's destructor answers UNAVAILABLE
  executor->add([task = std::move(task)]() mutable { task->run(); });
  return future;
}

// Common entry to the adapter for both kinds of read. It turns a missing adapter or runtime and a
// standard exception into a status, so the callers have one failure path to record and answer.
absl::StatusOr<std::future<transport::ReadResult>> Connection::call_adapter_(
    absl::FunctionRef<std::future<transport::ReadResult>(ConnectionAdapter&)> call) {
  if (options_.adapter == nullptr || !options_.adapter->available()) {
    return absl::FailedPreconditionError("connection adapter unavailable");
  }
  if (options_.runtime == nullptr) {
    return absl::FailedPreconditionError("connection runtime unavailable");
  }
  std::future<transport::ReadResult> pending;
  try {
    pending = call(*options_.adapter);
  } catch (const std::exception& e) {
    return absl::UnknownError(e.what());
  }
  // Waiting on a future without shared state is undefined, so it is stopped before either caller
  // polls it.
  if (!pending.valid()) return absl::InternalError("adapter returned a read future without state");
  return pending;
}

std::future<transport::ReadResult> Connection::read(const TensorReadRequest& request) {
  absl::StatusOr<std::future<transport::ReadResult>> pending =
      call_adapter_([&](ConnectionAdapter& adapter) {
        return adapter.read(request, options_.local_binding, options_.remote_binding,
                            options_.runtime);
      });
  if (!pending.ok()) {
    record_failure(pending.status());
    return make_ready_read_result(pending.status(), request.key);
  }
  // Goes through the executor even if the adapter has already answered; read_plan below handles
  // that case in place.
  return complete_later_(std::move(*pending), request.key);
}

std::future<transport::ReadResult> Connection::read_plan(const ReadPlan& plan) {
  const std::string key = plan_key(plan);
  absl::StatusOr<std::future<transport::ReadResult>> called =
      call_adapter_([&](ConnectionAdapter& adapter) {
        return adapter.read_plan(plan, options_.local_binding, options_.remote_binding);
      });
  if (!called.ok()) {
    record_failure(called.status());
    return make_ready_read_result(called.status(), key);
  }
  std::future<transport::ReadResult>& pending = *called;
  // A zero wait merely polls. A deferred future is not ready either, so it goes on to
  // complete_later_ and is answered there with FAILED_PRECONDITION.
  if (pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    transport::ReadResult result = take_result(pending, key);
    if (result.status.ok()) {
      // An answer that was ready on return from the adapter counts as zero latency, not as the
      // time the call took.
      record_success(absl::ZeroDuration());
    } else {
      record_failure(result.status);
    }
    // take_result has used up the adapter's future, so the result needs a fresh one.
    std::promise<transport::ReadResult> promise;
    std::future<transport::ReadResult> future = promise.get_future();
    promise.set_value(std::move(result));
    return future;
  }
  return complete_later_(std::move(pending), key);
}

// A channel is usable with exactly one hop, which is what resolve_route builds; none or several
// are answered with an error instead of a partial read.
std::future<transport::ReadResult> RouteChannel::read(const TensorReadRequest& request) const {
  if (hops.empty()) {
    return make_ready_read_result(absl::FailedPreconditionError("route channel has no hops"),
                                  request.key);
  }
  if (hops.size() > 1) {
    return make_ready_read_result(absl::UnimplementedError(absl::StrCat(
                                      "multi-hop read not implemented (hops=", hops.size(), ")")),
                                  request.key);
  }
  return hops[0]->read(request);
}

std::future<transport::ReadResult> RouteChannel::read_plan(const ReadPlan& plan) const {
  // Communicator::read_plan has made this check already, but freeze_route also hands the channel
  // to callers that may use it directly.
  if (absl::Status status = check_plan_for_read(plan); !status.ok()) {
    return make_ready_read_result(status, plan_key(plan));
  }
  if (hops.empty()) {
    return make_ready_read_result(absl::FailedPreconditionError("route channel has no hops"),
                                  plan_key(plan));
  }
  if (hops.size() > 1) {
    return make_ready_read_result(
        absl::UnimplementedError(
            absl::StrCat("multi-hop read plan not implemented (hops=", hops.size(), ")")),
        plan_key(plan));
  }
  return hops[0]->read_plan(plan);
}

// ---- route communicators

RoutingContext::Communicator::Communicator(std::string src_endpoint_id, std::string dst_endpoint_id,
                                           std::shared_ptr<RoutingContext> context)
    : src_endpoint_id_(std::move(src_endpoint_id)),
      dst_endpoint_id_(std::move(dst_endpoint_id)),
      context_(std::move(context)) {}

// Returns the cached channel while the topology generation stands still and resolves again
// otherwise. It takes the context's mutex while holding its own, so context code must not lock a
// communicator while it holds the context's mutex, or the two could deadlock.
absl::StatusOr<std::shared_ptr<RouteChannel>> RoutingContext::Communicator::freeze_route() {
  absl::MutexLock lock(&mu_);
  const uint64_t generation = context_->topology_generation();
  if (channel_ != nullptr && channel_generation_ == generation) return channel_;
  // Dropped before resolving, so a failure leaves nothing stale behind and the next call tries
  // again. Callers that already hold the old channel keep it alive through their own pointer.
  channel_.reset();
  absl::StatusOr<ResolvedRoute> resolved =
      context_->resolve_route(src_endpoint_id_, dst_endpoint_id_);
  if (!resolved.ok()) return resolved.status();
  channel_ = resolved->channel;
  // Stores the generation the route was resolved under, not the one read above: an install may
  // have come in between, and the channel would then be labelled too old.
  channel_generation_ = resolved->generation;
  return channel_;
}

std::future<transport::ReadResult> RoutingContext::Communicator::read(
    const TensorReadRequest& request) {
  absl::StatusOr<std::shared_ptr<RouteChannel>> channel = freeze_route();
  if (!channel.ok()) return make_ready_read_result(channel.status(), request.key);
  return (*channel)->read(request);
}

std::future<transport::ReadResult> RoutingContext::Communicator::read_plan(const ReadPlan& plan) {
  const std::string key = plan_key(plan);
  if (absl::Status status = check_plan_for_read(plan); !status.ok()) {
    return make_ready_read_result(status, key);
  }
  // The first source slice speaks for the whole plan in the endpoint, protocol and rail checks
  // below.
  const ReadPlan::SourceSlice& first = plan.source_slices[0];
  if (first.src_endpoint_id != src_endpoint_id_ || first.dst_endpoint_id != dst_endpoint_id_) {
    return make_ready_read_result(
        absl::InvalidArgumentError(
            absl::StrCat("read plan route context does not match communicator endpoints: plan=",
                         first.src_endpoint_id, " -> ", first.dst_endpoint_id,
                         ", communicator=", src_endpoint_id_, " -> ", dst_endpoint_id_)),
        key);
  }
  absl::StatusOr<std::shared_ptr<RouteChannel>> channel = freeze_route();
  if (!channel.ok()) return make_ready_read_result(channel.status(), key);
  if (*channel == nullptr || (*channel)->hops.empty() || (*channel)->hops[0] == nullptr) {
    return make_ready_read_result(
        absl::FailedPreconditionError("read plan resolved an empty route channel"), key);
  }
  const Connection& hop = *(*channel)->hops[0];
  // AUTO on either side matches everything. A TCP plan passes on an AUTO connection but is refused
  // on an NVLINK one.
  if (first.protocol != hop.protocol() && first.protocol != kProtocolAuto &&
      hop.protocol() != kProtocolAuto) {
    return make_ready_read_result(
        absl::InvalidArgumentError(absl::StrCat(
            "read plan protocol does not match selected channel: plan=",
            protocol_name(first.protocol), " selected=", protocol_name(hop.protocol()))),
        key);
  }
  const int local_rail = hop.local_binding().rail;
  const int remote_rail = hop.remote_binding().rail;
  // One matching end is enough: plan rail 2 passes with local 2 and remote 3, and plan rail 1 is
  // refused. There is nothing to compare when the plan names no rail or neither binding has one.
  if (first.rail_id >= 0 && (local_rail >= 0 || remote_rail >= 0) && first.rail_id != local_rail &&
      first.rail_id != remote_rail) {
    return make_ready_read_result(
        absl::InvalidArgumentError(
            absl::StrCat("read plan rail_id does not match selected channel: plan=", first.rail_id,
                         " local=", local_rail, " remote=", remote_rail)),
        key);
  }
  return (*channel)->read_plan(plan);
}

// ---- the context

std::shared_ptr<RoutingContext> RoutingContext::create(Options options) {
  // The context must be owned by a shared_ptr, because communicator() calls shared_from_this; the
  // passkey steers construction through here.
  return std::make_shared<RoutingContext>(Passkey{}, std::move(options));
}

// Replaces the topology and all bindings in one step under the lock, so no resolution sees a new
// topology with old bindings. The higher generation makes each communicator resolve again at its
// next read.
void RoutingContext::install(std::shared_ptr<const Topology> topology,
                             std::vector<EndpointBinding> bindings) {
  absl::MutexLock lock(&mu_);
  topology_ = std::move(topology);
  bindings_.clear();
  for (EndpointBinding& binding : bindings) {
    // Copied out because the binding itself is moved into the map. When two bindings share an id,
    // the later one wins.
    std::string id = binding.endpoint_id;
    bindings_[std::move(id)] = std::move(binding);
  }
  ++topology_generation_;
}

uint64_t RoutingContext::topology_generation() const {
  absl::MutexLock lock(&mu_);
  return topology_generation_;
}

absl::StatusOr<std::shared_ptr<RoutingContext::Communicator>> RoutingContext::communicator(
    const std::string& src_endpoint_id, const std::string& dst_endpoint_id) {
  if (src_endpoint_id.empty() || dst_endpoint_id.empty()) {
    return absl::InvalidArgumentError("communicator endpoint ids must be non-empty");
  }
  absl::MutexLock lock(&mu_);
  // The map holds weak pointers because every communicator owns a reference to the context; strong
  // ones would form a cycle that keeps both alive.
  std::weak_ptr<Communicator>& entry =
      communicators_[absl::StrCat(src_endpoint_id, "->", dst_endpoint_id)];
  // Callers asking for the same pair share one communicator, and with it the frozen channel, as
  // long as someone holds it. An expired entry is filled again below.
  if (std::shared_ptr<Communicator> live = entry.lock()) return live;
  auto created =
      std::make_shared<Communicator>(src_endpoint_id, dst_endpoint_id, shared_from_this());
  entry = created;
  return created;
}

// Looks in one direction: a link from dst to src does not count. The caller holds the mutex and
// has checked that a topology is set, as for the other lookups below.
const TopologyLink* RoutingContext::find_direct_link_(const std::string& src,
                                                      const std::string& dst) const {
  for (const auto& [id, link] : topology_->links) {
    if (link.src_endpoint_id == src && link.dst_endpoint_id == dst) return &link;
  }
  return nullptr;
}

// Accepts the NIC at either end of a link, unlike the directed search above; it is the last resort
// for giving a fallback route a link.
const TopologyLink* RoutingContext::find_nic_link_(const TopologyEndpoint& nic) const {
  for (const auto& [id, link] : topology_->links) {  // ordered by id: the first is the smallest
    if (link.src_endpoint_id == nic.id || link.dst_endpoint_id == nic.id) return &link;
  }
  return nullptr;
}

// Derives a NIC's rail from the switches it is linked to: a switch link whose other end is
// "netsw_rail_3" puts it on rail 3. With several such links the lowest number wins, so rails 3 and
// 1 give 1; without any the result is -1.
int RoutingContext::nic_rail_(const TopologyEndpoint& nic) const {
  constexpr absl::string_view kPrefix = "netsw_rail_";
  int best = -1;
  for (const auto& [id, link] : topology_->links) {
    if (link.type != kLinkSwitch) continue;
    const std::string* other = nullptr;
    // The NIC may be at either end of the link, so the switch is whichever end is left.
    if (link.src_endpoint_id == nic.id) other = &link.dst_endpoint_id;
    if (link.dst_endpoint_id == nic.id) other = &link.src_endpoint_id;
    if (other == nullptr || other->size() <= 10 || !absl::StartsWith(*other, kPrefix)) continue;
    absl::string_view rest = absl::string_view(*other).substr(kPrefix.size());
    const bool negative = !rest.empty() && rest.front() == '-';
    std::optional<int> rail = parse_index(rest);
    // Ids with other text after the prefix or a negative number are passed over, not treated as an
    // error; "-0" counts as rail 0.
    if (!rail.has_value() || (negative && *rail != 0)) continue;
    if (best < 0 || *rail < best) best = *rail;
  }
  return best;
}

absl::StatusOr<std::pair<const TopologyEndpoint*, int>> RoutingContext::resolve_local_nic_(
    const std::string& src_id, const EndpointBinding& src_binding) const {
  // A source that is itself a NIC is used as it stands, without scoring.
  if (const TopologyEndpoint* src = topology_->find_endpoint(src_id);
      src != nullptr && is_nic(*src)) {
    return std::make_pair(src, nic_rail_(*src));
  }
  std::vector<const TopologyEndpoint*> nics;
  for (const auto& [id, endpoint] : topology_->endpoints) {
    if (is_nic(endpoint)) nics.push_back(&endpoint);
  }
  if (nics.empty()) return absl::NotFoundError("topology has no NIC endpoints for rail matching");
  std::sort(nics.begin(), nics.end(),
            [](const TopologyEndpoint* a, const TopologyEndpoint* b) { return a->id < b->id; });
  const AffinityTokens tokens = device_affinity_tokens(src_id, src_binding);
  const int preferred = src_binding.rail;
  const TopologyEndpoint* winner = nullptr;
  int winner_rail = -1;
  // Lower than every possible score, so a NIC with nothing but penalties can still win.
  int winner_score = INT_MIN;
  for (const TopologyEndpoint* nic : nics) {
    const int rail = nic_rail_(*nic);
    // Rail outweighs affinity. With preferred rail 1 and token gpu0, a NIC on rail 1 that does not
    // list gpu0 gets 200 - 40 + 5 = 165, while one on rail 0 that lists it gets -80 + 120 + 5 =
    // 45.
    int score = rail_score(preferred, rail) + affinity_score(*nic, tokens);
    if (rail >= 0) score += 5;
    if (score > winner_score) {  // ties keep the smaller id, which came first
      winner = nic;
      winner_rail = rail;
      winner_score = score;
    }
  }
  if (winner == nullptr) {
    return absl::NotFoundError(
        absl::StrCat("failed to resolve local NIC endpoint for source: ", src_id));
  }
  return std::make_pair(winner, winner_rail);
}

// Picks the address to talk to on the destination's node, which may belong to another endpoint
// than the one asked for, typically a NIC there.
absl::StatusOr<EndpointBinding> RoutingContext::select_remote_binding_(
    const EndpointBinding& dst_binding, int preferred_rail) const {
  if (dst_binding.node_id.empty()) {
    return absl::InvalidArgumentError("destination binding node_id is empty");
  }
  const AffinityTokens tokens = device_affinity_tokens(dst_binding.endpoint_id, dst_binding);
  std::vector<std::pair<int, const EndpointBinding*>> scored;
  for (const auto& [id, candidate] : bindings_) {
    // Candidates must be on the destination's node and reachable over the network; everything
    // after this is ranking.
    if (candidate.node_id != dst_binding.node_id || !has_network_address(candidate)) continue;
    const TopologyEndpoint* endpoint = topology_->find_endpoint(candidate.endpoint_id);
    int rail = candidate.rail;
    // The topology fills in a rail that the binding leaves open. It serves the scoring alone: the
    // binding is returned as stored, with its rail still negative.
    if (rail < 0 && endpoint != nullptr && is_nic(*endpoint)) rail = nic_rail_(*endpoint);
    int score = rail_score(preferred_rail, rail);
    if (dst_binding.rail >= 0 && rail == dst_binding.rail) score += 80;
    if (endpoint != nullptr) {
      // With preferred rail 1 and token gpu0, "nic_1" as a NIC on rail 1 that does not list gpu0
      // gets 200 + 30 - 40 + 20 + 5 = 215. The destination GPU's own binding, without a rail or a
      // listed device, gets 0 - 30 - 40 + 40 = -30.
      score += is_nic(*endpoint) ? 30 : -30;
      score += affinity_score(*endpoint, tokens);
    }
    if (candidate.endpoint_id == dst_binding.endpoint_id) score += 40;
    if (absl::StartsWith(candidate.endpoint_id, "nic_")) score += 20;
    if (rail >= 0) score += 5;
    scored.emplace_back(score, &candidate);
  }
  if (scored.empty()) {
    if (has_network_address(dst_binding)) return dst_binding;
    return absl::NotFoundError(
        absl::StrCat("no remote binding with network address for node: ", dst_binding.node_id));
  }
  // Highest score first and the smaller endpoint id on a tie, so equal inputs give the same choice
  // every time.
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->endpoint_id < b.second->endpoint_id;
  });
  return *scored.front().second;
}

// Builds a route for a pair without a direct link: local NIC first, then the rail to aim for, then
// the remote binding, then a link to account it to. Each step needs the result of the one before.
absl::StatusOr<RoutingContext::Fallback> RoutingContext::resolve_rail_fallback_(
    const std::string& src_id, const std::string& dst_id, const EndpointBinding& src_binding,
    const EndpointBinding& dst_binding) const {
  if (src_binding.node_id.empty() || dst_binding.node_id.empty()) {
    return absl::FailedPreconditionError(
        "rail-matched routing requires node_id in both endpoint bindings");
  }
  if (src_binding.node_id == dst_binding.node_id) {
    return absl::FailedPreconditionError(
        "rail-matched routing only applies to cross-node communication");
  }
  absl::StatusOr<std::pair<const TopologyEndpoint*, int>> nic =
      resolve_local_nic_(src_id, src_binding);
  if (!nic.ok()) return nic.status();
  const auto [local_nic, local_rail] = *nic;
  int preferred = local_rail;
  // The first known rail wins, in the order local NIC, source binding, destination binding: -1, 2,
  // 0 gives 2. If all are unknown it stays negative and rail_score treats every remote rail alike.
  for (int rail : {local_rail, src_binding.rail, dst_binding.rail}) {
    if (rail >= 0) {
      preferred = rail;
      break;
    }
  }
  absl::StatusOr<EndpointBinding> remote = select_remote_binding_(dst_binding, preferred);
  if (!remote.ok()) return remote.status();
  Fallback fallback;
  fallback.nic = local_nic;
  // A binding may name an endpoint that the topology does not have; the pointer is then null and
  // no direct link is looked up.
  fallback.remote_endpoint = topology_->find_endpoint(remote->endpoint_id);
  if (fallback.remote_endpoint != nullptr) {
    fallback.link = find_direct_link_(local_nic->id, fallback.remote_endpoint->id);
  }
  // May still be null when no link touches the NIC. The route remains usable, but has no link
  // statistics.
  if (fallback.link == nullptr) fallback.link = find_nic_link_(*local_nic);
  // Moved last, since the lookup above still reads its endpoint id.
  fallback.remote_binding = std::move(*remote);
  LOG(INFO) << "[routing] rail fallback selected: src=" << src_id << " dst=" << dst_id
            << " local_nic=" << local_nic->id << " local_rail=" << local_rail
            << " preferred_rail=" << preferred
            << " remote_endpoint=" << fallback.remote_binding.endpoint_id
            << " remote_rail=" << fallback.remote_binding.rail
            << " link=" << link_id_or_none(fallback.link);
  return fallback;
}

int32_t RoutingContext::select_protocol_(const TopologyEndpoint& src, const TopologyEndpoint& dst,
                                         const EndpointBinding& src_binding,
                                         const EndpointBinding& dst_binding) const {
  // The special protocols apply within one node. An unknown source node counts as remote, and a
  // fallback route, which always crosses nodes, ends here too.
  if (src_binding.node_id.empty() || src_binding.node_id != dst_binding.node_id) {
    return kProtocolAuto;
  }
  // Both ends must have the same device type. If the adapter exists but is not available, control
  // falls past the PCIe test, which wants type 2, and ends at AUTO.
  if (src.device_type == 3 && dst.device_type == 3 && options_.nvlink_enabled) {
    if (options_.nvlink_adapter == nullptr) return kProtocolAuto;
    if (options_.nvlink_adapter->available()) return kProtocolNvlink;
  }
  if (src.device_type == 2 && dst.device_type == 2 && options_.pcie_enabled &&
      options_.pcie_adapter != nullptr && options_.pcie_adapter->available()) {
    return kProtocolPcie;
  }
  return kProtocolAuto;
}

// Connections over the same link share one state, so its statistics add up across endpoint pairs.
// Without a link there is nothing to share and the result is null.
std::shared_ptr<LinkState> RoutingContext::get_or_create_link_state_(const TopologyLink* link) {
  if (link == nullptr) return nullptr;
  std::shared_ptr<LinkState>& state = link_states_[link->id];
  if (state == nullptr) state = std::make_shared<LinkState>(link->id);
  return state;
}

std::shared_ptr<Connection> RoutingContext::get_or_create_connection_(
    const std::string& src, const std::string& dst, const TopologyLink* link, int32_t protocol,
    const EndpointBinding& src_binding, const EndpointBinding& dst_binding) {
  ConnectionKey key{src, dst, protocol};
  if (auto it = connections_.find(key); it != connections_.end()) {
    VLOG(1) << "[routing] reusing cached connection: src=" << src << " dst=" << dst
            << " protocol=" << protocol_name(protocol);
    return it->second;
  }
  Connection::Options options;
  options.src_endpoint_id = src;
  options.dst_endpoint_id = dst;
  options.protocol = protocol;
  // A route without a link counts as P2P, and a link type other than switch or P2P is reported as
  // forward.
  options.link_type = link == nullptr             ? kLinkP2p
                      : link->type == kLinkSwitch ? kLinkSwitch
                      : link->type == kLinkP2p    ? kLinkP2p
                                                  : kLinkForward;
  // Keeps the topology alive for as long as the connection, because `link` on the next line is a
  // raw pointer into it and install may replace the context's own copy.
  options.topology = topology_;
  options.link = link;
  options.local_binding = src_binding;
  options.remote_binding = dst_binding;
  // AUTO and every protocol other than NVLINK and PCIE go to the engine adapter.
  options.adapter = protocol == kProtocolNvlink ? options_.nvlink_adapter
                    : protocol == kProtocolPcie ? options_.pcie_adapter
                                                : options_.engine_adapter;
  options.link_state = get_or_create_link_state_(link);
  options.runtime = options_.runtime;
  options.wait_bound = options_.read_wait_bound;
  auto connection = std::make_shared<Connection>(std::move(options));
  connections_[std::move(key)] = connection;
  LOG(INFO) << "[routing] connection created: src=" << src << " dst=" << dst
            << " protocol=" << protocol_name(protocol) << " adapter=" << adapter_name(protocol)
            << " type=" << link_type_name(connection->link_type())
            << " link=" << link_id_or_none(link);
  return connection;
}

absl::StatusOr<RoutingContext::ResolvedRoute> RoutingContext::resolve_route(
    const std::string& src_id, const std::string& dst_id) {
  // Held until return, as the helpers below read the topology and bindings without locking.
  // Methods that lock by themselves, such as topology_generation(), must not be called from here,
  // because the mutex is not reentrant.
  absl::MutexLock lock(&mu_);
  if (topology_ == nullptr) return absl::FailedPreconditionError("topology is not set");
  auto src_it = bindings_.find(src_id);
  if (src_it == bindings_.end()) {
    return absl::NotFoundError(absl::StrCat("missing endpoint binding for source: ", src_id));
  }
  auto dst_it = bindings_.find(dst_id);
  if (dst_it == bindings_.end()) {
    return absl::NotFoundError(absl::StrCat("missing endpoint binding for destination: ", dst_id));
  }
  const EndpointBinding& src_binding = src_it->second;
  // A copy, unlike the source binding, because a fallback replaces it with the chosen remote
  // binding.
  EndpointBinding dst_binding = dst_it->second;
  const TopologyEndpoint* src_endpoint = topology_->find_endpoint(src_id);
  const TopologyEndpoint* dst_endpoint = topology_->find_endpoint(dst_id);

  const TopologyLink* link = nullptr;
  bool fallback = false;
  if (src_endpoint != nullptr && dst_endpoint != nullptr) {
    link = find_direct_link_(src_id, dst_id);
  }
  if (link == nullptr) {
    absl::StatusOr<Fallback> chosen =
        resolve_rail_fallback_(src_id, dst_id, src_binding, dst_binding);
    // The message names a missing source endpoint first, then a missing destination; the
    // fallback's own reason is passed on when both endpoints exist.
    if (!chosen.ok()) {
      if (src_endpoint == nullptr) {
        return absl::NotFoundError(absl::StrCat(
            "source endpoint not found in topology and no rail-matched fallback: ", src_id));
      }
      if (dst_endpoint == nullptr) {
        return absl::NotFoundError(absl::StrCat(
            "destination endpoint not found in topology and no rail-matched fallback: ", dst_id));
      }
      return absl::NotFoundError(
          absl::StrCat("no direct link or rail-matched fallback between "
                       "endpoints: ",
                       src_id, " -> ", dst_id, " (", chosen.status().message(), ")"));
    }
    // From here the NIC stands in for the source when the protocol is chosen. The connection and
    // channel still carry the ids the caller asked for.
    src_endpoint = chosen->nic;
    if (chosen->remote_endpoint != nullptr) dst_endpoint = chosen->remote_endpoint;
    dst_binding = std::move(chosen->remote_binding);
    link = chosen->link;
    fallback = true;
  }
  // The destination can still be unknown to the topology after a fallback; with no device type to
  // compare, the protocol is AUTO.
  const int32_t protocol =
      src_endpoint != nullptr && dst_endpoint != nullptr
          ? select_protocol_(*src_endpoint, *dst_endpoint, src_binding, dst_binding)
          : kProtocolAuto;
  std::shared_ptr<Connection> connection =
      get_or_create_connection_(src_id, dst_id, link, protocol, src_binding, dst_binding);

  const char* path = nullptr;
  // The label is used in the log line alone. A direct link whose source has no node id is logged
  // as cross_node_direct.
  if (!fallback && !src_binding.node_id.empty() && src_binding.node_id == dst_binding.node_id) {
    path = src_id == dst_id ? "same_node_loopback" : "local_fanout";
  } else {
    path = fallback ? "cross_node_rail_fallback" : "cross_node_direct";
  }
  LOG(INFO) << "[routing] route resolved: src=" << src_id << " dst=" << dst_id << " path=" << path
            << " protocol=" << protocol_name(protocol) << " adapter=" << adapter_name(protocol)
            << " link=" << link_id_or_none(link)
            << " link_type=" << link_type_name(connection->link_type()) << " local={"
            << describe_endpoint_binding(src_binding) << "} remote={"
            << describe_endpoint_binding(dst_binding) << "}";

  // The channel object is new for each resolution, while the connection inside may be a cached one
  // with its statistics so far.
  auto channel = std::make_shared<RouteChannel>();
  channel->id = absl::StrCat(src_id, "->", dst_id, ":", protocol_name(protocol));
  channel->src_endpoint_id = src_id;
  channel->dst_endpoint_id = dst_id;
  channel->hops.push_back(std::move(connection));
  // The generation is read under the same lock as the route, which lets freeze_route tell later
  // whether the channel is out of date.
  return ResolvedRoute{std::move(channel), topology_generation_};
}

}  // namespace marrowgate::communicator::routing
