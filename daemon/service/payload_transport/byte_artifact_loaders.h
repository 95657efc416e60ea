#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "daemon/service/payload_transport/payload_ref_claims.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Adapters between byte-artifact bodies held in sources that other code opened (a whole batch
// transport, one pack, one body) and the staging and lowering code, which takes loaders: a loader
// over one shared source, a slice of a shared source, and the record of an opened batch
// transport with the per-call table that keeps each transport opened once.
//
// Lifetime: everything here holds its source by shared ownership, so a source lives while any
// loader, slice, reference or table entry holds it; loaders and the sources they opened may be
// destroyed in any order.
namespace marrowgate::daemon {

// What opening a communicator-source batch transport yields: the verified claims of its
// batch_payload_ref, the transport's bytes (this daemon's own staged record, or a reader of the
// producer's memory; may be null) and whether they are read from another daemon.
struct OpenedBatchTransport {
  VerifiedBatchPayloadRef claims;
  std::shared_ptr<store::loader::SeekableSource> source;
  bool remote = false;
};

// A loader over `source` (may be null) reporting `size` bytes, whatever the source's own size.
// initialize marks it ready; size_bytes and open_source before it fail FailedPrecondition
// "SeekableSourceLoader not initialized", open_source without a source "SeekableSourceLoader
// requires source". Each open_source returns a new reference to the one source: every call of it
// forwards to the source unchanged except host_data, which is null (a reference never hands out
// host-resident bytes). References share the source's sequential cursor; positioned reads are
// independent.
std::unique_ptr<store::IArtifactLoader> make_seekable_source_loader(
    std::shared_ptr<store::loader::SeekableSource> source, uint64_t size);

// A loader of `length` bytes over [offset, offset + length) of `source`. Positioned reads and
// direct writes of the slice are clamped to it (at or past its end, or for 0 bytes, they succeed
// with 0 bytes without touching the source), and when `read_lock` is given every one of them
// holds it, so that slices cut from one source with one lock never overlap their calls on it.
// Errors of the source pass through unchanged. The slice's sequential cursor belongs to one
// reader.
std::unique_ptr<store::IArtifactLoader> make_shared_source_slice_loader(
    std::shared_ptr<store::loader::SeekableSource> source, uint64_t offset, uint64_t length,
    std::shared_ptr<std::mutex> read_lock);

// The slice of make_shared_source_slice_loader, as a source.
std::shared_ptr<store::loader::SeekableSource> make_source_slice(
    std::shared_ptr<store::loader::SeekableSource> source, uint64_t offset, uint64_t length,
    std::shared_ptr<std::mutex> read_lock);

// The whole content of `source` in one buffer of `expected_size` bytes. The size comes from a
// peer's manifest, so it is checked against the opened source before it sizes anything, and the
// buffer is allocated without aborting. InvalidArgument "mirror_seekable_source_payload requires
// source", "mirror_seekable_source_payload requires non-empty payload"; FailedPrecondition
// "mirror_seekable_source_payload expected size does not match source size"; ResourceExhausted
// when the buffer cannot be had; DataLoss "mirror_seekable_source_payload terminated before
// expected size" for a read of 0 bytes before the end; the source's read errors unchanged.
absl::StatusOr<std::shared_ptr<const std::string>> mirror_seekable_source_payload(
    std::shared_ptr<store::loader::SeekableSource> source, uint64_t expected_size);

// A zero-filled string of `size` bytes owned by a shared pointer, or ResourceExhausted naming
// `what` when the memory cannot be had.
absl::StatusOr<std::shared_ptr<std::string>> allocate_payload_buffer(uint64_t size,
                                                                     const char* what);

// How a home put reads the slices of the communicator-source transports of one call, each opened
// once: a transport of this daemon is sliced in place; a remote one whose source writes straight
// into targets in batches leaves layout-and-size slices to composite staging; a remote one that
// cannot write directly is mirrored once, whole, and its slices read from memory; any other remote
// slice reads its own range straight from the source, the transport's slices sharing one read
// lock so their reads of the source never overlap. Single-threaded: one call's handler thread.
class TransportSliceReads {
 public:
  static constexpr uint8_t kSourceP2p = 2;
  static constexpr uint8_t kSourceLocalReplica = 3;

  struct Counters {
    uint64_t communicator_open_count = 0;
    absl::Duration communicator_open = absl::ZeroDuration();
    uint64_t remote_communicator_source_count = 0;
    uint64_t remote_communicator_source_direct_write_count = 0;
    uint64_t remote_communicator_source_batched_direct_write_count = 0;
    uint64_t remote_mirror_count = 0;
    uint64_t remote_mirror_bytes = 0;
    uint64_t remote_full_pack_mirror_items = 0;
    absl::Duration remote_mirror = absl::ZeroDuration();
    uint64_t remote_direct_slice_transport_count = 0;
    uint64_t remote_direct_slice_items = 0;
    uint64_t remote_direct_slice_bytes = 0;
  };

  // Bytes of a slice held in memory (a mirror's range).
  struct SharedSlice {
    std::shared_ptr<const std::string> payload;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  // A slice left to composite staging.
  struct PendingComposite {
    std::string transport_id;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  // Exactly one of loader, bytes and pending is set.
  struct SliceRead {
    std::unique_ptr<store::IArtifactLoader> loader;
    std::optional<SharedSlice> bytes;
    std::optional<PendingComposite> pending;
    uint8_t source = kSourceLocalReplica;
  };

  explicit TransportSliceReads(std::string operation_id) : operation_id_(std::move(operation_id)) {}

  // The read of `slice` (already matched to a manifest entry of `transport`) of the opened
  // transport, for an item put with `verification_mode`. Failures: the mirror's, and
  // FailedPrecondition "batch transport payload is truncated" for a slice past the mirror.
  absl::StatusOr<SliceRead> read_slice(const v2::BatchPayloadTransport& transport,
                                       const OpenedBatchTransport& opened,
                                       const v2::BatchPayloadSlice& slice,
                                       int32_t verification_mode);

  // Counts and logs a successful open of the communicator-source `transport`, which took
  // `took`; a remote one is also counted by what its source can write directly.
  void record_open(const v2::BatchPayloadTransport& transport, const OpenedBatchTransport& opened,
                   absl::Duration took);
  // Counts and logs the transport as read by direct remote slices, the first time only.
  void announce_direct_slices(const v2::BatchPayloadTransport& transport,
                              const OpenedBatchTransport& opened);
  // The read lock of the transport's slices, made on first use.
  std::shared_ptr<std::mutex> read_lock(const std::string& transport_id);

  const Counters& counters() const { return counters_; }

 private:
  const std::string operation_id_;
  Counters counters_;
  absl::flat_hash_map<std::string, std::shared_ptr<const std::string>> mirrors_;
  absl::flat_hash_map<std::string, std::shared_ptr<std::mutex>> read_locks_;
  absl::flat_hash_set<std::string> announced_;
};

}  // namespace marrowgate::daemon
