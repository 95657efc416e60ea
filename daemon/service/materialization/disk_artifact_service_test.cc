/*
 * Checks how the daemon turns a disk path into an artifact: which paths the trusted roots admit,
 * how the cache limits are read from the environment, and when an import runs, is shared or is
 * answered from the cache. A path first goes through resolve_trusted_disk_path, and the admitted
 * result is then given to import_artifact_from_path_cached, which doesn't rely on that admission
 * still being true. The import tests tell the outcomes apart by the first progress message:
 * "served from daemon cache" is a hit and "waiting for inflight import" is a caller that joined a
 * running import. Cached state lives in the service, so the order of steps within a test matters.
 */
#include "daemon/service/materialization/disk_artifact_service.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"
#include "daemon/state/source_registry.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

namespace fs = std::filesystem;
namespace disk = materialization_disk_resolve;
using store::loader::testing::make_test_dir;
using store::loader::testing::read_file;
using store::loader::testing::write_safetensors;

DiskRootPolicy root_policy(const fs::path& root, std::string id = "") {
  DiskRootPolicy p;
  p.policy_id = std::move(id);
  p.root_path = root;
  return p;
}

// Writes a single 64-byte tensor. Calling it again on the same directory with another seed
// replaces the file under the same name and shape, which is how a test changes a model already
// imported.
void write_model(const fs::path& dir, uint32_t seed = 7) {
  fs::create_directories(dir);
  write_safetensors(dir / "model.safetensors", {{"w", "U8", {64}, 64}}, seed);
}

TEST(DiskPathPolicyTest, Table) {
  const fs::path base = make_test_dir("path-policy");
  const fs::path srv = base / "srv";
  const fs::path models = srv / "models";
  const fs::path other = base / "other";
  fs::create_directories(models / "x");
  fs::create_directories(srv / "m1");
  fs::create_directories(other / "m");
  fs::create_symlink(other, srv / "out");      // leads out of the root
  fs::create_symlink(srv / "m1", srv / "in");  // stays inside
  // The outer root is listed first, so the nested cases show that the deepest matching root wins
  // and not the first: models/x lies under both and gets policy b, while m1 lies only under srv
  // and gets a.
  const std::vector<DiskRootPolicy> nested = {root_policy(srv, "a"), root_policy(models, "b")};
  const std::vector<DiskRootPolicy> one = {root_policy(srv, "a")};
  const std::string outside = "disk path is outside configured trusted roots: ";
  // A 300-character name is over the 255-byte limit that common Linux file systems set, so
  // resolving it fails with an error of its own and not as a missing file.
  const std::string too_long = (srv / std::string(300, 'n')).string();

  struct Case {
    std::string name;
    std::string path;
    std::vector<DiskRootPolicy> policies;
    absl::StatusCode code;
    std::string message;       // the whole message, or its beginning with `prefix`
    // For messages whose ending isn't fixed here; only the beginning is then compared.
    bool prefix = false;
    // Read only when the case expects success, as is `resolved`; the refused cases leave both
    // empty.
    std::string policy_id;     // of the admitting policy
    fs::path resolved;
  };
  // Leaving the root gets a different code depending on how the path was given: an absolute one is
  // PermissionDenied, a relative one InvalidArgument. Links are judged by where they lead, so
  // srv/in is admitted and comes back as srv/m1, and srv/out/m is refused although its text starts
  // with the root.
  const std::vector<Case> cases = {
      {"inside", (srv / "m1").string(), one, absl::StatusCode::kOk, "", false, "a", srv / "m1"},
      {"outside", (other / "m").string(), one, absl::StatusCode::kPermissionDenied,
       outside + (other / "m").string()},
      {"nested, deeper root", (models / "x").string(), nested, absl::StatusCode::kOk, "", false,
       "b", models / "x"},
      {"nested, outer root", (srv / "m1").string(), nested, absl::StatusCode::kOk, "", false, "a",
       srv / "m1"},
      {"relative, no policy", "m1", {}, absl::StatusCode::kInvalidArgument,
       "relative disk path requires a configured trusted root policy"},
      {"relative, one policy", "m1", one, absl::StatusCode::kOk, "", false, "a", srv / "m1"},
      {"relative, two policies", "m1", nested, absl::StatusCode::kInvalidArgument,
       "relative disk path is ambiguous across multiple trusted root policies; use an absolute "
       "path"},
      {"dot-dot out", (srv / ".." / "other" / "m").string(), one,
       absl::StatusCode::kPermissionDenied, outside + (srv / ".." / "other" / "m").string()},
      {"relative dot-dot out", "../other/m", one, absl::StatusCode::kInvalidArgument,
       "disk_path must resolve under storage_path", true},
      {"link leading out", (srv / "out" / "m").string(), one, absl::StatusCode::kPermissionDenied,
       outside + (srv / "out" / "m").string()},
      {"link staying inside", (srv / "in").string(), one, absl::StatusCode::kOk, "", false, "a",
       srv / "m1"},
      {"canonicalisation error", too_long, one, absl::StatusCode::kInvalidArgument,
       "Failed to canonicalize path: " + too_long, true},
      {"empty", "", one, absl::StatusCode::kInvalidArgument, "path is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ResolvedDiskPath> got = resolve_trusted_disk_path(c.path, c.policies);
    EXPECT_EQ(got.status().code(), c.code) << got.status();
    if (c.code == absl::StatusCode::kOk) {
      // The mismatch is already recorded above; going on would read a value that isn't there.
      if (!got.ok()) continue;
      EXPECT_EQ(got->policy.policy_id, c.policy_id);
      EXPECT_EQ(got->path, c.resolved);
    } else if (c.prefix) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // "begins with".
      EXPECT_EQ(std::string(got.status().message()).rfind(c.message, 0), 0u) << got.status();
    } else {
      EXPECT_EQ(got.status().message(), c.message);
    }
  }
}

