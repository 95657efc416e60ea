/*
 * Checks the registration cache through fake hooks, without touching the verbs library. The fake
 * counts registrations and records deregistrations, so tests can tell a cached answer from a new
 * one and see what destruction gives back.
 */
#include "core/communicator/engine/mr_cache.h"

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "core/common/memory/testing/log_capture.h"
#include "gtest/gtest.h"

namespace marrowgate::communicator::engine {
namespace {

// Hands out distinct fake registrations and records every call.
struct CacheVerbs {
  int registrations = 0;
  bool fail_registration = false;
  std::vector<ibv_mr*> deregistered;
  absl::Status dereg_status;
  // Source of distinct non-null handles, starting at 0x100; they are only compared, never
  // dereferenced.
  uintptr_t next = 0x100;

  MrCache::Hooks hooks() {
    MrCache::Hooks hooks;
    // The hooks capture this, so a CacheVerbs must outlive the cache using it; the tests declare
    // it first.
    hooks.reg_mr = [this](ibv_pd*, void*, uint64_t, int32_t) -> ibv_mr* {
      // Counted before the failure check, so refused attempts are included.
      ++registrations;
      if (fail_registration) return nullptr;
      return reinterpret_cast<ibv_mr*>(next++);
    };
    hooks.dereg_mr = [this](ibv_mr* mr) {
      deregistered.push_back(mr);
      return dereg_status;
    };
    return hooks;
  }
};

// Turn small integers into opaque pointers; the cache uses them only as keys and hook arguments.
ibv_pd* pd(uintptr_t v) { return reinterpret_cast<ibv_pd*>(v); }
void* addr(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(MrCacheTest, OneRegistrationPerDomainAndStart) {
  CacheVerbs verbs;
  {
    MrCache cache(verbs.hooks());
    auto [first, first_new] = cache.get_or_register(pd(1), addr(0x1000), 4096, kStagingMrAccess);
    auto [again, again_new] = cache.get_or_register(pd(1), addr(0x1000), 1 << 20, 0);
    auto [other_pd, other_new] = cache.get_or_register(pd(2), addr(0x1000), 4096, kStagingMrAccess);
    EXPECT_NE(first, nullptr);
    EXPECT_TRUE(first_new);
    EXPECT_EQ(again, first);  // a larger length is served by the cached registration
    EXPECT_FALSE(again_new);
    EXPECT_NE(other_pd, first);
    EXPECT_TRUE(other_new);
    // Three requests, two registrations: the second request was a hit.
    EXPECT_EQ(verbs.registrations, 2);
  }
  // The inner scope has ended, so the cache's destructor has run.
  EXPECT_EQ(verbs.deregistered.size(), 2u);
}

TEST(MrCacheTest, FailedRegistrationIsRetriedLater) {
  CacheVerbs verbs;
  MrCache cache(verbs.hooks());
  verbs.fail_registration = true;
  EXPECT_EQ(cache.get_or_register(pd(1), addr(0x1000), 4096, kStagingMrAccess),
            std::make_pair(static_cast<ibv_mr*>(nullptr), false));
  verbs.fail_registration = false;
  auto [mr, fresh] = cache.get_or_register(pd(1), addr(0x1000), 4096, kStagingMrAccess);
  EXPECT_NE(mr, nullptr);
  EXPECT_TRUE(fresh);
  // One refused attempt plus one successful one: the failure was not cached.
  EXPECT_EQ(verbs.registrations, 2);
}

TEST(MrCacheTest, DestructionDeregistersEveryEntryDespiteFailures) {
  common::memory::testing::LogCapture logs;
  CacheVerbs verbs;
  verbs.dereg_status = absl::InternalError("Failed to dereg MR");
  {
    MrCache cache(verbs.hooks());
    for (uintptr_t a : {0x1000, 0x2000, 0x3000}) {
      cache.get_or_register(pd(1), addr(a), 4096, kStagingMrAccess);
    }
  }
  EXPECT_EQ(verbs.deregistered.size(), 3u);
  // One warning per entry shows that the loop went on after each refusal.
  EXPECT_EQ(logs.count("Failed to dereg MR in MrCache dtor: "), 3);
}

TEST(MrCacheTest, DefaultDeregistrationOfNullSucceeds) {
  // Null returns OK before the verbs library is called.
  EXPECT_TRUE(default_dereg_mr(nullptr).ok());
}

}  // namespace
}  // namespace marrowgate::communicator::engine
