// Fast staging of bytes already in memory: the engine copies them into a host replica through a
// loader whose sources hash every byte they deliver, so the SHA-256 is computed in the same pass
// as the copy and the replica is never read back. The digest needs the bytes front to back: the
// hints ask for one load stream, and a source read out of order or twice fails the digest, so
// such a staging fails instead of describing bytes it did not hash in order.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/artifact_lowering.h"
#include "daemon/service/byte_artifacts/body_backing_internal.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "openssl/evp.h"

namespace marrowgate::daemon {
namespace {

using store::loader::DirectWriteGrant;
using store::runtime::ingestion::ArtifactLoweringResult;

EVP_MD_CTX* md(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

// Copies with stores that bypass the caches: bytes that nothing reads soon (a body staged by
// layout and size only) would otherwise first be read into the cache to be overwritten there.
void copy_streaming(uint8_t* dst, const uint8_t* src, uint64_t n) {
  constexpr uint64_t kMin = 256 << 10;  // below this a plain copy costs no more
  if (n < kMin) {
    std::memcpy(dst, src, n);
    return;
  }
  const uint64_t head = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
  std::memcpy(dst, src, head);
  uint64_t i = head;
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
  }
  std::memcpy(dst + i, src + i, n - i);
  _mm_sfence();  // the streamed stores are visible before the write is reported done
}

bool has_local_bytes(const LocalBytes& bytes) {
  return bytes.bytes != nullptr && bytes.data != nullptr && bytes.size != 0;
}

class FastCpuVerifiedSource final : public store::loader::SeekableSource {
 public:
  FastCpuVerifiedSource(LocalBytes bytes, std::shared_ptr<FastCpuDigestState> digest)
      : bytes_(std::move(bytes)), digest_(std::move(digest)) {}

  absl::StatusOr<uint64_t> read(void* dst, uint64_t len) override {
    if (cursor_ >= bytes_.size || len == 0) return 0;
    const uint64_t n = std::min(len, bytes_.size - cursor_);
    std::memcpy(dst, bytes_.data + cursor_, n);
    if (digest_ != nullptr) MG_RETURN_IF_ERROR(digest_->update(cursor_, dst, n));
    cursor_ += n;
    return n;
  }
  uint64_t total_bytes() override { return bytes_.size; }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    if (offset >= bytes_.size || len == 0) return 0;
    const uint64_t n = std::min(len, bytes_.size - offset);
    std::memcpy(dst, bytes_.data + offset, n);
    if (digest_ != nullptr) MG_RETURN_IF_ERROR(digest_->update(offset, dst, n));
    return n;
  }
  bool supports_direct_write() const override { return true; }
  // One window holds the whole range, or nothing is written (a range is never split across
  // windows). Each run is hashed right after it is copied, while it is still in the cache. A warm
  // window (the prefaulted host arena) takes the run in place; any other window of a memory file
  // takes it through a staging buffer and a file write.
  absl::StatusOr<uint64_t> direct_write(uint64_t src_offset, uint64_t dst_offset, uint64_t length,
                                        const DirectWriteGrant& grant) override {
    if (length == 0 || src_offset >= bytes_.size) return 0;
    if (dst_offset != src_offset) {
      return absl::InvalidArgumentError(
          "fast CPU verified source requires identity direct-write offsets");
    }
    const uint64_t n = std::min(length, bytes_.size - src_offset);
    if (!store::loader::one_window_holds(grant, dst_offset, n)) {
      return absl::InvalidArgumentError(
          "No direct-write window covers requested fast CPU verified range");
    }
    MG_RETURN_IF_ERROR(store::loader::for_each_window_piece(
        grant, dst_offset, n,
        [&](uint8_t* to, uint64_t done, uint64_t m) -> absl::Status {
          const uint8_t* from = bytes_.data + src_offset + done;
          if (digest_ == nullptr) {
            copy_streaming(to, from, m);
            return absl::OkStatus();
          }
          std::memcpy(to, from, m);
          return digest_->update(src_offset + done, to, m);
        },
        /*in_place_when_warm=*/true));
    return n;
  }

 private:
  const LocalBytes bytes_;
  const std::shared_ptr<FastCpuDigestState> digest_;
  uint64_t cursor_ = 0;
};

class FastCpuVerifiedInlineLoader final : public store::IArtifactLoader {
 public:
  FastCpuVerifiedInlineLoader(LocalBytes bytes, std::shared_ptr<FastCpuDigestState> digest)
      : bytes_(std::move(bytes)), digest_(std::move(digest)) {}

  absl::Status initialize() override {
    initialized_.store(true);
    return absl::OkStatus();
  }
  absl::StatusOr<uint64_t> size_bytes() override {
    MG_RETURN_IF_ERROR(check_());
    return bytes_.size;
  }
  absl::StatusOr<std::unique_ptr<store::loader::SeekableSource>> open_source() override {
    MG_RETURN_IF_ERROR(check_());
    return std::make_unique<FastCpuVerifiedSource>(bytes_, digest_);
  }

 private:
  absl::Status check_() const {
    if (!initialized_.load()) {
      return absl::FailedPreconditionError("FastCpuVerifiedInlineLoader not initialized");
    }
    if (!has_local_bytes(bytes_)) {
      return absl::FailedPreconditionError("FastCpuVerifiedInlineLoader requires local bytes");
    }
    return absl::OkStatus();
  }

  const LocalBytes bytes_;
  const std::shared_ptr<FastCpuDigestState> digest_;
  std::atomic<bool> initialized_{false};
};

}  // namespace

FastCpuDigestState::FastCpuDigestState(uint64_t expected_bytes)
    : expected_bytes_(expected_bytes), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr) != 1) {
    status_ = absl::InternalError("SHA256_Init failed during fast CPU body staging");
  }
}

FastCpuDigestState::~FastCpuDigestState() { EVP_MD_CTX_free(md(ctx_)); }

absl::Status FastCpuDigestState::update(uint64_t offset, const void* bytes, uint64_t length) {
  absl::MutexLock lock(&mu_);
  if (!status_.ok()) return status_;
  if (finalized_) return absl::FailedPreconditionError("stream digest already finalized");
  if (offset != streamed_bytes_) {
    status_ = absl::FailedPreconditionError(
        absl::StrCat("stream digest requires contiguous offsets: expected=", streamed_bytes_,
                     " actual=", offset));
    return status_;
  }
  if (length == 0) return absl::OkStatus();
  if (EVP_DigestUpdate(md(ctx_), bytes, length) != 1) {
    status_ = absl::InternalError("SHA256_Update failed during fast CPU body staging");
    return status_;
  }
  streamed_bytes_ += length;
  return absl::OkStatus();
}

absl::StatusOr<StreamDigestResult> FastCpuDigestState::finalize() {
  absl::MutexLock lock(&mu_);
  if (!status_.ok()) return status_;
  if (!finalized_) {
    if (streamed_bytes_ != expected_bytes_) {
      return absl::FailedPreconditionError(absl::StrCat(
          "stream digest incomplete: expected=", expected_bytes_, " streamed=", streamed_bytes_));
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(md(ctx_), out, &n) != 1 || n != 32) {
      return absl::InternalError("SHA256_Final failed during fast CPU body staging");
    }
    digest_.assign(reinterpret_cast<const char*>(out), n);
    digest_hex_ = common::to_lower_hex(out, n);
    finalized_ = true;
  }
  return StreamDigestResult{"sha256", digest_hex_, digest_, streamed_bytes_};
}

uint64_t FastCpuDigestState::streamed_bytes() const {
  absl::MutexLock lock(&mu_);
  return streamed_bytes_;
}

std::shared_ptr<FastCpuDigestState> make_fast_cpu_digest_state(uint64_t expected_bytes) {
  return std::make_shared<FastCpuDigestState>(expected_bytes);
}

namespace body_backing_internal {

std::unique_ptr<store::IArtifactLoader> make_fast_cpu_verified_loader(
    LocalBytes bytes, std::shared_ptr<FastCpuDigestState> digest) {
  return std::make_unique<FastCpuVerifiedInlineLoader>(std::move(bytes), std::move(digest));
}

namespace {

// The SHA-256 of the host replica's bytes, read once.
absl::StatusOr<std::string> hash_replica(store::StoreEngine& store,
                                         const store::loading::ReplicaKey& key) {
  MG_ASSIGN_OR_RETURN(std::unique_ptr<store::IArtifactLoader> loader,
                      store.make_local_replica_loader(key, common::memory::MemoryLocation::kCpu));
  MG_RETURN_IF_ERROR(loader->initialize());
  MG_ASSIGN_OR_RETURN(std::unique_ptr<store::loader::SeekableSource> source, loader->open_source());
  return store::runtime::ingestion::sha256_whole_source(*source);
}

}  // namespace

absl::StatusOr<StagedBody> finish_fast_execution(const BodyBackingManager& manager,
                                                 const StagingContext& context,
                                                 const std::shared_ptr<FastCpuDigestState>& digest,
                                                 ArtifactLoweringResult result) {
  if (!result.replica_handle.has_value()) {
    record_body_backing_outcome("stage", context.access_class, context.profile, "missing_replica");
    return absl::InternalError("fast CPU body staging did not return a replica handle");
  }
  const v2::PutIfAbsentInvariant& invariant = context.invariant;
  const store::loading::ReplicaKey key = result.replica_handle->key;
  auto fail = [&](absl::Status status) {
    // No body whose bytes were not hashed in order stays registered.
    (void)manager.store()->retire_replica(key);
    record_body_backing_outcome("stage", context.access_class, context.profile,
                                "fast_digest_error");
    return status;
  };
  VerifiedContentDescriptor content;
  BodyVerificationStamp stamp;
  if (digest == nullptr) {
    content = declared_content(invariant);
    stamp = make_stamp(kStampStaged, invariant.layout_id(), absl::Now());
  } else {
    absl::StatusOr<StreamDigestResult> streamed = digest->finalize();
    if (streamed.ok()) {
      content = make_verified_content_descriptor(invariant.layout_id(), invariant.byte_length(),
                                                 "sha256", streamed->digest_hex);
    } else if (digest->streamed_bytes() == 0) {
      // The engine filled the replica without reading the source. The put's declared digest,
      // recorded as verified here, would be checked against itself: bytes that differ from it
      // would be installed and served as verified under the put's content id (wrong data). So
      // the replica's bytes are hashed once, as regular staging does.
      absl::StatusOr<std::string> hashed = hash_replica(*manager.store(), key);
      if (!hashed.ok()) return fail(hashed.status());
      content = make_verified_content_descriptor(invariant.layout_id(), invariant.byte_length(),
                                                 "sha256", *hashed);
    } else {
      return fail(streamed.status());
    }
    stamp = make_stamp(kStampStreamDigest, invariant.layout_id(), absl::Now());
  }
  return manager.finish_body_backing(staged_body_tail(
      context,
      static_cast<uint32_t>(invariant.verification_mode() == 0 ? 1 : invariant.verification_mode()),
      *std::move(result.replica_handle), BackingIdentity{context.body_key, {}}, std::move(content),
      std::move(stamp)));
}

}  // namespace body_backing_internal

absl::StatusOr<StagedBody> BodyBackingManager::stage_body_fast_cpu(
    std::string artifact_id, const v2::PutIfAbsentInvariant& invariant, LocalBytes bytes,
    uint8_t mode, std::string transport_request_id, BodyAccessClass access_class, uint8_t transient,
    std::optional<store::ResolvedStorePolicy> policy) const {
  if (artifact_id.empty()) {
    return absl::InvalidArgumentError("artifact_id is required for fast CPU body staging");
  }
  if (invariant.layout_id().empty()) {
    return absl::InvalidArgumentError("invariant.layout_id is required for fast CPU body staging");
  }
  if (!has_local_bytes(bytes)) {
    return absl::InvalidArgumentError("fast CPU body staging requires local source bytes");
  }
  if (bytes.size != invariant.byte_length()) {
    return absl::InvalidArgumentError(
        "fast CPU body staging source size does not match invariant.byte_length");
  }
  body_backing_internal::StagingContext context;
  MG_ASSIGN_OR_RETURN(context.policy, resolve_body_policy(access_class, transient, policy));
  context.invariant = invariant;
  context.access_class = access_class;
  context.profile = body_backing_profile_for(transient, access_class, context.policy);
  if (context.profile.preferred_residency == 1) {
    BodyStagingRequest regular;
    regular.artifact_id = std::move(artifact_id);
    regular.invariant = invariant;
    regular.loader = std::make_unique<store::InlineBufferLoader>(
        std::shared_ptr<const uint8_t>(bytes.bytes, bytes.data), bytes.size);
    regular.mode = mode;
    regular.transport_request_id = std::move(transport_request_id);
    regular.access_class = access_class;
    regular.transient = transient;
    regular.policy = std::move(policy);
    return stage_body(regular);
  }

  absl::StatusOr<BodyPlace> place = limit_.reserve_one();
  if (!place.ok()) {
    record_body_backing_outcome("stage", access_class, context.profile, "body_limit");
    return place.status();
  }
  context.place = *std::move(place);
  std::shared_ptr<FastCpuDigestState> digest =
      invariant.verification_mode() < 2 ? make_fast_cpu_digest_state(bytes.size) : nullptr;
  context.body_key = make_body_key(artifact_id, invariant);
  if (digest != nullptr) retire_evicted_replica_(context.body_key);
  ArtifactLoweringRequest lowering = body_backing_internal::body_lowering_request(
      artifact_id, invariant, context.body_key, transport_request_id, mode, /*on_gpu=*/false);
  lowering.source_loader =
      body_backing_internal::make_fast_cpu_verified_loader(std::move(bytes), digest);
  // One reader, front to back: the digest takes contiguous offsets only, so parallel streams
  // would fail every strict put of this road.
  lowering.hints.load_streams = 1;
  absl::StatusOr<store::runtime::ingestion::ArtifactLoweringPlan> plan =
      lower_to_artifact_plan(lowering);
  if (!plan.ok()) {
    record_body_backing_outcome("stage", access_class, context.profile, "fast_ingest_error");
    return plan.status();
  }
  absl::StatusOr<ArtifactLoweringResult> result =
      store_->execute_artifact_lowering_plan(*std::move(plan));
  if (!result.ok()) {
    record_body_backing_outcome("stage", access_class, context.profile, "fast_ingest_error");
    return result.status();
  }
  return body_backing_internal::finish_fast_execution(*this, context, digest, *std::move(result));
}

}  // namespace marrowgate::daemon
