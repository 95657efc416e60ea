/*
 * Compares memory pool figures with the cgroup limit, the memory-lock limit, the GPU count and the
 * connection settings, and turns a shortfall into an error status or, for the memory-lock limit, a
 * warning text. Limits are read from the system as optionals, where an empty one means there is
 * nothing to compare against and the check passes. Pool checks count in slices and convert to
 * bytes just for their messages. Products and sums saturate, so an enormous setting compares as
 * too large instead of wrapping to a small number. The functions share no state and need no call
 * order.
 */
#include "daemon/app/pinned_startup_checks.h"

#include <sys/resource.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

// The test runs before the sum: UINT64_MAX - b cannot wrap, whereas a + b could.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Keeps the division below from dividing by zero.
  if (a == 0 || b == 0) return 0;
  // Integer division rounds down, so a exceeds the quotient exactly when a * b would not fit in 64
  // bits.
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

std::optional<uint64_t> read_cgroup_memory_limit(const MemoryInfoFiles& files) {
  std::optional<std::filesystem::path> dir = find_cgroup_dir(files);
  if (!dir.has_value()) return std::nullopt;
  absl::StatusOr<std::optional<uint64_t>> value = read_cgroup_value(*dir, "memory.max");
  // A failed read is folded into "no limit", so an unreadable memory.max does not stop start-up.
  return value.ok() ? *value : std::nullopt;
}

absl::Status check_cgroup_memory_limit(uint64_t required_bytes, const MemoryInfoFiles& files) {
  std::optional<uint64_t> limit = read_cgroup_memory_limit(files);
  // A limit equal to the requirement passes.
  if (!limit.has_value() || *limit >= required_bytes) return absl::OkStatus();
  return absl::InvalidArgumentError(
      absl::StrCat("cgroup memory.max too small for pinned+stable startup reservation: required=",
                   required_bytes, " memory.max=", *limit));
}

std::optional<uint64_t> read_memlock_soft_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_MEMLOCK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

std::optional<std::string> memlock_warning(uint64_t pinned_total,
                                           std::optional<uint64_t> soft_limit) {
  // A shortfall here yields text, not an error status, so it is for the caller to decide what
  // follows.
  if (!soft_limit.has_value() || pinned_total <= *soft_limit) return std::nullopt;
  return absl::StrCat(
      "RLIMIT_MEMLOCK may be too small for pinned pool registration: pinned_total=", pinned_total,
      " memlock_limit=", *soft_limit, ". cudaHostRegister may fail during startup.");
}

absl::Status check_engine_chunk_alignment(uint64_t artifact_chunk_bytes,
                                          uint64_t engine_slice_bytes) {
  // The zero test must come first, because a remainder by zero is undefined; a slice size of 0 is
  // therefore refused.
  if (engine_slice_bytes != 0 && artifact_chunk_bytes % engine_slice_bytes == 0) {
    return absl::OkStatus();
  }
  return absl::InvalidArgumentError(
      "engine.artifact_chunk_bytes must be a multiple of "
      "pinned_memory.classes[name=engine].slice_bytes");
}

absl::Status check_engine_coverage(const EngineCoverage& f) {
  const int32_t effective = f.fake_backend ? 1 : f.detected_gpu_count;
  // A chunk count of 0 still needs one slice per GPU, so the product is 0 just when the effective
  // GPU count is 0. With 4 chunks and 2 GPUs it is 8, and a pool of 7 slices is refused.
  const uint64_t required =
      saturating_mul(std::max<uint64_t>(f.streaming_chunks, 1), static_cast<uint64_t>(effective));
  const char* fake = f.fake_backend ? "true" : "false";
  if (required == 0) {
    LOG(WARNING) << "No CUDA devices detected at startup; skipping engine pinned concurrency "
                    "coverage check";
    return absl::OkStatus();
  }
  if (f.capacity_slices < required) {
    return absl::InvalidArgumentError(absl::StrCat(
        "pinned_memory.classes[name=engine] cannot cover GPU concurrency: ", "capacity_slices=",
        f.capacity_slices, " required_slices=", required, " (detected_gpu_count=",
        f.detected_gpu_count, " effective_gpu_count=", effective, " fake_cuda_backend=", fake,
        " streaming_buffer_chunks=", f.streaming_chunks, " slice_bytes=", f.slice_bytes,
        "). Increase pinned_memory.classes[name=engine].pool_bytes ",
        "or lower engine.streaming_buffer_chunks."));
  }
  LOG(INFO) << "Engine pinned pool startup check passed: capacity_slices=" << f.capacity_slices
            << " required_slices=" << required << " (detected_gpu_count=" << f.detected_gpu_count
            << ", effective_gpu_count=" << effective << ", fake_cuda_backend=" << fake
            << ", streaming_buffer_chunks=" << f.streaming_chunks << ")";
  return absl::OkStatus();
}

