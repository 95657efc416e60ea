#include "daemon/service/materialization/disk_import/materialization_disk_resolve_utils.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/testing/document_bounds_fixtures.h"
#include "core/common/testing/document_budget_use.h"
#include "core/common/testing/eventually.h"
#include "core/common/testing/unprivileged_files.h"
#include "core/store/disk_artifact_source.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/metadata/safetensors_header.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "daemon/service/materialization/disk_import/import_records.h"
#include "daemon/service/materialization/disk_import/materialization_disk_path_utils.h"
#include "daemon/service/materialization/disk_import/materialization_mounted_source_utils.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::materialization_disk_resolve {
namespace {

namespace fs = std::filesystem;
using common::otel::testing::RecordingMeterProvider;
using store::loader::testing::FixtureTensor;
using store::loader::testing::make_test_dir;
using store::loader::testing::read_file;
using store::loader::testing::write_file;
using store::loader::testing::write_safetensors;
using store::loader::testing::write_sparse_file;

RecordingMeterProvider* meters() {
  return common::otel::testing::process_recording_meter_provider().get();
}

double import_outcomes(const std::string& metric, const std::string& outcome) {
  double n = 0;
  for (const auto& m : meters()->measurements("mw_store_import_artifact_total")) {
    bool metric_matches = false, outcome_matches = false;
    for (const auto& [k, v] : m.attributes) {
      if (k == "metric") metric_matches = std::get<std::string>(v) == metric;
      if (k == "outcome") outcome_matches = std::get<std::string>(v) == outcome;
    }
    if (metric_matches && outcome_matches) n += m.value;
  }
  return n;
}

struct Recorder {
  std::vector<ImportProgressUpdate> events;
  ImportProgressFn fn() {
    return [this](const ImportProgressUpdate& u) { events.push_back(u); };
  }
  bool saw_phase(uint8_t phase) const {
    for (const auto& e : events) {
      if (e.phase == phase) return true;
    }
    return false;
  }
};

// An import's last event is its error event: the classified code and the status message.
void expect_error_event(const Recorder& rec, uint8_t error_code, const std::string& message) {
  ASSERT_FALSE(rec.events.empty());
  const ImportProgressUpdate& last = rec.events.back();
  EXPECT_EQ(last.phase, kImportError);
  EXPECT_TRUE(last.done && last.error);
  EXPECT_EQ(last.error_code, error_code);
  EXPECT_EQ(last.message, message);
}

class DiskResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(make_test_dir("disk_resolve")); }
  fs::path dir(const std::string& name) {
    fs::path d = root_ / name;
    fs::create_directories(d);
    return d;
  }
  fs::path root_;
};

// The hashing of a directory of several 4 MiB leaves: the phase marker, then one event per report
// of the hasher with its two numbers (the first 0 of the total, each leaf's bytes, the end), none
// dropped (each of these reports passes another 5 percent); the final update counts the data
// files' bytes.
TEST_F(DiskResolveTest, EveryHashingReportIsAnEvent) {
  const fs::path d = dir("leaves");
  constexpr uint64_t kLeaf = 4194304;
  constexpr uint64_t kSize = 3 * kLeaf + 17;  // three whole leaves and a short one
  write_sparse_file(d / "tensor.data", kSize, "x");
  Recorder rec;
  absl::StatusOr<ImportedDiskArtifact> r =
      import_artifact_from_path("", d.string(), false, rec.fn());
  ASSERT_TRUE(r.ok()) << r.status();
  std::vector<std::pair<uint64_t, uint64_t>> hashing;
  for (const ImportProgressUpdate& u : rec.events) {
    if (u.phase == kImportHashData) hashing.emplace_back(u.processed_bytes, u.total_bytes);
  }
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {0, 0}, {0, kSize}, {kLeaf, kSize}, {2 * kLeaf, kSize}, {3 * kLeaf, kSize}, {kSize, kSize}};
  EXPECT_EQ(hashing, want);
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.back().phase, kImportDone);
  EXPECT_EQ(rec.events.back().processed_bytes, kSize);
  EXPECT_EQ(rec.events.back().total_bytes, kSize);
}

// The hashing's reports pass on the first and the last, and between them those that pass another
// 5 percent or come a second or more after the last one passed on.
TEST(HashProgressThrottleTest, ReportsEachFivePercentOrEachSecond) {
  absl::Time now = absl::UnixEpoch();
  HashProgressThrottle throttle([&] { return now; });
  struct Step {
    uint64_t done;
    absl::Duration after;  // since the step before
    bool reported;
  };
  constexpr uint64_t kTotal = 1000;
  const Step steps[] = {
      {0, absl::ZeroDuration(), true},       // the first
      {10, absl::Milliseconds(10), false},   // 1 percent
      {49, absl::Milliseconds(10), false},   // still short of 5 percent
      {50, absl::Milliseconds(10), true},    // 5 percent
      {60, absl::Milliseconds(990), false},  // a second after the first, not after the last
      {70, absl::Milliseconds(10), true},    // a second after the last
      {99, absl::Milliseconds(10), false},   // within the same 5 percent step
      {350, absl::Milliseconds(10), true},   // several steps at once
      {999, absl::Milliseconds(10), true},   // the step to 95 percent
      {1000, absl::Milliseconds(1), true},   // the last, whatever came just before
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.done);
    now += step.after;
    EXPECT_EQ(throttle.report(step.done, kTotal), step.reported);
  }
  // A million reports of 4 KiB each over a run that takes no time give 21 events.
  HashProgressThrottle many([&] { return now; });
  int events = 0;
  for (uint64_t done = 0; done <= (uint64_t{1} << 32); done += 4096) {
    events += many.report(done, uint64_t{1} << 32) ? 1 : 0;
  }
  EXPECT_EQ(events, 21);
}

