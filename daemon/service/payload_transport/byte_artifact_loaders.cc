/*
 * Wraps already opened byte sources as loaders and byte-range slices, and decides for each slice
 * of a batch transport how its bytes will be read. A loader hands out references to one shared
 * source, and a slice translates its own offsets into that source's before forwarding. read_slice
 * builds on both: it returns a loader over a slice, a range of an in-memory mirror, or a pending
 * record that leaves the reading to its caller. Mirrors, read locks and announced ids are kept by
 * transport id, so later slices of a transport reuse what the first one set up.
 */
#include "daemon/service/payload_transport/byte_artifact_loaders.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {
namespace {

using store::loader::DirectWriteGrant;
using store::loader::SeekableSource;

// A reference to a loader's source: forwards everything but host_data.
class SourceRef final : public SeekableSource {
 public:
  explicit SourceRef(std::shared_ptr<SeekableSource> source) : source_(std::move(source)) {}

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    return source_->read(dst, len);
  }
  uint64_t total_bytes() override { return source_->total_bytes(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    return source_->read_at(offset, dst, len);
  }
  absl::StatusOr<uint64_t> read_runs_at(uint64_t offset, uint64_t len, uint8_t* scratch,
                                        uint64_t scratch_len, RunConsumer consume) override {
    return source_->read_runs_at(offset, len, scratch, scratch_len, consume);
  }
  // The capability queries are forwarded together with the write calls below, so code that chooses
  // a path by asking the reference gets the answer of the source that will do the work.
  bool supports_direct_write() const override { return source_->supports_direct_write(); }
  bool supports_batched_direct_write() const override {
    return source_->supports_batched_direct_write();
  }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override {
    return source_->direct_write(src_offset, dst_offset, length, grant);
  }
  absl::StatusOr<uint64_t> batched_direct_write(const store::loader::DirectWriteOp* ops,
                                                size_t count,
                                                const DirectWriteGrant& grant) override {
    return source_->batched_direct_write(ops, count, grant);
  }

 private:
  const std::shared_ptr<SeekableSource> source_;
};

// Hands out one already open source as often as asked. The only state that changes is the
// initialized flag, which gates both the size and the source.
class SeekableSourceLoader final : public store::IArtifactLoader {
 public:
  SeekableSourceLoader(std::shared_ptr<SeekableSource> source, uint64_t size_bytes)
      : source_(std::move(source)), size_bytes_(size_bytes) {}

  // Does not look at the source: a loader built over null initializes and reports its size, and
  // fails only in open_source. Calling it again changes nothing.
  absl::Status initialize() override {
    initialized_ = true;
    return absl::OkStatus();
  }
  absl::StatusOr<uint64_t> size_bytes() override {
    if (!initialized_) return not_initialized_();
    return size_bytes_;
  }
  absl::StatusOr<std::unique_ptr<SeekableSource>> open_source() override {
    if (!initialized_) return not_initialized_();
    if (source_ == nullptr) {
      return absl::FailedPreconditionError("SeekableSourceLoader requires source");
    }
    // The caller gets sole ownership of a thin reference, not of the source. Destroying it drops
    // one shared count, so other references and the loader keep working.
    return std::make_unique<SourceRef>(source_);
  }

 private:
  static absl::Status not_initialized_() {
    return absl::FailedPreconditionError("SeekableSourceLoader not initialized");
  }

  bool initialized_ = false;
  const std::shared_ptr<SeekableSource> source_;
  const uint64_t size_bytes_;
};

// One byte range of a shared source. Every positioned call is clamped to the slice and, with a
// read lock, serialised with the other slices of the same source.
class SourceSlice final : public SeekableSource {
 public:
  SourceSlice(std::shared_ptr<SeekableSource> source, std::shared_ptr<std::mutex> read_lock,
              uint64_t offset, uint64_t length)
      : source_(std::move(source)),
        read_lock_(std::move(read_lock)),
        offset_(offset),
        length_(length) {}

  // Sequential reading is a positioned read at the cursor, so it gets the same clamping and
  // locking. It must not take the lock itself, because read_at does and std::mutex is not
  // recursive. The cursor moves by the bytes actually delivered: a short read resumes where it
  // stopped, and an error leaves the position as it was.
  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    absl::StatusOr<uint64_t> n = read_at(cursor_, dst, len);
    if (n.ok()) cursor_ += *n;
    return n;
  }
  uint64_t total_bytes() override { return length_; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    // The clamp works in slice coordinates, before offset_ is added. For a slice at 100 of length
    // 40, a read of 25 bytes at 30 is cut to 10 and reaches the source as 10 bytes at 130, never
    // running into the neighbouring slice.
    const uint64_t n = clamp_(offset, len);
    if (n == 0) return uint64_t{0};
    // The guard sits in an optional because the lock may be absent. It is declared at function
    // scope so that it is held until the source's call has returned; inside the if it would be
    // released before the read.
    std::optional<std::lock_guard<std::mutex>> hold;
    if (read_lock_ != nullptr) hold.emplace(*read_lock_);
    return source_->read_at(offset_ + offset, dst, n);
  }
  absl::StatusOr<uint64_t> read_runs_at(uint64_t offset, uint64_t len, uint8_t* scratch,
                                        uint64_t scratch_len, RunConsumer consume) override {
    const uint64_t n = clamp_(offset, len);
    if (n == 0) return uint64_t{0};
    std::optional<std::lock_guard<std::mutex>> hold;
    if (read_lock_ != nullptr) hold.emplace(*read_lock_);
    // The lock is held for the whole call, so a consumer the source runs within it must not read
    // from a slice sharing this lock, or it would wait on itself.
    return source_->read_runs_at(offset_ + offset, n, scratch, scratch_len, consume);
  }
  bool supports_direct_write() const override { return source_->supports_direct_write(); }
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override {
    const uint64_t n = clamp_(src_offset, length);
    if (n == 0) return uint64_t{0};
    std::optional<std::lock_guard<std::mutex>> hold;
    if (read_lock_ != nullptr) hold.emplace(*read_lock_);
    // Only the source offset is shifted, as the destination offset belongs to the target described
    // by the grant. A write that crosses the slice's end is shortened, so callers must use the
    // returned count rather than the length they asked for.
    return source_->direct_write(offset_ + src_offset, dst_offset, n, grant);
  }

 private:
  // The bytes of [offset, offset + count) inside the slice; 0 at or past its end.
  uint64_t clamp_(uint64_t offset, uint64_t count) const {
    if (offset >= length_ || count == 0) return 0;
    // Subtracting is free of wrap-around because offset is below length_ here, whereas offset +
    // count could overflow for a huge count. With length_ 40 and offset 30, a count of 25 gives
    // 10.
    return std::min(count, length_ - offset);
  }

  const std::shared_ptr<SeekableSource> source_;
  const std::shared_ptr<std::mutex> read_lock_;
  const uint64_t offset_;
  const uint64_t length_;
  // Relative to the slice's start, not the source's. The read lock does not cover it, since that
  // is taken only around calls on the source.
  uint64_t cursor_ = 0;
};

}  // namespace

std::unique_ptr<store::IArtifactLoader> make_seekable_source_loader(
    std::shared_ptr<SeekableSource> source, uint64_t size) {
  return std::make_unique<SeekableSourceLoader>(std::move(source), size);
}

// Takes the range as given and does not compare it with the source's size, so the caller must
// already have matched it to the payload.
std::shared_ptr<SeekableSource> make_source_slice(std::shared_ptr<SeekableSource> source,
                                                  uint64_t offset, uint64_t length,
                                                  std::shared_ptr<std::mutex> read_lock) {
  return std::make_shared<SourceSlice>(std::move(source), std::move(read_lock), offset, length);
}

std::unique_ptr<store::IArtifactLoader> make_shared_source_slice_loader(
    std::shared_ptr<SeekableSource> source, uint64_t offset, uint64_t length,
    std::shared_ptr<std::mutex> read_lock) {
  // The same length goes to the slice and to the loader, which keeps the loader's size_bytes equal
  // to the total_bytes of the source it opens.
  return make_seekable_source_loader(
      make_source_slice(std::move(source), offset, length, std::move(read_lock)), length);
}

