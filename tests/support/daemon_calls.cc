/*
 * Wraps daemon RPCs as plain functions for process tests and builds the request messages those
 * tests send. Wrappers that answer a value turn a failed call into a gtest failure, while
 * register_small_region and materialize hand the grpc status back, so a test can expect a refusal.
 * Calls in the name of a client process rest on stub_shared_with_child, which connects before the
 * child starts; ClientStubs keeps the resulting stubs by pid. MappedHostRegion::create chains
 * registration over gRPC, attachment over the local socket and a mapping, and its destructor
 * undoes the last two.
 */
#include "tests/support/daemon_calls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "daemon/state/capabilities/capability_token.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel_posix.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"
#include "tests/support/client_context.h"

namespace marrowgate::testing {

namespace v2 = marrowgate::daemon::v2;

std::string import_artifact(v2::StoreDaemonService::Stub& stub, const std::string& path,
                            absl::Duration deadline) {
  grpc::ClientContext context;
  set_deadline_after(context, deadline);
  v2::ImportArtifactFromPathRequest request;
  request.set_path(path);
  v2::ImportArtifactFromPathResponse response;
  const grpc::Status status = stub.ImportArtifactFromPath(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return status.ok() ? response.artifact_id() : "";
}

// The two branches fill different fields: VRAM names a device and carries a filler handle, while
// the host branch leaves the device unset and asks the daemon to make the memory.
grpc::Status register_small_region(v2::StoreDaemonService::Stub& stub, int32_t owner_pid, bool vram,
                                   v2::RegisterRegionResponse* response, absl::Duration deadline,
                                   uint32_t ttl_ms) {
  v2::RegisterRegionRequest request;
  request.set_owner_pid(owner_pid);
  request.set_size_bytes(4096);
  request.set_ttl_ms(ttl_ms);
  if (vram) {
    request.set_memory_kind(v2::REGION_MEMORY_KIND_VRAM);
    request.set_device_id(0);
    request.set_cuda_ipc_handle(std::string(64, '\x01'));
  } else {
    request.set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
    request.mutable_host_shared()->set_daemon_managed(true);
  }
  grpc::ClientContext context;
  set_deadline_after(context, deadline);
  return stub.RegisterRegion(&context, request, response);
}

bool close_owned_binding(v2::StoreDaemonService::Stub& stub, const std::string& binding_id) {
  v2::CloseOwnedBindingRequest request;
  request.set_binding_id(binding_id);
  v2::CloseOwnedBindingResponse response;
  // The temporary context lives until the end of this full statement, so it outlasts the blocking
  // call that uses its raw pointer.
  const grpc::Status status =
      stub.CloseOwnedBinding(context_with_deadline(absl::Seconds(60)).get(), request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // False has two causes, a failed call and a binding that was not closed; the gtest failure above
  // tells them apart.
  return status.ok() && response.closed();
}

// The connection must exist before start_child runs, because a forked child receives copies of the
// descriptors open at that moment. When connecting fails the child is not started at all, so
// whatever start_child would have set keeps its old value.
std::unique_ptr<v2::StoreDaemonService::Stub> stub_shared_with_child(
    int port, const std::function<void()>& start_child, int* fd_out) {
  // Inheritable only until the child is started; nothing else forks here meanwhile.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    // The message reads errno before close, which may change it.
    ADD_FAILURE() << "connecting to port " << port << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return nullptr;
  }
  start_child();
  // Close-on-exec belongs to a descriptor and not to the connection, so setting it here leaves the
  // child's copy open while keeping programs started later from inheriting this one.
  EXPECT_EQ(fcntl(fd, F_SETFD, FD_CLOEXEC), 0);
  if (fd_out != nullptr) *fd_out = fd;
  // The channel runs over this connected descriptor instead of dialling an address, which keeps
  // its calls on the connection the child shares.
  return v2::StoreDaemonService::NewStub(grpc::CreateInsecureChannelFromFd("", fd));
}

// Probes /proc from the test process to predict the daemon's answer, which works because both run
// as the same user. An empty `why` selects PERMISSION_DENIED, a filled one FAILED_PRECONDITION.
grpc::Status caller_refusal(const std::string& field, int pid) {
  const std::string path = absl::StrCat("/proc/", pid, "/fd");
  std::string why;
  if (DIR* dir = opendir(path.c_str()); dir == nullptr) {
    why = absl::StrCat("cannot read ", path, ": ", std::strerror(errno));
  } else {
    bool shown = false;
    int refused = 0;
    char link[64];
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      // One readable link settles the question, so the loop stops there. The target itself is
      // ignored, and one longer than the buffer is cut short but still counts as readable.
      if (readlinkat(dirfd(dir), entry->d_name, link, sizeof(link)) > 0) {
        shown = true;
        break;
      }
      // Holds the error of the latest refused link. It stays 0 for a process that lists no
      // descriptors, which is then not reported as unreadable.
      refused = errno;
    }
    closedir(dir);
    if (!shown && refused != 0) {
      why = absl::StrCat("cannot read the links of ", path, ": ", std::strerror(refused));
    }
  }
  if (why.empty()) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        absl::StrCat(field, "=", pid, " is not the calling process"));
  }
  return grpc::Status(
      grpc::StatusCode::FAILED_PRECONDITION,
      absl::StrCat("cannot verify ", field, "=", pid, " is the calling process: ", why,
                   " (the kernel shows a process's descriptors to its own user or to "
                   "CAP_SYS_PTRACE, unless a security module forbids it)"));
}

// The lambda carries the pid out of a callback that returns nothing. The pid stays 0 when
// connecting failed, since start_child did not run, and such a client gets no entry. A pid seen
// before has its old stub replaced.
void ClientStubs::start(const std::function<int()>& start_child) {
  int pid = 0;
  auto stub = stub_shared_with_child(port_, [&] { pid = start_child(); });
  if (stub != nullptr && pid > 0) stubs_[pid] = std::move(stub);
}

// The process is constructed inside start's callback so that its fork falls in the moment when the
// connection is inheritable. The result is null when the connection could not be made.
std::unique_ptr<daemon::testing::ClientProcess> ClientStubs::spawn(
    const std::string& program, const std::vector<std::string>& args) {
  std::unique_ptr<daemon::testing::ClientProcess> process;
  start([&] {
    process = std::make_unique<daemon::testing::ClientProcess>(program, args);
    return process->pid();
  });
  return process;
}

// The reference to a client's stub is valid until clear() or until a new client with the same pid
// replaces it.
v2::StoreDaemonService::Stub& ClientStubs::of(int pid, v2::StoreDaemonService::Stub& otherwise) {
  auto it = stubs_.find(pid);
  return it != stubs_.end() ? *it->second : otherwise;
}

// The request names this process as its caller, so it belongs on a connection this process holds.
v2::MaterializeReplicaRequest whole_artifact_request(const std::string& id, v2::DeviceType type,
                                                     const std::string& uuid) {
  v2::MaterializeReplicaRequest request;
  request.mutable_selection()->set_artifact_id(id);
  request.set_target_device_type(type);
  request.set_replica_uuid(uuid);
  request.set_pid(getpid());
  return request;
}

grpc::Status materialize(v2::StoreDaemonService::Stub& stub,
                         const v2::MaterializeReplicaRequest& request,
                         v2::MaterializeReplicaResponse* response, absl::Duration deadline) {
  grpc::ClientContext context;
  set_deadline_after(context, deadline);
  return stub.MaterializeReplica(&context, request, response);
}

v2::WaitReplicaVerificationResponse wait_verification(v2::StoreDaemonService::Stub& stub,
                                                      const std::string& uuid,
                                                      absl::Duration timeout) {
  grpc::ClientContext context;
  v2::WaitReplicaVerificationRequest request;
  request.set_replica_uuid(uuid);
  // The wait is sent in milliseconds, so the default of 20 seconds becomes 20000.
  request.set_timeout_ms(static_cast<uint32_t>(absl::ToInt64Milliseconds(timeout)));
  v2::WaitReplicaVerificationResponse response;
  const grpc::Status status = stub.WaitReplicaVerification(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

int loaded_replica_count(v2::StoreDaemonService::Stub& stub, const std::string& artifact_id) {
  grpc::ClientContext context;
  set_deadline_after(context, absl::Seconds(10));
  v2::GetLoadedReplicasResponse listed;
  const grpc::Status status = stub.GetLoadedReplicas(&context, {}, &listed);
  EXPECT_TRUE(status.ok()) << status.error_message();
  int n = 0;
  // The comparison adds 1 for a match and 0 otherwise, so several replicas of one artifact count
  // separately.
  for (const v2::LoadedReplicaInfo& r : listed.replicas()) n += r.artifact_id() == artifact_id;
  return n;
}

std::string signed_capability_token(const std::string& secret, const std::string& issuer,
                                    common::v1::CapabilityAudience audience,
                                    const google::protobuf::MessageLite& scope,
                                    absl::Time expires) {
  namespace token = marrowgate::daemon::capability_token;
  const token::CapabilityTokenKeys keys{{1, secret}, {}};
  // Tokens are issued over the serialized scope, so a deterministic encoding gives equal scopes
  // equal bytes.
  absl::StatusOr<std::string> bytes = token::serialize_deterministic(scope);
  EXPECT_TRUE(bytes.ok()) << bytes.status();
  if (!bytes.ok()) return "";
  // The expiry goes in as Unix milliseconds, unlike publication_route_stage, which takes seconds.
  absl::StatusOr<std::string> made = token::issue(
      keys, issuer, audience, static_cast<uint64_t>(absl::ToUnixMillis(expires)), *bytes);
  EXPECT_TRUE(made.ok()) << made.status();
  return made.ok() ? *made : "";
}

// Builds the message as protobuf text and then sets what text cannot carry well. The ids and the
// stage are pasted between quotes without escaping, so they must hold no quote or backslash.
v2::RoutedAuthorityRequest publication_route_stage(const std::string& stage, const std::string& to,
                                                   const std::string& publication_id,
                                                   const std::string& token, int64_t expires,
                                                   bool claims) {
  // The same reference serves as the request's authority and as the audience of its envelopes, so
  // the two cannot disagree. Stages other than "workflow_gate" get the issuer daemon's kind.
  const std::string issuer = absl::StrCat(
      "{ authority_kind: ",
      stage == "workflow_gate" ? "ROUTED_AUTHORITY_KIND_WORKFLOW_OWNER"
                               : "ROUTED_AUTHORITY_KIND_ISSUER_DAEMON",
      " authority_id: \"", to, "\" }");
  // Shared text for the envelopes: root request, path family, edge and expiry are written once, so
  // they match across envelopes.
  const std::string bound = absl::StrCat(
      "audience_authority_ref ", issuer,
      " bound_root_request_id: \"root-1\" bound_path_family: \"gate_continue_then_adopt\"",
      claims ? " bound_edge: \"workflow_to_issuer\"" : "", " expires_at { seconds: ", expires,
      " }");
  auto request = daemon::wire::testing::parse_text<v2::RoutedAuthorityRequest>(absl::StrCat(
      "authority_ref ", issuer, " path_family: \"gate_continue_then_adopt\" stage_ref: \"", stage,
      "\"", " portable_credential { address { route_principal_kind: \"issuer_daemon\"",
      " route_principal_id: \"", to, "\" family: \"publish\" binding_space: \"publication\"",
      " binding_key_kind: \"publication_id\" binding_key: \"", publication_id,
      "\" subject_generation: 1 }",
      " front_door_kind: \"binding_current_value_publication_token\"",
      " binding_mode: \"address_derived\" credential_expires_at { seconds: ", expires, " } }",
      " forwardable_evidence { evidence_kind: ROUTED_CREDENTIAL_EVIDENCE_KIND_RAW_CREDENTIAL }",
      " request_metadata { root_request_id: \"root-1\" }",
      " portable_credential_envelope { ", bound,
      " payload_kind: ROUTED_DELEGATION_PAYLOAD_KIND_PORTABLE_CREDENTIAL",
      " delegation_class: ROUTED_DELEGATION_CLASS_BOOTSTRAP_SAFE }",
      " forwardable_evidence_envelope { ", bound,
      " payload_kind: ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDABLE_EVIDENCE",
      " delegation_class: ROUTED_DELEGATION_CLASS_OWNER_SCOPED_SENSITIVE }"));
  // The claims envelope starts as a copy of the evidence envelope and changes just its payload
  // kind, so it keeps the owner-scoped delegation class and the bound edge.
  if (claims) {
    *request.mutable_forwarded_claims_envelope() = request.forwardable_evidence_envelope();
    request.mutable_forwarded_claims_envelope()->set_payload_kind(
        v2::ROUTED_DELEGATION_PAYLOAD_KIND_FORWARDED_CLAIM);
  }
  // The token is set after parsing because its raw bytes could break the quoted text.
  request.mutable_forwardable_evidence()->set_raw_credential_bytes(token);
  return request;
}

// Ranges are copied as given and are not compared with `size`. For example, {"a", 0, 4} and {"b",
// 4, 8} in a region of 12 bytes give one storage of length 12 and two offsets, both pointing at
// storage "r".
v2::TargetLayout host_region_layout(const v2::RegionRef& region, uint64_t size,
                                    const std::vector<PlacedRange>& placed) {
  v2::TargetLayout layout;
  layout.set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
  v2::StorageEntry* storage = layout.add_storages();
  storage->set_storage_id("r");
  // Host memory has no device; MappedHostRegion::create sends the same -1.
  storage->set_device_id(-1);
  storage->set_storage_length(size);
  *storage->mutable_region_ref() = region;
  for (const PlacedRange& range : placed) {
    v2::TargetTensorOffset* offset = layout.add_offsets();
    offset->set_name(range.name);
    offset->set_storage_id("r");
    offset->set_storage_offset(range.offset);
    offset->set_logical_length(range.length);
  }
  return layout;
}

v2::PutIfAbsentInvariant byte_put_invariant(const std::string& bytes, bool strict) {
  v2::PutIfAbsentInvariant invariant;
  invariant.set_layout_id("layout");
  invariant.set_byte_length(bytes.size());
  // Without `strict` the digest fields stay unset and nothing is hashed, so the invariant holds
  // for different bytes of the same length.
  if (!strict) {
    invariant.set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY);
    return invariant;
  }
  const std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
  invariant.set_verification_mode(v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256);
  invariant.set_payload_digest_alg("sha256");
  // The 32 digest bytes become 64 lowercase hex characters.
  invariant.set_payload_digest_hex(common::to_lower_hex(digest.data(), digest.size()));
  return invariant;
}

// Payload and invariant come from the same bytes, so they agree; a test that wants a mismatch has
// to alter the item afterwards.
v2::HomeBatchPutIfAbsentItem inline_home_put(const std::string& id, const std::string& bytes,
                                             bool strict) {
  v2::HomeBatchPutIfAbsentItem item;
  item.set_artifact_id(id);
  item.set_inline_payload(bytes);
  *item.mutable_invariant() = byte_put_invariant(bytes, strict);
  return item;
}

// The steps depend on each other: registration yields the attach token, the token yields a
// descriptor over the local socket, and the descriptor is what gets mapped. A failure in a later
// step leaves the earlier registration in place.
std::unique_ptr<MappedHostRegion> MappedHostRegion::create(v2::StoreDaemonService::Stub& stub,
                                                           const std::string& local_handle_socket,
                                                           uint64_t size) {
  v2::RegisterRegionRequest request;
  request.set_memory_kind(v2::REGION_MEMORY_KIND_HOST_SHARED);
  request.set_owner_pid(getpid());
  request.set_size_bytes(size);
  request.set_device_id(-1);
  request.mutable_host_shared()->set_daemon_managed(true);
  v2::RegisterRegionResponse registered;
  grpc::ClientContext context;
  set_deadline_after(context, absl::Seconds(30));
  const grpc::Status status = stub.RegisterRegion(&context, request, &registered);
  EXPECT_TRUE(status.ok()) << status.error_message();
  if (!status.ok()) return nullptr;
  daemon::testing::LocalHandleRequest attach;
  attach.opcode = 3;  // attach a host-shared region by its token
  attach.token = registered.host_shared().attach_token();
  const daemon::testing::LocalHandleReply reply =
      daemon::testing::local_handle_request(local_handle_socket, attach);
  EXPECT_EQ(reply.status, 0);
  // A descriptor may accompany a failed reply; it belongs to this process by then and has to be
  // closed here.
  if (reply.status != 0 || reply.fd < 0) {
    if (reply.fd >= 0) close(reply.fd);
    return nullptr;
  }
  // MAP_SHARED makes writes here visible to the daemon through the same memory. A size of 0 cannot
  // be mapped and ends in the failure below.
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, reply.fd, 0);
  EXPECT_NE(mapped, MAP_FAILED);
  if (mapped == MAP_FAILED) {
    close(reply.fd);
    return nullptr;
  }
  // From here the object owns the mapping and the descriptor. The constructor is private, so
  // std::make_unique cannot be used.
  std::unique_ptr<MappedHostRegion> out(new MappedHostRegion());
  out->region_ = registered.region();
  out->bytes_ = static_cast<char*>(mapped);
  out->size_ = size;
  out->fd_ = reply.fd;
  return out;
}

// The mapping and the descriptor are released separately, since closing a descriptor does not
// unmap its memory.
MappedHostRegion::~MappedHostRegion() {
  if (bytes_ != nullptr) munmap(bytes_, size_);
  if (fd_ >= 0) close(fd_);
}

}  // namespace marrowgate::testing
