/*
 * Exercises the source registry through its public calls: inserting and looking up entries, the
 * two ways of recording a promotion, erasing, and managed locations. Two of the tests hand the
 * registry a clock that reads a local `now`, so advancing that variable moves the registry's time
 * without sleeping. Where a later state is compared with an earlier one, the earlier entry or time
 * is copied out before the next write.
 */
#include "daemon/state/core/source_registry.h"

#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

// Timestamps and promotion fields stay at their defaults, so entries built here differ only in
// path and fingerprint.
SourceRegistryEntry mounted(std::string path, FileFingerprintMap fingerprint) {
  SourceRegistryEntry e;
  e.kind = kSourceMountedSource;
  e.source_path = std::move(path);
  e.source_fingerprint = std::move(fingerprint);
  return e;
}

TEST(SourceRegistryTest, UpsertKeepsTheFirstCreationTime) {
  absl::Time now = absl::FromUnixSeconds(5000);
  SourceRegistry registry([&now] { return now; });
  SourceRegistryEntry first;
  first.source_path = "/data/a";
  registry.upsert("mi2:a", first);
  const SourceRegistryEntry one = *registry.find("mi2:a");
  EXPECT_EQ(one.created_at, absl::FromUnixSeconds(5000));
  EXPECT_EQ(one.created_at, one.updated_at);

  // The step is below one second on purpose: the update time must come out as exactly 5000 s + 2
  // ms, so rounding to whole seconds would fail.
  now += absl::Milliseconds(2);
  SourceRegistryEntry second;
  second.source_path = "/data/b";
  second.created_at = now + absl::Hours(1);  // ignored: the key exists
  registry.upsert("mi2:a", second);
  const SourceRegistryEntry two = *registry.find("mi2:a");
  EXPECT_EQ(two.source_path, "/data/b");
  EXPECT_EQ(two.created_at, one.created_at);
  EXPECT_EQ(two.updated_at, absl::FromUnixSeconds(5000) + absl::Milliseconds(2));

  // For a new key the caller's creation time is kept: 1000 s survives although the clock reads
  // 5000 s + 2 ms.
  SourceRegistryEntry stamped;
  stamped.created_at = absl::FromUnixSeconds(1000);
  registry.upsert("mi2:b", stamped);
  EXPECT_EQ(registry.find("mi2:b")->created_at, absl::FromUnixSeconds(1000));
}

TEST(SourceRegistryTest, PromotionBySourceMatchesOnlyMountedEntriesWithEqualFingerprints) {
  SourceRegistry registry;
  const FileFingerprintMap files = {{"tensor.data_0", {7, 3, 11}}, {"tensor.data_1", {8, 5, 12}}};
  // One field of one file differs, which must be enough to rule the entry out.
  FileFingerprintMap one_value_off = files;
  one_value_off["tensor.data_1"].mtime_ns = 13;
  registry.upsert("msa1:same", mounted("/data/m", files));
  registry.upsert("msa1:other-path", mounted("/data/n", files));
  registry.upsert("msa1:changed", mounted("/data/m", one_value_off));
  SourceRegistryEntry import = mounted("/data/m", files);
  import.kind = kSourceLocalImport;
  registry.upsert("mi2:import", import);

  // Of the four entries one matches. The other three each miss a single condition (path,
  // fingerprint or kind), so a count above 1 would mean that one of these conditions is not
  // applied.
  EXPECT_EQ(registry.record_promotion("/data/m", files, "mi2:promoted", kPromotedByImport), 1u);
  EXPECT_EQ(registry.find("msa1:same")->promoted_artifact_id, "mi2:promoted");
  EXPECT_EQ(registry.find("msa1:same")->promotion_origin, kPromotedByImport);
  for (const char* id : {"msa1:other-path", "msa1:changed", "mi2:import"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(registry.find(id)->promoted_artifact_id.has_value());
  }
  // An empty path or an empty promoted id records nothing, even though the second call's path and
  // fingerprints match an entry.
  EXPECT_EQ(registry.record_promotion("", files, "mi2:promoted", kPromotedByImport), 0u);
  EXPECT_EQ(registry.record_promotion("/data/m", files, "", kPromotedByImport), 0u);
}

TEST(SourceRegistryTest, AbsentIdsChangeNothing) {
  SourceRegistry registry;
  EXPECT_FALSE(registry.record_promotion_by_artifact_id("mi2:none", "mi2:x", 2));
  EXPECT_FALSE(registry.erase("mi2:none"));
  EXPECT_FALSE(registry.find("mi2:none").has_value());

  // The entry exists from here on, so the next refusal comes from the empty promoted id alone.
  registry.upsert("mi2:a", SourceRegistryEntry{});
  EXPECT_FALSE(registry.record_promotion_by_artifact_id("mi2:a", "", 2));
  EXPECT_TRUE(registry.record_promotion_by_artifact_id("mi2:a", "mi2:x", 2));
  EXPECT_EQ(registry.find("mi2:a")->promoted_artifact_id, "mi2:x");
  EXPECT_TRUE(registry.erase("mi2:a"));
  EXPECT_FALSE(registry.find("mi2:a").has_value());
}

TEST(SourceRegistryTest, AManagedLocationReplacesAnyEntryAndKeepsItsCreationTime) {
  absl::Time now = absl::FromUnixSeconds(1000);
  SourceRegistry registry([&now] { return now; });
  SourceRegistryEntry import;
  import.kind = kSourceLocalImport;
  import.source_path = "/models/local";
  registry.upsert("mi2:a", import);
  const absl::Time created = registry.find("mi2:a")->created_at;

  // With the clock at 1005 s, a creation time reset by the replacement would no longer equal the
  // 1000 s read before.
  now += absl::Seconds(5);
  registry.record_managed_location("mi2:a", "/store/objects/a");
  EXPECT_EQ(registry.find("mi2:a")->kind, kSourceManagedLocation);
  EXPECT_EQ(registry.find("mi2:a")->source_path, "/store/objects/a");
  EXPECT_EQ(registry.find("mi2:a")->created_at, created);
  EXPECT_EQ(registry.find("mi2:a")->updated_at, now);

  // Without an earlier entry the call creates one, stamped with the current 1005 s.
  registry.record_managed_location("mi2:b", "/store/objects/b");
  EXPECT_EQ(registry.find("mi2:b")->kind, kSourceManagedLocation);
  EXPECT_EQ(registry.find("mi2:b")->created_at, now);
}

}  // namespace
}  // namespace marrowgate::daemon