TEST_F(DiskResolveTest, MetadataOfTheThreeDirectoryShapes) {
  const fs::path parts = dir("parts");
  write_file(parts / "tensor.data_0", "abc");
  write_file(parts / "tensor.data_1", "defgh");
  absl::StatusOr<DiskSourceMetadata> m = resolve_disk_source_metadata(parts);
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->format_kind, kFormatPartitioned);
  EXPECT_EQ(m->metadata_capability, kCapabilityByteOnly);
  EXPECT_EQ(m->canonical_index_json, R"({"payload":[0,8,[8],[1],"torch.uint8",0]})");
  EXPECT_EQ(m->exact_size_bytes, 8u);
  EXPECT_TRUE(m->recorded_index_multihash.empty());
  EXPECT_FALSE(m->index_multihash.empty());
  ASSERT_EQ(m->file_fingerprints.size(), 2u);
  for (const char* name : {"tensor.data_0", "tensor.data_1"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(m->file_fingerprints.contains(name));
    absl::StatusOr<FileFingerprint> stat = stat_file_fingerprint(parts / name);
    ASSERT_TRUE(stat.ok());
    EXPECT_EQ(m->file_fingerprints.at(name), *stat);
  }

  const fs::path st = dir("st");
  write_safetensors(st / "model.safetensors", {{"w", "F16", {2, 3}, 12}, {"b", "U8", {4}, 4}});
  m = resolve_disk_source_metadata(st);
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->format_kind, kFormatSafetensors);
  EXPECT_EQ(m->metadata_capability, kCapabilityTensorAware);
  EXPECT_TRUE(m->derived_from_safetensors);
  EXPECT_TRUE(m->source_index_json.has_value());
  EXPECT_TRUE(m->source_index_multihash.has_value());
  EXPECT_EQ(m->exact_size_bytes, m->total_size);  // canonical layout, possibly padded
  EXPECT_EQ(m->file_fingerprints.size(), 1u);

  const fs::path indexed = dir("indexed");
  write_file(indexed / "tensor.data", std::string(12, 'x'));
  write_file(indexed / "tensor_index.json", R"({"a":[0,12,[6],[1],"torch.float16",0]})");
  m = resolve_disk_source_metadata(indexed);
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->format_kind, kFormatPartitioned);
  EXPECT_EQ(m->metadata_capability, kCapabilityTensorAware);
  EXPECT_FALSE(m->source_index_json.has_value());
  EXPECT_EQ(m->exact_size_bytes, 12u);
  EXPECT_NE(m->generation, 0u);
}

TEST_F(DiskResolveTest, ScanFailuresReportTheSourceVocabulary) {
  struct Case {
    std::string name;
    fs::path path;
    absl::StatusCode code;
    std::string message;
    uint8_t error_code;
  };
  const fs::path missing = root_ / "missing";
  const fs::path empty = dir("empty");
  const fs::path file = root_ / "plain_file";
  write_file(file, "x");
  const Case cases[] = {
      {"missing", missing, absl::StatusCode::kNotFound,
       "SOURCE_NOT_FOUND: source path not found: " + missing.string(), kImportSourceNotFound},
      {"empty", empty, absl::StatusCode::kInvalidArgument,
       "SOURCE_FORMAT_INVALID: source must include top-level tensor.data*, or *.safetensors "
       "files: " +
           empty.string(),
       kImportSourceFormatInvalid},
      {"file", file, absl::StatusCode::kInvalidArgument,
       "SOURCE_FORMAT_INVALID: Expected artifact path to be a directory: " + file.string(),
       kImportSourceFormatInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double scan_failed_before = import_outcomes("import", "scan_failed");
    Recorder rec;
    absl::StatusOr<ImportedDiskArtifact> r =
        import_artifact_from_path("", c.path.string(), false, rec.fn());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), c.code);
    EXPECT_EQ(r.status().message(), c.message);
    expect_error_event(rec, c.error_code, c.message);
    EXPECT_EQ(import_outcomes("import", "scan_failed"), scan_failed_before + 1);
  }
}

// A data file opened after the scan must be the regular file of at least the bytes the scan
// took; one replaced or cut short in between is refused as a source that changed, classified so,
// with the advice to import it again.
TEST_F(DiskResolveTest, ADataFileChangedAfterTheScanIsRefusedWithTheAdviceToImportAgain) {
  const fs::path file = root_ / "tensor.data";
  write_file(file, std::string(10, 'x'));
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    uint64_t scanned_bytes;
    bool as_scanned;
  };
  const Case cases[] = {
      {"as_large", file, 10, true},
      {"larger", file, 4, true},         // grown since: the scan's bytes are still there
      {"cut_short", file, 11, false},    // the scan took 11 bytes of it
      {"a_fifo", fifo, 0, false},        // a name swapped for a FIFO
      {"a_directory", root_, 0, false},  // or for a directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    const absl::Status checked = check_file_as_scanned(st, c.scanned_bytes, c.path);
    if (c.as_scanned) {
      EXPECT_TRUE(checked.ok()) << checked;
      continue;
    }
    EXPECT_EQ(checked, absl::FailedPreconditionError(absl::StrCat(
                           "SOURCE_MUTATED: data file changed while the source was scanned: ",
                           c.path.string(), "; import it again")));
    EXPECT_EQ(classify_import_error(checked), kImportSourceMutated);
  }
}

TEST_F(DiskResolveTest, ASecondImportReusesTheDescriptorItWrote) {
  const fs::path st = dir("reuse");
  write_safetensors(st / "model.safetensors", {{"w", "F32", {4}, 16}, {"b", "U8", {8}, 8}});
  const double ok_before = import_outcomes("import", "ok");

  Recorder first;
  absl::StatusOr<ImportedDiskArtifact> a =
      import_artifact_from_path("", st.string(), false, first.fn());
  ASSERT_TRUE(a.ok()) << a.status();
  EXPECT_TRUE(first.saw_phase(kImportHashData));
  EXPECT_TRUE(a->has_descriptor);
  EXPECT_TRUE(fs::exists(st / "artifact_descriptor.json"));
  EXPECT_EQ(a->artifact_id, "mi2:" + a->index_multihash + ":" + a->data_multihash);
  absl::StatusOr<std::string> expected_data = store::loader::open_disk_artifact_source(st.string());
  ASSERT_TRUE(expected_data.ok());
  EXPECT_EQ(a->data_multihash, *expected_data);
  // Phases in order, ending with done over the directory's data bytes.
  std::vector<uint8_t> phases;
  for (const auto& e : first.events) {
    if (phases.empty() || phases.back() != e.phase) phases.push_back(e.phase);
  }
  EXPECT_EQ(phases, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(first.events.back().done);
  EXPECT_EQ(first.events.back().processed_bytes, 24u);
  EXPECT_EQ(first.events.back().total_bytes, 24u);

  Recorder second;
  absl::StatusOr<ImportedDiskArtifact> b =
      import_artifact_from_path("", st.string(), true, second.fn());
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_FALSE(second.saw_phase(kImportHashData));
  EXPECT_EQ(b->artifact_id, a->artifact_id);
  EXPECT_EQ(b->canonical_index_json, a->canonical_index_json);
  EXPECT_EQ(b->file_fingerprints, a->file_fingerprints);
  EXPECT_EQ(import_outcomes("import", "ok"), ok_before + 2);

  // Without a callback the result is the same.
  absl::StatusOr<ImportedDiskArtifact> c = import_artifact_from_path("", st.string(), false, {});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->artifact_id, a->artifact_id);
}

