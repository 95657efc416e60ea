/*
 * Drives the stable cache with real host replicas, a registry and a tier budget, then checks
 * entries, chunk lease counts and byte totals after each step. The budget is one object shared by
 * the manager and each replica's authority, so a tier fills through real lease reservations. A
 * test builds the manager first, because replicas attach whichever budget is current when they are
 * added, and then admits, merges, evicts or preempts. The manager reads a clock that stands still
 * until a test moves it, which makes expiry exact.
 */
#include "core/store/runtime/context/stable_dram_cache_manager.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "gtest/gtest.h"

namespace marrowgate::store::components {
namespace {

using common::memory::testing::kTestSlice;
using loading::ReplicaKey;
using replica::Replica;
using CacheClock = StableDramCacheManager::Clock;

// Replicas here share this one size and tiers are sized in multiples of it, so a tier made for
// three is exactly full after three admissions and evicting one entry frees just enough for one
// newcomer.
constexpr uint64_t kReplicaBytes = 2 * kTestSlice;  // two chunks each
const DeviceKey kCacheCpu{DeviceKey::Kind::kCpu, -1, ""};

ReplicaKey cpu_key(const std::string& id) { return ReplicaKey{id, std::nullopt, kCacheCpu, 0}; }

// Whether a TTL is present follows from the optional, not from its value: passing 1000 gives
// has_retention_ttl true with 1000 ms, and leaving it out gives false with 0. An explicit 0 would
// still count as having a TTL.
StableRequirement requirement(StableRetention retention, StableOverflow overflow,
                              std::optional<uint64_t> ttl_ms = std::nullopt,
                              bool must_local = false) {
  StableRequirement r;
  r.retention = retention;
  r.overflow = overflow;
  r.has_retention_ttl = ttl_ms.has_value();
  r.retention_ttl_ms = ttl_ms.value_or(0);
  r.must_local = must_local;
  return r;
}

// Carries no TTL and no MUST flag, so an entry holding it is the first kind to give way in a full
// tier; as a newcomer's requirement, its EVICT overflow lets the admission push others out.
const StableRequirement kBestEffort =
    requirement(StableRetention::kBestEffort, StableOverflow::kEvict);

class StableDramCacheManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{1, 1, "stable-cache-test"});
    pool_ = common::memory::testing::make_test_pool(4);
    // Each reading of this clock is one nanosecond after the previous one, so no two times the
    // registry takes are equal. It is separate from now_, which the manager reads.
    registry_ = std::make_unique<runtime::ReplicaInstanceRegistry>(
        [this] { return CacheClock::time_point(std::chrono::nanoseconds(++ticks_)); });
  }
  // Runs after the test body's local replicas are gone but while the fixture's members still
  // exist, giving work left on the runtime up to 30 seconds to finish before the pool and registry
  // are destroyed.
  void TearDown() override { ASSERT_TRUE(runtime_->drain(absl::Now() + absl::Seconds(30)).ok()); }

  // The tier holds `replicas` replicas' worth of leased bytes.
  void make_manager(uint64_t replicas, StableDramCacheManager::SpillCheck spill = nullptr) {
    // Each call makes a fresh budget. A replica added earlier stays attached to the old one, and
    // its leases would not count against this tier, so call this before add_replica.
    budget_ = std::make_shared<MemoryTierBudget>(replicas * kReplicaBytes, 0);
    StableDramCacheManager::Config config;
    config.registry = registry_.get();
    config.budget = budget_;
    // Left empty by default, in which case a SPILL admission into a full tier is refused.
    config.spill_check = std::move(spill);
    // Reads the member at each call instead of copying it, so a test that advances now_ moves the
    // manager's time at once.
    config.now = [this] { return now_; };
    manager_ = std::make_unique<StableDramCacheManager>(std::move(config));
  }

  // A registered host replica whose authority reserves its leases in the tier's budget.
  std::shared_ptr<Replica> add_replica(const std::string& id) {
    auto bytes = std::make_shared<std::string>(kReplicaBytes, 'x');
    replica::ReplicaConfig config;
    // The pointer handed over shares ownership of the string while pointing at its bytes, so the
    // buffer lives as long as the source holds it, after this function has returned.
    config.source = InlineBufferSource{
        std::shared_ptr<const uint8_t>(bytes, reinterpret_cast<const uint8_t*>(bytes->data())),
        bytes->size()};
    config.replica_id = id;
    config.pinned_pool = pool_;
    config.async_runtime = runtime_;
    // With chunks of one slice, the two-slice buffer splits into two chunks, and a lease has to
    // cover both.
    config.uma_chunk_bytes = kTestSlice;
    config.staging_chunk_count = 1;
    auto made = Replica::create(std::move(config));
    EXPECT_TRUE(made.ok()) << made.status();
    // A function that returns a value cannot use ASSERT, so the failure is recorded above and the
    // null return avoids dereferencing a replica that was not made.
    if (!made.ok()) return nullptr;
    std::shared_ptr<Replica> r(std::move(*made));
    // Must come before any admission: the lease is reserved through the authority, and a full tier
    // is noticed only if that authority draws on the same budget as the manager.
    r->load_controller()->attach_memory_tier_budget(budget_);
    EXPECT_TRUE(registry_->register_instance(cpu_key(id), r).ok());
    return r;
  }

  // Requests exactly the bytes the replica holds. Tests that need a wrong size, another key or a
  // missing replica call the manager directly.
  absl::StatusOr<StableDramCacheManager::AdmissionResult> admit(const std::string& id,
                                                                const StableRequirement& req,
                                                                const std::shared_ptr<Replica>& r) {
    return manager_->admit({cpu_key(id), r, kReplicaBytes, req});
  }

  // Looks at the first chunk alone, which is enough because a stable lease covers each chunk of
  // the region. The lookup uses the replica's own key, not the key of the cache entry. A result of
  // -1 means the authority lists no chunks, which is different from 0, chunks without a lease.
  int32_t lease_count(const std::shared_ptr<Replica>& r) {
    auto chunks = r->load_controller()->memory_authority()->chunk_snapshot(r->key());
    return chunks.empty() ? -1 : chunks[0].stable_lease_count;
  }

  // Members are destroyed in reverse order, so the manager goes before the registry it points to
  // without owning, and the runtime goes after the pool and registry.
  std::shared_ptr<common::AsyncRuntime> runtime_;
  std::shared_ptr<common::memory::PinnedBufferPool> pool_;
  std::unique_ptr<runtime::ReplicaInstanceRegistry> registry_;
  std::shared_ptr<MemoryTierBudget> budget_;
  std::unique_ptr<StableDramCacheManager> manager_;
  int64_t ticks_ = 0;
  // An arbitrary start well past the epoch. Time passes for the manager only when a test changes
  // this or passes a later time itself.
  CacheClock::time_point now_ = CacheClock::time_point(std::chrono::hours(1000));
};

TEST_F(StableDramCacheManagerTest, AdmissionArgumentsAndBudgetBound) {
  make_manager(1);
  auto r = add_replica("a");
  // Each of the three refused requests breaks a single rule, so the message shows which check
  // fired: no replica, then zero bytes, then a key that is not a CPU one.
  EXPECT_EQ(manager_->admit({cpu_key("a"), nullptr, 1, kBestEffort}).status().message(),
            "stable cache admission requires replica");
  EXPECT_EQ(manager_->admit({cpu_key("a"), r, 0, kBestEffort}).status().message(),
            "stable cache admission requires size_bytes > 0");
  ReplicaKey gpu{"a", std::nullopt, DeviceKey{DeviceKey::Kind::kGpu, 0, "G"}, 0};
  EXPECT_EQ(manager_->admit({gpu, r, 1, kBestEffort}).status().message(),
            "stable cache admission requires CPU replica");

  // Larger than the whole tier (its capacity): skipped, or refused for a MUST.
  EXPECT_EQ(manager_->capacity_bytes(), kReplicaBytes);
  // Twice the capacity can't fit even in an empty tier, so evicting would not help. Without a MUST
  // flag this is not an error: the status is OK and the result says skipped. The same size with
  // must_local set fails below.
  auto skipped = manager_->admit({cpu_key("a"), r, 2 * kReplicaBytes, kBestEffort});
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(skipped->skipped);
  auto must = manager_->admit(
      {cpu_key("a"), r, 2 * kReplicaBytes,
       requirement(StableRetention::kPinned, StableOverflow::kReject, std::nullopt, true)});
  EXPECT_EQ(must.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(must.status().message(), "stable cache admission exceeds stable tier budget");
  // Zero, not -1: the chunks exist, and none of the refused requests left a lease behind. The same
  // replica is then admitted at its true size.
  EXPECT_EQ(lease_count(r), 0);
  EXPECT_EQ(manager_->bytes_used(), 0u);

  auto ok = admit("a", kBestEffort, r);
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_TRUE(ok->admitted);
  EXPECT_EQ(manager_->bytes_used(), kReplicaBytes);
  EXPECT_EQ(lease_count(r), 1);
}

// An entry admitted under a key the replica's authority does not know (a client-memory
// registration names its own) leases through the replica's own key; a withdrawal by that backing
// key finds the entry and releases its lease.
TEST_F(StableDramCacheManagerTest, AnEntryUnderAnotherKeyLeasesThroughTheReplicasOwn) {
  // Two names are in play: the entry is filed under "alias", while the lease must carry r->key(),
  // the one its authority knows.
  make_manager(2);
  auto r = add_replica("a");
  auto admitted = manager_->admit({cpu_key("alias"), r, kReplicaBytes, kBestEffort});
  ASSERT_TRUE(admitted.ok()) << admitted.status();
  EXPECT_TRUE(admitted->admitted);
  EXPECT_EQ(lease_count(r), 1);
  std::optional<StableDramCacheManager::Entry> entry = manager_->entry(cpu_key("alias"));
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(entry->lease.has_value());
  EXPECT_EQ(entry->lease->key, r->key());

  // No entry is filed under this key, so the manager has to reach "alias" through its index by
  // backing key. The null replica makes it release through the replica it admitted.
  manager_->evict_entry(r->key(), nullptr, "deregister");
  EXPECT_FALSE(manager_->entry(cpu_key("alias")).has_value());
  EXPECT_EQ(lease_count(r), 0);
  EXPECT_EQ(manager_->bytes_used(), 0u);
}

TEST_F(StableDramCacheManagerTest, RequirementMergeTable) {
  const auto ttl = [](uint64_t ms) {
    return requirement(StableRetention::kTtl, StableOverflow::kEvict, ms);
  };
  // The merge takes the time as an argument, so a fixed instant gives exact expected expiries
  // without a manager.
  const CacheClock::time_point now = CacheClock::time_point(std::chrono::seconds(100));
  struct Case {
    const char* name;
    StableRequirement current;
    std::optional<CacheClock::time_point> expiry;
    StableRequirement incoming;
    StableRetention retention;
    std::optional<CacheClock::time_point> expected_expiry;
    uint64_t ttl_ms;
  };
  // TTL length and expiry merge separately, each keeping its larger value. In the third row 9000
  // ms beats 1000 ms, and the existing expiry at now + 20 s beats the incoming now + 1 s. In the
  // fourth the entry was due to expire at now, so the incoming now + 9 s wins. A pinned entry
  // takes neither a TTL nor an expiry.
  const std::vector<Case> cases = {
      {"ttl over best effort", kBestEffort, std::nullopt, ttl(5000), StableRetention::kTtl,
       now + std::chrono::milliseconds(5000), 5000},
      {"pinned stays pinned", requirement(StableRetention::kPinned, StableOverflow::kEvict),
       std::nullopt, ttl(5000), StableRetention::kPinned, std::nullopt, 0},
      {"shorter ttl keeps longer and later", ttl(9000), now + std::chrono::milliseconds(20000),
       ttl(1000), StableRetention::kTtl, now + std::chrono::milliseconds(20000), 9000},
      {"longer ttl extends", ttl(1000), now, ttl(9000), StableRetention::kTtl,
       now + std::chrono::milliseconds(9000), 9000},
  };
  for (const Case& c : cases) {
    StableRequirement r = c.current;
    std::optional<CacheClock::time_point> expiry = c.expiry;
    merge_requirement(r, expiry, c.incoming, now);
    EXPECT_EQ(r.retention, c.retention) << c.name;
    EXPECT_EQ(expiry, c.expected_expiry) << c.name;
    EXPECT_EQ(r.has_retention_ttl, r.retention == StableRetention::kTtl) << c.name;
    // The length is compared only for rows that end with a TTL; in the pinned row the value is
    // compared with itself.
    EXPECT_EQ(r.retention_ttl_ms, r.has_retention_ttl ? c.ttl_ms : r.retention_ttl_ms) << c.name;
  }
  StableRequirement r = kBestEffort;
  std::optional<CacheClock::time_point> none;
  // Merging an equal requirement reports no change and leaves r as it was, so the next merge also
  // starts from best effort.
  EXPECT_FALSE(merge_requirement(r, none, kBestEffort, now));
  StableRequirement flags = kBestEffort;
  flags.must_shared_disk = true;
  flags.overflow = StableOverflow::kSpill;
  // Either difference alone would count as a change. SPILL ranks above EVICT, so it replaces the
  // entry's overflow mode.
  EXPECT_TRUE(merge_requirement(r, none, flags, now));
  EXPECT_TRUE(r.must_shared_disk);
  EXPECT_EQ(r.overflow, StableOverflow::kSpill);
}

TEST_F(StableDramCacheManagerTest, FullTierOverflowModes) {
  // The check passes, so a SPILL admission gets beyond it to the eviction step. Three residents of
  // one replica each then fill the tier exactly.
  make_manager(3, [](const auto&) { return absl::OkStatus(); });
  auto old_best = add_replica("old_best");
  auto pinned = add_replica("pinned");
  auto must = add_replica("must");
  ASSERT_TRUE(admit("old_best", kBestEffort, old_best).ok());
  ASSERT_TRUE(
      admit("pinned", requirement(StableRetention::kPinned, StableOverflow::kEvict), pinned).ok());
  ASSERT_TRUE(
      admit("must",
            requirement(StableRetention::kPinned, StableOverflow::kEvict, std::nullopt, true), must)
          .ok());
  // Registered and attached to the budget but not leased, so it takes up no stable bytes until it
  // is admitted.
  auto incoming = add_replica("incoming");

  // REJECT: the authority's refusal, nothing evicted.
  auto rejected = admit(
      "incoming", requirement(StableRetention::kBestEffort, StableOverflow::kReject), incoming);
  EXPECT_EQ(rejected.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_TRUE(manager_->entry(cpu_key("old_best")).has_value());

  // SPILL with a passing check but no filter: nothing may leave.
  auto spilled = admit("incoming",
                       requirement(StableRetention::kBestEffort, StableOverflow::kSpill), incoming);
  EXPECT_EQ(spilled.status().message(), "stable cache eviction could not free enough bytes");

  // EVICT: only the best-effort entry leaves; the newcomer takes its place.
  auto evicted = admit("incoming", kBestEffort, incoming);
  ASSERT_TRUE(evicted.ok()) << evicted.status();
  EXPECT_TRUE(evicted->admitted);
  EXPECT_FALSE(manager_->entry(cpu_key("old_best")).has_value());
  EXPECT_TRUE(manager_->entry(cpu_key("pinned")).has_value());
  EXPECT_TRUE(manager_->entry(cpu_key("must")).has_value());
  // Still three replicas' worth: the evicted entry's bytes left the total and the newcomer's were
  // added.
  EXPECT_EQ(manager_->bytes_used(), 3 * kReplicaBytes);

  // A forced pass takes PINNED entries but never a must-local one.
  EXPECT_TRUE(manager_->preempt_for_export(kReplicaBytes, cpu_key("incoming")).ok());
  EXPECT_FALSE(manager_->entry(cpu_key("pinned")).has_value());
  EXPECT_TRUE(manager_->entry(cpu_key("must")).has_value());
  // Only "must" and the excluded newcomer are left, so the pass has no entry it may take and
  // reports failure instead of touching the must-local one.
  EXPECT_FALSE(manager_->preempt_for_export(2 * kReplicaBytes, cpu_key("incoming")).ok());
  EXPECT_TRUE(manager_->entry(cpu_key("must")).has_value());
}

// SPILL into a full tier asks the spill check first; without a check, or with one that fails, the
// admission is refused before any entry is evicted.
TEST_F(StableDramCacheManagerTest, SpillIntoAFullTierNeedsThePassingSpillCheck) {
  struct Case {
    const char* name;
    StableDramCacheManager::SpillCheck check;
    const char* check_message;  // of the check's FailedPrecondition
  };
  const Case cases[] = {
      {"no_check", nullptr, "stable cache spill requires shared disk availability"},
      {"failing_check",
       [](const auto&) {
         return absl::FailedPreconditionError("global store unavailable for shared disk spill");
       },
       "global store unavailable for shared disk spill"},
  };
  // The registry outlives each round and these keys are not removed from it, so the round number
  // keeps the ids distinct: held0 and spill0, then held1 and spill1.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_manager(1, c.check);
    const std::string held = absl::StrCat("held", round), spill = absl::StrCat("spill", round);
    ++round;
    auto resident = add_replica(held);
    ASSERT_TRUE(admit(held, kBestEffort, resident).ok());
    auto incoming = add_replica(spill);
    // Starts after the resident's admission, so the count below covers only the refused request.
    common::memory::testing::LogCapture log;
    auto refused =
        admit(spill, requirement(StableRetention::kBestEffort, StableOverflow::kSpill), incoming);
    // The caller sees ResourceExhausted although the check failed with FailedPrecondition. The
    // check's message is carried in the text, and its original status appears only in the log
    // line.
    EXPECT_EQ(refused.status().code(), absl::StatusCode::kResourceExhausted);
    EXPECT_EQ(refused.status().message(),
              absl::StrCat("stable cache spill blocked: ", c.check_message));
    EXPECT_EQ(log.count(absl::StrCat("stable_cache.spill_blocked artifact_id=", spill,
                                     " status=FAILED_PRECONDITION: ", c.check_message)),
              1)
        << log.text();
    // Nothing was evicted for it and it holds nothing.
    EXPECT_TRUE(manager_->entry(cpu_key(held)).has_value());
    EXPECT_FALSE(manager_->entry(cpu_key(spill)).has_value());
    EXPECT_EQ(lease_count(incoming), 0);
    EXPECT_EQ(manager_->bytes_used(), kReplicaBytes);
    // Gives the lease back through the manager that took it, before the next round's make_manager
    // replaces that manager and its budget.
    manager_->evict_entry(cpu_key(held), resident, "deregister");
  }
}

// An admission that meets an entry whose removal has begun takes its own lease and entry instead
// of merging into the one about to vanish.
TEST_F(StableDramCacheManagerTest, AdmissionDuringWithdrawalKeepsItsOwnEntry) {
  make_manager(2);
  auto r = add_replica("a");
  ASSERT_TRUE(admit("a", kBestEffort, r).ok());
  ASSERT_EQ(lease_count(r), 1);

  // Stays empty unless the hook runs, so the test can tell an admission that was refused from one
  // that was not attempted.
  std::optional<absl::StatusOr<StableDramCacheManager::AdmissionResult>> during;
  // The hook runs when the old entry has left the tables but its lease is still held. Calling back
  // into the manager works only because its mutex, which is not reentrant, is free at that point.
  // The guard limits this to one admission.
  manager_->set_before_lease_release_hook_for_testing([&](const ReplicaKey& key) {
    if (!during.has_value()) during = admit(key.artifact_id, kBestEffort, r);
  });
  manager_->evict_entry(cpu_key("a"), nullptr, "deregister");

  ASSERT_TRUE(during.has_value());
  ASSERT_TRUE(during->ok()) << during->status();
  EXPECT_TRUE((*during)->admitted);
  ASSERT_TRUE(manager_->entry(cpu_key("a")).has_value());
  EXPECT_EQ(lease_count(r), 1);  // the old lease went, the new one stays
  // One replica's worth: the old entry's bytes were taken off and the new entry's stay. Had the
  // admission merged into the departing entry, no entry and no lease would be left.
  EXPECT_EQ(manager_->bytes_used(), kReplicaBytes);
}

TEST_F(StableDramCacheManagerTest, WithdrawalAndReleaseChecks) {
  make_manager(4);
  auto r = add_replica("a");
  ASSERT_TRUE(admit("a", requirement(StableRetention::kPinned, StableOverflow::kEvict), r).ok());
  // A pinned entry has no expiry, so its host memory has to stay.
  EXPECT_FALSE(manager_->can_release_cpu_memory(cpu_key("a"), now_));
  ReplicaKey gpu{"a", std::nullopt, DeviceKey{DeviceKey::Kind::kGpu, 0, "G"}, 0};
  // The cache guards host memory only, so a GPU key is free to go even though a pinned entry
  // exists for the same artifact id.
  EXPECT_TRUE(manager_->can_release_cpu_memory(gpu, now_));

  // Expired TTL entries may go; an unexpired one may not.
  ASSERT_TRUE(manager_
                  ->update_policy(cpu_key("a"),
                                  requirement(StableRetention::kTtl, StableOverflow::kEvict, 1000))
                  .ok());
  // The update replaces the policy instead of merging it: a merge would have kept the entry
  // pinned. No expiry was passed, so it is worked out from the TTL as now_ + 1000 ms.
  EXPECT_FALSE(manager_->can_release_cpu_memory(cpu_key("a"), now_));
  // The expiry instant itself already counts as expired: at exactly now_ + 1000 ms the memory may
  // go.
  EXPECT_TRUE(
      manager_->can_release_cpu_memory(cpu_key("a"), now_ + std::chrono::milliseconds(1000)));
  EXPECT_EQ(manager_->update_policy(cpu_key("b"), kBestEffort).message(),
            "stable cache entry not found");

  // A replica that has left the registry is withdrawn through the replica admitted, without
  // one given: its entry and its lease go.
  ASSERT_TRUE(registry_->remove(cpu_key("a")).has_value());
  // The test still holds r, so the entry's weak pointer can be locked and the lease released,
  // although a registry lookup would find nothing.
  manager_->evict_entry(cpu_key("a"), nullptr, "runtime_evicted");
  EXPECT_FALSE(manager_->entry(cpu_key("a")).has_value());
  EXPECT_EQ(lease_count(r), 0);
  EXPECT_EQ(manager_->bytes_used(), 0u);
  // Checked apart from bytes_used(): the manager's own total and the reservation in the shared
  // budget must both return to zero.
  EXPECT_EQ(budget_->snapshot().stable_used_bytes, 0u);
}

// The removal feed names a replica that is already gone (left the registry and destroyed, then
// maybe replaced under its key): its entry is dropped, and nothing of a replica now under the key
// is released.
TEST_F(StableDramCacheManagerTest, WithdrawalOfAGoneReplicaDropsItsEntry) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "destroyed");
    make_manager(4);
    auto gone = add_replica("a");
    ASSERT_TRUE(
        admit("a", requirement(StableRetention::kPinned, StableOverflow::kEvict), gone).ok());
    ASSERT_TRUE(registry_->remove(cpu_key("a")).has_value());
    // Removing the registration dropped the registry's reference, so this lets go of the last one
    // and destroys the replica. The manager's weak pointer does not keep it alive.
    gone.reset();  // its memory record, and the lease's bytes with it, went
    // The budget is already empty here, while the manager's entry remains until evict_entry drops
    // it.
    EXPECT_EQ(budget_->snapshot().stable_used_bytes, 0u);
    std::shared_ptr<Replica> successor;
    if (replaced) {
      successor = add_replica("a");
      // Taken straight from the authority, so no cache entry owns this lease. A release aimed at
      // whatever replica now sits under the key would bring its count from 1 to 0.
      ASSERT_TRUE(successor->load_controller()
                      ->memory_authority()
                      ->acquire_stable_lease(successor->key(), nullptr, 0)
                      .ok());
    }

    common::memory::testing::LogCapture log;
    manager_->evict_entry(cpu_key("a"), nullptr, "runtime_evicted");
    // Expected in both rounds: a successor registered under the same key does not stand for the
    // replica that was admitted.
    EXPECT_EQ(log.count("stable_cache.release_lease_skipped_missing_replica artifact_id=a"), 1);
    EXPECT_FALSE(manager_->entry(cpu_key("a")).has_value());
    EXPECT_EQ(manager_->bytes_used(), 0u);
    if (replaced) {
      EXPECT_EQ(lease_count(successor), 1);  // the successor's own lease is untouched
      ASSERT_TRUE(registry_->remove(cpu_key("a")).has_value());
    }
  }
}

TEST_F(StableDramCacheManagerTest, InstrumentsCountHitsMissesBytesAndRemovals) {
  const auto provider = common::otel::testing::process_recording_meter_provider();
  make_manager(2);
  auto a = add_replica("a");
  auto b = add_replica("b");
  ASSERT_TRUE(admit("a", kBestEffort, a).ok());
  // A second admission of the same key finds its entry and counts as a hit, adding no bytes. With
  // the first admissions of a and b as misses, that gives 1 hit and 2 misses.
  ASSERT_TRUE(admit("a", kBestEffort, a).ok());
  ASSERT_TRUE(admit("b", requirement(StableRetention::kTtl, StableOverflow::kEvict, 1000), b).ok());
  EXPECT_EQ(provider->counter_sum("mw_stable_cache_hits_total"), 1);
  EXPECT_EQ(provider->counter_sum("mw_stable_cache_misses_total"), 2);
  EXPECT_EQ(provider->counter_sum("mw_stable_cache_bytes_used"),
            static_cast<double>(manager_->bytes_used()));
  // Keeps the comparison above from passing with both sides at zero.
  EXPECT_GT(manager_->bytes_used(), 0u);

  // Two seconds exceeds b's 1000 ms TTL.
  now_ += std::chrono::seconds(2);  // b's time to live has run out; a has none
  manager_->evict_entry(cpu_key("b"), b, "deregister");
  manager_->evict_entry(cpu_key("a"), a, "deregister");
  EXPECT_EQ(provider->counter_sum("mw_stable_cache_evictions_total"), 2);
  // An expiry is judged by the entry's time at removal, not by the reason given: both are evicted
  // with "deregister", yet b counts as expired and a does not.
  EXPECT_EQ(provider->counter_sum("mw_stable_cache_ttl_expirations_total"), 1);
  EXPECT_EQ(provider->counter_sum("mw_stable_cache_bytes_used"), 0);
  // The eviction counter carries no attributes, so the reason passed to evict_entry does not split
  // it into separate series.
  for (const auto& m : provider->measurements("mw_stable_cache_evictions_total")) {
    EXPECT_TRUE(m.attributes.empty());
  }
}

}  // namespace
}  // namespace marrowgate::store::components