TEST(DiskPathPolicyTest, DefaultPolicyOfTheStoragePath) {
  const fs::path root = make_test_dir("default-policy");
  // With a storage path and no explicit policies, the service makes one policy of its own from
  // that path. The other dependencies can be null because this test only reads the policies and
  // the nonce.
  DiskArtifactService service({nullptr, nullptr, nullptr, nullptr, root, {}});
  ASSERT_EQ(service.trusted_root_policies().size(), 1u);
  const std::string& id = service.trusted_root_policies()[0].policy_id;
  EXPECT_EQ(id.rfind("trusted_storage_root_", 0), 0u);
  // The fixed prefix is followed by 16 characters.
  EXPECT_EQ(id.size(), std::string("trusted_storage_root_").size() + 16);
  EXPECT_EQ(service.session_nonce().size(), 16u);
  // No storage path and no policy: nothing is trusted.
  DiskArtifactService none({nullptr, nullptr, nullptr, nullptr, {}, {}});
  EXPECT_TRUE(none.trusted_root_policies().empty());
}

TEST(DiskImportCacheTest, EnvironmentTable) {
  struct Case {
    const char* ttl;
    double ttl_seconds;
    const char* max;
    uint64_t max_entries;
  };
  // Each row pairs two unrelated inputs, one per variable. Text that isn't wholly a number is
  // dropped and not cut short: "12x" gives 1024, not 12. Negative values, "inf" and numbers too
  // large for the type also fall back to the defaults; the 21-digit value is beyond the 20 digits
  // of the largest uint64. Zero is a valid setting, and a leading space or plus sign is accepted.
  const std::vector<Case> cases = {
      {nullptr, 600, nullptr, 1024}, {"", 600, "", 1024},      {"abc", 600, "12x", 1024},
      {"-5", 600, "-3", 1024},       {"1e999", 600, "123456789012345678901", 1024},
      {"inf", 600, " +7", 7},        {"2.5", 2.5, "0", 0},     {" 0", 0, "+0", 0},
  };
  for (const Case& c : cases) {
    // A null pointer marks an unset variable and can't be made into a string, so it is replaced in
    // the trace. Unset and empty are separate rows, though both give the default.
    SCOPED_TRACE(std::string(c.ttl ? c.ttl : "(unset)") + " / " + (c.max ? c.max : "(unset)"));
    if (c.ttl) {
      setenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_TTL_SECONDS", c.ttl, 1);
    } else {
      unsetenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_TTL_SECONDS");
    }
    if (c.max) {
      setenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_MAX_ENTRIES", c.max, 1);
    } else {
      unsetenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_MAX_ENTRIES");
    }
    EXPECT_EQ(DiskArtifactService::read_cache_ttl_seconds(), c.ttl_seconds);
    EXPECT_EQ(DiskArtifactService::read_cache_max_entries(), c.max_entries);
  }
  // The environment belongs to the whole process, so values left behind would reach services built
  // by later tests.
  unsetenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_TTL_SECONDS");
  unsetenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_MAX_ENTRIES");
}

class DiskImportTest : public ::testing::Test {
 protected:
  DiskImportTest() : root_(make_test_dir("disk-import")) {
    write_model(root_ / "m1");
    // No explicit policies, so root_ becomes the only trusted root. That is what lets the tests
    // admit the relative path "m1".
    service_ = std::make_unique<DiskArtifactService>(
        DiskArtifactService::Dep{nullptr, &registry_, nullptr, nullptr, root_, {}});
  }
  ResolvedDiskPath admit(const std::string& path) {
    absl::StatusOr<ResolvedDiskPath> admitted =
        resolve_trusted_disk_path(path, service_->trusted_root_policies());
    EXPECT_TRUE(admitted.ok()) << admitted.status();
    return admitted.ok() ? *admitted : ResolvedDiskPath{};
  }
  // The messages of the updates one import delivers.
  std::vector<std::string> import_messages(const ResolvedDiskPath& admitted,
                                           absl::Status* status = nullptr) {
    std::vector<std::string> messages;
    // The callback fills a local vector by reference, which works because an import delivers its
    // updates before it returns.
    absl::StatusOr<DiskArtifactService::Imported> got = service_->import_artifact_from_path_cached(
        admitted, false, [&](const disk::ImportProgressUpdate& u) { messages.push_back(u.message); });
    if (status != nullptr) *status = got.status();
    return messages;
  }

  fs::path root_;
  SourceRegistry registry_;
  // Declared after registry_, which it points to, so it is destroyed first.
  std::unique_ptr<DiskArtifactService> service_;
};

TEST_F(DiskImportTest, SymlinkSwappedInAfterAdmissionIsRefused) {
  const fs::path outside = make_test_dir("disk-import-outside");
  write_model(outside / "m");
  const ResolvedDiskPath admitted = admit((root_ / "m1").string());
  // The name stays as it was when admitted, but now leads outside the root. The import has to
  // resolve it again at the time of use, or it would read the other directory.
  fs::remove_all(root_ / "m1");
  fs::create_symlink(outside / "m", root_ / "m1");
  absl::Status status;
  import_messages(admitted, &status);
  EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied) << status;
  // The message names the path inside the root, not the place the link leads to.
  EXPECT_EQ(status.message(),
            "disk path is outside configured trusted roots: " + (root_ / "m1").string());
}

TEST_F(DiskImportTest, CacheHitsAreRevalidatedAndDeliveredOutsideTheLock) {
  // Admitted once and used for every request below; only the files on disk change between them.
  const ResolvedDiskPath admitted = admit("m1");
  absl::Status status;
  std::vector<std::string> first = import_messages(admitted, &status);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_NE(first.front(), "served from daemon cache");

  // A hit's events run with no lock held: a lookup from inside them does not deadlock.
  write_model(root_ / "m2", 9);
  const ResolvedDiskPath second = admit("m2");
  std::vector<std::string> hit;
  // The callback starts a complete import of another model while the hit is still being delivered.
  // If the cache's lock were held at that point, the inner call would wait for it forever. It runs
  // on the first update only.
  ASSERT_TRUE(service_
                  ->import_artifact_from_path_cached(
                      admitted, false,
                      [&](const disk::ImportProgressUpdate& u) {
                        hit.push_back(u.message);
                        if (hit.size() == 1) {
                          EXPECT_FALSE(import_messages(second).empty());
                        }
                      })
                  .ok());
  // A hit delivers exactly two updates, with no import steps between them.
  ASSERT_EQ(hit.size(), 2u);
  EXPECT_EQ(hit[0], "served from daemon cache");

  // A changed file makes the next request import afresh.
  write_model(root_ / "m1", 11);
  std::vector<std::string> again = import_messages(admitted, &status);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_NE(again.front(), "served from daemon cache");

  // So does a descriptor the import left there and someone removed (a load needs it): the
  // import writes it again.
  ASSERT_TRUE(fs::remove(root_ / "m1" / "artifact_descriptor.json"));
  again = import_messages(admitted, &status);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_NE(again.front(), "served from daemon cache");
  EXPECT_TRUE(fs::exists(root_ / "m1" / "artifact_descriptor.json"));
  EXPECT_EQ(import_messages(admitted).front(), "served from daemon cache");

  // And an index it derived and someone removed: the import (which keeps the descriptor) writes
  // it back, and only then is the next request a hit.
  const std::string index = read_file(root_ / "m1" / "tensor_index.json");
  ASSERT_TRUE(fs::remove(root_ / "m1" / "tensor_index.json"));
  again = import_messages(admitted, &status);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_NE(again.front(), "served from daemon cache");
  ASSERT_TRUE(fs::exists(root_ / "m1" / "tensor_index.json"));
  EXPECT_EQ(read_file(root_ / "m1" / "tensor_index.json"), index);
  EXPECT_EQ(import_messages(admitted).front(), "served from daemon cache");

  // And so does a load that found the bytes other than the descriptor says.
  store::verification::mark_descriptor_refuted(root_ / "m1");
  again = import_messages(admitted, &status);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_NE(again.front(), "served from daemon cache");
  EXPECT_EQ(import_messages(admitted).front(), "served from daemon cache");
}

