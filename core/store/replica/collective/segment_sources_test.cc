// The file sources of mapped loads and the choice between them: positioned reads over segments of
// several files, O_DIRECT reads with unaligned edges and file tails, reads of the file a shared
// handle holds rather than whatever its path names now, and the reasons that pick buffered or
// O_DIRECT reads.
#include "core/store/replica/collective/segment_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/replica/collective/local_mapped_source.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

namespace fs = std::filesystem;
using loader::testing::pattern_bytes;

// Each test works in a directory named after itself, so tests can reuse file names such as "model"
// without finding each other's bytes.
class SegmentSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = loader::testing::make_test_dir(
        absl::StrCat("segments_", ::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }

  // A file of `bytes`, opened and shared.
  std::shared_ptr<loader::SharedFileHandle> file(const std::string& name,
                                                 const std::string& bytes) {
    // The handle's size is the length of the bytes written, and its descriptor is opened before
    // any test swaps or removes the path. ASSERT_GE cannot be used in a method that returns a
    // value, so a failed open is recorded and the test runs on with a negative descriptor.
    const fs::path path = dir_ / name;
    loader::testing::write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return std::make_shared<loader::SharedFileHandle>(path, fd, bytes.size());
  }

  // The last three arguments are the start in the file, the length, and the start in the source's
  // own byte space: segment(f, 50, 300, 600) makes file bytes [50, 350) readable at positions
  // [600, 900).
  static SafetensorsSegment segment(const std::shared_ptr<loader::SharedFileHandle>& f,
                                    uint64_t file_offset, uint64_t length, uint64_t logical) {
    return SafetensorsSegment{f->path, f, file_offset, length, logical};
  }

  // Reads up to n bytes at an offset and returns what arrived. An error and an end of source both
  // come back as an empty string, so a test that must tell them apart passes a status.
  static std::string read(loader::SeekableSource& s, uint64_t offset, uint64_t n,
                          absl::Status* status = nullptr, uint64_t align_shift = 0) {
    std::vector<char> buffer(n + 8192);
    // Rounds the address up to a 4096-byte boundary, then moves it off by align_shift. Rounding
    // uses at most 4095 of the 8192 spare bytes, which leaves at least 4097 for the shift.
    char* at = reinterpret_cast<char*>(
        (reinterpret_cast<uintptr_t>(buffer.data()) + 4095) / 4096 * 4096 + align_shift);
    absl::StatusOr<uint64_t> got = s.read_at(offset, at, n);
    if (status != nullptr) *status = got.status();
    return got.ok() ? std::string(at, *got) : std::string();
  }

  fs::path dir_;
};

