#include "daemon/service/materialization/disk_import/disk_artifact_service.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/errno_status.h"
#include "core/common/hex.h"
#include "core/common/os_random.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/common/timekeeper.h"
#include "core/common/wait_clock.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"
#include "core/store/store_engine.h"
#include "daemon/service/materialization/disk_import/materialization_disk_path_utils.h"
#include "daemon/service/materialization/disk_import/materialization_mounted_source_utils.h"
#include "daemon/service/materialization/disk_import/materialization_request_disk_sources.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/source_registry.h"
#include "glog/logging.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "grpcpp/server_context.h"
#include "grpcpp/support/byte_buffer.h"
#include "grpcpp/support/slice.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;
namespace disk = materialization_disk_resolve;

constexpr char kTtlVariable[] = "MARROWGATE_IMPORT_ARTIFACT_CACHE_TTL_SECONDS";
constexpr char kMaxVariable[] = "MARROWGATE_IMPORT_ARTIFACT_CACHE_MAX_ENTRIES";
constexpr char kWriteTimeoutVariable[] = "MARROWGATE_IMPORT_STREAM_WRITE_TIMEOUT_SECONDS";
constexpr char kStreamsVariable[] = "MARROWGATE_IMPORT_STREAMS_MAX";
constexpr char kResultBytesVariable[] = "MARROWGATE_IMPORT_STREAM_RESULT_BYTES";
constexpr double kDefaultTtlSeconds = 600;
constexpr uint64_t kDefaultMaxEntries = 1024;
// Each stream holds a handler thread; a caller may hold a quarter of them.
constexpr uint64_t kDefaultStreams = 128;
// Room for several results of indexes of tens of megabytes waiting on their clients at once; a
// client that reads takes one in well under a second.
constexpr uint64_t kDefaultResultBytes = uint64_t{256} << 20;
// How often a stream waiting for room for its result looks whether its client is gone.
constexpr absl::Duration kResultWaitPoll = absl::Milliseconds(100);
// A client on this host (the stream is local-only) that reads takes the largest event in well
// under a second.
constexpr absl::Duration kDefaultWriteTimeout = absl::Seconds(10);
constexpr const char* kOutside = disk::kOutsideTrustedRoots;

grpc::Status fail(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

// The one log line of a refused import, with the path as the caller named it and the status it
// is answered (INFO: the caller has the status; the operator reads what was refused and why).
grpc::Status log_refused_import(std::string_view path, const grpc::Status& status) {
  LOG(INFO) << "import refused path=" << absl::CHexEscape(common::av(path))
            << " status=" << from_grpc_status(status);
  return status;
}

// The one log line of an import answered OK: the directory imported, the id and the call's time.
void log_import_done(const fs::path& dir, std::string_view artifact_id, absl::Time started) {
  LOG(INFO) << "import done path=" << absl::CHexEscape(dir.string())
            << " artifact_id=" << artifact_id
            << absl::StrFormat(" seconds=%.3f", absl::ToDoubleSeconds(absl::Now() - started));
}

std::string default_policy_id(const fs::path& root) {
  if (root.empty()) return "trusted_absolute_local_path";
  const std::string text = root.string();
  const std::vector<uint8_t> digest = common::sha256(text.data(), text.size());
  return absl::StrCat("trusted_storage_root_", common::to_lower_hex(digest.data(), 8));
}

// Whether every file of `files` in `dir` is still as it was fingerprinted.
bool files_unchanged(const fs::path& dir, const FileFingerprintMap& files) {
  for (const auto& [name, fingerprint] : files) {
    absl::StatusOr<FileFingerprint> now = disk::stat_file_fingerprint(dir / name);
    if (!now.ok() || !(*now == fingerprint)) return false;
  }
  return true;
}

// Whether a cached import still answers for its directory: its set of data files the very set
// the import read, each as it was read (a file added, removed or renamed, or a shard moved back
// with its old inode and times, is another model, and a load of the cached id would be refused
// for it), the descriptor and index as the import left them (a load needs the descriptor), and no
// load since found the bytes other than the descriptor says (files changed in place, their
// fingerprints kept). The data files are listed as a load of the id lists them.
bool import_still_holds(const disk::ImportedDiskArtifact& imported) {
  return disk::check_imported_source_files(imported.source_path, imported.file_fingerprints).ok() &&
         files_unchanged(imported.source_path, imported.written_files) &&
         !store::verification::descriptor_refuted(imported.source_path);
}

disk::ImportProgressUpdate update(uint8_t phase, std::string message = "", bool done = false) {
  disk::ImportProgressUpdate u;
  u.phase = phase;
  u.message = std::move(message);
  u.done = done;
  return u;
}

// The event of `u`, but for its result.
v2::ImportArtifactFromPathStreamEvent make_event(const disk::ImportProgressUpdate& u) {
  v2::ImportArtifactFromPathStreamEvent e;
  e.set_phase(u.phase <= disk::kImportError ? static_cast<v2::ImportArtifactPhase>(u.phase + 1)
                                            : v2::IMPORT_ARTIFACT_PHASE_UNSPECIFIED);
  e.set_processed_bytes(u.processed_bytes);
  e.set_total_bytes(u.total_bytes);
  if (u.total_bytes != 0) {
    e.set_percent(std::min(100.0, static_cast<double>(u.processed_bytes) * 100.0 /
                                      static_cast<double>(u.total_bytes)));
  } else {
    e.set_percent(u.done ? 100.0 : 0.0);
  }
  e.set_done(u.done);
  e.set_error(u.error);
  e.set_error_code(u.error_code >= 1 && u.error_code <= 6
                       ? static_cast<v2::ImportArtifactErrorCode>(u.error_code)
                       : v2::IMPORT_ARTIFACT_ERROR_CODE_UNSPECIFIED);
  if (!u.message.empty()) e.set_message(u.message);
  return e;
}

// The reply of an import.
void fill_reply(const disk::ImportedDiskArtifact& imported,
                v2::ImportArtifactFromPathResponse& reply) {
  reply.set_artifact_id(imported.artifact_id);
  reply.set_canonical_index_bytes(imported.canonical_index_json);
  reply.set_generation(imported.generation);
  reply.set_import_state(v2::IMPORT_ARTIFACT_STATE_READY);
}

// A bound of result_frame_bytes(imported).size(), known before it is made: the reply's two
// strings and at most a few dozen bytes of tags, lengths and numbers.
uint64_t result_frame_bound(const disk::ImportedDiskArtifact& imported) {
  return imported.canonical_index_json.size() + imported.artifact_id.size() + 64;
}

// The stream event's result as the wire carries it: the tag of field 10 (length-delimited), the
// reply's length and the reply, so that it follows the serialization of the event's other
// fields as the event's own serialization would have it.
std::string result_frame_bytes(const disk::ImportedDiskArtifact& imported) {
  v2::ImportArtifactFromPathResponse reply;
  fill_reply(imported, reply);
  const size_t size = reply.ByteSizeLong();
  std::string frame;
  frame.reserve(size + 16);
  {
    google::protobuf::io::StringOutputStream out(&frame);
    google::protobuf::io::CodedOutputStream coded(&out);
    coded.WriteTag(
        static_cast<uint32_t>(v2::ImportArtifactFromPathStreamEvent::kResultFieldNumber) << 3 | 2);
    coded.WriteVarint64(size);
    reply.SerializeWithCachedSizes(&coded);
  }
  return frame;
}

// Ends a stream write that its client does not take within the timeout. A sync server's write
// blocks while the client reads nothing, and meanwhile holds the handler thread, the event and
// its serialized bytes in the transport (the final one carries the canonical index), and, when
// the writer is the import's leader, the import that every waiter of its path waits for: nothing
// else would end it. Cancelling the call makes the blocked write return false; the handler then
// drops all of it. One watch serves one stream, its writes made one at a time on the handler
// thread; the timer's callbacks may outlive the stream and find it detached.
class StreamWriteWatch {
 public:
  // A context of no call (in-process work) has nothing to cancel: its writes are not timed.
  StreamWriteWatch(common::Timekeeper* timer, absl::Duration timeout, grpc::ServerContext* call)
      : timer_(call != nullptr && call->c_call() != nullptr ? timer : nullptr), timeout_(timeout) {
    State& s = *state_;
    absl::MutexLock lock(&s.mu);
    s.call = call;
  }
  ~StreamWriteWatch() {
    State& s = *state_;
    absl::MutexLock lock(&s.mu);
    s.call = nullptr;
  }
  StreamWriteWatch(const StreamWriteWatch&) = delete;
  StreamWriteWatch& operator=(const StreamWriteWatch&) = delete;

  bool write(const DiskArtifactService::EventWriter& write, const ImportStreamEventBytes& event) {
    return timed([&] { return write(event); });
  }
  // Runs `op`, a blocking read or write of the stream, cancelling the call when it outlasts the
  // timeout; what `op` answers.
  bool timed(const std::function<bool()>& op) {
    const uint64_t n = ++writes_;
    State& s = *state_;
    {
      absl::MutexLock lock(&s.mu);
      s.writing = n;
    }
    if (timer_ != nullptr) {
      timer_->after(timeout_).then([state = state_, n](common::Try<common::Unit> fired) {
        if (!fired.ok()) return;  // the timer stopped with the service
        State& s = *state;
        absl::MutexLock lock(&s.mu);
        if (s.call == nullptr || s.writing != n) return;
        s.overran = true;
        s.call->TryCancel();
      });
    }
    const bool done = op();
    absl::MutexLock lock(&s.mu);
    s.writing = 0;
    return done;
  }
  // Whether a read or write outlasted the timeout, and the call was cancelled for it.
  bool overran() const {
    State& s = *state_;
    absl::MutexLock lock(&s.mu);
    return s.overran;
  }

 private:
  struct State {
    absl::Mutex mu;
    grpc::ServerContext* call ABSL_GUARDED_BY(mu) = nullptr;  // null once the stream ended
    uint64_t writing ABSL_GUARDED_BY(mu) = 0;                 // the write under way; 0 none
    bool overran ABSL_GUARDED_BY(mu) = false;
  };
  common::Timekeeper* const timer_;  // null: no timeout
  const absl::Duration timeout_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  uint64_t writes_ = 0;  // the handler thread's alone
};

// The stream's writer state: seq rises by one per written event; nothing more is written (or
// built) after a failed write. One ERROR event ends a failed stream: the import's own, or else
// the one finish_with_error writes.
struct StreamWriter {
  const DiskArtifactService::EventWriter& write;
  StreamWriteWatch& watch;
  bool write_ok = true;
  bool error_written = false;
  uint64_t seq = 0;

  void operator()(const disk::ImportProgressUpdate& u) { write_event(u, nullptr); }
  // The final event of a success, with its result's shared serialization.
  void operator()(const disk::ImportProgressUpdate& u, std::shared_ptr<const std::string> result) {
    write_event(u, std::move(result));
  }
  void write_event(const disk::ImportProgressUpdate& u, std::shared_ptr<const std::string> result) {
    if (!write_ok) return;
    v2::ImportArtifactFromPathStreamEvent e = make_event(u);
    e.set_seq(++seq);
    error_written = error_written || u.error;
    write_ok = watch.write(write, ImportStreamEventBytes{e.SerializeAsString(), std::move(result)});
  }
  grpc::Status finish_with_error(const grpc::Status& status) {
    if (error_written) return status;
    disk::ImportProgressUpdate u = update(disk::kImportError, status.error_message(), true);
    u.error = true;
    switch (status.error_code()) {
      case grpc::StatusCode::INVALID_ARGUMENT:
        u.error_code = disk::kImportSourceFormatInvalid;
        break;
      case grpc::StatusCode::NOT_FOUND:
        u.error_code = disk::kImportSourceNotFound;
        break;
      case grpc::StatusCode::PERMISSION_DENIED:
        u.error_code = disk::kImportSourcePermissionDenied;
        break;
      case grpc::StatusCode::FAILED_PRECONDITION:
        u.error_code = disk::kImportSourceMutated;
        break;
      case grpc::StatusCode::UNAVAILABLE:
        u.error_code = disk::kImportRegistryIoFailure;
        break;
      default:
        u.error_code = disk::kImportErrorUnspecified;
    }
    (*this)(u);
    return status;
  }
};

const char* artifact_id_kind_name(std::string_view id) {
  if (id.rfind("mi2:", 0) == 0) return "mi2";
  if (id.rfind("cgid:", 0) == 0) return "cgid";
  if (id.rfind("msa1:", 0) == 0) return "msa1";
  return "unknown";
}

// A slice over bytes that others share: it holds them until gRPC lets the slice go.
grpc::Slice shared_slice(std::shared_ptr<const std::string> bytes) {
  auto* held = new std::shared_ptr<const std::string>(std::move(bytes));
  return grpc::Slice(
      const_cast<char*>((*held)->data()), (*held)->size(),
      [](void* owner) { delete static_cast<std::shared_ptr<const std::string>*>(owner); }, held);
}

// A positive integer setting of the environment; `fallback`, with a warning, for any other value.
uint64_t read_positive(const char* variable, uint64_t fallback) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr || *raw == '\0') return fallback;
  uint64_t value = 0;
  if (!absl::SimpleAtoi(raw, &value) || value == 0) {
    LOG(WARNING) << "Invalid " << variable << "=" << raw << "; expected a positive integer";
    return fallback;
  }
  return value;
}

}  // namespace

grpc::ByteBuffer import_stream_event_buffer(const ImportStreamEventBytes& event) {
  if (event.result == nullptr) {
    grpc::Slice own(event.own);
    return grpc::ByteBuffer(&own, 1);
  }
  const grpc::Slice slices[] = {grpc::Slice(event.own), shared_slice(event.result)};
  return grpc::ByteBuffer(slices, 2);
}

