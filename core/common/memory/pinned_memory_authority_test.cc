/*
 * Exercises PinnedMemoryAuthority through its public interface: building from a class list,
 * exact-name lookup, validation messages, deferred page-locking, NUMA placement and pools that
 * cannot be allocated. The tests fill a Config, mostly from one shared three-class layout, pass it
 * to create() and inspect the returned status or the pools reached by name. The registration tests
 * also steer the fake CUDA backend, arming a number of failures and counting live registrations.
 * Those counts are absolute, so they rely on earlier pools having dropped their registrations when
 * they were destroyed.
 */
#include "core/common/memory/pinned_memory_authority.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/memory/testing/log_capture.h"
#include "core/cuda/cuda_backend_fake.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::common::memory {
namespace {

using ::marrowgate::common::memory::testing::LogCapture;
using ::marrowgate::cuda::fake_backend::fail_next_host_registers;
using ::marrowgate::cuda::fake_backend::host_registration;
using ::marrowgate::cuda::fake_backend::host_registration_count;
using ::std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using ClassConfig = PinnedMemoryAuthority::ClassConfig;

// The shift fits in an int and the result is then widened, so products such as 256 * kMiB are
// computed in 64 bits.
constexpr uint64_t kMiB = 1 << 20;

// Leaves rdma_preregister, numa_node and numa_prefault at their defaults, so a class asks for no
// NUMA binding until a test sets one.
ClassConfig cls(std::string name, uint64_t slice_bytes, uint64_t pool_bytes) {
  ClassConfig c;
  c.name = std::move(name);
  c.slice_bytes = slice_bytes;
  c.pool_bytes = pool_bytes;
  return c;
}

// The pools add up to 256 + 32 + 8 = 296 MiB. Tests that need the single-class path of create()
// cut the list with resize(1), which keeps "engine".
std::vector<ClassConfig> daemon_classes() {
  return {cls("engine", 16 * kMiB, 256 * kMiB), cls("comm_gpu", 4 * kMiB, 32 * kMiB),
          cls("comm_cpu", 1 * kMiB, 8 * kMiB)};
}

TEST(PinnedMemoryAuthorityTest, BuildsOnePoolPerClass) {
  PinnedMemoryAuthority::Config config;
  config.total_bytes = 1;  // replaced by the sum
  config.allocation_timeout = absl::Seconds(7);
  config.classes = daemon_classes();
  auto authority = PinnedMemoryAuthority::create(std::move(config));
  ASSERT_TRUE(authority.ok()) << authority.status();

  // ElementsAre checks the order as well: names come back as configured, not sorted.
  EXPECT_THAT((*authority)->class_names(), ElementsAre("engine", "comm_gpu", "comm_cpu"));
  EXPECT_EQ((*authority)->total_bytes(), 296 * kMiB);
  // total_bytes() is the configured sum, while this value is counted from the pools' slices: 16 x
  // 16 + 8 x 4 + 8 x 1 = 296 MiB. Equality shows that the pools were built at their full size.
  EXPECT_EQ((*authority)->committed_bytes(), 296 * kMiB);
  EXPECT_EQ((*authority)->allocation_timeout(), absl::Seconds(7));
  auto engine = (*authority)->pool_for_class("engine");
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ((*engine)->name(), "engine");
  EXPECT_EQ((*engine)->chunk_size(), 16 * kMiB);
  EXPECT_EQ((*engine)->total_slices(), 16u);
  auto comm_cpu = (*authority)->class_config("comm_cpu");
  ASSERT_TRUE(comm_cpu.ok());
  EXPECT_EQ(comm_cpu->pool_bytes, 8 * kMiB);

  // Lookups are exact and case-sensitive.
  for (const char* unknown : {"Engine", "engine ", ""}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ((*authority)->pool_for_class(unknown).status(),
              absl::InvalidArgumentError(std::string("Unknown pinned_memory class: ") + unknown));
    EXPECT_EQ((*authority)->class_config(unknown).status().code(),
              absl::StatusCode::kInvalidArgument);
  }
}

// Whole Status values are compared, so each message must match exactly. The last two cases fix the
// order of checks: an empty name in the first class wins over a later duplicate, and a valid first
// class does not hide an invalid second one.
TEST(PinnedMemoryAuthorityTest, RejectsTheFirstInvalidClass) {
  struct Case {
    const char* name;
    std::vector<ClassConfig> classes;
    const char* want;
  };
  // Sizes are chosen so that only the intended check fails. 12000 is a multiple of 6000, but 6000
  // leaves 1904 over a page; 10000 leaves 1808 over two slices of 4096.
  const Case cases[] = {
      {"no_classes", {}, "pinned_memory.classes must be non-empty"},
      {"empty_name", {cls("", 4096, 4096)}, "pinned_memory.classes[].name must be non-empty"},
      {"zero_slice",
       {cls("engine", 0, 4096)},
       "pinned_memory.classes[name=engine].slice_bytes must be > 0"},
      {"slice_not_page_multiple",
       {cls("engine", 6000, 12000)},
       "pinned_memory.classes[name=engine].slice_bytes=6000 must be a multiple of 4096 bytes"},
      {"zero_pool",
       {cls("engine", 4096, 0)},
       "pinned_memory.classes[name=engine].pool_bytes must be > 0"},
      {"pool_not_slice_multiple",
       {cls("engine", 4096, 10000)},
       "pinned_memory.classes[name=engine].pool_bytes=10000 must be a multiple of "
       "slice_bytes=4096"},
      {"duplicate",
       {cls("engine", 4096, 4096), cls("engine", 8192, 8192)},
       "Duplicate pinned_memory class name: engine"},
      {"empty_name_before_duplicate",
       {cls("", 4096, 4096), cls("engine", 4096, 4096), cls("engine", 4096, 4096)},
       "pinned_memory.classes[].name must be non-empty"},
      {"later_class_invalid",
       {cls("engine", 4096, 4096), cls("comm_gpu", 4096, 0)},
       "pinned_memory.classes[name=comm_gpu].pool_bytes must be > 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinnedMemoryAuthority::Config config;
    config.classes = c.classes;
    EXPECT_EQ(PinnedMemoryAuthority::create(std::move(config)).status(),
              absl::InvalidArgumentError(c.want));
  }
}

// Runs with one class and with three because pools are handled in parallel only when there are
// several; both paths must refuse before registration and serve after it.
TEST(PinnedMemoryAuthorityTest, DeferredPoolsServeOnlyAfterRegistration) {
  for (size_t class_count : {1u, 3u}) {
    SCOPED_TRACE(class_count);
    PinnedMemoryAuthority::Config config;
    config.classes = daemon_classes();
    config.classes.resize(class_count);
    config.defer_host_registration = true;
    auto authority = PinnedMemoryAuthority::create(std::move(config));
    ASSERT_TRUE(authority.ok()) << authority.status();

    std::vector<std::shared_ptr<PinnedBufferPool>> pools;
    for (const std::string& name : (*authority)->class_names()) {
      // The inner dereference unwraps the authority and the outer one the lookup result. The names
      // come from the authority itself, so the lookup has a value to unwrap.
      pools.push_back(*(*authority)->pool_for_class(name));
    }
    std::vector<void*> out;
    for (const auto& pool : pools) {
      // With a zero timeout the pool answers at once, and -1 is an outright refusal rather than a
      // count of slices still awaited.
      EXPECT_EQ(pool->allocate(pool->chunk_size(), &out, milliseconds(0), "early"), -1);
    }
    ASSERT_TRUE((*authority)->ensure_host_registered().ok());
    // The repeat finds the pools registered already and must succeed without registering them
    // again.
    EXPECT_TRUE((*authority)->ensure_host_registered().ok());
    for (const auto& pool : pools) {
      EXPECT_EQ(pool->allocate(pool->chunk_size(), &out, milliseconds(0), "late"), 0);
      EXPECT_EQ(pool->deallocate(out), 0);
    }
  }
}

// One pool failing its deferred registration fails the call with the class named; the pools that
// succeeded stay registered, and a repeat registers the rest without registering any pool twice
// (the simulated backend refuses that, as the GPU runtime does).
TEST(PinnedMemoryAuthorityTest, FailedDeferredRegistrationIsNamedAndARepeatCompletesIt) {
  PinnedMemoryAuthority::Config config;
  config.classes = daemon_classes();
  config.defer_host_registration = true;
  auto authority = PinnedMemoryAuthority::create(std::move(config));
  ASSERT_TRUE(authority.ok()) << authority.status();

  // Arms a single failure. The three pools register in parallel, so any of them may hit it, which
  // is why the checks below do not expect a particular class name.
  fail_next_host_registers(1, absl::InternalError("injected"));
  const absl::Status failed = (*authority)->ensure_host_registered();
  EXPECT_EQ(failed.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(failed.message(), HasSubstr("host registration failed for pinned pool "));
  EXPECT_THAT(failed.message(), HasSubstr(": injected"));
  // Three attempts less the injected failure: two pools stay registered although the call failed.
  EXPECT_EQ(host_registration_count(), 2u);

  ASSERT_TRUE((*authority)->ensure_host_registered().ok());
  // Only the pool that failed is registered now, 2 + 1 = 3.
  EXPECT_EQ(host_registration_count(), 3u);
  for (const std::string& name : (*authority)->class_names()) {
    SCOPED_TRACE(name);
    std::shared_ptr<PinnedBufferPool> pool = *(*authority)->pool_for_class(name);
    const PinnedBufferPool::Region slab = pool->regions().at(0);
    // The slab must be registered from its base over its full length, not in part.
    EXPECT_EQ(host_registration(slab.base), slab.length);
  }
  // Resets the shared_ptr held inside the StatusOr. The pool copies of the loop above are gone by
  // now, so this drops the last references and the pools unregister their slabs.
  authority->reset();
  EXPECT_EQ(host_registration_count(), 0u);
}

// Without deferral create() does the registering, so one injected failure fails it. With three
// classes the other two pools may have registered by then, and the zero count shows that they were
// undone.
TEST(PinnedMemoryAuthorityTest, FailedRegistrationAtCreationLeavesNothingRegistered) {
  for (size_t class_count : {1u, 3u}) {
    SCOPED_TRACE(class_count);
    PinnedMemoryAuthority::Config config;
    config.classes = daemon_classes();
    config.classes.resize(class_count);
    // Armed anew in each round, since the round before used up its failure.
    fail_next_host_registers(1, absl::InternalError("injected"));
    EXPECT_FALSE(PinnedMemoryAuthority::create(std::move(config)).ok());
    EXPECT_EQ(host_registration_count(), 0u);
  }
}

// The class's NUMA placement is applied only when it is the only class.
TEST(PinnedMemoryAuthorityTest, AppliesNumaPlacementOnlyToASingleClass) {
  for (size_t class_count : {1u, 3u}) {
    SCOPED_TRACE(class_count);
    PinnedMemoryAuthority::Config config;
    config.classes = daemon_classes();
    config.classes.resize(class_count);
    config.classes[0].numa_node = 1000;  // no such node: binding is attempted and fails
    config.classes[0].numa_prefault = true;
    // Must exist before create() runs, because the binding attempt shows only in the log.
    LogCapture log;
    auto authority = PinnedMemoryAuthority::create(std::move(config));
    // A failed binding is not an error: the authority is still built, and the failure is just
    // logged.
    ASSERT_TRUE(authority.ok()) << authority.status();
    if (class_count == 1) {
      EXPECT_THAT(log.text(), HasSubstr("mbind(MPOL_BIND) failed (numa_node=1000)"));
    } else {
      EXPECT_THAT(log.text(), Not(HasSubstr("mbind")));
    }
  }
}

TEST(PinnedMemoryAuthorityTest, ReportsAPoolThatCannotBeBuilt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer allocator aborts on impossible sizes instead of failing";
#endif
  // 2^62 is a multiple of 4096, so this size passes validation and the failure comes from the slab
  // allocation itself.
  constexpr uint64_t kImpossible = uint64_t{1} << 62;
  const std::string slab_failure =
      "PinnedBufferPool: aligned_alloc failed for slab size " + std::to_string(kImpossible);
  struct Case {
    const char* name;
    std::vector<ClassConfig> classes;
    std::string want;
  };
  // A single class reports the pool's own message. Built in parallel, the message gains a prefix
  // naming the class, and the two small pools beside it do not hide the failure.
  const Case cases[] = {
      {"single", {cls("engine", 4096, kImpossible)}, slab_failure},
      {"parallel",
       {cls("engine", 4096, 4096), cls("huge", 4096, kImpossible), cls("comm_cpu", 4096, 4096)},
       "PinnedBufferPool construction threw for class huge: " + slab_failure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinnedMemoryAuthority::Config config;
    config.classes = c.classes;
    EXPECT_EQ(PinnedMemoryAuthority::create(std::move(config)).status(),
              absl::InternalError(c.want));
  }
}

}  // namespace
}  // namespace marrowgate::common::memory
