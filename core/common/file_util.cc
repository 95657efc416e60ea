/*
 * Replaces files by way of a synced temporary, transfers exact lengths at given offsets, and
 * checks whether memory is a file's shared mapping. The atomic write creates its temporary beside
 * the target, fills and syncs it, renames it and hands the parent to fsync_directory. Calls that a
 * signal may interrupt go through retry_on_eintr, while close is deliberately called once. Errors
 * are built from errno, which must be read before another call can change it.
 */
#include "core/common/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"

namespace marrowgate::common {
namespace {

namespace fs = std::filesystem;

// Concurrent writers of one target in this process draw different numbers, and the pid in the name
// keeps processes apart.
std::atomic<uint64_t> temporary_counter{0};

// Temporary names tried before giving up: each one that exists is skipped.
constexpr int kTemporaryAttempts = 64;

// `call` must return a negative value and set errno on failure. Errors other than EINTR are
// returned with errno untouched for the caller to read.
template <typename Call>
auto retry_on_eintr(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) result = call();
  return result;
}

absl::Status path_error(int error_number, const std::string& text, const fs::path& path) {
  return errno_status(error_number, absl::StrCat(text, path.string()));
}

}  // namespace

absl::Status fsync_directory(const fs::path& dir, const FileWriteMessages& messages) {
  const int fd =
      retry_on_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return path_error(errno, messages.open_directory, dir);
  if (retry_on_eintr([&] { return ::fsync(fd); }) != 0) {
    const int error_number = errno;
    ::close(fd);
    return path_error(error_number, messages.fsync_directory, dir);
  }
  // Linux closes the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return path_error(errno, messages.close_directory, dir);
  return absl::OkStatus();
}

absl::Status write_file_atomically(const fs::path& target, absl::string_view bytes,
                                   const AtomicWriteOptions& options) {
  const FileWriteMessages& messages = options.messages;
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = absl::StrCat(target.string(), ".tmp.", ::getpid(), ".", temporary_counter++);
    fd = retry_on_eintr([&] {
      return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    options.mode);
    });
    // Only EEXIST moves on to the next name; other errors end the loop at once. On the 64th try
    // (attempt 63) EEXIST is reported as well.
    if (fd < 0 && (errno != EEXIST || attempt + 1 >= kTemporaryAttempts)) {
      return path_error(errno, messages.open, temporary);
    }
  }
  bool keep = false;
  // Set up only after an open has succeeded, so a file that already had one of the skipped names
  // is never unlinked. It covers every return below until `keep` is set.
  absl::Cleanup remove_temporary = [&] {
    if (!keep) ::unlink(temporary.c_str());
  };
  // Must be called directly after the failing call, since it takes errno first and then closes the
  // descriptor.
  auto fail = [&](const std::string& text) {
    const int error_number = errno;
    ::close(fd);
    return path_error(error_number, text, temporary);
  };
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        retry_on_eintr([&] { return ::write(fd, bytes.data() + written, bytes.size() - written); });
    if (n < 0) return fail(messages.write);
    if (n == 0) {
      errno = EIO;  // no progress and no error: do not spin
      return fail(messages.write);
    }
    written += static_cast<size_t>(n);
  }
  if (retry_on_eintr([&] { return ::fsync(fd); }) != 0) return fail(messages.fsync);
  // `fail` is not used from here on: the descriptor is already gone, and closing its number again
  // could hit a file another thread has just opened.
  if (::close(fd) != 0 && errno != EINTR) return path_error(errno, messages.close, temporary);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return path_error(errno, messages.rename, target);
  }
  keep = true;
  // A bare name has no parent to sync: the write is done once the rename is.
  if (!target.has_parent_path()) return absl::OkStatus();
  return fsync_directory(target.parent_path(), messages);
}

absl::Status pread_full(int fd, void* data, uint64_t length, uint64_t offset) {
  uint8_t* to = static_cast<uint8_t*>(data);
  // A short read continues where it stopped: if 4 of 10 bytes arrive, the next call asks for 6 at
  // offset + 4. A zero length succeeds without touching `fd`.
  for (uint64_t got = 0; got < length;) {
    const ssize_t n =
        retry_on_eintr([&] { return ::pread(fd, to + got, length - got, offset + got); });
    if (n < 0) {
      return errno_status(errno, absl::StrCat("pread of ", length - got, " bytes at offset ",
                                              offset + got, " failed"));
    }
    // Bytes read before the end was reached stay in `data`.
    if (n == 0) {
      return absl::OutOfRangeError(
          absl::StrCat("pread at offset ", offset + got, " reached the end of the file"));
    }
    got += static_cast<uint64_t>(n);
  }
  return absl::OkStatus();
}

absl::Status pwrite_full(int fd, const void* data, uint64_t length, uint64_t offset) {
  const uint8_t* from = static_cast<const uint8_t*>(data);
  for (uint64_t put = 0; put < length;) {
    const ssize_t n =
        retry_on_eintr([&] { return ::pwrite(fd, from + put, length - put, offset + put); });
    if (n < 0) {
      return errno_status(errno, absl::StrCat("pwrite of ", length - put, " bytes at offset ",
                                              offset + put, " failed"));
    }
    // Without this exit a call that makes no progress would be repeated forever.
    if (n == 0) {
      return absl::DataLossError(absl::StrCat("pwrite at offset ", offset + put, " wrote nothing"));
    }
    put += static_cast<uint64_t>(n);
  }
  return absl::OkStatus();
}

bool is_shared_mapping_of(const void* data, uint64_t length, int fd, uint64_t offset) {
  struct stat file {};
  if (data == nullptr || length == 0 || ::fstat(fd, &file) != 0) return false;
  const uint64_t begin = reinterpret_cast<uintptr_t>(data);
  // Rules out wraparound in begin + length here and in offset + (at - begin) below.
  if (begin > UINT64_MAX - length || offset > UINT64_MAX - length) return false;
  const uint64_t end = begin + length;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  absl::Cleanup closer = [maps] { std::fclose(maps); };
  // The lines come in address order; `at` is the first byte not yet shown to be the file's.
  uint64_t at = begin;
  char line[4096];
  while (at < end && std::fgets(line, sizeof(line), maps) != nullptr) {
    unsigned long long start = 0, stop = 0, pgoff = 0, inode = 0;  // NOLINT(runtime/int)
    unsigned int major_id = 0, minor_id = 0;
    char perms[8] = {};
    // The seven fields are the address range, permissions, file offset, device and inode; a path
    // after them is ignored.
    if (std::sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &start, &stop, perms, &pgoff, &major_id,
                    &minor_id, &inode) != 7) {
      return false;
    }
    if (stop <= at) continue;
    if (start > at) return false;  // a hole in the range
    // The inode is unique only within its device, so both are compared. For the offset, take a
    // mapping at 0x1000 with pgoff 0x2000 and data at 0x1800 with offset 0x2800: 0x2000 + 0x800
    // equals 0x2800 + 0, so the bytes correspond.
    if (perms[0] != 'r' || perms[3] != 's' || inode != file.st_ino ||
        makedev(major_id, minor_id) != file.st_dev || pgoff + (at - start) != offset + (at - begin)) {
      return false;
    }
    at = stop;
  }
  // False when the list ended before the range was covered.
  return at >= end;
}

}  // namespace marrowgate::common
