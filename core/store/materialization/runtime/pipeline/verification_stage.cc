#include "core/store/materialization/runtime/pipeline/verification_stage.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/parallel_leaf_hasher.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/materialization/dataplane/verification/segment_chain_hasher.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "core/store/materialization/dataplane/verification/verify_metadata.h"
#include "core/store/replica/replica.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/replica/replica_view_memory.h"
#include "core/store/runtime/context/runtime_context.h"
#include "core/store/runtime/metadata/artifact_id.h"
#include "glog/logging.h"

namespace marrowgate::store::materialization::runtime::pipeline {
namespace {

using common::memory::MemoryLocation;

constexpr uint64_t kLeafBytes = kDigestLeafBytes;
constexpr char kDescriptorFile[] = "artifact_descriptor.json";
constexpr uint8_t kReadOnlySource = 2;
constexpr uint8_t kExportNever = 1;
constexpr uint8_t kFullDigestForced = 2;

bool present(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

MemoryLocation location_of(const IngestionContext& ctx) {
  return ctx.is_gpu_target ? MemoryLocation::kGpu : MemoryLocation::kCpu;
}

std::optional<int32_t> device_of(const IngestionContext& ctx) {
  if (ctx.is_gpu_target) return ctx.device_ordinal;
  return std::nullopt;
}

bool descriptor_exists(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir / kDescriptorFile, ec);
}

// Where the loaded bytes are: the GPU allocation's base or the first host pointer, with what
// keeps it alive (the device allocation, or a read pin of the host region that keeps it mapped and
// its pages resident); null when there is none. A retire or clear while the bytes are read frees
// nothing under the reader.
struct LoadedBytes {
  const void* data = nullptr;
  std::shared_ptr<const void> owner;
};

LoadedBytes loaded_bytes(const IngestionContext& ctx) {
  LoadedBytes out;
  replica::ReplicaLoadController* controller = ctx.replica->load_controller();
  if (ctx.is_gpu_target) {
    absl::StatusOr<replica::ReplicaLoadController::GpuAllocationView> view =
        controller->gpu_allocation_view();
    if (view.ok() && view->base != nullptr) {
      out.data = view->base;
      out.owner = view->memory;
    }
    return out;
  }
  absl::StatusOr<replica::ReplicaLoadController::HeldHostBytes> held =
      controller->hold_host_bytes(/*loaded_only=*/true);
  if (!held.ok() || held->base == nullptr) return out;
  out.data = held->base;
  out.owner = std::move(held->pin);
  return out;
}

// Takes the loaded location out of service before the failure goes back: nothing may serve
// bytes that failed (or could not be given) their check, and a location left loaded would be
// handed to the next request for the key.
absl::Status retire_and_fail(IngestionContext& ctx, absl::Status status) {
  // Hashers still reading the loaded bytes stop before they leave service.
  ctx.load_hasher.reset();
  ctx.load_hasher_base = nullptr;
  ctx.chain_hasher.reset();
  if (ctx.replica != nullptr) {
    // Verbose, not ERROR: at ERROR one refused load wrote three lines (this, the service's
    // WARNING and the request's INFO) at levels and codes other than the answer its caller gets;
    // the request's refusal line is the failure's one line.
    VLOG(1) << "VerificationStage: retiring artifact_id=" << ctx.artifact_id
            << " location=" << (ctx.is_gpu_target ? "gpu" : "cpu") << ": " << status;
    ctx.replica->load_controller()->retire(location_of(ctx), std::string(status.message()));
  }
  return status;
}

void record_view_data_hash(IngestionContext& ctx) {
  if (!ctx.view_plan.has_value() || ctx.view_plan->is_identity) return;
  if (ctx.runtime_context == nullptr || ctx.runtime_context->view_hash_computer() == nullptr) {
    return;
  }
  if (ctx.replica == nullptr) return;
  replica::ReplicaViewMemory memory(*ctx.replica->load_controller());
  std::optional<std::string> text = verification::hash_replica_view(
      memory, static_cast<uint8_t>(ctx.location_kind), ctx.view_plan->total_bytes, device_of(ctx));
  if (text.has_value()) ctx.view_data_multihash = std::move(text);
}

// One line per decile of the host digest, the last at 100 %.
class DigestProgress {
 public:
  DigestProgress(std::string artifact_id, uint64_t size)
      : artifact_id_(std::move(artifact_id)), size_(size) {}
  void operator()(uint64_t processed, uint64_t total) {
    if (total == 0) return;
    const int64_t decile = static_cast<int64_t>(processed * 10 / total);
    if (decile == last_decile_ || (decile == 0 && processed != total)) return;
    last_decile_ = decile;
    const uint64_t scaled = std::min(
        size_, static_cast<uint64_t>(static_cast<unsigned __int128>(processed) * size_ / total));
    const uint64_t percent = size_ == 0 ? 0 : scaled * 100 / size_;
    LOG(INFO) << "full_digest_progress artifact_id=" << artifact_id_
              << " location=cpu processed_bytes=" << scaled << "/" << size_
              << " percent=" << percent;
  }

