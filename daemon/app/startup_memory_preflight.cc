/*
 * Answers two start-up questions: whether the memory still open to the process covers what the
 * daemon will hold, and whether the kernel supports sealable memfds. The preflight takes one
 * snapshot, adds the three requirements and a headroom with saturating sums, and compares. The
 * snapshot uses the cgroup's figures when both limit and usage parse as numbers and falls back to
 * MemAvailable otherwise, so missing cgroup data changes the source instead of failing. The source
 * string set there later picks the error text. The memfd probe shares nothing with the rest.
 */
#include "daemon/app/startup_memory_preflight.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/substitute.h"
#include "core/common/status_macros.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
// A tenth of the reservation reaches this cap at 100 GiB; a 200 GiB reservation still gets 10 GiB
// of headroom, not 20.
constexpr uint64_t kHeadroomCap = 10 * kGiB;
constexpr size_t kProbeBytes = 4096;

// strtoull over the text: leading white space skipped, trailing text ignored; nothing when there
// are no digits or the value is out of range.
std::optional<uint64_t> parse_unsigned(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoull leaves errno alone on success, so a stale ERANGE from an earlier call would reject a
  // good number.
  errno = 0;
  unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  return static_cast<uint64_t>(value);
}

}  // namespace

std::optional<fs::path> find_cgroup_dir(const MemoryInfoFiles& files) {
  std::ifstream in(files.proc_self_cgroup);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // The unified hierarchy's entry starts with "0::"; entries of other hierarchies, such as
    // "1:cpu:/x", are passed over.
    if (line.size() >= 3 && line.compare(0, 3, "0::") == 0) {
      std::string rel = line.substr(3);
      if (rel.empty()) return std::nullopt;
      while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
      // The leading slashes have to go first: joining an absolute path replaces the left side, so
      // "/sys/fs/cgroup" joined with "/svc" would give "/svc". The root entry "0::/" ends up at
      // the mount itself.
      return files.cgroup_mount / rel;
    }
  }
  return std::nullopt;
}

absl::StatusOr<std::optional<uint64_t>> read_cgroup_value(const fs::path& dir,
                                                          const std::string& name) {
  std::ifstream in(dir / name);
  if (!in) return std::optional<uint64_t>();
  std::string line;
  if (!std::getline(in, line) || line.empty() || line == "max") return std::optional<uint64_t>();
  // Text without digits, such as "lots", yields an OK result holding nothing, which sends the
  // snapshot on to meminfo.
  return parse_unsigned(line);
}

absl::StatusOr<std::optional<uint64_t>> read_cgroup_inactive_file(const fs::path& dir) {
  std::ifstream in(dir / "memory.stat");
  if (!in) return std::optional<uint64_t>();
  std::string key;
  uint64_t value = 0;
  // The file is read as pairs of name and number; the first pair that does not parse ends the loop
  // and the value counts as absent.
  while (in >> key >> value) {
    if (key == "inactive_file") return std::optional<uint64_t>(value);
  }
  return std::optional<uint64_t>();
}

absl::StatusOr<StartupMemorySnapshot> read_startup_memory_snapshot(const MemoryInfoFiles& files) {
  if (std::optional<fs::path> dir = find_cgroup_dir(files)) {
    MG_ASSIGN_OR_RETURN(std::optional<uint64_t> max, read_cgroup_value(*dir, "memory.max"));
    MG_ASSIGN_OR_RETURN(std::optional<uint64_t> current, read_cgroup_value(*dir, "memory.current"));
    if (max.has_value() && current.has_value()) {
      MG_ASSIGN_OR_RETURN(std::optional<uint64_t> inactive_opt, read_cgroup_inactive_file(*dir));
      // Without the figure, all of memory.current counts as used, which can only make the check
      // stricter.
      const uint64_t inactive = inactive_opt.value_or(0);
      // Inactive file cache can be reclaimed, so it is not counted as used: 3 GiB current with 1
      // GiB inactive is 2 GiB of usage, leaving 6 GiB under an 8 GiB limit. The figures come from
      // separate reads and may disagree, so both subtractions stop at 0 instead of wrapping.
      const uint64_t usage = *current > inactive ? *current - inactive : 0;
      const uint64_t available = *max > usage ? *max - usage : 0;
      return StartupMemorySnapshot{available, "cgroup_v2", max, current, inactive};
    }
  }
  std::ifstream in(files.meminfo);
  if (!in) {
    // The status code follows errno, so a missing file becomes NotFound.
    return absl::ErrnoToStatus(errno, absl::StrCat("Failed to open ", files.meminfo.string()));
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 13 || line.compare(0, 13, "MemAvailable:") != 0) continue;
    size_t pos = 13;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    std::optional<uint64_t> kib = parse_unsigned(line.substr(pos));
    // Checked before the multiplication below, which would otherwise wrap a huge KiB figure into a
    // small byte count.
    if (!kib.has_value() || *kib > UINT64_MAX / 1024) {
      return absl::InternalError("Failed to parse MemAvailable from /proc/meminfo");
    }
    StartupMemorySnapshot snapshot;
    snapshot.available_bytes = *kib * 1024;
    snapshot.source = "meminfo";
    return snapshot;
  }
  return absl::NotFoundError("MemAvailable not found in /proc/meminfo");
}

