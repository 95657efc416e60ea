/*
 * Exercises the loaders, slices, mirror and per-transport read choice of byte artifacts over
 * in-memory sources. Patterned text from digits goes in as a source, is read back through a loader
 * or slice, and is compared with the matching substring of the same pattern. RecordingSource shows
 * which reads reached the source below and whether two overlapped; ClaimsMoreSource runs dry
 * before its claimed size. The TransportSliceReads tests pair a manifest from
 * communicator_transport with slices from slice_of under one transport id, and tell the chosen
 * road from the form of the result and from the counters.
 */
#include "daemon/service/payload_transport/byte_artifact_loaders.h"

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon {
namespace {

using store::loader::SeekableSource;
using store::loader::testing::BytesSource;

// Repeats the alphabet, so byte i is 'a' + i % 26 and a read that starts at the wrong place shows
// as different letters: offset 100 gives 100 % 26 = 22, a 'w'. Two offsets exactly 26 apart look
// alike, which matters when choosing new offsets.
std::string digits(uint64_t n) {
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Records every positioned read it is asked for, and counts reads that overlap in time.
class RecordingSource final : public SeekableSource {
 public:
  explicit RecordingSource(std::string bytes) : bytes_(std::move(bytes)) {}

  struct Call {
    uint64_t offset, length;
  };

  // Refuses sequential reads, so a slice over this source has to keep its own position and come
  // down through read_at. A slice that merely forwarded read would fail here.
  absl::StatusOr<uint64_t> read(void*, uint64_t) override {
    return absl::UnimplementedError("read");
  }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    {
      // The lock covers the bookkeeping and not the copy below. Held across the whole call it
      // would serialize the callers itself, and overlapped_ could never become true.
      absl::MutexLock lock(&mu_);
      calls_.push_back({offset, len});
      if (++inside_ > 1) overlapped_ = true;
    }
    // error is read outside mu_, so a test changes it only between reads. This early return has to
    // take inside_ back down, otherwise the next read would count as overlapping with one that has
    // already ended.
    if (!error.ok()) {
      absl::MutexLock lock(&mu_);
      --inside_;
      return error;
    }
    // The end test comes first so that the subtraction cannot wrap. With 200 bytes, offset 195 and
    // len 10 yield 5; offset 200 or beyond yields 0, which is an ordinary short result and no
    // error.
    const uint64_t n =
        offset >= bytes_.size() ? 0 : std::min<uint64_t>(len, bytes_.size() - offset);
    std::memcpy(dst, bytes_.data() + offset, n);
    // Gives other threads a chance to enter while inside_ still counts this call, which makes an
    // unserialized pair of readers much likelier to be noticed.
    std::this_thread::yield();
    absl::MutexLock lock(&mu_);
    --inside_;
    return n;
  }
  const uint8_t* host_data() override { return reinterpret_cast<const uint8_t*>(bytes_.data()); }
  // Claims direct writes without overriding direct_write, so such a call ends in the interface's
  // default answer. The direct-write test relies on that to see an error pass through a slice.
  bool supports_direct_write() const override { return true; }
  // Batched writes, like the host data above, are offered here so that a slice answering false or
  // null for them is seen to withhold them by itself.
  bool supports_batched_direct_write() const override { return true; }

  // Hands out a copy taken under the lock, so a test can walk the list while holding nothing.
  std::vector<Call> calls() const {
    absl::MutexLock lock(&mu_);
    return calls_;
  }
  bool overlapped() const {
    absl::MutexLock lock(&mu_);
    return overlapped_;
  }

  // What read_at returns while it is not OK. The call is still recorded in calls_ before it fails.
  absl::Status error;

 private:
  const std::string bytes_;
  mutable absl::Mutex mu_;
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
  // Number of read_at calls between entry and exit. Each way out of read_at lowers it once;
  // overlapped_ below stays set once two calls have met.
  int inside_ ABSL_GUARDED_BY(mu_) = 0;
  bool overlapped_ ABSL_GUARDED_BY(mu_) = false;
};

// Runs initialize before open_source, because the loaders refuse to open without it. The checks
// are EXPECT since a gtest ASSERT cannot be used in a function returning a value; a failure
// therefore comes back as nullptr and callers assert on that.
std::unique_ptr<SeekableSource> open(store::IArtifactLoader& loader) {
  EXPECT_TRUE(loader.initialize().ok());
  absl::StatusOr<std::unique_ptr<SeekableSource>> source = loader.open_source();
  EXPECT_TRUE(source.ok()) << source.status();
  return source.ok() ? std::move(*source) : nullptr;
}

TEST(SeekableSourceLoaderTest, ReportsItsOwnSizeAndRefusesUseBeforeInitialize) {
  auto bytes = std::make_shared<BytesSource>(digits(64));
  std::unique_ptr<store::IArtifactLoader> loader = make_seekable_source_loader(bytes, 10);
  EXPECT_EQ(loader->size_bytes().status().message(), "SeekableSourceLoader not initialized");
  EXPECT_EQ(loader->open_source().status().message(), "SeekableSourceLoader not initialized");
  ASSERT_TRUE(loader->initialize().ok());
  EXPECT_EQ(*loader->size_bytes(), 10u);  // never compared with the source's 64

  // A null source passes both the factory and initialize; the refusal comes at open_source, and it
  // comes again on a second call.
  std::unique_ptr<store::IArtifactLoader> empty = make_seekable_source_loader(nullptr, 4);
  ASSERT_TRUE(empty->initialize().ok());
  EXPECT_EQ(empty->open_source().status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(empty->open_source().status().message(), "SeekableSourceLoader requires source");
}

TEST(SeekableSourceLoaderTest, ReferencesForwardAllButHostDataAndOutliveTheLoader) {
  auto bytes = std::make_shared<BytesSource>(digits(32));
  bytes->expose_host_data = true;
  bytes->direct = true;
  std::unique_ptr<store::IArtifactLoader> loader = make_seekable_source_loader(bytes, 32);
  std::unique_ptr<SeekableSource> ref = open(*loader);
  ASSERT_NE(ref, nullptr);
  loader.reset();  // the reference holds the source

  // The source does expose its host memory here, so the null on the next line is the reference's
  // own answer and not the source's.
  EXPECT_NE(bytes->host_data(), nullptr);
  EXPECT_EQ(ref->host_data(), nullptr);
  EXPECT_EQ(ref->total_bytes(), 32u);
  EXPECT_TRUE(ref->supports_direct_write());
  EXPECT_FALSE(ref->supports_batched_direct_write());
  char out[8];
  // Offset 4 for 8 bytes must give "efghijkl", read after the loader that made the reference is
  // gone.
  ASSERT_EQ(*ref->read_at(4, out, 8), 8u);
  EXPECT_EQ(std::string(out, 8), digits(32).substr(4, 8));
}

TEST(SourceSliceTest, PositionedReadsAreClampedToTheSlice) {
  struct Case {
    const char* name;
    uint64_t slice_length;
    uint64_t offset, count;
    uint64_t want_bytes;
    bool want_call;
    uint64_t want_source_offset, want_source_length;
  };
  // The slice starts at source offset 100, so slice offset 5 becomes 105. For "clamped_at_end",
  // offset 30 of 40 leaves 10 of the 100 bytes asked, read at 130. Rows with want_call false must
  // be answered with 0 without touching the source.
  const Case cases[] = {
      {"inside", 40, 5, 10, 10, true, 105, 10}, {"clamped_at_end", 40, 30, 100, 10, true, 130, 10},
      {"at_end", 40, 40, 8, 0, false, 0, 0},    {"past_end", 40, 1000, 8, 0, false, 0, 0},
      {"zero_count", 40, 0, 0, 0, false, 0, 0}, {"zero_length_slice", 0, 0, 8, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<RecordingSource>(digits(200));
    std::shared_ptr<SeekableSource> slice = make_source_slice(source, 100, c.slice_length, nullptr);
    EXPECT_EQ(slice->total_bytes(), c.slice_length);
    // Larger than the biggest count in the table, 100, so a slice that failed to clamp would still
    // write inside the buffer.
    std::string out(128, '\0');
    absl::StatusOr<uint64_t> n = slice->read_at(c.offset, out.data(), c.count);
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(*n, c.want_bytes);
    const std::vector<RecordingSource::Call> calls = source->calls();
    // Asserted rather than expected, because calls[0] below needs the entry to exist.
    ASSERT_EQ(calls.size(), c.want_call ? 1u : 0u);
    if (c.want_call) {
      EXPECT_EQ(calls[0].offset, c.want_source_offset);
      EXPECT_EQ(calls[0].length, c.want_source_length);
      EXPECT_EQ(out.substr(0, *n), digits(200).substr(c.want_source_offset, *n));
    }
  }
}

TEST(SourceSliceTest, SequentialReadsAdvanceOnlyOnSuccess) {
  auto source = std::make_shared<RecordingSource>(digits(64));
  std::unique_ptr<store::IArtifactLoader> loader =
      make_shared_source_slice_loader(source, 16, 32, nullptr);
  std::unique_ptr<SeekableSource> slice = open(*loader);
  ASSERT_NE(slice, nullptr);
  EXPECT_EQ(*loader->size_bytes(), 32u);
  EXPECT_EQ(slice->host_data(), nullptr);
  EXPECT_FALSE(slice->supports_batched_direct_write());
  char first[8], second[8];
  ASSERT_EQ(*slice->read(first, 8), 8u);
  // The position stands at 8 when this failure hits. The retry must therefore return source bytes
  // 24 to 31; had the failed read moved the position on, it would return 32 to 39.
  source->error = absl::DataLossError("lane reset");
  EXPECT_EQ(slice->read(second, 8).status().message(), "lane reset");
  source->error = absl::OkStatus();
  ASSERT_EQ(*slice->read(second, 8), 8u);
  EXPECT_EQ(std::string(first, 8), digits(64).substr(16, 8));
  EXPECT_EQ(std::string(second, 8), digits(64).substr(24, 8));
}

TEST(SourceSliceTest, DirectWritesAreClampedAndErrorsPassThrough) {
  store::loader::DirectWriteGrant grant;
  // A source without direct writes answers with the interface's error, unchanged.
  std::shared_ptr<SeekableSource> plain =
      make_source_slice(std::make_shared<RecordingSource>(digits(64)), 8, 16, nullptr);
  EXPECT_EQ(plain->direct_write(0, 0, 4, grant).status().code(), absl::StatusCode::kUnimplemented);

  auto bytes = std::make_shared<BytesSource>(digits(64));
  std::shared_ptr<SeekableSource> slice = make_source_slice(bytes, 8, 16, nullptr);
  EXPECT_FALSE(slice->supports_direct_write());
  EXPECT_EQ(*slice->direct_write(16, 0, 4, grant), 0u);  // at the end: nothing asked
  // The same slice changes its answer once the source does, so it has to ask the source each time
  // instead of remembering what it heard at construction.
  bytes->direct = true;
  EXPECT_TRUE(slice->supports_direct_write());
  std::string target(16, '\0');
  grant.windows.push_back({0, reinterpret_cast<uint8_t*>(target.data()), target.size()});
  // Offset 10 of a 16-byte slice leaves 6 of the 100 bytes asked. They come from source offset 8 +
  // 10 = 18, the letters 's' to 'x', and land at the start of target.
  absl::StatusOr<uint64_t> n = slice->direct_write(10, 0, 100, grant);
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(target.substr(0, 6), digits(64).substr(18, 6));
}

// The four slices cover separate ranges of the source, so nothing but the shared mutex can keep
// their reads apart.
TEST(SourceSliceTest, SlicesSharingALockNeverOverlapTheirReads) {
  auto source = std::make_shared<RecordingSource>(digits(4096));
  auto lock = std::make_shared<std::mutex>();
  std::vector<std::shared_ptr<SeekableSource>> slices;
  for (int i = 0; i < 4; ++i) slices.push_back(make_source_slice(source, i * 1024, 1024, lock));
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it; the rest is captured by
    // reference and stays alive until the joins below.
    readers.emplace_back([&, i] {
      std::string out(16, '\0');
      // The last read covers 199 to 214 of a 1024-byte slice, so none is cut to nothing and all 4
      // * 200 = 800 reach the source, as counted after the joins.
      for (int k = 0; k < 200; ++k) ASSERT_TRUE(slices[i]->read_at(k, out.data(), 16).ok());
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(source->calls().size(), 800u);
  EXPECT_FALSE(source->overlapped());
}

TEST(MirrorSeekableSourcePayloadTest, MirrorsOnlyASourceOfTheExpectedSize) {
  struct Case {
    const char* name;
    bool source;
    uint64_t source_size;
    uint64_t expected;
    // Passed on to BytesSource to shorten its reads. UINT64_MAX lies beyond these sources and goes
    // with a short_by of 0, for rows that want plain reads.
    uint64_t short_at, short_by;
    absl::StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"whole", true, 100, 100, UINT64_MAX, 0, absl::StatusCode::kOk, ""},
      {"short_reads_retried", true, 100, 100, 0, 60, absl::StatusCode::kOk, ""},
      {"no_source", false, 0, 100, UINT64_MAX, 0, absl::StatusCode::kInvalidArgument,
       "mirror_seekable_source_payload requires source"},
      {"empty", true, 100, 0, UINT64_MAX, 0, absl::StatusCode::kInvalidArgument,
       "mirror_seekable_source_payload requires non-empty payload"},
      // A manifest claiming 2^62 bytes sizes nothing: the opened source has 100.
      {"manifest_larger_than_source", true, 100, uint64_t{1} << 62, UINT64_MAX, 0,
       absl::StatusCode::kFailedPrecondition, ""},
      {"manifest_smaller_than_source", true, 100, 50, UINT64_MAX, 0,
       absl::StatusCode::kFailedPrecondition, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<BytesSource> source;
    // Without a source the mirror is called with a null pointer, which it must refuse by status.
    if (c.source) {
      source = std::make_shared<BytesSource>(digits(c.source_size));
      source->short_at = c.short_at;
      source->short_by = c.short_by;
    }
    // The expected size has to equal the source's own: against 100 bytes, 50 is refused just as
    // 2^62 is. A short read, in contrast, is continued until the whole payload is there.
    absl::StatusOr<std::shared_ptr<const std::string>> mirror =
        mirror_seekable_source_payload(source, c.expected);
    EXPECT_EQ(mirror.status().code(), c.code) << mirror.status();
    // An empty message in a row means that the code alone is checked.
    if (*c.message != '\0') {
      EXPECT_EQ(mirror.status().message(), c.message);
    }
    if (mirror.ok()) {
      EXPECT_EQ(**mirror, digits(c.source_size));
    }
  }
}

// Claims more bytes than it holds.
class ClaimsMoreSource final : public store::loader::ForwardingSeekableSource {
 public:
  ClaimsMoreSource(std::string bytes, uint64_t claimed)
      : ForwardingSeekableSource(std::make_unique<BytesSource>(std::move(bytes))),
        claimed_(claimed) {}
  // Overrides the size alone and leaves reading to the wrapped source, so an up-front size
  // comparison passes and the shortfall appears while bytes are being read.
  uint64_t total_bytes() override { return claimed_; }

 private:
  const uint64_t claimed_;
};

TEST(MirrorSeekableSourcePayloadTest, ASourceEndingEarlyIsDataLoss) {
  // Claimed and expected are both 100, so the mirror starts; the bytes end after 40 and it must
  // not return a partial or padded payload.
  auto source = std::make_shared<ClaimsMoreSource>(digits(40), 100);
  EXPECT_EQ(mirror_seekable_source_payload(source, 100).status().message(),
            "mirror_seekable_source_payload terminated before expected size");
  auto failing = std::make_shared<BytesSource>(digits(100));
  // A read error of the source keeps its own message instead of being turned into the early-end
  // text.
  failing->read_error = absl::UnavailableError("peer gone");
  EXPECT_EQ(mirror_seekable_source_payload(failing, 100).status().message(), "peer gone");
}

}  // namespace
}  // namespace marrowgate::daemon

namespace marrowgate::daemon {
namespace {

// Splits total evenly by integer division, so entries has to divide it: 64 by 4 gives entries of
// 16 at 0, 16, 32 and 48. A remainder would be covered by total_size but by no entry, and zero
// entries would divide by zero.
v2::BatchPayloadTransport communicator_transport(uint64_t total, int entries) {
  v2::BatchPayloadTransport transport;
  transport.set_transport_id("batch-transport-1");
  // Asking for the mutable message is enough to mark the field as set, even though nothing is
  // written into it.
  transport.mutable_communicator_source();
  const uint64_t each = total / entries;
  for (int i = 0; i < entries; ++i) {
    v2::BatchPayloadEntry* entry = transport.mutable_manifest()->add_entries();
    entry->set_offset(i * each);
    entry->set_length(each);
  }
  transport.mutable_manifest()->set_total_size(total);
  return transport;
}

// Carries the same transport id as communicator_transport. Offset and length are not checked here,
// so tests can build slices that run past the payload.
v2::BatchPayloadSlice slice_of(uint64_t offset, uint64_t length) {
  v2::BatchPayloadSlice slice;
  slice.set_transport_id("batch-transport-1");
  slice.set_offset(offset);
  slice.set_length(length);
  return slice;
}

// open comes first because it also runs initialize, which size_bytes depends on. The loader has to
// yield a source, since the result is used without a null check.
std::string read_all(store::IArtifactLoader& loader) {
  std::unique_ptr<SeekableSource> source = open(loader);
  std::string out(*loader.size_bytes(), '\0');
  EXPECT_EQ(*source->read_at(0, out.data(), out.size()), out.size());
  return out;
}

constexpr int32_t kStrict = v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256;
constexpr int32_t kSized = v2::BYTE_ARTIFACT_VERIFICATION_MODE_LAYOUT_AND_SIZE_ONLY;

TEST(TransportSliceReadsTest, EachTransportIsReadTheWayItsSourceAllows) {
  const std::string payload = digits(64);
  const v2::BatchPayloadTransport transport = communicator_transport(64, 4);

  // This daemon's own transport: sliced in place.
  {
    // Each block has its own TransportSliceReads, so mirrors and counters of one do not show in
    // the next.
    TransportSliceReads reads("op");
    // The last member says whether the transport is remote: false here, true in the blocks below.
    OpenedBatchTransport local{{}, std::make_shared<BytesSource>(payload), false};
    auto read = reads.read_slice(transport, local, slice_of(16, 16), kStrict);
    ASSERT_TRUE(read.ok()) << read.status();
    ASSERT_NE(read->loader, nullptr);
    EXPECT_EQ(read->source, TransportSliceReads::kSourceLocalReplica);
    EXPECT_EQ(read_all(*read->loader), payload.substr(16, 16));
  }
  // Remote without direct writes: mirrored once for every slice.
  {
    TransportSliceReads reads("op");
    auto source = std::make_shared<BytesSource>(payload);
    OpenedBatchTransport remote{{}, source, true};
    for (uint64_t offset : {0, 16, 48}) {
      auto read = reads.read_slice(transport, remote, slice_of(offset, 16), kStrict);
      ASSERT_TRUE(read.ok()) << read.status();
      ASSERT_TRUE(read->bytes.has_value());
      EXPECT_EQ(read->source, TransportSliceReads::kSourceP2p);
      EXPECT_EQ(read->bytes->payload->substr(read->bytes->offset, read->bytes->length),
                payload.substr(offset, 16));
    }
    // Three slices are read but one mirror is made. The item count is 4 because it follows the
    // manifest's entries, not the slices asked for.
    EXPECT_EQ(reads.counters().remote_mirror_count, 1u);
    EXPECT_EQ(reads.counters().remote_full_pack_mirror_items, 4u);
    // 60 + 16 = 76 runs past the 64 bytes. The next request is the overflow case: UINT64_MAX + 2
    // wraps to 1, so a bound check on the plain sum would let it through.
    EXPECT_EQ(reads.read_slice(transport, remote, slice_of(60, 16), kStrict).status().message(),
              "batch transport payload is truncated");
    EXPECT_EQ(
        reads.read_slice(transport, remote, slice_of(UINT64_MAX, 2), kStrict).status().message(),
        "batch transport payload is truncated");
  }
  // Remote with batched direct writes: layout-and-size slices go to composite staging, strict
  // ones read their own range under the transport's one lock.
  {
    TransportSliceReads reads("op");
    auto source = std::make_shared<BytesSource>(payload);
    source->direct = true;
    source->batched = true;
    OpenedBatchTransport remote{{}, source, true};
    auto sized = reads.read_slice(transport, remote, slice_of(0, 16), kSized);
    ASSERT_TRUE(sized.ok());
    // A pending slice has no bytes yet; it only names where they lie, for staging later.
    ASSERT_TRUE(sized->pending.has_value());
    EXPECT_EQ(sized->pending->offset, 0u);
    auto strict = reads.read_slice(transport, remote, slice_of(16, 16), kStrict);
    auto again = reads.read_slice(transport, remote, slice_of(32, 16), kStrict);
    ASSERT_TRUE(strict.ok() && again.ok());
    ASSERT_NE(strict->loader, nullptr);
    EXPECT_EQ(read_all(*strict->loader), payload.substr(16, 16));
    // Counts transports, so the two strict slices above add one between them.
    EXPECT_EQ(reads.counters().remote_direct_slice_transport_count, 1u);
    EXPECT_EQ(reads.read_lock("batch-transport-1"), reads.read_lock("batch-transport-1"));
    EXPECT_EQ(reads.counters().remote_mirror_count, 0u);
  }
}

TEST(TransportSliceReadsTest, AMirrorThatFailsIsTheItemsAndTriedAgain) {
  const v2::BatchPayloadTransport transport = communicator_transport(100, 2);
  TransportSliceReads reads("op");
  OpenedBatchTransport short_source{{}, std::make_shared<ClaimsMoreSource>(digits(40), 100), true};
  // This and the two attempts below share one transport id. Each reports its own cause, which
  // shows that a failed mirror is not kept: a remembered failure would repeat DataLoss for the
  // next source.
  EXPECT_EQ(reads.read_slice(transport, short_source, slice_of(0, 50), kStrict).status().code(),
            absl::StatusCode::kDataLoss);
  // A peer's manifest larger than the opened source sizes nothing.
  OpenedBatchTransport small{{}, std::make_shared<BytesSource>(digits(10)), true};
  EXPECT_EQ(reads.read_slice(transport, small, slice_of(0, 50), kStrict).status().code(),
            absl::StatusCode::kFailedPrecondition);
  OpenedBatchTransport none{{}, nullptr, true};
  EXPECT_EQ(reads.read_slice(transport, none, slice_of(0, 50), kStrict).status().message(),
            "mirror_seekable_source_payload requires source");
  // A mirror is counted when it succeeds, so three failures leave zero.
  EXPECT_EQ(reads.counters().remote_mirror_count, 0u);
}

}  // namespace
}  // namespace marrowgate::daemon
