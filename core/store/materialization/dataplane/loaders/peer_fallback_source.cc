/*
 * Turns a local replica directory into a source that can complete reads from a peer.
 * select_partitions lists and orders the data files, open_fallback_partition_source sizes them in
 * that order and builds one continuous byte space, and mux_with_fallback_dir puts the result
 * behind the remote source. Errors travel up as statuses until mux_with_fallback_dir, which logs
 * them and returns null, so a bad directory does not fail the peer read.
 */
#include "core/store/materialization/dataplane/loaders/peer_fallback_source.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/sources/mux_seekable_source.h"
#include "glog/logging.h"

namespace marrowgate::store::loader {
namespace {

namespace fs = std::filesystem;

// 128 MiB, passed on as the partition source's `aligned_buffer_bytes`.
constexpr uint64_t kFallbackAlignedBufferBytes = 134217728;

absl::Status fs_error(const std::error_code& ec, const std::string& text) {
  return absl::ErrnoToStatus(ec.value(), text);
}

// The name is kept beside the number because different names can carry one number:
// "tensor.data_01" and "tensor.data_1" are both 1.
struct Numbered {
  uint64_t number;
  std::string name;
  fs::path path;
};

// The data files of `dir` in byte-space order.
absl::StatusOr<std::vector<fs::path>> select_partitions(const fs::path& dir) {
  std::error_code ec;
  const bool is_dir = fs::is_directory(dir, ec);
  // A missing path or a file in the middle of it falls through to the NotFound below; other errors
  // keep the system's reason.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return fs_error(ec,
                    absl::StrCat("Failed to stat fallback replica directory '", dir.string(), "'"));
  }
  if (!is_dir) {
    return absl::NotFoundError("Fallback replica directory not found or not a directory");
  }
  std::vector<Numbered> numbered;
  std::optional<fs::path> single;
  fs::directory_iterator it(dir, ec);
  // A failed increment ends the loop just as the end of the directory does, so `ec` is checked
  // again afterwards; otherwise a partial listing would pass as complete.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A separate error code: an entry whose type cannot be read is skipped without ending the
    // listing. If it was a needed partition, the numbering check below can report the gap.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name == "tensor.data") {
      single = it->path();
    } else if (std::optional<uint64_t> n = data_partition_number(name)) {
      numbered.push_back({*n, std::move(name), it->path()});
    }
  }
  if (ec) {
    return fs_error(ec,
                    absl::StrCat("Failed to list fallback replica directory '", dir.string(), "'"));
  }
  if (numbered.empty()) {
    if (!single.has_value()) {
      return absl::NotFoundError("No tensor.data partitions in fallback dir");
    }
    return std::vector<fs::path>{*single};
  }
  // Ties are broken by name so that the duplicate message does not depend on directory order.
  std::sort(numbered.begin(), numbered.end(), [](const Numbered& a, const Numbered& b) {
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
  std::vector<fs::path> paths;
  // While numbers match their index the sequence has no gap, so the first mismatch is either a
  // repeat or a hole. Numbers 0, 1, 1 stop at i = 2 as a duplicate of 1; numbers 0, 2 stop at i =
  // 1, which is the missing partition.
  for (size_t i = 0; i < numbered.size(); ++i) {
    if (numbered[i].number == i) {
      paths.push_back(numbered[i].path);
    } else if (i > 0 && numbered[i].number == numbered[i - 1].number) {
      return absl::FailedPreconditionError(
          absl::StrCat("Fallback replica directory has two partitions numbered ",
                       numbered[i].number, ": ", numbered[i - 1].name, " and ", numbered[i].name));
    } else {
      return absl::FailedPreconditionError(
          absl::StrCat("Fallback replica directory is missing partition tensor.data_", i));
    }
  }
  return paths;
}

}  // namespace

absl::StatusOr<std::shared_ptr<FilePartitionSource>> open_fallback_partition_source(
    const fs::path& dir, uint64_t total_size) {
  absl::StatusOr<std::vector<fs::path>> paths = select_partitions(dir);
  if (!paths.ok()) return paths.status();
  FilePartitionSource::Options options;
  uint64_t sum = 0;
  for (const fs::path& path : *paths) {
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec) return fs_error(ec, absl::StrCat("Failed to stat size for '", path.string(), "'"));
    // The builtin returns true when the sum wraps; the sum is checked even if `total_size` is
    // given.
    if (__builtin_add_overflow(sum, size, &sum)) {
      return absl::OutOfRangeError("Fallback replica partition sizes overflow");
    }
    options.partition_paths.push_back(path.string());
    options.partition_sizes.push_back(size);
  }
  options.total_size = total_size != 0 ? total_size : sum;
  options.aligned_buffer_bytes = kFallbackAlignedBufferBytes;
  options.direct_io_mode = 0;
  return std::make_shared<FilePartitionSource>(std::move(options));
}

std::unique_ptr<SeekableSource> mux_with_fallback_dir(std::shared_ptr<SeekableSource> remote,
                                                      const fs::path& dir, uint64_t total_size) {
  absl::StatusOr<std::shared_ptr<FilePartitionSource>> fallback =
      open_fallback_partition_source(dir, total_size);
  // `remote` is taken by value, so a caller that wants to go on with the peer after a null result
  // must have kept its own reference.
  if (!fallback.ok()) {
    LOG(WARNING) << "P2PLoader: fallback dir set but invalid: " << fallback.status();
    return nullptr;
  }
  return std::make_unique<MuxSeekableSource>(std::move(remote), *std::move(fallback));
}

}  // namespace marrowgate::store::loader