// A string reports an impossible size in two ways: length_error when it exceeds what the type can
// hold, bad_alloc when the memory is not there. Both empty handlers fall through to the one error
// return, so an oversized request becomes a status instead of an exception.
absl::StatusOr<std::shared_ptr<std::string>> allocate_payload_buffer(uint64_t size,
                                                                     const char* what) {
  try {
    return std::make_shared<std::string>(size, '\0');
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return absl::ResourceExhaustedError(absl::StrCat(what, " cannot allocate ", size, " bytes"));
}

absl::StatusOr<std::shared_ptr<const std::string>> mirror_seekable_source_payload(
    std::shared_ptr<SeekableSource> source, uint64_t expected_size) {
  if (source == nullptr) {
    return absl::InvalidArgumentError("mirror_seekable_source_payload requires source");
  }
  if (expected_size == 0) {
    return absl::InvalidArgumentError("mirror_seekable_source_payload requires non-empty payload");
  }
  // The expected size is a peer's manifest word; it sizes the buffer below only where the
  // opened source holds that many bytes, or a manifest claiming 2^62 bytes would take the
  // daemon's memory before the first read fails.
  if (source->total_bytes() != expected_size) {
    return absl::FailedPreconditionError(absl::StrCat(
        "mirror_seekable_source_payload expected size does not match source size: expected=",
        expected_size, " source=", source->total_bytes()));
  }
  absl::StatusOr<std::shared_ptr<std::string>> mirror =
      allocate_payload_buffer(expected_size, "mirror_seekable_source_payload");
  if (!mirror.ok()) return mirror.status();
  char* data = (*mirror)->data();
  uint64_t done = 0;
  // Reads may be short, so each pass asks for the remainder at the current position. For 10
  // expected bytes, a first read of 4 is followed by a request for 6 at offset 4. A read of 0
  // bytes must end the loop as an error, or it would spin forever.
  while (done < expected_size) {
    absl::StatusOr<uint64_t> n = store::loader::guarded_read(
        [&] { return source->read_at(done, data + done, expected_size - done); });
    if (!n.ok()) return n.status();
    if (*n == 0) {
      return absl::DataLossError("mirror_seekable_source_payload terminated before expected size");
    }
    // Capping the count keeps done at or below expected_size even if a source reports more than
    // was asked. Otherwise the subtraction in the next request could wrap.
    done += std::min(*n, expected_size - done);
  }
  // Moving the pointer leaves no writable handle behind, so the mirror can be shared between
  // slices as immutable bytes.
  return std::shared_ptr<const std::string>(std::move(*mirror));
}

namespace {

// A null source counts as having no capability, here and in batched_of. A remote transport without
// a source therefore takes the mirror path in read_slice, which reports the missing source as an
// error.
bool direct_of(const OpenedBatchTransport& opened) {
  return opened.source != nullptr && opened.source->supports_direct_write();
}
bool batched_of(const OpenedBatchTransport& opened) {
  return opened.source != nullptr && opened.source->supports_batched_direct_write();
}

}  // namespace

std::shared_ptr<std::mutex> TransportSliceReads::read_lock(const std::string& transport_id) {
  // Indexing inserts a null pointer for an id not seen before, which the next line replaces with a
  // mutex. The reference is valid only until the map grows, so callers receive a copy of the
  // shared pointer, and a slice can outlive this table with its lock.
  std::shared_ptr<std::mutex>& lock = read_locks_[transport_id];
  if (lock == nullptr) lock = std::make_shared<std::mutex>();
  return lock;
}

// Counts every call without checking for repeats, so the caller must record each open exactly
// once. Local transports enter the open count and time but none of the remote counters.
void TransportSliceReads::record_open(const v2::BatchPayloadTransport& transport,
                                      const OpenedBatchTransport& opened, absl::Duration took) {
  const bool direct = direct_of(opened);
  const bool batched = batched_of(opened);
  counters_.communicator_open_count += 1;
  counters_.communicator_open += took;
  if (opened.remote) {
    counters_.remote_communicator_source_count += 1;
    if (direct) counters_.remote_communicator_source_direct_write_count += 1;
    if (batched) counters_.remote_communicator_source_batched_direct_write_count += 1;
  }
  VLOG(2) << "byte_artifact.home_batch_put_if_absent_transport_open operation_id="
          << absl::CHexEscape(operation_id_)
          << " transport_id=" << absl::CHexEscape(transport.transport_id())
          << " kind=communicator_source remote=" << (opened.remote ? 1 : 0)
          << " item_count=" << transport.manifest().entries_size()
          << " payload_bytes=" << transport.manifest().total_size()
          << " source_direct_write_at=" << (direct ? 1 : 0)
          << " source_batched_direct_write_at=" << (batched ? 1 : 0)
          << " resolve_ms=" << absl::ToDoubleMilliseconds(took);
}

void TransportSliceReads::announce_direct_slices(const v2::BatchPayloadTransport& transport,
                                                 const OpenedBatchTransport& opened) {
  // The insert is both test and mark. The counters below add the whole transport, not one slice:
  // with 8 entries totalling 8 MiB, the first slice adds 1 transport, 8 items and 8 MiB, and the
  // other seven add nothing.
  if (!announced_.insert(transport.transport_id()).second) return;
  counters_.remote_direct_slice_transport_count += 1;
  counters_.remote_direct_slice_items += transport.manifest().entries_size();
  counters_.remote_direct_slice_bytes += transport.manifest().total_size();
  VLOG(2) << "byte_artifact.home_batch_put_if_absent_transport_read_mode operation_id="
          << absl::CHexEscape(operation_id_)
          << " transport_id=" << absl::CHexEscape(transport.transport_id())
          << " kind=communicator_source remote=true read_mode=direct_remote_slice"
          << " realization=source_slice_loader payload_bytes=" << transport.manifest().total_size()
          << " item_count=" << transport.manifest().entries_size()
          << " source_direct_write_at=" << (direct_of(opened) ? 1 : 0)
          << " source_batched_direct_write_at=" << (batched_of(opened) ? 1 : 0)
          << " mirror_ms=0 subsequent_item_slices_local=false";
}

absl::StatusOr<TransportSliceReads::SliceRead> TransportSliceReads::read_slice(
    const v2::BatchPayloadTransport& transport, const OpenedBatchTransport& opened,
    const v2::BatchPayloadSlice& slice, int32_t verification_mode) {
  const std::string& id = transport.transport_id();
  const bool direct = direct_of(opened);
  const bool batched = batched_of(opened);
  SliceRead read;
  if (!opened.remote) {
    // A local transport's slices get no lock, so their calls go to the source without being
    // serialised.
    read.loader =
        make_shared_source_slice_loader(opened.source, slice.offset(), slice.length(), nullptr);
    read.source = kSourceLocalReplica;
    return read;
  }
  read.source = kSourceP2p;
  if (direct && batched &&
      verification_mode >= v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY) {
    // Nothing is read here. The caller gets the transport id and range to stage later, and the
    // transport is not announced as read by direct slices.
    read.pending = PendingComposite{id, slice.offset(), slice.length()};
    return read;
  }
  // Direct write alone decides between mirroring and slicing; a source that reports only batched
  // writes is still mirrored.
  if (!direct) {
    auto mirrored = mirrors_.find(id);
    if (mirrored == mirrors_.end()) {
      const absl::Time started = absl::Now();
      absl::StatusOr<std::shared_ptr<const std::string>> mirror =
          mirror_seekable_source_payload(opened.source, transport.manifest().total_size());
      // A failed mirror is neither stored nor counted, so the next slice of the same transport
      // tries again from the start.
      if (!mirror.ok()) return mirror.status();
      const absl::Duration took = absl::Now() - started;
      counters_.remote_mirror_count += 1;
      counters_.remote_mirror_bytes += transport.manifest().total_size();
      counters_.remote_full_pack_mirror_items += transport.manifest().entries_size();
      counters_.remote_mirror += took;
      VLOG(2) << "byte_artifact.home_batch_put_if_absent_transport_mirror operation_id="
              << absl::CHexEscape(operation_id_) << " transport_id=" << absl::CHexEscape(id)
              << " kind=communicator_source remote=true read_mode=full_pack"
              << " realization=full_pack_mirror payload_bytes=" << transport.manifest().total_size()
              << " item_count=" << transport.manifest().entries_size()
              << " source_direct_write_at=0 source_batched_direct_write_at=" << (batched ? 1 : 0)
              << " mirror_ms=" << absl::ToDoubleMilliseconds(took)
              << " subsequent_item_slices_local=true";
      mirrored = mirrors_.emplace(id, *std::move(mirror)).first;
    }
    // Checked for every slice, not only the one that caused the mirroring. A slice at 90 of length
    // 20 in a 100-byte mirror fails, while the mirror stays available to the others.
    if (absl::Status in = wire::check_slice_in_payload(slice, mirrored->second->size()); !in.ok()) {
      return in;
    }
    // Shares ownership of the whole mirror instead of copying the range, so the bytes remain valid
    // after this object is gone.
    read.bytes = SharedSlice{mirrored->second, slice.offset(), slice.length()};
    return read;
  }
  announce_direct_slices(transport, opened);
  // The lock is looked up by transport id, so all slices of this transport that come this way hold
  // the same mutex, while different transports do not wait on each other.
  read.loader =
      make_shared_source_slice_loader(opened.source, slice.offset(), slice.length(), read_lock(id));
  return read;
}

}  // namespace marrowgate::daemon