// A model changed in place after an import (a shard replaced, its header changed or not, or its
// bytes rewritten with size and times kept, which a load then refuted): the next import finds
// the data files changed under the files the first one wrote, hashes anew, gives the new id and
// replaces the descriptor and the derived index, and drops the load-time verification file.
// Files someone else replaced are taken as they are.
TEST_F(DiskResolveTest, AModelChangedInPlaceIsImportedAnewAndItsStaleFilesReplaced) {
  const fs::path st = dir("changed");
  const ImportRecordStore records(root_ / "records");
  write_safetensors(st / "a.safetensors", {{"w", "F32", {4}, 16}}, 1);
  write_safetensors(st / "b.safetensors", {{"v", "U8", {8}, 8}}, 2);
  auto import = [&](Recorder& rec) {
    return import_artifact_from_path("", st.string(), true, rec.fn(), &records);
  };
  // Written beside and renamed over, as a download or a copy tool replaces a file.
  auto replace_b = [&](std::vector<FixtureTensor> tensors, uint32_t seed) {
    write_safetensors(st / "b.new", tensors, seed);
    fs::rename(st / "b.new", st / "b.safetensors");
  };
  Recorder first;
  absl::StatusOr<ImportedDiskArtifact> previous = import(first);
  ASSERT_TRUE(previous.ok()) << previous.status();
  struct Case {
    const char* name;
    std::function<void()> change;
    bool index_changes;
  };
  // Rewritten in place, its size and times kept: only a load's check can tell.
  auto rewrite_b_keeping_times = [&](uint32_t seed) {
    const fs::file_time_type mtime = fs::last_write_time(st / "b.safetensors");
    write_safetensors(st / "b.safetensors", {{"v", "U8", {12}, 12}}, seed);
    fs::last_write_time(st / "b.safetensors", mtime);
  };
  const Case cases[] = {
      {"unchanged", [] {}, false},
      {"new_bytes_same_header",
       [&] {
         replace_b({{"v", "U8", {8}, 8}}, 3);
       },
       false},
      {"new_header",
       [&] {
         replace_b({{"v", "U8", {12}, 12}}, 4);
       },
       true},
      {"rewritten_keeping_times_and_refuted",
       [&] {
         rewrite_b_keeping_times(6);
         store::verification::mark_descriptor_refuted(st);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(st / "verification.json", "{}");  // as a load leaves it
    c.change();
    Recorder rec;
    absl::StatusOr<ImportedDiskArtifact> now = import(rec);
    ASSERT_TRUE(now.ok()) << now.status();
    const bool changed = std::string(c.name) != "unchanged";
    EXPECT_EQ(rec.saw_phase(kImportHashData), changed);
    EXPECT_EQ(now->artifact_id != previous->artifact_id, changed);
    EXPECT_EQ(now->index_multihash != previous->index_multihash, c.index_changes);
    absl::StatusOr<std::string> data = store::loader::open_disk_artifact_source(st.string());
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(now->data_multihash, *data);
    EXPECT_TRUE(absl::StrContains(read_file(st / "artifact_descriptor.json"),
                                  "\"" + now->artifact_id + "\""));
    EXPECT_EQ(read_file(st / "tensor_index.json"), now->canonical_index_json);
    EXPECT_EQ(fs::exists(st / "verification.json"), !changed);
    EXPECT_FALSE(store::verification::descriptor_refuted(st));  // hashed: trusted again
    previous = std::move(now);
  }

  // A descriptor another hand put in place of the one written here is not this import's to
  // replace: it is checked as any descriptor is.
  replace_b({{"v", "U8", {8}, 8}}, 5);
  write_file(st / "artifact_descriptor.json", R"({"index_multihash":"other"})");
  Recorder foreign;
  EXPECT_EQ(import(foreign).status().message(),
            "SOURCE_FORMAT_INVALID: descriptor/index mismatch: index_multihash mismatch for disk "
            "artifact");
}

TEST_F(DiskResolveTest, DescriptorsThatCannotBeReused) {
  const fs::path d = dir("partial");
  write_file(d / "tensor.data", "0123456789");
  absl::StatusOr<DiskSourceMetadata> m = resolve_disk_source_metadata(d);
  ASSERT_TRUE(m.ok());
  // A matching index multihash but no data multihash: hashed every time, descriptor untouched.
  const std::string partial =
      absl::StrCat(R"({"index_multihash":")", m->index_multihash, R"(","data_multihash":"  "})");
  write_file(d / "artifact_descriptor.json", partial);
  for (int i = 0; i < 2; ++i) {
    Recorder rec;
    absl::StatusOr<ImportedDiskArtifact> r =
        import_artifact_from_path("", d.string(), false, rec.fn());
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_TRUE(rec.saw_phase(kImportHashData));
    EXPECT_TRUE(r->has_descriptor);
  }
  EXPECT_EQ(read_file(d / "artifact_descriptor.json"), partial);

  // A descriptor naming another index: hashed, then refused.
  write_file(d / "artifact_descriptor.json", R"({"index_multihash":"other"})");
  absl::StatusOr<ImportedDiskArtifact> r = import_artifact_from_path("", d.string(), false, {});
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(r.status().message(), "SOURCE_FORMAT_INVALID: index_multihash mismatch");

  // A descriptor whose other hashes disagree with what the bytes hash to.
  for (const auto& [member, refusal] :
       {std::pair<std::string, std::string>{"data_multihash", "data_multihash mismatch"},
        {"artifact_id", "artifact_id mismatch"}}) {
    SCOPED_TRACE(member);
    write_file(d / "artifact_descriptor.json",
               absl::StrCat(R"({"index_multihash":")", m->index_multihash, R"(",")", member,
                            R"(":"mi2:other"})"));
    r = import_artifact_from_path("", d.string(), false, {});
    EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(r.status().message(), "SOURCE_FORMAT_INVALID: " + refusal);
  }

  // A member that is not a string.
  write_file(d / "artifact_descriptor.json", R"({"artifact_id":7})");
  r = import_artifact_from_path("", d.string(), false, {});
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(r.status().message(), "Failed to parse artifact_descriptor.json at " +
                                      (d / "artifact_descriptor.json").string() +
                                      ": artifact_id must be a string");

  // One past the descriptor bound (a sparse file): refused by its size, unread, as one that does
  // not parse, naming the file where it lies.
  const std::string file = (d / "artifact_descriptor.json").string();
  write_sparse_file(file, store::loader::kMaxArtifactDescriptorFileBytes + 1, "{");
  r = import_artifact_from_path("", d.string(), false, {});
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(r.status().message(),
            absl::StrCat(
                "Failed to parse artifact_descriptor.json at ", file, ": ", file,
                " is too large to read whole: ", store::loader::kMaxArtifactDescriptorFileBytes + 1,
                " bytes, more than ", store::loader::kMaxArtifactDescriptorFileBytes));
}

// A directory the daemon may not write into: the descriptor cannot be back-filled, which is
// logged, and the import still succeeds without one (run as an unprivileged file user, so that
// the directory's mode holds for a root test run too).
TEST_F(DiskResolveTest, ADescriptorThatCannotBeBackFilledLeavesTheImportWithoutOne) {
  const fs::path d = dir("read_only");
  write_file(d / "tensor.data", "0123456789");
  common::testing::let_others_reach(d);
  fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  absl::StatusOr<ImportedDiskArtifact> r;
  {
    common::memory::testing::LogCapture log;
    common::testing::AsUnprivilegedFileUser unprivileged;
    r = import_artifact_from_path("", d.string(), false, {});
    EXPECT_EQ(log.count("Failed to backfill artifact_descriptor.json for import path"), 1)
        << log.text();
  }
  fs::permissions(d, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_FALSE(r->has_descriptor);
  EXPECT_FALSE(fs::exists(d / "artifact_descriptor.json"));
}

// Descriptors an import refuses with checksums on, each with its outcome and its error event:
// one the daemon cannot open, one without an index multihash (found after hashing, by the
// consistency check), and a complete one whose artifact id is not its own multihashes (found
// before any hashing).
TEST_F(DiskResolveTest, DescriptorsAVerifyingImportRefuses) {
  const fs::path d = dir("refused_descriptor");
  write_file(d / "tensor.data", "0123456789");
  absl::StatusOr<DiskSourceMetadata> m = resolve_disk_source_metadata(d);
  ASSERT_TRUE(m.ok());
  const fs::path file = d / "artifact_descriptor.json";
  struct Case {
    const char* name;
    std::string descriptor;
    bool unreadable;
    absl::StatusCode code;
    std::string message;
    std::string outcome;
    uint8_t error_code;
    bool hashed;
  };
  const Case cases[] = {
      {"not_readable", R"({"data_multihash":"x"})", true, absl::StatusCode::kPermissionDenied,
       "artifact_descriptor.json not readable at " + file.string(), "descriptor_failed",
       kImportSourcePermissionDenied, false},
      {"no_index_multihash", R"({"data_multihash":"x"})", false,
       absl::StatusCode::kInvalidArgument,
       "SOURCE_FORMAT_INVALID: descriptor/index mismatch: index_multihash missing from "
       "artifact_descriptor.json",
       "descriptor_mismatch", kImportSourceFormatInvalid, true},
      {"artifact_id_of_other_hashes",
       absl::StrCat(R"({"index_multihash":")", m->index_multihash,
                    R"(","data_multihash":"d","artifact_id":"mi2:other:d"})"),
       false, absl::StatusCode::kInvalidArgument,
       "SOURCE_FORMAT_INVALID: descriptor/index mismatch: artifact_id does not match descriptor "
       "multihashes",
       "descriptor_mismatch", kImportSourceFormatInvalid, false},
  };
  common::testing::let_others_reach(d);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.descriptor);
    fs::permissions(file, c.unreadable ? fs::perms::none : fs::perms::owner_read |
                                                               fs::perms::owner_write |
                                                               fs::perms::others_read);
    const double before = import_outcomes("import", c.outcome);
    Recorder rec;
    absl::StatusOr<ImportedDiskArtifact> r;
    {
      common::testing::AsUnprivilegedFileUser unprivileged;
      r = import_artifact_from_path("", d.string(), true, rec.fn());
    }
    EXPECT_EQ(r.status().code(), c.code);
    EXPECT_EQ(r.status().message(), c.message);
    EXPECT_EQ(import_outcomes("import", c.outcome), before + 1);
    EXPECT_EQ(rec.saw_phase(kImportHashData), c.hashed);
    expect_error_event(rec, c.error_code, c.message);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(read_file(file), c.descriptor);  // a refused descriptor is left as it was
  }
}

TEST_F(DiskResolveTest, VerifyChecksumsWithoutADescriptorHashesAndSucceeds) {
  const fs::path d = dir("verify");
  write_file(d / "tensor.data", "payload");
  absl::StatusOr<DiskSourceMetadata> m = resolve_disk_source_metadata(d);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(
      verify_descriptor_against_index(ArtifactDescriptorFields{}, m->canonical_index_json, true)
          .message(),
      "artifact_descriptor.json required when verify_checksums=true");
  absl::StatusOr<ImportedDiskArtifact> r = import_artifact_from_path("", d.string(), true, {});
  ASSERT_TRUE(r.ok()) << r.status();

  // The written descriptor now verifies; a wrong index multihash does not.
  absl::StatusOr<ArtifactDescriptorFields> written = read_artifact_descriptor(d);
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(verify_descriptor_against_index(*written, m->canonical_index_json, true).ok());
  ArtifactDescriptorFields wrong = *written;
  wrong.index_multihash = "bad";
  EXPECT_EQ(verify_descriptor_against_index(wrong, m->canonical_index_json, true).message(),
            "index_multihash mismatch for disk artifact");
}

TEST_F(DiskResolveTest, APaddedSafetensorsLayoutImportsWithTheHashOfItsCanonicalBytes) {
  const fs::path d = dir("padded");
  const std::string canonical = store::loader::testing::write_padded_safetensors_dir(d);
  Recorder rec;
  absl::StatusOr<ImportedDiskArtifact> r =
      import_artifact_from_path("", d.string(), true, rec.fn());
  ASSERT_TRUE(r.ok()) << r.status();
  // The hashing counts the canonical bytes (alignment gaps included); the final update counts
  // the data files' payload (31 bytes), as the scan measured it. Phase markers carry no counts.
  uint64_t processed = 0;
  for (const ImportProgressUpdate& u : rec.events) {
    if (u.total_bytes == 0 || u.phase != kImportHashData) continue;
    EXPECT_EQ(u.total_bytes, canonical.size());
    EXPECT_GE(u.processed_bytes, processed);
    processed = u.processed_bytes;
  }
  EXPECT_EQ(processed, canonical.size());
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.back().phase, kImportDone);
  EXPECT_EQ(rec.events.back().processed_bytes, 31u);
  EXPECT_EQ(rec.events.back().total_bytes, 31u);
  absl::StatusOr<std::string> want = store::verification::compute_data_multihash_from_cpu_memory(
      canonical.data(), canonical.size(), 4194304);
  ASSERT_TRUE(want.ok()) << want.status();
  EXPECT_EQ(r->data_multihash, *want);
  EXPECT_EQ(r->artifact_id, absl::StrCat("mi2:", r->index_multihash, ":", *want));
  EXPECT_EQ(r->exact_size_bytes, canonical.size());
}

TEST_F(DiskResolveTest, DataFilesMustNotLeadOutOfTheTrustedRoot) {
  const fs::path storage = dir("storage");
  const fs::path outside = dir("outside");
  write_file(outside / "secret", "not model bytes");
  const fs::path blobs = dir("storage/blobs");
  write_file(blobs / "shard", "0123456789abcdef");

  // A link out of the storage root is refused, and nothing is written.
  const fs::path evil = dir("storage/evil");
  fs::create_symlink(outside / "secret", evil / "tensor.data");
  Recorder rec;
  absl::StatusOr<ImportedDiskArtifact> r =
      import_artifact_from_path(storage.string(), "evil", false, rec.fn());
  ASSERT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StartsWith(r.status().message(),
                               "SOURCE_FORMAT_INVALID: data file leads outside the trusted root: "))
      << r.status();
  EXPECT_EQ(rec.events.back().error_code, kImportSourceFormatInvalid);
  EXPECT_FALSE(fs::exists(evil / "artifact_descriptor.json"));

  // A link to another place under the storage root is read.
  const fs::path linked = dir("storage/linked");
  fs::create_symlink(blobs / "shard", linked / "tensor.data");
  r = import_artifact_from_path(storage.string(), "linked", false, {});
  ASSERT_TRUE(r.ok()) << r.status();
  absl::StatusOr<FileFingerprint> target = stat_file_fingerprint(blobs / "shard");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(r->file_fingerprints.at("tensor.data"), *target);

  // A directory outside the storage root confines its files to itself.
  const fs::path own = dir("own");
  fs::create_symlink(blobs / "shard", own / "tensor.data");
  r = import_artifact_from_path(storage.string(), own.string(), false, {});
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument) << r.status();
  EXPECT_FALSE(resolve_disk_source_metadata(own).ok());
}

TEST_F(DiskResolveTest, FingerprintsDescribeTheBytesThatWereHashed) {
  const fs::path d = dir("swapped");
  const std::string original = "original-bytes!!";
  write_file(d / "tensor.data", original);
  absl::StatusOr<FileFingerprint> before = stat_file_fingerprint(d / "tensor.data");
  ASSERT_TRUE(before.ok());
  // Once the directory is scanned, another process replaces the data file by name.
  bool swapped = false;
  auto swap = [&](const ImportProgressUpdate& u) {
    if (u.phase != kImportReadHeaders || swapped) return;
    write_file(d / "replacement", "replaced-bytes!!");
    fs::rename(d / "replacement", d / "tensor.data");
    swapped = true;
  };
  absl::StatusOr<ImportedDiskArtifact> r = import_artifact_from_path("", d.string(), false, swap);
  ASSERT_TRUE(r.ok()) << r.status();
  ASSERT_TRUE(swapped);
  absl::StatusOr<std::string> original_hash =
      store::verification::compute_data_multihash_from_cpu_memory(
          original.data(), original.size(), store::verification::kHashLeafChunkBytes);
  ASSERT_TRUE(original_hash.ok());
  EXPECT_EQ(r->data_multihash, *original_hash);
  EXPECT_EQ(r->file_fingerprints.at("tensor.data"), *before);
  // So the record no longer matches the directory, and a revalidation says so.
  EXPECT_EQ(check_mounted_source_files(d, r->file_fingerprints).message(),
            "SOURCE_MUTATED: file fingerprint changed: tensor.data");
}

TEST_F(DiskResolveTest, ARefusedPathCountsAsDenied) {
  const fs::path storage = dir("denied_root");
  const double denied_before = import_outcomes("path_denied", "denied");
  const double invalid_before = import_outcomes("import", "invalid_path");
  Recorder rec;
  absl::StatusOr<ImportedDiskArtifact> r =
      import_artifact_from_path(storage.string(), "../elsewhere", false, rec.fn());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(import_outcomes("path_denied", "denied"), denied_before + 1);
  EXPECT_EQ(import_outcomes("import", "invalid_path"), invalid_before + 1);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].phase, kImportPrepare);
  EXPECT_EQ(rec.events[1].phase, kImportError);
}

TEST_F(DiskResolveTest, HostileIndexesAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"negative offset", R"({"a":[-4,8,[8],[1],"torch.uint8",0]})"},
      {"fractional offset", R"({"a":[0.5,8,[8],[1],"torch.uint8",0]})"},
      {"negative size", R"({"a":[0,-8,[8],[1],"torch.uint8",0]})"},
      {"fractional size", R"({"a":[0,7.9,[8],[1],"torch.uint8",0]})"},
      {"end past 64 bits", R"({"a":[18446744073709551615,8,[8],[1],"torch.uint8",0]})"},
      {"negative shape", R"({"a":[0,8,[-8],[1],"torch.uint8",0]})"},
      {"fractional stride", R"({"a":[0,8,[8],[1.5],"torch.uint8",0]})"},
      {"element count overflow",
       R"({"a":[0,8,[4294967296,4294967296,2],[1,1,1],"torch.uint8",0]})"},
      {"shorter than its shape", R"({"a":[0,8,[4],[1],"torch.float32",0]})"},
  };
  for (const auto& [name, index] : cases) {
    SCOPED_TRACE(name);
    const fs::path d = dir("hostile_" + std::to_string(&name - &cases[0].first));
    write_file(d / "tensor.data", std::string(8, 'x'));
    write_file(d / "tensor_index.json", index);
    absl::StatusOr<ImportedDiskArtifact> r = import_artifact_from_path("", d.string(), false, {});
    ASSERT_FALSE(r.ok()) << r->canonical_index_json;
    EXPECT_EQ(classify_import_error(r.status()), kImportSourceFormatInvalid) << r.status();
    EXPECT_FALSE(fs::exists(d / "artifact_descriptor.json"));
  }
}

// A safetensors tensor whose bytes are fewer than its shape and dtype need is refused by the
// import, and the refusal says which file and which tensor.
TEST_F(DiskResolveTest, ASafetensorsTensorShorterThanItsShapeIsRefused) {
  const fs::path d = dir("short_tensor");
  const std::string header = R"({"w":{"dtype":"F32","shape":[10,10],"data_offsets":[0,300]}})";
  write_file(d / "model-00002.safetensors",
             store::loader::testing::length_prefix(header.size()) + header + std::string(400, 'x'));
  absl::StatusOr<ImportedDiskArtifact> r = import_artifact_from_path("", d.string(), false, {});
  ASSERT_FALSE(r.ok()) << r->canonical_index_json;
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(classify_import_error(r.status()), kImportSourceFormatInvalid);
  EXPECT_TRUE(absl::StrContains(r.status().message(),
                                "Safetensors tensor size does not match its shape and dtype: "
                                "tensor 'w' in file '"))
      << r.status();
  EXPECT_TRUE(absl::StrContains(r.status().message(), "model-00002.safetensors"));
  EXPECT_TRUE(absl::StrContains(r.status().message(),
                                "span 300 bytes, shape [10, 10] of F32 "
                                "needs 400"));
  EXPECT_FALSE(fs::exists(d / "artifact_descriptor.json"));
}

// An import parses each document it reads once, within the budget all parses share, one tree at
// a time: the index file for the reader, its canonical text for the strict check (which keeps no
// entry of it), the descriptor; a safetensors directory's headers are not parsed again to write
// its index. Before, the strict check walked the canonical text and parsed it outside the budget,
// the descriptor was parsed outside it, and the index written was built of the headers read
// again.
TEST_F(DiskResolveTest, AnImportParsesEachDocumentOnceWithinTheBudget) {
  constexpr uint32_t kTensors = 200;
  const std::string index = common::testing::scalar_index_json(kTensors);  // 4 bytes each
  const std::string descriptor = R"({"schema_version":"v3"})";
  std::vector<FixtureTensor> tensors;
  for (uint32_t i = 0; i < kTensors; ++i) tensors.push_back({absl::StrCat("t", i), "F32", {}, 4});
  struct Case {
    const char* name;
    bool safetensors;  // else a data file and its index file
    bool with_descriptor;
    uint64_t want_parses;
  };
  const Case cases[] = {
      // The index file, then its canonical text.
      {"index_file", false, false, 2},
      {"index_file_and_descriptor", false, true, 3},
      // The header, the canonical text, then the canonical and source texts for the byte map
      // the data is hashed through.
      {"safetensors", true, false, 4},
  };
  common::DocumentBudget& budget = common::DocumentBudget::process();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir(absl::StrCat("once_", c.name));
    if (c.safetensors) {
      write_safetensors(d / "model.safetensors", tensors);
    } else {
      write_file(d / "tensor.data", std::string(4 * kTensors, 'x'));
      write_file(d / "tensor_index.json", index);
    }
    if (c.with_descriptor) write_file(d / "artifact_descriptor.json", descriptor);
    absl::StatusOr<ImportedDiskArtifact> r;
    const common::testing::DocumentBudgetUse use = common::testing::document_budget_use(
        [&] { r = import_artifact_from_path("", d.string(), false, {}); });
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(use.parses, c.want_parses);
    EXPECT_EQ(budget.available(), budget.total());
    if (c.safetensors) {
      // The index written is the one the import read of the headers.
      EXPECT_EQ(read_file(d / "tensor_index.json"), r->canonical_index_json);
      EXPECT_EQ(r->canonical_index_json,
                *store::loader::build_canonical_index_from_safetensors({d / "model.safetensors"}));
    } else {
      // The canonical text's tree is the file's: one at a time.
      EXPECT_EQ(use.peak_tree_bytes, common::testing::json_tree_bytes(index));
      EXPECT_EQ(r->canonical_index_json, *store::loader::rebuild_canonical_index(index));
    }
  }
}

// An import of a large header holds the working memory its header foretells in the budget the
// trees share for its whole run, with room for its parses, so that large imports beyond the
// budget wait for it; its parses are served from what it holds. A small model's import takes
// nothing beyond its parses.
TEST_F(DiskResolveTest, AnImportHoldsItsWorkingMemoryInTheDocumentBudget) {
  EXPECT_EQ(import_working_bytes(1000, uint64_t{1} << 30), 0u);
  EXPECT_EQ(import_working_bytes(uint64_t{1} << 20, uint64_t{1} << 30),
            (uint64_t{8} << 20) + 2 * (uint64_t{12} << 20));
  EXPECT_EQ(import_working_bytes(uint64_t{30} << 20, uint64_t{512} << 20), uint64_t{512} << 20);
  EXPECT_EQ(import_working_bytes(~uint64_t{0}, uint64_t{512} << 20), uint64_t{512} << 20);

  std::vector<FixtureTensor> tensors;
  for (uint32_t i = 0; i < 20000; ++i) {
    tensors.push_back({absl::StrCat("model.layers.", i, ".weight"), "U8", {1}, 1});
  }
  const fs::path d = dir("large_header");
  write_safetensors(d / "model.safetensors", tensors);
  const std::string head = read_file(d / "model.safetensors").substr(0, 8);
  uint64_t header = 0;
  for (int i = 7; i >= 0; --i) header = header << 8 | static_cast<uint8_t>(head[i]);
  common::DocumentBudget& budget = common::DocumentBudget::process();
  const uint64_t working = import_working_bytes(header, budget.total());
  ASSERT_GT(working, 0u);

  // All of the budget held elsewhere but three quarters of what the import needs, which its
  // every parse would fit: the import waits until it is given back.
  std::optional<common::DocumentBudget::Reservation> others =
      *budget.reserve(budget.available() - working * 3 / 4, "the test", nullptr);
  uint64_t held_while_hashing = 0;
  absl::StatusOr<ImportedDiskArtifact> imported;
  std::thread import([&] {
    imported = import_artifact_from_path("", d.string(), false, [&](const ImportProgressUpdate& u) {
      if (u.phase == kImportHashData && held_while_hashing == 0) {
        held_while_hashing = budget.total() - budget.available();
      }
    });
  });
  EXPECT_TRUE(common::testing::eventually([&] { return budget.waiting() == 1; }));
  others.reset();
  import.join();
  ASSERT_TRUE(imported.ok()) << imported.status();
  EXPECT_GE(held_while_hashing, working);
  EXPECT_EQ(budget.available(), budget.total());
}

// The import's own small files are parsed once, within the budget all parses share, and read as
// before: the descriptor and the record of an earlier import.
TEST(ImportFilesTest, AreParsedOnceWithinTheBudget) {
  const fs::path d = make_test_dir("small_files");
  const std::string descriptor =
      R"({"artifact_id":"mi2:a:b","schema_version":"v3","index_multihash":"a",)"
      R"("data_multihash":"b"})";
  write_file(d / "artifact_descriptor.json", descriptor);
  const ImportRecordStore records(d / "records");
  ImportRecord record;
  record.data_files["a.safetensors"] = FileFingerprint{1, 2, 3};
  ASSERT_TRUE(records.store(d / "model", record).ok());
  struct Reader {
    const char* name;
    std::function<bool()> read;  // whether it read what was written
  };
  const Reader readers[] = {
      {"descriptor",
       [&] {
         absl::StatusOr<ArtifactDescriptorFields> f = read_artifact_descriptor(d);
         return f.ok() && f->present && f->artifact_id == "mi2:a:b" && f->schema_version == "v3" &&
                f->index_multihash == "a" && f->data_multihash == "b";
       }},
      {"import_record",
       [&] {
         std::optional<ImportRecord> found = records.find(d / "model");
         return found.has_value() && found->data_files == record.data_files;
       }},
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    bool read = false;
    const common::testing::DocumentBudgetUse use =
        common::testing::document_budget_use([&] { read = r.read(); });
    EXPECT_TRUE(read);
    EXPECT_EQ(use.parses, 1u);
    EXPECT_GT(use.peak_tree_bytes, 0u);
  }
}

