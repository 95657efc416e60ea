/*
 * Checks how an artifact id is turned into a directory to load from, how a caller waits for a
 * managed copy and retries its load, and when an assembly's views may be reused. The tests run
 * against a fake store client and real temporary files. Helpers record the local directory in the
 * registry, and resolve() then runs a request over that same registry, so steps within a test
 * build on the entries left by earlier ones. Wait tests inject clock, sleep, jitter and
 * cancellation, so no real time passes. Metric tests read a process-wide recorder and clear it
 * before measuring.
 */
#include "daemon/service/materialization/disk_import/materialization_request_disk_sources.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "grpcpp/server_context.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "daemon/service/materialization/disk_import/materialization_disk_resolve_utils.h"
#include "daemon/service/materialization/disk_import/materialization_mounted_source_utils.h"
#include "gtest/gtest.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon::materialization_request_common {
namespace {

namespace fs = std::filesystem;
namespace gsv1 = global_store::v1;
using store::components::ArtifactBindingRecord;
using store::components::testing::FakeGlobalStoreClient;
using store::loader::testing::make_test_dir;
using store::loader::testing::write_file;

// GoogleTest builds a fresh fixture for each test, so the registry, the fake store and the files
// on disk never carry over from one test to the next.
class RequestDiskSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical because the tests compare resolved paths with paths built from storage_. A
    // symlink in the temporary directory's own path would otherwise make the same place compare
    // unequal.
    storage_ = fs::canonical(make_test_dir("request_disk"));
    // The cluster name has to equal the one the fake store reports for itself, since locations
    // registered under another cluster are passed over.
    fs::create_directories(storage_ / "clusters/fake-cluster/objects/a");
    write_file(storage_ / "clusters/fake-cluster/objects/a/tensor.data", "managed");
    local_ = storage_ / "local";
    // Lies inside the storage root but outside the clusters tree, so no managed location in these
    // tests can resolve to it.
    fs::create_directories(local_);
    // Two partition files of 3 and 5 bytes. Later tests rely on the count of two and on these
    // names when they check which change is reported.
    write_file(local_ / "tensor.data_0", "abc");
    write_file(local_ / "tensor.data_1", "defgh");
    gs_ = std::make_shared<FakeGlobalStoreClient>();
  }

  // Records the directory as the import service does after importing it.
  void record_import(const std::string& id) {
    // Runs the real import to get a true index and true fingerprints. The id comes from the
    // caller, not from the import, so a test can pick a readable one such as mi2:local.
    absl::StatusOr<materialization_disk_resolve::ImportedDiskArtifact> imported =
        materialization_disk_resolve::import_artifact_from_path("", local_.string(), false, {});
    ASSERT_TRUE(imported.ok()) << imported.status();
    SourceRegistryEntry e;
    e.kind = kSourceLocalImport;
    // emplace returns a reference to the string it has just stored, so one expression fills both
    // local_disk_path and source_path with the same value.
    e.source_path = e.local_disk_path.emplace(imported->source_path.string());
    e.canonical_index_bytes = imported->canonical_index_json;
    e.source_fingerprint = imported->file_fingerprints;
    registry_.upsert(id, std::move(e));
  }

  // What a refused load of the import of local_ says after what changed: that importing the
  // directory gives another id, and what gives this one back.
  std::string last_import_changed() const {
    // Begins with a semicolon because tests append it to the cause, as in "file count changed
    // (expected=2, actual=1)" followed by this text.
    return "; the files of " + local_.string() +
           ", the directory last imported under this id, changed; importing " + local_.string() +
           " again gives its new files a new id, and this id loads again once a directory that "
           "still holds its bytes is imported";
  }

  // Unlike record_import, the id here is the one the resolver derives, so it is returned for the
  // test to use. The entry also keeps the source index and leaves local_disk_path unset.
  std::string record_mounted() {
    absl::StatusOr<materialization_disk_resolve::PublicDiskSourceResolution> r =
        materialization_disk_resolve::resolve_public_disk_source(local_, false, "0123456789abcdef",
                                                                 {});
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(r.ok()) << r.status();
    SourceRegistryEntry e;
    e.kind = kSourceMountedSource;
    e.source_path = r->source_path.string();
    e.canonical_index_bytes = r->canonical_index_json;
    e.source_index_bytes = r->source_index_json;
    e.source_fingerprint = r->file_fingerprints;
    registry_.upsert(r->artifact_id, std::move(e));
    return r->artifact_id;
  }

  // The defaults describe the most permissive request, a local caller that may use disk, so a test
  // spells out only the permission it takes away.
  absl::StatusOr<MountedSourceResolution> resolve(std::string id, bool allow_disk = true,
                                                  bool local = true) {
    return resolve_mounted_source_request(gs_, &registry_, storage_, std::move(id), allow_disk,
                                          local);
  }

  fs::path storage_, local_;
  std::shared_ptr<FakeGlobalStoreClient> gs_;
  // Shared by all resolve() calls of a test and changed by them: a managed location overwrites an
  // entry, and a mounted source that fails revalidation loses its entry.
  SourceRegistry registry_;
};

TEST_F(RequestDiskSourcesTest, MountedSources) {
  // Passes a null registry directly, which the resolve() helper cannot do. The refusal is an error
  // status and not a fall-through to the store.
  absl::StatusOr<MountedSourceResolution> r =
      resolve_mounted_source_request(gs_, nullptr, storage_, "msa1:x", true, true);
  EXPECT_EQ(r.status().message(), "mounted-source registry unavailable");

  // An entry does exist under this id, but with the local-import kind. A mounted-source id needs
  // an entry of the mounted kind, so the caller is told to re-resolve just as if the session had
  // ended.
  SourceRegistryEntry import;
  import.kind = kSourceLocalImport;
  registry_.upsert("msa1:imported", import);
  r = resolve("msa1:imported");
  EXPECT_EQ(r.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(r.status().message(),
            "mounted-source artifact_id is not valid in this daemon session; re-resolve the "
            "source path");

  const std::string id = record_mounted();
  // Without disk permission the request still succeeds and returns the registry entry, but carries
  // neither a path nor a disk source.
  r = resolve(id, /*allow_disk=*/false);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_TRUE(r->source_entry.has_value());
  EXPECT_FALSE(r->disk_path.has_value());
  EXPECT_FALSE(r->disk_source.has_value());
  // False although a client was passed in, so for a mounted source this flag does not tell whether
  // a client exists.
  EXPECT_FALSE(r->global_store_connected);
  r = resolve(id);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->disk_path, local_);
  // A mounted source is not marked content addressed, while managed locations and local imports
  // are, as later tests check.
  EXPECT_FALSE(r->disk_source->content_addressed);
  EXPECT_EQ(r->artifact_id, id);

  // A changed directory fails the full revalidation and loses its entry.
  write_file(local_ / "tensor.data_1", "changed!");
  // The rewritten file is 8 bytes where it was 5, so the change shows in its size as well as in
  // its contents. This relies on the default allow_disk=true, under which the directory is
  // checked.
  r = resolve(id);
  EXPECT_TRUE(absl::StartsWith(r.status().message(), "SOURCE_MUTATED:")) << r.status();
  EXPECT_FALSE(registry_.find(id).has_value());
}

TEST_F(RequestDiskSourcesTest, BindingsReplaceClientGeneratedIds) {
  gs_->put_artifact_binding(ArtifactBindingRecord{"cgid:model-one", "mi2:target", {}, {}});
  absl::StatusOr<MountedSourceResolution> r = resolve("cgid:model-one");
  ASSERT_TRUE(r.ok()) << r.status();
  // The binding's target takes over artifact_id, which is the id later steps work with, while
  // requested_artifact_id keeps what the client sent.
  EXPECT_EQ(r->artifact_id, "mi2:target");
  EXPECT_EQ(r->requested_artifact_id, "cgid:model-one");
  EXPECT_EQ(r->bound_artifact_id, "mi2:target");
  EXPECT_TRUE(r->global_store_connected);

  // An id with no binding is not an error. It passes through unchanged, and requested_artifact_id
  // stays empty, so a value there marks a substitution.
  r = resolve("cgid:model-two");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->artifact_id, "cgid:model-two");
  EXPECT_FALSE(r->requested_artifact_id.has_value());
}

