/*
 * Pins down the text, equality and hashing of device and replica keys, the names of memory
 * locations, and the step from a device key to a memory target. Most tests walk a table of literal
 * cases and compare exact results, so a change of wording or numbering fails here. The equality
 * tests instead build keys that differ by single fields and let the Abseil hash checker compare
 * them. The tests share no state and can run in any order.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash_testing.h"
#include "core/common/memory/memory_location.h"
#include "core/store/records/device_key.h"
#include "core/store/records/memory_target.h"
#include "core/store/records/replica_key.h"
#include "gtest/gtest.h"

namespace marrowgate::store {
namespace {

using common::memory::MemoryLocation;
using loading::MemoryTarget;
using loading::ReplicaKey;
using Kind = DeviceKey::Kind;

// A view is printed whenever it is present, even if empty, and a UUID only when it is not empty.
// The remote row prints its kind as a number: kRemote with ordinal 4 and UUID R becomes 2:4(R),
// where DeviceKey's own text would say REMOTE.
TEST(ReplicaKeyTest, TextForm) {
  struct Case {
    const char* name;
    ReplicaKey key;
    const char* want;
  };
  const Case cases[] = {
      {"cpu",
       {"A", std::nullopt, {Kind::kCpu, -1, ""}, 0},
       "ReplicaKey{artifact_id=A, device=CPU:-1, replica=0}"},
      {"gpu_view_uuid",
       {"A", "V", {Kind::kGpu, 1, "U"}, 0},
       "ReplicaKey{artifact_id=A, view_id=V, device=GPU:1(U), replica=0}"},
      {"gpu_without_uuid",
       {"mi2:x:y", std::nullopt, {Kind::kGpu, 3, ""}, 2},
       "ReplicaKey{artifact_id=mi2:x:y, device=GPU:3, replica=2}"},
      {"present_empty_view",
       {"A", "", {Kind::kCpu, -1, ""}, 0},
       "ReplicaKey{artifact_id=A, view_id=, device=CPU:-1, replica=0}"},
      {"remote_prints_its_number",
       {"A", std::nullopt, {Kind::kRemote, 4, "R"}, 1},
       "ReplicaKey{artifact_id=A, device=2:4(R), replica=1}"},
      {"largest_replica_unsigned",
       {"A", std::nullopt, {Kind::kCpu, -1, ""}, std::numeric_limits<uint32_t>::max()},
       "ReplicaKey{artifact_id=A, device=CPU:-1, replica=4294967295}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key.to_string(), c.want);
    // Streaming a key must give the same text as to_string.
    std::ostringstream out;
    out << c.key;
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(DeviceKeyTest, TextForm) {
  struct Case {
    DeviceKey key;
    const char* want;
  };
  const Case cases[] = {
      {{}, "DeviceKey{CPU:-1:}"},
      {{Kind::kGpu, 1, "4a5b"}, "DeviceKey{GPU:1:4a5b}"},
      {{Kind::kGpu, 0, ""}, "DeviceKey{GPU:0:}"},
      {{Kind::kRemote, 2, "r"}, "DeviceKey{REMOTE:2:r}"},
      {{Kind::kDisk, 0, ""}, "DeviceKey{REMOTE:0:}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.key.to_string(), c.want);
  }
}

// Keys that differ in exactly one field from the first are all distinct, and equality and hash
// agree on them.
TEST(ReplicaKeyTest, EveryFieldTakesPartInEqualityAndHash) {
  // The base has a UUID but no view, so each copy below can change, add or clear one field.
  const ReplicaKey base{"A", std::nullopt, {Kind::kGpu, 1, "U"}, 0};
  ReplicaKey empty_view = base;
  empty_view.view_id = "";
  ReplicaKey view = base;
  view.view_id = "V";
  ReplicaKey artifact = base;
  artifact.artifact_id = "B";
  ReplicaKey kind = base;
  kind.device.kind = Kind::kRemote;
  ReplicaKey ordinal = base;
  ordinal.device.device_id = 2;
  ReplicaKey no_uuid = base;
  no_uuid.device.uuid = "";
  ReplicaKey replica = base;
  replica.replica = 1;

  // The checker compares the keys pairwise: equal keys must feed the hash the same data, and
  // unequal keys different data.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {base, empty_view, view, artifact, kind, ordinal, no_uuid, replica}));
  const absl::flat_hash_set<ReplicaKey> set = {base, empty_view, view,    artifact,
                                               kind, ordinal,    no_uuid, replica};
  // If equality skipped one of the varied fields, two keys would merge and the size would drop
  // below 8.
  EXPECT_EQ(set.size(), 8u);
  EXPECT_NE(base, empty_view);  // absent and present-but-empty views are different replicas
  EXPECT_NE(base, no_uuid);     // so are a GPU key with and without its UUID
  EXPECT_TRUE(set.contains(ReplicaKey{"A", std::nullopt, {Kind::kGpu, 1, "U"}, 0}));
}

TEST(DeviceKeyTest, EveryFieldTakesPartInEqualityAndHash) {
  // Each key differs from the one before in a single field: kind, ordinal, UUID, then kind again.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly({
      DeviceKey{},
      DeviceKey{Kind::kGpu, -1, ""},
      DeviceKey{Kind::kGpu, 0, ""},
      DeviceKey{Kind::kGpu, 0, "U"},
      DeviceKey{Kind::kRemote, 0, "U"},
  }));
}

// These numbers are not those of DeviceKey::Kind: GPU is 2 here but 1 there, so a cast cannot
// replace the mapping. Values without a name print in decimal.
TEST(MemoryLocationTest, Names) {
  struct Case {
    uint8_t value;
    const char* want;
  };
  const Case cases[] = {{0, "NONE"},   {1, "DISK"},       {2, "GPU"},           {3, "CPU"},
                        {4, "REMOTE"}, {7, "Unknown(7)"}, {255, "Unknown(255)"}};
  for (const Case& c : cases) {
    EXPECT_EQ(common::memory::to_string(static_cast<MemoryLocation>(c.value)), c.want);
  }
}

TEST(MemoryTargetTest, MapsDeviceKindsOntoLocations) {
  struct Case {
    DeviceKey device;
    MemoryLocation location;
  };
  const Case cases[] = {
      {{Kind::kGpu, 3, "U"}, MemoryLocation::kGpu},
      {{Kind::kCpu, -1, ""}, MemoryLocation::kCpu},
      {{Kind::kRemote, 2, "R"}, MemoryLocation::kCpu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.to_string());
    const MemoryTarget target = MemoryTarget::for_device(c.device);
    EXPECT_EQ(target.location, c.location);
    EXPECT_EQ(target.device_id, c.device.device_id);
    // The target keeps the ordinal but drops the UUID, even for keys that carry one.
    EXPECT_EQ(target.uuid, "");
  }
}

}  // namespace
}  // namespace marrowgate::store