// The bytes of import results that streams hold for their clients: a result is charged once,
// when it is first serialized for a stream, and given back when the last stream and the
// transport have let go of its bytes. Thread-safe; a charge keeps its budget alive.
class DiskArtifactService::ResultBudget
    : public std::enable_shared_from_this<DiskArtifactService::ResultBudget> {
 public:
  // Given back when destroyed.
  class Charge {
   public:
    Charge(std::shared_ptr<ResultBudget> budget, uint64_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { budget_->give_back_(bytes_); }

   private:
    const std::shared_ptr<ResultBudget> budget_;
    const uint64_t bytes_;
  };

  ResultBudget(uint64_t total, const common::memory::IWaitClock& clock)
      : total_(total), clock_(clock) {}

  // `bytes` (at most the total, so that any one result fits once nothing else is held) once
  // they are free, waiting no longer than `timeout`: ResourceExhausted naming the bound past it,
  // Cancelled "client cancelled ImportArtifactFromPathStream" once `cancelled` says so.
  absl::StatusOr<std::unique_ptr<Charge>> charge(uint64_t bytes, absl::Duration timeout,
                                                 const std::function<bool()>& cancelled) {
    bytes = std::min(bytes, total_);
    const absl::Time end = clock_.now() + timeout;
    absl::MutexLock lock(&mu_);
    while (held_ + bytes > total_) {
      const absl::Time now = clock_.now();
      if (now >= end) return refusal_(bytes, timeout);
      if (cancelled && cancelled()) {
        return absl::CancelledError("client cancelled ImportArtifactFromPathStream");
      }
      clock_.wait(freed_, mu_, std::min(end - now, kResultWaitPoll));
    }
    held_ += bytes;
    return std::make_unique<Charge>(shared_from_this(), bytes);
  }
  absl::Status refusal(uint64_t bytes, absl::Duration waited) {
    absl::MutexLock lock(&mu_);
    return refusal_(bytes, waited);
  }
  uint64_t held() {
    absl::MutexLock lock(&mu_);
    return held_;
  }

 private:
  absl::Status refusal_(uint64_t bytes, absl::Duration waited) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "import stream results waiting on their clients hold ", held_, " of the ", total_,
        " bytes they may (", kResultBytesVariable, "): no room for a result of ", bytes,
        " bytes within ", absl::FormatDuration(waited)));
  }
  void give_back_(uint64_t bytes) {
    absl::MutexLock lock(&mu_);
    held_ -= bytes;
    freed_.SignalAll();
  }

  const uint64_t total_;
  const common::memory::IWaitClock& clock_;
  absl::Mutex mu_;
  absl::CondVar freed_;
  uint64_t held_ ABSL_GUARDED_BY(mu_) = 0;
};

// A stream result's serialization and its charge, given back with the bytes.
struct DiskArtifactService::ResultFrame {
  std::string bytes;
  std::unique_ptr<ResultBudget::Charge> charge;
};

absl::StatusOr<fs::path> canonicalize_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (!ec) return canonical;
  // A prefix that cannot be examined (a link loop, a name too long, no search permission) still
  // picks its root by its normal form; resolving beneath that root then judges the path itself.
  fs::path normal = path.lexically_normal();
  if (!normal.empty()) return normal;
  return common::errno_status(ec, absl::StrCat("Failed to canonicalize path: ", path.string()));
}

absl::StatusOr<ResolvedDiskPath> resolve_trusted_disk_path(
    std::string_view path, const std::vector<DiskRootPolicy>& policies) {
  if (path.empty()) return absl::InvalidArgumentError("path is required");
  const fs::path given(path);
  const DiskRootPolicy* winner = nullptr;
  fs::path canonical_given;
  if (given.has_root_directory()) {
    absl::StatusOr<fs::path> canonical = canonicalize_path(given);
    if (!canonical.ok()) return canonical.status();
    canonical_given = *canonical;
    size_t best = 0;
    for (const DiskRootPolicy& policy : policies) {
      if (policy.root_path.empty() ||
          !common::path_is_within_root(canonical_given, policy.root_path)) {
        continue;
      }
      const size_t length =
          static_cast<size_t>(std::distance(policy.root_path.begin(), policy.root_path.end()));
      if (length > best) {
        best = length;
        winner = &policy;
      }
    }
    if (winner == nullptr)
      return absl::PermissionDeniedError(absl::StrCat(kOutside, common::av(path)));
  } else {
    if (policies.empty()) {
      return absl::InvalidArgumentError(
          "relative disk path requires a configured trusted root policy");
    }
    if (policies.size() > 1) {
      return absl::InvalidArgumentError(
          "relative disk path is ambiguous across multiple trusted root policies; use an absolute "
          "path");
    }
    winner = &policies.front();
  }
  // Resolved beneath the admitting root, never judged by its text: an absolute path by its
  // canonical form (the policy was chosen by it), a relative one as given.
  absl::StatusOr<fs::path> resolved = given.has_root_directory()
                                          ? resolve_beneath_root(canonical_given, winner->root_path)
                                          : resolve_disk_path(path, winner->root_path);
  if (!resolved.ok()) {
    if (given.has_root_directory() && common::is_outside_root(resolved.status())) {
      return absl::PermissionDeniedError(absl::StrCat(kOutside, common::av(path)));
    }
    return resolved.status();
  }
  return ResolvedDiskPath{*resolved, *winner};
}

grpc::Status import_failure_to_grpc_status(const absl::Status& status) {
  const std::string message(status.message());
  switch (disk::classify_import_error(status)) {
    case disk::kImportSourceNotFound:
      return fail(grpc::StatusCode::NOT_FOUND, message);
    case disk::kImportSourcePermissionDenied:
      return fail(grpc::StatusCode::PERMISSION_DENIED, message);
    case disk::kImportSourceFormatInvalid:
      return fail(grpc::StatusCode::INVALID_ARGUMENT, message);
    case disk::kImportSourceMutated:
      return fail(grpc::StatusCode::FAILED_PRECONDITION, message);
    case disk::kImportRegistryIoFailure:
      return fail(grpc::StatusCode::UNAVAILABLE, message);
    default:
      return to_grpc_status(status);
  }
}

double DiskArtifactService::read_cache_ttl_seconds() {
  const char* raw = std::getenv(kTtlVariable);
  if (raw == nullptr || *raw == '\0') return kDefaultTtlSeconds;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(raw, &end);
  if (end == raw || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value < 0) {
    LOG(WARNING) << "Invalid " << kTtlVariable << "=" << raw << "; expected non-negative float";
    return kDefaultTtlSeconds;
  }
  return value == 0 ? 0 : value;
}

uint64_t DiskArtifactService::read_cache_max_entries() {
  const char* raw = std::getenv(kMaxVariable);
  if (raw == nullptr || *raw == '\0') return kDefaultMaxEntries;
  std::string_view text(raw);
  while (!text.empty() && absl::ascii_isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint64_t value = 0;
  if (text.empty() || !std::all_of(text.begin(), text.end(), absl::ascii_isdigit) ||
      !absl::SimpleAtoi(common::av(text), &value)) {
    LOG(WARNING) << "Invalid " << kMaxVariable << "=" << raw << "; expected non-negative integer";
    return kDefaultMaxEntries;
  }
  return value;
}

absl::Duration DiskArtifactService::read_stream_write_timeout() {
  const char* raw = std::getenv(kWriteTimeoutVariable);
  if (raw == nullptr || *raw == '\0') return kDefaultWriteTimeout;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(raw, &end);
  // At most a year, so that the deadline it gives cannot overflow a time point.
  if (end == raw || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value <= 0 ||
      value > 365.0 * 24 * 3600) {
    LOG(WARNING) << "Invalid " << kWriteTimeoutVariable << "=" << raw
                 << "; expected a positive number of seconds";
    return kDefaultWriteTimeout;
  }
  return absl::Seconds(value);
}

uint64_t DiskArtifactService::read_stream_limit() {
  return read_positive(kStreamsVariable, kDefaultStreams);
}

uint64_t DiskArtifactService::read_stream_result_bytes() {
  return read_positive(kResultBytesVariable, kDefaultResultBytes);
}

DiskArtifactService::DiskArtifactService(Dep dep)
    : dep_(std::move(dep)),
      stream_write_timer_(std::make_unique<common::ThreadWheelTimekeeper>("mw-import-write")),
      wait_clock_(dep_.wait_clock != nullptr ? *dep_.wait_clock
                                             : common::memory::IWaitClock::real()),
      results_(std::make_shared<ResultBudget>(read_stream_result_bytes(), wait_clock_)),
      stream_shares_("import streams in flight", read_stream_limit()) {
  // The session nonce ties mounted-source ids to this process start; from the OS random source.
  if (absl::StatusOr<std::string> nonce = common::random_hex(8); nonce.ok()) {
    session_nonce_ = *std::move(nonce);
  } else {
    uint8_t fallback[8] = {};
    std::random_device device;
    for (uint8_t& b : fallback) b = static_cast<uint8_t>(device());
    session_nonce_ = common::to_lower_hex(fallback, sizeof(fallback));
  }
  cache_ttl_s_ = read_cache_ttl_seconds();
  cache_max_ = read_cache_max_entries();
  stream_write_timeout_ = read_stream_write_timeout();
  canonical_storage_root_ = common::canonical_root(dep_.storage_root);
  policies_ = dep_.trusted_root_policies;
  if (policies_.empty() && !canonical_storage_root_.empty()) {
    DiskRootPolicy fallback;
    fallback.root_path = canonical_storage_root_;
    policies_.push_back(std::move(fallback));
  }
  for (DiskRootPolicy& policy : policies_) {
    if (!policy.root_path.empty()) {
      if (absl::StatusOr<fs::path> c = canonicalize_path(policy.root_path); c.ok()) {
        policy.root_path = *c;
      }
    }
    if (policy.policy_id.empty()) policy.policy_id = default_policy_id(policy.root_path);
  }
}

DiskArtifactService::~DiskArtifactService() = default;

uint64_t DiskArtifactService::stream_result_bytes_held() const { return results_->held(); }

absl::StatusOr<ResolvedDiskPath> DiskArtifactService::admit_(RpcContext& context,
                                                             const std::string& path,
                                                             const char* method) {
  if (path.empty()) {
    disk::record_import("invalid_argument");
    return absl::InvalidArgumentError("path is required");
  }
  if (shutting_down_()) {
    disk::record_import("unavailable");
    return absl::UnavailableError("daemon is shutting down");
  }
  const std::string peer =
      context.server_context() != nullptr ? context.server_context()->peer() : std::string();
  if (absl::Status local = materialization_target_storage::require_local_peer(peer, method);
      !local.ok()) {
    disk::record_import("permission_denied");
    return local;
  }
  absl::StatusOr<ResolvedDiskPath> admitted = resolve_trusted_disk_path(path, policies_);
  if (!admitted.ok()) disk::record_import("invalid_argument");
  return admitted;
}

absl::StatusOr<std::shared_ptr<const DiskArtifactService::Imported>>
DiskArtifactService::import_artifact_from_path_cached(const ResolvedDiskPath& admitted,
                                                      bool verify_checksums,
                                                      const Progress& progress,
                                                      const std::function<bool()>& cancelled) {
  SharedResult shared = import_shared_(admitted, verify_checksums, progress, cancelled);
  if (!shared.ok()) return shared.status();
  // Shares the import's ownership, its frame state hidden from callers.
  return std::shared_ptr<const Imported>(*shared, &(*shared)->value);
}

DiskArtifactService::SharedResult DiskArtifactService::import_shared_(
    const ResolvedDiskPath& admitted, bool verify_checksums, const Progress& progress,
    const std::function<bool()>& cancelled) {
  const std::string key =
      absl::StrCat(admitted.path.string(), "|verify=", verify_checksums ? 1 : 0);
  std::shared_ptr<InflightImport> inflight;
  bool leader = false;
  std::shared_ptr<SharedImport> hit;
  {
    absl::MutexLock lock(&mu_);
    prune_expired_imports_(now_());
    if (auto it = cache_.find(key); it != cache_.end()) hit = it->second.value;
  }
  // A hit is checked against the files it came from and the files it wrote, outside the lock; a
  // changed source, or one whose descriptor is gone or proved wrong, is imported afresh.
  if (hit != nullptr && !import_still_holds(hit->value)) {
    absl::MutexLock lock(&mu_);
    if (auto it = cache_.find(key); it != cache_.end() && it->second.value == hit) cache_.erase(it);
    hit.reset();
  }
  if (hit != nullptr) {
    disk::record_import("cache_hit");
    if (progress) {
      progress(update(disk::kImportPrepare, "served from daemon cache"));
      progress(update(disk::kImportDone, "", true));
    }
    return hit;
  }
  {
    absl::MutexLock lock(&mu_);
    auto& slot = inflight_[key];
    if (slot == nullptr) {
      slot = std::make_shared<InflightImport>();
      leader = true;
    }
    inflight = slot;
  }
  if (!leader) {
    if (progress) progress(update(disk::kImportPrepare, "waiting for inflight import"));
    uint64_t seen = 0;
    while (true) {
      std::optional<disk::ImportProgressUpdate> next;
      std::optional<SharedResult> result;
      {
        absl::MutexLock lock(&inflight->mu);
        while (!inflight->done && inflight->update_seq <= seen) {
          inflight->cv.WaitWithTimeout(&inflight->mu, absl::Milliseconds(100));
          if (cancelled && cancelled()) break;
        }
        if (inflight->update_seq > seen && inflight->has_update) {
          next = inflight->latest;
          seen = inflight->update_seq;
        }
        if (inflight->done) result = inflight->result;
      }
      if (next.has_value() && progress) progress(*next);
      // An import that ended because its own caller stopped waiting read nothing for this one:
      // it imports afresh (leading, or joining whoever leads now).
      if (result.has_value() && !result->ok() &&
          common::is_document_budget_refusal(result->status()) &&
          (absl::IsDeadlineExceeded(result->status()) || absl::IsCancelled(result->status()))) {
        return import_shared_(admitted, verify_checksums, progress, cancelled);
      }
      if (result.has_value()) return *std::move(result);
      if (cancelled && cancelled()) {
        return absl::CancelledError("client cancelled the import wait");
      }
    }
  }
  absl::StatusOr<Imported> imported = run_import_(admitted, verify_checksums, inflight, progress);
  const SharedResult outcome =
      imported.ok() ? SharedResult(std::make_shared<SharedImport>(*std::move(imported)))
                    : SharedResult(imported.status());
  {
    absl::MutexLock lock(&inflight->mu);
    inflight->result = outcome;
    inflight->done = true;
    inflight->cv.SignalAll();
  }
  {
    absl::MutexLock lock(&mu_);
    inflight_.erase(key);
    if (outcome.ok() && cache_ttl_s_ > 0) {
      cache_[key] = CacheEntry{*outcome, now_()};
      enforce_import_cache_capacity_();
    }
  }
  return outcome;
}

absl::StatusOr<DiskArtifactService::Imported> DiskArtifactService::run_import_(
    const ResolvedDiskPath& admitted, bool verify_checksums,
    const std::shared_ptr<InflightImport>& inflight, const Progress& progress) {
  bool final_seen = false;
  auto publish = [&](const disk::ImportProgressUpdate& u) {
    {
      absl::MutexLock lock(&inflight->mu);
      inflight->latest = u;
      inflight->has_update = true;
      ++inflight->update_seq;
      inflight->cv.SignalAll();
    }
    final_seen = final_seen || u.done || u.error;
    if (progress) progress(u);
  };
  // The import opens the directory beneath the admitting root and reads only through that open:
  // a link swapped in since the admission is refused there, and one swapped in later changes
  // nothing of what is read. Data files are confined to the root as well.
  absl::StatusOr<Imported> outcome =
      disk::import_artifact_from_path(admitted.policy.root_path.string(), admitted.path.string(),
                                      verify_checksums, publish, &records_);
  if (!final_seen) {
    if (outcome.ok()) {
      publish(update(disk::kImportDone, "", true));
    } else {
      disk::ImportProgressUpdate u =
          update(disk::kImportError, std::string(outcome.status().message()), true);
      u.error = true;
      u.error_code = disk::classify_import_error(outcome.status());
      publish(u);
    }
  }
  return outcome;
}

void DiskArtifactService::prune_expired_imports_(Clock::time_point now) {
  if (cache_ttl_s_ <= 0) {
    cache_.clear();
    return;
  }
  if (cache_ttl_s_ >= 9.2e18) return;  // 2^63 seconds or more: entries never expire
  const auto ttl = std::chrono::duration<double>(cache_ttl_s_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (std::chrono::duration<double>(now - it->second.stored_at) > ttl) {
      cache_.erase(it++);
    } else {
      ++it;
    }
  }
}

void DiskArtifactService::enforce_import_cache_capacity_() {
  if (cache_max_ == 0) {
    cache_.clear();
    return;
  }
  while (cache_.size() > cache_max_) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.stored_at < oldest->second.stored_at) oldest = it;
    }
    cache_.erase(oldest);
  }
}

absl::Status DiskArtifactService::publish_import_metadata(const Imported& imported) {
  const auto& client = dep_.global_store_client;
  if (client == nullptr || !client->is_connected()) return absl::OkStatus();
  if (imported.artifact_id.empty() || imported.index_multihash.empty() ||
      imported.canonical_index_json.empty()) {
    return absl::FailedPreconditionError("imported artifact metadata is incomplete");
  }
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id(imported.artifact_id);
  descriptor.set_index_multihash(imported.index_multihash);
  descriptor.set_data_multihash(imported.data_multihash);
  descriptor.set_schema_version("v3");
  descriptor.set_encoding("json");
  descriptor.set_id_kind(common::v1::ARTIFACT_ID_KIND_MI2);
  return client->upsert_artifact_metadata(descriptor, imported.canonical_index_json);
}

namespace {

// The local-import entry of `imported`, but for its two index texts.
SourceRegistryEntry local_import_entry(const disk::ImportedDiskArtifact& imported) {
  SourceRegistryEntry entry;
  entry.kind = kSourceLocalImport;
  entry.source_path = imported.source_path.string();
  entry.local_disk_path = imported.source_path.string();
  entry.format_kind =
      imported.format_kind == 1 || imported.format_kind == 2 ? imported.format_kind : 0;
  entry.descriptor_present = imported.has_descriptor;
  entry.index_multihash = imported.index_multihash;
  entry.data_multihash = imported.data_multihash;
  entry.generation = imported.generation;
  entry.tensor_aware = imported.metadata_capability == disk::kCapabilityTensorAware;
  entry.validate_before_read = false;
  entry.source_fingerprint = imported.file_fingerprints;
  return entry;
}

// Whether `held` is the entry record_imported_source would write for `imported` (`small`, its
// entry but for the index texts), field by field as local_import_entry fills them.
bool is_local_import_entry(const SourceRegistryEntry& held, const SourceRegistryEntry& small,
                           const disk::ImportedDiskArtifact& imported) {
  return held.kind == small.kind && held.source_path == small.source_path &&
         held.local_disk_path == small.local_disk_path && held.format_kind == small.format_kind &&
         held.descriptor_present == small.descriptor_present &&
         held.index_multihash == small.index_multihash &&
         held.data_multihash == small.data_multihash && held.generation == small.generation &&
         held.tensor_aware == small.tensor_aware &&
         held.validate_before_read == small.validate_before_read &&
         held.source_fingerprint == small.source_fingerprint &&
         !held.trusted_content_artifact_id.has_value() && !held.promoted_artifact_id.has_value() &&
         !held.promotion_origin.has_value() && !held.policy_id.has_value() &&
         !held.source_binding.has_value() &&
         held.canonical_index_bytes == imported.canonical_index_json &&
         held.source_index_bytes == imported.source_index_json;
}

}  // namespace

void DiskArtifactService::record_imported_source(const Imported& imported) {
  if (dep_.source_registry == nullptr) return;
  SourceRegistryEntry entry = local_import_entry(imported);
  // A repeat of an import (a cache hit, most often) finds its entry as it wrote it: refreshed in
  // place, it costs no copy of the index texts, which for a large model are tens of megabytes,
  // once per call.
  if (dep_.source_registry->refresh_if(imported.artifact_id, [&](const SourceRegistryEntry& held) {
        return is_local_import_entry(held, entry, imported);
      })) {
    return;
  }
  entry.canonical_index_bytes = imported.canonical_index_json;
  entry.source_index_bytes = imported.source_index_json;
  dep_.source_registry->upsert(imported.artifact_id, std::move(entry));
}

void DiskArtifactService::record_import_bookkeeping(const Imported& imported, uint8_t origin) {
  if (dep_.source_registry == nullptr) return;
  dep_.source_registry->record_promotion(imported.source_path.string(), imported.file_fingerprints,
                                         imported.artifact_id, origin);
  record_imported_source(imported);
}

grpc::Status DiskArtifactService::import_artifact_from_path(
    RpcContext& context, const v2::ImportArtifactFromPathRequest& request,
    v2::ImportArtifactFromPathResponse& response) {
  const absl::Time started = absl::Now();
  const std::string& given = request.path();
  absl::StatusOr<ResolvedDiskPath> admitted = admit_(context, given, "ImportArtifactFromPath");
  if (!admitted.ok()) return log_refused_import(given, to_grpc_status(admitted.status()));
  context.span().set_attribute("mw.store.verify_checksums", request.verify_checksums());
  absl::StatusOr<std::shared_ptr<const Imported>> imported =
      import_artifact_from_path_cached(*admitted, request.verify_checksums(), {});
  if (!imported.ok()) {
    return log_refused_import(given, import_failure_to_grpc_status(imported.status()));
  }
  const Imported& done = **imported;
  if (absl::Status published = publish_import_metadata(done); !published.ok()) {
    return log_refused_import(given, to_grpc_status(published));
  }
  fill_reply(done, response);
  if (context.enabled()) {
    context.span().set_attribute("mw.disk.path", done.source_path.string());
    context.span().set_attribute("mw.artifact.id", done.artifact_id);
  }
  context.span().set_attribute("mw.artifact.generation", static_cast<int64_t>(done.generation));
  record_import_bookkeeping(done, kPromotedByImport);
  log_import_done(done.source_path, done.artifact_id, started);
  context.mark_ok();
  return grpc::Status::OK;
}

absl::StatusOr<ShareOwner> DiskArtifactService::admit_stream_(const std::string& peer) {
  // A caller whose checks are past its allowance is refused as one past its share is.
  absl::StatusOr<ShareOwner> owner = materialization_target_storage::identify_caller(peer);
  absl::Status admitted = owner.status();
  if (owner.ok()) {
    absl::MutexLock lock(&streams_mu_);
    admitted = stream_shares_.admit(*owner, streams_);
    if (admitted.ok()) ++streams_;
  }
  if (!admitted.ok()) {
    disk::record_import("resource_exhausted");
    return admitted;
  }
  return owner;
}

void DiskArtifactService::release_stream_(const ShareOwner& owner) {
  absl::MutexLock lock(&streams_mu_);
  stream_shares_.release(owner);
  --streams_;
}

absl::StatusOr<std::shared_ptr<const std::string>> DiskArtifactService::result_frame_(
    SharedImport& shared, const std::function<bool()>& cancelled) {
  // Alias the frame's bytes: whoever holds them holds the frame, and with it its charge.
  auto bytes_of = [](std::shared_ptr<const ResultFrame> frame) {
    return std::shared_ptr<const std::string>(frame, &frame->bytes);
  };
  const uint64_t bound = result_frame_bound(shared.value);
  // The room is held by streams whose clients have not taken their results: each gives it back
  // once its client takes its result or the write timeout ends it, so a stream waits for room
  // that long at most (a client that reads is then served behind the ones that do not).
  const absl::Duration wait = stream_write_timeout_;
  const absl::Time end = wait_clock_.now() + wait;
  {
    absl::MutexLock lock(&shared.mu);
    // One stream makes it; the others of the moment wait for it and share it.
    for (;;) {
      if (std::shared_ptr<const ResultFrame> frame = shared.frame.lock()) return bytes_of(frame);
      if (!shared.building) break;
      const absl::Time now = wait_clock_.now();
      if (now >= end) return results_->refusal(bound, wait);
      if (cancelled && cancelled()) {
        return absl::CancelledError("client cancelled ImportArtifactFromPathStream");
      }
      wait_clock_.wait(shared.built, shared.mu, std::min(end - now, kResultWaitPoll));
    }
    shared.building = true;
  }
  absl::Cleanup built = [&shared] {
    absl::MutexLock lock(&shared.mu);
    shared.building = false;
    shared.built.SignalAll();
  };
  MG_ASSIGN_OR_RETURN(std::unique_ptr<ResultBudget::Charge> charge,
                      results_->charge(bound, end - wait_clock_.now(), cancelled));
  auto frame = std::make_shared<ResultFrame>(
      ResultFrame{result_frame_bytes(shared.value), std::move(charge)});
  absl::MutexLock lock(&shared.mu);
  shared.frame = frame;
  return bytes_of(std::move(frame));
}

grpc::Status DiskArtifactService::read_stream_request(grpc::ServerContext* call,
                                                      const std::function<bool()>& read) {
  StreamWriteWatch watch(stream_write_timer_.get(), stream_write_timeout_, call);
  watch.timed(read);
  if (!watch.overran()) return grpc::Status::OK;
  return fail(grpc::StatusCode::DEADLINE_EXCEEDED,
              absl::StrCat("ImportArtifactFromPathStream ended: the client sent no request within ",
                           absl::FormatDuration(stream_write_timeout_)));
}

grpc::Status DiskArtifactService::import_artifact_from_path_stream(
    RpcContext& context, const v2::ImportArtifactFromPathRequest& request,
    const EventWriter& write) {
  const absl::Time started = absl::Now();
  grpc::ServerContext* server = context.server_context();
  StreamWriteWatch watch(stream_write_timer_.get(), stream_write_timeout_, server);
  StreamWriter stream{write, watch};
  const std::string& path = request.path();
  auto refuse = [&](const grpc::Status& status) {
    return log_refused_import(path, stream.finish_with_error(status));
  };
  // A stream the daemon ended for its client's not reading: that, not the cancellation it made,
  // is the call's answer (the client, which reads nothing, sees only the cancellation).
  auto ended_unread = [&] {
    const grpc::Status status(
        grpc::StatusCode::DEADLINE_EXCEEDED,
        absl::StrCat("ImportArtifactFromPathStream ended: the client took no event within ",
                     absl::FormatDuration(stream_write_timeout_)));
    LOG(INFO) << "import stream ended path=" << absl::CHexEscape(common::av(path))
              << " status=" << from_grpc_status(status);
    return status;
  };
  auto client_cancelled = [server] { return server != nullptr && server->IsCancelled(); };
  auto cancelled_reply = [] {
    return fail(grpc::StatusCode::CANCELLED, "client cancelled ImportArtifactFromPathStream");
  };
  const std::string peer = server != nullptr ? server->peer() : std::string();
  absl::StatusOr<ResolvedDiskPath> admitted = admit_(context, path, "ImportArtifactFromPath");
  if (!admitted.ok()) {
    if (absl::IsPermissionDenied(admitted.status()) &&
        !materialization_target_storage::is_local_peer(peer)) {
      const std::string message(admitted.status().message());
      disk::ImportProgressUpdate u = update(disk::kImportError, message, true);
      u.error = true;
      u.error_code = 6;  // POLICY_DENIED_NON_LOCAL_PEER
      stream(u);
      return log_refused_import(path, fail(grpc::StatusCode::PERMISSION_DENIED, message));
    }
    return refuse(to_grpc_status(admitted.status()));
  }
  absl::StatusOr<ShareOwner> slot = admit_stream_(peer);
  if (!slot.ok()) return refuse(to_grpc_status(slot.status()));
  absl::Cleanup release = [this, &slot] { release_stream_(*slot); };
  context.span().set_attribute("mw.store.verify_checksums", request.verify_checksums());
  // The stream's one DONE event is its last, with the reply: the import's own DONE (or the
  // cached or joined import's), which has `done` set and no `result`, is not passed on. Passed on
  // before the final one, it ended the stream for a client that reads events until one has `done`
  // set, as the stream's contract tells it to: that client never saw the result.
  SharedResult imported = import_shared_(
      *admitted, request.verify_checksums(),
      [&](disk::ImportProgressUpdate u) {
        if (u.phase != disk::kImportDone || u.error) stream(u);
      },
      client_cancelled);
  if (!imported.ok()) {
    if (watch.overran()) return ended_unread();
    if (imported.status().code() == absl::StatusCode::kCancelled && client_cancelled()) {
      return cancelled_reply();
    }
    return refuse(import_failure_to_grpc_status(imported.status()));
  }
  const Imported& done = (*imported)->value;
  if (absl::Status published = publish_import_metadata(done); !published.ok()) {
    return refuse(to_grpc_status(published));
  }
  if (context.enabled()) {
    context.span().set_attribute("mw.disk.path", done.source_path.string());
    context.span().set_attribute("mw.artifact.id", done.artifact_id);
  }
  context.span().set_attribute("mw.artifact.generation", static_cast<int64_t>(done.generation));
  record_import_bookkeeping(done, kPromotedByImport);
  const fs::path dir = done.source_path;
  const std::string id = done.artifact_id;
  if (stream.write_ok) {
    absl::StatusOr<std::shared_ptr<const std::string>> result =
        result_frame_(**imported, client_cancelled);
    // While its client takes the result the stream holds only the result's shared bytes: the
    // import is the cache's (or nobody's).
    imported = absl::UnknownError("");
    if (!result.ok()) {
      if (absl::IsCancelled(result.status())) return cancelled_reply();
      return refuse(to_grpc_status(result.status()));
    }
    stream(update(disk::kImportDone, "", true), *std::move(result));
  }
  if (watch.overran()) return ended_unread();
  if (client_cancelled()) return cancelled_reply();
  log_import_done(dir, id, started);
  context.mark_ok();
  return grpc::Status::OK;
}

namespace {

const char* capability_name(uint8_t c) {
  return c == 1 ? "tensor_aware" : c == 2 ? "byte_only" : "unspecified";
}
const char* strategy_name(uint8_t s) {
  return s == 1   ? "attested_only"
         : s == 2 ? "attested_with_trusted_descriptor_hint"
                  : "unspecified";
}
uint8_t one_or_two(uint8_t v) { return v == 1 || v == 2 ? v : 0; }

}  // namespace

grpc::Status DiskArtifactService::resolve_public_disk_source(
    RpcContext& context, const v2::ResolvePublicDiskSourceRequest& request,
    v2::ResolvePublicDiskSourceResponse& response) {
  absl::StatusOr<ResolvedDiskPath> admitted =
      admit_(context, request.path(), "ResolvePublicDiskSource");
  if (!admitted.ok()) return to_grpc_status(admitted.status());
  context.span().set_attribute("mw.store.verify_checksums", request.verify_checksums());
  context.span().set_attribute("mw.disk.hash_data_skipped", true);
  const DiskRootPolicy& root = admitted->policy;
  auto allows = [](const std::vector<uint8_t>& list, uint8_t value) {
    return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
  };
  disk::PublicDiskSourcePolicy policy;
  policy.policy_id = root.policy_id;
  policy.allow_partitioned = allows(root.allowed_formats, disk::kFormatPartitioned);
  policy.allow_safetensors = allows(root.allowed_formats, disk::kFormatSafetensors);
  policy.allow_tensor_aware =
      allows(root.allowed_metadata_capabilities, disk::kCapabilityTensorAware);
  policy.allow_byte_only = allows(root.allowed_metadata_capabilities, disk::kCapabilityByteOnly);
  policy.resolution_strategy = root.descriptor_reuse_mode == 1
                                   ? disk::kResolutionAttestedOnly
                                   : disk::kResolutionTrustedDescriptorHint;
  policy.validation_mode = 1;
  policy.lightweight_attestation_enabled = root.lightweight_attestation_enabled;
  absl::StatusOr<disk::PublicDiskSourceResolution> resolved = disk::resolve_public_disk_source(
      admitted->path, request.verify_checksums(), session_nonce_, policy, root.root_path);
  if (!resolved.ok()) return import_failure_to_grpc_status(resolved.status());
  std::optional<SourceRegistryEntry> earlier =
      dep_.source_registry != nullptr ? dep_.source_registry->find(resolved->artifact_id)
                                      : std::nullopt;
  std::optional<std::string> trusted = resolved->trusted_content_artifact_id;
  uint8_t strategy = resolved->resolution_strategy;
  if (earlier.has_value() && earlier->promoted_artifact_id.has_value() &&
      (!trusted.has_value() || trusted->empty())) {
    // A source promoted before is described with its promoted artifact as descriptor hint.
    trusted = earlier->promoted_artifact_id;
    strategy = disk::kResolutionTrustedDescriptorHint;
  }
  v2::PublicDiskSourceHandle* handle = response.mutable_source();
  handle->set_path(resolved->source_path.string());
  handle->set_canonical_index_bytes(resolved->canonical_index_json);
  handle->set_artifact_id(resolved->artifact_id);
  handle->set_generation(resolved->generation);
  handle->set_exact_size_bytes(resolved->exact_size_bytes);
  handle->set_verify_checksums(request.verify_checksums());
  if (trusted.has_value()) handle->set_trusted_content_artifact_id(*trusted);
  if (resolved->source_index_json.has_value()) {
    handle->set_source_index_bytes(*resolved->source_index_json);
  }
  handle->set_format_kind(static_cast<v2::DiskSourceFormatKind>(one_or_two(resolved->format_kind)));
  handle->set_metadata_capability(
      static_cast<v2::DiskMetadataCapability>(one_or_two(resolved->metadata_capability)));
  handle->set_resolution_strategy(static_cast<v2::DiskResolutionStrategy>(one_or_two(strategy)));
  handle->set_validation_mode(
      static_cast<v2::DiskValidationMode>(resolved->validation_mode == 1 ? 1 : 0));
  handle->set_policy_id(resolved->policy_id);
  if (context.enabled()) {
    context.span().set_attribute("mw.disk.path", resolved->source_path.string());
    context.span().set_attribute("mw.artifact.id", resolved->artifact_id);
    context.span().set_attribute("mw.disk.policy_id", resolved->policy_id);
  }
  context.span().set_attribute("mw.artifact.generation",
                               static_cast<int64_t>(resolved->generation));
  context.span().set_attribute("mw.artifact.id_kind", std::string("msa1"));
  context.span().set_attribute(
      "mw.artifact.trusted_content_hint_kind",
      std::string(trusted.has_value() && !trusted->empty() ? artifact_id_kind_name(*trusted)
                                                           : "none"));
  context.span().set_attribute("mw.disk.metadata_capability",
                               std::string(capability_name(resolved->metadata_capability)));
  context.span().set_attribute("mw.disk.resolution_strategy", std::string(strategy_name(strategy)));
  context.span().set_attribute(
      "mw.disk.validation_mode",
      std::string(resolved->validation_mode == 1 ? "validate_before_read" : "unspecified"));
  if (dep_.source_registry != nullptr) {
    SourceRegistryEntry entry;
    entry.kind = kSourceMountedSource;
    entry.source_path = resolved->source_path.string();
    entry.local_disk_path = resolved->source_path.string();
    entry.canonical_index_bytes = resolved->canonical_index_json;
    entry.source_index_bytes = resolved->source_index_json;
    entry.format_kind = one_or_two(resolved->format_kind);
    entry.descriptor_present = resolved->has_descriptor;
    entry.index_multihash = resolved->index_multihash;
    entry.trusted_content_artifact_id = trusted;
    if (earlier.has_value()) entry.promoted_artifact_id = earlier->promoted_artifact_id;
    entry.policy_id = resolved->policy_id;
    entry.source_binding = resolved->source_fingerprint;
    entry.generation = resolved->generation;
    entry.tensor_aware = resolved->metadata_capability == disk::kCapabilityTensorAware;
    entry.validate_before_read = resolved->validation_mode == 1;
    entry.source_fingerprint = resolved->file_fingerprints;
    dep_.source_registry->upsert(resolved->artifact_id, std::move(entry));
  }
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status DiskArtifactService::promote_mounted_source_artifact(
    RpcContext& context, const v2::PromoteMountedSourceArtifactRequest& request,
    v2::PromoteMountedSourceArtifactResponse& response) {
  const std::string& id = request.artifact_id();
  if (id.empty()) return fail(grpc::StatusCode::INVALID_ARGUMENT, "artifact_id is required");
  if (id.rfind("msa1:", 0) != 0) {
    return fail(grpc::StatusCode::INVALID_ARGUMENT,
                "artifact_id must be an msa1 mounted-source artifact id");
  }
  if (shutting_down_()) return fail(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
  const std::string peer =
      context.server_context() != nullptr ? context.server_context()->peer() : std::string();
  if (absl::Status local =
          materialization_target_storage::require_local_peer(peer, "PromoteMountedSourceArtifact");
      !local.ok()) {
    return to_grpc_status(local);
  }
  absl::StatusOr<materialization_request_common::MountedSourceResolution> mounted =
      materialization_request_common::resolve_mounted_source_request(
          dep_.global_store_client, dep_.source_registry, canonical_storage_root_, id,
          /*allow_disk=*/true, /*requester_is_local=*/true);
  if (!mounted.ok()) return import_failure_to_grpc_status(mounted.status());
  if (!mounted->disk_path.has_value()) {
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "mounted-source artifact has no local disk path in this daemon session");
  }
  context.span().set_attribute("mw.store.verify_checksums", request.verify_checksums());
  context.span().set_attribute("mw.artifact.id", id);
  context.span().set_attribute("mw.artifact.id_kind", std::string(artifact_id_kind_name(id)));
  // Promotion re-runs the path policy: the source must still lie beneath a trusted root.
  absl::StatusOr<ResolvedDiskPath> admitted =
      resolve_trusted_disk_path(mounted->disk_path->string(), policies_);
  if (!admitted.ok()) return to_grpc_status(admitted.status());
  absl::StatusOr<std::shared_ptr<const Imported>> shared =
      import_artifact_from_path_cached(*admitted, request.verify_checksums(), {});
  if (!shared.ok()) return import_failure_to_grpc_status(shared.status());
  const Imported& imported = **shared;
  if (absl::Status published = publish_import_metadata(imported); !published.ok()) {
    return to_grpc_status(published);
  }
  record_import_bookkeeping(imported, kPromotedByPromoteCall);
  response.set_artifact_id(imported.artifact_id);
  response.set_canonical_index_bytes(imported.canonical_index_json);
  response.set_generation(imported.generation);
  response.set_import_state(v2::IMPORT_ARTIFACT_STATE_READY);
  response.set_source_artifact_id(id);
  context.span().set_attribute("mw.artifact.promoted_id", imported.artifact_id);
  context.span().set_attribute("mw.artifact.promoted_id_kind",
                               std::string(artifact_id_kind_name(imported.artifact_id)));
  context.mark_ok();
  return grpc::Status::OK;
}

grpc::Status DiskArtifactService::get_artifact_index_by_id(
    RpcContext& context, const v2::GetArtifactIndexByIdRequest& request,
    v2::GetArtifactIndexByIdResponse& response) {
  const std::string& id = request.artifact_id();
  context.span().set_attribute("mw.artifact.id", id);
  if (id.empty()) return fail(grpc::StatusCode::INVALID_ARGUMENT, "artifact_id is required");
  if (shutting_down_()) return fail(grpc::StatusCode::UNAVAILABLE, "daemon is shutting down");
  std::optional<SourceRegistryEntry> entry =
      dep_.source_registry != nullptr ? dep_.source_registry->find(id) : std::nullopt;
  const bool mounted_id = id.rfind("msa1:", 0) == 0;
  if (mounted_id && !entry.has_value()) {
    disk::record_mounted_source_validation("stale_session");
    return fail(grpc::StatusCode::FAILED_PRECONDITION,
                "mounted-source artifact_id is not valid in this daemon session");
  }
  if (entry.has_value() && entry->kind == kSourceMountedSource && entry->validate_before_read) {
    absl::Status unchanged =
        disk::check_mounted_source_unchanged(entry->source_path, entry->canonical_index_bytes,
                                             entry->source_index_bytes, entry->source_fingerprint);
    if (!unchanged.ok()) {
      disk::record_mounted_source_validation("mismatch");
      dep_.source_registry->erase(id);
      return import_failure_to_grpc_status(unchanged);
    }
    disk::record_mounted_source_validation("ok");
    response.set_tensor_index_data(entry->canonical_index_bytes);
    context.mark_ok();
    return grpc::Status::OK;
  }
  if (entry.has_value() && !entry->canonical_index_bytes.empty()) {
    response.set_tensor_index_data(entry->canonical_index_bytes);
    context.mark_ok();
    return grpc::Status::OK;
  }
  if (dep_.store_engine == nullptr) {
    return fail(grpc::StatusCode::NOT_FOUND, "local canonical index not found");
  }
  absl::StatusOr<std::string> index = dep_.store_engine->get_canonical_index_json(id);
  if (!index.ok()) return to_grpc_status(index.status());
  response.set_tensor_index_data(*index);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon
