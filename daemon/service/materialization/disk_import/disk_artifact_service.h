#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "daemon/service/materialization/disk_import/import_records.h"
#include "daemon/service/materialization/disk_import/materialization_disk_resolve_utils.h"
#include "daemon/state/core/owner_shares.h"
#include "grpcpp/support/status.h"

namespace grpc {
class ByteBuffer;
class ServerContext;
}  // namespace grpc

namespace marrowgate::common {
class Timekeeper;
}  // namespace marrowgate::common

namespace marrowgate::common::memory {
class IWaitClock;
}  // namespace marrowgate::common::memory

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

namespace v2 {
class ImportArtifactFromPathRequest;
class ImportArtifactFromPathResponse;
class ImportArtifactFromPathStreamEvent;
class GetArtifactIndexByIdRequest;
class GetArtifactIndexByIdResponse;
class ResolvePublicDiskSourceRequest;
class ResolvePublicDiskSourceResponse;
class PromoteMountedSourceArtifactRequest;
class PromoteMountedSourceArtifactResponse;
}  // namespace v2

class RpcContext;
class SourceRegistry;

// One trusted root under which clients may name disk paths.
struct DiskRootPolicy {
  std::string policy_id;  // never empty once the service holds it
  std::filesystem::path root_path;
  std::vector<uint8_t> allowed_formats;                // empty: any
  std::vector<uint8_t> allowed_metadata_capabilities;  // empty: any
  uint8_t descriptor_reuse_mode = 2;                   // 1 disabled, 2 trusted hint only
  bool lightweight_attestation_enabled = true;
  uint8_t validation_mode = 1;
};

struct ResolvedDiskPath {
  std::filesystem::path path;  // canonical, beneath the policy's root
  DiskRootPolicy policy;
};

// The weakly canonical form of `path`; any error of computing it refuses the path (never judged
// by its text): the errno status "Failed to canonicalize path: <path>: <error>".
absl::StatusOr<std::filesystem::path> canonicalize_path(const std::filesystem::path& path);

// The trusted-root path policy: an absolute path must resolve, links followed, beneath the
// longest matching root (the first listed among equals), else PermissionDenied "disk path is
// outside configured trusted roots: <path>"; a relative path needs exactly one policy and is
// resolved beneath its root.
absl::StatusOr<ResolvedDiskPath> resolve_trusted_disk_path(
    std::string_view path, const std::vector<DiskRootPolicy>& policies);

// The import failure in the reply vocabulary: NOT_FOUND, PERMISSION_DENIED, INVALID_ARGUMENT,
// FAILED_PRECONDITION (the source changed) or UNAVAILABLE by the failure's class; the call's own
// end (DEADLINE_EXCEEDED, CANCELLED) and the other unclassified codes as to_grpc_status says.
grpc::Status import_failure_to_grpc_status(const absl::Status& status);

// One event of an import stream as the wire carries it: the serialization of its own fields,
// and, on the final event of a success, the serialization of its result (field 10, the last),
// which every stream that sends that result shares. `own` followed by `result` is exactly the
// event's serialization, a message writing its fields in the order of their numbers.
struct ImportStreamEventBytes {
  std::string own;
  std::shared_ptr<const std::string> result;  // null but on the final event of a success
};

// The event as the buffer a stream's handler writes: its slices, the result's shared (never
// copied) until gRPC lets the buffer go.
grpc::ByteBuffer import_stream_event_buffer(const ImportStreamEventBytes& event);

// Local disk import: ImportArtifactFromPath (unary and with a progress stream), mounted disk
// sources (ResolvePublicDiskSource, PromoteMountedSourceArtifact) and GetArtifactIndexById. Imports
// go through a cache of successful imports (TTL and size from the environment) with in-flight
// deduplication; imported metadata is published to the global store when one is connected, and
// every import is recorded in the source registry.
//
// A stream's event that its client does not take within the stream write timeout (from the
// environment) ends the stream: the call is cancelled, so that a client that never reads holds
// neither a handler thread nor the import's result (nor, as the import's leader, the import that
// others wait for); the import itself runs on and is cached.
//
// Streams are bounded in number and in what they hold. At most MARROWGATE_IMPORT_STREAMS_MAX
// (128) run at once, a quarter of them per caller (a process of this host, as the kernel names
// the connection's holder); past either: RESOURCE_EXHAUSTED "import streams in flight capacity
// exceeded ...". A successful import is kept once, shared by the cache and every call it
// answers, and its result serialized once for every stream that sends it; the results streams
// hold for their clients (until the transport has sent them) take at most
// MARROWGATE_IMPORT_STREAM_RESULT_BYTES (256 MiB) at once: a stream whose result finds no room
// waits for it no longer than the stream write timeout (by when that timeout has ended the
// streams that held the room), then ends RESOURCE_EXHAUSTED "import stream results waiting on
// their clients hold ...". So a stalled stream of a cached import holds a few kilobytes of its
// own.
//
// Thread-safe: the policies and storage root are immutable; the cache and in-flight tables are
// under one mutex, each in-flight import has its own, the stream counts another; nothing is
// called with a lock held.
class DiskArtifactService {
 public:
  struct Dep {
    store::StoreEngine* store_engine = nullptr;
    SourceRegistry* source_registry = nullptr;
    const std::atomic<bool>* shutting_down = nullptr;
    std::shared_ptr<store::components::IGlobalStoreClient> global_store_client;  // may be empty
    std::filesystem::path storage_root;                                         // may be empty
    std::vector<DiskRootPolicy> trusted_root_policies;
    // Where imports record what they wrote into model directories; empty records nothing.
    std::filesystem::path import_records_dir;
    // The wall clock the import cache ages its entries by; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
    // The clock a stream waits for room for its result by; null: the real one.
    const common::memory::IWaitClock* wait_clock = nullptr;
  };
  using Progress = materialization_disk_resolve::ImportProgressFn;
  using Imported = materialization_disk_resolve::ImportedDiskArtifact;
  // Writes one stream event; false once the stream is broken.
  using EventWriter = std::function<bool(const ImportStreamEventBytes&)>;

  explicit DiskArtifactService(Dep dep);
  ~DiskArtifactService();
  DiskArtifactService(const DiskArtifactService&) = delete;
  DiskArtifactService& operator=(const DiskArtifactService&) = delete;

  grpc::Status import_artifact_from_path(RpcContext& context,
                                         const v2::ImportArtifactFromPathRequest& request,
                                         v2::ImportArtifactFromPathResponse& response);
  grpc::Status import_artifact_from_path_stream(RpcContext& context,
                                                const v2::ImportArtifactFromPathRequest& request,
                                                const EventWriter& write);
  // Runs `read`, the stream's read of its request (on the handler thread, before the call is
  // served), and ends the call when `read` has not returned within the stream write timeout, so
  // that a client that opens a stream and sends nothing holds no handler thread for longer:
  // DEADLINE_EXCEEDED "ImportArtifactFromPathStream ended: the client sent no request within
  // <timeout>" then, else OK (whatever `read` answered).
  grpc::Status read_stream_request(grpc::ServerContext* call, const std::function<bool()>& read);
  grpc::Status resolve_public_disk_source(RpcContext& context,
                                          const v2::ResolvePublicDiskSourceRequest& request,
                                          v2::ResolvePublicDiskSourceResponse& response);
  grpc::Status promote_mounted_source_artifact(
      RpcContext& context, const v2::PromoteMountedSourceArtifactRequest& request,
      v2::PromoteMountedSourceArtifactResponse& response);
  grpc::Status get_artifact_index_by_id(RpcContext& context,
                                        const v2::GetArtifactIndexByIdRequest& request,
                                        v2::GetArtifactIndexByIdResponse& response);

  // The cached, deduplicated import of an admitted path, shared with the cache (never copied).
  // A waiter stops waiting (Cancelled "client cancelled the import wait") once `cancelled` says
  // so; the import itself goes on.
  absl::StatusOr<std::shared_ptr<const Imported>> import_artifact_from_path_cached(
      const ResolvedDiskPath& admitted, bool verify_checksums, const Progress& progress,
      const std::function<bool()>& cancelled = {});
  absl::Status publish_import_metadata(const Imported& imported);
  void record_imported_source(const Imported& imported);
  // Bookkeeping after a successful import and publication: matching mounted sources are marked
  // promoted (origin 1 import, 2 promotion call), then the local import is recorded.
  void record_import_bookkeeping(const Imported& imported, uint8_t origin);

  const std::vector<DiskRootPolicy>& trusted_root_policies() const { return policies_; }
  // For tests and measurements: the bytes charged for results streams hold for their clients.
  uint64_t stream_result_bytes_held() const;
  const std::string& session_nonce() const { return session_nonce_; }

  // The environment's cache settings; a bad value logs a warning and gives the default.
  static double read_cache_ttl_seconds();
  static uint64_t read_cache_max_entries();
  // MARROWGATE_IMPORT_STREAM_WRITE_TIMEOUT_SECONDS, a positive number of seconds; 10 s unset.
  static absl::Duration read_stream_write_timeout();
  // MARROWGATE_IMPORT_STREAMS_MAX, a positive integer; 128 unset.
  static uint64_t read_stream_limit();
  // MARROWGATE_IMPORT_STREAM_RESULT_BYTES, a positive integer; 256 MiB unset.
  static uint64_t read_stream_result_bytes();

 private:
  using Clock = std::chrono::system_clock;
  class ResultBudget;
  struct ResultFrame;
  // One successful import as the cache keeps it and hands it out, and the serialization of its
  // stream result while any stream holds it (made by one stream at a time).
  struct SharedImport {
    explicit SharedImport(Imported imported) : value(std::move(imported)) {}
    const Imported value;
    absl::Mutex mu;
    absl::CondVar built;  // `building` ended
    bool building ABSL_GUARDED_BY(mu) = false;
    std::weak_ptr<const ResultFrame> frame ABSL_GUARDED_BY(mu);
  };
  using SharedResult = absl::StatusOr<std::shared_ptr<SharedImport>>;
  struct InflightImport {
    absl::Mutex mu;
    absl::CondVar cv;
    uint64_t update_seq ABSL_GUARDED_BY(mu) = 0;
    bool has_update ABSL_GUARDED_BY(mu) = false;
    materialization_disk_resolve::ImportProgressUpdate latest ABSL_GUARDED_BY(mu);
    bool done ABSL_GUARDED_BY(mu) = false;
    SharedResult result ABSL_GUARDED_BY(mu) = absl::UnknownError("");
  };
  struct CacheEntry {
    std::shared_ptr<SharedImport> value;
    Clock::time_point stored_at;
  };

  bool shutting_down_() const {
    return dep_.shutting_down != nullptr && dep_.shutting_down->load();
  }
  Clock::time_point now_() const { return dep_.now ? dep_.now() : Clock::now(); }
  // Steps 1 to 4 of the path-taking calls' admission; the refusal already counted.
  absl::StatusOr<ResolvedDiskPath> admit_(RpcContext& context, const std::string& path,
                                          const char* method);
  SharedResult import_shared_(const ResolvedDiskPath& admitted, bool verify_checksums,
                              const Progress& progress, const std::function<bool()>& cancelled);
  absl::StatusOr<Imported> run_import_(const ResolvedDiskPath& admitted, bool verify_checksums,
                                       const std::shared_ptr<InflightImport>& inflight,
                                       const Progress& progress);
  // Counts one more stream for the caller at `peer`, or refuses it (the refusal counted).
  absl::StatusOr<ShareOwner> admit_stream_(const std::string& peer);
  void release_stream_(const ShareOwner& owner);
  // The serialization of `shared`'s stream result, made (and charged to the result budget)
  // once for the streams that hold it at once. Errors: ResourceExhausted when it finds no room
  // in time (see the class comment), Cancelled once `cancelled` says so.
  absl::StatusOr<std::shared_ptr<const std::string>> result_frame_(
      SharedImport& shared, const std::function<bool()>& cancelled);
  void prune_expired_imports_(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void enforce_import_cache_capacity_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Dep dep_;
  const materialization_disk_resolve::ImportRecordStore records_{dep_.import_records_dir};
  std::filesystem::path canonical_storage_root_;
  std::vector<DiskRootPolicy> policies_;
  std::string session_nonce_;
  double cache_ttl_s_ = 600;
  uint64_t cache_max_ = 1024;
  absl::Duration stream_write_timeout_ = absl::Seconds(10);
  // Fires the stream write timeouts.
  std::unique_ptr<common::Timekeeper> stream_write_timer_;
  const common::memory::IWaitClock& wait_clock_;
  // Shared with the results it charged, which the transport may let go of after this service.
  std::shared_ptr<ResultBudget> results_;

  absl::Mutex streams_mu_;
  uint64_t streams_ ABSL_GUARDED_BY(streams_mu_) = 0;
  OwnerShares stream_shares_ ABSL_GUARDED_BY(streams_mu_);

  absl::Mutex mu_;
  absl::flat_hash_map<std::string, CacheEntry> cache_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::shared_ptr<InflightImport>> inflight_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon
