/*
 * Tests the sources that payload bytes are read from: two over memory held in the process, and the
 * remote ones that fetch chunks from an issuer over gRPC. The memory tests check clamping, window
 * choice and overflow directly. The remote tests start an in-process server that answers from one
 * buffer, arm at most one scripted fault by offset, read through the source, then compare the
 * bytes, the status and the requests the server recorded. Both kinds of reference run through
 * shared tables, so an expectation there holds for the single and the batch call alike. The last
 * test checks the deadline arithmetic with a fixed clock.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "core/common/memory/testing/log_capture.h"
#include "daemon/service/payload_transport/payload_ref_remote_sources.h"
#include "daemon/service/payload_transport/payload_shared_sources.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "grpcpp/server_context.h"
#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/payload_chunk_rules.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon {
namespace {

using store::loader::DirectWriteGrant;
using store::loader::DirectWriteWindow;
using store::loader::SeekableSource;

// The i / 26 term shifts the sequence by one letter per 26 bytes: byte 0 is 'a', byte 26 is 'b'.
// Without it the text would repeat every 26 bytes, and a chunk copied from a wrong offset could
// still compare equal.
std::string pattern(uint64_t n) {
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

// ---- Sources over bytes this daemon holds ---------------------------------------------------

TEST(SharedStringSourceTest, ReadsClampAndDirectWritesStayInOneWindow) {
  // A null payload acts as an empty one, so reads give 0 instead of touching the pointer.
  auto empty = make_shared_string_source(nullptr);
  char byte = 'x';
  EXPECT_EQ(empty->total_bytes(), 0u);
  EXPECT_EQ(*empty->read_at(0, &byte, 1), 0u);
  EXPECT_EQ(*empty->read(&byte, 1), 0u);
  // The grant has no windows, yet this succeeds: the length clamps to 0 and the source returns
  // before it looks for a window.
  EXPECT_EQ(*empty->direct_write(0, 0, 1, DirectWriteGrant{}), 0u);

  auto payload = std::make_shared<const std::string>("0123456789");
  auto source = make_shared_string_source(payload);
  EXPECT_TRUE(source->supports_direct_write());
  std::string out(16, '.');
  EXPECT_EQ(*source->read_at(10, out.data(), 4), 0u);  // at the end
  EXPECT_EQ(*source->read_at(11, out.data(), 4), 0u);  // past it
  EXPECT_EQ(*source->read_at(7, out.data(), 8), 3u);   // clamped
  EXPECT_EQ(out.substr(0, 4), "789.");
  // The positioned reads above did not move the cursor, so this starts at byte 0. It takes 4
  // bytes, and the next read asks for 8 but gets the 6 that remain.
  EXPECT_EQ(*source->read(out.data(), 4), 4u);
  EXPECT_EQ(*source->read(out.data() + 4, 8), 6u);
  EXPECT_EQ(out.substr(0, 11), "0123456789.");
  // A null destination is an error when there are bytes to copy. A result of 0 would look like the
  // end of the payload.
  EXPECT_EQ(source->read_at(0, nullptr, 1).status().code(), absl::StatusCode::kInvalidArgument);

  // Two adjacent windows [0, 4) and [4, 8) of one sink.
  std::string sink(8, '.');
  DirectWriteGrant grant;
  grant.windows = {DirectWriteWindow{0, reinterpret_cast<uint8_t*>(sink.data()), 4},
                   DirectWriteWindow{4, reinterpret_cast<uint8_t*>(sink.data() + 4), 4}};
  EXPECT_EQ(*source->direct_write(2, 4, 4, grant), 4u);  // ends exactly at a window's end
  EXPECT_EQ(sink, "....2345");
  // Target [2, 6) lies inside the two windows taken together but inside neither alone, so the
  // write is refused as a whole and the sink stays as it was.
  const auto straddled = source->direct_write(0, 2, 4, grant);
  EXPECT_EQ(straddled.status(),
            absl::InvalidArgumentError("No direct-write window covers requested payload range"));
  EXPECT_EQ(sink, "....2345");
  EXPECT_EQ(*source->direct_write(9, 0, 4, grant), 1u);  // clamped to the payload
  EXPECT_EQ(sink, "9...2345");
}

TEST(SharedSegmentedMemorySourceTest, SegmentsReadAsOneByteSpace) {
  const std::string a = "abcd", c = "efg", e = "hij";
  // The integer has no part in the payload. It stands for whatever owns the segments' memory, and
  // the weak pointer shows when the source lets go of it.
  auto owner = std::make_shared<int>(7);
  std::weak_ptr<int> watched = owner;
  auto source =
      make_shared_segmented_memory_source({{reinterpret_cast<const uint8_t*>(a.data()), 4},
                                           {nullptr, 0},  // zero-length segments are skipped
                                           {reinterpret_cast<const uint8_t*>(c.data()), 3},
                                           {reinterpret_cast<const uint8_t*>(e.data()), 3}},
                                          {owner});
  owner.reset();
  EXPECT_FALSE(watched.expired());  // the source keeps its segments' owners
  EXPECT_EQ(source->total_bytes(), 10u);

  // A read of `count` bytes from `offset` must give exactly `bytes`. For 3+5 that is "d" from the
  // first segment, "efg" from the next non-empty one and "h" from the last.
  struct Case {
    uint64_t offset, count;
    std::string bytes;
  };
  const Case cases[] = {
      {0, 10, "abcdefghij"}, {3, 5, "defgh"},  // three segments in payload order
      {4, 3, "efg"},         {8, 9, "ij"},     // clamped at the end
      {10, 1, ""},           {0, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(absl::StrCat(k.offset, "+", k.count));
    std::string out(16, '.');
    absl::StatusOr<uint64_t> n = source->read_at(k.offset, out.data(), k.count);
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(out.substr(0, *n), k.bytes);
  }
  std::string out(4, '.');
  // Two reads of 2 bytes must continue from each other, starting at 0 whatever the positioned
  // reads in the table did.
  EXPECT_EQ(*source->read(out.data(), 2), 2u);
  EXPECT_EQ(*source->read(out.data() + 2, 2), 2u);
  EXPECT_EQ(out, "abcd");
  EXPECT_EQ(source->read_at(0, nullptr, 1).status(),
            absl::InvalidArgumentError("segmented payload copy requires destination buffer"));

  std::string sink(8, '.');
  DirectWriteGrant grant;
  grant.windows = {DirectWriteWindow{0, reinterpret_cast<uint8_t*>(sink.data()), 4},
                   DirectWriteWindow{4, reinterpret_cast<uint8_t*>(sink.data() + 4), 4}};
  EXPECT_EQ(*source->direct_write(2, 4, 4, grant), 4u);  // crosses segments, not windows
  EXPECT_EQ(sink, "....cdef");
  // Target [3, 5) needs the last byte of one window and the first of the next. Segments may be
  // crossed in a write, windows may not.
  EXPECT_EQ(source->direct_write(0, 3, 2, grant).status(),
            absl::InvalidArgumentError(
                "No direct-write window covers requested segmented payload range"));
  // The source held the last reference to the owner, so destroying it must release the owner too.
  source.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(SharedSegmentedMemorySourceTest, OverflowingLengthsSaturateAndStopACopy) {
  const std::string a = "abcd";
  // Never read: the copy stops at the segment whose end does not fit 64 bits.
  const auto* far = reinterpret_cast<const uint8_t*>(uintptr_t{4096});
  auto source =
      make_shared_segmented_memory_source({{reinterpret_cast<const uint8_t*>(a.data()), 4},
                                           {far, std::numeric_limits<uint64_t>::max() - 2}},
                                          {});
  // 4 plus (2^64 - 3) does not fit 64 bits, so the total is pinned at the maximum instead of
  // wrapping round to 1.
  EXPECT_EQ(source->total_bytes(), std::numeric_limits<uint64_t>::max());
  std::string out(8, '.');
  // The 2 bytes are complete after the first segment, and the walk stops before it adds up the end
  // of the second one.
  EXPECT_EQ(*source->read_at(1, out.data(), 2), 2u);  // stays inside the first segment
  // The first segment supplies 4 bytes, then the end of the second overflows. The read reports an
  // error, not a short count of 4.
  const absl::StatusOr<uint64_t> reaching = source->read_at(0, out.data(), 8);
  EXPECT_EQ(reaching.status(), absl::OutOfRangeError("segmented payload offset overflow"));
  EXPECT_EQ(out, "abcd....");  // the bytes before the failure stay

  DirectWriteGrant grant;
  // This window's own end overflows, which is reported as out of range and not as a missing
  // window.
  grant.windows = {DirectWriteWindow{std::numeric_limits<uint64_t>::max() - 1,
                                     reinterpret_cast<uint8_t*>(out.data()), 8}};
  EXPECT_EQ(source->direct_write(0, 0, 1, grant).status(),
            absl::OutOfRangeError("segmented payload offset overflow"));
}

TEST(SharedSegmentedMemorySourceTest, FileBackedWindowsTakeTheStagingRoute) {
  const int fd = memfd_create("payload_sink", 0);
  ASSERT_GE(fd, 0);
  // The file must have its length before the mapping is used, since touching a mapped page past
  // the end of a file raises SIGBUS.
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const std::string a = "abc", b = "defgh";
  auto source =
      make_shared_segmented_memory_source({{reinterpret_cast<const uint8_t*>(a.data()), 3},
                                           {reinterpret_cast<const uint8_t*>(b.data()), 5}},
                                          {});
  DirectWriteGrant grant;
  DirectWriteWindow window{100, static_cast<uint8_t*>(map), 4096};
  // A descriptor of 0 or more is what sends the write through the staging protocol. The other
  // windows in these tests leave it unset and are filled through their pointer.
  window.file_fd = fd;
  grant.windows = {window};
  uint64_t staged = 0;
  // The callback adds up the lengths it is given, so the total is right whether the bytes come in
  // one piece or several.
  grant.staged = [&](uint64_t, const uint8_t*, uint64_t n) { staged += n; };
  // Source bytes [1, 7) are "bcdefg" and cross from the first segment into the second. Target 110
  // in a window that begins at 100 is byte 10 of the window, which is where the file is read back
  // below.
  EXPECT_EQ(*source->direct_write(1, 110, 6, grant), 6u);
  EXPECT_EQ(staged, 6u);
  char in_file[6];
  ASSERT_EQ(pread(fd, in_file, 6, 10), 6);
  EXPECT_EQ(std::string(in_file, 6), "bcdefg");
  munmap(map, 4096);
  close(fd);
}

// ---- Sources over a peer's payload -----------------------------------------------------------

// What the test issuer does with one chunk request.
enum class Fault { kNone, kLongChunk, kEarlyEof, kWrongTotal, kEmptyChunk, kMiss, kHold };

// A StoreDaemonService serving one buffer to both chunk calls, by the landed chunk window, with
// one scripted fault for the first call at a given offset. Records every request and how many
// calls it serves at once.
class ChunkIssuer final : public v2::StoreDaemonService::Service {
 public:
  // One recorded request. The optional operation id keeps a field that was not sent apart from one
  // sent empty.
  struct Seen {
    std::string token, artifact_id;
    uint64_t offset = 0, max_bytes = 0;
    std::optional<std::string> operation_id;
  };

  explicit ChunkIssuer(std::string payload) : payload_(std::move(payload)) {}
  ~ChunkIssuer() override { release(); }

  // Arms one fault for the next request at exactly this offset. A second call replaces a fault
  // that has not fired yet.
  void fault_at(uint64_t offset, Fault fault) {
    absl::MutexLock lock(&mu_);
    fault_offset_ = offset;
    fault_ = fault;
  }
  size_t most_served_at_once() const {
    absl::MutexLock lock(&mu_);
    return most_served_at_once_;
  }
  // A Notification may be notified once only, and release is reached from a test, from the
  // fixture's destructor and from this class's own, hence the check first.
  void release() {
    if (!released_.HasBeenNotified()) released_.Notify();
  }
  // Returns a copy made under the lock, so a test can walk through it while handlers may still be
  // adding requests.
  std::vector<Seen> seen() const {
    absl::MutexLock lock(&mu_);
    return seen_;
  }

  grpc::Status FetchPayloadRefChunk(grpc::ServerContext*,
                                    const v2::FetchPayloadRefChunkRequest* request,
                                    v2::FetchPayloadRefChunkResponse* response) override {
    std::optional<std::string> operation;
    if (request->has_operation_id()) operation = request->operation_id();
    return answer(Seen{request->payload_ref(), request->artifact_id(), request->offset(),
                       request->max_bytes(), operation},
                  response);
  }
  grpc::Status FetchBatchPayloadRefChunk(grpc::ServerContext*,
                                         const v2::FetchBatchPayloadRefChunkRequest* request,
                                         v2::FetchBatchPayloadRefChunkResponse* response) override {
    std::optional<std::string> operation;
    if (request->has_operation_id()) operation = request->operation_id();
    // The batch request carries no artifact id, so an empty one is recorded and the tests expect
    // "" there.
    return answer(
        Seen{request->batch_payload_ref(), "", request->offset(), request->max_bytes(), operation},
        response);
  }

 private:
  template <typename Response>
  grpc::Status answer(Seen seen, Response* response) {
    Fault fault = Fault::kNone;
    {
      // The lock covers the bookkeeping and is dropped before respond runs. A held call would
      // otherwise keep mu_ and block each other handler and the test's own queries.
      absl::MutexLock lock(&mu_);
      if (fault_offset_ == seen.offset) {
        fault = fault_;
        // Disarms the fault as it is taken, so a retry at the same offset gets a normal answer.
        // The tests that read on after a failure depend on this.
        fault_offset_ = UINT64_MAX;
      }
      seen_.push_back(seen);
      // Counts this call first and then updates the peak, so a single call gives a peak of 1.
      most_served_at_once_ = std::max(most_served_at_once_, ++serving_);
    }
    grpc::Status status = respond(seen, fault, response);
    // The count drops before the handler returns, thus before the caller can see the answer. A
    // client that waits for each reply can therefore never push the peak above 1.
    absl::MutexLock lock(&mu_);
    --serving_;
    return status;
  }

  // Builds the normal answer for the requested window, then bends it to the fault. It is a
  // template because the two response types are distinct but share the same setters.
  template <typename Response>
  grpc::Status respond(const Seen& seen, Fault fault, Response* response) {
    // A held call waits here without mu_ and then answers normally. By then the caller's deadline
    // may have passed.
    if (fault == Fault::kHold) released_.WaitForNotification();
    absl::StatusOr<wire::ChunkWindow> window =
        wire::chunk_window(wire::PayloadRefKind::kPayloadRef, payload_.size(), seen.offset,
                           seen.max_bytes, /*max_chunk_bytes=*/0);
    if (!window.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "bad offset");
    uint64_t length = window->length;
    // Sends up to 3 bytes more than the window allows. At the payload's end substr cuts the
    // surplus off, so the fault needs an offset with bytes left after the window.
    if (fault == Fault::kLongChunk) length += 3;
    response->set_status(v2::BATCH_ITEM_STATUS_OK);
    response->set_chunk(payload_.substr(window->offset, length));
    response->set_total_size(payload_.size() + (fault == Fault::kWrongTotal ? 1 : 0));
    response->set_eof(window->eof || fault == Fault::kEarlyEof);
    // An empty chunk with eof set could be a proper end, so eof is cleared to make the answer one
    // that brings no progress and no end.
    if (fault == Fault::kEmptyChunk) {
      response->clear_chunk();
      response->set_eof(false);
    }
    // The miss travels in the response's status field while the RPC itself succeeds. Clear drops
    // the chunk, total and eof set above, so the client has nothing but the item status to go by.
    if (fault == Fault::kMiss) {
      response->Clear();
      response->set_status(v2::BATCH_ITEM_STATUS_MISS);
      response->set_message("payload_ref is no longer valid");
    }
    return grpc::Status::OK;
  }

  const std::string payload_;
  mutable absl::Mutex mu_;
  std::vector<Seen> seen_ ABSL_GUARDED_BY(mu_);
  // The maximum value means that no fault is armed, as the tests do not read at that offset.
  uint64_t fault_offset_ ABSL_GUARDED_BY(mu_) = UINT64_MAX;
  Fault fault_ ABSL_GUARDED_BY(mu_) = Fault::kNone;
  size_t serving_ ABSL_GUARDED_BY(mu_) = 0;
  size_t most_served_at_once_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Notification released_;
};

