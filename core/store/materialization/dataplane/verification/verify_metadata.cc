#include "core/store/materialization/dataplane/verification/verify_metadata.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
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

class VerificationMetadataCache {
 public:
  static VerificationMetadataCache& instance() {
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

absl::StatusOr<VerificationInfo> load_metadata_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return absl::PermissionDeniedError(
        absl::StrCat("Failed to open verification metadata at '", path.string(), "'"));
  }
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    text.clear();  // an unreadable file counts as empty
  }
  if (text.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Verification metadata at '", path.string(), "' is empty"));
  }
  return loader::verification::parse_verification_metadata(text);
}

// Logs up to 16 bytes of "tensor.data_0" at the offset a verifier message names.
void log_host_bytes(const fs::path& dir, const std::string& message) {
  const fs::path part = dir / "tensor.data_0";
  std::error_code ec;
  if (!fs::exists(part, ec)) return;
  uint64_t offset = 0;
  if (size_t at = message.find("offset "); at != std::string::npos) {
    for (size_t i = at + 7;
         i < message.size() && std::isdigit(static_cast<unsigned char>(message[i])); ++i) {
      offset = offset * 10 + static_cast<uint64_t>(message[i] - '0');
    }
  } else {
    return;
  }
  std::ifstream in(part, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  char bytes[16];
  in.read(bytes, sizeof(bytes));
  const std::streamsize n = in.gcount();
  if (n > 0) {
    LOG(ERROR) << "Host bytes at offset=" << offset << " (" << n << " bytes): ["
               << common::to_spaced_lower_hex(bytes, static_cast<size_t>(n)) << "]";
  }
}

}  // namespace

absl::Status verify_or_generate_verification_metadata(
    const fs::path& dir, const std::string& byte_space_id, const MemoryView& view,
    const common::Executor::KeepAlive& executor, const loader::verification::ChainHashes* hashed) {
  MG_ASSIGN_OR_RETURN(std::optional<std::string> descriptor_id, read_descriptor_artifact_id(dir));
  std::string key;
  if (descriptor_id.has_value()) {
    key = *descriptor_id;
  } else {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(dir, ec);
    key = (ec ? dir.lexically_normal() : canonical).string();
  }
  loader::verification::VerificationMetadataGuard guard(key, absl::Milliseconds(100));
  const std::string cache_key = absl::StrCat(key.empty() ? "unknown" : key, "|", byte_space_id);
  const fs::path path = dir / loader::verification::verification_metadata_file_name(byte_space_id);
  const absl::Time t0 = absl::Now();
  std::error_code ec;
  const bool absent = !fs::exists(fs::status(path, ec));
  bool needs_persist = absent;

  int32_t device = -1;
  if (view.location_kind == kMemoryLocationGpu) {
    if (!view.device.has_value()) {
      // A device address without its device would be read as host memory.
      return absl::InvalidArgumentError("GPU memory view without a device ordinal");
    }
    device = *view.device;
    hashed = nullptr;  // chains of host bytes say nothing about device memory
    absl::Status s = cuda::set_device(device);
    if (!s.ok()) {
      LOG(ERROR) << "Failed to set CUDA device before verification: " << s;
      return s;
    }
    s = cuda::device_synchronize();
    if (!s.ok()) {
      LOG(ERROR) << "device_synchronize failed before verification: " << s;
      return s;
    }
  }
  std::vector<const void*> ptrs;
  std::vector<uint64_t> sizes;
  if (view.data != nullptr && view.size != 0) {
    ptrs.push_back(view.data);
    sizes.push_back(view.size);
  }
  auto& cache = VerificationMetadataCache::instance();
  std::optional<VerificationInfo> cached = cache.get(cache_key);

  bool reused = false, regenerated = false, cache_hit = false, write_attempted = false,
       write_succeeded = false, cached_persist = false, must_regenerate = false;
  double write_ms = -1;
  absl::Status write_status;
  std::optional<VerificationInfo> metadata;
  if (!absent) {
    auto loaded = load_metadata_file(path);
    if (loaded.ok()) {
      metadata = *loaded;
      cache.put(cache_key, *loaded);
      needs_persist = false;
    } else {
      LOG(WARNING) << "Failed to load verification metadata at '" << path.string()
                   << "': " << loaded.status();
      cache.erase(cache_key);
      must_regenerate = true;
      needs_persist = true;
    }
  } else if (cached.has_value()) {
    metadata = cached;
    cache_hit = true;
  } else {
    must_regenerate = true;
  }

  auto write = [&](VerificationInfo& info) {
    loader::verification::sign_verification_metadata(info);
    const std::string text = loader::verification::serialize_verification_metadata(info);
    const absl::Time w0 = absl::Now();
    write_status = loader::verification::write_verification_metadata_atomically(
        path.string(), text.data(), text.size());
    write_ms = absl::ToDoubleMilliseconds(absl::Now() - w0);
    write_attempted = true;
    if (write_status.ok()) {
      cache.put(cache_key, info);
      write_succeeded = true;
      needs_persist = false;
    }
    return write_status.ok();
  };

  if (metadata.has_value()) {
    VLOG(1) << "verification_utils: using cached metadata artifact_size="
              << metadata->artifact_size << " key_values=" << keys_text(*metadata);
    if (metadata->byte_space_id == byte_space_id) {
      if (!ptrs.empty()) {
        absl::Status s =
            ArtifactVerifier::verify(ptrs, sizes, *metadata, 2, device, executor, hashed);
        if (!s.ok()) {
          LOG(ERROR) << "verification failed for artifact='" << key << "' byte_space='"
                     << byte_space_id << "' status=" << s;
          log_host_bytes(dir, std::string(s.message()));
          return absl::DataLossError(
              absl::StrCat("ARTIFACT_ID_MISMATCH: verification failed: ", s.message()));
        }
      }
      reused = true;
    } else {
      LOG(WARNING) << "Verification metadata at '" << path.string() << "' recorded for artifact '"
                   << key << "' byte_space_id='" << metadata->byte_space_id << "', expected '"
                   << byte_space_id << "'; regenerating.";
      cache.erase(cache_key);
      metadata.reset();
      must_regenerate = true;
    }
  }
  if (must_regenerate) {
    if (ptrs.empty()) {
      VLOG(1) << "Skipping verification metadata regeneration for artifact '" << key
              << "' (byte_space_id='" << byte_space_id
              << "') because no readable memory view was supplied.";
    } else {
      auto fresh =
          ArtifactVerifier::generate_verification_info(ptrs, sizes, device, 2, executor, hashed);
      if (!fresh.ok()) {
        cache.erase(cache_key);
        return fresh.status();
      }
      VLOG(1) << "verification_utils: regenerated metadata artifact_size=" << fresh->artifact_size
                << " key_values=" << keys_text(*fresh);
      fresh->byte_space_id = byte_space_id;
      loader::verification::sign_verification_metadata(*fresh);
      cache.put(cache_key, *fresh);
      metadata = *fresh;
      write(*metadata);
      regenerated = true;
    }
  }
  if ((reused || regenerated) && !write_succeeded && needs_persist && metadata.has_value()) {
    if (write(*metadata)) cached_persist = true;
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  VLOG(1) << absl::StrFormat(
      "verification_metadata_status artifact_id=%s byte_space=%s reused=%s regenerated=%s "
      "cache_hit=%s wait_ms=%.2f duration_ms=%.2f write_attempted=%s write_ms=%.2f "
      "cached_persist=%s",
      key, byte_space_id, flag(reused), flag(regenerated), flag(cache_hit),
      absl::ToDoubleMilliseconds(guard.wait()), absl::ToDoubleMilliseconds(absl::Now() - t0),
      flag(write_attempted), write_ms, flag(cached_persist));
  if (write_attempted) {
    if (write_status.ok()) {
      VLOG(1) << absl::StrFormat(
          "verification_metadata_write_succeeded artifact=%s byte_space=%s wait_ms=%.2f "
          "write_ms=%.2f cached_persist=%s",
          key, byte_space_id, absl::ToDoubleMilliseconds(guard.wait()), write_ms,
          flag(cached_persist));
    } else {
      LOG(ERROR) << absl::StrFormat(
          "verification_metadata_write_failed artifact=%s byte_space=%s wait_ms=%.2f "
          "write_ms=%.2f cached_persist=%s error=\"%s\"",
          key, byte_space_id, absl::ToDoubleMilliseconds(guard.wait()), write_ms,
          flag(cached_persist), std::string(write_status.message()));
    }
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::store::verification
