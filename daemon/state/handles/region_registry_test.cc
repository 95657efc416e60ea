/*
 * Exercises the region registry through its public calls: a region is registered, then referenced,
 * attached or activated, and at last removed by unregistration, expiry or the exit of its owner.
 * Time moves when a test advances now_, which the registries read through their clock option, so
 * expiries are exact to the millisecond. Refusals are mostly compared as whole statuses, code and
 * message, so rewording a message breaks these tests. Slab leaks are caught from outside the
 * registry, by counting open descriptors that link to the slabs' memory file and by reading what
 * the descriptor budget holds.
 */
#include "daemon/state/handles/region_registry.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "daemon/state/sweep_tasks.h"
#include "daemon/state/testing/fake_use_leases.h"
#include "daemon/state/testing/fd_census.h"
#include "glog/logging.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using common::memory::testing::LogCapture;
using RegionKind = RegionRegistry::RegionKind;

// Several expected messages below spell this pid out as owner_pid=4242, so the number and those
// strings change together. Tests take kOwner + 1 and kOwner + 2 as unrelated owners.
constexpr int32_t kOwner = 4242;

// Accepts lower-case digits alone; an upper-case digit, a separator or any other length fails.
bool is_hex32(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// gtest builds a new fixture for each test, so regions, listeners and clock changes do not carry
// over from one test to the next.
class RegionRegistryTest : public ::testing::Test {
 protected:
  // The clock captures the fixture and reads now_ at the time of the call, so a registry built
  // from these options follows later changes of now_ and must not outlive the fixture.
  RegionRegistry::Options options(uint64_t max_regions = 16384) {
    RegionRegistry::Options o;
    o.max_regions = max_regions;
    o.clock = [this] { return now_; };
    return o;
  }
  // A spec that passes registration as it stands: device_id keeps its default and attachment stays
  // empty, since a daemon-managed slab gets its token from the registry. A ttl_ms of 0 means the
  // region does not expire.
  static RegionRegistry::RegionSpec shared(uint32_t ttl_ms = 0, uint64_t size = 8192) {
    RegionRegistry::RegionSpec spec;
    spec.kind = RegionKind::kHostShared;
    spec.owner_pid = kOwner;
    spec.size_bytes = size;
    spec.ttl_ms = ttl_ms;
    spec.daemon_managed = true;
    return spec;
  }
  // The valid device-side spec: it needs a device_id of 0 or more and a non-empty attachment. The
  // registry makes no memory file for it, so it takes no descriptor.
  static RegionRegistry::RegionSpec vram(uint32_t ttl_ms = 0) {
    RegionRegistry::RegionSpec spec;
    spec.kind = RegionKind::kVram;
    spec.device_id = 0;
    spec.owner_pid = kOwner;
    spec.size_bytes = 4096;
    spec.ttl_ms = ttl_ms;
    spec.attachment = std::string(64, '\x07');
    return spec;
  }

  // Declared before registry_ so that it is initialised first and destroyed last; the registry's
  // clock reads it.
  absl::Time now_ = absl::FromUnixSeconds(3000000);
  RegionRegistry registry_{options()};
};

TEST_F(RegionRegistryTest, RegistrationChecksInOrder) {
  struct Case {
    const char* name;
    RegionRegistry::RegionSpec spec;
    const char* message;
  };
  // Takes the spec by value, so a case changes its own copy and the others still start from a
  // valid spec.
  auto edit = [](RegionRegistry::RegionSpec spec, auto f) {
    f(spec);
    return spec;
  };
  // Each case spoils one field of a spec that would otherwise register, so the message it expects
  // can come from that one check alone.
  const Case cases[] = {
      {"owner", edit(shared(), [](auto& s) { s.owner_pid = 0; }), "owner_pid must be > 0"},
      {"size", edit(shared(), [](auto& s) { s.size_bytes = 0; }), "size_bytes must be > 0"},
      {"shared_on_a_device", edit(shared(), [](auto& s) { s.device_id = 0; }),
       "HOST_SHARED regions must use device_id=-1"},
      {"managed_with_token", edit(shared(), [](auto& s) { s.attachment = "t"; }),
       "daemon-managed HOST_SHARED regions must not provide attachment metadata"},
      {"client_without_token", edit(shared(), [](auto& s) { s.daemon_managed = false; }),
       "HOST_SHARED regions require attachment metadata unless daemon_managed=true"},
      {"vram_device", edit(vram(), [](auto& s) { s.device_id = -1; }), "device_id must be >= 0"},
      {"vram_handle", edit(vram(), [](auto& s) { s.attachment.clear(); }),
       "cuda_ipc_handle must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry_.register_region(c.spec).status(), absl::InvalidArgumentError(c.message));
  }
  // A refused spec must leave nothing behind, neither a counted region nor an open memory file.
  EXPECT_EQ(registry_.region_count(), 0u);
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:marrowgate_region"), 0);
}

// Asks for 900000 ms and gets 600000, the cap; both the reported ttl_ms and expires_at must carry
// the capped value, or callers would renew too late.
TEST_F(RegionRegistryTest, DaemonManagedSlabIdsTtlCapAndSeals) {
  absl::StatusOr<RegionRegistry::RegionDescription> region =
      registry_.register_region(shared(/*ttl_ms=*/900000));
  ASSERT_TRUE(region.ok()) << region.status();
  ASSERT_TRUE(absl::StartsWith(region->region_id, "region:"));
  // The id is the 7 characters of "region:" followed by 32 hex digits. The token below has a
  // 14-character prefix before its own 32.
  EXPECT_TRUE(is_hex32(region->region_id.substr(7)));
  ASSERT_TRUE(absl::StartsWith(region->attach_token, "region-attach:"));
  EXPECT_TRUE(is_hex32(region->attach_token.substr(14)));
  EXPECT_EQ(region->ttl_ms, 600000u);
  EXPECT_EQ(region->expires_at, now_ + absl::Milliseconds(600000));

  // Attaching takes the token, not the region id, and counts as a reference until
  // release_host_shared_attachment gives it back.
  absl::StatusOr<RegionRegistry::HostSharedAttachment> attached =
      registry_.attach_host_shared(region->attach_token, kOwner);
  ASSERT_TRUE(attached.ok()) << attached.status();
  EXPECT_EQ(attached->size, 8192u);
  EXPECT_EQ(attached->offset, 0u);
  // The owner writes; the daemon's mapping sees it. Nobody can change the size.
  EXPECT_EQ(pwrite(attached->fd, "hello", 5, 100), 5);
  // The slab has 8192 bytes, so 16 tries to shrink it and 1 << 20 to grow it. A shrink under a
  // live mapping would make the daemon's next access past the new end raise SIGBUS.
  EXPECT_NE(ftruncate(attached->fd, 16), 0);
  EXPECT_NE(ftruncate(attached->fd, 1 << 20), 0);
  // Owner 0 skips the owner check here, as it does for acquire_ref.
  absl::StatusOr<RegionRegistry::StableLocalBacking> backing =
      registry_.activate_stable_local_backing(region->region_id, 0);
  ASSERT_TRUE(backing.ok()) << backing.status();
  // Offset 100 matches the pwrite above: the bytes went in through the descriptor and come out
  // through the mapping, so both reach the same pages.
  EXPECT_EQ(std::memcmp(static_cast<char*>(backing->addr) + 100, "hello", 5), 0);
  // Still one after an attach and an activation: neither leaves a second descriptor open for the
  // slab.
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:marrowgate_region"), 1);
}

// Both kinds count toward max_regions: one slab and one VRAM region fill a bound of 2, and the
// third registration is refused.
TEST_F(RegionRegistryTest, CapacityRefusalLeavesNoSlab) {
  LogCapture logs;
  RegionRegistry small(options(2));
  ASSERT_TRUE(small.register_region(shared()).ok());
  ASSERT_TRUE(small.register_region(vram()).ok());
  EXPECT_EQ(small.register_region(shared()).status(),
            absl::ResourceExhaustedError(
                "region registry capacity reached (2 regions, lifecycle.regions.max_regions)"));
  // The one open memory file belongs to the first region; the refused slab must not leave its own
  // open.
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:marrowgate_region"), 1);
  EXPECT_EQ(logs.count("RegisterRegion refused: region registry capacity reached (2 regions, "
                       "lifecycle.regions.max_regions)"),
            1);
}

// Covers the bound per owner: what it refuses, how often it logs, and that a refusal does not
// disturb the regions already there.
TEST_F(RegionRegistryTest, OwnerBoundRefusesWithItsNameLogsOnceAndKeepsWhatIsRegistered) {
  LogCapture logs;
  RegionRegistry::Options o = options();
  o.max_regions_per_owner = 2;
  RegionRegistry registry(o);
  const std::string first = registry.register_region(shared())->region_id;
  ASSERT_TRUE(registry.register_region(vram()).ok());
  const absl::Status refused = absl::ResourceExhaustedError(
      "region registry capacity reached for owner_pid=4242: 2 regions per owner "
      "(lifecycle.regions.max_regions_per_owner)");
  // Alternates the two kinds because the bound counts an owner's regions whatever their kind. The
  // 50 refusals must add up to one log line, so a client that retries in a loop cannot flood the
  // log.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(registry.register_region(i % 2 == 0 ? shared() : vram()).status(), refused);
  }
  EXPECT_EQ(logs.count("RegisterRegion refused: region registry capacity reached for owner_pid"),
            1);
  EXPECT_EQ(registry.region_count(), 2u);
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:marrowgate_region"), 1);
  // Proves the first region still works after the refusals. The attach takes a reference, which
  // has to be given back below before an unforced unregistration can succeed.
  ASSERT_TRUE(registry.attach_host_shared(registry.lookup(first)->attach_token, kOwner).ok());

  RegionRegistry::RegionSpec other = shared();
  other.owner_pid = kOwner + 1;
  EXPECT_TRUE(registry.register_region(other).ok());  // other owners are not held back
  ASSERT_TRUE(registry.release_host_shared_attachment(registry.lookup(first)->attach_token, kOwner)
                  .ok());
  // Frees one of the owner's two places; the next registration takes it, and the one after that is
  // refused again.
  ASSERT_TRUE(registry.unregister_region(first, kOwner, false).ok());
  EXPECT_TRUE(registry.register_region(shared()).ok());
  // A new run of refusals is logged again.
  EXPECT_EQ(registry.register_region(shared()).status(), refused);
  EXPECT_EQ(logs.count("RegisterRegion refused: region registry capacity reached for owner_pid"),
            2);
}

TEST_F(RegionRegistryTest, SlabsStopAtTheDescriptorBudgetAndGiveTheirDescriptorBackWhenClosed) {
  // Clients may hold 4 - 2 = 2 descriptors. The budget is declared before the registry, which
  // keeps a pointer to it and returns its charges on destruction, so the budget must live longer.
  common::DescriptorBudget budget(/*limit=*/4, /*reserve=*/2);
  RegionRegistry::Options o = options();
  o.descriptors = &budget;
  RegionRegistry registry(o);
  const RegionRegistry::RegionDescription kept = *registry.register_region(shared());
  RegionRegistry::RegionSpec second = shared();
  second.owner_pid = kOwner + 1;  // each owner's share of 2 descriptors is 1
  ASSERT_TRUE(registry.register_region(second).ok());
  EXPECT_EQ(budget.held(), 2u);
  // A third owner is needed here: a second slab for either earlier owner would meet that owner's
  // share of 1 before it met the reserve.
  RegionRegistry::RegionSpec third = shared();
  third.owner_pid = kOwner + 2;
  const absl::Status refused = registry.register_region(third).status();
  EXPECT_EQ(refused.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_TRUE(absl::StartsWith(refused.message(), "HOST_SHARED region: descriptor reserve reached"))
      << refused;
  EXPECT_TRUE(registry.register_region(vram()).ok());  // holds no descriptor
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:marrowgate_region"), 2);

  // A removed slab that the daemon still maps keeps its descriptor, and its charge, until the
  // last daemon-side reference goes.
  ASSERT_TRUE(registry.activate_stable_local_backing(kept.region_id, kOwner).ok());
  // The activation above holds a reference, so removal needs force. The region leaves the registry
  // while its mapping, descriptor and charge stay.
  ASSERT_TRUE(registry.unregister_region(kept.region_id, kOwner, /*force=*/true).ok());
  EXPECT_EQ(budget.held(), 2u);
  // Refused although the region is gone: the retained slab still fills one of the 2 places.
  // Returning the charge at removal would let the real number of open descriptors pass the budget.
  EXPECT_FALSE(registry.register_region(shared()).ok());
  // The status says the region is unknown, yet the call has an effect: it drops the last reference
  // on the retained slab, which closes the descriptor and brings the held count from 2 to 1.
  EXPECT_EQ(registry.release_ref(kept.region_id), absl::NotFoundError("region_id not found"));
  EXPECT_EQ(budget.held(), 1u);
  EXPECT_TRUE(registry.register_region(shared()).ok());
}

// One owner's slabs take at most a quarter of the descriptors clients may hold: its fifth of 16 is
// refused naming the share, while its regions without a slab and other owners' slabs go on; a
// slab of its own that goes makes room again.
TEST_F(RegionRegistryTest, OneOwnersSlabsTakeAQuarterOfTheDescriptorsClientsMayHold) {
  // Clients may hold 20 - 4 = 16, and a quarter of that gives each owner 4.
  common::DescriptorBudget budget(/*limit=*/20, /*reserve=*/4);
  RegionRegistry::Options o = options();
  o.descriptors = &budget;
  RegionRegistry registry(o);
  std::vector<std::string> held;
  for (int i = 0; i < 4; ++i) {
    absl::StatusOr<RegionRegistry::RegionDescription> region = registry.register_region(shared());
    ASSERT_TRUE(region.ok()) << region.status();
    held.push_back(region->region_id);
  }
  const absl::Status share = absl::ResourceExhaustedError(
      "HOST_SHARED region: descriptor share reached for owner_pid=4242: 4 descriptors per owner, a "
      "quarter of the 16 that clients may hold");
  EXPECT_EQ(registry.register_region(shared()).status(), share);
  // The refused fifth slab must return whatever it charged on the way; a leaked charge would show
  // as 5 here.
  EXPECT_EQ(budget.held(), 4u);
  EXPECT_TRUE(registry.register_region(vram()).ok());
  RegionRegistry::RegionSpec other = shared();
  other.owner_pid = kOwner + 1;
  EXPECT_TRUE(registry.register_region(other).ok());
  // Brings the owner from 4 slabs to 3, so exactly one more fits before the share refuses again.
  // No force is needed, as nothing references the slab.
  ASSERT_TRUE(registry.unregister_region(held[0], kOwner, false).ok());
  EXPECT_TRUE(registry.register_region(shared()).ok());
  EXPECT_EQ(registry.register_region(shared()).status(), share);
}

// The owner's share counts its held host replicas with its slabs: two exports that each keep a
// memory file open fill a share of 4, and its next slab is refused naming the share, while
// another owner's is made. The share comes back with the exports.
TEST_F(RegionRegistryTest, AnOwnersHeldHostReplicasCountInItsSlabsShare) {
  common::DescriptorBudget budget(/*limit=*/20, /*reserve=*/4);
  RegionRegistry::Options o = options();
  o.descriptors = &budget;
  RegionRegistry registry(o);
  // Declared after the budget so that the charges are returned before the budget is destroyed.
  std::vector<common::DescriptorBudget::Charge> exports;
  for (int i = 0; i < 2; ++i) {
    // Each charge takes 2 places, one for the count of 1 and one for kept, so two of them fill the
    // share of 4. It is made under current_owner(kOwner), the identity the registry uses for the
    // same pid; under another one the slab would not see these charges.
    absl::StatusOr<common::DescriptorBudget::Charge> charged =
        budget.charge_for(common::current_owner(kOwner), "CPU memfd export", 1, /*kept=*/1);
    ASSERT_TRUE(charged.ok()) << charged.status();
    exports.push_back(*std::move(charged));
  }
  EXPECT_EQ(registry.register_region(shared()).status(),
            absl::ResourceExhaustedError(
                "HOST_SHARED region: descriptor share reached for owner_pid=4242: 4 descriptors "
                "per owner, a quarter of the 16 that clients may hold"));
  RegionRegistry::RegionSpec other = shared();
  other.owner_pid = kOwner + 1;
  EXPECT_TRUE(registry.register_region(other).ok());
  // Gives back one export's 2 places, which leaves the owner at 2 of 4.
  exports.pop_back();
  EXPECT_TRUE(registry.register_region(shared()).ok());
  // The remaining export counts 2 and the new slab 1.
  EXPECT_EQ(budget.held_by(common::current_owner(kOwner)), 3u);
}

// A slab that meets the bound asks the budget's reclaimers for room first (idle host replicas'
// memory files, standing here as charges the reclaimer lets go one at a time); once nothing is
// left to give back, the slab is refused at the bound as before.
TEST_F(RegionRegistryTest, ASlabAtTheBoundFirstHasIdleDescriptorsGiveRoom) {
  // Clients may hold 10 - 2 = 8, and the eight charges below use them up, so the very first slab
  // already meets the bound.
  common::DescriptorBudget budget(/*limit=*/10, /*reserve=*/2);
  std::vector<common::DescriptorBudget::Charge> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(*budget.charge("host replica memory file"));
  int asked = 0;
  // Declared after idle, which the callback captures by reference, so the registration goes before
  // the vector does.
  const common::DescriptorBudget::Registration reclaimer =
      budget.add_reclaimer([&](uint64_t count) {
        ++asked;
        EXPECT_EQ(count, 1u);
        // Gives one descriptor back per call until 6 are left; from then on the callback runs but
        // frees nothing.
        if (idle.size() > 6) idle.pop_back();  // two of them are idle
      });
  RegionRegistry::Options o = options();
  o.descriptors = &budget;
  RegionRegistry registry(o);
  // Uses a new owner for each slab so that the share per owner, 2 of 8 here, is not what refuses
  // the third.
  for (int32_t owner = kOwner; owner < kOwner + 2; ++owner) {
    RegionRegistry::RegionSpec spec = shared();
    spec.owner_pid = owner;
    const absl::StatusOr<RegionRegistry::RegionDescription> made = registry.register_region(spec);
    EXPECT_TRUE(made.ok()) << made.status();
  }
  // One request per slab: each was given one descriptor and took it, so the held count went from 8
  // to 7 and back to 8.
  EXPECT_EQ(asked, 2);
  RegionRegistry::RegionSpec third = shared();
  third.owner_pid = kOwner + 2;
  const absl::Status refused = registry.register_region(third).status();
  EXPECT_TRUE(absl::StartsWith(refused.message(), "HOST_SHARED region: descriptor reserve reached"))
      << refused;
  // The third slab asked as well, got nothing and was then refused.
  EXPECT_EQ(asked, 3);
  // Six charges that were not given back plus two slabs; the refused slab adds none.
  EXPECT_EQ(budget.held(), 8u);
}

// Each region's registration took a watch on its owner; the sweep drops it for each region it
// removes, so an owner whose last region expired is watched no more.
TEST_F(RegionRegistryTest, TheSweepTaskDropsTheOwnersWatchOfEachExpiredRegion) {
  testing::FakeUseLeases owners;
  // Two regions expire after 1000 ms and one has no expiry, all under the same owner.
  for (const uint32_t ttl_ms : {1000u, 1000u, 0u}) {
    ASSERT_TRUE(registry_.register_region(vram(ttl_ms)).ok());
    // The registry is not handed the fake, so the test takes the watch that goes with each
    // registration itself.
    owners.retain_pid(common::current_owner(kOwner));
  }
  now_ += absl::Milliseconds(1000);
  RegionRegistrySweepTask task(&registry_, [this] { return now_; }, &owners);
  task.run();
  EXPECT_EQ(registry_.region_count(), 1u);
  // Three watches less the two swept regions. Dropping more would leave the surviving region's
  // owner unwatched, and its exit would go unnoticed.
  EXPECT_EQ(owners.retained(kOwner), 1);
}

// Follows three regions through the sweeps: one without expiry, one idle, and one whose reference
// makes the sweep postpone its expiry.
TEST_F(RegionRegistryTest, SweepRemovesExpiredRegionsWithoutReferences) {
  LogCapture logs;
  // The flag is process-wide. Raising it lets verbose lines reach the capture, and the end of the
  // test sets it back for the tests that follow.
  FLAGS_v = 1;
  std::vector<std::string> told;
  registry_.set_release_listener([&](const RegionRegistry::RegionDescription& d) {
    // Called without the registry's lock: the region is still visible while being removed.
    EXPECT_TRUE(registry_.lookup(d.region_id).ok());
    told.push_back(d.region_id);
  });
  const std::string forever = registry_.register_region(vram(0))->region_id;
  const std::string idle = registry_.register_region(vram(1000))->region_id;
  const std::string held = registry_.register_region(vram(1000))->region_id;
  EXPECT_EQ(registry_.lookup(forever)->expires_at, absl::InfiniteFuture());
  ASSERT_TRUE(registry_.acquire_ref(held, 0).ok());  // owner 0: any owner

  // One millisecond short of the expiry, so nothing may go yet.
  now_ += absl::Milliseconds(999);
  EXPECT_TRUE(registry_.sweep_expired(now_).empty());
  now_ += absl::Milliseconds(1);  // exactly at the expiry
  RegionRegistrySweepTask task(&registry_, [this] { return now_; });
  task.run();
  // The listener heard of the idle region alone: the held one has a reference and the other has no
  // expiry.
  EXPECT_EQ(told, std::vector<std::string>({idle}));
  EXPECT_EQ(
      logs.count("RegionRegistrySweepTask: expired region id=" + idle + " owner_pid=4242 device=0"),
      1);
  // The held region got a fresh expiry instead.
  EXPECT_EQ(registry_.lookup(held)->expires_at, now_ + absl::Milliseconds(1000));

  ASSERT_TRUE(registry_.release_ref(held).ok());
  // A release too many is refused and the region stays; a count that wrapped below zero would keep
  // it referenced for good.
  EXPECT_EQ(registry_.release_ref(held),
            absl::FailedPreconditionError("region refcount underflow"));
  // 999 ms and then 1 ms more complete the 1000 ms granted by the first sweep; without a reference
  // the region now goes.
  now_ += absl::Milliseconds(999);
  EXPECT_TRUE(registry_.sweep_expired(now_).empty());
  now_ += absl::Milliseconds(1);
  std::vector<RegionRegistry::RegionDescription> swept = registry_.sweep_expired(now_);
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].region_id, held);
  now_ += absl::Hours(1000);
  EXPECT_TRUE(registry_.sweep_expired(now_).empty());
  EXPECT_TRUE(registry_.lookup(forever).ok());
  FLAGS_v = 0;
}

