/*
 * Tests the memory snapshot and preflight, the byte formatters, the memfd probe and the checks of
 * pinned_startup_checks.h, mostly through tables of cases. Memory figures come from a fixture
 * directory handed over as MemoryInfoFiles, so the host's own limits do not affect those results.
 * The probe runs against the real kernel, and its failures are forced by seccomp filters installed
 * in child processes, because a filter stays for the life of the process. Where a case uses a
 * fixture, its name is also the directory name, so names shared between tests reuse one path.
 */
#include "daemon/app/startup_memory_preflight.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "daemon/app/pinned_startup_checks.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A fake /proc and /sys/fs/cgroup under TEST_TMPDIR. Files are written only when given.
class MemoryFixture {
 public:
  // TEST_TMPDIR must be set, since a path cannot be built from a null pointer.
  explicit MemoryFixture(const std::string& name)
      : root_(fs::path(std::getenv("TEST_TMPDIR")) / name) {
    // Files of an earlier run would otherwise survive: a leftover memory.max would turn a case
    // that wants no file into one with a limit.
    fs::remove_all(root_);
    // Output streams do not create directories, so the one behind "0::/svc" is made here. The
    // cgroup root stays without value files, which is what the "0::/" case relies on.
    fs::create_directories(root_ / "cgroup" / "svc");
    files_.proc_self_cgroup = root_ / "proc_self_cgroup";
    files_.cgroup_mount = root_ / "cgroup";
    files_.meminfo = root_ / "meminfo";
  }
  MemoryFixture& cgroup_line(const std::string& text) {
    return write(files_.proc_self_cgroup, text);
  }
  MemoryFixture& cgroup_file(const std::string& name, const std::string& text) {
    return write(root_ / "cgroup" / "svc" / name, text);
  }
  MemoryFixture& meminfo(const std::string& text) { return write(files_.meminfo, text); }
  const MemoryInfoFiles& files() const { return files_; }

 private:
  MemoryFixture& write(const fs::path& p, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the code under test opens the file. Truncation lets a test replace a value halfway through.
    std::ofstream(p, std::ios::trunc) << text;
    return *this;
  }
  fs::path root_;
  MemoryInfoFiles files_;
};

