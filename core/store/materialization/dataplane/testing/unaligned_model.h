#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

// A model whose bytes no load can get right by luck: two safetensors files of several chunks of
// a given chunk size, whose tensors (all but the first) start at offsets that are multiples of
// neither 8 nor 4096 nor the chunk, in the byte space of the files' data sections laid end to end
// and in their own files; odd header lengths, so the data sections start at odd file offsets
// too; tensors longer than a chunk, of odd lengths and 1-, 2- and 4-byte elements; a file order
// that is not the names' order; and bytes that differ everywhere (each byte is a byte of a hashed
// counter: no shift, period or repeated chunk reproduces them). What a load must deliver is
// computed here from the fixture's own description, not from the indexes the code under test
// reads: the data sections end to end as they lie, and the canonical layout (tensors in name
// order, each at the next 8-byte step, zeros between them).
namespace marrowgate::store::loader::testing {

// Byte i of the stream `seed`: the low byte of a 64-bit mix (splitmix64's finalizer) of the
// counter and the seed.
inline std::string hashed_bytes(uint64_t n, uint64_t seed) {
  std::string out(n, '\0');
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t z = (i + 1) * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    out[i] = static_cast<char>(z ^ (z >> 31));
  }
  return out;
}

// The first offset where two byte strings differ ("none" when they are equal), with both bytes:
// what a test prints instead of two whole byte spaces.
inline std::string first_difference(const std::string& got, const std::string& want) {
  if (got.size() != want.size()) {
    return absl::StrCat("size ", got.size(), " instead of ", want.size());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      return absl::StrCat("byte ", i, ": ", static_cast<int>(static_cast<uint8_t>(got[i])),
                          " instead of ", static_cast<int>(static_cast<uint8_t>(want[i])));
    }
  }
  return "none";
}

struct UnalignedTensor {
  std::string name;
  std::string dtype;  // safetensors token
  std::vector<int64_t> shape;
  uint64_t element_size = 0;
  uint64_t bytes = 0;
  int file = 0;                   // index into UnalignedModel::files
  uint64_t offset_in_file = 0;    // in its file's data section
  uint64_t offset = 0;            // in the data sections laid end to end (file-name order)
  uint64_t canonical_offset = 0;  // in the canonical layout
};

struct UnalignedModel {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> files;  // in file-name order
  std::vector<UnalignedTensor> tensors;      // in byte-space order
  std::string data;                          // the data sections end to end
  std::string canonical;                     // the canonical layout

  const UnalignedTensor& tensor(const std::string& name) const {
    for (const UnalignedTensor& t : tensors) {
      if (t.name == name) return t;
    }
    ADD_FAILURE() << "no tensor " << name;
    return tensors.front();
  }
  std::string bytes_of(const std::string& name) const {
    const UnalignedTensor& t = tensor(name);
    return data.substr(t.offset, t.bytes);
  }
};

// Writes the model into `dir` (which must exist), sized for chunks of `chunk_bytes` (a multiple
// of 4096): about six chunks in all, every tensor but the two smallest longer than a chunk. With
// `one_file` every tensor is in "model.safetensors" (same order, same offsets).
inline UnalignedModel write_unaligned_model(const std::filesystem::path& dir, uint64_t chunk_bytes,
                                            bool one_file = false) {
  const int64_t c = static_cast<int64_t>(chunk_bytes);
  struct Planned {
    const char* name;
    const char* dtype;
    std::vector<int64_t> shape;
    uint64_t element_size;
    int file;
  };
  // Row counts are odd where a row's length is even, so that no tensor after the first lands on
  // an 8-byte step.
  const std::vector<Planned> planned = {
      {"lm_head.bias", "U8", {13}, 1, 0},
      {"embed.weight", "BF16", {((5 * c / 2) / 74) | 1, 37}, 2, 0},
      {"layers.0.attn", "F32", {((c / 36) | 1) + 4, 9}, 4, 0},
      {"layers.0.norm", "F16", {333}, 2, 0},
      {"layers.1.up", "BF16", {((c / 74) | 1) + 6, 37}, 2, 1},
      {"layers.1.gate", "U8", {3, c / 2 + 5}, 1, 1},
      {"a.scale", "I32", {5}, 4, 1},
  };
  UnalignedModel m;
  m.dir = dir;
  const int file_count = one_file ? 1 : 2;
  std::vector<std::string> headers(file_count, "{"), sections(file_count);
  for (const Planned& p : planned) {
    UnalignedTensor t;
    t.name = p.name;
    t.dtype = p.dtype;
    t.shape = p.shape;
    t.element_size = p.element_size;
    t.bytes = p.element_size;
    for (int64_t d : p.shape) t.bytes *= static_cast<uint64_t>(d);
    t.file = one_file ? 0 : p.file;
    t.offset_in_file = sections[t.file].size();
    std::string shape;
    for (size_t d = 0; d < t.shape.size(); ++d) absl::StrAppend(&shape, d ? "," : "", t.shape[d]);
    std::string& header = headers[t.file];
    absl::StrAppend(&header, header.size() > 1 ? "," : "", "\"", t.name, "\":{\"dtype\":\"",
                    t.dtype, "\",\"shape\":[", shape, "],\"data_offsets\":[", t.offset_in_file, ",",
                    t.offset_in_file + t.bytes, "]}");
    sections[t.file] += hashed_bytes(t.bytes, m.tensors.size() + 1);
    m.tensors.push_back(std::move(t));
  }
  uint64_t base = 0;
  std::vector<uint64_t> bases;
  for (int f = 0; f < file_count; ++f) {
    bases.push_back(base);
    base += sections[f].size();
    std::string& header = headers[f];
    header += "}";
    // Trailing blanks to a length of 3 mod 8: the data section starts at an odd file offset.
    header.append((8 + 3 - header.size() % 8) % 8, ' ');
    const std::filesystem::path path =
        dir / (one_file ? std::string("model.safetensors")
                        : absl::StrCat("model-0000", f + 1, "-of-00002.safetensors"));
    write_file(path, length_prefix(header.size()) + header + sections[f]);
    m.files.push_back(path);
    m.data += sections[f];
  }
  for (UnalignedTensor& t : m.tensors) t.offset = bases[t.file] + t.offset_in_file;
  // The canonical layout: name order, 8-byte steps.
  std::vector<UnalignedTensor*> by_name;
  for (UnalignedTensor& t : m.tensors) by_name.push_back(&t);
  std::sort(by_name.begin(), by_name.end(),
            [](const UnalignedTensor* a, const UnalignedTensor* b) { return a->name < b->name; });
  for (UnalignedTensor* t : by_name) {
    t->canonical_offset = (m.canonical.size() + 7) / 8 * 8;
    m.canonical.resize(t->canonical_offset, '\0');
    m.canonical += m.data.substr(t->offset, t->bytes);
  }
  // What the fixture promises, checked, so that a change of its sizes cannot quietly align it.
  for (size_t i = 1; i < m.tensors.size(); ++i) {
    const UnalignedTensor& t = m.tensors[i];
    EXPECT_NE(t.offset % 8, 0u) << t.name;
    EXPECT_NE(t.offset % chunk_bytes, 0u) << t.name;
    if (t.offset_in_file != 0) {
      EXPECT_NE(t.offset_in_file % 8, 0u) << t.name;
    }
  }
  EXPECT_GT(m.data.size(), 5 * chunk_bytes);
  return m;
}

}  // namespace marrowgate::store::loader::testing
