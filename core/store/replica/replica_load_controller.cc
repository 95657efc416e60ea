/*
 * Keeps the host and the GPU copy of one artifact, or of one view of it, as two state machines
 * behind one mutex, and moves bytes into them. A load reads from a source, a copy goes between the
 * two locations, and copy_from takes the GPU bytes of another controller; these roads ask the
 * authority for a plan, write the bytes, commit or abort that session and settle the location's
 * state. Waiters follow a location through its condition variable and its load epoch. Exports to
 * peers are serialized by export_mu_, which is taken before mutex_ wherever both are needed.
 */
#include "core/store/replica/replica_load_controller.h"

// Protocol of a load (ensure_loaded_async): on the caller's thread the location is allocated and
// marked LOADING; the task then waits for the GPU's load gate on the blocking executor, opens a
// load session, moves the bytes, commits (or aborts) the session, runs the post-load transform,
// applies the post-GPU-load policy (the host copy is evicted only after the transform has read
// nothing from it any more) and marks the location LOADED. Every way out of the task, including
// a task that its executor dropped unrun and an exception, leaves the location LOADED or FAILED,
// closes the session and passes the gate on.

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/substitute.h"
#include "core/common/gpu/async_copy_manager.h"
#include "core/common/memory/streaming_pinned_buffer.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/replica/collective/collective_groups.h"
#include "core/store/replica/collective/local_batched_load.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/replica/load_cancellation.h"
#include "glog/logging.h"

namespace marrowgate::store::replica {

using common::Future;
using common::Promise;
using common::Try;
using common::Unit;
using common::memory::MemoryLocation;

const char* to_string(MemoryState state) {
  switch (state) {
    case MemoryState::kUninitialized:
      return "UNINITIALIZED";
    case MemoryState::kUnallocated:
      return "UNALLOCATED";
    case MemoryState::kAllocated:
      return "ALLOCATED";
    case MemoryState::kLoading:
      return "LOADING";
    case MemoryState::kLoaded:
      return "LOADED";
    case MemoryState::kFailed:
      return "FAILED";
  }
  // Reached by a value outside the enumeration, such as one made by a cast. The switch has no
  // default, so a compiler that checks switches over enumerations can point at a state added
  // without a name.
  return "UNKNOWN";
}

// These names are more than log text: log_execution_commit_ compares the string with
// "GenericByteRangeExecutor" to choose its byte counts, and requested_executor_ and run_load_task_
// spell the same literals. Rename them together. A kind without a case of its own is reported as
// the generic executor.
const char* executor_name(ExecutorKind kind) {
  switch (kind) {
    case ExecutorKind::kTensorBatchedLocal:
      return "TensorBatchedLocalExecutor";
    case ExecutorKind::kOwnerFileCollective:
      return "OwnerFileCollectiveExecutor";
    default:
      return "GenericByteRangeExecutor";
  }
}

namespace {

std::string loc(MemoryLocation location) { return common::memory::to_string(location); }

// Turns a result known before any task was queued into a completed future, so that callers of the
// asynchronous methods see early refusals and late failures through the same channel.
Future<Unit> status_future(absl::Status status) {
  if (status.ok()) return common::make_future(Unit{});
  return Future<Unit>::make_error_future<Unit>(std::move(status));
}

// Loads into one GPU run one at a time, in the order they asked for the gate.
class GpuLoadGates {
 public:
  // Allocated once and not destroyed, so that a load task that ends while the process is exiting
  // can still pass its gate on without touching a dead object.
  static GpuLoadGates& instance() {
    static GpuLoadGates* const gates = new GpuLoadGates();
    return *gates;
  }

  // Takes a free gate at once, answering with a completed future, or queues a promise that
  // release() fulfils later. No thread blocks while it waits. An example for device 0: load A
  // finds the gate idle and marks it busy, then B and C queue; A's release wakes B, B's release
  // wakes C, and C's release finds no waiter and makes the gate idle again.
  Future<Unit> acquire(int32_t device) {
    absl::MutexLock lock(&mu_);
    Gate& gate = gates_[device];
    if (!gate.busy) {
      gate.busy = true;
      return common::make_future(Unit{});
    }
    // The future is taken from the promise at its place in the queue, under the lock; a release
    // can therefore not pop the promise before its future exists.
    gate.waiters.emplace_back();
    return gate.waiters.back().get_future();
  }

  // Hands the gate to the oldest waiter, or marks it idle when nobody waits. Call it once for each
  // acquire: an extra call would wake a waiter while the current holder is still loading.
  void release(int32_t device) {
    Promise<Unit> next;
    bool handed_on = false;
    {
      absl::MutexLock lock(&mu_);
      auto it = gates_.find(device);
      if (it == gates_.end()) return;
      if (it->second.waiters.empty()) {
        it->second.busy = false;
        return;
      }
      // busy stays true through a hand-over. Were it cleared here, a newcomer could take the gate
      // between this step and the waiter's start, and two loads would run on one device.
      next = std::move(it->second.waiters.front());
      it->second.waiters.pop_front();
      handed_on = true;
    }
    // Fulfilled with mu_ released: completing a promise may run what is chained to its future on
    // this thread, and that could call acquire or release, which take the same non-reentrant
    // mutex.
    if (handed_on) next.set_value(Unit{});
  }

 private:
  struct Gate {
    bool busy = false;
    std::deque<Promise<Unit>> waiters;
  };
  absl::Mutex mu_;
  absl::flat_hash_map<int32_t, Gate> gates_ ABSL_GUARDED_BY(mu_);
};

// Formats a plan's ranges for one log line and caps the text at eight entries, since a large
// artifact can have very many. Two ranges give "[{off=0, len=4}, {off=8, len=4}]", ten give the
// first eight followed by ", ...", and an empty list gives "[]".
std::string render_ranges(const std::vector<loader::ByteRange>& ranges) {
  std::string out = "[";
  const size_t shown = std::min<size_t>(ranges.size(), 8);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    absl::StrAppend(&out, "{off=", ranges[i].offset, ", len=", ranges[i].length, "}");
  }
  if (ranges.size() > 8) out += ", ...";
  out += "]";
  return out;
}

}  // namespace

// What one ensure_loaded_async call hands to its task. A task that never runs (its executor was
// gone) still fails the location and passes the gate on when it is destroyed.
struct ReplicaLoadController::LoadTask {
  // A shared reference, so the controller outlives its queued task even when its owner lets go
  // meanwhile; the destructor below still needs it to record a failure.
  std::shared_ptr<ReplicaLoadController> controller;
  // May be null when a batched executor does the load, since that one works from its own inputs.
  // run_load_task_ checks it before the generic executor reads through it.
  std::unique_ptr<loader::SeekableSource> source;
  MemoryLocation target = MemoryLocation::kNone;
  int concurrency = 1;
  // When absent, plan_load is given no choice of chunks.
  std::optional<std::vector<uint32_t>> chunk_indices;
  std::function<absl::Status()> post_load_transform;
  std::optional<ExecutionStrategyPlan> plan;
  std::optional<CollectiveLoadInputs> collective;
  std::optional<LocalBatchedLoadInputs> local_batched;
  int32_t device = -1;
  // Set once the load has asked for its device's gate. Host loads leave it false, and the
  // destructor then does not touch the gates.
  bool gated = false;
  // Set as the first step of the queued continuation. From then on the task's own code settles the
  // location, and the destructor must not overwrite that outcome with a failure.
  bool ran = false;

  // The location is failed before the gate is passed on, so the next load on the device does not
  // begin while this one still looks LOADING. A task given up before it was queued, as when the
  // executor is gone, comes through here too.
  ~LoadTask() {
    if (!ran && controller != nullptr) {
      controller->record_failure_and_fail_(target, "load task was dropped before it ran");
    }
    if (gated) GpuLoadGates::instance().release(device);
  }
};

// ---------------------------------------------------------------------------------------------
// Construction and destruction.

absl::StatusOr<std::shared_ptr<ReplicaLoadController>> ReplicaLoadController::create(
    Options options) {
  // Both checks come before anything is built: the loads need the runtime's executors, and the
  // host region is reserved below with exactly artifact_size bytes.
  if (options.runtime == nullptr) {
    return absl::InvalidArgumentError("ReplicaLoadController requires an asynchronous runtime");
  }
  if (options.artifact_size == 0) {
    return absl::InvalidArgumentError("Artifact size must be set before UMA allocation");
  }
  // The object must be owned by a shared_ptr from the start, because ensure_loaded_async and
  // try_copy_async call shared_from_this() to keep it alive for their tasks.
  std::shared_ptr<ReplicaLoadController> controller(new ReplicaLoadController(std::move(options)));
  // The host region is reserved for GPU replicas too, before any load. On failure the controller
  // is destroyed here, and its destructor accepts a replica the authority does not know
  // (NotFound).
  if (absl::Status s = controller->allocate_uma_replica_(); !s.ok()) return s;
  if (controller->replica_key_.device.kind == DeviceKey::Kind::kGpu &&
      controller->replica_key_.device.device_id >= 0) {
    // A stream that cannot be made does not fail the creation; it is logged, and
    // allocate_gpu_memory_ later refuses with "CUDA stream not initialized.". The helper is one of
    // the _locked_ methods, hence the lock although no other thread knows the object yet.
    absl::MutexLock lock(&controller->mutex_);
    absl::Status s = controller->ensure_gpu_stream_initialized_locked_();
    if (!s.ok()) {
      LOG(ERROR) << controller->prefix_()
                 << "Failed to initialize CUDA stream during construction: " << s;
    }
  }
  return controller;
}

// C++ initializes members in the order the class declares them, not in the order of this list.
// authority_ reads uma_chunk_bytes_, and transfer_service_ and export_registry_ are built from
// authority_ and other members, so the declarations must keep the members that are read ahead of
// those that read them. staging_chunk_count_ is raised to at least 1, so a setting of 0 still
// gives copy_from_staged_ one slot to work with.
ReplicaLoadController::ReplicaLoadController(Options options)
    : replica_key_{std::move(options.artifact_id), std::move(options.view_id),
                   canonical_device(options.device), 0},
      artifact_size_(options.artifact_size),
      memory_tiers_(options.memory_tiers),
      runtime_(std::move(options.runtime)),
      pinned_pool_(std::move(options.pinned_pool)),
      transfer_options_(options.transfer),
      staging_chunk_count_(std::max<uint64_t>(options.staging_chunk_count, 1)),
      uma_chunk_bytes_(options.uma_chunk_bytes),
      authority_(UnifiedMemoryAuthority::create(
          uma_chunk_bytes_, options.cpu_shared_memory, GpuUuidRegistry::instance(),
          std::move(options.host_reserve), std::move(options.packed_host_arena))),
      transfer_service_(std::make_shared<TransferService>(
          pinned_pool_, authority_, replica_key_, transfer_options_, options.staging_chunk_count)),
      export_registry_(std::make_shared<MemoryExportRegistry>(authority_)) {
  absl::MutexLock lock(&mutex_);
  cpu_.state = MemoryState::kUnallocated;
  gpu_.state = MemoryState::kUnallocated;
}

ReplicaLoadController::~ReplicaLoadController() {
  // Withdraw exports first, so that no peer reads memory that is about to go. A lane that still
  // sends from host memory then (its read outlasting the unregistration's drain) holds the
  // export's pin through its registration's keep-alive: the release below leaves the region
  // mapped until that lane lets go, and nothing else can be mapped where it sends from.
  absl::MutexLock export_lock(&export_mu_);
  for (MemoryLocation location : {MemoryLocation::kCpu, MemoryLocation::kGpu}) {
    ChunkExportRecord record;
    ITensorRegistrar* registrar = nullptr;
    {
      absl::MutexLock lock(&mutex_);
      LocationState* st = location_locked_(location);
      // A location that is not exported, or has no registrar to withdraw through, is skipped. The
      // record and the registrar are copied out, so that the withdrawal below runs without mutex_.
      if (!st->exported || st->registrar == nullptr) continue;
      record = st->export_record;
      registrar = st->registrar;
    }
    absl::Status s = export_registry_->unexport_chunks(replica_key_, record, *registrar);
    // A destructor has nobody to report to, so a failed withdrawal is logged and the teardown goes
    // on to the other location and the stream.
    if (!s.ok()) LOG(WARNING) << prefix_() << "unexport during destructor failed: " << s;
  }
  cuda::cudaStream_t stream = nullptr;
  {
    absl::MutexLock lock(&mutex_);
    // The stream is taken out of the state under the lock and drained outside it, so that waiting
    // for the device does not hold the mutex.
    stream = std::exchange(gpu_.stream, nullptr);
    gpu_.stream_initialized = false;
  }
  if (stream != nullptr) {
    // The drain comes before the GPU memory is let go further down: work still queued on the
    // stream could otherwise write into an allocation that was already freed or handed to someone
    // else.
    VLOG(1) << prefix_() << "Synchronizing stream " << stream << " in destructor.";
    if (absl::Status s = cuda::stream_synchronize(stream); !s.ok()) {
      LOG(ERROR) << prefix_() << "Failed to synchronize CUDA stream " << stream
                 << " during destruction: " << s.message();
    }
    if (absl::Status s = cuda::stream_destroy(stream); !s.ok()) {
      LOG(ERROR) << prefix_() << "Failed to destroy CUDA stream " << stream << ": " << s.message();
    } else {
      VLOG(1) << prefix_() << "Successfully destroyed stream " << stream << ".";
    }
  }
  {
    absl::MutexLock lock(&mutex_);
    // Drops this controller's reference. Others that hold the same shared handle, such as a copy
    // in flight or a caller of gpu_device_memory, keep the allocation alive until they let go as
    // well.
    release_gpu_memory_object_locked_();
    VLOG(2) << prefix_() << "Destructor finished.";
  }
  // Last, after exports, stream and GPU handle are dealt with. NotFound means the authority holds
  // nothing for this key, which is the case after a failed reservation in create().
  absl::Status released = authority_->release_replica(replica_key_);
  if (!released.ok() && !absl::IsNotFound(released)) {
    LOG(WARNING) << prefix_() << "UMA release during destructor failed: " << released;
  }
}

std::string ReplicaLoadController::prefix_() const {
  return absl::StrCat("ReplicaLoadController(", replica_key_.artifact_id, "): ");
}

// Maps a location to its state record, or to null for a value that is neither host nor GPU. The
// pointer refers to a member, so it stays valid across a wait that gives up the mutex for a while;
// its fields may be read under the lock alone.
ReplicaLoadController::LocationState* ReplicaLoadController::location_locked_(
    MemoryLocation location) {
  if (location == MemoryLocation::kCpu) return &cpu_;
  if (location == MemoryLocation::kGpu) return &gpu_;
  return nullptr;
}

const ReplicaLoadController::LocationState* ReplicaLoadController::location_locked_(
    MemoryLocation location) const {
  if (location == MemoryLocation::kCpu) return &cpu_;
  if (location == MemoryLocation::kGpu) return &gpu_;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// States.

absl::Status ReplicaLoadController::set_state_locked_(MemoryLocation location, MemoryState state) {
  // The common road for state changes: it wakes the waiters, counts load epochs and drops the
  // details of an old failure. It does not judge whether a transition makes sense; the callers
  // check that. An invalid location is the one error it returns.
  LocationState* st = location_locked_(location);
  if (st == nullptr) {
    LOG(ERROR) << prefix_() << "Invalid location for set_state_locked: " << loc(location);
    return absl::InvalidArgumentError("Invalid location");
  }
  // Setting the state a location already has is no event: no epoch is counted and nobody is woken.
  // LOADED set twice therefore counts as one load.
  if (st->state == state) {
    VLOG(2) << prefix_() << "State for " << loc(location) << " already " << to_string(state)
            << ". No change.";
    return absl::OkStatus();
  }
  // The message and both flags describe the failure being left. Kept, they would be reported for a
  // later failure that has another cause, and release_memory would choose its log line by them.
  if (st->state == MemoryState::kFailed) {
    st->failure_message.clear();
    st->failed_by_cancel = false;
    st->failed_by_retire = false;
  }
  if (location == MemoryLocation::kCpu && state == MemoryState::kLoaded) {
    // The host bytes are final: sealed before anyone can see the location loaded, so that no
    // reader's descriptor of the memfd can ever change them (the handle socket hands out sealed
    // files only).
    if (absl::Status sealed = authority_->seal_cpu_region(replica_key_);
        !sealed.ok() && !absl::IsNotFound(sealed)) {
      LOG(WARNING) << prefix_() << "host memfd left unsealed; readers cannot fetch it: " << sealed;
    }
  }
  VLOG(1) << prefix_() << loc(location) << " state changing from " << to_string(st->state) << " to "
          << to_string(state) << " (device=" << replica_key_.device.device_id << ")";
  st->state = state;
  // Lets wait_for_state recognise a load that completed and was evicted again before the waiter
  // got to run.
  if (state == MemoryState::kLoaded) ++st->load_epoch;
  // Wakes every waiter rather than one: waiters on the same location may want different states,
  // and a single wake-up could go to one that has to keep waiting.
  st->state_cv.SignalAll();
  return absl::OkStatus();
}

absl::Status ReplicaLoadController::set_state(MemoryLocation location, MemoryState state) {
  absl::MutexLock lock(&mutex_);
  return set_state_locked_(location, state);
}

MemoryState ReplicaLoadController::get_state(MemoryLocation location) const {
  absl::MutexLock lock(&mutex_);
  const LocationState* st = location_locked_(location);
  if (st == nullptr) {
    LOG(WARNING) << prefix_()
                 << "get_state called with invalid location: " << static_cast<int>(location);
    return MemoryState::kUninitialized;
  }
  return st->state;
}

// Marks a location FAILED together with the text that wait_for_state reports to its waiters. State
// and message change under one lock, so a woken waiter cannot see the failure without its reason.
// `cancelled` makes the later release log quietly. A location that is already FAILED gets its
// message replaced.
void ReplicaLoadController::record_failure_and_fail_(MemoryLocation location, std::string message,
                                                     bool cancelled) {
  absl::MutexLock lock(&mutex_);
  LocationState* st = location_locked_(location);
  absl::Status s = set_state_locked_(location, MemoryState::kFailed);
  // Stored after the change: leaving FAILED clears the message, entering it keeps this one.
  if (st != nullptr) {
    st->failure_message = std::move(message);
    st->failed_by_cancel = cancelled;
  }
  if (!s.ok()) LOG(WARNING) << "record_failure_and_fail_: failed to set state to FAILED: " << s;
}

// Makes the controller's own stream on first use and keeps it until destruction; later calls
// return at once. A failed attempt stores nothing, so a later call tries again.
absl::Status ReplicaLoadController::ensure_gpu_stream_initialized_locked_() {
  if (gpu_.stream_initialized && gpu_.stream != nullptr) return absl::OkStatus();
  const int32_t device = replica_key_.device.device_id;
  if (device < 0) return absl::FailedPreconditionError("Local CUDA device id not set");
  // CUDA creates a stream on the calling thread's current device, so the device has to be selected
  // first; the thread may have been working with another one.
  if (absl::Status s = cuda::set_device(device); !s.ok()) {
    LOG(ERROR) << prefix_()
               << "Failed to set CUDA device in ensure_gpu_stream_initialized_locked_: " << s;
    return s;
  }
  cuda::cudaStream_t stream = nullptr;
  if (absl::Status s = cuda::stream_create_with_flags(&stream, 1); !s.ok()) {
    LOG(ERROR) << prefix_()
               << "Failed to create CUDA stream in ensure_gpu_stream_initialized_locked_: " << s;
    return s;
  }
  // Stored only after both CUDA calls succeeded, so the pointer and the flag change together.
  gpu_.stream = stream;
  gpu_.stream_initialized = true;
  VLOG(2) << prefix_() << "Created CUDA stream " << stream << " on device " << device << ".";
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Allocation and release.

absl::Status ReplicaLoadController::allocate_uma_replica_() {
  // Cheap way out for repeated calls: create() makes the first reservation, and try_copy_async
  // calls again when the authority has no region for the key.
  if (authority_->has_allocation(replica_key_)) return absl::OkStatus();
  absl::Status s = authority_->allocate_replica(replica_key_, artifact_size_);
  // Two callers that both found the region missing: the second finds it made. A region already
  // there is the replica's own and is used as it is; a fatal check here would stop the daemon
  // with every other replica in it.
  if (absl::IsAlreadyExists(s)) return absl::OkStatus();
  if (!s.ok()) return s;
  // Verbose: a put of byte artifacts makes one per body, so at INFO a client could flood the log.
  VLOG(1) << prefix_() << "Allocated unified memory for " << artifact_size_ << " bytes";
  return absl::OkStatus();
}

// Brings a location from UNALLOCATED to ALLOCATED, the state a copy demands of its destination. A
// location already past UNALLOCATED is left alone and answered OK, so OK does not prove that the
// location is ALLOCATED now.
absl::Status ReplicaLoadController::allocate_memory(MemoryLocation location) {
  if (location == MemoryLocation::kGpu) return allocate_gpu_memory_();
  if (location == MemoryLocation::kCpu) return allocate_cpu_memory_();
  return absl::InvalidArgumentError(
      absl::Substitute("ReplicaLoadController($0): Invalid location for allocation: $1",
                       replica_key_.artifact_id, loc(location)));
}

// Reserves no bytes: the host region comes from allocate_uma_replica_, and here the state alone
// moves. That also covers a host copy that was evicted, whose state went back to UNALLOCATED.
absl::Status ReplicaLoadController::allocate_cpu_memory_() {
  absl::MutexLock lock(&mutex_);
  if (cpu_.state == MemoryState::kUninitialized) {
    return absl::FailedPreconditionError(absl::Substitute(
        "ReplicaLoadController($0): Cannot allocate CPU memory. Expected UNALLOCATED state, but "
        "found $1.",
        replica_key_.artifact_id, "UNINITIALIZED"));
  }
  if (cpu_.state != MemoryState::kUnallocated) {
    VLOG(1) << prefix_() << "CPU already in state " << to_string(cpu_.state)
            << ". Allocation request ignored.";
    return absl::OkStatus();
  }
  return set_state_locked_(MemoryLocation::kCpu, MemoryState::kAllocated);
}

// Works in three steps: check the state under the lock, allocate with the lock released so that
// state queries are not held up by the device, then lock again to store the handle and the new
// state. A failed allocation leaves the location FAILED, not UNALLOCATED.
absl::Status ReplicaLoadController::allocate_gpu_memory_() {
  const int32_t device = replica_key_.device.device_id;
  {
    absl::MutexLock lock(&mutex_);
    if (!gpu_.stream_initialized || gpu_.stream == nullptr) {
      return absl::InternalError("CUDA stream not initialized.");
    }
    if (gpu_.state == MemoryState::kUninitialized) {
      return absl::FailedPreconditionError(absl::Substitute(
          "ReplicaLoadController($0): Cannot allocate GPU memory. Expected UNALLOCATED state, "
          "but found $1.",
          replica_key_.artifact_id, "UNINITIALIZED"));
    }
    if (gpu_.state != MemoryState::kUnallocated) {
      VLOG(1) << prefix_() << "GPU memory already in state " << to_string(gpu_.state)
              << ". Allocation request ignored.";
      return absl::OkStatus();
    }
  }
  VLOG(1) << prefix_() << "Requesting GPU allocation from UMA for " << artifact_size_
          << " bytes on device " << device << ".";
  absl::StatusOr<std::shared_ptr<common::memory::GpuDeviceMemory>> memory =
      authority_->allocate_gpu(replica_key_, device);
  absl::MutexLock lock(&mutex_);
  if (memory.ok() && *memory != nullptr) {
    // The handle is stored before the state says ALLOCATED, under the same lock, so whoever sees
    // that state also finds the memory behind it.
    gpu_.memory = *memory;
    LOG(INFO) << prefix_() << "UMA GPU allocation successful (device=" << device
              << ", ptr=" << (*memory)->device_ptr << ", size=" << artifact_size_ << ")";
    return set_state_locked_(MemoryLocation::kGpu, MemoryState::kAllocated);
  }
  // An OK answer with a null handle is treated as a failure as well; letting it through would
  // leave an ALLOCATED location without memory.
  const absl::Status error =
      memory.ok() ? absl::InternalError("allocation returned no memory") : memory.status();
  if (absl::Status s = set_state_locked_(MemoryLocation::kGpu, MemoryState::kFailed); !s.ok()) {
    LOG(WARNING) << "allocate_gpu_memory: failed to set state to FAILED after UMA alloc error: "
                 << s;
  }
  // Reading CUDA's last error also clears it. Left in place, it could be picked up by a later,
  // unrelated check on this thread and blamed on the wrong call.
  if (absl::Status stale = cuda::get_last_error(); !stale.ok()) {
    VLOG(1) << prefix_() << "drained stale CUDA error after allocation failure: " << stale;
  }
  // Each allocation failure is reported with this one code, whatever the authority answered; the
  // original text survives in the message. Callers can therefore recognise a lack of memory
  // without knowing the authority's own codes.
  return absl::ResourceExhaustedError(
      absl::Substitute("ReplicaLoadController($0): Failed UMA GPU allocation on device $1: $2",
                       replica_key_.artifact_id, device, error.message()));
}

// Gives a location's memory back unless a load is running or peers may read it; in both cases the
// answer is FailedPrecondition and nothing changes. Releasing what is already UNALLOCATED is OK.
// The mutex is held throughout, so no load or export can begin between the checks and the release.
absl::Status ReplicaLoadController::release_memory(MemoryLocation location) {
  absl::MutexLock lock(&mutex_);
  if (location != MemoryLocation::kCpu && location != MemoryLocation::kGpu) {
    return absl::InvalidArgumentError(
        absl::Substitute("ReplicaLoadController($0): Invalid location for release: $1",
                         replica_key_.artifact_id, loc(location)));
  }
  // Exported memory stays while peers may read it: the export (or a client lease's mark) must be
  // withdrawn first. Released, a later load (or another replica) would write memory peers read.
  const bool exported = authority_->exported_chunk_count(replica_key_, location) > 0 ||
                        location_locked_(location)->exporting;
  if (location == MemoryLocation::kCpu) {
    VLOG(2) << prefix_() << "release_memory called for CPU";
    // Asked before the export check, so a repeated release stays OK.
    if (cpu_.state == MemoryState::kUnallocated) return absl::OkStatus();
    if (cpu_.state == MemoryState::kLoading) {
      return absl::FailedPreconditionError(absl::Substitute(
          "ReplicaLoadController($0): Cannot release CPU memory while a load is in progress.",
          replica_key_.artifact_id));
    }
    if (exported) {
      return absl::FailedPreconditionError(absl::Substitute(
          "ReplicaLoadController($0): Cannot release CPU memory while its chunks are exported.",
          replica_key_.artifact_id));
    }
    // The pages themselves go back (a memfd-backed region keeps them in its file otherwise, and
    // released host memory would never be returned); chunks that are pinned or held for the
    // stable tier stay, and every released chunk must be loaded again before it is read.
    if (absl::Status evicted = authority_->post_gpu_load_policy(
            replica_key_, std::numeric_limits<uint64_t>::max(), PostGpuLoadPolicy::kEvictCpu);
        !evicted.ok() && !absl::IsFailedPrecondition(evicted)) {
      LOG(WARNING) << prefix_() << "releasing the CPU pages failed: " << evicted;
    }
    // A FAILED host copy goes back to UNALLOCATED too, which clears its failure message. The GPU
    // branch differs: there FAILED survives the release.
    return set_state_locked_(MemoryLocation::kCpu, MemoryState::kUnallocated);
  }
  const int32_t device = replica_key_.device.device_id;
  VLOG(2) << prefix_() << "Requesting release for GPU (device=" << device
          << ", current state: " << to_string(gpu_.state) << ")";
  if (gpu_.state == MemoryState::kUninitialized || gpu_.state == MemoryState::kUnallocated) {
    VLOG(2) << prefix_() << "Memory for GPU already released or uninitialized. No action taken.";
    return absl::OkStatus();
  }
  if (gpu_.state == MemoryState::kLoading) {
    LOG(INFO) << prefix_() << "Release requested for GPU while LOADING (device=" << device
              << "). Returning FailedPrecondition without releasing.";
    return absl::FailedPreconditionError(absl::Substitute(
        "ReplicaLoadController($0): Cannot release $1 memory while a load is in progress.",
        replica_key_.artifact_id, "GPU"));
  }
  if (exported) {
    return absl::FailedPreconditionError(absl::Substitute(
        "ReplicaLoadController($0): Cannot release GPU memory while its chunks are exported.",
        replica_key_.artifact_id));
  }
  if (device >= 0) {
    // The authority lets go first and the local handle follows. NotFound means it has nothing left
    // for the device, so the local cleanup still runs; another error returns with the handle and
    // the state untouched, and the release can be tried again.
    absl::Status s = authority_->release_gpu_device(replica_key_, device, /*drop_allocation=*/true);
    if (absl::IsNotFound(s)) {
      VLOG(1) << prefix_() << "UMA release_gpu_device returned NotFound; proceeding with local "
              << "cleanup.";
    } else if (!s.ok()) {
      LOG(WARNING) << prefix_() << "UMA release_gpu_device returned: " << s;
      return s;
    }
  }
  release_gpu_memory_object_locked_();
  // The checks above found no exported chunk and no export under way, so a flag still set
  // describes a registration that is gone. Left set, enable_remote_memory_access would answer with
  // the old record.
  if (gpu_.exported) {
    VLOG(2) << prefix_() << "Clearing GPU communication registration as memory is being released.";
    gpu_.exported = false;
  }
  // The location stays FAILED in these three branches, and the failure message stays with it; what
  // differs is how loudly the release is logged. Waiters that arrive later still learn why the
  // load failed.
  if (gpu_.state == MemoryState::kFailed && gpu_.failed_by_cancel) {
    // Departs from the WARNING every FAILED location gets: a load the daemon's shutdown cancelled
    // ended in order (its reads stopped, its copies drained), so releasing it was never unsafe,
    // and a WARNING naming an unsafe release sent operators after a fault on every Ctrl-C.
    VLOG(1) << prefix_() << "Resources for GPU released after its load was cancelled; state "
            << "remains FAILED.";
  } else if (gpu_.state == MemoryState::kFailed && gpu_.failed_by_retire) {
    // Likewise a location retired after its load ended (its bytes failed their check): the
    // request's refusal says what happened, and the WARNING would call that check unsafe.
    VLOG(1) << prefix_() << "Resources for GPU released after it was retired; state remains "
            << "FAILED.";
  } else if (gpu_.state == MemoryState::kFailed) {
    LOG(WARNING) << prefix_()
                 << "Resources for GPU released, but state remains FAILED due to earlier unsafe "
                    "release during LOADING.";
  } else {
    (void)set_state_locked_(MemoryLocation::kGpu, MemoryState::kUnallocated);
  }
  VLOG(1) << prefix_() << "Finished release process for GPU (device=" << device
          << "). Final state: " << to_string(gpu_.state);
  return absl::OkStatus();
}

// Drops the controller's own share of the allocation and does nothing when there is none. The
// memory is freed when the last holder of the shared handle lets go, which may be later than this
// call.
void ReplicaLoadController::release_gpu_memory_object_locked_() {
  if (gpu_.memory == nullptr) return;
  VLOG(2) << prefix_() << "Releasing allocated GPU memory object (pointer "
          << gpu_.memory->device_ptr << " will be freed/returned to pool by GpuDeviceMemory dtor).";
  gpu_.memory.reset();
}

// ---------------------------------------------------------------------------------------------
// Pointers and handles.

void* ReplicaLoadController::base_pointer_locked_(MemoryLocation location) const {
  // The two locations differ on purpose while LOADING: the GPU pointer is given out, because
  // load_destination_ asks for it after the state has already moved to LOADING, whereas the host
  // pointer is withheld until the load has ended.
  if (location == MemoryLocation::kGpu) {
    if (gpu_.state == MemoryState::kUninitialized || gpu_.state == MemoryState::kUnallocated ||
        gpu_.state == MemoryState::kFailed) {
      return nullptr;
    }
    // The handle this controller holds comes first; the authority is asked when there is none, so
    // the pointer can exist although gpu_.memory is null.
    if (gpu_.memory != nullptr) return gpu_.memory->device_ptr;
    return authority_->gpu_base(replica_key_, replica_key_.device.device_id);
  }
  if (location == MemoryLocation::kCpu) {
    if (cpu_.state == MemoryState::kAllocated || cpu_.state == MemoryState::kLoaded) {
      return authority_->cpu_base(replica_key_);
    }
  }
  return nullptr;
}

// Answers with one base pointer, or with an empty vector when the location has no usable memory.
// Callers must test for empty before they take the first element. The pointer by itself keeps
// nothing alive; gpu_allocation_view and hold_host_bytes return an owner with it.
std::vector<void*> ReplicaLoadController::get_pointer(MemoryLocation location) const {
  absl::MutexLock lock(&mutex_);
  void* base = base_pointer_locked_(location);
  if (base != nullptr) return {base};
  if (location == MemoryLocation::kGpu) {
    VLOG(2) << prefix_() << "get_pointer(GPU) returning empty. State: " << to_string(gpu_.state);
  } else if (location == MemoryLocation::kCpu) {
    VLOG(2) << prefix_() << "get_pointer(CPU) returning null. State: " << to_string(cpu_.state)
            << ", StreamingBuffer valid: " << transfer_service_->has_streaming_buffer();
  } else {
    LOG(WARNING) << prefix_()
                 << "get_pointer called with invalid location: " << static_cast<int>(location);
  }
  return {};
}

// A shared reference, null before an allocation and after a release. While a caller holds it,
// release_memory can drop the controller's share without the device memory going away.
std::shared_ptr<common::memory::GpuDeviceMemory> ReplicaLoadController::gpu_device_memory() const {
  absl::MutexLock lock(&mutex_);
  return gpu_.memory;
}

absl::StatusOr<ReplicaLoadController::GpuAllocationView>
ReplicaLoadController::gpu_allocation_view() const {
  // Pointer and owner are read under one lock, so they belong to the same allocation even if
  // another thread releases and allocates again right after.
  absl::MutexLock lock(&mutex_);
  if (gpu_.memory == nullptr) return absl::FailedPreconditionError("GPU allocation not available");
  void* base = base_pointer_locked_(MemoryLocation::kGpu);
  if (base == nullptr) return absl::FailedPreconditionError("GPU base pointer not available");
  return GpuAllocationView{base, gpu_.memory};
}

absl::StatusOr<ReplicaLoadController::HeldHostBytes> ReplicaLoadController::hold_host_bytes(
    bool loaded_only) const {
  // Pinned under the mutex: a release, which drops the pages of unpinned chunks under it, comes
  // either before (and the state says so) or after (and leaves the pinned pages alone).
  absl::MutexLock lock(&mutex_);
  if (loaded_only && cpu_.state != MemoryState::kAllocated && cpu_.state != MemoryState::kLoaded) {
    return absl::FailedPreconditionError(
        absl::StrCat(prefix_(), "host memory is ", to_string(cpu_.state)));
  }
  MG_ASSIGN_OR_RETURN(UnifiedMemoryAuthority::ReadPin pin, authority_->pin_for_read(replica_key_));
  // The pin travels with the pointer: base and bytes may be used for as long as the caller keeps
  // the returned object, and no longer.
  return HeldHostBytes{pin.base, pin.bytes, std::move(pin.pin)};
}

// The handle other processes open to map this GPU memory. It is given out while the load still
// runs, so having it says nothing about the bytes; a reader has to wait for LOADED separately.
absl::StatusOr<cuda::cudaIpcMemHandle_t> ReplicaLoadController::gpu_memory() const {
  absl::MutexLock lock(&mutex_);
  if (gpu_.state != MemoryState::kAllocated && gpu_.state != MemoryState::kLoading &&
      gpu_.state != MemoryState::kLoaded) {
    return absl::FailedPreconditionError("GPU memory is not yet allocated");
  }
  if (gpu_.memory == nullptr)
    return absl::NotFoundError("GpuDeviceMemory object is not initialised");
  return gpu_.memory->ipc_handle;
}

void ReplicaLoadController::attach_memory_tier_budget(std::shared_ptr<MemoryTierBudget> budget) {
  authority_->attach_budget(std::move(budget));
}

// ---------------------------------------------------------------------------------------------
// Exports and chunk states.

absl::StatusOr<ChunkExportRecord> ReplicaLoadController::enable_remote_memory_access(
    MemoryLocation location, const std::vector<uint32_t>& chunks, ITensorRegistrar& registrar,
    ExportGate gate) {
  // export_mu_ keeps exports of this controller one at a time while the communicator works;
  // mutex_ is not held then: an unexport waits for the peers' reads in flight, and a slow peer
  // would hold every state query, load and release of the replica meanwhile. An export already
  // made is answered as it is (a second registration would leave the first one's keys behind),
  // and only loaded bytes, or bytes the caller vouches for, are shown to peers.
  absl::MutexLock export_lock(&export_mu_);
  {
    // Everything that can refuse the export is decided here, before the communicator is involved,
    // so a refused request leaves no trace in the state.
    absl::MutexLock lock(&mutex_);
    LocationState* st = location_locked_(location);
    if (st == nullptr) return absl::InvalidArgumentError("Invalid location for export");
    // The first export wins: the requested chunks, registrar and gate are not compared with those
    // it was made with. For another set of chunks the export has to be withdrawn first.
    if (st->exported) return st->export_record;
    // Only loaded bytes are shown to peers, or bytes the caller filled and vouches for.
    const bool filled = gate == ExportGate::kFilledByCaller && st->state == MemoryState::kAllocated;
    if (st->state != MemoryState::kLoaded && !filled) {
      return absl::FailedPreconditionError(
          absl::StrCat("Cannot export ", loc(location), " memory in state ", to_string(st->state)));
    }
    // Stands in for the mutex while the communicator works: release_memory refuses a location with
    // this mark, and the post-load policy leaves such a host copy's state alone. Without it the
    // memory could be released while it is being registered.
    st->exporting = true;
  }
  absl::StatusOr<ChunkExportRecord> record = export_registry_->export_chunks(
      replica_key_, location, chunks.data(), chunks.size(), registrar);
  absl::MutexLock lock(&mutex_);
  LocationState* st = location_locked_(location);
  // Cleared before the result is looked at, so a failed export does not leave the location
  // unreleasable.
  st->exporting = false;
  if (!record.ok()) return record.status();
  st->export_record = *record;
  // A plain pointer without ownership: the registrar has to outlive the export, because retire and
  // the destructor withdraw through it.
  st->registrar = &registrar;
  st->exported = true;
  return record;
}

absl::Status ReplicaLoadController::disable_remote_memory_access(MemoryLocation location,
                                                                 ITensorRegistrar& registrar) {
  absl::MutexLock export_lock(&export_mu_);
  ChunkExportRecord record;
  {
    // The record is copied and the mutex let go, since the withdrawal may wait for peers' reads.
    // export_mu_ stays held, so no other export or withdrawal of this controller can change the
    // record meanwhile. A location that is not exported is answered OK, which makes repeated calls
    // harmless.
    absl::MutexLock lock(&mutex_);
    LocationState* st = location_locked_(location);
    if (st == nullptr || !st->exported) return absl::OkStatus();
    record = st->export_record;
  }
  // On an error the function returns with flag, registrar and record intact; the location still
  // counts as exported and the withdrawal can be tried again, at the latest by the destructor.
  MG_RETURN_IF_ERROR(export_registry_->unexport_chunks(replica_key_, record, registrar));
  absl::MutexLock lock(&mutex_);
  LocationState* st = location_locked_(location);
  st->exported = false;
  st->registrar = nullptr;
  st->export_record = ChunkExportRecord{};
  return absl::OkStatus();
}

// Takes a location out of service with a reason that its waiters will read. The export is
// withdrawn before the state turns FAILED, and a withdrawal that fails is logged without stopping
// the retirement. The memory stays allocated: releasing it is a separate step.
void ReplicaLoadController::retire(MemoryLocation location, std::string reason) {
  ITensorRegistrar* registrar = nullptr;
  {
    absl::MutexLock lock(&mutex_);
    const LocationState* st = location_locked_(location);
    if (st == nullptr) return;
    if (st->exported) registrar = st->registrar;
  }
  if (registrar != nullptr) {
    // Called with mutex_ free: it takes export_mu_ and then mutex_, so holding mutex_ here would
    // deadlock.
    absl::Status s = disable_remote_memory_access(location, *registrar);
    if (!s.ok()) LOG(WARNING) << prefix_() << "withdrawing the export of a retired location: " << s;
  }
  record_failure_and_fail_(location, std::move(reason));
  absl::MutexLock lock(&mutex_);
  // Tells release_memory that this failure was a decision and not a broken load, which selects the
  // quieter log line. It is set after the change to FAILED, and leaving that state clears it
  // again.
  if (LocationState* st = location_locked_(location); st != nullptr) st->failed_by_retire = true;
}

std::vector<uint8_t> ReplicaLoadController::chunk_states(MemoryLocation location,
                                                         std::optional<int32_t> device) const {
  std::vector<uint8_t> out;
  absl::StatusOr<uint64_t> bytes = authority_->replica_bytes(replica_key_);
  // An unknown replica or a chunk size of 0 gives an empty list instead of an error; the second
  // test also protects the division below.
  if (!bytes.ok()) return out;
  const uint64_t chunk = authority_->chunk_bytes();
  if (chunk == 0) return out;
  // Rounds up without adding to the byte count first, which could overflow near the top of the
  // range. With 4-byte chunks, 10 bytes give 9 / 4 + 1 = 3 and 8 bytes give 7 / 4 + 1 = 2; 0 bytes
  // is handled apart, because 0 - 1 would wrap around.
  const uint64_t count = *bytes == 0 ? 0 : (*bytes - 1) / chunk + 1;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t index = static_cast<uint32_t>(i);
    absl::StatusOr<uint8_t> state =
        location == MemoryLocation::kGpu
            ? authority_->gpu_chunk_state(replica_key_,
                                          device.value_or(replica_key_.device.device_id), index)
            : authority_->cpu_chunk_state(replica_key_, index);
    // A chunk whose state cannot be read is listed as invalidated, which keeps the position in the
    // list equal to the chunk index.
    out.push_back(state.ok() ? *state : static_cast<uint8_t>(ChunkState::kInvalidated));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Waiting and completion.

int ReplicaLoadController::state_waiters(MemoryLocation location) const {
  // Counts threads that are blocked in wait_for_state at this moment; one that found its state on
  // arrival was never counted.
  absl::MutexLock lock(&mutex_);
  const LocationState* st = location_locked_(location);
  return st == nullptr ? 0 : st->waiters;
}

absl::Status ReplicaLoadController::wait_for_state(MemoryLocation location, MemoryState target,
                                                   absl::Duration timeout) {
  // Blocks until the location reaches `target`, fails or the timeout passes. A location that is
  // already FAILED ends the wait at once with its message, unless FAILED is what the caller asked
  // for. The caller must keep the controller alive for the whole wait.
  absl::MutexLock lock(&mutex_);
  LocationState* st = location_locked_(location);
  if (st == nullptr) {
    return absl::InvalidArgumentError(
        absl::Substitute("ReplicaLoadController($0): Invalid location for wait_for_state: $1",
                         replica_key_.artifact_id, loc(location)));
  }
  const int32_t device = replica_key_.device.device_id;
  // The epoch on arrival is the yardstick for a load that comes and goes. Say it is 3 here: a load
  // completes and makes it 4, and the host copy is evicted before this thread wakes. The state is
  // then UNALLOCATED, yet 4 > 3 shows that the wait was met.
  const uint64_t start_epoch = st->load_epoch;
  VLOG(1) << prefix_() << "Waiting for " << loc(location) << " to reach state " << to_string(target)
          << " (device=" << device << ", current: " << to_string(st->state)
          << ", timeout: " << absl::FormatDuration(timeout) << ")";
  if (st->state == target) {
    VLOG(1) << prefix_() << "Wait successful. " << loc(location) << " already in target state "
            << to_string(target) << " (device=" << device << ")";
    return absl::OkStatus();
  }
  const absl::Time deadline =
      timeout == absl::InfiniteDuration() ? absl::InfiniteFuture() : absl::Now() + timeout;
  auto ended = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return st->state == target || st->state == MemoryState::kFailed ||
           (target == MemoryState::kLoaded && st->load_epoch > start_epoch);
  };
  // A condition variable can wake without cause and for states the caller did not ask for, hence
  // the loop. The condition is tested before the clock, so a state that arrives together with the
  // deadline still counts as success, and a zero timeout amounts to a single check.
  while (!ended()) {
    if (absl::Now() >= deadline) {
      LOG(WARNING) << prefix_() << "Timeout waiting for " << loc(location) << " to reach state "
                   << to_string(target) << " (device=" << device
                   << "). Current state: " << to_string(st->state);
      return absl::DeadlineExceededError(
          absl::Substitute("Timeout waiting for $0 state $1", loc(location), to_string(target)));
    }
    // The count changes with the mutex held on both sides of the wait, since the condition
    // variable takes the mutex again before it returns.
    ++st->waiters;
    st->state_cv.WaitWithDeadline(&mutex_, deadline);
    --st->waiters;
  }
  if (st->state == target) {
    VLOG(1) << prefix_() << "Wait successful. " << loc(location) << " reached target state "
            << to_string(target) << " (device=" << device << ")";
    return absl::OkStatus();
  }
  // Met here when the location has moved on from LOADED, possibly to FAILED: a load that completed
  // during the wait counts even if the location failed afterwards. OK therefore does not promise
  // that the bytes are there now.
  if (target == MemoryState::kLoaded && st->load_epoch > start_epoch) {
    VLOG(1) << prefix_() << "Wait successful via load epoch advance. " << loc(location)
            << " experienced a LOADED epoch after wait started; current state is "
            << to_string(st->state);
    return absl::OkStatus();
  }
  LOG(ERROR) << prefix_() << "Wait completed because " << loc(location)
             << " reached FAILED state while waiting for " << to_string(target)
             << " (device=" << device << ")";
  // The message is empty when the failure came through finalize_load_state, which changes the
  // state without storing a text.
  if (st->failure_message.empty()) {
    return absl::FailedPreconditionError(absl::StrCat(loc(location), " operation failed"));
  }
  return absl::FailedPreconditionError(
      absl::StrCat(loc(location), " operation failed: ", st->failure_message));
}

absl::Status ReplicaLoadController::finalize_load_state(MemoryLocation location,
                                                        absl::Status outcome) {
  // Ends a copy by turning LOADING into LOADED or FAILED. The answer describes the state change
  // and not the copy, so it can be OK for a failed outcome; callers have to keep the outcome
  // themselves.
  absl::MutexLock lock(&mutex_);
  LocationState* st = location_locked_(location);
  if (st == nullptr) {
    LOG(ERROR) << prefix_() << "Invalid location for finalize_load_state: " << loc(location);
    return absl::InvalidArgumentError("Invalid location for finalize_load_state");
  }
  // Somebody else settled the location first, for instance retire while the copy was running. That
  // decision stands: a late success must not turn a FAILED location into a LOADED one.
  if (st->state != MemoryState::kLoading) {
    LOG(WARNING) << prefix_() << "Finalize requested for " << loc(location)
                 << ", but state was not LOADING (current: " << to_string(st->state)
                 << "). State not updated. Operation status was: " << outcome;
    return absl::OkStatus();
  }
  VLOG(1) << prefix_() << "Finalizing operation for " << loc(location)
          << ". Operation status: " << outcome << ". Setting state from LOADING to "
          << (outcome.ok() ? "LOADED" : "FAILED");
  return set_state_locked_(location, outcome.ok() ? MemoryState::kLoaded : MemoryState::kFailed);
}

// Eviction is the default. The host copy is kept only when tier settings were given and they
// switch preemptible memory off; without any settings it is evicted.
PostGpuLoadPolicy ReplicaLoadController::post_gpu_load_policy_() const {
  if (memory_tiers_.has_value() && !memory_tiers_->enable_preemptible) {
    return PostGpuLoadPolicy::kKeep;
  }
  return PostGpuLoadPolicy::kEvictCpu;
}

void ReplicaLoadController::apply_post_gpu_load_policy_() {
  const PostGpuLoadPolicy policy = post_gpu_load_policy_();
  // Asked with mutex_ free, and its failure is logged without touching the GPU load, whose bytes
  // are in place whether or not the host pages could be given back.
  absl::Status s = authority_->post_gpu_load_policy(replica_key_, artifact_size_, policy);
  if (!s.ok()) LOG(WARNING) << prefix_() << "UMA post_gpu_load_policy returned: " << s;
  // The host bytes are still there, so their state must keep saying so.
  if (policy == PostGpuLoadPolicy::kKeep) return;
  absl::MutexLock lock(&mutex_);
  // A host copy that is failed, being loaded or shown to peers keeps its state: its pages were
  // not evicted (pinned) or it is not ours to demote. Demoted while loading, the load's end would
  // find it not LOADING and its bytes would never count; demoted while exported, a later load
  // could overwrite memory peers still read.
  if (cpu_.state == MemoryState::kFailed || cpu_.state == MemoryState::kLoading || cpu_.exported ||
      cpu_.exporting) {
    return;
  }
  (void)set_state_locked_(MemoryLocation::kCpu, MemoryState::kUnallocated);
}

// ---------------------------------------------------------------------------------------------
// Copies between the two locations.

absl::Status ReplicaLoadController::capture_copy_context_(MemoryLocation source,
                                                          MemoryLocation destination,
                                                          CopyContext* context,
                                                          bool* needs_host_region) {
  if (context == nullptr || needs_host_region == nullptr) {
    return absl::InvalidArgumentError("Null output pointers for capture_copy_context_");
  }
  // Checks both ends and moves the destination to LOADING under a single lock. Of two requests for
  // the same destination the second finds LOADING instead of ALLOCATED and is refused. Each
  // refusal before that step leaves both states as they were.
  absl::MutexLock lock(&mutex_);
  if (!gpu_.stream_initialized || gpu_.stream == nullptr) {
    LOG(ERROR) << prefix_() << "Cannot initiate copy. CUDA stream is not valid.";
    return absl::InternalError("CUDA stream not initialized.");
  }
  auto state_of = [&](MemoryLocation l) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return l == MemoryLocation::kCpu ? cpu_.state : gpu_.state;
  };
  LOG(INFO) << prefix_() << "Requesting async copy from " << loc(source)
            << " (state: " << to_string(state_of(source)) << ") to " << loc(destination)
            << " (state: " << to_string(state_of(destination)) << ")";
  if (state_of(source) != MemoryState::kLoaded) {
    return absl::FailedPreconditionError(
        absl::Substitute("ReplicaLoadController($0): Source $1 is not in LOADED state for copy.",
                         replica_key_.artifact_id, loc(source)));
  }
  if (state_of(destination) != MemoryState::kAllocated) {
    return absl::FailedPreconditionError(absl::Substitute(
        "ReplicaLoadController($0): Destination $1 is not in ALLOCATED state for copy.",
        replica_key_.artifact_id, loc(destination)));
  }
  const bool touches_gpu = source == MemoryLocation::kGpu || destination == MemoryLocation::kGpu;
  if (touches_gpu && gpu_.memory == nullptr) {
    return absl::InternalError("GPU memory not allocated through UMA");
  }
  // The shared handle goes into the context so that the device memory lives until the copy has
  // finished with it, whatever happens to the controller's own reference.
  context->gpu_memory = gpu_.memory;
  context->size = artifact_size_;
  context->device = replica_key_.device.device_id;
  const bool touches_cpu = source == MemoryLocation::kCpu || destination == MemoryLocation::kCpu;
  *needs_host_region = touches_cpu && !authority_->has_allocation(replica_key_);
  absl::Status s = set_state_locked_(destination, MemoryState::kLoading);
  if (!s.ok()) {
    LOG(ERROR) << prefix_() << "Failed to set destination " << loc(destination)
               << " state to LOADING: " << s;
  }
  return s;
}

// For callers that do not care whether a copy was refused or failed on the way: both end up in the
// future's status. try_copy_async keeps the two apart.
Future<Unit> ReplicaLoadController::copy_async(MemoryLocation source, MemoryLocation destination) {
  absl::StatusOr<Future<Unit>> started = try_copy_async(source, destination);
  if (!started.ok()) return status_future(started.status());
  return *std::move(started);
}

// Ends an allocation whose load never began, so that its waiters stop waiting and get a reason.
// Any state other than ALLOCATED is left alone: another caller may have started a load meanwhile,
// and that load's own ending must count.
void ReplicaLoadController::fail_unstarted_load(MemoryLocation location, std::string message) {
  absl::MutexLock lock(&mutex_);
  LocationState* st = location_locked_(location);
  if (st == nullptr || st->state != MemoryState::kAllocated) return;
  (void)set_state_locked_(location, MemoryState::kFailed);
  // Written after the state change, still under the same lock, so waiters wake to a FAILED state
  // that already has its message.
  st->failure_message = std::move(message);
}

absl::StatusOr<Future<Unit>> ReplicaLoadController::try_copy_async(MemoryLocation source,
                                                                   MemoryLocation destination) {
  CopyContext context;
  bool needs_host_region = false;
  // An error of the outer status means that nothing started and no state changed. From here on the
  // destination is LOADING, so each later failure has to settle it first and is then returned
  // inside a future.
  MG_RETURN_IF_ERROR(capture_copy_context_(source, destination, &context, &needs_host_region));
  if (needs_host_region) {
    // The region is reserved here and not while the context is captured, because that step holds
    // mutex_. On failure the destination is failed by hand, as no task exists yet that would do
    // it.
    if (absl::Status s = allocate_uma_replica_(); !s.ok()) {
      record_failure_and_fail_(destination,
                               absl::StrCat("host region reservation failed: ", s.message()));
      return status_future(std::move(s));
    }
  }
  common::Executor::KeepAlive executor = runtime_->blocking_executor();
  if (!executor) {
    // A runtime that is shutting down runs no task: left LOADING, the destination could be
    // neither released nor loaded again and its waiters would wait to their deadlines.
    absl::Status gone = absl::UnavailableError("blocking executor is gone");
    record_failure_and_fail_(destination, std::string(gone.message()));
    return status_future(std::move(gone));
  }
  std::shared_ptr<ReplicaLoadController> self = shared_from_this();
  // Finalizes the destination even when the executor drops the task unrun.
  struct CopyTask {
    std::shared_ptr<ReplicaLoadController> controller;
    MemoryLocation destination = MemoryLocation::kNone;
    bool ran = false;
    ~CopyTask() {
      if (!ran && controller != nullptr) {
        (void)controller->finalize_load_state(
            destination, absl::CancelledError("copy task was dropped before it ran"));
      }
    }
  };
  // Shared, so that the destructor runs when the last copy of the continuation is gone, whether it
  // ran or was dropped.
  auto task = std::make_shared<CopyTask>();
  task->controller = self;
  task->destination = destination;
  return common::make_future(Unit{}).via(executor).then([task, source, destination,
                                                         context](Try<Unit>) -> absl::Status {
    task->ran = true;
    ReplicaLoadController& c = *task->controller;
    const int32_t device = context.device;
    // No chunk choice is passed, and the device is named for a GPU destination alone.
    absl::StatusOr<LoadPlan> plan = c.authority_->plan_load(
        c.replica_key_, destination,
        destination == MemoryLocation::kGpu ? std::optional<int32_t>(device) : std::nullopt,
        std::nullopt);
    absl::Status outcome;
    if (!plan.ok()) {
      LOG(ERROR) << c.prefix_() << "UMA plan_load failed for copy: " << plan.status();
      outcome = plan.status();
    } else {
      // Both supported directions have the GPU at one end, so one device pointer from the captured
      // handle serves either as source or as destination.
      void* gpu_ptr = context.gpu_memory->device_ptr;
      if (source != MemoryLocation::kCpu && destination == MemoryLocation::kCpu) {
        outcome = c.transfer_service_->copy_gpu_to_cpu_streaming(device, gpu_ptr, context.size);
      } else if (source == MemoryLocation::kCpu && destination != MemoryLocation::kCpu) {
        outcome = c.transfer_service_->copy_cpu_to_gpu_streaming(device, gpu_ptr, context.size);
      } else {
        LOG(ERROR) << c.prefix_() << "Unsupported copy direction: " << static_cast<int>(source)
                   << " -> " << static_cast<int>(destination);
        outcome = absl::InvalidArgumentError("Unsupported copy direction in async task.");
      }
      // Committed only after the bytes arrived. A failed copy and a refused commit both end in the
      // abort below, so the session does not stay open.
      if (outcome.ok()) {
        absl::Status committed = c.authority_->commit(
            plan->session_id, destination, plan->chunks.data(), plan->chunks.size(),
            destination == MemoryLocation::kGpu ? std::optional<int32_t>(device) : std::nullopt);
        if (!committed.ok()) {
          LOG(ERROR) << c.prefix_() << "UMA commit failed after copy: " << committed;
          outcome = committed;
        }
      }
      if (!outcome.ok()) (void)c.authority_->abort(plan->session_id);
    }
    absl::Status finalized = c.on_async_copy_finished_(destination, outcome);
    // The copy's own failure is the answer; the state change's only when the copy worked. The
    // state change's OK for a failed copy would complete the replica's ready signal OK for a
    // FAILED location: a failure reported as a success.
    return outcome.ok() ? finalized : outcome;
  });
}

absl::Status ReplicaLoadController::on_async_copy_finished_(MemoryLocation destination,
                                                            absl::Status outcome) {
  LOG(INFO) << prefix_() << "Async copy to " << loc(destination)
            << " finished. Operation status: " << outcome << ". Finalizing state.";
  // Settled first, so the GPU copy is LOADED before the host copy may be given up; there is no
  // moment at which neither location counts as loaded. The policy applies to a successful GPU copy
  // alone: after a failure the host bytes are still the good copy.
  absl::Status finalized = finalize_load_state(destination, outcome);
  if (destination == MemoryLocation::kGpu && outcome.ok()) apply_post_gpu_load_policy_();
  return finalized;
}

// ---------------------------------------------------------------------------------------------
// Copies between controllers.

absl::Status ReplicaLoadController::copy_from_staged_(int32_t src_device, const void* src,
                                                      int32_t dst_device, void* dst,
                                                      uint64_t size) {
  // Copies between two GPUs through pinned host memory, one slice at a time: down to a slot, wait,
  // up to the other device, wait. With slices of 4 units, a copy of 10 goes as 4, 4 and 2. The
  // first error ends it and leaves the destination partly written; the caller then fails the
  // location.
  if (pinned_pool_ == nullptr) return absl::FailedPreconditionError("No pinned pool for staging");
  const uint64_t slice = pinned_pool_->chunk_size();
  auto buffer = std::make_shared<common::memory::StreamingPinnedBuffer>(staging_chunk_count_, slice,
                                                                        pinned_pool_);
  // Waits for pinned chunks within the configured limit, so an exhausted pool turns into an error
  // here.
  MG_RETURN_IF_ERROR(buffer->initialize(std::chrono::milliseconds(transfer_options_.pinned_wait_ms),
                                        replica_key_.artifact_id));
  auto& copies = common::AsyncCopyManager::instance();
  for (uint64_t offset = 0; offset < size;) {
    MG_ASSIGN_OR_RETURN(int slot, buffer->get_free_chunk());
    // The step the slot goes back after, named in the warning when it cannot go back.
    const char* after = "(null host_ptr)";
    // The slot is this loop's own and was never handed to a consumer: it goes back to the free
    // queue as a producer's. Left producer-owned, the next chunk would wait for it for good.
    absl::Cleanup give_back = [&] {
      // Runs at the end of each round and on each early return, so the slot goes back on success
      // too. `after` is captured by reference and names the last step begun when the slot cannot
      // be returned.
      if (absl::Status s = buffer->abort_producer_slot(slot); !s.ok()) {
        LOG(WARNING) << "SPB return_chunk failed " << after << " slot=" << slot << ": " << s;
      }
    };
    void* host = buffer->chunk_data(slot);
    if (host == nullptr) return absl::InternalError("SPB returned null chunk pointer");
    // The last round takes what is left, which may be shorter than a slot.
    const uint64_t n = std::min<uint64_t>(size - offset, pinned_pool_->chunk_size());
    common::HostRegion staged{host, n, true};
    common::CopyOptions d2h_options;
    d2h_options.span_name = "D2H/Copy";
    after = "after d2h submit error";
    MG_ASSIGN_OR_RETURN(
        common::CopyHandle down,
        copies.submit_d2h(
            {src_device, const_cast<uint8_t*>(static_cast<const uint8_t*>(src) + offset), n},
            staged, d2h_options));
    after = "after d2h wait error";
    // The bytes must be in the slot before the upload reads them; the two copies are submitted
    // separately and nothing else orders them.
    MG_RETURN_IF_ERROR(down.wait());
    common::CopyOptions h2d_options;
    h2d_options.span_name = "H2D/Copy";
    after = "after h2d submit error";
    MG_ASSIGN_OR_RETURN(
        common::CopyHandle up,
        copies.submit_h2d(staged, {dst_device, static_cast<uint8_t*>(dst) + offset, n},
                          h2d_options));
    after = "after h2d wait";
    // The slot returns to the pool when this round's scope ends, so the upload has to be done with
    // it by then. A later round could otherwise overwrite bytes that are still on their way up.
    MG_RETURN_IF_ERROR(up.wait());
    offset += n;
  }
  return absl::OkStatus();
}

absl::Status ReplicaLoadController::copy_from(ReplicaLoadController& source,
                                              cuda::cudaStream_t stream) {
  // Fills this controller's GPU copy from another controller's and returns when the bytes are
  // there. It takes the fastest road available: a copy within the device, a direct peer copy, or
  // slices staged through the host. The getters lock one controller at a time, so two copies in
  // opposite directions cannot deadlock on the mutexes.
  if (&source == this) {
    return absl::InvalidArgumentError(
        "Source and destination ReplicaLoadController are identical.");
  }
  if (source.get_state(MemoryLocation::kGpu) != MemoryState::kLoaded) {
    return absl::FailedPreconditionError("Source GPU memory not in LOADED state");
  }
  if (get_state(MemoryLocation::kGpu) != MemoryState::kAllocated) {
    return absl::FailedPreconditionError("Destination GPU memory is not allocated");
  }
  // The stream matters for the direct peer copy alone. A caller that brings none gets this
  // controller's own, made now if it does not exist yet.
  if (stream == nullptr) {
    absl::MutexLock lock(&mutex_);
    MG_RETURN_IF_ERROR(ensure_gpu_stream_initialized_locked_());
    stream = gpu_.stream;
  }
  std::vector<void*> src_ptr = source.get_pointer(MemoryLocation::kGpu);
  if (src_ptr.empty()) return absl::InternalError("Source GPU pointer invalid");
  std::vector<void*> dst_ptr = get_pointer(MemoryLocation::kGpu);
  if (dst_ptr.empty()) return absl::InternalError("Destination GPU pointer invalid");
  // Sizes have to match exactly, since the whole artifact is copied in one piece: a smaller
  // destination would be overrun and a larger one left partly unwritten.
  if (source.artifact_size_ == 0 || source.artifact_size_ != artifact_size_) {
    return absl::FailedPreconditionError("Artifact size mismatch between source and destination");
  }
  // Keep both allocations alive for the copy, whatever their owners do meanwhile.
  std::shared_ptr<common::memory::GpuDeviceMemory> src_memory = source.gpu_device_memory();
  std::shared_ptr<common::memory::GpuDeviceMemory> dst_memory = gpu_device_memory();
  (void)set_state(MemoryLocation::kGpu, MemoryState::kLoading);
  const int32_t src_device = source.replica_key_.device.device_id;
  const int32_t dst_device = replica_key_.device.device_id;
  absl::StatusOr<LoadPlan> plan =
      authority_->plan_load(replica_key_, MemoryLocation::kGpu, dst_device, std::nullopt);
  // No session exists yet, so the location is failed directly and not through the helper below,
  // which aborts one.
  if (!plan.ok()) {
    record_failure_and_fail_(MemoryLocation::kGpu,
                             absl::StrCat("UMA plan_load failed: ", plan.status().message()));
    return plan.status();
  }
  auto fail = [&](absl::Status s) {
    (void)authority_->abort(plan->session_id);
    // Ends a failure after planning: the session is aborted, the waiters get the message and the
    // status is handed back for the caller to return. It must not be used once the commit has
    // succeeded.
    record_failure_and_fail_(MemoryLocation::kGpu, std::string(s.message()));
    return s;
  };
  const uint64_t size = artifact_size_;
  absl::Status copied;
  if (src_device == dst_device) {
    common::CopyOptions options;
    options.span_name = "D2D/Copy";
    absl::StatusOr<common::CopyHandle> handle = common::AsyncCopyManager::instance().submit_d2d(
        {src_device, src_ptr[0], size}, {dst_device, dst_ptr[0], size}, options);
    if (!handle.ok()) return fail(handle.status());
    copied = handle->wait();
    if (!copied.ok()) {
      LOG(ERROR) << prefix_() << "D2D copy failed: " << copied;
      return fail(copied);
    }
  } else {
    // Starts from "no access", so a failed query and a negative answer both lead to the staged
    // road instead of an error.
    int can_access = 0;
    absl::Status query = cuda::device_can_access_peer(&can_access, dst_device, src_device);
    bool staged = true;
    if (query.ok() && can_access != 0) {
      // Enabling is tried in both directions and a refusal is merely noted, because the peer copy
      // below decides: if it cannot be enqueued, the staged copy takes over.
      if (absl::Status s = cuda::enable_peer_access(dst_device, src_device); !s.ok()) {
        VLOG(1) << "enable_peer_access(dst,src) failed: " << s;
      }
      if (absl::Status s = cuda::enable_peer_access(src_device, dst_device); !s.ok()) {
        VLOG(1) << "enable_peer_access(src,dst) failed: " << s;
      }
      absl::Status enqueued =
          cuda::memcpy_peer_async(dst_ptr[0], dst_device, src_ptr[0], src_device, size, stream);
      if (enqueued.ok()) {
        staged = false;
        // The fallback ends here. The copy was accepted by the device, so an error while waiting
        // for it fails the load and does not start a second copy into the same memory.
        if (absl::Status s = cuda::stream_synchronize(stream); !s.ok()) return fail(s);
      } else {
        LOG(WARNING) << "Peer copy failed, falling back to staged: " << enqueued.message();
      }
    }
    if (staged) {
      absl::Status s = copy_from_staged_(src_device, src_ptr[0], dst_device, dst_ptr[0], size);
      if (!s.ok()) return fail(s);
    }
  }
  // The authority has to accept the chunks before the state says LOADED; a refused commit fails
  // the location although the bytes were copied.
  absl::Status committed = authority_->commit(plan->session_id, MemoryLocation::kGpu,
                                              plan->chunks.data(), plan->chunks.size(), dst_device);
  if (!committed.ok()) return fail(committed);
  (void)set_state(MemoryLocation::kGpu, MemoryState::kLoaded);
  apply_post_gpu_load_policy_();
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------
// Asynchronous load.

Future<Unit> ReplicaLoadController::ensure_loaded_async(
    std::unique_ptr<loader::SeekableSource> source, MemoryLocation target, int concurrency,
    std::function<absl::Status()> post_load_transform,
    std::optional<std::vector<uint32_t>> chunk_indices, std::optional<ExecutionStrategyPlan> plan,
    std::optional<CollectiveLoadInputs> collective,
    std::optional<LocalBatchedLoadInputs> local_batched) {
  MemoryState state;
  {
    // The state is read under the lock and acted on after it is released, because allocate_memory
    // takes the same mutex. Nothing here refuses a location that is already LOADING: the caller
    // has to make sure that one load at a time is started per location, as Replica does under its
    // own mutex.
    absl::MutexLock lock(&mutex_);
    const LocationState* st = location_locked_(target);
    if (st == nullptr) return status_future(absl::InvalidArgumentError("Invalid location"));
    state = st->state;
  }
  if (state == MemoryState::kUnallocated) {
    if (absl::Status s = allocate_memory(target); !s.ok()) return status_future(std::move(s));
  }
  {
    absl::MutexLock lock(&mutex_);
    // Set on the caller's thread before anything is queued, so that once this call returns nobody
    // finds the location idle. From here a release is refused until the load has settled.
    if (absl::Status s = set_state_locked_(target, MemoryState::kLoading); !s.ok()) {
      LOG(WARNING) << "ensure_loaded_async: failed to set state to LOADING: " << s;
    }
  }
  auto task = std::make_unique<LoadTask>();
  // Once the controller is set, dropping the task fails the location. The returns below rely on
  // that and need no cleanup of their own.
  task->controller = shared_from_this();
  task->source = std::move(source);
  task->target = target;
  task->concurrency = concurrency;
  task->chunk_indices = std::move(chunk_indices);
  task->post_load_transform = std::move(post_load_transform);
  task->plan = std::move(plan);
  task->collective = std::move(collective);
  task->local_batched = std::move(local_batched);
  task->device = replica_key_.device.device_id;

  // Fetched before the gate is asked for, so a load that cannot run does not take a place in the
  // device's queue.
  common::Executor::KeepAlive executor = runtime_->blocking_executor();
  if (!executor) {
    // A runtime that is shutting down runs no task (queueing on it would dereference a null
    // executor); the task's destructor fails the location, which would otherwise stay LOADING.
    return status_future(absl::UnavailableError("blocking executor is gone"));
  }
  // Host loads pass with an already open gate, so several of them may run side by side.
  Future<Unit> gate = common::make_future(Unit{});
  if (target == MemoryLocation::kGpu && task->device >= 0) {
    gate = GpuLoadGates::instance().acquire(task->device);
    task->gated = true;  // the task passes the gate on when it goes, run or not
  }
  // Waiting for the gate occupies no thread: the continuation is scheduled on the blocking
  // executor when the previous holder passes the gate on. It may block there for the whole load.
  return std::move(gate)
      .via(std::move(executor))
      .then([task = std::move(task)](Try<Unit> granted) mutable -> absl::Status {
        task->ran = true;
        ReplicaLoadController& c = *task->controller;
        if (!granted.ok()) {
          c.record_failure_and_fail_(
              task->target, absl::StrCat("load gate failed: ", granted.status().message()));
          return granted.status();
        }
        // A failed gate or a thrown exception fails the location: left LOADING, it could be
        // neither released nor loaded again, and its waiters would wait to their deadlines.
        try {
          return c.run_load_task_(*task);
        } catch (const std::exception& e) {
          absl::Status s = absl::InternalError(absl::StrCat("load task threw: ", e.what()));
          c.record_failure_and_fail_(task->target, std::string(s.message()));
          return s;
        } catch (...) {
          absl::Status s = absl::InternalError("load task threw a non-standard exception");
          c.record_failure_and_fail_(task->target, std::string(s.message()));
          return s;
        }
      });
}

// Where a GPU load writes: the allocation's base and its handle (both null for a host load).
struct ReplicaLoadController::LoadDestination {
  void* device_ptr = nullptr;
  std::shared_ptr<common::memory::GpuDeviceMemory> handle;
};

// What a batched executor made of a load: its outcome unless the generic executor is to run it
// (`generic`), and why it fell back to the generic one when it did.
struct ReplicaLoadController::ExecutorRun {
  // Starts as OK with `generic` true, which reads "nothing done yet, run the generic executor".
  // When `generic` is false, `executed` holds the final outcome; fell_back goes together with
  // `generic` true, since the generic executor then does the work.
  absl::Status executed;
  bool generic = true;
  bool fell_back = false;
  std::string fallback_reason;
};

absl::StatusOr<ReplicaLoadController::LoadDestination> ReplicaLoadController::load_destination_(
    MemoryLocation target) {
  // For a host load both fields stay null and nothing can fail. For the GPU the handle comes with
  // the pointer so that the executors can hold the allocation while they write. A failure is
  // recorded here, and the caller just returns it.
  LoadDestination destination;
  if (target != MemoryLocation::kGpu) return destination;
  std::vector<void*> ptr = get_pointer(MemoryLocation::kGpu);
  if (ptr.empty()) {
    record_failure_and_fail_(target, "GPU memory not allocated");
    return absl::FailedPreconditionError("GPU memory not allocated");
  }
  destination.device_ptr = ptr[0];
  destination.handle = gpu_device_memory();
  if (destination.handle == nullptr) {
    record_failure_and_fail_(target, "GPU allocation handle missing");
    return absl::FailedPreconditionError("GPU allocation handle missing");
  }
  return destination;
}

std::string ReplicaLoadController::requested_executor_(const LoadTask& task) const {
  if (task.plan.has_value()) {
    // A plan has the first word on the name, and without one the inputs that were handed over
    // decide. The choice is made for the log and the commit record; run_batched_executor_ goes by
    // the inputs themselves.
    std::string requested = executor_name(task.plan->executor);
    std::string candidates;
    for (size_t i = 0; i < task.plan->candidates.size(); ++i) {
      const ExecutorCandidate& k = task.plan->candidates[i];
      absl::StrAppend(&candidates, i > 0 ? " | " : "", executor_name(k.executor),
                      ":eligible=", k.eligible ? 1 : 0, ":reason=", k.reason);
    }
    LOG(INFO) << prefix_() << "execution_strategy_plan executor=" << requested
              << " selection_reason=" << task.plan->selection_reason
              << " candidates=" << candidates;
    return requested;
  }
  if (task.collective.has_value()) return "OwnerFileCollectiveExecutor";
  if (task.local_batched.has_value()) return "TensorBatchedLocalExecutor";
  return "GenericByteRangeExecutor";
}

ReplicaLoadController::ExecutorRun ReplicaLoadController::run_batched_executor_(
    const LoadTask& task, const LoadDestination& destination) {
  // Runs whichever batched executor has inputs, the collective one first. The two treat a refusal
  // differently: a collective group that did not take the load leaves it to the generic executor,
  // while a local batched executor that refuses fails the load. With no inputs the run comes back
  // untouched and the generic executor follows.
  ExecutorRun run;
  const std::chrono::milliseconds pinned_wait(transfer_options_.pinned_wait_ms);
  if (task.collective.has_value()) {
    CollectiveGroupLoadRequest request;
    request.key = replica_key_;
    request.group_id = task.collective->group.group_id;
    request.world_size = task.collective->group.world_size;
    request.rank = task.collective->group.rank;
    request.disk_context = task.collective->disk_context;
    request.work = task.collective->work;
    request.settings = task.collective->settings;
    request.device_ptr = reinterpret_cast<uint64_t>(destination.device_ptr);
    request.device_id = task.device;
    request.gpu_allocation = destination.handle;
    // Blocks this task while the group assembles and its leader loads.
    const CollectiveGroupLoadResult r =
        join_collective_disk_load_group(request, pinned_pool_, pinned_wait);
    // "Handled" means that the group took the load on, not that it succeeded: a handled load with
    // an error status is final and is not repeated by the generic executor.
    if (r.handled) {
      run.executed = r.status;
      run.generic = false;
    } else {
      run.fell_back = true;
      run.fallback_reason = r.reason.empty() ? "collective_not_handled" : r.reason;
    }
  } else if (task.local_batched.has_value()) {
    LocalBatchedLoadRequest request;
    request.key = replica_key_;
    request.disk_context = task.local_batched->disk_context;
    request.work = task.local_batched->work;
    request.settings = task.local_batched->settings;
    request.cancel_check = task.local_batched->cancel_check;
    request.device_ptr = reinterpret_cast<uint64_t>(destination.device_ptr);
    request.device_id = task.device;
    request.gpu_allocation = destination.handle;
    const LocalBatchedLoadResult r = load_local_batched_direct(request, pinned_pool_, pinned_wait);
    // Cleared whatever the executor answers, so a refusal surfaces as an error instead of turning
    // quietly into a generic load.
    run.generic = false;
    run.executed = r.handled ? r.status
                             : absl::FailedPreconditionError(absl::StrCat(
                                   "selected local batched executor was not admitted at runtime: ",
                                   r.reason.empty() ? "local_batched_not_handled" : r.reason));
  }
  return run;
}

void ReplicaLoadController::log_execution_commit_(const LoadTask& task,
                                                  const std::string& requested,
                                                  const std::string& actual,
                                                  const std::string& fallback_reason) const {
  // A plan that names 0 requested bytes is treated like no plan, and the artifact's size is used.
  const uint64_t r = task.plan.has_value() && task.plan->requested_bytes != 0
                         ? task.plan->requested_bytes
                         : artifact_size_;
  const bool is_generic = actual == "GenericByteRangeExecutor";
  // With 100 bytes requested and a plan that leaves a residual of 20, a batched executor is logged
  // with fallback 0 and residual 20, and the generic one with 100 for both. Without a plan a
  // batched load has residual 0.
  const uint64_t f = is_generic ? r : 0;
  const uint64_t s = is_generic ? r : (task.plan.has_value() ? task.plan->residual_bytes : 0);
  std::string reason =
      task.plan.has_value() ? task.plan->selection_reason : "replica_executor_dispatch";
  if (!fallback_reason.empty()) absl::StrAppend(&reason, ";runtime_fallback=", fallback_reason);
  LOG(INFO) << prefix_() << "execution_commit requested_executor=" << requested
            << " actual_executor=" << actual << " requested_bytes=" << r << " committed_bytes=" << r
            << " fallback_bytes=" << f << " residual_bytes=" << s << " selection_reason=" << reason;
}

absl::Status ReplicaLoadController::run_load_task_(LoadTask& task) {
  // Carries one load from its plan to its final state on a blocking thread. Each early return
  // below has recorded the failure with its reason first, so the waiters and the returned future
  // learn of the same error.
  const MemoryLocation target = task.target;
  const int32_t device = task.device;
  LOG(INFO) << prefix_() << "async load start; target=" << static_cast<int>(target)
            << ", conc=" << task.concurrency;
  absl::StatusOr<LoadDestination> destination = load_destination_(target);
  if (!destination.ok()) return destination.status();
  std::optional<absl::Span<const uint32_t>> chunks;
  // A span over the task's own vector, valid because the task outlives this call.
  if (task.chunk_indices.has_value()) chunks = absl::MakeConstSpan(*task.chunk_indices);
  absl::StatusOr<LoadPlan> plan = authority_->plan_load(replica_key_, target, device, chunks);
  if (!plan.ok()) {
    record_failure_and_fail_(target,
                             absl::StrCat("UMA plan_load failed: ", plan.status().message()));
    return plan.status();
  }
  // Closes the session on every way out that does not commit it, a failed commit included: the
  // authority keeps a session its commit refused, and its chunks with it, for good.
  bool session_open = true;
  absl::Cleanup abort_session = [&] {
    if (session_open) (void)authority_->abort(plan->session_id);
  };
  LOG(INFO) << prefix_() << "UMA plan_load ok; launching execute";
  LOG(INFO) << prefix_() << "plan ranges device=" << device
            << " target=" << static_cast<int>(target) << " ranges=" << render_ranges(plan->ranges);

  const std::string requested = requested_executor_(task);
  ExecutorRun run = run_batched_executor_(task, *destination);
  // What the record will name as the executor that did the work: the requested one, unless the
  // batched road gave the load back.
  const std::string actual = run.fell_back ? "GenericByteRangeExecutor" : requested;
  if (run.generic) {
    if (task.source == nullptr) {
      // The pump would read through a null source.
      run.executed = absl::InvalidArgumentError("load source is missing");
    } else {
      run.executed = transfer_service_->execute(*plan, target, task.source.get(), task.concurrency,
                                                runtime_->cpu_executor(), destination->device_ptr,
                                                destination->handle, device);
    }
  }
  // Whether the load was cancelled is passed along with the message, so that releasing the
  // location later does not log an orderly stop as a fault.
  if (!run.executed.ok()) {
    record_failure_and_fail_(target,
                             absl::StrCat("transfer execute failed: ", run.executed.message()),
                             is_load_cancelled(run.executed));
    return run.executed;
  }

  LOG(INFO) << prefix_() << "execute ok; committing UMA";
  // The bytes are written by now, but the authority counts the chunks as loaded only through this
  // commit. If it refuses, the cleanup above aborts the session, which is still marked open.
  absl::Status committed = authority_->commit(plan->session_id, target, plan->chunks.data(),
                                              plan->chunks.size(), device);
  if (!committed.ok()) {
    record_failure_and_fail_(target, absl::StrCat("UMA commit failed: ", committed.message()));
    return committed;
  }
  session_open = false;

  if (target == MemoryLocation::kGpu) apply_post_gpu_load_policy_();
  // A handled collective load wrote the target from its typed work: it takes no view transform.
  // The transform belongs to the generic load a group that did not form falls back to.
  const bool collective_wrote = task.collective.has_value() && !run.generic;
  if (task.post_load_transform && !collective_wrote) {
    absl::Status transformed = task.post_load_transform();
    if (!transformed.ok()) {
      record_failure_and_fail_(target,
                               absl::StrCat("post-load transform failed: ", transformed.message()));
      return transformed;
    }
  }

  LOG(INFO) << prefix_() << "setting final LOADED state";
  absl::Status loaded = set_state(target, MemoryState::kLoaded);
  // The commit record is written for a load that reached LOADED, so a failed load leaves no
  // execution_commit line in the log.
  if (loaded.ok()) log_execution_commit_(task, requested, actual, run.fallback_reason);
  return loaded;
}

}  // namespace marrowgate::store::replica