// Runs a ChunkIssuer on a loopback port for as long as the object lives. Each test case makes its
// own, so recorded requests start out empty.
class IssuerFixture {
 public:
  explicit IssuerFixture(std::string payload) : service_(std::move(payload)) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port. It is written to port_ when the server starts, so
    // address() is useful only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~IssuerFixture() {
    // Held handlers must be let go first: Shutdown without a deadline waits for running calls, and
    // one still waiting on the notification would block it for good.
    service_.release();
    if (server_ != nullptr) server_->Shutdown();
  }
  std::string address() const { return absl::StrCat("127.0.0.1:", port_); }
  ChunkIssuer& service() { return service_; }

 private:
  // Declared before server_ and so destroyed after it. The server keeps a plain pointer to the
  // service.
  ChunkIssuer service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

constexpr uint64_t kMaxChunk = 256;

PayloadRefFetchSpec payload_spec(const std::string& address, uint64_t size) {
  PayloadRefFetchSpec spec;
  spec.claims.issuer_daemon_id = "issuer-1";
  spec.claims.payload_id = "p1";
  spec.claims.artifact_id = "artifact-1";
  spec.claims.payload_size = size;
  spec.claims.direction = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET;
  // The length is given because the token has a zero byte inside. Built from the literal alone the
  // string would end at "tok", and the test could not show that all 6 bytes reach the issuer.
  spec.payload_ref = std::string("tok\0en", 6);
  spec.artifact_id = "artifact-1";
  spec.direction = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET;
  spec.issuer_address = address;
  spec.max_chunk_bytes = kMaxChunk;
  spec.fetch_deadline = absl::Seconds(30);
  return spec;
}

// Differs from payload_spec in carrying an operation id and the PUT direction, so the shared
// tables cover requests both with and without an operation id.
BatchPayloadRefFetchSpec batch_spec(const std::string& address, uint64_t size) {
  BatchPayloadRefFetchSpec spec;
  spec.claims.issuer_daemon_id = "issuer-1";
  spec.claims.transport_id = "t1";
  spec.claims.payload_size = size;
  spec.claims.direction = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_PUT;
  spec.batch_payload_ref = "batch-token";
  spec.operation_id = "op-7";
  spec.direction = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_PUT;
  spec.issuer_address = address;
  spec.max_chunk_bytes = kMaxChunk;
  spec.fetch_deadline = absl::Seconds(30);
  return spec;
}

// Takes a spec through the loader to an open source. The loader has to be initialized before it
// can open one, and it is destroyed on return, so the source must work without it. A failure is
// recorded as a test failure and gives null.
std::unique_ptr<SeekableSource> open_payload_ref(PayloadRefFetchSpec spec) {
  std::unique_ptr<store::IArtifactLoader> loader = make_payload_ref_loader(std::move(spec));
  EXPECT_TRUE(loader->initialize().ok());
  absl::StatusOr<std::unique_ptr<SeekableSource>> source = loader->open_source();
  EXPECT_TRUE(source.ok()) << source.status();
  return source.ok() ? *std::move(source) : nullptr;
}

// Both references, through the same table.
struct Reference {
  const char* name;
  bool batch;
};
constexpr Reference kReferences[] = {{"payload_ref", false}, {"batch_payload_ref", true}};

// Hides how the two references are opened: the batch source is made directly, the other comes from
// a loader. Callers then use one interface for both.
std::unique_ptr<SeekableSource> open(const Reference& ref, const std::string& address,
                                     uint64_t size) {
  if (ref.batch) return make_remote_batch_payload_ref_source(batch_spec(address, size));
  return open_payload_ref(payload_spec(address, size));
}

TEST(RemotePayloadSourceTest, ReadsWholePayloadsInCeilOfSizeOverMaxChunkCalls) {
  struct Case {
    uint64_t size;
    size_t calls;
  };
  const Case cases[] = {
      {0, 0},     {1, 1}, {1000, 4},  // unaligned: three full chunks and 232 bytes
      {1024, 4},                      // an exact multiple: no extra call
      {2561, 11},
  };
  for (const Reference& ref : kReferences) {
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrCat(ref.name, " size ", c.size));
      const std::string payload = pattern(c.size);
      IssuerFixture issuer(payload);
      std::unique_ptr<SeekableSource> source = open(ref, issuer.address(), c.size);
      EXPECT_EQ(source->total_bytes(), c.size);
      // Four spare bytes are both allocated and asked for. The read must clamp to the payload and
      // leave them as '#'.
      std::string out(c.size + 4, '#');
      absl::StatusOr<uint64_t> n = source->read_at(0, out.data(), c.size + 4);
      ASSERT_TRUE(n.ok()) << n.status();
      EXPECT_EQ(*n, c.size);
      EXPECT_EQ(out, payload + "####");
      // One call after another, in offset order.
      const std::vector<ChunkIssuer::Seen> seen = issuer.service().seen();
      ASSERT_EQ(seen.size(), c.calls);
      // At most 1 and not exactly 1, because the empty payload makes no call at all.
      EXPECT_LE(issuer.service().most_served_at_once(), 1u);
      for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].offset, i * kMaxChunk);
        // Each request asks for what is still missing, up to the chunk limit. For 1000 bytes the
        // fourth one starts at 768 and asks for 232.
        EXPECT_EQ(seen[i].max_bytes, std::min<uint64_t>(kMaxChunk, c.size - i * kMaxChunk));
        EXPECT_EQ(seen[i].token, ref.batch ? "batch-token" : std::string("tok\0en", 6));
        EXPECT_EQ(seen[i].artifact_id, ref.batch ? "" : "artifact-1");
        // Sent only when the caller has one.
        EXPECT_EQ(seen[i].operation_id,
                  ref.batch ? std::optional<std::string>("op-7") : std::nullopt);
      }
    }
  }
}

