// The binding calls of one daemon process over gRPC on the simulated GPU: a client process fills a
// daemon-owned binding through its IPC handle, the daemon seals and promotes the value, a runtime
// process acquires it and reads the bytes back; the owner's death takes the binding with it.

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/testing/eventually.h"
#include "daemon/service/models/materialization_request_common_utils.h"
#include "daemon/state/testing/client_process.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/operation/v1/operation.pb.h"
#include "tests/support/assembly_store.h"
#include "tests/support/client_context.h"
#include "tests/support/daemon_calls.h"
#include "tests/support/daemon_harness.h"
#include "tests/support/scripted_server.h"

namespace binding_process_test {
namespace {

namespace v2 = ::marrowgate::daemon::v2;
namespace gs = ::marrowgate::global_store::v1;
namespace op = ::marrowgate::operation::v1;
using marrowgate::common::testing::eventually;
using marrowgate::daemon::testing::ClientProcess;
using marrowgate::testing::AssemblyStoreTables;
using marrowgate::testing::call_with_deadline;
using marrowgate::testing::close_owned_binding;
using marrowgate::testing::ScriptedAnswer;
using marrowgate::testing::ScriptedServer;
using marrowgate::testing::TestDaemon;
using marrowgate::testing::write_safetensors_model;
namespace rc = marrowgate::daemon::materialization_request_common;

constexpr uint64_t kBytes = 4096;

class BindingProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDaemon::Setup setup;
    setup.name = "bindings";
    setup.capability_secret = "binding-process-test-key";  // values are published with tokens
    setup.section_lines["serving_prefetch"] =
        "  enabled: true\n  same_daemon_acquire_enabled: true\n";
    configure(setup);
    if (HasFatalFailure() || IsSkipped()) return;
    auto daemon = TestDaemon::start(std::move(setup));
    ASSERT_TRUE(daemon.ok()) << daemon.status();
    daemon_ = *std::move(daemon);
    stub_ = v2::StoreDaemonService::NewStub(daemon_->channel());
    owner_stubs_ = std::make_unique<marrowgate::testing::ClientStubs>(daemon_->port());
    const std::map<int, std::string> uuids =
        marrowgate::testing::gpu_uuids_from_log(daemon_->process().all());
    ASSERT_TRUE(uuids.contains(0) && uuids.contains(1) && uuids.contains(2))
        << daemon_->process().all();
    uuid_ = uuids.at(0);
    other_uuid_ = uuids.at(1);
    third_uuid_ = uuids.at(2);
  }
  // What a fixture adds to the daemon's setup before it starts.
  virtual void configure(TestDaemon::Setup&) {}
  void TearDown() override {
    owners_.clear();
    stub_.reset();
    if (owner_stubs_ != nullptr) owner_stubs_->clear();
    if (daemon_ != nullptr) {
      EXPECT_EQ(daemon_->stop(), 0) << daemon_->process().all();
    }
  }
  // A process of its own that owns bindings, holding on until the test ends (or kills it), and a
  // connection it shares, over which the creates that name it go, so that its pid is the caller's.
  ClientProcess& owner_process() {
    owners_.push_back(owner_stubs_->spawn("/bin/cat", {}));
    return *owners_.back();
  }

  template <typename Req, typename Resp>
  grpc::Status call(grpc::Status (v2::StoreDaemonService::Stub::*method)(grpc::ClientContext*,
                                                                         const Req&, Resp*),
                    const Req& request, Resp& response) {
    return call_with_deadline(*stub_, method, request, response, absl::Seconds(60));
  }

  v2::CreateBindingResponse create(int pid) { return create(pid, binding_request()); }
  v2::CreateBindingResponse create(int pid, v2::CreateBindingRequest r) {
    r.set_pid(pid);
    r.set_device_uuid(uuid_);
    v2::CreateBindingResponse out;
    grpc::Status status =
        call_with_deadline(owner_stubs_->of(pid, *stub_),
                           &v2::StoreDaemonService::Stub::CreateBinding, r, out, absl::Seconds(60));
    EXPECT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
    return out;
  }
  // A daemon-owned binding of one tensor "w" of kBytes.
  static v2::CreateBindingRequest binding_request() {
    v2::CreateBindingRequest r;
    r.set_ownership(v2::BINDING_OWNERSHIP_DAEMON);
    r.set_binding_layout_id("layout-1");
    v2::TargetLayout* layout = r.mutable_target_layout();
    layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    v2::StorageEntry* s = layout->add_storages();
    s->set_storage_id("s0");
    s->set_storage_length(kBytes);
    v2::TargetTensorOffset* o = layout->add_offsets();
    o->set_name("w");
    o->set_storage_id("s0");
    o->set_logical_length(kBytes);
    r.set_target_index_bytes(
        absl::StrCat(R"({"w":[0,)", kBytes, R"(,[)", kBytes, R"(],[1],"torch.uint8",0]})"));
    return r;
  }
  // A child maps the handle, writes `write` (when not empty) and reads the memory back.
  std::string through_child(const std::string& handle, const std::string& write = "") {
    const uint64_t length = write.empty() ? kBytes : write.size();
    std::vector<std::string> args = {"0", std::to_string(length),
                                     marrowgate::common::to_lower_hex(handle)};
    if (!write.empty()) args.push_back(marrowgate::common::to_lower_hex(write));
    ClientProcess child(std::string(MG_IPC_READER), args);
    std::map<std::string, std::string> report = child.read_report();
    EXPECT_EQ(report["error"], "");
    return absl::HexStringToBytes(report["bytes"]);
  }

  // BeginBindingUpdate, a child's write of `pattern`, SealBinding and PromoteBindingCurrentValue:
  // the promoted value's "mi2:" id (fill_and_seal: the seal's answer).
  std::string fill_and_promote(const v2::CreateBindingResponse& created,
                               const std::string& pattern) {
    const v2::SealBindingResponse sealed = fill_and_seal(created, pattern);
    v2::PromoteBindingCurrentValueRequest promote;
    promote.set_binding_id(created.binding_id());
    promote.set_binding_value_id(sealed.current_value().binding_value_id());
    v2::PromoteBindingCurrentValueResponse promoted;
    grpc::Status status =
        call(&v2::StoreDaemonService::Stub::PromoteBindingCurrentValue, promote, promoted);
    EXPECT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
    return promoted.current_value().source_artifact_id();
  }
  v2::SealBindingResponse fill_and_seal(const v2::CreateBindingResponse& created,
                                        const std::string& pattern) {
    v2::BeginBindingUpdateRequest begin;
    begin.set_binding_id(created.binding_id());
    v2::BeginBindingUpdateResponse begun;
    EXPECT_TRUE(call(&v2::StoreDaemonService::Stub::BeginBindingUpdate, begin, begun).ok());
    EXPECT_EQ(through_child(created.mem_handle().cuda_ipc_handle(), pattern), pattern);
    v2::SealBindingRequest seal;
    seal.set_binding_id(created.binding_id());
    seal.set_update_epoch(begun.update_epoch());
    v2::SealBindingResponse sealed;
    grpc::Status status = call(&v2::StoreDaemonService::Stub::SealBinding, seal, sealed);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return sealed;
  }
  // MaterializeReplica of `artifact_id` on GPU `device` (the second: a value in place is copied
  // to another device; the binding's own device is refused); OK: what a child reads through the
  // replica's handle in `tensors`, by name: from where the tensor starts in its payload (the
  // payload is the tensor's storage, which tensors of a promoted value share) to the payload's
  // end.
  grpc::Status materialize(const std::string& artifact_id,
                           std::map<std::string, std::string>* tensors, int device = 1) {
    v2::MaterializeReplicaRequest request;
    request.mutable_selection()->set_artifact_id(artifact_id);
    request.set_target_device_type(v2::DEVICE_TYPE_GPU);
    request.set_device_uuid(device == 0 ? uuid_ : device == 1 ? other_uuid_ : third_uuid_);
    request.set_replica_uuid(absl::StrCat("replica-", ++replicas_));
    request.set_pid(getpid());
    v2::MaterializeReplicaResponse response;
    grpc::Status status =
        call(&v2::StoreDaemonService::Stub::MaterializeReplica, request, response);
    if (!status.ok()) return status;
    uint64_t extent = 0;
    for (const v2::TensorPayloadDescriptor& p : response.payloads()) {
      extent = std::max(extent, p.buffer_offset() + p.byte_length());
    }
    ClientProcess child(
        std::string(MG_IPC_READER),
        {std::to_string(device), std::to_string(extent),
         marrowgate::common::to_lower_hex(response.mem_handle().cuda_ipc_handle())});
    std::map<std::string, std::string> report = child.read_report();
    EXPECT_EQ(report["error"], "");
    const std::string memory = absl::HexStringToBytes(report["bytes"]);
    tensors->clear();
    for (const v2::TensorPayloadDescriptor& p : response.payloads()) {
      (*tensors)[p.name()] = memory.substr(p.buffer_offset() + p.storage_offset(),
                                           p.byte_length() - p.storage_offset());
    }
    return status;
  }

  // Whether `artifact_id` is served in place from a binding on the first device: a consumer on
  // that same device is refused so.
  bool leased_in_place(const std::string& artifact_id) {
    std::map<std::string, std::string> unused;
    const grpc::Status status = materialize(artifact_id, &unused, /*device=*/0);
    return status.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
           status.error_message() == "lease_in_place not supported for same device_id consumers";
  }

  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  std::vector<std::unique_ptr<ClientProcess>> owners_;
  std::unique_ptr<marrowgate::testing::ClientStubs> owner_stubs_;  // the owners' connections
  std::string uuid_;
  std::string other_uuid_;
  std::string third_uuid_;
  int replicas_ = 0;
};

