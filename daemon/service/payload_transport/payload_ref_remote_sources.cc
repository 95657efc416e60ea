#include "daemon/service/payload_transport/payload_ref_remote_sources.h"

#include <algorithm>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "glog/logging.h"
#include "grpc/support/time.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "marrowgate/daemon/v2/rules/payload_chunk_rules.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon {
namespace {

using store::loader::SeekableSource;
using wire::ChunkedPayloadRead;
using wire::PayloadRefKind;

double milliseconds(absl::Duration d) { return absl::ToDoubleMilliseconds(d); }

void set_rpc_deadline(grpc::ClientContext& context, absl::Duration fetch_deadline) {
  const absl::Time deadline = chunk_fetch_deadline(fetch_deadline, absl::Now());
  if (deadline == absl::InfiniteFuture()) {
    context.set_deadline(gpr_inf_future(GPR_CLOCK_REALTIME));
    return;
  }
  const timespec t = absl::ToTimespec(deadline);
  gpr_timespec spec;
  spec.tv_sec = t.tv_sec;
  spec.tv_nsec = static_cast<int32_t>(t.tv_nsec);
  spec.clock_type = GPR_CLOCK_REALTIME;
  context.set_deadline(spec);
}

// What tells the two references apart: the RPC, the token field, the artifact id of the request
// and the third field of the summary line.
struct PayloadRefCalls {
  static constexpr PayloadRefKind kKind = PayloadRefKind::kPayloadRef;
  static constexpr absl::string_view kSummary = "payload_ref.remote_fetch_summary";
  using Spec = PayloadRefFetchSpec;

  using Response = v2::FetchPayloadRefChunkResponse;
  static grpc::Status call(v2::StoreDaemonService::Stub& stub, grpc::ClientContext* context,
                           const v2::FetchPayloadRefChunkRequest& request, Response* response) {
    return stub.FetchPayloadRefChunk(context, request, response);
  }
  static v2::FetchPayloadRefChunkRequest request(const Spec& spec, uint64_t offset,
                                                 uint64_t max_bytes) {
    v2::FetchPayloadRefChunkRequest request;
    request.set_payload_ref(spec.payload_ref);
    request.set_artifact_id(spec.artifact_id);
    request.set_offset(offset);
    request.set_max_bytes(max_bytes);
    if (!spec.operation_id.empty()) request.set_operation_id(spec.operation_id);
    return request;
  }
  static std::pair<absl::string_view, const std::string&> third_field(const Spec& spec) {
    return {" artifact_id=", spec.artifact_id};
  }
};

struct BatchPayloadRefCalls {
  static constexpr PayloadRefKind kKind = PayloadRefKind::kBatchPayloadRef;
  static constexpr absl::string_view kSummary = "batch_payload_ref.remote_fetch_summary";
  using Spec = BatchPayloadRefFetchSpec;

  using Response = v2::FetchBatchPayloadRefChunkResponse;
  static grpc::Status call(v2::StoreDaemonService::Stub& stub, grpc::ClientContext* context,
                           const v2::FetchBatchPayloadRefChunkRequest& request,
                           Response* response) {
    return stub.FetchBatchPayloadRefChunk(context, request, response);
  }
  static v2::FetchBatchPayloadRefChunkRequest request(const Spec& spec, uint64_t offset,
                                                      uint64_t max_bytes) {
    v2::FetchBatchPayloadRefChunkRequest request;
    request.set_batch_payload_ref(spec.batch_payload_ref);
    request.set_offset(offset);
    request.set_max_bytes(max_bytes);
    if (!spec.operation_id.empty()) request.set_operation_id(spec.operation_id);
    return request;
  }
  static std::pair<absl::string_view, const std::string&> third_field(const Spec& spec) {
    return {" transport_id=", spec.claims.transport_id};
  }
};

// A source whose reads are chunk RPCs on the issuer, over a channel of its own.
template <typename Calls>
class RemoteChunkSource final : public SeekableSource {
 public:
  using Spec = typename Calls::Spec;

  RemoteChunkSource(Spec spec, std::shared_ptr<grpc::Channel> channel)
      : spec_(std::move(spec)),
        channel_(std::move(channel)),
        stub_(v2::StoreDaemonService::NewStub(channel_)) {}

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    absl::StatusOr<uint64_t> n = read_at(cursor_, dst, len);
    if (n.ok()) cursor_ += *n;
    return n;
  }
  uint64_t total_bytes() override { return spec_.claims.payload_size; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    const uint64_t size = spec_.claims.payload_size;
    if (len == 0 || offset >= size) return 0;
    if (dst == nullptr) {
      return absl::InvalidArgumentError(absl::StrCat(wire::payload_ref_kind_name(Calls::kKind),
                                                     " read requires destination buffer"));
    }
    const absl::Time started = absl::Now();
    const uint64_t requested = std::min(size - offset, len);
    // One chunk call at a time, on the calling thread; the first failure ends the read.
    ChunkedPayloadRead read(Calls::kKind, offset, requested, size, dst);
    uint64_t chunk_rpcs = 0;
    absl::Duration rpc_time;
    while (!read.done()) {
      grpc::ClientContext context;
      set_rpc_deadline(context, spec_.fetch_deadline);
      const auto request = Calls::request(spec_, read.next_offset(),
                                          read.next_max_bytes(spec_.max_chunk_bytes));
      typename Calls::Response response;
      const absl::Time sent = absl::Now();
      const grpc::Status status = Calls::call(*stub_, &context, request, &response);
      rpc_time += absl::Now() - sent;
      ++chunk_rpcs;
      if (!status.ok()) return absl::UnavailableError(status.error_message());
      if (absl::Status accepted = read.accept(response); !accepted.ok()) return accepted;
    }
    if (VLOG_IS_ON(2)) {
      const auto [third_key, third_value] = Calls::third_field(spec_);
      VLOG(2) << Calls::kSummary << " direction=" << payload_ref_direction_text(spec_.direction)
              << " operation_id=" << spec_.operation_id << third_key << third_value
              << " issuer_address=" << spec_.issuer_address << " payload_bytes=" << size
              << " requested_bytes=" << requested << " chunk_rpcs=" << chunk_rpcs
              << " max_chunk_bytes=" << spec_.max_chunk_bytes
              << " rpc_ms=" << milliseconds(rpc_time)
              << " total_read_ms=" << milliseconds(absl::Now() - started);
    }
    return read.got();
  }

 private:
  // In this order, so that the stub goes before its channel and the channel before spec_.
  const Spec spec_;
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<v2::StoreDaemonService::Stub> stub_;
  uint64_t cursor_ = 0;
};

std::shared_ptr<grpc::Channel> issuer_channel(
    const std::string& address, std::shared_ptr<grpc::ChannelCredentials> credentials) {
  return materialization_target_storage::make_peer_daemon_channel(address, std::move(credentials));
}

class PayloadRefLoader final : public store::IArtifactLoader {
 public:
  explicit PayloadRefLoader(PayloadRefFetchSpec spec) : spec_(std::move(spec)) {}

  absl::Status initialize() override {
    initialized_ = true;
    return absl::OkStatus();
  }
  absl::StatusOr<uint64_t> size_bytes() override {
    if (!initialized_) return not_initialized();
    return spec_.claims.payload_size;
  }
  absl::StatusOr<std::unique_ptr<SeekableSource>> open_source() override {
    if (!initialized_) return not_initialized();
    return std::unique_ptr<SeekableSource>(std::make_unique<RemoteChunkSource<PayloadRefCalls>>(
        spec_, issuer_channel(spec_.issuer_address, spec_.channel_credentials)));
  }

 private:
  static absl::Status not_initialized() {
    return absl::FailedPreconditionError("PayloadRefLoader not initialized");
  }

  bool initialized_ = false;
  const PayloadRefFetchSpec spec_;
};

}  // namespace

absl::Time chunk_fetch_deadline(absl::Duration fetch_deadline, absl::Time now) {
  if (fetch_deadline == absl::InfiniteDuration()) return absl::InfiniteFuture();
  // A deadline of 0 (or under a millisecond, or negative) is one that has passed: the call
  // expires at once, never waits without a bound.
  const absl::Duration rpc = absl::Trunc(fetch_deadline, absl::Milliseconds(1));
  // Saturates at the infinite future when the sum is past what a time can hold.
  return now + rpc;
}

std::unique_ptr<store::IArtifactLoader> make_payload_ref_loader(PayloadRefFetchSpec spec) {
  return std::make_unique<PayloadRefLoader>(std::move(spec));
}

std::unique_ptr<SeekableSource> make_remote_batch_payload_ref_source(
    BatchPayloadRefFetchSpec spec) {
  std::shared_ptr<grpc::Channel> channel =
      issuer_channel(spec.issuer_address, spec.channel_credentials);
  return std::make_unique<RemoteChunkSource<BatchPayloadRefCalls>>(std::move(spec),
                                                                   std::move(channel));
}

}  // namespace marrowgate::daemon
