/*
 * Runs the materialization service on a live engine with simulated GPUs and real files in a
 * temporary storage directory, and checks where the bytes of a request came from, whether they
 * count as verified and which replicas stay registered. A request goes through the fixture's
 * materialize, which resolves the hints and calls the service; the service answers from the
 * registry, copies locally, or calls the disk callback, which counts itself and then runs the
 * ingestion pipeline. The engine, the pipeline and the service share one replica registry, so an
 * earlier request changes how a later one is served. Two hooks let a test act in the middle of an
 * ingestion, and the handle's source (1 for disk, 3 for a local replica) together with the
 * ingestion counter tells the roads apart.
 */
#include "core/store/runtime/ingestion/materialization_service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "core/store/components/device_manager.h"
#include "core/store/disk_artifact_source.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/materialization/runtime/pipeline/ingestion_pipeline.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/transfer_service.h"
#include "core/store/replica/unified_memory_authority.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/ingestion_runtime.h"
#include "core/store/runtime/ingestion/testing/live_engine.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/store_engine.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::runtime::ingestion {
namespace {

namespace fs = std::filesystem;
using common::memory::MemoryLocation;
using loader::testing::load_mismatch_in;
using loader::testing::make_test_dir;
using loader::testing::read_file;
using loader::testing::write_file;
using loader::testing::write_safetensors;
using loader::testing::write_sparse_file;
using loading::DiskSource;
using loading::MaterializeHints;
using loading::MaterializeMode;
using loading::ReplicaHandle;
using testing::gpu;
using testing::kCpu;
using testing::kLiveEngineChunk;

// The "mi2:" id of a safetensors directory: its index multihash and the data multihash of its
// bytes on disk.
std::string mi2_id_of(const fs::path& dir) {
  // Both hashes are read from the files as they are now, so a test takes the id before it changes
  // a byte on disk. A failed read is recorded with EXPECT, since ASSERT cannot be used in a
  // function that returns a value, and gives an empty id.
  absl::StatusOr<loader::ArtifactTensorIndex> index = loader::read_tensor_index(dir);
  EXPECT_TRUE(index.ok()) << index.status();
  absl::StatusOr<std::string> data = loader::open_disk_artifact_source(dir.string());
  EXPECT_TRUE(data.ok()) << data.status();
  if (!index.ok() || !data.ok()) return "";
  return absl::StrCat("mi2:", index->index_multihash, ":", *data);
}

// A live store engine (simulated GPUs, no global store) and a service over its registry whose
// disk ingestion is the ingestion pipeline over the engine's replica runtime.
class MaterializationServiceTest : public ::testing::Test {
 protected:
  // Each step needs the one before: the engine's options take the runtime, and the pipeline and
  // service take pointers into the engine. The model directory can come last because nothing reads
  // it until a request is made.
  void SetUp() override {
    runtime_ =
        std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{4, 4, "service-test"});
    StoreEngineOptions options = testing::live_engine_options(runtime_);
    // The engine, the pipeline and the service's dependencies are all given this same root, so a
    // relative disk path means one directory to all of them.
    options.storage_path = root_.string();
    engine_ = std::make_shared<StoreEngine>(options);
    build_service(/*io_threads=*/2);

    dir_ = root_ / "model";
    fs::create_directories(dir_);
    // Tensor "a" fills exactly two chunks and "b" follows with 900 bytes, so the data is 2 *
    // kLiveEngineChunk + 900 bytes long and "b" begins at offset 2 * kLiveEngineChunk. The view
    // test cuts "b" out of data_ at that offset.
    data_ = write_safetensors(
        dir_ / "model.safetensors",
        {{"a", "U8", {2 * kLiveEngineChunk}, 2 * kLiveEngineChunk}, {"b", "U8", {900}, 900}});
  }
  // The service and the pipeline hold raw pointers into the engine, so they go before it. The
  // fixture keeps its own reference to the runtime, which therefore outlives the engine and can be
  // asked to finish the remaining work within 30 seconds.
  void TearDown() override {
    service_.reset();
    pipeline_.reset();
    engine_.reset();
    ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }

  // The pipeline and the service over the engine, both given the engine's `io_threads`.
  void build_service(int32_t io_threads) {
    // The old service goes first because its disk callback calls into the old pipeline. The engine
    // is not rebuilt: replicas registered before this call are still there for the new service, so
    // a test that rebuilds between cases has to retire them or use other ids.
    service_.reset();
    pipeline_.reset();
    // Stored before deps() is called below, which reads it for the service's own load settings;
    // the pipeline and the service thus agree on the number.
    io_threads_ = io_threads;
    materialization::runtime::pipeline::IngestionPipeline::Config config;
    config.storage_path = root_;
    config.load = {.artifact_chunk_bytes = kLiveEngineChunk,
                   .pinned_allocation_timeout_ms = 0,
                   .io_threads = io_threads};
    config.options = &engine_->options();
    config.runtime_context = engine_->runtime_context();
    config.replica_runtime = &engine_->replica_runtime();
    // The hook is looked up when the pipeline calls it, not when the pipeline is built, so a test
    // can set or clear before_pass_ at any point between requests. An empty hook does nothing.
    // This one runs when the bytes have been checked but the replica is not yet marked as passed.
    config.before_pass = [this](const materialization::runtime::pipeline::IngestionContext& ctx) {
      if (before_pass_) before_pass_(ctx);
    };
    // The earlier of the two hooks: the bytes are loaded, but the check of them has not run yet.
    config.before_verification =
        [this](const materialization::runtime::pipeline::IngestionContext& ctx) {
          if (before_verification_) before_verification_(ctx);
        };
    pipeline_ =
        std::make_unique<materialization::runtime::pipeline::IngestionPipeline>(std::move(config));
    service_ = std::make_unique<MaterializationService>(deps());
  }

  // Builds a fresh set on each call, so a test can change one field, such as the AUTO callback or
  // retire_replica, and construct a second service over the same registry without touching the
  // fixture's own.
  MaterializationDeps deps() {
    MaterializationDeps deps;
    RuntimeContext* context = engine_->runtime_context();
    deps.replica_registry = &engine_->replica_runtime().replica_registry();
    deps.pinned_pool = context->memory_pool();
    deps.async_runtime = context->async_runtime();
    deps.load = {.artifact_chunk_bytes = kLiveEngineChunk,
                 .pinned_allocation_timeout_ms = 1000,
                 .io_threads = io_threads_};
    deps.streaming_buffer_chunks = 2;
    deps.view_hash_computer = context->view_hash_computer();
    // Captures the fixture, so a service built from any copy of these dependencies ingests through
    // the fixture's current pipeline and adds to the same counter.
    deps.disk_ingest = [this](const std::string& id, const DiskSource& source,
                              const loading::MemoryTarget& target, const MaterializeHints& hints) {
      // Counted before the pipeline runs, so a failed ingestion counts as well: two refused loads
      // and one good one make 3. A request that is refused before it gets this far leaves the
      // count as it was.
      ++disk_ingestions_;
      return pipeline_->ingest_from_disk_internal(id, source, target, hints, false, nullptr,
                                                  nullptr, "");
    };
    // Retires through the engine's replica runtime. The COPY_ONLY test clears this callback to
    // make the service do the retiring itself.
    deps.retire_replica = [this](const loading::ReplicaKey& key) {
      return engine_->replica_runtime().retire_replica(key);
    };
    deps.storage_path = root_;
    return deps;
  }

  // The id argument replaces whatever artifact_id the hints held; a view is asked for through
  // hints.variant. A request refused while it is being resolved returns its status just as one
  // refused by the service does, so the status alone does not tell which of the two refused it.
  absl::StatusOr<ReplicaHandle> materialize(MaterializationService& service,
                                            const DeviceKey& target, MaterializeMode mode,
                                            const std::string& id, std::optional<DiskSource> source,
                                            MaterializeHints hints = {}) {
    hints.artifact_id = id;
    absl::StatusOr<ResolvedMaterializeRequest> request = resolve_materialize_request(
        target, mode, hints, engine_->device_manager(), std::move(source));
    if (!request.ok()) return request.status();
    return service.materialize_replica(*request);
  }
  absl::StatusOr<ReplicaHandle> materialize(const DeviceKey& target, MaterializeMode mode,
                                            const std::string& id,
                                            std::optional<DiskSource> source = std::nullopt,
                                            MaterializeHints hints = {}) {
    // Same request through the fixture's own service; a test with changed dependencies passes its
    // service to the longer form.
    return materialize(*service_, target, mode, id, std::move(source), std::move(hints));
  }
  DiskSource disk() const { return DiskSource{dir_}; }

  // The bytes a handle's replica holds at its target, once its load finished.
  std::string bytes_of(const ReplicaHandle& handle) {
    // Every handle of the service carries the signal of its load.
    EXPECT_NE(handle.ready, nullptr);
    // A handle without a signal has already failed the test above; the empty string then also
    // fails the comparison with the expected bytes instead of waiting on nothing.
    if (handle.ready == nullptr) return "";
    return testing::loaded_replica_bytes(registry(), handle);
  }
  ReplicaInstanceRegistry& registry() { return engine_->replica_runtime().replica_registry(); }
  size_t listed() { return engine_->replica_runtime().list_replicas().size(); }

  // Initialised with the fixture, before SetUp runs, because SetUp and build_service already need
  // the path.
  fs::path root_ = make_test_dir("service-storage");
  fs::path dir_;
  std::string data_;
  // Shared by the engine and by the replicas that tests build by hand; held here so that it can be
  // drained after the engine is gone.
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<StoreEngine> engine_;
  std::unique_ptr<materialization::runtime::pipeline::IngestionPipeline> pipeline_;
  std::unique_ptr<MaterializationService> service_;
  int32_t io_threads_ = 2;
  // Calls of the disk callback since the fixture was made, over every service built from deps().
  // Tests compare it with an expected total to show that a reuse or a copy read nothing.
  int disk_ingestions_ = 0;
  // Tests capture their locals by reference in these hooks, so they clear the hook once the
  // request that needs it has returned; a later ingestion would otherwise run it again.
  std::function<void(const materialization::runtime::pipeline::IngestionContext&)> before_pass_;
  std::function<void(const materialization::runtime::pipeline::IngestionContext&)>
      before_verification_;
};