// A managed path resolved beneath the storage path, then its directory swapped for a link out of
// it before the daemon reads it: the read opens it beneath the root and is refused (nothing of
// the other directory, its descriptor included, is read).
TEST_F(DiskResolveTest, ADirectorySwappedForALinkAfterItsPathWasResolvedIsNeverRead) {
  const fs::path storage = dir("storage");
  const fs::path outside = dir("outside");
  write_file(outside / "tensor.data", "outside");
  write_file(outside / "artifact_descriptor.json", "{not json");
  fs::create_directories(storage / "objects" / "m");
  write_file(storage / "objects" / "m" / "tensor.data", "inside");
  absl::StatusOr<fs::path> resolved = resolve_disk_path("objects/m", storage);
  ASSERT_TRUE(resolved.ok()) << resolved.status();
  fs::rename(storage / "objects" / "m", storage / "objects" / "m.real");
  fs::create_directory_symlink(outside, storage / "objects" / "m");

  absl::StatusOr<DiskSourceDescription> described =
      describe_disk_source(*resolved, storage, storage);
  EXPECT_EQ(described.status().code(), absl::StatusCode::kPermissionDenied) << described.status();
  EXPECT_EQ(described.status().message(), std::string(kOutsideTrustedRoots) + resolved->string());
  EXPECT_EQ(resolve_disk_path("objects/m", storage).status().code(),
            absl::StatusCode::kInvalidArgument);
}

// A record is found as it was stored; the same record padded with white space one byte past the
// bound, or with a member nested past the document bounds, is no record (never parsed), with a
// warning naming it. (Parsed, the deep one crashed the copy of its member.)
TEST(ImportRecordStoreTest, ARecordPastItsBoundIsAbsent) {
  const fs::path dir = make_test_dir("records_bound");
  const ImportRecordStore records(dir / "records");
  ImportRecord record;
  record.data_files["a.safetensors"] = FileFingerprint{1, 2, 3};
  ASSERT_TRUE(records.store(dir / "model", record).ok());
  ASSERT_TRUE(records.find(dir / "model").has_value());
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir / "records")) {
    files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string text = read_file(files[0]);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::pair<std::string, std::string> cases[] = {
      {text + std::string(ImportRecordStore::kMaxRecordFileBytes + 1 - text.size(), ' '),
       absl::StrCat(files[0].string(), " is too large to read whole: ",
                    ImportRecordStore::kMaxRecordFileBytes + 1)},
      {R"({"path":")" + (dir / "model").lexically_normal().string() + R"(","data_files":)" + deep +
           R"(,"written":{}})",
       files[0].string() + " nests containers deeper than 64 levels"},
  };
  for (const auto& [content, warning] : cases) {
    SCOPED_TRACE(warning);
    write_file(files[0], content);
    common::memory::testing::LogCapture log;
    EXPECT_FALSE(records.find(dir / "model").has_value());
    EXPECT_EQ(log.count(warning), 1) << log.text();
  }
}

TEST(DescriptorReaderTest, BlankMembersAreAbsent) {
  const fs::path d = make_test_dir("descriptor_blank");
  absl::StatusOr<ArtifactDescriptorFields> none = read_artifact_descriptor(d);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->present);
  write_file(d / "artifact_descriptor.json",
             R"({"artifact_id":" \t","schema_version":" v3 ","index_multihash":null})");
  absl::StatusOr<ArtifactDescriptorFields> f = read_artifact_descriptor(d);
  ASSERT_TRUE(f.ok()) << f.status();
  EXPECT_TRUE(f->present);
  EXPECT_FALSE(f->artifact_id.has_value());
  EXPECT_EQ(f->schema_version, "v3");
  EXPECT_FALSE(f->index_multihash.has_value());
  write_file(d / "artifact_descriptor.json", "[1,2]");
  f = read_artifact_descriptor(d);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->present);
  EXPECT_FALSE(f->schema_version.has_value());
}

// Refused unparsed, naming the file and the bound: a tree this deep runs a recursive walk out of
// stack.
TEST(DescriptorReaderTest, ADescriptorNestedTooDeepIsRefused) {
  const fs::path d = make_test_dir("descriptor_deep");
  write_file(
      d / "artifact_descriptor.json",
      R"({"artifact_id":"mi2:x","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_EQ(read_artifact_descriptor(d).status(),
            absl::InvalidArgumentError(absl::StrCat("artifact_descriptor.json at ",
                                                    (d / "artifact_descriptor.json").string(),
                                                    " nests containers deeper than 64 levels")));
}

TEST(ClassifyImportErrorTest, ByThePrefixThenTheCode) {
  const std::pair<absl::Status, uint8_t> cases[] = {
      {absl::OkStatus(), kImportErrorUnspecified},
      {absl::InvalidArgumentError("SOURCE_FORMAT_INVALID: x"), kImportSourceFormatInvalid},
      {absl::FailedPreconditionError("SOURCE_MUTATED: source path missing: /x"),
       kImportSourceMutated},
      {absl::InternalError("SOURCE_MUTATED: the prefix decides, whatever the code"),
       kImportSourceMutated},
      {absl::NotFoundError("gone"), kImportSourceNotFound},
      {absl::PermissionDeniedError("no"), kImportSourcePermissionDenied},
      {absl::UnavailableError("io"), kImportRegistryIoFailure},
      // The caller's deadline or cancellation is no fault of the source.
      {absl::DeadlineExceededError("the call's deadline passed"), kImportErrorUnspecified},
      {absl::CancelledError("the call was cancelled"), kImportErrorUnspecified},
      // Every other failure is the source's format, a precondition without the prefix too.
      {absl::FailedPreconditionError("any precondition"), kImportSourceFormatInvalid},
      {absl::DataLossError("x"), kImportSourceFormatInvalid},
      {absl::ResourceExhaustedError("x"), kImportSourceFormatInvalid},
      {absl::UnknownError("Too many levels of symbolic links"), kImportSourceFormatInvalid},
  };
  for (const auto& [status, code] : cases) {
    SCOPED_TRACE(status.ToString());
    EXPECT_EQ(classify_import_error(status), code);
  }
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_disk_resolve