TEST_F(DiskImportTest, ConcurrentRequestsShareOneImportAndCancelledWaitersStop) {
  const ResolvedDiskPath admitted = admit("m1");
  // leader_started tells the test that the import is running, and release holds it there. Together
  // they fix the order of events without any sleeps.
  absl::Notification leader_started, release;
  std::thread leader([&] {
    bool first = true;
    EXPECT_TRUE(service_
                    ->import_artifact_from_path_cached(
                        admitted, true,
                        [&](const disk::ImportProgressUpdate&) {
                          // A Notification may be notified only once, and an import sends several
                          // updates, so the later ones return at once.
                          if (!first) return;
                          first = false;
                          leader_started.Notify();
                          // Blocking inside the progress callback keeps the import in flight for
                          // as long as the test needs callers to join it.
                          release.WaitForNotification();
                        })
                    .ok());
  });
  leader_started.WaitForNotification();

  // A waiter whose call is cancelled stops waiting while the import still runs.
  std::atomic<bool> cancel{false};
  std::vector<std::string> cancelled_seen;
  absl::Status cancelled_status =
      service_
          ->import_artifact_from_path_cached(
              admitted, true,
              [&](const disk::ImportProgressUpdate& u) {
                cancelled_seen.push_back(u.message);
                // The waiter cancels itself from its first update, so the cancellation can't come
                // before the wait has begun. The leader is still held at this point, so only the
                // cancel check can end the call.
                cancel = true;
              },
              [&] { return cancel.load(); })
          .status();
  EXPECT_EQ(cancelled_status.code(), absl::StatusCode::kCancelled);
  ASSERT_FALSE(cancelled_seen.empty());
  EXPECT_EQ(cancelled_seen.front(), "waiting for inflight import");

  std::vector<std::string> waiter_seen;
  absl::Notification joined;
  // Written by the waiter thread and read here only after join(), which makes a lock unnecessary.
  absl::StatusOr<DiskArtifactService::Imported> waited;
  std::thread waiter([&] {
    waited = service_->import_artifact_from_path_cached(
        admitted, true, [&](const disk::ImportProgressUpdate& u) {
          waiter_seen.push_back(u.message);
          if (!joined.HasBeenNotified()) joined.Notify();
        });
  });
  // Once the waiter has joined the running import, the leader goes on.
  joined.WaitForNotification();
  // Released any earlier, the leader could finish first, and the waiter would then find a cached
  // result and not a running import.
  release.Notify();
  leader.join();
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.status();
  ASSERT_FALSE(waiter_seen.empty());
  EXPECT_EQ(waiter_seen.front(), "waiting for inflight import");
  // The waiter gets a full result from an import that it didn't run itself.
  EXPECT_EQ(waited->artifact_id.rfind("mi2:", 0), 0u);
}

}  // namespace
}  // namespace marrowgate::daemon
