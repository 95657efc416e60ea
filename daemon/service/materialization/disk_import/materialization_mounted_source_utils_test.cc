/*
 * Resolves small temporary directories, changes them on disk and checks which message each
 * revalidation gives. A resolution taken before a change serves as the record, and the quick and
 * full checks are then run against the altered directory. Further tests fix the order in which
 * scan, policy and descriptor may refuse, and the conditions for accepting a descriptor's id. Most
 * expectations are whole messages, so wording and precedence are both held in place. Steps within
 * a test build on the directory state left by the previous ones and cannot be reordered freely.
 */
#include "daemon/service/materialization/disk_import/materialization_mounted_source_utils.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::materialization_disk_resolve {
namespace {

namespace fs = std::filesystem;
using store::loader::testing::make_test_dir;
using store::loader::testing::write_file;
using store::loader::testing::write_safetensors;

// Kept constant so that two resolutions of an unchanged directory can be compared by their whole
// ids.
constexpr char kToken[] = "0123456789abcdef";

PublicDiskSourcePolicy policy(std::string id = "root-a") {
  PublicDiskSourcePolicy p;
  p.policy_id = std::move(id);
  return p;
}

// Moves only the modification time. Adding five seconds explicitly avoids depending on the file
// system's time resolution, which a quick rewrite might not exceed.
void touch(const fs::path& file) {
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
}

// Gives each test a directory with two partition files of 3 and 5 bytes and no descriptor, which
// resolves as a partitioned, byte-only source.
class MountedSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical form is needed because expected messages are built from dir_.string() and
    // compared exactly.
    dir_ = fs::canonical(make_test_dir("mounted"));
    write_file(dir_ / "tensor.data_0", "abc");
    write_file(dir_ / "tensor.data_1", "defgh");
  }
  PublicDiskSourceResolution resolve(const PublicDiskSourcePolicy& p = policy()) {
    absl::StatusOr<PublicDiskSourceResolution> r =
        resolve_public_disk_source(dir_, false, kToken, p);
    // A failure is recorded but the test goes on with an empty result, since a function returning
    // a value cannot use ASSERT.
    EXPECT_TRUE(r.ok()) << r.status();
    return r.ok() ? *r : PublicDiskSourceResolution{};
  }
  fs::path dir_;
};

TEST_F(MountedSourceTest, IdentifiersNameTheExactFiles) {
  const PublicDiskSourceResolution a = resolve();
  EXPECT_EQ(a.artifact_id, absl::StrCat("msa1:", kToken, "~root-a~partitioned~",
                                        a.source_fingerprint));
  EXPECT_EQ(a.source_fingerprint.size(), 64u);
  EXPECT_EQ(a.resolution_strategy, kResolutionAttestedOnly);
  const PublicDiskSourceResolution again = resolve();
  EXPECT_EQ(again.artifact_id, a.artifact_id);
  // The files are the same; the policy id alone changes the fingerprint.
  EXPECT_NE(resolve(policy("root-b")).source_fingerprint, a.source_fingerprint);

  touch(dir_ / "tensor.data_0");
  const PublicDiskSourceResolution touched = resolve();
  EXPECT_NE(touched.artifact_id, a.artifact_id);
  // Size, inode and content of the file are unchanged, so the modification time alone has to
  // trigger the refusal.
  absl::Status quick = check_mounted_source_files(dir_, a.file_fingerprints);
  EXPECT_EQ(quick.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(quick.message(), "SOURCE_MUTATED: file fingerprint changed: tensor.data_0");
  // Against the record taken after the touch the same directory passes: a difference is relative
  // to the record, not to the first resolution.
  EXPECT_TRUE(check_mounted_source_files(dir_, touched.file_fingerprints).ok());
  EXPECT_TRUE(check_mounted_source_unchanged(dir_, touched.canonical_index_json,
                                             touched.source_index_json, touched.file_fingerprints)
                  .ok());
}

TEST_F(MountedSourceTest, RevalidationsReportRenamesDeletionsAndStrayFiles) {
  const PublicDiskSourceResolution a = resolve();
  // The count stays at two, so the comparison reaches the names and reports the old one as
  // removed.
  fs::rename(dir_ / "tensor.data_1", dir_ / "tensor.data_2");
  EXPECT_EQ(check_mounted_source_files(dir_, a.file_fingerprints).message(),
            "SOURCE_MUTATED: file removed: tensor.data_1");
  // Now one file stands against two recorded, and the count is reported before any name is looked
  // up.
  fs::remove(dir_ / "tensor.data_2");
  EXPECT_EQ(check_mounted_source_files(dir_, a.file_fingerprints).message(),
            "SOURCE_MUTATED: file count changed (expected=2, actual=1)");
  // A full revalidation rebuilds the index too: the byte payload shrank.
  EXPECT_EQ(check_mounted_source_unchanged(dir_, a.canonical_index_json, a.source_index_json,
                                           a.file_fingerprints)
                .message(),
            "SOURCE_MUTATED: canonical index changed for " + dir_.string());

  // Safetensors beside the partitions: the scan reads only the partitions, the quick listing
  // sees both.
  write_file(dir_ / "tensor.data_1", "defgh");
  // The recreated tensor.data_1 is a new file that the first record does not describe, so a fresh
  // record is needed for the next checks.
  const PublicDiskSourceResolution b = resolve();
  write_safetensors(dir_ / "extra.safetensors", {{"t", "U8", {8}, 8}});
  EXPECT_EQ(check_mounted_source_files(dir_, b.file_fingerprints).message(),
            "SOURCE_MUTATED: file count changed (expected=2, actual=3)");
  // Brings the directory back to what `b` recorded before the next change.
  fs::remove(dir_ / "extra.safetensors");

  for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
  // The directory still exists but holds no data files, so the scan's own error is quoted behind
  // the mutation prefix.
  EXPECT_EQ(check_mounted_source_unchanged(dir_, b.canonical_index_json, b.source_index_json,
                                           b.file_fingerprints)
                .message(),
            "SOURCE_MUTATED: cannot rebuild mounted-source metadata: SOURCE_FORMAT_INVALID: "
            "source must include top-level tensor.data*, or *.safetensors files: " +
                dir_.string());
  fs::remove(dir_);
  EXPECT_EQ(check_mounted_source_unchanged(dir_, b.canonical_index_json, b.source_index_json,
                                           b.file_fingerprints)
                .message(),
            "SOURCE_MUTATED: source path missing: " + dir_.string());
  // Quick and full checks word a missing directory alike, though each maps the NotFound in its own
  // code.
  EXPECT_EQ(check_mounted_source_files(dir_, b.file_fingerprints).message(),
            "SOURCE_MUTATED: source path missing: " + dir_.string());
}

TEST_F(MountedSourceTest, PolicyRefusals) {
  PublicDiskSourcePolicy off = policy();
  off.lightweight_attestation_enabled = false;
  absl::StatusOr<PublicDiskSourceResolution> r = resolve_public_disk_source(dir_, false, kToken, off);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(r.status().message(),
            "mounted-source lightweight attestation is disabled by daemon policy");
  // The directory is scanned first: a missing one reports the scan.
  r = resolve_public_disk_source(dir_ / "missing", false, kToken, off);
  // The disabled policy would answer FailedPrecondition; NotFound shows that it was not consulted.
  EXPECT_EQ(r.status().code(), absl::StatusCode::kNotFound);

  PublicDiskSourcePolicy safetensors_only = policy();
  safetensors_only.allow_partitioned = false;
  r = resolve_public_disk_source(dir_, false, kToken, safetensors_only);
  EXPECT_EQ(r.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(r.status().message(), "mounted-source policy rejects partitioned sources");
  // Partitioned sources are allowed again here, so the refusal comes from the capability check
  // that follows the format check.
  PublicDiskSourcePolicy no_bytes = policy();
  no_bytes.allow_byte_only = false;
  r = resolve_public_disk_source(dir_, false, kToken, no_bytes);
  EXPECT_EQ(r.status().message(), "mounted-source policy rejects byte-only metadata");

  // The descriptor is read only once the scan and the policy passed: an unparsable one is
  // answered by whichever of them refuses first, and by its own refusal only after them.
  write_file(dir_ / "artifact_descriptor.json", "{not json");
  r = resolve_public_disk_source(dir_, false, kToken, off);
  EXPECT_EQ(r.status().message(),
            "mounted-source lightweight attestation is disabled by daemon policy");
  r = resolve_public_disk_source(dir_, false, kToken, safetensors_only);
  EXPECT_EQ(r.status().message(), "mounted-source policy rejects partitioned sources");
  // The subdirectory has a descriptor but no data files, so the scan refuses it under a policy
  // that admits everything. Being a directory, it does not enter the scan of dir_ itself.
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  write_file(empty / "artifact_descriptor.json", "{not json");
  r = resolve_public_disk_source(empty, false, kToken, policy());
  EXPECT_TRUE(absl::StrContains(r.status().message(), "SOURCE_FORMAT_INVALID")) << r.status();
  // Scan and policy both pass now, so the broken descriptor is finally read and reported.
  r = resolve_public_disk_source(dir_, false, kToken, policy());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StartsWith(r.status().message(), "Failed to parse artifact_descriptor.json"))
      << r.status();
}

// A safetensors directory (tensor-aware metadata with a source index): the policy switches that
// refuse it, and the revalidations that see it changed under the same canonical index or gone.
TEST_F(MountedSourceTest, ASafetensorsDirectoryUnderThePolicyAndItsRevalidations) {
  // A subdirectory keeps the fixture's partition files out of this scan, which would otherwise
  // read those and ignore the safetensors file.
  const fs::path st = dir_ / "st";
  fs::create_directories(st);
  write_safetensors(st / "model.safetensors", {{"t", "U8", {8}, 8}});
  struct Refusal {
    const char* name;
    void (*deny)(PublicDiskSourcePolicy&);
    std::string message;
  };
  // Each row turns off one switch and leaves the others on, so its message can come only from that
  // switch.
  const Refusal refusals[] = {
      {"no_safetensors", [](PublicDiskSourcePolicy& p) { p.allow_safetensors = false; },
       "mounted-source policy rejects safetensors sources"},
      {"no_tensor_aware", [](PublicDiskSourcePolicy& p) { p.allow_tensor_aware = false; },
       "mounted-source policy rejects tensor-aware metadata"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    // A fresh policy for each row keeps one row's refusal from carrying over to the next.
    PublicDiskSourcePolicy p = policy();
    c.deny(p);
    absl::StatusOr<PublicDiskSourceResolution> r = resolve_public_disk_source(st, false, kToken, p);
    EXPECT_EQ(r.status().code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(r.status().message(), c.message);
  }

  absl::StatusOr<PublicDiskSourceResolution> a =
      resolve_public_disk_source(st, false, kToken, policy());
  ASSERT_TRUE(a.ok()) << a.status();
  // Checked first because the test below passes no source index as the record, which is a
  // difference only if the directory has one.
  ASSERT_TRUE(a->source_index_json.has_value());
  EXPECT_TRUE(check_mounted_source_unchanged(st, a->canonical_index_json, a->source_index_json,
                                             a->file_fingerprints)
                  .ok());
  // Recorded without the source index the directory now has: its placement is not the one the
  // entry knew, though the canonical index is.
  absl::Status full =
      check_mounted_source_unchanged(st, a->canonical_index_json, std::nullopt, a->file_fingerprints);
  EXPECT_EQ(full.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(full.message(), "SOURCE_MUTATED: source index changed for " + st.string());

  // The directory replaced by a file of its name.
  fs::remove_all(st);
  // The path exists again, so it is not reported as missing; the listing fails because it is no
  // directory, and that failure counts as a mutation.
  write_file(st, "not a directory");
  absl::Status quick = check_mounted_source_files(st, a->file_fingerprints);
  EXPECT_EQ(quick.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(quick.message(),
            "SOURCE_MUTATED: cannot read source path: source path is not a directory: " +
                st.string());
}

TEST_F(MountedSourceTest, ATrustedDescriptorHintNeedsAConsistentDescriptor) {
  // Resolved without a descriptor first, to learn the index multihash that a consistent descriptor
  // has to carry.
  const PublicDiskSourceResolution plain = resolve();
  PublicDiskSourcePolicy hint = policy();
  hint.resolution_strategy = kResolutionTrustedDescriptorHint;
  const std::string good_id = absl::StrCat("mi2:", plain.index_multihash, ":dataHash");
  // The descriptor's name is not that of a data file, so writing it leaves index and file
  // fingerprints as they were.
  write_file(dir_ / "artifact_descriptor.json",
             absl::StrCat(R"({"artifact_id":")", good_id, R"(","index_multihash":")",
                          plain.index_multihash, R"(","data_multihash":"dataHash"})"));
  PublicDiskSourceResolution r = resolve(hint);
  EXPECT_EQ(r.trusted_content_artifact_id, good_id);
  EXPECT_EQ(r.resolution_strategy, kResolutionTrustedDescriptorHint);
  EXPECT_TRUE(r.has_descriptor);

  // The id ends in "otherData" while the data multihash says "dataHash". The index part is right,
  // so only the check of the composed id can reject it.
  write_file(dir_ / "artifact_descriptor.json",
             absl::StrCat(R"({"artifact_id":"mi2:)", plain.index_multihash,
                          R"(:otherData","index_multihash":")", plain.index_multihash,
                          R"(","data_multihash":"dataHash"})"));
  r = resolve(hint);
  // An inconsistent hint is dropped rather than refused: the call still succeeds, because
  // verification was not asked for.
  EXPECT_FALSE(r.trusted_content_artifact_id.has_value());
  EXPECT_EQ(r.resolution_strategy, kResolutionAttestedOnly);

  // With verification on, a wrong index multihash is an error instead of a dropped hint.
  write_file(dir_ / "artifact_descriptor.json", R"({"index_multihash":"wrong"})");
  absl::StatusOr<PublicDiskSourceResolution> checked =
      resolve_public_disk_source(dir_, true, kToken, hint);
  EXPECT_EQ(checked.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(checked.status().message(),
            "SOURCE_FORMAT_INVALID: descriptor/index mismatch: index_multihash mismatch for disk "
            "artifact");
}

TEST_F(MountedSourceTest, DataFilesMustStayInsideTheDirectory) {
  const fs::path outside = fs::canonical(make_test_dir("mounted_outside"));
  write_file(outside / "secret", "secret");
  // The link is named like a third partition, so the scan would take it up, but its target lies in
  // another directory.
  fs::create_symlink(outside / "secret", dir_ / "tensor.data_2");
  absl::StatusOr<PublicDiskSourceResolution> r =
      resolve_public_disk_source(dir_, false, kToken, policy());
  EXPECT_EQ(r.status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_disk_resolve
