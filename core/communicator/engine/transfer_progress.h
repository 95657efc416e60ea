#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

// Progress lines of large transfers: one "[xfer_progress] ... state=start" line, at most one
// progress line per second while bytes move, and one final line (done or failed), for every
// transfer of at least 64 MiB on either side. Smaller transfers get no state and cost nothing.
namespace marrowgate::communicator::engine {

inline constexpr uint64_t kProgressMinBytes = uint64_t{1} << 26;

// One transfer's progress. Counters are atomic: any number of threads may report bytes; the
// per-second line is claimed by a compare-and-swap, the final line by an exchange of `finished`.
struct TransferProgressState {
  std::string transfer_key;
  std::string request;
  std::string peer;
  std::string side;       // "source" or "target"
  std::string transport;  // "rdma" or "mtcp"
  uint64_t total_bytes = 0;
  absl::Time start;
  std::atomic<uint64_t> done_bytes{0};
  std::atomic<uint64_t> last_logged_done{0};
  std::atomic<int64_t> next_log_ms{0};
  std::atomic<int64_t> last_log_ms{0};
  std::atomic<bool> finished{false};
};

// a + "@" + b.
std::string make_transfer_key(const std::string& a, const std::string& b);

// Empty below 64 MiB; otherwise the state, after its start line.
std::shared_ptr<TransferProgressState> start_transfer_progress(std::string transfer_key,
                                                               std::string request,
                                                               std::string peer, std::string side,
                                                               std::string transport,
                                                               uint64_t total_bytes);
// Adds bytes; returns the bytes done so far, at most the total (0 for an empty state).
uint64_t advance_transfer_progress(const std::shared_ptr<TransferProgressState>& state,
                                   uint64_t bytes);
// Writes the final line once (info for OK, warning otherwise).
void finish_transfer_progress(const std::shared_ptr<TransferProgressState>& state,
                              const absl::Status& status);

// The source side's transfers in progress and what each keeps alive, by transfer key. A begin
// under a key in use replaces the older transfer, which is finished with ABORTED. Thread-safe:
// one mutex for both maps, held for map updates only; lines are written outside it.
class SourceTransferTable {
 public:
  SourceTransferTable() = default;
  SourceTransferTable(const SourceTransferTable&) = delete;
  SourceTransferTable& operator=(const SourceTransferTable&) = delete;

  std::shared_ptr<TransferProgressState> begin(const std::string& request, const std::string& peer,
                                               const std::string& transport, uint64_t total_bytes,
                                               std::shared_ptr<void> keepalive);
  std::shared_ptr<TransferProgressState> find(const std::string& transfer_key) const;
  // Finishes the key's progress (if any) with `status` and drops its keep-alive; a key with
  // nothing recorded is a no-op.
  void end(const std::string& transfer_key, const absl::Status& status);
  // Drops everything without final lines (shutdown).
  void clear();

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<TransferProgressState>> progress_
      ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, std::shared_ptr<void>> keepalives_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::communicator::engine