std::string pattern_of(uint8_t seed) {
  std::string pattern(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<char>((i * 37 + seed) & 0xff);
  return pattern;
}

TEST_F(BindingProcessTest, APromotedValueIsServedByItsIdUntilItIsReplacedOrClosed) {
  const std::string pattern = pattern_of(11);
  const v2::CreateBindingResponse created = create(getpid());
  const std::string mi2 = fill_and_promote(created, pattern);
  ASSERT_TRUE(absl::StartsWith(mi2, "mi2:")) << mi2;
  const std::string data =
      marrowgate::common::compute_data_multihash(pattern.data(), kBytes).value();
  EXPECT_TRUE(absl::EndsWith(mi2, absl::StrCat(":", data))) << mi2;
  EXPECT_TRUE(leased_in_place(mi2));
  std::map<std::string, std::string> served;
  grpc::Status status = materialize(mi2, &served);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_TRUE(served["w"] == pattern);

  // A new update cycle takes the registration down before the client writes again: the old id
  // is served (from the copy made while it held) with its own bytes or not at all, never with
  // the new ones.
  const std::string next = fill_and_promote(created, pattern_of(12));
  ASSERT_TRUE(absl::StartsWith(next, "mi2:")) << next;
  EXPECT_NE(next, mi2);
  EXPECT_FALSE(leased_in_place(mi2));
  status = materialize(mi2, &served, /*device=*/2);
  EXPECT_TRUE(!status.ok() || served["w"] == pattern) << "the old id served the new bytes";
  EXPECT_TRUE(leased_in_place(next));

  // Closed: the value's registration is gone with it, and no copy of it was made.
  v2::CloseOwnedBindingRequest close;
  close.set_binding_id(created.binding_id());
  v2::CloseOwnedBindingResponse closed;
  ASSERT_TRUE(call(&v2::StoreDaemonService::Stub::CloseOwnedBinding, close, closed).ok());
  EXPECT_FALSE(leased_in_place(next));
  EXPECT_FALSE(materialize(next, &served).ok()) << "a closed binding's value was served";
}

TEST_F(BindingProcessTest, AKilledOwnersPromotedValueIsServedNoLonger) {
  ClientProcess& owner = owner_process();
  const v2::CreateBindingResponse created = create(owner.pid());
  const std::string mi2 = fill_and_promote(created, pattern_of(13));
  ASSERT_TRUE(absl::StartsWith(mi2, "mi2:")) << mi2;
  EXPECT_TRUE(leased_in_place(mi2));
  owner.kill_and_reap();
  EXPECT_TRUE(eventually([&] { return !leased_in_place(mi2); })) << daemon_->process().all();
  std::map<std::string, std::string> served;
  EXPECT_FALSE(materialize(mi2, &served).ok()) << "a dead owner's value was served";
}

TEST_F(BindingProcessTest, AClientFillsSealsAndARuntimeAcquiresTheBytes) {
  std::string pattern(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<char>((i * 37 + 11) & 0xff);
  const v2::CreateBindingResponse created = create(getpid());
  ASSERT_EQ(created.mem_handle().cuda_ipc_handle().size(), 64u);
  const std::string& id = created.binding_id();

  v2::BeginBindingUpdateRequest begin;
  begin.set_binding_id(id);
  v2::BeginBindingUpdateResponse begun;
  ASSERT_TRUE(call(&v2::StoreDaemonService::Stub::BeginBindingUpdate, begin, begun).ok());
  EXPECT_EQ(through_child(created.mem_handle().cuda_ipc_handle(), pattern), pattern);

  v2::SealBindingRequest seal;
  seal.set_binding_id(id);
  seal.set_update_epoch(begun.update_epoch());
  v2::SealBindingResponse sealed;
  grpc::Status status = call(&v2::StoreDaemonService::Stub::SealBinding, seal, sealed);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  const std::string mi2 = sealed.current_value().serving_artifact_id();
  ASSERT_TRUE(absl::StartsWith(mi2, "mi2:")) << mi2;
  const std::string data =
      marrowgate::common::compute_data_multihash(pattern.data(), kBytes).value();
  EXPECT_TRUE(absl::EndsWith(mi2, absl::StrCat(":", data))) << mi2 << " " << data;

  // A runtime of the owner's acquires the value by its local serving ref and reads it.
  v2::AcquireBindingValueRequest acquire;
  acquire.set_local_serving_ref(sealed.current_value().local_serving_ref());
  acquire.set_caller_pid(getpid());
  acquire.set_expected_device_uuid(uuid_);
  acquire.mutable_expected_member()->set_member_id("m0");
  acquire.set_expected_tensor_schema_hash("schema");
  acquire.set_expected_serving_build_digest("build");
  v2::AcquireBindingValueResponse acquired;
  status = call(&v2::StoreDaemonService::Stub::AcquireBindingValue, acquire, acquired);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_FALSE(acquired.lease_token().empty());
  EXPECT_EQ(acquired.reservation_bytes(), kBytes);
  EXPECT_EQ(acquired.acquired_value().binding_value_id(),
            sealed.current_value().binding_value_id());
  EXPECT_EQ(through_child(acquired.mem_handle().cuda_ipc_handle()), pattern);
  // Promotion commits the value in place under the identity the seal minted.
  v2::PromoteBindingCurrentValueRequest promote;
  promote.set_binding_id(id);
  promote.set_binding_value_id(sealed.current_value().binding_value_id());
  v2::PromoteBindingCurrentValueResponse promoted;
  status = call(&v2::StoreDaemonService::Stub::PromoteBindingCurrentValue, promote, promoted);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_EQ(promoted.current_value().source_artifact_id(), mi2);

  // Another device's expectation is refused.
  acquire.set_expected_device_uuid("GPU-other");
  status = call(&v2::StoreDaemonService::Stub::AcquireBindingValue, acquire, acquired);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "device_uuid mismatch");
}

TEST_F(BindingProcessTest, AKilledOwnerLeavesNoBindingBehind) {
  // The owner is a child that lives until it is killed.
  ClientProcess& owner = owner_process();
  const v2::CreateBindingResponse created = create(owner.pid());
  ASSERT_FALSE(created.binding_id().empty());
  v2::BeginBindingUpdateRequest begin;
  begin.set_binding_id(created.binding_id());
  v2::BeginBindingUpdateResponse begun;
  ASSERT_TRUE(call(&v2::StoreDaemonService::Stub::BeginBindingUpdate, begin, begun).ok());
  owner.kill_and_reap();
  // Gone, not merely closed: the registry forgets it once its owner's lease ended.
  EXPECT_TRUE(eventually([&] {
    return call(&v2::StoreDaemonService::Stub::BeginBindingUpdate, begin, begun).error_code() ==
           grpc::StatusCode::NOT_FOUND;
  })) << daemon_->process().all();
}

// The canonical layout of an imported model: one storage, each tensor at its canonical offset.
class OwnedBindingProcessTest : public BindingProcessTest {
 protected:
  void SetUp() override {
    BindingProcessTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    a_ = import(write_safetensors_model(daemon_->storage_root() / "model-a", 5000, 7));
    b_ = import(write_safetensors_model(daemon_->storage_root() / "model-b", 5000, 11));
    ASSERT_EQ(a_.index_text, b_.index_text);  // same shapes: one layout takes either
    absl::StatusOr<rc::ParsedCanonicalIndex> index = rc::parse_canonical_index_json(a_.index_text);
    ASSERT_TRUE(index.ok()) << index.status();
    index_ = *std::move(index);
  }
  struct Imported {
    marrowgate::testing::SafetensorsModel model;
    std::string artifact_id;
    std::string index_text;
  };
  Imported import(marrowgate::testing::SafetensorsModel model) {
    v2::ImportArtifactFromPathRequest request;
    request.set_path(model.dir.string());
    v2::ImportArtifactFromPathResponse imported;
    grpc::Status status =
        call(&v2::StoreDaemonService::Stub::ImportArtifactFromPath, request, imported);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return {std::move(model), imported.artifact_id(), imported.canonical_index_bytes()};
  }
  v2::CreateOwnedBindingRequest create_request(const Imported& from) {
    v2::CreateOwnedBindingRequest r;
    r.mutable_source_selection()->set_artifact_id(from.artifact_id);
    v2::TargetLayout* layout = r.mutable_target_layout();
    layout->set_tensor_spec_kind(v2::TargetLayout::TENSOR_SPEC_KIND_OFFSETS);
    v2::StorageEntry* s = layout->add_storages();
    s->set_storage_id("s0");
    s->set_device_id(0);
    s->set_storage_length(index_.total_bytes);
    for (const auto& [name, entry] : index_.entries) {
      v2::TargetTensorOffset* o = layout->add_offsets();
      o->set_name(name);
      o->set_storage_id("s0");
      o->set_storage_offset(entry.offset);
      o->set_logical_length(entry.size);
    }
    r.set_target_index_bytes(from.index_text);
    r.set_pid(getpid());
    r.set_device_uuid(uuid_);
    r.set_binding_layout_id("layout-model");
    return r;
  }
  // Every tensor of `from` at its canonical offset of the memory a child read.
  void expect_model(const std::string& memory, const Imported& from) {
    ASSERT_EQ(memory.size(), index_.total_bytes);
    for (const auto& [name, entry] : index_.entries) {
      SCOPED_TRACE(name);
      EXPECT_EQ(memory.substr(entry.offset, entry.size), from.model.tensors.at(name).bytes);
    }
  }
  // RefillOwnedBinding of `binding_id` from `from`, which must answer OK; the memory then holds it.
  void refill_with(const std::string& binding_id, const std::string& handle, const Imported& from) {
    v2::RefillOwnedBindingRequest refill;
    refill.set_binding_id(binding_id);
    refill.set_artifact_id(from.artifact_id);
    v2::RefillOwnedBindingResponse refilled;
    grpc::Status status = call(&v2::StoreDaemonService::Stub::RefillOwnedBinding, refill, refilled);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
    expect_model(read_back(handle), from);
  }
  // Every tensor of a replica begins with the bytes `memory` holds at its canonical place.
  void expect_tensors_of(const std::map<std::string, std::string>& tensors,
                         const std::string& memory) {
    ASSERT_EQ(tensors.size(), index_.entries.size());
    for (const auto& [name, entry] : index_.entries) {
      EXPECT_TRUE(tensors.at(name).compare(0, entry.size, memory, entry.offset, entry.size) == 0)
          << name << " is not the bytes the client wrote";
    }
  }
  // A replica's tensors are those of `from`.
  void expect_tensors(const std::map<std::string, std::string>& tensors, const Imported& from) {
    ASSERT_EQ(tensors.size(), from.model.tensors.size());
    for (const auto& [name, bytes] : tensors) {
      const std::string& expected = from.model.tensors.at(name).bytes;
      EXPECT_TRUE(bytes.compare(0, expected.size(), expected) == 0)
          << name << " is not the bytes of " << from.artifact_id;
    }
  }
  // What a child reads of the first `bytes` of the memory (0: the canonical extent) on `device`.
  std::string read_back(const std::string& handle, uint64_t bytes = 0, int device = 0) {
    ClientProcess child(
        std::string(MG_IPC_READER),
        {std::to_string(device), std::to_string(bytes != 0 ? bytes : index_.total_bytes),
         marrowgate::common::to_lower_hex(handle)});
    std::map<std::string, std::string> report = child.read_report();
    EXPECT_EQ(report["error"], "");
    return absl::HexStringToBytes(report["bytes"]);
  }

  // A copy-plan binding of `from`: each tensor in its own storage ("<name>.out"), in reverse name
  // order, end to end, each storage but the last `gap` bytes longer than its tensor; where each
  // source tensor lands, and the bytes in all.
  struct Mapped {
    v2::CreateOwnedBindingRequest request;
    std::map<std::string, uint64_t> placed_at;
    uint64_t total = 0;
    uint64_t gap = 0;
  };
  Mapped mapped_request(const Imported& from, uint64_t gap = 0) {
    Mapped out;
    out.gap = gap;
    out.request = create_request(from);
    v2::CreateOwnedBindingRequest& request = out.request;
    v2::TargetLayout* layout = request.mutable_target_layout();
    layout->clear_storages();
    layout->clear_offsets();
    request.mutable_copy_plan()->set_version(1);
    std::vector<std::string> names;
    for (const auto& [name, entry] : index_.entries) names.push_back(name);
    std::sort(names.rbegin(), names.rend());
    std::vector<std::string> target_entries;
    for (const std::string& name : names) {
      const rc::CanonicalIndexEntry& entry = index_.entries.at(name);
      const uint64_t pad = name != names.back() ? gap : 0;
      const std::string dst_name = name + ".out";
      v2::StorageEntry* storage = layout->add_storages();
      storage->set_storage_id(dst_name);
      storage->set_device_id(0);
      storage->set_storage_length(entry.size + pad);
      v2::TargetTensorOffset* offset = layout->add_offsets();
      offset->set_name(dst_name);
      offset->set_storage_id(dst_name);
      offset->set_logical_length(entry.size);
      v2::MappedTensorSpec* dst = request.add_dst_tensors();
      dst->set_name(dst_name);
      for (int64_t d : entry.shape) dst->add_shape(d);
      for (int64_t d : entry.stride) dst->add_stride(d);
      dst->set_dtype(entry.dtype);
      dst->set_logical_length(entry.size);
      v2::CopyPlanEntry* copy = request.mutable_copy_plan()->add_entries();
      copy->set_ckpt_name(name);
      copy->set_dst_name(dst_name);
      target_entries.push_back(absl::StrCat("\"", dst_name, "\": [", out.total, ", ", entry.size,
                                            ", [", absl::StrJoin(entry.shape, ", "), "], [",
                                            absl::StrJoin(entry.stride, ", "), "], \"", entry.dtype,
                                            "\", 0]"));
      out.placed_at[name] = out.total;
      out.total += entry.size + pad;
    }
    request.set_target_index_bytes(absl::StrCat("{", absl::StrJoin(target_entries, ", "), "}"));
    return out;
  }
  // Every tensor of `from` where `mapped` places it in the memory a child read, the gap after it
  // zeroed.
  void expect_mapped(const Mapped& mapped, const std::string& memory, const Imported& from) {
    ASSERT_EQ(memory.size(), mapped.total);
    for (const auto& [name, offset] : mapped.placed_at) {
      SCOPED_TRACE(name);
      const uint64_t size = index_.entries.at(name).size;
      EXPECT_EQ(memory.substr(offset, size), from.model.tensors.at(name).bytes);
      const uint64_t pad = std::min(mapped.gap, mapped.total - offset - size);
      EXPECT_EQ(memory.substr(offset + size, pad), std::string(pad, '\0'));
    }
  }
  // A prefetch of member "m0" of `from` in its canonical layout ("layout-hash", "schema-1",
  // serving build "build-1").
  v2::PrefetchServingBindingRequest prefetch_request(const Imported& from) {
    const v2::CreateOwnedBindingRequest like = create_request(from);
    v2::PrefetchServingBindingRequest request;
    request.mutable_source_selection()->set_artifact_id(from.artifact_id);
    op::ServingBindingTarget* target = request.mutable_serving_binding_target();
    target->set_runtime("runtime-1");
    target->set_device_uuid(uuid_);
    target->set_serving_build_digest("build-1");
    target->mutable_member()->set_member_id("m0");
    op::ServingBindingResolvedLayout* resolved = target->mutable_resolved_layout();
    resolved->set_binding_layout_id("layout-model");
    resolved->set_target_layout(like.target_layout().SerializeAsString());
    resolved->set_target_index_bytes(like.target_index_bytes());
    resolved->set_target_layout_hash("layout-hash");
    resolved->set_tensor_schema_hash("schema-1");
    *resolved->mutable_member() = target->member();
    resolved->mutable_source_reuse()->set_mode(
        op::SERVING_BINDING_SOURCE_REUSE_MODE_CHECKPOINT_TO_SERVING);
    return request;
  }
  // What a runtime of that prefetch presents to acquire `served` by its local serving ref.
  v2::AcquireBindingValueRequest acquire_request(const op::PrefetchServingBindingResult& served) {
    v2::AcquireBindingValueRequest acquire;
    acquire.set_local_serving_ref(served.local_serving_ref());
    acquire.set_caller_pid(getpid());
    acquire.set_expected_device_uuid(uuid_);
    *acquire.mutable_expected_member() = served.member();
    acquire.set_expected_tensor_schema_hash("schema-1");
    acquire.set_expected_serving_build_digest("build-1");
    return acquire;
  }
  // Each tensor copied into its "<name>.out", as a realization.
  static v2::BindingRealizationPlan copy_realization(const Mapped& mapped) {
    v2::BindingRealizationPlan plan;
    plan.set_version(1);
    for (const auto& [name, offset] : mapped.placed_at) {
      v2::BindingRealizationEntry* copy = plan.add_entries();
      copy->set_op_kind(v2::BINDING_REALIZATION_OP_KIND_COPY);
      copy->set_source_name(name);
      copy->set_dst_name(name + ".out");
    }
    return plan;
  }

  Imported a_, b_;
  rc::ParsedCanonicalIndex index_;
};

TEST_F(OwnedBindingProcessTest, CreatedFromAnImportThenRefilledFromAnother) {
  v2::CreateOwnedBindingResponse created;
  grpc::Status status =
      call(&v2::StoreDaemonService::Stub::CreateOwnedBinding, create_request(a_), created);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_EQ(created.artifact_id(), a_.artifact_id);
  EXPECT_EQ(created.state(), v2::BINDING_STATE_READY_ARTIFACT);
  EXPECT_EQ(created.current_value().source_artifact_id(), a_.artifact_id);
  EXPECT_EQ(created.source(), v2::MATERIALIZATION_SOURCE_DISK);
  ASSERT_EQ(created.mem_handle().cuda_ipc_handle().size(), 64u);
  expect_model(read_back(created.mem_handle().cuda_ipc_handle()), a_);

  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(created.binding_id());
  refill.set_artifact_id(b_.artifact_id);
  v2::RefillOwnedBindingResponse refilled;
  status = call(&v2::StoreDaemonService::Stub::RefillOwnedBinding, refill, refilled);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_EQ(refilled.artifact_id(), b_.artifact_id);
  EXPECT_EQ(refilled.state(), v2::BINDING_STATE_READY_ARTIFACT);
  EXPECT_NE(refilled.current_value().binding_value_id(),
            created.current_value().binding_value_id());
  EXPECT_EQ(refilled.current_value().seal_generation(),
            created.current_value().seal_generation() + 1);
  expect_model(read_back(created.mem_handle().cuda_ipc_handle()), b_);

  // A layout larger than the source's bytes is refused, naming both sizes.
  v2::CreateOwnedBindingRequest larger = create_request(a_);
  larger.mutable_target_layout()->mutable_storages(0)->set_storage_length(index_.total_bytes + 1);
  v2::CreateOwnedBindingResponse refused;
  status = call(&v2::StoreDaemonService::Stub::CreateOwnedBinding, larger, refused);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();

  v2::CloseOwnedBindingRequest close;
  close.set_binding_id(created.binding_id());
  v2::CloseOwnedBindingResponse closed;
  ASSERT_TRUE(call(&v2::StoreDaemonService::Stub::CloseOwnedBinding, close, closed).ok());
  EXPECT_TRUE(closed.closed());
  // Closed: a refill is refused.
  status = call(&v2::StoreDaemonService::Stub::RefillOwnedBinding, refill, refilled);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << status.error_message();
}

// A copy-plan binding over an import: each tensor in its own storage, in reverse name order. The
// daemon writes exactly what the plan places, at create and at a refill from the other import. A
// layout with padding after its tensors is written whole too, the padding zeroed, by the create
// and by a realization refill (the engine takes no map with gaps between its destinations).
TEST_F(OwnedBindingProcessTest, AMappedBindingHoldsEachTensorWhereItsCopyPlanPutsIt) {
  struct Case {
    const char* name;
    uint64_t gap;
    bool realization;
  };
  for (const Case& c : {Case{"end to end", 0, false}, Case{"gaps, realization refill", 24, true}}) {
    SCOPED_TRACE(c.name);
    const Mapped mapped = mapped_request(a_, c.gap);
    v2::CreateOwnedBindingResponse created;
    grpc::Status status =
        call(&v2::StoreDaemonService::Stub::CreateOwnedBinding, mapped.request, created);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
    EXPECT_EQ(created.state(), v2::BINDING_STATE_READY_ARTIFACT);
    const std::string& handle = created.mem_handle().cuda_ipc_handle();
    expect_mapped(mapped, read_back(handle, mapped.total), a_);

    v2::RefillOwnedBindingRequest refill;
    refill.set_binding_id(created.binding_id());
    refill.set_artifact_id(b_.artifact_id);
    if (c.realization) *refill.mutable_realization_plan() = copy_realization(mapped);
    v2::RefillOwnedBindingResponse refilled;
    status = call(&v2::StoreDaemonService::Stub::RefillOwnedBinding, refill, refilled);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
    if (c.realization) {
      EXPECT_EQ(refilled.state(), v2::BINDING_STATE_MUTABLE);
    } else {
      EXPECT_EQ(refilled.current_value().source_artifact_id(), b_.artifact_id);
    }
    expect_mapped(mapped, read_back(handle, mapped.total), b_);
  }
}

// A refill through a realization plan writes the plan's bytes and leaves the value to the client:
// MUTABLE under a fresh epoch, sealed by the update cycle. A second binding refilled by the same
// plan (its resolution and execution template reused) gets the bytes in its own memory.
TEST_F(OwnedBindingProcessTest, ARealizationRefillWritesThePlanAndLeavesTheValueToTheClient) {
  const Mapped mapped = mapped_request(a_);
  v2::RefillOwnedBindingRequest refill;
  refill.set_artifact_id(b_.artifact_id);
  *refill.mutable_realization_plan() = copy_realization(mapped);
  std::vector<v2::CreateOwnedBindingResponse> bindings(2);
  for (v2::CreateOwnedBindingResponse& created : bindings) {
    grpc::Status status =
        call(&v2::StoreDaemonService::Stub::CreateOwnedBinding, mapped.request, created);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  }
  for (const v2::CreateOwnedBindingResponse& created : bindings) {
    SCOPED_TRACE(created.binding_id());
    refill.set_binding_id(created.binding_id());
    v2::RefillOwnedBindingResponse refilled;
    grpc::Status status = call(&v2::StoreDaemonService::Stub::RefillOwnedBinding, refill, refilled);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
    EXPECT_EQ(refilled.state(), v2::BINDING_STATE_MUTABLE);
    EXPECT_TRUE(absl::StartsWith(refilled.update_epoch(), "bue:")) << refilled.update_epoch();
    EXPECT_FALSE(refilled.has_current_value());
    EXPECT_TRUE(refilled.binding_current_value_publication_token().empty());
    expect_mapped(mapped, read_back(created.mem_handle().cuda_ipc_handle(), mapped.total), b_);

    v2::SealBindingRequest seal;
    seal.set_binding_id(created.binding_id());
    seal.set_update_epoch(refilled.update_epoch());
    v2::SealBindingResponse sealed;
    status = call(&v2::StoreDaemonService::Stub::SealBinding, seal, sealed);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(sealed.state(), v2::BINDING_STATE_READY_LOCAL);
    EXPECT_FALSE(sealed.current_value().binding_value_id().empty());
  }
  // The second refill ran the first's execution template, re-bound to its own memory.
  EXPECT_TRUE(eventually([&] {
    return daemon_->process().count("execution_template_cache_hit=1") == 1;
  })) << daemon_->process().all();
}

// The owner-file collective switched on (it is off by default) for a source of any locality,
// with a saving of one byte enough.
class CollectiveOwnedBindingProcessTest : public OwnedBindingProcessTest {
 protected:
  void configure(TestDaemon::Setup& setup) override {
    setup.section_lines["engine"] =
        "  materialization_strategy: {enable_owner_file_collective: true, "
        "owner_file_collective_shared_fs_only: false, "
        "owner_file_collective_min_dedup_saving_bytes: 1, "
        "owner_file_collective_group_assemble_timeout: 30s}\n";
  }
};

// Copy-plan bindings on GPUs 0 and 1 refilled in one collective group: the group's leader reads
// the source once and hands the other member its bytes over NCCL; each binding holds every tensor
// where its plan puts it.
TEST_F(CollectiveOwnedBindingProcessTest, TwoMappedBindingsAreRefilledTogether) {
  Mapped mapped[2] = {mapped_request(a_), mapped_request(a_)};
  mapped[1].request.set_device_uuid(other_uuid_);
  for (v2::StorageEntry& storage : *mapped[1].request.mutable_target_layout()->mutable_storages()) {
    storage.set_device_id(1);
  }
  v2::CreateOwnedBindingResponse created[2];
  for (int i = 0; i < 2; ++i) {
    grpc::Status status =
        call(&v2::StoreDaemonService::Stub::CreateOwnedBinding, mapped[i].request, created[i]);
    ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  }
  grpc::Status answers[2];
  auto refill = [&](int rank) {
    v2::RefillOwnedBindingRequest r;
    r.set_binding_id(created[rank].binding_id());
    r.set_artifact_id(b_.artifact_id);
    v2::CollectiveLoadGroup* group =
        r.mutable_execution_topology()->mutable_collective_load_group();
    group->set_group_id("pair");
    group->set_world_size(2);
    group->set_rank(rank);
    v2::RefillOwnedBindingResponse refilled;
    answers[rank] = call(&v2::StoreDaemonService::Stub::RefillOwnedBinding, r, refilled);
  };
  std::thread second(refill, 1);
  refill(0);
  second.join();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].ok()) << answers[i].error_message() << daemon_->process().all();
    expect_mapped(mapped[i],
                  read_back(created[i].mem_handle().cuda_ipc_handle(), mapped[i].total, i), b_);
  }
  // One load for the group, its bytes' pipeline included, and both writes by the collective.
  EXPECT_TRUE(eventually([&] {
    return daemon_->process().count("collective_mapped_target finished group_id=pair status=OK") ==
               1 &&
           daemon_->process().count("collective_mapped_target timings: ") == 1 &&
           daemon_->process().count("dominant_executor=OwnerFileCollectiveExecutor") == 2;
  })) << daemon_->process().all();
}

TEST_F(OwnedBindingProcessTest, ConcurrentRefillsHaveOneWriterAtATime) {
  v2::CreateOwnedBindingResponse created;
  grpc::Status status =
      call(&v2::StoreDaemonService::Stub::CreateOwnedBinding, create_request(a_), created);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  // Each round two refills of different artifacts race; whichever wins, the memory holds exactly
  // the bytes of the last refill that answered OK (the one with the higher seal generation).
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Imported* from[2] = {&a_, &b_};
    grpc::Status answers[2];
    v2::RefillOwnedBindingResponse replies[2];
    auto refill = [&](int i) {
      v2::RefillOwnedBindingRequest r;
      r.set_binding_id(created.binding_id());
      r.set_artifact_id(from[i]->artifact_id);
      answers[i] = call(&v2::StoreDaemonService::Stub::RefillOwnedBinding, r, replies[i]);
    };
    std::thread other(refill, 1);
    refill(0);
    other.join();
    int last = -1;
    for (int i = 0; i < 2; ++i) {
      if (answers[i].ok()) {
        if (last < 0 || replies[i].current_value().seal_generation() >
                            replies[last].current_value().seal_generation()) {
          last = i;
        }
        continue;
      }
      EXPECT_EQ(answers[i].error_code(), grpc::StatusCode::FAILED_PRECONDITION);
      EXPECT_EQ(answers[i].error_message(), "binding refill in progress");
    }
    ASSERT_GE(last, 0) << answers[0].error_message() << " / " << answers[1].error_message();
    expect_model(read_back(created.mem_handle().cuda_ipc_handle()), *from[last]);
  }
}

// A value a client wrote, sealed and promoted in place is served by its "mi2:" id from the
// binding's memory; a refill takes that registration down before it writes.
TEST_F(OwnedBindingProcessTest, ARefillEndsThePromotedValuesRegistrationBeforeItWrites) {
  const v2::CreateOwnedBindingRequest like = create_request(a_);
  v2::CreateBindingRequest request;
  request.set_ownership(v2::BINDING_OWNERSHIP_DAEMON);
  request.set_binding_layout_id("layout-model");
  *request.mutable_target_layout() = like.target_layout();
  request.set_target_index_bytes(like.target_index_bytes());
  const v2::CreateBindingResponse created = create(getpid(), request);
  ASSERT_FALSE(created.binding_id().empty());
  std::string written(index_.total_bytes, '\0');
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<char>((i * 29 + 3) & 0xff);
  const std::string mi2 = fill_and_promote(created, written);
  ASSERT_TRUE(absl::StartsWith(mi2, "mi2:")) << mi2;
  EXPECT_TRUE(leased_in_place(mi2));
  std::map<std::string, std::string> served;
  grpc::Status status = materialize(mi2, &served);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  expect_tensors_of(served, written);

  refill_with(created.binding_id(), created.mem_handle().cuda_ipc_handle(), b_);
  EXPECT_FALSE(leased_in_place(mi2));
  // Served at all, it is from the copy made while the value held: the client's bytes.
  if (materialize(mi2, &served, /*device=*/2).ok()) expect_tensors_of(served, written);
}

TEST_F(OwnedBindingProcessTest, TheOldIdNeverServesARefilledOrClosedBindingsBytes) {
  v2::CreateOwnedBindingResponse created;
  grpc::Status status =
      call(&v2::StoreDaemonService::Stub::CreateOwnedBinding, create_request(a_), created);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  // Published at its create under the import's id.
  ASSERT_FALSE(created.binding_current_value_publication_token().empty());
  const std::string old_id = created.current_value().source_artifact_id();
  ASSERT_EQ(old_id, a_.artifact_id);

  refill_with(created.binding_id(), created.mem_handle().cuda_ipc_handle(), b_);
  // The old id is still an artifact on disk: it is served with its own bytes, never the refill's.
  std::map<std::string, std::string> served;
  status = materialize(old_id, &served);
  ASSERT_TRUE(status.ok()) << status.error_message();
  expect_tensors(served, a_);

  v2::CloseOwnedBindingRequest close;
  close.set_binding_id(created.binding_id());
  v2::CloseOwnedBindingResponse closed;
  ASSERT_TRUE(call(&v2::StoreDaemonService::Stub::CloseOwnedBinding, close, closed).ok());
  for (const Imported* from : {&a_, &b_}) {
    status = materialize(from->artifact_id, &served);
    ASSERT_TRUE(status.ok()) << status.error_message();
    expect_tensors(served, *from);
  }
}

TEST_F(OwnedBindingProcessTest, APrefetchedBindingOutlivesACloseAndIsAcquiredByARuntime) {
  const v2::PrefetchServingBindingRequest request = prefetch_request(a_);
  v2::PrefetchServingBindingResponse prefetched;
  grpc::Status status =
      call(&v2::StoreDaemonService::Stub::PrefetchServingBinding, request, prefetched);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  ASSERT_EQ(prefetched.status().state(), marrowgate::operation::v1::OPERATION_STATE_SUCCESS)
      << prefetched.status().message();
  marrowgate::operation::v1::PrefetchServingBindingResult result;
  ASSERT_TRUE(prefetched.status().result().UnpackTo(&result));
  EXPECT_EQ(prefetched.operation_ref().operation_id(),
            "prefetch-serving-binding:" + result.binding_value_ref().binding_id());
  EXPECT_EQ(result.reservation_bytes(), index_.total_bytes);
  EXPECT_EQ(result.verification_state(), "local_only");

  // A close leaves it retained and registered: a second close finds it, and it is acquired after.
  EXPECT_TRUE(close_owned_binding(*stub_, result.binding_value_ref().binding_id()));
  EXPECT_TRUE(close_owned_binding(*stub_, result.binding_value_ref().binding_id()));

  // A runtime acquires it by its local serving ref and reads the model's bytes.
  v2::AcquireBindingValueRequest acquire = acquire_request(result);
  v2::AcquireBindingValueResponse acquired;
  status = call(&v2::StoreDaemonService::Stub::AcquireBindingValue, acquire, acquired);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  expect_model(read_back(acquired.mem_handle().cuda_ipc_handle()), a_);
  // A runtime built for another serving build is refused.
  acquire.set_expected_serving_build_digest("build-2");
  status = call(&v2::StoreDaemonService::Stub::AcquireBindingValue, acquire, acquired);
  EXPECT_EQ(status.error_message(), "serving_build_digest mismatch");
  acquire.set_expected_serving_build_digest("build-1");

  // The local serving ref's road: every expectation is required, and the ref must name a value;
  // a group ref needs the global store this daemon has not.
  struct Case {
    const char* name;
    std::function<void(v2::AcquireBindingValueRequest&)> change;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"device", [](auto& r) { r.clear_expected_device_uuid(); },
       grpc::StatusCode::INVALID_ARGUMENT, "expected_device_uuid is required"},
      {"member", [](auto& r) { r.clear_expected_member(); }, grpc::StatusCode::INVALID_ARGUMENT,
       "expected_member is required"},
      {"member id", [](auto& r) { r.mutable_expected_member()->clear_member_id(); },
       grpc::StatusCode::INVALID_ARGUMENT, "expected_member is required"},
      {"schema", [](auto& r) { r.clear_expected_tensor_schema_hash(); },
       grpc::StatusCode::INVALID_ARGUMENT, "expected_tensor_schema_hash is required"},
      {"build", [](auto& r) { r.clear_expected_serving_build_digest(); },
       grpc::StatusCode::INVALID_ARGUMENT, "expected_serving_build_digest is required"},
      {"unknown ref", [](auto& r) { r.set_local_serving_ref(r.local_serving_ref() + "x"); },
       grpc::StatusCode::NOT_FOUND, "local_serving_ref not found"},
      {"group without store",
       [](auto& r) { r.mutable_group_realization_acquire()->set_transaction_id("txn-1"); },
       grpc::StatusCode::FAILED_PRECONDITION,
       "GlobalStoreClient is required for group-aware acquire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::AcquireBindingValueRequest refused = acquire;
    c.change(refused);
    v2::AcquireBindingValueResponse none;
    status = call(&v2::StoreDaemonService::Stub::AcquireBindingValue, refused, none);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_TRUE(none.lease_token().empty());
  }
}

// What PrefetchServingBinding refuses before it allocates, each with its code and text, and a
// refill whose disk source names no artifact.
TEST_F(OwnedBindingProcessTest, PrefetchAndRefillRefusals) {
  struct Case {
    const char* name;
    std::function<void(v2::PrefetchServingBindingRequest&)> change;
    grpc::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no target", [](auto& r) { r.clear_serving_binding_target(); },
       grpc::StatusCode::INVALID_ARGUMENT, "serving prefetch target is required"},
      {"set without members",
       [](auto& r) {
         r.clear_serving_binding_target();
         r.mutable_serving_binding_set_target()->set_group_id("g");
       },
       grpc::StatusCode::INVALID_ARGUMENT, "serving binding set target requires members"},
      {"published ready",
       [](auto& r) { r.set_requested_readiness(op::SERVING_BINDING_READINESS_PUBLISHED_READY); },
       grpc::StatusCode::UNIMPLEMENTED, "serving_published_ready promotion is not implemented"},
      {"mapped copy plan",
       [](auto& r) {
         r.mutable_serving_binding_target()->mutable_resolved_layout()->set_copy_plan_bytes("p");
       },
       grpc::StatusCode::UNIMPLEMENTED, "serving binding mapped copy plans are not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v2::PrefetchServingBindingRequest request = prefetch_request(a_);
    c.change(request);
    v2::PrefetchServingBindingResponse response;
    const grpc::Status status =
        call(&v2::StoreDaemonService::Stub::PrefetchServingBinding, request, response);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_FALSE(response.has_operation_ref());
  }

  v2::CreateOwnedBindingResponse created;
  ASSERT_TRUE(
      call(&v2::StoreDaemonService::Stub::CreateOwnedBinding, create_request(a_), created).ok());
  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(created.binding_id());
  refill.mutable_public_disk_source()->set_canonical_index_bytes(a_.index_text);
  v2::RefillOwnedBindingResponse refilled;
  const grpc::Status status =
      call(&v2::StoreDaemonService::Stub::RefillOwnedBinding, refill, refilled);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
  EXPECT_EQ(status.error_message(), "public_disk_source.artifact_id is required");
}

