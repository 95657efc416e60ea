#pragma once

#include <atomic>
#include <cstdint>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"

// Reading file bytes straight into a destination: O_DIRECT where the file offset, the address and
// the length are aligned, buffered positioned reads everywhere else. Shared by the disk sources'
// direct writes. Thread-safe (no state of its own).
namespace marrowgate::store::loader {

// O_DIRECT transfers start and end on this boundary in the file and in memory.
inline constexpr uint64_t kDirectIoAlignment = 4096;

// Reads up to `len` bytes at `file_offset`, short only at the end of the file.
using PositionedRead =
    absl::FunctionRef<absl::StatusOr<uint64_t>(uint64_t file_offset, uint8_t* dst, uint64_t len)>;

// Reads file bytes [file_offset, file_offset + len) into dst. Where the file offset and the
// address agree modulo kDirectIoAlignment, whole aligned blocks are read through `direct_fd`
// (opened O_DIRECT; -1 for none); the bytes before and after them, and all bytes when they do not
// agree, through `buffered`. An O_DIRECT read the file system refuses (EINVAL, EOPNOTSUPP)
// clears `*direct_usable` and the read goes on buffered. Returns the bytes read: fewer than
// `len` only at the end of the file.
absl::StatusOr<uint64_t> read_file_into(int direct_fd, uint64_t file_offset, uint8_t* dst,
                                        uint64_t len, PositionedRead buffered,
                                        std::atomic<bool>* direct_usable);

// Opens `path` read-only with O_DIRECT|O_CLOEXEC; -1 when the file system refuses it.
int open_direct(const char* path);

// Whether a byte space of `total_bytes` is read with O_DIRECT under `mode`: 1 always, 2 never,
// 0 (automatic) above 5 GiB.
bool direct_io_selected(uint8_t mode, uint64_t total_bytes);

}  // namespace marrowgate::store::loader