TEST(StartupMemorySnapshotTest, CgroupLimitElseMemAvailable) {
  struct Case {
    const char* name;
    const char* proc_cgroup;  // null: no file
    const char* max;          // null: no file
    const char* current;
    const char* stat;
    uint64_t want_available;
    const char* want_source;
  };
  // The MemTotal line comes first to show that other lines are skipped, and the tab and blanks
  // show that the separator may vary. 2048 kB is 2097152 bytes.
  const std::string meminfo = "MemTotal: 999 kB\nMemAvailable:\t  2048 kB\n";
  // In the first row 3221225472 - 1073741824 leaves 2 GiB used, so 6 of 8 GiB are available. In
  // the second, inactive 500 exceeds current 100, usage stops at 0 and the whole limit is
  // available. Without memory.stat, 1000 - 400 gives 600. The remaining rows each lack a usable
  // limit in a different way and must fall back.
  const Case cases[] = {
      {"limited", "1:cpu:/x\n0::/svc\n", "8589934592\n", "3221225472\n",
       "anon 5\ninactive_file 1073741824\n", 6 * kGiB, "cgroup_v2"},
      {"inactive_above_current", "0::/svc\n", "8589934592", "100", "inactive_file 500\n", 8 * kGiB,
       "cgroup_v2"},
      {"no_stat_file", "0::/svc\n", "1000", "400", nullptr, 600, "cgroup_v2"},
      {"unlimited", "0::/svc\n", "max\n", "3", "", 2048 * 1024, "meminfo"},
      {"root_cgroup_has_no_max", "0::/\n", nullptr, nullptr, nullptr, 2048 * 1024, "meminfo"},
      {"no_unified_line", "1:memory:/svc\n", "1000", "400", "", 2048 * 1024, "meminfo"},
      {"no_proc_file", nullptr, "1000", "400", "", 2048 * 1024, "meminfo"},
      {"garbage_max", "0::/svc\n", "lots", "400", "", 2048 * 1024, "meminfo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFixture fx(c.name);
    // Written for every case, so that a wrong choice of source shows up as a wrong figure and not
    // as a read error.
    fx.meminfo(meminfo);
    if (c.proc_cgroup) fx.cgroup_line(c.proc_cgroup);
    if (c.max) fx.cgroup_file("memory.max", c.max);
    if (c.current) fx.cgroup_file("memory.current", c.current);
    if (c.stat) fx.cgroup_file("memory.stat", c.stat);
    absl::StatusOr<StartupMemorySnapshot> snapshot = read_startup_memory_snapshot(fx.files());
    ASSERT_TRUE(snapshot.ok()) << snapshot.status();
    EXPECT_EQ(snapshot->available_bytes, c.want_available);
    EXPECT_EQ(snapshot->source, c.want_source);
    // The meminfo path leaves the cgroup fields absent; a value here would mean the two sources
    // were mixed.
    EXPECT_EQ(snapshot->memory_max.has_value(), std::string(c.want_source) == "cgroup_v2");
  }
}

TEST(StartupMemorySnapshotTest, MemInfoFailures) {
  struct Case {
    const char* name;
    const char* meminfo;  // null: no file
    absl::StatusCode want;
  };
  // No cgroup file is written, so each case goes straight to meminfo. A missing line and a missing
  // file share the NotFound code; a line that is there but unusable is Internal. The overflow row
  // has more digits than 64 bits hold.
  const Case cases[] = {
      {"no_line", "MemTotal: 1 kB\n", absl::StatusCode::kNotFound},
      {"no_digits", "MemAvailable: kB\n", absl::StatusCode::kInternal},
      {"overflow", "MemAvailable: 99999999999999999999999 kB\n", absl::StatusCode::kInternal},
      {"missing_file", nullptr, absl::StatusCode::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFixture fx(c.name);
    if (c.meminfo) fx.meminfo(c.meminfo);
    EXPECT_EQ(read_startup_memory_snapshot(fx.files()).status().code(), c.want);
  }
}

TEST(StartupMemoryPreflightTest, NeedsReservationPlusCappedHeadroom) {
  // 1 GiB pinned: headroom 107374182 bytes; 200 GiB: headroom capped at 10 GiB.
  struct Case {
    const char* name;
    uint64_t pinned, stable, reserve, available;
    bool ok;
  };
  // 1073741824 + 107374182 = 1181116006 bytes, the exact threshold; the rows one byte below it
  // must fail.
  const uint64_t one_gib_total = kGiB + 107374182;
  // The halves and quarters add up to the same 1 GiB, so a requirement left out of the sum would
  // let host_reserve_short pass. In saturating_sum the first two figures make 2^64 - 2; a wrapping
  // third addition would give about 2^63 and pass. The cap rows need 210 GiB, where an uncapped
  // tenth would ask for 220.
  const Case cases[] = {
      {"exactly_enough", kGiB, 0, 0, one_gib_total, true},
      {"one_byte_short", kGiB, 0, 0, one_gib_total - 1, false},
      {"stable_counts", kGiB / 2, kGiB / 2, 0, one_gib_total, true},
      {"host_reserve_counts", kGiB / 2, 0, kGiB / 2, one_gib_total, true},
      {"host_reserve_short", kGiB / 4, kGiB / 4, kGiB / 2, one_gib_total - 1, false},
      {"saturating_sum", UINT64_MAX / 2, UINT64_MAX / 2, UINT64_MAX / 2, UINT64_MAX - 1, false},
      {"cap_applies", 200 * kGiB, 0, 0, 210 * kGiB, true},
      {"cap_short", 200 * kGiB, 0, 0, 210 * kGiB - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFixture fx(c.name);
    // With usage 0 and no memory.stat, the available memory equals memory.max to the byte, which
    // the exact and one-short rows depend on.
    fx.cgroup_line("0::/svc\n")
        .cgroup_file("memory.max", std::to_string(c.available))
        .cgroup_file("memory.current", "0");
    absl::Status status = run_startup_memory_preflight(c.pinned, c.stable, c.reserve, fx.files());
    EXPECT_EQ(status.ok(), c.ok) << status;
    if (!c.ok) {
      EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted);
      EXPECT_TRUE(absl::StartsWith(status.message(), "Insufficient startup memory (cgroup v2): "))
          << status;
    }
  }
  // With no cgroup file the shorter message is used. The whole text is compared, so any change of
  // wording or rounding shows here.
  MemoryFixture fx("meminfo_short");
  fx.meminfo("MemAvailable: 1 kB\n");
  EXPECT_EQ(run_startup_memory_preflight(kGiB, 0, 0, fx.files()).message(),
            "Insufficient startup memory: available=1024B (0.00GiB) total_required=1181116006B "
            "(1.10GiB) (pinned=1073741824B (1.00GiB) stable=0B (0.00GiB) "
            "headroom=107374182B (0.10GiB))");
  // The same 1 GiB, split between pinned and reserve, gives the same total; only the host_reserve
  // part is added to the text.
  EXPECT_EQ(run_startup_memory_preflight(kGiB / 2, 0, kGiB / 2, fx.files()).message(),
            "Insufficient startup memory: available=1024B (0.00GiB) total_required=1181116006B "
            "(1.10GiB) (pinned=536870912B (0.50GiB) stable=0B (0.00GiB) host_reserve=536870912B "
            "(0.50GiB) headroom=107374182B (0.10GiB))");
}

// The inputs sit on the edges of the units: 1023 is the last plain byte count and 1024 the first
// in KiB. 1610612736 is 1.5 times 2^30.
TEST(StartupFormatTest, ByteFigures) {
  EXPECT_EQ(format_byte_size(0), "0B");
  EXPECT_EQ(format_byte_size(1023), "1023B");
  EXPECT_EQ(format_byte_size(1024), "1.00KiB");
  EXPECT_EQ(format_byte_size(1048576), "1.00MiB");
  EXPECT_EQ(format_byte_size(1610612736), "1.50GiB");
  EXPECT_EQ(format_bytes_with_gib(0), "0B (0.00GiB)");
  EXPECT_EQ(format_bytes_with_gib(1610612736), "1610612736B (1.50GiB)");
}

// The count includes the descriptor the iterator itself holds on the directory. It is there in
// every call, so two counts can be compared, but one alone is not exact.
int64_t open_descriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

// Which calls a filter refuses: every call of a number, or those whose argument's low 32 bits
// equal a value or have one of its bits set.
struct Refused {
  uint32_t nr;
  int arg = -1;  // -1: every call
  uint32_t value = 0;
  bool any_bit = false;
};

// Makes this process's system calls that `refused` names fail with EPERM. Only this process's own
// calls are filtered, all of its native ABI, so the architecture is not checked. False when the
// kernel refuses the filter.
bool refuse_system_calls(const Refused& refused) {
  // A filter loads 32 bits at a time while arguments are 64 bits wide; on a big-endian machine the
  // low half lies 4 bytes in.
  constexpr uint32_t kLowHalf = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
  const bool by_arg = refused.arg >= 0;
  // The program loads the call number and, on a mismatch, jumps to the final ALLOW. That jump
  // passes over the refusal alone, or over the argument's load and test as well, hence 1 or 3.
  // Adding an instruction in between means changing these offsets.
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused.nr, 0, static_cast<uint8_t>(by_arg ? 3 : 1)),
  };
  if (by_arg) {
    // Each argument takes 8 bytes, so argument 3 starts 24 bytes into args.
    program.push_back(
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * refused.arg) + kLowHalf));
    // A match falls through to the refusal and a mismatch skips that one instruction.
    program.push_back(
        BPF_JUMP(BPF_JMP | (refused.any_bit ? BPF_JSET : BPF_JEQ) | BPF_K, refused.value, 0, 1));
  }
  // The refused call returns EPERM without running, which ErrnoToStatus turns into the
  // PERMISSION_DENIED expected below.
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
  // The order matters: without privileges, the kernel accepts a filter only after no_new_privs is
  // set. Neither setting can be undone, so this is called in child processes only.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST(MemfdProbeTest, SealableFilesWorkHereAndNothingIsLeftOpen) {
  // Equal counts before and after show that the success path closes its memfd.
  const auto before = open_descriptors();
  EXPECT_TRUE(probe_memfd_support().ok());
  EXPECT_EQ(open_descriptors(), before);
}

// Each step of the probe is one the daemon's shared memory needs: when the kernel refuses it (here
// a filter in a child process), the probe fails naming that step and leaves nothing open. A probe
// that skipped a step, the seals above all, would pass a host whose memfds the daemon cannot seal.
TEST(MemfdProbeTest, EachStepTheKernelRefusesFailsTheProbe) {
  {  // whether this kernel takes filters at all
    // Tried in a child so that the test process itself stays unfiltered.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (child == 0) _exit(refuse_system_calls({__NR_memfd_create}) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that was killed or could not install the filter means the environment forbids it, so
    // the test is skipped and not failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no seccomp filters here";
  }
  struct Case {
    const char* name;
    Refused refused;
    const char* says;  // a regular expression
  };
  // Each row refuses one step and leaves the earlier ones working. For fcntl only the F_ADD_SEALS
  // command (argument 1) is refused. For mmap the flags (argument 3) are tested for the MAP_SHARED
  // bit, since other flags may be set with it; private mappings still work, as the allocator may
  // need them.
  const Case cases[] = {
      {"create", {__NR_memfd_create}, "memfd_create probe failed"},
      {"size", {__NR_ftruncate}, "ftruncate probe failed"},
      {"seal", {__NR_fcntl, 1, F_ADD_SEALS}, "fcntl\\(F_ADD_SEALS\\) probe failed"},
      {"shared_mapping",
       {__NR_mmap, 3, MAP_SHARED, /*any_bit=*/true},
       "mmap\\(MAP_SHARED\\) probe failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block runs in a child process. It exits with 3 when the filter cannot be installed, with
    // 1 when the probe passes or the descriptor count changes, and with 0 when it fails as wanted.
    // The status is printed to stderr because that is the text the pattern is matched against.
    EXPECT_EXIT(
        {
          if (!refuse_system_calls(c.refused)) _exit(3);
          const int64_t before = open_descriptors();
          const absl::Status probed = probe_memfd_support();
          std::fprintf(stderr, "%s\n", probed.ToString().c_str());
          _exit(!probed.ok() && open_descriptors() == before ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), absl::StrCat("PERMISSION_DENIED: ", c.says));
  }
}

TEST(PinnedStartupChecksTest, CgroupLimitMustHoldTheReservation) {
  MemoryFixture fx("cgroup_limit");
  // No memory.current is written: the check passes or fails on the limit alone. A reservation
  // equal to the limit passes and one byte more fails.
  fx.cgroup_line("0::/svc\n").cgroup_file("memory.max", "1000\n");
  EXPECT_TRUE(check_cgroup_memory_limit(1000, fx.files()).ok());
  EXPECT_EQ(check_cgroup_memory_limit(1001, fx.files()).ToString(),
            "INVALID_ARGUMENT: cgroup memory.max too small for pinned+stable startup "
            "reservation: required=1001 memory.max=1000");
  // "max" means no limit, so even the largest reservation passes.
  fx.cgroup_file("memory.max", "max\n");
  EXPECT_TRUE(check_cgroup_memory_limit(UINT64_MAX, fx.files()).ok());
  EXPECT_EQ(saturating_add(UINT64_MAX, 1), UINT64_MAX);
}

TEST(PinnedStartupChecksTest, MemlockOnlyWarns) {
  // An absent limit stands for unlimited. A limit equal to the pinned total gives no warning
  // either.
  EXPECT_FALSE(memlock_warning(kGiB, std::nullopt).has_value());  // unlimited
  EXPECT_FALSE(memlock_warning(64 * 1024, 64 * 1024).has_value());
  EXPECT_EQ(*memlock_warning(kGiB, 64 * 1024),
            "RLIMIT_MEMLOCK may be too small for pinned pool registration: "
            "pinned_total=1073741824 memlock_limit=65536. cudaHostRegister may fail during "
            "startup.");
}

TEST(PinnedStartupChecksTest, EngineClassCoversOneWindowPerGpu) {
  struct Case {
    const char* name;
    EngineCoverage figures;
    bool ok;
  };
  // Required slices are the streaming chunks times the GPUs: 16 for one and 64 for four. The fake
  // backend counts as one GPU even when 8 are given, so 16 are enough. With no GPU and the real
  // backend the check passes with no capacity at all.
  const Case cases[] = {
      {"one_gpu_16_chunks", {16, 4096, 16, 1, false}, true},
      {"one_gpu_short", {15, 4096, 16, 1, false}, false},
      {"four_gpus", {64, 4096, 16, 4, false}, true},
      {"four_gpus_short", {63, 4096, 16, 4, false}, false},
      {"fake_backend_counts_one", {16, 4096, 16, 8, true}, true},
      {"no_gpu_real_backend_skips", {0, 4096, 16, 0, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status status = check_engine_coverage(c.figures);
    EXPECT_EQ(status.ok(), c.ok) << status;
  }
  EXPECT_EQ(check_engine_coverage({15, 4096, 16, 1, false}).ToString(),
            "INVALID_ARGUMENT: pinned_memory.classes[name=engine] cannot cover GPU concurrency: "
            "capacity_slices=15 required_slices=16 (detected_gpu_count=1 effective_gpu_count=1 "
            "fake_cuda_backend=false streaming_buffer_chunks=16 slice_bytes=4096). Increase "
            "pinned_memory.classes[name=engine].pool_bytes or lower "
            "engine.streaming_buffer_chunks.");
  // 8 MiB is two slices of 4 MiB; 6 MiB would leave half a slice over.
  EXPECT_TRUE(check_engine_chunk_alignment(8 << 20, 4 << 20).ok());
  EXPECT_EQ(check_engine_chunk_alignment(6 << 20, 4 << 20).ToString(),
            "INVALID_ARGUMENT: engine.artifact_chunk_bytes must be a multiple of "
            "pinned_memory.classes[name=engine].slice_bytes");
}

TEST(PinnedStartupChecksTest, CommunicatorStagingSizing) {
  // Zero and negative counts become the default of 8, a count of 1 is raised to 2, and 5 is kept.
  EXPECT_EQ(effective_tcp_conn_count(0), 8);
  EXPECT_EQ(effective_tcp_conn_count(-3), 8);
  EXPECT_EQ(effective_tcp_conn_count(1), 2);
  EXPECT_EQ(effective_tcp_conn_count(5), 5);

  const uint64_t mib = 1 << 20;
  struct Case {
    const char* name;
    StagingFigures figures;
    std::string want_prefix;  // empty: passes
  };
  // The GPU class needs its reserve plus buffers per flow times connections: 4 + 4 * 2 = 12
  // slices. A connection count of 0 becomes 8, so 4 + 4 * 8 = 36. Three expected channels need 4 +
  // 3 * 4 = 16 slices; with 15, only (15 - 4) / 4 = 2 channels fit. The CPU class is checked on
  // its own, so 1000 GPU slices do not make up for its missing one.
  const Case cases[] = {
      {"exact_12_slices", {mib, 12, mib, 4, 4, 2, 0}, ""},
      {"gpu_11_slices",
       {mib, 11, mib, 4, 4, 2, 0},
       "INVALID_ARGUMENT: pinned_memory.classes[name=comm_gpu] too small: capacity_slices=11 "
       "required_slices=12 slice_bytes=1048576 missing_slices=1 (1.00MiB) "
       "[stager_reserve_slices=4, tcp_transport_slices=8, buffers_per_flow=4, tcp_conn_count=2] "
       "recommended_pool_bytes>=12582912 (12.00MiB)"},
      {"expected_channels_fit", {mib, 20, mib, 4, 4, 2, 3}, ""},
      {"expected_channels_exceed",
       {mib, 15, mib, 4, 4, 2, 3},
       "INVALID_ARGUMENT: communicator.stager.expected_gpu_channels=3 exceeds staging capacity: "
       "computed_limit=2 (gpu_pool_slices=15 reserve=4 buffers_per_flow=4 "
       "required_slices_for_expected_channels=16 recommended_pool_bytes>=16777216 (16.00MiB)). "
       "Increase pinned_memory.classes[name=comm_gpu].pool_bytes or reduce "
       "expected_gpu_channels."},
      {"cpu_class_short_despite_big_gpu",
       {mib, 1000, 4096, 3, 4, 2, 0},
       "INVALID_ARGUMENT: pinned_memory.classes[name=comm_cpu] too small: capacity_slices=3 "
       "required_slices=4 slice_bytes=4096 (buffers_per_flow=4)"},
      {"default_conn_count_needs_36",
       {mib, 35, mib, 4, 4, 0, 0},
       "INVALID_ARGUMENT: pinned_memory.classes[name=comm_gpu] too small: capacity_slices=35 "
       "required_slices=36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status status = check_comm_staging(c.figures);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      // Only the start is compared, so a row may stop before the sizes and advice that end the
      // message.
      EXPECT_TRUE(absl::StartsWith(status.ToString(), c.want_prefix)) << status;
    }
  }
}

}  // namespace
}  // namespace marrowgate::daemon
