/*
 * Checks the registry's lookups and the placement functions built on them, largely through tables
 * of named cases run in a loop, where SCOPED_TRACE adds the case name to a failure. Every test
 * fills a registry of its own, so results depend neither on the process-wide instance nor on the
 * order of the tests. Functions whose registry parameter defaults to that instance are therefore
 * given the local one explicitly.
 */
#include "core/store/replica/gpu_uuid_registry.h"

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "core/store/records/device_key.h"
#include "core/store/records/replica_key.h"
#include "gtest/gtest.h"

namespace marrowgate::store::replica {
namespace {

using Kind = DeviceKey::Kind;

TEST(GpuUuidRegistryTest, TranslatesBetweenOrdinalsAndUuids) {
  GpuUuidRegistry registry;
  // Asked before anything is registered: the ordinal comes back with an empty UUID instead of an
  // error.
  EXPECT_EQ(registry.gpu_location(3), (DeviceKey{Kind::kGpu, 3, ""}));
  registry.register_device(3, "U3");
  registry.register_device(2, "U2");
  registry.register_device(6, "");  // an ordinal without a UUID stays unresolvable

  struct Case {
    const char* name;
    DeviceKey in;
    DeviceKey want;
  };
  // Ordinal 6 has an entry whose UUID is empty and ordinal 5 has no entry, yet both keys come back
  // as they went in. The remote row uses the registered ordinal 3 without a UUID, so it would gain
  // U3 if resolve did not look at the kind first.
  const Case cases[] = {
      {"ordinal_gets_uuid", {Kind::kGpu, 3, ""}, {Kind::kGpu, 3, "U3"}},
      {"uuid_wins_over_ordinal", {Kind::kGpu, 7, "U3"}, {Kind::kGpu, 3, "U3"}},
      {"uuid_of_ordinal_2", {Kind::kGpu, 0, "U2"}, {Kind::kGpu, 2, "U2"}},
      {"unregistered_ordinal", {Kind::kGpu, 5, ""}, {Kind::kGpu, 5, ""}},
      {"ordinal_with_empty_uuid", {Kind::kGpu, 6, ""}, {Kind::kGpu, 6, ""}},
      {"unregistered_uuid_keeps_ordinal", {Kind::kGpu, 4, "X"}, {Kind::kGpu, 4, "X"}},
      {"cpu_untouched", {Kind::kCpu, 3, "junk"}, {Kind::kCpu, 3, "junk"}},
      {"remote_untouched", {Kind::kRemote, 3, ""}, {Kind::kRemote, 3, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry.resolve(c.in), c.want);
  }

  // Re-registering an ordinal moves it to the new UUID; the old UUID still names the ordinal.
  registry.register_device(3, "U4");
  EXPECT_EQ(registry.gpu_location(3).uuid, "U4");
  // Ordinal 0 goes in, so the 3 can come only from the UUID map, where U3 and U4 are separate
  // entries for the same ordinal.
  EXPECT_EQ(registry.resolve({Kind::kGpu, 0, "U3"}).device_id, 3);
  EXPECT_EQ(registry.resolve({Kind::kGpu, 0, "U4"}).device_id, 3);
}

// Replica keys compare the device's UUID too, so two keys for the same GPU differ while one of
// them lacks it. Code that looks replicas up by key has to resolve the device first.
TEST(GpuUuidRegistryTest, KeysOfOneGpuAgreeOnlyAfterResolving) {
  GpuUuidRegistry registry;
  registry.register_device(1, "U1");
  const loading::ReplicaKey bare{"A", std::nullopt, {Kind::kGpu, 1, ""}, 0};
  const loading::ReplicaKey full{"A", std::nullopt, registry.gpu_location(1), 0};
  EXPECT_NE(bare, full);
  loading::ReplicaKey resolved = bare;
  resolved.device = registry.resolve(bare.device);
  EXPECT_EQ(resolved, full);
}

// A request's UUID must name a GPU registered here; the empty UUID names none and passes.
TEST(GpuUuidRegistryTest, OnlyRegisteredUuidsAreManaged) {
  GpuUuidRegistry registry;
  registry.register_device(0, "U0");
  // Leaves no trace in the UUID map, so U0 is the only managed UUID. The empty row below passes
  // because the check accepts an empty value before it asks the registry.
  registry.register_device(1, "");
  struct Case {
    const char* name;
    std::string uuid;
    std::string want_message;  // empty: OK
  };
  // The prefix row shows that whole strings are compared: U does not match U0. In the escaped row
  // the newline byte becomes two characters, a backslash and an n. Of the 200 characters in the
  // last row the first 128 are kept, and the dots are added after them.
  const Case cases[] = {
      {"registered", "U0", ""},
      {"empty", "", ""},
      {"unknown", "not-a-uuid", "device_uuid names no GPU of this daemon: not-a-uuid"},
      {"prefix_of_registered", "U", "device_uuid names no GPU of this daemon: U"},
      {"control_bytes_escaped", "a\nb", "device_uuid names no GPU of this daemon: a\\nb"},
      {"long_value_cut", std::string(200, 'x'),
       "device_uuid names no GPU of this daemon: " + std::string(128, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status = check_managed_gpu_uuid(registry, "device_uuid", c.uuid);
    // An empty want_message stands for success, so such a row skips the checks of code and text
    // below.
    if (c.want_message.empty()) {
      EXPECT_TRUE(status.ok()) << status;
      continue;
    }
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.want_message);
  }
}

TEST(ReplicaPlacementTest, DeviceFromConfiguredTypeAndId) {
  GpuUuidRegistry registry;
  registry.register_device(1, "U1");
  struct Case {
    const char* name;
    // A plain number instead of a Kind lets the table hold 9, which device_type_name reports as
    // UNKNOWN.
    uint8_t type;
    int32_t id;
    absl::StatusCode code;
    DeviceKey want;
    const char* message;
  };
  // The expected results show the numbering: 0 is CPU, 1 GPU, 2 remote, 3 disk and 4 none. CPU ids
  // -1 and -5 both end as -1, while 0 is refused. Rows that expect an error leave want empty,
  // since it is not compared for them.
  const Case cases[] = {
      {"cpu", 0, -1, absl::StatusCode::kOk, {Kind::kCpu, -1, ""}, ""},
      {"cpu_other_negative", 0, -5, absl::StatusCode::kOk, {Kind::kCpu, -1, ""}, ""},
      {"gpu", 1, 1, absl::StatusCode::kOk, {Kind::kGpu, 1, "U1"}, ""},
      {"gpu_unregistered", 1, 2, absl::StatusCode::kOk, {Kind::kGpu, 2, ""}, ""},
      {"cpu_with_ordinal",
       0,
       0,
       absl::StatusCode::kInvalidArgument,
       {},
       "ReplicaConfig placement is inconsistent: device_type=CPU requires local_device_id=-1; "
       "use device_type=GPU for GPU replicas"},
      {"gpu_without_ordinal",
       1,
       -1,
       absl::StatusCode::kInvalidArgument,
       {},
       "ReplicaConfig placement is inconsistent: device_type=GPU requires local_device_id >= 0"},
      {"remote",
       2,
       0,
       absl::StatusCode::kInvalidArgument,
       {},
       "ReplicaConfig device_type=REMOTE is not supported for local Replica creation"},
      {"disk",
       3,
       0,
       absl::StatusCode::kInvalidArgument,
       {},
       "ReplicaConfig device_type=DISK is not supported for local Replica creation"},
      {"none",
       4,
       -1,
       absl::StatusCode::kInvalidArgument,
       {},
       "ReplicaConfig device_type=NONE is not supported for local Replica creation"},
      {"unknown",
       9,
       0,
       absl::StatusCode::kInvalidArgument,
       {},
       "ReplicaConfig device_type=UNKNOWN is not supported for local Replica creation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<DeviceKey> device =
        replica_device_from_config(static_cast<Kind>(c.type), c.id, registry);
    // A wrong code ends the whole test here, so later rows do not run; a wrong key or message
    // below is recorded and the loop goes on.
    ASSERT_EQ(device.status().code(), c.code) << device.status();
    if (device.ok()) {
      EXPECT_EQ(*device, c.want);
    } else {
      EXPECT_EQ(device.status().message(), c.message);
    }
  }
}

TEST(ReplicaPlacementTest, CanonicalDevice) {
  GpuUuidRegistry registry;
  registry.register_device(2, "U2");
  struct Case {
    const char* name;
    DeviceKey in;
    DeviceKey want;
  };
  // The two GPU rows start from different halves of the same key, {2, ""} and {0, "U2"}, and must
  // meet in {2, "U2"}; otherwise one GPU would take two entries in a table. The CPU row must lose
  // both its id and its UUID.
  const Case cases[] = {
      {"cpu_cleared", {Kind::kCpu, 2, "X"}, {Kind::kCpu, -1, ""}},
      {"gpu_completed", {Kind::kGpu, 2, ""}, {Kind::kGpu, 2, "U2"}},
      {"gpu_by_uuid", {Kind::kGpu, 0, "U2"}, {Kind::kGpu, 2, "U2"}},
      {"disk_unchanged", {Kind::kDisk, 5, "D"}, {Kind::kDisk, 5, "D"}},
      {"remote_unchanged", {Kind::kRemote, 1, ""}, {Kind::kRemote, 1, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_device(c.in, registry), c.want);
  }
}

TEST(ReplicaPlacementTest, MemoryLocationFromRequest) {
  GpuUuidRegistry registry;
  registry.register_device(2, "U2");
  // With a UUID on ordinal 0, a fallback to GPU 0 shows up as U0. That sets it apart from the rows
  // with an unregistered UUID, which also end at ordinal 0 but keep X.
  registry.register_device(0, "U0");
  struct Case {
    const char* name;
    Kind type;
    const char* uuid;
    std::optional<int32_t> ordinal;
    DeviceKey want;
  };
  // The disk and remote rows pass ordinal 1 and still get GPU 0, because the ordinal is read only
  // for type GPU. With type CPU the UUID decides first: U2 gives GPU 2, and both the type and
  // ordinal 3 are ignored.
  const Case cases[] = {
      {"registered_uuid", Kind::kGpu, "U2", std::nullopt, {Kind::kGpu, 2, "U2"}},
      {"uuid_wins_over_ordinal", Kind::kGpu, "U2", 5, {Kind::kGpu, 2, "U2"}},
      {"unregistered_uuid_is_ordinal_0", Kind::kGpu, "X", std::nullopt, {Kind::kGpu, 0, "X"}},
      {"unregistered_uuid_ignores_ordinal", Kind::kGpu, "X", 3, {Kind::kGpu, 0, "X"}},
      {"empty_uuid_is_ordinal_0", Kind::kGpu, "", std::nullopt, {Kind::kGpu, 0, "U0"}},
      {"empty_uuid_with_ordinal", Kind::kGpu, "", 2, {Kind::kGpu, 2, "U2"}},
      {"negative_ordinal_is_ordinal_0", Kind::kGpu, "", -1, {Kind::kGpu, 0, "U0"}},
      {"cpu", Kind::kCpu, "", 3, {Kind::kCpu, -1, ""}},
      {"uuid_names_a_gpu_whatever_the_type", Kind::kCpu, "U2", 3, {Kind::kGpu, 2, "U2"}},
      {"disk_is_gpu_0", Kind::kDisk, "", 1, {Kind::kGpu, 0, "U0"}},
      {"none_is_gpu_0", Kind::kNone, "", std::nullopt, {Kind::kGpu, 0, "U0"}},
      {"remote_is_gpu_0", Kind::kRemote, "", 1, {Kind::kGpu, 0, "U0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_location_from_request(registry, c.type, c.uuid, c.ordinal), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::store::replica