// The region has a reference throughout the first two refusals, which shows the order of the
// checks: a wrong owner is told of the mismatch, not of the references.
TEST_F(RegionRegistryTest, UnregistrationRules) {
  const std::string id = registry_.register_region(shared())->region_id;
  ASSERT_TRUE(registry_.acquire_ref(id, kOwner).ok());
  EXPECT_EQ(registry_.unregister_region(id, kOwner + 1, false).status(),
            absl::PermissionDeniedError("owner_pid mismatch"));
  EXPECT_EQ(registry_.unregister_region(id, kOwner, false).status(),
            absl::FailedPreconditionError("region has active references"));
  // Force overrides references but not ownership. The holder of the reference then finds the
  // region gone, as does a second unregistration, which is an error and not a silent success.
  EXPECT_EQ(registry_.unregister_region(id, kOwner, true).value_or(false), true);
  EXPECT_EQ(registry_.release_ref(id), absl::NotFoundError("region_id not found"));
  EXPECT_EQ(registry_.unregister_region(id, kOwner, true).status(),
            absl::NotFoundError("region_id not found"));
}

// Separates a region's life in the registry from that of its memory: removal ends lookups and
// attaches at once, while the mapping waits for the daemon's own references.
TEST_F(RegionRegistryTest, ARemovedRegionKeepsItsMappingUntilTheLastDaemonReference) {
  const RegionRegistry::RegionDescription region = *registry_.register_region(shared());
  absl::StatusOr<RegionRegistry::StableLocalBacking> backing =
      registry_.activate_stable_local_backing(region.region_id, kOwner);
  ASSERT_TRUE(backing.ok());
  ASSERT_TRUE(registry_.attach_host_shared(region.attach_token, kOwner).ok());

  // The owner exits while the daemon still uses the slab: removed, references notwithstanding.
  EXPECT_EQ(registry_.release_regions_of_pid(kOwner).size(), 1u);
  EXPECT_EQ(registry_.region_count(), 0u);
  // The backing has moved from the registered regions to the retained ones, where release_ref can
  // still find it by region id.
  EXPECT_EQ(registry_.retained_backing_count(), 1u);
  // Would fault if the removal had unmapped the slab.
  static_cast<char*>(backing->addr)[0] = 'x';  // still mapped
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:marrowgate_region"), 1);
  EXPECT_EQ(registry_.attach_host_shared(region.attach_token, kOwner).status(),
            absl::NotFoundError("attach_token not found"));

  // One release is enough, although the client's attachment was never given back: after removal
  // the slab waits for the activation's reference, not for the exited client's.
  EXPECT_EQ(registry_.release_ref(region.region_id), absl::NotFoundError("region_id not found"));
  EXPECT_EQ(registry_.retained_backing_count(), 0u);
  EXPECT_EQ(testing::open_fds_linking_to("/memfd:marrowgate_region"), 0);
}

