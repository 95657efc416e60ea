// SHA-256 of several messages of one length at once: each of the sixteen 32-bit lanes of an
// AVX-512 register carries one message's state through the rounds, so one core hashes sixteen
// leaves in little more than twice the time the SHA instructions take for one (those run one
// message's rounds one after another, each waiting for the last). Where the processor or the
// system lacks AVX-512, the messages are hashed one by one.
// GCC 12's AVX-512 headers start results from an undefined register, which -O2 reports as
// maybe-uninitialized inside the headers themselves. Clang has no such warning group, and names
// it unknown (an error under -Werror): the pragma is GCC's alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <array>
#include <cstring>

#include "absl/status/status.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/status_macros.h"

namespace marrowgate::common {
namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};
constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The state of sixteen messages: word j of lane i in state[j][i].
using LaneState = uint32_t[8][kSha256Lanes];

// How far ahead of the block being hashed each lane's bytes are asked for.
constexpr size_t kPrefetchBlocks = 4;

#define MG_SHA_TARGET __attribute__((target("avx512f,avx512bw")))

// Runs `blocks` 64-byte blocks of every lane's message (lane i reads from in[i]) through the
// compression function.
MG_SHA_TARGET void compress_lanes(LaneState& state, const uint8_t* const in[kSha256Lanes],
                                  size_t blocks) {
  // Big-endian words: reverse the bytes of every 32-bit word.
  const __m512i swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  __m512i s[8];
  for (int j = 0; j < 8; ++j) s[j] = _mm512_loadu_si512(state[j]);
  for (size_t block = 0; block < blocks; ++block) {
    // Row i holds lane i's sixteen words; the transposition makes row j word j of every lane.
    __m512i r[16], t[16];
    for (int i = 0; i < 16; ++i) {
      r[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(in[i] + block * 64), swap);
    }
    // Sixteen streams are more than the hardware prefetcher follows well: ask for each lane's
    // line a few blocks ahead. A prefetch past the end of a message neither faults nor matters.
    for (int i = 0; i < 16; ++i) {
      _mm_prefetch(reinterpret_cast<const char*>(in[i] + (block + kPrefetchBlocks) * 64),
                   _MM_HINT_T0);
    }
    for (int i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
      r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
      r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
      r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
      r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
      t[i] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0x88);
      t[i + 4] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0xdd);
      t[i + 8] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0x88);
      t[i + 12] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0xdd);
    }
    __m512i w[16];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0x88);
      w[i + 8] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0xdd);
      w[i + 4] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0x88);
      w[i + 12] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0xdd);
    }
    __m512i a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int i = 0; i < 64; ++i) {
      __m512i wi = w[i & 15];
      if (i >= 16) {
        const __m512i w15 = w[(i - 15) & 15];
        const __m512i w2 = w[(i - 2) & 15];
        // 0x96: a ^ b ^ c; 0xca: e ? f : g; 0xe8: the majority of a, b, c.
        const __m512i s0 = _mm512_ternarylogic_epi32(
            _mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18), _mm512_srli_epi32(w15, 3), 0x96);
        const __m512i s1 = _mm512_ternarylogic_epi32(
            _mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19), _mm512_srli_epi32(w2, 10), 0x96);
        wi = _mm512_add_epi32(_mm512_add_epi32(wi, s0),
                              _mm512_add_epi32(w[(i - 7) & 15], s1));
        w[i & 15] = wi;
      }
      const __m512i sum1 = _mm512_ternarylogic_epi32(
          _mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25), 0x96);
      const __m512i t1 = _mm512_add_epi32(
          _mm512_add_epi32(h, sum1),
          _mm512_add_epi32(_mm512_ternarylogic_epi32(e, f, g, 0xca),
                           _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(kRound[i])), wi)));
      const __m512i sum0 = _mm512_ternarylogic_epi32(
          _mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22), 0x96);
      const __m512i t2 = _mm512_add_epi32(sum0, _mm512_ternarylogic_epi32(a, b, c, 0xe8));
      h = g;
      g = f;
      f = e;
      e = _mm512_add_epi32(d, t1);
      d = c;
      c = b;
      b = a;
      a = _mm512_add_epi32(t1, t2);
    }
    s[0] = _mm512_add_epi32(s[0], a);
    s[1] = _mm512_add_epi32(s[1], b);
    s[2] = _mm512_add_epi32(s[2], c);
    s[3] = _mm512_add_epi32(s[3], d);
    s[4] = _mm512_add_epi32(s[4], e);
    s[5] = _mm512_add_epi32(s[5], f);
    s[6] = _mm512_add_epi32(s[6], g);
    s[7] = _mm512_add_epi32(s[7], h);
  }
  for (int j = 0; j < 8; ++j) _mm512_storeu_si512(state[j], s[j]);
}

#undef MG_SHA_TARGET
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Lanes past `count` hash message 0 again; their digests are dropped.
void hash_lanes(const uint8_t* const* data, size_t count, size_t size,
                std::vector<uint8_t>* digests) {
  LaneState state;
  for (int j = 0; j < 8; ++j) {
    for (size_t i = 0; i < kSha256Lanes; ++i) state[j][i] = kInitial[j];
  }
  const uint8_t* in[kSha256Lanes];
  for (size_t i = 0; i < kSha256Lanes; ++i) in[i] = data[i < count ? i : 0];
  const size_t whole = size / 64;
  compress_lanes(state, in, whole);
  // The rest of each message, the 0x80 byte, zeros and the length in bits: one block or two.
  const size_t rest = size % 64;
  const size_t tail_blocks = rest < 56 ? 1 : 2;
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  std::array<std::array<uint8_t, 128>, kSha256Lanes> tails{};
  for (size_t i = 0; i < kSha256Lanes; ++i) {
    if (rest > 0) std::memcpy(tails[i].data(), in[i] + whole * 64, rest);
    tails[i][rest] = 0x80;
    for (int b = 0; b < 8; ++b) {
      tails[i][tail_blocks * 64 - 1 - b] = static_cast<uint8_t>(bits >> (8 * b));
    }
    in[i] = tails[i].data();
  }
  compress_lanes(state, in, tail_blocks);
  for (size_t i = 0; i < count; ++i) {
    digests[i].resize(kSha256DigestSize);
    for (int j = 0; j < 8; ++j) {
      const uint32_t word = state[j][i];
      digests[i][4 * j] = static_cast<uint8_t>(word >> 24);
      digests[i][4 * j + 1] = static_cast<uint8_t>(word >> 16);
      digests[i][4 * j + 2] = static_cast<uint8_t>(word >> 8);
      digests[i][4 * j + 3] = static_cast<uint8_t>(word);
    }
  }
}

}  // namespace

bool sha256_lanes_supported() {
  // The compiler's check also asks whether the system saves the AVX-512 registers.
  static const bool supported =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return supported;
}

absl::Status compute_sha256_lanes(const uint8_t* const* data, size_t count, size_t size,
                                  std::vector<uint8_t>* digests) {
  if (count == 0) return absl::OkStatus();
  if (count > kSha256Lanes) {
    return absl::InvalidArgumentError("compute_sha256_lanes takes at most 16 messages");
  }
  if (size == 0 || count == 1 || !sha256_lanes_supported()) {
    for (size_t i = 0; i < count; ++i) {
      MG_ASSIGN_OR_RETURN(digests[i], compute_sha256(data[i], size));
    }
    return absl::OkStatus();
  }
  hash_lanes(data, count, size, digests);
  return absl::OkStatus();
}

}  // namespace marrowgate::common
