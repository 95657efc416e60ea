#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

// Content identities of artifact bytes: SHA-256 digests, the binary-tree fold of leaf digests and
// the multihash text ("b" + lower-case base32 of 0x12 0x20 digest) that names them.
//
// A data multihash is: split the bytes into leaves of a fixed size, SHA-256 every leaf, fold the
// leaf digests with the tree fold, write the root as multihash text. All functions are stateless
// and may be called from any thread.
namespace marrowgate::common {

// The leaf size callers use when nothing else is configured.
inline constexpr uint64_t kDefaultLeafSize = 4ull * 1024 * 1024;
inline constexpr size_t kSha256DigestSize = 32;

// SHA-256 of [data, data + size). A zero-length range yields 32 zero bytes (not the SHA-256 of the
// empty input). Errors: Internal when the digest machinery fails.
absl::StatusOr<std::vector<uint8_t>> compute_sha256(const void* data, size_t size);

// As compute_sha256, but never fails: a failure is logged at ERROR and yields 32 zero bytes.
std::vector<uint8_t> sha256(const void* data, size_t size);

// Messages compute_sha256_lanes hashes together on one core.
inline constexpr size_t kSha256Lanes = 16;

// Whether this processor and system run compute_sha256_lanes's lanes (AVX-512); without them it
// hashes the messages one by one.
bool sha256_lanes_supported();

// As compute_sha256 of each: digests[i] is the digest of [data[i], data[i] + size) for i < count.
// Up to kSha256Lanes messages of one length go through the rounds together, which hashes them in
// about 0.6 of the time one by one would take when all sixteen are given; fewer cost as much as
// sixteen (a lane without a message does the same work), so callers gather ten or more first.
// Errors: InvalidArgument for more than kSha256Lanes messages; Internal as compute_sha256.
absl::Status compute_sha256_lanes(const uint8_t* const* data, size_t count, size_t size,
                                  std::vector<uint8_t>* digests);

// SHA-256 over bytes given piece by piece, for inputs too large to gather first. Never fails:
// a failure of the digest machinery is logged at ERROR and finish() yields 32 zero bytes. Unlike
// sha256(), an empty input yields the SHA-256 of the empty input.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(const void* data, size_t size);
  std::vector<uint8_t> finish();

 private:
  void* ctx_;  // EVP_MD_CTX
  bool ok_;
};

// Folds leaf digests pairwise (left then right, no prefix) into one root; an odd last node moves
// up unchanged. One digest is its own root. Errors: InvalidArgument for an empty list or a digest
// that is not 32 bytes (checked before anything is hashed).
absl::StatusOr<std::vector<uint8_t>> compute_tree_hash(
    const std::vector<std::vector<uint8_t>>& leaf_digests);

// As compute_tree_hash, but never fails: a failure is logged at ERROR and yields 32 zero bytes.
std::vector<uint8_t> tree_hash(const std::vector<std::vector<uint8_t>>& leaf_digests);

// Multihash text of a 32-byte digest (56 characters, beginning "bciq"), or "" after an ERROR line
// when the digest is not 32 bytes.
std::string encode_multihash(const std::vector<uint8_t>& digest);

// Lengths of the leaves of a range of `total` bytes in leaves of `leaf_size` bytes: every leaf is
// full but the last. A total of 0 gives no leaves; a leaf size of 0 also gives no leaves (there is
// no valid split), so the call never divides by zero.
std::vector<uint64_t> leaf_sizes(uint64_t total, uint64_t leaf_size);

// Multihash text of a tensor index: the SHA-256 of `index_data` when it is present and not empty,
// else the digest spelled by `tensor_index_key` (64 hexadecimal digits). Errors: InvalidArgument
// for a key that does not decode to 32 bytes or when neither is given; Internal when hashing or
// encoding fails.
absl::StatusOr<std::string> compute_index_multihash(std::optional<std::string_view> index_data,
                                                    std::string_view tensor_index_key);

// Data multihash of an in-memory range: leaves of `leaf_size` bytes, each hashed with
// compute_sha256, folded and encoded. Errors: InvalidArgument for a zero leaf size, and for an
// empty range (it has no leaves to fold); Internal when hashing or encoding fails.
absl::StatusOr<std::string> compute_data_multihash(const void* data, size_t size,
                                                   uint64_t leaf_size = kDefaultLeafSize);

}  // namespace marrowgate::common
