#pragma once

// Calls of the daemon API that process tests make again and again, as a user's process makes
// them: each with a deadline of its own, failures reported to gtest (and in the answer).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "daemon/state/testing/client_process.h"
#include "marrowgate/common/v1/capability_token.pb.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::testing {

// ImportArtifactFromPath of `path`; the artifact id, or empty with a test failure.
std::string import_artifact(daemon::v2::StoreDaemonService::Stub& stub, const std::string& path,
                            absl::Duration deadline = absl::Seconds(60));

// A MaterializeReplica request for the whole artifact `id` on `type`, named `uuid`, for this
// process.
daemon::v2::MaterializeReplicaRequest whole_artifact_request(const std::string& id,
                                                             daemon::v2::DeviceType type,
                                                             const std::string& uuid);
grpc::Status materialize(daemon::v2::StoreDaemonService::Stub& stub,
                         const daemon::v2::MaterializeReplicaRequest& request,
                         daemon::v2::MaterializeReplicaResponse* response,
                         absl::Duration deadline = absl::Seconds(60));

// RegisterRegion of 4096 bytes for `owner_pid`, lasting as long as its owner (and no longer than
// `ttl_ms` when it is not 0): a daemon-managed HOST_SHARED region (a memfd the daemon makes for
// it), or with `vram` one on device 0 with a CUDA IPC handle of 64 bytes (which holds no
// descriptor).
grpc::Status register_small_region(daemon::v2::StoreDaemonService::Stub& stub, int32_t owner_pid,
                                   bool vram, daemon::v2::RegisterRegionResponse* response,
                                   absl::Duration deadline = absl::Seconds(30),
                                   uint32_t ttl_ms = 0);

// WaitReplicaVerification of `uuid`, waiting up to `timeout` for its outcome.
daemon::v2::WaitReplicaVerificationResponse wait_verification(
    daemon::v2::StoreDaemonService::Stub& stub, const std::string& uuid,
    absl::Duration timeout = absl::Seconds(20));

// How many replicas of `artifact_id` GetLoadedReplicas lists (its first page).
int loaded_replica_count(daemon::v2::StoreDaemonService::Stub& stub,
                         const std::string& artifact_id);

// A capability token over `scope` signed with `secret` (key version 1) in the name of `issuer`,
// expiring at `expires`, as a daemon of a deployment with that key issues it: a test forges one
// with another key or makes one that has expired. Empty with a test failure when signing fails.
std::string signed_capability_token(const std::string& secret, const std::string& issuer,
                                    common::v1::CapabilityAudience audience,
                                    const google::protobuf::MessageLite& scope,
                                    absl::Time expires);

// A stage of a target publication's routed path ("gate_continue_then_adopt") for publication
// `publication_id`, issued by daemon `to` and addressed to it (as the workflow owner at
// "workflow_gate", as the issuer at "issuer_validate"): the publication `token` as raw evidence,
// its portable credential (subject generation 1, no constraint claims) and every envelope bound to
// root request "root-1", all expiring at `expires` (Unix seconds); with `claims`, the claims'
// envelope too, and every envelope scoped to the workflow-to-issuer edge.
daemon::v2::RoutedAuthorityRequest publication_route_stage(const std::string& stage,
                                                           const std::string& to,
                                                           const std::string& publication_id,
                                                           const std::string& token,
                                                           int64_t expires, bool claims);

// CloseOwnedBinding of `binding_id`: whether the daemon answered that it found the binding
// (false, with a test failure, when the call failed).
bool close_owned_binding(daemon::v2::StoreDaemonService::Stub& stub, const std::string& binding_id);

// A stub over one TCP connection to 127.0.0.1:`port` that the child process `start_child` starts
// (by fork) holds as well: the connection's socket is inheritable for that fork and closed on exec
// again after it. The daemon finds the connection among the child's descriptors, so a call on it
// may name the child's pid as its caller's (owner_pid, caller_pid): a process that shares its
// connection with another vouches for it, as the kernel sees it. Null with a test failure when the
// connection cannot be made. `fd`, when given, receives the connection's descriptor, which a child
// forked later (without exec) that keeps it holds as well.
std::unique_ptr<daemon::v2::StoreDaemonService::Stub> stub_shared_with_child(
    int port, const std::function<void()>& start_child, int* fd = nullptr);

// How a daemon of this test's user refuses a call that names process `pid`, not its caller, in
// `field`: PERMISSION_DENIED "<field>=<pid> is not the calling process"; or, for a process whose
// descriptors it may not read (pid 1 of another user, or of a user namespace above this one),
// FAILED_PRECONDITION "cannot verify <field>=<pid> is the calling process: <why>".
grpc::Status caller_refusal(const std::string& field, int pid);

// The stubs of client processes by pid, each over a connection that process shares
// (stub_shared_with_child): the calls that name a client's pid go over its own connection, so
// that the pid is the caller's. Not thread-safe.
class ClientStubs {
 public:
  explicit ClientStubs(int port) : port_(port) {}
  // Runs `start_child` as stub_shared_with_child does; it starts one child and answers its pid.
  void start(const std::function<int()>& start_child);
  // A client process running `program` with `args`, started so.
  std::unique_ptr<daemon::testing::ClientProcess> spawn(const std::string& program,
                                                        const std::vector<std::string>& args);
  // The stub of client `pid`; `otherwise` for a pid that no client started here has.
  daemon::v2::StoreDaemonService::Stub& of(int pid,
                                           daemon::v2::StoreDaemonService::Stub& otherwise);
  // Closes every client's connection (an idle one would hold the daemon's shutdown).
  void clear() { stubs_.clear(); }

 private:
  int port_;
  std::map<int, std::unique_ptr<daemon::v2::StoreDaemonService::Stub>> stubs_;
};

// A layout of one host region (`region`, `size` bytes, storage id "r") placing each named byte
// range: {name, offset, length}.
struct PlacedRange {
  std::string name;
  uint64_t offset = 0;
  uint64_t length = 0;
};
daemon::v2::TargetLayout host_region_layout(const daemon::v2::RegionRef& region, uint64_t size,
                                            const std::vector<PlacedRange>& placed);

// The invariant of a byte-artifact put of `bytes` under layout "layout": by their sha256 when
// `strict`, else by layout and size only.
daemon::v2::PutIfAbsentInvariant byte_put_invariant(const std::string& bytes, bool strict);

// A home put item of `bytes` inline under `id`, with byte_put_invariant's invariant.
daemon::v2::HomeBatchPutIfAbsentItem inline_home_put(const std::string& id,
                                                     const std::string& bytes, bool strict);

// A daemon-managed shared host region (a memfd the daemon made) registered for this process and
// mapped here read-write through the daemon's local handle socket, as a client process maps it to
// put bytes from or get bytes into. Unmapped and closed on destruction (the registration stays).
class MappedHostRegion {
 public:
  // Registers `size` bytes and maps them; null with a test failure when either fails.
  static std::unique_ptr<MappedHostRegion> create(daemon::v2::StoreDaemonService::Stub& stub,
                                                  const std::string& local_handle_socket,
                                                  uint64_t size);
  ~MappedHostRegion();
  MappedHostRegion(const MappedHostRegion&) = delete;
  MappedHostRegion& operator=(const MappedHostRegion&) = delete;

  const daemon::v2::RegionRef& region() const { return region_; }
  char* bytes() const { return bytes_; }
  uint64_t size() const { return size_; }

 private:
  MappedHostRegion() = default;
  daemon::v2::RegionRef region_;
  char* bytes_ = nullptr;
  uint64_t size_ = 0;
  int fd_ = -1;
};

}  // namespace marrowgate::testing