TEST_F(RequestDiskSourcesTest, ManagedLocationsOfThisCluster) {
  // The last argument is false to list a location and true to withdraw it, as the second half of
  // this test does.
  ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:a", "fake-cluster", "a",
                                                 gsv1::DISK_LOCATION_KIND_IMPORTED, false)
                  .ok());
  // Uses the same relative path "a", which exists on disk under fake-cluster. Only the cluster
  // name can therefore be the reason that no path comes back for mi2:b.
  ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:b", "other-cluster", "a",
                                                 gsv1::DISK_LOCATION_KIND_MANAGED, false)
                  .ok());
  // An IMPORTED location is good enough for resolving a request, whereas wait_for_shared_disk goes
  // on waiting until a MANAGED one is listed.
  absl::StatusOr<MountedSourceResolution> r = resolve("mi2:a");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->disk_path, storage_ / "clusters/fake-cluster/objects/a");
  EXPECT_TRUE(r->disk_source->content_addressed);
  // Resolving has a side effect: it records the location in the registry. The withdrawal step
  // below depends on this entry being there.
  EXPECT_EQ(registry_.find("mi2:a")->kind, kSourceManagedLocation);
  r = resolve("mi2:b");
  // Having no location in this cluster is a success without a path, so callers must test disk_path
  // and not just the status.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->disk_path.has_value());
  // The location of mi2:a is still listed at this point, so the false flag alone withholds it.
  EXPECT_FALSE(resolve_managed_disk_path(gs_.get(), storage_, "mi2:a", false).has_value());

  // The recorded managed location, once the store no longer lists it, is no local import to
  // fall back on.
  ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:a", "fake-cluster", "a",
                                                 gsv1::DISK_LOCATION_KIND_IMPORTED, true)
                  .ok());
  r = resolve("mi2:a");
  EXPECT_EQ(r.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(r.status().message(),
            "SOURCE_MUTATED: unexpected source binding type for local import disk source");

  // A location's path is relative to the cluster's object root; one that begins with the
  // cluster's tree is the storage-relative form older daemons registered. One that leads out of
  // the cluster's tree once resolved is withheld.
  struct Case {
    const char* name;
    const char* relative_path;
    bool found;
  };
  // Starting from clusters/fake-cluster/objects, "../../etc" climbs to clusters/etc, still inside
  // the storage root but outside the cluster. Four climbs pass clusters and the storage root
  // itself, ending beside it. Both must be withheld, as must a sibling cluster's tree.
  const Case cases[] = {
      {"below_the_object_root", "a", true},
      {"storage_relative", "clusters/fake-cluster/objects/a", true},
      {"out_of_the_cluster", "../../etc", false},
      {"into_another_cluster", "../../other-cluster/objects/a", false},
      {"out_of_the_storage_path", "../../../../etc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own id, so a location registered for an earlier case cannot answer for a
    // later one.
    const std::string id = absl::StrCat("mi2:case-", c.name);
    ASSERT_TRUE(gs_->upsert_artifact_disk_location(id, "fake-cluster", c.relative_path,
                                                   gsv1::DISK_LOCATION_KIND_MANAGED, false)
                    .ok());
    const std::optional<fs::path> found = resolve_managed_disk_path(gs_.get(), storage_, id, true);
    if (c.found) {
      EXPECT_EQ(found, storage_ / "clusters/fake-cluster/objects/a");
    } else {
      // found is dereferenced only when the expectation fails, which is exactly when it holds a
      // value to print.
      EXPECT_FALSE(found.has_value()) << *found;
    }
  }
}

// The managed location the store lists is recorded over a local import of the id; once the store
// stops listing it, the id no longer resolves to the import.
TEST_F(RequestDiskSourcesTest, AManagedLocationReplacesALocalImport) {
  // The import must come first: the point is that the later managed resolution overwrites an entry
  // that already exists.
  record_import("mi2:both");
  ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:both", "fake-cluster", "a",
                                                 gsv1::DISK_LOCATION_KIND_MANAGED, false)
                  .ok());
  absl::StatusOr<MountedSourceResolution> r = resolve("mi2:both");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->disk_path, storage_ / "clusters/fake-cluster/objects/a");
  EXPECT_EQ(registry_.find("mi2:both")->kind, kSourceManagedLocation);
  // The path is checked as well as the kind. An entry with the new kind and the import's old
  // directory would describe a place that was never managed.
  EXPECT_EQ(registry_.find("mi2:both")->source_path,
            (storage_ / "clusters/fake-cluster/objects/a").string());

  ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:both", "fake-cluster", "a",
                                                 gsv1::DISK_LOCATION_KIND_MANAGED, true)
                  .ok());
  // The imported directory is still on disk and unchanged, so the refusal comes from the recorded
  // kind and not from the files.
  r = resolve("mi2:both");
  EXPECT_EQ(r.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(r.status().message(),
            "SOURCE_MUTATED: unexpected source binding type for local import disk source");
}

TEST_F(RequestDiskSourcesTest, LocalImports) {
  record_import("mi2:local");
  absl::StatusOr<MountedSourceResolution> r = resolve("mi2:local");
  ASSERT_TRUE(r.ok()) << r.status();
  // The store lists no location for this id, so the path can only come from the registry entry.
  EXPECT_EQ(r->disk_path, local_);
  EXPECT_TRUE(r->disk_source->content_addressed);

  // Disk is allowed here and the files are intact. A caller that is not local is refused outright
  // and does not get a success without a path.
  r = resolve("mi2:local", true, /*local=*/false);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(r.status().message(), "standalone disk materialization is local-only (loopback/UDS)");

  // Withdrawing disk permission is not a refusal: the status is OK and only the path is missing.
  r = resolve("mi2:local", /*allow_disk=*/false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->disk_path.has_value());

  // A changed directory's refusal says, after what changed, what to do.
  fs::remove(local_ / "tensor.data_1");
  // One of two files is gone, so the check stops at the count, 2 against 1, and does not go on to
  // name the missing file.
  r = resolve("mi2:local");
  EXPECT_EQ(r.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(r.status().message(),
            "SOURCE_MUTATED: file count changed (expected=2, actual=1)" + last_import_changed());
}

// A local import is revalidated over the files it read: safetensors files beside partition
// files, which its scan never reads, change nothing; a changed partition file is reported.
TEST_F(RequestDiskSourcesTest, ALocalImportIsRevalidatedOverTheFilesItRead) {
  // Written before the import, so the file is present when the directory is scanned. It holds one
  // U8 tensor of 4 elements, hence 4 bytes.
  store::loader::testing::write_safetensors(local_ / "model.safetensors", {{"t", "U8", {4}, 4}});
  record_import("mi2:mixed");
  absl::StatusOr<MountedSourceResolution> r = resolve("mi2:mixed");
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->disk_path, local_);
  // Grows the tensor from 4 to 6 bytes. Had the import fingerprinted this file, the next resolve
  // would be refused.
  store::loader::testing::write_safetensors(local_ / "model.safetensors", {{"t", "U8", {6}, 6}});
  EXPECT_TRUE(resolve("mi2:mixed").ok());
  // A rename keeps the number of partition files at two, so revalidation gets past the count and
  // reports the name that is missing.
  fs::rename(local_ / "tensor.data_1", local_ / "tensor.data_9");
  EXPECT_EQ(resolve("mi2:mixed").status().message(),
            "SOURCE_MUTATED: file removed: tensor.data_1" + last_import_changed());
}

// A clock that only moves when the wait sleeps.
struct FakeTime {
  absl::Time now = absl::FromUnixSeconds(1000000);
  std::vector<absl::Duration> sleeps;
  // The returned callbacks hold this object's address, so the FakeTime must outlive the env and
  // stay where it is. Jitter is a fixed number here to make sleep lengths predictable.
  SharedDiskWaitEnv env(double jitter = 1.0) {
    SharedDiskWaitEnv e;
    e.now = [this] { return now; };
    e.sleep = [this](absl::Duration d) {
      // Records the length before moving the clock, so a test can check both how often the wait
      // slept and for how long.
      sleeps.push_back(d);
      now += d;
    };
    e.jitter = [jitter] { return jitter; };
    return e;
  }
};

TEST_F(RequestDiskSourcesTest, WaitEndsAtItsBudget) {
  FakeTime time;
  // With jitter 1.0 the first back-off is 25 ms, already longer than the 10 ms budget, and 1.4
  // makes it no shorter. The sleep must be cut to what is left, or the caller would be held past
  // its budget.
  absl::StatusOr<fs::path> r =
      wait_for_shared_disk(gs_.get(), storage_, "mi2:a", 10, nullptr, time.env(1.4));
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(r.status().message(), "managed shared-disk location not ready before deadline");
  // Fatal, because the next line reads element 0. A single sleep uses up the whole budget, so
  // there is no second one.
  ASSERT_EQ(time.sleeps.size(), 1u);
  EXPECT_LE(time.sleeps[0], absl::Milliseconds(10));
}

TEST_F(RequestDiskSourcesTest, WaitBacksOffUntilTheManagedCopyAppears) {
  FakeTime time;
  SharedDiskWaitEnv env = time.env();
  // Replaces the default sleep with one that also publishes the copy. It captures locals by
  // reference, and these outlive the wait.
  env.sleep = [&](absl::Duration d) {
    time.sleeps.push_back(d);
    time.now += d;
    // The copy appears during the third sleep, so the looks at 0, 25 and 75 ms find nothing and
    // the one at 175 ms succeeds, well inside the 5000 ms budget.
    if (time.sleeps.size() == 3) {
      ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:a", "fake-cluster", "a",
                                                     gsv1::DISK_LOCATION_KIND_MANAGED, false)
                      .ok());
    }
  };
  // An imported location does not end the wait.
  ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:a", "fake-cluster", "other",
                                                 gsv1::DISK_LOCATION_KIND_IMPORTED, false)
                  .ok());
  absl::StatusOr<fs::path> r =
      wait_for_shared_disk(gs_.get(), storage_, "mi2:a", 5000, nullptr, env);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*r, storage_ / "clusters/fake-cluster/objects/a");
  // Starts at 25 ms and doubles. The exact list also proves that the wait stopped sleeping once
  // the copy was listed.
  EXPECT_EQ(time.sleeps,
            (std::vector<absl::Duration>{absl::Milliseconds(25), absl::Milliseconds(50),
                                         absl::Milliseconds(100)}));
}

TEST_F(RequestDiskSourcesTest, WaitRefusalsAndEndings) {
  FakeTime time;
  // Each of these calls breaks one precondition and keeps the others valid, so the message shows
  // which check refused it. They need no fake clock because they are refused before any waiting.
  EXPECT_EQ(wait_for_shared_disk(gs_.get(), storage_, "mi2:a", 0, nullptr).status().message(),
            "wait_budget must be > 0");
  EXPECT_EQ(wait_for_shared_disk(gs_.get(), storage_, "", 10, nullptr).status().message(),
            "artifact_id is required");
  EXPECT_EQ(wait_for_shared_disk(nullptr, storage_, "mi2:a", 10, nullptr).status().message(),
            "GlobalStoreClient not connected");
  EXPECT_EQ(wait_for_shared_disk(gs_.get(), "", "mi2:a", 10, nullptr).status().message(),
            "storage_path is required for shared-disk wait");

  SharedDiskWaitEnv passed = time.env();
  // The call's own deadline has passed while the 100 ms budget is still whole, so the two limits
  // apply separately and the message names the RPC deadline.
  passed.deadline = time.now - absl::Seconds(1);
  const size_t calls_before = gs_->calls().size();
  absl::StatusOr<fs::path> r =
      wait_for_shared_disk(gs_.get(), storage_, "mi2:a", 100, nullptr, passed);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_EQ(r.status().message(), "wait_for_shared_disk budget exhausted (RPC deadline)");
  // Only the listing is barred. Looking just at calls made after calls_before keeps earlier ones
  // out of the check.
  for (size_t i = calls_before; i < gs_->calls().size(); ++i) {
    EXPECT_NE(gs_->calls()[i], "list_artifact_disk_locations");
  }

  // Cancelled before the first look and while backing off: the wait ends at its next turn.
  for (const int cancel_after_sleeps : {0, 2}) {
    SCOPED_TRACE(cancel_after_sleeps);
    FakeTime waiting;
    SharedDiskWaitEnv cancel = waiting.env();
    // Turns true once the given number of sleeps is reached. With 0 the wait ends before sleeping
    // at all. With 2 it ends after 25 + 50 = 75 ms, far from the 5000 ms budget, so the budget
    // cannot be what ended it.
    cancel.cancelled = [&] { return waiting.sleeps.size() >= size_t(cancel_after_sleeps); };
    r = wait_for_shared_disk(gs_.get(), storage_, "mi2:a", 5000, nullptr, cancel);
    EXPECT_EQ(r.status().code(), absl::StatusCode::kCancelled);
    EXPECT_EQ(r.status().message(), "RPC cancelled while waiting for shared-disk readiness");
    EXPECT_EQ(waiting.sleeps.size(), size_t(cancel_after_sleeps));
  }

  // Done last because the fake keeps this cluster id for the rest of the test.
  gs_->set_cluster_id("");
  r = wait_for_shared_disk(gs_.get(), storage_, "mi2:a", 100, nullptr, time.env());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_TRUE(absl::StartsWith(r.status().message(), "cluster_id unavailable: "));
}

TEST_F(RequestDiskSourcesTest, RetryAfterTheWait) {
  // Carries a code and message that the wait itself does not produce here, so getting it back
  // shows that the first failure was handed through.
  const absl::Status original = absl::NotFoundError("load failed");
  FakeTime time;
  std::optional<fs::path> disk_path;
  // Collects what each re-materialization is given, so its size tells how often a second load was
  // tried.
  std::vector<std::optional<store::loading::DiskSource>> rematerialized;
  auto rematerialize = [&](std::optional<store::loading::DiskSource> s) {
    rematerialized.push_back(std::move(s));
    return absl::OkStatus();
  };
  auto source_for =
      [](const fs::path& p) -> absl::StatusOr<std::optional<store::loading::DiskSource>> {
    return store::loading::DiskSource{p, std::nullopt, true};
  };
  // Builds the parameters anew for each call, while disk_path and rematerialized are shared and
  // accumulate across calls.
  auto retry = [&](int64_t wait_ms, const SharedDiskWaitEnv& env) {
    return retry_after_shared_disk_wait(original, {.global_store = gs_.get(),
                                                   .storage_root = storage_,
                                                   .artifact_id = "mi2:a",
                                                   .allow_disk = true,
                                                   .wait_for_shared_disk_ms = wait_ms,
                                                   .disk_path = &disk_path,
                                                   .rematerialize = rematerialize,
                                                   .disk_source_for = source_for,
                                                   .env = env});
  };
  // Nothing to wait for: the original failure.
  EXPECT_EQ(retry(0, time.env()), original);
  // The store unavailable while waiting: the original failure. (The cancellation probe runs just
  // before each listing, so it arms the failure for the listing.)
  SharedDiskWaitEnv down = time.env();
  // Returns false so that the wait is not cancelled. The probe is used only for its side effect.
  down.cancelled = [&] {
    gs_->fail_next(absl::UnavailableError("store down"));
    return false;
  };
  // UNAVAILABLE from the wait is special: it says nothing about the load, so the caller gets the
  // first error. Other wait errors are returned themselves, as RetryReturnsOtherFailures checks.
  EXPECT_EQ(retry(100, down), original);
  EXPECT_TRUE(rematerialized.empty());

  ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:a", "fake-cluster", "a",
                                                 gsv1::DISK_LOCATION_KIND_MANAGED, false)
                  .ok());
  // Now the copy is listed, the second load runs, and its OK replaces the original failure.
  EXPECT_TRUE(retry(100, time.env()).ok());
  // The path found is written back through the disk_path pointer, so the caller knows where the
  // second load read from.
  EXPECT_EQ(disk_path, storage_ / "clusters/fake-cluster/objects/a");
  ASSERT_EQ(rematerialized.size(), 1u);
  EXPECT_EQ(rematerialized[0]->path, storage_ / "clusters/fake-cluster/objects/a");
}

TEST(ClampToCallDeadlineTest, ShortensTheBudgetToTheTimeLeft) {
  const absl::Time now = absl::FromUnixSeconds(1000);
  struct Case {
    const char* name;
    std::optional<absl::Time> deadline;
    int64_t want;
  };
  // The result is the smaller of the budget and the time left, in whole milliseconds rounded down
  // and never below zero. So 120 ms left gives 120, 60 s left gives 500, and 900 microseconds left
  // gives 0.
  const Case cases[] = {
      {"no_deadline", std::nullopt, 500},
      {"passed", now - absl::Seconds(1), 0},
      {"at_now", now, 0},
      {"fewer_left", now + absl::Milliseconds(120), 120},
      {"part_of_a_millisecond_left", now + absl::Microseconds(900), 0},
      {"more_left", now + absl::Seconds(60), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clamp_to_call_deadline_ms(c.deadline, now, 500), c.want);
  }
  // A call without a deadline (and no call at all) leaves the budget as it is.
  grpc::ServerContext call;
  EXPECT_EQ(clamp_to_call_deadline_ms(&call, 500), 500);
  EXPECT_EQ(clamp_to_call_deadline_ms(nullptr, 500), 500);
}

// Every ending of the wait after its checks is counted and timed once under its outcome; the
// checks count nothing.
TEST_F(RequestDiskSourcesTest, WaitEndingsAreCountedByOutcome) {
  // This recorder belongs to the process and not to the fixture, so measurements from other tests
  // may already be in it.
  common::otel::testing::RecordingMeterProvider& meters =
      *common::otel::testing::process_recording_meter_provider();
  ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:ready", "fake-cluster", "a",
                                                 gsv1::DISK_LOCATION_KIND_MANAGED, false)
                  .ok());
  ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:outside", "fake-cluster", "../../etc",
                                                 gsv1::DISK_LOCATION_KIND_MANAGED, false)
                  .ok());
  struct Case {
    const char* name;
    const char* id;
    absl::Status listing_failure;  // armed for the first listing
    bool cancel;
    absl::StatusCode want;
    const char* outcome;
  };
  // The store_failure case uses an id whose copy exists, so only the armed failure can end that
  // wait. NOT_FOUND from a listing means "not yet" and uses up the 50 ms budget, while a path
  // outside the cluster ends the wait at once with INVALID_ARGUMENT.
  const Case cases[] = {
      {"ready", "mi2:ready", absl::OkStatus(), false, absl::StatusCode::kOk, "ready"},
      {"store_failure", "mi2:ready", absl::InternalError("listing broke"), false,
       absl::StatusCode::kInternal, "gs_error"},
      {"not_found_waits_on", "mi2:none", absl::NotFoundError("none"), false,
       absl::StatusCode::kDeadlineExceeded, "deadline_exceeded"},
      {"location_outside_the_storage_path", "mi2:outside", absl::OkStatus(), false,
       absl::StatusCode::kInvalidArgument, "invalid_path"},
      {"cancelled", "mi2:none", absl::OkStatus(), true, absl::StatusCode::kCancelled,
       "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the size checks below would also count the measurements of earlier cases.
    meters.clear();
    FakeTime time;
    SharedDiskWaitEnv env = time.env();
    bool armed = false;
    env.cancelled = [&] {
      // Armed once, so only the first listing fails and later looks see the store's real contents.
      if (!armed && !c.listing_failure.ok()) gs_->fail_next(c.listing_failure);
      armed = true;
      return c.cancel;
    };
    absl::StatusOr<fs::path> r = wait_for_shared_disk(gs_.get(), storage_, c.id, 50, nullptr, env);
    EXPECT_EQ(r.status().code(), c.want) << r.status();
    // When the store's failure is what ends the wait, its message must survive along with its
    // code. The NOT_FOUND case is left out because that error is absorbed.
    if (!c.listing_failure.ok() && c.want == c.listing_failure.code()) {
      EXPECT_EQ(r.status(), c.listing_failure);
    }
    const auto counted = meters.measurements("mw_store_wait_for_shared_disk_total");
    const auto timed = meters.measurements("mw_store_wait_for_shared_disk_seconds");
    ASSERT_EQ(counted.size(), 1u);
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_EQ(counted[0].value, 1);
    EXPECT_EQ(common::otel::testing::attribute_string(counted[0].attributes, "outcome"),
              c.outcome);
    EXPECT_EQ(common::otel::testing::attribute_string(timed[0].attributes, "outcome"), c.outcome);
  }
  // The refused location is also counted as a denied path.
  meters.clear();
  FakeTime time;
  ASSERT_FALSE(wait_for_shared_disk(gs_.get(), storage_, "mi2:outside", 50, nullptr, time.env())
                   .ok());
  bool denied = false;
  for (const auto& m : meters.measurements("mw_store_import_artifact_total")) {
    // Accumulates with |= because this counter also takes other import outcomes, and one matching
    // measurement is enough.
    denied |= common::otel::testing::attribute_string(m.attributes, "metric") == "path_denied" &&
              common::otel::testing::attribute_string(m.attributes, "outcome") == "denied";
  }
  EXPECT_TRUE(denied);

  meters.clear();
  EXPECT_FALSE(wait_for_shared_disk(gs_.get(), storage_, "", 50, nullptr, time.env()).ok());
  EXPECT_TRUE(meters.measurements("mw_store_wait_for_shared_disk_total").empty());
}

