#include "marrowgate/daemon/v2/rules/payload_chunk_rules.h"

#include <algorithm>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace marrowgate::daemon::wire {
absl::string_view payload_ref_kind_name(PayloadRefKind kind) {
  return kind == PayloadRefKind::kPayloadRef ? "payload_ref" : "batch_payload_ref";
}

absl::Status validate_fetch_request(const v2::FetchPayloadRefChunkRequest& request) {
  if (request.payload_ref().empty()) return absl::InvalidArgumentError("payload_ref is required");
  if (request.artifact_id().empty()) return absl::InvalidArgumentError("artifact_id is required");
  return absl::OkStatus();
}

absl::Status validate_fetch_request(const v2::FetchBatchPayloadRefChunkRequest& request) {
  if (request.batch_payload_ref().empty()) {
    return absl::InvalidArgumentError("batch_payload_ref is required");
  }
  return absl::OkStatus();
}

absl::StatusOr<ChunkWindow> chunk_window(PayloadRefKind kind, uint64_t size, uint64_t offset,
                                         uint64_t max_bytes, uint64_t max_chunk_bytes) {
  if (offset > size) {
    return absl::OutOfRangeError(
        absl::StrCat(payload_ref_kind_name(kind), " offset exceeds payload size"));
  }
  // A caller's own max_bytes is served as asked, above the configured chunk size too; only the
  // message limit caps it. Uncapped, a peer's max_bytes would size a copy of the whole payload in
  // one reply (memory without bound), and a reply past the 64 MiB limit fails as a whole, again
  // on every retry, so the reader never gets the bytes. eof false sends it on for the rest.
  uint64_t limit = max_bytes == 0 ? max_chunk_bytes : max_bytes;
  if (limit == 0 || limit > kMaxChunkResponseBytes) limit = kMaxChunkResponseBytes;
  ChunkWindow window;
  window.offset = offset;
  window.length = std::min(size - offset, limit);
  window.eof = window.length >= size - offset;
  return window;
}

absl::Status status_from_batch_item(v2::BatchItemStatus status, absl::string_view message) {
  switch (status) {
    case v2::BATCH_ITEM_STATUS_OK:
      return absl::OkStatus();
    case v2::BATCH_ITEM_STATUS_MISS:
      return absl::NotFoundError(message);
    case v2::BATCH_ITEM_STATUS_UNAVAILABLE:
      return absl::UnavailableError(message);
    case v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION:
      return absl::FailedPreconditionError(message);
    case v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT:
      return absl::InvalidArgumentError(message);
    default:
      return absl::InternalError(message);
  }
}

ChunkedPayloadRead::ChunkedPayloadRead(PayloadRefKind kind, uint64_t start, uint64_t wanted,
                                       uint64_t expected_total, void* destination)
    : kind_(kind),
      start_(start),
      wanted_(wanted),
      expected_total_(expected_total),
      destination_(static_cast<char*>(destination)) {
  done_ = wanted_ == 0;
}

uint64_t ChunkedPayloadRead::next_max_bytes(uint64_t own_max_chunk_bytes) const {
  const uint64_t rest = wanted_ - got_;
  return own_max_chunk_bytes == 0 ? rest : std::min(rest, own_max_chunk_bytes);
}

absl::Status ChunkedPayloadRead::accept(absl::string_view chunk, uint64_t total_size, bool eof) {
  return accept(chunk.size(), total_size, eof, [chunk](char* to, uint64_t n) {
    std::memcpy(to, chunk.data(), n);
    return true;
  });
}

absl::Status ChunkedPayloadRead::accept(uint64_t chunk_size, uint64_t total_size, bool eof,
                                        absl::FunctionRef<bool(char* to, uint64_t n)> copy) {
  if (total_size != expected_total_) {
    return absl::DataLossError(absl::StrCat(payload_ref_kind_name(kind_), " total_size mismatch"));
  }
  if (chunk_size == 0 && !eof) {
    return absl::DataLossError(
        absl::StrCat(payload_ref_kind_name(kind_), " fetch returned empty non-terminal chunk"));
  }
  const uint64_t n = std::min(chunk_size, wanted_ - got_);
  if (n > 0 && !copy(destination_ + got_, n)) {
    return absl::DataLossError(
        absl::StrCat(payload_ref_kind_name(kind_), " chunk response is malformed"));
  }
  got_ += n;
  done_ = eof || got_ == wanted_;
  return absl::OkStatus();
}

absl::Status ChunkedPayloadRead::accept(const v2::FetchPayloadRefChunkResponse& response) {
  if (absl::Status s = status_from_batch_item(response.status(), response.message()); !s.ok()) {
    return s;
  }
  return accept(response.chunk(), response.total_size(), response.eof());
}

absl::Status ChunkedPayloadRead::accept(const v2::FetchBatchPayloadRefChunkResponse& response) {
  if (absl::Status s = status_from_batch_item(response.status(), response.message()); !s.ok()) {
    return s;
  }
  return accept(response.chunk(), response.total_size(), response.eof());
}

absl::Status check_whole_body_read(const ChunkedPayloadRead& read, uint64_t expected_size) {
  if (expected_size == 0) return absl::DataLossError("payload_ref fetch returned empty payload");
  if (read.got() < expected_size) {
    return absl::DataLossError("payload_ref fetch terminated before expected size");
  }
  return absl::OkStatus();
}

absl::StatusOr<HomeGetPayloadForm> home_get_payload_form(const v2::HomeBatchGetItem& item) {
  if (item.status() != v2::BATCH_ITEM_STATUS_OK) return HomeGetPayloadForm::kNone;
  if (item.has_batch_payload_slice()) return HomeGetPayloadForm::kBatchSlice;
  if (!item.inline_payload().empty()) return HomeGetPayloadForm::kInline;
  if (!item.payload_ref().empty()) return HomeGetPayloadForm::kPayloadRef;
  return absl::InternalError("home get returned no payload");
}

}  // namespace marrowgate::daemon::wire
