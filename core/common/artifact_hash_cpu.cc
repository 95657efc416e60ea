/*
 * Computes SHA-256 digests, folds lists of them into one root and writes a 32-byte digest as
 * base32 multihash text. compute_data_multihash runs the whole path: leaf_sizes splits the range,
 * compute_sha256 hashes each leaf, compute_tree_hash folds the digests and encode_multihash spells
 * the root. compute_index_multihash skips the fold and encodes one digest, either hashed from data
 * or decoded from a hex key. The functions that return a status do the work; sha256 and tree_hash
 * wrap them and turn an error into a log line and 32 zero bytes. Sha256Stream is the one piece
 * with state between calls: update as often as needed, then finish once.
 */
#include "core/common/artifact_hash_cpu.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/status_macros.h"
#include "glog/logging.h"

namespace marrowgate::common {
namespace {

// The position of a character is the 5-bit value it stands for: 0 is 'a', 25 is 'z', 26 is '2', 31
// is '7'. is_valid_multihash_text accepts just these characters, so the two must change together.
constexpr char kBase32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr uint8_t kMultihashSha256Code = 0x12;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Writes 5 bits per character, high bits first, with no '=' at the end. For the 34 bytes of a
// multihash that is 272 bits: 54 full characters and one more for the last 2 bits, 55 in all,
// which is what the reserve computes: (8 * 34 + 4) / 5 = 55.
std::string base32_lower_no_padding(const uint8_t* bytes, size_t n) {
  std::string out;
  out.reserve((8 * n + 4) / 5);
  uint64_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // The buffer is never cleared: used bits move up and fall off the top, and the 0x1f mask hides
    // them meanwhile. At most 4 unused bits wait here, so at most 12 count after a byte is added.
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 0x1f]);
      bits -= 5;
    }
  }
  // Leftover bits go to the top of the last character, with zeros below: 2 bits are shifted left
  // by 3.
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

// Checks the prefix and the alphabet only; neither the length nor the decoded bytes are looked at.
bool is_valid_multihash_text(const std::string& text) {
  if (text.size() <= 2 || text[0] != 'b') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Odd length or any non-hexadecimal character decodes to no bytes at all.
std::vector<uint8_t> decode_hex(std::string_view text) {
  std::vector<uint8_t> out;
  if (text.size() % 2 != 0) return out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

absl::StatusOr<std::vector<uint8_t>> compute_sha256(const void* data, size_t size) {
  // Returns before data is read, so a null pointer is fine with a size of 0. Sha256Stream differs
  // here: with no input it gives the real digest of the empty message.
  if (size == 0) return std::vector<uint8_t>(kSha256DigestSize, 0);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) {
    LOG(ERROR) << "Failed to create EVP_MD_CTX";
    return absl::InternalError("Failed to allocate EVP_MD_CTX");
  }
  const EVP_MD* md = EVP_sha256();
  if (md == nullptr) return absl::InternalError("Failed to get SHA256 EVP_MD");
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return absl::InternalError("EVP_DigestInit_ex failed");
  }
  if (EVP_DigestUpdate(ctx.get(), data, size) != 1) {
    return absl::InternalError("EVP_DigestUpdate failed");
  }
  // The final call is given room for the largest digest OpenSSL can write and reports the length
  // it used; the vector is cut to 32 bytes once that length is checked.
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return absl::InternalError("EVP_DigestFinal_ex failed");
  }
  if (length != kSha256DigestSize) {
    return absl::InternalError(absl::StrCat("Unexpected SHA256 digest length: ", length));
  }
  digest.resize(kSha256DigestSize);
  return digest;
}

// ok_ is initialised from ctx_, so ctx_ must stay declared before it in the class.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()), ok_(ctx_ != nullptr) {
  if (ok_) {
    ok_ = EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1;
  }
  if (!ok_) LOG(ERROR) << "SHA256 failed: cannot start a digest";
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// The first failure clears ok_ for good: later pieces are ignored and finish() gives zeros, so a
// digest that lacks a piece is never returned.
void Sha256Stream::update(const void* data, size_t size) {
  if (!ok_ || size == 0) return;
  ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) == 1;
  if (!ok_) LOG(ERROR) << "SHA256 failed: EVP_DigestUpdate failed";
}

std::vector<uint8_t> Sha256Stream::finish() {
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE, 0);
  unsigned int length = 0;
  // Testing ok_ first keeps OpenSSL away from a null or already finished context. A second
  // finish() therefore logs an error and returns zeros.
  if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &length) != 1 ||
      length != kSha256DigestSize) {
    LOG(ERROR) << "SHA256 failed: EVP_DigestFinal_ex failed";
    return std::vector<uint8_t>(kSha256DigestSize, 0);
  }
  ok_ = false;  // a finished digest takes no more input
  digest.resize(kSha256DigestSize);
  return digest;
}

std::vector<uint8_t> sha256(const void* data, size_t size) {
  absl::StatusOr<std::vector<uint8_t>> digest = compute_sha256(data, size);
  if (!digest.ok()) {
    LOG(ERROR) << "SHA256 failed: " << digest.status();
    return std::vector<uint8_t>(kSha256DigestSize, 0);
  }
  return *std::move(digest);
}

