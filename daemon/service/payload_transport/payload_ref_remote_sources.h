#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "daemon/service/payload_transport/payload_ref_claims.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

// Reading a payload reference issued by another daemon: sources whose reads are runs of chunk
// RPCs (FetchPayloadRefChunk, FetchBatchPayloadRefChunk) on the issuer's StoreDaemonService.
//
// A read_at wants min(payload_size - offset, n) bytes and asks for them in chunks of at most
// max_chunk_bytes (so an exact multiple takes no extra call), one chunk call at a time on the
// calling thread, through the source's own generated stub; no thread is started. Every chunk is
// copied once, from the response straight into its range of the caller's destination, and a chunk
// longer than asked is cut at the bytes still wanted, so nothing is written past the destination.
// The expected payload size is the verified token's, never a response's. The first failure ends
// the read, without retry:
//   - the RPC fails (issuer unreachable, deadline expired, refused): Unavailable with gRPC's text;
//   - the issuer answers a non-OK item status: that status (MISS as NotFound, ...) and message;
//   - a total_size other than the token's: DataLoss "<ref> total_size mismatch";
//   - an empty chunk without eof: DataLoss "<ref> fetch returned empty non-terminal chunk";
// where <ref> is "payload_ref" or "batch_payload_ref". An eof ends the read with the bytes so far.
// After a failure the bytes already copied stay and `read` leaves its cursor. A successful read
// writes one line at glog verbosity 2: "payload_ref.remote_fetch_summary" or
// "batch_payload_ref.remote_fetch_summary" with direction, operation_id, artifact_id (or
// transport_id), issuer_address, payload_bytes, requested_bytes, chunk_rpcs, max_chunk_bytes,
// rpc_ms (the calls' summed times) and total_read_ms. The fetched bytes are not hashed here.
//
// Each chunk RPC has its own deadline (chunk_fetch_deadline). Nothing connects at construction.
//
// Thread-safety: read_at only reads the source's spec and calls its stub, so several threads may
// read one source at once; read and its cursor belong to one thread at a time. A loader is used
// by one owner; every source it opens is independent of the others and of it, with a channel of
// its own.
namespace marrowgate::daemon {

// Everything needed to fetch one payload_ref from its issuer.
struct PayloadRefFetchSpec {
  PayloadRefClaims claims;   // the verified token content; its payload_size is the source size
  std::string payload_ref;   // the token as presented, sent verbatim in every chunk request
  std::string artifact_id;   // as the caller gave it, sent in every chunk request
  std::string operation_id;  // sent only when not empty
  PayloadRefDirection direction = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_UNSPECIFIED;
  std::string issuer_address;  // host:port of the issuer's daemon API
  // The daemon's peer channel credentials (make_peer_channel_credentials); empty: insecure.
  std::shared_ptr<grpc::ChannelCredentials> channel_credentials;
  uint64_t max_chunk_bytes = 0;  // 0: no limit of ours (the issuer caps its chunks)
  absl::Duration fetch_deadline = absl::ZeroDuration();  // of each chunk RPC
};

// The same for a batch_payload_ref, which names no artifact.
struct BatchPayloadRefFetchSpec {
  BatchPayloadRefClaims claims;
  std::string batch_payload_ref;
  std::string operation_id;
  PayloadRefDirection direction = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_UNSPECIFIED;
  std::string issuer_address;
  std::shared_ptr<grpc::ChannelCredentials> channel_credentials;
  uint64_t max_chunk_bytes = 0;
  absl::Duration fetch_deadline = absl::ZeroDuration();
};

// The deadline of one chunk RPC made at `now`: now plus fetch_deadline truncated to whole
// milliseconds. A fetch_deadline that is not positive once truncated gives a deadline at or before
// now (the call fails DEADLINE_EXCEEDED at once); one too large for a time (an infinite one) is
// infinite, which the RPC takes as no deadline.
absl::Time chunk_fetch_deadline(absl::Duration fetch_deadline, absl::Time now);

// The loader of a payload_ref issued elsewhere. initialize marks it ready; size_bytes and
// open_source before it fail with FailedPrecondition "PayloadRefLoader not initialized". Every
// open_source yields a new source with its own cursor, channel and stub; none makes a channel per
// chunk.
std::unique_ptr<store::IArtifactLoader> make_payload_ref_loader(PayloadRefFetchSpec spec);

// A source over a batch_payload_ref issued elsewhere, with its own channel to the issuer.
std::unique_ptr<store::loader::SeekableSource> make_remote_batch_payload_ref_source(
    BatchPayloadRefFetchSpec spec);

}  // namespace marrowgate::daemon
