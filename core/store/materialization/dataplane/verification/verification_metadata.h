#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

// Verification metadata of one artifact byte space (the whole artifact, or one view's bytes): the
// record, its signed JSON file form ("verification.json" or "verification.view_<id>.json"), the
// atomic file write and the per-artifact guard that serialises generating and writing it inside
// the process, plus the primitives the verifier computes with (XXH64, reads out of a list of host
// or device buffers, hex text).
//
// The signature is SHA-256 over the compact sorted JSON of the values without the signature: it
// detects damage and edits made without recomputing it; it does not authenticate a writer.
namespace marrowgate::store::loader::verification {

inline constexpr char kVerificationMetadataVersion[] = "1.0";

struct VerificationInfo {
  std::string byte_space_id;
  uint64_t artifact_size = 0;
  uint64_t full_hash = 0;
  std::array<uint64_t, 8> segment_hashes{};
  std::array<uint64_t, 16> sample_values{};
  std::array<uint64_t, 3> key_values{};
  std::string metadata_signature;
  bool has_metadata_signature = false;
  bool metadata_signature_verified = false;
};

std::string compute_metadata_signature(const VerificationInfo& info);
// The pretty-printed file text with a freshly computed signature.
std::string serialize_verification_metadata(const VerificationInfo& info);
void sign_verification_metadata(VerificationInfo& info);
// Accepts a text only when its signature matches the values it carries.
absl::StatusOr<VerificationInfo> parse_verification_metadata(std::string_view text);

// "verification.json" for an empty id, else "verification.view_" + sanitised id + ".json".
std::string verification_metadata_file_name(std::string_view byte_space_id);

// common::write_file_atomically (a fresh temporary file beside the target, fsync, rename, fsync
// of the parent directory) with mode 0644: the target holds the old or the new content, never a
// partial file.
absl::Status write_verification_metadata_atomically(const std::string& target_path,
                                                    const void* data, size_t size);

// The same protocol for any file; `noun` names it in the messages ("Failed to write <noun>: ").
absl::Status write_file_atomically(const std::string& target_path, const void* data, size_t size,
                                   const char* noun);

// Holds the per-key mutex for its whole life; neither copyable nor movable.
class VerificationMetadataGuard {
 public:
  VerificationMetadataGuard(std::string artifact_id, absl::Duration wait_threshold);
  ~VerificationMetadataGuard();
  VerificationMetadataGuard(const VerificationMetadataGuard&) = delete;
  VerificationMetadataGuard& operator=(const VerificationMetadataGuard&) = delete;

  absl::Duration wait() const { return wait_; }
  // Guards of the key now holding or waiting for it (for tests).
  static int32_t registered(const std::string& artifact_id);

  struct Entry;

 private:
  std::string artifact_id_;
  absl::Duration wait_;
  std::shared_ptr<Entry> entry_;
};

uint64_t xxhash64(const void* data, size_t size, uint64_t seed);

// Copies [offset, offset + length) of the buffers taken as one byte space in list order into the
// host buffer `dst`; device < 0 means host buffers, else device memory of that GPU.
absl::Status read_from_data_ptrs(void* dst, const std::vector<const void*>& data_ptrs,
                                 const std::vector<uint64_t>& data_sizes, uint64_t offset,
                                 uint64_t length, int32_t device);

// The address of host bytes [offset, offset + length) of the buffers taken as one byte space in
// list order, when they lie in one buffer and their pages are mapped for reading in this process
// (MADV_POPULATE_READ, one call for the range: a first load from a page of a mapping filled
// through its file would otherwise trap, page by page); null when they are not (several buffers,
// a null buffer, a kernel without the call, a range not mapped), and the caller reads them with
// read_from_data_ptrs.
const uint8_t* host_bytes_in_place(const std::vector<const void*>& data_ptrs,
                                   const std::vector<uint64_t>& data_sizes, uint64_t offset,
                                   uint64_t length);

}  // namespace marrowgate::store::loader::verification