TEST(RemotePayloadSourceTest, ScriptedFaultsOfTheIssuer) {
  const std::string payload = pattern(1000);
  struct Case {
    const char* name;
    Fault fault;
    // The request offset at which the fault fires, which must be one the read really asks for. A
    // read from 100 in chunks of 256 asks at 100 and 356, hence 356 in the first case.
    uint64_t at_offset;
    uint64_t offset, count;
    absl::StatusCode code;
    uint64_t got;         // on success
    const char* message;  // "<ref>" stands for the reference's name
  };
  // In the first case the second request wants 300 - 256 = 44 bytes and gets 47, of which 3 must
  // be dropped. In the second, eof comes with the chunk at 256, so the read ends after 2 * 256 =
  // 512 bytes and still succeeds.
  const Case cases[] = {
      // Asked for 300 of 1000 bytes from 100: the second chunk comes 3 bytes long and is cut.
      {"long_chunk_cut", Fault::kLongChunk, 356, 100, 300, absl::StatusCode::kOk, 300, ""},
      // The chunk ending the payload early ends the read.
      {"early_eof", Fault::kEarlyEof, 256, 0, 1000, absl::StatusCode::kOk, 512, ""},
      {"wrong_total", Fault::kWrongTotal, 512, 0, 1000, absl::StatusCode::kDataLoss, 0,
       "<ref> total_size mismatch"},
      {"empty_non_terminal_chunk", Fault::kEmptyChunk, 0, 0, 1000, absl::StatusCode::kDataLoss, 0,
       "<ref> fetch returned empty non-terminal chunk"},
      {"item_miss", Fault::kMiss, 256, 0, 1000, absl::StatusCode::kNotFound, 0,
       "payload_ref is no longer valid"},
  };
  for (const Reference& ref : kReferences) {
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrCat(ref.name, " ", c.name));
      IssuerFixture issuer(payload);
      issuer.service().fault_at(c.at_offset, c.fault);
      std::unique_ptr<SeekableSource> source = open(ref, issuer.address(), payload.size());
      // The 8 extra bytes would catch the surplus of a long chunk if it were not cut.
      std::string out(c.count + 8, '#');
      const absl::StatusOr<uint64_t> n = source->read_at(c.offset, out.data(), c.count);
      ASSERT_EQ(n.status().code(), c.code) << n.status();
      if (!n.ok()) {
        std::string message = c.message;
        // The first 5 characters are the placeholder. The miss text has none because it comes from
        // the issuer and is the same for both references.
        if (absl::StartsWith(message, "<ref>")) message.replace(0, 5, ref.name);
        EXPECT_EQ(n.status().message(), message);
        continue;
      }
      EXPECT_EQ(*n, c.got);
      EXPECT_EQ(out.substr(0, c.got), payload.substr(c.offset, c.got));
      // Nothing beyond the bytes read, and never past the destination's requested count.
      EXPECT_EQ(out.substr(c.got), std::string(out.size() - c.got, '#'));
    }
  }
}

