#pragma once

// Start-up checks of host memory: whether the memory the process may still use covers the pinned
// classes, the stable tier and a headroom, read from the process's cgroup (unified hierarchy)
// when it has a limit, else from /proc/meminfo; the byte formatters of start-up messages; and the
// probe of sealable memory files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace marrowgate::daemon {

struct StartupMemorySnapshot {
  uint64_t available_bytes = 0;
  std::string source;  // "cgroup_v2" or "meminfo"
  std::optional<uint64_t> memory_max;
  std::optional<uint64_t> memory_current;
  std::optional<uint64_t> inactive_file;
};

// Where the memory figures are read from; tests point these at a fixture directory.
struct MemoryInfoFiles {
  std::filesystem::path proc_self_cgroup = "/proc/self/cgroup";
  std::filesystem::path cgroup_mount = "/sys/fs/cgroup";
  std::filesystem::path meminfo = "/proc/meminfo";
};

// The process's unified-hierarchy cgroup directory, or nothing when it has none.
std::optional<std::filesystem::path> find_cgroup_dir(const MemoryInfoFiles& files);

// The first line of dir/name as an unsigned number; absent for a missing file, an empty line,
// "max", no digits or an out-of-range value. Never an error.
absl::StatusOr<std::optional<uint64_t>> read_cgroup_value(const std::filesystem::path& dir,
                                                          const std::string& name);
// inactive_file of dir/memory.stat; absent when missing. Never an error.
absl::StatusOr<std::optional<uint64_t>> read_cgroup_inactive_file(const std::filesystem::path& dir);

absl::StatusOr<StartupMemorySnapshot> read_startup_memory_snapshot(
    const MemoryInfoFiles& files = {});

// OK when the available memory covers pinned + stable + host reserve + headroom (a tenth, at
// most 10 GiB); ResourceExhausted "Insufficient startup memory ..." otherwise. The prefaulted host
// reserve is held from start like the pools: left out, a host with room for the pools but not
// for the reserve passes, and the daemon then runs out of memory while it serves.
absl::Status run_startup_memory_preflight(uint64_t required_pinned_bytes,
                                          uint64_t required_stable_bytes,
                                          uint64_t required_host_reserve_bytes,
                                          const MemoryInfoFiles& files = {});

// "<n>B (<n / 2^30 with two decimals>GiB)".
std::string format_bytes_with_gib(uint64_t bytes);
// Two decimals with GiB / MiB / KiB from those units on, else "<n>B".
std::string format_byte_size(uint64_t bytes);

// Creates a sealable memory file, sizes, seals and maps it once, and releases it again.
absl::Status probe_memfd_support();

}  // namespace marrowgate::daemon
