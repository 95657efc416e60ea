#include "daemon/service/materialization/disk_import/disk_artifact_service.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/call_bound.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/simulated_wait_clock.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/request_context.h"
#include "core/common/testing/document_budget_use.h"
#include "core/common/testing/eventually.h"
#include "core/common/testing/non_loopback_address.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"
#include "daemon/service/materialization/disk_import/materialization_request_disk_sources.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/state/core/source_registry.h"
#include "google/protobuf/descriptor.h"
#include "grpcpp/grpcpp.h"
#include "grpcpp/support/method_handler.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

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

// What a refused load of a local import says after what changed in `dir`, the directory last
// imported under its id: that importing it gives another id, and what gives this one back.
std::string last_import_changed(const fs::path& dir) {
  return "; the files of " + dir.string() +
         ", the directory last imported under this id, changed; importing " + dir.string() +
         " again gives its new files a new id, and this id loads again once a directory that "
         "still holds its bytes is imported";
}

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
  fs::create_symlink("loop", srv / "loop");     // never resolves
  fs::create_symlink("loop", other / "loop");
  const std::vector<DiskRootPolicy> nested = {root_policy(srv, "a"), root_policy(models, "b")};
  const std::vector<DiskRootPolicy> one = {root_policy(srv, "a")};
  const std::string outside = "disk path is outside configured trusted roots: ";
  const std::string too_long = (srv / std::string(300, 'n')).string();

  struct Case {
    std::string name;
    std::string path;
    std::vector<DiskRootPolicy> policies;
    absl::StatusCode code;
    std::string message;       // the whole message, or its beginning with `prefix`
    bool prefix = false;
    std::string policy_id;     // of the admitting policy
    fs::path resolved;
  };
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
      // A path that cannot be canonicalised picks its root by its normal form, and resolving
      // it beneath that root refuses it.
      {"canonicalisation error", too_long, one, absl::StatusCode::kInvalidArgument,
       "Failed to canonicalize disk_path: ", true},
      {"link loop inside", (srv / "loop" / "m").string(), one, absl::StatusCode::kUnknown,
       "Failed to canonicalize disk_path: ", true},
      {"link loop outside", (other / "loop" / "m").string(), one,
       absl::StatusCode::kPermissionDenied, outside + (other / "loop" / "m").string()},
      {"empty", "", one, absl::StatusCode::kInvalidArgument, "path is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ResolvedDiskPath> got = resolve_trusted_disk_path(c.path, c.policies);
    EXPECT_EQ(got.status().code(), c.code) << got.status();
    if (c.code == absl::StatusCode::kOk) {
      if (!got.ok()) continue;
      EXPECT_EQ(got->policy.policy_id, c.policy_id);
      EXPECT_EQ(got->path, c.resolved);
    } else if (c.prefix) {
      EXPECT_EQ(std::string(got.status().message()).rfind(c.message, 0), 0u) << got.status();
    } else {
      EXPECT_EQ(got.status().message(), c.message);
    }
  }
}

TEST(DiskPathPolicyTest, DefaultPolicyOfTheStoragePath) {
  const fs::path root = make_test_dir("default-policy");
  DiskArtifactService service({nullptr, nullptr, nullptr, nullptr, root, {}});
  ASSERT_EQ(service.trusted_root_policies().size(), 1u);
  const std::string& id = service.trusted_root_policies()[0].policy_id;
  EXPECT_EQ(id.rfind("trusted_storage_root_", 0), 0u);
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
  const std::vector<Case> cases = {
      {nullptr, 600, nullptr, 1024}, {"", 600, "", 1024},      {"abc", 600, "12x", 1024},
      {"-5", 600, "-3", 1024},       {"1e999", 600, "123456789012345678901", 1024},
      {"inf", 600, " +7", 7},        {"2.5", 2.5, "0", 0},     {" 0", 0, "+0", 0},
  };
  for (const Case& c : cases) {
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
  unsetenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_TTL_SECONDS");
  unsetenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_MAX_ENTRIES");
}

class DiskImportTest : public ::testing::Test {
 protected:
  DiskImportTest() : root_(make_test_dir("disk-import")) {
    write_model(root_ / "m1");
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
    absl::StatusOr<std::shared_ptr<const DiskArtifactService::Imported>> got =
        service_->import_artifact_from_path_cached(
            admitted, false,
            [&](const disk::ImportProgressUpdate& u) { messages.push_back(u.message); });
    if (status != nullptr) *status = got.status();
    return messages;
  }

  fs::path root_;
  SourceRegistry registry_;
  std::unique_ptr<DiskArtifactService> service_;
};

TEST_F(DiskImportTest, SymlinkSwappedInAfterAdmissionIsRefused) {
  const fs::path outside = make_test_dir("disk-import-outside");
  write_model(outside / "m");
  const ResolvedDiskPath admitted = admit((root_ / "m1").string());
  fs::remove_all(root_ / "m1");
  fs::create_symlink(outside / "m", root_ / "m1");
  absl::Status status;
  import_messages(admitted, &status);
  EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied) << status;
  EXPECT_EQ(status.message(),
            "disk path is outside configured trusted roots: " + (root_ / "m1").string());
}