TEST(RemotePayloadSourceTest, CursorsCountsAndSummaryLine) {
  const std::string payload = pattern(1000);
  IssuerFixture issuer(payload);
  PayloadRefFetchSpec spec = payload_spec(issuer.address(), payload.size());
  spec.operation_id = "op-1";
  std::unique_ptr<store::IArtifactLoader> loader = make_payload_ref_loader(spec);
  // Before initialize, both opening a source and asking for the size must fail with a precondition
  // error.
  EXPECT_EQ(loader->open_source().status(),
            absl::FailedPreconditionError("PayloadRefLoader not initialized"));
  EXPECT_EQ(loader->size_bytes().status(),
            absl::FailedPreconditionError("PayloadRefLoader not initialized"));
  ASSERT_TRUE(loader->initialize().ok());
  EXPECT_EQ(*loader->size_bytes(), 1000u);

  // Two sources of one loader keep their own cursors.
  std::unique_ptr<SeekableSource> first = *loader->open_source();
  std::unique_ptr<SeekableSource> second = *loader->open_source();
  std::string a(600, '\0'), b(100, '\0');
  EXPECT_EQ(*first->read(a.data(), 600), 600u);
  EXPECT_EQ(*second->read(b.data(), 100), 100u);
  EXPECT_EQ(a, payload.substr(0, 600));
  EXPECT_EQ(b, payload.substr(0, 100));

  // Empty and out-of-range reads ask the issuer nothing.
  const size_t calls = issuer.service().seen().size();
  EXPECT_EQ(*first->read_at(1000, a.data(), 10), 0u);
  EXPECT_EQ(*first->read_at(5, a.data(), 0), 0u);
  EXPECT_EQ(issuer.service().seen().size(), calls);

  // A failed read leaves the cursor: the next read asks for the same offset again.
  issuer.service().fault_at(600, Fault::kMiss);
  EXPECT_EQ(first->read(a.data(), 100).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(*first->read(a.data(), 100), 100u);
  EXPECT_EQ(a.substr(0, 100), payload.substr(600, 100));
  const std::vector<ChunkIssuer::Seen> seen = issuer.service().seen();
  ASSERT_EQ(seen.size(), calls + 2);
  EXPECT_EQ(seen[calls].offset, 600u);
  EXPECT_EQ(seen[calls + 1].offset, 600u);

  // A read reaching past the end is clamped; the summary line shows the clamped count.
  common::memory::testing::LogCapture log(/*verbosity=*/2);
  std::string rest(5000, '\0');
  EXPECT_EQ(*second->read_at(90, rest.data(), 5000), 910u);
  EXPECT_EQ(rest.substr(0, 910), payload.substr(90));
  // From 90 there are 1000 - 90 = 910 bytes left, which take three chunks of 256 and one of 142,
  // hence 4 calls. The expected text stops at "rpc_ms=" because the time differs from run to run.
  EXPECT_EQ(
      log.count(absl::StrCat(
          "payload_ref.remote_fetch_summary direction=get operation_id=op-1 "
          "artifact_id=artifact-1 issuer_address=",
          issuer.address(),
          " payload_bytes=1000 requested_bytes=910 chunk_rpcs=4 max_chunk_bytes=256 rpc_ms=")),
      1);
}

TEST(RemotePayloadSourceTest, OneCallAtATimeAndTheFirstFailureEndsTheRead) {
  const std::string payload = pattern(1000);
  for (const Reference& ref : kReferences) {
    SCOPED_TRACE(ref.name);
    IssuerFixture issuer(payload);
    issuer.service().fault_at(256, Fault::kMiss);
    std::unique_ptr<SeekableSource> source = open(ref, issuer.address(), payload.size());
    std::string out(1000, '#');
    const absl::StatusOr<uint64_t> n = source->read_at(0, out.data(), 1000);
    EXPECT_EQ(n.status(), absl::NotFoundError("payload_ref is no longer valid"));
    EXPECT_EQ(issuer.service().most_served_at_once(), 1u);
    // Nothing is asked for after the failed chunk.
    ASSERT_EQ(issuer.service().seen().size(), 2u);
    EXPECT_EQ(issuer.service().seen()[1].offset, 256u);
    // The chunk before the failure is in place; nothing after it is written.
    EXPECT_EQ(out.substr(0, 256), payload.substr(0, 256));
    EXPECT_EQ(out.substr(256), std::string(744, '#'));
    // The source reads on.
    EXPECT_EQ(*source->read_at(256, out.data() + 256, 744), 744u);
    EXPECT_EQ(out, payload);
  }
}

TEST(RemotePayloadSourceTest, UnreachableIssuerAndExpiredDeadlinesAreUnavailable) {
  std::string closed_address;
  {
    // The fixture is destroyed at the end of this block, which leaves an address that nothing
    // listens on any more.
    IssuerFixture gone(pattern(4));
    closed_address = gone.address();
  }
  for (const Reference& ref : kReferences) {
    SCOPED_TRACE(ref.name);
    std::unique_ptr<SeekableSource> source = open(ref, closed_address, 4);
    std::string out(4, '\0');
    EXPECT_EQ(source->read_at(0, out.data(), 4).status().code(), absl::StatusCode::kUnavailable);
    // An empty issuer address must also come back as unavailable from the read, not as a failure
    // to create the source.
    std::unique_ptr<SeekableSource> nowhere = open(ref, "", 4);
    EXPECT_EQ(nowhere->read_at(0, out.data(), 4).status().code(), absl::StatusCode::kUnavailable);
  }

  // The issuer holds the first chunk until the caller's deadline has passed.
  IssuerFixture issuer(pattern(4));
  issuer.service().fault_at(0, Fault::kHold);
  PayloadRefFetchSpec spec = payload_spec(issuer.address(), 4);
  // Short enough to pass while the issuer holds the call. The expired call is expected as
  // unavailable, with the deadline visible in the message alone.
  spec.fetch_deadline = absl::Milliseconds(50);
  std::unique_ptr<SeekableSource> source = open_payload_ref(spec);
  std::string out(4, '\0');
  const absl::StatusOr<uint64_t> held = source->read_at(0, out.data(), 4);
  EXPECT_EQ(held.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(held.status().message(), "Deadline Exceeded");
  // Frees the handler that is still waiting. The fault was disarmed when that call took it, so the
  // next read is not held.
  issuer.service().release();

  // No deadline at all is a valid one: the RPC runs without any.
  spec.fetch_deadline = absl::InfiniteDuration();
  EXPECT_EQ(*open_payload_ref(spec)->read_at(0, out.data(), 4), 4u);
}

TEST(ChunkFetchDeadlineTest, TruncatedToMillisecondsNeverOverflowing) {
  // A fixed time makes the expected deadlines exact. 2999 microseconds, for one, must give now
  // plus 2 ms, the fraction being dropped and not rounded.
  const absl::Time now = absl::FromUnixSeconds(1'700'000'000);
  struct Case {
    const char* name;
    absl::Duration fetch_deadline;
    absl::Time deadline;
  };
  const Case cases[] = {
      {"whole_ms", absl::Milliseconds(1500), now + absl::Milliseconds(1500)},
      {"truncated", absl::Microseconds(2999), now + absl::Milliseconds(2)},
      {"zero_expires_at_once", absl::ZeroDuration(), now},
      {"below_a_ms_expires_at_once", absl::Microseconds(500), now},
      {"negative_has_passed", absl::Seconds(-3), now - absl::Seconds(3)},
      {"infinite", absl::InfiniteDuration(), absl::InfiniteFuture()},
      {"past_what_a_time_holds", absl::Hours(std::numeric_limits<int64_t>::max()),
       absl::InfiniteFuture()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunk_fetch_deadline(c.fetch_deadline, now), c.deadline);
  }
}

}  // namespace
}  // namespace marrowgate::daemon
