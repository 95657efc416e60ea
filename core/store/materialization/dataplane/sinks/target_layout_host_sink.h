#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/engine/stable_local_backing_descriptor.h"
#include "core/communicator/transport/read_plan.h"
#include "core/store/materialization/dataplane/runtime/data_plane.h"

namespace marrowgate::store::loader {

// A caller's host-memory target layout (host storages that together form one contiguous output
// byte space, storage 0 first) written as one sink: positioned writes are copied into the
// storages they cover, and direct-writing sources get the layout's host address ranges from
// plan_direct_write. Storages come only from memory the daemon mapped or leased.
//
// Failures of construction (an overflowing layout, a storage of non-zero length at address 0 or
// whose range wraps around) and of write_at are sticky: every later write, write_at, close and
// plan_direct_write returns the first one. Plan errors are returned but not sticky.
//
// write moves the sink's cursor: one writer at a time. write_at and plan_direct_write may run on
// several threads at once (the direct path's writers of a source that asks for several batches in
// flight, each copying the batches it cannot plan through write_at): they read only the windows,
// fixed at construction, and the sticky status, kept under a mutex of its own. A writer may rely
// on this: the bytes of a write_at that returns OK are in place; the first failure any writer
// meets is what every later call returns, on every thread, and close too, so a write that some
// writer failed is never reported whole; a failure undoes nothing: bytes already written stay,
// and a copy another writer began before it completes. Writers of overlapping ranges get no
// order between their bytes: the direct path gives each writer ranges of its own.
//
// The keepalive (the config's, else one holding every storage's keepalive) lives as long as the
// sink and is shared with every plan, so the writers that use a plan's addresses outside the sink
// keep the memory alive.
class TargetLayoutHostSink final : public Sink, public PositionedSink, public DirectWriteCapable {
 public:
  using StableLocalBackingDescriptor = communicator::engine::StableLocalBackingDescriptor;

  struct Storage {
    uint64_t host_address = 0;
    uint64_t length = 0;
    std::optional<StableLocalBackingDescriptor> stable_backing;
    std::shared_ptr<void> keepalive;  // may be empty
    // The file the storage's memory also is (a memfd; -1: none), `host_address` being its byte
    // `file_offset`; plans name it, so direct writers fill it with pwrite (DirectWriteWindow).
    int file_fd = -1;
    uint64_t file_offset = 0;
    bool warm = false;  // stores through host_address fault no more (DirectWriteWindow::warm)
  };
  struct Config {
    std::vector<Storage> storages;  // in layout order
    std::shared_ptr<void> keepalive;
  };
  struct Window {
    uint64_t layout_offset = 0;
    uint64_t length = 0;
    uint64_t host_address = 0;
    // The storage's stable backing as its plan windows name it (no keepalive).
    std::optional<communicator::routing::StableBackingRef> stable_backing;
    int file_fd = -1;
    uint64_t file_offset = 0;
    bool warm = false;
  };

  explicit TargetLayoutHostSink(Config&& config);

  // write_at at the cursor; the cursor advances only on success.
  absl::Status write(const void* src, uint64_t len) override;
  absl::Status write_at(uint64_t offset, const void* src, uint64_t len) override;
  // The sticky status; releases nothing.
  absl::Status close() override;

  // Maps each requested range of non-zero length, in order, onto the storages' host addresses:
  // one window per piece inside one storage. A piece of a stable-backed storage carries that
  // storage's stable backing. Errors: OutOfRange for an overflowing total or range or a range past
  // the layout, InvalidArgument for a byte no storage covers.
  absl::StatusOr<DirectWriteGrant> plan_direct_write(const ByteRange* ranges,
                                                     size_t count) override;

  uint64_t total_bytes() const { return total_bytes_; }
  const std::vector<Window>& windows() const { return windows_; }

 private:
  // The window holding layout byte `offset`, or null.
  const Window* window_at_(uint64_t offset) const;
  // The sticky status.
  absl::Status status_now_() const;
  // Makes `failure` the sticky status unless one is set; returns the sticky status.
  absl::Status stick_(absl::Status failure);

  std::vector<Window> windows_;
  std::shared_ptr<void> keepalive_;
  uint64_t total_bytes_ = 0;
  uint64_t cursor_ = 0;
  mutable absl::Mutex status_mu_;
  absl::Status status_ ABSL_GUARDED_BY(status_mu_);
};

}  // namespace marrowgate::store::loader
