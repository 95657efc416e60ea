#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"

// The two file sources of loads into mapped targets, over an artifact's safetensors segments
// (the runs of its byte space in its files, each with the file's shared handle): plain
// positioned reads, or reads past the page cache with O_DIRECT. Neither opens a file by name for
// its data: both read the files the shared handles hold open, so a file replaced on disk after the
// artifact was opened is never read instead of it.
namespace marrowgate::store::replica {

using SafetensorsSegment = loader::SafetensorsFileEntry;

// Largest end of a segment (base_offset + data_bytes); 0 for none.
uint64_t safetensors_source_size(const std::vector<SafetensorsSegment>& segments);

// The segments' byte space read with pread on the shared handles' descriptors (never opened or
// closed here). Segments are sorted by logical offset; holes between them are reported when a
// read reaches one. read_at is lock-free and may run on many threads at once; read keeps a cursor
// under its own mutex (a failed read leaves it).
// Errors: Internal "pread source contains an uncovered gap"; FailedPrecondition "shared
// safetensors segment is missing a file handle"; the errno status "pread failed: ..."; OutOfRange
// "short read in PreadMultiSafetensorsSource: got=<n> want=<n>" (a file shorter than its
// segment) and "short logical read in PreadMultiSafetensorsSource: got=<n> want=<n>".
class PreadMultiSafetensorsSource final : public loader::SeekableSource {
 public:
  explicit PreadMultiSafetensorsSource(std::vector<SafetensorsSegment> segments);

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  uint64_t total_bytes() override { return total_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;

 private:
  std::vector<SafetensorsSegment> segments_;  // by base_offset; constant after construction
  uint64_t total_ = 0;
  absl::Mutex mu_;
  uint64_t position_ ABSL_GUARDED_BY(mu_) = 0;
};

// The O_DIRECT transfer unit of a file: the larger of statx's direct-I/O memory and offset
// alignments where the file system reports them, else 4096; never below 512.
uint64_t direct_io_alignment(bool reported, uint32_t memory_alignment, uint32_t offset_alignment);

// The segments' byte space read with O_DIRECT where file offset, length and address are aligned
// to the file's direct-I/O alignment; the unaligned edges of a piece are read as one aligned
// window into a scratch buffer of the calling thread, and the bytes past the file's last whole
// block (all of a file under one block) through the shared handle's buffered descriptor. Each
// segment gets a descriptor of its own opened O_DIRECT on the very file its shared handle holds
// (through /proc/self/fd; where /proc is missing, the path is opened and must name the same file).
// read_at may run on many threads at once; read keeps a cursor under its own mutex. The O_DIRECT
// descriptors are closed at destruction, the shared handles' never.
class DirectAlignedSafetensorsSource final : public loader::SeekableSource {
 public:
  // FailedPrecondition "direct safetensors source requires segment paths", "direct safetensors
  // source is missing a buffered file handle", "safetensors file was replaced since it was
  // opened: <path>"; the errno status "O_DIRECT open failed for safetensors source: <path>: ..."
  // or "fstat failed for safetensors source: <path>: ...". Nothing stays open on failure.
  static absl::StatusOr<std::unique_ptr<DirectAlignedSafetensorsSource>> open(
      std::vector<SafetensorsSegment> segments);
  ~DirectAlignedSafetensorsSource() override;
  DirectAlignedSafetensorsSource(const DirectAlignedSafetensorsSource&) = delete;
  DirectAlignedSafetensorsSource& operator=(const DirectAlignedSafetensorsSource&) = delete;

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override;
  uint64_t total_bytes() override { return total_; }
  // Errors: Internal "direct safetensors source contains an uncovered gap"; the errno statuses of
  // pread ("pread failed: ...", O_DIRECT refusals included) and posix_memalign; OutOfRange "short
  // O_DIRECT read: ...", "short O_DIRECT scratch read: ...", "short buffered EOF-edge read: ...",
  // "short logical read in DirectAlignedSafetensorsSource: ...".
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override;

  // The largest alignment among the segments' files (what a caller's buffers should keep).
  uint64_t alignment() const { return alignment_; }

 private:
  struct DirectSegment {
    SafetensorsSegment segment;
    int direct_fd = -1;
    uint64_t file_size = 0;
    uint64_t direct_limit = 0;  // file_size rounded down to the alignment
    uint64_t alignment = 0;
  };

  DirectAlignedSafetensorsSource() = default;
  absl::Status read_piece_(const DirectSegment& s, uint64_t file_offset, uint8_t* dst, uint64_t n);

  std::vector<DirectSegment> segments_;  // by base_offset; constant after open
  uint64_t total_ = 0;
  uint64_t alignment_ = 0;
  absl::Mutex mu_;
  uint64_t position_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace marrowgate::store::replica
