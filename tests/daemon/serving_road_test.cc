// The serving road of one daemon, driven as a user's process drives it: marrowgate-daemon runs
// as a child process; a safetensors directory beneath its storage root is imported over the
// streamed call, materialized into host memory, fetched as a memfd from the local handle socket,
// mapped and compared byte by byte with the files, verified and released; bad requests get a
// clear status and leave the daemon serving.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/testing/eventually.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "daemon/state/testing/local_handle_client.h"
#include "gmock/gmock.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/status.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing {
namespace {

namespace fs = std::filesystem;
namespace v2 = marrowgate::daemon::v2;
using daemon::testing::local_handle_request;

// "mi2:" + the index multihash + ":" + the data multihash of `bytes`, as the daemon names them.
std::string content_id(const std::string& index, const std::string& bytes) {
  absl::StatusOr<std::string> index_hash = common::compute_index_multihash(index, "");
  absl::StatusOr<std::string> data_hash =
      store::verification::compute_data_multihash_from_cpu_memory(bytes.data(), bytes.size(),
                                                                  4ull << 20);
  EXPECT_TRUE(index_hash.ok() && data_hash.ok());
  if (!index_hash.ok() || !data_hash.ok()) return "";
  return "mi2:" + *index_hash + ":" + *data_hash;
}

// The bytes the host replica memfds of process `pid` hold in memory (their allocated blocks).
uint64_t resident_replica_memfd_bytes(pid_t pid) {
  uint64_t bytes = 0;
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  for (const fs::directory_entry& entry : fs::directory_iterator(fds)) {
    std::error_code ec;
    if (!absl::StartsWith(fs::read_symlink(entry.path(), ec).string(), "/memfd:marrowgate_uma")) {
      continue;
    }
    struct stat st;
    if (stat(entry.path().c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return bytes;
}

// What process `pid` holds open or mapped of files under `dir` (the directory itself included)
// that were deleted: "<fd or mapping>: <target>" each.
std::vector<std::string> deleted_files_held(pid_t pid, const fs::path& dir) {
  std::vector<std::string> held;
  const std::string prefix = dir.string();
  const auto deleted_under = [&](const std::string& target) {
    return absl::StartsWith(target, prefix) && absl::EndsWith(target, " (deleted)");
  };
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  for (const fs::directory_entry& entry : fs::directory_iterator(proc / "fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (deleted_under(target))
      held.push_back("fd " + entry.path().filename().string() + ": " + target);
  }
  std::ifstream maps(proc / "maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find('/');
    if (at != std::string::npos && deleted_under(line.substr(at))) {
      held.push_back("mapping: " + line.substr(at));
    }
  }
  return held;
}

class ServingRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A stable host tier of 1 MiB: room for the model, not for the larger one the refusal
    // table asks for.
    auto started =
        TestDaemon::start({.name = "road-" + name,
                           .section_lines = {{"engine", "  memory_tiers: {stable_bytes: 1MB}\n"}}});
    ASSERT_TRUE(started.ok()) << started.status();
    daemon_ = *std::move(started);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
    model_ = write_safetensors_model(daemon_->storage_root() / "model");
  }
  void TearDown() override {
    if (daemon_ == nullptr) return;
    stub_.reset();
    EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
  }

  struct Import {
    grpc::Status status;
    std::vector<v2::ImportArtifactFromPathStreamEvent> events;
    const v2::ImportArtifactFromPathStreamEvent& last() const { return events.back(); }
  };
  Import import_stream(const std::string& path) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v2::ImportArtifactFromPathRequest request;
    request.set_path(path);
    auto reader = stub_->ImportArtifactFromPathStream(&context, request);
    Import out;
    v2::ImportArtifactFromPathStreamEvent event;
    while (reader->Read(&event)) out.events.push_back(event);
    out.status = reader->Finish();
    return out;
  }
  // The model's id, imported over the stream.
  std::string import_model() {
    Import imported = import_stream(model_.dir.string());
    EXPECT_TRUE(imported.status.ok()) << imported.status.error_message();
    if (imported.events.empty()) return "";
    return imported.last().result().artifact_id();
  }

  v2::MaterializeReplicaRequest host_request(const std::string& artifact_id,
                                             const std::string& uuid) {
    v2::MaterializeReplicaRequest request;
    request.mutable_selection()->set_artifact_id(artifact_id);
    request.set_target_device_type(v2::DEVICE_TYPE_CPU);
    request.set_replica_uuid(uuid);
    request.set_pid(getpid());
    return request;
  }
  grpc::Status materialize(const v2::MaterializeReplicaRequest& request,
                           v2::MaterializeReplicaResponse* response) {
    return marrowgate::testing::materialize(*stub_, request, response);
  }
  // As a serving process does before it reads: ALLOCATED can name a replica still being loaded.
  void confirm(const std::string& uuid) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v2::ConfirmReplicaRequest request;
    request.set_replica_uuid(uuid);
    v2::ConfirmReplicaResponse response;
    const grpc::Status status = stub_->ConfirmReplica(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.code(), 0);
  }
  v2::WaitReplicaVerificationResponse verification(const std::string& uuid) {
    return wait_verification(*stub_, uuid);
  }
  v2::GetLoadedReplicasResponse loaded_replicas() {
    grpc::ClientContext context;
    v2::GetLoadedReplicasResponse loaded;
    const grpc::Status status =
        stub_->GetLoadedReplicas(&context, v2::GetLoadedReplicasRequest(), &loaded);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return loaded;
  }
  v2::GetDetailedStatusResponse detailed_status() {
    grpc::ClientContext context;
    v2::GetDetailedStatusResponse status_reply;
    const grpc::Status status =
        stub_->GetDetailedStatus(&context, v2::GetDetailedStatusRequest(), &status_reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return status_reply;
  }

  // ReleaseReplica's `released`.
  bool release_ticket(const std::string& uuid) {
    grpc::ClientContext context;
    v2::ReleaseReplicaRequest request;
    request.mutable_ticket()->set_replica_uuid(uuid);
    v2::ReleaseReplicaResponse response;
    const grpc::Status status = stub_->ReleaseReplica(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.released();
  }
  // Lets go of the host replica `uuid` served as `served` as its client does: the memfd's token
  // given back, the ticket released.
  void let_go(const std::string& uuid, const v2::MaterializeReplicaResponse& served) {
    EXPECT_EQ(
        local_handle_request(daemon_->local_handle_socket(), {2, served.mem_handle().lease_token()})
            .status,
        0);
    EXPECT_TRUE(release_ticket(uuid));
  }
  void clear_mem() {
    grpc::ClientContext context;
    v2::ClearMemResponse cleared;
    const grpc::Status status = stub_->ClearMem(&context, v2::ClearMemRequest(), &cleared);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  SafetensorsModel model_;
};

// The streamed import reports the hashing growing to the model's size and ends with an "mi2:"
// id; the same import again comes from the cache; the daemon lists nothing loaded until asked.
TEST_F(ServingRoadTest, ImportStreamsProgressThenTheIdAndRepeatsFromTheCache) {
  const Import first = import_stream(model_.dir.string());
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  ASSERT_GE(first.events.size(), 3u);
  // The hashing events count toward one total, growing to it (phase markers carry none). The
  // one DONE is the stream's last event, which carries no byte counts.
  uint64_t processed = 0, total = 0;
  for (size_t i = 0; i < first.events.size(); ++i) {
    const v2::ImportArtifactFromPathStreamEvent& e = first.events[i];
    SCOPED_TRACE(e.ShortDebugString());
    EXPECT_EQ(e.seq(), i + 1);
    EXPECT_FALSE(e.error());
    EXPECT_EQ(e.done(), i + 1 == first.events.size());
    EXPECT_EQ(e.phase() == v2::IMPORT_ARTIFACT_PHASE_DONE, e.done());
    if (e.total_bytes() == 0 || e.done()) continue;
    if (total == 0) total = e.total_bytes();
    EXPECT_EQ(e.total_bytes(), total);
    EXPECT_GE(e.processed_bytes(), processed);
    processed = e.processed_bytes();
  }
  EXPECT_GE(total, model_.total_bytes);  // the canonical layout, alignment gaps included
  EXPECT_EQ(processed, total);
  EXPECT_TRUE(first.last().done());
  EXPECT_EQ(first.last().phase(), v2::IMPORT_ARTIFACT_PHASE_DONE);
  EXPECT_EQ(first.last().total_bytes(), 0u);
  EXPECT_EQ(first.last().processed_bytes(), 0u);
  EXPECT_DOUBLE_EQ(first.last().percent(), 100.0);
  const std::string id = first.last().result().artifact_id();
  EXPECT_TRUE(absl::StartsWith(id, "mi2:")) << id;
  EXPECT_EQ(first.last().result().import_state(), v2::IMPORT_ARTIFACT_STATE_READY);
  EXPECT_FALSE(first.last().result().canonical_index_bytes().empty());

  const Import again = import_stream(model_.dir.string());
  ASSERT_TRUE(again.status.ok()) << again.status.error_message();
  // PREPARE "served from daemon cache", then the one DONE, with the result.
  ASSERT_EQ(again.events.size(), 2u);
  EXPECT_EQ(again.events[0].message(), "served from daemon cache");
  EXPECT_FALSE(again.events[0].done());
  EXPECT_EQ(again.last().seq(), 2u);
  EXPECT_TRUE(again.last().done());
  EXPECT_EQ(again.last().result().artifact_id(), id);

  EXPECT_EQ(loaded_replicas().replicas_size(), 0);
  EXPECT_EQ(detailed_status().total_replicas_loaded(), 0);
}

// The hashing of a model of 32 chunks of 4 MiB is reported at most once per 5 percent or per
// second (the first and the last report besides), not once per chunk.
TEST_F(ServingRoadTest, AnImportReportsItsHashingAtMostOncePerFivePercentOrSecond) {
  const SafetensorsModel large =
      write_safetensors_model(daemon_->storage_root() / "large", 128 << 20);
  const absl::Time began = absl::Now();
  const Import imported = import_stream(large.dir.string());
  const absl::Duration took = absl::Now() - began;
  ASSERT_TRUE(imported.status.ok()) << imported.status.error_message();
  int hashing = 0;
  for (const v2::ImportArtifactFromPathStreamEvent& e : imported.events) {
    if (e.phase() == v2::IMPORT_ARTIFACT_PHASE_HASH_DATA && e.total_bytes() != 0) ++hashing;
  }
  // 20 steps of 5 percent and the first report, one more per second the import took.
  EXPECT_LE(hashing, 21 + absl::ToInt64Seconds(took) + 1) << took;
  EXPECT_GE(hashing, 2);
}

// A bounded mapping of a received descriptor (from its page holding `offset`), unmapped and
// closed at the end.
struct Mapping {
  Mapping(int fd, uint64_t size, uint64_t offset, int prot = PROT_READ) : fd(fd) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    lead = offset % page;
    length = size + lead;
    void* p = mmap(nullptr, length, prot, MAP_SHARED, fd, static_cast<off_t>(offset - lead));
    if (p != MAP_FAILED) bytes = static_cast<char*>(p) + lead;
  }
  ~Mapping() {
    if (bytes != nullptr) munmap(bytes - lead, length);
    if (fd >= 0) close(fd);
  }
  int fd;
  uint64_t lead = 0;
  uint64_t length = 0;
  char* bytes = nullptr;
};

// Host memory end to end: the token buys the replica's memfd on the local handle socket, every
// tensor the reply describes holds the file's bytes, verification passes after the data hash
// was checked, the daemon lists the replica with this process as holder, and the release ends
// the lease (the token buys nothing any more).
TEST_F(ServingRoadTest, HostReplicaIsMappedFromItsMemfdAndEqualsTheFiles) {
  const std::string id = import_model();
  ASSERT_FALSE(id.empty());
  v2::MaterializeReplicaResponse response;
  const grpc::Status status = materialize(host_request(id, "host-1"), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED) << response.DebugString();
  EXPECT_EQ(response.artifact_id(), id);
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_DISK);
  ASSERT_TRUE(response.mem_handle().has_cpu_memfd());
  const v2::CpuMemfdHandle& memfd = response.mem_handle().cpu_memfd();
  const std::string token = response.mem_handle().lease_token();
  ASSERT_EQ(token.size(), 32u);
  confirm("host-1");
  // The import and the host load read the directory's index for no device, and say so.
  EXPECT_GT(daemon_->process().count("index cache miss path="), 0) << daemon_->process().all();
  EXPECT_EQ(daemon_->process().count("target_device_id=0"), 0) << daemon_->process().all();

  const auto reply = local_handle_request(daemon_->local_handle_socket(), {1, token});
  ASSERT_EQ(reply.status, 0);
  ASSERT_GE(reply.fd, 0);
  {
    const Mapping mapped(reply.fd, memfd.size_bytes(), memfd.offset_bytes());
    ASSERT_NE(mapped.bytes, nullptr) << "mmap failed: " << memfd.DebugString();
    ASSERT_EQ(response.payloads_size(), static_cast<int>(model_.tensors.size()));
    for (const v2::TensorPayloadDescriptor& p : response.payloads()) {
      SCOPED_TRACE(p.name());
      const auto tensor = model_.tensors.find(p.name());
      ASSERT_NE(tensor, model_.tensors.end());
      EXPECT_EQ(p.byte_length(), tensor->second.bytes.size());
      ASSERT_LE(p.buffer_offset() + p.byte_length(), memfd.size_bytes());
      EXPECT_TRUE(std::string_view(mapped.bytes + p.buffer_offset(), p.byte_length()) ==
                  tensor->second.bytes);
    }
  }

  const v2::WaitReplicaVerificationResponse verified = verification("host-1");
  EXPECT_EQ(verified.status(), v2::VERIFICATION_STATUS_PASSED) << verified.err_msg();

  const v2::GetLoadedReplicasResponse loaded = loaded_replicas();
  ASSERT_EQ(loaded.replicas_size(), 1) << loaded.DebugString();
  EXPECT_EQ(loaded.replicas(0).artifact_id(), id);
  EXPECT_THAT(loaded.replicas(0).pids(), ::testing::ElementsAre(getpid()));
  EXPECT_EQ(loaded.replicas(0).size_bytes(), static_cast<int64_t>(memfd.size_bytes()));
  const v2::GetDetailedStatusResponse detailed = detailed_status();
  EXPECT_EQ(detailed.total_replicas_loaded(), 1) << detailed.DebugString();
  ASSERT_EQ(detailed.cpu_replicas_size(), 1) << detailed.DebugString();
  EXPECT_EQ(detailed.cpu_replicas(0).artifact_id(), id);

  // The lease ends with the token's release on the socket: the token buys nothing more and
  // the replica has no holder; the ticket is dropped once.
  EXPECT_EQ(local_handle_request(daemon_->local_handle_socket(), {2, token}).status, 0);
  EXPECT_EQ(local_handle_request(daemon_->local_handle_socket(), {1, token}).status, 1);
  EXPECT_EQ(local_handle_request(daemon_->local_handle_socket(), {2, token}).status, 1);
  EXPECT_TRUE(release_ticket("host-1"));
  EXPECT_FALSE(release_ticket("host-1"));
  const v2::GetLoadedReplicasResponse idle = loaded_replicas();
  ASSERT_EQ(idle.replicas_size(), 1) << idle.DebugString();
  EXPECT_EQ(idle.replicas(0).pids_size(), 0) << idle.DebugString();

  // A second materialize is served from the loaded replica, whose bytes passed their check.
  v2::MaterializeReplicaResponse second;
  const grpc::Status second_status = materialize(host_request(id, "host-2"), &second);
  ASSERT_TRUE(second_status.ok()) << second_status.error_message();
  EXPECT_EQ(second.source(), v2::MATERIALIZATION_SOURCE_LOCAL_REPLICA);
  const v2::WaitReplicaVerificationResponse reverified = verification("host-2");
  EXPECT_EQ(reverified.status(), v2::VERIFICATION_STATUS_PASSED) << reverified.err_msg();
  EXPECT_EQ(
      local_handle_request(daemon_->local_handle_socket(), {2, second.mem_handle().lease_token()})
          .status,
      0);
  EXPECT_TRUE(release_ticket("host-2"));

  // Unloaded by its artifact id.
  grpc::ClientContext context;
  v2::UnloadReplicaRequest unload;
  unload.set_disk_path(id);
  unload.set_target_device_type(v2::DEVICE_TYPE_CPU);
  v2::UnloadReplicaResponse unloaded;
  const grpc::Status unload_status = stub_->UnloadReplica(&context, unload, &unloaded);
  ASSERT_TRUE(unload_status.ok()) << unload_status.error_message();
  EXPECT_EQ(unloaded.code(), 0);
  // Its memory is gone (the replica stays registered, so GetLoadedReplicas still names it),
  // pages and all: the memfd the daemon keeps for the replica holds none of them (a last page
  // that the replica fills only in part is zeroed, not given back).
  EXPECT_EQ(detailed_status().total_replicas_loaded(), 0);
  EXPECT_LE(resident_replica_memfd_bytes(daemon_->process().pid()),
            static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));

  // Asked for again, the replica is loaded again and holds the files' bytes.
  v2::MaterializeReplicaResponse reloaded;
  const grpc::Status reload_status = materialize(host_request(id, "host-3"), &reloaded);
  ASSERT_TRUE(reload_status.ok()) << reload_status.error_message();
  confirm("host-3");
  const std::string reloaded_token = reloaded.mem_handle().lease_token();
  const auto again = local_handle_request(daemon_->local_handle_socket(), {1, reloaded_token});
  ASSERT_EQ(again.status, 0);
  {
    const Mapping mapped(again.fd, reloaded.mem_handle().cpu_memfd().size_bytes(),
                         reloaded.mem_handle().cpu_memfd().offset_bytes());
    ASSERT_NE(mapped.bytes, nullptr);
    for (const v2::TensorPayloadDescriptor& p : reloaded.payloads()) {
      SCOPED_TRACE(p.name());
      EXPECT_TRUE(std::string_view(mapped.bytes + p.buffer_offset(), p.byte_length()) ==
                  model_.tensors.at(p.name()).bytes);
    }
  }
  EXPECT_GE(resident_replica_memfd_bytes(daemon_->process().pid()), model_.total_bytes);
  EXPECT_EQ(local_handle_request(daemon_->local_handle_socket(), {2, reloaded_token}).status, 0);
}

// Stable DRAM written by another process: the begin hands out the registration's host memory
// as a memfd lease; this process (not the daemon) maps it from the local handle socket, writes
// the bytes, reports the written ranges out of order and commits. The id is the content id of
// exactly those bytes, and a host materialize of it serves them from the committed replica.
TEST_F(ServingRoadTest, StableDramWrittenThroughItsMemfdCommitsUnderItsContentId) {
  constexpr uint64_t kSize = 300 * 1024;  // more than one daemon chunk, not a whole number
  const std::string index =
      absl::StrCat(R"({"w":[0,)", kSize, R"(,[)", kSize, R"(],[1],"torch.uint8",0]})");
  std::string bytes(kSize, '\0');
  for (uint64_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);

  v2::BeginRegisterArtifactRequest begin;
  begin.set_device_id(0);
  begin.set_total_size(kSize);
  begin.set_owner_pid(getpid());
  begin.set_ttl_ms(60000);
  begin.mutable_tensor_index_data()->set_data(index);
  begin.mutable_stable_dram();
  v2::BeginRegisterArtifactResponse begun;
  {
    grpc::ClientContext context;
    const grpc::Status status = stub_->BeginRegisterArtifact(&context, begin, &begun);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  ASSERT_TRUE(begun.has_stable_dram()) << begun.DebugString();
  const v2::CpuMemfdHandle& memfd = begun.stable_dram().publish_cpu_memfd();
  ASSERT_GE(memfd.size_bytes(), kSize) << begun.DebugString();
  const std::string token = begun.stable_dram().publish_cpu_memfd_lease_token();
  ASSERT_FALSE(token.empty());

  const auto reply = local_handle_request(daemon_->local_handle_socket(), {1, token});
  ASSERT_EQ(reply.status, 0);
  ASSERT_GE(reply.fd, 0);
  {
    const Mapping mapped(reply.fd, kSize, memfd.offset_bytes(), PROT_READ | PROT_WRITE);
    ASSERT_NE(mapped.bytes, nullptr) << "mmap failed: " << memfd.DebugString();
    std::memcpy(mapped.bytes, bytes.data(), kSize);
  }

  // The tail first, then the head; the last message says the upload is complete.
  const uint64_t half = kSize / 2 + 1;
  {
    grpc::ClientContext context;
    v2::FeedRegisterArtifactStreamResponse fed;
    auto writer = stub_->FeedRegisterArtifactStream(&context, &fed);
    for (const auto& [offset, length, last] :
         {std::tuple{half, kSize - half, false}, std::tuple{uint64_t{0}, half, true}}) {
      v2::FeedRegisterArtifactStreamRequest message;
      message.set_registration_id(begun.registration_id());
      v2::StableDramWriteProgress* progress = message.mutable_stable_dram_write_progress();
      v2::StableDramWrittenRange* range = progress->add_ranges();
      range->set_canonical_offset(offset);
      range->set_length(length);
      progress->set_upload_complete(last);
      ASSERT_TRUE(writer->Write(message));
    }
    writer->WritesDone();
    const grpc::Status status = writer->Finish();
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  v2::CommitRegisteredArtifactResponse committed;
  {
    grpc::ClientContext context;
    v2::CommitRegisteredArtifactRequest commit;
    commit.set_registration_id(begun.registration_id());
    const grpc::Status status = stub_->CommitRegisteredArtifact(&context, commit, &committed);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  const std::string id = committed.artifact_descriptor().artifact_id();
  EXPECT_EQ(id, content_id(index, bytes));
  EXPECT_FALSE(committed.existed());
  EXPECT_EQ(committed.artifact_descriptor().total_size(), kSize);

  // Served from the committed host replica: the bytes this process wrote.
  v2::MaterializeReplicaResponse response;
  const grpc::Status status = materialize(host_request(id, "registered-1"), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.source(), v2::MATERIALIZATION_SOURCE_LOCAL_REPLICA) << response.DebugString();
  ASSERT_TRUE(response.mem_handle().has_cpu_memfd()) << response.DebugString();
  confirm("registered-1");
  const auto served = local_handle_request(daemon_->local_handle_socket(),
                                           {1, response.mem_handle().lease_token()});
  ASSERT_EQ(served.status, 0);
  {
    const Mapping mapped(served.fd, kSize, response.mem_handle().cpu_memfd().offset_bytes());
    ASSERT_NE(mapped.bytes, nullptr);
    EXPECT_TRUE(std::string_view(mapped.bytes, kSize) == bytes);
  }
  EXPECT_EQ(
      local_handle_request(daemon_->local_handle_socket(), {2, response.mem_handle().lease_token()})
          .status,
      0);
  EXPECT_TRUE(release_ticket("registered-1"));

  grpc::ClientContext context;
  v2::RevokeRegisteredArtifactRequest revoke;
  revoke.set_registration_id(begun.registration_id());
  v2::RevokeRegisteredArtifactResponse revoked;
  const grpc::Status revoke_status = stub_->RevokeRegisteredArtifact(&context, revoke, &revoked);
  EXPECT_TRUE(revoke_status.ok()) << revoke_status.error_message();
}

// Bad imports are refused with the reply status, one last ERROR event and one log line that say
// why; bad materializations, unknown ids and foreign or malformed handle tokens get their own
// clear answers. Afterwards the daemon still serves, and imports and materializes the good model.
TEST_F(ServingRoadTest, BadRequestsGetClearAnswersAndTheDaemonServesOn) {
  const fs::path outside = fresh_test_dir("outside-" + daemon_->dir().filename().string());
  write_safetensors_model(outside / "model");
  const fs::path storage = daemon_->storage_root();
  fs::create_directory_symlink(outside / "model", storage / "escape");
  fs::create_directories(storage / "empty");
  std::ofstream(storage / "empty" / "README.txt") << "no weights here";

  struct ImportCase {
    const char* name;
    std::string path;
    grpc::StatusCode code;
    std::string message;  // the start of the reply's message, also the last event's
    v2::ImportArtifactErrorCode error_code;
  };
  const std::string outside_model = (outside / "model").string();
  const ImportCase imports[] = {
      {"outside_the_root", outside_model, grpc::StatusCode::PERMISSION_DENIED,
       "disk path is outside configured trusted roots: " + outside_model,
       v2::IMPORT_ARTIFACT_ERROR_CODE_SOURCE_PERMISSION_DENIED},
      {"symlink_out_of_the_root", (storage / "escape").string(),
       grpc::StatusCode::PERMISSION_DENIED,
       "disk path is outside configured trusted roots: " + (storage / "escape").string(),
       v2::IMPORT_ARTIFACT_ERROR_CODE_SOURCE_PERMISSION_DENIED},
      {"relative_symlink_out_of_the_root", "escape", grpc::StatusCode::INVALID_ARGUMENT,
       "disk_path must resolve under storage_path: ",
       v2::IMPORT_ARTIFACT_ERROR_CODE_SOURCE_FORMAT_INVALID},
      {"relative_dot_dot", "../outside", grpc::StatusCode::INVALID_ARGUMENT,
       "disk_path must resolve under storage_path: ",
       v2::IMPORT_ARTIFACT_ERROR_CODE_SOURCE_FORMAT_INVALID},
      {"no_safetensors", (storage / "empty").string(), grpc::StatusCode::INVALID_ARGUMENT,
       "SOURCE_FORMAT_INVALID: source must include top-level tensor.data*, or *.safetensors "
       "files: " +
           (storage / "empty").string(),
       v2::IMPORT_ARTIFACT_ERROR_CODE_SOURCE_FORMAT_INVALID},
      {"missing", (storage / "missing").string(), grpc::StatusCode::NOT_FOUND,
       "SOURCE_NOT_FOUND: source path not found: " + (storage / "missing").string(),
       v2::IMPORT_ARTIFACT_ERROR_CODE_SOURCE_NOT_FOUND},
      // Taken beneath the trusted root: the import names the path it resolved.
      {"relative_missing", "nope/deeper", grpc::StatusCode::NOT_FOUND,
       "SOURCE_NOT_FOUND: source path not found: " +
           (fs::canonical(storage) / "nope/deeper").string(),
       v2::IMPORT_ARTIFACT_ERROR_CODE_SOURCE_NOT_FOUND},
      {"path_too_long", (storage / std::string(5000, 'a')).string(),
       grpc::StatusCode::INVALID_ARGUMENT,
       "Failed to canonicalize disk_path: ", v2::IMPORT_ARTIFACT_ERROR_CODE_SOURCE_FORMAT_INVALID},
      {"no_path", "", grpc::StatusCode::INVALID_ARGUMENT, "path is required",
       v2::IMPORT_ARTIFACT_ERROR_CODE_SOURCE_FORMAT_INVALID},
  };
  for (const ImportCase& c : imports) {
    SCOPED_TRACE(c.name);
    const Import refused = import_stream(c.path);
    EXPECT_EQ(refused.status.error_code(), c.code) << refused.status.error_message();
    EXPECT_TRUE(absl::StartsWith(refused.status.error_message(), c.message))
        << refused.status.error_message();
    ASSERT_FALSE(refused.events.empty());
    EXPECT_EQ(refused.last().phase(), v2::IMPORT_ARTIFACT_PHASE_ERROR);
    EXPECT_TRUE(refused.last().error());
    EXPECT_EQ(refused.last().error_code(), c.error_code);
    EXPECT_EQ(refused.last().message(), refused.status.error_message());
    EXPECT_FALSE(refused.last().has_result());
    // One ERROR event ends the stream, the import's own or else the stream's.
    const auto done = std::count_if(refused.events.begin(), refused.events.end(),
                                    [](const auto& e) { return e.done(); });
    EXPECT_EQ(done, 1);
    // And one line of the log names the path as given and the status the caller got.
    const std::string line =
        absl::StrCat("] import refused path=", c.path, " status=",
                     absl::StatusCodeToString(static_cast<absl::StatusCode>(c.code)), ": ",
                     c.message);
    EXPECT_TRUE(common::testing::eventually([&] { return daemon_->process().count(line) == 1; }))
        << line << "\n"
        << daemon_->process().all();
    EXPECT_TRUE(daemon_->serving());
  }
  // Nothing was imported from outside: no descriptor was written there.
  EXPECT_FALSE(fs::exists(outside / "model" / "artifact_descriptor.json"));

  const std::string id = import_model();
  ASSERT_FALSE(id.empty());
  struct CallCase {
    const char* name;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message;  // the start of the reply's message
  };
  // A model larger than the daemon's stable host tier.
  const SafetensorsModel large = write_safetensors_model(storage / "large", 2 << 20);
  const Import large_import = import_stream(large.dir.string());
  ASSERT_TRUE(large_import.status.ok()) << large_import.status.error_message();
  const std::string large_id = large_import.last().result().artifact_id();
  v2::MaterializeReplicaResponse ignored;
  v2::MaterializeReplicaRequest no_pid = host_request(id, "no-pid");
  no_pid.set_pid(0);
  const CallCase calls[] = {
      {"unknown_artifact",
       [&] { return materialize(host_request("mi2:unknown:unknown", "u"), &ignored); },
       grpc::StatusCode::NOT_FOUND, "local canonical index not found"},
      {"no_artifact", [&] { return materialize(host_request("", "u"), &ignored); },
       grpc::StatusCode::INVALID_ARGUMENT, "selection.artifact_id is required"},
      {"host_lease_without_pid", [&] { return materialize(no_pid, &ignored); },
       grpc::StatusCode::INVALID_ARGUMENT, "pid is required for CPU handle leases"},
      {"larger_than_the_stable_tier",
       [&] { return materialize(host_request(large_id, "large"), &ignored); },
       grpc::StatusCode::RESOURCE_EXHAUSTED, "Insufficient stable bytes: requested="},
      {"index_of_unknown_artifact",
       [&] {
         grpc::ClientContext context;
         v2::GetArtifactIndexByIdRequest request;
         request.set_artifact_id("mi2:unknown:unknown");
         v2::GetArtifactIndexByIdResponse response;
         return stub_->GetArtifactIndexById(&context, request, &response);
       },
       grpc::StatusCode::NOT_FOUND, "local canonical index not found"},
      {"status_of_unknown_replica",
       [&] {
         grpc::ClientContext context;
         v2::QueryReplicaStatusRequest request;
         request.mutable_ticket()->set_replica_uuid("unknown");
         v2::QueryReplicaStatusResponse response;
         return stub_->QueryReplicaStatus(&context, request, &response);
       },
       grpc::StatusCode::NOT_FOUND, "replica_uuid not found"},
  };
  for (const CallCase& c : calls) {
    SCOPED_TRACE(c.name);
    const grpc::Status status = c.call();
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_TRUE(absl::StartsWith(status.error_message(), c.message)) << status.error_message();
    EXPECT_TRUE(daemon_->serving());
  }
  // The refusal for want of stable bytes names the setting, in the reply and in one WARNING
  // line of the daemon's log with the request's artifact id.
  v2::MaterializeReplicaResponse too_large;
  const grpc::Status refused_large = materialize(host_request(large_id, "large-2"), &too_large);
  EXPECT_TRUE(
      absl::StrContains(refused_large.error_message(), "raise engine.memory_tiers.stable_bytes"))
      << refused_large.error_message();
  // The daemon's log is read on a thread of its own: the second line may still be on its way.
  const std::string refusal = "materialize_replica refused artifact_id=" + large_id;
  EXPECT_TRUE(common::testing::eventually([&] { return daemon_->process().count(refusal) >= 2; }));
  int warnings = 0;
  for (absl::string_view line : absl::StrSplit(daemon_->process().all(), '\n')) {
    if (absl::StrContains(line, refusal)) {
      EXPECT_TRUE(absl::StartsWith(line, "W")) << line;
      EXPECT_TRUE(absl::StrContains(line, "engine.memory_tiers.stable_bytes")) << line;
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2) << daemon_->process().all();  // once per refused request

  // Unknown replica ids elsewhere: no verification outcome (NOT_FOUND, never an OK that reads
  // as news of the replica), nothing released.
  {
    grpc::ClientContext context;
    v2::WaitReplicaVerificationRequest request;
    request.set_replica_uuid("unknown");
    v2::WaitReplicaVerificationResponse response;
    EXPECT_EQ(stub_->WaitReplicaVerification(&context, request, &response).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }
  EXPECT_FALSE(release_ticket("unknown"));

  // Handle tokens: the local handle socket answers with one status byte (1 not found, 2 wrong
  // kind of lease, 4 malformed request) and passes no descriptor.
  v2::MaterializeReplicaRequest gpu = host_request(id, "gpu-1");
  gpu.set_target_device_type(v2::DEVICE_TYPE_GPU);
  v2::MaterializeReplicaResponse gpu_replica;
  ASSERT_TRUE(materialize(gpu, &gpu_replica).ok());
  const std::string gpu_token = gpu_replica.mem_handle().lease_token();
  ASSERT_EQ(gpu_token.size(), 32u);
  v2::MaterializeReplicaResponse host_replica;
  ASSERT_TRUE(materialize(host_request(id, "host-2"), &host_replica).ok());
  const std::string released_token = host_replica.mem_handle().lease_token();
  ASSERT_EQ(local_handle_request(daemon_->local_handle_socket(), {2, released_token}).status, 0);
  struct TokenCase {
    const char* name;
    daemon::testing::LocalHandleRequest request;
    int reply;
  };
  const TokenCase tokens[] = {
      {"not_ours", {1, std::string(32, 'z')}, 1},
      {"a_gpu_lease", {1, gpu_token}, 2},
      {"a_released_lease", {1, released_token}, 1},
      {"release_not_ours", {2, std::string(32, 'z')}, 1},
      {"longer_than_1024", {1, std::string(1025, 'z')}, 4},
      {"empty", {1, ""}, 4},
      {"unknown_opcode", {7, std::string(32, 'z')}, 4},
  };
  for (const TokenCase& c : tokens) {
    SCOPED_TRACE(c.name);
    const auto reply = local_handle_request(daemon_->local_handle_socket(), c.request);
    EXPECT_EQ(reply.status, c.reply);
    EXPECT_LT(reply.fd, 0);
    if (reply.fd >= 0) close(reply.fd);
  }

  EXPECT_TRUE(daemon_->serving());
  v2::MaterializeReplicaResponse good;
  const grpc::Status status = materialize(host_request(id, "host-3"), &good);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(good.status(), v2::MATERIALIZE_REPLICA_STATUS_ALLOCATED);
  EXPECT_EQ(good.source(), v2::MATERIALIZATION_SOURCE_LOCAL_REPLICA);  // host-2's replica
  EXPECT_TRUE(daemon_->process().errors().empty()) << daemon_->process().all();
}

// Flips one byte of `path` at `offset`; with `keep_times` its access and modification times are
// put back, so only the bytes tell.
void flip_byte(const fs::path& path, uint64_t offset, bool keep_times) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  file.read(&byte, 1);
  byte = static_cast<char>(byte ^ 0x01);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(&byte, 1);
  file.close();
  ASSERT_FALSE(file.fail()) << path;
  if (keep_times) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

// The refusal of a load whose bytes are not the ones its id names: it names the directory to
// import again.
std::string load_mismatch_in(const fs::path& dir) {
  return absl::StrCat(
      "ARTIFACT_ID_MISMATCH: data_multihash does not match loaded data; the files of ",
      fs::canonical(dir).string(), " changed since its import: import it again");
}

// The refusal of a load of an id whose directory, the one last imported under it, changed since:
// what changed, then what an import of it gives and what gives the id back.
std::string mutated_in(const fs::path& dir, const std::string& what) {
  const std::string shown = fs::canonical(dir).string();
  return absl::StrCat("SOURCE_MUTATED: ", what, "; the files of ", shown,
                      ", the directory last imported under this id, changed; importing ", shown,
                      " again gives its new files a new id, and this id loads again once a "
                      "directory that still holds its bytes is imported");
}

// A byte flipped in a file after the import is never served: with the file's times kept the
// load's check against the id's data hash fails (INTERNAL, the reply's code for data loss),
// otherwise the file's changed fingerprint stops the load first; either way no replica stays,
// asking again is refused again, and the verification of each refused replica uuid answers what
// failed, also for a uuid whose earlier replica had passed. The same holds for a replica that was
// served and unloaded before the flip.
TEST_F(ServingRoadTest, AByteFlippedAfterTheImportIsNeverServed) {
  struct Case {
    const char* name;
    bool keep_times;
    grpc::StatusCode code;
    std::string message;
    bool served_and_unloaded_first = false;  // the flip lands under a released replica
  };
  const std::string mismatch = load_mismatch_in(model_.dir);
  const Case cases[] = {
      {"same_times", true, grpc::StatusCode::INTERNAL, mismatch},
      {"new_times", false, grpc::StatusCode::FAILED_PRECONDITION,
       mutated_in(model_.dir, "file fingerprint changed: model-00001-of-00002.safetensors")},
      {"after_unload", true, grpc::StatusCode::INTERNAL, mismatch, true},
  };
  const fs::path file = model_.dir / "model-00001-of-00002.safetensors";
  // Inside "embed.weight", which spans several pinned chunks.
  const uint64_t offset = fs::file_size(file) - model_.tensors["layers.0.norm"].bytes.size() -
                          TestDaemon::kChunkBytes - 7;
  // Served with its check passed, its memfd redeemed, its ticket released.
  const auto serve_and_release = [&](const std::string& id, const std::string& uuid) {
    v2::MaterializeReplicaResponse served;
    ASSERT_TRUE(materialize(host_request(id, uuid), &served).ok());
    EXPECT_EQ(verification(uuid).status(), v2::VERIFICATION_STATUS_PASSED);
    EXPECT_EQ(
        local_handle_request(daemon_->local_handle_socket(), {2, served.mem_handle().lease_token()})
            .status,
        0);
    EXPECT_TRUE(release_ticket(uuid));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = import_model();
    ASSERT_FALSE(id.empty());
    // The first uuid named another model's replica before, which passed its check.
    {
      const std::string uuid = std::string(c.name) + "-1";
      const SafetensorsModel small =
          write_safetensors_model(daemon_->storage_root() / (std::string(c.name) + "-small"), 100);
      const Import small_import = import_stream(small.dir.string());
      ASSERT_TRUE(small_import.status.ok()) << small_import.status.error_message();
      ASSERT_NO_FATAL_FAILURE(serve_and_release(small_import.last().result().artifact_id(), uuid));
    }
    if (c.served_and_unloaded_first) {
      // Served once with its check passed, then unloaded: the replica stays registered without
      // its bytes, and asking again must check what the refill reads.
      ASSERT_NO_FATAL_FAILURE(serve_and_release(id, std::string(c.name) + "-0"));
      grpc::ClientContext context;
      v2::UnloadReplicaRequest unload;
      unload.set_disk_path(id);
      unload.set_target_device_type(v2::DEVICE_TYPE_CPU);
      v2::UnloadReplicaResponse unloaded;
      ASSERT_TRUE(stub_->UnloadReplica(&context, unload, &unloaded).ok());
      EXPECT_EQ(unloaded.code(), 0);
    }
    flip_byte(file, offset, c.keep_times);
    for (const std::string& uuid :
         std::vector<std::string>{std::string(c.name) + "-1", std::string(c.name) + "-2"}) {
      v2::MaterializeReplicaResponse response;
      const grpc::Status status = materialize(host_request(id, uuid), &response);
      EXPECT_EQ(status.error_code(), c.code) << status.error_message();
      EXPECT_EQ(status.error_message(), c.message);
      EXPECT_FALSE(response.mem_handle().has_cpu_memfd());
      const v2::WaitReplicaVerificationResponse verified = verification(uuid);
      EXPECT_EQ(verified.status(), v2::VERIFICATION_STATUS_FAILED);
      EXPECT_EQ(verified.err_msg(), c.message);
      EXPECT_FALSE(absl::StrContains(loaded_replicas().DebugString(), id));
    }
    flip_byte(file, offset, c.keep_times);  // as written, for the next case
  }
  EXPECT_TRUE(daemon_->serving());
}

// The WARNING and ERROR lines of a daemon's log, without the simulated backend's banner.
std::vector<std::string> warnings_and_errors(const DaemonProcess& process) {
  std::vector<std::string> out;
  for (absl::string_view line : absl::StrSplit(process.all(), '\n')) {
    if (line.size() > 1 && (line[0] == 'W' || line[0] == 'E') && absl::ascii_isdigit(line[1]) &&
        !absl::StrContains(line, "MARROWGATE FAKE CUDA ENABLED")) {
      out.emplace_back(line);
    }
  }
  return out;
}

// A refused load writes one line, with the code its caller gets. Both refusals here only the
// operator can mend, so the line is a WARNING: a load whose check finds other bytes than the id's
// (host and GPU) "materialize_replica failed ... status=INTERNAL", naming the directory to import
// again; a load the stable tier has no room for, while another client holds it,
// "materialize_replica refused ...". Nothing else is logged at WARNING or ERROR.
TEST(RefusedLoadLogTest, ARefusedLoadWritesOneLineWithTheCodeItsCallerGets) {
  auto daemon =
      TestDaemon::start({.name = "refused-load-log",
                         .section_lines = {{"engine", "  memory_tiers: {stable_bytes: 8MB}\n"}}});
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  const auto stub = v2::StoreDaemonService::NewStub((*daemon)->channel());
  DaemonProcess& process = (*daemon)->process();
  struct Case {
    const char* name;
    v2::DeviceType device;
  };
  for (const Case& c : {Case{"host", v2::DEVICE_TYPE_CPU}, Case{"gpu", v2::DEVICE_TYPE_GPU}}) {
    SCOPED_TRACE(c.name);
    const SafetensorsModel model =
        write_safetensors_model((*daemon)->storage_root() / c.name, 1 << 20);
    const std::string id = import_artifact(*stub, model.dir.string());
    ASSERT_FALSE(id.empty());
    const fs::path file = model.dir / "model-00001-of-00002.safetensors";
    ASSERT_NO_FATAL_FAILURE(flip_byte(file, fs::file_size(file) - 1, /*keep_times=*/true));
    v2::MaterializeReplicaResponse response;
    const grpc::Status status = marrowgate::testing::materialize(
        *stub, whole_artifact_request(id, c.device, c.name), &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
    EXPECT_EQ(status.error_message(), load_mismatch_in(model.dir));
    const std::string line =
        absl::StrCat("materialize_replica failed artifact_id=", id, " replica_uuid=", c.name,
                     " status=INTERNAL: ", load_mismatch_in(model.dir));
    EXPECT_TRUE(common::testing::eventually([&] { return process.count(line) == 1; }))
        << process.all();
    EXPECT_EQ(process.count("ARTIFACT_ID_MISMATCH"), 1 + (c.device == v2::DEVICE_TYPE_GPU));
    const std::vector<std::string> warned = warnings_and_errors(process);
    ASSERT_FALSE(warned.empty()) << process.all();
    EXPECT_TRUE(absl::EndsWith(warned.back(), line)) << warned.back();
  }
  EXPECT_EQ(warnings_and_errors(process).size(), 2u) << process.all();

  // Two models of 5 MiB and a tier of 8: the first, held, leaves no room for the second.
  const std::string held = import_artifact(
      *stub, write_safetensors_model((*daemon)->storage_root() / "held", 5 << 20, 1).dir.string());
  const std::string refused = import_artifact(
      *stub,
      write_safetensors_model((*daemon)->storage_root() / "refused", 5 << 20, 2).dir.string());
  v2::MaterializeReplicaResponse response;
  ASSERT_TRUE(marrowgate::testing::materialize(
                  *stub, whole_artifact_request(held, v2::DEVICE_TYPE_CPU, "held"), &response)
                  .ok());
  const grpc::Status status = marrowgate::testing::materialize(
      *stub, whole_artifact_request(refused, v2::DEVICE_TYPE_CPU, "refused"), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  const std::string line = "materialize_replica refused artifact_id=" + refused;
  EXPECT_TRUE(common::testing::eventually([&] { return process.count(line) == 1; }))
      << process.all();
  const std::vector<std::string> warned = warnings_and_errors(process);
  ASSERT_EQ(warned.size(), 3u) << process.all();
  EXPECT_TRUE(absl::StrContains(warned[2], line +
                                               " replica_uuid=refused status=RESOURCE_EXHAUSTED: "
                                               "Insufficient stable bytes: "))
      << warned[2];
  for (const std::string& w : warned) EXPECT_EQ(w[0], 'W') << "not a WARNING: " << w;
  EXPECT_EQ((*daemon)->stop(), 0) << process.all();
}

// A file changed in place with its size and times kept looks unchanged to every fingerprint: the
// load's check refuses the stale id naming the directory to import again, and that import hashes
// the data anew (neither the import cache nor the descriptor answers it) and gives the id whose
// load passes its check.
TEST_F(ServingRoadTest, AFileChangedInPlaceWithItsTimesKeptIsImportedAnewAfterTheRefusedLoad) {
  const std::string old_id = import_model();
  ASSERT_FALSE(old_id.empty());
  const fs::path file = model_.dir / "model-00001-of-00002.safetensors";
  flip_byte(file, fs::file_size(file) - model_.tensors["layers.0.norm"].bytes.size() - 7,
            /*keep_times=*/true);
  v2::MaterializeReplicaResponse refused;
  const grpc::Status stale = materialize(host_request(old_id, "stale"), &refused);
  EXPECT_EQ(stale.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(stale.error_message(), load_mismatch_in(model_.dir));

  const Import again = import_stream(model_.dir.string());
  ASSERT_TRUE(again.status.ok()) << again.status.error_message();
  EXPECT_TRUE(std::any_of(again.events.begin(), again.events.end(), [](const auto& e) {
    return e.phase() == v2::IMPORT_ARTIFACT_PHASE_HASH_DATA;
  }));
  const std::string new_id = again.last().result().artifact_id();
  EXPECT_NE(new_id, old_id);
  v2::MaterializeReplicaResponse loaded;
  const grpc::Status served = materialize(host_request(new_id, "fresh"), &loaded);
  ASSERT_TRUE(served.ok()) << served.error_message();
  confirm("fresh");
  EXPECT_EQ(verification("fresh").status(), v2::VERIFICATION_STATUS_PASSED);
  // Hashed once: the import after it is answered from the cache again.
  const Import cached = import_stream(model_.dir.string());
  ASSERT_TRUE(cached.status.ok()) << cached.status.error_message();
  EXPECT_EQ(cached.events.front().message(), "served from daemon cache");
  EXPECT_EQ(cached.last().result().artifact_id(), new_id);
}

// The files an import wrote into the model directory, removed by hand: the next import does not
// answer from its cache a directory that no longer holds them; it writes them again, and the id
// loads.
TEST_F(ServingRoadTest, AnImportWhoseFilesWereRemovedWritesThemAgain) {
  const std::string id = import_model();
  ASSERT_FALSE(id.empty());
  v2::MaterializeReplicaResponse first;
  ASSERT_TRUE(materialize(host_request(id, "first"), &first).ok());
  confirm("first");
  EXPECT_EQ(verification("first").status(), v2::VERIFICATION_STATUS_PASSED);
  let_go("first", first);
  ASSERT_NO_FATAL_FAILURE(clear_mem());
  ASSERT_TRUE(fs::exists(model_.dir / "verification.json"));
  for (const char* name : {"artifact_descriptor.json", "tensor_index.json", "verification.json"}) {
    ASSERT_TRUE(fs::remove(model_.dir / name)) << name;
  }

  const Import again = import_stream(model_.dir.string());
  ASSERT_TRUE(again.status.ok()) << again.status.error_message();
  EXPECT_NE(again.events.front().message(), "served from daemon cache");
  EXPECT_EQ(again.last().result().artifact_id(), id);
  std::ifstream descriptor(model_.dir / "artifact_descriptor.json");
  const std::string descriptor_text((std::istreambuf_iterator<char>(descriptor)),
                                    std::istreambuf_iterator<char>());
  EXPECT_TRUE(absl::StrContains(descriptor_text, id)) << descriptor_text;
  EXPECT_TRUE(fs::exists(model_.dir / "tensor_index.json"));
  v2::MaterializeReplicaResponse second;
  const grpc::Status served = materialize(host_request(id, "second"), &second);
  ASSERT_TRUE(served.ok()) << served.error_message();
  confirm("second");
  EXPECT_EQ(verification("second").status(), v2::VERIFICATION_STATUS_PASSED);
}

// A shard replaced in the model directory after an import: the next import finds it changed
// under the files the daemon wrote there, hashes anew and answers the new id, whose load passes
// its check; the old id's load names the changed file.
TEST_F(ServingRoadTest, AModelChangedInPlaceIsImportedAnewAndItsOldIdIsRefused) {
  const std::string old_id = import_model();
  ASSERT_FALSE(old_id.empty());
  // Other bytes and other sizes, written beside and renamed over, as a download replaces a file.
  const SafetensorsModel next = write_safetensors_model(
      daemon_->storage_root() / "next", 2 * TestDaemon::kChunkBytes + 77, /*seed=*/11);
  for (const char* shard :
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}) {
    fs::rename(next.dir / shard, model_.dir / shard);
  }
  const Import again = import_stream(model_.dir.string());
  ASSERT_TRUE(again.status.ok()) << again.status.error_message();
  const std::string new_id = again.last().result().artifact_id();
  EXPECT_NE(new_id, old_id);
  EXPECT_TRUE(std::any_of(again.events.begin(), again.events.end(), [](const auto& e) {
    return e.phase() == v2::IMPORT_ARTIFACT_PHASE_HASH_DATA;
  }));
  std::ifstream descriptor(model_.dir / "artifact_descriptor.json");
  const std::string descriptor_text((std::istreambuf_iterator<char>(descriptor)),
                                    std::istreambuf_iterator<char>());
  EXPECT_TRUE(absl::StrContains(descriptor_text, new_id)) << descriptor_text;

  v2::MaterializeReplicaResponse loaded;
  const grpc::Status served = materialize(host_request(new_id, "new"), &loaded);
  ASSERT_TRUE(served.ok()) << served.error_message();
  confirm("new");
  EXPECT_EQ(verification("new").status(), v2::VERIFICATION_STATUS_PASSED);

  v2::MaterializeReplicaResponse refused;
  const grpc::Status old = materialize(host_request(old_id, "old"), &refused);
  EXPECT_EQ(old.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << old.error_message();
  EXPECT_EQ(old.error_message(),
            mutated_in(model_.dir, "file fingerprint changed: model-00001-of-00002.safetensors"));
  EXPECT_TRUE(daemon_->serving());
}

// What the daemon knows of its imports lives in memory: after a restart a load of an id imported
// before is refused NOT_FOUND, saying that its directory must be imported again, and the refusal is
// in the log with the id, as every refused load is; that import answers the same id and the load
// passes.
TEST_F(ServingRoadTest, AfterARestartALoadOfAnIdImportedBeforeIsRefusedAndLogged) {
  const std::string id = import_model();
  ASSERT_FALSE(id.empty());
  stub_.reset();
  ASSERT_TRUE(daemon_->restart_after_kill().ok());
  stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());

  v2::MaterializeReplicaResponse refused;
  const grpc::Status status = materialize(host_request(id, "after-restart"), &refused);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
  constexpr char kUnknown[] =
      "local canonical index not found; an artifact imported before the daemon restarted is "
      "known no more: import its directory again";
  EXPECT_EQ(status.error_message(), kUnknown);
  const std::string line = absl::StrCat("materialize_replica failed artifact_id=", id,
                                        " replica_uuid=after-restart status=NOT_FOUND: ", kUnknown);
  EXPECT_TRUE(daemon_->process().read_until(line, absl::Seconds(30))) << daemon_->process().all();
  EXPECT_EQ(daemon_->process().count(line), 1);

  EXPECT_EQ(import_model(), id);
  v2::MaterializeReplicaResponse loaded;
  const grpc::Status served = materialize(host_request(id, "imported-again"), &loaded);
  ASSERT_TRUE(served.ok()) << served.error_message();
  confirm("imported-again");
}

// Host memory stays within the stable tier: before a host load that would not fit, the least
// recently used replica that nothing holds gives its host memory back; one a client still holds
// never does, and a load that only held replicas leave no room for is refused. A released
// replica loads again when asked for.
TEST(HostTierTest, ReleasedReplicasBeyondTheStableTierGiveBackTheirHostMemory) {
  // Three models of one size; the tier holds two and a half.
  const fs::path staging = fresh_test_dir("host-tier-models");
  std::vector<SafetensorsModel> models;
  for (uint32_t seed : {1u, 2u, 3u}) {
    models.push_back(write_safetensors_model(staging / absl::StrCat("m", seed), 1 << 20, seed));
  }
  const uint64_t tier_kb = models[0].total_bytes * 5 / 2 / 1024;
  auto daemon = TestDaemon::start(
      {.name = "host-tier",
       .section_lines = {
           {"engine", absl::StrCat("  memory_tiers: {stable_bytes: ", tier_kb, "KB}\n")}}});
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  const auto stub = v2::StoreDaemonService::NewStub((*daemon)->channel());
  std::vector<std::string> ids;
  for (size_t i = 0; i < models.size(); ++i) {
    const fs::path dir = (*daemon)->storage_root() / absl::StrCat("m", i);
    fs::rename(models[i].dir, dir);
    grpc::ClientContext context;
    v2::ImportArtifactFromPathRequest request;
    request.set_path(dir.string());
    v2::ImportArtifactFromPathResponse imported;
    const grpc::Status status = stub->ImportArtifactFromPath(&context, request, &imported);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ids.push_back(imported.artifact_id());
  }
  struct Held {
    std::string token, uuid;
  };
  const auto load = [&](size_t i, const std::string& uuid) -> absl::StatusOr<Held> {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    v2::MaterializeReplicaRequest request;
    request.mutable_selection()->set_artifact_id(ids[i]);
    request.set_target_device_type(v2::DEVICE_TYPE_CPU);
    request.set_replica_uuid(uuid);
    request.set_pid(getpid());
    v2::MaterializeReplicaResponse response;
    const grpc::Status status = stub->MaterializeReplica(&context, request, &response);
    if (!status.ok()) {
      return absl::Status(static_cast<absl::StatusCode>(status.error_code()),
                          status.error_message());
    }
    grpc::ClientContext confirm_context;
    v2::ConfirmReplicaRequest confirm;
    confirm.set_replica_uuid(uuid);
    v2::ConfirmReplicaResponse confirmed;
    EXPECT_TRUE(stub->ConfirmReplica(&confirm_context, confirm, &confirmed).ok());
    return Held{response.mem_handle().lease_token(), uuid};
  };
  const auto release = [&](const Held& held) {
    EXPECT_EQ(local_handle_request((*daemon)->local_handle_socket(), {2, held.token}).status, 0);
    grpc::ClientContext context;
    v2::ReleaseReplicaRequest request;
    request.mutable_ticket()->set_replica_uuid(held.uuid);
    v2::ReleaseReplicaResponse response;
    EXPECT_TRUE(stub->ReleaseReplica(&context, request, &response).ok());
  };
  // The artifacts whose host replicas hold memory, by model index.
  const auto resident = [&] {
    grpc::ClientContext context;
    v2::GetDetailedStatusResponse status;
    EXPECT_TRUE(stub->GetDetailedStatus(&context, v2::GetDetailedStatusRequest(), &status).ok());
    std::set<size_t> out;
    for (const v2::ReplicaInfo& info : status.cpu_replicas()) {
      out.insert(std::find(ids.begin(), ids.end(), info.artifact_id()) - ids.begin());
    }
    EXPECT_LE(static_cast<uint64_t>(status.total_artifact_size_bytes()), tier_kb * 1024);
    return out;
  };

  absl::StatusOr<Held> a = load(0, "a");  // held throughout
  ASSERT_TRUE(a.ok()) << a.status();
  absl::StatusOr<Held> b = load(1, "b");
  ASSERT_TRUE(b.ok()) << b.status();
  release(*b);
  EXPECT_EQ(resident(), (std::set<size_t>{0, 1}));  // released, b stays for the next client
  absl::StatusOr<Held> c = load(2, "c");
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(resident(), (std::set<size_t>{0, 2}));  // b made room, a is held
  const std::string released = "] Released the host memory of replica artifact_id=" + ids[1];
  EXPECT_TRUE((*daemon)->process().read_until(released, absl::Seconds(30)))
      << (*daemon)->process().all();
  EXPECT_EQ((*daemon)->process().count(released), 1) << (*daemon)->process().all();

  // a and c held: no room for b, and neither gives way.
  absl::StatusOr<Held> refused = load(1, "b-again");
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kResourceExhausted) << refused.status();
  EXPECT_TRUE(absl::StrContains(refused.status().message(), "engine.memory_tiers.stable_bytes"))
      << refused.status();
  EXPECT_EQ(resident(), (std::set<size_t>{0, 2}));
  release(*c);
  absl::StatusOr<Held> again = load(1, "b-third");
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(resident(), (std::set<size_t>{0, 1}));
}

// What a client can leave open when the daemon is told to stop.
enum class Hold { kSilentConnection, kIdleChannel, kUnfinishedClientStream };

// A TCP connection to `port` that speaks the HTTP/2 client preface and reads the server's first
// bytes, then neither reads nor writes again; -1 when it cannot be made.
int silent_http2_connection(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The preface, then an empty SETTINGS frame (length 0, type 4, no flags, stream 0).
  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
  constexpr size_t kPrefaceBytes = sizeof(kPreface) - 1;
  pollfd readable{fd, POLLIN, 0};
  char first[64];
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::write(fd, kPreface, kPrefaceBytes) != static_cast<ssize_t>(kPrefaceBytes) ||
      ::poll(&readable, 1, 10000) != 1 || ::read(fd, first, sizeof(first)) <= 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// SIGTERM stops the daemon promptly whatever its clients leave open: a call busy with work may
// take the shutdown's grace, but a connection whose client never reads (so it never learns that
// the server goes away), an idle channel, and a client stream opened and never finished hold
// nothing up. The bound is far below that grace.
TEST(DaemonShutdownTest, SigtermStopsPromptlyDespiteIdleConnectionsAndStreams) {
  struct Case {
    const char* name;
    Hold hold;
  };
  const Case cases[] = {
      {"silent_connection", Hold::kSilentConnection},
      {"idle_channel", Hold::kIdleChannel},
      {"unfinished_client_stream", Hold::kUnfinishedClientStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = TestDaemon::start({.name = std::string("shutdown-") + c.name});
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    const std::shared_ptr<grpc::Channel> channel =
        grpc::CreateChannel((*daemon)->address(), grpc::InsecureChannelCredentials());
    const auto stub = v2::StoreDaemonService::NewStub(channel);
    grpc::ClientContext stream_context;
    v2::FeedRegisterArtifactStreamResponse fed;
    std::unique_ptr<grpc::ClientWriter<v2::FeedRegisterArtifactStreamRequest>> writer;
    int silent = -1;
    switch (c.hold) {
      case Hold::kSilentConnection:
        silent = silent_http2_connection((*daemon)->port());
        ASSERT_GE(silent, 0) << strerror(errno);
        break;
      case Hold::kIdleChannel: {
        grpc::ClientContext context;
        v2::GetServerConfigResponse config;
        ASSERT_TRUE(stub->GetServerConfig(&context, v2::GetServerConfigRequest(), &config).ok());
        break;
      }
      case Hold::kUnfinishedClientStream:
        writer = stub->FeedRegisterArtifactStream(&stream_context, &fed);
        ASSERT_NE(writer, nullptr);
        break;
    }
    const absl::Time asked = absl::Now();
    EXPECT_EQ((*daemon)->stop(/*grace=*/absl::Seconds(10)), 0) << (*daemon)->process().all();
    EXPECT_LT(absl::Now() - asked, absl::Seconds(10));
    if (silent >= 0) ::close(silent);
    if (writer != nullptr) {
      stream_context.TryCancel();
      (void)writer->Finish();
    }
  }
}

// --use_cursor_pagination turns cursor paging of GetLoadedReplicas on; without it a page ends
// with the next offset. Two replicas of one model (host and GPU 0), one per page.
TEST(DaemonFlagsTest, CursorPaginationFollowsTheFlag) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool cursor;
  };
  const Case cases[] = {{"offset", {}, false}, {"cursor", {"--use_cursor_pagination"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon =
        TestDaemon::start({.name = absl::StrCat("pagination-", c.name),
                           .section_lines = {{"engine", "  memory_tiers: {stable_bytes: 1MB}\n"}},
                           .flags = c.flags});
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    const auto stub = v2::StoreDaemonService::NewStub((*daemon)->channel());
    const SafetensorsModel model = write_safetensors_model((*daemon)->storage_root() / "model");
    grpc::ClientContext import_context;
    v2::ImportArtifactFromPathRequest import;
    import.set_path(model.dir.string());
    v2::ImportArtifactFromPathResponse imported;
    ASSERT_TRUE(stub->ImportArtifactFromPath(&import_context, import, &imported).ok());
    for (const v2::DeviceType device : {v2::DEVICE_TYPE_CPU, v2::DEVICE_TYPE_GPU}) {
      v2::MaterializeReplicaRequest request;
      request.mutable_selection()->set_artifact_id(imported.artifact_id());
      request.set_target_device_type(device);
      request.set_replica_uuid(absl::StrCat("page-", static_cast<int>(device)));
      request.set_pid(getpid());
      v2::MaterializeReplicaResponse response;
      const grpc::Status status = marrowgate::testing::materialize(*stub, request, &response);
      ASSERT_TRUE(status.ok()) << status.error_message();
    }
    grpc::ClientContext context;
    v2::GetLoadedReplicasRequest request;
    request.mutable_pagination()->set_page_size(1);
    v2::GetLoadedReplicasResponse page;
    ASSERT_TRUE(stub->GetLoadedReplicas(&context, request, &page).ok());
    EXPECT_EQ(page.replicas_size(), 1);
    EXPECT_EQ(page.page_info().total_size(), 2u);
    const std::string& token = page.page_info().next_page_token();
    if (c.cursor) {
      EXPECT_TRUE(absl::StartsWith(token, "{")) << token;  // the last key as JSON
    } else {
      EXPECT_EQ(token, "1");
    }
  }
}

// SIGINT while a load runs, into host memory or onto a GPU: the load is cancelled at once (its
// replica retired, nothing half loaded served), the client hears UNAVAILABLE, and the daemon ends
// far within its grace, with no ERROR line. The daemon is held (SIGSTOP) from the moment its
// load starts until the signal is pending, so that the signal always meets the load running.
TEST(DaemonShutdownTest, SigintCancelsARunningLoadAndStopsPromptly) {
  struct Case {
    const char* name;
    v2::DeviceType device;
  };
  const Case cases[] = {{"host", v2::DEVICE_TYPE_CPU}, {"gpu", v2::DEVICE_TYPE_GPU}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = TestDaemon::start(
        {.name = absl::StrCat("shutdown-load-", c.name),
         .section_lines = {{"observability", "  logging: {level: info, vlog_level: 1}\n"},
                           {"engine", "  memory_tiers: {stable_bytes: 1GB}\n"}}});
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    const auto stub = v2::StoreDaemonService::NewStub((*daemon)->channel());
    const SafetensorsModel model =
        write_safetensors_model((*daemon)->storage_root() / "model", 256 << 20);
    std::string id;
    {
      grpc::ClientContext context;
      v2::ImportArtifactFromPathRequest request;
      request.set_path(model.dir.string());
      v2::ImportArtifactFromPathResponse imported;
      const grpc::Status status = stub->ImportArtifactFromPath(&context, request, &imported);
      ASSERT_TRUE(status.ok()) << status.error_message();
      id = imported.artifact_id();
    }
    grpc::Status loaded;
    std::thread client([&] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      v2::MaterializeReplicaRequest request;
      request.mutable_selection()->set_artifact_id(id);
      request.set_target_device_type(c.device);
      request.set_replica_uuid("long-load");
      request.set_pid(getpid());
      v2::MaterializeReplicaResponse response;
      loaded = stub->MaterializeReplica(&context, request, &response);
    });
    DaemonProcess& process = (*daemon)->process();
    const bool started = process.read_until("async load start");
    process.signal(SIGSTOP);
    process.signal(SIGINT);
    const absl::Time asked = absl::Now();
    process.signal(SIGCONT);
    client.join();
    ASSERT_TRUE(started) << process.all();
    EXPECT_EQ(loaded.error_code(), grpc::StatusCode::UNAVAILABLE) << loaded.error_message();
    EXPECT_TRUE(
        absl::StrContains(loaded.error_message(), "daemon is shutting down: load cancelled"))
        << loaded.error_message();
    EXPECT_EQ(process.wait_exit(absl::Seconds(25)), 0) << process.all();
    EXPECT_LT(absl::Now() - asked, absl::Seconds(25));
    EXPECT_EQ(process.count("Running replica loads cancelled: the daemon shuts down"), 1)
        << process.all();
    // A cancelled load is an orderly end: its memory goes without the warning of an unsafe release.
    EXPECT_EQ(process.count("due to earlier unsafe release"), 0) << process.all();
    EXPECT_EQ(process.errors(), std::vector<std::string>{}) << process.all();
  }
}

// A caller whose deadline passes mid-load (host and GPU) is answered DEADLINE_EXCEEDED by its
// own side; the load runs on, and what it made is leased to nobody: the caller's replica uuid
// names no session, one log line says what became of the load, and the next caller is served.
// The daemon is stopped (SIGSTOP) while the load runs, so that the deadline passes mid-load.
TEST(AbandonedLoadTest, ALoadWhoseCallerIsGoneIsLeasedToNobody) {
  struct Case {
    const char* name;
    v2::DeviceType device;
  };
  const Case cases[] = {{"host", v2::DEVICE_TYPE_CPU}, {"gpu", v2::DEVICE_TYPE_GPU}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon =
        TestDaemon::start({.name = absl::StrCat("abandoned-", c.name),
                           .section_lines = {{"engine", "  memory_tiers: {stable_bytes: 1GB}\n"}}});
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    const auto stub = v2::StoreDaemonService::NewStub((*daemon)->channel());
    const std::string id = import_artifact(
        *stub,
        write_safetensors_model((*daemon)->storage_root() / "model", 256 << 20).dir.string());
    ASSERT_FALSE(id.empty());
    DaemonProcess& process = (*daemon)->process();
    grpc::Status answered;
    std::thread client([&] {
      v2::MaterializeReplicaResponse response;
      answered = marrowgate::testing::materialize(
          *stub, whole_artifact_request(id, c.device, "abandoned"), &response, absl::Seconds(8));
    });
    const bool started = process.read_until("async load start");
    process.signal(SIGSTOP);
    client.join();  // the deadline passes while the daemon stands still
    process.signal(SIGCONT);
    ASSERT_TRUE(started) << process.all();
    EXPECT_EQ(answered.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED)
        << answered.error_message();
    const std::string gone =
        "status=CANCELLED: caller gone (deadline passed or call cancelled) "
        "before the answer; the load finished: nothing was handed out";
    EXPECT_TRUE(common::testing::eventually([&] { return process.count(gone) == 1; }))
        << process.all();
    {
      grpc::ClientContext context;
      v2::QueryReplicaStatusRequest request;
      request.mutable_ticket()->set_replica_uuid("abandoned");
      v2::QueryReplicaStatusResponse response;
      const grpc::Status status = stub->QueryReplicaStatus(&context, request, &response);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << response.DebugString();
    }
    v2::MaterializeReplicaResponse next;
    const grpc::Status served = marrowgate::testing::materialize(
        *stub, whole_artifact_request(id, c.device, "next"), &next);
    EXPECT_TRUE(served.ok()) << served.error_message();
    EXPECT_EQ((*daemon)->stop(), 0) << process.all();
  }
}

// A shutdown that finds no load running says nothing of cancelled loads, also after loads that
// finished (host and GPU replicas of a model held at the signal).
TEST(DaemonShutdownTest, AShutdownWithNoLoadRunningCancelsNothing) {
  auto daemon = TestDaemon::start({.name = "shutdown-idle"});
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  const auto stub = v2::StoreDaemonService::NewStub((*daemon)->channel());
  const std::string id = import_artifact(
      *stub, write_safetensors_model((*daemon)->storage_root() / "model").dir.string());
  ASSERT_FALSE(id.empty());
  for (const v2::DeviceType device : {v2::DEVICE_TYPE_CPU, v2::DEVICE_TYPE_GPU}) {
    v2::MaterializeReplicaResponse response;
    const grpc::Status status = marrowgate::testing::materialize(
        *stub, whole_artifact_request(id, device, absl::StrCat("idle-", device)), &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  DaemonProcess& process = (*daemon)->process();
  process.signal(SIGINT);
  EXPECT_EQ(process.wait_exit(absl::Seconds(25)), 0) << process.all();
  EXPECT_EQ(process.count("loads cancelled"), 0) << process.all();
}

// Once nothing needs a model's files (the replica that read them cleared), the daemon holds none
// of them: neither a shard replaced by rename under a loaded replica nor, after the directory is
// removed, any file of it stays open or mapped, so the disk space comes back.
TEST_F(ServingRoadTest, FilesNobodyNeedsAreClosedOnceTheReplicaIsCleared) {
  const std::string id = import_model();
  ASSERT_FALSE(id.empty());
  v2::MaterializeReplicaResponse loaded;
  ASSERT_TRUE(materialize(host_request(id, "held"), &loaded).ok());
  confirm("held");
  let_go("held", loaded);
  // Written beside and renamed over, as a download replaces a file.
  const SafetensorsModel next = write_safetensors_model(
      daemon_->storage_root() / "next", 2 * TestDaemon::kChunkBytes + 77, /*seed=*/11);
  fs::rename(next.dir / "model-00001-of-00002.safetensors",
             model_.dir / "model-00001-of-00002.safetensors");
  ASSERT_NO_FATAL_FAILURE(clear_mem());
  fs::remove_all(model_.dir);
  const pid_t pid = daemon_->process().pid();
  EXPECT_TRUE(common::testing::eventually(
      [&] { return deleted_files_held(pid, model_.dir).empty(); }, absl::Seconds(10)))
      << absl::StrJoin(deleted_files_held(pid, model_.dir), "\n");
  EXPECT_TRUE(daemon_->serving());
}

}  // namespace
}  // namespace marrowgate::testing