TEST_F(DiskImportTest, CacheHitsAreRevalidatedAndDeliveredOutsideTheLock) {
  const ResolvedDiskPath admitted = admit("m1");
  absl::Status status;
  std::vector<std::string> first = import_messages(admitted, &status);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_NE(first.front(), "served from daemon cache");

  // A hit's events run with no lock held: a lookup from inside them does not deadlock.
  write_model(root_ / "m2", 9);
  const ResolvedDiskPath second = admit("m2");
  std::vector<std::string> hit;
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

// The cache answers only for the set of data files it imported: a file added, removed or renamed,
// or a shard moved out, imported without, and moved back (its inode and times kept), is imported
// afresh, and the id that import answers loads; an id whose files are gone is refused, saying
// what to do (a renamed file leaves the same bytes, so the same id). An unchanged directory is a
// hit.
TEST_F(DiskImportTest, TheCacheAnswersOnlyForTheSetOfFilesItImported) {
  const fs::path aside = make_test_dir("disk-import-aside");
  // As the daemon runs it: with records of what its imports wrote, so that an import of a
  // changed directory does not take the index it wrote before for the directory's.
  DiskArtifactService::Dep dep;
  dep.source_registry = &registry_;
  dep.storage_root = root_;
  dep.import_records_dir = make_test_dir("disk-import-records");
  service_ = std::make_unique<DiskArtifactService>(std::move(dep));
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> change;
    bool hit;
    bool same_id;
    std::string old_refusal;  // of a load of the id cached before; empty: it loads
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path&) {}, true, true, ""},
      {"file added",
       [](const fs::path& dir) {
         write_safetensors(dir / "c.safetensors", {{"c", "U8", {8}, 8}});
       },
       false, false, "SOURCE_MUTATED: file count changed (expected=2, actual=3)"},
      {"file removed", [](const fs::path& dir) { fs::remove(dir / "b.safetensors"); }, false, false,
       "SOURCE_MUTATED: file count changed (expected=2, actual=1)"},
      {"file renamed",
       [](const fs::path& dir) { fs::rename(dir / "b.safetensors", dir / "b2.safetensors"); },
       false, true, ""},
      {"shard moved back",
       [&](const fs::path& dir) {
         fs::rename(dir / "b.safetensors", aside / "b.safetensors");
         EXPECT_FALSE(import_messages(admit(dir.string())).empty());  // the model without it
         fs::rename(aside / "b.safetensors", dir / "b.safetensors");
       },
       false, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / absl::StrCat("two", n++);
    fs::create_directories(dir);
    write_safetensors(dir / "a.safetensors", {{"a", "U8", {16}, 16}}, 1);
    write_safetensors(dir / "b.safetensors", {{"b", "U8", {32}, 32}}, 2);
    const ResolvedDiskPath admitted = admit(dir.string());
    auto import = [&](bool* hit) {
      std::vector<std::string> messages;
      absl::StatusOr<std::shared_ptr<const DiskArtifactService::Imported>> got =
          service_->import_artifact_from_path_cached(
              admitted, false,
              [&](const disk::ImportProgressUpdate& u) { messages.push_back(u.message); });
      EXPECT_TRUE(got.ok()) << got.status();
      if (!got.ok()) return std::string();
      *hit = !messages.empty() && messages.front() == "served from daemon cache";
      service_->record_import_bookkeeping(**got, 1);
      return (*got)->artifact_id;
    };
    auto load = [&](const std::string& id) {
      return materialization_request_common::resolve_mounted_source_request(
                 nullptr, &registry_, root_, id, /*allow_disk=*/true, /*requester_is_local=*/true)
          .status();
    };
    bool hit = false;
    const std::string before = import(&hit);
    c.change(dir);
    const std::string after = import(&hit);
    EXPECT_EQ(hit, c.hit);
    EXPECT_TRUE(load(after).ok()) << load(after);
    EXPECT_EQ(after == before, c.same_id) << before << " then " << after;
    const absl::Status old = load(before);
    if (c.old_refusal.empty()) {
      EXPECT_TRUE(old.ok()) << old;
    } else {
      EXPECT_EQ(old.code(), absl::StatusCode::kFailedPrecondition);
      EXPECT_EQ(old.message(), c.old_refusal + last_import_changed(dir));
    }
  }
}