// The resolution's outcomes land in the import counter under their metric.
TEST_F(RequestDiskSourcesTest, ResolutionOutcomesAreCountedUnderTheirMetric) {
  common::otel::testing::RecordingMeterProvider& meters =
      *common::otel::testing::process_recording_meter_provider();
  ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:outside", "fake-cluster", "../../etc",
                                                 gsv1::DISK_LOCATION_KIND_MANAGED, false)
                  .ok());
  // Reads and then clears, so each call returns only what was counted since the previous one. The
  // pairs keep recording order, which the exact comparisons below depend on.
  auto counted = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : meters.measurements("mw_store_import_artifact_total")) {
      out.emplace_back(common::otel::testing::attribute_string(m.attributes, "metric"),
                       common::otel::testing::attribute_string(m.attributes, "outcome"));
    }
    meters.clear();
    return out;
  };
  using Outcomes = std::vector<std::pair<std::string, std::string>>;
  meters.clear();
  EXPECT_FALSE(resolve_mounted_source_request(gs_, nullptr, storage_, "msa1:x", true, true).ok());
  EXPECT_EQ(counted(), (Outcomes{{"mounted_source_validation", "registry_unavailable"}}));
  EXPECT_FALSE(resolve("msa1:x").ok());
  EXPECT_EQ(counted(), (Outcomes{{"mounted_source_validation", "stale_session"}}));
  const std::string mounted = record_mounted();
  // Drops anything counted while the source was being recorded, leaving only the outcome of the
  // resolve that follows.
  meters.clear();
  EXPECT_TRUE(resolve(mounted).ok());
  EXPECT_EQ(counted(), (Outcomes{{"mounted_source_validation", "ok"}}));

  // No location is registered for this id, yet the outcome is "disabled", so the permission is
  // looked at before the lack of a location is reported.
  EXPECT_FALSE(resolve_managed_disk_path(gs_.get(), storage_, "mi2:a", false).has_value());
  EXPECT_EQ(counted(), (Outcomes{{"import", "disabled"}}));
  EXPECT_FALSE(resolve_managed_disk_path(gs_.get(), storage_, "mi2:outside", true).has_value());
  // One refused path gives two measurements: the denial first, then the outcome of the import
  // lookup that met it.
  EXPECT_EQ(counted(), (Outcomes{{"path_denied", "denied"}, {"import", "invalid_path"}}));
}

// A wait failure other than UNAVAILABLE, and a failure to make the copy's disk source, end the
// retry with that failure and no re-materialization.
TEST_F(RequestDiskSourcesTest, RetryReturnsOtherFailures) {
  const absl::Status original = absl::NotFoundError("load failed");
  ASSERT_TRUE(gs_->upsert_artifact_disk_location("mi2:a", "fake-cluster", "a",
                                                 gsv1::DISK_LOCATION_KIND_MANAGED, false)
                  .ok());
  int rematerialized = 0;
  FakeTime time;
  // One retry object serves both halves of the test. Only the env and the disk source callback
  // change between them.
  SharedDiskRetry retry{.global_store = gs_.get(),
                        .storage_root = storage_,
                        .artifact_id = "mi2:a",
                        .allow_disk = true,
                        .wait_for_shared_disk_ms = 100,
                        .rematerialize =
                            [&](std::optional<store::loading::DiskSource>) {
                              ++rematerialized;
                              return absl::OkStatus();
                            },
                        .disk_source_for =
                            [](const fs::path& p)
                            -> absl::StatusOr<std::optional<store::loading::DiskSource>> {
                          return store::loading::DiskSource{p, std::nullopt, true};
                        },
                        .env = time.env()};
  // INTERNAL comes back in place of the original NOT_FOUND, although the copy is listed and a
  // later look would find it.
  retry.env.cancelled = [&] {
    gs_->fail_next(absl::InternalError("listing broke"));
    return false;
  };
  EXPECT_EQ(retry_after_shared_disk_wait(original, retry), absl::InternalError("listing broke"));

  // Removes the failing probe, so the wait now succeeds and the disk source callback is the only
  // step left that can fail.
  retry.env = time.env();
  retry.disk_source_for =
      [](const fs::path&) -> absl::StatusOr<std::optional<store::loading::DiskSource>> {
    return absl::FailedPreconditionError("no source here");
  };
  EXPECT_EQ(retry_after_shared_disk_wait(original, retry),
            absl::FailedPreconditionError("no source here"));
  // Checked once for both failures: each of them ends the retry before the load is tried again.
  EXPECT_EQ(rematerialized, 0);
}

// Views of an assembly are reused for its sealed artifact only when the proof commitments of every
// tensor its layouts replicate with equal content match.
TEST(PostSealViewReuseTest, AsksTheStoreOnlyAboutReplicatedTensors) {
  using layout::v1::OVERLAP_MODE_DISJOINT;
  using layout::v1::OVERLAP_MODE_REPLICATE_EQUAL;
  struct Layout {
    std::string version;
    std::vector<std::pair<std::string, layout::v1::OverlapMode>> tensors;
  };
  struct Case {
    const char* name;
    std::vector<Layout> layouts;
    std::optional<bool> match;  // the store's answer; none: not set
    absl::StatusOr<bool> want;
    std::vector<std::vector<std::string>> asked;  // tensor names of each comparison, sorted
  };
  // In one_version_merged the two p1 layouts replicate {w} and {w, x}, while b is disjoint and
  // left out. The store is asked once about the union {w, x}, not once per layout. With nothing
  // replicated, the answer is true without asking.
  const Case cases[] = {
      {"no_layouts", {}, std::nullopt, true, {}},
      {"disjoint_only", {{"p1", {{"w", OVERLAP_MODE_DISJOINT}}}}, std::nullopt, true, {}},
      {"replicated_without_version",
       {{"", {{"w", OVERLAP_MODE_REPLICATE_EQUAL}}}},
       std::nullopt,
       absl::FailedPreconditionError("proof_schema_version required for replicated tensors"),
       {}},
      {"one_version_merged",
       {{"p1", {{"w", OVERLAP_MODE_REPLICATE_EQUAL}, {"b", OVERLAP_MODE_DISJOINT}}},
        {"p1", {{"w", OVERLAP_MODE_REPLICATE_EQUAL}, {"x", OVERLAP_MODE_REPLICATE_EQUAL}}}},
       true,
       true,
       {{"w", "x"}}},
      {"mismatch", {{"p1", {{"w", OVERLAP_MODE_REPLICATE_EQUAL}}}}, false, false, {{"w"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so attached layouts and recorded requests do not leak into the
    // next one.
    FakeGlobalStoreClient gs;
    int n = 0;
    for (const Layout& l : c.layouts) {
      layout::v1::LayoutSpec spec;
      spec.set_index_multihash(absl::StrCat("index-", n++));
      spec.set_proof_schema_version(l.version);
      for (const auto& [name, mode] : l.tensors) {
        (*spec.mutable_tensors())[name].set_overlap_mode(mode);
      }
      absl::StatusOr<std::string> id = gs.put_layout_spec(spec, "", "");
      ASSERT_TRUE(id.ok()) << id.status();
      ASSERT_TRUE(gs.attach_layout_to_artifact("mi2:sealed", *id).ok());
    }
    // Cases without an answer set no reply, since they must be decided before the store is asked.
    if (c.match.has_value()) {
      gsv1::CheckProofCommitmentsMatchResponse reply;
      reply.set_status(gsv1::STATUS_OK);
      reply.set_match(*c.match);
      gs.set_reply("check_proof_commitments_match", reply);
    }
    absl::StatusOr<bool> got = check_post_seal_view_reuse_safe(gs, "assembly-1", "mi2:sealed");
    EXPECT_EQ(got.status(), c.want.status());
    // The values are read only when both sides hold one. The statuses were already compared above.
    if (got.ok() && c.want.ok()) {
      EXPECT_EQ(*got, *c.want);
    }
    std::vector<std::vector<std::string>> asked;
    for (const gsv1::CheckProofCommitmentsMatchRequest& r :
         gs.requests<gsv1::CheckProofCommitmentsMatchRequest>("check_proof_commitments_match")) {
      EXPECT_EQ(r.assembly_id(), "assembly-1");
      EXPECT_EQ(r.mi2_id(), "mi2:sealed");
      EXPECT_EQ(r.proof_schema_version(), "p1");
      std::vector<std::string> names(r.tensor_names().begin(), r.tensor_names().end());
      // Sorted because iteration over a protobuf map has no fixed order, so the order of names in
      // the request means nothing.
      std::sort(names.begin(), names.end());
      asked.push_back(std::move(names));
    }
    // Compares the number of requests as well as their names, so an empty list proves that the
    // store was not asked.
    EXPECT_EQ(asked, c.asked);
  }
  FakeGlobalStoreClient gs;
  EXPECT_EQ(check_post_seal_view_reuse_safe(gs, "", "mi2:sealed").status(),
            absl::InvalidArgumentError(
                "check_post_seal_view_reuse_safe requires assembly_id and mi2_id"));
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_request_common
