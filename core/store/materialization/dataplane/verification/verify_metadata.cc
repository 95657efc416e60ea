/*
 * Checks the bytes of a memory view against the metadata file kept in the artifact's directory, or
 * derives and writes that metadata when none can be used. The entry point takes the artifact's
 * guard, fills one MetadataCall and passes it through the find, check and regenerate steps, which
 * tell each other what is left to do through its flags. A file on disk wins over the process-wide
 * cache, which is used when the file is absent. Bytes that do not match end the call with DataLoss
 * and leave the metadata alone, while a file that fails to load or names another byte space leads
 * to regeneration. A failed write is logged and does not fail the call.
 */
#include "core/store/materialization/dataplane/verification/verify_metadata.h"

#include <fcntl.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/hex.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"
#include "core/store/materialization/dataplane/verification/artifact_verifier.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "glog/logging.h"

// Lock order: the per-artifact guard, then the cache mutex; the cache mutex is never held while
// hashing, verifying or writing.
namespace marrowgate::store::verification {
namespace {

namespace fs = std::filesystem;
using loader::verification::ArtifactVerifier;
using loader::verification::VerificationInfo;

// One entry per artifact key and byte space, shared by the whole process. Records are copied in
// and out under the mutex, so no caller holds a reference into the map, which may move its
// elements when it grows. Entries stay until they are erased.
class VerificationMetadataCache {
 public:
  static VerificationMetadataCache& instance() {
    // Allocated once and never deleted, so no destructor runs at process exit while another thread
    // may still use the cache.
    static auto* cache = new VerificationMetadataCache();
    return *cache;
  }
  std::optional<VerificationInfo> get(const std::string& key) {
    absl::MutexLock lock(&mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const std::string& key, const VerificationInfo& info) {
    absl::MutexLock lock(&mu_);
    map_[key] = info;
  }
  void erase(const std::string& key) {
    absl::MutexLock lock(&mu_);
    map_.erase(key);
  }

 private:
  absl::Mutex mu_;
  absl::flat_hash_map<std::string, VerificationInfo> map_ ABSL_GUARDED_BY(mu_);
};

std::string keys_text(const VerificationInfo& info) {
  return absl::StrFormat("[0x%016x, 0x%016x, 0x%016x]", info.key_values[0], info.key_values[1],
                         info.key_values[2]);
}

// Reads through the descriptor it opened, with a size bound, then leaves the signature check to
// the parser. O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO without a
// writer. The caller treats each error from here alike: it logs it and regenerates.
absl::StatusOr<VerificationInfo> load_metadata_file(const fs::path& path) {
  absl::StatusOr<common::PathBeneath> file = common::open_as_named(path, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) {
    return absl::PermissionDeniedError(
        absl::StrCat("Failed to open verification metadata at '", path.string(), "'"));
  }
  // A file that cannot be read whole (one past the bound among them) is a bad file, regenerated
  // as one that does not parse is.
  absl::StatusOr<std::string> text =
      common::read_opened_file(file->fd.get(), path, loader::kMaxVerificationFileBytes);
  if (!text.ok()) return absl::InvalidArgumentError(text.status().message());
  if (text->empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Verification metadata at '", path.string(), "' is empty"));
  }
  return loader::verification::parse_verification_metadata(*text);
}

// Logs up to 16 bytes of "tensor.data_0" at the offset a verifier message names.
void log_host_bytes(const fs::path& dir, const std::string& message) {
  const fs::path part = dir / "tensor.data_0";
  std::error_code ec;
  // The error_code form does not throw; this is a logging aid on a path that is already failing.
  if (!fs::exists(part, ec)) return;
  uint64_t offset = 0;
  // Skips the 7 characters of "offset " and builds the decimal number digit by digit: "offset
  // 4096" goes 4, 40, 409, 4096. A message without that word logs nothing.
  if (size_t at = message.find("offset "); at != std::string::npos) {
    for (size_t i = at + 7;
         i < message.size() && std::isdigit(static_cast<unsigned char>(message[i])); ++i) {
      offset = offset * 10 + static_cast<uint64_t>(message[i] - '0');
    }
  } else {
    return;
  }
  // These bytes come from the file on disk, not from the memory that was verified, so the log
  // shows what the file holds at that place.
  std::ifstream in(part, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  char bytes[16];
  in.read(bytes, sizeof(bytes));
  // Near the end of the file fewer than 16 bytes arrive; at or past the end none do, and nothing
  // is logged.
  const std::streamsize n = in.gcount();
  if (n > 0) {
    LOG(ERROR) << "Host bytes at offset=" << offset << " (" << n << " bytes): ["
               << common::to_spaced_lower_hex(bytes, static_cast<size_t>(n)) << "]";
  }
}

const char* flag(bool b) { return b ? "true" : "false"; }

// One call: what it checks (the view's bytes as `ptrs`/`sizes`, on `device` or the host), the
// metadata it checks against, and what it did for the status lines.
struct MetadataCall {
  std::string key;  // the descriptor's artifact id, else the directory's path
  std::string byte_space_id;
  std::string cache_key;
  fs::path path;  // the metadata file
  // Negative means host memory.
  int32_t device = -1;
  // Left empty when the view has no readable bytes; the steps then neither verify nor generate.
  std::vector<const void*> ptrs;
  std::vector<uint64_t> sizes;
  // Borrowed from the caller, as is `hashed`, and used only while the call runs.
  const common::Executor::KeepAlive* executor = nullptr;
  const loader::verification::ChainHashes* hashed = nullptr;
  // Set from the file or the cache, dropped when it belongs to another byte space, and set again
  // by regeneration.
  std::optional<VerificationInfo> metadata;
  // needs_persist means the disk has no usable file for this metadata; must_regenerate means there
  // is no metadata to check against.
  bool needs_persist = false, must_regenerate = false;
  bool reused = false, regenerated = false, cache_hit = false;
  // cached_persist marks a write made by the entry point's last step, as opposed to the one inside
  // regeneration.
  bool write_attempted = false, write_succeeded = false, cached_persist = false;
  // Stays -1 in the status line when no write was tried.
  double write_ms = -1;
  // OK by default, so it says something only once write_attempted is set.
  absl::Status write_status;
};

// The key metadata is kept under: the descriptor's artifact id, else the directory's canonical
// (or, failing that, normal) path.
absl::StatusOr<std::string> metadata_key(const fs::path& dir) {
  // A descriptor that cannot be read ends the call here; one without an id falls through to the
  // path.
  MG_ASSIGN_OR_RETURN(std::optional<std::string> descriptor_id, read_descriptor_artifact_id(dir));
  if (descriptor_id.has_value()) return *descriptor_id;
  std::error_code ec;
  // Resolves symlinks and accepts a path whose tail does not exist, so two names of one directory
  // give the same key and with it the same guard and cache entries.
  fs::path canonical = fs::weakly_canonical(dir, ec);
  return (ec ? dir.lexically_normal() : canonical).string();
}

// The device a GPU view is read on (made current, its work finished); -1 for host memory.
absl::StatusOr<int32_t> prepare_view_device(const MemoryView& view) {
  if (view.location_kind != kMemoryLocationGpu) return -1;
  if (!view.device.has_value()) {
    // A device address without its device would be read as host memory.
    return absl::InvalidArgumentError("GPU memory view without a device ordinal");
  }
  const int32_t device = *view.device;
  // Must come before the synchronise call, which waits for the work of the current device.
  absl::Status s = cuda::set_device(device);
  if (!s.ok()) {
    LOG(ERROR) << "Failed to set CUDA device before verification: " << s;
    return s;
  }
  // Without this wait, copies still running on the device could be hashed half done.
  s = cuda::device_synchronize();
  if (!s.ok()) {
    LOG(ERROR) << "device_synchronize failed before verification: " << s;
    return s;
  }
  return device;
}

// The metadata to check against: the file's when it exists (a file that fails to load is
// regenerated and persisted), else the cached one, else none (regenerated).
void find_metadata(MetadataCall& call, bool absent, const std::optional<VerificationInfo>& cached) {
  auto& cache = VerificationMetadataCache::instance();
  if (!absent) {
    auto loaded = load_metadata_file(call.path);
    if (loaded.ok()) {
      call.metadata = *loaded;
      // The file replaces whatever was cached, so a later call that finds the file gone falls back
      // to its latest loaded content.
      cache.put(call.cache_key, *loaded);
      call.needs_persist = false;
    } else {
      LOG(WARNING) << "Failed to load verification metadata at '" << call.path.string()
                   << "': " << loaded.status();
      // Otherwise a later call that finds the file gone could bring back the older record, for
      // instance when this call has no bytes to regenerate from.
      cache.erase(call.cache_key);
      call.must_regenerate = true;
      call.needs_persist = true;
    }
  } else if (cached.has_value()) {
    // needs_persist is still true from the entry point because the file is absent, so once the
    // bytes pass, the last step writes this record back to disk.
    call.metadata = cached;
    call.cache_hit = true;
  } else {
    call.must_regenerate = true;
  }
}

// Signs `info` and writes it to the metadata file atomically (cached once written); whether it
// was written.
bool write_metadata(MetadataCall& call, VerificationInfo& info) {
  // The serialised text computes its own signature; this call puts the signature into `info`, the
  // copy that goes into the cache.
  loader::verification::sign_verification_metadata(info);
  const std::string text = loader::verification::serialize_verification_metadata(info);
  const absl::Time w0 = absl::Now();
  call.write_status = loader::verification::write_verification_metadata_atomically(
      call.path.string(), text.data(), text.size());
  call.write_ms = absl::ToDoubleMilliseconds(absl::Now() - w0);
  call.write_attempted = true;
  // On failure needs_persist keeps its value, which is what lets the entry point try once more.
  if (call.write_status.ok()) {
    VerificationMetadataCache::instance().put(call.cache_key, info);
    call.write_succeeded = true;
    call.needs_persist = false;
  }
  return call.write_status.ok();
}

// Checks the bytes against metadata of this byte space; metadata of another byte space is
// dropped for regeneration. DataLoss on a mismatch.
absl::Status check_against_metadata(MetadataCall& call, const fs::path& dir) {
  // Refers into call.metadata, so it must not be used after the reset further down.
  const VerificationInfo& metadata = *call.metadata;
  LOG(INFO) << "verification_utils: using cached metadata artifact_size=" << metadata.artifact_size
            << " key_values=" << keys_text(metadata);
  // Sanitised file names can collide: "a/b" and "a b" both give "verification.view_a_b.json". The
  // recorded id tells whose metadata the file holds.
  if (metadata.byte_space_id != call.byte_space_id) {
    LOG(WARNING) << "Verification metadata at '" << call.path.string()
                 << "' recorded for artifact '" << call.key << "' byte_space_id='"
                 << metadata.byte_space_id << "', expected '" << call.byte_space_id
                 << "'; regenerating.";
    VerificationMetadataCache::instance().erase(call.cache_key);
    call.metadata.reset();
    call.must_regenerate = true;
    // OK with must_regenerate set sends the entry point on to regeneration.
    return absl::OkStatus();
  }
  // Without bytes, metadata with the right byte space id is accepted as it stands and still counts
  // as reused.
  if (!call.ptrs.empty()) {
    absl::Status s = ArtifactVerifier::verify(call.ptrs, call.sizes, metadata, 2, call.device,
                                              *call.executor, call.hashed);
    if (!s.ok()) {
      LOG(ERROR) << "verification failed for artifact='" << call.key << "' byte_space='"
                 << call.byte_space_id << "' status=" << s;
      log_host_bytes(dir, std::string(s.message()));
      // Whatever code the verifier gave, the caller sees DataLoss. The file and the cache entry
      // stay, so a retry is checked against the same values.
      return absl::DataLossError(
          absl::StrCat("ARTIFACT_ID_MISMATCH: verification failed: ", s.message()));
    }
  }
  call.reused = true;
  return absl::OkStatus();
}

// Derives metadata from the bytes (none without readable memory), caches and writes it.
absl::Status regenerate_metadata(MetadataCall& call) {
  auto& cache = VerificationMetadataCache::instance();
  // Returns OK with neither reused nor regenerated set, so the last step writes nothing either.
  if (call.ptrs.empty()) {
    VLOG(1) << "Skipping verification metadata regeneration for artifact '" << call.key
            << "' (byte_space_id='" << call.byte_space_id
            << "') because no readable memory view was supplied.";
    return absl::OkStatus();
  }
  auto fresh = ArtifactVerifier::generate_verification_info(call.ptrs, call.sizes, call.device, 2,
                                                            *call.executor, call.hashed);
  if (!fresh.ok()) {
    cache.erase(call.cache_key);
    return fresh.status();
  }
  LOG(INFO) << "verification_utils: regenerated metadata artifact_size=" << fresh->artifact_size
            << " key_values=" << keys_text(*fresh);
  // The generator is given only bytes, so the id is filled in here, before signing, because the
  // signature covers it.
  fresh->byte_space_id = call.byte_space_id;
  loader::verification::sign_verification_metadata(*fresh);
  // Cached before the write, so the record survives a failed one: if the file is still absent at
  // the next call, that call checks against this entry and tries to write it again.
  cache.put(call.cache_key, *fresh);
  call.metadata = *fresh;
  // The result is not checked here; it stays in the call for the log and for the last step.
  write_metadata(call, *call.metadata);
  call.regenerated = true;
  return absl::OkStatus();
}

// Reached only when the call succeeds; earlier error returns skip it. The duration is counted from
// after the guard was taken, so the wait is not part of it.
void log_metadata_outcome(const MetadataCall& call, absl::Duration wait, absl::Time t0) {
  const std::string& key = call.key;
  const std::string& byte_space_id = call.byte_space_id;
  VLOG(1) << absl::StrFormat(
      "verification_metadata_status artifact_id=%s byte_space=%s reused=%s regenerated=%s "
      "cache_hit=%s wait_ms=%.2f duration_ms=%.2f write_attempted=%s write_ms=%.2f "
      "cached_persist=%s",
      key, byte_space_id, flag(call.reused), flag(call.regenerated), flag(call.cache_hit),
      absl::ToDoubleMilliseconds(wait), absl::ToDoubleMilliseconds(absl::Now() - t0),
      flag(call.write_attempted), call.write_ms, flag(call.cached_persist));
  if (!call.write_attempted) return;
  if (call.write_status.ok()) {
    LOG(INFO) << absl::StrFormat(
        "verification_metadata_write_succeeded artifact=%s byte_space=%s wait_ms=%.2f "
        "write_ms=%.2f cached_persist=%s",
        key, byte_space_id, absl::ToDoubleMilliseconds(wait), call.write_ms,
        flag(call.cached_persist));
  } else {
    LOG(ERROR) << absl::StrFormat(
        "verification_metadata_write_failed artifact=%s byte_space=%s wait_ms=%.2f "
        "write_ms=%.2f cached_persist=%s error=\"%s\"",
        key, byte_space_id, absl::ToDoubleMilliseconds(wait), call.write_ms,
        flag(call.cached_persist), std::string(call.write_status.message()));
  }
}

}  // namespace

absl::Status verify_or_generate_verification_metadata(
    const fs::path& dir, const std::string& byte_space_id, const MemoryView& view,
    const common::Executor::KeepAlive& executor, const loader::verification::ChainHashes* hashed) {
  MG_ASSIGN_OR_RETURN(const std::string key, metadata_key(dir));
  // Held until return, around the existence check, the verification and the write. A second caller
  // for the same artifact therefore finds the finished file instead of generating it again. The
  // key leaves out the byte space, so views of one artifact also wait for each other.
  loader::verification::VerificationMetadataGuard guard(key, absl::Milliseconds(100));
  MetadataCall call;
  call.key = key;
  call.byte_space_id = byte_space_id;
  // Key "art1" with byte space "v7" gives "art1|v7"; the whole artifact gives "art1|".
  call.cache_key = absl::StrCat(key.empty() ? "unknown" : key, "|", byte_space_id);
  call.path = dir / loader::verification::verification_metadata_file_name(byte_space_id);
  call.executor = &executor;
  const absl::Time t0 = absl::Now();
  std::error_code ec;
  // Follows symlinks, so a dangling link counts as absent.
  const bool absent = !fs::exists(fs::status(call.path, ec));
  call.needs_persist = absent;

  MG_ASSIGN_OR_RETURN(call.device, prepare_view_device(view));
  // Chains of host bytes say nothing about device memory.
  call.hashed = view.location_kind == kMemoryLocationGpu ? nullptr : hashed;
  // A null or empty view leaves both lists empty, and the bytes are then not checked.
  if (view.data != nullptr && view.size != 0) {
    call.ptrs.push_back(view.data);
    call.sizes.push_back(view.size);
  }
  const std::optional<VerificationInfo> cached =
      VerificationMetadataCache::instance().get(call.cache_key);
  find_metadata(call, absent, cached);
  // Runs before regeneration because it may itself ask for it.
  if (call.metadata.has_value()) MG_RETURN_IF_ERROR(check_against_metadata(call, dir));
  if (call.must_regenerate) MG_RETURN_IF_ERROR(regenerate_metadata(call));
  // Covers two cases: a cached record whose file was missing, and a regenerated one whose first
  // write failed while needs_persist was set. When the existing file named another byte space that
  // flag is false, so a failed write is not repeated.
  if ((call.reused || call.regenerated) && !call.write_succeeded && call.needs_persist &&
      call.metadata.has_value()) {
    if (write_metadata(call, *call.metadata)) call.cached_persist = true;
  }
  log_metadata_outcome(call, guard.wait(), t0);
  return absl::OkStatus();
}

}  // namespace marrowgate::store::verification
