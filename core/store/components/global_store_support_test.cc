// The small helpers that live with the global store client: device-scoped keys, disk location
// paths, the time conversions of requests and replies, reply status texts, and the scoped trace
// span.

#include "core/store/components/global_store_support.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/store/components/disk_location_path.h"
#include "gtest/gtest.h"

namespace marrowgate::store::components {
namespace {

using common::memory::MemoryLocation;
using DeviceKind = DeviceKey::Kind;

// Holds both key functions to one rule: only a GPU keeps its index, and all other kinds share the
// single key "/dev/cpu/0".
TEST(DeviceScopedKeyTest, NamesOneCopyPerDevice) {
  struct Case {
    const char* name;
    std::string_view base;
    MemoryLocation location;
    int32_t index;
    const char* want;
  };
  // The non-GPU rows use nonzero indices on purpose; with index 0 a function that wrongly kept the
  // index would still pass.
  const Case cases[] = {
      {"empty_base", "", MemoryLocation::kGpu, 3, ""},
      {"cpu_ignores_index", "k", MemoryLocation::kCpu, 5, "k/dev/cpu/0"},
      {"gpu_negative", "k", MemoryLocation::kGpu, -1, "k/dev/gpu/0"},
      {"gpu_seven", "k", MemoryLocation::kGpu, 7, "k/dev/gpu/7"},
      {"disk", "k", MemoryLocation::kDisk, 2, "k/dev/cpu/0"},
      {"remote", "k", MemoryLocation::kRemote, 2, "k/dev/cpu/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_scoped_key(c.base, c.location, c.index), c.want);
  }

  struct KeyCase {
    const char* name;
    std::string_view base;
    DeviceKey device;
    const char* want;
  };
  // The "gpu" row also fills the third field of the key, which must leave no trace in the result.
  const KeyCase key_cases[] = {
      {"empty_base", "", {DeviceKind::kGpu, 1, ""}, ""},
      {"gpu", "k", {DeviceKind::kGpu, 3, "GPU-1"}, "k/dev/gpu/3"},
      {"gpu_negative", "k", {DeviceKind::kGpu, -4, ""}, "k/dev/gpu/0"},
      {"host", "k", {DeviceKind::kCpu, -1, ""}, "k/dev/cpu/0"},
      {"remote", "k", {DeviceKind::kRemote, 6, ""}, "k/dev/cpu/0"},
      {"disk", "k", {DeviceKind::kDisk, 6, ""}, "k/dev/cpu/0"},
      {"none", "k", {DeviceKind::kNone, 6, ""}, "k/dev/cpu/0"},
  };
  for (const KeyCase& c : key_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device_scoped_key_for_location(c.base, c.device), c.want);
  }
}

// A location is registered relative to its cluster's object root and read back below it; a
// directory elsewhere in the cluster's tree (and every copy older daemons registered) keeps its
// storage-relative path, which reads back as it stands.
TEST(DiskLocationPathTest, RegisteredBelowTheObjectRootAndReadBack) {
  struct Case {
    const char* name;
    const char* storage_relative;
    const char* registered;
  };
  const Case cases[] = {
      {"below_the_object_root", "clusters/c1/objects/m~1", "m~1"},
      {"nested_below_the_object_root", "clusters/c1/objects/a/b", "a/b"},
      {"elsewhere_in_the_cluster", "clusters/c1/custom/m", "clusters/c1/custom/m"},
      {"the_object_root_itself", "clusters/c1/objects/", "clusters/c1/objects/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(disk_location_relative_path("c1", c.storage_relative), c.registered);
  }
  // Folds a failure into its status text, so a mismatch prints the error instead of stopping at a
  // bad dereference.
  auto read_back = [](std::string_view relative_path) {
    absl::StatusOr<std::string> read = disk_location_storage_path("c1", relative_path);
    return read.ok() ? *read : read.status().ToString();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bare object root has nothing left below it to register, so it keeps its full path; only
    // that direction is checked for it.
    if (std::string_view(c.name) != "the_object_root_itself") {
      EXPECT_EQ(read_back(c.registered), c.storage_relative);
    }
  }
  // The other cluster's tree is not this one's: it names a directory below the object root.
  EXPECT_EQ(read_back("clusters/c10/objects/m"), "clusters/c1/objects/clusters/c10/objects/m");

  // Uses std::string rather than a C string because one cluster id contains a NUL byte, which a C
  // string would cut off.
  struct Refusal {
    const char* name;
    std::string cluster_id;
    std::string relative_path;
  };
  // Covers a path that is empty or absolute and a cluster id that is not exactly one plain path
  // component. The explicit length 2 in the last row is what keeps the NUL in the id.
  const Refusal refusals[] = {
      {"empty_path", "c1", ""},         {"absolute", "c1", "/clusters/c1/objects/m"},
      {"empty_cluster", "", "m"},       {"cluster_of_two_components", "c1/c2", "m"},
      {"cluster_is_parent", "..", "m"}, {"cluster_with_nul", std::string("c\0", 2), "m"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(disk_location_storage_path(r.cluster_id, r.relative_path).status().code(),
              absl::StatusCode::kInvalidArgument);
  }
}

// Only the pair 0 s and 0 ns means "absent"; a single nanosecond is already a time.
TEST(WireTimeTest, ReplyTimesAreAbsentAtZeroAndCarryNanosSigned) {
  struct Case {
    const char* name;
    int64_t seconds;
    int32_t nanos;
    std::optional<absl::Time> want;
  };
  const absl::Time epoch = absl::UnixEpoch();
  // The nanos need not be normalised: 5 s and -1 ns is one nanosecond before second 5, and 1 s and
  // 1,500,000,000 ns is 2.5 s.
  const Case cases[] = {
      {"zero", 0, 0, std::nullopt},
      {"one_nano", 0, 1, epoch + absl::Nanoseconds(1)},
      {"five_nanos", 0, 5, epoch + absl::Nanoseconds(5)},
      {"borrow", 5, -1, epoch + absl::Seconds(5) - absl::Nanoseconds(1)},
      {"carry", 1, 1'500'000'000, epoch + absl::Milliseconds(2500)},
      {"ten_and_a_half", 10, 500'000'000, epoch + absl::Milliseconds(10500)},
      {"before_epoch", -1, 0, epoch - absl::Seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google::protobuf::Timestamp stamp;
    stamp.set_seconds(c.seconds);
    stamp.set_nanos(c.nanos);
    EXPECT_EQ(time_from_reply(stamp), c.want);
  }
  // The default instance is what reading an unset message field returns, so this stands for a
  // reply without the field.
  EXPECT_EQ(time_from_reply(google::protobuf::Timestamp::default_instance()), std::nullopt);
}

// Checks that nanos stay non-negative for times before the epoch, where rounding toward zero would
// give 0 s and a negative remainder.
TEST(WireTimeTest, RequestTimesRoundSecondsDown) {
  struct Case {
    const char* name;
    absl::Time time;
    int64_t seconds;
    int32_t nanos;
  };
  const absl::Time epoch = absl::UnixEpoch();
  // Abseil keeps time in quarter nanoseconds, so the last row adds the smallest possible fraction,
  // which the conversion to whole nanoseconds drops.
  const Case cases[] = {
      {"epoch", epoch, 0, 0},
      {"one_and_a_half", epoch + absl::Milliseconds(1500), 1, 500'000'000},
      {"half_before", epoch - absl::Milliseconds(500), -1, 500'000'000},
      {"sub_nanosecond", epoch + absl::Nanoseconds(1) + absl::Nanoseconds(1) / 4, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google::protobuf::Timestamp stamp;
    set_request_time(c.time, &stamp);
    EXPECT_EQ(stamp.seconds(), c.seconds);
    EXPECT_EQ(stamp.nanos(), c.nanos);
  }
}

// The code defaults to INTERNAL whatever the status says, and only the second case overrides it.
// The values 9 and -1 lie beyond the two ends of the name table, while 0 is inside it and has a
// name.
TEST(ReplyStatusTest, FailuresNameTheStatusValue) {
  EXPECT_EQ(reply_status_failure("ListViews", 1),
            absl::InternalError("ListViews failed: status=STATUS_NOT_FOUND"));
  EXPECT_EQ(
      reply_status_failure("UpdateAssemblyLayoutBinding", 5, absl::StatusCode::kFailedPrecondition),
      absl::FailedPreconditionError("UpdateAssemblyLayoutBinding failed: status=STATUS_ERROR"));
  EXPECT_EQ(reply_status_failure("X", 9), absl::InternalError("X failed: status=<unknown>"));
  EXPECT_EQ(reply_status_failure("X", -1), absl::InternalError("X failed: status=<unknown>"));
  EXPECT_EQ(reply_status_failure("X", 0),
            absl::InternalError("X failed: status=STATUS_UNSPECIFIED"));
}

// With a limit of 3 the count starts at 1 for the first page. "t1" raises it to 2, the repeated
// "t1" is refused and leaves it there, "t2" raises it to 3, and "t3" is new but finds the limit
// reached.
TEST(PageTokenGuardTest, RefusesARepeatedTokenAndPagesPastTheCap) {
  PageTokenGuard guard("ListViews", "artifact_id=a1", 3);
  EXPECT_TRUE(guard.admit("t1").ok());  // page 2
  EXPECT_EQ(guard.admit("t1"),
            absl::InternalError("ListViews repeated page token 't1' for artifact_id=a1"));
  EXPECT_TRUE(guard.admit("t2").ok());  // page 3
  EXPECT_EQ(guard.admit("t3"),
            absl::InternalError("ListViews returned more than 3 pages for artifact_id=a1"));
}

}  // namespace
}  // namespace marrowgate::store::components
