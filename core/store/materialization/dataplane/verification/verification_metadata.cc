/*
 * Turns VerificationInfo into signed JSON and back, writes that JSON to disk, lets one holder at a
 * time work on an artifact's metadata within the process, and reads the bytes that get hashed. The
 * signature is the SHA-256 of the compact JSON without the signature field; parsing rebuilds the
 * struct and recomputes it the same way, so writer and reader must agree on to_json(). Guards
 * share a process-wide registry that maps artifact ids to reference-counted mutexes. The read
 * functions treat a list of buffers as one continuous byte space.
 */
#include "core/store/materialization/dataplane/verification/verification_metadata.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/file_util.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/sources/seekable_source.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/device_guard.h"
#include "glog/logging.h"
#include "nlohmann/json.hpp"
#include "xxhash.h"

namespace marrowgate::store::loader::verification {
namespace {

using nlohmann::json;

// The text that gets signed, so any change here invalidates the signatures of existing files. The
// signature itself is left out. json objects keep their keys sorted, so the order of these
// assignments does not matter.
json to_json(const VerificationInfo& info) {
  json j = json::object();
  j["version"] = kVerificationMetadataVersion;
  if (!info.byte_space_id.empty()) j["byte_space_id"] = info.byte_space_id;
  j["artifact_size"] = info.artifact_size;
  j["full_hash"] = info.full_hash;
  j["segment_hashes"] = info.segment_hashes;
  j["sample_values"] = info.sample_values;
  j["key_values"] = info.key_values;
  return j;
}

// An indent of -1 gives one compact line. Invalid UTF-8 in a string is replaced instead of making
// dump() throw.
std::string dump(const json& j, int indent) {
  return j.dump(indent, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

// Lenient by design of its checks: a missing key or a value that is not an array leaves `out` as
// it was, a short array fills only the front, surplus elements are ignored and elements that are
// not unsigned integers are skipped. The signature comparison in the caller then catches values
// that were lost this way.
template <size_t N>
void read_array(const json& j, const char* key, std::array<uint64_t, N>* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (size_t i = 0; i < std::min(N, it->size()); ++i) {
    if ((*it)[i].is_number_unsigned()) (*out)[i] = (*it)[i].get<uint64_t>();
  }
}

// `mu` covers the map and the holder counts only. Waiting for an artifact happens on the mutex in
// its Entry, so one busy artifact does not hold up the others.
struct GuardRegistry {
  absl::Mutex mu;
  absl::flat_hash_map<std::string, std::shared_ptr<VerificationMetadataGuard::Entry>> map
      ABSL_GUARDED_BY(mu);
};

GuardRegistry& registry() {
  // Never deleted, so a guard destroyed during process exit still finds a live registry.
  static auto* r = new GuardRegistry();
  return *r;
}

}  // namespace

struct VerificationMetadataGuard::Entry {
  std::string artifact_id;
  absl::Mutex mu;
  // Counts the guards waiting for `mu` as well as the one holding it.
  int32_t holders = 0;       // guarded by the registry mutex
  // Allows one warning per Entry; once the last holder leaves and the Entry is erased, a new one
  // may warn again.
  bool wait_warned = false;  // written while `mu` is held
};

// Depends only on the fields to_json() writes, so a signature already stored in `info` has no
// influence. The 32 digest bytes become 64 hex digits.
std::string compute_metadata_signature(const VerificationInfo& info) {
  const std::string compact = dump(to_json(info), -1);
  const std::vector<uint8_t> digest = common::sha256(compact.data(), compact.size());
  return common::to_lower_hex(digest.data(), digest.size());
}

// The signature covers the compact form, while the returned text is indented. It is computed
// afresh here, so `info` need not have been signed before.
std::string serialize_verification_metadata(const VerificationInfo& info) {
  json j = to_json(info);
  j["metadata_signature"] = compute_metadata_signature(info);
  return dump(j, 2);
}

// Call this after the last change to the signed fields; a later change leaves the stored signature
// out of date while the flags still say verified.
void sign_verification_metadata(VerificationInfo& info) {
  info.metadata_signature = compute_metadata_signature(info);
  info.has_metadata_signature = true;
  info.metadata_signature_verified = true;
}

// The error code tells the cases apart: FailedPrecondition when there is no signature (or no
// object at all), InvalidArgument when a value has the wrong type, DataLoss when the signature
// does not match.
absl::StatusOr<VerificationInfo> parse_verification_metadata(std::string_view text) {
  // Parsed once, within the document bounds and the budget all parses share: past the bounds
  // the text is refused unbuilt (a walk of a deep tree ran out of stack, and a tree of small
  // values took tens of times the text's size).
  absl::StatusOr<common::ParsedDocument> parsed =
      common::parse_json_document(text, "verification metadata");
  if (!parsed.ok()) return common::document_parse_failure(parsed.status(), "JSON parse error: ");
  json& j = parsed->value();
  try {
    if (!j.is_object() || !j.contains("metadata_signature")) {
      return absl::FailedPreconditionError("metadata_signature missing from verification metadata");
    }
    if (!j["metadata_signature"].is_string()) {
      return absl::InvalidArgumentError("metadata_signature must be a string");
    }
    const std::string stored = j["metadata_signature"].get<std::string>();
    j.erase("metadata_signature");
    VerificationInfo info;
    // Here and below, a field that is absent or of another type keeps its default instead of being
    // refused on the spot; the signature check decides.
    if (auto it = j.find("byte_space_id"); it != j.end() && it->is_string()) {
      info.byte_space_id = it->get<std::string>();
    }
    if (auto it = j.find("artifact_size"); it != j.end() && it->is_number_unsigned()) {
      info.artifact_size = it->get<uint64_t>();
    }
    if (auto it = j.find("full_hash"); it != j.end() && it->is_number_unsigned()) {
      info.full_hash = it->get<uint64_t>();
    }
    read_array(j, "segment_hashes", &info.segment_hashes);
    read_array(j, "sample_values", &info.sample_values);
    read_array(j, "key_values", &info.key_values);
    // Recomputed from the struct, not from the text, so whitespace and key order in the file do
    // not matter. The version comes from kVerificationMetadataVersion, so a file signed under
    // another version ends in a mismatch.
    info.metadata_signature = compute_metadata_signature(info);
    info.has_metadata_signature = true;
    if (stored != info.metadata_signature) {
      return absl::DataLossError("metadata_signature mismatch");
    }
    info.metadata_signature_verified = true;
    return info;
  } catch (const json::type_error& e) {
    // json::type_error derives from std::exception, so its handler has to stand first.
    return absl::InvalidArgumentError(absl::StrCat("JSON type error: ", e.what()));
  } catch (const std::exception& e) {
    return absl::InvalidArgumentError(absl::StrCat("JSON processing error: ", e.what()));
  }
}

std::string verification_metadata_file_name(std::string_view byte_space_id) {
  if (byte_space_id.empty()) return "verification.json";
  std::string clean;
  clean.reserve(byte_space_id.size());
  for (char c : byte_space_id) {
    // Tested byte by byte: "a/b c" becomes "a_b_c", and a character of two UTF-8 bytes becomes two
    // underscores.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    clean.push_back(keep ? c : '_');
  }
  // Keeps the end of a long id: one of 200 bytes loses its first 40. With the prefix and suffix
  // the name is at most 183 bytes, within the usual limit of 255 for a file name.
  if (clean.size() > 160) clean = clean.substr(clean.size() - 160);
  return absl::StrCat("verification.view_", clean, ".json");
}

absl::Status write_verification_metadata_atomically(const std::string& target_path,
                                                    const void* data, size_t size) {
  return write_file_atomically(target_path, data, size, "verification metadata");
}

absl::Status write_file_atomically(const std::string& target_path, const void* data, size_t size,
                                   const char* noun) {
  common::AtomicWriteOptions options;
  options.mode = 0644;  // artifact directories are read by the serving processes
  // A reference into `options`, so the texts set below travel with it.
  common::FileWriteMessages& m = options.messages;
  m.open = absl::StrCat("Failed to open temporary file for ", noun, ": ");
  m.write = absl::StrCat("Failed to write ", noun, ": ");
  m.fsync = absl::StrCat("Failed to fsync ", noun, ": ");
  m.close = absl::StrCat("Failed to close ", noun, " temp file: ");
  m.rename = absl::StrCat("Failed to atomically rename ", noun, " to ");
  m.open_directory = "Failed to open parent directory for fsync: ";
  m.fsync_directory = "Failed to fsync parent directory: ";
  m.close_directory = "Failed to close parent directory: ";
  // The view carries the size, so `data` needs no terminating zero and may contain zero bytes.
  return common::write_file_atomically(
      target_path, absl::string_view(static_cast<const char*>(data), size), options);
}

// Blocks until this guard holds the artifact's mutex, which it keeps until it is destroyed. Guards
// created with an empty id all share the entry "unknown".
VerificationMetadataGuard::VerificationMetadataGuard(std::string artifact_id,
                                                     absl::Duration wait_threshold)
    : artifact_id_(artifact_id.empty() ? "unknown" : std::move(artifact_id)) {
  GuardRegistry& r = registry();
  {
    absl::MutexLock lock(&r.mu);
    auto& slot = r.map[artifact_id_];
    if (slot == nullptr) {
      slot = std::make_shared<Entry>();
      slot->artifact_id = artifact_id_;
    }
    // The entry is shared and counted before the registry mutex is released. Otherwise the current
    // holder could erase it while this guard waits, and a later guard would create a second Entry
    // with its own mutex and run alongside this one.
    entry_ = slot;
    ++entry_->holders;
  }
  const absl::Time start = absl::Now();
  // Taken after the registry mutex is released; waiting here with that mutex held would stall the
  // guards of every artifact.
  entry_->mu.Lock();
  wait_ = absl::Now() - start;
  // A threshold of zero or less turns the warning off, and a wait exactly as long as the threshold
  // does not warn.
  if (wait_threshold > absl::ZeroDuration() && wait_ > wait_threshold && !entry_->wait_warned) {
    entry_->wait_warned = true;
    LOG(WARNING) << absl::StrFormat(
        "verification_metadata_guard_wait_exceeded artifact_id=%s wait_ms=%.2f threshold_ms=%.2f",
        artifact_id_, absl::ToDoubleMilliseconds(wait_),
        absl::ToDoubleMilliseconds(wait_threshold));
  }
}

int32_t VerificationMetadataGuard::registered(const std::string& artifact_id) {
  GuardRegistry& r = registry();
  absl::MutexLock lock(&r.mu);
  auto it = r.map.find(artifact_id.empty() ? "unknown" : artifact_id);
  return it == r.map.end() || it->second == nullptr ? 0 : it->second->holders;
}

// Unlocks first, so a waiter can go on at once, then gives up its count. With one holder and one
// waiter the count drops from 2 to 1 and the entry stays; the last guard to leave erases it.
// `entry_` keeps the mutex alive throughout.
VerificationMetadataGuard::~VerificationMetadataGuard() {
  entry_->mu.Unlock();
  GuardRegistry& r = registry();
  absl::MutexLock lock(&r.mu);
  auto it = r.map.find(artifact_id_);
  if (it != r.map.end()) {
    if (it->second != nullptr && it->second->holders > 0) --it->second->holders;
    if (it->second == nullptr || it->second->holders == 0) r.map.erase(it);
  }
}

uint64_t xxhash64(const void* data, size_t size, uint64_t seed) { return XXH64(data, size, seed); }

namespace {

// Copies host bytes as a read of this process's memory by the kernel (process_vm_readv), which
// takes the source pages and copies through its own mapping: the first user-mode load from each
// page of a mapping this process filled through its file (a host replica's memfd) costs far more
// on these hosts than the copy. What the kernel does not copy is copied with memcpy.
void copy_host_bytes(uint8_t* to, const uint8_t* from, uint64_t n) {
  static const pid_t self = ::getpid();
  uint64_t done = 0;
  // The kernel may copy less than asked, so each round continues at `done`.
  while (done < n) {
    iovec local{to + done, n - done};
    iovec remote{const_cast<uint8_t*>(from + done), n - done};
    const ssize_t got = ::process_vm_readv(self, &local, 1, &remote, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    // Any other error, or no progress, ends the loop; the memcpy below takes over from `done`,
    // which is the whole range if the first call fails.
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  if (done < n) std::memcpy(to + done, from + done, n - done);
}

}  // namespace

// A null result is not an error: it tells the caller to copy the bytes with read_from_data_ptrs()
// instead.
const uint8_t* host_bytes_in_place(const std::vector<const void*>& data_ptrs,
                                   const std::vector<uint64_t>& data_sizes, uint64_t offset,
                                   uint64_t length) {
  if (length == 0 || data_ptrs.size() != data_sizes.size()) return nullptr;
  uint64_t start = 0;
  for (size_t i = 0; i < data_sizes.size(); start += data_sizes[i++]) {
    // When `offset` is below `start` the subtraction wraps, but the second test skips that buffer
    // too. With sizes 100 and 50, offset 120 passes over the first buffer and lands at byte 20 of
    // the second.
    if (offset - start >= data_sizes[i] || offset < start) continue;
    const uint64_t local = offset - start;
    // The range must lie within one buffer: in that example a length of 30 just fits and 31 gives
    // null.
    if (data_ptrs[i] == nullptr || length > data_sizes[i] - local) return nullptr;
    const auto* at = static_cast<const uint8_t*>(data_ptrs[i]) + local;
    return populate_pages(at, length, /*for_write=*/false) ? at : nullptr;
  }
  return nullptr;
}

// A negative `device` means host memory; otherwise the buffers are on that CUDA device. After an
// error `dst` may be partly filled.
absl::Status read_from_data_ptrs(void* dst, const std::vector<const void*>& data_ptrs,
                                 const std::vector<uint64_t>& data_sizes, uint64_t offset,
                                 uint64_t length, int32_t device) {
  if (dst == nullptr) return absl::InvalidArgumentError("Destination pointer is null");
  if (data_ptrs.empty() || data_sizes.empty()) {
    return absl::InvalidArgumentError("Empty data pointers or sizes");
  }
  if (data_ptrs.size() != data_sizes.size()) {
    return absl::InvalidArgumentError("data_ptrs and data_sizes length mismatch");
  }
  uint64_t total = 0;
  for (uint64_t s : data_sizes) total += s;
  // Checked before the offset, so an empty read succeeds even at or past the end.
  if (length == 0) return absl::OkStatus();
  if (offset >= total) return absl::OutOfRangeError("Global offset exceeds total data size");
  // `i` is the current buffer and `start` its offset in the whole space. An offset on a boundary
  // belongs to the next buffer: with sizes 100 and 50, offset 100 gives `i` 1 and `start` 100.
  size_t i = 0;
  uint64_t start = 0;
  while (i < data_sizes.size() && start + data_sizes[i] <= offset) start += data_sizes[i++];
  if (i == data_sizes.size()) {
    return absl::OutOfRangeError("Failed to locate buffer for requested offset");
  }
  auto* out = static_cast<uint8_t*>(dst);
  uint64_t copied = 0;
  while (copied < length) {
    // A read past the end is noticed only after the available bytes are copied: sizes 100 and 50,
    // offset 120 and length 40 copy 30 bytes and then fail.
    if (i >= data_ptrs.size()) {
      return absl::OutOfRangeError("Not enough data to read requested size");
    }
    if (data_ptrs[i] == nullptr) {
      return absl::FailedPreconditionError("Null source pointer in data_ptrs");
    }
    const uint64_t local = offset - start;
    // Reached for an empty buffer in the middle of the list.
    if (local >= data_sizes[i]) {
      start += data_sizes[i++];
      continue;
    }
    // A read may span buffers: with sizes 100 and 50, offset 90 and length 30, the first round
    // copies 10 bytes and the second 20.
    const uint64_t n = std::min(data_sizes[i] - local, length - copied);
    const auto* src = static_cast<const uint8_t*>(data_ptrs[i]) + local;
    if (device < 0) {
      copy_host_bytes(out + copied, src, n);
    } else {
      cuda::DeviceGuard guard(device);
      if (!guard.status().ok()) return guard.status();
      absl::Status s = cuda::memcpy(out + copied, src, n, cuda::cudaMemcpyDeviceToHost);
      if (!s.ok()) return s;
    }
    offset += n;
    copied += n;
    // `local` was taken before `offset` moved, so the sum is where this piece ended in its buffer;
    // a used-up buffer is left here.
    if (local + n == data_sizes[i]) start += data_sizes[i++];
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::store::loader::verification
