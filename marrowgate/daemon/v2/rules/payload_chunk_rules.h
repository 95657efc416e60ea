#pragma once

#include <cstdint>
#include <string>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Chunked reads of payload references and batch payload references: the serving side's request
// checks and chunk window, and the consumer's reading of the chunks. Pure and thread-safe.
namespace marrowgate::daemon::wire {

namespace v2 = ::marrowgate::daemon::v2;

// Which reference a chunk read serves; it selects the message prefix ("payload_ref" or
// "batch_payload_ref").
enum class PayloadRefKind { kPayloadRef, kBatchPayloadRef };
absl::string_view payload_ref_kind_name(PayloadRefKind kind);

// A chunk response stays well inside the 64 MiB peer message limit.
inline constexpr uint64_t kMaxChunkResponseBytes = 60ull * 1024 * 1024;

// Call-level checks: InvalidArgument for an empty token or artifact id.
absl::Status validate_fetch_request(const v2::FetchPayloadRefChunkRequest& request);
absl::Status validate_fetch_request(const v2::FetchBatchPayloadRefChunkRequest& request);

// The bytes one chunk response returns.
struct ChunkWindow {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool eof = false;
};

// The window for `offset` into a payload of `size` bytes: at most `max_bytes` (0: the serving
// daemon's `max_chunk_bytes`; a larger `max_bytes` is used as it is), never more than
// kMaxChunkResponseBytes. OutOfRange "<ref> offset exceeds payload size" for an offset past the
// end (the chunk calls answer it, as every refusal, as an item FAILED_PRECONDITION); an offset
// equal to the size gives an empty window with eof.
absl::StatusOr<ChunkWindow> chunk_window(PayloadRefKind kind, uint64_t size, uint64_t offset,
                                         uint64_t max_bytes, uint64_t max_chunk_bytes);

// The error a consumer reads back from a chunk response's status: MISS as NotFound, UNAVAILABLE,
// FAILED_PRECONDITION and INVALID_ARGUMENT as themselves, anything else as Internal.
absl::Status status_from_batch_item(v2::BatchItemStatus status, absl::string_view message);

// A consumer's read of [start, start + wanted) of a payload whose size it expects to be
// `expected_total` (the verified token's: a response never sets it), straight into `destination`,
// which holds at least `wanted` bytes. Each chunk is copied once, into place; bytes of a chunk
// beyond those still wanted are dropped, so nothing is written past the destination. A response
// carries no offset: its chunk is taken to start at next_offset().
class ChunkedPayloadRead {
 public:
  ChunkedPayloadRead(PayloadRefKind kind, uint64_t start, uint64_t wanted, uint64_t expected_total,
                     void* destination);

  // The offset and max_bytes of the next request (`own_max_chunk_bytes` 0: no own limit).
  uint64_t next_offset() const { return start_ + got_; }
  uint64_t next_max_bytes(uint64_t own_max_chunk_bytes) const;

  // Takes one response. Errors: the status's error, DataLoss "<ref> total_size mismatch" and
  // "<ref> fetch returned empty non-terminal chunk". After an error the bytes already copied stay.
  absl::Status accept(absl::string_view chunk, uint64_t total_size, bool eof);
  // The same for a chunk of `chunk_size` bytes still held elsewhere (the received message):
  // `copy(to, n)` writes its first n bytes to `to`, false when it cannot (DataLoss "<ref> chunk
  // response is malformed").
  absl::Status accept(uint64_t chunk_size, uint64_t total_size, bool eof,
                      absl::FunctionRef<bool(char* to, uint64_t n)> copy);
  absl::Status accept(const v2::FetchPayloadRefChunkResponse& response);
  absl::Status accept(const v2::FetchBatchPayloadRefChunkResponse& response);

  // True when every wanted byte arrived or the payload ended.
  bool done() const { return done_; }
  // The bytes copied so far, from the destination's start.
  uint64_t got() const { return got_; }

 private:
  const PayloadRefKind kind_;
  const uint64_t start_;
  const uint64_t wanted_;
  const uint64_t expected_total_;
  char* const destination_;
  uint64_t got_ = 0;
  bool done_ = false;
};

// The end of a whole-body read of a payload reference: DataLoss "payload_ref fetch returned empty
// payload" for a body of size 0, "payload_ref fetch terminated before expected size" when the
// read ended short.
absl::Status check_whole_body_read(const ChunkedPayloadRead& read, uint64_t expected_size);

// A requester's reading of one HomeBatchGet item: an OK item's bytes come from its slice when it
// has one, else from its inline bytes when not empty, else from its payload reference (Internal
// "home get returned no payload" when it has none of them); the other forms beside the chosen one
// are not read. Items of another status carry no payload that is read.
enum class HomeGetPayloadForm { kNone, kInline, kPayloadRef, kBatchSlice };
absl::StatusOr<HomeGetPayloadForm> home_get_payload_form(const v2::HomeBatchGetItem& item);

}  // namespace marrowgate::daemon::wire
