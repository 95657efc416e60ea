/*
 * Chooses between buffered and O_DIRECT reads for the safetensors files of a mapped load and opens
 * the matching source. Unless the settings demand buffered reads, choose_local_mapped_source asks
 * decide_local_mapped_io, whose checks run from cheap to costly: source size, kind of file and
 * file system, page-cache residency and, only when the cache is warm, a timed buffered read. The
 * last three go through LocalMappedIoProbes, so a caller can replace the host's answers. An error
 * from a check or from opening the source is returned to the caller; it does not turn into a
 * buffered read.
 */
#include "core/store/replica/collective/local_mapped_source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/safetensors_header.h"
#include "glog/logging.h"

namespace marrowgate::store::replica {
namespace {

// Caps the mincore calls per file. With 4 KiB pages, a file of up to 16 MiB has every page looked
// at; a larger one is sampled.
constexpr uint64_t kResidencySamples = 4096;
constexpr uint64_t kProbePoints = 16;
constexpr uint64_t kProbeReadBytes = uint64_t{16} << 20;
// Equal to 16 points of 16 MiB each, so the cap is reached only if every point gets a full read.
constexpr uint64_t kProbeTotalBytes = uint64_t{256} << 20;

// ext2/3/4, XFS, Btrfs, F2FS: file systems whose O_DIRECT reads are worth taking.
bool direct_friendly(int64_t type) {
  // Two of these constants have their top bit set. Where f_type is a signed 32-bit field,
  // 0x9123683E arrives sign-extended as 0xFFFFFFFF9123683E; the cast drops the upper half so that
  // it matches again.
  switch (static_cast<uint32_t>(type)) {
    case 0xEF53:
    case 0x58465342:
    case 0x9123683E:
    case 0xF2F52010:
      return true;
    default:
      return false;
  }
}

// Takes the error number as an argument, so it is saved before building the message, whose
// allocations could overwrite errno.
absl::Status errno_with_path(int err, const char* message, const std::filesystem::path& path) {
  return common::errno_status(err, absl::StrCat(message, path.string()));
}

absl::StatusOr<int64_t> statfs_type(const std::filesystem::path& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    return errno_with_path(errno, "statfs failed for safetensors source: ", path);
  }
  return static_cast<int64_t>(st.f_type);
}

// The resident fraction of the file `fd` holds open, of `size` bytes; `path` names it in messages.
absl::StatusOr<double> file_residency(int fd, const std::filesystem::path& path, uint64_t size) {
  // mmap refuses a length of 0. The value carries no weight in the caller's average, which
  // multiplies it by the file size.
  if (size == 0) return 1.0;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page < 1) {
    return absl::FailedPreconditionError(
        "sysconf(_SC_PAGESIZE) failed while estimating page-cache residency");
  }
  // Rounds up, so a partial last page counts: 4097 bytes in 4096-byte pages make 2.
  const uint64_t pages = (size + static_cast<uint64_t>(page) - 1) / static_cast<uint64_t>(page);
  const uint64_t samples = std::min<uint64_t>(std::max<uint64_t>(pages, 1), kResidencySamples);
  // PROT_NONE is enough because the pages are only asked about, never touched. The check therefore
  // does not pull the file into the cache it is measuring.
  void* map = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    return errno_with_path(errno, "mmap failed while estimating page-cache residency: ", path);
  }
  absl::Cleanup unmap = [map, size] { ::munmap(map, size); };
  uint64_t resident = 0;
  for (uint64_t k = 0; k < samples; ++k) {
    // Spreads the samples evenly over the file. With 10000 pages and 4096 samples, k = 1 looks at
    // page 2 and k = 4095 at page 9997; with 4096 pages or fewer, every k is its own page. The
    // 128-bit product cannot overflow.
    const uint64_t index = std::min(
        static_cast<uint64_t>(static_cast<unsigned __int128>(k) * pages / samples), pages - 1);
    unsigned char bit = 0;
    // One page per call, so a single byte holds the answer, and the address is a multiple of the
    // page size, as mincore requires.
    if (::mincore(static_cast<char*>(map) + index * static_cast<uint64_t>(page),
                  static_cast<size_t>(page), &bit) != 0) {
      return errno_with_path(errno, "mincore failed while estimating page-cache residency: ", path);
    }
    // Only the lowest bit reports residency; the others are reserved.
    resident += bit & 1;
  }
  return static_cast<double>(resident) / static_cast<double>(samples);
}

}  // namespace

LocalMappedIoProbes host_local_mapped_io_probes() {
  return LocalMappedIoProbes{statfs_type, estimate_page_cache_residency, probe_buffered_read};
}

// Averages over files by size: a fully resident file of 3 GiB and a cold one of 1 GiB give 0.75.
// It looks at whole files, headers included, not just the segments' data.
absl::StatusOr<double> estimate_page_cache_residency(
    const std::vector<SafetensorsSegment>& segments) {
  absl::flat_hash_set<std::string> seen;
  double weighted = 0;
  double total = 0;
  for (const SafetensorsSegment& s : segments) {
    // Several segments may lie in one file, which must count only once or its weight would grow
    // with the number of its segments.
    if (!seen.insert(s.path.string()).second) continue;
    // The file the shared handle holds, which was opened beneath its root: the path opened again
    // could name anything by now (a link out of the root, or a FIFO whose open never returns).
    if (s.handle == nullptr) {
      return absl::FailedPreconditionError(absl::StrCat(
          "page-cache residency estimate is missing a file handle: ", s.path.string()));
    }
    struct stat st {};
    if (::fstat(s.handle->fd, &st) != 0) {
      return errno_with_path(errno, "stat failed while estimating page-cache residency: ", s.path);
    }
    if (st.st_size < 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "negative file size while estimating page-cache residency: ", s.path.string()));
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    MG_ASSIGN_OR_RETURN(const double ratio, file_residency(s.handle->fd, s.path, size));
    weighted += ratio * static_cast<double>(size);
    total += static_cast<double>(size);
  }
  // With no bytes at all the source counts as resident, which also avoids dividing by zero.
  return total == 0 ? 1.0 : weighted / total;
}

// Plans all reads first, then times only the reads. The points are spread over the source so that
// one cached region does not speak for the whole; for 32 GiB they lie 2 GiB apart.
absl::StatusOr<BufferedProbe> probe_buffered_read(const std::vector<SafetensorsSegment>& segments,
                                                  uint64_t source_size) {
  std::vector<const SafetensorsSegment*> ordered;
  for (const SafetensorsSegment& s : segments) {
    if (s.data_bytes != 0) ordered.push_back(&s);
  }
  // The binary search below needs the segments in source order, whatever order the caller lists
  // them in.
  std::sort(ordered.begin(), ordered.end(),
            [](const SafetensorsSegment* a, const SafetensorsSegment* b) {
              return a->base_offset < b->base_offset;
            });
  struct Read {
    const SafetensorsSegment* segment;
    uint64_t file_offset, bytes;
  };
  std::vector<Read> reads;
  uint64_t planned = 0;
  for (uint64_t i = 0; i < kProbePoints && source_size > 0 && planned < kProbeTotalBytes; ++i) {
    const uint64_t x = std::min<uint64_t>(
        static_cast<uint64_t>(static_cast<unsigned __int128>(i) * source_size / kProbePoints),
        source_size - 1);
    // Finds the first segment that ends after x. With segments [0, 100) and [100, 150), x = 100
    // skips the first and lands in the second. If x falls in a gap, the segment found starts
    // beyond it and the point is dropped.
    auto it = std::upper_bound(
        ordered.begin(), ordered.end(), x,
        [](uint64_t p, const SafetensorsSegment* s) { return p < s->base_offset + s->data_bytes; });
    if (it == ordered.end() || x < (*it)->base_offset) continue;
    const SafetensorsSegment& s = **it;
    // Never reads past the segment's end, so each read stays in one file: a point 4 MiB before the
    // end gives a 4 MiB read.
    const uint64_t n =
        std::min({kProbeReadBytes, s.base_offset + s.data_bytes - x, kProbeTotalBytes - planned});
    if (n == 0) continue;
    // Turns a source offset into a file offset: with base_offset 100 and data_start 8, x = 130 is
    // read at 38.
    reads.push_back({&s, s.data_start + (x - s.base_offset), n});
    planned += n;
  }
  BufferedProbe probe;
  if (reads.empty()) return probe;
  // Large enough for any planned read. The vector fills itself with zeros, so its memory is
  // already paged in when the clock starts.
  std::vector<uint8_t> buffer(kProbeReadBytes);
  const auto start = std::chrono::steady_clock::now();
  for (const Read& r : reads) {
    if (r.segment->handle == nullptr) {
      return absl::FailedPreconditionError("buffered source probe is missing a file handle");
    }
    MG_ASSIGN_OR_RETURN(const uint64_t got, loader::pread_full(r.segment->handle->fd, buffer.data(),
                                                               r.bytes, r.file_offset));
    // A short read means the file ends before the segment does, and a rate computed from it would
    // be wrong.
    if (got < r.bytes) {
      return absl::OutOfRangeError(
          absl::StrCat("short buffered source probe read: got=", got, " want=", r.bytes));
    }
    probe.bytes += r.bytes;
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  probe.seconds = static_cast<double>(ns) / 1e9;
  // The floor on the time prevents a division by zero. As an example, 256 MiB in 0.125 s is 2
  // GiB/s.
  probe.gib_per_sec =
      (static_cast<double>(probe.bytes) / (1 << 30)) / std::max(probe.seconds, 1e-9);
  return probe;
}

// Direct reads need every segment to qualify: a single one on another kind of file system makes
// the whole source buffered.
absl::StatusOr<LocalMappedIoDecision> decide_local_mapped_io(
    const std::vector<SafetensorsSegment>& segments, uint64_t source_size,
    const LocalMappedIoProbes& probes) {
  LocalMappedIoDecision d;
  auto buffered = [&](const char* reason) {
    d.direct = false;
    d.reason = reason;
    return d;
  };
  if (source_size < kLocalMappedDirectThresholdBytes)
    return buffered("source_below_direct_threshold");
  for (const SafetensorsSegment& s : segments) {
    if (s.path.empty()) return buffered("segment_path_missing");
    struct stat st {};
    if (::stat(s.path.c_str(), &st) != 0) {
      // A file that cannot be examined is an error, not a reason for buffered reads.
      return errno_with_path(errno, "stat failed for safetensors source: ", s.path);
    }
    if (!S_ISREG(st.st_mode)) return buffered("source_not_regular_file");
    MG_ASSIGN_OR_RETURN(const int64_t type, probes.filesystem_type(s.path));
    if (!direct_friendly(type)) return buffered("filesystem_not_direct_friendly");
  }
  MG_ASSIGN_OR_RETURN(d.page_cache_residency_ratio, probes.residency(segments));
  // Below the threshold the timed probe is skipped, so a cold source is not read through the page
  // cache just to be measured. A ratio equal to the threshold goes on to the probe.
  if (d.page_cache_residency_ratio < kLocalMappedResidencyThreshold) {
    d.direct = true;
    d.reason = "page_cache_cold_or_partial";
    return d;
  }
  MG_ASSIGN_OR_RETURN(const BufferedProbe probe, probes.buffered_probe(segments, source_size));
  d.buffered_probe_bytes = probe.bytes;
  d.buffered_probe_sec = probe.seconds;
  d.buffered_probe_gib_per_sec = probe.gib_per_sec;
  // A warm cache alone does not settle it: buffered reads must also reach the fast rate, and
  // exactly that rate is enough.
  d.direct = probe.gib_per_sec < kLocalMappedFastProbeGibPerSec;
  d.reason = d.direct ? "page_cache_resident_probe_slow" : "page_cache_hot_probe_fast";
  return d;
}

absl::StatusOr<std::unique_ptr<loader::SeekableSource>> choose_local_mapped_source(
    const std::vector<SafetensorsSegment>& segments,
    const MaterializationStrategySettings& settings, const LocalMappedIoProbes& probes) {
  const uint64_t size = safetensors_source_size(segments);
  bool direct = false;
  // With buffered reads demanded, none of the probes run and no decision line is logged.
  if (!settings.local_mapped_buffered_io_only) {
    MG_ASSIGN_OR_RETURN(const LocalMappedIoDecision d,
                        decide_local_mapped_io(segments, size, probes));
    LOG(INFO) << "local_mapped_safetensors_auto source_bytes=" << size
              << " page_cache_residency_ratio=" << d.page_cache_residency_ratio
              << " buffered_probe_bytes=" << d.buffered_probe_bytes
              << " buffered_probe_sec=" << d.buffered_probe_sec
              << " buffered_probe_gib_per_sec=" << d.buffered_probe_gib_per_sec
              << " decision=" << (d.direct ? "direct_aligned_edges" : "buffered")
              << " reason=" << d.reason;
    direct = d.direct;
  }
  if (!direct) {
    LOG(INFO) << "local_mapped_safetensors_io_mode=buffered source_bytes=" << size;
    return std::make_unique<PreadMultiSafetensorsSource>(segments);
  }
  // The concrete type is kept until the return because the log line needs its alignment(); the
  // return then converts the pointer to the SeekableSource interface.
  MG_ASSIGN_OR_RETURN(std::unique_ptr<DirectAlignedSafetensorsSource> source,
                      DirectAlignedSafetensorsSource::open(segments));
  // The alignment the direct reads use (the file system's, at least 512): a fixed 512 here would
  // misreport reads that a 4 KiB-sector device needs aligned to 4096.
  LOG(INFO) << "local_mapped_safetensors_io_mode=direct_aligned_edges source_bytes=" << size
            << " direct_alignment=" << source->alignment();
  return source;
}

}  // namespace marrowgate::store::replica