TEST_F(SegmentSourcesTest, PositionedReadsSpanSegmentsAndReportHolesAndShortFiles) {
  const std::string one = pattern_bytes(1000, 1), two = pattern_bytes(500, 2);
  auto f1 = file("one", one);
  auto f2 = file("two", two);
  // Handed over out of order: [0, 600) from one at 100, [600, 900) from two at 50, a hole, then
  // [1000, 1100) from one at 0, and [1100, 1300) claiming bytes one does not have.
  PreadMultiSafetensorsSource source({segment(f2, 50, 300, 600), segment(f1, 0, 100, 1000),
                                      segment(f1, 100, 600, 0), segment(f1, 900, 200, 1100)});
  // The total is the end of the furthest segment, 1100 + 200, taken from the claimed lengths: the
  // hole counts, and so do the 100 bytes the file lacks.
  EXPECT_EQ(source.total_bytes(), 1300u);
  // Position 550 is byte 650 of the first file. Its segment ends at 600, so 50 bytes come from
  // there and the other 50 from byte 50 of the second file.
  EXPECT_EQ(read(source, 550, 100), one.substr(650, 50) + two.substr(50, 50));
  EXPECT_EQ(read(source, 5000, 10), "");
  EXPECT_EQ(read(source, 10, 0), "");
  absl::Status status;
  // This read starts inside the hole [900, 1000). The next one starts on covered bytes at 890 and
  // runs into the hole after 10 of them, and it must fail as well instead of returning those 10 as
  // a short read.
  read(source, 950, 10, &status);
  EXPECT_EQ(status, absl::InternalError("pread source contains an uncovered gap"));
  read(source, 890, 20, &status);
  EXPECT_EQ(status, absl::InternalError("pread source contains an uncovered gap"));
  // The last segment starts at byte 900 of a 1000-byte file, so 100 of the 200 claimed bytes
  // exist. A file shorter than its segment is an error, unlike a read past the end of the source.
  read(source, 1100, 200, &status);
  EXPECT_EQ(status,
            absl::OutOfRangeError("short read in PreadMultiSafetensorsSource: got=100 want=200"));
  // The cursor: consecutive reads, and a failed one leaves it.
  char buffer[16];
  // The cursor still stands at 0 after all the reads at explicit offsets above, failed ones
  // included. The second read therefore covers [16, 32), which is byte 116 onwards of the first
  // file.
  ASSERT_EQ(*source.read(buffer, 16), 16u);
  ASSERT_EQ(*source.read(buffer, 16), 16u);
  EXPECT_EQ(std::string(buffer, 16), one.substr(116, 16));
  PreadMultiSafetensorsSource none({});
  EXPECT_EQ(none.total_bytes(), 0u);
  EXPECT_EQ(read(none, 0, 10), "");

  // A segment without its file, and segments that overlap so that no segment is found for a
  // position inside the byte space.
  SafetensorsSegment unopened = segment(f1, 0, 100, 0);
  // The constructor returns no status, so a segment without a handle is reported by the first read
  // that touches it.
  unopened.handle = nullptr;
  PreadMultiSafetensorsSource closed({unopened});
  read(closed, 0, 10, &status);
  EXPECT_EQ(status,
            absl::FailedPreconditionError("shared safetensors segment is missing a file handle"));
  // Position 500 lies in [0, 1000) but beyond [100, 200), the segment with the nearest start
  // before it. The answer is a short logical read with got=0, a different error from the one for a
  // hole.
  PreadMultiSafetensorsSource overlapping({segment(f1, 0, 1000, 0), segment(f2, 0, 100, 100)});
  read(overlapping, 500, 10, &status);
  EXPECT_EQ(status, absl::OutOfRangeError(
                        "short logical read in PreadMultiSafetensorsSource: got=0 want=10"));
}

TEST_F(SegmentSourcesTest, DirectReadsGiveTheBytesOfEveryPieceShape) {
  // A file of 10000 bytes (last block partial) and one under one block.
  const std::string big = pattern_bytes(10000, 3), tiny = pattern_bytes(300, 4);
  // The first segment skips 8 bytes of the big file, so a position p below 9992 is file byte p +
  // 8. The tiny file follows at 9992, and the whole source holds 10292 bytes.
  auto f = file("big", big);
  auto t = file("tiny", tiny);
  absl::StatusOr<std::unique_ptr<DirectAlignedSafetensorsSource>> source =
      DirectAlignedSafetensorsSource::open({segment(f, 8, 9992, 0), segment(t, 0, 300, 9992)});
  // Some file systems refuse O_DIRECT with EINVAL, which arrives here as an invalid argument. Only
  // that status skips the test; another failure to open fails it at the assertion below.
  if (absl::IsInvalidArgument(source.status())) {
    GTEST_SKIP() << "O_DIRECT refused here: " << source.status();
  }
  ASSERT_TRUE(source.ok()) << source.status();
  // The cases are built from the source's own alignment because it differs between file systems,
  // and 512 is the least it may be.
  const uint64_t a = (*source)->alignment();
  EXPECT_GE(a, 512u);
  struct Case {
    const char* name;
    uint64_t offset, n, shift;
  };
  // Position a - 8 is file byte a, an aligned one: with a = 512 the first case reads file bytes
  // [512, 1536). Position 9000 with 992 bytes runs exactly to the big file's end at 10000, 9900
  // takes 92 bytes from the big file and 208 from the tiny one, and 10200 has only 92 bytes left
  // of the 500 asked for.
  const Case cases[] = {
      {"aligned_offset_length_and_address", a - 8, 2 * a, 0},
      {"aligned_but_a_misaligned_address", a - 8, 2 * a, 1},
      {"unaligned_offset", 3, 1000, 0},
      {"into_the_last_partial_block", 9000, 992, 0},
      {"across_both_files", 9900, 300, 0},
      {"a_file_under_one_block", 9992, 300, 0},
      {"past_the_end_is_cut", 10200, 500, 0},
  };
  // The expected byte space, indexed by position. Its substr cuts at the end just as the source
  // must, which also covers the first two cases when a is 4096 and they reach past 10292.
  const std::string space = big.substr(8) + tiny;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status status;
    // A shift of 1 puts the destination on an odd address, which O_DIRECT cannot fill in general,
    // so the bytes must still arrive correctly when the caller's memory is not aligned.
    const std::string got = read(**source, c.offset, c.n, &status, c.shift);
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_EQ(got, space.substr(c.offset, c.n));
  }
  EXPECT_EQ(read(**source, 20000, 10), "");
}

TEST_F(SegmentSourcesTest, DirectReadsReadTheFileTheHandleHoldsNotItsReplacement) {
  const std::string original = pattern_bytes(8192, 5);
  auto f = file("model", original);
  // The path now names another file with other bytes.
  loader::testing::write_file(dir_ / "replacement", pattern_bytes(8192, 6));
  // After the rename the old file has no name left, but it lives on while the handle's descriptor
  // is open. Opening the source only now means that a lookup by path would find the replacement.
  fs::rename(dir_ / "replacement", dir_ / "model");
  absl::StatusOr<std::unique_ptr<DirectAlignedSafetensorsSource>> source =
      DirectAlignedSafetensorsSource::open({segment(f, 0, 8192, 0)});
  if (absl::IsInvalidArgument(source.status())) {
    GTEST_SKIP() << "O_DIRECT refused here: " << source.status();
  }
  ASSERT_TRUE(source.ok()) << source.status();
  // The two files have the same size, so reading the wrong one would show up in the bytes alone
  // and not as a short read.
  EXPECT_EQ(read(**source, 0, 8192), original);
}

TEST_F(SegmentSourcesTest, DirectSourcesNeedPathsHandlesAndWholeFiles) {
  auto f = file("short", pattern_bytes(1000, 7));
  // Both checks must come before the O_DIRECT open. These two expectations have no skip, so a file
  // system that refuses O_DIRECT would otherwise answer with an invalid argument in their place.
  EXPECT_EQ(DirectAlignedSafetensorsSource::open({SafetensorsSegment{"", f, 0, 10, 0}}).status(),
            absl::FailedPreconditionError("direct safetensors source requires segment paths"));
  EXPECT_EQ(
      DirectAlignedSafetensorsSource::open({SafetensorsSegment{f->path, nullptr, 0, 10, 0}})
          .status(),
      absl::FailedPreconditionError("direct safetensors source is missing a buffered file handle"));
  // Opening accepts a segment that claims 2000 bytes of a 1000-byte file. The shortfall is
  // reported by the read, as with the positioned source.
  absl::StatusOr<std::unique_ptr<DirectAlignedSafetensorsSource>> source =
      DirectAlignedSafetensorsSource::open({segment(f, 0, 2000, 0)});
  if (absl::IsInvalidArgument(source.status())) {
    GTEST_SKIP() << "O_DIRECT refused here: " << source.status();
  }
  ASSERT_TRUE(source.ok()) << source.status();
  absl::Status status;
  read(**source, 0, 2000, &status);
  EXPECT_TRUE(absl::IsOutOfRange(status)) << status;
}

TEST_F(SegmentSourcesTest, DirectReadsReportHolesKeepTheCursorAndLeaveSharedFilesOpen) {
  const std::string bytes = pattern_bytes(1000, 8);
  auto f = file("holes", bytes);
  // [0, 100) at 0, a hole, [200, 300) at 100, then [300, 2300) claiming bytes the file lacks.
  absl::StatusOr<std::unique_ptr<DirectAlignedSafetensorsSource>> source =
      DirectAlignedSafetensorsSource::open(
          {segment(f, 100, 100, 200), segment(f, 0, 100, 0), segment(f, 200, 2000, 300)});
  if (absl::IsInvalidArgument(source.status())) {
    GTEST_SKIP() << "O_DIRECT refused here: " << source.status();
  }
  ASSERT_TRUE(source.ok()) << source.status();
  absl::Status status;
  // The first failing read starts in the hole [100, 200), the second starts at 50 and crosses into
  // it. The good read after them shows that a failure does not spoil the source: position 250 is
  // file byte 150.
  read(**source, 150, 10, &status);
  EXPECT_EQ(status, absl::InternalError("direct safetensors source contains an uncovered gap"));
  read(**source, 50, 100, &status);
  EXPECT_EQ(status, absl::InternalError("direct safetensors source contains an uncovered gap"));
  EXPECT_EQ(read(**source, 250, 20), bytes.substr(150, 20));

  // The cursor: a failed read leaves it where the last good one put it.
  char buffer[64];
  // The cursor goes to 40. The next read wants [40, 104) and meets the hole at 100, so it fails
  // and the cursor has to stay at 40 for the 20 bytes that follow; had it moved on to 100, that
  // read would fail too.
  ASSERT_EQ(*(*source)->read(buffer, 40), 40u);
  EXPECT_FALSE((*source)->read(buffer, 64).ok());
  ASSERT_EQ(*(*source)->read(buffer, 20), 20u);
  EXPECT_EQ(std::string(buffer, 20), bytes.substr(40, 20));

  // Destroying the source closes its own descriptors only.
  source->reset();
  // F_GETFD fails on a closed descriptor, and the pread below shows that this one still reads its
  // own file. Other sources may share the handle, so closing it here would break their reads.
  EXPECT_NE(::fcntl(f->fd, F_GETFD), -1);
  char first = 0;
  EXPECT_EQ(::pread(f->fd, &first, 1, 0), 1);
  EXPECT_EQ(first, bytes[0]);
}

// The flag says whether the file system reported an alignment at all. A reported 256 is raised to
// 512, while no report and a report of zeros both end at 4096.
TEST(DirectIoAlignmentTest, TheFileSystemsAlignmentNeverBelow512) {
  EXPECT_EQ(direct_io_alignment(true, 512, 512), 512u);
  EXPECT_EQ(direct_io_alignment(true, 4, 4096), 4096u);
  EXPECT_EQ(direct_io_alignment(true, 256, 256), 512u);
  EXPECT_EQ(direct_io_alignment(false, 0, 0), 4096u);
  EXPECT_EQ(direct_io_alignment(true, 0, 0), 4096u);  // reported, but no direct I/O there
}

TEST_F(SegmentSourcesTest, OnlyTheReasonRulesFallBackToBufferedReads) {
  // The smallest size that passes the threshold: one byte less is answered with buffered reads
  // before anything else is asked. The size is handed over apart from the segments, so a 4096-byte
  // file can stand for a large source.
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  auto f = file("model", pattern_bytes(4096, 8));
  fs::create_directories(dir_ / "a_dir");
  const SafetensorsSegment good = segment(f, 0, 4096, 0);
  struct Case {
    const char* name;
    std::vector<SafetensorsSegment> segments;
    uint64_t size;
    int64_t fs_type;
    // Residency of 0.75 already counts as resident and leads to the probe, while 0.5 goes straight
    // to O_DIRECT.
    double residency;
    // Used once the pages count as resident: 3.0 keeps buffered reads and 2.9 gives them up for
    // O_DIRECT.
    double probe_gib_per_sec;
    bool direct;
    const char* reason;
  };
  // The order of the rules matters. The first four cases carry a residency of 0, as cold as a file
  // can be, and still expect buffered reads, so size, path, file type and file system must be
  // judged before residency.
  const Case cases[] = {
      {"below_threshold", {good}, kGiB - 1, 0xEF53, 0, 0, false, "source_below_direct_threshold"},
      {"no_path",
       {SafetensorsSegment{"", f, 0, 1, 0}},
       kGiB,
       0xEF53,
       0,
       0,
       false,
       "segment_path_missing"},
      {"a_directory",
       {SafetensorsSegment{dir_ / "a_dir", f, 0, 1, 0}},
       kGiB,
       0xEF53,
       0,
       0,
       false,
       "source_not_regular_file"},
      {"tmpfs", {good}, kGiB, 0x01021994, 0, 0, false, "filesystem_not_direct_friendly"},
      {"cold", {good}, kGiB, 0x58465342, 0.5, 0, true, "page_cache_cold_or_partial"},
      {"residency_at_the_threshold_probes",
       {good},
       kGiB,
       0xEF53,
       0.75,
       3.0,
       false,
       "page_cache_hot_probe_fast"},
      {"resident_but_slow", {good}, kGiB, 0xEF53, 1.0, 2.9, true, "page_cache_resident_probe_slow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalMappedIoProbes probes;
    // The answers refer to the case by reference, which holds because the probes are made and used
    // within one turn of the loop.
    probes.filesystem_type = [&](const fs::path&) -> absl::StatusOr<int64_t> { return c.fs_type; };
    probes.residency = [&](const std::vector<SafetensorsSegment>&) -> absl::StatusOr<double> {
      return c.residency;
    };
    probes.buffered_probe = [&](const std::vector<SafetensorsSegment>&,
                                uint64_t) -> absl::StatusOr<BufferedProbe> {
      // Only the third number changes between cases; it is the rate the decision compares.
      return BufferedProbe{1, 1, c.probe_gib_per_sec};
    };
    absl::StatusOr<LocalMappedIoDecision> d = decide_local_mapped_io(c.segments, c.size, probes);
    ASSERT_TRUE(d.ok()) << d.status();
    EXPECT_EQ(d->direct, c.direct);
    EXPECT_EQ(d->reason, c.reason);
  }
  // A system call that fails fails the decision; it never falls back.
  LocalMappedIoProbes probes = host_local_mapped_io_probes();
  // A path that names nothing is an error, while an empty path in the table above is a reason for
  // buffered reads. The size is kGiB so that the decision gets past the threshold and looks at the
  // file.
  absl::StatusOr<LocalMappedIoDecision> missing =
      decide_local_mapped_io({SafetensorsSegment{dir_ / "gone", f, 0, 1, 0}}, kGiB, probes);
  EXPECT_TRUE(absl::IsNotFound(missing.status())) << missing.status();
  probes.residency = [](const std::vector<SafetensorsSegment>&) -> absl::StatusOr<double> {
    return absl::PermissionDeniedError("mincore failed while estimating page-cache residency: x");
  };
  // The file system's answer is fixed so that the decision reaches the failing residency call on
  // any host.
  probes.filesystem_type = [](const fs::path&) -> absl::StatusOr<int64_t> { return 0xEF53; };
  EXPECT_TRUE(absl::IsPermissionDenied(decide_local_mapped_io({good}, kGiB, probes).status()));
}

TEST_F(SegmentSourcesTest, ForcedBufferedReadsProbeNothing) {
  auto f = file("model", pattern_bytes(4096, 9));
  int calls = 0;
  LocalMappedIoProbes probes;
  probes.filesystem_type = [&](const fs::path&) -> absl::StatusOr<int64_t> {
    // The comma counts the call first and then returns the value, so one counter covers all three
    // probes.
    return ++calls, 0xEF53;
  };
  probes.residency = [&](const std::vector<SafetensorsSegment>&) -> absl::StatusOr<double> {
    return ++calls, 0.0;
  };
  probes.buffered_probe = [&](const std::vector<SafetensorsSegment>&,
                              uint64_t) -> absl::StatusOr<BufferedProbe> {
    return ++calls, BufferedProbe{};
  };
  MaterializationStrategySettings settings;
  settings.local_mapped_buffered_io_only = true;
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> source =
      choose_local_mapped_source({segment(f, 0, 4096, 0)}, settings, probes);
  ASSERT_TRUE(source.ok());
  // The chosen source comes back as its base type, so the cast is how the test learns which kind
  // was picked.
  EXPECT_NE(dynamic_cast<PreadMultiSafetensorsSource*>(source->get()), nullptr);
  EXPECT_EQ(calls, 0);
}

TEST_F(SegmentSourcesTest, ResidencyAndProbeOfSmallFiles) {
  auto empty = file("empty", "");
  auto f = file("model", pattern_bytes(64 << 10, 10));
  // A source without bytes counts as fully resident; a plain ratio would divide zero by zero.
  absl::StatusOr<double> none = estimate_page_cache_residency({segment(empty, 0, 0, 0)});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 1.0);
  // Bytes just written sit in the page cache; the file counts once however many segments.
  absl::StatusOr<double> some =
      estimate_page_cache_residency({segment(f, 0, 1, 0), segment(f, 1, 1, 1)});
  ASSERT_TRUE(some.ok()) << some.status();
  EXPECT_EQ(*some, 1.0);
  // With nothing to read the probe succeeds with 0 bytes instead of failing.
  absl::StatusOr<BufferedProbe> nothing = probe_buffered_read({segment(f, 0, 0, 0)}, 0);
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->bytes, 0u);
  // The reads overlap and each is counted in full: 4 KiB x (16 x 17 / 2) = 544 KiB, more than the
  // 64 KiB the file holds.
  absl::StatusOr<BufferedProbe> probe = probe_buffered_read({segment(f, 0, 64 << 10, 0)}, 64 << 10);
  ASSERT_TRUE(probe.ok()) << probe.status();
  // 16 points 4 KiB apart, each reading to the segment's end: 64 + 60 + ... + 4 KiB.
  EXPECT_EQ(probe->bytes, 544u << 10);
}

// The estimate reads the file the shared handle holds: whatever the path names later (nothing, or
// a link to some other file) is never opened.
TEST_F(SegmentSourcesTest, ResidencyIsOfTheFileTheHandleHolds) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // The target for the link case. None of its pages was ever written, so an estimate that followed
  // the path would come out below the 1.0 expected of the written file.
  const fs::path sparse = dir_ / "sparse";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(8 * page)), 0);  // never in the page cache
    ::close(fd);
  }
  struct Case {
    const char* name;
    // Runs after the file has been opened, so the handle and the path disagree by the time the
    // estimate starts.
    std::function<void(const fs::path&)> swap;
  };
  const Case cases[] = {
      {"path_removed", [](const fs::path& path) { fs::remove(path); }},
      {"path_now_a_link",
       [&](const fs::path& path) {
         // A symlink cannot be created over an existing name, so the file goes first.
         fs::remove(path);
         fs::create_symlink(sparse, path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Named after the case, so the swapped path of one case is not in the way of the next.
    auto hot = file(c.name, pattern_bytes(8 * page, 13));
    c.swap(hot->path);
    absl::StatusOr<double> ratio = estimate_page_cache_residency({segment(hot, 0, 8 * page, 0)});
    ASSERT_TRUE(ratio.ok()) << ratio.status();
    EXPECT_EQ(*ratio, 1.0);
  }
  // The sparse file does exist under this path. The estimate must still refuse a segment without a
  // handle instead of opening the file by name.
  EXPECT_EQ(estimate_page_cache_residency({SafetensorsSegment{sparse, nullptr, 0, 1, 0}}).status(),
            absl::FailedPreconditionError(absl::StrCat(
                "page-cache residency estimate is missing a file handle: ", sparse.string())));
}

TEST_F(SegmentSourcesTest, PagesNeverReadOrWrittenAreColdAndChooseDirectReads) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // A sparse file of 8 pages whose first 2 were written: the 6 holes were never in the page
  // cache, whatever the file system. Beside it a file of 8 written pages.
  const fs::path cold_path = dir_ / "cold";
  {
    const int fd = ::open(cold_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the size without writing, which leaves holes. The file() helper cannot make such a file
    // because it writes all of its bytes.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(8 * page)), 0);
    const std::string head = pattern_bytes(2 * page, 11);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ::close(fd);
  }
  const int cold_fd = ::open(cold_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cold_fd, 0);
  auto cold = std::make_shared<loader::SharedFileHandle>(cold_path, cold_fd, 8 * page);
  auto hot = file("hot", pattern_bytes(8 * page, 12));
  // Both segments start at position 0 because each is used as a source of its own; the weighted
  // estimate below places the hot file behind the cold one instead.
  const SafetensorsSegment cold_segment = segment(cold, 0, 8 * page, 0);
  const SafetensorsSegment hot_segment = segment(hot, 0, 8 * page, 0);

  absl::StatusOr<double> ratio = estimate_page_cache_residency({cold_segment});
  ASSERT_TRUE(ratio.ok()) << ratio.status();
  // 2 of 8 pages. This ratio and the 0.625 below are exact in binary, so plain equality is enough.
  EXPECT_EQ(*ratio, 0.25);
  // Weighted by size: (8 x 0.25 + 8 x 1) / 16.
  ratio = estimate_page_cache_residency({cold_segment, segment(hot, 0, 8 * page, 8 * page)});
  ASSERT_TRUE(ratio.ok()) << ratio.status();
  EXPECT_EQ(*ratio, 0.625);

  // The decision over the host's own residency answer (a direct-friendly file system and a fast
  // probe stand in for the host's): the cold file reads past the page cache, the hot one probes.
  LocalMappedIoProbes probes = host_local_mapped_io_probes();
  probes.filesystem_type = [](const fs::path&) -> absl::StatusOr<int64_t> { return 0xEF53; };
  int probed = 0;
  probes.buffered_probe = [&](const std::vector<SafetensorsSegment>&,
                              uint64_t) -> absl::StatusOr<BufferedProbe> {
    ++probed;
    return BufferedProbe{page, 1e-3, 4.0};
  };
  // 0.25 is under the residency threshold, so the answer comes without a probe and the counter
  // stays at 0.
  absl::StatusOr<LocalMappedIoDecision> d = decide_local_mapped_io({cold_segment}, kGiB, probes);
  ASSERT_TRUE(d.ok()) << d.status();
  EXPECT_TRUE(d->direct);
  EXPECT_EQ(d->reason, "page_cache_cold_or_partial");
  EXPECT_EQ(d->page_cache_residency_ratio, 0.25);
  EXPECT_EQ(probed, 0);
  // All 8 pages are resident, so the probe runs once and its 4.0 is fast enough for buffered
  // reads. The decision also carries the ratio and the probe's byte count that led to it.
  d = decide_local_mapped_io({hot_segment}, kGiB, probes);
  ASSERT_TRUE(d.ok()) << d.status();
  EXPECT_FALSE(d->direct);
  EXPECT_EQ(d->reason, "page_cache_hot_probe_fast");
  EXPECT_EQ(d->page_cache_residency_ratio, 1.0);
  EXPECT_EQ(d->buffered_probe_bytes, page);
  EXPECT_EQ(probed, 1);
}

}  // namespace
}  // namespace marrowgate::store::replica
