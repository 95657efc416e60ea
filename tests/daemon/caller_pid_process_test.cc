// A client that names another process in the calls that bind a lease, a handle, a share or an
// owner to a pid, at RLIMIT_NOFILE 1024: a live process of its own (a serving_client), pid 1 and
// the daemon itself. Each call is refused PERMISSION_DENIED naming its field and the pid (a region
// put, item by item), and makes nothing; the process it named is then served as if nothing had
// been asked in its name: its host loads and its regions, after a flood of loads named for it
// that would have spent its whole descriptor share. A ClearMem that leaves replicas to the clients
// that map them says so.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/testing/eventually.h"
#include "daemon/state/testing/client_process.h"
#include "daemon/state/testing/local_handle_client.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/create_channel.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"

namespace marrowgate::testing::caller_pid {
namespace {

namespace v2 = marrowgate::daemon::v2;
using daemon::testing::ClientProcess;
using daemon::testing::local_handle_request;

// Above the 64 KiB a region is packed to: each host replica a memory file of its own, so that
// each held load counts in its owner's descriptor share.
constexpr uint64_t kTensorBytes = 100 * 1024;

std::unique_ptr<grpc::ClientContext> deadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  return context;
}

class CallerPidProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDaemon::Setup setup{.name = "caller-pid", .descriptor_limit = 1024};
    auto started = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(started.ok()) << started.status();
    daemon_ = *std::move(started);
    stub_ = fresh_client();
    const std::map<int, std::string> uuids = gpu_uuids_from_log(daemon_->process().all());
    ASSERT_TRUE(uuids.contains(0)) << daemon_->process().all();
    gpu_uuid_ = uuids.at(0);
    // The victim: a process of its own holding on, and a stub over a connection it shares, so
    // that calls on that stub are its own.
    victim_stub_ = stub_shared_with_child(daemon_->port(), [&] {
      victim_ = std::make_unique<ClientProcess>(
          std::string(MG_SERVING_CLIENT), std::vector<std::string>{daemon_->local_handle_socket()});
    });
    ASSERT_NE(victim_stub_, nullptr);
    victim_pid_ = victim_->pid();
  }
  void TearDown() override {
    if (daemon_ == nullptr) return;
    victim_stub_.reset();
    stub_.reset();
    EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
  }

  // A client on a connection of its own.
  std::unique_ptr<v2::StoreDaemonService::Stub> fresh_client() const {
    grpc::ChannelArguments args;
    args.SetInt("grpc.use_local_subchannel_pool", 1);
    return v2::StoreDaemonService::NewStub(
        grpc::CreateCustomChannel(daemon_->address(), grpc::InsecureChannelCredentials(), args));
  }
  // A new model under the storage root (a size of its own makes its bytes its own), imported.
  std::string import_model(v2::StoreDaemonService::Stub& stub, const std::string& name) {
    const SafetensorsModel model =
        write_safetensors_model(daemon_->storage_root() / name, kTensorBytes + models_++);
    return import_artifact(stub, model.dir.string());
  }
  // A host load of `id` on `stub` named for `pid`; its lease token in `token` when it is served.
  grpc::Status load_host(v2::StoreDaemonService::Stub& stub, const std::string& id,
                         const std::string& uuid, int32_t pid, std::string* token = nullptr) {
    v2::MaterializeReplicaRequest request = whole_artifact_request(id, v2::DEVICE_TYPE_CPU, uuid);
    request.set_pid(pid);
    v2::MaterializeReplicaResponse response;
    const grpc::Status status = materialize(stub, request, &response);
    if (status.ok() && token != nullptr) *token = response.mem_handle().lease_token();
    return status;
  }
  // The refusal of a call naming `pid` in `field`, as caller_refusal says it.
  static void expect_refused(const grpc::Status& status, const std::string& field, int32_t pid) {
    const grpc::Status want = caller_refusal(field, pid);
    EXPECT_EQ(status.error_code(), want.error_code()) << status.error_message();
    EXPECT_EQ(status.error_message(), want.error_message());
  }

  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::string gpu_uuid_;
  std::unique_ptr<ClientProcess> victim_;
  std::unique_ptr<v2::StoreDaemonService::Stub> victim_stub_;
  int32_t victim_pid_ = 0;
  uint64_t models_ = 0;
};

// Every call that names a pid for what it makes, from this process naming the victim, pid 1 and
// the daemon: each refused with its field and the pid, the daemon serving on. Nothing named for
// them was made: no replica of the model is loaded, no registration begun, and the replica this
// process holds is still its own.
TEST_F(CallerPidProcessTest, EveryCallNamingAnotherProcessIsRefused) {
  const std::string id = import_model(*stub_, "model");
  ASSERT_FALSE(id.empty());
  const std::string held_id = import_model(*stub_, "held");
  ASSERT_FALSE(held_id.empty());
  std::string held_token;
  ASSERT_TRUE(load_host(*stub_, held_id, "held", getpid(), &held_token).ok());
  v2::RegisterRegionResponse region;
  ASSERT_TRUE(register_small_region(*stub_, getpid(), /*vram=*/false, &region).ok());
  const v2::TargetLayout layout = host_region_layout(region.region(), 4096, {{"p", 0, 4096}});
  // MaterializeIntoTarget writes GPU memory only: one VRAM region of this process.
  v2::RegisterRegionResponse vram;
  ASSERT_TRUE(register_small_region(*stub_, getpid(), /*vram=*/true, &vram).ok());
  v2::TargetLayout gpu_layout = host_region_layout(vram.region(), 4096, {{"p", 0, 4096}});
  gpu_layout.mutable_storages(0)->set_device_id(0);
  const std::string byte_artifact = "cgid:byte_artifact~ns~eng~model~layout~key";

  struct Case {
    const char* name;
    const char* field;
    std::function<grpc::Status(int32_t pid)> call;
  };
  const Case cases[] = {
      {"materialize_replica_host", "pid",
       [&](int32_t pid) { return load_host(*stub_, id, absl::StrCat("host-", pid), pid); }},
      {"materialize_replica_gpu", "pid",
       [&](int32_t pid) {
         v2::MaterializeReplicaRequest r =
             whole_artifact_request(id, v2::DEVICE_TYPE_GPU, absl::StrCat("gpu-", pid));
         r.set_device_uuid(gpu_uuid_);
         r.set_pid(pid);
         v2::MaterializeReplicaResponse out;
         return materialize(*stub_, r, &out);
       }},
      {"materialize_into_target", "pid",
       [&](int32_t pid) {
         v2::MaterializeIntoTargetRequest r;
         r.mutable_selection()->set_artifact_id(id);
         *r.mutable_target_layout() = gpu_layout;
         r.set_device_uuid(gpu_uuid_);
         r.set_pid(pid);
         v2::MaterializeIntoTargetResponse out;
         return stub_->MaterializeIntoTarget(deadline().get(), r, &out);
       }},
      {"create_binding", "pid",
       [&](int32_t pid) {
         v2::CreateBindingRequest r;
         r.set_ownership(v2::BINDING_OWNERSHIP_DAEMON);
         r.set_binding_layout_id("layout-1");
         *r.mutable_target_layout() = layout;
         r.set_pid(pid);
         v2::CreateBindingResponse out;
         return stub_->CreateBinding(deadline().get(), r, &out);
       }},
      {"create_owned_binding", "pid",
       [&](int32_t pid) {
         v2::CreateOwnedBindingRequest r;
         r.mutable_source_selection()->set_artifact_id(id);
         *r.mutable_target_layout() = layout;
         r.set_binding_layout_id("layout-1");
         r.set_pid(pid);
         v2::CreateOwnedBindingResponse out;
         return stub_->CreateOwnedBinding(deadline().get(), r, &out);
       }},
      {"batch_get_into_region", "pid",
       [&](int32_t pid) {
         v2::BatchGetIntoRegionRequest r;
         r.add_selections()->set_artifact_id(byte_artifact);
         *r.mutable_target_layout() = layout;
         r.set_pid(pid);
         v2::BatchGetIntoRegionResponse out;
         return stub_->BatchGetIntoRegion(deadline().get(), r, &out);
       }},
      {"begin_register_artifact", "owner_pid",
       [&](int32_t pid) {
         v2::BeginRegisterArtifactRequest r;
         r.set_device_id(0);
         r.set_total_size(4096);
         r.set_owner_pid(pid);
         r.set_ttl_ms(60000);
         r.mutable_tensor_index_data()->set_data(R"({"w":[0,4096,[4096],[1],"torch.uint8",0]})");
         r.mutable_stable_dram();
         v2::BeginRegisterArtifactResponse out;
         return stub_->BeginRegisterArtifact(deadline().get(), r, &out);
       }},
      {"unload_replica", "pid",
       [&](int32_t pid) {
         v2::UnloadReplicaRequest r;
         r.set_replica_uuid("held");
         r.set_target_device_type(v2::DEVICE_TYPE_CPU);
         r.set_pid(pid);
         v2::UnloadReplicaResponse out;
         return stub_->UnloadReplica(deadline().get(), r, &out);
       }},
      {"register_region", "owner_pid",
       [&](int32_t pid) {
         v2::RegisterRegionResponse out;
         return register_small_region(*stub_, pid, /*vram=*/false, &out);
       }},
  };
  const int32_t daemon_pid = daemon_->process().pid();
  for (const int32_t pid : {victim_pid_, 1, daemon_pid}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrCat(c.name, " pid ", pid));
      expect_refused(c.call(pid), c.field, pid);
    }
    // A put from the region answers the call and refuses its region item with the refusal.
    SCOPED_TRACE(absl::StrCat("batch_put_if_absent_from_region pid ", pid));
    v2::BatchPutIfAbsentFromRegionRequest put;
    v2::BatchPutIfAbsentFromRegionItem* item = put.add_items();
    item->mutable_selection()->set_artifact_id(byte_artifact);
    *put.mutable_source_layout() = layout;
    put.set_pid(pid);
    v2::BatchPutIfAbsentFromRegionResponse out;
    const grpc::Status status = stub_->BatchPutIfAbsentFromRegion(deadline().get(), put, &out);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(out.outcomes_size(), 1);
    const grpc::Status want = caller_refusal("pid", pid);
    EXPECT_EQ(out.outcomes(0).status(),
              daemon::wire::batch_item_status_for(absl::Status(
                  static_cast<absl::StatusCode>(want.error_code()), want.error_message())));
    EXPECT_EQ(out.outcomes(0).message(), want.error_message());
  }
  EXPECT_TRUE(daemon_->serving());
  EXPECT_EQ(loaded_replica_count(*stub_, id), 0);
  EXPECT_EQ(loaded_replica_count(*stub_, held_id), 1);
  const auto fetched = local_handle_request(daemon_->local_handle_socket(), {1, held_token});
  EXPECT_EQ(fetched.status, 0);
  if (fetched.fd >= 0) close(fetched.fd);
}

// The flood of the fault: loads, each of a model of its own, named for the victim (each would
// hold two descriptors of its quarter share, 192 of the 768 that clients may hold), for pid 1
// and for the daemon. All are refused, so the victim's own host loads and its region are served,
// and so is a fresh client's load.
TEST_F(CallerPidProcessTest, LoadsNamedForAnotherProcessLeaveItsShareToIt) {
  const int32_t daemon_pid = daemon_->process().pid();
  std::vector<std::string> ids;
  for (int i = 0; i < 96; ++i) {
    const std::string id = import_model(*stub_, absl::StrCat("m", i));
    ASSERT_FALSE(id.empty()) << i;
    ids.push_back(id);
    for (const int32_t pid : {victim_pid_, 1, daemon_pid}) {
      SCOPED_TRACE(absl::StrCat("load ", i, " pid ", pid));
      expect_refused(load_host(*stub_, id, absl::StrCat("flood-", i, "-", pid), pid), "pid", pid);
    }
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    std::string token;
    const grpc::Status own =
        load_host(*victim_stub_, ids[i], absl::StrCat("victim-", i), victim_pid_, &token);
    EXPECT_TRUE(own.ok()) << own.error_message();
    EXPECT_FALSE(token.empty());
  }
  for (const bool vram : {false, true}) {
    v2::RegisterRegionResponse response;
    const grpc::Status region = register_small_region(*victim_stub_, victim_pid_, vram, &response);
    EXPECT_TRUE(region.ok()) << vram << ": " << region.error_message();
  }
  auto newcomer = fresh_client();
  const grpc::Status fresh = load_host(*newcomer, ids[95], "newcomer", getpid());
  EXPECT_TRUE(fresh.ok()) << fresh.error_message();
  EXPECT_TRUE(daemon_->serving());
  EXPECT_TRUE(daemon_->process().errors().empty()) << daemon_->process().all();
}

// ClearMem clears every replica, and those whose memory clients still map through their leases
// stay for them: the answer says how many it did not free and why. Once a client lets its replica
// go and the leases are gone, a clear says nothing more.
TEST_F(CallerPidProcessTest, AClearThatLeavesMappedReplicasSaysSo) {
  std::vector<std::string> tokens;
  for (const char* name : {"a", "b"}) {
    std::string token;
    ASSERT_TRUE(load_host(*stub_, import_model(*stub_, name), name, getpid(), &token).ok());
    tokens.push_back(token);
  }
  // The answer's summary, in its trailing metadata (an OK status carries no text).
  const auto clear = [&] {
    v2::ClearMemResponse response;
    const auto context = deadline();
    const grpc::Status status = stub_->ClearMem(context.get(), {}, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    const auto& trailing = context->GetServerTrailingMetadata();
    const auto summary = trailing.find("marrowgate-clear-mem-not-freed");
    return summary == trailing.end() ? std::string()
                                     : std::string(summary->second.data(), summary->second.size());
  };
  const std::string why =
      " GPU replica export(s): handle leases of client processes hold them, and their memory goes "
      "when those processes release the leases or exit";
  EXPECT_EQ(clear(), absl::StrCat("ClearMem did not free 2 host and 0", why));
  // The daemon's log reaches the test through a pipe read on a thread of its own: the line may
  // come a moment after the answer.
  EXPECT_TRUE(common::testing::eventually(
      [&] { return daemon_->process().count("ClearMem did not free 2 host and 0") == 1; },
      absl::Seconds(30)));
  for (const std::string& token : tokens) {
    EXPECT_EQ(local_handle_request(daemon_->local_handle_socket(), {2, token}).status, 0);
  }
  EXPECT_TRUE(common::testing::eventually([&] { return clear().empty(); }, absl::Seconds(30)));
}

}  // namespace
}  // namespace marrowgate::testing::caller_pid
