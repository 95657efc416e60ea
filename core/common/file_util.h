#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace marrowgate::common {

// The texts of the errors of write_file_atomically and fsync_directory. Each is followed by the
// path it names and then, from the errno status, ": " and the system's error text. The defaults
// name the step in the runtime tree's style ("write failed for <path>").
struct FileWriteMessages {
  std::string open = "open failed for ";              // + temporary path
  std::string write = "write failed for ";            // + temporary path
  std::string fsync = "fsync failed for ";            // + temporary path
  std::string close = "close failed for ";            // + temporary path
  std::string rename = "rename failed for ";          // + target path
  std::string open_directory = "open failed for ";    // + directory
  std::string fsync_directory = "fsync failed for ";  // + directory
  std::string close_directory = "close failed for ";  // + directory
};

struct AtomicWriteOptions {
  mode_t mode = 0600;  // of the new file (the process umask applies)
  FileWriteMessages messages;
};

// Replaces `target` with exactly `bytes`, so that a crash leaves the old or the new content and
// never a partial file:
//   1. a temporary file "<target>.tmp.<pid>.<n>" (n a process-wide counter) is created beside the
//      target with O_CREAT|O_EXCL|O_NOFOLLOW and the final mode, so nothing already there (a
//      planted file or symbolic link, a leftover of a crashed run) is ever opened; a name that
//      exists is skipped for the next one;
//   2. the bytes are written whole (EINTR and short writes retried) and fsynced, and it is closed;
//   3. it is renamed over the target (a symbolic link at the target is replaced, not followed);
//   4. the target's directory ("." for a bare name) is fsynced.
// A failure before the rename removes the temporary file. A failure of step 4 is reported
// although the new content is already in place.
absl::Status write_file_atomically(const std::filesystem::path& target, absl::string_view bytes,
                                   const AtomicWriteOptions& options = {});

// fsync of a directory: open (O_RDONLY|O_DIRECTORY), fsync, close.
absl::Status fsync_directory(const std::filesystem::path& dir,
                             const FileWriteMessages& messages = {});

// Reads exactly `length` bytes at `offset` of `fd` into `data`, retrying EINTR and short reads.
// The errno status of a failed pread; OutOfRange when the file ends first.
absl::Status pread_full(int fd, void* data, uint64_t length, uint64_t offset);

// Writes `length` bytes of `data` at `offset` of `fd`, retrying EINTR and short writes. The errno
// status of a failed pwrite; DataLoss when one writes nothing.
absl::Status pwrite_full(int fd, const void* data, uint64_t length, uint64_t offset);

// Whether every byte of [data, data + length) is this process's shared mapping of the file open
// as `fd`, byte `offset` of the file at `data` (so the range's pages are the file's own pages),
// as /proc/self/maps has it now. False when it is not, or when that cannot be told (the maps
// unreadable, `fd` not open, an empty range).
bool is_shared_mapping_of(const void* data, uint64_t length, int fd, uint64_t offset);

}  // namespace marrowgate::common
