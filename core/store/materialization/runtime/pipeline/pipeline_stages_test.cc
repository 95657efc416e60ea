#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/testing/document_budget_use.h"
#include "core/common/testing/eventually.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/cuda/cuda_ipc.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"
#include "core/store/materialization/dataplane/verification/artifact_verifier.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/materialization/dataplane/verification/segment_chain_hasher.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/materialization/runtime/pipeline/allocation_stage.h"
#include "core/store/materialization/runtime/pipeline/handle_stage.h"
#include "core/store/materialization/runtime/pipeline/metadata_stage.h"
#include "core/store/materialization/runtime/pipeline/source_adapter.h"
#include "core/store/materialization/runtime/pipeline/verification_stage.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_view_memory.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::materialization::runtime::pipeline {
namespace {

namespace fs = std::filesystem;
using common::memory::MemoryLocation;
using loader::testing::import_again;
using loader::testing::load_mismatch_in;
using loader::testing::make_test_dir;
using loader::testing::write_file;
using loader::testing::write_safetensors;
using loader::testing::write_sparse_file;
using replica::MemoryState;

constexpr uint64_t kChunk = 4 * common::memory::testing::kTestSlice;

std::string host_bytes(const replica::Replica& r, uint64_t n) {
  std::vector<void*> p = r.load_controller()->get_pointer(MemoryLocation::kCpu);
  if (p.empty()) return "<no memory>";
  return std::string(static_cast<const char*>(p[0]), n);
}

std::string multihash_of(const std::string& bytes) {
  absl::StatusOr<std::string> text =
      common::compute_data_multihash(bytes.data(), bytes.size(), kDigestLeafBytes);
  EXPECT_TRUE(text.ok()) << text.status();
  return text.value_or("");
}

void write_descriptor(const fs::path& dir, const nlohmann::json& doc) {
  write_file(dir / "artifact_descriptor.json", doc.dump());
}

// A source over bytes in memory whose reads wait until `release` is notified; it shows no host
// pointer, so every byte goes through a read.
class HeldSource final : public loader::ForwardingSeekableSource {
 public:
  HeldSource(const std::string& bytes, std::shared_ptr<absl::Notification> release)
      : ForwardingSeekableSource(
            std::make_unique<loader::CpuMemorySource>(bytes.data(), bytes.size())),
        release_(std::move(release)) {}
  const uint8_t* host_data() override { return nullptr; }
  bool supports_direct_write() const override { return false; }
  bool supports_batched_direct_write() const override { return false; }
  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    release_->WaitForNotification();
    return ForwardingSeekableSource::read(dst, len);
  }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    release_->WaitForNotification();
    return ForwardingSeekableSource::read_at(offset, dst, len);
  }
  absl::StatusOr<uint64_t> read_runs_at(uint64_t offset, uint64_t len, uint8_t* scratch,
                                        uint64_t scratch_len, RunConsumer consume) override {
    release_->WaitForNotification();
    return ForwardingSeekableSource::read_runs_at(offset, len, scratch, scratch_len, consume);
  }

 private:
  const std::shared_ptr<absl::Notification> release_;
};

// A loader over bytes in memory whose next opens answer the scripted failures, one each; with
// `held` set, the sources it opens hold their reads until `held` is notified.
class ScriptedLoader final : public IArtifactLoader {
 public:
  struct Script {
    absl::Mutex mu;
    std::deque<absl::Status> failures ABSL_GUARDED_BY(mu);
    int opens ABSL_GUARDED_BY(mu) = 0;
    std::shared_ptr<absl::Notification> held ABSL_GUARDED_BY(mu);
  };
  ScriptedLoader(std::shared_ptr<const std::string> bytes, std::shared_ptr<Script> script)
      : bytes_(std::move(bytes)), script_(std::move(script)) {}
  absl::Status initialize() override { return absl::OkStatus(); }
  absl::StatusOr<uint64_t> size_bytes() override { return bytes_->size(); }
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() override {
    absl::MutexLock lock(&script_->mu);
    ++script_->opens;
    if (!script_->failures.empty()) {
      absl::Status failure = script_->failures.front();
      script_->failures.pop_front();
      return failure;
    }
    if (script_->held != nullptr) return std::make_unique<HeldSource>(*bytes_, script_->held);
    return std::make_unique<loader::CpuMemorySource>(bytes_->data(), bytes_->size());
  }

 private:
  const std::shared_ptr<const std::string> bytes_;
  const std::shared_ptr<Script> script_;
};

class PipelineStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{4, 4, "pipeline-test"});
    pool_ = common::memory::testing::make_test_pool(32);
    options_.artifact_chunk_bytes = kChunk;
    services_.create_replica =
        [this](const std::string&,
               replica::ReplicaConfig config) -> absl::StatusOr<std::shared_ptr<replica::Replica>> {
      config.pinned_pool = pool_;
      config.async_runtime = runtime_;
      config.cpu_shared_memory = options_.cpu_shared_memory_enabled;
      ++created_;
      absl::StatusOr<std::unique_ptr<replica::Replica>> r = replica::Replica::create(config);
      if (!r.ok()) return r.status();
      return std::shared_ptr<replica::Replica>(std::move(*r));
    };
  }
  void TearDown() override { ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok()); }

  // A context as the pipeline's builder leaves it, for a disk ingestion of `artifact_id`.
  void reset_context(std::string artifact_id, bool gpu = false) {
    ctx_ = std::make_unique<IngestionContext>();
    ctx_->source_kind = 0;
    ctx_->artifact_id = std::move(artifact_id);
    ctx_->is_gpu_target = gpu;
    ctx_->location_kind = gpu ? 2 : 3;
    ctx_->device_ordinal = gpu ? 0 : -1;
    if (gpu) ctx_->target_gpu = 0;
    ctx_->target.location = gpu ? MemoryLocation::kGpu : MemoryLocation::kCpu;
    ctx_->target.device_id = gpu ? 0 : -1;
    ctx_->artifact_chunk_bytes = kChunk;
    ctx_->load_threads = 2;
    ctx_->options = &options_;
    ctx_->storage_path = root_;
  }

  // root_/"model" holding one safetensors file of a single U8 tensor of `bytes`; its bytes.
  std::string write_model(uint64_t bytes) {
    fs::create_directories(root_ / "model");
    return write_safetensors(root_ / "model" / "model.safetensors",
                             {{"a", "U8", {static_cast<int64_t>(bytes)}, bytes}});
  }

  // Source preparation, metadata and allocation of `dir`.
  absl::Status load(const fs::path& dir) {
    loading::DiskSource source;
    source.path = dir;
    source.content_addressed = false;
    absl::Status s = prepare_disk_source(source, *ctx_);
    if (s.ok()) s = run_metadata_stage(*ctx_);
    if (s.ok()) s = run_allocation_stage(*ctx_, services_);
    return s;
  }

  // A runtime context over the fixture's pool and runtime, its communication on loopback; not
  // started.
  std::unique_ptr<::marrowgate::store::runtime::RuntimeContext> make_runtime_context(
      std::shared_ptr<::marrowgate::store::components::IGlobalStoreClient> store = nullptr) {
    StoreEngineOptions options;
    options.memory_pool = pool_;
    options.tx_slice_bytes = common::memory::testing::kTestSlice;
    options.artifact_chunk_bytes = kChunk;
    options.async_runtime = runtime_;
    options.p2p_host = "127.0.0.1";
    options.global_store_client = std::move(store);
    ::marrowgate::store::runtime::RuntimeContext::Seams seams;
    seams.host_capacity = [] { return absl::StatusOr<uint64_t>(uint64_t{64} << 30); };
    return std::make_unique<::marrowgate::store::runtime::RuntimeContext>(std::move(options),
                                                                          std::move(seams));
  }

  fs::path root_ = make_test_dir("storage");
  StoreEngineOptions options_;
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  AllocationServices services_;
  int created_ = 0;
  std::unique_ptr<IngestionContext> ctx_;
};

TEST_F(PipelineStagesTest, DiskSourcePreparationResolvesChecksAndReadsTheDescriptor) {
  fs::create_directories(root_ / "models/a");
  fs::create_directories(root_ / "plain");
  write_file(root_ / "afile", "x");
  fs::create_directories(root_ / "bare");
  write_file(root_ / "bare/.safetensors", "x");
  fs::create_directories(root_ / "tmp");
  write_file(root_ / "tmp/x.safetensors.tmp", "x");
  fs::create_directories(root_ / "linked");
  write_file(root_ / "target.bin", "x");
  fs::create_symlink(root_ / "target.bin", root_ / "linked/m.safetensors");
  fs::create_directories(root_ / "subdir/a.safetensors");
  // A link whose target is gone: its status cannot be read, so the listing fails.
  fs::create_directories(root_ / "dangling");
  fs::create_symlink(root_ / "removed.safetensors", root_ / "dangling/m.safetensors");
  fs::create_directories(root_ / "v2");
  write_descriptor(root_ / "v2", {{"schema_version", "v2"}});
  fs::create_directories(root_ / "num");
  write_descriptor(root_ / "num", {{"schema_version", 3}});
  fs::create_directories(root_ / "bad");
  write_file(root_ / "bad/artifact_descriptor.json", "{not json");
  // A v3 descriptor that white space after it takes one byte past the bound: never read.
  fs::create_directories(root_ / "padded");
  const std::string v3 = R"({"schema_version":"v3"})";
  write_file(root_ / "padded/artifact_descriptor.json",
             v3 + std::string(loader::kMaxArtifactDescriptorFileBytes + 1 - v3.size(), ' '));
  const fs::path elsewhere = make_test_dir("elsewhere");
  fs::create_directories(elsewhere / "a");
  fs::create_directory_symlink(elsewhere, root_ / "out");
  fs::create_directories(root_ / "v3");
  write_descriptor(
      root_ / "v3",
      {{"schema_version", "v3"}, {"index_multihash", "bidx"}, {"data_multihash", "bdata"}});
  struct Case {
    const char* name;
    fs::path path;
    absl::StatusCode code;
    std::string message;  // substring; empty for OK
    fs::path resolved;
    bool safetensors;
  };
  const Case cases[] = {
      {"relative_under_storage", "models/a", absl::StatusCode::kOk, "", root_ / "models/a",
       false},
      {"dots_normalised", root_ / "./models/../models/a", absl::StatusCode::kOk, "",
       root_ / "models/a", false},
      {"escapes_storage",
       "models/../../elsewhere",
       absl::StatusCode::kInvalidArgument,
       "leaves the storage path",
       {},
       false},
      {"link_out_of_storage",
       "out/a",
       absl::StatusCode::kInvalidArgument,
       "Artifact path leaves the storage path: out/a",
       {},
       false},
      {"absolute_link_out_of_storage",
       root_ / "out/a",
       absl::StatusCode::kInvalidArgument,
       "Artifact path leaves the storage path: " + (root_ / "out/a").string(),
       {},
       false},
      {"missing",
       "nothing",
       absl::StatusCode::kNotFound,
       "Artifact directory not found: ",
       {},
       false},
      {"file_not_dir",
       "afile",
       absl::StatusCode::kFailedPrecondition,
       "Expected artifact path to be a directory: ",
       {},
       false},
      {"bare_safetensors_name", "bare", absl::StatusCode::kOk, "", root_ / "bare", true},
      {"tmp_suffix", "tmp", absl::StatusCode::kOk, "", root_ / "tmp", false},
      {"symlink_counts", "linked", absl::StatusCode::kOk, "", root_ / "linked", true},
      {"directory_named_safetensors", "subdir", absl::StatusCode::kOk, "", root_ / "subdir",
       false},
      {"dangling_link",
       "dangling",
       absl::StatusCode::kNotFound,
       absl::StrCat("Failed to inspect artifact directory entry '",
                    (root_ / "dangling/m.safetensors").string(), "': No such file or directory"),
       {},
       false},
      {"schema_v2",
       "v2",
       absl::StatusCode::kFailedPrecondition,
       "Unsupported artifact descriptor schema_version='v2'; v3 required",
       {},
       false},
      {"schema_number",
       "num",
       absl::StatusCode::kFailedPrecondition,
       "artifact_descriptor.json missing schema_version; canonical index v3 required",
       {},
       false},
      {"malformed",
       "bad",
       absl::StatusCode::kFailedPrecondition,
       "missing schema_version",
       {},
       false},
      {"past_its_bound",
       "padded",
       absl::StatusCode::kFailedPrecondition,
       "missing schema_version",
       {},
       false},
      {"v3", "v3", absl::StatusCode::kOk, "", root_ / "v3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_context("cgid:test");
    ctx_->disk_source.resolved_dir = "/untouched";
    absl::Status s = prepare_disk_source(loading::DiskSource{c.path}, *ctx_);
    EXPECT_EQ(s.code(), c.code) << s;
    if (!c.message.empty()) {
      EXPECT_TRUE(absl::StrContains(s.message(), c.message)) << s;
      EXPECT_EQ(ctx_->disk_source.resolved_dir, "/untouched");  // unchanged on failure
      continue;
    }
    // The stages read through the directory opened once; records name its real path.
    ASSERT_NE(ctx_->disk_source.directory, nullptr);
    EXPECT_EQ(ctx_->disk_source.directory->path, c.resolved);
    EXPECT_EQ(ctx_->disk_source.resolved_dir, ctx_->disk_source.directory->fd_path());
    EXPECT_EQ(ctx_->disk_source.caller_source.path, c.resolved);
    EXPECT_EQ(ctx_->disk_source.has_safetensors, c.safetensors);
  }
  // The descriptor's facts; a resolved record replaces the listing and the descriptor.
  reset_context("cgid:test");
  ASSERT_TRUE(prepare_disk_source(loading::DiskSource{"v3"}, *ctx_).ok());
  EXPECT_TRUE(ctx_->disk_source.has_descriptor);
  EXPECT_EQ(ctx_->disk_source.data_multihash, "bdata");
  EXPECT_EQ(ctx_->disk_source.index_multihash, "bidx");
  reset_context("cgid:test");
  ctx_->hints.resolved_disk = loading::ResolvedDiskRecord{};
  ctx_->hints.resolved_disk->has_safetensors = true;
  ASSERT_TRUE(prepare_disk_source(loading::DiskSource{"v2"}, *ctx_).ok());  // record: no descriptor
  EXPECT_TRUE(ctx_->disk_source.has_safetensors);
  EXPECT_FALSE(ctx_->disk_source.has_descriptor);
}

// Source preparation reads the descriptor with one parse, within the budget all parses share.
// Before, it was walked to be bounded and parsed outside the budget.
TEST_F(PipelineStagesTest, DiskSourcePreparationParsesTheDescriptorOnceWithinTheBudget) {
  const fs::path dir = root_ / "described";
  fs::create_directories(dir);
  write_safetensors(dir / "model.safetensors", {{"w", "U8", {8}, 8}});
  write_descriptor(dir,
                   {{"schema_version", "v3"}, {"index_multihash", "i"}, {"data_multihash", "d"}});
  reset_context("cgid:described");
  absl::Status prepared;
  const common::testing::DocumentBudgetUse use = common::testing::document_budget_use(
      [&] { prepared = prepare_disk_source(loading::DiskSource{dir}, *ctx_); });
  ASSERT_TRUE(prepared.ok()) << prepared;
  EXPECT_EQ(use.parses, 1u);
  EXPECT_EQ(ctx_->disk_source.schema_version, "v3");
  EXPECT_EQ(ctx_->disk_source.index_multihash, "i");
  EXPECT_EQ(ctx_->disk_source.data_multihash, "d");

  // With the budget held by this thread, the parse is refused: the refusal says nothing of the
  // file and ends the preparation. Taken for a malformed file, the descriptor would be ignored
  // and its schema reported missing.
  {
    const std::vector<common::DocumentBudget::Reservation> held =
        common::testing::hold_the_document_budget();
    reset_context("cgid:described");
    ctx_->disk_source.resolved_dir = "/untouched";
    const absl::Status refused = prepare_disk_source(loading::DiskSource{dir}, *ctx_);
    EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted) << refused;
    EXPECT_EQ(ctx_->disk_source.resolved_dir, "/untouched");
    EXPECT_FALSE(ctx_->disk_source.schema_version.has_value());
  }
  // Given back, the budget serves the same file again.
  reset_context("cgid:described");
  ASSERT_TRUE(prepare_disk_source(loading::DiskSource{dir}, *ctx_).ok());
  EXPECT_EQ(ctx_->disk_source.schema_version, "v3");
}

// A model directory swapped for a link out of the storage path after it was checked is refused
// when the load opens it; swapped after the load opened it, it changes nothing that is read.
TEST_F(PipelineStagesTest, ADirectorySwappedForALinkOutIsRefusedAtTheOpenAndHarmlessAfterIt) {
  const fs::path outside = make_test_dir("swap-outside");
  write_safetensors(outside / "model.safetensors", {{"w", "U8", {64}, 64}}, /*seed=*/9);
  fs::create_directories(root_ / "m");
  const std::string inside =
      write_safetensors(root_ / "m" / "model.safetensors", {{"w", "U8", {64}, 64}}, /*seed=*/3);
  auto swap_in_the_link = [&] {
    fs::rename(root_ / "m", root_ / "m.real");
    fs::create_directory_symlink(outside, root_ / "m");
  };
  auto swap_back = [&] {
    fs::remove(root_ / "m");
    fs::rename(root_ / "m.real", root_ / "m");
  };

  reset_context("cgid:swap");
  ASSERT_TRUE(prepare_disk_source(loading::DiskSource{"m"}, *ctx_).ok());  // the check
  swap_in_the_link();
  reset_context("cgid:swap");
  const absl::Status refused = load("m");
  EXPECT_EQ(refused.code(), absl::StatusCode::kInvalidArgument) << refused;
  EXPECT_EQ(refused.message(), "Artifact path leaves the storage path: m");
  EXPECT_EQ(ctx_->replica, nullptr);
  swap_back();

  reset_context("cgid:swap");
  ASSERT_TRUE(prepare_disk_source(loading::DiskSource{"m"}, *ctx_).ok());
  swap_in_the_link();
  ASSERT_TRUE(run_metadata_stage(*ctx_).ok());
  ASSERT_TRUE(run_allocation_stage(*ctx_, services_).ok());
  ASSERT_NE(ctx_->replica, nullptr);
  EXPECT_EQ(host_bytes(*ctx_->replica, inside.size()), inside);
  EXPECT_EQ(ctx_->disk_source.caller_source.path, root_ / "m");
}

// A peer source takes the engine of a communication manager that has been brought up; a context
// whose communication never started has a manager, but no engine to read with.
TEST_F(PipelineStagesTest, PeerSourceNeedsTheCommunicationManager) {
  std::unique_ptr<::marrowgate::store::runtime::RuntimeContext> context = make_runtime_context();
  auto prepare = [&](::marrowgate::store::runtime::RuntimeContext* runtime) {
    reset_context("mi2:a:b");
    ctx_->source_kind = 1;
    ctx_->runtime_context = runtime;
    return prepare_p2p_source(loading::P2PLoadOptions{}, *ctx_);
  };
  const struct {
    const char* name;
    ::marrowgate::store::runtime::RuntimeContext* runtime;
  } refused[] = {{"no runtime context", nullptr}, {"communication not started", context.get()}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prepare(c.runtime), absl::FailedPreconditionError("Communication not enabled"));
    EXPECT_EQ(ctx_->p2p_source.engine, nullptr);
  }

  ASSERT_TRUE(context->start().ok());
  ASSERT_TRUE(prepare(context.get()).ok());
  ASSERT_NE(ctx_->p2p_source.engine, nullptr);
  EXPECT_EQ(ctx_->p2p_source.engine, context->communication_manager()->engine());
  EXPECT_EQ(ctx_->p2p_source.communicator, context->communication_manager()->communicator());
  context->shutdown();
}

TEST_F(PipelineStagesTest, MetadataComesFromHintsSafetensorsOrTheIndexFile) {
  const fs::path st = root_ / "st";
  fs::create_directories(st);
  write_safetensors(st / "model.safetensors", {{"w", "U8", {13}, 13}, {"v", "U8", {16}, 16}});
  reset_context("cgid:st");
  ASSERT_TRUE(prepare_disk_source(loading::DiskSource{st}, *ctx_).ok());
  ctx_->total_size_bytes = 100;  // a larger size from elsewhere stays
  ASSERT_TRUE(run_metadata_stage(*ctx_).ok());
  ASSERT_TRUE(ctx_->canonical_index_json.has_value());
  EXPECT_TRUE(ctx_->index_multihash.has_value());
  EXPECT_EQ(ctx_->total_size_bytes, 100u);
  EXPECT_EQ(ctx_->disk_source.source_bytes, 29u);
  nlohmann::json canonical = nlohmann::json::parse(*ctx_->canonical_index_json);
  for (auto& [name, entry] : canonical.items()) {
    EXPECT_EQ(entry[0].get<uint64_t>() % 8, 0u) << name;  // 8-byte aligned
  }

  // Data without any index passes; the canonical index stays unknown.
  const fs::path bad = root_ / "bad";
  fs::create_directories(bad);
  write_file(bad / "tensor.data_0", "0123456789");
  reset_context("cgid:bad");
  ASSERT_TRUE(prepare_disk_source(loading::DiskSource{bad}, *ctx_).ok());
  EXPECT_TRUE(run_metadata_stage(*ctx_).ok());
  EXPECT_FALSE(ctx_->canonical_index_json.has_value());

  // A view spec needs a canonical index from somewhere.
  reset_context("cgid:bad");
  ASSERT_TRUE(prepare_disk_source(loading::DiskSource{bad}, *ctx_).ok());
  ctx_->hints.variant = loading::VariantIdentity{};
  ctx_->hints.variant->view_ops = view::ViewOpsByTensor{};
  absl::Status s = run_metadata_stage(*ctx_);
  EXPECT_EQ(s.message(),
            "Variant view requested but canonical index bytes are unavailable for planning");

  // A peer variant asks the global store; none is connected here.
  reset_context("mi2:a:b");
  ctx_->source_kind = 1;
  EXPECT_TRUE(run_metadata_stage(*ctx_).ok());
  ctx_->hints.variant = loading::VariantIdentity{};
  EXPECT_EQ(run_metadata_stage(*ctx_).message(), "GlobalStoreClient not connected");
}

// A peer variant with a view takes its canonical index from a connected global store and plans
// the view from it; the store's failure is the stage's.
TEST_F(PipelineStagesTest, APeerViewTakesItsIndexFromTheGlobalStore) {
  const std::string index = R"({"w":[0,16,[16],[1],"torch.uint8",0]})";
  auto store = std::make_shared<::marrowgate::store::components::testing::FakeGlobalStoreClient>();
  common::v1::ArtifactDescriptor descriptor;
  descriptor.set_artifact_id("mi2:a:b");
  store->put_artifact_metadata(descriptor, index);
  std::unique_ptr<::marrowgate::store::runtime::RuntimeContext> context =
      make_runtime_context(store);
  ASSERT_TRUE(context->start().ok());
  auto peer_view = [&] {
    reset_context("mi2:a:b");
    ctx_->source_kind = 1;
    ctx_->runtime_context = context.get();
    ctx_->hints.variant = loading::VariantIdentity{};
    ctx_->hints.variant->view_ops = view::ViewOpsByTensor{};
  };

  peer_view();
  ASSERT_TRUE(run_metadata_stage(*ctx_).ok());
  EXPECT_EQ(ctx_->canonical_index_json, index);
  ASSERT_TRUE(ctx_->view_plan.has_value());
  EXPECT_EQ(ctx_->view_plan->total_bytes, 16u);

  peer_view();
  store->fail_next(absl::UnavailableError("store restarting"));
  EXPECT_EQ(run_metadata_stage(*ctx_), absl::UnavailableError("store restarting"));
  EXPECT_FALSE(ctx_->canonical_index_json.has_value());
  context->shutdown();
}

// tensor_index.json is read beneath its directory: one there is the index, a link of that name
// that leads out of the directory is no index at all (never followed).
TEST_F(PipelineStagesTest, AnIndexFileIsReadOnlyFromBeneathItsDirectory) {
  const std::string index = R"({"w":[0,10,[10],[1],"torch.uint8",0]})";
  const fs::path outside = make_test_dir("index-outside");
  write_file(outside / "tensor_index.json", index);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    bool indexed;
  };
  const Case cases[] = {
      {"file", [&](const fs::path& d) { write_file(d / "tensor_index.json", index); }, true},
      {"link_out",
       [&](const fs::path& d) {
         fs::create_symlink(outside / "tensor_index.json", d / "tensor_index.json");
       },
       false},
      {"relative_link_out",
       [&](const fs::path& d) {
         fs::create_symlink(fs::relative(outside / "tensor_index.json", d),
                            d / "tensor_index.json");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = root_ / c.name;
    fs::create_directories(d);
    write_file(d / "tensor.data_0", "0123456789");
    c.place(d);
    reset_context(absl::StrCat("cgid:", c.name));
    ASSERT_TRUE(prepare_disk_source(loading::DiskSource{d}, *ctx_).ok());
    ASSERT_TRUE(run_metadata_stage(*ctx_).ok());
    EXPECT_EQ(ctx_->canonical_index_json.has_value(), c.indexed);
  }
}

// A tensor_index.json that cannot be opened (a socket, a link out of its directory) is no index
// and says nothing; an entry whose status cannot be read at all ends the stage already where the
// directory is first taken in (a link loop as the index, a "*.safetensors" link whose target is
// gone).
TEST_F(PipelineStagesTest, AnUnopenableIndexIsNoIndexAndAnUnreadableEntryEndsTheStage) {
  const fs::path outside = make_test_dir("unopenable-outside");
  write_file(outside / "tensor_index.json", R"({"w":[0,10,[10],[1],"torch.uint8",0]})");
  const fs::path socket_dir = root_ / "socket";
  fs::create_directories(socket_dir);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const absl::Cleanup close_listener = [listener] { ::close(listener); };
  {
    const std::string path = (socket_dir / "tensor_index.json").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  }
  const fs::path linked_out = root_ / "linked-out";
  fs::create_directories(linked_out);
  fs::create_symlink(outside / "tensor_index.json", linked_out / "tensor_index.json");
  const fs::path looped = root_ / "looped";
  fs::create_directories(looped);
  fs::create_symlink("tensor_index.json", looped / "tensor_index.json");
  const fs::path dangling = root_ / "dangling-shard";
  fs::create_directories(dangling);
  write_safetensors(dangling / "model.safetensors", {{"w", "U8", {8}, 8}});
  fs::create_symlink(root_ / "removed.safetensors", dangling / "gone.safetensors");
  struct Case {
    const char* name;
    fs::path dir;
    bool has_safetensors;
    bool ok;
  };
  const Case cases[] = {
      {"socket_index", socket_dir, false, true},
      {"index_linked_out", linked_out, false, true},
      {"index_link_loop", looped, false, false},
      {"dangling_shard_link", dangling, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.dir / "tensor.data_0", "0123456789");
    reset_context(absl::StrCat("cgid:", c.name));
    ctx_->hints.resolved_disk = loading::ResolvedDiskRecord{};
    ctx_->hints.resolved_disk->has_safetensors = c.has_safetensors;
    ASSERT_TRUE(prepare_disk_source(loading::DiskSource{c.dir}, *ctx_).ok());
    common::memory::testing::LogCapture log;
    const absl::Status s = run_metadata_stage(*ctx_);
    EXPECT_EQ(s.ok(), c.ok) << s;
    EXPECT_EQ(log.count("Failed to read/parse tensor_index.json"), 0) << log.text();
    EXPECT_FALSE(ctx_->canonical_index_json.has_value());
  }
}

// A shard cut short is refused naming the file where it lies; no line of the log names the
// descriptor path the load reads it through.
TEST_F(PipelineStagesTest, ATruncatedShardIsNamedByItsRealPathOnly) {
  const fs::path d = root_ / "truncated";
  fs::create_directories(d);
  write_safetensors(d / "model.safetensors", {{"w", "U8", {64}, 64}});
  fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") - 10);
  common::memory::testing::LogCapture log;
  reset_context("cgid:truncated");
  const absl::Status refused = load(d);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(absl::StrContains(refused.message(), (d / "model.safetensors").string()))
      << refused;
  EXPECT_FALSE(absl::StrContains(refused.message(), "/proc/self/fd/")) << refused;
  EXPECT_EQ(log.count(" in file '" + (d / "model.safetensors").string() + "'"), 2) << log.text();
  // Nor does a load that goes well.
  const fs::path good = root_ / "good";
  fs::create_directories(good);
  write_safetensors(good / "model.safetensors", {{"w", "U8", {64}, 64}});
  reset_context("cgid:good");
  ASSERT_TRUE(load(good).ok());
  EXPECT_EQ(log.count("/proc/self/fd/"), 0) << log.text();
}

// A "tensor_index.json" the index reader refuses, in a directory the request services recorded
// as holding no safetensors: the stage reads the file itself, keeps its compact form when it
// cannot be rebuilt, and its multihash replaces the recorded one; a file that is not JSON, or
// one past the index bound (a sparse file, never read), leaves the index unknown with a warning
// that says why, naming the file where it lies.
TEST_F(PipelineStagesTest, ATensorIndexFileTheReaderRefusesIsTakenAsItsCompactText) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> want_index;
    bool stage_warns;
    uint64_t sparse_size = 0;  // non-zero: the file is then made this long by a hole
  };
  const Case cases[] = {
      {"compact_kept", "{ \"w\" :  [ 1,  2 ] }", R"({"w":[1,2]})", false},
      {"array_kept", "[ 1, {} ]", "[1,{}]", false},
      {"not_json", "{ not json", std::nullopt, true},
      {"past_its_bound", "", std::nullopt, true, loader::kMaxTensorIndexFileBytes + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    fs::create_directories(dir);
    write_safetensors(dir / "model.safetensors", {{"w", "U8", {8}, 8}});
    if (c.sparse_size != 0) {
      write_sparse_file(dir / "tensor_index.json", c.sparse_size);
    } else {
      write_file(dir / "tensor_index.json", c.file);
    }
    reset_context(absl::StrCat("cgid:", c.name));
    ctx_->hints.resolved_disk = loading::ResolvedDiskRecord{};
    ctx_->hints.resolved_disk->has_safetensors = false;
    ctx_->hints.resolved_disk->index_multihash = "recorded";
    ASSERT_TRUE(prepare_disk_source(loading::DiskSource{dir}, *ctx_).ok());
    common::memory::testing::LogCapture log;
    absl::Status s = run_metadata_stage(*ctx_);
    ASSERT_TRUE(s.ok()) << s;
    // The stage's own warning comes after the index reader gave up on the file.
    const std::string text = log.text();
    const size_t reader_gave_up = text.find("Failed to resolve canonical index for ");
    ASSERT_NE(reader_gave_up, std::string::npos) << text;
    EXPECT_EQ(
        text.find("Failed to read/parse tensor_index.json: ", reader_gave_up) != std::string::npos,
        c.stage_warns)
        << text;
    if (c.sparse_size != 0) {
      EXPECT_TRUE(absl::StrContains(
          text, absl::StrCat("Failed to read/parse tensor_index.json: FAILED_PRECONDITION: ",
                             (fs::canonical(dir) / "tensor_index.json").string(),
                             " is too large to read whole: ", c.sparse_size, " bytes, more than ",
                             loader::kMaxTensorIndexFileBytes)))
          << text;
    }
    EXPECT_EQ(ctx_->canonical_index_json, c.want_index);
    if (!c.want_index.has_value()) {
      EXPECT_EQ(ctx_->index_multihash, "recorded");
      continue;
    }
    absl::StatusOr<std::string> multihash = common::compute_index_multihash(*c.want_index, "");
    ASSERT_TRUE(multihash.ok());
    EXPECT_EQ(ctx_->index_multihash, *multihash);
  }
}

// The same directory with a tensor_index.json past the document bounds: the stage's own read
// refuses it before its parse (a hundred thousand levels crashed the walk of the parsed tree) and
// the stage ends with the reason instead of going on without an index.
TEST_F(PipelineStagesTest, ATensorIndexFilePastTheDocumentBoundsEndsTheStage) {
  auto repeat = [](std::string_view unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out.append(unit);
    return out;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"deep", repeat("[", 100000) + repeat("]", 100000),
       "tensor_index.json nests containers deeper than 64 levels"},
      {"small_objects", "{\"w\":[" + repeat("{},", 700000) + "{}]}",
       "tensor_index.json would take more than "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    fs::create_directories(dir);
    write_safetensors(dir / "model.safetensors", {{"w", "U8", {8}, 8}});
    write_file(dir / "tensor_index.json", c.file);
    reset_context(absl::StrCat("cgid:", c.name));
    ctx_->hints.resolved_disk = loading::ResolvedDiskRecord{};
    ctx_->hints.resolved_disk->has_safetensors = false;
    ASSERT_TRUE(prepare_disk_source(loading::DiskSource{dir}, *ctx_).ok());
    const absl::Status s = run_metadata_stage(*ctx_);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << s;
    EXPECT_TRUE(absl::StrContains(s.message(), c.message)) << s;
    EXPECT_FALSE(ctx_->canonical_index_json.has_value());
  }
}

// The stage reads what the index reader refused with one parse of each document, within the
// budget all parses share: tensor_index.json parsed once against its own bound (held by this
// thread but for less than that bound, the budget refuses it rather than the stage building it
// outside), its compact text what it was; the safetensors headers once each, their indexes and
// sizes taken from the entries. Before, the stage parsed the index file outside the budget,
// dumped it and parsed the dump (against the dump's smaller bound) to rebuild it, and parsed the
// safetensors source index again to pack it.
TEST_F(PipelineStagesTest, TheStageParsesEachDocumentOnceWithinTheBudget) {
  common::DocumentBudget& budget = common::DocumentBudget::process();
  // An index the reader refuses (its entry is no six-element array), padded so that its bound,
  // twelve bytes of tree for each of its bytes, is past the least bound of its compact text.
  const std::string padded = "{\"w\": [1, 2]" + std::string(1 << 20, ' ') + "}";
  struct Case {
    const char* name;
    std::string index_file;
    bool safetensors;       // the stage builds the index from the headers
    uint64_t held_by_test;  // of the budget, while the stage runs
    absl::StatusCode want;
    std::string want_index;
    uint64_t want_parses;  // the reader's of the index file, and the stage's
    uint64_t want_size;
  };
  const Case cases[] = {
      {"index_file", padded, false, 0, absl::StatusCode::kOk, R"({"w":[1,2]})", 2, 3},
      {"index_file_past_the_budget_left", padded, false,
       budget.total() - common::kMinDocumentTreeBytes, absl::StatusCode::kResourceExhausted, "", 0,
       0},
      {"safetensors_headers", R"({"w": [1, 2]})", true, 0, absl::StatusCode::kOk,
       R"({"v":[0,16,[16],[1],"torch.uint8",0],"w":[16,13,[13],[1],"torch.uint8",0]})", 2, 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    fs::create_directories(dir);
    write_safetensors(dir / "model.safetensors", {{"w", "U8", {13}, 13}, {"v", "U8", {16}, 16}});
    write_file(dir / "tensor_index.json", c.index_file);
    reset_context(absl::StrCat("cgid:", c.name));
    if (!c.safetensors) {
      ctx_->hints.resolved_disk = loading::ResolvedDiskRecord{};
      ctx_->hints.resolved_disk->has_safetensors = false;
    }
    ASSERT_TRUE(prepare_disk_source(loading::DiskSource{dir}, *ctx_).ok());
    std::optional<common::DocumentBudget::Reservation> held;
    if (c.held_by_test != 0) held = *budget.reserve(c.held_by_test, "the test");
    absl::Status s;
    const common::testing::DocumentBudgetUse use =
        common::testing::document_budget_use([&] { s = run_metadata_stage(*ctx_); });
    held.reset();
    EXPECT_EQ(s.code(), c.want) << s;
    if (c.want != absl::StatusCode::kOk) {
      EXPECT_FALSE(ctx_->canonical_index_json.has_value());
      continue;
    }
    EXPECT_EQ(ctx_->canonical_index_json, c.want_index);
    EXPECT_EQ(ctx_->total_size_bytes, c.want_size);
    EXPECT_EQ(use.parses, c.want_parses);
    if (c.safetensors) {
      EXPECT_EQ(ctx_->disk_source.source_bytes, c.want_size);
    } else {
      // One tree at a time: the reader's refused one was gone before the stage parsed.
      EXPECT_EQ(use.peak_tree_bytes, common::testing::json_tree_bytes(c.index_file));
    }
    EXPECT_EQ(budget.available(), budget.total());
  }
}

TEST_F(PipelineStagesTest, MemoryExhaustionTriggersOfTheEvictionRetry) {
  struct Case {
    absl::Status status;
    bool want;
  };
  const Case cases[] = {
      {absl::ResourceExhaustedError("x"), true},
      {absl::InternalError("CUDA said cudaErrorOutOfMemory"), true},
      {absl::InternalError("cudaErrorMemoryAllocation"), true},
      {absl::UnknownError("Out of memory on device"), true},
      {absl::FailedPreconditionError("GPU operation failed"), false},
      {absl::DeadlineExceededError("Timeout waiting"), false},
      {absl::OkStatus(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.ToString());
    EXPECT_EQ(is_memory_exhaustion(c.status), c.want);
  }
}

// Loads that end before the controller takes them over leave the GPU location ALLOCATED or
// UNALLOCATED, never LOADED or FAILED: the stage's wait ends with the load all the same. Before,
// it lasted until the request's timeout, and without one (0) for ever.
TEST_F(PipelineStagesTest, TheWaitEndsWithLoadsThatNeverReachTheController) {
  const fs::path dir = root_ / "model";
  fs::create_directories(dir);
  write_safetensors(dir / "model.safetensors", {{"a", "U8", {2 * kChunk}, 2 * kChunk}});
  const std::string refused =
      "ReplicaLoadController(cgid:model): Source CPU is not in LOADED state for copy.";
  struct Case {
    const char* name;
    std::function<void(replica::ReplicaConfig&)> change_config;
    absl::Status want;
  };
  const Case cases[] = {
      // What the registry hands an ingestion for a key whose copy target lost its GPU memory.
      {"copy target without host bytes",
       [](replica::ReplicaConfig& c) { c.source = InlineBufferSource{nullptr, 2 * kChunk}; },
       absl::FailedPreconditionError("GPU operation failed: " + refused)},
      {"byte stream cannot be prepared",
       [](replica::ReplicaConfig& c) {
         c.canonical_index_json = R"({"a":"x"})";
         c.expected_size_bytes.reset();
       },
       absl::FailedPreconditionError("canonical index total_size is unavailable")},
  };
  const auto create = services_.create_replica;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_.create_replica = [&](const std::string& id, replica::ReplicaConfig config) {
      c.change_config(config);
      return create(id, std::move(config));
    };
    reset_context("cgid:model", /*gpu=*/true);
    ctx_->hints.pinned_allocation_timeout_ms = 20'000;  // the bound of this test's wait
    EXPECT_EQ(load(dir), c.want);
  }
}

TEST_F(PipelineStagesTest, WritableSafetensorsGetsDigestAndDescriptorThenReuseFindsIt) {
  const fs::path dir = root_ / "model";
  fs::create_directories(dir);
  const std::string data =
      write_safetensors(dir / "model.safetensors",
                        {{"a", "U8", {3 * kChunk}, 3 * kChunk}, {"b", "U8", {1000}, 1000}});
  reset_context("cgid:model");
  ASSERT_TRUE(load(dir).ok());
  ASSERT_NE(ctx_->replica, nullptr);
  EXPECT_NE(ctx_->load_hasher, nullptr);  // hashing started beside the load
  ASSERT_EQ(host_bytes(*ctx_->replica, data.size()), data.substr(0, data.size()));
  ASSERT_TRUE(run_verification_stage(*ctx_).ok());
  EXPECT_EQ(ctx_->computed_data_multihash,
            multihash_of(host_bytes(*ctx_->replica, *ctx_->replica->artifact_size())));
  ASSERT_TRUE(fs::exists(dir / "artifact_descriptor.json"));
  const std::string written = loader::testing::read_file(dir / "artifact_descriptor.json");

  absl::StatusOr<loading::ReplicaHandle> handle = run_handle_stage(*ctx_);
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle->source, 1);
  EXPECT_EQ(handle->gpu_ptr, 0u);
  EXPECT_TRUE(handle->cpu_memfd_region.has_value());
  EXPECT_EQ(handle->view_index_text, ctx_->canonical_index_json);
  EXPECT_EQ(handle->cpu_state, MemoryState::kLoaded);

  // The second ingestion finds the descriptor, checks against it and writes nothing.
  reset_context("cgid:model");
  ASSERT_TRUE(load(dir).ok());
  EXPECT_TRUE(ctx_->disk_source.has_descriptor);
  ASSERT_TRUE(run_verification_stage(*ctx_).ok());
  EXPECT_EQ(loader::testing::read_file(dir / "artifact_descriptor.json"), written);
}

TEST_F(PipelineStagesTest, AFlippedByteFailsAndRetiresTheLoadedLocation) {
  const fs::path dir = root_ / "model";
  fs::create_directories(dir);
  const std::string data =
      write_safetensors(dir / "model.safetensors", {{"a", "U8", {2 * kChunk}, 2 * kChunk}});
  reset_context("cgid:model");
  ASSERT_TRUE(load(dir).ok());
  ASSERT_TRUE(run_verification_stage(*ctx_).ok());
  EXPECT_FALSE(verification::descriptor_refuted(dir));
  // Flip one byte of the file: its descriptor now names other bytes.
  std::string file = loader::testing::read_file(dir / "model.safetensors");
  file[file.size() - 10] ^= 0x40;
  write_file(dir / "model.safetensors", file);
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read_only" : "writable");
    verification::clear_descriptor_refuted(dir);
    reset_context("cgid:model");
    ctx_->hints.full_digest_mode = read_only ? 2 : 1;  // read-only + trusted digests only if forced
    ctx_->hints.source_write_policy = read_only ? 2 : 1;
    ASSERT_TRUE(load(dir).ok());
    absl::Status s = run_verification_stage(*ctx_);
    EXPECT_EQ(s.code(), absl::StatusCode::kDataLoss);
    EXPECT_EQ(s.message(), load_mismatch_in(dir));
    EXPECT_EQ(ctx_->replica->get_memory_state(MemoryLocation::kCpu), MemoryState::kFailed);
    // Its next import hashes the data anew instead of trusting the descriptor.
    EXPECT_TRUE(verification::descriptor_refuted(dir));
  }
}

TEST_F(PipelineStagesTest, VerificationMetadataHashedBesideTheLoadMatchesTheMapping) {
  const fs::path dir = root_ / "model";
  fs::create_directories(dir);
  // Three tensors: segment boundaries (every size / 8 bytes) fall inside them.
  const std::string data =
      write_safetensors(dir / "model.safetensors", {{"a", "U8", {3 * kChunk + 5}, 3 * kChunk + 5},
                                                    {"b", "U8", {777}, 777},
                                                    {"c", "U8", {2 * kChunk}, 2 * kChunk}});
  // A descriptor without a data multihash: only the verification metadata checks the bytes.
  write_descriptor(dir, {{"schema_version", "v3"},
                         {"artifact_id", absl::StrCat("mi2:bindex:", multihash_of(data))}});
  const fs::path sidecar = dir / "verification.json";
  auto expected_sidecar = [&](const std::string& bytes) {
    absl::StatusOr<loader::verification::VerificationInfo> info =
        loader::verification::ArtifactVerifier::generate_verification_info({bytes.data()},
                                                                           {bytes.size()}, -1, 2);
    EXPECT_TRUE(info.ok()) << info.status();
    return info.ok() ? loader::verification::serialize_verification_metadata(*info) : "";
  };
  std::string flipped = loader::testing::read_file(dir / "model.safetensors");
  flipped[flipped.size() - data.size() + data.size() * 13 / 32] ^= 0x40;  // in segment 3

  // Partial coverage stands for a load whose writes were not all reported: the stage hashes the
  // mapping instead, with the same outcome.
  struct Case {
    const char* name;
    bool flip_file;    // the file's bytes differ from the ones the metadata was made from
    bool partial;      // the hasher saw only part of the writes
    const char* want;  // error message prefix, or "" for OK
  };
  const Case cases[] = {
      {"generated", false, false, ""},
      {"checked", false, false, ""},
      {"checked_partial", false, true, ""},
      {"flipped", true, false,
       "ARTIFACT_ID_MISMATCH: verification failed: Segment 3 hash mismatch"},
      {"flipped_partial", true, true,
       "ARTIFACT_ID_MISMATCH: verification failed: Segment 3 hash mismatch"},
  };
  std::string generated;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flip_file) write_file(dir / "model.safetensors", flipped);
    reset_context("cgid:model");
    ASSERT_TRUE(load(dir).ok());
    std::shared_ptr<loader::verification::SegmentChainHasher> chains = ctx_->chain_hasher;
    ASSERT_NE(chains, nullptr);
    const uint64_t size = *ctx_->replica->artifact_size();
    // Metadata on file is checked, which needs the segment chains only.
    const uint64_t chain_bytes = generated.empty() ? 2 * size : size;
    if (c.partial) {
      chains = std::make_shared<loader::verification::SegmentChainHasher>(
          chains->data(), chains->size(), common::Executor::KeepAlive(),
          loader::verification::SegmentChainHasher::Chains::kSegments);
      const std::string loaded = host_bytes(*ctx_->replica, size);
      chains->written(0, size / 2, reinterpret_cast<const uint8_t*>(loaded.data()));
      ctx_->chain_hasher = chains;
    }
    absl::Status s = run_verification_stage(*ctx_);
    EXPECT_EQ(ctx_->chain_hasher, nullptr);
    EXPECT_FALSE(chains->finish().has_value());  // the stage finished it
    const loader::verification::SegmentChainHasher::Stats stats = chains->stats();
    EXPECT_EQ(stats.from_copy + stats.read_during_load + stats.read_at_finish,
              c.partial ? size / 2 : chain_bytes);
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(s.ok()) << s;
      const std::string text = loader::testing::read_file(sidecar);
      EXPECT_EQ(text, expected_sidecar(host_bytes(*ctx_->replica, size)));
      if (generated.empty()) generated = text;
      EXPECT_EQ(text, generated);  // a check writes nothing
    } else {
      EXPECT_EQ(s.code(), absl::StatusCode::kDataLoss);
      EXPECT_TRUE(absl::StartsWith(s.message(), c.want)) << s;
      EXPECT_TRUE(absl::EndsWith(s.message(), import_again(dir))) << s;
      EXPECT_EQ(loader::testing::read_file(sidecar), generated);
    }
  }
}

// A host region in shared memory is filled in pieces whose whole leaves are hashed beside the
// load, as each piece is written: a byte flipped in such a leaf, or in the short leaf at the end,
// still fails.
TEST_F(PipelineStagesTest, LeavesHashedBesideTheirWritesStillCatchAFlippedByte) {
  const fs::path dir = root_ / "model";
  fs::create_directories(dir);
  // Two whole digest leaves and a short third one.
  const uint64_t size = 2 * kDigestLeafBytes + 3 * kChunk;
  const std::string data =
      write_safetensors(dir / "model.safetensors", {{"a", "U8", {size}, size}});
  // Loads go in pieces of a chunk: of a leaf here, so that a staged run can hold a whole leaf.
  absl::StatusOr<std::shared_ptr<common::memory::PinnedBufferPool>> leaf_pool =
      common::memory::PinnedBufferPool::create(4 * kDigestLeafBytes, kDigestLeafBytes);
  ASSERT_TRUE(leaf_pool.ok()) << leaf_pool.status();
  pool_ = *leaf_pool;
  options_.artifact_chunk_bytes = kDigestLeafBytes;
  auto load_in_leaves = [&] {
    reset_context("cgid:model");
    ctx_->artifact_chunk_bytes = kDigestLeafBytes;
    return load(dir);
  };
  absl::Status loaded = load_in_leaves();
  ASSERT_TRUE(loaded.ok()) << loaded;
  ASSERT_NE(ctx_->load_hasher, nullptr);
  // The leaves are hashed on the hashing pool, which may still be at them when the load returns:
  // the two whole leaves are hashed without a finish() to ask for them.
  common::testing::eventually(
      [&] { return ctx_->load_hasher->leaves_hashed_before_finish() >= 2; }, absl::Seconds(30));
  EXPECT_GE(ctx_->load_hasher->leaves_hashed_before_finish(), 2u);
  ASSERT_TRUE(run_verification_stage(*ctx_).ok());
  EXPECT_EQ(ctx_->computed_data_multihash, multihash_of(data));
  struct Case {
    const char* name;
    uint64_t from_end;  // the flipped byte, counted from the end of the file
  };
  const Case cases[] = {{"whole_leaf", 2 * kDigestLeafBytes - 5}, {"short_leaf", 10}};
  const fs::path file = dir / "model.safetensors";
  auto flip = [&file](uint64_t from_end) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(fs::file_size(file) - from_end));
    const char b = static_cast<char>(f.get() ^ 0x40);
    f.seekp(static_cast<std::streamoff>(fs::file_size(file) - from_end));
    f.put(b);
    ASSERT_TRUE(f.good());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flip(c.from_end);
    loaded = load_in_leaves();
    ASSERT_TRUE(loaded.ok()) << loaded;
    absl::Status s = run_verification_stage(*ctx_);
    EXPECT_EQ(s.code(), absl::StatusCode::kDataLoss) << s;
    EXPECT_EQ(s.message(), load_mismatch_in(dir));
    EXPECT_EQ(ctx_->replica->get_memory_state(MemoryLocation::kCpu), MemoryState::kFailed);
    flip(c.from_end);
  }
}

TEST_F(PipelineStagesTest, ReadOnlyTrustedSourcesSkipTheDigest) {
  const fs::path dir = root_ / "model";
  fs::create_directories(dir);
  write_safetensors(dir / "model.safetensors", {{"a", "U8", {kChunk}, kChunk}});
  write_descriptor(dir, {{"schema_version", "v3"}, {"data_multihash", "bnot-the-real-one"}});
  for (const uint8_t export_policy : {1, 2}) {
    SCOPED_TRACE(export_policy);
    reset_context("cgid:model");
    ctx_->hints.source_write_policy = 2;
    ctx_->hints.export_policy = export_policy;
    ASSERT_TRUE(load(dir).ok());
    EXPECT_EQ(ctx_->load_hasher, nullptr);  // nothing to hash
    EXPECT_TRUE(run_verification_stage(*ctx_).ok());
    EXPECT_FALSE(ctx_->computed_data_multihash.has_value());
  }
}

TEST_F(PipelineStagesTest, GpuTargetsHashOnTheDeviceAndCarryTheirPointer) {
  const fs::path dir = root_ / "model";
  fs::create_directories(dir);
  const std::string data =
      write_safetensors(dir / "model.safetensors", {{"a", "U8", {kChunk + 8}, kChunk + 8}});
  reset_context("cgid:model", /*gpu=*/true);
  ASSERT_TRUE(load(dir).ok());
  EXPECT_EQ(ctx_->load_hasher, nullptr);
  ASSERT_TRUE(run_verification_stage(*ctx_).ok());
  EXPECT_EQ(ctx_->computed_data_multihash, multihash_of(data));
  absl::StatusOr<loading::ReplicaHandle> handle = run_handle_stage(*ctx_);
  ASSERT_TRUE(handle.ok());
  EXPECT_NE(handle->gpu_ptr, 0u);
  EXPECT_FALSE(handle->cpu_memfd_region.has_value());
  EXPECT_EQ(handle->gpu_state, MemoryState::kLoaded);
}

// GPU memory that is gone by the time the handle is built: the handle goes out without an IPC
// handle or pointer, a warning names the GPU state, and the stage still succeeds.
TEST_F(PipelineStagesTest, AGpuHandleWithoutGpuMemoryHasNoIpcHandle) {
  const fs::path dir = root_ / "model";
  write_model(kChunk);
  reset_context("cgid:model", /*gpu=*/true);
  ASSERT_TRUE(load(dir).ok());
  ASSERT_TRUE(run_verification_stage(*ctx_).ok());
  ASSERT_TRUE(ctx_->replica->release_memory(MemoryLocation::kGpu).ok());
  common::memory::testing::LogCapture log;
  absl::StatusOr<loading::ReplicaHandle> handle = run_handle_stage(*ctx_);
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle->gpu_ptr, 0u);
  EXPECT_FALSE(cuda::ipc_handle_is_set(handle->cuda_ipc_handle));
  EXPECT_EQ(handle->gpu_state, MemoryState::kUnallocated);
  EXPECT_EQ(log.count(absl::StrFormat(
                "HandleStage: get_ipc_handle failed for key=%s gpu_state=%d status="
                "FAILED_PRECONDITION: GPU memory is not yet allocated",
                absl::FormatStreamed(handle->key), static_cast<int>(MemoryState::kUnallocated))),
            1)
      << log.text();
}

// Host memory that is gone by the time the handle is built: the handle goes out without a memfd
// region and the stage still succeeds; the warning naming both keys is written only when the
// engine keeps host replicas in shared memory, where a missing region is unexpected.
TEST_F(PipelineStagesTest, AHostHandleWithoutAMemfdRegionWarnsOnlyWithSharedMemory) {
  write_model(kChunk);
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared memory" : "private memory");
    options_.cpu_shared_memory_enabled = shared;
    reset_context("cgid:model");
    ASSERT_TRUE(load(root_ / "model").ok());
    ASSERT_TRUE(run_verification_stage(*ctx_).ok());
    ASSERT_TRUE(ctx_->replica->release_memory(MemoryLocation::kCpu).ok());
    common::memory::testing::LogCapture log;
    absl::StatusOr<loading::ReplicaHandle> handle = run_handle_stage(*ctx_);
    ASSERT_TRUE(handle.ok());
    EXPECT_FALSE(handle->cpu_memfd_region.has_value());
    EXPECT_EQ(log.count("get_cpu_memfd_region failed"), shared ? 1 : 0) << log.text();
    if (shared) {
      const std::string key = absl::StrFormat("%s", absl::FormatStreamed(handle->key));
      EXPECT_EQ(log.count(absl::StrCat(
                    "HandleStage: cpu_shared_memory_enabled but get_cpu_memfd_region failed for "
                    "allocation_key=",
                    key, " (request_key=", key, "): ")),
                1)
          << log.text();
    }
  }
}

TEST_F(PipelineStagesTest, TheVerifiedMarkNeedsAMatchingTrustedMultihash) {
  const fs::path dir = root_ / "model";
  fs::create_directories(dir);
  const std::string data =
      write_safetensors(dir / "model.safetensors", {{"a", "U8", {2 * kChunk}, 2 * kChunk}});
  auto verified_load = [&](std::optional<loading::ResolvedDiskRecord> record) {
    reset_context("cgid:model");
    ctx_->hints.resolved_disk = std::move(record);
    absl::Status s = load(dir);
    if (s.ok()) s = run_verification_stage(*ctx_);
    if (!s.ok()) return absl::StatusOr<bool>(s);
    absl::StatusOr<loading::ReplicaHandle> handle = run_handle_stage(*ctx_);
    if (!handle.ok()) return absl::StatusOr<bool>(handle.status());
    EXPECT_EQ(handle->verified, ctx_->bytes_verified);
    return absl::StatusOr<bool>(handle->verified);
  };
  // Nothing to compare with: the digest is computed and written, but nothing was verified.
  EXPECT_EQ(verified_load(std::nullopt).value_or(true), false);
  ASSERT_TRUE(fs::exists(dir / "artifact_descriptor.json"));
  // The descriptor's multihash is compared with the loaded bytes.
  EXPECT_EQ(verified_load(std::nullopt).value_or(false), true);

  // Without a descriptor, the multihash the request services recorded for the directory (a
  // local import that could not take one) is compared as well.
  fs::remove(dir / "artifact_descriptor.json");
  loading::ResolvedDiskRecord record;
  record.has_descriptor = false;
  record.data_multihash = multihash_of(host_bytes(*ctx_->replica, data.size()));
  EXPECT_EQ(verified_load(record).value_or(false), true);
  fs::remove(dir / "artifact_descriptor.json");
  record.data_multihash = "bnot-the-recorded-one";
  absl::StatusOr<bool> wrong = verified_load(record);
  EXPECT_EQ(wrong.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(wrong.status().message(), load_mismatch_in(dir));
}

TEST_F(PipelineStagesTest, AViewsBytesAreNeitherCheckedNorRecordedAsTheArtifacts) {
  const fs::path dir = root_ / "model";
  fs::create_directories(dir);
  const std::string data = write_safetensors(
      dir / "model.safetensors", {{"a", "U8", {kChunk}, kChunk}, {"b", "U8", {1000}, 1000}});
  reset_context("cgid:model");
  loading::DiskSource source;
  source.path = dir;
  ASSERT_TRUE(prepare_disk_source(source, *ctx_).ok());
  ASSERT_TRUE(run_metadata_stage(*ctx_).ok());
  ASSERT_TRUE(ctx_->canonical_index_json.has_value());
  absl::StatusOr<materialization::view::CompactViewPlan> plan =
      materialization::view::compile_view_plan_compact_for_subset(*ctx_->canonical_index_json, {},
                                                                  {"b"});
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_FALSE(plan->is_identity);
  auto view_context = [&] {
    reset_context("cgid:model");
    loading::VariantIdentity variant;
    variant.canonical_artifact_id = "cgid:model";
    variant.view_id = "b-only";
    variant.cached_plan = *plan;
    ctx_->hints.variant = std::move(variant);
  };

  // Writable, no descriptor yet: the view loads and verifies, and no descriptor is written from
  // the view's bytes (it would name them as the whole artifact's).
  view_context();
  ASSERT_TRUE(load(dir).ok());
  EXPECT_EQ(host_bytes(*ctx_->replica, 1000), data.substr(kChunk, 1000));
  EXPECT_EQ(ctx_->load_hasher, nullptr);
  ASSERT_TRUE(run_verification_stage(*ctx_).ok());
  EXPECT_FALSE(ctx_->computed_data_multihash.has_value());
  EXPECT_FALSE(ctx_->bytes_verified);
  EXPECT_FALSE(fs::exists(dir / "artifact_descriptor.json"));

  // The canonical load writes the artifact's own descriptor and passes again against it.
  for (int pass = 0; pass < 2; ++pass) {
    reset_context("cgid:model");
    ASSERT_TRUE(load(dir).ok());
    ASSERT_TRUE(run_verification_stage(*ctx_).ok());
    EXPECT_EQ(ctx_->computed_data_multihash, multihash_of(data.substr(0, kChunk + 1000)));
  }
  ASSERT_TRUE(fs::exists(dir / "artifact_descriptor.json"));

  // With that descriptor (writable or forced digest), a view is not compared with the artifact's
  // multihash.
  for (const uint8_t digest_mode : {1, 2}) {
    SCOPED_TRACE(digest_mode);
    view_context();
    ctx_->hints.full_digest_mode = digest_mode;
    ASSERT_TRUE(load(dir).ok());
    EXPECT_TRUE(run_verification_stage(*ctx_).ok());
    EXPECT_EQ(host_bytes(*ctx_->replica, 1000), data.substr(kChunk, 1000));
  }

  // A peer's view is held to the view hash its grant names: the peer's own metadata would
  // describe wrong bytes just as well.
  view_context();
  ASSERT_TRUE(load(dir).ok());
  replica::ReplicaViewMemory memory(*ctx_->replica->load_controller());
  const std::optional<std::string> view_hash = verification::hash_replica_view(
      memory, static_cast<uint8_t>(ctx_->location_kind), plan->total_bytes, std::nullopt);
  ASSERT_TRUE(view_hash.has_value());
  for (const bool matches : {true, false}) {
    SCOPED_TRACE(matches ? "matches" : "differs");
    view_context();
    ASSERT_TRUE(load(dir).ok());
    ctx_->source_kind = 1;
    ctx_->p2p_source.expected_view_data_hash = matches ? view_hash : multihash_of(data);
    const absl::Status s = run_verification_stage(*ctx_);
    EXPECT_EQ(ctx_->bytes_verified, matches);
    if (matches) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      EXPECT_EQ(s, absl::DataLossError(
                       "VIEW_DATA_HASH_MISMATCH: view data hash does not match the loaded view"));
      EXPECT_NE(ctx_->replica->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
    }
  }
}

TEST_F(PipelineStagesTest, AContentAddressedLoadIsCheckedAgainstItsIdWithoutADescriptorHash) {
  const fs::path dir = root_ / "model";
  fs::create_directories(dir);
  const std::string data =
      write_safetensors(dir / "model.safetensors", {{"a", "U8", {2 * kChunk}, 2 * kChunk}});
  const std::string id = absl::StrCat("mi2:bindex:", multihash_of(data));
  // The descriptor names the artifact but carries no data multihash of its own.
  write_descriptor(dir, {{"schema_version", "v3"}, {"artifact_id", id}});
  struct Case {
    const char* name;
    uint8_t write_policy, digest_mode;
    bool flip;
    absl::StatusCode want;
    bool verified;
  };
  const Case cases[] = {
      {"writable", 1, 1, false, absl::StatusCode::kOk, true},
      {"writable_flipped", 1, 1, true, absl::StatusCode::kDataLoss, false},
      {"forced_flipped", 2, 2, true, absl::StatusCode::kDataLoss, false},
      // A read-only source trusts the id without a digest, as it trusts a descriptor's.
      {"read_only_unforced", 2, 1, true, absl::StatusCode::kOk, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = loader::testing::read_file(dir / "model.safetensors");
    std::string bytes = file;
    if (c.flip) bytes[bytes.size() - 10] ^= 0x40;
    write_file(dir / "model.safetensors", bytes);
    reset_context(id);
    ctx_->hints.source_write_policy = c.write_policy;
    ctx_->hints.full_digest_mode = c.digest_mode;
    ctx_->hints.export_policy = 2;
    ASSERT_TRUE(load(dir).ok());
    absl::Status s = run_verification_stage(*ctx_);
    EXPECT_EQ(s.code(), c.want) << s;
    if (!s.ok()) {
      EXPECT_EQ(s.message(), load_mismatch_in(dir));
    }
    EXPECT_EQ(ctx_->bytes_verified, c.verified);
    write_file(dir / "model.safetensors", file);
  }
}

// A peer's bytes for a content-addressed id are digested and compared with the id's data part,
// whatever metadata the peer sent (here none): bytes that are not what the id names fail and
// leave service.
TEST_F(PipelineStagesTest, APeersBytesAreCheckedAgainstTheirContentAddressedId) {
  const fs::path dir = root_ / "model";
  fs::create_directories(dir);
  const std::string data =
      write_safetensors(dir / "model.safetensors", {{"a", "U8", {2 * kChunk}, 2 * kChunk}});
  std::string other = data;
  other[other.size() - 10] ^= 0x40;
  for (const bool matches : {true, false}) {
    SCOPED_TRACE(matches ? "matches" : "differs");
    reset_context(absl::StrCat("mi2:bindex:", multihash_of(matches ? data : other)));
    ASSERT_TRUE(load(dir).ok());
    ctx_->source_kind = 1;
    const absl::Status s = run_verification_stage(*ctx_);
    EXPECT_EQ(ctx_->bytes_verified, matches);
    if (matches) {
      EXPECT_TRUE(s.ok()) << s;
      EXPECT_EQ(ctx_->replica->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
    } else {
      EXPECT_EQ(s, absl::DataLossError(
                       "ARTIFACT_ID_MISMATCH: data_multihash does not match loaded data"));
      EXPECT_NE(ctx_->replica->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Allocation: the configuration, the stale ready signal and the one retry after lack of memory.

TEST_F(PipelineStagesTest, TheReplicaConfigurationFallsBackToTheContext) {
  reset_context("cgid:model");
  ctx_->pinned_allocation_timeout_ms = 750;
  options_.streaming_buffer_chunks = 0;
  replica::ReplicaConfig config = build_replica_config(*ctx_);
  EXPECT_EQ(config.transfer_options.pinned_wait_ms, 750u);  // the hints give none
  EXPECT_EQ(config.staging_chunk_count, 1u);                // raised to at least one
  ctx_->hints.pinned_allocation_timeout_ms = 40;
  options_.streaming_buffer_chunks = 5;
  config = build_replica_config(*ctx_);
  EXPECT_EQ(config.transfer_options.pinned_wait_ms, 40u);
  EXPECT_EQ(config.staging_chunk_count, 5u);
  ctx_->options = nullptr;
  config = build_replica_config(*ctx_);
  EXPECT_EQ(config.staging_chunk_count, 16u);
  EXPECT_FALSE(config.memory_tiers.has_value());
  EXPECT_TRUE(config.byte_mapping.enable_strided_execution);
  EXPECT_EQ(config.byte_mapping.program_cache_entries, 256u);
  EXPECT_EQ(config.byte_mapping.disk_source_merge_max_gap_bytes, 256u << 10);
}

TEST_F(PipelineStagesTest, OnlyADiskLoadIntoAGpuAsksTheStrategyPlanner) {
  const fs::path dir = root_ / "model";
  write_model(kChunk);
  for (const bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "gpu" : "cpu");
    reset_context("cgid:model", gpu);
    int planned = 0;
    ctx_->plan_disk_strategy =
        [&](const IngestionContext&) -> absl::StatusOr<replica::ExecutionStrategyPlan> {
      ++planned;
      return absl::UnavailableError("no plan today");
    };
    common::memory::testing::LogCapture log;
    ASSERT_TRUE(load(dir).ok());
    EXPECT_EQ(planned, gpu ? 1 : 0);
    EXPECT_EQ(log.count("ordinary disk strategy planning failed for artifact_id=cgid:model: "
                        "UNAVAILABLE: no plan today; falling back to generic byte-range "
                        "execution"),
              gpu ? 1 : 0);
  }
}

TEST_F(PipelineStagesTest, AReplicaTheRuntimeCouldNotMakeEndsTheStage) {
  reset_context("cgid:model");
  services_.create_replica = [](const std::string&, replica::ReplicaConfig) {
    return absl::StatusOr<std::shared_ptr<replica::Replica>>(nullptr);
  };
  absl::Status s = run_allocation_stage(*ctx_, services_);
  EXPECT_EQ(s.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(s.message(), "Failed to create replica");
}

// A replica handed back with a GPU ready signal that an earlier load completed: NotFound and
// FailedPrecondition are stale and the location is loaded again before the wait; any other
// outcome is the stage's.
TEST_F(PipelineStagesTest, AStaleReadySignalIsReleasedAndLoadedAgain) {
  const fs::path dir = root_ / "model";
  const std::string data = write_model(kChunk);
  struct Case {
    absl::Status earlier;
    absl::Status want;
  };
  const Case cases[] = {
      {absl::NotFoundError("earlier load"), absl::OkStatus()},
      {absl::FailedPreconditionError("earlier load"), absl::OkStatus()},
      {absl::InternalError("earlier load"), absl::InternalError("earlier load")},
  };
  const auto create = services_.create_replica;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earlier.ToString());
    std::shared_ptr<replica::Replica::StatusSignal> stale;
    services_.create_replica = [&](const std::string& id, replica::ReplicaConfig config) {
      absl::StatusOr<std::shared_ptr<replica::Replica>> r = create(id, std::move(config));
      if (!r.ok()) return r;
      EXPECT_TRUE((*r)->load_controller()->allocate_memory(MemoryLocation::kGpu).ok());
      (*r)->signal_ready(MemoryLocation::kGpu, c.earlier);
      stale = (*r)->ready_signal(MemoryLocation::kGpu);
      return r;
    };
    reset_context("cgid:model", /*gpu=*/true);
    common::memory::testing::LogCapture log;
    EXPECT_EQ(load(dir), c.want);
    ASSERT_NE(ctx_->replica, nullptr);
    if (!c.want.ok()) continue;
    EXPECT_EQ(log.count("Detected stale GPU ready signal with no loaded CPU source; forcing GPU "
                        "reload"),
              1);
    EXPECT_NE(ctx_->ready_signal, stale);
    EXPECT_EQ(ctx_->replica->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoaded);
    std::vector<void*> gpu = ctx_->replica->load_controller()->get_pointer(MemoryLocation::kGpu);
    ASSERT_FALSE(gpu.empty());
    EXPECT_EQ(std::string(static_cast<const char*>(gpu[0]), data.size()), data);
  }
}

// A peer load that runs out of memory frees pinned memory once; the second load's status is the
// stage's, and a failed eviction leaves the first load's.
TEST_F(PipelineStagesTest, APeerLoadOutOfMemoryFreesPinnedMemoryOnceAndLoadsAgain) {
  auto bytes = std::make_shared<const std::string>(kChunk + 100, 'p');
  struct Case {
    const char* name;
    std::vector<absl::Status> failures;
    absl::Status eviction;
    int want_opens;
    absl::Status want;
  };
  const absl::Status exhausted = absl::ResourceExhaustedError("pinned pool exhausted");
  const Case cases[] = {
      {"second_load_succeeds", {exhausted}, absl::OkStatus(), 2, absl::OkStatus()},
      {"second_status_is_the_result",
       {exhausted, absl::UnavailableError("peer went away")},
       absl::OkStatus(),
       2,
       absl::UnavailableError("peer went away")},
      {"eviction_failed_keeps_the_first",
       {exhausted},
       absl::ResourceExhaustedError("Could not free enough memory"),
       1,
       exhausted},
      {"other_failures_get_no_eviction",
       {absl::UnavailableError("peer unreachable")},
       absl::OkStatus(),
       1,
       absl::UnavailableError("peer unreachable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<ScriptedLoader::Script>();
    {
      absl::MutexLock lock(&script->mu);
      script->failures.assign(c.failures.begin(), c.failures.end());
    }
    services_.create_replica = [&, create = services_.create_replica](
                                   const std::string& id, replica::ReplicaConfig config) {
      replica::PeerSource peer = std::get<replica::PeerSource>(config.source);
      peer.make_loader = [bytes, script]() -> absl::StatusOr<std::unique_ptr<IArtifactLoader>> {
        return std::make_unique<ScriptedLoader>(bytes, script);
      };
      config.source = std::move(peer);
      config.expected_size_bytes = bytes->size();
      return create(id, std::move(config));
    };
    std::vector<uint64_t> evictions;
    services_.free_pinned_pool_by_eviction = [&](uint64_t n) {
      evictions.push_back(n);
      return c.eviction;
    };
    reset_context("mi2:peer:a");
    ctx_->source_kind = 1;
    ctx_->p2p_source.size_bytes = bytes->size();
    ctx_->hints.pinned_allocation_timeout_ms = 1;  // never a bound for a peer load
    common::memory::testing::LogCapture log;
    EXPECT_EQ(run_allocation_stage(*ctx_, services_), c.want);
    const bool exhausted_first = c.failures.front().code() == absl::StatusCode::kResourceExhausted;
    EXPECT_EQ(evictions,
              exhausted_first ? std::vector<uint64_t>{bytes->size()} : std::vector<uint64_t>{});
    EXPECT_EQ(log.count("Resource exhausted, attempting memory eviction for P2P load"),
              exhausted_first ? 1 : 0);
    absl::MutexLock lock(&script->mu);
    EXPECT_EQ(script->opens, c.want_opens);
  }
}

// A GPU load that ran out of memory gets exactly one eviction and one more load; a host target
// and a timeout get none.
TEST_F(PipelineStagesTest, AGpuLoadOutOfMemoryIsRetriedOnceAfterEviction) {
  const fs::path dir = root_ / "model";
  const std::string data = write_model(kChunk);
  const absl::Status refused = absl::ResourceExhaustedError("cudaErrorMemoryAllocation");
  struct Case {
    const char* name;
    int refused_allocations;
    absl::Status eviction;
    absl::StatusCode want;
    const char* warning;  // nullptr: none of the retry's warnings
  };
  const Case cases[] = {
      {"freed_and_loaded", 1, absl::OkStatus(), absl::StatusCode::kOk, nullptr},
      {"eviction_freed_too_little", 1, absl::ResourceExhaustedError("Could not free enough memory"),
       absl::StatusCode::kResourceExhausted,
       "GPU eviction did not free enough memory: RESOURCE_EXHAUSTED: Could not free enough "
       "memory"},
      // The retry's wait says only that the location failed.
      {"retry_fails_too", 2, absl::OkStatus(), absl::StatusCode::kFailedPrecondition,
       "Retry after eviction still failed: FAILED_PRECONDITION: GPU operation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<int32_t, uint64_t>> evictions;
    services_.free_gpu_memory_by_eviction = [&](int32_t device, uint64_t n) {
      evictions.emplace_back(device, n);
      return c.eviction;
    };
    reset_context("cgid:model", /*gpu=*/true);
    common::memory::testing::LogCapture log;
    cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMalloc,
                                        c.refused_allocations, refused);
    absl::Status s = load(dir);
    cuda::fake_backend::clear_call_failures();
    EXPECT_EQ(s.code(), c.want) << s;
    ASSERT_EQ(evictions.size(), 1u);  // one retry, however it ends
    EXPECT_EQ(evictions[0], std::make_pair(int32_t{0}, uint64_t{data.size()}));
    EXPECT_EQ(log.count("GPU eviction did not free enough memory: "),
              c.warning != nullptr && absl::StartsWith(c.warning, "GPU eviction") ? 1 : 0);
    if (c.warning != nullptr) {
      EXPECT_EQ(log.count(c.warning), 1) << log.text();
    }
    if (s.ok()) {
      EXPECT_EQ(ctx_->replica->get_memory_state(MemoryLocation::kGpu), MemoryState::kLoaded);
      EXPECT_EQ(ctx_->ready_signal, ctx_->replica->ready_signal(MemoryLocation::kGpu));
    }
  }

  // A host load that ran out of memory and a GPU wait that timed out end as they are.
  auto bytes = std::make_shared<const std::string>(kChunk, 'h');
  auto script = std::make_shared<ScriptedLoader::Script>();
  services_.create_replica = [&, create = services_.create_replica](const std::string& id,
                                                                    replica::ReplicaConfig config) {
    config.source = replica::PeerSource{
        "", 0, false, [bytes, script]() -> absl::StatusOr<std::unique_ptr<IArtifactLoader>> {
          return std::make_unique<ScriptedLoader>(bytes, script);
        }};
    config.expected_size_bytes = bytes->size();
    return create(id, std::move(config));
  };
  int evicted = 0;
  services_.free_gpu_memory_by_eviction = [&](int32_t, uint64_t) {
    ++evicted;
    return absl::OkStatus();
  };
  {
    absl::MutexLock lock(&script->mu);
    script->failures.push_back(absl::ResourceExhaustedError("host out of memory"));
  }
  reset_context("cgid:host");
  EXPECT_EQ(run_allocation_stage(*ctx_, services_).code(), absl::StatusCode::kResourceExhausted);
  auto release = std::make_shared<absl::Notification>();
  {
    absl::MutexLock lock(&script->mu);
    script->held = release;  // the next load waits past the stage's bound
  }
  reset_context("cgid:late", /*gpu=*/true);
  ctx_->hints.pinned_allocation_timeout_ms = 50;
  EXPECT_EQ(run_allocation_stage(*ctx_, services_).code(), absl::StatusCode::kDeadlineExceeded);
  release->Notify();
  EXPECT_EQ(evicted, 0);
}

// ---------------------------------------------------------------------------------------------
// Verification: the digest's lines, a digest with nothing to hash, and peer metadata that cannot
// serve the load.

TEST_F(PipelineStagesTest, ADigestTriedIsLoggedOnceAndNoMemoryMeansNothingHashed) {
  const fs::path dir = root_ / "model";
  const std::string data = write_model(2 * kChunk);
  reset_context("cgid:model");
  ASSERT_TRUE(load(dir).ok());
  {
    common::memory::testing::LogCapture log;
    ASSERT_TRUE(run_verification_stage(*ctx_).ok());
    EXPECT_EQ(log.count("full_digest_complete artifact_id=cgid:model location=cpu duration="), 1);
    EXPECT_EQ(log.count(absl::StrCat("full_digest_progress artifact_id=cgid:model location=cpu "
                                     "processed_bytes=",
                                     data.size(), "/", data.size(), " percent=100")),
              1)
        << log.text();
    EXPECT_EQ(log.count("percent=0\n"), 0);
  }

  // The descriptor now written names the data multihash: bytes that cannot be hashed against it
  // fail the load instead of going out unchecked.
  ASSERT_TRUE(fs::exists(dir / "artifact_descriptor.json"));
  reset_context("cgid:model");
  ASSERT_TRUE(load(dir).ok());
  ctx_->load_hasher.reset();
  ctx_->chain_hasher.reset();
  ASSERT_TRUE(ctx_->replica->release_memory(MemoryLocation::kCpu).ok());
  {
    const absl::Status unchecked = run_verification_stage(*ctx_);
    EXPECT_EQ(unchecked.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(unchecked.message(),
              "Data multihash computation (CPU) failed: no loaded CPU memory to hash");
    EXPECT_FALSE(ctx_->bytes_verified);
  }

  // The same directory without its descriptor, and the loaded bytes gone before the digest.
  fs::remove(dir / "artifact_descriptor.json");
  reset_context("cgid:model");
  ASSERT_TRUE(load(dir).ok());
  ctx_->load_hasher.reset();
  ctx_->chain_hasher.reset();
  ASSERT_TRUE(ctx_->replica->release_memory(MemoryLocation::kCpu).ok());
  common::memory::testing::LogCapture log;
  absl::Status s = run_verification_stage(*ctx_);
  EXPECT_EQ(s.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(s.message(), "Cannot write descriptor without index/data multihash");
  EXPECT_FALSE(ctx_->computed_data_multihash.has_value());
  EXPECT_EQ(log.count("Data multihash computation"), 0) << log.text();
  EXPECT_EQ(log.count("full_digest_complete artifact_id=cgid:model location=cpu duration="), 1);
  EXPECT_FALSE(fs::exists(dir / "artifact_descriptor.json"));
}

TEST_F(PipelineStagesTest, PeerMetadataThatIsUnreadableOrDescribesAnotherSize) {
  const fs::path dir = root_ / "model";
  write_model(kChunk);
  loader::verification::VerificationInfo whole;
  whole.byte_space_id = "";
  whole.artifact_size = 4 * kChunk;
  const std::string whole_json = loader::verification::serialize_verification_metadata(whole);
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> view_id;
    bool need_view_data_hash;
    absl::Status want;
    const char* line;  // the skip line's tail; nullptr: none
  };
  const Case cases[] = {
      {"unparsable", "{not json", std::nullopt, false,
       absl::DataLossError("verification_json parse failed"), nullptr},
      {"whole_artifact_metadata_for_a_view", whole_json, std::nullopt, false, absl::OkStatus(),
       " view_id=<unknown> need_view_data_hash=0"},
      {"named_view", whole_json, "v1", true, absl::OkStatus(), " view_id=v1 need_view_data_hash=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_context("cgid:model");
    ASSERT_TRUE(load(dir).ok());
    ctx_->source_kind = 1;
    ctx_->p2p_source.verification_json = c.json;
    ctx_->view_plan = view::CompactViewPlan{.is_identity = false, .total_bytes = kChunk};
    if (c.view_id.has_value()) {
      ctx_->hints.variant = loading::VariantIdentity{};
      ctx_->hints.variant->view_id = c.view_id;
    }
    ctx_->hints.need_view_data_hash = c.need_view_data_hash;
    common::memory::testing::LogCapture log;
    EXPECT_EQ(run_verification_stage(*ctx_), c.want);
    if (c.line == nullptr) {
      // Bytes that could not be checked leave service.
      EXPECT_NE(ctx_->replica->get_memory_state(MemoryLocation::kCpu), MemoryState::kLoaded);
      continue;
    }
    EXPECT_EQ(log.count(absl::StrCat(
                  "verify_p2p: skipping incompatible canonical verification metadata for view "
                  "materialization artifact_id=cgid:model expected_view_size=",
                  kChunk, " verification_size=", 4 * kChunk, c.line)),
              1)
        << log.text();
  }
}

}  // namespace
}  // namespace marrowgate::store::materialization::runtime::pipeline
