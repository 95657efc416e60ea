/*
 * Checks resolve_materialize_request against a simulated two-GPU host and a registry local to each
 * test. One table holds refused requests with their expected messages, another holds accepted ones
 * with the expected device, location, id, view and key. Two shorter tests cover a variant without
 * a view and modes that pass through unjudged. The tests go through the fixture's resolve(), which
 * supplies the device manager, registry and a fixed disk source.
 */
#include "core/store/runtime/ingestion/materialize_request.h"

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "core/store/components/device_manager.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "gtest/gtest.h"

namespace marrowgate::store::runtime::ingestion {
namespace {

using common::memory::MemoryLocation;
using loading::MaterializeHints;
using loading::MaterializeMode;
using loading::VariantIdentity;

constexpr char kUuid1[] = "gpu-uuid-one";

// The registry is a member and is passed explicitly, so these tests neither read nor change the
// process-wide instance.
class ResolveMaterializeRequestTest : public ::testing::Test {
 protected:
  // A host of two simulated GPUs; the local registry knows ordinal 1 by its UUID only.
  void SetUp() override {
    // Starts from the process backend and replaces only the device count, so the valid ordinals
    // are 0 and 1 whatever hardware the test runs on.
    components::DeviceManager::GpuCalls calls =
        components::DeviceManager::GpuCalls::process_backend();
    calls.get_device_count = [](int* out) {
      *out = 2;
      return absl::OkStatus();
    };
    // The calls are moved into the manager, so the count has to be replaced before this point. A
    // failed assertion in SetUp makes gtest skip the test body, so no test uses a manager that did
    // not initialise.
    devices_.emplace(std::move(calls));
    ASSERT_TRUE(devices_->initialize().ok());
    registry_.register_device(1, kUuid1);
  }

  // The disk path need not exist: resolving a request moves the source into the result without
  // opening it.
  absl::StatusOr<ResolvedMaterializeRequest> resolve(const DeviceKey& device,
                                                     const MaterializeHints& hints,
                                                     MaterializeMode mode = MaterializeMode::kAuto) {
    return resolve_materialize_request(device, mode, hints, *devices_, loading::DiskSource{"/d"},
                                       registry_);
  }

  std::optional<components::DeviceManager> devices_;
  replica::GpuUuidRegistry registry_;
};

MaterializeHints with_id(std::string id) {
  MaterializeHints hints;
  hints.artifact_id = std::move(id);
  return hints;
}

// The variant's view is left unset; a test that needs one assigns it afterwards. An empty hints_id
// produces hints identified by the variant alone.
MaterializeHints with_variant(std::string hints_id, std::string variant_id) {
  MaterializeHints hints = with_id(std::move(hints_id));
  hints.variant = VariantIdentity{};
  hints.variant->canonical_artifact_id = std::move(variant_id);
  return hints;
}

// An index of -1 with a UUID leaves the ordinal for the registry to find; an index with no UUID
// asks for the reverse.
DeviceKey gpu_key(int32_t index, std::string uuid = "") {
  return DeviceKey{DeviceKey::Kind::kGpu, index, std::move(uuid)};
}

// Rows with two faults pin the order of the checks: gpu_key(-5) would fail as a device, yet the
// expected message is about the identifier.
TEST_F(ResolveMaterializeRequestTest, RefusesInCheckOrder) {
  const DeviceKey cpu{DeviceKey::Kind::kCpu, -1, ""};
  struct Case {
    const char* name;
    DeviceKey device;
    MaterializeHints hints;
    std::string want_prefix;  // message start; every refusal is InvalidArgument
  };
  const Case cases[] = {
      // A bad device does not hide an identifier fault: identifiers are checked first.
      {"variant_without_id", gpu_key(-5), with_variant("", ""),
       "VariantIdentity must provide canonical_artifact_id when present"},
      {"variant_disagrees", cpu, with_variant("mi2:a", "mi2:b"),
       "MaterializeHints.artifact_id must match VariantIdentity.canonical_artifact_id"},
      {"variant_id_invalid", cpu, with_variant("", "cgid:x"),
       "VariantIdentity.canonical_artifact_id must be a valid mi2: or cgid: identifier: "},
      {"no_id_at_all", gpu_key(-5), with_id(""),
       "MaterializeHints must provide artifact_id or VariantIdentity.canonical_artifact_id"},
      {"hints_id_invalid", cpu, with_id("sha256:abc"),
       "MaterializeHints.artifact_id must be a valid mi2: or cgid: identifier: "},
      {"remote_device", DeviceKey{DeviceKey::Kind::kRemote, 0, ""}, with_id("mi2:a"),
       "Unsupported target device type for materialize_replica()"},
      {"disk_device", DeviceKey{DeviceKey::Kind::kDisk, 0, ""}, with_id("mi2:a"),
       "Unsupported target device type for materialize_replica()"},
      {"negative_ordinal", gpu_key(-1), with_id("mi2:a"), "Invalid GPU device ordinal: -1"},
      {"ordinal_past_count", gpu_key(2), with_id("mi2:a"), "Invalid GPU device ordinal: 2"},
      // An unknown UUID keeps the given index, which then fails the range check.
      {"unknown_uuid_keeps_index", gpu_key(-1, "gpu-unknown"), with_id("mi2:a"),
       "Invalid GPU device ordinal: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = resolve(c.device, c.hints);
    // A fatal assertion ends the whole test, so the rows after a wrongly accepted one do not run;
    // the trace gives the row's name.
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.status().code(), absl::StatusCode::kInvalidArgument);
    // Only the start is compared because some messages end in text from the identifier validator.
    // A message shorter than the prefix is compared whole and fails as a mismatch.
    EXPECT_EQ(resolved.status().message().substr(0, c.want_prefix.size()), c.want_prefix)
        << resolved.status();
    // A trailing space in want_prefix marks the rows whose message must go on with a reason. Every
    // row needs a non-empty prefix, as back() on an empty string is undefined.
    if (c.want_prefix.back() == ' ') {
      // The validator's reason follows the fixed text.
      EXPECT_GT(resolved.status().message().size(), c.want_prefix.size());
    }
  }
}

TEST_F(ResolveMaterializeRequestTest, NormalisesTheTargetAndBuildsTheDestinationKey) {
  MaterializeHints view_hints = with_variant("", "cgid:model-a.v1");
  view_hints.variant->view_id = "view-7";
  // Set to 9 so that the load_streams comparison below shows the hints being carried through, not
  // merely default-built.
  view_hints.load_streams = 9;

  struct Case {
    const char* name;
    DeviceKey device;
    MaterializeHints hints;
    DeviceKey want_device;
    MemoryLocation want_location;
    std::string want_id;
    std::optional<std::string> want_view;
  };
  // The registry holds only the pair of ordinal 1 and kUuid1, so either half is completed to both,
  // while ordinal 0 is accepted with its UUID still empty.
  const Case cases[] = {
      {"cpu_is_normalised", DeviceKey{DeviceKey::Kind::kCpu, 3, "stale"}, with_id("mi2:a"),
       DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, MemoryLocation::kCpu, "mi2:a", std::nullopt},
      {"gpu_index_gains_uuid", gpu_key(1), with_id("mi2:a"), gpu_key(1, kUuid1),
       MemoryLocation::kGpu, "mi2:a", std::nullopt},
      {"gpu_uuid_gives_index", gpu_key(-1, kUuid1), with_id("mi2:a"), gpu_key(1, kUuid1),
       MemoryLocation::kGpu, "mi2:a", std::nullopt},
      {"gpu_unregistered_index", gpu_key(0), with_id("msa1:x"), gpu_key(0), MemoryLocation::kGpu,
       "msa1:x", std::nullopt},
      // Hints without an id are complete when the variant carries it.
      {"variant_supplies_id_and_view", DeviceKey{}, view_hints,
       DeviceKey{DeviceKey::Kind::kCpu, -1, ""}, MemoryLocation::kCpu, "cgid:model-a.v1", "view-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result's mode member defaults to kAuto, so passing kLoadOnly makes a mode that was not
    // copied show up as a failure.
    const auto resolved = resolve(c.device, c.hints, MaterializeMode::kLoadOnly);
    ASSERT_TRUE(resolved.ok()) << resolved.status();
    EXPECT_EQ(resolved->mode, MaterializeMode::kLoadOnly);
    EXPECT_EQ(resolved->target_device, c.want_device);
    EXPECT_EQ(resolved->target_location, c.want_location);
    EXPECT_EQ(resolved->canonical_artifact_id, c.want_id);
    EXPECT_EQ(resolved->requested_view_id, c.want_view);
    // The expected key is built from the row's values, not from the resolved fields, so a key made
    // from the device as it was given would fail here.
    EXPECT_EQ(resolved->dst_key, (loading::ReplicaKey{c.want_id, c.want_view, c.want_device, 0}));
    EXPECT_EQ(resolved->hints.load_streams, c.hints.load_streams);
    ASSERT_TRUE(resolved->disk_source.has_value());
    EXPECT_EQ(resolved->disk_source->path, "/d");
  }
}

// Both ids are "mi2:a", which also covers a hints id and a variant id that agree. The view must
// stay nullopt in the result and in the key, because an optional holding an empty string compares
// unequal to an absent one.
TEST_F(ResolveMaterializeRequestTest, AViewlessVariantLeavesTheViewAbsentNotEmpty) {
  const auto resolved = resolve(DeviceKey{}, with_variant("mi2:a", "mi2:a"));
  ASSERT_TRUE(resolved.ok()) << resolved.status();
  EXPECT_FALSE(resolved->requested_view_id.has_value());
  EXPECT_FALSE(resolved->dst_key.view_id.has_value());
}

// The resolver copies the mode without looking at it, so each number must come back unchanged.
TEST_F(ResolveMaterializeRequestTest, CarriesEveryModeForTheServiceToDecide) {
  // An out-of-range mode passes here; the service answers it with Internal.
  for (const uint8_t mode : {0, 1, 2, 7}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto resolved = resolve(gpu_key(0), with_id("mi2:a"), static_cast<MaterializeMode>(mode));
    ASSERT_TRUE(resolved.ok()) << resolved.status();
    EXPECT_EQ(static_cast<uint8_t>(resolved->mode), mode);
  }
}

}  // namespace
}  // namespace marrowgate::store::runtime::ingestion