std::string format_bytes_with_gib(uint64_t bytes) {
  return absl::StrFormat("%dB (%.2fGiB)", bytes, static_cast<double>(bytes) / kGiB);
}

std::string format_byte_size(uint64_t bytes) {
  const double n = static_cast<double>(bytes);
  // The unit is chosen from the exact byte count before rounding, so 1048575 prints as
  // "1024.00KiB" and not as "1.00MiB".
  if (bytes >= kGiB) return absl::StrFormat("%.2fGiB", n / kGiB);
  if (bytes >= (uint64_t{1} << 20)) return absl::StrFormat("%.2fMiB", n / (1 << 20));
  if (bytes < 1024) return absl::StrCat(bytes, "B");
  return absl::StrFormat("%.2fKiB", n / 1024);
}

absl::Status run_startup_memory_preflight(uint64_t required_pinned_bytes,
                                          uint64_t required_stable_bytes,
                                          uint64_t required_host_reserve_bytes,
                                          const MemoryInfoFiles& files) {
  MG_ASSIGN_OR_RETURN(StartupMemorySnapshot snapshot, read_startup_memory_snapshot(files));
  const uint64_t pinned = required_pinned_bytes;
  const uint64_t stable = required_stable_bytes;
  const uint64_t reserve = required_host_reserve_bytes;
  // Sums saturate: a reservation past 2^64 can never be covered.
  const auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  const uint64_t reservation = add(add(pinned, stable), reserve);
  // Integer division rounds down: 1 GiB gives 107374182 bytes.
  const uint64_t headroom = std::min(reservation / 10, kHeadroomCap);
  const uint64_t total = reservation > UINT64_MAX - headroom ? UINT64_MAX : reservation + headroom;
  const auto f = format_bytes_with_gib;
  // The host reserve is named only when one is configured, so without it the texts are the
  // ones operators already know.
  const std::string reserve_text = reserve == 0 ? "" : " host_reserve=" + f(reserve);
  // Logged before the comparison, so the figures are on record for a passing start too.
  LOG(INFO) << "Startup memory preflight: source=" << snapshot.source
            << " available=" << f(snapshot.available_bytes) << " required_pinned=" << f(pinned)
            << " required_stable=" << f(stable)
            << (reserve == 0 ? "" : " required_host_reserve=" + f(reserve))
            << " headroom=" << f(headroom) << " total_required=" << f(total);
  if (snapshot.available_bytes >= total) return absl::OkStatus();
  if (snapshot.source == "cgroup_v2") {
    // $8 is passed last but appears after the stable figure; it is empty when no reserve is
    // configured.
    return absl::ResourceExhaustedError(absl::Substitute(
        "Insufficient startup memory (cgroup v2): available=$0 total_required=$1 (pinned=$2 "
        "stable=$3$8 headroom=$4). memory.max=$5 memory.current=$6 inactive_file=$7",
        f(snapshot.available_bytes), f(total), f(pinned), f(stable), f(headroom),
        f(snapshot.memory_max.value_or(0)), f(snapshot.memory_current.value_or(0)),
        f(snapshot.inactive_file.value_or(0)), reserve_text));
  }
  return absl::ResourceExhaustedError(absl::Substitute(
      "Insufficient startup memory: available=$0 total_required=$1 (pinned=$2 stable=$3$5 "
      "headroom=$4)",
      f(snapshot.available_bytes), f(total), f(pinned), f(stable), f(headroom), reserve_text));
}

absl::Status probe_memfd_support() {
  // Without MFD_ALLOW_SEALING the file is created with sealing itself sealed off, and F_ADD_SEALS
  // below would fail.
  int fd = memfd_create("marrowgate_probe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return absl::ErrnoToStatus(errno, "memfd_create probe failed");
  auto fail = [fd](const char* what) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(fd);
    return absl::ErrnoToStatus(e, what);
  };
  // Sizing has to precede sealing: a new memfd has length 0, and F_SEAL_GROW forbids extending it
  // afterwards.
  if (ftruncate(fd, kProbeBytes) != 0) return fail("ftruncate probe failed");
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    return fail("fcntl(F_ADD_SEALS) probe failed");
  }
  void* map = mmap(nullptr, kProbeBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail("mmap(MAP_SHARED) probe failed");
  // The store faults the page in, so the mapping is used and not just created; volatile keeps the
  // compiler from dropping it.
  static_cast<volatile unsigned char*>(map)[0] = 0;
  munmap(map, kProbeBytes);
  close(fd);
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon
