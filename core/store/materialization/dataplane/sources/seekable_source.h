#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/transport/read_plan.h"

// The positioned byte source of the data plane and the records that cross its direct-write
// operations.
namespace marrowgate::store::loader {

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct DirectWriteOp {
  uint64_t src_offset = 0;
  uint64_t dst_offset = 0;
  uint64_t length = 0;
};

struct DirectWriteWindow {
  uint64_t offset = 0;      // destination offset of the window's first byte
  uint8_t* data = nullptr;  // host address of that byte
  uint64_t length = 0;
  // The stable local backing that holds the window's memory, when the sink has one: a read plan
  // names it in the window's local region, so the engine reads into chunks it keeps registered.
  std::optional<communicator::routing::StableBackingRef> stable_backing;
  // A window whose memory is also a file (a memfd arena; -1: none): its first byte is the file's
  // byte `file_offset`. for_each_window_piece fills such a window from a staging buffer of the
  // writing thread, by a kernel copy, instead of storing through `data`: the first store to each
  // page of a fresh shared mapping faults, and on these hosts that costs far more than a second
  // copy. See DirectWriteGrant::writers for which kernel copy.
  int file_fd = -1;
  uint64_t file_offset = 0;
  // The window's pages are in the file and were stored to through this mapping before (a region
  // of the prefaulted host reserve): stores through `data` fault no more. A source whose own copy
  // into a staging buffer is the extra work (a peer read, which the lanes receive into memory
  // anyway) writes such a window straight through `data`.
  bool warm = false;
};

// How many writers may fault fresh pages into one memory file at the same time. The kernel adds
// each fresh page of a shared memory file to the file's page index under one lock per file, with
// interrupts off: with every reader of a load faulting in its own runs, the readers spent their
// time waiting for that lock instead (measured on a 15-core host: 16 threads faulting runs of one
// file side by side 2.8 GiB/s, 6 threads 3.4-4.3 GiB/s, 16 threads into 16 files 8.5 GiB/s). So
// the writers of one file take turns beyond this many; a writer that waits for a turn holds no
// read in flight, and the others read into the pages they have faulted in meanwhile. Shared by
// the grants of one file; thread-safe.
class FirstTouchGate {
 public:
  static constexpr int kDefaultSlots = 6;
  explicit FirstTouchGate(int slots = kDefaultSlots);
  FirstTouchGate(const FirstTouchGate&) = delete;
  FirstTouchGate& operator=(const FirstTouchGate&) = delete;

  // Holds one of the gate's slots until it is destroyed.
  class Turn {
   public:
    explicit Turn(FirstTouchGate* gate);  // null: no gate, nothing held
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    FirstTouchGate* const gate_;
  };

  int slots() const { return slots_; }
  // Writers waiting for a turn at this moment.
  int waiting() const;

 private:
  bool has_free_() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return free_ > 0; }

  const int slots_;
  mutable absl::Mutex mu_;
  int free_ ABSL_GUARDED_BY(mu_);
  int waiting_ ABSL_GUARDED_BY(mu_) = 0;
};

// Destination bytes [offset, offset + length) have just been written from `bytes`, which hold
// them only during the call (a staging buffer about to be reused).
using StagedBytesObserver =
    std::function<void(uint64_t offset, const uint8_t* bytes, uint64_t length)>;

struct DirectWriteGrant {
  std::vector<DirectWriteWindow> windows;
  std::shared_ptr<const void> keepalive;  // keeps the destination memory (and its file) alive
  // Told of every staged run once it is in the file (see DirectWriteWindow::file_fd); may be
  // empty. Runs on the writing thread.
  StagedBytesObserver staged;
  // Told of a staged run before it goes to the file (may be empty), so that work on its bytes can
  // run beside the write: they stay valid and unchanged until the run's `staged` returns or, when
  // the run does not reach the file, its `unstaged`, which is then called (when set) in its place.
  // Both run on the writing thread.
  StagedBytesObserver prestaged;
  std::function<void(uint64_t offset, uint64_t length)> unstaged;
  // Threads that may write this grant's file windows at the same time. One writer puts staged
  // runs into the file with pwrite, the cheapest copy; several would queue on the file's inode
  // lock, which every pwrite into one file holds for its whole copy, so they copy into the
  // window's pages as the kernel takes them for a write of this process's memory
  // (process_vm_writev), which costs a page clearing more but runs side by side.
  uint32_t writers = 1;
  // File windows that are not warm may be faulted in for writing by the thread that writes them,
  // a run at a time in one call (no trap per page), and are then treated as warm ones. A
  // destination whose fresh pages are its own to fault in (a host replica's arena) sets it, so
  // that a fresh arena's first touch is spread over its writers and its bytes move once.
  bool fault_in = false;
  // Bounds the writers that fault in fresh pages of the grant's file at once (see
  // FirstTouchGate); shared by every grant of that file. Null: no bound.
  std::shared_ptr<FirstTouchGate> first_touch;
  // `staged` may be told of runs filled in place, with the window's own bytes (they read them, and
  // the bytes stay there), so such runs need not be staged for it; without `prestaged` only.
  bool observed_in_place = false;
};

// The first window, in grant order, that holds destination byte `d`; null when none does.
inline const DirectWriteWindow* window_at(const DirectWriteGrant& grant, uint64_t d) {
  for (const DirectWriteWindow& w : grant.windows) {
    if (w.offset <= d && d - w.offset < w.length) return &w;
  }
  return nullptr;
}

// Whether windows of the grant hold every destination byte of [d, d + n); writes nothing.
// InvalidArgument "No direct-write window covers requested range" otherwise.
absl::Status check_window_coverage(const DirectWriteGrant& grant, uint64_t d, uint64_t n);

// Whether one window of the grant holds all of [d, d + n): the first, in grant order, that starts
// at or before `d` and ends at or after `d + n` (and has an address).
bool one_window_holds(const DirectWriteGrant& grant, uint64_t d, uint64_t n);

// A piece writer of for_each_window_piece: fills [address, address + length) with the walk's
// bytes [done, done + length).
using WindowPieceWriter =
    absl::FunctionRef<absl::Status(uint8_t* address, uint64_t done, uint64_t length)>;

// Puts `length` staged bytes at `from` into file-backed window bytes: `to` is their address in
// this process's mapping of file `fd`, `file_at` their offset in the file. With several writers
// (see DirectWriteGrant::writers) they go through process_vm_writev, else (and whatever that did
// not copy) through pwrite. `what` names the bytes in the error of a failed pwrite.
absl::Status put_staged_run(uint32_t writers, int fd, uint8_t* to, const uint8_t* from,
                            uint64_t length, uint64_t file_at, absl::string_view what);

// Fills `length` bytes of file-backed window `w` of `grant` from byte `in_window` on, `done` being
// the walk's bytes before them: `piece` writes runs of at most 4 MiB, cut at destination offsets
// that are multiples of 4 MiB, into the calling thread's staging buffer, each run goes to the file
// (see DirectWriteGrant::writers) and then to the grant's `staged` (when set; `prestaged` and
// `unstaged` around the file write). A piece failure
// marked destination_still_written leaves the staging buffer to whatever may still write it (the
// thread takes a new one).
absl::Status write_staged_window_piece(const DirectWriteGrant& grant, const DirectWriteWindow& w,
                                       uint64_t in_window, uint64_t length, uint64_t done,
                                       WindowPieceWriter piece);

// Maps the pages of [at, at + length) of this process in one call, for writing
// (MADV_POPULATE_WRITE: faulted in as by a store, allocated where the mapping's file has none) or
// for reading (MADV_POPULATE_READ); false when the kernel did not (no such call, a mapping that
// takes no such access, no memory).
bool populate_pages(const void* at, uint64_t length, bool for_write);

// Faults in the pages of file window `w` of `grant` that hold its bytes [in_window, in_window +
// length) for writing through its mapping (MADV_POPULATE_WRITE), within the grant's first-touch
// bound (waiting for a turn); false when the kernel did not (no such call, a mapping that takes
// no writes, no memory), which leaves the run to staging.
bool fault_in_window(const DirectWriteGrant& grant, const DirectWriteWindow& w, uint64_t in_window,
                     uint64_t length);

// Walks destination bytes [d, d + n) window by window: `piece(address, done, length)` is called
// for each run inside one window (file-backed windows: for each staged run, see
// write_staged_window_piece), `done` being the bytes of the walk before it, and must fill the
// run. InvalidArgument "No direct-write window covers requested range" where no window holds a
// byte (after the pieces before it); the first error of `piece` ends the walk.
//
// `in_place_when_warm`: a source whose bytes already lie in memory, or whose read can land in the
// window as well as in a buffer (a file's), asks for a warm file-backed window to be filled
// through its mapping (its pages fault no more, and the staging buffer and the file write would
// be a second copy), unless the grant observes staged runs and not in place (then its `staged` is
// told of the run with the window's bytes). A window that is not warm is faulted
// in first where the grant allows it (DirectWriteGrant::fault_in), and then filled the same way.
template <typename Piece>
absl::Status for_each_window_piece(const DirectWriteGrant& grant, uint64_t d, uint64_t n,
                                   Piece&& piece, bool in_place_when_warm = false) {
  const bool observed = grant.prestaged || (grant.staged && !grant.observed_in_place);
  uint64_t done = 0;
  while (done < n) {
    const DirectWriteWindow* w = window_at(grant, d + done);
    if (w == nullptr || w->data == nullptr) {
      return absl::InvalidArgumentError("No direct-write window covers requested range");
    }
    const uint64_t in_window = d + done - w->offset;
    const uint64_t m = std::min(w->length - in_window, n - done);
    const bool in_place = w->file_fd >= 0 && in_place_when_warm && !observed &&
                          (w->warm || (grant.fault_in && fault_in_window(grant, *w, in_window, m)));
    const bool staged = w->file_fd >= 0 && !in_place;
    absl::Status s = staged ? write_staged_window_piece(grant, *w, in_window, m, done, piece)
                            : piece(w->data + in_window, done, m);
    if (!s.ok()) return s;
    if (in_place && grant.staged) grant.staged(d + done, w->data + in_window, m);
    done += m;
  }
  return absl::OkStatus();
}

// A read or direct write that failed while bytes of it may still land in its destination (its
// cancellation was not confirmed): the destination must be neither reused nor freed, and no other
// source may be read into it. The failure keeps its code and message and carries this mark.
inline constexpr absl::string_view kDestinationStillWrittenMark =
    "type.marrowgate/destination-still-written";
inline absl::Status mark_destination_still_written(absl::Status status) {
  if (!status.ok()) status.SetPayload(kDestinationStillWrittenMark, absl::Cord("1"));
  return status;
}
inline bool destination_still_written(const absl::Status& status) {
  return status.GetPayload(kDestinationStillWrittenMark).has_value();
}
// Holds `memory` until the process ends: memory a read may still write into (its failure marked
// destination_still_written) is never freed nor reused, and stays reachable rather than dropped.
void keep_for_good(std::shared_ptr<const void> memory);

class Source {
 public:
  virtual ~Source() = default;
};

// A byte space read by position. read_at returns fewer bytes than asked only at the end of the
// byte space and 0 at or past it; a source that runs out of data earlier reports DATA_LOSS.
// read_at is safe to call concurrently for disjoint ranges; read (the sequential cursor) belongs
// to one thread at a time unless a source says otherwise.
class SeekableSource : public Source {
 public:
  // Takes one run of bytes, readable only during the call.
  using RunConsumer = absl::FunctionRef<void(const uint8_t* bytes, uint64_t length)>;

  ~SeekableSource() override = default;

  virtual absl::StatusOr<uint64_t> read(void* dst, uint64_t len) = 0;
  virtual uint64_t total_bytes() = 0;
  virtual absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) = 0;
  // Hands bytes [offset, offset + len) to `consume` in order, as runs: for reading bytes without
  // keeping them (hashing). Sources whose bytes already lie in memory (a file mapping, a buffer,
  // zero padding) hand those; everything else is read with read_at into `scratch`
  // (`scratch_len` > 0 bytes) a piece at a time, as this default does. Returns the bytes handed
  // over, fewer than `len` only at the end of the byte space; errors as read_at's.
  virtual absl::StatusOr<uint64_t> read_runs_at(uint64_t offset, uint64_t len, uint8_t* scratch,
                                                uint64_t scratch_len, RunConsumer consume);
  // Byte `offset` of the source at host_data() + offset, or null.
  virtual const uint8_t* host_data() { return nullptr; }
  virtual bool supports_direct_write() const { return false; }
  virtual bool supports_batched_direct_write() const { return false; }
  // Batched direct writes of disjoint ranges that this source wants in flight at once, each on a
  // thread of its own (the direct pump's streams): a source whose every read waits for a round
  // trip (a peer's) keeps its link busy only with several. 1: one after another.
  virtual int direct_write_streams() const { return 1; }
  // The windows of each batch of the direct pump for this source, whatever the number of writers
  // (the pump otherwise cuts smaller ones so that each writer gets several): a source whose one
  // read of a batch spreads over parallel links only when it spans a window per link (a peer's
  // lanes). 0: the pump's own batches.
  virtual uint64_t direct_write_batch_windows() const { return 0; }
  virtual absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset,
                                                uint64_t length, const DirectWriteGrant& grant) {
    return absl::UnimplementedError("direct write not supported");
  }
  virtual absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                        const DirectWriteGrant& grant) {
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      if (ops[i].length == 0) continue;
      absl::StatusOr<uint64_t> n =
          direct_write(ops[i].src_offset, ops[i].dst_offset, ops[i].length, grant);
      if (!n.ok()) return n.status();
      if (*n < ops[i].length) return absl::DataLossError("direct write batch short write");
      total += *n;
    }
    return total;
  }
};

// A source that passes every read and direct write to the source it wraps; decorators derive
// from it and override only what they add.
class ForwardingSeekableSource : public SeekableSource {
 public:
  explicit ForwardingSeekableSource(std::unique_ptr<SeekableSource> inner)
      : inner_(std::move(inner)) {}

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override { return inner_->read(dst, len); }
  uint64_t total_bytes() override { return inner_->total_bytes(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    return inner_->read_at(offset, dst, len);
  }
  absl::StatusOr<uint64_t> read_runs_at(uint64_t offset, uint64_t len, uint8_t* scratch,
                                        uint64_t scratch_len, RunConsumer consume) override {
    return inner_->read_runs_at(offset, len, scratch, scratch_len, consume);
  }
  const uint8_t* host_data() override { return inner_->host_data(); }
  bool supports_direct_write() const override { return inner_->supports_direct_write(); }
  bool supports_batched_direct_write() const override {
    return inner_->supports_batched_direct_write();
  }
  int direct_write_streams() const override { return inner_->direct_write_streams(); }
  uint64_t direct_write_batch_windows() const override {
    return inner_->direct_write_batch_windows();
  }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override {
    return inner_->direct_write(src_offset, dst_offset, length, grant);
  }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override {
    return inner_->batched_direct_write(ops, count, grant);
  }

 private:
  const std::unique_ptr<SeekableSource> inner_;
};

// The payload a CancellableSource puts on the failure it ends a call with, so that the layers
// above tell a cancelled load from a failed one without reading its message.
inline constexpr char kCancelledReadPayload[] = "type.marrowgate/cancelled_read";
inline bool is_cancelled_read(const absl::Status& status) {
  return status.GetPayload(kCancelledReadPayload).has_value();
}

// Runs `check` before every read and direct write of the source it wraps and ends that call with
// the check's failure (marked with kCancelledReadPayload): a load fed by it stops at its next
// read once the check fails (the daemon cancelled its loads), so that a shutdown never waits for
// a long load.
class CancellableSource final : public ForwardingSeekableSource {
 public:
  using Check = std::function<absl::Status()>;
  CancellableSource(std::unique_ptr<SeekableSource> inner, Check check)
      : ForwardingSeekableSource(std::move(inner)), check_([check = std::move(check)] {
          absl::Status s = check();
          if (!s.ok()) s.SetPayload(kCancelledReadPayload, absl::Cord("1"));
          return s;
        }) {}

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    if (absl::Status s = check_(); !s.ok()) return s;
    return ForwardingSeekableSource::read(dst, len);
  }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    if (absl::Status s = check_(); !s.ok()) return s;
    return ForwardingSeekableSource::read_at(offset, dst, len);
  }
  absl::StatusOr<uint64_t> read_runs_at(uint64_t offset, uint64_t len, uint8_t* scratch,
                                        uint64_t scratch_len, RunConsumer consume) override {
    if (absl::Status s = check_(); !s.ok()) return s;
    return ForwardingSeekableSource::read_runs_at(offset, len, scratch, scratch_len,
                                                  std::move(consume));
  }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override {
    if (absl::Status s = check_(); !s.ok()) return s;
    return ForwardingSeekableSource::direct_write(src_offset, dst_offset, length, grant);
  }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant& grant) override {
    if (absl::Status s = check_(); !s.ok()) return s;
    return ForwardingSeekableSource::batched_direct_write(ops, count, grant);
  }

 private:
  const Check check_;
};

// The status of a source read that threw `error`: INTERNAL "source read threw: <what>" (or "source
// read threw a non-standard exception").
absl::Status thrown_read_status(std::exception_ptr error);

// Runs one read of a source (`read` returns StatusOr<uint64_t>). A read that throws ends as
// thrown_read_status, so its caller fails like on any failed read (chunks go back, the call
// answers) instead of the exception leaving the call or a worker waiting for it.
template <typename Read>
absl::StatusOr<uint64_t> guarded_read(Read&& read) {
  try {
    return read();
  } catch (...) {
    return thrown_read_status(std::current_exception());
  }
}

}  // namespace marrowgate::store::loader