// One id imported from two directories that hold the same bytes: the source registry keeps one
// entry, the last import's. Once that directory changes, a load of the id is refused naming it,
// though the earlier one still holds the bytes; importing the changed directory gives another id
// (which loads) and leaves this one refused, as the refusal says, and importing the earlier
// directory brings it back.
TEST_F(DiskImportTest, AnIdImportedFromTwoDirectoriesLoadsFromTheOneImportedLast) {
  DiskArtifactService::Dep dep;
  dep.source_registry = &registry_;
  dep.storage_root = root_;
  dep.import_records_dir = make_test_dir("disk-import-two-records");
  service_ = std::make_unique<DiskArtifactService>(std::move(dep));
  const fs::path copy = root_ / "copy";
  write_model(copy);  // m1's bytes
  auto import = [&](const fs::path& dir) {
    absl::StatusOr<std::shared_ptr<const DiskArtifactService::Imported>> got =
        service_->import_artifact_from_path_cached(admit(dir.string()), false, {});
    EXPECT_TRUE(got.ok()) << dir << ": " << got.status();
    if (!got.ok()) return std::string();
    service_->record_import_bookkeeping(**got, kPromotedByImport);
    return (*got)->artifact_id;
  };
  auto load = [&](const std::string& id) {
    return materialization_request_common::resolve_mounted_source_request(
               nullptr, &registry_, root_, id, /*allow_disk=*/true, /*requester_is_local=*/true)
        .status();
  };
  auto imported_from = [&](const std::string& id) {
    const std::optional<SourceRegistryEntry> entry = registry_.find(id);
    return entry.has_value() ? entry->source_path : std::string("none");
  };

  const std::string id = import(root_ / "m1");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(import(copy), id);
  EXPECT_EQ(imported_from(id), copy.string());
  // Other bytes renamed over the file, as a download replaces it.
  write_model(root_ / "next", 21);
  fs::rename(root_ / "next" / "model.safetensors", copy / "model.safetensors");
  const std::string refusal =
      "SOURCE_MUTATED: file fingerprint changed: model.safetensors" + last_import_changed(copy);
  EXPECT_EQ(load(id), absl::FailedPreconditionError(refusal));

  const std::string other = import(copy);
  EXPECT_NE(other, id);
  EXPECT_TRUE(load(other).ok()) << load(other);
  EXPECT_EQ(load(id), absl::FailedPreconditionError(refusal));
  EXPECT_EQ(import(root_ / "m1"), id);
  EXPECT_EQ(imported_from(id), (root_ / "m1").string());
  EXPECT_TRUE(load(id).ok()) << load(id);
}

// Each import's bookkeeping leaves the registry's entry as an upsert of the import would: a
// repeat finds its entry as it wrote it and only stamps it, and one whose entry something else
// has changed since writes it again.
TEST_F(DiskImportTest, ARepeatedImportStampsItsRegistryEntryOrWritesItAgain) {
  absl::Time now = absl::FromUnixSeconds(1'700'000'000);
  SourceRegistry registry([&] { return now; });
  DiskArtifactService::Dep dep;
  dep.source_registry = &registry;
  dep.storage_root = root_;
  service_ = std::make_unique<DiskArtifactService>(std::move(dep));
  const absl::Time first = now;
  auto import_and_record = [&] {
    absl::StatusOr<std::shared_ptr<const DiskArtifactService::Imported>> got =
        service_->import_artifact_from_path_cached(admit("m1"), false, {});
    EXPECT_TRUE(got.ok()) << got.status();
    if (got.ok()) service_->record_import_bookkeeping(**got, 1);
    return got.ok() ? *got : nullptr;
  };
  const std::shared_ptr<const DiskArtifactService::Imported> imported = import_and_record();
  ASSERT_NE(imported, nullptr);
  const std::string& id = imported->artifact_id;
  const std::optional<SourceRegistryEntry> written = registry.find(id);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->canonical_index_bytes, imported->canonical_index_json);
  for (const char* step : {"a repeat", "a repeat after a managed location took the id"}) {
    SCOPED_TRACE(step);
    if (absl::StrContains(step, "managed")) registry.record_managed_location(id, "/elsewhere");
    now += absl::Seconds(1);
    ASSERT_NE(import_and_record(), nullptr);
    const std::optional<SourceRegistryEntry> entry = registry.find(id);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->kind, kSourceLocalImport);
    EXPECT_EQ(entry->source_path, written->source_path);
    EXPECT_EQ(entry->canonical_index_bytes, written->canonical_index_bytes);
    EXPECT_EQ(entry->source_index_bytes, written->source_index_bytes);
    EXPECT_EQ(entry->source_fingerprint, written->source_fingerprint);
    EXPECT_EQ(entry->index_multihash, written->index_multihash);
    EXPECT_EQ(entry->created_at, first);
    EXPECT_EQ(entry->updated_at, now);
  }
}

