#include "core/store/replica/cpu_va_sink.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

const loading::ReplicaKey kKey{"sink", std::nullopt, DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, 0};

// What a sink missing its authority or its plan function refuses, and what it refuses first: a
// write past the total size is refused before the missing authority is looked at, and a refused
// write neither moves the cursor nor counts.
TEST(CpuVaSinkTest, RefusesWithoutItsAuthorityOrPlanFunction) {
  CpuVaSink sink({nullptr, kKey, nullptr, 100});
  const std::string bytes(10, 'x');
  struct Case {
    const char* name;
    uint64_t offset, len;
    absl::Status want;
  };
  const Case cases[] = {
      {"inside", 0, 10, absl::FailedPreconditionError("CpuVaSink: UMA handle is null")},
      {"ends_at_total", 90, 10, absl::FailedPreconditionError("CpuVaSink: UMA handle is null")},
      {"past_total", 95, 10,
       absl::InvalidArgumentError("CpuVaSink: write would exceed total size")},
      {"sum_overflows", 1, std::numeric_limits<uint64_t>::max(),
       absl::InvalidArgumentError("CpuVaSink: write would exceed total size")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sink.write_at(c.offset, bytes.data(), c.len), c.want);
  }
  EXPECT_EQ(sink.write(bytes.data(), 10),
            absl::FailedPreconditionError("CpuVaSink: UMA handle is null"));
  EXPECT_EQ(sink.bytes_written(), 0u);
  const loader::ByteRange range{0, 10};
  EXPECT_EQ(sink.plan_direct_write(&range, 1).status(),
            absl::FailedPreconditionError("CpuVaSink: plan_direct_write_fn is null"));
  EXPECT_TRUE(sink.close().ok());
}

// With its authority the sink writes into the replica's host region: positioned writes where they
// say, sequential ones at the cursor, which moves only on success.
TEST(CpuVaSinkTest, WritesIntoTheHostRegionAtTheirOffsets) {
  auto authority = replica::UnifiedMemoryAuthority::create(4096, /*memfd_backed=*/true);
  ASSERT_TRUE(authority->allocate_replica(kKey, 100).ok());
  CpuVaSink sink({authority, kKey, nullptr, 100});
  ASSERT_TRUE(sink.write_at(60, "tail", 4).ok());
  ASSERT_TRUE(sink.write("head", 4).ok());
  EXPECT_FALSE(sink.write(std::string(97, 'y').data(), 97).ok());
  ASSERT_TRUE(sink.write("next", 4).ok());
  EXPECT_EQ(sink.bytes_written(), 12u);
  const auto* base = static_cast<const char*>(authority->cpu_base(kKey));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(std::string(base, 8), "headnext");
  EXPECT_EQ(std::string(base + 60, 4), "tail");
}

}  // namespace
}  // namespace marrowgate::store::replica