absl::StatusOr<std::vector<uint8_t>> compute_tree_hash(
    const std::vector<std::vector<uint8_t>>& leaf_digests) {
  if (leaf_digests.empty()) return absl::InvalidArgumentError("Leaf digests must not be empty");
  for (const std::vector<uint8_t>& digest : leaf_digests) {
    if (digest.size() != kSha256DigestSize) {
      return absl::InvalidArgumentError("Leaf digest length must be 32 bytes");
    }
  }
  // Works on a copy, because the fold moves digests out of the level it reads.
  std::vector<std::vector<uint8_t>> level = leaf_digests;
  // Each pass halves the number of nodes, rounding up: 5 leaves become 3, then 2, then 1.
  while (level.size() > 1) {
    std::vector<std::vector<uint8_t>> next;
    next.reserve((level.size() + 1) / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      if (i + 1 == level.size()) {
        next.push_back(std::move(level[i]));  // odd node moves up unchanged
        break;
      }
      uint8_t pair[2 * kSha256DigestSize];
      std::memcpy(pair, level[i].data(), kSha256DigestSize);
      std::memcpy(pair + kSha256DigestSize, level[i + 1].data(), kSha256DigestSize);
      MG_ASSIGN_OR_RETURN(std::vector<uint8_t> parent, compute_sha256(pair, sizeof(pair)));
      next.push_back(std::move(parent));
    }
    level = std::move(next);
  }
  // An element of a local vector is not moved implicitly on return, hence the std::move.
  return std::move(level.front());
}

std::vector<uint8_t> tree_hash(const std::vector<std::vector<uint8_t>>& leaf_digests) {
  absl::StatusOr<std::vector<uint8_t>> root = compute_tree_hash(leaf_digests);
  if (!root.ok()) {
    LOG(ERROR) << "Tree hash failed: " << root.status();
    return std::vector<uint8_t>(kSha256DigestSize, 0);
  }
  return *std::move(root);
}

std::string encode_multihash(const std::vector<uint8_t>& digest) {
  if (digest.size() != kSha256DigestSize) {
    LOG(ERROR) << "Invalid digest size for SHA256: " << digest.size();
    return "";
  }
  uint8_t bytes[2 + kSha256DigestSize];
  bytes[0] = kMultihashSha256Code;
  bytes[1] = static_cast<uint8_t>(kSha256DigestSize);
  std::memcpy(bytes + 2, digest.data(), kSha256DigestSize);
  // Not "b" + ...: GCC 12 at -O3 reports a false restrict overlap in that inlined insert.
  std::string text = absl::StrCat("b", base32_lower_no_padding(bytes, sizeof(bytes)));
  // The empty string is the failure signal here; both multihash functions below test for it and
  // turn it into an Internal error.
  if (!is_valid_multihash_text(text)) {
    LOG(ERROR) << "Generated invalid multihash format";
    return "";
  }
  return text;
}

std::vector<uint64_t> leaf_sizes(uint64_t total, uint64_t leaf_size) {
  std::vector<uint64_t> sizes;
  if (leaf_size == 0 || total == 0) return sizes;
  // total / leaf_size rounded up, without the overflow of (total + leaf_size - 1).
  sizes.reserve(total / leaf_size + (total % leaf_size != 0 ? 1 : 0));
  uint64_t remaining = total;
  // Taking the smaller of the two keeps the subtraction from going below zero: 10 in leaves of 4
  // gives 4, 4, 2.
  while (remaining > 0) {
    const uint64_t n = std::min(remaining, leaf_size);
    sizes.push_back(n);
    remaining -= n;
  }
  return sizes;
}

absl::StatusOr<std::string> compute_index_multihash(std::optional<std::string_view> index_data,
                                                    std::string_view tensor_index_key) {
  std::vector<uint8_t> digest;
  // Data that is present but empty counts as absent and falls through to the key. When data is
  // used, the key is neither decoded nor compared with it.
  if (index_data.has_value() && !index_data->empty()) {
    MG_ASSIGN_OR_RETURN(digest, compute_sha256(index_data->data(), index_data->size()));
  } else if (!tensor_index_key.empty()) {
    digest = decode_hex(tensor_index_key);
    // This one size check refuses every bad key, since decode_hex returns nothing for an odd
    // length or a non-hexadecimal character; the message then says 0 bytes, however long the key
    // was.
    if (digest.size() != kSha256DigestSize) {
      return absl::InvalidArgumentError(
          absl::StrCat("tensor_index_key must be a 32-byte sha256 hex string, got ", digest.size(),
                       " bytes"));
    }
  } else {
    return absl::InvalidArgumentError("Missing tensor index data or key for multihash computation");
  }
  std::string text = encode_multihash(digest);
  if (text.empty()) return absl::InternalError("Failed to generate multihash");
  return text;
}

absl::StatusOr<std::string> compute_data_multihash(const void* data, size_t size,
                                                   uint64_t leaf_size) {
  // Refused up front because leaf_sizes also answers a zero leaf size with no leaves, which the
  // fold would report as an empty list.
  if (leaf_size == 0) return absl::InvalidArgumentError("leaf size must be positive");
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::vector<std::vector<uint8_t>> leaves;
  uint64_t offset = 0;
  for (uint64_t length : leaf_sizes(size, leaf_size)) {
    MG_ASSIGN_OR_RETURN(std::vector<uint8_t> digest, compute_sha256(bytes + offset, length));
    leaves.push_back(std::move(digest));
    offset += length;
  }
  // An empty range reaches this point with no leaves, and the InvalidArgument it gets comes from
  // compute_tree_hash.
  MG_ASSIGN_OR_RETURN(std::vector<uint8_t> root, compute_tree_hash(leaves));
  std::string text = encode_multihash(root);
  if (text.empty()) return absl::InternalError("Failed to generate multihash");
  return text;
}

}  // namespace marrowgate::common