TEST_F(DiskImportTest, ConcurrentRequestsShareOneImportAndCancelledWaitersStop) {
  const ResolvedDiskPath admitted = admit("m1");
  absl::Notification leader_started, release;
  std::thread leader([&] {
    bool first = true;
    EXPECT_TRUE(service_
                    ->import_artifact_from_path_cached(
                        admitted, true,
                        [&](const disk::ImportProgressUpdate&) {
                          if (!first) return;
                          first = false;
                          leader_started.Notify();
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
                cancel = true;
              },
              [&] { return cancel.load(); })
          .status();
  EXPECT_EQ(cancelled_status.code(), absl::StatusCode::kCancelled);
  ASSERT_FALSE(cancelled_seen.empty());
  EXPECT_EQ(cancelled_seen.front(), "waiting for inflight import");

  std::vector<std::string> waiter_seen;
  absl::Notification joined;
  absl::StatusOr<std::shared_ptr<const DiskArtifactService::Imported>> waited;
  std::thread waiter([&] {
    waited = service_->import_artifact_from_path_cached(
        admitted, true, [&](const disk::ImportProgressUpdate& u) {
          waiter_seen.push_back(u.message);
          if (!joined.HasBeenNotified()) joined.Notify();
        });
  });
  // Once the waiter has joined the running import, the leader goes on.
  joined.WaitForNotification();
  release.Notify();
  leader.join();
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.status();
  ASSERT_FALSE(waiter_seen.empty());
  EXPECT_EQ(waiter_seen.front(), "waiting for inflight import");
  EXPECT_EQ((*waited)->artifact_id.rfind("mi2:", 0), 0u);
}

// The import a waiter joined ends because its own caller stopped waiting for the document
// budget: it read nothing for the waiter, which imports afresh instead of taking that end as its
// own.
TEST_F(DiskImportTest, AWaiterImportsAfreshWhenTheLeadersCallerStopsWaiting) {
  const ResolvedDiskPath admitted = admit("m1");
  common::DocumentBudget& budget = common::DocumentBudget::process();
  std::optional<std::vector<common::DocumentBudget::Reservation>> others(
      common::testing::hold_the_document_budget());
  class Cancellable final : public common::CallBound {
   public:
    absl::Time deadline() const override { return absl::InfiniteFuture(); }
    bool cancelled() const override { return cancelled_.load(); }
    std::atomic<bool> cancelled_{false};
  };
  auto call = std::make_shared<Cancellable>();
  absl::Status led;
  std::thread leader([&] {
    common::RequestContextScopeGuard scope;
    common::set_call_bound(*common::RequestContext::get(), call);
    led = service_->import_artifact_from_path_cached(admitted, false, {}).status();
  });
  ASSERT_TRUE(common::testing::eventually([&] { return budget.waiting() == 1; }));
  absl::Notification joined;
  absl::StatusOr<std::shared_ptr<const DiskArtifactService::Imported>> waited;
  std::thread waiter([&] {
    waited = service_->import_artifact_from_path_cached(
        admitted, false, [&](const disk::ImportProgressUpdate& u) {
          if (u.message == "waiting for inflight import" && !joined.HasBeenNotified()) {
            joined.Notify();
          }
        });
  });
  joined.WaitForNotification();
  call->cancelled_ = true;
  leader.join();
  EXPECT_EQ(led.code(), absl::StatusCode::kCancelled) << led;
  // The waiter leads now, and waits for the budget itself.
  ASSERT_TRUE(common::testing::eventually([&] { return budget.waiting() == 1; }));
  others.reset();
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.status();
  EXPECT_EQ((*waited)->artifact_id.rfind("mi2:", 0), 0u);
}

// A path-taking call checks the path first, then the shutdown; an import whose metadata lacks
// what the global store needs is not published.
TEST_F(DiskImportTest, AdmissionOrderAndIncompleteMetadata) {
  std::atomic<bool> stopping{true};
  DiskArtifactService::Dep dep;
  dep.source_registry = &registry_;
  dep.shutting_down = &stopping;
  dep.storage_root = root_;
  DiskArtifactService shutting(std::move(dep));
  RpcContext rpc("ImportArtifactFromPath", nullptr, false);
  v2::ImportArtifactFromPathRequest request;
  v2::ImportArtifactFromPathResponse response;
  grpc::Status s = shutting.import_artifact_from_path(rpc, request, response);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "path is required");
  request.set_path("m1");
  s = shutting.import_artifact_from_path(rpc, request, response);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "daemon is shutting down");

  auto store = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  DiskArtifactService::Dep publishing;
  publishing.global_store_client = store;
  DiskArtifactService service(std::move(publishing));
  absl::StatusOr<std::shared_ptr<const DiskArtifactService::Imported>> imported =
      service_->import_artifact_from_path_cached(admit("m1"), false, {});
  ASSERT_TRUE(imported.ok()) << imported.status();
  for (std::string DiskArtifactService::Imported::*field :
       {&DiskArtifactService::Imported::artifact_id,
        &DiskArtifactService::Imported::index_multihash,
        &DiskArtifactService::Imported::canonical_index_json}) {
    DiskArtifactService::Imported incomplete = **imported;
    (incomplete.*field).clear();
    EXPECT_EQ(service.publish_import_metadata(incomplete),
              absl::FailedPreconditionError("imported artifact metadata is incomplete"));
  }
  EXPECT_TRUE(store->calls().empty());
  EXPECT_TRUE(service.publish_import_metadata(**imported).ok());
}

// The import cache on a manual wall clock, its age and size limits taken from the environment.
class DiskImportCacheLimitsTest : public DiskImportTest {
 protected:
  void rebuild(const char* ttl_seconds, const char* max_entries) {
    setenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_TTL_SECONDS", ttl_seconds, 1);
    setenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_MAX_ENTRIES", max_entries, 1);
    DiskArtifactService::Dep dep;
    dep.source_registry = &registry_;
    dep.storage_root = root_;
    dep.now = [this] { return now_; };
    service_ = std::make_unique<DiskArtifactService>(std::move(dep));
    unsetenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_TTL_SECONDS");
    unsetenv("MARROWGATE_IMPORT_ARTIFACT_CACHE_MAX_ENTRIES");
  }
  // Imports `path`; whether the cache served it.
  bool served(const std::string& path, bool verify = false) {
    absl::Status status;
    std::vector<std::string> messages;
    absl::StatusOr<std::shared_ptr<const DiskArtifactService::Imported>> got =
        service_->import_artifact_from_path_cached(
            admit(path), verify,
            [&](const disk::ImportProgressUpdate& u) { messages.push_back(u.message); });
    EXPECT_TRUE(got.ok()) << path << ": " << got.status();
    return !messages.empty() && messages.front() == "served from daemon cache";
  }

  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
};

TEST_F(DiskImportCacheLimitsTest, TheFirstStoredIsEvictedAndAnEntryPastItsTtlExpires) {
  rebuild("10", "2");
  write_model(root_ / "m2", 2);
  write_model(root_ / "m3", 3);
  EXPECT_FALSE(served("m1"));
  now_ += std::chrono::seconds(1);
  EXPECT_FALSE(served("m2"));
  now_ += std::chrono::seconds(1);
  EXPECT_TRUE(served("m1"));   // served last, but stored first
  EXPECT_FALSE(served("m3"));  // a third entry: m1 goes
  EXPECT_TRUE(served("m2"));
  EXPECT_TRUE(served("m3"));
  EXPECT_FALSE(served("m1"));  // stored again; m2 goes
  // Ten seconds old is within the ttl; older is not.
  now_ += std::chrono::seconds(10);
  EXPECT_TRUE(served("m3"));
  now_ += std::chrono::milliseconds(1);
  EXPECT_FALSE(served("m1"));
}

TEST_F(DiskImportCacheLimitsTest, NoTtlOrNoRoomServesNothingAndFailuresAreRetried) {
  for (const auto& [ttl, max] : {std::pair{"0", "8"}, std::pair{"10", "0"}}) {
    SCOPED_TRACE(absl::StrCat("ttl=", ttl, " max=", max));
    rebuild(ttl, max);
    EXPECT_FALSE(served("m1"));
    EXPECT_FALSE(served("m1"));
  }
  rebuild("10", "8");
  // With and without checksums: two keys, two imports.
  EXPECT_FALSE(served("m1", true));
  EXPECT_FALSE(served("m1", false));
  EXPECT_TRUE(served("m1", true));
  EXPECT_TRUE(served("m1", false));
  // A failed import is not kept: the next request imports again.
  fs::create_directories(root_ / "m4");
  absl::Status failed;
  import_messages(admit("m4"), &failed);
  EXPECT_FALSE(failed.ok());
  write_model(root_ / "m4", 4);
  EXPECT_FALSE(served("m4"));
  EXPECT_TRUE(served("m4"));
}

// A mounted source's index is answered only while the source is unchanged: a changed file
// erases its entry; an id this session never minted is refused.
TEST_F(DiskImportTest, MountedSourceIndexIsCheckedBeforeItIsRead) {
  RpcContext rpc("GetArtifactIndexById", nullptr, false);
  v2::GetArtifactIndexByIdRequest lookup;
  v2::GetArtifactIndexByIdResponse index;
  lookup.set_artifact_id("msa1:never-minted");
  grpc::Status s = service_->get_artifact_index_by_id(rpc, lookup, index);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "mounted-source artifact_id is not valid in this daemon session");

  // The entry a resolution of m1 leaves (a resolution needs a local caller, which a call
  // without a server context is not).
  absl::StatusOr<disk::DiskSourceMetadata> meta = disk::resolve_disk_source_metadata(root_ / "m1");
  ASSERT_TRUE(meta.ok()) << meta.status();
  SourceRegistryEntry mounted;
  mounted.kind = kSourceMountedSource;
  mounted.source_path = (root_ / "m1").string();
  mounted.canonical_index_bytes = meta->canonical_index_json;
  mounted.source_index_bytes = meta->source_index_json;
  mounted.source_fingerprint = meta->file_fingerprints;
  mounted.tensor_aware = true;
  mounted.validate_before_read = true;
  registry_.upsert("msa1:m1", mounted);
  lookup.set_artifact_id("msa1:m1");
  s = service_->get_artifact_index_by_id(rpc, lookup, index);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(index.tensor_index_data(), meta->canonical_index_json);

  write_model(root_ / "m1", 21);  // same layout, other bytes
  s = service_->get_artifact_index_by_id(rpc, lookup, index);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(absl::StartsWith(s.error_message(), "SOURCE_MUTATED:")) << s.error_message();
  EXPECT_FALSE(registry_.find("msa1:m1").has_value());
  s = service_->get_artifact_index_by_id(rpc, lookup, index);
  EXPECT_EQ(s.error_message(), "mounted-source artifact_id is not valid in this daemon session");
}

// The import calls served on loopback as the daemon serves them: the unary call, and the stream
// by a handler of bytes that writes the service's own buffers (their results shared). The
// service is built for each test from the environment the test sets first.
class ImportCallsTest : public ::testing::Test {
 protected:
  class Servicer final : public v2::StoreDaemonService::Service {
   public:
    explicit Servicer(DiskArtifactService* service) : service_(service) {
      using Streamer = grpc::ServerSplitStreamer<grpc::ByteBuffer, grpc::ByteBuffer>;
      MarkMethodStreamed(
          v2::ImportArtifactFromPathRequest::descriptor()
              ->file()
              ->FindServiceByName("StoreDaemonService")
              ->FindMethodByName("ImportArtifactFromPathStream")
              ->index(),
          new grpc::internal::SplitServerStreamingHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
              [this](grpc::ServerContext* context, Streamer* stream) {
                grpc::ByteBuffer raw;
                stream->Read(&raw);
                v2::ImportArtifactFromPathRequest request;
                grpc::SerializationTraits<v2::ImportArtifactFromPathRequest>::Deserialize(&raw,
                                                                                          &request);
                RpcContext rpc("ImportArtifactFromPathStream", context, false);
                return service_->import_artifact_from_path_stream(
                    rpc, request, [&](const ImportStreamEventBytes& event) {
                      if (event.result != nullptr) ++results_written;
                      return stream->Write(import_stream_event_buffer(event));
                    });
              }));
    }
    grpc::Status ImportArtifactFromPath(grpc::ServerContext* context,
                                        const v2::ImportArtifactFromPathRequest* request,
                                        v2::ImportArtifactFromPathResponse* response) override {
      RpcContext rpc("ImportArtifactFromPath", context, false);
      return service_->import_artifact_from_path(rpc, *request, *response);
    }

    std::atomic<int> results_written{0};  // final events with a result, begun

   private:
    DiskArtifactService* const service_;
  };

  // A stream whose client has read its first event and reads no more.
  struct Stalled {
    std::unique_ptr<v2::StoreDaemonService::Stub> stub;
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReader<v2::ImportArtifactFromPathStreamEvent>> reader;
  };

  ImportCallsTest() : root_(make_test_dir("import-calls")) {}
  ~ImportCallsTest() override {
    if (server_ != nullptr) server_->Shutdown();
  }

  void serve(const common::memory::IWaitClock* wait_clock = nullptr) {
    DiskArtifactService::Dep dep;
    dep.source_registry = &registry_;
    dep.shutting_down = &shutting_down_;
    dep.storage_root = root_;
    dep.wait_clock = wait_clock;
    service_ = std::make_unique<DiskArtifactService>(std::move(dep));
    servicer_ = std::make_unique<Servicer>(service_.get());
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    remote_address_ = common::testing::non_loopback_address();
    if (remote_address_) {
      builder.AddListeningPort(*remote_address_ + ":0", grpc::InsecureServerCredentials(),
                               &remote_port_);
    }
    builder.RegisterService(servicer_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = stub_at(absl::StrCat("127.0.0.1:", port_));
  }
  // A stub on a connection of its own; without the window probe, so that its flow control stays
  // at its first 64 KiB while its client reads nothing.
  static std::unique_ptr<v2::StoreDaemonService::Stub> stub_at(const std::string& address) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return v2::StoreDaemonService::NewStub(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args));
  }
  // A model whose canonical index is well past a stream's first 64 KiB.
  fs::path wide_model(const std::string& name, uint32_t seed) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::vector<store::loader::testing::FixtureTensor> tensors;
    for (int i = 0; i < 4000; ++i) {
      tensors.push_back({absl::StrCat("model.layers.", i, ".weight"), "U8", {2}, 2});
    }
    write_safetensors(dir / "model.safetensors", tensors, seed);
    return dir;
  }
  grpc::Status import(const fs::path& dir, v2::ImportArtifactFromPathResponse* out = nullptr) {
    grpc::ClientContext context;
    v2::ImportArtifactFromPathRequest request;
    request.set_path(dir.string());
    v2::ImportArtifactFromPathResponse response;
    return stub_->ImportArtifactFromPath(&context, request, out != nullptr ? out : &response);
  }
  std::vector<v2::ImportArtifactFromPathStreamEvent> stream(
      const fs::path& dir, grpc::Status* status, v2::StoreDaemonService::Stub* stub = nullptr) {
    grpc::ClientContext context;
    v2::ImportArtifactFromPathRequest request;
    request.set_path(dir.string());
    auto reader =
        (stub != nullptr ? stub : stub_.get())->ImportArtifactFromPathStream(&context, request);
    std::vector<v2::ImportArtifactFromPathStreamEvent> events;
    v2::ImportArtifactFromPathStreamEvent event;
    while (reader->Read(&event)) events.push_back(event);
    *status = reader->Finish();
    return events;
  }
  Stalled stall(const fs::path& dir) {
    Stalled s{stub_at(absl::StrCat("127.0.0.1:", port_)), std::make_unique<grpc::ClientContext>()};
    v2::ImportArtifactFromPathRequest request;
    request.set_path(dir.string());
    s.reader = s.stub->ImportArtifactFromPathStream(s.context.get(), request);
    v2::ImportArtifactFromPathStreamEvent first;
    EXPECT_TRUE(s.reader->Read(&first));
    EXPECT_FALSE(first.done()) << first.message();
    return s;
  }
  static void end(Stalled& s) {
    s.context->TryCancel();
    v2::ImportArtifactFromPathStreamEvent event;
    while (s.reader->Read(&event)) {
    }
    s.reader->Finish();
  }
  // How many imports the admission counted with `outcome` since the test began.
  static int counted(const std::string& outcome) {
    int n = 0;
    for (const auto& m : common::otel::testing::process_recording_meter_provider()->measurements(
             "mw_store_import_artifact_total")) {
      if (common::otel::testing::attribute_string(m.attributes, "metric") == "import" &&
          common::otel::testing::attribute_string(m.attributes, "outcome") == outcome) {
        n += static_cast<int>(m.value);
      }
    }
    return n;
  }

  const fs::path root_;
  SourceRegistry registry_;
  std::atomic<bool> shutting_down_{false};
  std::unique_ptr<DiskArtifactService> service_;
  std::unique_ptr<Servicer> servicer_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  int remote_port_ = 0;
  std::optional<std::string> remote_address_;
  std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
};

// Each refusal of the admission is counted once, by its outcome, in both import calls (the
// stream's refusal also tells its client in one ERROR event).
TEST_F(ImportCallsTest, AdmissionRefusalsAreCountedByTheirOutcome) {
  serve();
  write_model(root_ / "m1");
  struct Case {
    const char* name;
    std::string path;
    bool remote;
    bool shutting_down;
    grpc::StatusCode code;
    const char* outcome;
  };
  const Case cases[] = {
      {"empty path", "", false, false, grpc::StatusCode::INVALID_ARGUMENT, "invalid_argument"},
      {"outside the roots", "/etc", false, false, grpc::StatusCode::PERMISSION_DENIED,
       "invalid_argument"},
      {"remote caller", (root_ / "m1").string(), true, false, grpc::StatusCode::PERMISSION_DENIED,
       "permission_denied"},
      {"shutting down", (root_ / "m1").string(), false, true, grpc::StatusCode::UNAVAILABLE,
       "unavailable"},
  };
  const char* outcomes[] = {"invalid_argument", "permission_denied", "unavailable"};
  for (const Case& c : cases) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(absl::StrCat(c.name, streamed ? " (stream)" : " (unary)"));
      if (c.remote && remote_port_ == 0) continue;  // no address off the loopback here
      std::unique_ptr<v2::StoreDaemonService::Stub> remote =
          c.remote ? stub_at(absl::StrCat(*remote_address_, ":", remote_port_)) : nullptr;
      shutting_down_ = c.shutting_down;
      std::map<std::string, int> before;
      for (const char* o : outcomes) before[o] = counted(o);
      grpc::Status status;
      if (streamed) {
        const std::vector<v2::ImportArtifactFromPathStreamEvent> events =
            stream(c.path, &status, remote.get());
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0].error());
      } else {
        grpc::ClientContext context;
        v2::ImportArtifactFromPathRequest request;
        request.set_path(c.path);
        v2::ImportArtifactFromPathResponse out;
        status = (remote != nullptr ? remote.get() : stub_.get())
                     ->ImportArtifactFromPath(&context, request, &out);
      }
      shutting_down_ = false;
      EXPECT_EQ(status.error_code(), c.code) << status.error_message();
      for (const char* o : outcomes) {
        EXPECT_EQ(counted(o) - before[o], std::string(o) == c.outcome ? 1 : 0) << o;
      }
    }
  }
}

// An import answered OK, fresh or from the cache, by either call, logs one INFO line with the
// directory, the id and the call's time; a refused one logs none.
TEST_F(ImportCallsTest, ASuccessfulImportLogsOneLineWithItsDirectoryIdAndTime) {
  serve();
  const fs::path dir = root_ / "m1";
  write_model(dir);
  common::memory::testing::LogCapture log;
  int done = 0;
  for (const char* call : {"stream, fresh", "stream, cached", "unary, cached"}) {
    SCOPED_TRACE(call);
    v2::ImportArtifactFromPathResponse out;
    if (absl::StartsWith(call, "stream")) {
      grpc::Status status;
      std::vector<v2::ImportArtifactFromPathStreamEvent> events = stream(dir, &status);
      ASSERT_TRUE(status.ok()) << status.error_message();
      out = events.back().result();
    } else {
      ASSERT_TRUE(import(dir, &out).ok());
    }
    ++done;
    EXPECT_EQ(log.count("import done "), done);
    EXPECT_EQ(log.count_at(google::GLOG_INFO,
                           absl::StrCat("import done path=", dir.string(),
                                        " artifact_id=", out.artifact_id(), " seconds=")),
              done);
  }
  ASSERT_FALSE(import(root_ / "none").ok());
  EXPECT_EQ(log.count("import done "), 3);
}

// A caller holds at most its share of the streams in flight (a quarter of the bound): one past
// it is refused with an ERROR event and RESOURCE_EXHAUSTED naming the bound, and counted; once
// one of its streams ends the caller is served again.
TEST_F(ImportCallsTest, StreamsPastTheCallersShareAreRefused) {
  setenv("MARROWGATE_IMPORT_STREAMS_MAX", "4", 1);
  serve();
  unsetenv("MARROWGATE_IMPORT_STREAMS_MAX");
  const fs::path wide = wide_model("wide", 1);
  ASSERT_TRUE(import(wide).ok());
  Stalled held = stall(wide);
  ASSERT_TRUE(common::testing::eventually([&] { return servicer_->results_written == 1; }));
  const int refused_before = counted("resource_exhausted");
  grpc::Status status;
  std::vector<v2::ImportArtifactFromPathStreamEvent> events = stream(wide, &status);
  const std::string refusal =
      absl::StrCat("import streams in flight capacity exceeded for owner_pid=", getpid(),
                   ": 1 entries per process, a quarter of the 4");
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), refusal);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].error());
  EXPECT_EQ(events[0].message(), refusal);
  EXPECT_EQ(counted("resource_exhausted") - refused_before, 1);
  end(held);
  ASSERT_TRUE(common::testing::eventually([&] {
    grpc::Status again;
    stream(wide, &again);
    return again.ok();
  }));
}

// Streams of one import that wait on their clients share its result, charged once: with room
// for one result, a second stalled stream of the same import is served while a stream of another
// import is refused, and that one is served once the stalled clients are gone and the transport
// has let their bytes go.
TEST_F(ImportCallsTest, StreamsOfOneImportShareItsResultAndTheRestWaitForRoom) {
  setenv("MARROWGATE_IMPORT_STREAM_RESULT_BYTES", "1", 1);
  setenv("MARROWGATE_IMPORT_STREAM_WRITE_TIMEOUT_SECONDS", "600", 1);
  common::memory::testing::SimulatedWaitClock clock;  // waits for room end at once
  serve(&clock);
  unsetenv("MARROWGATE_IMPORT_STREAM_RESULT_BYTES");
  unsetenv("MARROWGATE_IMPORT_STREAM_WRITE_TIMEOUT_SECONDS");
  const fs::path a = wide_model("a", 1);
  const fs::path b = wide_model("b", 2);
  ASSERT_TRUE(import(a).ok());
  ASSERT_TRUE(import(b).ok());
  EXPECT_EQ(service_->stream_result_bytes_held(), 0u);

  Stalled first = stall(a);
  ASSERT_TRUE(common::testing::eventually([&] { return servicer_->results_written == 1; }));
  Stalled second = stall(a);
  ASSERT_TRUE(common::testing::eventually([&] { return servicer_->results_written == 2; }));
  EXPECT_EQ(service_->stream_result_bytes_held(), 1u);

  grpc::Status status;
  std::vector<v2::ImportArtifactFromPathStreamEvent> events = stream(b, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(absl::StartsWith(status.error_message(),
                               "import stream results waiting on their clients hold 1 of the 1 "
                               "bytes they may (MARROWGATE_IMPORT_STREAM_RESULT_BYTES): no room "
                               "for a result of "))
      << status.error_message();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().error());
  EXPECT_FALSE(events.back().has_result());

  end(first);
  end(second);
  ASSERT_TRUE(
      common::testing::eventually([&] { return service_->stream_result_bytes_held() == 0; }));
  events = stream(b, &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(events.back().has_result());
}

// Import and resolution failures reach the client by their classification, with their message.
TEST(ImportFailureStatusTest, CodesFollowTheClassification) {
  struct Case {
    absl::Status failure;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {absl::NotFoundError("gone"), grpc::StatusCode::NOT_FOUND},
      {absl::PermissionDeniedError("mounted-source policy rejects partitioned sources"),
       grpc::StatusCode::PERMISSION_DENIED},
      {absl::FailedPreconditionError(
           "mounted-source lightweight attestation is disabled by daemon policy"),
       grpc::StatusCode::INVALID_ARGUMENT},
      {absl::FailedPreconditionError("SOURCE_MUTATED: canonical index changed"),
       grpc::StatusCode::FAILED_PRECONDITION},
      {absl::UnavailableError("registry down"), grpc::StatusCode::UNAVAILABLE},
      {absl::ResourceExhaustedError("too big"), grpc::StatusCode::INVALID_ARGUMENT},
      // The caller's end, not the source's format.
      {absl::DeadlineExceededError("the call's deadline passed"),
       grpc::StatusCode::DEADLINE_EXCEEDED},
      {absl::CancelledError("the call was cancelled"), grpc::StatusCode::CANCELLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.ToString());
    const grpc::Status mapped = import_failure_to_grpc_status(c.failure);
    EXPECT_EQ(mapped.error_code(), c.code);
    EXPECT_EQ(mapped.error_message(), c.failure.message());
  }
}

}  // namespace
}  // namespace marrowgate::daemon