 private:
  const std::string artifact_id_;
  const uint64_t size_;
  int64_t last_decile_ = -1;
};

// The data multihash of the loaded bytes. With `required` (a trusted multihash to compare with,
// or a forced digest) a digest that cannot be computed is an error: skipping the comparison would
// hand out bytes that nobody checked as if they had passed. Otherwise a failure is logged and the
// stage goes on without one, and no loaded memory means nothing to hash.
absl::Status compute_digest(IngestionContext& ctx, bool required) {
  // The hasher that ran beside the load is finished here or dropped on every way out.
  std::shared_ptr<common::ParallelLeafHasher> early = std::move(ctx.load_hasher);
  const void* early_base = std::exchange(ctx.load_hasher_base, nullptr);
  absl::StatusOr<uint64_t> size = ctx.replica->artifact_size();
  if (!size.ok() || *size == 0) {
    if (!required) return absl::OkStatus();
    return size.ok() ? absl::FailedPreconditionError("Data multihash needs a non-empty replica")
                     : size.status();
  }
  const absl::Time start = absl::Now();
  const char* where = ctx.is_gpu_target ? "GPU" : "CPU";
  LoadedBytes bytes = loaded_bytes(ctx);
  std::optional<absl::StatusOr<std::string>> digest;  // empty: nothing was hashed
  if (bytes.data != nullptr && ctx.is_gpu_target) {
    digest = verification::compute_data_multihash_from_gpu_memory(bytes.data, *size,
                                                                  ctx.device_ordinal, kLeafBytes);
  } else if (bytes.data != nullptr) {
    DigestProgress progress(ctx.artifact_id, *size);
    auto report = [&progress](uint64_t done, uint64_t total) { progress(done, total); };
    if (early != nullptr && early_base == bytes.data) {
      const uint64_t overlapped = early->leaves_hashed_before_finish();
      digest = early->finish(report);
      VLOG(1) << "full_digest_overlap artifact_id=" << ctx.artifact_id
              << " leaves_hashed_during_load=" << overlapped;
    } else {
      early.reset();
      digest = common::compute_data_multihash_parallel(
          bytes.data, *size, common::hashing_executor(), {.leaf_size = kLeafBytes}, report);
    }
  } else if (required) {
    digest = absl::FailedPreconditionError(absl::StrCat("no loaded ", where, " memory to hash"));
  }
  if (digest.has_value() && !digest->ok() && !required) {
    LOG(WARNING) << "Data multihash computation (" << where << ") failed: " << digest->status();
  }
  LOG(INFO) << "full_digest_complete artifact_id=" << ctx.artifact_id
            << " location=" << (ctx.is_gpu_target ? "gpu" : "cpu")
            << " duration=" << absl::FormatDuration(absl::Now() - start);
  if (!digest.has_value()) return absl::OkStatus();
  if (digest->ok()) {
    ctx.computed_data_multihash = **std::move(digest);
    return absl::OkStatus();
  }
  if (!required) return absl::OkStatus();
  return absl::Status(digest->status().code(),
                      absl::StrCat("Data multihash computation (", where,
                                   ") failed: ", digest->status().message()));
}

bool disk_early_exit(const IngestionContext& ctx) {
  const loading::MaterializeHints& hints = ctx.hints;
  return hints.source_write_policy == kReadOnlySource && hints.export_policy == kExportNever &&
         hints.full_digest_mode != kFullDigestForced;
}

// A non-identity view holds the view's bytes, not the artifact's: the artifact's data multihash
// (the descriptor's, or one to be written into a new descriptor) says nothing about them.
// Compared with it, every view load from disk would be refused; written into a descriptor, the
// view's digest would stand as the artifact's.
bool loads_a_view(const IngestionContext& ctx) {
  return ctx.view_plan.has_value() && !ctx.view_plan->is_identity;
}

// The data multihash that a whole-artifact load must have, from a source other than the one
// that sent the bytes: the data component of an "mi2:" id.
std::optional<std::string> id_data_multihash(const IngestionContext& ctx) {
  if (loads_a_view(ctx)) return std::nullopt;
  if (!artifact_id::is_mi2(ctx.artifact_id)) return std::nullopt;
  absl::StatusOr<rules::Mi2Components> parts = rules::split_mi2_artifact_id(ctx.artifact_id);
  if (!parts.ok() || parts->data_multihash.empty()) return std::nullopt;
  return parts->data_multihash;
}

// What the loaded bytes of a disk load are compared with: the descriptor's data multihash (or
// the one the request services recorded for the directory), else the one an "mi2:" id carries,
// so that a content-addressed load whose descriptor names none is still checked (else bytes that
// are not what their id names would be served under it).
std::optional<std::string> trusted_disk_multihash(const IngestionContext& ctx) {
  if (loads_a_view(ctx)) return std::nullopt;
  if (present(ctx.disk_source.data_multihash)) return ctx.disk_source.data_multihash;
  return id_data_multihash(ctx);
}

bool disk_digest_needed(const IngestionContext& ctx) {
  if (loads_a_view(ctx)) return false;
  const bool trusted = trusted_disk_multihash(ctx).has_value();
  const bool read_only = ctx.hints.source_write_policy == kReadOnlySource;
  const bool forced = ctx.hints.full_digest_mode == kFullDigestForced;
  const bool safetensors = ctx.disk_source.has_safetensors;
  return forced || (trusted ? (!read_only && safetensors) : safetensors);
}

absl::Status compute_full_digest_if_needed(IngestionContext& ctx) {
  const bool trusted = trusted_disk_multihash(ctx).has_value();
  const bool read_only = ctx.hints.source_write_policy == kReadOnlySource;
  const bool forced = ctx.hints.full_digest_mode == kFullDigestForced;
  const bool safetensors = ctx.disk_source.has_safetensors;
  if (trusted && read_only && safetensors && !forced) {
    VLOG(1) << "Skipping safetensors full digest for artifact_id=" << ctx.artifact_id
            << " (trusted existing data_multihash under read-only source policy)";
  }
  if (!disk_digest_needed(ctx)) {
    ctx.load_hasher.reset();
    return absl::OkStatus();
  }
  return compute_digest(ctx, /*required=*/forced || trusted);
}

absl::Status ensure_metadata(IngestionContext& ctx, const std::string& view_id, uint64_t size) {
  // The chains hashed beside the load serve the whole artifact's bytes only.
  std::shared_ptr<loader::verification::SegmentChainHasher> chains = std::move(ctx.chain_hasher);
  LoadedBytes bytes = loaded_bytes(ctx);
  if (bytes.data == nullptr) return absl::OkStatus();
  verification::MemoryView view{static_cast<uint8_t>(ctx.location_kind), bytes.data, size,
                                device_of(ctx)};
  std::optional<loader::verification::ChainHashes> hashed;
  if (chains != nullptr && view_id.empty() && !ctx.is_gpu_target && chains->data() == bytes.data &&
      chains->size() == size) {
    const absl::Time start = absl::Now();
    hashed = chains->finish();
    const loader::verification::SegmentChainHasher::Stats stats = chains->stats();
    VLOG(1) << "verification_chains_overlap artifact_id=" << ctx.artifact_id
            << " complete=" << (hashed.has_value() ? 1 : 0) << " from_copy=" << stats.from_copy
            << " read_during_load=" << stats.read_during_load
            << " read_at_finish=" << stats.read_at_finish
            << " finish_ms=" << absl::ToDoubleMilliseconds(absl::Now() - start);
  }
  chains.reset();
  return verification::verify_or_generate_verification_metadata(
      ctx.disk_source.resolved_dir, view_id, view, common::hashing_executor(),
      hashed.has_value() ? &*hashed : nullptr);
}

uint64_t artifact_bytes(const IngestionContext& ctx) {
  if (ctx.total_size_bytes != 0) return ctx.total_size_bytes;
  if (ctx.replica == nullptr) return 0;
  return ctx.replica->artifact_size().value_or(0);
}

// A disk load's bytes that are not what the directory's descriptor or the id says they are:
// the data files changed since the import (in place, their fingerprints kept, or the check would
// have refused the load before). The directory is marked so that its next import hashes the data
// anew instead of trusting the descriptor (a read-only load that trusts it skips the digest and
// would serve the changed files as checked), and the failure names it. Other failures pass as
// they are.
absl::Status name_refuted_directory(const IngestionContext& ctx, absl::Status status) {
  if (!absl::IsDataLoss(status) || !absl::StartsWith(status.message(), "ARTIFACT_ID_MISMATCH:")) {
    return status;
  }
  const PreparedDiskSource& disk = ctx.disk_source;
  verification::mark_descriptor_refuted(disk.resolved_dir);
  const std::filesystem::path& shown =
      disk.directory != nullptr ? disk.directory->path : disk.caller_source.path;
  return absl::DataLossError(absl::StrCat(status.message(), "; the files of ", shown.string(),
                                          " changed since its import: import it again"));
}

absl::Status verify_disk(IngestionContext& ctx) {
  const loading::MaterializeHints& hints = ctx.hints;
  const bool read_only = hints.source_write_policy == kReadOnlySource;
  if (disk_early_exit(ctx)) {
    ctx.load_hasher.reset();
    return absl::OkStatus();
  }
  record_view_data_hash(ctx);
  if (absl::Status s = compute_full_digest_if_needed(ctx); !s.ok()) {
    return retire_and_fail(ctx, std::move(s));
  }
  const PreparedDiskSource& disk = ctx.disk_source;
  if (const std::optional<std::string> expected = trusted_disk_multihash(ctx);
      expected.has_value() && ctx.computed_data_multihash.has_value()) {
    if (*expected != *ctx.computed_data_multihash) {
      absl::Status mismatch =
          absl::DataLossError("ARTIFACT_ID_MISMATCH: data_multihash does not match loaded data");
      return retire_and_fail(ctx, name_refuted_directory(ctx, std::move(mismatch)));
    }
    ctx.bytes_verified = true;
  }
  const std::filesystem::path& dir = disk.resolved_dir;
  if (!read_only && hints.variant.has_value() && hints.variant->view_id.has_value()) {
    if (!hints.variant->view_id->empty() && descriptor_exists(dir)) {
      const uint64_t view_size = ctx.view_plan.has_value() ? ctx.view_plan->total_bytes : 0;
      MG_RETURN_IF_ERROR(
          name_refuted_directory(ctx, ensure_metadata(ctx, *hints.variant->view_id, view_size)));
    }
  } else if (!read_only && !hints.variant.has_value()) {
    if (descriptor_exists(dir) && ctx.replica != nullptr) {
      if (const uint64_t size = artifact_bytes(ctx); size != 0) {
        MG_RETURN_IF_ERROR(name_refuted_directory(ctx, ensure_metadata(ctx, "", size)));
      }
    }
  }
  if (read_only || !disk.has_safetensors || loads_a_view(ctx)) return absl::OkStatus();
  if (descriptor_exists(dir)) return absl::OkStatus();
  if (!ctx.index_multihash.has_value() || !ctx.computed_data_multihash.has_value()) {
    return absl::FailedPreconditionError("Cannot write descriptor without index/data multihash");
  }
  return verification::write_artifact_descriptor(
      dir, *ctx.index_multihash, *ctx.computed_data_multihash,
      verification::DescriptorHashParams{artifact_bytes(ctx), "json"});
}

absl::Status verify_p2p(IngestionContext& ctx) {
  // The hasher that ran beside the peer's writes (when the id names the digest) serves the
  // digest below; every other way out drops it.
  absl::Cleanup drop_hasher = [&ctx] {
    ctx.load_hasher.reset();
    ctx.load_hasher_base = nullptr;
  };
  const std::string& json = ctx.p2p_source.verification_json;
  const bool view = ctx.view_plan.has_value() && !ctx.view_plan->is_identity;
  if (!json.empty()) {
    absl::StatusOr<loader::verification::VerificationInfo> metadata =
        loader::verification::parse_verification_metadata(json);
    if (!metadata.ok()) {
      return retire_and_fail(ctx, absl::DataLossError("verification_json parse failed"));
    }
    const uint64_t view_size = view ? ctx.view_plan->total_bytes : 0;
    if (view && view_size != 0 && view_size != metadata->artifact_size) {
      const std::string view_id =
          ctx.hints.variant.has_value() && ctx.hints.variant->view_id.has_value()
              ? *ctx.hints.variant->view_id
              : "<unknown>";
      LOG(INFO) << "verify_p2p: skipping incompatible canonical verification metadata for view "
                   "materialization"
                << " artifact_id=" << ctx.artifact_id << " expected_view_size=" << view_size
                << " verification_size=" << metadata->artifact_size << " view_id=" << view_id
                << " need_view_data_hash=" << (ctx.hints.need_view_data_hash ? 1 : 0);
    } else if (absl::Status s = ctx.replica->verify(location_of(ctx), *metadata); !s.ok()) {
      return retire_and_fail(ctx, absl::DataLossError(s.message()));
    }
  }
  // The peer's own metadata proves nothing on its own: a peer that sends wrong bytes with
  // metadata describing them would pass. Check against what the id or the grant says the bytes
  // are.
  if (std::optional<std::string> trusted = id_data_multihash(ctx); trusted.has_value()) {
    if (absl::Status s = compute_digest(ctx, /*required=*/true); !s.ok()) {
      return retire_and_fail(ctx, std::move(s));
    }
    if (ctx.computed_data_multihash != trusted) {
      return retire_and_fail(
          ctx,
          absl::DataLossError("ARTIFACT_ID_MISMATCH: data_multihash does not match loaded data"));
    }
    ctx.bytes_verified = true;
  }
  record_view_data_hash(ctx);
  if (view && present(ctx.p2p_source.expected_view_data_hash)) {
    if (!ctx.view_data_multihash.has_value()) {
      replica::ReplicaViewMemory memory(*ctx.replica->load_controller());
      ctx.view_data_multihash =
          verification::hash_replica_view(memory, static_cast<uint8_t>(ctx.location_kind),
                                          ctx.view_plan->total_bytes, device_of(ctx));
    }
    if (ctx.view_data_multihash != ctx.p2p_source.expected_view_data_hash) {
      return retire_and_fail(
          ctx, absl::DataLossError("VIEW_DATA_HASH_MISMATCH: view data hash does not match the "
                                   "loaded view"));
    }
    ctx.bytes_verified = true;
  }
  return absl::OkStatus();
}

}  // namespace

bool verification_checks_artifact_metadata(const IngestionContext& ctx) {
  return ctx.source_kind == 0 && !ctx.is_gpu_target &&
         ctx.hints.source_write_policy != kReadOnlySource && !ctx.hints.variant.has_value() &&
         descriptor_exists(ctx.disk_source.resolved_dir);
}

bool artifact_metadata_recorded(const IngestionContext& ctx) {
  std::error_code ec;
  return std::filesystem::exists(
      ctx.disk_source.resolved_dir / loader::verification::verification_metadata_file_name(""), ec);
}

bool verification_digests_loaded_bytes(const IngestionContext& ctx) {
  if (ctx.source_kind == 0) return !disk_early_exit(ctx) && disk_digest_needed(ctx);
  return id_data_multihash(ctx).has_value();
}

absl::Status run_verification_stage(IngestionContext& ctx) {
  // The chains hashed beside the load are used by the metadata check or dropped on every way out.
  absl::Cleanup drop_chains = [&ctx] { ctx.chain_hasher.reset(); };
  if (ctx.replica == nullptr) return absl::FailedPreconditionError("no replica to verify");
  if (ctx.source_kind == 0) return verify_disk(ctx);
  return verify_p2p(ctx);
}

}  // namespace marrowgate::store::materialization::runtime::pipeline
