#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_handle.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/communicator/engine/testing/communicator_fixtures.h"
#include "daemon/service/testing/body_engine.h"
#include "daemon/state/testing/client_process.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using common::memory::MemoryLocation;
using testing::BodyEngine;
using testing::pattern_bytes;
using testing::sha256_hex;

class BodyHandleTest : public ::testing::Test {
 protected:
  explicit BodyHandleTest(testing::BodyEngineOptions options = {}) : engine_(options) {}

  BodyHandle body(const std::string& key, const std::string& bytes, bool gpu = false) {
    absl::StatusOr<BodyHandle> made =
        BodyHandle::create(engine_.get(), engine_.add_replica(key, bytes, gpu));
    EXPECT_TRUE(made.ok()) << made.status();
    return made.ok() ? *made : BodyHandle();
  }
  bool registered(const std::string& tensor_key) {
    return engine_.engine().communication_manager()->communicator()->has_tensor(tensor_key);
  }
  // Whether every buffer of the export is registered with the communicator.
  bool registered(const BodyExport& exported) {
    if (!exported.remote_export.has_value() || exported.remote_export->tensor_keys.empty()) {
      return false;
    }
    for (const std::string& key : exported.remote_export->tensor_keys) {
      if (!registered(key)) return false;
    }
    return true;
  }
  BodyExport remote_export(const BodyHandle& handle) {
    absl::StatusOr<BodyExport> exported = handle.export_body({MemoryLocation::kNone, true, true});
    EXPECT_TRUE(exported.ok()) << exported.status();
    return exported.ok() ? *std::move(exported) : BodyExport{};
  }

  BodyEngine engine_;
};

TEST_F(BodyHandleTest, AnEmptyHandleHasNothingAndRefusesWhatNeedsABody) {
  const BodyHandle empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size_bytes(), 0u);
  EXPECT_EQ(empty.instance_generation(), 0u);
  EXPECT_EQ(empty.native_location(), MemoryLocation::kCpu);
  EXPECT_TRUE(empty.replica_handle().key.artifact_id.empty());
  EXPECT_FALSE(empty.is_sole_holder());
  EXPECT_TRUE(empty.retire_backing().ok());
  const absl::Status want = absl::FailedPreconditionError("BodyHandle is empty");
  EXPECT_EQ(empty.export_profile().status(), want);
  EXPECT_EQ(empty.export_body({}).status(), want);
  EXPECT_EQ(empty.open_loader().status(), want);
  EXPECT_EQ(empty.read_all().status(), want);
  EXPECT_EQ(empty.read_into(0, nullptr, 0), want);
  EXPECT_EQ(empty.set_publish_prereg_keepalive(MemoryLocation::kCpu, std::make_shared<int>(1),
                                               absl::InfiniteFuture()),
            want);
}

TEST_F(BodyHandleTest, OnlyASuccessfulCreateTakesAGeneration) {
  const BodyHandle first = body("body:first", "abc");
  EXPECT_EQ(BodyHandle::create(engine_.get(), store::loading::ReplicaHandle{}).status(),
            absl::InvalidArgumentError("BodyHandle requires a replica-backed artifact_id"));
  store::loading::ReplicaHandle unknown;
  unknown.key = {"body:unknown", std::nullopt, BodyEngine::cpu(), 0};
  EXPECT_EQ(BodyHandle::create(engine_.get(), unknown).status().code(),
            absl::StatusCode::kNotFound);
  const BodyHandle second = body("body:second", "de");
  EXPECT_EQ(second.instance_generation(), first.instance_generation() + 1);
  EXPECT_EQ(first.size_bytes(), 3u);
  EXPECT_EQ(first.replica_handle().key.artifact_id, "body:first");

  // Copies share the core: neither is then the sole holder.
  EXPECT_TRUE(first.is_sole_holder());
  {
    const BodyHandle copy = first;
    EXPECT_FALSE(first.is_sole_holder());
    EXPECT_EQ(copy.instance_generation(), first.instance_generation());
  }
  EXPECT_TRUE(first.is_sole_holder());
}

TEST_F(BodyHandleTest, ReadsByRangeOnHostAndGpu) {
  const std::string bytes = pattern_bytes(3 * testing::kBodyChunk + 17, 3);
  const uint64_t n = bytes.size();
  for (const bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "gpu" : "cpu");
    const BodyHandle handle = body(gpu ? "body:range-gpu" : "body:range-cpu", bytes, gpu);
    EXPECT_EQ(handle.native_location(), gpu ? MemoryLocation::kGpu : MemoryLocation::kCpu);
    EXPECT_EQ(*handle.read_all(), bytes);
    struct Case {
      const char* name;
      uint64_t offset, max;
      std::string want;
    };
    const Case cases[] = {
        {"inside", 5, 100, bytes.substr(5, 100)},
        {"across_chunks", testing::kBodyChunk - 3, 10, bytes.substr(testing::kBodyChunk - 3, 10)},
        {"past_the_end_is_shortened", n - 4, 100, bytes.substr(n - 4)},
        {"at_the_end", n, 100, ""},
        {"whole_from_zero", 0, n + 1000, bytes},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      absl::StatusOr<std::string> got = handle.read(c.offset, c.max);
      ASSERT_TRUE(got.ok()) << got.status();
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(handle.read(n + 1, 1).status(),
              absl::OutOfRangeError("BodyHandle offset exceeds payload size"));
    char two[2];
    EXPECT_EQ(handle.read_into(n - 1, two, 2),
              absl::OutOfRangeError("BodyHandle read exceeds payload size"));
    EXPECT_TRUE(handle.read_into(n - 1, two, 1).ok());
    EXPECT_EQ(two[0], bytes.back());
  }
}

// A handle keeps the size its replica had; a source that ends before a range does is data lost,
// never a short or zero-padded read: here the replica was replaced by a shorter one.
TEST_F(BodyHandleTest, ASourceThatEndsInsideTheRangeIsDataLoss) {
  const std::string bytes = pattern_bytes(2 * testing::kBodyChunk, 4);
  const BodyHandle handle = body("body:shrunk", bytes);
  ASSERT_TRUE(engine_.engine().retire_replica(handle.replica_handle().key).ok());
  engine_.add_replica("body:shrunk", bytes.substr(0, 100));
  const absl::Status lost =
      absl::DataLossError("BodyHandle source terminated before requested range");
  std::string out(200, '\0');
  EXPECT_EQ(handle.read_into(50, out.data(), 200), lost);
  EXPECT_EQ(handle.read_all().status(), lost);
  // A range the shorter source still holds reads as before.
  ASSERT_TRUE(handle.read_into(10, out.data(), 90).ok());
  EXPECT_EQ(out.substr(0, 90), bytes.substr(10, 90));
}

TEST_F(BodyHandleTest, ConcurrentCopiesRetireOnceAndLaterCallsCallNothing) {
  const BodyHandle handle = body("body:retire", "payload");
  std::vector<absl::Status> results(8);
  std::vector<std::thread> threads;
  for (absl::Status& result : results) {
    threads.emplace_back([copy = handle, &result] { result = copy.retire_backing(); });
  }
  for (std::thread& t : threads) t.join();
  // A second store call would have found nothing and answered NotFound.
  for (const absl::Status& result : results) EXPECT_TRUE(result.ok()) << result;
  EXPECT_TRUE(engine_.replica_keys().empty());
  EXPECT_TRUE(handle.retire_backing().ok());
  // A zero-length read needs no replica.
  EXPECT_TRUE(handle.read_into(1, nullptr, 0).ok());
}

TEST_F(BodyHandleTest, AFailedRetirementIsSeenOnceAndNeverRetiresANewerReplica) {
  const BodyHandle handle = body("body:retire-fails", "payload", /*gpu=*/true);
  // A client's export mark of GPU memory blocks its release: the retirement fails.
  const store::loading::ReplicaKey key = handle.replica_handle().key;
  ASSERT_TRUE(engine_.engine().set_chunks_exported(key, MemoryLocation::kGpu, {0}, true).ok());
  const absl::Status first = handle.retire_backing();
  EXPECT_EQ(first.code(), absl::StatusCode::kFailedPrecondition) << first;
  // The engine let go of the key all the same; a new body takes it. A later call through the old
  // handle is OK without a store call and leaves the new replica alone.
  const BodyHandle newer = body("body:retire-fails", "newer", /*gpu=*/true);
  ASSERT_FALSE(newer.empty());
  EXPECT_TRUE(handle.retire_backing().ok());
  EXPECT_EQ(engine_.replica_keys().size(), 1u);
  absl::StatusOr<std::string> read = newer.read_all();
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(*read, "newer");
}

TEST_F(BodyHandleTest, ExportsCheckLocationAndForm) {
  const BodyHandle cpu = body("body:form-cpu", "cpu bytes");
  const BodyHandle gpu = body("body:form-gpu", "gpu bytes", /*gpu=*/true);
  absl::StatusOr<BodyExport> local = cpu.export_body({});
  ASSERT_TRUE(local.ok()) << local.status();
  EXPECT_FALSE(local->remote_export.has_value());
  EXPECT_EQ(local->location, MemoryLocation::kCpu);
  EXPECT_EQ(local->instance_generation, cpu.instance_generation());
  EXPECT_FALSE(cpu.is_sole_holder());  // the local export holds the core
  local = absl::UnknownError("dropped");
  EXPECT_TRUE(cpu.is_sole_holder());

  EXPECT_EQ(gpu.export_body({MemoryLocation::kCpu, false, false}).status(),
            absl::FailedPreconditionError("BodyHandle preferred export location is unavailable"));
  EXPECT_EQ(
      cpu.export_body({MemoryLocation::kNone, true, false}).status(),
      absl::FailedPreconditionError("BodyHandle remote source export requires segmented export"));
  EXPECT_EQ(gpu.set_publish_prereg_keepalive(MemoryLocation::kGpu, std::make_shared<int>(1),
                                             absl::InfiniteFuture()),
            absl::InvalidArgumentError("BodyHandle publish prereg only supports CPU exports"));
  EXPECT_EQ(cpu.set_publish_prereg_keepalive(MemoryLocation::kCpu, nullptr, absl::InfiniteFuture()),
            absl::InvalidArgumentError("BodyHandle export keepalive is empty"));
  absl::StatusOr<BodyExportProfile> profile = gpu.export_profile();
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->native_location, MemoryLocation::kGpu);
  EXPECT_TRUE(profile->remote_source_export);
}

TEST_F(BodyHandleTest, RemoteExportsOfABodyShareOneRegistration) {
  const BodyHandle handle = body("body:shared", pattern_bytes(2 * testing::kBodyChunk, 5));
  BodyExport first = remote_export(handle);
  BodyExport second = remote_export(handle);
  ASSERT_TRUE(registered(first));
  // A second registration would carry keys of its own (each key ends in fresh random digits).
  EXPECT_EQ(second.remote_export->tensor_keys, first.remote_export->tensor_keys);
  EXPECT_EQ(second.keepalive, first.keepalive);
  const std::vector<std::string> keys = first.remote_export->tensor_keys;
  first = BodyExport{};
  EXPECT_TRUE(registered(second));
  second = BodyExport{};
  for (const std::string& key : keys) EXPECT_FALSE(registered(key));
  // The next export registers anew.
  const BodyExport third = remote_export(handle);
  EXPECT_TRUE(registered(third));
  EXPECT_NE(third.remote_export->tensor_keys, keys);
}

// Retiring the replica takes its remote registration with it; the export dropped afterwards finds
// nothing to withdraw, which is logged and otherwise ignored.
TEST_F(BodyHandleTest, AWithdrawalThatFailsIsLoggedAndOtherwiseIgnored) {
  const BodyHandle handle = body("body:withdrawn", pattern_bytes(testing::kBodyChunk, 9));
  BodyExport exported = remote_export(handle);
  const std::vector<std::string> keys = exported.remote_export->tensor_keys;
  ASSERT_TRUE(handle.retire_backing().ok());
  for (const std::string& key : keys) EXPECT_FALSE(registered(key)) << key;
  common::memory::testing::LogCapture log;
  exported = BodyExport{};
  EXPECT_EQ(log.count("BodyHandle export release failed artifact_id=body:withdrawn location=3 "
                      "error="),
            1);
}

TEST_F(BodyHandleTest, APinHoldsTheRegistrationUntilAnExportFindsItExpired) {
  const BodyHandle handle = body("body:pinned", pattern_bytes(testing::kBodyChunk, 6));
  BodyExport pinned = remote_export(handle);
  const std::vector<std::string> keys = pinned.remote_export->tensor_keys;
  ASSERT_TRUE(handle
                  .set_publish_prereg_keepalive(MemoryLocation::kCpu, pinned.keepalive,
                                                absl::InfiniteFuture())
                  .ok());
  pinned = BodyExport{};
  EXPECT_TRUE(registered(keys.front()));
  BodyExport reused = remote_export(handle);  // the pin has not expired: the same registration
  EXPECT_EQ(reused.remote_export->tensor_keys, keys);

  // A pin whose expiry has passed goes with the next export; nothing else holds its lease then,
  // so that export registers anew.
  ASSERT_TRUE(handle
                  .set_publish_prereg_keepalive(MemoryLocation::kCpu, reused.keepalive,
                                                absl::Now() - absl::Seconds(1))
                  .ok());
  reused = BodyExport{};
  EXPECT_TRUE(registered(keys.front()));
  const BodyExport fresh = remote_export(handle);
  EXPECT_TRUE(registered(fresh));
  EXPECT_NE(fresh.remote_export->tensor_keys, keys);
  EXPECT_FALSE(registered(keys.front()));
}

// Two threads export and drop one body over and over. A lease whose last owner goes withdraws
// while the other thread may just be registering again: every export must find its registration
// in place for as long as it holds it.
TEST_F(BodyHandleTest, HeldExportsStayRegisteredWhileOthersComeAndGo) {
  const BodyHandle handle = body("body:churn", pattern_bytes(testing::kBodyChunk, 7));
  std::atomic<int> lost{0};
  auto churn = [&] {
    for (int i = 0; i < 1000; ++i) {
      absl::StatusOr<BodyExport> held = handle.export_body({MemoryLocation::kNone, true, true});
      if (!held.ok() || !registered(*held)) lost.fetch_add(1);
      EXPECT_TRUE(handle.read(0, 1).ok());  // while the export is held, as a reader would
      if (held.ok() && !registered(*held)) lost.fetch_add(1);
    }
  };
  std::thread a(churn), b(churn);
  a.join();
  b.join();
  EXPECT_EQ(lost.load(), 0);
}

// A peer daemon's communicator in a second process reads the export byte for byte.
TEST_F(BodyHandleTest, ARemoteReaderInAnotherProcessReadsTheBody) {
  const std::string bytes = pattern_bytes(2 * testing::kBodyChunk + 1234, 8);
  const BodyHandle handle = body("body:remote", bytes);
  const BodyExport exported = remote_export(handle);
  ASSERT_TRUE(exported.remote_export.has_value());
  const store::replica::ChunkExportRecord& record = *exported.remote_export;
  ASSERT_EQ(record.tensor_keys.size(), record.sizes.size());
  std::vector<std::string> args = {absl::StrCat(engine_.communicator_port())};
  for (size_t i = 0; i < record.tensor_keys.size(); ++i) {
    args.push_back(absl::StrCat(record.tensor_keys[i], ":", record.sizes[i]));
  }
  daemon::testing::ClientProcess reader(MG_REMOTE_BODY_READER, args);
  std::map<std::string, std::string> report = reader.read_report();
  EXPECT_EQ(report["error"], "");
  EXPECT_EQ(report["bytes"], absl::StrCat(bytes.size()));
  EXPECT_EQ(report["sha256"], sha256_hex(bytes));
  reader.reap();
}

}  // namespace
}  // namespace marrowgate::daemon