int32_t effective_tcp_conn_count(int32_t configured) {
  // An unset count (0 or less) becomes 8, while 1 is raised to 2 and 3 stays 3.
  return configured <= 0 ? 8 : std::max(configured, 2);
}

// Worked example: 4 buffers per flow and an unset connection count give 8 * 4 = 32 TCP slices plus
// a reserve of 4, so 36 are required. Ten expected GPU channels need (10 + 1) * 4 = 44. A comm_gpu
// pool of 40 slices passes the first check but has room for (40 - 4) / 4 = 9 channels, so it is
// refused with a recommendation of 44 slices.
absl::Status check_comm_staging(const StagingFigures& f) {
  // Negative counts become 0 before the cast, which would otherwise turn them into huge unsigned
  // values.
  const uint64_t bpf = f.buffers_per_flow > 0 ? static_cast<uint64_t>(f.buffers_per_flow) : 0;
  const uint64_t conn = static_cast<uint64_t>(effective_tcp_conn_count(f.tcp_conn_count));
  const uint64_t tcp_slices = saturating_mul(conn, bpf);
  const uint64_t required = saturating_add(tcp_slices, bpf);
  const uint64_t expected = f.expected_gpu_channels;
  const uint64_t expected_required =
      expected == 0 ? 0 : saturating_mul(saturating_add(expected, 1), bpf);
  const uint64_t s = f.gpu_slice_bytes;
  const uint64_t c = f.gpu_capacity_slices;
  const uint64_t capacity_bytes = saturating_mul(s, c);
  const uint64_t required_bytes = saturating_mul(s, required);
  // The larger need is taken, not the sum, because both are checked separately against the same
  // pool.
  const uint64_t recommended_bytes = saturating_mul(s, std::max(expected_required, required));
  const std::string lanes =
      absl::StrCat("[stager_reserve_slices=", bpf, ", tcp_transport_slices=", tcp_slices,
                   ", buffers_per_flow=", bpf, ", tcp_conn_count=", conn, "]");

  std::string sizing = absl::StrCat(
      "comm_gpu startup sizing: capacity_slices=", c, " (", format_byte_size(capacity_bytes), ")",
      " required_slices=", required, " (", format_byte_size(required_bytes), ") ", lanes,
      " expected_gpu_channels=", expected);
  if (expected == 0) {
    absl::StrAppend(&sizing, " recommended_pool_bytes>=", required_bytes, " (",
                    format_byte_size(required_bytes), ")");
  } else {
    absl::StrAppend(&sizing, " expected_channel_required_slices=", expected_required,
                    " recommended_pool_bytes>=", recommended_bytes, " (",
                    format_byte_size(recommended_bytes), ")");
  }
  // Logged ahead of the checks, so the figures are on record even when the configuration is
  // refused.
  LOG(INFO) << sizing;

  if (c < required) {
    // Cannot wrap, since this branch has c below required.
    const uint64_t missing = required - c;
    return absl::InvalidArgumentError(absl::StrCat(
        "pinned_memory.classes[name=comm_gpu] too small: capacity_slices=", c,
        " required_slices=", required, " slice_bytes=", s, " missing_slices=", missing, " (",
        format_byte_size(saturating_mul(s, missing)), ") ", lanes,
        " recommended_pool_bytes>=", required_bytes, " (", format_byte_size(required_bytes), ")"));
  }
  if (f.cpu_capacity_slices < bpf) {
    return absl::InvalidArgumentError(absl::StrCat(
        "pinned_memory.classes[name=comm_cpu] too small: capacity_slices=", f.cpu_capacity_slices,
        " required_slices=", bpf, " slice_bytes=", f.cpu_slice_bytes, " (buffers_per_flow=", bpf,
        ")"));
  }
  if (expected > 0) {
    // Whole channels that fit once the reserve is set aside. The bpf test prevents a division by
    // zero, and with no buffers the limit is 0, so a positive expectation is refused. The first
    // check already ensures c is at least bpf here, so the subtraction cannot wrap.
    const uint64_t limit = bpf == 0 ? 0 : (c < bpf ? 0 : c - bpf) / bpf;
    if (limit < expected) {
      // Matches the recommendation in the sizing line: a pool that passed the first check and
      // fails here has an expected need no smaller than the required one.
      const uint64_t recommended = saturating_mul(s, expected_required);
      return absl::InvalidArgumentError(absl::StrCat(
          "communicator.stager.expected_gpu_channels=", expected,
          " exceeds staging capacity: computed_limit=", limit, " (gpu_pool_slices=", c,
          " reserve=", bpf, " buffers_per_flow=", bpf,
          " required_slices_for_expected_channels=", expected_required,
          " recommended_pool_bytes>=", recommended, " (", format_byte_size(recommended),
          ")). Increase pinned_memory.classes[name=comm_gpu].pool_bytes or reduce "
          "expected_gpu_channels."));
    }
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon
