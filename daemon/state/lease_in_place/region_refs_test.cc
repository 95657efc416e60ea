#include "daemon/state/lease_in_place/region_refs.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/process_owner.h"
#include "core/cuda/cuda_backend.h"
#include "daemon/state/handles/region_registry.h"
#include "daemon/state/lease_in_place/lip_mapping.h"
#include "daemon/state/testing/device_buffer.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

class RegionRefsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cuda::is_fake_backend()); }

  std::string region_(RegionRegistry::RegionKind kind, uint64_t size, std::string attachment) {
    RegionRegistry::RegionSpec spec;
    spec.kind = kind;
    spec.device_id = kind == RegionRegistry::RegionKind::kVram ? 0 : -1;
    spec.owner_pid = self_;
    spec.size_bytes = size;
    spec.daemon_managed = kind == RegionRegistry::RegionKind::kHostShared;
    spec.attachment = std::move(attachment);
    absl::StatusOr<RegionRegistry::RegionDescription> region = regions_.register_region(spec);
    EXPECT_TRUE(region.ok()) << region.status();
    return region.ok() ? region->region_id : "";
  }
  uint64_t refs_on_(const std::string& region_id) {
    return regions_.reference_count(region_id).value_or(~0ull);
  }

  RegionRegistry regions_{RegionRegistry::Options{}};
  const int32_t self_ = getpid();
};

// Every counted reference is given back, and a failed release does not stop the ones after it:
// with one reference held and three counted, the second and the third release both run (and
// both fail), and the next region of the table is still released.
TEST_F(RegionRefsTest, ReleaseGoesOnAfterAFailedRelease) {
  const std::string over = region_(RegionRegistry::RegionKind::kHostShared, 4096, "");
  const std::string next = region_(RegionRegistry::RegionKind::kHostShared, 4096, "");
  ASSERT_TRUE(regions_.acquire_ref(over, self_).ok());
  ASSERT_TRUE(regions_.acquire_ref(next, self_).ok());
  ASSERT_TRUE(regions_.acquire_ref(next, self_).ok());

  common::memory::testing::LogCapture log;
  release_region_refs(&regions_, {{over, 3}, {next, 2}});
  EXPECT_EQ(refs_on_(over), 0u);
  EXPECT_EQ(refs_on_(next), 0u);
  EXPECT_EQ(log.count("release_region_refs: release failed for region=" + over + ": "), 2)
      << log.text();
  EXPECT_EQ(log.count("release_region_refs: release failed for region=" + next), 0);

  // An empty table and a missing registry do nothing.
  release_region_refs(&regions_, {});
  release_region_refs(nullptr, {{over, 1}});
  EXPECT_EQ(log.count("release_region_refs"), 2);
}

TEST_F(RegionRefsTest, AnArmedGuardGivesBackWhatItCountedAndADismissedOneNothing) {
  const std::string region = region_(RegionRegistry::RegionKind::kHostShared, 4096, "");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(regions_.acquire_ref(region, self_).ok());
  {
    RegionRefGuard guard(&regions_);
    guard.add(region);
    guard.add(region);
    EXPECT_EQ(guard.refs().at(region), 2);
  }
  EXPECT_EQ(refs_on_(region), 1u);
  {
    RegionRefGuard guard(&regions_);
    guard.add(region);
    guard.dismiss();
    EXPECT_TRUE(guard.refs().empty());
  }
  EXPECT_EQ(refs_on_(region), 1u);
}

// Storage entries of one operation share the cache: one mapping per handle or region and one
// reference per region, however many entries name it; a reference whose later step fails stays
// counted in the guard, which gives it back once.
TEST_F(RegionRefsTest, ResolveStorageMappingSharesMappingsAndCountsEachRegionOnce) {
  testing::DeviceBuffer buffer(64, 3);
  const std::string vram = region_(RegionRegistry::RegionKind::kVram, 64, buffer.handle);
  const std::string host = region_(RegionRegistry::RegionKind::kHostShared, 4096, "");
  {
    lip::MappingCache cache;
    RegionRefGuard guard(&regions_);
    const RegisterStorageMeta lo{"lo", 0, "", 32, vram, 0};
    const RegisterStorageMeta hi{"hi", 0, "", 32, vram, 32};
    absl::StatusOr<const cuda::IpcMapping*> a =
        lip::resolve_storage_mapping(lo, cache, guard, &regions_, common::current_owner(self_));
    absl::StatusOr<const cuda::IpcMapping*> b =
        lip::resolve_storage_mapping(hi, cache, guard, &regions_, common::current_owner(self_));
    ASSERT_TRUE(a.ok()) << a.status();
    ASSERT_TRUE(b.ok()) << b.status();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(refs_on_(vram), 1u);

    const RegisterStorageMeta h1{"h1", 0, buffer.handle, 32, "", 0};
    const RegisterStorageMeta h2{"h2", 0, buffer.handle, 32, "", 32};
    absl::StatusOr<const cuda::IpcMapping*> c =
        lip::resolve_storage_mapping(h1, cache, guard, &regions_, common::current_owner(self_));
    absl::StatusOr<const cuda::IpcMapping*> d =
        lip::resolve_storage_mapping(h2, cache, guard, &regions_, common::current_owner(self_));
    ASSERT_TRUE(c.ok()) << c.status();
    ASSERT_TRUE(d.ok()) << d.status();
    EXPECT_EQ(*c, *d);
    EXPECT_EQ(cache.size(), 2u);

    // A host region takes its reference, then its VRAM lookup fails.
    const RegisterStorageMeta not_vram{"host", 0, "", 32, host, 0};
    absl::StatusOr<const cuda::IpcMapping*> e = lip::resolve_storage_mapping(
        not_vram, cache, guard, &regions_, common::current_owner(self_));
    EXPECT_EQ(e.status().code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(e.status().message(), "region is not VRAM-backed");
    EXPECT_EQ(refs_on_(host), 1u);
    EXPECT_EQ(guard.refs().at(host), 1);

    const RegisterStorageMeta neither{"none", 0, "", 32, "", 0};
    absl::StatusOr<const cuda::IpcMapping*> f = lip::resolve_storage_mapping(
        neither, cache, guard, &regions_, common::current_owner(self_));
    EXPECT_EQ(f.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(f.status().message(), "storage entry missing source handle or region");
  }
  common::memory::testing::LogCapture log;
  EXPECT_EQ(refs_on_(vram), 0u);
  EXPECT_EQ(refs_on_(host), 0u);
  EXPECT_EQ(log.count("release failed"), 0);
}

}  // namespace
}  // namespace marrowgate::daemon