// A set of two members on two GPUs: each gets a retained binding of its own, reported under the
// set's operation; a set with one bad member fails as a whole in its operation state (the call
// answers OK), and the member that was made is retired.
TEST_F(OwnedBindingProcessTest, APrefetchedSetServesEveryMemberOrFailsAsAWhole) {
  // Member `index` on GPU `index`.
  auto member = [&](const std::string& id, int index, const std::string& device) {
    op::ServingBindingTarget target = prefetch_request(a_).serving_binding_target();
    target.set_device_uuid(device);
    v2::TargetLayout layout;
    EXPECT_TRUE(layout.ParseFromString(target.resolved_layout().target_layout()));
    for (v2::StorageEntry& storage : *layout.mutable_storages()) storage.set_device_id(index);
    target.mutable_resolved_layout()->set_target_layout(layout.SerializeAsString());
    target.mutable_member()->set_member_id(id);
    target.mutable_member()->set_member_index(index);
    target.mutable_member()->set_member_count(2);
    target.mutable_member()->set_group_id("set-1");
    *target.mutable_resolved_layout()->mutable_member() = target.member();
    return target;
  };
  auto set_request = [&](const op::ServingBindingTarget& second) {
    v2::PrefetchServingBindingRequest request;
    request.mutable_source_selection()->set_artifact_id(a_.artifact_id);
    op::ServingBindingSetTarget* set = request.mutable_serving_binding_set_target();
    set->set_runtime("runtime-1");
    set->set_group_id("set-1");
    *set->add_members() = member("m0", 0, uuid_);
    *set->add_members() = second;
    return request;
  };
  v2::PrefetchServingBindingResponse served;
  grpc::Status status = call(&v2::StoreDaemonService::Stub::PrefetchServingBinding,
                             set_request(member("m1", 1, other_uuid_)), served);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_EQ(served.operation_ref().kind(), "prefetch_serving_binding_set");
  EXPECT_EQ(served.operation_ref().authority_scope_kind(), "daemon_retained_binding_set");
  EXPECT_EQ(served.operation_ref().authority_scope_id(), "set-1");
  EXPECT_EQ(served.status().state(), op::OPERATION_STATE_SUCCESS);
  EXPECT_EQ(served.status().message(), "serving binding set is local-ready");
  op::PrefetchServingBindingSetResult result;
  ASSERT_TRUE(served.status().result().UnpackTo(&result));
  ASSERT_EQ(result.members_size(), 2) << result.DebugString();
  EXPECT_TRUE(result.member_failures().empty());
  EXPECT_NE(result.members(0).binding_value_ref().binding_id(),
            result.members(1).binding_value_ref().binding_id());

  // Its layout is laid out on GPU 1, its device is GPU 2: refused when the member is made.
  const op::ServingBindingTarget bad = member("m1", 1, third_uuid_);
  v2::PrefetchServingBindingResponse failed;
  status = call(&v2::StoreDaemonService::Stub::PrefetchServingBinding, set_request(bad), failed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(failed.status().state(), op::OPERATION_STATE_FAILED);
  EXPECT_EQ(failed.status().message(), "serving binding set materialization failed");
  op::PrefetchServingBindingSetResult failures;
  ASSERT_TRUE(failed.status().result().UnpackTo(&failures));
  ASSERT_EQ(failures.member_failures_size(), 1);
  EXPECT_EQ(failures.member_failures(0).message(), "storage.device_id does not match device_uuid");
  ASSERT_EQ(failures.members_size(), 1);
  v2::AcquireBindingValueRequest acquire;
  acquire.set_local_serving_ref(failures.members(0).local_serving_ref());
  acquire.set_caller_pid(getpid());
  acquire.set_expected_device_uuid(uuid_);
  *acquire.mutable_expected_member() = failures.members(0).member();
  acquire.set_expected_tensor_schema_hash("schema-1");
  acquire.set_expected_serving_build_digest("build-1");
  v2::AcquireBindingValueResponse none;
  status = call(&v2::StoreDaemonService::Stub::AcquireBindingValue, acquire, none);
  EXPECT_EQ(status.error_message(), "local_serving_ref not found");  // retired: gone
}

// A set whose middle member cannot be served: the other two are served and then retired again, and
// the set answers OK with its failure, its served members and `partial`.
TEST_F(OwnedBindingProcessTest, APartitionedSetRetiresTheMembersItServed) {
  const v2::PrefetchServingBindingRequest one = prefetch_request(a_);
  v2::PrefetchServingBindingRequest request;
  *request.mutable_source_selection() = one.source_selection();
  op::ServingBindingSetTarget* set = request.mutable_serving_binding_set_target();
  set->set_runtime("runtime-1");
  set->set_group_id("g1");
  for (const char* id : {"m0", "m1", "m2"}) {
    op::ServingBindingTarget* member = set->add_members();
    *member = one.serving_binding_target();
    member->mutable_member()->set_member_id(id);
    *member->mutable_resolved_layout()->mutable_member() = member->member();
  }
  set->mutable_members(1)->mutable_resolved_layout()->mutable_source_reuse()->set_mode(
      op::SERVING_BINDING_SOURCE_REUSE_MODE_UNSUPPORTED);
  v2::PrefetchServingBindingResponse response;
  grpc::Status status =
      call(&v2::StoreDaemonService::Stub::PrefetchServingBinding, request, response);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_EQ(response.status().state(), op::OPERATION_STATE_FAILED);
  op::PrefetchServingBindingSetResult result;
  ASSERT_TRUE(response.status().result().UnpackTo(&result));
  EXPECT_TRUE(result.partial());
  ASSERT_EQ(result.member_failures_size(), 1);
  EXPECT_EQ(result.member_failures(0).member().member_id(), "m1");
  EXPECT_EQ(result.member_failures(0).code(), "FAILED_PRECONDITION");
  EXPECT_EQ(result.member_failures(0).message(), "serving source reuse mode is unsupported");
  EXPECT_EQ(result.member_failures(0).phase(), "member_materialization");
  ASSERT_EQ(result.members_size(), 2);
  EXPECT_EQ(result.members(0).member().member_id(), "m0");
  EXPECT_EQ(result.members(1).member().member_id(), "m2");
  for (const op::PrefetchServingBindingResult& served : result.members()) {
    SCOPED_TRACE(served.member().member_id());
    const v2::AcquireBindingValueRequest acquire = acquire_request(served);
    v2::AcquireBindingValueResponse acquired;
    status = call(&v2::StoreDaemonService::Stub::AcquireBindingValue, acquire, acquired);
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(acquired.lease_token().empty());
  }
}

// A scripted global store with the assembly tables; the daemon of `setup` talks to it
// (high availability on, reconciliation a no-op).
void start_scripted_store(TestDaemon::Setup& setup, std::unique_ptr<ScriptedServer>& store,
                          std::unique_ptr<AssemblyStoreTables>& tables) {
  MG_SKIP_WITHOUT_ROUTABLE_HOST();
  auto started = ScriptedServer::start_global_store();
  ASSERT_TRUE(started.ok()) << started.status();
  store = *std::move(started);
  tables = std::make_unique<AssemblyStoreTables>(*store);
  gs::ReconcileWorkerStateResponse noop;
  noop.set_result_kind(gs::RECONCILE_RESULT_KIND_NOOP);
  store->answer_always("ReconcileWorkerState", ScriptedAnswer::ok(noop));
  setup.section_lines["high_availability"] = absl::StrCat(
      "  enabled: true\n  heartbeat_interval: 1s\n  global_store_endpoints: [{host: 127.0.0.1, "
      "port: ",
      store->address().substr(store->address().rfind(':') + 1), "}]\n");
}

// Imports and bindings on a daemon that talks to a scripted global store running one group's
// realization: this member's part is the first import.
class StagedBindingProcessTest : public OwnedBindingProcessTest {
 protected:
  void configure(TestDaemon::Setup& setup) override {
    start_scripted_store(setup, store_, tables_);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    gs::ReportGroupRealizationPreparedResponse prepared;
    prepared.set_status(gs::STATUS_OK);
    store_->answer_always("ReportGroupRealizationPrepared", ScriptedAnswer::ok(prepared));
  }
  void TearDown() override {
    OwnedBindingProcessTest::TearDown();
    daemon_.reset();  // before the store it talks to
  }
  // The group joined, its frozen part `artifact_id`.
  void join_group(const std::string& artifact_id) {
    gs::BeginOrJoinGroupRealizationResponse joined;
    joined.set_status(gs::STATUS_OK);
    joined.set_transaction_id("txn-1");
    joined.mutable_version_set()->set_version_set_id("vs-1");
    joined.set_realization_kind(gs::GROUP_REALIZATION_KIND_PER_PART_SELECTION);
    joined.mutable_part()->set_part_id("p1");
    joined.mutable_part()->mutable_selection()->set_artifact_id(artifact_id);
    store_->answer_always("BeginOrJoinGroupRealization", ScriptedAnswer::ok(joined));
  }
  // The options of a request that joins that group as its one part "p1".
  static void join_options(v2::GroupRealizationOptions& group) {
    group.set_enabled(true);
    group.set_require_staged_publish(true);
    group.mutable_version()->mutable_key_reference()->set_key("model");
    group.mutable_group()->set_group_kind("shards");
    group.mutable_group()->set_group_id("llama");
    group.mutable_group()->set_total_parts(1);
    group.mutable_group()->set_part_id("p1");
    group.mutable_group()->add_required_part_ids("p1");
  }

  // The acquire of a prefetch's staged value, with the prefetch's own expectations.
  v2::AcquireBindingValueRequest acquire_of(const op::PrefetchServingBindingResult& result) {
    v2::AcquireBindingValueRequest acquire;
    *acquire.mutable_binding_value_ref() = result.binding_value_ref();
    *acquire.mutable_reservation_capability() = result.reservation_capability();
    v2::GroupRealizationAcquireRef* ref = acquire.mutable_group_realization_acquire();
    ref->set_transaction_id(result.group_realization_transaction_id());
    ref->set_version_set_id(result.group_realization_version_set_id());
    ref->set_part_id(result.group_realization_part_id());
    ref->set_staging_token(result.group_realization_staging_token());
    acquire.set_caller_pid(getpid());
    acquire.set_expected_daemon_id(result.daemon_id());
    acquire.set_expected_daemon_session_id(result.daemon_session_id());
    acquire.set_expected_device_uuid(uuid_);
    *acquire.mutable_expected_member() = result.member();
    acquire.set_expected_target_layout_hash("layout-hash");
    acquire.set_expected_tensor_schema_hash("schema-1");
    acquire.set_expected_serving_build_digest("build-1");
    return acquire;
  }
  // The group's prefetched part `model`: the prefetch's result.
  op::PrefetchServingBindingResult prefetch_part(const Imported& model) {
    join_group(model.artifact_id);
    v2::PrefetchServingBindingRequest request = prefetch_request(model);
    join_options(*request.mutable_group_realization());
    v2::PrefetchServingBindingResponse prefetched;
    grpc::Status status =
        call(&v2::StoreDaemonService::Stub::PrefetchServingBinding, request, prefetched);
    EXPECT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
    EXPECT_EQ(prefetched.status().state(), op::OPERATION_STATE_SUCCESS)
        << prefetched.status().message();
    op::PrefetchServingBindingResult result;
    EXPECT_TRUE(prefetched.status().result().UnpackTo(&result));
    return result;
  }
  static ScriptedAnswer wait_answer(gs::Status status, int32_t state) {
    gs::WaitGroupRealizationPublishedResponse wait;
    wait.set_status(status);
    wait.set_state(static_cast<gs::GroupRealizationState>(state));
    return ScriptedAnswer::ok(wait);
  }

  std::unique_ptr<AssemblyStoreTables> tables_;
  std::unique_ptr<ScriptedServer> store_;
};

// A group member's create stages its value: reported prepared with its token, the memory holding
// the group's part for a child to read, no current value until the group publishes.
TEST_F(StagedBindingProcessTest, AStagedCreateIsReportedPreparedAndHoldsThePartsBytes) {
  join_group(a_.artifact_id);
  v2::CreateOwnedBindingRequest request = create_request(b_);  // the frozen part overrides it
  join_options(*request.mutable_group_realization());
  v2::CreateOwnedBindingResponse created;
  grpc::Status status = call(&v2::StoreDaemonService::Stub::CreateOwnedBinding, request, created);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_EQ(created.state(), v2::BINDING_STATE_READY_LOCAL);
  EXPECT_TRUE(created.created_staged_value());
  EXPECT_EQ(created.staged_value().source_artifact_id(), a_.artifact_id);
  const std::string& token = created.group_realization_acquire().staging_token();
  EXPECT_TRUE(absl::StartsWith(token, "stage:")) << token;
  expect_model(read_back(created.mem_handle().cuda_ipc_handle()), a_);

  ASSERT_EQ(store_->calls("ReportGroupRealizationPrepared").size(), 1u);
  const auto& report = store_->calls("ReportGroupRealizationPrepared")
                           .front()
                           .request_as<gs::ReportGroupRealizationPreparedRequest>();
  EXPECT_EQ(report.transaction_id(), "txn-1");
  EXPECT_EQ(report.staged_value().binding_id(), created.binding_id());
  EXPECT_EQ(report.staged_value().staging_token(), token);
  EXPECT_EQ(daemon_->process().count(token.substr(6)), 0);  // in no log line
}

// A group member's prefetch stages its value: the result says how to acquire it, and once the
// group is published a runtime acquires it with the prefetch's own expectations and reads the
// part's bytes.
TEST_F(StagedBindingProcessTest, AStagedPrefetchIsAcquiredOnceTheGroupPublishes) {
  const op::PrefetchServingBindingResult result = prefetch_part(a_);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_TRUE(result.staged_value());
  EXPECT_EQ(result.group_realization_transaction_id(), "txn-1");
  EXPECT_EQ(result.group_realization_version_set_id(), "vs-1");
  EXPECT_EQ(result.group_realization_part_id(), "p1");
  ASSERT_EQ(store_->calls("ReportGroupRealizationPrepared").size(), 1u);
  EXPECT_EQ(result.group_realization_staging_token(),
            store_->calls("ReportGroupRealizationPrepared")
                .front()
                .request_as<gs::ReportGroupRealizationPreparedRequest>()
                .staged_value()
                .staging_token());

  // Every answer but a published one refuses the acquire; none of these is terminal (a state
  // number outside the enum included), so the value stays for the published answer.
  const v2::AcquireBindingValueRequest acquire = acquire_of(result);
  struct Refusal {
    const char* name;
    gs::Status status;
    int32_t state;
    grpc::StatusCode code;
    const char* message;
  };
  const Refusal refusals[] = {
      {"timed_out", gs::STATUS_TIMED_OUT, gs::GROUP_REALIZATION_STATE_PUBLISHED,
       grpc::StatusCode::DEADLINE_EXCEEDED,
       "group realization transaction is not published before deadline"},
      {"not_found", gs::STATUS_NOT_FOUND, gs::GROUP_REALIZATION_STATE_PUBLISHED,
       grpc::StatusCode::NOT_FOUND, "group realization transaction not found"},
      {"preparing", gs::STATUS_OK, gs::GROUP_REALIZATION_STATE_PREPARING,
       grpc::StatusCode::FAILED_PRECONDITION, "group realization transaction is not published"},
      {"unknown_state", gs::STATUS_OK, 99, grpc::StatusCode::FAILED_PRECONDITION,
       "group realization transaction is not published"},
      {"published_but_failed", gs::STATUS_ERROR, gs::GROUP_REALIZATION_STATE_PUBLISHED,
       grpc::StatusCode::FAILED_PRECONDITION, "group realization transaction is not published"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    store_->script("WaitGroupRealizationPublished", wait_answer(r.status, r.state));
    v2::AcquireBindingValueResponse refused;
    grpc::Status status =
        call(&v2::StoreDaemonService::Stub::AcquireBindingValue, acquire, refused);
    EXPECT_EQ(status.error_code(), r.code) << status.error_message();
    EXPECT_EQ(status.error_message(), r.message);
  }

  {
    v2::AcquireBindingValueRequest no_transaction = acquire;
    no_transaction.mutable_group_realization_acquire()->clear_transaction_id();
    v2::AcquireBindingValueResponse none;
    const grpc::Status refused =
        call(&v2::StoreDaemonService::Stub::AcquireBindingValue, no_transaction, none);
    EXPECT_EQ(refused.error_message(), "group_realization_acquire.transaction_id is required");
  }

  store_->answer_always("WaitGroupRealizationPublished",
                        wait_answer(gs::STATUS_OK, gs::GROUP_REALIZATION_STATE_PUBLISHED));
  v2::AcquireBindingValueResponse acquired;
  grpc::Status status = call(&v2::StoreDaemonService::Stub::AcquireBindingValue, acquire, acquired);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_TRUE(acquired.acquired_staged_value());
  EXPECT_EQ(acquired.acquired_value().verification_state(),
            v2::BINDING_VALUE_VERIFICATION_STATE_LOCAL_ONLY);
  expect_model(read_back(acquired.mem_handle().cuda_ipc_handle()), a_);
  // A group that ended without publishing: ATerminalGroupDropsItsStagedValue.
}

// A refill that joins a group whose frozen selection is another artifact than its disk source
// names is refused before anything is read.
TEST_F(StagedBindingProcessTest, ARefillsDiskSourceMustBeTheGroupsFrozenSelection) {
  v2::CreateOwnedBindingResponse created;
  ASSERT_TRUE(
      call(&v2::StoreDaemonService::Stub::CreateOwnedBinding, create_request(b_), created).ok());
  join_group(a_.artifact_id);
  v2::RefillOwnedBindingRequest refill;
  refill.set_binding_id(created.binding_id());
  join_options(*refill.mutable_group_realization());
  refill.mutable_group_realization()->set_require_staged_publish(false);
  refill.mutable_public_disk_source()->set_artifact_id(b_.artifact_id);
  refill.mutable_public_disk_source()->set_canonical_index_bytes(b_.index_text);
  v2::RefillOwnedBindingResponse refilled;
  const grpc::Status status =
      call(&v2::StoreDaemonService::Stub::RefillOwnedBinding, refill, refilled);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << status.error_message();
  EXPECT_EQ(status.error_message(),
            "public_disk_source.artifact_id conflicts with group frozen selection");
  expect_model(read_back(created.mem_handle().cuda_ipc_handle()), b_);
}

// Without serving prefetch configured the call is refused as a whole.
TEST(ServingPrefetchOffTest, PrefetchIsRefusedWhileTheFeatureIsOff) {
  auto daemon = TestDaemon::start({.name = "prefetch-off"});
  ASSERT_TRUE(daemon.ok()) << daemon.status();
  auto stub = v2::StoreDaemonService::NewStub((*daemon)->channel());
  v2::PrefetchServingBindingResponse response;
  const grpc::Status status =
      call_with_deadline(*stub, &v2::StoreDaemonService::Stub::PrefetchServingBinding,
                         v2::PrefetchServingBindingRequest(), response, absl::Seconds(60));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "serving binding prefetch feature is disabled");
}

// A group that ended without publishing (aborted or expired) refuses the acquire as terminal and
// drops the staged value: it is not handed out once the group says published after all.
TEST_F(StagedBindingProcessTest, ATerminalGroupDropsItsStagedValue) {
  for (const auto state :
       {gs::GROUP_REALIZATION_STATE_ABORTED, gs::GROUP_REALIZATION_STATE_EXPIRED}) {
    SCOPED_TRACE(state);
    const op::PrefetchServingBindingResult result = prefetch_part(a_);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const v2::AcquireBindingValueRequest acquire = acquire_of(result);
    store_->script("WaitGroupRealizationPublished", wait_answer(gs::STATUS_OK, state));
    v2::AcquireBindingValueResponse terminal;
    grpc::Status status =
        call(&v2::StoreDaemonService::Stub::AcquireBindingValue, acquire, terminal);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(),
              "group realization transaction is terminal but not published");
    store_->script("WaitGroupRealizationPublished",
                   wait_answer(gs::STATUS_OK, gs::GROUP_REALIZATION_STATE_PUBLISHED));
    v2::AcquireBindingValueResponse after;
    status = call(&v2::StoreDaemonService::Stub::AcquireBindingValue, acquire, after);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
    EXPECT_FALSE(after.acquired_staged_value());
  }
}

// A contribution to an assembly attempt the scripted global store holds (its occupancies in the
// assembly store tables): accepted under the owner's use lease, renewed by the daemon's
// keepalive, stale once the owner dies.
class BindingContributionProcessTest : public BindingProcessTest {
 protected:
  static constexpr char kAttempt[] = "attempt-1";
  static constexpr char kWorkspace[] = "cgid:team.workspace";
  static constexpr char kCoordinator[] = "coordinator-op-1";
  static constexpr char kPieceAttempt[] = "attempt-piece";
  static constexpr char kPieceModel[] = "cgid:team.model-with-pieces";
  // The model the piece is of: "w" (the binding's kBytes) then "v".
  static std::string piece_index() {
    return marrowgate::testing::uint8_canonical_index({{"w", 0, kBytes}, {"v", kBytes, kBytes}});
  }
  static std::string piece_slot() {
    return marrowgate::testing::piece_view_id({"w", 0, kBytes}, piece_index());
  }

  void configure(TestDaemon::Setup& setup) override {
    start_scripted_store(setup, store_, tables_);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    // The attempt wants the workspace's canonical layout whole.
    v2::AssemblyAttemptRecord record;
    record.set_attempt_id(kAttempt);
    record.set_workspace_assembly_id(kWorkspace);
    record.mutable_intent()->set_layout_id("layout-1");
    v2::AssemblyRequirement* r =
        record.mutable_intent()->mutable_requirements()->add_inline_requirements();
    r->set_slot_id("__canonical_full__");
    r->mutable_target()->set_kind(v2::ASSEMBLY_TARGET_KIND_CANONICAL_LAYOUT);
    r->set_coverage_contract("canonical_full");
    gs::GetAssemblyAttemptResponse attempt;
    attempt.set_status(gs::STATUS_OK);
    attempt.mutable_attempt()->set_attempt_id(kAttempt);
    attempt.mutable_attempt()->set_workspace_assembly_id(kWorkspace);
    attempt.mutable_attempt()->set_layout_id("layout-1");
    attempt.mutable_attempt()->set_coordinator_operation_id(kCoordinator);
    attempt.mutable_attempt()->set_attempt_record_proto(record.SerializeAsString());
    // A second attempt wants tensor "w" of kPieceModel as a piece.
    gs::GetAssemblyAttemptResponse piece_attempt = attempt;
    v2::AssemblyAttemptRecord piece_record = record;
    piece_record.set_attempt_id(kPieceAttempt);
    v2::AssemblyRequirement* p =
        piece_record.mutable_intent()->mutable_requirements()->mutable_inline_requirements(0);
    p->set_slot_id(piece_slot());
    p->mutable_target()->set_kind(v2::ASSEMBLY_TARGET_KIND_STRUCTURAL_VIEW);
    p->mutable_target()->set_structural_view_id(piece_slot());
    p->set_coverage_contract("pp_structural_view");
    piece_attempt.mutable_attempt()->set_attempt_id(kPieceAttempt);
    piece_attempt.mutable_attempt()->set_attempt_record_proto(piece_record.SerializeAsString());
    store_->set_handler("GetAssemblyAttempt", [attempt, piece_attempt](
                                                  const marrowgate::testing::RecordedCall& call) {
      const bool piece =
          call.request_as<gs::GetAssemblyAttemptRequest>().attempt_id() == kPieceAttempt;
      return ScriptedAnswer::ok(piece ? piece_attempt : attempt);
    });
    tables_->put_index(kPieceModel, piece_index());
    gs::GetAssemblyLayoutBindingResponse layout;
    layout.set_status(gs::STATUS_OK);
    layout.mutable_binding()->set_assembly_id(kWorkspace);
    layout.mutable_binding()->set_layout_id("layout-1");
    store_->answer_always("GetAssemblyLayoutBinding", ScriptedAnswer::ok(layout));
    // The coordinator holds its lease for an hour and is still gathering contributions.
    op::GetOperationResponse coordinator;
    coordinator.set_lease_generation(1);
    coordinator.set_lease_owner("coordinator");
    coordinator.mutable_lease_expires_at()->set_seconds(absl::ToUnixSeconds(absl::Now()) + 3600);
    coordinator.mutable_status()->set_state(op::OPERATION_STATE_PENDING);
    store_->answer_always("GetOperation", ScriptedAnswer::ok(coordinator));
    // A seal takes the coordinator's operation over: every lease is granted, updates recorded.
    store_->set_handler("AcquireOperationLease", [](const marrowgate::testing::RecordedCall& call) {
      const auto& request = call.request_as<op::AcquireOperationLeaseRequest>();
      op::AcquireOperationLeaseResponse response;
      response.set_acquired(true);
      response.mutable_lease()->set_operation_id(request.operation_id());
      response.mutable_lease()->set_lease_token("scripted-lease-1");
      response.mutable_lease()->set_owner_id(request.owner_id());
      response.mutable_lease()->set_lease_generation(3);
      return ScriptedAnswer::ok(response);
    });
    store_->answer_always("UpdateOperation", ScriptedAnswer::ok(op::UpdateOperationResponse()));
    store_->answer_always("KeepaliveOperationLease",
                          ScriptedAnswer::ok(op::KeepaliveOperationLeaseResponse()));
    op::ReleaseOperationLeaseResponse released;
    released.set_released(true);
    store_->answer_always("ReleaseOperationLease", ScriptedAnswer::ok(released));
  }
  void TearDown() override {
    BindingProcessTest::TearDown();
    daemon_.reset();  // before the store it talks to
  }

