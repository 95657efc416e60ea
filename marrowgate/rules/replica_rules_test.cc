/*
 * Checks which replica transport records keep their keys and sizes when reported, and which memory
 * records name a local replica. The first test runs a table of export states and lists; the second
 * changes one record step by step.
 */
#include "marrowgate/rules/replica_rules.h"

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace marrowgate::rules {
namespace {

using common::v1::ReplicaTransportMetadata;

// Each row but the first two breaks a single condition, so a failing row points at the check that
// changed.
TEST(ReportableTransportTest, ReportsKeysOnlyForConsistentExports) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    ReplicaTransportMetadata::ExportState state;
    std::vector<uint64_t> sizes;
    // The number of keys is separate from `sizes` so that a row can make the two lists differ in
    // length.
    int keys;
    std::optional<uint64_t> memory_size;
    bool want_listed;
  };
  // Sizes 4 and 6 add up to 10: a memory size of 10 matches, 11 does not, and an unknown one skips
  // the comparison.
  const Case cases[] = {
      {"exportable", ReplicaTransportMetadata::EXPORT_STATE_EXPORTABLE, {4, 6}, 2, 10, true},
      {"draining_size_unknown",
       ReplicaTransportMetadata::EXPORT_STATE_DRAINING,
       {4, 6},
       2,
       std::nullopt,
       true},
      {"presence_only", ReplicaTransportMetadata::EXPORT_STATE_PRESENCE_ONLY, {4, 6}, 2, 10, false},
      {"unspecified", ReplicaTransportMetadata::EXPORT_STATE_UNSPECIFIED, {4, 6}, 2, 10, false},
      {"length_mismatch", ReplicaTransportMetadata::EXPORT_STATE_EXPORTABLE, {4, 6}, 1, 10, false},
      {"zero_size", ReplicaTransportMetadata::EXPORT_STATE_EXPORTABLE, {0, 10}, 2, 10, false},
      {"sum_differs", ReplicaTransportMetadata::EXPORT_STATE_EXPORTABLE, {4, 6}, 2, 11, false},
      // The wrapped sum would be 1 and match; an overflowing sum is refused instead.
      {"sum_overflows", ReplicaTransportMetadata::EXPORT_STATE_EXPORTABLE, {kMax, 2}, 2, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplicaTransportMetadata metadata;
    metadata.set_export_state(c.state);
    metadata.set_export_generation(3);
    metadata.set_verification_json("{}");
    for (const uint64_t size : c.sizes) metadata.add_buffer_sizes(size);
    for (int i = 0; i < c.keys; ++i) metadata.add_remote_memory_keys("k" + std::to_string(i));
    const ReplicaTransportMetadata got = reportable_transport(metadata, c.memory_size);
    // The generation and verification document are checked before the branch because they must
    // survive in both outcomes.
    EXPECT_EQ(got.export_generation(), 3u);
    EXPECT_EQ(got.verification_json(), "{}");
    if (c.want_listed) {
      // Comparing the serialized form shows a change in any field, including those this test does
      // not name.
      EXPECT_EQ(got.SerializeAsString(), metadata.SerializeAsString());
    } else {
      EXPECT_EQ(got.export_state(), ReplicaTransportMetadata::EXPORT_STATE_PRESENCE_ONLY);
      EXPECT_EQ(got.remote_memory_keys_size(), 0);
      EXPECT_EQ(got.buffer_sizes_size(), 0);
    }
  }
}

// The same record is reused throughout, so values set for the GPU part are still there in the
// later parts.
TEST(LocalReplicaLocationTest, OnlyHostAndGpuRecordsNameALocalReplica) {
  common::v1::MemoryInfo info;
  info.set_memory_type(common::v1::MEMORY_TYPE_GPU);
  info.set_device_id(3);
  info.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_VIEW);
  info.mutable_byte_space()->set_id("bview");
  std::optional<LocalReplicaLocation> gpu = local_replica_location(info);
  ASSERT_TRUE(gpu.has_value());
  EXPECT_TRUE(gpu->on_gpu);
  EXPECT_EQ(gpu->device_id, 3u);
  EXPECT_EQ(gpu->view_id, "bview");

  // The device id of 3 and the id "bview" remain set here, which shows that a host record takes no
  // view from a canonical byte space.
  info.set_memory_type(common::v1::MEMORY_TYPE_RAM);
  info.mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);  // id ignored
  std::optional<LocalReplicaLocation> host = local_replica_location(info);
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->on_gpu);
  EXPECT_EQ(host->view_id, "");

  // The cast gives a raw number in place of a named memory type; like disk and unspecified, it
  // must yield no location.
  for (const auto type : {common::v1::MEMORY_TYPE_DISK, common::v1::MEMORY_TYPE_UNSPECIFIED,
                          static_cast<common::v1::MemoryType>(9)}) {
    info.set_memory_type(type);
    EXPECT_FALSE(local_replica_location(info).has_value()) << type;
  }
}

}  // namespace
}  // namespace marrowgate::rules