// The id has the form "mi2:<index hash>:<data hash>", so splitting at the colons gives the index
// hash in parts[1] and the data hash in parts[2]. The descriptor is written from these two because
// an "mi2:" load is refused unless the directory names the same id.
TEST_F(MaterializationServiceTest, LoadOnlyOfAnMi2DirectoryFillsHostAndGpuAndIsThenReused) {
  const std::string id = mi2_id_of(dir_);
  ASSERT_FALSE(id.empty());
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());

  absl::StatusOr<ReplicaHandle> host = materialize(kCpu, MaterializeMode::kLoadOnly, id, disk());
  ASSERT_TRUE(host.ok()) << host.status();
  EXPECT_EQ(host->source, 1);
  EXPECT_TRUE(host->cpu_memfd_region.has_value());
  EXPECT_EQ(host->gpu_ptr, 0u);
  // The host replica is already there, but LOAD_ONLY never takes the local copy, which is for AUTO
  // requests. The GPU therefore has its own disk ingestion and its own key, which gives two
  // ingestions and two listed replicas below.
  absl::StatusOr<ReplicaHandle> device =
      materialize(gpu(1), MaterializeMode::kLoadOnly, id, disk());
  ASSERT_TRUE(device.ok()) << device.status();
  EXPECT_EQ(device->source, 1);
  EXPECT_NE(device->gpu_ptr, 0u);
  // The IPC handle is an opaque C struct without a comparison operator, so it is compared byte by
  // byte with a zeroed one: a host handle leaves it at zero, a GPU handle must not.
  const cuda::cudaIpcMemHandle_t zero{};
  EXPECT_EQ(std::memcmp(&host->cuda_ipc_handle, &zero, sizeof(zero)), 0);
  EXPECT_NE(std::memcmp(&device->cuda_ipc_handle, &zero, sizeof(zero)), 0);
  EXPECT_FALSE(device->cpu_memfd_region.has_value());
  const std::string host_bytes = bytes_of(*host);
  EXPECT_EQ(host_bytes.size(), data_.size());
  EXPECT_TRUE(host_bytes == data_);
  EXPECT_TRUE(bytes_of(*device) == host_bytes);
  EXPECT_EQ(listed(), 2u);
  EXPECT_EQ(disk_ingestions_, 2);

  // With the file gone, only a reuse can answer: no read, source 3, the same replica.
  fs::remove(dir_ / "model.safetensors");
  // One round for each destination key. Each must be answered by its own replica, since neither
  // request can read the file any more.
  for (const DeviceKey& target : {kCpu, gpu(1)}) {
    SCOPED_TRACE(target.device_id);
    absl::StatusOr<ReplicaHandle> again =
        materialize(target, MaterializeMode::kLoadOnly, id, disk());
    ASSERT_TRUE(again.ok()) << again.status();
    EXPECT_EQ(again->source, 3);
    // A reused handle carries the signal of the original load. That load was waited for above, so
    // the signal must have fired already, with no further wait.
    ASSERT_NE(again->ready, nullptr);
    EXPECT_TRUE(again->ready->ready());
  }
  EXPECT_EQ(disk_ingestions_, 2);
  EXPECT_EQ(listed(), 2u);
}

TEST_F(MaterializationServiceTest, ARelativeMi2PathIsCheckedAndLoadedUnderTheStoragePath) {
  const std::string id = mi2_id_of(dir_);
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());
  // If the process ran in the storage directory, "model" would be found whichever of the two it
  // was resolved against, and the test could not tell them apart.
  ASSERT_NE(fs::current_path(), root_);
  absl::StatusOr<ReplicaHandle> host =
      materialize(kCpu, MaterializeMode::kLoadOnly, id, DiskSource{"model"});
  ASSERT_TRUE(host.ok()) << host.status();
  EXPECT_EQ(host->source, 1);
  EXPECT_TRUE(bytes_of(*host) == data_);
}

TEST_F(MaterializationServiceTest, ACgidDirectoryGetsADescriptorWithTheDiskDataMultihash) {
  // The directory must start without a descriptor; otherwise the one read below could be the old
  // file and not the one this load wrote.
  ASSERT_FALSE(fs::exists(dir_ / "artifact_descriptor.json"));
  absl::StatusOr<ReplicaHandle> handle =
      materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk());
  ASSERT_TRUE(handle.ok()) << handle.status();
  EXPECT_EQ(handle->source, 1);
  // Looked for as soon as the call returns, without waiting for the handle's signal: the
  // descriptor has to be on disk by then.
  ASSERT_TRUE(fs::exists(dir_ / "artifact_descriptor.json"));
  const nlohmann::json descriptor =
      nlohmann::json::parse(read_file(dir_ / "artifact_descriptor.json"));
  absl::StatusOr<std::string> on_disk = loader::open_disk_artifact_source(dir_.string());
  ASSERT_TRUE(on_disk.ok()) << on_disk.status();
  // value() with a default turns an absent field into an empty string, which fails the comparison
  // instead of throwing. The request named a "cgid:" id, yet the descriptor records the
  // content-derived "mi2:" id of the same directory.
  EXPECT_EQ(descriptor.value("data_multihash", ""), *on_disk);
  EXPECT_EQ(descriptor.value("artifact_id", ""), mi2_id_of(dir_));
}

TEST_F(MaterializationServiceTest, AFlippedByteFailsListsNothingAndTheNextRequestLoadsAgain) {
  const std::string id = mi2_id_of(dir_);
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());
  const fs::path file = dir_ / "model.safetensors";
  std::string bytes = read_file(file);
  // Flips one bit ten bytes before the end, which lies within the 900 bytes of tensor "b". The
  // file size and the header stay the same, so only hashing the data can notice it. Applying the
  // same XOR again restores the byte.
  bytes[bytes.size() - 10] ^= 4;
  write_file(file, bytes);

  // The failure must come back from the call itself, not later through a signal, and must leave
  // nothing registered. A replica left behind would be found by the reuse stage of the next
  // request.
  for (const DeviceKey& target : {kCpu, gpu(0)}) {
    SCOPED_TRACE(target.device_id);
    absl::StatusOr<ReplicaHandle> failed =
        materialize(target, MaterializeMode::kLoadOnly, id, disk());
    EXPECT_EQ(failed.status().code(), absl::StatusCode::kDataLoss);
    EXPECT_EQ(failed.status().message(), load_mismatch_in(dir_));
    EXPECT_EQ(listed(), 0u);
  }
  bytes[bytes.size() - 10] ^= 4;
  write_file(file, bytes);
  // The file is whole again and no earlier attempt left a replica, so this is a plain first load
  // from disk, source 1. With the two refused loads the counter ends at 3.
  absl::StatusOr<ReplicaHandle> loaded = materialize(kCpu, MaterializeMode::kLoadOnly, id, disk());
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  EXPECT_EQ(loaded->source, 1);
  EXPECT_TRUE(bytes_of(*loaded) == data_);
  EXPECT_EQ(disk_ingestions_, 3);
}

TEST_F(MaterializationServiceTest, APaddedLayoutVerifiesAgainstItsIdAndAFlippedByteStillFails) {
  const fs::path padded = root_ / "padded";
  fs::create_directories(padded);
  // The fixture returns the canonical bytes, which is what the replica must hold and what the id's
  // data hash covers, rather than the padded layout of the files.
  const std::string canonical = loader::testing::write_padded_safetensors_dir(padded);
  const std::string id = mi2_id_of(padded);
  ASSERT_FALSE(id.empty());
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(padded, parts[1], parts[2], {}).ok());

  // A byte of "c" flipped on disk: the load's check against the id refuses it.
  const fs::path file = padded / "model-00002.safetensors";
  std::string bytes = read_file(file);
  // The size stays the same here too; the second XOR with 0x40 further down puts the byte back
  // before the load that must succeed.
  bytes[bytes.size() - 3] ^= 0x40;
  write_file(file, bytes);
  absl::StatusOr<ReplicaHandle> failed =
      materialize(kCpu, MaterializeMode::kLoadOnly, id, DiskSource{padded});
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(failed.status().message(), load_mismatch_in(padded));
  EXPECT_EQ(listed(), 0u);

  bytes[bytes.size() - 3] ^= 0x40;
  write_file(file, bytes);
  absl::StatusOr<ReplicaHandle> host =
      materialize(kCpu, MaterializeMode::kLoadOnly, id, DiskSource{padded});
  ASSERT_TRUE(host.ok()) << host.status();
  EXPECT_EQ(host->source, 1);
  const std::string held = bytes_of(*host);
  EXPECT_TRUE(held == canonical);
  // Hashes the bytes the replica really holds and compares them with the hash inside the id, so
  // the result does not rest on the load's own word that the check passed.
  absl::StatusOr<std::string> held_hash = common::compute_data_multihash(held.data(), held.size());
  ASSERT_TRUE(held_hash.ok()) << held_hash.status();
  EXPECT_EQ(*held_hash, parts[2]);
}

// Runs a table of refused requests through one service. Each must be turned away before the disk
// callback and register nothing, so no case can influence the next. Afterwards a single successful
// load shows that a registered destination answers whatever the mode.
TEST_F(MaterializationServiceTest, ModeOutcomes) {
  const std::string other = "mi2:bother:bother";
  // Makes a directory with a good copy of the model, so only the descriptor can be the reason for
  // a refusal. An empty text means that no descriptor is written at all.
  auto descriptor_dir = [this](const std::string& name, const std::string& text) {
    const fs::path d = root_ / name;
    fs::create_directories(d);
    write_file(d / "model.safetensors", read_file(dir_ / "model.safetensors"));
    if (!text.empty()) write_file(d / "artifact_descriptor.json", text);
    return DiskSource{d};
  };
  // One whose descriptor is a sparse file one byte past the descriptor bound.
  const DiskSource oversized = descriptor_dir("d6", "");
  // The file gets its length without its content being written out. One byte past the limit is the
  // smallest size that must be refused, and the expected message names both numbers.
  write_sparse_file(oversized.path / "artifact_descriptor.json",
                    loader::kMaxArtifactDescriptorFileBytes + 1, "{");
  // A directory outside the storage path whose descriptor names the requested id, reached
  // through a link in the storage path: the check reads it only beneath the storage path.
  const fs::path outside = make_test_dir("service-outside");
  write_file(outside / "model.safetensors", read_file(dir_ / "model.safetensors"));
  write_file(outside / "artifact_descriptor.json", R"({"artifact_id":"mi2:bother:bother"})");
  // By its name "d5" lies under the storage path, and the descriptor behind it names the very id
  // that is requested. Only following the link shows that it leads outside, so a check of the
  // path's text alone would let this through.
  fs::create_directory_symlink(outside, root_ / "d5");
  // One whose descriptor is a socket: its status reads, but it cannot be opened.
  const DiskSource unopenable = descriptor_dir("d7", "");
  // Binding a Unix socket creates a node of that name in the directory. Its status can be read,
  // but opening it as a file fails, which reaches the "cannot open" answer and not the "required"
  // one given when there is no descriptor.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const absl::Cleanup close_listener = [listener] { ::close(listener); };
  {
    const fs::path socket_path = unopenable.path / "artifact_descriptor.json";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array. The strict comparison leaves room for the terminating zero
    // that the zeroed addr provides, so an overlong temporary directory stops the test here
    // instead of overrunning the array.
    ASSERT_LT(socket_path.string().size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.string().size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  }
  // Used with two modes that answer differently: LOAD_ONLY gives InvalidArgument, since disk is
  // its only way to load, while AUTO gives FailedPrecondition once its disk fallback is ruled out.
  MaterializeHints no_disk;
  no_disk.allow_disk = false;
  struct Case {
    const char* name;
    DeviceKey target;
    MaterializeMode mode;
    std::string id;
    std::optional<DiskSource> source;
    MaterializeHints hints;
    absl::StatusCode code;
    // Only the start is compared because the malformed descriptor case ends at a colon, with the
    // text after it left open.
    std::string message;  // a prefix
  };
  // The directories are made while this table is built, in order, so "d4" exists when the later
  // "d4/../../elsewhere" case runs. That path goes into d4, back to the root, then to the root's
  // parent, and so ends outside the storage path. The last case casts 7 to the mode type to reach
  // the answer for a value that is no known mode.
  const Case cases[] = {
      {"load_only_disk_disallowed", kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk(), no_disk,
       absl::StatusCode::kInvalidArgument, "source_policy disallows disk ingestion"},
      {"load_only_without_source",
       kCpu,
       MaterializeMode::kLoadOnly,
       "cgid:model",
       std::nullopt,
       {},
       absl::StatusCode::kInvalidArgument,
       "LOAD_ONLY materialize paths require a disk source for disk ingestion"},
      {"mi2_without_descriptor",
       kCpu,
       MaterializeMode::kLoadOnly,
       other,
       descriptor_dir("d0", ""),
       {},
       absl::StatusCode::kFailedPrecondition,
       "artifact_descriptor.json required for content-addressed load: " +
           (root_ / "d0/artifact_descriptor.json").string()},
      {"mi2_missing_directory",
       kCpu,
       MaterializeMode::kLoadOnly,
       other,
       DiskSource{root_ / "absent"},
       {},
       absl::StatusCode::kFailedPrecondition,
       "artifact_descriptor.json required for content-addressed load: " +
           (root_ / "absent/artifact_descriptor.json").string()},
      {"mi2_path_names_a_file",
       kCpu,
       MaterializeMode::kLoadOnly,
       other,
       DiskSource{dir_ / "model.safetensors"},
       {},
       absl::StatusCode::kFailedPrecondition,
       "artifact_descriptor.json required for content-addressed load: " +
           (dir_ / "model.safetensors/artifact_descriptor.json").string()},
      {"mi2_unopenable_descriptor",
       kCpu,
       MaterializeMode::kLoadOnly,
       other,
       unopenable,
       {},
       absl::StatusCode::kFailedPrecondition,
       "Cannot open artifact_descriptor.json at " +
           (root_ / "d7/artifact_descriptor.json").string()},
      {"mi2_malformed_descriptor",
       kCpu,
       MaterializeMode::kLoadOnly,
       other,
       descriptor_dir("d1", "{oops"),
       {},
       absl::StatusCode::kInvalidArgument,
       "Failed to parse artifact_descriptor.json at " +
           (root_ / "d1/artifact_descriptor.json").string() + ": "},
      {"mi2_descriptor_past_its_bound",
       kCpu,
       MaterializeMode::kLoadOnly,
       other,
       oversized,
       {},
       absl::StatusCode::kInvalidArgument,
       absl::StrCat("Failed to parse artifact_descriptor.json at ",
                    (root_ / "d6/artifact_descriptor.json").string(), ": ",
                    (root_ / "d6/artifact_descriptor.json").string(),
                    " is too large to read whole: ", loader::kMaxArtifactDescriptorFileBytes + 1,
                    " bytes, more than ", loader::kMaxArtifactDescriptorFileBytes)},
      {"mi2_descriptor_without_id",
       kCpu,
       MaterializeMode::kLoadOnly,
       other,
       descriptor_dir("d2", R"({"artifact_id":7})"),
       {},
       absl::StatusCode::kFailedPrecondition,
       "artifact_descriptor.json missing artifact_id at " +
           (root_ / "d2/artifact_descriptor.json").string()},
      {"mi2_descriptor_names_another",
       kCpu,
       MaterializeMode::kLoadOnly,
       other,
       descriptor_dir("d3", R"({"artifact_id":"mi2:a:b"})"),
       {},
       absl::StatusCode::kFailedPrecondition,
       "Descriptor artifact_id mismatch: expected mi2:bother:bother got mi2:a:b"},
      {"mi2_relative_descriptor_read_under_the_storage_path",
       kCpu,
       MaterializeMode::kLoadOnly,
       other,
       DiskSource{descriptor_dir("d4", R"({"artifact_id":"mi2:a:b"})").path.filename()},
       {},
       absl::StatusCode::kFailedPrecondition,
       "Descriptor artifact_id mismatch: expected mi2:bother:bother got mi2:a:b"},
      {"mi2_relative_path_leaving_the_storage_path",
       kCpu,
       MaterializeMode::kLoadOnly,
       other,
       DiskSource{"d4/../../elsewhere"},
       {},
       absl::StatusCode::kInvalidArgument,
       "Artifact path leaves the storage path: d4/../../elsewhere"},
      {"mi2_relative_link_leaving_the_storage_path",
       kCpu,
       MaterializeMode::kLoadOnly,
       other,
       DiskSource{"d5"},
       {},
       absl::StatusCode::kInvalidArgument,
       "Artifact path leaves the storage path: d5"},
      {"copy_only_into_host",
       kCpu,
       MaterializeMode::kCopyOnly,
       "cgid:model",
       std::nullopt,
       {},
       absl::StatusCode::kInvalidArgument,
       "COPY_ONLY mode requires a GPU target device"},
      {"copy_only_without_gpu_source",
       gpu(0),
       MaterializeMode::kCopyOnly,
       "cgid:model",
       std::nullopt,
       {},
       absl::StatusCode::kFailedPrecondition,
       "No suitable source instance for COPY_ONLY mode (artifact_id=cgid:model, view_id=<none>)"},
      {"auto_without_route_or_disk",
       kCpu,
       MaterializeMode::kAuto,
       "cgid:model",
       std::nullopt,
       {},
       absl::StatusCode::kFailedPrecondition,
       "AUTO materialize_replica requires a canonical artifact identifier (mi2: or cgid:) with "
       "Global Store routing or an explicit disk source"},
      {"auto_disk_disallowed", kCpu, MaterializeMode::kAuto, "cgid:model", disk(), no_disk,
       absl::StatusCode::kFailedPrecondition, "source_policy disallows disk fallback"},
      {"unknown_mode",
       kCpu,
       static_cast<MaterializeMode>(7),
       "cgid:model",
       disk(),
       {},
       absl::StatusCode::kInternal,
       "Invalid MaterializeMode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ReplicaHandle> got = materialize(c.target, c.mode, c.id, c.source, c.hints);
    EXPECT_EQ(got.status().code(), c.code) << got.status();
    EXPECT_TRUE(absl::StartsWith(got.status().message(), c.message)) << got.status();
  }
  // Holds for the table as a whole: if any case had reached the ingestion or registered a replica,
  // these totals would show it.
  EXPECT_EQ(disk_ingestions_, 0);
  EXPECT_EQ(listed(), 0u);

  // AUTO without a callback loads from disk; a registered destination answers every mode.
  absl::StatusOr<ReplicaHandle> loaded =
      materialize(kCpu, MaterializeMode::kAuto, "cgid:model", disk());
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  EXPECT_EQ(loaded->source, 1);
  // COPY_ONLY into host memory was refused in the table above, yet it succeeds here: the reuse
  // stage runs before the mode is looked at. No disk source is given, so nothing but the
  // registered replica can answer.
  for (MaterializeMode mode :
       {MaterializeMode::kAuto, MaterializeMode::kCopyOnly, MaterializeMode::kLoadOnly}) {
    absl::StatusOr<ReplicaHandle> reused = materialize(kCpu, mode, "cgid:model", std::nullopt);
    ASSERT_TRUE(reused.ok()) << reused.status();
    EXPECT_EQ(reused->source, 3);
  }
  EXPECT_EQ(disk_ingestions_, 1);
}

TEST_F(MaterializationServiceTest, AFailedAutoCallbackFallsBackToDiskUnlessItOwnsTheFallback) {
  // The order matters. With 1 the request fails and registers nothing; with 0 it loads
  // "cgid:model" into host memory. The other way round, the second service would find that replica
  // in the shared registry and never call its callback.
  for (uint8_t owns : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(owns));
    MaterializationDeps d = deps();
    int routed = 0;
    d.auto_callback =
        [&routed](const ResolvedMaterializeRequest&) -> absl::StatusOr<ReplicaHandle> {
      ++routed;
      return absl::UnavailableError("no peer");
    };
    d.callback_owns_disk_fallback = owns;
    MaterializationService service(std::move(d));
    absl::StatusOr<ReplicaHandle> got =
        materialize(service, kCpu, MaterializeMode::kAuto, "cgid:model", disk());
    // The callback is asked exactly once in both rounds: the disk fallback does not route again.
    EXPECT_EQ(routed, 1);
    if (owns == 1) {
      // The callback's own status must come back unchanged, with no disk load tried, although a
      // disk source was given.
      EXPECT_EQ(got.status(), absl::UnavailableError("no peer"));
    } else {
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(got->source, 1);
    }
    // Without a disk source the callback's answer stands either way.
    EXPECT_EQ(materialize(service, gpu(2), MaterializeMode::kAuto, "cgid:elsewhere", std::nullopt)
                  .status()
                  .code(),
              absl::StatusCode::kUnavailable);
  }
}

TEST_F(MaterializationServiceTest, AutoIntoAGpuCopiesALoadedHostReplica) {
  absl::StatusOr<ReplicaHandle> host =
      materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk());
  ASSERT_TRUE(host.ok()) << host.status();
  // Reading the bytes also waits for the load to finish. A host replica that is still loading is
  // no source for the local copy.
  ASSERT_TRUE(bytes_of(*host) == data_);

  // There is no disk source and no AUTO callback, and nothing is registered for this GPU, so the
  // copy from host memory is the one way this request can succeed.
  absl::StatusOr<ReplicaHandle> copy = materialize(gpu(2), MaterializeMode::kAuto, "cgid:model");
  ASSERT_TRUE(copy.ok()) << copy.status();
  EXPECT_EQ(copy->source, 3);
  // The state is already loaded when the call returns because the copy runs on the calling thread.
  EXPECT_EQ(copy->gpu_state, replica::MemoryState::kLoaded);
  EXPECT_NE(copy->gpu_ptr, 0u);
  EXPECT_TRUE(bytes_of(*copy) == data_);
  EXPECT_EQ(disk_ingestions_, 1);
  EXPECT_EQ(listed(), 2u);
}

// A registered GPU replica that only a copy fills and that holds no bytes: one whose memory is
// only allocated is not handed out by the reuse (its host copy is not loaded) but filled by the
// local copy; one whose allocation failed has no memory the copy could write, so the request
// fails and the replica goes, and the next request copies afresh.
TEST_F(MaterializationServiceTest, ARegisteredGpuReplicaWithoutBytesIsLeftToTheLocalCopy) {
  absl::StatusOr<ReplicaHandle> host =
      materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk());
  ASSERT_TRUE(host.ok()) << host.status();
  ASSERT_TRUE(bytes_of(*host) == data_);
  // Registers a GPU replica whose inline source has a size but a null pointer: it knows how many
  // bytes it should hold and has nowhere to load them from, so only a copy can fill it. Its id and
  // device give it the key that a request for "cgid:model" on that GPU looks up.
  auto blank_on = [&](int32_t device) {
    replica::ReplicaConfig config;
    config.source = InlineBufferSource{nullptr, data_.size()};
    config.replica_id = "cgid:model";
    config.device_type = DeviceKey::Kind::kGpu;
    config.local_device_id = device;
    config.pinned_pool = engine_->runtime_context()->memory_pool();
    config.async_runtime = runtime_;
    config.uma_chunk_bytes = kLiveEngineChunk;
    config.expected_size_bytes = data_.size();
    config.staging_chunk_count = 2;
    absl::StatusOr<std::unique_ptr<replica::Replica>> made = replica::Replica::create(config);
    EXPECT_TRUE(made.ok()) << made.status();
    std::shared_ptr<replica::Replica> blank(std::move(*made));
    EXPECT_TRUE(registry().register_instance(blank->key(), blank).ok());
    return blank;
  };

  // Allocated only: the copy fills this very replica.
  std::shared_ptr<replica::Replica> allocated = blank_on(1);
  ASSERT_TRUE(allocated->load_controller()->allocate_memory(MemoryLocation::kGpu).ok());
  // Memory exists but holds no artifact bytes. A reuse that looked only for a GPU pointer would
  // hand out whatever happens to be there.
  ASSERT_EQ(allocated->get_memory_state(MemoryLocation::kGpu), replica::MemoryState::kAllocated);
  absl::StatusOr<ReplicaHandle> filled = materialize(gpu(1), MaterializeMode::kAuto, "cgid:model");
  ASSERT_TRUE(filled.ok()) << filled.status();
  EXPECT_EQ(filled->source, 3);
  EXPECT_EQ(filled->gpu_state, replica::MemoryState::kLoaded);
  // Compares the object, not just the key: the copy filled the registered replica in place and did
  // not replace it with a new one.
  EXPECT_EQ(registry().find(filled->key)->get(), allocated.get());
  EXPECT_TRUE(bytes_of(*filled) == data_);

  // Its allocation failed (the device was full): no GPU pointer to copy to.
  std::shared_ptr<replica::Replica> failed = blank_on(3);
  {
    // Takes all the free memory of device 3 so that the replica's allocation fails, and gives it
    // back straight away. If it were kept, the last request below could not allocate either. The
    // guard makes device 3 current for the allocation.
    void* filler = nullptr;
    cuda::DeviceGuard on_device(3);
    ASSERT_TRUE(on_device.status().ok());
    size_t free_bytes = 0;
    ASSERT_TRUE(cuda::mem_get_info(&free_bytes, nullptr, 3).ok());
    ASSERT_TRUE(cuda::malloc(&filler, free_bytes).ok());
    EXPECT_FALSE(failed->load_controller()->allocate_memory(MemoryLocation::kGpu).ok());
    ASSERT_TRUE(cuda::free(filler).ok());
  }
  ASSERT_EQ(failed->get_memory_state(MemoryLocation::kGpu), replica::MemoryState::kFailed);
  // The device has room again, but the registered replica is still in its failed state, so this
  // request ends without a pointer to copy to. It takes the replica out of the registry on its way
  // out.
  EXPECT_EQ(materialize(gpu(3), MaterializeMode::kAuto, "cgid:model").status(),
            absl::FailedPreconditionError("GPU pointer unavailable for local CPU copy"));
  EXPECT_TRUE(absl::IsNotFound(registry().find(failed->key()).status()));
  // With the failed replica gone, the same request makes a new one and copies into it; the counter
  // below shows that the disk was read only once, for the host replica.
  absl::StatusOr<ReplicaHandle> again = materialize(gpu(3), MaterializeMode::kAuto, "cgid:model");
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->source, 3);
  EXPECT_TRUE(bytes_of(*again) == data_);
  EXPECT_EQ(disk_ingestions_, 1);
}

// A host load from disk reads with as many readers as the engine has I/O threads
// (server.num_threads, at least one), past the four streams a request gets by default and never
// past the operator's setting, whatever the machine; a cap the request sets bounds them, on the
// first load and on the reuse's refill of the released replica alike.
TEST_F(MaterializationServiceTest, AHostLoadReadsWithTheEnginesIoThreadsUpToTheRequestsCap) {
  struct Case {
    const char* name;
    int32_t io_threads;
    std::optional<uint32_t> cap;
    int32_t readers;
  };
  // The expected readers are the I/O threads, raised to at least 1, then lowered to the request's
  // cap if that is above zero. So 0 threads give 1 reader, 6 threads with a cap of 3 give 3, and 6
  // threads with a cap of 0 stay at 6, because 0 stands for no cap.
  const Case cases[] = {{"two_unset", 2, std::nullopt, 2},
                        {"none_unset", 0, std::nullopt, 1},
                        {"six_unset", 6, std::nullopt, 6},
                        {"six_no_cap", 6, 0, 6},
                        {"six_one", 6, 1, 1},
                        {"six_three", 6, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the pipeline and the service are rebuilt with the new thread count; the engine and its
    // registry carry over from the previous case.
    build_service(c.io_threads);
    // A directory of its own: its first load is checked by nothing, so the reuse refills it.
    const fs::path dir = root_ / c.name;
    fs::create_directories(dir);
    const std::string data = write_safetensors(
        dir / "model.safetensors", {{"a", "U8", {2 * kLiveEngineChunk}, 2 * kLiveEngineChunk}});
    const std::string id = absl::StrCat("cgid:", c.name);
    MaterializeHints hints;
    hints.load_streams = c.cap;
    // The newline after the number matters for the match: without it, "conc=1" would also be found
    // in a line that says "conc=10".
    const std::string line =
        absl::StrCat("async load start; target=", static_cast<int>(MemoryLocation::kCpu),
                     ", conc=", c.readers, "\n");
    common::memory::testing::LogCapture log;
    absl::StatusOr<ReplicaHandle> first =
        materialize(kCpu, MaterializeMode::kLoadOnly, id, DiskSource{dir}, hints);
    ASSERT_TRUE(first.ok()) << first.status();
    ASSERT_TRUE(bytes_of(*first) == data);
    EXPECT_EQ(log.count(line), 1) << log.text();

    // Releasing frees the bytes but leaves the replica registered, so the next request takes the
    // reuse stage and loads the same replica again.
    std::shared_ptr<replica::Replica> held = *registry().find(first->key);
    ASSERT_TRUE(held->release_memory(MemoryLocation::kCpu).ok());
    absl::StatusOr<ReplicaHandle> refilled =
        materialize(kCpu, MaterializeMode::kLoadOnly, id, DiskSource{dir}, hints);
    ASSERT_TRUE(refilled.ok()) << refilled.status();
    // These bytes never passed a check, so the reuse reloads them itself and reports source 3. A
    // replica that was once verified goes through the disk ingestion instead and reports source 1.
    EXPECT_EQ(refilled->source, 3);
    ASSERT_TRUE(bytes_of(*refilled) == data);
    // The capture started before the first load and keeps counting, so 2 means one matching line
    // for the first load and one for the refill, both with the same number of readers.
    EXPECT_EQ(log.count(line), 2) << log.text();
    ASSERT_TRUE(engine_->replica_runtime().retire_replica(first->key).ok());
  }
}

// A GPU replica copied from a loaded host replica is verified exactly when its source was: a
// checked "mi2:" load passes its mark on, a "cgid:" directory without a descriptor (checked by
// nothing) does not.
TEST_F(MaterializationServiceTest, AGpuCopyCarriesItsHostSourcesVerifiedMark) {
  const std::string id = mi2_id_of(dir_);
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());
  const fs::path plain = root_ / "plain";
  fs::create_directories(plain);
  write_safetensors(plain / "model.safetensors", {{"c", "U8", {700}, 700}});
  struct Case {
    std::string id;
    DiskSource source;
    bool verified;
  };
  // The two cases have different ids, so both can use GPU 1 without one finding the other's
  // replica.
  const Case cases[] = {{id, disk(), true}, {"cgid:plain", DiskSource{plain}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    absl::StatusOr<ReplicaHandle> host = materialize(kCpu, MaterializeMode::kLoadOnly, c.id, c.source);
    ASSERT_TRUE(host.ok()) << host.status();
    ASSERT_EQ(host->verified, c.verified);
    // No disk source is passed, so the GPU replica can get its bytes only from the host replica,
    // and its mark can come only from there too.
    absl::StatusOr<ReplicaHandle> copy = materialize(gpu(1), MaterializeMode::kAuto, c.id);
    ASSERT_TRUE(copy.ok()) << copy.status();
    EXPECT_EQ(copy->source, 3);
    EXPECT_EQ(copy->verified, c.verified);
    // Served again from the GPU replica, which keeps what its copy said.
    absl::StatusOr<ReplicaHandle> reused = materialize(gpu(1), MaterializeMode::kAuto, c.id);
    ASSERT_TRUE(reused.ok()) << reused.status();
    EXPECT_EQ(reused->verified, c.verified);
  }
}

TEST_F(MaterializationServiceTest, CopyOnlyReportsThroughTheNewReplicasOwnSignal) {
  absl::StatusOr<ReplicaHandle> source =
      materialize(gpu(0), MaterializeMode::kLoadOnly, "cgid:model", disk());
  ASSERT_TRUE(source.ok()) << source.status();
  // COPY_ONLY takes a loaded GPU replica as its source; reading the bytes first waits until this
  // one is.
  ASSERT_TRUE(bytes_of(*source) == data_);

  absl::StatusOr<ReplicaHandle> copy =
      materialize(gpu(1), MaterializeMode::kCopyOnly, "cgid:model");
  ASSERT_TRUE(copy.ok()) << copy.status();
  EXPECT_EQ(copy->source, 3);
  EXPECT_TRUE(bytes_of(*copy) == data_);
  absl::StatusOr<std::shared_ptr<replica::Replica>> made = registry().find(copy->key);
  ASSERT_TRUE(made.ok());
  // Compares the signal objects themselves: the handle holds the replica's own GPU signal, so
  // whoever reuses this replica later waits on the same one.
  EXPECT_EQ(copy->ready, (*made)->ready_signal(MemoryLocation::kGpu));

  // A copy that fails still answers with a handle; its signal holds the failure and the replica
  // is no longer registered, so the next request does not reuse it. The target device is full
  // for the failing copy; retired by the engine, and by the service itself without retire_replica.
  for (const bool engine_retires : {true, false}) {
    SCOPED_TRACE(engine_retires);
    // Each round needs a GPU with no replica on it. GPU 0 holds the source and GPU 1 the first
    // copy, and the retry at the end of a round leaves a replica on the device it used, so a
    // shared device would be answered by reuse and never copy.
    const int32_t device = engine_retires ? 3 : 2;
    MaterializationDeps d = deps();
    // An empty callback makes the service take the key out of the registry and free the GPU memory
    // on its own; the outcome for the caller has to be the same.
    if (!engine_retires) d.retire_replica = nullptr;
    MaterializationService service(std::move(d));
    void* filler = nullptr;
    {
      cuda::DeviceGuard on_device(device);
      ASSERT_TRUE(on_device.status().ok());
      size_t free_bytes = 0;
      ASSERT_TRUE(cuda::mem_get_info(&free_bytes, nullptr, device).ok());
      ASSERT_TRUE(cuda::malloc(&filler, free_bytes).ok());
    }
    absl::StatusOr<ReplicaHandle> failed =
        materialize(service, gpu(device), MaterializeMode::kCopyOnly, "cgid:model", std::nullopt);
    // Freed before the assertions that follow, so a failure among them does not leave the device
    // full, and so the retry has room to allocate.
    ASSERT_TRUE(cuda::free(filler).ok());
    ASSERT_TRUE(failed.ok()) << failed.status();
    ASSERT_NE(failed->ready, nullptr);
    // A zero wait only looks at the signal. The copy ran on the calling thread, so its failure has
    // to be recorded by the time the handle is returned.
    std::optional<absl::Status> outcome = failed->ready->wait_for(absl::ZeroDuration());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->ok());
    EXPECT_TRUE(absl::IsNotFound(registry().find(failed->key).status()));
    // Counted after the failed copy is gone, so the one extra replica below can only be the
    // retry's.
    const size_t before = listed();
    absl::StatusOr<ReplicaHandle> retry =
        materialize(service, gpu(device), MaterializeMode::kCopyOnly, "cgid:model", std::nullopt);
    ASSERT_TRUE(retry.ok()) << retry.status();
    EXPECT_TRUE(bytes_of(*retry) == data_);
    EXPECT_EQ(listed(), before + 1);
  }
}

TEST_F(MaterializationServiceTest, AReplicaAwaitingVerificationIsNeitherReusedNorCopied) {
  absl::StatusOr<ReplicaHandle> host =
      materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk());
  ASSERT_TRUE(host.ok()) << host.status();
  ASSERT_TRUE(bytes_of(*host) == data_);
  absl::StatusOr<ReplicaHandle> device =
      materialize(gpu(0), MaterializeMode::kLoadOnly, "cgid:model", disk());
  ASSERT_TRUE(device.ok()) << device.status();
  ASSERT_TRUE(bytes_of(*device) == data_);
  std::shared_ptr<replica::Replica> cpu_replica = *registry().find(host->key);
  std::shared_ptr<replica::Replica> gpu_replica = *registry().find(device->key);
  // The marks are set by hand on replicas whose bytes are in fact sound, so the mark alone must be
  // what keeps the service from using them.
  cpu_replica->set_verification_pending(true);
  gpu_replica->set_verification_pending(true);

  // No local copy from the host replica, no device copy from the GPU one.
  EXPECT_EQ(materialize(gpu(1), MaterializeMode::kAuto, "cgid:model").status().code(),
            absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(materialize(gpu(1), MaterializeMode::kCopyOnly, "cgid:model").status().code(),
            absl::StatusCode::kFailedPrecondition);
  // A load of the pending destination verifies it itself before answering.
  absl::StatusOr<ReplicaHandle> verified =
      materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:model", disk());
  ASSERT_TRUE(verified.ok()) << verified.status();
  // The pending replica was not handed out as a reuse: the disk ingestion ran again and cleared
  // the mark on that same replica. The counter is 3, for the two loads at the start and this one.
  EXPECT_EQ(verified->source, 1);
  EXPECT_FALSE(cpu_replica->verification_pending());
  EXPECT_EQ(disk_ingestions_, 3);

  // A checked host replica is not copied into a GPU destination still being verified: the digest
  // would cover bytes that change under it. The request loads and checks the destination itself.
  ASSERT_TRUE(gpu_replica->verification_pending());
  absl::StatusOr<ReplicaHandle> into_pending =
      materialize(gpu(0), MaterializeMode::kAuto, "cgid:model", disk());
  ASSERT_TRUE(into_pending.ok()) << into_pending.status();
  EXPECT_EQ(into_pending->source, 1);
  EXPECT_FALSE(gpu_replica->verification_pending());
  EXPECT_EQ(disk_ingestions_, 4);
}

TEST_F(MaterializationServiceTest, RacingLoadsOfOneKeyShareOneVerifiedReplica) {
  constexpr int kRequests = 4;
  // Sized before the threads start, so each thread writes its own element and the vector is never
  // resized under them. The placeholder status would show a thread that did not store its result.
  std::vector<absl::StatusOr<ReplicaHandle>> got(kRequests, absl::UnknownError("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([this, &got, i] {
      got[i] = materialize(gpu(2), MaterializeMode::kLoadOnly, "cgid:model", disk());
    });
  }
  for (std::thread& t : threads) t.join();
  for (const absl::StatusOr<ReplicaHandle>& handle : got) {
    ASSERT_TRUE(handle.ok()) << handle.status();
    EXPECT_TRUE(bytes_of(*handle) == data_);
  }
  // Whoever registered first, the others ended on the same replica: one entry is listed, and it
  // must not be left waiting for its verification.
  EXPECT_EQ(listed(), 1u);
  absl::StatusOr<std::shared_ptr<replica::Replica>> one = registry().find(got[0]->key);
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE((*one)->verification_pending());
}

TEST_F(MaterializationServiceTest, AReplicaRetiredWhileItsBytesAreCheckedIsNeverPassed) {
  const std::string id = mi2_id_of(dir_);
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());
  MaterializeHints digest;
  // The cases differ in how much is hashed, because a replica retired in the middle must be
  // refused whether or not there was a digest to compute.
  digest.full_digest_mode = 2;
  MaterializeHints trusted;  // read-only source, never exported: nothing is hashed
  trusted.source_write_policy = 2;
  trusted.export_policy = 1;
  struct Case {
    const char* name;
    DeviceKey target;
    MaterializeHints hints;
  };
  const Case cases[] = {
      {"host, full digest", kCpu, digest},
      {"gpu, full digest", gpu(0), digest},
      {"host, trusted read-only", kCpu, trusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the first replica alive after it is retired, so that its pending mark can still be
    // read and its address compared with that of its successor.
    std::shared_ptr<replica::Replica> first;
    std::optional<absl::StatusOr<ReplicaHandle>> waited;
    std::thread waiter;
    // Once the first ingestion has checked its bytes, a second request waits for its verdict
    // and the replica is retired before the bytes are marked as passed.
    before_pass_ = [&](const materialization::runtime::pipeline::IngestionContext& ctx) {
      // The waiting request ends up running an ingestion of its own, which calls this hook as
      // well. Without this return it would assign a new thread over one that is still joinable,
      // which ends the process.
      if (first != nullptr) return;  // the waiting request's own ingestion
      // Set before the thread is started, so the hook sees a non-null value when the second
      // request's ingestion reaches it.
      first = ctx.replica;
      waiter = std::thread(
          [&] { waited = materialize(c.target, MaterializeMode::kLoadOnly, id, disk(), c.hints); });
      // The retire must come after the second request is really waiting for this replica's
      // verdict. Any earlier, that request could find nothing registered and load on its own, and
      // the wait would never be exercised.
      ASSERT_TRUE(first->await_verification_waiter_for_testing(absl::Seconds(30)));
      EXPECT_TRUE(engine_->replica_runtime().retire_replica(first->key()).ok());
    };
    absl::StatusOr<ReplicaHandle> retired =
        materialize(c.target, MaterializeMode::kLoadOnly, id, disk(), c.hints);
    // Joined before the hook is cleared, since the second request may still be running an
    // ingestion that reads it. The thread exists only if the hook ran far enough to start it,
    // hence the question.
    if (waiter.joinable()) waiter.join();
    before_pass_ = nullptr;
    EXPECT_EQ(retired.status().code(), absl::StatusCode::kAborted) << retired.status();
    EXPECT_TRUE(absl::StrContains(retired.status().message(),
                                  "was retired while its bytes were being verified"));
    ASSERT_NE(first, nullptr);
    // The check of the bytes had succeeded, but the retire came before the pass, so the mark must
    // stay.
    EXPECT_TRUE(first->verification_pending());  // never passed
    // The waiting request got a replica of its own, loaded and verified.
    ASSERT_TRUE(waited.has_value());
    ASSERT_TRUE(waited->ok()) << waited->status();
    EXPECT_EQ((*waited)->source, 1);
    EXPECT_TRUE(bytes_of(**waited) == data_);
    absl::StatusOr<std::shared_ptr<replica::Replica>> now = registry().find((*waited)->key);
    ASSERT_TRUE(now.ok());
    // Both requests used the same key, so the registry now holds the second request's replica
    // where the first one's used to be.
    EXPECT_NE(now->get(), first.get());
    EXPECT_FALSE((*now)->verification_pending());
    EXPECT_EQ(listed(), 1u);
    (void)engine_->replica_runtime().retire_replica((*waited)->key);
  }
}

TEST_F(MaterializationServiceTest, AReusedReplicaKeepsItsVerifiedMarkOnlyWhileItHoldsTheBytes) {
  const std::string id = mi2_id_of(dir_);
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());
  for (const DeviceKey& target : {kCpu, gpu(1)}) {
    SCOPED_TRACE(target.device_id);
    // The mark belongs to a memory location and not to the replica as a whole, so the test has to
    // release and ask about the side that this target uses.
    const MemoryLocation where =
        target.kind == DeviceKey::Kind::kGpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
    absl::StatusOr<ReplicaHandle> first = materialize(target, MaterializeMode::kLoadOnly, id, disk());
    ASSERT_TRUE(first.ok()) << first.status();
    EXPECT_EQ(first->source, 1);
    EXPECT_TRUE(first->verified);
    absl::StatusOr<ReplicaHandle> reused = materialize(target, MaterializeMode::kLoadOnly, id, disk());
    ASSERT_TRUE(reused.ok()) << reused.status();
    EXPECT_EQ(reused->source, 3);
    EXPECT_TRUE(reused->verified);

    // Released: the same replica is filled again from its directory and its bytes are checked
    // again before it is handed out.
    std::shared_ptr<replica::Replica> held = *registry().find(first->key);
    ASSERT_TRUE(held->release_memory(where).ok());
    // Releasing takes the mark away at once. The replica can be loaded again later, but the
    // earlier check says nothing about those new bytes.
    EXPECT_FALSE(held->bytes_verified(where));
    const int ingestions = disk_ingestions_;
    absl::StatusOr<ReplicaHandle> reloaded =
        materialize(target, MaterializeMode::kLoadOnly, id, disk());
    ASSERT_TRUE(reloaded.ok()) << reloaded.status();
    // Source 1 although the replica object is the same one, as the pointer comparison below shows:
    // a replica that once passed its check is filled through the verifying disk ingestion, which
    // reports itself as a disk load.
    EXPECT_EQ(reloaded->source, 1);
    EXPECT_TRUE(reloaded->verified);
    EXPECT_EQ(disk_ingestions_, ingestions + 1);
    EXPECT_EQ(registry().find(first->key)->get(), held.get());
    EXPECT_FALSE(held->verification_pending());
    EXPECT_TRUE(bytes_of(*reloaded) == data_);
    absl::StatusOr<ReplicaHandle> after = materialize(target, MaterializeMode::kLoadOnly, id, disk());
    ASSERT_TRUE(after.ok()) << after.status();
    EXPECT_EQ(after->source, 3);
    EXPECT_TRUE(after->verified);

    // A retired replica's bytes count as checked no longer; the next load checks its own.
    ASSERT_TRUE(engine_->replica_runtime().retire_replica(first->key).ok());
    // The local pointer keeps the retired replica alive, and it still must not report its bytes as
    // checked.
    EXPECT_FALSE(held->bytes_verified(where));
    absl::StatusOr<ReplicaHandle> fresh = materialize(target, MaterializeMode::kLoadOnly, id, disk());
    ASSERT_TRUE(fresh.ok()) << fresh.status();
    EXPECT_EQ(fresh->source, 1);
    EXPECT_TRUE(fresh->verified);
  }
  // A load that checked nothing (a "cgid:" directory without a descriptor) is not verified when
  // reused either.
  const fs::path plain = root_ / "plain";
  fs::create_directories(plain);
  write_safetensors(plain / "model.safetensors", {{"c", "U8", {700}, 700}});
  absl::StatusOr<ReplicaHandle> unchecked =
      materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:plain", DiskSource{plain});
  ASSERT_TRUE(unchecked.ok()) << unchecked.status();
  // A "cgid:" directory without a descriptor offers no hash to compare with, so the load succeeds
  // but makes no claim about the bytes.
  EXPECT_FALSE(unchecked->verified);
  absl::StatusOr<ReplicaHandle> again =
      materialize(kCpu, MaterializeMode::kLoadOnly, "cgid:plain", DiskSource{plain});
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->source, 3);
  EXPECT_FALSE(again->verified);
}

// Rewrites one byte of `file` and puts its modification time back, as a change that no size or
// time check notices.
void flip_byte_keeping_times(const fs::path& file, size_t from_end) {
  // Taken before the write, which would update it, and put back as the last step.
  const fs::file_time_type written = fs::last_write_time(file);
  std::string bytes = read_file(file);
  // Changes a single bit from_end bytes before the end: with 5, in a file of 1000 bytes, the one
  // at index 995. from_end must lie between 1 and the file size. A second call with the same value
  // undoes the first.
  bytes[bytes.size() - from_end] ^= 0x20;
  write_file(file, bytes);
  fs::last_write_time(file, written);
}

TEST_F(MaterializationServiceTest, AReleasedReplicaIsRefilledOnlyThroughItsCheck) {
  const std::string id = mi2_id_of(dir_);
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());
  const fs::path file = dir_ / "model.safetensors";
  struct Case {
    const char* name;
    DeviceKey target;
    MaterializeMode mode;
    bool with_disk_source;  // the refill reads the replica's own directory either way
  };
  // Two cases share GPU 1, which works because each case retires its replica at the end. The
  // COPY_ONLY case has no other GPU replica to copy from: it succeeds because the refill belongs
  // to the reuse stage, before the mode is considered.
  const Case cases[] = {
      {"host_load_only", kCpu, MaterializeMode::kLoadOnly, true},
      {"host_without_disk_source", kCpu, MaterializeMode::kLoadOnly, false},
      {"gpu_load_only", gpu(1), MaterializeMode::kLoadOnly, true},
      {"gpu_auto_without_disk_source", gpu(0), MaterializeMode::kAuto, false},
      {"gpu_copy_only", gpu(1), MaterializeMode::kCopyOnly, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemoryLocation where =
        c.target.kind == DeviceKey::Kind::kGpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
    // The request under test, used once on sound bytes and once on changed ones. The first load
    // always names the directory, so the cases without a disk source can be served only because
    // the replica remembers it.
    auto request = [&] {
      return materialize(c.target, c.mode, id,
                         c.with_disk_source ? std::optional<DiskSource>(disk()) : std::nullopt);
    };
    absl::StatusOr<ReplicaHandle> first =
        materialize(c.target, MaterializeMode::kLoadOnly, id, disk());
    ASSERT_TRUE(first.ok()) << first.status();
    ASSERT_TRUE(first->verified);
    std::shared_ptr<replica::Replica> held = *registry().find(first->key);

    // Sound bytes on disk: the refill passes, the same replica is served again.
    ASSERT_TRUE(held->release_memory(where).ok());
    absl::StatusOr<ReplicaHandle> refilled = request();
    ASSERT_TRUE(refilled.ok()) << refilled.status();
    EXPECT_TRUE(refilled->verified);
    EXPECT_EQ(refilled->key, first->key);
    EXPECT_TRUE(bytes_of(*refilled) == data_);

    // A byte changed under the released replica: the refill's check fails, nothing is handed
    // out and the replica is gone.
    flip_byte_keeping_times(file, 5);
    ASSERT_TRUE(held->release_memory(where).ok());
    absl::StatusOr<ReplicaHandle> refused = request();
    EXPECT_EQ(refused.status().code(), absl::StatusCode::kDataLoss) << refused.status();
    EXPECT_EQ(refused.status().message(), load_mismatch_in(dir_));
    EXPECT_TRUE(absl::IsNotFound(registry().find(first->key).status()));
    EXPECT_EQ(listed(), 0u);
    // The test's pointer keeps the refused replica alive, which lets it confirm that the changed
    // bytes were not left there in a loaded state.
    EXPECT_NE(held->get_memory_state(where), replica::MemoryState::kLoaded);

    // The next request does not get the changed bytes either, and once the file is sound again a
    // fresh load serves it.
    EXPECT_FALSE(materialize(c.target, MaterializeMode::kLoadOnly, id, disk()).ok());
    EXPECT_EQ(listed(), 0u);
    // The same call again flips the bit back, so the file is as it was for the fresh load and for
    // the next case.
    flip_byte_keeping_times(file, 5);
    absl::StatusOr<ReplicaHandle> fresh =
        materialize(c.target, MaterializeMode::kLoadOnly, id, disk());
    ASSERT_TRUE(fresh.ok()) << fresh.status();
    EXPECT_EQ(fresh->source, 1);
    EXPECT_TRUE(fresh->verified);
    EXPECT_TRUE(bytes_of(*fresh) == data_);
    ASSERT_TRUE(engine_->replica_runtime().retire_replica(fresh->key).ok());
  }
}

// A refill whose load fails (the file lost its tail) leaves no bytes behind and no pending mark:
// once the file is whole again a request by id alone is refilled and checked as before.
TEST_F(MaterializationServiceTest, AFailedRefillLeavesTheReplicaRefillable) {
  const std::string id = mi2_id_of(dir_);
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());
  const fs::path file = dir_ / "model.safetensors";
  absl::StatusOr<ReplicaHandle> first = materialize(kCpu, MaterializeMode::kLoadOnly, id, disk());
  ASSERT_TRUE(first.ok()) << first.status();
  std::shared_ptr<replica::Replica> held = *registry().find(first->key);
  ASSERT_TRUE(held->release_memory(MemoryLocation::kCpu).ok());

  const uintmax_t whole = fs::file_size(file);
  // Kept in the storage root and not in the model directory, so the extra file cannot become part
  // of the artifact that is loaded.
  const fs::path saved = root_ / "whole.safetensors";
  fs::copy_file(file, saved);
  // Cuts 64 bytes off the end, which fall within tensor "b". The header still promises the full
  // 900, so reading runs out of data before any hash could be compared.
  fs::resize_file(file, whole - 64);
  absl::StatusOr<ReplicaHandle> failed =
      materialize(kCpu, MaterializeMode::kLoadOnly, id, std::nullopt);
  EXPECT_FALSE(failed.ok());
  // If the replica is still registered, it must be neither pending, which would keep it from being
  // reused, nor loaded, which would offer incomplete bytes to the next request.
  if (absl::StatusOr<std::shared_ptr<replica::Replica>> still = registry().find(first->key);
      still.ok()) {
    EXPECT_FALSE((*still)->verification_pending());
    EXPECT_NE((*still)->get_memory_state(MemoryLocation::kCpu), replica::MemoryState::kLoaded);
  }

  fs::copy_file(saved, file, fs::copy_options::overwrite_existing);
  // Names no disk source, so it can succeed only if the failed attempt left the replica registered
  // together with its own directory.
  absl::StatusOr<ReplicaHandle> again =
      materialize(kCpu, MaterializeMode::kLoadOnly, id, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_TRUE(again->verified);
  EXPECT_TRUE(bytes_of(*again) == data_);
}

// Another road (a memory-tier lease binding) loads a released host replica again from its own
// source without a check: the reuse checks those bytes before it hands them out.
TEST_F(MaterializationServiceTest, BytesReloadedWithoutTheirCheckAreCheckedBeforeReuse) {
  const std::string id = mi2_id_of(dir_);
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());
  // The sound round comes first and retires its replica, so the second round starts with a fresh,
  // verified load. The flipped round leaves the file changed, which does no harm because nothing
  // reads it afterwards.
  for (const bool flipped : {false, true}) {
    SCOPED_TRACE(flipped ? "flipped" : "sound");
    absl::StatusOr<ReplicaHandle> first = materialize(kCpu, MaterializeMode::kLoadOnly, id, disk());
    ASSERT_TRUE(first.ok()) << first.status();
    std::shared_ptr<replica::Replica> held = *registry().find(first->key);
    ASSERT_TRUE(held->release_memory(MemoryLocation::kCpu).ok());
    if (flipped) flip_byte_keeping_times(dir_ / "model.safetensors", 5);
    // Goes straight to the replica, past the service and the pipeline, so the bytes are loaded
    // without being compared with the id.
    ASSERT_TRUE(
        std::move(held->ensure_loaded_async(MemoryLocation::kCpu, 4)).get(absl::Seconds(30)).ok());
    // The state the test is about: the bytes are loaded, yet the mark is gone, so being loaded is
    // not enough for a replica that once passed its check.
    ASSERT_FALSE(held->bytes_verified(MemoryLocation::kCpu));

    // Without a disk source, the replica's own directory is all the service has to check against.
    // A sound file gives back the same replica with its mark restored; a changed one fails the
    // request and removes the replica.
    absl::StatusOr<ReplicaHandle> reused = materialize(kCpu, MaterializeMode::kLoadOnly, id);
    if (!flipped) {
      ASSERT_TRUE(reused.ok()) << reused.status();
      EXPECT_TRUE(reused->verified);
      EXPECT_EQ(registry().find(first->key)->get(), held.get());
      absl::StatusOr<ReplicaHandle> again = materialize(kCpu, MaterializeMode::kLoadOnly, id);
      ASSERT_TRUE(again.ok()) << again.status();
      EXPECT_EQ(again->source, 3);
      EXPECT_TRUE(again->verified);
      ASSERT_TRUE(engine_->replica_runtime().retire_replica(first->key).ok());
      continue;
    }
    EXPECT_EQ(reused.status().code(), absl::StatusCode::kDataLoss) << reused.status();
    EXPECT_TRUE(absl::IsNotFound(registry().find(first->key).status()));
    EXPECT_EQ(listed(), 0u);
  }
}

// A GPU replica whose bytes once passed their check, released since, beside a host replica that
// another road loaded again without a check: the GPU replica is refilled through its checked
// reload, not copied from those unchecked host bytes (which would come back as unchecked, or as
// changed bytes the check would have refused).
TEST_F(MaterializationServiceTest, AReleasedGpuReplicaIsNotRefilledFromUncheckedHostBytes) {
  const std::string id = mi2_id_of(dir_);
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());
  absl::StatusOr<ReplicaHandle> host = materialize(kCpu, MaterializeMode::kLoadOnly, id, disk());
  ASSERT_TRUE(host.ok()) << host.status();
  absl::StatusOr<ReplicaHandle> gpu_first =
      materialize(gpu(1), MaterializeMode::kLoadOnly, id, disk());
  ASSERT_TRUE(gpu_first.ok()) << gpu_first.status();
  ASSERT_TRUE(gpu_first->verified);
  std::shared_ptr<replica::Replica> host_replica = *registry().find(host->key);
  std::shared_ptr<replica::Replica> gpu_replica = *registry().find(gpu_first->key);
  // Both replicas stay registered through the sound round, so the second round uses them again. In
  // the flipped round the host replica really does hold changed bytes, which a copy would carry to
  // the GPU.
  for (const bool flipped : {false, true}) {
    SCOPED_TRACE(flipped ? "flipped" : "sound");
    ASSERT_TRUE(host_replica->release_memory(MemoryLocation::kCpu).ok());
    if (flipped) flip_byte_keeping_times(dir_ / "model.safetensors", 5);
    ASSERT_TRUE(std::move(host_replica->ensure_loaded_async(MemoryLocation::kCpu, 4))
                    .get(absl::Seconds(30))
                    .ok());
    ASSERT_FALSE(host_replica->bytes_verified(MemoryLocation::kCpu));
    ASSERT_TRUE(gpu_replica->release_memory(MemoryLocation::kGpu).ok());

    // AUTO is the mode that would also allow a copy from host memory, and a loaded host replica is
    // there. Getting verified bytes, or DataLoss in the flipped round, shows that the checked
    // refill was chosen.
    absl::StatusOr<ReplicaHandle> refilled = materialize(gpu(1), MaterializeMode::kAuto, id);
    if (flipped) {
      EXPECT_EQ(refilled.status().code(), absl::StatusCode::kDataLoss) << refilled.status();
      EXPECT_TRUE(absl::IsNotFound(registry().find(gpu_first->key).status()));
      continue;
    }
    ASSERT_TRUE(refilled.ok()) << refilled.status();
    EXPECT_EQ(refilled->key, gpu_first->key);
    EXPECT_TRUE(refilled->verified);
    EXPECT_TRUE(bytes_of(*refilled) == data_);
  }
}

// A retire while the loaded bytes are still being hashed (the hashing that ran beside the load
// is not finished, the check of the bytes has not run) frees nothing under the hashing: the bytes
// stay as loaded, pinned, until the ingestion has ended (ABORTED: retired meanwhile), and then
// nothing of it holds them any more.
TEST_F(MaterializationServiceTest, ARetireWhileTheBytesAreHashedFreesNothingUnderTheHashing) {
  const std::string id = mi2_id_of(dir_);
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());
  MaterializeHints digest;
  // Asks for a full digest, so that a hasher is at work beside the load when the hook runs.
  digest.full_digest_mode = 2;
  std::shared_ptr<replica::Replica> held;
  before_verification_ = [&](const materialization::runtime::pipeline::IngestionContext& ctx) {
    // A strong reference taken before the retire, so that the replica and its memory can still be
    // looked at after the ingestion is over.
    held = ctx.replica;
    ASSERT_NE(ctx.load_hasher, nullptr);  // the digest is hashed beside the load
    ASSERT_NE(ctx.chain_hasher, nullptr);  // and so are the verification metadata's chains
    ASSERT_TRUE(engine_->replica_runtime().retire_replica(held->key()).ok());
    // The memory is asked for under the replica's key even though the key has just been retired:
    // the allocation has to outlast its entry in the registry while something still reads it.
    const replica::UnifiedMemoryAuthority& memory = *held->load_controller()->memory_authority();
    const auto* base = static_cast<const char*>(memory.cpu_base(held->key()));
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(std::string(base, data_.size()) == data_) << "bytes freed under the hashing";
    // Every chunk must be pinned at this moment, since the hashing may read any of them.
    for (const replica::ChunkSnapshot& chunk : memory.chunk_snapshot(held->key())) {
      EXPECT_GT(chunk.pin_count, 0) << chunk.index;
    }
  };
  absl::StatusOr<ReplicaHandle> retired =
      materialize(kCpu, MaterializeMode::kLoadOnly, id, disk(), digest);
  before_verification_ = nullptr;
  EXPECT_EQ(retired.status().code(), absl::StatusCode::kAborted) << retired.status();
  // A failed ASSERT inside the hook leaves only the hook, so the test confirms here that the hook
  // ran before it uses the pointer.
  ASSERT_NE(held, nullptr);
  // The authority and the key are copied out now because both are needed after the last reference
  // to the replica is dropped.
  std::shared_ptr<replica::UnifiedMemoryAuthority> memory =
      held->load_controller()->memory_authority();
  const loading::ReplicaKey key = held->key();
  // The ingestion has returned, so its pins must be gone. One left over would keep the memory of a
  // retired replica in use.
  for (const replica::ChunkSnapshot& chunk : memory->chunk_snapshot(key)) {
    EXPECT_EQ(chunk.pin_count, 0) << chunk.index;
  }
  held.reset();  // the last holder of the retired replica: its memory goes now
  EXPECT_FALSE(memory->has_allocation(key));
  EXPECT_EQ(listed(), 0u);
}

TEST_F(MaterializationServiceTest, AReuseDuringARefillsCheckGetsNoUncheckedBytes) {
  const std::string id = mi2_id_of(dir_);
  const std::vector<std::string> parts = absl::StrSplit(id, ':');
  ASSERT_TRUE(verification::write_artifact_descriptor(dir_, parts[1], parts[2], {}).ok());
  absl::StatusOr<ReplicaHandle> first = materialize(kCpu, MaterializeMode::kLoadOnly, id, disk());
  ASSERT_TRUE(first.ok()) << first.status();
  std::shared_ptr<replica::Replica> held = *registry().find(first->key);
  ASSERT_TRUE(held->release_memory(MemoryLocation::kCpu).ok());

  // The refill's bytes are loaded and checked but not yet passed: a reuse now is not served them.
  std::optional<absl::StatusOr<ReplicaHandle>> during;
  before_pass_ = [&](const materialization::runtime::pipeline::IngestionContext& ctx) {
    if (during.has_value()) return;
    EXPECT_EQ(ctx.replica.get(), held.get());
    // The replica looks fully loaded here, so a reuse that went by the memory state alone would
    // hand out bytes that have not been passed.
    EXPECT_EQ(held->get_memory_state(MemoryLocation::kCpu), replica::MemoryState::kLoaded);
    // Made from inside the refill, before it has finished. It names no disk source, so it has
    // nothing to fall back on and must come back with an error, not with the bytes.
    during = materialize(kCpu, MaterializeMode::kLoadOnly, id);
  };
  absl::StatusOr<ReplicaHandle> refilled = materialize(kCpu, MaterializeMode::kLoadOnly, id);
  before_pass_ = nullptr;
  ASSERT_TRUE(refilled.ok()) << refilled.status();
  EXPECT_TRUE(refilled->verified);
  ASSERT_TRUE(during.has_value());
  EXPECT_FALSE(during->ok());
  // The same request succeeds as a plain reuse once the refill has passed its bytes, so the
  // refusal was only for the time of the check.
  absl::StatusOr<ReplicaHandle> after = materialize(kCpu, MaterializeMode::kLoadOnly, id);
  ASSERT_TRUE(after.ok()) << after.status();
  EXPECT_EQ(after->source, 3);
  EXPECT_TRUE(after->verified);
}

TEST_F(MaterializationServiceTest, HandlesOfAViewCarryItsIndexAndDataHash) {
  absl::StatusOr<loader::ArtifactTensorIndex> index = loader::read_tensor_index(dir_);
  ASSERT_TRUE(index.ok()) << index.status();
  // Selects tensor "b" alone. The plan must not be the identity, or the view would be the whole
  // artifact and its hash and index would show nothing of their own.
  absl::StatusOr<materialization::view::CompactViewPlan> plan =
      materialization::view::compile_view_plan_compact_for_subset(index->canonical_index_json, {},
                                                                  {"b"});
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_FALSE(plan->is_identity);
  // A loaded host replica of the view "b-only" (tensor b alone), as a view load leaves it.
  replica::ReplicaConfig config;
  config.source = DiskLoader::Options{dir_.string()};
  config.replica_id = "cgid:model";
  config.pinned_pool = engine_->runtime_context()->memory_pool();
  config.async_runtime = runtime_;
  config.uma_chunk_bytes = kLiveEngineChunk;
  config.staging_chunk_count = 2;
  config.cpu_shared_memory = true;
  config.view_id = "b-only";
  // The same plan later gives the expected index text, so the handle must carry the index of this
  // view and not that of the full artifact.
  config.view_plan = *plan;
  absl::StatusOr<std::unique_ptr<replica::Replica>> made = replica::Replica::create(config);
  ASSERT_TRUE(made.ok()) << made.status();
  std::shared_ptr<replica::Replica> view(std::move(*made));
  // Loaded before it is registered, so that no request can find the view without its bytes.
  ASSERT_TRUE(
      std::move(view->ensure_loaded_async(MemoryLocation::kCpu, 1)).get(absl::Seconds(30)).ok());
  ASSERT_TRUE(registry().register_instance(view->key(), view).ok());
  // The view holds just "b", the 900 bytes that start at offset 2 * kLiveEngineChunk, so its hash
  // is taken over those and not over the whole file.
  const std::string tensor_b = data_.substr(2 * kLiveEngineChunk);
  absl::StatusOr<std::string> want =
      common::compute_data_multihash(tensor_b.data(), tensor_b.size());
  ASSERT_TRUE(want.ok());

  struct Case {
    const char* name;
    DeviceKey target;
    bool need_hash;
    uint8_t source;
  };
  // The GPU case needs the registered host view as its source. The copy must carry the view's
  // index and hash along with its bytes.
  const Case cases[] = {
      {"host_reuse", kCpu, true, 3},
      {"host_reuse_without_hash", kCpu, false, 3},
      {"gpu_local_copy", gpu(1), true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaterializeHints hints;
    hints.need_view_data_hash = c.need_hash;
    // The view id is part of the replica's key; without the variant the request would look for the
    // full artifact, which is not registered.
    hints.variant = loading::VariantIdentity{"cgid:model", "b-only"};
    absl::StatusOr<ReplicaHandle> handle =
        materialize(c.target, MaterializeMode::kAuto, "cgid:model", std::nullopt, hints);
    ASSERT_TRUE(handle.ok()) << handle.status();
    EXPECT_EQ(handle->source, c.source);
    EXPECT_EQ(handle->key.view_id, "b-only");
    EXPECT_TRUE(bytes_of(*handle) == tensor_b);
    // The index comes with each of these handles, while the hash on the next lines is given only
    // when the request asked for it and is otherwise absent, not empty.
    EXPECT_EQ(handle->view_index_text, plan->index_json);
    EXPECT_EQ(handle->view_data_hash,
              c.need_hash ? std::optional<std::string>(*want) : std::nullopt);
  }
  EXPECT_EQ(disk_ingestions_, 0);
}

TEST_F(MaterializationServiceTest, MissingDependenciesStopTheProcess) {
  // The fixture already has threads running. This style runs the test binary anew for the dying
  // statement instead of going on in a plain fork, where the other threads would not exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first missing dependency is the one named.
  IngestionRuntime::Config config;
  config.runtime_context = engine_->runtime_context();
  config.replica_runtime = &engine_->replica_runtime();
  EXPECT_DEATH(IngestionRuntime{config}, "MetadataGateway is required");
  // Every other dependency is in place, so the message must name the runtime. The statement dies
  // in a child process, and this one goes on.
  MaterializationDeps no_runtime = deps();
  no_runtime.async_runtime = nullptr;
  EXPECT_DEATH(MaterializationService{no_runtime}, "MaterializationDeps.async_runtime is required");
}

TEST_F(MaterializationServiceTest, TheEngineForwardsToTheIngestionRuntime) {
  // The request reaches the facade, whose request builder refuses hints without an artifact.
  absl::StatusOr<ReplicaHandle> handle =
      engine_->materialize_replica(kCpu, MaterializeMode::kLoadOnly, {}, disk());
  // Hints without an artifact are refused before any source is chosen, so the exact text shows
  // that the engine passed the call on and returned the facade's answer unchanged.
  EXPECT_EQ(handle.status(),
            absl::InvalidArgumentError(
                "MaterializeHints must provide artifact_id or VariantIdentity.canonical_artifact_id"));
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion
