// The verification tracker as a stream of sessions meets it: each new session records an entry
// and asks for a prune. With the table at its capacity (4096), a session that refreshes an entry
// leaves nothing to trim, and each new one makes the prune trim the least recently updated entry.
// Trimming one entry from a full table costs one more pass over it, not a sort of it: the second
// row should stay within a few times the first (about 3 at -O2 here, where a sort was 40).
#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "daemon/state/sessions/verification_tracker.h"

namespace {

using marrowgate::daemon::VerificationTracker;

void BM_SessionThenPruneOfAFullTable(benchmark::State& state) {
  const bool new_sessions = state.range(0) != 0;
  VerificationTracker tracker;
  for (size_t i = 0; i < VerificationTracker::kDefaultCapacity; ++i) {
    tracker.set_state(absl::StrCat("held-", i), 2, "");
  }
  int64_t next = 0;
  for (auto _ : state) {
    tracker.set_state(new_sessions ? absl::StrCat("new-", next++) : "held-0", 2, "");
    tracker.prune();
  }
  if (tracker.size() != VerificationTracker::kDefaultCapacity) {
    state.SkipWithError("the table did not stay at its capacity");
  }
  state.SetItemsProcessed(state.iterations());
}
// 0: a refreshed entry (nothing to trim); 1: a new entry (one trimmed per prune).
BENCHMARK(BM_SessionThenPruneOfAFullTable)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