  // The canonical-full contribution of a sealed daemon-owned binding of `owner_pid`.
  v2::SubmitBindingContributionRequest contribution_of(int owner_pid) {
    const v2::CreateBindingResponse created = create(owner_pid);
    const v2::SealBindingResponse sealed = fill_and_seal(created, pattern_of(21));
    v2::SubmitBindingContributionRequest submit;
    submit.set_attempt_id(kAttempt);
    submit.set_workspace_assembly_id(kWorkspace);
    submit.set_binding_id(created.binding_id());
    submit.set_binding_value_id(sealed.current_value().binding_value_id());
    submit.set_coverage_plan_hash("plan-1");
    submit.set_contribution_kind(v2::BINDING_CONTRIBUTION_KIND_CANONICAL_FULL);
    submit.set_coordinator_operation_id(kCoordinator);
    submit.set_coordinator_generation(1);
    return submit;
  }
  // The occupancy state updates the store got with `state`.
  size_t updates_to(const std::string& state) const {
    size_t n = 0;
    for (const auto& c : store_->calls("UpdateAssemblySlotOccupancyState")) {
      if (c.request_as<gs::UpdateAssemblySlotOccupancyStateRequest>().state() == state) ++n;
    }
    return n;
  }

  // Declared first, so that they outlive the store serving from them.
  std::unique_ptr<AssemblyStoreTables> tables_;
  std::unique_ptr<ScriptedServer> store_;
};

TEST_F(BindingContributionProcessTest, AcceptedRenewedAndStaleWhenItsOwnerDies) {
  ClientProcess& owner = owner_process();
  const v2::SubmitBindingContributionRequest submit = contribution_of(owner.pid());
  v2::SubmitBindingContributionResponse submitted;
  grpc::Status status =
      call(&v2::StoreDaemonService::Stub::SubmitBindingContribution, submit, submitted);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_TRUE(submitted.accepted());
  EXPECT_FALSE(submitted.already_exists());
  EXPECT_EQ(submitted.state(), "accepted");
  EXPECT_EQ(submitted.slot_id(), "__canonical_full__");
  EXPECT_EQ(tables_->occupancy_states(kAttempt)["__canonical_full__"], "accepted");
  // Submitted again: the live occupancy answers as it is.
  v2::SubmitBindingContributionResponse again;
  ASSERT_TRUE(call(&v2::StoreDaemonService::Stub::SubmitBindingContribution, submit, again).ok());
  EXPECT_TRUE(again.already_exists());
  EXPECT_EQ(again.lease_id(), submitted.lease_id());

  // The keepalive renews the occupancy (every 5 s) in the state it holds.
  ASSERT_TRUE(store_->wait_for_calls("UpdateAssemblySlotOccupancyState", 1, absl::Seconds(30)))
      << daemon_->process().all();
  const auto& renewal = store_->calls("UpdateAssemblySlotOccupancyState")
                            .front()
                            .request_as<gs::UpdateAssemblySlotOccupancyStateRequest>();
  EXPECT_EQ(renewal.state(), "accepted");
  EXPECT_EQ(renewal.expected_lease_id(), submitted.lease_id());
  EXPECT_EQ(tables_->occupancy_states(kAttempt)["__canonical_full__"], "accepted");

  owner.kill_and_reap();
  EXPECT_TRUE(eventually([&] {
    return tables_->occupancy_states(kAttempt)["__canonical_full__"] == "stale";
  })) << daemon_->process().all();
}

// A seal takes the slot out of "accepted": the keepalive's next renewal is refused and its loop
// ends; the owner's death later leaves the sealed slot as it is.
TEST_F(BindingContributionProcessTest, ASealedSlotIsNeitherRenewedNorMadeStale) {
  ClientProcess& owner = owner_process();
  v2::SubmitBindingContributionResponse submitted;
  grpc::Status status = call(&v2::StoreDaemonService::Stub::SubmitBindingContribution,
                             contribution_of(owner.pid()), submitted);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  gs::AssemblySlotOccupancy occupancy = store_->calls("UpsertAssemblySlotOccupancy")
                                            .back()
                                            .request_as<gs::UpsertAssemblySlotOccupancyRequest>()
                                            .occupancy();
  occupancy.set_state("sealed");
  tables_->put_occupancy(occupancy);
  ASSERT_TRUE(store_->wait_for_calls("UpdateAssemblySlotOccupancyState", 1, absl::Seconds(30)));
  EXPECT_EQ(updates_to("accepted"), 1u);
  owner.kill_and_reap();
  EXPECT_TRUE(eventually([&] { return updates_to("stale") == 1; })) << daemon_->process().all();
  EXPECT_EQ(tables_->occupancy_states(kAttempt)["__canonical_full__"], "sealed");
  EXPECT_EQ(updates_to("accepted"), 1u);
}

// A real seal of the attempt beside the contribution: it seals the bytes the contribution
// registered, releases the slot, and the contribution's keepalive renews it no more.
TEST_F(BindingContributionProcessTest,
       ASealOfTheAttemptSealsTheContributedBytesAndEndsTheKeepalive) {
  ClientProcess& owner = owner_process();
  v2::SubmitBindingContributionResponse submitted;
  grpc::Status status = call(&v2::StoreDaemonService::Stub::SubmitBindingContribution,
                             contribution_of(owner.pid()), submitted);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  ASSERT_TRUE(submitted.accepted());

  v2::SealAssemblyAttemptRequest seal;
  seal.set_attempt_id(kAttempt);
  v2::SealAssemblyAttemptResponse sealed;
  status = call(&v2::StoreDaemonService::Stub::SealAssemblyAttempt, seal, sealed);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  const std::string operation_id = sealed.operation().operation_id();
  ASSERT_FALSE(operation_id.empty());
  // The worker's last update ends the operation.
  std::optional<op::UpdateOperationRequest> last;
  EXPECT_TRUE(eventually([&] {
    for (const auto& c : store_->calls("UpdateOperation")) {
      const auto& update = c.request_as<op::UpdateOperationRequest>();
      if (update.operation_id() == operation_id &&
          (update.status().state() == op::OPERATION_STATE_SUCCESS ||
           update.status().state() == op::OPERATION_STATE_FAILED)) {
        last = update;
        return true;
      }
    }
    return false;
  })) << daemon_->process().all();
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->status().state(), op::OPERATION_STATE_SUCCESS)
      << last->DebugString() << daemon_->process().all();
  v2::SealAssemblyResult result;
  ASSERT_TRUE(last->status().result().UnpackTo(&result));
  // The sealed artifact is the pattern the owner's binding held.
  const std::string bytes = pattern_of(21);
  EXPECT_EQ(
      result.artifact().artifact_id(),
      absl::StrCat(
          "mi2:",
          *marrowgate::common::compute_index_multihash(binding_request().target_index_bytes(), ""),
          ":", *marrowgate::common::compute_data_multihash(bytes.data(), bytes.size())));
  EXPECT_EQ(tables_->occupancy_states(kAttempt)["__canonical_full__"], "released");
  // The keepalive's next renewal (within its 5 s period) is refused, and no other follows within
  // a period after it.
  const size_t renewals = updates_to("accepted");
  ASSERT_TRUE(store_->wait_for_calls("UpdateAssemblySlotOccupancyState",
                                     store_->calls("UpdateAssemblySlotOccupancyState").size() + 1,
                                     absl::Seconds(30)));
  EXPECT_EQ(updates_to("accepted"), renewals + 1);
  store_->wait_for_calls("UpdateAssemblySlotOccupancyState",
                         store_->calls("UpdateAssemblySlotOccupancyState").size() + 1,
                         absl::Seconds(6));
  EXPECT_EQ(updates_to("accepted"), renewals + 1);
  EXPECT_EQ(tables_->occupancy_states(kAttempt)["__canonical_full__"], "released");
  owner.kill_and_reap();
}

// A piece contribution: the binding's value names tensor "w" of a model, and its bytes are
// registered as that piece of the workspace (fed in windows through host memory) before the
// piece's slot is taken.
TEST_F(BindingContributionProcessTest, APieceContributionRegistersTheViewItsSlotNames) {
  ClientProcess& owner = owner_process();
  const v2::CreateBindingResponse created = create(owner.pid());
  fill_and_seal(created, pattern_of(33));
  v2::CommitBindingArtifactRequest commit;
  commit.set_binding_id(created.binding_id());
  commit.mutable_selection()->set_artifact_id(kPieceModel);
  commit.mutable_selection()->add_tensor_names("w");
  v2::CommitBindingArtifactResponse committed;
  grpc::Status status =
      call(&v2::StoreDaemonService::Stub::CommitBindingArtifact, commit, committed);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();

  v2::SubmitBindingContributionRequest submit;
  submit.set_attempt_id(kPieceAttempt);
  submit.set_workspace_assembly_id(kWorkspace);
  submit.set_binding_id(created.binding_id());
  submit.set_binding_value_id(committed.current_value().binding_value_id());
  submit.set_coverage_plan_hash("plan-1");
  submit.set_contribution_kind(v2::BINDING_CONTRIBUTION_KIND_PIECE_PARTIAL);
  submit.set_coordinator_operation_id(kCoordinator);
  submit.set_coordinator_generation(1);
  v2::SubmitBindingContributionResponse submitted;
  status = call(&v2::StoreDaemonService::Stub::SubmitBindingContribution, submit, submitted);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->process().all();
  EXPECT_TRUE(submitted.accepted());
  EXPECT_EQ(submitted.slot_id(), piece_slot());
  EXPECT_EQ(tables_->occupancy_states(kPieceAttempt)[piece_slot()], "accepted");
  // The piece's view is registered in the workspace under the slot's id.
  bool registered = false;
  for (const auto& c : store_->calls("UpdateArtifactViewState")) {
    const auto& r = c.request_as<gs::UpdateArtifactViewStateRequest>();
    registered |= r.artifact_id() == kWorkspace && r.view().view_id() == piece_slot();
  }
  EXPECT_TRUE(registered) << daemon_->process().all();
  owner.kill_and_reap();
  EXPECT_TRUE(eventually([&] {
    return tables_->occupancy_states(kPieceAttempt)[piece_slot()] == "stale";
  })) << daemon_->process().all();
}

}  // namespace
}  // namespace binding_process_test
