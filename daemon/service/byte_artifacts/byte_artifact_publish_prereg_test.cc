#include "daemon/service/byte_artifacts/byte_artifact_publish_prereg.h"

#include <string>
#include <vector>

#include "core/common/memory/testing/log_capture.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/misc/testing/fake_verbs.h"
#include "daemon/service/testing/body_engine.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using communicator::misc::testing::FakeVerbs;
using testing::BodyEngine;
using testing::pattern_bytes;

// The bodies, exports and pins under test keep their own expiries on the real clock: a fixed
// instant would be in their past from some day on, and these tests would fail from then.
const absl::Time kNow = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));

void install_verbs_device() {
  FakeVerbs::PortSpec port;
  port.gids[1] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  FakeVerbs& fake = FakeVerbs::install();
  fake.set_devices({{"mlx5_0", {port}}});
}

BodyHandle body(BodyEngine& engine, const std::string& key, bool on_gpu = false) {
  absl::StatusOr<BodyHandle> made = BodyHandle::create(
      engine.get(), engine.add_replica(key, pattern_bytes(testing::kBodyChunk, 3), on_gpu));
  EXPECT_TRUE(made.ok()) << made.status();
  return made.ok() ? *std::move(made) : BodyHandle();
}

// Whether a fresh export of the body finds the registration a pin still holds: the export's keys
// stay registered after the export itself goes.
bool pinned_registration(BodyEngine& engine, const BodyHandle& handle) {
  BodyExportRequest request{common::memory::MemoryLocation::kCpu, true, true};
  absl::StatusOr<BodyExport> probe = handle.export_body(request);
  EXPECT_TRUE(probe.ok()) << probe.status();
  if (!probe.ok() || !probe->remote_export.has_value()) return false;
  const std::vector<std::string> keys = probe->remote_export->tensor_keys;
  probe = BodyExport{};
  auto communicator = engine.engine().communication_manager()->communicator();
  for (const std::string& key : keys) {
    if (!communicator->has_tensor(key)) return false;
  }
  return !keys.empty();
}

TEST(PublishPreregTest, PinsTheExportOfAHostBodyOnlyWithRdma) {
  install_verbs_device();
  BodyEngine engine(testing::BodyEngineOptions{.rdma = true});
  auto manager = engine.engine().communication_manager();
  ASSERT_TRUE(manager->communicator()->settings().enable_rdma);
  const SourcePublishPreregOptions on{true, absl::Seconds(30)};

  const BodyHandle first = body(engine, "body:pinned");
  common::memory::testing::LogCapture log(2);
  pin_publish_prereg(on, manager.get(), "cgid:one", first, kNow);
  EXPECT_EQ(log.count("byte_artifact.publish_prereg.result artifact_id=cgid:one"), 1);
  EXPECT_EQ(log.count("expires_in_ms=30000 pinned=true"), 1);
  // A second pin of the same body replaces the first.
  pin_publish_prereg(on, manager.get(), "cgid:one", first, kNow + absl::Seconds(10));
  EXPECT_EQ(log.count("pinned=true"), 2);
  EXPECT_TRUE(pinned_registration(engine, first));

  // Off, or with a zero ttl: nothing is exported. A body each, so that no later pin (an expired
  // one replaces a live one) hides what an earlier call did.
  const BodyHandle off = body(engine, "body:off");
  pin_publish_prereg({false, absl::Seconds(30)}, manager.get(), "cgid:off", off, kNow);
  EXPECT_FALSE(pinned_registration(engine, off));
  const BodyHandle zero_ttl = body(engine, "body:zero-ttl");
  pin_publish_prereg({true, absl::ZeroDuration()}, manager.get(), "cgid:zero-ttl", zero_ttl, kNow);
  EXPECT_FALSE(pinned_registration(engine, zero_ttl));

  pin_publish_prereg(on, manager.get(), "cgid:empty", BodyHandle(), kNow);
  EXPECT_EQ(log.count("byte_artifact.publish_prereg.skip artifact_id=cgid:empty"), 1);
  EXPECT_EQ(log.count("reason=empty_handle"), 1);
  const BodyHandle gpu = body(engine, "body:gpu", /*on_gpu=*/true);
  pin_publish_prereg(on, manager.get(), "cgid:gpu", gpu, kNow);
  EXPECT_EQ(log.count("byte_artifact.publish_prereg.skip artifact_id=cgid:gpu"), 1);
  EXPECT_EQ(log.count(" location=2"), 1);
}

// Two puts of one body pin twice: the later pin replaces the earlier one and its expiry. A pin
// whose expiry has passed goes with the next export, so a fresh export finds the registration
// held only while the newest pin lives. (The publication times lie hours apart: no wait decides.)
TEST(PublishPreregTest, ALaterPinReplacesTheEarlierOneAndItsExpiry) {
  install_verbs_device();
  BodyEngine engine(testing::BodyEngineOptions{.rdma = true});
  auto manager = engine.engine().communication_manager();
  const SourcePublishPreregOptions on{true, absl::Hours(1)};
  const absl::Time now = absl::Now();
  const absl::Time expired = now - absl::Hours(2);  // published so long ago its pin has expired
  const BodyHandle handle = body(engine, "body:repinned");
  common::memory::testing::LogCapture log(2);

  pin_publish_prereg(on, manager.get(), "cgid:repinned", handle, expired);
  pin_publish_prereg(on, manager.get(), "cgid:repinned", handle, now);
  EXPECT_EQ(log.count("byte_artifact.publish_prereg.result artifact_id=cgid:repinned"), 2);
  EXPECT_EQ(log.count("expires_in_ms=3600000 pinned=true"), 2);
  EXPECT_TRUE(pinned_registration(engine, handle));  // the later expiry holds it

  pin_publish_prereg(on, manager.get(), "cgid:repinned", handle, expired);
  EXPECT_FALSE(pinned_registration(engine, handle));  // replaced, even by an earlier expiry
}

// A body whose export fails (its replica retired between the put's answer and the pin) is one
// verbosity-2 line with the export's error, and nothing is pinned.
TEST(PublishPreregTest, AFailedExportIsLoggedAndPinsNothing) {
  install_verbs_device();
  BodyEngine engine(testing::BodyEngineOptions{.rdma = true});
  auto manager = engine.engine().communication_manager();
  const BodyHandle handle = body(engine, "body:retired");
  ASSERT_TRUE(handle.retire_backing().ok());
  common::memory::testing::LogCapture log(2);
  pin_publish_prereg({true, absl::Hours(1)}, manager.get(), "cgid:retired", handle, absl::Now());
  EXPECT_EQ(log.count("byte_artifact.publish_prereg.acquire_failed artifact_id=cgid:retired "
                      "acquire_ms="),
            1)
      << log.text();
  EXPECT_EQ(log.count(" error=NOT_FOUND: Replica not found"), 1);
  EXPECT_EQ(log.count("byte_artifact.publish_prereg.result"), 0);
}

TEST(PublishPreregTest, WithoutRdmaNothingIsExportedOrLogged) {
  BodyEngine engine;
  auto manager = engine.engine().communication_manager();
  const BodyHandle handle = body(engine, "body:plain");
  common::memory::testing::LogCapture log(2);
  pin_publish_prereg({true, absl::Seconds(30)}, manager.get(), "cgid:plain", handle, kNow);
  pin_publish_prereg({true, absl::Seconds(30)}, nullptr, "cgid:plain", handle, kNow);
  EXPECT_EQ(log.count("byte_artifact.publish_prereg"), 0);
  EXPECT_FALSE(pinned_registration(engine, handle));
}

}  // namespace
}  // namespace marrowgate::daemon
