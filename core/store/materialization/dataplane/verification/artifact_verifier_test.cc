/*
 * Checks that ArtifactVerifier records the same values for the same bytes however they are held,
 * and that verify() refuses changed bytes at the level that covers them. After one test with
 * hand-worked values, the tests make a record with generate() and compare it with records from
 * split buffers, GPU memory or executor runs, or pass it to verify() beside altered copies. The
 * two GPU tests select CUDA device 0 before they allocate.
 */
#include "core/store/materialization/dataplane/verification/artifact_verifier.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/thread_pool_executor.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader::verification {
namespace {

using loader::testing::pattern_bytes;

// Makes a reference record from one host buffer (device -1) with no executor. A failure is
// reported through EXPECT and yields a default record, so the calling test runs on.
VerificationInfo generate(const std::string& bytes, int level) {
  auto info =
      ArtifactVerifier::generate_verification_info({bytes.data()}, {bytes.size()}, -1, level);
  EXPECT_TRUE(info.ok()) << info.status();
  return info.ok() ? *info : VerificationInfo{};
}

TEST(ArtifactVerifierTest, ReadsShortArtifactsIntoLowBytes) {
  const std::string bytes = "\x01\x02\x03\x04\x05";
  const VerificationInfo info = generate(bytes, 3);
  EXPECT_EQ(info.artifact_size, 5u);
  EXPECT_EQ(info.key_values[0], 0x0504030201ull);
  // The middle key point starts at 5 / 2 = 2, so it holds bytes 03 04 05 in little-endian order
  // with zeros above.
  EXPECT_EQ(info.key_values[1], 0x050403ull);
  // The last key point cannot start 8 bytes before the end of a 5-byte artifact, so it starts at 0
  // and equals the first.
  EXPECT_EQ(info.key_values[2], 0x0504030201ull);
  // Sample i starts at i * 5 / 16, rounded down: sample 4 at 20 / 16 = 1, sample 15 at 75 / 16 =
  // 4.
  const int offsets[16] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
  for (int i = 0; i < 16; ++i) {
    uint64_t want = 0;
    for (int b = 4; b >= offsets[i]; --b) want = (want << 8) | static_cast<uint8_t>(bytes[b]);
    EXPECT_EQ(info.sample_values[i], want) << i;
  }
  // 5 / 8 is 0, so the first seven segments are empty and hash to 0, while segment 7 takes all the
  // bytes.
  for (int s = 0; s < 7; ++s) EXPECT_EQ(info.segment_hashes[s], 0u);
  EXPECT_EQ(info.segment_hashes[7], xxhash64(bytes.data(), 5, 0));
  EXPECT_EQ(info.full_hash, info.segment_hashes[7]);
  EXPECT_EQ(
      ArtifactVerifier::generate_verification_info({bytes.data()}, {0}, -1, 3).status().message(),
      "Artifact size is 0");
}

TEST(ArtifactVerifierTest, ValuesDoNotDependOnTheBufferSplit) {
  // Hashing goes in blocks of 262144 bytes, so segments 0 to 6 are exactly one block and the extra
  // byte falls to segment 7.
  const std::string bytes = pattern_bytes(262144 * 8 + 1);
  const VerificationInfo whole = generate(bytes, 3);
  // The cut at 600 lies inside the first block, so that block's hash has to span both buffers.
  auto split = ArtifactVerifier::generate_verification_info({bytes.data(), bytes.data() + 600},
                                                            {600, bytes.size() - 600}, -1, 3);
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split->segment_hashes, whole.segment_hashes);
  EXPECT_EQ(split->full_hash, whole.full_hash);
  EXPECT_EQ(split->sample_values, whole.sample_values);
  // Segment 7 is one full block and one byte.
  uint64_t seg7 = xxhash64(bytes.data() + 262144 * 7, 262144, 0);
  // The first block's hash seeds the next one, so a segment hash depends on the order of its
  // blocks.
  seg7 = xxhash64(bytes.data() + 262144 * 8, 1, seg7);
  EXPECT_EQ(whole.segment_hashes[7], seg7);

  void* dev = nullptr;
  ASSERT_TRUE(cuda::set_device(0).ok());
  ASSERT_TRUE(cuda::malloc(&dev, bytes.size()).ok());
  ASSERT_TRUE(cuda::memcpy(dev, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice).ok());
  auto gpu = ArtifactVerifier::generate_verification_info({dev}, {bytes.size()}, 0, 3);
  ASSERT_TRUE(gpu.ok()) << gpu.status();
  EXPECT_EQ(gpu->full_hash, whole.full_hash);
  // verify() takes the level before the device, the reverse of generate_verification_info(): here
  // level 3 on device 0, against the record made from host memory.
  EXPECT_TRUE(ArtifactVerifier::verify({dev}, {bytes.size()}, whole, 3, 0).ok());
  EXPECT_TRUE(cuda::free(dev).ok());
}

TEST(ArtifactVerifierTest, EachLevelCatchesWhatItChecks) {
  const uint64_t total = 4 << 20;
  const std::string bytes = pattern_bytes(total);
  const VerificationInfo info = generate(bytes, 3);
  std::string middle = bytes;
  middle[total / 2] ^= 1;
  std::string segment3 = bytes;
  // Byte 1703936 lies 3.25 segments of 524288 in, and halfway between samples 6 and 7, which are
  // 262144 apart. Levels 0 and 1 therefore miss it, and the segment hash is the first to see it.
  segment3[total * 13 / 32] ^= 1;
  std::string sample3 = bytes;  // the fourth sample word, no key point
  sample3[total * 3 / 16] ^= 1;
  struct Case {
    const char* name;
    const std::string* data;
    int level;
    absl::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"intact_level3", &bytes, 3, absl::StatusCode::kOk, ""},
      {"middle_level0", &middle, 0, absl::StatusCode::kDataLoss,
       "Key point mismatch at middle: got 0x"},
      {"segment3_level0", &segment3, 0, absl::StatusCode::kOk, ""},
      {"segment3_level1", &segment3, 1, absl::StatusCode::kOk, ""},
      {"segment3_level2", &segment3, 2, absl::StatusCode::kDataLoss, "Segment 3 hash mismatch"},
      {"sample3_level0", &sample3, 0, absl::StatusCode::kOk, ""},
      {"sample3_level1", &sample3, 1, absl::StatusCode::kDataLoss,
       absl::StrCat("Sample value mismatch at offset ", total * 3 / 16, ": actual=0x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status s =
        ArtifactVerifier::verify({c.data->data()}, {c.data->size()}, info, c.level, -1);
    EXPECT_EQ(s.code(), c.code) << s;
    // The expected text is only searched for, because some messages go on with values not spelled
    // out here. An empty text matches any message, so the passing cases rest on the code.
    EXPECT_NE(s.message().find(c.message), std::string::npos) << s;
    // The chains of these bytes computed elsewhere (as a load's hasher gives them) decide alike.
    const VerificationInfo own = generate(*c.data, 3);
    // These chains come from the case's own bytes, not from the record, so a changed segment must
    // still be refused with the same code and message.
    const ChainHashes hashed{own.segment_hashes, own.full_hash};
    EXPECT_EQ(ArtifactVerifier::verify({c.data->data()}, {c.data->size()}, info, c.level, -1, {},
                                       &hashed),
              s);
  }
  // A key point's refusal names the value the record holds for that point.
  const absl::Status middle_refused = ArtifactVerifier::verify({middle.data()}, {total}, info, 0, -1);
  EXPECT_TRUE(absl::EndsWith(middle_refused.message(),
                             absl::StrCat(", expected 0x", absl::Hex(info.key_values[1]))))
      << middle_refused;
  // A record whose full hash alone is wrong: every level below 3 passes, level 3 refuses.
  VerificationInfo other_full = info;
  other_full.full_hash ^= 1;
  EXPECT_TRUE(ArtifactVerifier::verify({bytes.data()}, {total}, other_full, 2, -1).ok());
  EXPECT_EQ(ArtifactVerifier::verify({bytes.data()}, {total}, other_full, 3, -1),
            absl::DataLossError("Full artifact hash mismatch"));
  VerificationInfo other_size = info;
  other_size.artifact_size += 1;
  EXPECT_EQ(ArtifactVerifier::verify({bytes.data()}, {total}, other_size, 3, -1).code(),
            absl::StatusCode::kFailedPrecondition);
  // A record made at level 1 cannot serve a level 2 check: even the intact bytes are refused at
  // segment 0.
  const VerificationInfo shallow = generate(bytes, 1);
  EXPECT_EQ(ArtifactVerifier::verify({bytes.data()}, {total}, shallow, 2, -1).message(),
            "Segment 0 hash mismatch");
}

// A running pool and a stopped one, which drops every task it is given.
struct HelperPools {
  HelperPools() { stopped.stop(); }
  ~HelperPools() { running.join(); }
  std::vector<common::Executor::KeepAlive> handles() {
    return {common::Executor::get_keep_alive_token(&running),
            common::Executor::get_keep_alive_token(&stopped)};
  }
  common::CpuThreadPoolExecutor running{4, std::make_shared<common::NamedThreadFactory>("help")};
  common::CpuThreadPoolExecutor stopped{1, std::make_shared<common::NamedThreadFactory>("stop")};
};

// Segments hashed by executor tasks beside the caller reach the verdicts of a serial check, with
// the lowest failing segment named, also when the executor runs nothing (stopped) or the bytes
// lie in several buffers.
TEST(ArtifactVerifierTest, SegmentsHashedInParallelReachTheSerialVerdicts) {
  const uint64_t total = (2 << 20) + 12345;  // segments of several blocks, the last one partial
  const std::string bytes = pattern_bytes(total);
  const VerificationInfo info = generate(bytes, 2);
  auto flipped = [&](std::vector<int> segments) {
    // Segments are 2109497 / 8 = 263687 bytes, one block and 1543 more. Segment 1 is flipped at
    // 263687 + 98882 + 7 = 362576, between samples 2 (at 263687) and 3 (at 395530).
    std::string out = bytes;
    // Inside the segment, away from every key point and sample.
    for (int s : segments) out[total / 8 * s + total / 8 * 3 / 8 + 7] ^= 0x10;
    return out;
  };
  struct Case {
    const char* name;
    std::string data;
    std::string message;
  };
  // With both 6 and 2 damaged, the task that finishes first must not choose the verdict: segment 2
  // is named.
  const Case cases[] = {
      {"intact", bytes, ""},
      {"segment1", flipped({1}), "Segment 1 hash mismatch"},
      {"segment7", flipped({7}), "Segment 7 hash mismatch"},
      {"segments6_and_2", flipped({6, 2}), "Segment 2 hash mismatch"},
  };
  HelperPools pools;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status serial =
        ArtifactVerifier::verify({c.data.data()}, {c.data.size()}, info, 2, -1);
    EXPECT_EQ(serial.message(), c.message);
    for (const common::Executor::KeepAlive& executor : pools.handles()) {
      EXPECT_EQ(ArtifactVerifier::verify({c.data.data()}, {c.data.size()}, info, 2, -1, executor),
                serial);
      EXPECT_EQ(ArtifactVerifier::verify({c.data.data(), c.data.data() + 1000},
                                         {1000, c.data.size() - 1000}, info, 2, -1, executor),
                serial);
    }
  }
}

// Generation with blocks read ahead by executor tasks gives the values of the plain pass, for
// sizes with empty segments, exact blocks and a partial last block, in one buffer or several.
TEST(ArtifactVerifierTest, GenerationReadAheadGivesThePlainValues) {
  HelperPools pools;
  // The sizes give seven empty segments and one of 5 bytes, then segments of exactly one block,
  // then segments of 1181191 bytes, which is four blocks and 132615 bytes.
  for (const uint64_t size : {uint64_t{5}, uint64_t{262144 * 8}, uint64_t{(9 << 20) + 12345}}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern_bytes(size);
    // This level 2 record is the reference for the level 3 runs too, so the test needs both levels
    // to record the same full hash.
    const VerificationInfo plain = generate(bytes, 2);
    const uint64_t head = size / 3;
    for (const common::Executor::KeepAlive& executor : pools.handles()) {
      for (int level : {2, 3}) {
        auto whole = ArtifactVerifier::generate_verification_info({bytes.data()}, {size}, -1, level,
                                                                  executor);
        ASSERT_TRUE(whole.ok()) << whole.status();
        EXPECT_EQ(whole->segment_hashes, plain.segment_hashes);
        EXPECT_EQ(whole->full_hash, plain.full_hash);
        EXPECT_EQ(whole->sample_values, plain.sample_values);
        auto split = ArtifactVerifier::generate_verification_info(
            {bytes.data(), bytes.data() + head}, {head, size - head}, -1, level, executor);
        ASSERT_TRUE(split.ok()) << split.status();
        EXPECT_EQ(split->segment_hashes, plain.segment_hashes);
        EXPECT_EQ(split->full_hash, plain.full_hash);
      }
    }
  }
}

// Counts the tasks it hands on to `inner`.
class CountingExecutor final : public common::Executor {
 public:
  explicit CountingExecutor(common::Executor& inner) : inner_(inner) {}
  void add(common::Func func) override {
    // Counted before the hand-over, so the number covers tasks given, not tasks finished.
    ++added;
    inner_.add(std::move(func));
  }
  std::atomic<int> added{0};

 private:
  common::Executor& inner_;
};

// GPU memory's chains are read back ahead of the in-order pass by tasks on the executor too, with
// the values of the same bytes in host memory.
TEST(ArtifactVerifierTest, GenerationReadsGpuBlocksAheadWithThePlainValues) {
  const uint64_t size = (3 << 20) + 4321;
  const std::string bytes = pattern_bytes(size);
  const VerificationInfo plain = generate(bytes, 3);
  ASSERT_TRUE(cuda::set_device(0).ok());
  void* device = nullptr;
  ASSERT_TRUE(cuda::malloc(&device, size).ok());
  ASSERT_TRUE(cuda::memcpy(device, bytes.data(), size, cuda::cudaMemcpyHostToDevice).ok());
  HelperPools pools;
  // Holds only a reference to the running pool, so it is declared after the pools and destroyed
  // before them.
  CountingExecutor counting(pools.running);
  auto info = ArtifactVerifier::generate_verification_info(
      {device}, {size}, 0, 3, common::Executor::get_keep_alive_token(&counting));
  ASSERT_TRUE(info.ok()) << info.status();
  // Equal values alone would not show that helpers were used, since a plain pass gives them too.
  EXPECT_GT(counting.added.load(), 0);
  EXPECT_EQ(info->segment_hashes, plain.segment_hashes);
  EXPECT_EQ(info->full_hash, plain.full_hash);
  EXPECT_EQ(info->sample_values, plain.sample_values);
  EXPECT_EQ(info->key_values, plain.key_values);
  EXPECT_TRUE(cuda::free(device).ok());
}

}  // namespace
}  // namespace marrowgate::store::loader::verification
