// Writes of an artifact into caller GPU storages on a live engine over the simulated GPUs: every
// target byte against a naive reference built from the two tensor indexes, the executions, the
// sources, the collective lane through its hook, and the requests refused before a byte moves.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/runtime/async_runtime.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/materialization/dataplane/metadata/safetensors_header.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/testing/unaligned_model.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/materialization/dataplane/view/view_plan_source.h"
#include "core/store/materialization/dataplane/view/view_transform.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/ingestion/facade/assembly_map.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "core/store/runtime/ingestion/facade/mapped_maps.h"
#include "core/store/runtime/ingestion/materialization_facade.h"
#include "core/store/runtime/ingestion/target_source_loaders.h"
#include "core/store/runtime/ingestion/testing/live_engine.h"
#include "core/store/runtime/metadata/metadata_gateway.h"
#include "core/store/runtime/replica/replica_runtime.h"
#include "core/store/store_engine.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::runtime::ingestion {
namespace {

namespace fs = std::filesystem;
using components::TransportCompletionOutcome;
using loading::DiskSource;
using loading::MaterializeHints;
using loading::SourcePreference;
using testing::DeviceBuffer;

// The id goes into the hints and the mapped plans, and several expected texts spell it out
// literally, such as "No available replicas for replica: cgid:target-model". Changing it means
// changing those strings too.
constexpr char kTargetArtifact[] = "cgid:target-model";

// A live engine and a safetensors file whose tensors lie in another order than the canonical
// index's: "w" (float32 4 x 6), "a" (3000 bytes), "b" (904 bytes).
class TargetWriteTest : public ::testing::Test {
 protected:
  // Only the model is written here. Each test starts its own engine with start_engine, because the
  // settings and hooks it wants are fixed when the engine is built.
  void SetUp() override { write_first_model(); }
  // The model of the fixture's tests; a fixture of another model writes its own.
  virtual void write_first_model() {
    // In the file "w" lies at 0, "a" at 96 and "b" at 3096. The canonical index lays "a" at 0, "b"
    // at 3000 and "w" at 3904, 4000 bytes in all. A write that copied the file straight through
    // would therefore put every tensor in the wrong place.
    write_model({{"w", "F32", {4, 6}, 96}, {"a", "U8", {3000}, 3000}, {"b", "U8", {904}, 904}});
  }
  // The model of `tensors` in this file order, its indexes and its canonical bytes.
  void write_model(const std::vector<loader::testing::FixtureTensor>& tensors) {
    // This comes first because it creates dir_, into which the file is written. It also replaces
    // runtime_, so a test that writes a second model has to do so before start_engine hands the
    // runtime to an engine.
    start_model();
    // data_ keeps the tensor bytes in file order, without the file's header. The offsets of the
    // source index address it directly, which naive_canonical_bytes and the scripted hooks rely
    // on.
    data_ = loader::testing::write_safetensors(dir_ / "model.safetensors", tensors);
    index_model({dir_ / "model.safetensors"});
  }
  // The unaligned model of the dataplane fixtures (two files, several chunks of the engine,
  // tensors at odd offsets), whose canonical bytes the fixture computes on its own.
  void write_unaligned_model() {
    start_model();
    unaligned_ = loader::testing::write_unaligned_model(dir_, testing::kLiveEngineChunk);
    data_ = unaligned_.data;
    index_model(unaligned_.files);
    // Two independent computations of the canonical bytes are held against each other: the one
    // made here from the two indexes and the one the model's generator made. A wrong index
    // therefore shows up before any write is judged by it. An ASSERT leaves only this helper, and
    // the caller goes on after it.
    ASSERT_EQ(loader::testing::first_difference(expected_, unaligned_.canonical), "none");
  }
  // A fresh runtime and model directory.
  void start_model() {
    // The runtime is shared with the engine through its options and is kept in a member as well,
    // so that TearDown can still drain it once the engine is gone.
    runtime_ =
        std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{4, 4, "target-test"});
    dir_ = root_ / "model";
    fs::create_directories(dir_);
  }
  // The indexes of the model's `files` and its canonical bytes.
  void index_model(const std::vector<fs::path>& files) {
    absl::StatusOr<loader::ArtifactTensorIndex> index =
        loader::tensor_index_from_safetensors(files);
    ASSERT_TRUE(index.ok()) << index.status();
    canonical_ = index->canonical_index_json;
    // The source index is optional in the result. Its offsets are those of the files' data
    // sections, while the canonical index gives the layout a target must end up in, and the tests
    // need both.
    ASSERT_TRUE(index->source_index_json.has_value());
    source_ = *index->source_index_json;
    absl::StatusOr<uint64_t> size = canonical_index_total_size(canonical_);
    ASSERT_TRUE(size.ok()) << size.status();
    // The reference is built last because it reads canonical_, source_ and data_. The write_model
    // helpers fill data_ before they call this.
    expected_ = naive_canonical_bytes(*size);
  }
  // The order matters: the facade is built over the engine's components and goes first, then the
  // engine that uses the runtime, and only then is the runtime drained. Work still unfinished
  // after 30 seconds fails the test.
  void TearDown() override {
    facade_.reset();
    engine_.reset();
    ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
  }

  // Each tensor's bytes, found by name in both indexes; zeros between them.
  std::string naive_canonical_bytes(uint64_t size) const {
    // Starting from zeros settles what the gaps between tensors must hold, so a write that leaves
    // a gap unwritten differs from the reference.
    std::string out(size, '\0');
    const nlohmann::json canonical = nlohmann::json::parse(canonical_);
    const nlohmann::json source = nlohmann::json::parse(source_);
    for (auto it = canonical.begin(); it != canonical.end(); ++it) {
      // Tensor entries are arrays that start with offset and length. Any other value in the index
      // describes no bytes and is passed over.
      if (!it.value().is_array()) continue;
      const uint64_t at = it.value()[0].get<uint64_t>();
      const uint64_t n = it.value()[1].get<uint64_t>();
      const uint64_t from = source.at(it.key())[0].get<uint64_t>();
      // For "a" of the first model this copies 3000 bytes from data_ + 96 to out + 0, and for "w"
      // 96 bytes from data_ + 0 to out + 3904. The tensor name is the only link between the two
      // layouts.
      std::memcpy(out.data() + at, data_.data() + from, n);
    }
    return out;
  }

  // Without hooks only the engine is started, and the write helpers call it. With hooks a separate
  // facade over the engine's components is made as well, and the helpers prefer that one, since
  // the hooks are reachable only through it.
  void start_engine(std::shared_ptr<MaterializationFacade::Hooks> hooks = nullptr,
                    const std::function<void(StoreEngineOptions&)>& edit = {}) {
    StoreEngineOptions options = testing::live_engine_options(runtime_);
    options.storage_path = root_.string();
    options.global_store_client = client_;
    // The edit runs after the defaults and the fixture's own values are set, so a test can
    // override any of them. An empty function leaves them as they are.
    if (edit) edit(options);
    // When an engine is already running, the new one is fully built before the assignment lets go
    // of the old one. Tests that want the old engine gone first reset engine_ themselves.
    engine_ = std::make_shared<StoreEngine>(options);
    // This return leaves facade_ untouched. A facade made earlier would still be the one the write
    // helpers use, which is why a test that restarts an engine under a facade resets the facade
    // first.
    if (hooks == nullptr) return;
    facade_ = std::make_unique<MaterializationFacade>(facade_config(std::move(hooks)));
  }
  // A second facade over the engine's components, with `hooks`.
  MaterializationFacade::Config facade_config(
      std::shared_ptr<MaterializationFacade::Hooks> hooks) const {
    // The config points into *engine_, so the engine has to be started before this is called and
    // has to outlive each facade made from the config.
    return testing::facade_config(*engine_, std::move(hooks), root_);
  }

  // The source index is what decides between disk and memory in most tests. With it the write
  // wants the file's layout, which the disk serves. Without it the write reads in canonical order
  // and may take a loaded local replica or a peer.
  MaterializeHints hints(bool source_index = true) const {
    MaterializeHints h;
    h.artifact_id = kTargetArtifact;
    if (source_index) h.source_index_json = source_;
    return h;
  }

  // The bytes are kept beside the result and not inside it, because tests of refused writes check
  // them too: they must still be the filler.
  struct Written {
    absl::StatusOr<TargetMaterializationResult> result;
    std::string bytes;  // the storages' bytes, in target order
  };
  // Writes into storages of `lengths` bytes (filled with 0xEE first) on GPU 0.
  Written write(const std::vector<uint64_t>& lengths, const MaterializeHints& h,
                std::optional<DiskSource> disk) {
    // The buffers own the device memory while the storage set holds bare addresses, so they have
    // to stay alive until their bytes have been read back below.
    std::vector<std::unique_ptr<DeviceBuffer>> buffers;
    TargetStorageSet storages;
    for (uint64_t n : lengths) {
      buffers.push_back(std::make_unique<DeviceBuffer>(n));
      // The filler is neither zero nor a value the fills use, so a byte the write skipped is told
      // apart from one it wrote as padding. Prefilling with zeros would hide a gap that was never
      // cleared.
      EXPECT_TRUE(cuda::memset(reinterpret_cast<void*>(buffers.back()->address()), 0xEE, n).ok());
      storages.storages.push_back({buffers.back()->address(), n});
    }
    const DeviceKey gpu0 = testing::gpu(0);
    // The facade is taken when a test has made one, otherwise the engine's own entry point. Tests
    // thus pick the route by how they start the engine, not by how they call this helper.
    Written out{facade_ != nullptr
                    ? facade_->materialize_into_target(gpu0, storages, canonical_, 7, h, disk)
                    : engine_->materialize_into_target(gpu0, storages, canonical_, 7, h, disk),
                ""};
    // Storages are joined in target order whether or not the call succeeded, so the string can be
    // compared with one reference however the target was cut.
    for (const auto& b : buffers) out.bytes += b->bytes();
    return out;
  }
  // Writes `plan` into storages of `lengths` bytes (filled with 0xEE first) on GPU 0; the plan's
  // storages are those.
  Written write_mapped(const std::vector<uint64_t>& lengths, ResolvedMappedExecutionPlan plan,
                       const MaterializeHints& h, std::optional<DiskSource> disk,
                       const DeviceKey& device = testing::gpu(0)) {
    std::vector<std::unique_ptr<DeviceBuffer>> buffers;
    // The plan is taken by value and its storages are replaced by fresh buffers. One plan can
    // therefore serve several writes, and storages a test might put into it would be dropped here.
    plan.storages.clear();
    for (uint64_t n : lengths) {
      buffers.push_back(std::make_unique<DeviceBuffer>(n));
      EXPECT_TRUE(cuda::memset(reinterpret_cast<void*>(buffers.back()->address()), 0xEE, n).ok());
      plan.storages.push_back({buffers.back()->address(), n});
    }
    // Unlike write, this passes no index or storages of its own: the plan carries them. The hints
    // add only the source choice, the time limits and the collective group.
    Written out{facade_ != nullptr
                    ? facade_->materialize_mapped_into_target(device, plan, h, disk)
                    : engine_->materialize_mapped_into_target(device, plan, h, disk),
                ""};
    for (const auto& b : buffers) out.bytes += b->bytes();
    return out;
  }
  // A plan over the canonical index with `fallback` as its executor map, of `kind`.
  ResolvedMappedExecutionPlan mapped_plan(loader::ByteRangeMap fallback,
                                          materialization::SourceBoundExecutionKind kind,
                                          std::vector<materialization::view::TypedWorkItem> items =
                                              {}) const {
    // The result is a plan that passes the checks made before execution, provided the map is not
    // empty or the kind needs none. Tests then spoil one field at a time, so a refusal can be put
    // down to that field.
    ResolvedMappedExecutionPlan plan;
    plan.artifact_id = kTargetArtifact;
    plan.index_generation = 7;
    plan.canonical_index_json = canonical_;
    // An empty contract is set on purpose. A plan without any contract is refused, as the
    // "no_contract" case further down expects.
    plan.representation_transform_contract = materialization::view::RepresentationContract{};
    materialization::view::TypedRepresentationWork work;
    // The sum is taken before the items are moved on the next line. Done the other way round, it
    // would run over a moved-from vector and the plan would claim no typed bytes.
    for (const auto& item : items) work.typed_bytes += item.covered_bytes;
    work.items = std::move(items);
    plan.representation_work_plan = std::move(work);
    materialization::SourceBoundStrategyPlan strategy;
    strategy.kind = kind;
    // The map's source offsets are canonical ones, whatever layout the source has. When the hints
    // carry a source index the write translates them into file offsets itself.
    strategy.executor_fallback_map = std::move(fallback);
    plan.source_bound_strategy_plan = std::move(strategy);
    return plan;
  }
  // The target bytes a map over canonical offsets gives: data segments copied from the canonical
  // bytes, zeros elsewhere.
  std::string reference_of(const loader::ByteRangeMap& map) const {
    // Pads and stretches that no segment names both come out as zeros. In the mixed map, [1300,
    // 1400) is a pad and [1400, 1450) is named by no segment, so a test with a fill there has to
    // put the fill's bytes into the reference itself.
    std::string out(map.total_bytes, '\0');
    for (const loader::ByteRangeSegment& s : map.segments) {
      if (s.kind == loader::ByteRangeSegmentKind::kSource) {
        std::memcpy(out.data() + s.dst_offset, expected_.data() + s.src_offset, s.length);
      }
    }
    return out;
  }
  // The source is the model's directory and not a file, which is why tests can cut the file in
  // place and why they keep spare copies elsewhere.
  DiskSource disk() const { return DiskSource{dir_}; }
  uint64_t size() const { return expected_.size(); }
  // Lengths of storages cut at `cuts` (ascending, inside the target).
  std::vector<uint64_t> cut_at(const std::vector<uint64_t>& cuts) const {
    // Turns boundaries into lengths by taking differences: for 4000 bytes the cuts {3000} give
    // {3000, 1000}, and no cuts give the single length 4000. A cut at 0, at the size or repeated
    // would give an empty storage, which target writes refuse.
    std::vector<uint64_t> lengths;
    uint64_t at = 0;
    for (uint64_t cut : cuts) {
      lengths.push_back(cut - at);
      at = cut;
    }
    lengths.push_back(size() - at);
    return lengths;
  }

  // Members are destroyed in reverse order of declaration, so even without TearDown the facade
  // would go before the engine and the engine before this runtime. Keep that order when adding
  // members.
  std::shared_ptr<common::AsyncRuntime> runtime_;
  // The root serves as the engine's storage path and holds the model directory. Files that belong
  // to neither, such as a spare copy of the model, are put directly under it.
  fs::path root_ = loader::testing::make_test_dir("target-writes");
  fs::path dir_;
  std::string data_;
  std::string canonical_;
  std::string source_;
  std::string expected_;
  loader::testing::UnalignedModel unaligned_;  // when the model is the unaligned one
  // One fake store is shared by every engine of a test. The peer tests depend on this: what one
  // engine publishes, the other can be granted. It also records requests and completions, which
  // tests count from a remembered start.
  std::shared_ptr<components::testing::FakeGlobalStoreClient> client_ =
      std::make_shared<components::testing::FakeGlobalStoreClient>();
  std::shared_ptr<StoreEngine> engine_;
  std::unique_ptr<MaterializationFacade> facade_;
};

TEST_F(TargetWriteTest, EveryTargetByteIsTheCanonicalByteFromDisk) {
  struct Case {
    const char* name;
    std::vector<uint64_t> cuts;  // storage boundaries inside the target
    bool source_ordered;
  };
  // The canonical index lays "a" and "b" first, which lie one after the other in the file too:
  // one segment of the map, which a cut after "a" would split.
  const nlohmann::json b = nlohmann::json::parse(canonical_).at("b");
  // For the first model this is 3000 + 904 = 3904, the end of the first map segment and the start
  // of "w".
  const uint64_t b_end = b[0].get<uint64_t>() + b[1].get<uint64_t>();
  // The map has two segments: [0, 3904) read from file offset 96 and [3904, 4000) read from 0. A
  // cut at 3904 falls between them and keeps the source-ordered path. A cut at 3000 is a tensor
  // boundary, yet it falls inside the first segment and so forces streaming. The cuts 50 and 3914
  // split both segments.
  const Case cases[] = {
      {"one_storage_source_ordered", {}, true},
      {"storages_cut_between_segments_source_ordered", {b_end}, true},
      {"a_segment_split_between_storages_streams", {3000}, false},
      {"three_storages_streaming", {50, b_end + 10}, false},
  };
  start_engine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> lengths;
    uint64_t at = 0;
    for (uint64_t cut : c.cuts) {
      lengths.push_back(cut - at);
      at = cut;
    }
    // What is left after the last cut forms the final storage. The cuts 50 and 3914 give lengths
    // 50, 3864 and 86, which add up to 4000 again.
    lengths.push_back(size() - at);
    // The capture lives for one case only, so the counts below belong to this write and not to
    // those before it.
    common::memory::testing::LogCapture log;
    MaterializeHints h = hints();
    h.transport_request_id = "req-7";
    Written w = write(lengths, h, disk());
    ASSERT_TRUE(w.result.ok()) << w.result.status();
    EXPECT_EQ(w.bytes, expected_);
    // Across these tests the source kind reads 1 for the disk, 2 for a peer, 3 for a loaded local
    // replica and 0 for a write that needed no source.
    EXPECT_EQ(w.result->source_kind, 1);
    EXPECT_EQ(w.result->total_bytes, size());
    EXPECT_EQ(w.result->source_ordered, c.source_ordered);
    EXPECT_EQ(w.result->dominant_executor, c.source_ordered ? "SourceOrderedDirectTargetExecutor"
                                                             : "DirectTargetStreamingExecutor");
    // A streamed write says why it left the source-ordered path and sums itself up once, at INFO
    // since the request has an id.
    const int streamed = c.source_ordered ? 0 : 1;
    EXPECT_EQ(log.count(absl::StrCat("materialize_into_target disabling source-ordered fast path "
                                     "because byte-range segments cross target storage "
                                     "boundaries map_segments=")),
              streamed)
        << log.text();
    EXPECT_EQ(log.count(absl::StrCat(" target_storages=", lengths.size())), streamed);
    EXPECT_EQ(log.count(absl::StrCat("materialize_into_target.summary request_id=req-7 artifact_id=",
                                     kTargetArtifact, " source_ordered=false ")),
              streamed)
        << log.text();
    EXPECT_EQ(log.count(absl::StrCat(" storage_count=", lengths.size(), " ")), streamed);
  }
  // Without a request id the summary is verbose detail only.
  common::memory::testing::LogCapture log;
  // The same split as the third case makes this write stream again, so the silence checked below
  // comes from the absent request id and not from the source-ordered path, which logs no summary.
  Written w = write({3000, size() - 3000}, hints(), disk());
  ASSERT_TRUE(w.result.ok()) << w.result.status();
  EXPECT_FALSE(w.result->source_ordered);
  EXPECT_EQ(log.count("materialize_into_target.summary"), 0) << log.text();
}

TEST_F(TargetWriteTest, ALoadedLocalReplicaIsTheSourceUnlessASourceLayoutIsAskedFor) {
  start_engine();
  MaterializeHints load = hints(false);
  absl::StatusOr<loading::ReplicaHandle> replica = engine_->materialize_replica(
      testing::gpu(0), loading::MaterializeMode::kLoadOnly, load, disk());
  ASSERT_TRUE(replica.ok()) << replica.status();
  // The replica is checked on its own first. If it were loaded wrongly, the write that reads it
  // would fail below for a reason that has nothing to do with target writes.
  ASSERT_EQ(testing::loaded_replica_bytes(engine_->replica_runtime().replica_registry(), *replica),
            expected_);

  // No disk source is passed, so the bytes can only have come from the replica loaded above.
  Written local = write({size()}, hints(false), std::nullopt);
  ASSERT_TRUE(local.result.ok()) << local.result.status();
  EXPECT_EQ(local.result->source_kind, 3);
  EXPECT_EQ(local.bytes, expected_);

  // In a source layout only the disk source can serve it.
  Written laid_out = write({size()}, hints(true), disk());
  ASSERT_TRUE(laid_out.result.ok()) << laid_out.result.status();
  EXPECT_EQ(laid_out.result->source_kind, 1);
  EXPECT_EQ(laid_out.bytes, expected_);
}

// The byte space read must be the target: a longer one was cut at the target's end and a shorter
// one left target bytes as they were, both reported as a success.
TEST_F(TargetWriteTest, ATargetOfAnotherSizeThanTheByteSpaceIsRefusedBeforeAnyByteMoves) {
  start_engine();
  for (const int64_t delta : {-1, 1}) {
    SCOPED_TRACE(delta);
    // Adding -1 to an unsigned size wraps around to the intended value: 4000 becomes 3999 in one
    // case and 4001 in the other. The buffer really has that length, so a write that ran too far
    // would hit its end.
    const uint64_t n = size() + delta;
    Written w = write({n}, hints(), disk());
    EXPECT_TRUE(absl::IsInvalidArgument(w.result.status())) << w.result.status();
    // Checking the status alone would not be enough. The filler shows that the size was compared
    // before the first copy.
    EXPECT_EQ(w.bytes, std::string(n, '\xEE'));
  }
}

TEST_F(TargetWriteTest, RequestsThatCannotBeWrittenAreRefused) {
  start_engine();
  struct Case {
    const char* name;
    DeviceKey device;
    std::vector<uint64_t> lengths;
    uint64_t total_size;
    bool index;
    const char* artifact;
    absl::Status want;
  };
  // This is 2^64 - 11, so adding 64 wraps to 53. A plain sum of the lengths would look like a
  // small, valid target, which is why the overflow needs a check of its own.
  const uint64_t huge = ~uint64_t{0} - 10;
  // The cases also pin the order of the checks. The host device case lacks an index, an id and
  // storages as well, yet the device is what gets named. With lengths {16, 0, huge, 64} the
  // running sum would overflow at the third entry, but the empty second entry is met first.
  const Case cases[] = {
      {"host device", testing::kCpu, {}, 0, false, "", absl::InvalidArgumentError(
           "materialize_into_target requires GPU target device")},
      {"no index", testing::gpu(0), {16}, 0, false, kTargetArtifact,
       absl::InvalidArgumentError("materialize_into_target requires canonical index bytes")},
      {"no artifact id", testing::gpu(0), {16}, 0, true, "",
       absl::InvalidArgumentError("materialize_into_target requires hints.artifact_id")},
      {"no storage", testing::gpu(0), {}, 0, true, kTargetArtifact,
       absl::InvalidArgumentError("materialize_into_target requires at least one target storage")},
      {"zero length before an overflow", testing::gpu(0), {16, 0, huge, 64}, 0, true,
       kTargetArtifact,
       absl::InvalidArgumentError("materialize_into_target requires non-empty storage length")},
      {"overflow", testing::gpu(0), {huge, 64}, 0, true, kTargetArtifact,
       absl::OutOfRangeError("materialize_into_target storage length overflow")},
      {"total_size one above the sum", testing::gpu(0), {16}, 17, true, kTargetArtifact,
       absl::InvalidArgumentError(
           "materialize_into_target total_size does not match storage lengths")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetStorageSet storages;
    // The address belongs to no buffer. Each of these requests has to be refused before the
    // storages are touched.
    for (uint64_t n : c.lengths) storages.storages.push_back({0x1000, n});
    storages.total_size = c.total_size;
    MaterializeHints h = hints();
    h.artifact_id = c.artifact;
    // The whole status is compared, code and text together, so a request refused by another check
    // with the same code does not pass.
    EXPECT_EQ(engine_->materialize_into_target(c.device, storages, c.index ? canonical_ : "", 7, h,
                                               disk())
                  .status(),
              c.want);
  }
}

// The typed work of a target write is said at verbosity 1: its size once compiled; the failure of
// either lowering or compiling, and for a lowered work that does not compile an empty work too.
TEST_F(TargetWriteTest, TheRepresentationWorkLinesSayWhatWasLoweredAndCompiled) {
  start_engine();
  client_->set_connected(false);  // every write below ends at the source choice
  // Two tensors of 2^63 bytes each lower to one copy each, whose bytes overflow the work's count.
  const std::string huge =
      R"({"x":[0,9223372036854775808,[4611686018427387904],[1],"torch.float16",0],)"
      R"("y":[0,9223372036854775808,[4611686018427387904],[1],"torch.float16",0]})";
  const std::string unavailable = "materialize_into_target shared work-plan lowering unavailable: ";
  struct Case {
    const char* name;
    std::string canonical;
    std::optional<std::string> source_index;
    std::string want_failure;  // after the prefix; empty when none
    std::string want_work;     // the representation_work line's counts
  };
  // The first case counts 3000 + 904 + 96 = 4000 bytes in three items. In the second the source
  // index names no tensors, so the first canonical name, "a", is reported and no work line
  // follows. In the third the failure line and a work line with zero counts both appear.
  const Case cases[] = {
      {"compiled", canonical_, source_, "", "items=3 committed_bytes=4000 "},
      {"not_lowered", canonical_, std::string("{}"),
       "FAILED_PRECONDITION: source/target tensor set mismatch for a", ""},
      {"lowered_but_not_compiled", huge, std::nullopt,
       "OUT_OF_RANGE: typed work byte count overflows 64 bits", "items=0 committed_bytes=0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lines are written at verbosity 1, so a capture at the default level would not see them.
    common::memory::testing::LogCapture log(/*verbosity=*/1);
    MaterializeHints h = hints();
    h.source_index_json = c.source_index;
    // Sixteen bytes fit none of the indexes used here. That does not matter, because the write
    // ends at the source choice before the target is held against the byte space.
    DeviceBuffer buffer(16);
    TargetStorageSet storages;
    storages.storages.push_back({buffer.address(), 16});
    // The engine is called directly because the write helper passes the fixture's canonical index,
    // and these cases need their own.
    const absl::Status s =
        engine_->materialize_into_target(testing::gpu(0), storages, c.canonical, 7, h, std::nullopt)
            .status();
    // A failure to lower or compile does not decide the outcome: all three cases end with the same
    // status, which comes from the source choice.
    EXPECT_EQ(s, absl::FailedPreconditionError("GlobalStoreClient not connected"));
    EXPECT_EQ(log.count(unavailable), c.want_failure.empty() ? 0 : 1) << log.text();
    if (!c.want_failure.empty()) {
      // The first count shows that at most one such line was written, the second that it carried
      // the expected cause.
      EXPECT_EQ(log.count(unavailable + c.want_failure), 1) << log.text();
    }
    EXPECT_EQ(log.count("materialize_into_target representation_work "),
              c.want_work.empty() ? 0 : 1)
        << log.text();
    if (!c.want_work.empty()) {
      // The text is matched up to the start of the next field, so a longer number or an extra
      // field between the counts and the hash would not match.
      EXPECT_EQ(log.count("materialize_into_target representation_work " + c.want_work +
                          "representation_contract_hash="),
                1)
          << log.text();
    }
  }
}

TEST_F(TargetWriteTest, AFacadeWithoutAChunkSizeRefusesBeforeAnyByteMoves) {
  start_engine();
  MaterializationFacade::Config config = facade_config(nullptr);
  // Only this second facade gets the zero; the engine was started with its usual settings. Once
  // facade_ is set, the write helper calls it in place of the engine.
  config.load.artifact_chunk_bytes = 0;
  facade_ = std::make_unique<MaterializationFacade>(std::move(config));
  Written written = write({size()}, hints(), disk());
  EXPECT_EQ(written.result.status(),
            absl::FailedPreconditionError("tx_slice_bytes or artifact_chunk_bytes is zero"));
  EXPECT_EQ(written.bytes, std::string(size(), '\xEE'));
}

// Each row combines what the policy allows, what is on offer and what the global store answers,
// and names the outcome. Rows that fail check the exact message, rows that succeed check that the
// disk delivered the right bytes.
TEST_F(TargetWriteTest, TheSourceChoiceFollowsThePolicyAndTheGlobalStore) {
  start_engine();
  // The grant looks valid but points back at the daemon that asked for it. Such a route cannot
  // deliver anything, so the write has to give it back as failed and look for another source.
  components::ReplicaTransportAssignment self;
  self.transport_id = "transport-self";
  self.source.node_address = "127.0.0.1";  // this daemon's advertised address, any port
  self.source.memory_size = size();
  struct Case {
    const char* name;
    bool connected;
    SourcePreference preference;
    bool allow_p2p;
    bool allow_disk;
    bool with_disk;
    // Without a value the fake store answers from its own replicas, and it has none here. With a
    // value the next transport request gets exactly this grant or this error.
    std::optional<absl::StatusOr<components::ReplicaTransportAssignment>> grant;
    absl::StatusCode want;
    std::string message;  // of a failure
    std::vector<std::string> completed;  // "<id>:<detail>" of FAILED completions
  };
  // Read the rows in pairs. The stale grant and the refused grant fail when no disk may be used
  // and succeed when one may. A forbidden preference is an error even though the disk was offered,
  // so the policy is not quietly bent towards another source.
  const Case cases[] = {
      {"no disk source, no global store",
       false,
       SourcePreference::kAuto,
       true,
       true,
       false,
       std::nullopt,
       absl::StatusCode::kFailedPrecondition,
       "GlobalStoreClient not connected",
       {}},
      {"both sources disallowed",
       true,
       SourcePreference::kAuto,
       false,
       false,
       true,
       std::nullopt,
       absl::StatusCode::kFailedPrecondition,
       "source_policy disallows P2P and disk for materialize_into_target",
       {}},
      {"a refused grant and no usable disk",
       true,
       SourcePreference::kAuto,
       true,
       false,
       true,
       std::nullopt,
       absl::StatusCode::kNotFound,
       "No available replicas for replica: cgid:target-model",
       {}},
      {"a grant naming this daemon and no disk source",
       true,
       SourcePreference::kAuto,
       true,
       true,
       false,
       self,
       absl::StatusCode::kUnavailable,
       "Global Store route stale for artifact_id=cgid:target-model; retry or provide disk source",
       {"transport-self:stale_local_route"}},
      {"a preference the policy forbids",
       true,
       SourcePreference::kPreferP2P,
       false,
       true,
       true,
       std::nullopt,
       absl::StatusCode::kInvalidArgument,
       "source_policy disallows P2P but preference=PREFER_P2P was requested",
       {}},
      {"disk preferred",
       true,
       SourcePreference::kPreferDisk,
       true,
       true,
       true,
       std::nullopt,
       absl::StatusCode::kOk,
       "",
       {}},
      {"a grant naming this daemon is stale; the disk serves",
       true,
       SourcePreference::kAuto,
       true,
       true,
       true,
       self,
       absl::StatusCode::kOk,
       "",
       {"transport-self:stale_local_route"}},
      {"a refused grant; the disk serves",
       true,
       SourcePreference::kAuto,
       true,
       true,
       true,
       absl::UnavailableError("no replica"),
       absl::StatusCode::kOk,
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->set_connected(c.connected);
    if (c.grant.has_value()) client_->push_transport_answer(*c.grant);
    // The client keeps its completions for the whole test. Remembering the count before the write
    // lets the loop below look at this case's entries only.
    const size_t completions = client_->completed_transports().size();
    MaterializeHints h = hints();
    h.source_preference = c.preference;
    h.allow_p2p = c.allow_p2p;
    h.allow_disk = c.allow_disk;
    Written w = write({size()}, h, c.with_disk ? std::optional<DiskSource>(disk()) : std::nullopt);
    EXPECT_EQ(w.result.status().code(), c.want) << w.result.status();
    if (!w.result.ok()) {
      EXPECT_EQ(w.result.status().message(), c.message);
    } else {
      EXPECT_EQ(w.result->source_kind, 1);
      EXPECT_EQ(w.bytes, expected_);
    }
    std::vector<std::string> completed;
    const auto all = client_->completed_transports();
    for (size_t i = completions; i < all.size(); ++i) {
      // No row has a peer that could deliver bytes, so a completion reported as a success would be
      // wrong in each of them.
      EXPECT_EQ(all[i].outcome, TransportCompletionOutcome::kFailed);
      completed.push_back(all[i].transport_id + ":" + all[i].detail);
    }
    // Comparing the full list also checks its length. A stale grant must be given back exactly
    // once, and a request that got no grant must complete nothing.
    EXPECT_EQ(completed, c.completed);
  }
}

TEST_F(TargetWriteTest, TheCollectiveLaneRunsThroughTheHookWithTheWorkingMap) {
  struct Answer {
    bool handled;
    absl::Status status;
    std::string reason;
  };
  // The hook is installed once, when the engine starts, but each case needs another answer.
  // Sharing the answer by pointer lets the loop change it under the installed hook, and the second
  // pointer carries the request back out.
  auto answer = std::make_shared<Answer>();
  auto seen = std::make_shared<std::optional<replica::MappedCollectiveTargetRequest>>();
  auto hooks = std::make_shared<MaterializationFacade::Hooks>();
  // The hook records the request and writes nothing to the target. A case the hook claims to have
  // handled therefore leaves the filler in place, which tells the lane's work apart from the
  // facade's own.
  hooks->collective_executor_hook =
      [answer, seen](const replica::MappedCollectiveTargetRequest& request,
                     std::shared_ptr<common::memory::PinnedBufferPool>, std::chrono::milliseconds,
                     const replica::MappedLoadOptions&) {
        *seen = request;
        replica::CollectiveGroupLoadResult r;
        r.handled = answer->handled;
        r.status = answer->status;
        r.reason = answer->reason;
        // An arbitrary count that no other path would produce. Finding it in the result shows that
        // the hook's statistics were passed on.
        r.stats.unique_source_bytes = 11;
        return r;
      };
  start_engine(hooks);
  struct Case {
    const char* name;
    Answer answer;
    bool requested;
    absl::StatusCode want;
    std::string message;
    bool written;  // by the facade's own path
    std::string skip_reason;
  };
  // A handled request is final, good or bad: its failure becomes a data loss with the cause
  // appended. An unhandled one falls back to the facade's own path and the reason is kept in the
  // result, unless the caller required the lane, in which case the write is refused before a byte
  // moves.
  const Case cases[] = {
      {"handled", {true, absl::OkStatus(), ""}, false, absl::StatusCode::kOk, "", false, ""},
      {"handled and failed", {true, absl::InternalError("boom"), ""}, false,
       absl::StatusCode::kDataLoss, "materialize_into_target collective execution failed: boom",
       false, ""},
      {"not handled", {false, absl::OkStatus(), "group_assemble_timeout"}, false,
       absl::StatusCode::kOk, "", true, "group_assemble_timeout"},
      {"not handled without a reason", {false, absl::OkStatus(), ""}, false, absl::StatusCode::kOk,
       "", true, "collective_executor_unhandled"},
      {"not handled but required", {false, absl::OkStatus(), "group_assemble_timeout"}, true,
       absl::StatusCode::kFailedPrecondition,
       "collective requested but the selected source could not be handled without generic "
       "fallback: group_assemble_timeout",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *answer = c.answer;
    // Cleared for each case, so that a request left over from an earlier write cannot satisfy the
    // checks below.
    seen->reset();
    MaterializeHints h = hints();
    h.collective_load_group = loading::CollectiveLoadGroupRef{"group-1", 2, 1};
    h.collective_requested = c.requested;
    Written w = write({size()}, h, disk());
    ASSERT_TRUE(seen->has_value());
    EXPECT_EQ((*seen)->group_id, "group-1");
    EXPECT_EQ((*seen)->rank, 1u);
    // The request must describe the whole target and bring the compiled typed work along, since
    // the lane gets nothing else that says which byte goes where.
    EXPECT_EQ((*seen)->byte_range_map.total_bytes, size());
    EXPECT_FALSE((*seen)->byte_range_map.segments.empty());
    EXPECT_FALSE((*seen)->work.items.empty());
    EXPECT_EQ(w.result.status().code(), c.want) << w.result.status();
    if (!w.result.ok()) {
      EXPECT_EQ(w.result.status().message(), c.message);
    }
    // For the handled cases the filler is the expected result even when the call succeeds, because
    // the hook claimed the work without doing it. Correct bytes there would mean the facade had
    // written the target a second time.
    EXPECT_EQ(w.bytes, c.written ? expected_ : std::string(size(), '\xEE'));
    if (w.result.ok()) {
      EXPECT_EQ(w.result->collective_handled, !c.written);
      EXPECT_EQ(w.result->collective_skip_reason, c.skip_reason);
      if (!c.written) {
        EXPECT_EQ(w.result->dominant_executor, "OwnerFileCollectiveExecutor");
        EXPECT_EQ(w.result->collective_unique_source_bytes, 11u);
      }
    }
  }

  // Without a group the lane is not tried.
  seen->reset();
  Written alone = write({size()}, hints(), disk());
  ASSERT_TRUE(alone.result.ok()) << alone.result.status();
  EXPECT_FALSE(seen->has_value());
  // The skip reason stays empty when no group was given. It is filled only when a group was there
  // and its lane was not used, as the settings below show.
  EXPECT_EQ(alone.result->collective_skip_reason, "");

  // Settings that keep the lane shut, the group notwithstanding.
  using Preference = MaterializationStrategySettings::ExecutorPreference;
  struct Shut {
    const char* name;
    std::function<void(MaterializationStrategySettings&)> edit;
  };
  // Each of these is enough on its own to shut the lane although the hook is installed. The write
  // still succeeds by the facade's own path and says so with the reason "collective_not_eligible".
  const Shut shut[] = {
      {"generic byte range preferred",
       [](auto& s) { s.executor_preference = Preference::kGenericByteRange; }},
      {"tensor-aware local preferred",
       [](auto& s) { s.executor_preference = Preference::kTensorAwareLocal; }},
      {"no tensor-aware executor", [](auto& s) { s.enable_tensor_aware_mapped_executor = false; }},
  };
  for (const Shut& c : shut) {
    SCOPED_TRACE(c.name);
    // The facade goes before the engine it was built over. Starting anew is needed because the
    // strategy settings are passed in with the engine's options.
    facade_.reset();
    engine_.reset();
    // The edit captures the case by reference, which is fine because start_engine runs it before
    // it returns and does not keep it.
    start_engine(hooks, [&](StoreEngineOptions& o) { c.edit(o.materialization_strategy); });
    seen->reset();
    MaterializeHints h = hints();
    h.collective_load_group = loading::CollectiveLoadGroupRef{"group-1", 2, 1};
    Written w = write({size()}, h, disk());
    ASSERT_TRUE(w.result.ok()) << w.result.status();
    EXPECT_FALSE(seen->has_value());
    EXPECT_EQ(w.bytes, expected_);
    EXPECT_EQ(w.result->collective_skip_reason, "collective_not_eligible");
  }
}

// A view read from a local replica goes through the canonical map and then the view's
// selection: the result counts the map's bytes (the canonical size), the target the view's.
TEST_F(TargetWriteTest, AViewFromACanonicalMapCountsTheMapsBytes) {
  start_engine();
  // The replica has to be on the target's device before the write, as no disk source is passed
  // later and nothing else could serve it.
  ASSERT_TRUE(engine_
                  ->materialize_replica(testing::gpu(0), loading::MaterializeMode::kLoadOnly,
                                        hints(false), disk())
                  .ok());
  absl::StatusOr<materialization::view::CompactViewPlan> plan =
      materialization::view::compile_view_plan_compact_for_subset(canonical_, {}, {"b"});
  ASSERT_TRUE(plan.ok()) << plan.status();
  // The counts at the end tell the map's size from the view's only if the two differ. Here they
  // are 4000 and 904 bytes.
  ASSERT_LT(plan->total_bytes, size());
  MaterializeHints h = hints(false);
  h.variant = loading::VariantIdentity{kTargetArtifact, "b-only", std::nullopt, canonical_, *plan};
  Written w = write({plan->total_bytes}, h, std::nullopt);
  ASSERT_TRUE(w.result.ok()) << w.result.status();
  EXPECT_EQ(w.result->source_kind, 3);
  const nlohmann::json b = nlohmann::json::parse(canonical_).at("b");
  // The view of "b" alone has to equal that tensor's stretch of the canonical bytes, [3000, 3904).
  EXPECT_EQ(w.bytes, expected_.substr(b[0].get<uint64_t>(), b[1].get<uint64_t>()));
  // All three counts are 4000 although the target has only 904 bytes. A resident view read from a
  // peer counts differently: there the total is the view's own size.
  EXPECT_EQ(w.result->total_bytes, size());
  EXPECT_EQ(w.result->committed_bytes, size());
  EXPECT_EQ(w.result->fallback_bytes, size());
}

// A view whose layout needs a transform: the selected bytes land, then the transform rewrites
// them in place on the device; the result is the view as the view plan source and the host
// transform give it.
TEST_F(TargetWriteTest, AServerSideViewTransformRunsAfterTheBytesLand) {
  start_engine();
  materialization::view::ViewOpsByTensor ops;
  // The 4 x 6 tensor becomes 6 x 4. The byte count stays 96, so the change can be made in the
  // target itself once the selected bytes are there.
  ops["w"] = {materialization::view::make_transpose_op(0, 1)};
  absl::StatusOr<materialization::view::CompactViewPlan> plan =
      materialization::view::compile_view_plan_compact_for_subset(canonical_, ops, {"w"});
  ASSERT_TRUE(plan.ok()) << plan.status();
  // The reference takes the same two steps on the host: the view plan source picks the bytes out
  // of the canonical reference, then the host transform rewrites them. The device result is thus
  // held against separately executed steps.
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> viewed = loader::make_view_plan_source(
      std::make_unique<loader::CpuMemorySource>(expected_.data(), expected_.size()),
      plan->selection, loader::ByteMappingConfig{});
  ASSERT_TRUE(viewed.ok()) << viewed.status();
  absl::StatusOr<std::string> view = read_whole_source(**viewed);
  ASSERT_TRUE(view.ok()) << view.status();
  ASSERT_EQ(view->size(), plan->total_bytes);
  // Kept before the transform overwrites the view in place. Without this copy the test could not
  // show that the transform changed anything.
  const std::string selected = *view;
  ASSERT_TRUE(loader::execute_transform(plan->transform, common::memory::MemoryLocation::kCpu,
                                        view->data(), view->size(), -1)
                  .ok());

  MaterializeHints h = hints();
  h.variant = loading::VariantIdentity{kTargetArtifact, "w-t", ops, canonical_, *plan};
  Written w = write({plan->total_bytes}, h, disk());
  ASSERT_TRUE(w.result.ok()) << w.result.status();
  EXPECT_EQ(w.bytes, *view);
  // If the transform were skipped on both sides, the comparison above would still hold. This line
  // rules that out.
  EXPECT_NE(w.bytes, selected);  // transposed, not as stored

  // The 96 bytes are split into 8 and 88. The transform rewrites one contiguous range, so a target
  // in two pieces is refused even though the lengths add up.
  Written two = write({8, plan->total_bytes - 8}, h, disk());
  EXPECT_EQ(two.result.status(),
            absl::InvalidArgumentError(
                "materialize_into_target requires single storage for server-side view "
                "transforms"));
  Written longer = write({plan->total_bytes + 1}, h, disk());
  EXPECT_EQ(longer.result.status(),
            absl::InvalidArgumentError(
                "materialize_into_target view size does not match target layout size"));
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion

namespace marrowgate::store::runtime::ingestion {
namespace {

using loader::ByteRangeMap;
using loader::ByteRangeSegment;
using loader::ByteRangeSegmentKind;
using materialization::SourceBoundExecutionKind;
using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;

// The arguments go target offset, length, source offset, in the order of the segment's own fields.
// data_at(0, 700, 3200) fills target [0, 700) from source [3200, 3900).
ByteRangeSegment data_at(uint64_t dst, uint64_t len, uint64_t src) {
  return {ByteRangeSegmentKind::kSource, dst, len, src, 0};
}
ByteRangeSegment pad_at(uint64_t dst, uint64_t len) {
  return {ByteRangeSegmentKind::kPad, dst, len, 0, 0};
}

// A constant fill of `value` over `len` bytes at `at` of the target (a flat byte tensor).
TypedWorkItem fill_at(uint64_t at, uint64_t len, std::vector<uint8_t> value) {
  // The target is described as a row of single bytes with stride 1, so a fill can start and end at
  // any offset and its value can have any length. The value repeats: {1, 2, 3} over 32 bytes ends
  // with 1, 2.
  TypedWorkItem item;
  item.kind = TypedWorkKind::kConstFill;
  item.dst_spec.shape = {static_cast<int64_t>(len)};
  item.dst_spec.stride = {1};
  item.dst_spec.element_size = 1;
  item.dst_spec.logical_offset = at;
  item.dst_spec.logical_length = len;
  item.fill_rule = materialization::view::FillRule{std::move(value), {}};
  // This count is what mapped_plan adds up as the plan's typed bytes. It has to match the range
  // above, because the write checks its coverage at the end.
  item.covered_bytes = len;
  return item;
}

// Canonical ranges of "b" and "a" out of order, a pad, and a fill between them (the canonical
// index lays "a" at 0 and "b" at 3000).
constexpr uint64_t kMappedSize = 2000;
// Target [0, 700) comes from "b" starting 200 bytes in, [700, 1300) from "a" at 100, [1300, 1400)
// is zeros and [1450, 2000) comes from "a" at 2000. No segment covers [1400, 1450), which is left
// for a fill. That makes 1850 data bytes, 100 of padding and 50 of fill.
ByteRangeMap mixed_fallback_map() {
  return ByteRangeMap{kMappedSize, 1,
                      {data_at(0, 700, 3200), data_at(700, 600, 100), pad_at(1300, 100),
                       data_at(1450, 550, 2000)}};
}

TEST_F(TargetWriteTest, AMappedPlanWritesWhatItsMapsSayByEitherExecutor) {
  start_engine();
  std::string reference = reference_of(mixed_fallback_map());
  // The map says nothing about these 50 bytes, so reference_of leaves them zero. The tests add a
  // fill of this value at 1400 to their plans.
  reference.replace(1400, 50, std::string(50, '\x5A'));
  struct Case {
    const char* name;
    std::vector<uint64_t> lengths;
    bool source_index;
    bool source_ordered;
  };
  // The cuts at 700 and 1300 are segment boundaries, and 1000 lies inside [700, 1300). The last
  // case is cut at a boundary too and streams all the same, because it reads the loaded replica
  // and not a file.
  const Case cases[] = {
      {"source_ordered", {kMappedSize}, true, true},
      {"source_ordered_cut_between_segments", {700, 1300}, true, true},
      {"a_cut_inside_a_segment_streams", {1000, 1000}, true, false},
      // Read from the loaded local replica below, in canonical order.
      {"local_replica_streams", {1300, 700}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The replica is loaded only for the case that reads it. That case passes no disk source, so a
    // success can come from nowhere else.
    if (!c.source_index) {
      ASSERT_TRUE(engine_->materialize_replica(testing::gpu(0), loading::MaterializeMode::kLoadOnly,
                                               hints(false), disk())
                      .ok());
    }
    Written w = write_mapped(c.lengths,
                             mapped_plan(mixed_fallback_map(), SourceBoundExecutionKind::kGenericOnly,
                                         {fill_at(1400, 50, {0x5A})}),
                             hints(c.source_index), c.source_index ? std::optional(disk()) : std::nullopt);
    ASSERT_TRUE(w.result.ok()) << w.result.status();
    EXPECT_TRUE(w.bytes == reference);
    EXPECT_EQ(w.result->source_kind, c.source_index ? 1 : 3);
    EXPECT_EQ(w.result->source_ordered, c.source_ordered);
    EXPECT_EQ(w.result->dominant_executor, c.source_ordered ? "SourceOrderedMappedTargetExecutor"
                                                             : "MappedTargetStreamingExecutor");
    EXPECT_EQ(w.result->execution_plan_kind,
              c.source_ordered ? "source_ordered_mapped_target" : "mapped_target_streaming");
    // The counts add up: 1850 bytes copied from the source and 150 written locally make the 2000
    // committed.
    EXPECT_EQ(w.result->committed_bytes, kMappedSize);
    EXPECT_EQ(w.result->fallback_bytes, 1850u);
    EXPECT_EQ(w.result->actual_local_typed_bytes, 150u);  // the fill and the pad's zeros
  }
}

TEST_F(TargetWriteTest, AMappedPlanOfFillsAloneNeedsNoSource) {
  start_engine();
  struct Case {
    const char* name;
    std::vector<TypedWorkItem> items;
    uint64_t claimed;  // the plan's typed bytes
    absl::StatusCode want;
    std::string bytes;
  };
  // A plan may cover only part of its target. The second half keeps the filler, and that is a
  // success as long as the plan claimed no more than it wrote.
  const std::string half = std::string(32, '\x5A') + std::string(32, '\xEE');
  std::string whole(32, '\x5A');
  // The three-byte value starts anew at the fill's own start, so byte i of the fill is 1 + i % 3:
  // 1, 2, 3, 1 and so on.
  for (int i = 0; i < 32; ++i) whole += static_cast<char>(1 + i % 3);
  const Case cases[] = {
      {"half", {fill_at(0, 32, {0x5A})}, 32, absl::StatusCode::kOk, half},
      {"whole", {fill_at(0, 32, {0x5A}), fill_at(32, 32, {1, 2, 3})}, 64, absl::StatusCode::kOk,
       whole},
      // A plan claiming the whole target whose fills cover half: the coverage check refuses it.
      {"claims_whole_writes_half", {fill_at(0, 32, {0x5A})}, 64, absl::StatusCode::kDataLoss,
       half},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The map is empty because this kind copies nothing from a source. For the kinds that do, an
    // empty map is refused as absent.
    ResolvedMappedExecutionPlan plan =
        mapped_plan(ByteRangeMap{}, SourceBoundExecutionKind::kLocalTypedOnly, c.items);
    // Replaces the sum that mapped_plan worked out. In the last case the plan claims 64 bytes
    // while its one fill covers 32.
    plan.representation_work_plan->typed_bytes = c.claimed;
    Written w = write_mapped({64}, plan, hints(false), std::nullopt);
    EXPECT_EQ(w.result.status().code(), c.want) << w.result.status();
    // The refused case has the first half written as well: coverage is checked after the fills
    // have run, so a data loss does not mean an untouched target.
    EXPECT_TRUE(w.bytes == c.bytes);
    if (w.result.ok()) {
      EXPECT_EQ(w.result->source_kind, 0);
      EXPECT_EQ(w.result->dominant_executor, "BindingRealizationPlanExecutor");
      EXPECT_EQ(w.result->committed_bytes, 32u * c.items.size());
    }
  }
}

// The generic lane's failures after its checks, each named by its step: a read past the file
// (which lost its last 1000 bytes after it was indexed), a copy the device fails, and a fill
// without its value.
TEST_F(TargetWriteTest, AGenericLaneFailureNamesItsStep) {
  const fs::path file = dir_ / "model.safetensors";
  // The whole file is kept in memory, so each case can put it back however the previous one left
  // it.
  const std::string whole_file = loader::testing::read_file(file);
  const std::vector<TypedWorkItem> fill = {fill_at(1400, 50, {0x5A})};
  struct Case {
    const char* name;
    bool source_ordered;
    std::vector<TypedWorkItem> items;
    bool file_cut;
    bool copy_fails;
    std::string message;  // a prefix of the DataLoss message
  };
  const std::string op = "materialize_mapped_into_target ";
  // Cutting 1000 bytes takes file data from 3000 on. The map's bytes of "b" lie at file [3296,
  // 3996) and are gone, while its ranges of "a" end at 2646 and remain. The read therefore fails
  // after the file was opened and accepted.
  const Case cases[] = {
      {"source_ordered_read_past_the_file", true, fill, true, false,
       op + "source-ordered execution failed: "},
      {"streamed_copy_failed_by_the_device", false, fill, false, true,
       op + "pump failed: GPU copy failed on its stream"},
      {"fill_without_its_value", true, {fill_at(1400, 50, {})}, false, false,
       op + "local typed execution failed: const fill work item requires a non-empty fill_rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whether a mapped write may go in source order is an engine setting, so each case starts its
    // own engine.
    start_engine(nullptr, [&](StoreEngineOptions& o) {
      o.materialization_strategy.allow_source_ordered_for_mapped = c.source_ordered;
    });
    // The index was built during set-up, so the write still expects the full length and learns of
    // the cut only when it reads.
    if (c.file_cut) fs::resize_file(file, whole_file.size() - 1000);
    if (c.copy_fails) cuda::fake_backend::fail_next_stream_callbacks(1, /*cudaErrorLaunchFailure*/ 719);
    Written w = write_mapped(
        {kMappedSize},
        mapped_plan(mixed_fallback_map(), SourceBoundExecutionKind::kGenericOnly, c.items),
        hints(), disk());
    // Takes back an armed failure that the write did not use up. Left armed, it would hit a copy
    // in a later case or test.
    cuda::fake_backend::fail_next_stream_callbacks(0, 0);
    // The file is restored before anything is checked, so the next case starts from a whole file
    // whatever this one found.
    loader::testing::write_file(file, whole_file);
    EXPECT_EQ(w.result.status().code(), absl::StatusCode::kDataLoss) << w.result.status();
    EXPECT_TRUE(absl::StartsWith(w.result.status().message(), c.message)) << w.result.status();
    engine_.reset();
  }
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion

namespace marrowgate::store::runtime::ingestion {
namespace {

using loader::ByteRangeMap;
using loader::ByteRangeSegment;
using loader::ByteRangeSegmentKind;
using materialization::SourceBoundExecutionKind;

// Copies the source bytes `map` names (but the last `leave_tail` bytes of its last segment) into
// the storages of `target`, as a tensor-aware executor would; returns the bytes it copied.
uint64_t write_canonical(const std::string& canonical, const ByteRangeMap& map,
                         const replica::TargetStorageLayout& target, uint64_t leave_tail = 0) {
  // For each segment the storages are walked with a running target offset, and the part that
  // overlaps both is copied. With storages {1000, 1000}, a segment at [700, 1300) gives 300 bytes
  // to the end of the first and 300 to the start of the second. The segment's kind is not read, so
  // the map must hold data segments only.
  uint64_t copied = 0;
  for (size_t i = 0; i < map.segments.size(); ++i) {
    const ByteRangeSegment& s = map.segments[i];
    // Only the last segment is shortened. The tail must not be longer than that segment, since the
    // unsigned subtraction would wrap.
    const uint64_t n = i + 1 == map.segments.size() ? s.length - leave_tail : s.length;
    uint64_t at = 0;
    for (const TargetStorageBinding& storage : target.storages) {
      const uint64_t begin = std::max(at, s.dst_offset);
      const uint64_t end = std::min(at + storage.length, s.dst_offset + n);
      if (begin < end) {
        // The address is the storage's base plus the distance from its start, and the source moves
        // by the same distance into the segment. Both are needed when a segment begins in one
        // storage and ends in another.
        EXPECT_TRUE(cuda::memcpy(reinterpret_cast<void*>(storage.base_ptr + (begin - at)),
                                 canonical.data() + s.src_offset + (begin - s.dst_offset),
                                 end - begin, cuda::cudaMemcpyHostToDevice)
                        .ok());
      }
      at += storage.length;
    }
    copied += n;
  }
  return copied;
}

// The three data segments of the mixed map without its pad: every byte from the artifact.
ByteRangeMap all_data_map() {
  // The third segment starts where the mixed map has its pad and runs to the end: 700 + 600 + 700
  // = 2000. No room is left for a fill, so a plan with this map alone covers its target.
  return ByteRangeMap{
      kMappedSize, 1, {data_at(0, 700, 3200), data_at(700, 600, 100), data_at(1300, 700, 2000)}};
}

// The hooks' scripted answers and what they were asked.
struct LaneScript {
  // The defaults describe lanes that accept the work, succeed and write everything. A test changes
  // only the field its case is about.
  bool collective_handled = true;
  absl::Status collective_status;
  std::string collective_reason;
  bool local_handled = true;
  absl::Status local_status;
  std::string local_reason;
  uint64_t local_leaves = 0;     // tail bytes of its map a local load hands back
  int64_t local_overclaims = 0;  // added to the bytes it says it wrote
  // The counters sit beside the answers on purpose: assigning a case's script to the shared one
  // sets them back to zero for the next write.
  int collective_calls = 0;
  int local_calls = 0;
};

// The hooks hold the script by shared pointer, so a test can change it between writes. The source
// bytes are held by bare pointer and must outlive the facade, which a member of the fixture does.
std::shared_ptr<MaterializationFacade::Hooks> scripted_lanes(std::shared_ptr<LaneScript> script,
                                                             const std::string* canonical) {
  auto hooks = std::make_shared<MaterializationFacade::Hooks>();
  hooks->collective_executor_hook =
      [script, canonical](const replica::MappedCollectiveTargetRequest& request,
                          std::shared_ptr<common::memory::PinnedBufferPool>,
                          std::chrono::milliseconds, const replica::MappedLoadOptions&) {
        ++script->collective_calls;
        replica::CollectiveGroupLoadResult r;
        r.handled = script->collective_handled;
        r.status = script->collective_status;
        r.reason = script->collective_reason;
        // Bytes are written only when the lane both accepts and succeeds. A lane that declines or
        // fails leaves the target to whatever the facade does next.
        if (r.handled && r.status.ok())
          write_canonical(*canonical, request.byte_range_map, request.target);
        // A fixed count that the test finds again in the result, as proof that the lane's
        // statistics are passed through.
        r.stats.batch_count = 3;
        return r;
      };
  hooks->local_mapped_executor_hook =
      [script, canonical](const replica::LocalMappedTargetRequest& request,
                          std::shared_ptr<common::memory::PinnedBufferPool>,
                          std::chrono::milliseconds, const replica::MappedLoadOptions&) {
        ++script->local_calls;
        replica::LocalMappedTargetResult r;
        r.handled = script->local_handled;
        r.status = script->local_status;
        r.reason = script->local_reason;
        // A load that declined or failed reports no handled bytes and no residual, so the facade
        // has only the status and the reason to go by.
        if (!r.handled || !r.status.ok()) return r;
        const uint64_t wrote = write_canonical(*canonical, request.byte_range_map, request.target,
                                               script->local_leaves);
        // A script can make the load claim more or fewer bytes than it wrote. With -1 on 1300
        // bytes it reports 1299, and the facade must notice the byte that neither the claim nor
        // the residual accounts for.
        r.handled_dst_bytes = wrote + script->local_overclaims;
        r.residual_map.total_bytes = request.byte_range_map.total_bytes;
        r.residual_map.num_sources = 1;
        if (script->local_leaves != 0) {
          // The residual is the tail that write_canonical left out, with target and source moved
          // by the same amount. A last segment at target 1300 with 700 bytes, leaving 100, hands
          // back 100 bytes at target 1900.
          const ByteRangeSegment& last = request.byte_range_map.segments.back();
          r.residual_map.segments.push_back(
              data_at(last.dst_offset + last.length - script->local_leaves, script->local_leaves,
                      last.src_offset + last.length - script->local_leaves));
        }
        return r;
      };
  return hooks;
}

TEST_F(TargetWriteTest, TheCollectiveLaneAndItsContinuationRunThroughTheHooks) {
  auto script = std::make_shared<LaneScript>();
  // The hooks get data_, the bytes in file order, and not the canonical bytes. The hints carry the
  // source index, so the maps that reach the hooks already speak of file offsets.
  start_engine(scripted_lanes(script, &data_));
  const std::string reference = reference_of(all_data_map());
  struct Case {
    const char* name;
    LaneScript answers;
    ByteRangeMap compatibility;
    bool requires_local_mapped;
    absl::StatusCode want;
    std::string message;
    std::string dominant;
    uint64_t fallback_bytes;
  };
  // With this map the collective lane writes [0, 700) only. The other 1300 bytes go to the generic
  // copy, or to the local mapped load when the plan requires one.
  const ByteRangeMap first_only{kMappedSize, 1, {data_at(0, 700, 3200)}};
  LaneScript declined;
  declined.collective_handled = false;
  declined.collective_reason = "group_assemble_timeout";
  LaneScript failed;
  failed.collective_status = absl::InternalError("boom");
  // The plan allows 100 residual bytes. Leaving 100 is accepted and leaving 101 is refused, so the
  // limit itself is allowed.
  LaneScript at_allowance;
  at_allowance.local_leaves = 100;
  LaneScript above_allowance;
  above_allowance.local_leaves = 101;
  LaneScript lying;
  lying.local_overclaims = -1;
  LaneScript continuation_declined;
  continuation_declined.local_handled = false;
  LaneScript continuation_failed;
  continuation_failed.local_status = absl::ResourceExhaustedError("no staging memory");
  // An explicit plan does not fall back: a lane that declines is an error here, whereas the
  // unplanned lane in the test with a plain target goes on without it. The collective's own
  // failure becomes a data loss, while the continuation keeps the code it failed with.
  const Case cases[] = {
      {"collective_writes_all",
       {},
       all_data_map(),
       false,
       absl::StatusCode::kOk,
       "",
       "OwnerFileCollectiveExecutor",
       0},
      {"generic_residual_after_the_collective",
       {},
       first_only,
       false,
       absl::StatusCode::kOk,
       "",
       "OwnerFileCollectiveExecutor",
       1300},
      {"declined", declined, first_only, false, absl::StatusCode::kFailedPrecondition,
       "collective lane selected by explicit source-bound strategy plan but collective executor "
       "returned handled=false: group_assemble_timeout",
       "", 0},
      {"failed", failed, first_only, false, absl::StatusCode::kDataLoss,
       "materialize_mapped_into_target collective execution failed: boom", "", 0},
      {"continuation_residual_at_the_allowance", at_allowance, first_only, true,
       absl::StatusCode::kOk, "",
       "OwnerFileCollectiveExecutor+TensorMappedLocalExecutor+GenericByteRangeExecutor", 100},
      // What the collective wrote stays; the refusals keep their own codes.
      {"continuation_residual_above_the_allowance", above_allowance, first_only, true,
       absl::StatusCode::kFailedPrecondition,
       "materialize_mapped_into_target local mapped continuation produced unplanned generic "
       "residual bytes: actual=101 planned=100",
       "", 0},
      {"continuation_declined", continuation_declined, first_only, true,
       absl::StatusCode::kFailedPrecondition,
       "materialize_mapped_into_target selected local mapped continuation but admission returned "
       "handled=false: unavailable",
       "", 0},
      {"continuation_failed", continuation_failed, first_only, true,
       absl::StatusCode::kResourceExhausted,
       "materialize_mapped_into_target local mapped continuation failed: no staging memory", "",
       0},
      {"continuation_short_of_its_map", lying, first_only, true, absl::StatusCode::kDataLoss,
       "materialize_mapped_into_target local mapped continuation left lane bytes unaccounted: "
       "handled_bytes=1299 residual_bytes=0 lane_bytes=1300",
       "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *script = c.answers;
    // The fallback map covers the whole target in each case. The compatibility map set below says
    // which part of it the collective takes, and the rest follows from the difference.
    ResolvedMappedExecutionPlan plan =
        mapped_plan(all_data_map(), SourceBoundExecutionKind::kCollectiveFirstMixed);
    plan.source_bound_strategy_plan->collective_compatibility_map = c.compatibility;
    plan.source_bound_strategy_plan->requires_local_mapped_typed = c.requires_local_mapped;
    // The allowance concerns what the local mapped load hands back. The case without a
    // continuation copies 1300 bytes generically under the same allowance of 100 and succeeds.
    plan.source_bound_strategy_plan->diagnostics.planned_generic_residual_bytes = 100;
    MaterializeHints h = hints();
    h.collective_load_group = loading::CollectiveLoadGroupRef{"group-1", 2, 0};
    Written w = write_mapped({kMappedSize}, plan, h, disk());
    // The collective lane is asked exactly once, also when it declines or fails, and the
    // continuation runs only where the plan requires it.
    EXPECT_EQ(script->collective_calls, 1);
    EXPECT_EQ(script->local_calls, c.requires_local_mapped ? 1 : 0);
    ASSERT_EQ(w.result.status().code(), c.want) << w.result.status();
    if (!w.result.ok()) {
      EXPECT_EQ(w.result.status().message(), c.message);
      continue;
    }
    EXPECT_TRUE(w.bytes == reference);
    EXPECT_TRUE(w.result->collective_handled);
    EXPECT_EQ(w.result->dominant_executor, c.dominant);
    EXPECT_EQ(w.result->execution_plan_kind, c.requires_local_mapped
                                                 ? "collective_first_mixed;local_mapped_tensor_aware"
                                                 : "collective_first_mixed");
    EXPECT_EQ(w.result->fallback_bytes, c.fallback_bytes);
    // The collective is credited with its own map and no more: 2000 bytes when it writes all, 700
    // when it takes only the first segment.
    EXPECT_EQ(w.result->actual_collective_committed_bytes,
              mapped_maps::segment_bytes(c.compatibility));
    EXPECT_EQ(w.result->collective_batch_count, 3u);
  }

  // The generic residual after the collective reads the disk, which lost the bytes it needs
  // (canonical [2000, 2700) of "a") after it was indexed.
  *script = LaneScript{};
  const fs::path file = dir_ / "model.safetensors";
  const std::string whole_file = loader::testing::read_file(file);
  // The last 2000 bytes go, which is file data from 2000 on. The third segment needs file [2096,
  // 2796). The collective hook copies from memory and does not notice, so the failure can only
  // come from the generic copy after it.
  fs::resize_file(file, whole_file.size() - 2000);
  ResolvedMappedExecutionPlan plan =
      mapped_plan(all_data_map(), SourceBoundExecutionKind::kCollectiveFirstMixed);
  plan.source_bound_strategy_plan->collective_compatibility_map = first_only;
  MaterializeHints h = hints();
  h.collective_load_group = loading::CollectiveLoadGroupRef{"group-1", 2, 0};
  Written cut = write_mapped({kMappedSize}, plan, h, disk());
  loader::testing::write_file(file, whole_file);
  EXPECT_EQ(cut.result.status().code(), absl::StatusCode::kDataLoss) << cut.result.status();
  EXPECT_TRUE(absl::StartsWith(cut.result.status().message(),
                               "materialize_mapped_into_target residual generic execution failed: "))
      << cut.result.status();
}

TEST_F(TargetWriteTest, TheLocalMappedLaneAccountsForEveryByteOfItsMap) {
  auto script = std::make_shared<LaneScript>();
  start_engine(scripted_lanes(script, &data_));
  std::string reference = reference_of(mixed_fallback_map());
  reference.replace(1400, 50, std::string(50, '\x5A'));
  LaneScript leaves;
  // The plans below allow 40 residual bytes, so this script stays at the limit and the one with 41
  // goes past it.
  leaves.local_leaves = 40;
  LaneScript lying;
  lying.local_overclaims = -5;
  LaneScript failed;
  failed.local_status = absl::InternalError("stream broke");
  LaneScript declined;
  declined.local_handled = false;
  LaneScript leaves_too_much;
  leaves_too_much.local_leaves = 41;
  struct Case {
    const char* name;
    LaneScript answers;
    absl::StatusCode want;
    std::string message;
    std::string dominant;
  };
  // The lane answers for 1850 bytes, the data segments alone. The pad and the fill are written
  // elsewhere, so they do not appear in the counts. With -5 the load reports 1845, and the missing
  // five bytes make it a data loss.
  const Case cases[] = {
      {"all_written", {}, absl::StatusCode::kOk, "", "TensorMappedLocalExecutor"},
      {"residual_copied_generically", leaves, absl::StatusCode::kOk, "",
       "TensorMappedLocalExecutor+GenericByteRangeExecutor"},
      {"short_of_its_map", lying, absl::StatusCode::kDataLoss,
       "materialize_mapped_into_target local mapped execution left lane bytes unaccounted: "
       "handled_bytes=1845 residual_bytes=0 lane_bytes=1850",
       ""},
      {"failed_after_writing", failed, absl::StatusCode::kInternal,
       "materialize_mapped_into_target local mapped execution failed: stream broke", ""},
      {"residual_above_the_allowance", leaves_too_much, absl::StatusCode::kFailedPrecondition,
       "materialize_mapped_into_target local mapped execution produced unplanned generic "
       "residual bytes: actual=41 planned=40",
       ""},
      {"declined_without_a_reason", declined, absl::StatusCode::kFailedPrecondition,
       "materialize_mapped_into_target selected local mapped execution but admission returned "
       "handled=false: unavailable",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *script = c.answers;
    ResolvedMappedExecutionPlan plan =
        mapped_plan(mixed_fallback_map(), SourceBoundExecutionKind::kLocalMappedTyped,
                    {fill_at(1400, 50, {0x5A})});
    plan.source_bound_strategy_plan->diagnostics.planned_generic_residual_bytes = 40;
    Written w = write_mapped({kMappedSize}, plan, hints(), disk());
    EXPECT_EQ(script->local_calls, 1);
    // This has to be an ASSERT: on an unexpected outcome the checks below would read a result or a
    // message that the case does not have.
    ASSERT_EQ(w.result.status().code(), c.want) << w.result.status();
    if (!w.result.ok()) {
      EXPECT_EQ(w.result.status().message(), c.message);
      continue;
    }
    // The hook writes only its data segments, so a full match also shows that the facade wrote the
    // pad's zeros and the fill around them.
    EXPECT_TRUE(w.bytes == reference);
    EXPECT_EQ(w.result->dominant_executor, c.dominant);
    EXPECT_EQ(w.result->execution_plan_kind, "local_mapped_tensor_aware");
    EXPECT_EQ(w.result->committed_bytes, kMappedSize);
    EXPECT_EQ(w.result->fallback_bytes, c.answers.local_leaves);
  }

  // A plan label comes first; the residual the load hands back is read from the disk, which lost
  // the bytes it needs (canonical [1904, 3000) of "a") after it was indexed.
  *script = leaves;
  ResolvedMappedExecutionPlan plan = mapped_plan(
      mixed_fallback_map(), SourceBoundExecutionKind::kLocalMappedTyped, {fill_at(1400, 50, {0x5A})});
  plan.source_bound_strategy_plan->diagnostics.planned_generic_residual_bytes = 40;
  // The label is put in front of the kind the facade works out itself, with a semicolon between
  // them. Without a label the kind stands alone, as in the cases above.
  plan.source_bound_strategy_plan->executor_plan = "planned_local";
  Written labelled = write_mapped({kMappedSize}, plan, hints(), disk());
  ASSERT_TRUE(labelled.result.ok()) << labelled.result.status();
  EXPECT_EQ(labelled.result->execution_plan_kind, "planned_local;local_mapped_tensor_aware");
  const fs::path file = dir_ / "model.safetensors";
  const std::string whole_file = loader::testing::read_file(file);
  // As the hook reads from memory, only the 40 bytes it hands back are looked for in the shortened
  // file.
  fs::resize_file(file, whole_file.size() - 2000);
  Written cut = write_mapped({kMappedSize}, plan, hints(), disk());
  loader::testing::write_file(file, whole_file);
  EXPECT_EQ(cut.result.status().code(), absl::StatusCode::kDataLoss) << cut.result.status();
  EXPECT_TRUE(absl::StartsWith(
      cut.result.status().message(),
      "materialize_mapped_into_target local mapped residual generic execution failed: "))
      << cut.result.status();
}

// A copy of part or all of one tensor of the model into the same bytes of the target.
TypedWorkItem copy_of(const materialization::view::TensorSpec& tensor,
                      materialization::view::CopyShape shape,
                      std::vector<materialization::view::AxisRange> rows, uint64_t bytes) {
  // Source and destination are the same tensor and the same range, so the item describes a copy
  // without any move inside the tensor. An empty list of rows stands for the whole tensor.
  TypedWorkItem item;
  item.kind = TypedWorkKind::kCopy;
  item.copy_shape = shape;
  item.dst_name = tensor.name;
  item.dst_spec = tensor;
  materialization::view::WorkFragment f;
  f.source_spec = tensor;
  // The rows are copied for the source first and moved into the destination second. Swapping the
  // two lines would leave the source range empty.
  f.source_range.axes = rows;
  f.destination_range.axes = std::move(rows);
  item.fragments.push_back(std::move(f));
  // The caller works this out and it has to agree with the rows: two rows of six 4-byte values are
  // 48 bytes.
  item.covered_bytes = bytes;
  return item;
}

// The tensor-aware local mapped load itself (no hook) behind a local mapped plan: a whole tensor
// and two rows of another become tensor jobs, a third tensor a concat job of one source, and the
// rows no job writes come back to the generic copy; either streaming order writes every byte.
TEST_F(TargetWriteTest, ALocalMappedPlanRunsTheTensorAwareLoadOnTheDisk) {
  // Canonical order is file order here: "a" at 0, "b" at 3000, "w" (float32 4 x 6) at 3904.
  write_model({{"a", "U8", {3000}, 3000}, {"b", "U8", {904}, 904}, {"w", "F32", {4, 6}, 96}});
  ASSERT_EQ(size(), 4000u);
  using materialization::view::CopyShape;
  using materialization::view::TensorSpec;
  // With file order equal to canonical order, one offset is right for both sides. The same spec
  // can therefore serve as source and destination in the items below.
  const TensorSpec a{"a", {3000}, {1}, "torch.uint8", 0, 3000, 0, 1};
  const TensorSpec b{"b", {904}, {1}, "torch.uint8", 3000, 904, 0, 1};
  const TensorSpec w{"w", {4, 6}, {6, 1}, "torch.float32", 3904, 96, 0, 4};
  TypedWorkItem concat;
  concat.kind = TypedWorkKind::kConcat;
  concat.dst_name = "b";
  concat.dst_spec = b;
  materialization::view::WorkFragment f;
  f.source_spec = b;
  f.source_range.axes = {{0, 0, 904}};
  f.role = materialization::view::FragmentRole::kConcat;
  // One block of 904 bytes, repeated once with a period of 904, covers all of "b". It is a concat
  // of a single source, the smallest that still goes through the concat path.
  f.repeat_count = 1;
  f.dst_period_bytes = 904;
  f.block_bytes = 904;
  concat.fragments.push_back(f);
  concat.covered_bytes = 904;
  // The items cover 3000 + 48 + 904 = 3952 of the 4000 bytes. The other 48 are rows 0 and 3 of
  // "w", at 24 bytes each.
  const std::vector<TypedWorkItem> items{copy_of(a, CopyShape::kUnsliced, {}, 3000),
                                         copy_of(w, CopyShape::kDim0Slice, {{0, 1, 3}}, 48),
                                         concat};
  struct Case {
    const char* name;
    std::vector<uint64_t> lengths;
    bool source_ordered;
    uint64_t residual;
  };
  // A cut at 3000 is the end of "a", so no tensor is split. A cut at 2000 goes through "a", whose
  // 3000 bytes then join the 48 of "w" in the residual.
  const Case cases[] = {
      // Rows 0 and 3 of "w" are the only bytes the jobs leave.
      {"source_ordered", {3000, 1000}, true, 48},
      {"tensor_then_concat", {3000, 1000}, false, 48},
      // "a" across two storages is no job: its bytes go to the generic copy too.
      {"a_across_two_storages", {2000, 2000}, true, 3048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_engine(nullptr, [&](StoreEngineOptions& o) {
      o.materialization_strategy.allow_source_ordered_for_mapped = c.source_ordered;
    });
    ResolvedMappedExecutionPlan plan = mapped_plan(ByteRangeMap{4000, 1, {data_at(0, 4000, 0)}},
                                                   SourceBoundExecutionKind::kLocalMappedTyped,
                                                   items);
    // Set to the largest residual among the cases, so that the allowance refuses none of them and
    // the exact count is checked afterwards.
    plan.source_bound_strategy_plan->diagnostics.planned_generic_residual_bytes = 3048;
    Written written = write_mapped(c.lengths, plan, hints(), disk());
    ASSERT_TRUE(written.result.ok()) << written.result.status();
    EXPECT_TRUE(written.bytes == expected_);
    EXPECT_EQ(written.result->dominant_executor,
              "TensorMappedLocalExecutor+GenericByteRangeExecutor");
    EXPECT_EQ(written.result->fallback_bytes, c.residual);
    EXPECT_EQ(written.result->actual_local_typed_bytes, 4000 - c.residual);
    engine_.reset();
  }
}

TEST_F(TargetWriteTest, MappedPlansThatCannotRunAreRefusedBeforeAnyByteMoves) {
  start_engine();
  using Kind = SourceBoundExecutionKind;
  struct Case {
    const char* name;
    std::function<void(ResolvedMappedExecutionPlan&, MaterializeHints&)> edit;
    absl::Status want;
  };
  const std::string op = "materialize_mapped_into_target ";
  // Makes a variant for the fixture's artifact with or without a view id. Only the ids matter
  // here, since the cases are refused before any view is looked at.
  auto view = [](std::optional<std::string> id) {
    loading::VariantIdentity v;
    v.canonical_artifact_id = kTargetArtifact;
    v.view_id = std::move(id);
    return v;
  };
  // Each case spoils one thing in a plan that would otherwise run. Two are easy to misread: a plan
  // without an artifact id is not rescued by the id in the hints, and a map that is present but
  // empty counts as absent.
  const Case cases[] = {
      {"no_artifact", [](auto& p, auto&) { p.artifact_id.clear(); },
       absl::InvalidArgumentError(op + "requires resolved_plan.artifact_id")},
      {"no_contract", [](auto& p, auto&) { p.representation_transform_contract.reset(); },
       absl::InvalidArgumentError(op + "requires resolved_plan.representation_transform_contract")},
      {"other_hinted_artifact", [](auto&, auto& h) { h.artifact_id = "cgid:other"; },
       absl::InvalidArgumentError(op + "hints.artifact_id does not match resolved_plan")},
      {"hinted_variant_without_a_plan_variant", [&](auto&, auto& h) { h.variant = view("v"); },
       absl::InvalidArgumentError(op +
                                  "requires resolved_plan.variant when hints.variant is provided")},
      {"other_view",
       [&](auto& p, auto& h) {
         p.variant = view(std::nullopt);
         h.variant = view("v");
       },
       absl::InvalidArgumentError(op + "hints.variant view_id does not match resolved_plan")},
      {"no_strategy", [](auto& p, auto&) { p.source_bound_strategy_plan.reset(); },
       absl::FailedPreconditionError(op + "requires explicit source_bound_strategy_plan")},
      {"rejected",
       [](auto& p, auto&) {
         p.source_bound_strategy_plan->kind = Kind::kReject;
         // The buckets are given with "b" first and expected with "a" first, so the message must
         // list them by name.
         p.source_bound_strategy_plan->diagnostics.planner_reject_reason_buckets = {{"b", 2},
                                                                                    {"a", 1}};
       },
       absl::FailedPreconditionError(
           op + "source_bound_strategy_plan rejected request before execution setup "
                "(planner_reject_reason_buckets={a=1,b=2})")},
      {"no_fallback_map",
       [](auto& p, auto&) { p.source_bound_strategy_plan->executor_fallback_map = ByteRangeMap{}; },
       absl::FailedPreconditionError(op + "explicit source_bound_strategy_plan is missing executor "
                                          "fallback map for source-bound data lanes")},
      {"collective_without_a_compatibility_map",
       [](auto& p, auto&) {
         p.source_bound_strategy_plan->kind = Kind::kCollectiveFirstMixed;
         p.source_bound_strategy_plan->collective_compatibility_map = ByteRangeMap{};
       },
       absl::FailedPreconditionError(op + "explicit source_bound_strategy_plan is missing "
                                          "collective compatibility map for collective-admitted "
                                          "source-bound lanes")},
      {"collective_without_a_group",
       [](auto& p, auto&) {
         p.source_bound_strategy_plan->kind = Kind::kPureCollective;
         p.source_bound_strategy_plan->collective_compatibility_map = all_data_map();
       },
       absl::FailedPreconditionError(op +
                                     "explicit source_bound_strategy_plan selected a collective "
                                     "lane but collective_load_group is missing")},
      {"collective_requested_of_a_generic_plan",
       [](auto&, auto& h) { h.collective_requested = true; },
       absl::FailedPreconditionError("collective requested but the selected source could not be "
                                     "handled without generic fallback: "
                                     "planner_not_collective_eligible")},
      {"total_size_off_the_storages", [](auto& p, auto&) { p.total_size = kMappedSize - 1; },
       absl::InvalidArgumentError(op + "total_size does not match storage lengths")},
      {"map_larger_than_the_target",
       [](auto& p, auto&) {
         p.source_bound_strategy_plan->executor_fallback_map.total_bytes = kMappedSize + 1;
       },
       absl::InvalidArgumentError(op + "mapping total_bytes exceeds target size")},
      {"overlapping_fills",
       [](auto& p, auto&) {
         // The fills cover [0, 10) and [5, 15) and collide with each other before the executor map
         // is looked at. In the next case a single fill is fine by itself but lands on the data
         // segment [0, 700).
         p.representation_work_plan->items = {fill_at(0, 10, {1}), fill_at(5, 10, {2})};
       },
       absl::InvalidArgumentError("local typed work map contains overlapping segments")},
      {"fill_overlapping_the_executor_map",
       [](auto& p, auto&) { p.representation_work_plan->items = {fill_at(0, 10, {1})}; },
       absl::InvalidArgumentError("merged byte range map contains overlapping segments")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvedMappedExecutionPlan plan =
        mapped_plan(all_data_map(), SourceBoundExecutionKind::kGenericOnly);
    MaterializeHints h = hints();
    c.edit(plan, h);
    Written w = write_mapped({kMappedSize}, plan, h, disk());
    EXPECT_EQ(w.result.status(), c.want);
    EXPECT_TRUE(w.bytes == std::string(kMappedSize, '\xEE'));
  }
  // Kept out of the table because the device is an argument of the write and not part of the plan
  // or the hints.
  Written host = write_mapped({kMappedSize}, mapped_plan(all_data_map(), Kind::kGenericOnly),
                              hints(), disk(), testing::kCpu);
  EXPECT_EQ(host.result.status(), absl::InvalidArgumentError(op + "requires GPU target device"));
}

// Plans whose lanes the chosen source or the engine's settings cannot run: each is refused before
// a transport is asked for or a byte moves.
TEST_F(TargetWriteTest, MappedPlansTheSourceCannotServeAreRefusedBeforeAnyByteMoves) {
  using Kind = SourceBoundExecutionKind;
  const std::string op = "materialize_mapped_into_target ";
  // Makes a plan that is complete as far as the collective lane goes: the kind, its map and the
  // group. What then stops it is the source and nothing in the plan.
  auto collective = [](ResolvedMappedExecutionPlan& p, MaterializeHints& h) {
    p.source_bound_strategy_plan->kind = Kind::kPureCollective;
    p.source_bound_strategy_plan->collective_compatibility_map = all_data_map();
    h.collective_load_group = loading::CollectiveLoadGroupRef{"group-1", 2, 0};
  };
  struct Case {
    const char* name;
    std::function<void(ResolvedMappedExecutionPlan&, MaterializeHints&)> edit;
    bool with_disk;
    std::function<void(StoreEngineOptions&)> settings;
    absl::Status want;
  };
  // The flag requires_local_mapped_typed binds a plan to the disk just as the kind does, as the
  // case with a generic kind shows. Turning off either the tensor-aware executor or mixed
  // execution makes the same requirement impossible to meet.
  const Case cases[] = {
      {"collective_without_a_disk_source",
       collective,
       false,
       {},
       absl::FailedPreconditionError(op +
                                     "explicit source_bound_strategy_plan selected a collective "
                                     "lane but no disk source was provided")},
      {"collective_with_the_disk_disallowed",
       [&](auto& p, auto& h) {
         collective(p, h);
         h.allow_disk = false;
       },
       true,
       {},
       absl::FailedPreconditionError(op +
                                     "explicit source_bound_strategy_plan selected a collective "
                                     "lane but disk execution is unavailable")},
      {"local_mapped_with_the_disk_disallowed",
       [](auto& p, auto& h) {
         p.source_bound_strategy_plan->kind = Kind::kLocalMappedTyped;
         h.allow_disk = false;
       },
       true,
       {},
       absl::FailedPreconditionError(op + "source_bound_strategy_plan requires local mapped typed "
                                          "execution but disk execution is unavailable")},
      {"local_mapped_flag_without_a_disk_source",
       [](auto& p, auto&) { p.source_bound_strategy_plan->requires_local_mapped_typed = true; },
       false,
       {},
       absl::FailedPreconditionError(op + "source_bound_strategy_plan requires local mapped typed "
                                          "execution but disk execution is unavailable")},
      {"local_mapped_without_the_tensor_aware_executor",
       [](auto& p, auto&) { p.source_bound_strategy_plan->kind = Kind::kLocalMappedTyped; }, true,
       [](StoreEngineOptions& o) {
         o.materialization_strategy.enable_tensor_aware_mapped_executor = false;
       },
       absl::FailedPreconditionError(op + "source_bound_strategy_plan requires local mapped typed "
                                          "execution but the tensor-aware mapped executor is "
                                          "unavailable")},
      {"local_mapped_without_mixed_execution",
       [](auto& p, auto&) { p.source_bound_strategy_plan->requires_local_mapped_typed = true; },
       true,
       [](StoreEngineOptions& o) { o.materialization_strategy.allow_mixed_execution = false; },
       absl::FailedPreconditionError(op + "source_bound_strategy_plan requires local mapped typed "
                                          "execution but the tensor-aware mapped executor is "
                                          "unavailable")},
      // In canonical order (no source layout map replaces its source count).
      {"maps_of_two_sources_from_one_disk",
       [](auto& p, auto& h) {
         // The disk resolves to a single source, so a map that counts two cannot be run. The
         // source index is dropped because its map would bring its own count, and peers are ruled
         // out so that the disk is what gets chosen.
         p.source_bound_strategy_plan->executor_fallback_map.num_sources = 2;
         h.source_index_json.reset();
         h.allow_p2p = false;
       },
       true,
       {},
       absl::FailedPreconditionError(op +
                                     "resolved 1 source(s) but execution maps require 2; "
                                     "composite source resolution is not wired for source_kind=1 "
                                     "source_byte_space=0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Most cases pass an empty function and get the default settings.
    start_engine(nullptr, c.settings);
    ResolvedMappedExecutionPlan plan = mapped_plan(all_data_map(), Kind::kGenericOnly);
    MaterializeHints h = hints();
    c.edit(plan, h);
    // A grant that was asked for has to be given back. Comparing the number of requests shows that
    // the refusal came early enough for none to be taken.
    const size_t asked = client_->transport_requests().size();
    Written w = write_mapped({kMappedSize}, plan, h,
                             c.with_disk ? std::optional<DiskSource>(disk()) : std::nullopt);
    EXPECT_EQ(w.result.status(), c.want);
    EXPECT_TRUE(w.bytes == std::string(kMappedSize, '\xEE'));
    EXPECT_EQ(client_->transport_requests().size(), asked);
  }
}

// A loaded local canonical replica serves a mapped write that names no source layout, or one that
// does when the settings prefer the local replica; the disk-bound lanes never read it.
TEST_F(TargetWriteTest, AMappedWriteReadsALoadedLocalReplica) {
  using Kind = SourceBoundExecutionKind;
  struct Case {
    const char* name;
    bool source_index;
    bool prefer_local;
    Kind kind;
    const char* selected;  // the selection line's tail; null: the replica is not read
  };
  // The last case prefers the local replica and names no source layout, the two things that lead
  // to it in the first two cases. Its lane is bound to the disk, and that alone keeps the replica
  // from being read.
  const Case cases[] = {
      {"no_source_layout", false, false, Kind::kGenericOnly,
       "source_index_json_present=0 local_override=0"},
      {"source_layout_preferred_local", true, true, Kind::kGenericOnly,
       "source_index_json_present=1 local_override=1"},
      {"source_layout", true, false, Kind::kGenericOnly, nullptr},
      {"disk_bound_lane", false, true, Kind::kLocalMappedTyped, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_engine(nullptr, [&](StoreEngineOptions& o) {
      o.materialization_strategy.prefer_local_canonical_for_mapped = c.prefer_local;
    });
    // Each case has a new engine and a replica belongs to its engine, so it is loaded again every
    // time.
    ASSERT_TRUE(engine_
                    ->materialize_replica(testing::gpu(0), loading::MaterializeMode::kLoadOnly,
                                          hints(false), disk())
                    .ok());
    common::memory::testing::LogCapture log;
    Written w = write_mapped({kMappedSize}, mapped_plan(all_data_map(), c.kind),
                             hints(c.source_index), std::nullopt);
    const std::string line = absl::StrCat(
        "materialize_mapped_into_target selecting local canonical source artifact_id=",
        kTargetArtifact, " ");
    if (c.selected == nullptr) {
      // No disk source is given, so these writes may well fail. The case only requires that they
      // were not served from the replica.
      EXPECT_FALSE(w.result.ok() && w.result->source_kind == 3);
      EXPECT_EQ(log.count(line), 0) << log.text();
      continue;
    }
    ASSERT_TRUE(w.result.ok()) << w.result.status();
    EXPECT_EQ(w.result->source_kind, 3);
    EXPECT_TRUE(w.bytes == reference_of(all_data_map()));
    EXPECT_EQ(log.count(line + c.selected), 1) << log.text();
  }
}

// A view id asks the view route first, briefly: when it has no grant the disk is read at once
// unless peers are preferred, which retry the canonical route with the full wait.
TEST_F(TargetWriteTest, AViewTransportIsProbedBeforeTheCanonicalRoute) {
  start_engine();
  struct Case {
    const char* name;
    SourcePreference preference;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"auto_reads_the_disk", SourcePreference::kAuto, {"request_view_transport"}},
      {"peers_preferred_retry_canonical",
       SourcePreference::kPreferP2P,
       {"request_view_transport", "request_replica_transport"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's list of requests grows over the whole test, so the cases read only what was
    // added after this point.
    const size_t before = client_->transport_requests().size();
    ResolvedMappedExecutionPlan plan =
        mapped_plan(all_data_map(), SourceBoundExecutionKind::kGenericOnly);
    // Just the artifact and the view id are given, without operations, index or view plan. The map
    // stays canonical, which is why the bytes are compared with the canonical reference.
    plan.variant = loading::VariantIdentity{kTargetArtifact, "view-1", std::nullopt, std::nullopt,
                                            std::nullopt};
    MaterializeHints h = hints();
    h.source_preference = c.preference;

    Written w = write_mapped({kMappedSize}, plan, h, disk());
    ASSERT_TRUE(w.result.ok()) << w.result.status();
    EXPECT_EQ(w.result->source_kind, 1);
    EXPECT_TRUE(w.bytes == reference_of(all_data_map()));
    const auto all = client_->transport_requests();
    std::vector<std::string> asked;
    for (size_t i = before; i < all.size(); ++i) {
      asked.push_back(all[i].operation);
      // The probe waits at most a second; the canonical route the full 30 s.
      EXPECT_EQ(all[i].timeout_ms, all[i].operation == "request_view_transport" ? 1000u : 30000u);
    }
    // The order is part of the check: the view route has to be asked before the canonical one.
    EXPECT_EQ(asked, c.asked);
  }
}

// The grant's wait is the hinted one (30 s when unset), cut to a smaller request budget, within
// 1 ms and 2^32 - 1 ms; a view probe waits at most a second of it.
TEST_F(TargetWriteTest, AGrantWaitsTheHintedTimeWithinTheRequestBudget) {
  start_engine();
  struct Case {
    const char* name;
    int64_t wait;
    int64_t budget;
    uint32_t want_wait;
    uint32_t want_probe;
  };
  // Three limits meet here. A budget of 400 cuts the default 30000 to 400 and the probe with it,
  // while a budget of 5000 does not lengthen a wait of 2000. Zero and negative values count as
  // unset, and the largest wait is held at 2^32 - 1 since the request has 32 bits for it.
  const Case cases[] = {
      {"unset", 0, 0, 30000, 1000},
      {"negatives_are_unset", -7, -1, 30000, 1000},
      {"a_budget_below_the_default", 0, 5000, 5000, 1000},
      {"a_budget_below_the_probe", 0, 400, 400, 400},
      {"a_budget_above_the_wait", 2000, 5000, 2000, 1000},
      {"a_wait_of_one", 1, 0, 1, 1},
      {"a_wait_past_32_bits", std::numeric_limits<int64_t>::max(), 0, 4294967295u, 1000},
  };
  ResolvedMappedExecutionPlan plan =
      mapped_plan(all_data_map(), SourceBoundExecutionKind::kGenericOnly);
  plan.variant =
      loading::VariantIdentity{kTargetArtifact, "view-1", std::nullopt, std::nullopt, std::nullopt};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaterializeHints h = hints();
    h.transport_wait_timeout_ms = c.wait;
    h.request_budget_ms = c.budget;
    // With peers preferred a missing view retries the canonical route; no grant, so the disk
    // serves.
    h.source_preference = SourcePreference::kPreferP2P;
    const size_t before = client_->transport_requests().size();
    // The mapped write has a view id in its plan and so makes two requests, the probe and the
    // canonical one. The plain write after it has no view and makes one, which gives the three
    // expected entries.
    ASSERT_TRUE(write_mapped({kMappedSize}, plan, h, disk()).result.ok());
    ASSERT_TRUE(write({size()}, h, disk()).result.ok());
    const auto all = client_->transport_requests();
    std::vector<std::pair<std::string, uint32_t>> asked;
    for (size_t i = before; i < all.size(); ++i) {
      asked.emplace_back(all[i].operation, all[i].timeout_ms);
    }
    const std::vector<std::pair<std::string, uint32_t>> want = {
        {"request_view_transport", c.want_probe},
        {"request_replica_transport", c.want_wait},
        {"request_replica_transport", c.want_wait}};
    EXPECT_EQ(asked, want);
  }
}

// A context never started has a communication manager without a communicator, and no global
// store: a peer can be asked for by no one, and a write that would ask one is refused unless the
// disk may serve it instead.
TEST_F(TargetWriteTest, WithoutCommunicationAPreferredPeerIsRefusedAndOtherwiseTheDiskServes) {
  // The engine is needed although the facade gets another context: the rest of the config is taken
  // from the engine's components.
  start_engine();
  StoreEngineOptions options = testing::live_engine_options(runtime_);
  options.storage_path = root_.string();
  // No global store client is set in these options and the context is not started, which gives the
  // two conditions the test is about.
  RuntimeContext quiet(options);
  MaterializationFacade::Config config = facade_config(nullptr);
  config.runtime_context = &quiet;
  facade_ = std::make_unique<MaterializationFacade>(std::move(config));
  // The facade is a member and would outlive the local context it points to. Locals are destroyed
  // in reverse order, so this cleanup runs before the context goes, also when the test stops
  // early.
  absl::Cleanup drop_facade = [this] { facade_.reset(); };
  const ResolvedMappedExecutionPlan plan = mapped_plan(
      ByteRangeMap{size(), 1, {data_at(0, size(), 0)}}, SourceBoundExecutionKind::kGenericOnly);
  struct Case {
    const char* name;
    bool mapped;
    SourcePreference preference;
    absl::Status want;
  };
  const Case cases[] = {
      {"target_peer_preferred", false, SourcePreference::kPreferP2P,
       absl::FailedPreconditionError("Communication not enabled")},
      {"mapped_target_peer_preferred", true, SourcePreference::kPreferP2P,
       absl::FailedPreconditionError("Communication not enabled")},
      {"target_auto", false, SourcePreference::kAuto, absl::OkStatus()},
      {"mapped_target_auto", true, SourcePreference::kAuto, absl::OkStatus()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaterializeHints h = hints();
    h.source_preference = c.preference;
    Written w = c.mapped ? write_mapped({size()}, plan, h, disk()) : write({size()}, h, disk());
    EXPECT_EQ(w.result.status(), c.want);
    // A refused write must leave the filler. The cases without a preference reach the disk and
    // need neither a communicator nor a store.
    EXPECT_TRUE(w.bytes == (c.want.ok() ? expected_ : std::string(size(), '\xEE')));
    if (w.result.ok()) {
      EXPECT_EQ(w.result->source_kind, 1);
    }
  }
}

// A model of many test-sized (4 KiB) windows on an engine of four I/O threads, so that a disk
// write is shared among readers. "w" lies first in the file, "a" and "b" (one after the other)
// first in the canonical index.

// A model of many test-sized (4 KiB) windows on an engine of four I/O threads: the source-ordered
// scheduler reads it through many windows, the streaming pump with four readers. "w" lies first in
// the file, "a" and "b" (one after the other) first in the canonical index.
class ManyReadersTargetWriteTest : public TargetWriteTest {
 protected:
  // Replaces the base set-up and so never writes the small model. The 64612 bytes make nearly
  // sixteen windows of 4 KiB, and the odd lengths of "a" and "b" keep tensor ends off the window
  // boundaries.
  void SetUp() override {
    write_model(
        {{"w", "F32", {64, 100}, 25600}, {"a", "U8", {30001}, 30001}, {"b", "U8", {9011}, 9011}});
  }
  void start(bool source_ordered) {
    start_engine(nullptr, [source_ordered](StoreEngineOptions& options) {
      options.io_threads = 4;
      // Turned off, this makes even an unsplit target stream, so the streaming pump is reached
      // without cutting a segment.
      options.byte_mapping.disk_source_ordered_read = source_ordered;
    });
  }
  // Read from the index and not computed from the lengths, so it holds whatever offsets the index
  // gives. A storage boundary here falls between the two segments of the map.
  uint64_t b_end() const {
    const nlohmann::json b = nlohmann::json::parse(canonical_).at("b");
    return b[0].get<uint64_t>() + b[1].get<uint64_t>();
  }
};

TEST_F(ManyReadersTargetWriteTest, EveryByteLandsOnceWhicheverReaderReadIt) {
  struct Case {
    const char* name;
    bool source_ordered;
    std::vector<uint64_t> cuts;
    uint32_t load_streams;
  };
  // The streaming cut at 5000 lies inside "a" and the one 123 bytes after the end of "b" inside
  // "w". One source-ordered case is limited to a single load stream, to compare it with the same
  // write under the engine's own choice.
  const Case cases[] = {
      {"one_storage_source_ordered", true, {}, 0},
      {"storages_between_segments_source_ordered", true, {b_end()}, 0},
      {"one_reader_source_ordered", true, {}, 1},
      {"one_storage_streaming", false, {}, 0},
      {"three_storages_inside_tensors_streaming", false, {5000, b_end() + 123}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.source_ordered);
    MaterializeHints h = hints();
    h.load_streams = c.load_streams;
    Written w = write(cut_at(c.cuts), h, disk());
    ASSERT_TRUE(w.result.ok()) << w.result.status();
    EXPECT_EQ(w.bytes, expected_);
    EXPECT_EQ(w.result->source_kind, 1);
    EXPECT_EQ(w.result->source_ordered, c.source_ordered);
  }
}

// The file loses its last bytes after it was indexed: the source-ordered read finds its last
// segments past the file's end after it wrote the others, and the call fails as a whole. Nothing
// is left held: once the file is whole again the same write succeeds.
TEST_F(ManyReadersTargetWriteTest, AReaderThatFailsFailsTheWholeWrite) {
  const fs::path file = dir_ / "model.safetensors";
  // The spare copy is kept outside the directory that the disk source names, so that it cannot be
  // taken for a part of the model.
  const fs::path whole_file = root_ / "whole.safetensors";
  fs::copy_file(file, whole_file);
  start(/*source_ordered=*/true);
  // Taken after the engine has started and before the write, so the difference afterwards is what
  // the failed write kept.
  const uint64_t free = engine_->runtime_context()->memory_pool()->free_slices();
  // The last 100 bytes belong to "b", the last tensor in the file. Everything before them can
  // still be read.
  fs::resize_file(file, fs::file_size(file) - 100);
  Written failed = write({size()}, hints(), disk());
  EXPECT_TRUE(absl::IsDataLoss(failed.result.status())) << failed.result.status();
  EXPECT_TRUE(absl::StrContains(failed.result.status().message(), "source-ordered execution"))
      << failed.result.status();
  // A failed read must give all its staging slices back. A slice kept by one reader would not show
  // in the status but would shrink the pool for each later write.
  EXPECT_EQ(engine_->runtime_context()->memory_pool()->free_slices(), free);

  fs::copy_file(whole_file, file, fs::copy_options::overwrite_existing);
  Written whole = write({size()}, hints(), disk());
  ASSERT_TRUE(whole.result.ok()) << whole.result.status();
  EXPECT_EQ(whole.bytes, expected_);
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion

namespace marrowgate::store::runtime::ingestion {
namespace {

// Target writes whose bytes come from a second engine on 127.0.0.1: it holds the artifact on its
// GPU 0 and publishes it through the shared global store, as a worker of another node.
class PeerTargetWriteTest : public TargetWriteTest {
 protected:
  void SetUp() override {
    // The base set-up writes the model first, and through the virtual call a derived fixture's
    // model. Both engines then read the same files.
    TargetWriteTest::SetUp();
    start_engine();
    // The peer has a runtime of its own, so each engine can be taken down and drained separately.
    peer_runtime_ =
        std::make_shared<common::AsyncRuntime>(common::AsyncRuntime::Options{4, 4, "peer-test"});
    StoreEngineOptions options = testing::live_engine_options(peer_runtime_);
    options.storage_path = root_.string();
    // Both engines use the same store client. That is the only way the local one learns of the
    // peer's replica.
    options.global_store_client = client_;
    peer_ = std::make_shared<StoreEngine>(options);
    // Both are registered before the peer publishes anything, so the replica can be tied to a
    // worker with an address and a port.
    register_as(*peer_, "node-peer");
    register_as(*engine_, "node-local");
    absl::StatusOr<loading::ReplicaHandle> held = peer_->materialize_replica(
        testing::gpu(0), loading::MaterializeMode::kLoadOnly, hints(false), disk());
    ASSERT_TRUE(held.ok()) << held.status();
    ASSERT_EQ(testing::loaded_replica_bytes(peer_->replica_runtime().replica_registry(), *held),
              expected_);
    ASSERT_TRUE(peer_->metadata_gateway().register_replica(held->key, "", "").ok());
    // With exactly one replica known, each grant the store gives on its own has to name the peer,
    // and tests can refer to the first entry.
    ASSERT_EQ(client_->replicas().size(), 1u);
  }
  void TearDown() override {
    // The peer engine goes before its runtime is drained, and both before the base takes down the
    // local engine in the same order.
    peer_.reset();
    ASSERT_TRUE(peer_runtime_->drain(absl::Now() + absl::Seconds(30)).ok());
    TargetWriteTest::TearDown();
  }
  void register_as(StoreEngine& engine, const std::string& node) {
    // The two engines share one address and differ by port, so the port has to be the one on which
    // this engine's communication manager really listens.
    const uint16_t port = engine.runtime_context()->communication_manager()->port();
    absl::StatusOr<components::WorkerRegistration> worker = client_->register_worker(
        {.node_id = node, .node_address = "127.0.0.1", .p2p_port = port, .daemon_id = node});
    ASSERT_TRUE(worker.ok()) << worker.status();
    // The engine must publish under the id the store gave it. Without this step the registration
    // would be known to the store alone.
    engine.set_registration_identity(worker->worker_id, node, "127.0.0.1", 0, port);
  }
  // A real grant of the peer's replica whose memory keys no longer name its memory.
  components::ReplicaTransportAssignment stale_keys_grant() {
    absl::StatusOr<components::ReplicaTransportAssignment> grant =
        client_->request_replica_transport(
            {.artifact_id = kTargetArtifact, .device = testing::gpu(0), .timeout_ms = 1000});
    EXPECT_TRUE(grant.ok()) << grant.status();
    components::ReplicaTransportAssignment out = *grant;
    // Each key gets a character at either end, so it matches no registered memory while the rest
    // of the grant stays right. The write then fails in the transfer and not when it chooses the
    // source.
    for (std::string& key : out.source.remote_memory_keys) key = "0" + key + "0";
    return out;
  }

  // Target and mapped target writes, from the peer and from a peer whose grant fails.
  struct PeerCase {
    const char* name;
    bool mapped;
    bool break_the_grant;
  };
  static constexpr PeerCase kPeerCases[] = {
      {"target_from_the_peer", false, false},
      {"mapped_target_from_the_peer", true, false},
      {"target_from_a_failing_peer", false, true},
      {"mapped_target_from_a_failing_peer", true, true},
  };

  std::shared_ptr<common::AsyncRuntime> peer_runtime_;
  std::shared_ptr<StoreEngine> peer_;
};

TEST_F(PeerTargetWriteTest, APeerGrantIsCompletedWithTheOutcomeOfEitherWrite) {
  for (const PeerCase& c : kPeerCases) {
    SCOPED_TRACE(c.name);
    // The spoiled grant is queued as the answer to the next request. In the other cases the store
    // grants the peer's replica by itself.
    if (c.break_the_grant) client_->push_transport_answer(stale_keys_grant());
    const size_t before = client_->completed_transports().size();
    // No disk source: the peer is the only way.
    Written w = c.mapped
                    ? write_mapped({size()},
                                   mapped_plan(ByteRangeMap{size(), 1, {data_at(0, size(), 0)}},
                                               SourceBoundExecutionKind::kGenericOnly),
                                   hints(false), std::nullopt)
                    : write({size()}, hints(false), std::nullopt);
    const auto completed = client_->completed_transports();
    // Exactly one completion per write: a grant not given back would keep the peer occupied, and
    // one given back twice would report two outcomes for one transfer.
    ASSERT_EQ(completed.size(), before + 1);
    const auto& done = completed.back();
    if (c.break_the_grant) {
      EXPECT_FALSE(w.result.ok());
      EXPECT_EQ(done.outcome, TransportCompletionOutcome::kFailed);
      // The store is told the same text the caller gets, so the two accounts of a failure can be
      // matched.
      EXPECT_EQ(done.detail, w.result.status().ToString());
      continue;
    }
    ASSERT_TRUE(w.result.ok()) << w.result.status();
    EXPECT_EQ(done.outcome, TransportCompletionOutcome::kSuccess);
    EXPECT_EQ(done.detail, "");
    EXPECT_TRUE(w.bytes == expected_);
    EXPECT_EQ(w.result->source_kind, 2);
    // The result names the transport and the replica that served it, which lets a caller trace the
    // bytes back to their source.
    EXPECT_EQ(w.result->selected_source_transport_id, done.transport_id);
    EXPECT_EQ(w.result->selected_source_replica_id, client_->replicas()[0].replica_id);
  }
}

// A peer holding the requested view itself serves its bytes as they lie: the write copies them
// one to one, without the canonical map or the view's selection.
TEST_F(PeerTargetWriteTest, AResidentViewOfAPeerIsCopiedAsItLies) {
  absl::StatusOr<materialization::view::CompactViewPlan> plan =
      materialization::view::compile_view_plan_compact_for_subset(canonical_, {}, {"b"});
  ASSERT_TRUE(plan.ok()) << plan.status();
  MaterializeHints h = hints(false);
  h.variant = loading::VariantIdentity{kTargetArtifact, "b-only", std::nullopt, canonical_, *plan};
  // The peer now holds both the whole artifact and this view. The write could be served from
  // either, and they would need different copies.
  absl::StatusOr<loading::ReplicaHandle> view =
      peer_->materialize_replica(testing::gpu(0), loading::MaterializeMode::kAuto, h, disk());
  ASSERT_TRUE(view.ok()) << view.status();
  ASSERT_EQ(view->key.view_id, std::optional<std::string>("b-only"));
  const nlohmann::json b = nlohmann::json::parse(canonical_).at("b");
  const std::string b_bytes = expected_.substr(b[0].get<uint64_t>(), b[1].get<uint64_t>());
  ASSERT_EQ(testing::loaded_replica_bytes(peer_->replica_runtime().replica_registry(), *view),
            b_bytes);
  // The global store answers the write's request with the peer's view, which the peer
  // published when it made it.
  absl::StatusOr<components::ReplicaTransportAssignment> grant = client_->request_view_transport(
      "b-only", {.artifact_id = kTargetArtifact, .device = testing::gpu(0), .timeout_ms = 1000});
  ASSERT_TRUE(grant.ok()) << grant.status();
  // The route kind is what tells the write that the bytes are already the view's. Read as a
  // canonical replica, they would be put through the selection a second time.
  ASSERT_EQ(grant->route_kind, global_store::v1::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW);
  client_->push_transport_answer(*grant);

  Written w = write({plan->total_bytes}, h, std::nullopt);
  ASSERT_TRUE(w.result.ok()) << w.result.status();
  EXPECT_EQ(w.result->source_kind, 2);
  EXPECT_EQ(w.result->selected_source_transport_id, grant->transport_id);
  EXPECT_EQ(w.bytes, b_bytes);
  // The total is the view's 904 bytes, as nothing but the view was read.
  EXPECT_EQ(w.result->total_bytes, plan->total_bytes);
}

// A preferred disk that fails turns to the peer; a failing peer's grant is completed FAILED and
// the disk is read once more, whose failure is the answer.
TEST_F(PeerTargetWriteTest, AFailedPreferredDiskTurnsToThePeerThenToTheDiskAgain) {
  const fs::path empty = root_ / "no-model-here";
  // The directory exists but holds no model, so the disk source can be named and fails only when
  // it is read.
  fs::create_directories(empty);
  const DiskSource broken{empty};
  MaterializeHints h = hints(false);
  h.source_preference = loading::SourcePreference::kPreferDisk;
  const ResolvedMappedExecutionPlan plan = mapped_plan(
      ByteRangeMap{size(), 1, {data_at(0, size(), 0)}}, SourceBoundExecutionKind::kGenericOnly);
  auto run = [&](bool mapped, const MaterializeHints& with) {
    return mapped ? write_mapped({size()}, plan, with, broken) : write({size()}, with, broken);
  };
  for (const PeerCase& c : kPeerCases) {
    SCOPED_TRACE(c.name);
    MaterializeHints disk_only = h;
    disk_only.allow_p2p = false;
    // The same write with peers ruled out gives the disk's own failure. The case with a broken
    // grant is expected to end with this code.
    const absl::Status disk_failure = run(c.mapped, disk_only).result.status();
    ASSERT_FALSE(disk_failure.ok());
    if (c.break_the_grant) client_->push_transport_answer(stale_keys_grant());
    const size_t before = client_->completed_transports().size();
    Written w = run(c.mapped, h);
    const auto completed = client_->completed_transports();
    // One completion in either case: the second attempt on the disk takes no new grant.
    ASSERT_EQ(completed.size(), before + 1);
    if (c.break_the_grant) {
      EXPECT_EQ(completed.back().outcome, TransportCompletionOutcome::kFailed);
      // The disk's own failure (its text names the directory as this read opened it).
      EXPECT_EQ(w.result.status().code(), disk_failure.code()) << w.result.status();
      EXPECT_TRUE(absl::StartsWith(w.result.status().message(), "No replica partition files"))
          << w.result.status();
      continue;
    }
    ASSERT_TRUE(w.result.ok()) << w.result.status();
    EXPECT_EQ(completed.back().outcome, TransportCompletionOutcome::kSuccess);
    EXPECT_EQ(w.result->source_kind, 2);
    EXPECT_TRUE(w.bytes == expected_);
  }
}

// With the peer preferred, a failing peer is the answer: the grant is completed FAILED and the disk
// source, which could serve, is not read.
TEST_F(PeerTargetWriteTest, AFailingPreferredPeerIsTheAnswerThoughTheDiskCouldServe) {
  MaterializeHints h = hints(false);
  // This differs from the test before it only in what is preferred and in having a working disk. A
  // caller who asks for peers gets the peer's failure and no silent change of source.
  h.source_preference = loading::SourcePreference::kPreferP2P;
  const ResolvedMappedExecutionPlan plan = mapped_plan(
      ByteRangeMap{size(), 1, {data_at(0, size(), 0)}}, SourceBoundExecutionKind::kGenericOnly);
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped_target" : "target");
    client_->push_transport_answer(stale_keys_grant());
    const size_t before = client_->completed_transports().size();
    Written w = mapped ? write_mapped({size()}, plan, h, disk()) : write({size()}, h, disk());
    const auto completed = client_->completed_transports();
    ASSERT_EQ(completed.size(), before + 1);
    EXPECT_EQ(completed.back().outcome, TransportCompletionOutcome::kFailed);
    EXPECT_FALSE(w.result.ok());
    // The completion carries the very status the caller receives, so no later attempt replaced it.
    EXPECT_EQ(completed.back().detail, w.result.status().ToString());
  }
}

// A peer source never runs the collective lane: a write that requires it is refused, naming the
// group's lane as not eligible when the hints carry one, and the grant is completed FAILED.
TEST_F(PeerTargetWriteTest, ARequiredCollectiveLaneIsRefusedForAPeerSource) {
  const std::string refused =
      "collective requested but the selected source could not be handled without generic "
      "fallback";
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "with a group" : "without a group");
    MaterializeHints h = hints(false);
    h.collective_requested = true;
    if (grouped) h.collective_load_group = loading::CollectiveLoadGroupRef{"group-1", 2, 1};
    // The grant is taken before the refusal, since only then is the source known to be a peer.
    // That is why a completion has to follow even though no byte moved.
    const size_t before = client_->completed_transports().size();
    Written w = write({size()}, h, std::nullopt);
    EXPECT_EQ(w.result.status().code(), absl::StatusCode::kFailedPrecondition) << w.result.status();
    EXPECT_EQ(w.result.status().message(),
              grouped ? refused + ": collective_not_eligible" : refused);
    EXPECT_EQ(w.bytes, std::string(size(), '\xEE'));
    const auto completed = client_->completed_transports();
    ASSERT_EQ(completed.size(), before + 1);
    EXPECT_EQ(completed.back().outcome, TransportCompletionOutcome::kFailed);
  }
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion

namespace marrowgate::store::runtime::ingestion {
namespace {

using loader::ByteRangeMap;
using materialization::SourceBoundExecutionKind;
using materialization::view::TensorSpec;

// Writes of the unaligned model (two files of several engine chunks whose tensors start at odd
// offsets, so that the canonical layout moves every tensor but one) into caller storages: every
// byte against the canonical layout the fixture computes on its own.
class UnalignedTargetWriteTest : public TargetWriteTest {
 protected:
  void write_first_model() override { write_unaligned_model(); }

  // The canonical byte space cut at odd offsets into pieces laid in reverse order.
  ByteRangeMap reversed_pieces() const {
    // The inner cuts are odd and differ from the tensor boundaries the fixture knows. The list has
    // to stay ascending, so the model must be larger than 83333 bytes.
    const std::vector<uint64_t> cuts = {0, 5001, 17777, 40003, 61111, 83333, size()};
    ByteRangeMap map{size(), 1, {}};
    uint64_t at = 0;
    // The loop runs from the last piece to the first: canonical [83333, size) goes to target 0,
    // then [61111, 83333) behind it, and [0, 5001) comes last. It stops at 1 because each step
    // also reads the entry before.
    for (size_t i = cuts.size() - 1; i > 0; --i) {
      map.segments.push_back(data_at(at, cuts[i] - cuts[i - 1], cuts[i - 1]));
      at += cuts[i] - cuts[i - 1];
    }
    return map;
  }
  // The tensor `name` where the canonical layout puts it, or, `in_files`, where the files' data
  // sections end to end hold it (the source index's offsets, onto which the daemon re-bases the
  // sources of a plan's typed work).
  TensorSpec spec_of(const std::string& name, bool in_files) const {
    const loader::testing::UnalignedTensor& t = unaligned_.tensor(name);
    // The model names its types in the file format's way while the typed work expects the
    // framework's names. A type that is not listed makes the lookup throw instead of going on with
    // a wrong name.
    const std::map<std::string, std::string> torch = {{"U8", "torch.uint8"},
                                                      {"BF16", "torch.bfloat16"},
                                                      {"F16", "torch.float16"},
                                                      {"F32", "torch.float32"},
                                                      {"I32", "torch.int32"}};
    return TensorSpec{t.name,
                      t.shape,
                      loader::contiguous_strides(t.shape),
                      torch.at(t.dtype),
                      in_files ? t.offset : t.canonical_offset,
                      t.bytes,
                      0,
                      t.element_size};
  }
};

TEST_F(UnalignedTargetWriteTest, EveryWriteIsTheCanonicalLayoutByteForByte) {
  struct Case {
    const char* name;
    bool mapped;
    std::vector<uint64_t> cuts;
    bool source_ordered;  // the road taken
  };
  // The mapped cut at size - 83333 is the end of the first reversed piece, so it splits no segment
  // and the write stays source-ordered. The other cuts fall inside segments and force streaming.
  const Case cases[] = {
      {"target_source_ordered", false, {}, true},
      {"target_cut_inside_tensors_streams", false, {5001, 40009, 77777}, false},
      {"mapped_source_ordered", true, {}, true},
      {"mapped_cut_between_pieces_source_ordered", true, {size() - 83333}, true},
      {"mapped_cut_inside_pieces_streams", true, {3333, 50001}, false},
  };
  start_engine();
  const std::string mapped_reference = reference_of(reversed_pieces());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written w =
        c.mapped
            ? write_mapped(cut_at(c.cuts),
                           mapped_plan(reversed_pieces(), SourceBoundExecutionKind::kGenericOnly),
                           hints(), disk())
            : write(cut_at(c.cuts), hints(), disk());
    ASSERT_TRUE(w.result.ok()) << w.result.status();
    EXPECT_EQ(loader::testing::first_difference(w.bytes,
                                                c.mapped ? mapped_reference : unaligned_.canonical),
              "none");
    EXPECT_EQ(w.result->source_kind, 1);
    EXPECT_EQ(w.result->source_ordered, c.source_ordered);
  }
}

// The tensor-aware local mapped load of a local mapped plan: whole tensors and a run of rows as
// tensor jobs, a tensor of several chunks as a concat job, the rest by the generic copy.
TEST_F(UnalignedTargetWriteTest, ALocalMappedPlanWritesTheCanonicalLayoutByteForByte) {
  using materialization::view::CopyShape;
  std::vector<TypedWorkItem> items;
  uint64_t typed = 0;
  for (const loader::testing::UnalignedTensor& t : unaligned_.tensors) {
    const TensorSpec spec = spec_of(t.name, /*in_files=*/false);
    if (t.name == "layers.0.attn") {
      // Rows 3 to 99 are 97 rows of 36 bytes, 3492 in all. The rows before and after them belong
      // to no item and are left for the generic copy on purpose.
      items.push_back(copy_of(spec, CopyShape::kDim0Slice, {{0, 3, 100}}, 97 * 36));
    } else if (t.name == "embed.weight") {
      TypedWorkItem concat;
      concat.kind = TypedWorkKind::kConcat;
      concat.dst_name = t.name;
      concat.dst_spec = spec;
      materialization::view::WorkFragment f;
      f.source_range.axes = {{0, 0, t.shape[0]}};
      f.role = materialization::view::FragmentRole::kConcat;
      f.repeat_count = 1;
      // Period and block both equal the tensor's size, so the concat has one source and one
      // repetition and is simply a copy of the whole tensor by the concat path.
      f.dst_period_bytes = t.bytes;
      f.block_bytes = t.bytes;
      concat.fragments.push_back(f);
      concat.covered_bytes = t.bytes;
      items.push_back(concat);
    } else {
      items.push_back(copy_of(spec, CopyShape::kUnsliced, {}, t.bytes));
    }
    // The destination keeps its canonical offset while the source is set to the tensor's place in
    // the files. This replaces what copy_of put there, and for the concat it sets the source for
    // the first time.
    items.back().fragments[0].source_spec = spec_of(t.name, /*in_files=*/true);
    typed += items.back().covered_bytes;
  }
  for (const bool source_ordered : {true, false}) {
    SCOPED_TRACE(source_ordered ? "source-ordered" : "tensors then concats");
    start_engine(nullptr, [&](StoreEngineOptions& o) {
      o.materialization_strategy.allow_source_ordered_for_mapped = source_ordered;
    });
    ResolvedMappedExecutionPlan plan =
        mapped_plan(ByteRangeMap{size(), 1, {data_at(0, size(), 0)}},
                    SourceBoundExecutionKind::kLocalMappedTyped, items);
    // Everything no item covers is allowed as residual. That includes the zeros between tensors,
    // so the allowance is at least as large as what is copied generically.
    plan.source_bound_strategy_plan->diagnostics.planned_generic_residual_bytes = size() - typed;
    Written w = write_mapped({size()}, plan, hints(), disk());
    ASSERT_TRUE(w.result.ok()) << w.result.status();
    EXPECT_EQ(loader::testing::first_difference(w.bytes, unaligned_.canonical), "none");
    EXPECT_EQ(w.result->dominant_executor, "TensorMappedLocalExecutor+GenericByteRangeExecutor");
    // Only the rows of "layers.0.attn" that no item covers went to the generic copy; the jobs
    // wrote the rest but the zeros between tensors, which the fills wrote.
    const uint64_t rest = unaligned_.tensor("layers.0.attn").bytes - 97 * 36;
    EXPECT_EQ(w.result->fallback_bytes, rest);
    EXPECT_EQ(w.result->actual_local_typed_bytes, size() - rest);
    // Dropped here so that the next round, which differs only in the streaming order, starts
    // without an engine still alive.
    engine_.reset();
  }
}

// The engine's own replicas of the model on the host and on a GPU, and a write into a caller's
// storages read from the loaded local replica.
TEST_F(UnalignedTargetWriteTest, ReplicasOfTheEngineHoldTheCanonicalLayout) {
  start_engine();
  // The host replica and the GPU replica are both checked. The one on the GPU is then the source
  // of the write that follows, which is given neither a disk source nor a source layout.
  for (const DeviceKey& device : {testing::kCpu, testing::gpu(0)}) {
    SCOPED_TRACE(device.device_id);
    absl::StatusOr<loading::ReplicaHandle> replica = engine_->materialize_replica(
        device, loading::MaterializeMode::kLoadOnly, hints(false), disk());
    ASSERT_TRUE(replica.ok()) << replica.status();
    EXPECT_EQ(
        loader::testing::first_difference(
            testing::loaded_replica_bytes(engine_->replica_runtime().replica_registry(), *replica),
            unaligned_.canonical),
        "none");
  }
  Written local = write(cut_at({7001}), hints(false), std::nullopt);
  ASSERT_TRUE(local.result.ok()) << local.result.status();
  EXPECT_EQ(local.result->source_kind, 3);
  EXPECT_EQ(loader::testing::first_difference(local.bytes, unaligned_.canonical), "none");
}

// The unaligned model held on the GPU of a second engine, read over the peer lanes into a caller
// target and into a mapped target.
class UnalignedPeerTargetWriteTest : public PeerTargetWriteTest {
 protected:
  // Overriding the model is enough: the peer set-up reaches it through the virtual call, and the
  // engine and the peer are then started over these files.
  void write_first_model() override { write_unaligned_model(); }
};

TEST_F(UnalignedPeerTargetWriteTest, APeersReplicaIsWrittenByteForByte) {
  const ByteRangeMap whole{size(), 1, {data_at(0, size(), 0)}};
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "mapped target" : "target");
    // A single odd cut gives two storages, so bytes that arrive from the peer have to be divided
    // between them at an offset that is aligned to nothing.
    Written w = mapped ? write_mapped(cut_at({9999}),
                                      mapped_plan(whole, SourceBoundExecutionKind::kGenericOnly),
                                      hints(false), std::nullopt)
                       : write(cut_at({9999}), hints(false), std::nullopt);
    ASSERT_TRUE(w.result.ok()) << w.result.status();
    EXPECT_EQ(w.result->source_kind, 2);
    EXPECT_EQ(loader::testing::first_difference(w.bytes, unaligned_.canonical), "none");
  }
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion
