// The load into one simulated GPU's mapped target, end to end against a naive reference: every
// target byte, after the residual map is copied by a plain host loop, must be the source byte the
// lane map names, whatever the work's shape, the target's storages, the execution order and the
// file source; every residual segment is one the target layout sink takes (inside one storage);
// and the requests the path declines.
#include "core/store/replica/collective/local_mapped_load.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"
#include "core/store/replica/collective/segment_sources.h"
#include "core/store/replica/collective/testing/mapped_fixtures.h"
#include "core/store/replica/collective/testing/mapped_scenarios.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using testing::GpuTarget;
using testing::Scenario;
using testing::ScenarioFile;

// The fixture gives each test a fake GPU backend, a small pinned pool and a scenario file, and
// run() takes a scenario through try_local_mapped_target_load and the residual copy. googletest
// builds a new fixture for every test, so a test may change options_ or replace file_ without
// affecting the next one.
class LocalMappedLoadTest : public ::testing::Test {
 protected:
  // The backend is chosen first, so that it is in the environment before the pool or any target is
  // made; the last argument of setenv replaces a value inherited from the shell.
  void SetUp() override {
    setenv("MARROWGATE_CUDA_BACKEND", "fake", 1);
    pool_ = common::memory::testing::make_test_pool(16);
    // The running test's name goes into the file name, so that tests do not write over each
    // other's scenario file.
    file_ = testing::write_scenario_file(absl::StrCat(
        "local_mapped_", ::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // The statistics test expects a peak of exactly three pool slices, so its number has to change
    // together with this one.
    options_.streaming_buffer_chunks = 3;
  }

  // What one run leaves behind. `target` is read after the residual copy when the load succeeded,
  // and straight after the load when it failed. `residual_write` keeps its default OK after a
  // failed load, so it means something only once `result.status` has been checked.
  struct Run {
    LocalMappedTargetResult result;
    std::string target;
    std::string expected;
    // The residual written segment by segment through the target layout sink, as the generic
    // copy writes it: the sink takes a write inside one storage only.
    absl::Status residual_write;
  };

  // Sends each residual segment to the sink as one write and stops at the first one refused. A
  // segment's dst_offset counts through the mapped space across all storages, while its src_offset
  // indexes `source` directly. The storages are therefore listed in the layout's own order.
  static absl::Status write_residual_through_sink(const loader::ByteRangeMap& residual,
                                                  const std::string& source, const GpuTarget& t) {
    loader::TargetLayoutGpuSink::Config config;
    for (const TargetStorageBinding& b : t.layout.storages) {
      config.storages.push_back({reinterpret_cast<void*>(b.base_ptr), b.length});
    }
    config.device_id = t.device;
    loader::TargetLayoutGpuSink sink(std::move(config));
    for (const loader::ByteRangeSegment& s : residual.segments) {
      MG_RETURN_IF_ERROR(sink.write_at(s.dst_offset, source.data() + s.src_offset, s.length));
    }
    return absl::OkStatus();
  }

  // The scenario loaded into storages cut at `cuts`, its residual map copied afterwards.
  Run run(const Scenario& s, const std::vector<uint64_t>& cuts = {}) {
    // One mapping feeds both the request's byte range map and the expected bytes, so the reference
    // owes nothing to the planners or jobs under test.
    const std::vector<uint64_t> mapping = testing::naive_mapping(s.total, s.dsts);
    GpuTarget target = testing::make_target(s.total, cuts, 0);
    LocalMappedTargetRequest r;
    r.artifact_id = "art";
    r.disk_context = file_.context;
    // A scenario may carry its own work, which lets it contradict the map; otherwise the work is
    // compiled from the same destinations as the map and agrees with it.
    r.work = s.work.has_value() ? *s.work : testing::compile_work(s.dsts);
    r.byte_range_map = testing::map_of(mapping);
    r.target = target.layout;
    // The settings travel twice: the admission reads the request's copy, the load reads those in
    // the options. Copying them here keeps the two equal, provided a test changes options_ before
    // it calls run().
    r.settings = options_.settings;
    r.device_id = 0;
    Run out;
    out.result = try_local_mapped_target_load(r, pool_, std::chrono::milliseconds(1000), options_);
    // A declined request also comes back with an OK status, so this condition alone does not show
    // that the load ran; `handled` tells that.
    if (out.result.status.ok()) {
      out.residual_write =
          write_residual_through_sink(out.result.residual_map, file_.source, target);
      // The same segments are copied a second time by the plain host loop. The sink pass only
      // answers whether every segment is accepted; this pass fixes the final bytes, so a refused
      // write shows up in residual_write and not as a confusing byte difference.
      testing::apply_residual(out.result.residual_map, file_.source, target);
    }
    out.target = testing::read_target(target);
    out.expected = testing::expected_target(mapping, file_.source);
    return out;
  }

  // Passed by value into each load, so the fixture keeps its own reference and can still count the
  // free slices afterwards.
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  ScenarioFile file_;
  MappedLoadOptions options_;
};

// Each scenario is loaded in both execution orders and checked on the bytes and on the accounting.
// The accounting matters because the residual copy is always right: a job that wrongly left its
// bytes behind would still give a correct target.
TEST_F(LocalMappedLoadTest, EveryTargetByteIsTheByteTheMapNames) {
  struct Case {
    const char* name;
    std::function<Scenario(const ScenarioFile&)> scenario;
    std::vector<uint64_t> cuts;
    uint64_t residual;  // bytes the jobs leave to the byte-range pass
  };
  // The residual column pins down how much the jobs must decline. The whole tensors leave 0 bytes
  // in a single storage, but with a cut at 4000 they leave 5000 to the residual. Concat blocks
  // that meet a cut are still taken in full: cuts of 20 and 70 make three storages and leave 0.
  const Case cases[] = {
      {"concat_along_dim1_by_hand", testing::dim1_concat, {}, 0},
      {"row_periods_of_2_and_1",
       [](const ScenarioFile& f) { return testing::row_periods(f, 2); },
       {},
       0},
      {"row_periods_of_3_and_1",
       [](const ScenarioFile& f) { return testing::row_periods(f, 3); },
       {},
       0},
      {"blocks_split_between_storages",
       [](const ScenarioFile& f) { return testing::row_periods(f, 3); },
       {20, 70},
       0},
      {"expert_rows_out_of_order", testing::expert_rows, {}, 0},
      {"stacked_blocks_split_between_storages", testing::stacked_rows, {50}, 0},
      {"dim0_parts_of_8_byte_elements", testing::dim0_parts, {}, 0},
      {"column_band_and_block_of_4_byte_elements", testing::band_and_block, {}, 0},
      {"whole_tensors_larger_than_a_chunk", testing::whole_tensors, {}, 0},
      {"tensor_split_between_storages", testing::whole_tensors, {4000}, 5000},
      {"work_whose_rows_disagree_with_the_map", testing::shifted_rows, {}, 128},
      {"part_whose_rows_disagree_with_the_map", testing::shifted_part, {}, 336},
      {"work_whose_rows_run_past_the_tensor",
       [](const ScenarioFile& f) { return testing::rows_past_tensor(f); },
       {},
       48},
  };
  for (const Case& c : cases) {
    for (bool source_ordered : {true, false}) {
      SCOPED_TRACE(absl::StrCat(c.name, source_ordered ? " source-ordered" : " kind by kind"));
      // This has to be set before run(), which copies the settings into the request.
      options_.settings.allow_source_ordered_for_mapped = source_ordered;
      const Scenario s = c.scenario(file_);
      Run r = run(s, c.cuts);
      // A failed ASSERT leaves the whole test, not just this case, since the checks below read
      // results that exist only after a successful load.
      ASSERT_TRUE(r.result.handled) << r.result.reason;
      ASSERT_TRUE(r.result.status.ok()) << r.result.status;
      EXPECT_EQ(testing::first_difference(r.target, r.expected), "none");
      EXPECT_TRUE(r.residual_write.ok()) << r.residual_write;
      EXPECT_EQ(testing::residual_bytes(r.result.residual_map), c.residual);
      // The two amounts must add up to the whole target. A byte that a job wrote and that also
      // stayed in the residual would make the sum too large, which the byte comparison cannot
      // notice because the second copy writes the correct value.
      EXPECT_EQ(r.result.handled_dst_bytes + c.residual, s.total);
      // The residual map keeps the size of the request's map even when it has few segments or
      // none, so its offsets still refer to the full mapped space.
      EXPECT_EQ(r.result.residual_map.total_bytes, s.total);
    }
  }
}

// A model of several chunks whose tensors start at odd offsets: every job reads its own bytes,
// chunk after chunk (a chunk read from another place of a tensor lands as other bytes), and the
// jobs take every byte (so the residual copy of this test, which is always right, proves
// nothing).
TEST_F(LocalMappedLoadTest, AnUnalignedModelOfSeveralChunksLandsByteExact) {
  // Replaces the file written by SetUp. run() takes both the disk context and the reference bytes
  // from file_, so the swap comes before the scenario is built.
  file_ = testing::write_unaligned_scenario_file("local_mapped_unaligned",
                                                 common::memory::testing::kTestSlice);
  const Scenario s = testing::unaligned_mix(file_);
  for (bool source_ordered : {true, false}) {
    SCOPED_TRACE(source_ordered ? "source-ordered" : "kind by kind");
    options_.settings.allow_source_ordered_for_mapped = source_ordered;
    const Run r = run(s);
    ASSERT_TRUE(r.result.handled) << r.result.reason;
    ASSERT_TRUE(r.result.status.ok()) << r.result.status;
    EXPECT_EQ(testing::first_difference(r.target, r.expected), "none");
    EXPECT_EQ(testing::residual_bytes(r.result.residual_map), 0u);
    EXPECT_EQ(r.result.handled_dst_bytes, s.total);
  }
}

// Tensor jobs (the parts of "r") and concat jobs (the row periods) together run in one
// source-ordered pass unless the switch says no; the timings line and the statistics say what ran.
TEST_F(LocalMappedLoadTest, TheTimingsLineAndTheStatisticsTellTheExecutionOrder) {
  // Both helpers return finished scenarios, but only their destinations are used: the joined list
  // goes through lay_out to become one scenario that needs both kinds of job.
  Scenario parts = testing::dim0_parts(file_);
  std::vector<testing::Destination> dsts = parts.dsts;
  for (const testing::Destination& d : testing::row_periods(file_, 3).dsts) dsts.push_back(d);
  const Scenario s = testing::lay_out(dsts);
  for (bool source_ordered : {true, false}) {
    SCOPED_TRACE(source_ordered);
    options_.settings.allow_source_ordered_for_mapped = source_ordered;
    // Declared inside the loop and before run(), so that the counts below cover this order's load
    // only.
    common::memory::testing::LogCapture log;
    const Run r = run(s);
    ASSERT_TRUE(r.result.status.ok()) << r.result.status;
    EXPECT_EQ(testing::first_difference(r.target, r.expected), "none");
    EXPECT_EQ(log.count("local_mapped_source_ordered_task_build artifact_id=art "
                        "tensor_task_build_sec="),
              source_ordered ? 1 : 0)
        << log.text();
    // The leading space and the text up to the next key are part of the match. Kind by kind, the
    // source-ordered time must read exactly 0s, as that pass did not run.
    EXPECT_EQ(
        log.count(source_ordered ? " source_ordered_local_mapped=true source_ordered_exec="
                                 : " source_ordered_local_mapped=false source_ordered_exec=0s "),
        1)
        << log.text();
    // The line's counts against the statistics: one batch per tensor job and concat task.
    const std::string text = log.text();
    // Reads the number after the first " key=" in everything captured. The leading space stops a
    // key from matching the tail of a longer one. The offset skips that space and the equals sign:
    // for "tensor_jobs", 11 characters, the digits start at at + 13. They end at the next space,
    // or at the end of the text, where substr cuts the oversized length.
    auto number = [&](const std::string& key) {
      const size_t at = text.find(" " + key + "=");
      uint64_t n = 0;
      // A missing key gives the largest value, which a comparison with a real count will not meet.
      // It is spelled as uint64_t because both returns of the lambda must deduce the same type.
      if (at == std::string::npos) return uint64_t{UINT64_MAX};
      const size_t from = at + key.size() + 2;
      EXPECT_TRUE(absl::SimpleAtoi(text.substr(from, text.find(' ', from) - from), &n)) << key;
      return n;
    };
    // Checked before any number is read, so that a missing line fails here with the whole log as
    // its message.
    ASSERT_EQ(log.count("local_mapped_target timings artifact_id=art tensor_jobs="), 1) << text;
    EXPECT_EQ(number("tensor_jobs"), 2u);
    EXPECT_EQ(number("residual_segments"), 0u);
    // With the 2 tensor jobs expected above and n concat tasks, the batch count must be 2 + n.
    EXPECT_EQ(r.result.stats.batch_count, number("tensor_jobs") + number("concat_streaming_tasks"));
    // The three streaming chunks set in SetUp, each one pool slice, whether or not the load is
    // source-ordered.
    EXPECT_EQ(r.result.stats.peak_temporary_bytes, 3 * common::memory::testing::kTestSlice);
    // A single GPU has no peer to send to and shares no reads with another, so both of these
    // statistics stay zero.
    EXPECT_EQ(r.result.stats.peer_transfer_bytes, 0u);
    EXPECT_EQ(r.result.stats.dedup_saving_bytes, 0u);
    // Only a lower bound, because the row periods read source bytes as well as the tensor jobs.
    EXPECT_GE(r.result.stats.unique_source_bytes, number("tensor_read_bytes"));
    EXPECT_EQ(r.result.handled_dst_bytes,
              number("tensor_dst_bytes") + number("concat_job_root_dst_bytes"));
  }
}

// Calls load_local_mapped_target directly, since that is where a source factory can be passed in.
// The factory forces direct reads whatever the automatic choice would have picked for so small a
// file.
TEST_F(LocalMappedLoadTest, AnOdirectSourceLoadsTheSameBytes) {
  const Scenario s = testing::band_and_block(file_);
  const std::vector<uint64_t> mapping = testing::naive_mapping(s.total, s.dsts);
  GpuTarget target = testing::make_target(s.total, {}, 0);
  const MappedTargetParticipant p = testing::participant_of(
      "art", 0, file_.context, testing::compile_work(s.dsts), testing::map_of(mapping), target);
  // Keeps the error of the open apart from errors of the load. It stays OK when the open succeeds,
  // so a later InvalidArgument from the load itself cannot be mistaken for a refusal and skipped.
  absl::Status refused;
  auto direct = [&](const std::vector<SafetensorsSegment>& segments,
                    const MaterializationStrategySettings&)
      -> absl::StatusOr<std::unique_ptr<loader::SeekableSource>> {
    absl::StatusOr<std::unique_ptr<DirectAlignedSafetensorsSource>> d =
        DirectAlignedSafetensorsSource::open(segments);
    if (!d.ok()) {
      refused = d.status();
      return d.status();
    }
    return std::unique_ptr<loader::SeekableSource>(*std::move(d));
  };
  absl::StatusOr<LocalMappedTargetLoad> load =
      load_local_mapped_target(p, pool_, std::chrono::milliseconds(1000), options_, direct);
  // Only InvalidArgument from the open skips the test, as a file system without O_DIRECT gives;
  // any other open error reaches the assertion below and fails.
  if (absl::IsInvalidArgument(refused)) GTEST_SKIP() << "O_DIRECT refused here: " << refused;
  ASSERT_TRUE(load.ok()) << load.status();
  testing::apply_residual(load->residual_map, file_.source, target);
  EXPECT_EQ(testing::first_difference(testing::read_target(target),
                                      testing::expected_target(mapping, file_.source)),
            "none");
}

TEST_F(LocalMappedLoadTest, RequestsThePathCannotTakeAreDeclinedBeforeAnythingIsOpened) {
  const Scenario s = testing::whole_tensors(file_);
  const std::vector<uint64_t> mapping = testing::naive_mapping(s.total, s.dsts);
  GpuTarget target = testing::make_target(s.total, {}, 0);
  // A request the path would accept. Each case copies it and spoils one thing, so the reason
  // returned can come only from that change.
  LocalMappedTargetRequest good;
  good.artifact_id = "art";
  good.disk_context = file_.context;
  good.work = testing::compile_work(s.dsts);
  good.byte_range_map = testing::map_of(mapping);
  good.target = target.layout;
  good.device_id = 0;
  // Captured by reference in the one case that needs it; the other changes depend on nothing
  // outside the request.
  auto plain = std::make_shared<loader::DiskArtifactContext>();
  plain->is_safetensors = false;
  struct Case {
    const char* name;
    std::function<void(LocalMappedTargetRequest&)> change;
    const char* reason;
    absl::StatusCode code;
  };
  // Declining is normally no error, so the status stays OK and only the reason differs. The bad
  // storage layout is the exception: it carries the layout builder's InvalidArgument along with
  // its reason.
  const Case cases[] = {
      {"mixed_execution_off", [](auto& r) { r.settings.allow_mixed_execution = false; },
       "strategy_disabled", absl::StatusCode::kOk},
      {"tensor_aware_off", [](auto& r) { r.settings.enable_tensor_aware_mapped_executor = false; },
       "strategy_disabled", absl::StatusCode::kOk},
      {"empty_map_with_work", [](auto& r) { r.byte_range_map = {}; }, "request_incomplete",
       absl::StatusCode::kOk},
      {"negative_device", [](auto& r) { r.device_id = -1; }, "request_incomplete",
       absl::StatusCode::kOk},
      {"no_artifact_id", [](auto& r) { r.artifact_id.clear(); }, "request_incomplete",
       absl::StatusCode::kOk},
      {"no_storages", [](auto& r) { r.target.storages.clear(); }, "request_incomplete",
       absl::StatusCode::kOk},
      {"not_safetensors", [&](auto& r) { r.disk_context = plain; }, "non_safetensors_source",
       absl::StatusCode::kOk},
      {"zero_length_storage", [](auto& r) { r.target.storages[0].length = 0; },
       "invalid_target_storage_layout", absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The change is made to a copy, so the storage length set to 0 does not touch `target`, which
    // is read back in full after the loop.
    LocalMappedTargetRequest r = good;
    c.change(r);
    const LocalMappedTargetResult result =
        try_local_mapped_target_load(r, pool_, std::chrono::milliseconds(1000), options_);
    EXPECT_FALSE(result.handled);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(result.status.code(), c.code) << result.status;
  }
  // Nothing was written, nothing taken from the pool.
  EXPECT_EQ(testing::read_target(target), std::string(s.total, '\xEE'));
  // The pool is compared after all cases together, so a slice kept by any one of them would show
  // here.
  EXPECT_EQ(pool_->free_slices(), pool_->total_slices());
}

// The load itself, called without the admission's checks, refuses what it cannot start with.
TEST_F(LocalMappedLoadTest, TheLoadNeedsAPoolAndSafetensorsSegments) {
  const Scenario s = testing::whole_tensors(file_);
  GpuTarget target = testing::make_target(s.total, {}, 0);
  MappedTargetParticipant p =
      testing::participant_of("art", 0, file_.context, testing::compile_work(s.dsts),
                              testing::map_of(testing::naive_mapping(s.total, s.dsts)), target);
  // The participant is still complete at this point, so the null pool is the only thing that can
  // be refused. The next check turns this round, with a real pool and a context that has no files.
  EXPECT_EQ(load_local_mapped_target(p, nullptr, std::chrono::milliseconds(0), options_).status(),
            absl::InvalidArgumentError("local mapped target load requires a pinned pool"));
  p.disk_context = std::make_shared<loader::DiskArtifactContext>();  // no files
  EXPECT_EQ(load_local_mapped_target(p, pool_, std::chrono::milliseconds(0), options_).status(),
            absl::InvalidArgumentError("local mapped target load requires safetensors segments"));
  // A new target is filled with 0xEE, so reading that byte everywhere shows that neither call
  // wrote to it.
  EXPECT_EQ(testing::read_target(target), std::string(s.total, '\xEE'));
}

// Work no tensor-aware job takes (rows that run past their tensor), and jobs the chunks cannot
// stage (blocks of two 3000-byte rows through 4 KiB chunks): the load fails handled before any
// byte moves.
TEST_F(LocalMappedLoadTest, WorkTheJobsCannotTakeFailsHandledBeforeAnyByteMoves) {
  struct Case {
    const char* name;
    Scenario scenario;
    absl::Status status;
  };
  // In the table further up, the rows past the tensor come with other destinations, whose jobs run
  // while 48 bytes go to the residual. Here they stand alone, so no job is left and the load
  // fails. In the second case a single row of 3000 bytes fits in a 4096-byte chunk, but a block of
  // two needs 6000.
  const Case cases[] = {
      {"no_job", testing::rows_past_tensor(file_, /*alone=*/true),
       absl::FailedPreconditionError("local mapped target found no tensor-aware jobs")},
      {"blocks_larger_than_a_chunk", testing::wide_blocks(file_),
       absl::FailedPreconditionError(
           "local mapped multi-range concat block exceeds pinned buffer size")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = run(c.scenario);
    EXPECT_TRUE(r.result.handled);
    EXPECT_EQ(r.result.status, c.status);
    // run() skips the residual copy after a failure, so these are the bytes exactly as the load
    // left them.
    EXPECT_EQ(r.target, std::string(c.scenario.total, '\xEE'));
  }
}

// This switch is not one that try_local_mapped_target_load declines on: the load itself checks it,
// and through the facade's entry point the same setting would come back as a handled failure.
TEST_F(LocalMappedLoadTest, ConcatExecutionSwitchedOffFailsTheLoad) {
  const Scenario s = testing::row_periods(file_, 2);
  GpuTarget target = testing::make_target(s.total, {}, 0);
  const MappedTargetParticipant p =
      testing::participant_of("art", 0, file_.context, testing::compile_work(s.dsts),
                              testing::map_of(testing::naive_mapping(s.total, s.dsts)), target);
  // Set on the options because the load takes its settings from there; the participant carries
  // none of this test's changes.
  options_.settings.enable_mapped_concat_execution = false;
  absl::StatusOr<LocalMappedTargetLoad> load =
      load_local_mapped_target(p, pool_, std::chrono::milliseconds(1000), options_);
  EXPECT_EQ(load.status(), absl::FailedPreconditionError(
                               "local mapped target tensor-aware concat executor is disabled"));
  EXPECT_EQ(testing::read_target(target), std::string(s.total, '\xEE'));
}

}  // namespace
}  // namespace marrowgate::store::replica
