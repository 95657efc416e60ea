#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"

// Reading rules for safetensors files: an 8-byte little-endian header length (at most 100 MiB), a
// JSON header of that many bytes, then the data section to the end of the file.
//
// Beyond the format's own rules the layout builder refuses a tensor whose data_offsets end past
// its file's data section and a shape with a negative or non-integer dimension, so an index built
// here never sends a read outside the tensor's own file; and a tensor whose data_offsets span
// other than its element count times its dtype's size, so a reader that sizes a tensor from its
// shape reads its own bytes only. Gaps and overlaps between tensors are accepted. Every error
// names the file, and the tensor where there is one.
namespace marrowgate::store::loader {

// The header is held whole to be checked and parsed, and its length is a size read from the file.
// Bounded at 1 GiB, a sparse file (a few bytes on disk) made the daemon hold a gigabyte for each
// such file it scanned: the bound is 100 MiB instead, over four times the header of a hundred
// thousand tensors (about 150 bytes each) and above the 100 MB the format's own readers take.
inline constexpr uint64_t kMaxSafetensorsHeaderBytes = uint64_t{100} << 20;

struct SafetensorsHeaderInfo {
  uint64_t header_len = 0;
  uint64_t data_start = 0;  // header_len + 8
  uint64_t data_bytes = 0;  // file size - data_start
};

// Locates the data section of the file `path` names (for messages) with positioned reads; never
// moves the file offset or closes `fd`.
absl::StatusOr<SafetensorsHeaderInfo> read_safetensors_header_info(int fd, std::string_view path);

// Checks that the file holds `header_len` bytes at offset 8 and that they begin with '{', reading
// that byte only. InvalidArgument "Truncated safetensors header in file '<path>'" / "Malformed
// safetensors header: must start with '{' in file '<path>'"; the errno status "pread failed" or
// "fstat failed" for a read error.
absl::Status check_safetensors_header(int fd, uint64_t header_len, std::string_view path);

// Positioned read of up to `n` bytes, looping on short reads and EINTR; short only at end of file.
absl::StatusOr<uint64_t> pread_full(int fd, void* buf, uint64_t n, uint64_t file_offset);

// Parses one header's JSON text and adds its tensors to `entries` at `base` in the byte space.
// `data_bytes` bounds the data_offsets; `path` names the file in messages.
absl::Status add_safetensors_header_entries(std::string_view header, const std::string& path,
                                            uint64_t base, uint64_t data_bytes,
                                            std::map<std::string, TensorIndexEntry>* entries);

// The tensors of the headers of `paths`, taken in file-name order, placed in the concatenation
// of their data sections: what the source index holds. Each header is parsed once.
absl::StatusOr<std::map<std::string, TensorIndexEntry>> read_safetensors_entries(
    const std::vector<std::filesystem::path>& paths);

// The source index over the data sections of `paths`, taken in file-name order ("null" when no
// file holds a tensor).
absl::StatusOr<std::string> build_source_index_from_safetensors(
    const std::vector<std::filesystem::path>& paths);

// Test hook: while set, the layout builder calls it for each file, once the file's header length
// is read and once its header bytes are, so that a test can cut the file between the builder's
// reads of it. Process-wide; pass null to clear.
enum class SafetensorsBuildStep { kHeaderInfoRead, kHeaderRead };
using SafetensorsBuildHook = void (*)(SafetensorsBuildStep step, const std::filesystem::path& path);
void set_safetensors_build_hook_for_testing(SafetensorsBuildHook hook);

// The canonical index of `paths` (source index packed with 8-byte alignment).
absl::StatusOr<std::string> build_canonical_index_from_safetensors(
    const std::vector<std::filesystem::path>& paths);

// The canonical index of entries read_safetensors_entries gave, as build_canonical_index_from_
// source_index gives it of their source index (with its texts: none is "source index JSON must
// be an object"), without writing and parsing that text; `*total_size` is its end.
absl::StatusOr<std::string> pack_safetensors_entries(
    const std::map<std::string, TensorIndexEntry>& entries, uint64_t* total_size);

// Row-major element strides of `shape`.
std::vector<int64_t> contiguous_strides(const std::vector<int64_t>& shape);

}  // namespace marrowgate::store::loader
