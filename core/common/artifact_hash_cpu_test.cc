/*
 * Checks the hashing functions against fixed digests and texts, and against one another: lanes
 * against single hashes, streamed pieces against a known whole, and the leaf-by-leaf path against
 * the one-call path. The small helpers hash strings and pairs and print digests as hex, so that
 * expected values can be built in the tests and mismatches are readable. Refusals are checked by
 * status code, by message or by the captured log text, since the forms that never fail report an
 * error only in the log.
 */
#include "core/common/artifact_hash_cpu.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "core/common/memory/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::common {
namespace {

using ::testing::HasSubstr;

std::string hex(const std::vector<uint8_t>& bytes) {
  return absl::BytesToHexString(std::string(bytes.begin(), bytes.end()));
}

// Goes through sha256, so an empty string would give 32 zero bytes and not a real digest.
std::vector<uint8_t> h(const std::string& s) { return sha256(s.data(), s.size()); }

// Builds a parent node by plain concatenation, apart from the fold under test, so the expected
// tree roots do not depend on compute_tree_hash.
std::vector<uint8_t> h_pair(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  return sha256(both.data(), both.size());
}

using memory::testing::LogCapture;

TEST(Sha256Test, KnownDigests) {
  const std::vector<uint8_t> zero(32, 0);
  // The null pointer shows that an empty range is answered without reading the data.
  EXPECT_EQ(*compute_sha256(nullptr, 0), zero);
  EXPECT_EQ(sha256("", 0), zero);
  EXPECT_EQ(hex(h("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(*compute_sha256("abc", 3)), hex(h("abc")));
}

// Every length around the block and padding edges, each lane its own bytes at its own alignment,
// from two messages to all sixteen: each digest is the one compute_sha256 gives.
TEST(Sha256LanesTest, EachLaneIsTheDigestOfItsOwnMessage) {
  // SHA-256 works on 64-byte blocks and its padding needs at least 9 bytes, so 55 is the longest
  // message that fits one block and 56 needs a second; 119 and 120 are the same edge one block
  // later. The largest size must stay last, because the buffers are sized from it.
  const std::vector<size_t> sizes = {1,   31,  55,  56,   57,   63,        64,
                                     65,  119, 120, 127,  128,  129,       4096,
                                     4097, (size_t{1} << 20) + 13};
  const size_t largest = sizes.back();
  std::vector<std::vector<uint8_t>> bytes(kSha256Lanes);
  for (size_t i = 0; i < kSha256Lanes; ++i) {
    // Lane i is read from byte i onward, so its buffer needs i bytes more than the largest
    // message.
    bytes[i].resize(largest + i);
    for (size_t k = 0; k < bytes[i].size(); ++k) {
      // The 31 * i term shifts the byte values by a different amount in each lane, so the lanes do
      // not all hold the same pattern.
      bytes[i][k] = static_cast<uint8_t>((k * 2654435761u >> 13) + 31 * i);
    }
  }
  // Covers a nearly empty set of lanes, a partly filled one and a full one; a single message is
  // tried in the next test.
  for (size_t count : {size_t{2}, size_t{10}, kSha256Lanes}) {
    for (size_t size : sizes) {
      std::vector<const uint8_t*> data;
      for (size_t i = 0; i < count; ++i) data.push_back(bytes[i].data() + i);  // misaligned
      std::vector<std::vector<uint8_t>> digests(count);
      ASSERT_TRUE(compute_sha256_lanes(data.data(), count, size, digests.data()).ok());
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(hex(digests[i]), hex(*compute_sha256(data[i], size)))
            << "lane " << i << " of " << count << ", " << size << " bytes";
      }
    }
  }
}

TEST(Sha256LanesTest, EdgesOfTheCall) {
  const std::string text = "abc";
  const uint8_t* one[] = {reinterpret_cast<const uint8_t*>(text.data())};
  // One message needs no array: the address of a single vector serves as a digest list of length
  // one.
  std::vector<uint8_t> digest;
  ASSERT_TRUE(compute_sha256_lanes(one, 1, 3, &digest).ok());
  EXPECT_EQ(hex(digest), hex(h("abc")));
  // An empty message gives 32 zero bytes, as compute_sha256 does.
  const uint8_t* two[] = {one[0], one[0]};
  std::vector<std::vector<uint8_t>> digests(2);
  ASSERT_TRUE(compute_sha256_lanes(two, 2, 0, digests.data()).ok());
  EXPECT_EQ(digests[0], std::vector<uint8_t>(32, 0));
  EXPECT_EQ(digests[1], std::vector<uint8_t>(32, 0));
  // Seventeen entries, one above the limit, all pointing at the same three bytes; the output list
  // is just as long, so the count is the only thing wrong with the call.
  std::vector<const uint8_t*> many(kSha256Lanes + 1, one[0]);
  std::vector<std::vector<uint8_t>> more(many.size());
  EXPECT_EQ(compute_sha256_lanes(many.data(), many.size(), 3, more.data()).code(),
            absl::StatusCode::kInvalidArgument);
  // A count of 0 succeeds even though the list holds pointers: there is nothing to hash.
  EXPECT_TRUE(compute_sha256_lanes(many.data(), 0, 3, more.data()).ok());
}

TEST(Sha256StreamTest, PiecesHashLikeTheWholeInput) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256Stream stream;
  // The text is 56 bytes, so it arrives as eight pieces of 7. None of them fills a block, and the
  // padding spills into a second one.
  for (size_t at = 0; at < text.size(); at += 7) {
    stream.update(text.data() + at, std::min<size_t>(7, text.size() - at));
  }
  EXPECT_EQ(hex(stream.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A stream that was given nothing yields the true SHA-256 of the empty message, unlike
  // sha256("", 0), which yields zeros.
  Sha256Stream empty;
  EXPECT_EQ(hex(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(DataMultihashTest, AbcVectorsByLeafSize) {
  struct Case {
    uint64_t leaf_size;
    const char* root_hex;  // empty when the root is the single leaf digest
    const char* multihash;
  };
  // Leaf sizes of 3 and above leave "abc" as one leaf, so the root is simply its digest and the
  // first two cases agree. A size of 2 gives the leaves "ab" and "c" and one parent over them. A
  // size of 1 gives three leaves: "a" and "b" are paired first, and that parent is then paired
  // with the digest of "c".
  const Case cases[] = {
      {3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "bciqlu6awx6hqdt7kifaubxs5vyrchmadmgrzmf32ts2bb73b6iablli"},
      {kDefaultLeafSize, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "bciqlu6awx6hqdt7kifaubxs5vyrchmadmgrzmf32ts2bb73b6iablli"},
      {2, "115323e562c4a4fdf7ceacedca660dc4bbe1389dab9323aad08440907c7426d0",
       "bciqbcuzd4vrmjjh567hkz3okmyg4jo7bhco2xezdvliiiqeqpr2cnua"},
      {1, "7075152d03a5cd92104887b476862778ec0c87be5c2fa1c0a90f87c49fad6eff",
       "bciqha5ivfub2ltmscbeipndwqytxr3amq67fyl5bycuq7b6et6ww57y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaf_size);
    // The leaf-by-leaf form the host readers use...
    std::vector<std::vector<uint8_t>> leaves;
    uint64_t offset = 0;
    for (uint64_t n : leaf_sizes(3, c.leaf_size)) {
      leaves.push_back(sha256("abc" + offset, n));
      offset += n;
    }
    const std::vector<uint8_t> root = tree_hash(leaves);
    EXPECT_EQ(hex(root), c.root_hex);
    EXPECT_EQ(encode_multihash(root), c.multihash);
    // ...and the one-call form agree.
    EXPECT_EQ(*compute_data_multihash("abc", 3, c.leaf_size), c.multihash);
  }
}

TEST(TreeHashTest, FoldsPairsAndCarriesTheOddNodeUp) {
  std::vector<std::vector<uint8_t>> d;
  for (const char* s : {"d0", "d1", "d2", "d3", "d4"}) d.push_back(h(s));
  // The fifth digest has no partner among 5 nodes, nor among the 3 that follow, so it moves up
  // twice unhashed and is paired only in the last step.
  const auto want = h_pair(h_pair(h_pair(d[0], d[1]), h_pair(d[2], d[3])), d[4]);
  EXPECT_EQ(*compute_tree_hash(d), want);
  EXPECT_EQ(*compute_tree_hash({d[0]}), d[0]);  // one digest is its own root, unhashed
  EXPECT_EQ(d[0], h("d0"));                     // the caller's list is untouched
}

TEST(TreeHashTest, RefusesBadListsAndNonFailingFormGivesZeros) {
  // The bad digest comes after a good one, so a check of the first entry alone would miss it.
  std::vector<std::vector<uint8_t>> short_last = {h("a"), std::vector<uint8_t>(31, 1)};
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> leaves;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "Leaf digests must not be empty"},
      {"short_last", short_last, "Leaf digest length must be 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<uint8_t>> root = compute_tree_hash(c.leaves);
    EXPECT_EQ(root.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(root.status().message(), c.message);
    // Declared inside the loop so that each case is matched against its own capture.
    LogCapture sink;
    EXPECT_EQ(tree_hash(c.leaves), std::vector<uint8_t>(32, 0));
    EXPECT_THAT(sink.text(), HasSubstr(std::string("Tree hash failed: ")));
    EXPECT_THAT(sink.text(), HasSubstr(c.message));
  }
}

TEST(MultihashTest, ZeroDigestAndWrongSizes) {
  // The text starts with 'b', then the two header bytes 0x12 0x20 begin with the 5-bit groups 2, 8
  // and 16, which are "ciq". That uses 15 of the 272 bits; the other 257 are zero and take 52
  // characters, each 'a'.
  EXPECT_EQ(encode_multihash(std::vector<uint8_t>(32, 0)), "bciq" + std::string(52, 'a'));
  // 31 and 33 sit on either side of the one accepted size, and 0 is the empty digest.
  for (size_t size : {0, 20, 31, 33}) {
    SCOPED_TRACE(size);
    LogCapture sink;
    EXPECT_EQ(encode_multihash(std::vector<uint8_t>(size, 7)), "");
    EXPECT_THAT(sink.text(), HasSubstr("Invalid digest size for SHA256: " + std::to_string(size)));
  }
}

TEST(LeafSizesTest, SplitsIntoFullLeavesAndARemainder) {
  struct Case {
    uint64_t total, leaf;
    std::vector<uint64_t> want;
  };
  // The last two cases would overflow if the leaf count were rounded up by adding leaf - 1 to the
  // total. In the final one a leaf is 2^63 bytes and the total 2^64 - 1, which leaves a second
  // leaf of 2^63 - 1.
  const Case cases[] = {
      {10, 4, {4, 4, 2}},
      {8, 4, {4, 4}},
      {0, 4, {}},
      {3, 8, {3}},
      {5, 0, {}},  // no valid split: empty, never a division by zero
      {UINT64_MAX, UINT64_MAX, {UINT64_MAX}},
      {UINT64_MAX, UINT64_MAX / 2 + 1, {UINT64_MAX / 2 + 1, UINT64_MAX / 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.total << "/" << c.leaf);
    EXPECT_EQ(leaf_sizes(c.total, c.leaf), c.want);
  }
}

TEST(DataMultihashTest, ZeroLeafSizeAndEmptyRangeAreRefused) {
  // The two refusals share a code but arise in different places: the zero leaf size is caught on
  // entry, the empty range only when there are no leaves to fold.
  EXPECT_EQ(compute_data_multihash("abc", 3, 0).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(compute_data_multihash("", 0).status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(IndexMultihashTest, DataOrKey) {
  const std::string data = "{\"w\":[0,4,[2],[1],\"torch.float16\",0]}";
  const std::vector<uint8_t> digest = h(data);
  const std::string data_mh = encode_multihash(digest);
  // The key spells the digest of the same data, so every accepted case must end in the same text,
  // whichever input was used.
  const std::string key = hex(digest);
  std::string upper = key;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A well-formed key for a different digest: if it were preferred to the data, the resulting text
  // would differ.
  const std::string other_key = hex(h("other"));
  std::string key_with_g = key;
  // 'g' is the first letter past the hexadecimal digits. The length stays 64, so only the
  // character check can refuse this key, whereas the 63-digit key fails on its odd length and the
  // 62-digit one decodes to 31 bytes.
  key_with_g[10] = 'g';

  struct Case {
    const char* name;
    std::optional<std::string> data;
    std::string key;
    absl::StatusCode code;
    std::string want;  // multihash on success, message otherwise
  };
  const Case cases[] = {
      {"data_only", data, "", absl::StatusCode::kOk, data_mh},
      {"data_wins_over_other_key", data, other_key, absl::StatusCode::kOk, data_mh},
      {"key_only", std::nullopt, key, absl::StatusCode::kOk, data_mh},
      {"upper_case_key", std::nullopt, upper, absl::StatusCode::kOk, data_mh},
      {"empty_data_uses_key", std::string(), key, absl::StatusCode::kOk, data_mh},
      {"odd_key", std::nullopt, key.substr(0, 63), absl::StatusCode::kInvalidArgument,
       "tensor_index_key must be a 32-byte sha256 hex string, got 0 bytes"},
      {"short_key", std::nullopt, key.substr(0, 62), absl::StatusCode::kInvalidArgument,
       "tensor_index_key must be a 32-byte sha256 hex string, got 31 bytes"},
      {"non_hex_key", std::nullopt, key_with_g, absl::StatusCode::kInvalidArgument,
       "tensor_index_key must be a 32-byte sha256 hex string, got 0 bytes"},
      {"neither", std::string(), "", absl::StatusCode::kInvalidArgument,
       "Missing tensor index data or key for multihash computation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps absent data apart from empty data. The view points into the case itself, which
    // outlives the call.
    std::optional<std::string_view> view;
    if (c.data.has_value()) view = *c.data;
    absl::StatusOr<std::string> got = compute_index_multihash(view, c.key);
    ASSERT_EQ(got.status().code(), c.code) << got.status();
    // One comparison serves both outcomes: the multihash on success, the error message otherwise.
    EXPECT_EQ(got.ok() ? *got : std::string(got.status().message()), c.want);
  }
}

}  // namespace
}  // namespace marrowgate::common