TEST_F(RegionRegistryTest, PoisoningAndReferenceChecks) {
  const RegionRegistry::RegionDescription region = *registry_.register_region(shared());
  // Taken before the poisoning, to show at the end that an existing reference can still be
  // released. Otherwise a poisoned region could not be let go in the normal way.
  ASSERT_TRUE(registry_.acquire_ref(region.region_id, 0).ok());
  EXPECT_EQ(registry_.acquire_ref(region.region_id, kOwner + 1).status(),
            absl::PermissionDeniedError("owner_pid mismatch"));
  // Poisoning stops new users at the three entry points checked below, while lookup keeps working
  // and reports the flag.
  ASSERT_TRUE(registry_.mark_poisoned(region.region_id).ok());
  EXPECT_TRUE(registry_.lookup(region.region_id)->poisoned);
  EXPECT_EQ(registry_.acquire_ref(region.region_id, 0).status(),
            absl::FailedPreconditionError("region is poisoned"));
  EXPECT_EQ(registry_.attach_host_shared(region.attach_token, kOwner).status(),
            absl::FailedPreconditionError("region is poisoned"));
  EXPECT_EQ(registry_.activate_stable_local_backing(region.region_id, 0).status(),
            absl::FailedPreconditionError("region is poisoned"));
  EXPECT_TRUE(registry_.release_ref(region.region_id).ok());
  EXPECT_EQ(registry_.mark_poisoned("region:none"), absl::NotFoundError("region_id not found"));
}

// While the listener hears of a region's removal, the region takes no new user: acquire, attach
// and activation are refused "region is retiring", and the removal goes on.
TEST_F(RegionRegistryTest, ARegionUnderRemovalTakesNoNewUser) {
  const RegionRegistry::RegionDescription region = *registry_.register_region(shared());
  // The statuses are collected during the callback and compared after it. The calls use owner 0 or
  // the true owner and a valid token, so no other check can refuse them first.
  std::vector<absl::Status> seen;
  registry_.set_release_listener([&](const RegionRegistry::RegionDescription& d) {
    seen.push_back(registry_.acquire_ref(d.region_id, 0).status());
    seen.push_back(registry_.attach_host_shared(region.attach_token, kOwner).status());
    seen.push_back(registry_.activate_stable_local_backing(d.region_id, kOwner).status());
  });
  ASSERT_TRUE(registry_.unregister_region(region.region_id, kOwner, false).ok());
  const absl::Status retiring = absl::FailedPreconditionError("region is retiring");
  EXPECT_EQ(seen, (std::vector<absl::Status>{retiring, retiring, retiring}));
  EXPECT_EQ(registry_.region_count(), 0u);
}

// A reference adopted as a keepalive gives itself back when dropped; a region removed by force
// meanwhile leaves one warning naming it.
TEST_F(RegionRegistryTest, AKeepaliveOverARegionRemovedByForceWarnsOnce) {
  const RegionRegistry::RegionDescription region = *registry_.register_region(shared());
  // The reference must exist before adoption: the keepalive takes over this one and releases it
  // once when dropped.
  ASSERT_TRUE(registry_.acquire_ref(region.region_id, 0).ok());
  std::shared_ptr<void> keepalive = adopt_region_reference(&registry_, region.region_id);
  ASSERT_TRUE(registry_.unregister_region(region.region_id, kOwner, /*force=*/true).ok());
  // Starts after the forced removal, so it captures just what dropping the keepalive logs.
  common::memory::testing::LogCapture log;
  // Dropping the last shared_ptr cannot return a status, so the failed release can be reported
  // only through the log.
  keepalive.reset();
  EXPECT_EQ(log.count(absl::StrCat("stable_local_backing.keepalive_release_failed region_id=",
                                   region.region_id, " status=NOT_FOUND: region_id not found")),
            1)
      << log.text();
}

TEST_F(RegionRegistryTest, AttachmentRules) {
  const RegionRegistry::RegionDescription region = *registry_.register_region(shared());
  // Unlike acquire_ref and activation, attaching does not take owner 0 as a wildcard: the caller
  // must be the region's owner.
  EXPECT_EQ(registry_.attach_host_shared(region.attach_token, 0).status(),
            absl::PermissionDeniedError("owner_pid mismatch"));
  EXPECT_EQ(registry_.attach_host_shared(region.attach_token, kOwner + 1).status(),
            absl::PermissionDeniedError("owner_pid mismatch"));
  EXPECT_EQ(registry_.attach_host_shared("region-attach:nope", kOwner).status(),
            absl::NotFoundError("attach_token not found"));
  // An attachment release needs an attach before it; otherwise it could take away a reference that
  // someone else holds.
  EXPECT_EQ(registry_.release_host_shared_attachment(region.attach_token, kOwner),
            absl::FailedPreconditionError("HOST_SHARED attachment was not acquired"));
  ASSERT_TRUE(registry_.attach_host_shared(region.attach_token, kOwner).ok());
  // An attachment counts as an active reference, so the owner must release it before unregistering
  // without force.
  EXPECT_EQ(registry_.unregister_region(region.region_id, kOwner, false).status(),
            absl::FailedPreconditionError("region has active references"));
  ASSERT_TRUE(registry_.release_host_shared_attachment(region.attach_token, kOwner).ok());
  EXPECT_TRUE(registry_.unregister_region(region.region_id, kOwner, false).ok());

  // A client-supplied HOST_SHARED region has no slab to attach.
  RegionRegistry::RegionSpec client = shared();
  // The two fields go together: a region that is not daemon-managed must bring its own token,
  // which the registry returns unchanged as attach_token.
  client.daemon_managed = false;
  client.attachment = "client-token";
  const RegionRegistry::RegionDescription other = *registry_.register_region(client);
  EXPECT_EQ(other.attach_token, "client-token");
  EXPECT_EQ(registry_.attach_host_shared("client-token", kOwner).status(),
            absl::FailedPreconditionError("HOST_SHARED region is not daemon-managed"));
  EXPECT_EQ(registry_.activate_stable_local_backing(other.region_id, 0).status(),
            absl::FailedPreconditionError("HOST_SHARED region is not daemon-managed"));
  EXPECT_EQ(registry_.lookup_vram(other.region_id).status(),
            absl::FailedPreconditionError("region is not VRAM-backed"));
  const std::string gpu = registry_.register_region(vram())->region_id;
  // The fallback is an empty string, so a failed lookup shows up as a mismatch and does not read
  // an errored result.
  EXPECT_EQ(registry_.lookup_vram(gpu).value_or(""), std::string(64, '\x07'));
  EXPECT_EQ(registry_.activate_stable_local_backing(gpu, 0).status(),
            absl::FailedPreconditionError("region is not HOST_SHARED"));
}

// Client tokens need not be unique. The token index points to the latest region that used one, so
// removing an older region may erase the entry only if it still names that region.
TEST_F(RegionRegistryTest, AClientTokenReusedByANewerRegionSurvivesTheOlderOnesRemoval) {
  RegionRegistry::RegionSpec client = shared();
  client.daemon_managed = false;
  client.attachment = "same-token";
  const std::string older = registry_.register_region(client)->region_id;
  const std::string newer = registry_.register_region(client)->region_id;
  ASSERT_TRUE(registry_.unregister_region(older, kOwner, false).ok());
  // The index names the newer region still (attach reaches it and refuses it only because it
  // has no slab, not because the token is gone).
  EXPECT_EQ(registry_.attach_host_shared("same-token", kOwner).status(),
            absl::FailedPreconditionError("HOST_SHARED region is not daemon-managed"));
  EXPECT_TRUE(registry_.lookup(newer).ok());
}

// An owner's exit removes its regions in spite of the references held on two of them, and the
// listener hears once for each.
TEST_F(RegionRegistryTest, OwnerExitRemovesEveryRegionOfThePidAndTellsTheListenerOnce) {
  int told = 0;
  registry_.set_release_listener([&](const RegionRegistry::RegionDescription&) { ++told; });
  const std::string a = registry_.register_region(shared())->region_id;
  const std::string b = registry_.register_region(vram())->region_id;
  RegionRegistry::RegionSpec foreign = vram();
  foreign.owner_pid = kOwner + 1;
  const std::string c = registry_.register_region(foreign)->region_id;
  ASSERT_TRUE(registry_.acquire_ref(a, 0).ok());
  ASSERT_TRUE(registry_.acquire_ref(b, 0).ok());
  EXPECT_EQ(registry_.release_regions_of_pid(kOwner).size(), 2u);
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(registry_.lookup(c).ok());
  // Pid 0 is a wildcard when taking a reference but matches no owner here; otherwise this call
  // would remove the other owner's region.
  EXPECT_TRUE(registry_.release_regions_of_pid(0).empty());
}

// A region belongs to the process that registered it, not to its pid: this test process stands
// for a newcomer that took a dead owner's pid (the dead one told apart by another start time).
// The newcomer's calls under the pid are refused the dead one's region, its bound counts apart,
// and the exit of either owner ends that owner's regions alone.
TEST_F(RegionRegistryTest, ANewcomerUnderADeadOwnersPidIsAnotherOwner) {
  // Uses this process because its start time can be read; the made-up pids elsewhere may name no
  // running process.
  const common::ProcessOwner newcomer = common::current_owner(getpid());
  ASSERT_TRUE(newcomer.start_time.has_value());
  // Same pid, start time one less: equal to the newcomer in everything but what tells two
  // processes apart.
  const common::ProcessOwner dead{getpid(), *newcomer.start_time - 1};
  RegionRegistry::Options o = options();
  // With a bound of 1, the second registration under this pid succeeds only if regions are counted
  // by owner and not by pid.
  o.max_regions_per_owner = 1;
  RegionRegistry registry(o);
  RegionRegistry::RegionSpec spec = shared();
  spec.owner_pid = getpid();
  // This overload is told the owner; the one without it, used below, resolves the pid to the
  // process that has it now.
  absl::StatusOr<RegionRegistry::RegionDescription> dead_region =
      registry.register_region(spec, dead);
  ASSERT_TRUE(dead_region.ok()) << dead_region.status();
  absl::StatusOr<RegionRegistry::RegionDescription> own = registry.register_region(spec);
  ASSERT_TRUE(own.ok()) << own.status();  // the dead owner's region counts in its bound alone
  EXPECT_EQ(own->owner, newcomer);
  const std::string& id = dead_region->region_id;
  const std::string& token = dead_region->attach_token;
  struct Case {
    const char* name;
    absl::Status status;
  };
  const absl::Status mismatch = absl::PermissionDeniedError("owner_pid mismatch");
  // The four calls run in order while the array is built. Unregistration comes with force, so an
  // ownership check that force could skip would remove the region here.
  const Case refusals[] = {
      {"unregister", registry.unregister_region(id, getpid(), /*force=*/true).status()},
      {"reference", registry.acquire_ref(id, getpid()).status()},
      {"attach", registry.attach_host_shared(token, getpid()).status()},
      {"activate", registry.activate_stable_local_backing(id, getpid()).status()},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, mismatch);
  }
  // The refused calls must not leave a reference behind. The fallback of 99 keeps a failed lookup
  // from passing as a count of 0.
  EXPECT_EQ(registry.reference_count(id).value_or(99), 0u);

  // Takes the full owner, so the newcomer's region under the same pid stays.
  const std::vector<RegionRegistry::RegionDescription> ended = registry.release_regions_of(dead);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].region_id, id);
  EXPECT_TRUE(registry.lookup(own->region_id).ok());
  EXPECT_EQ(registry.release_regions_of(newcomer).size(), 1u);
  EXPECT_EQ(registry.region_count(), 0u);
}

// The result tells whether the region has a usable lifetime after the call, not whether anything
// changed: a region without expiry returns true and stays without one.
TEST_F(RegionRegistryTest, RefreshTtl) {
  const std::string timed = registry_.register_region(vram(1000))->region_id;
  const std::string forever = registry_.register_region(vram(0))->region_id;
  EXPECT_FALSE(registry_.refresh_ttl("region:none", 10));
  EXPECT_TRUE(registry_.refresh_ttl(forever, 10));
  EXPECT_EQ(registry_.lookup(forever)->expires_at, absl::InfiniteFuture());
  // A TTL of 0 is refused for a region that expires, so a refresh cannot turn it into one that
  // stays for ever.
  EXPECT_FALSE(registry_.refresh_ttl(timed, 0));
  // The cap of registration applies to a refresh too: 900000 becomes 600000, counted from the
  // current clock.
  EXPECT_TRUE(registry_.refresh_ttl(timed, 900000));
  EXPECT_EQ(registry_.lookup(timed)->ttl_ms, 600000u);
  EXPECT_EQ(registry_.lookup(timed)->expires_at, now_ + absl::Milliseconds(600000));
}

}  // namespace
}  // namespace marrowgate::daemon
