#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/testing/unaligned_model.h"
#include "core/store/replica/collective/testing/mapped_fixtures.h"
#include "core/store/replica/collective/testing/typed_work_fixtures.h"
#include "gtest/gtest.h"

// One safetensors file of position-derived bytes and the mapped targets the mapped-load tests
// draw from it: concatenations along either dimension, row periods, expert rows, parts of
// tensors, column bands, blocks, whole tensors, element sizes of 1 to 8 bytes, and work that
// disagrees with its lane map.
namespace marrowgate::store::replica::testing {

using materialization::view::TypedWorkItem;
using materialization::view::TypedWorkKind;
using materialization::view::WorkFragment;

struct FileTensor {
  std::string name;
  std::string dtype;  // safetensors token
  std::vector<int64_t> shape;
  uint64_t element_size;
};

inline const std::vector<FileTensor>& scenario_tensors() {
  static const std::vector<FileTensor> tensors = {
      {"a", "BF16", {4, 64}, 2},    {"b", "BF16", {4, 32}, 2}, {"p", "U8", {6, 16}, 1},
      {"q", "U8", {3, 16}, 1},      {"e", "F16", {8, 32}, 2},  {"f", "F16", {8, 32}, 2},
      {"w", "F32", {16, 64}, 4},    {"r", "I64", {10, 6}, 8},  {"big", "U8", {4, 3000}, 1},
      {"big2", "U8", {4, 3000}, 1}, {"z", "U8", {5000}, 1},
      {"long", "U8", {2, 5000}, 1}};
  return tensors;
}

// The file, its directory context and its byte space.
struct ScenarioFile {
  std::shared_ptr<loader::DiskArtifactContext> context;
  std::string source;                      // the data section
  std::map<std::string, TensorSpec> spec;  // by name, as the file lays them
};

inline ScenarioFile write_scenario_file(const std::string& name) {
  ScenarioFile f;
  const std::filesystem::path dir = loader::testing::make_test_dir(name);
  std::vector<loader::testing::FixtureTensor> tensors;
  uint64_t at = 0;
  for (const FileTensor& t : scenario_tensors()) {
    const uint64_t bytes = elements(t.shape) * t.element_size;
    tensors.push_back({t.name, t.dtype, t.shape, bytes});
    f.spec[t.name] = tensor(t.name, t.shape, t.element_size, at);
    at += bytes;
  }
  f.source = loader::testing::write_safetensors(dir / "model.safetensors", tensors, 5);
  absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> context =
      loader::DiskArtifactContext::load_uncached(dir);
  EXPECT_TRUE(context.ok()) << context.status();
  if (context.ok()) f.context = *context;
  return f;
}

// The unaligned model of the dataplane fixtures (two files of several `chunk_bytes` chunks,
// tensors at odd offsets), as a scenario file.
inline ScenarioFile write_unaligned_scenario_file(const std::string& name, uint64_t chunk_bytes) {
  ScenarioFile f;
  const std::filesystem::path dir = loader::testing::make_test_dir(name);
  const loader::testing::UnalignedModel model =
      loader::testing::write_unaligned_model(dir, chunk_bytes);
  for (const loader::testing::UnalignedTensor& t : model.tensors) {
    TensorSpec spec = tensor(t.name, t.shape, t.element_size, t.offset);
    if (t.dtype == "F16") spec.dtype = "torch.float16";
    if (t.dtype == "I32") spec.dtype = "torch.int32";
    f.spec[t.name] = spec;
  }
  f.source = model.data;
  absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> context =
      loader::DiskArtifactContext::load_uncached(dir);
  EXPECT_TRUE(context.ok()) << context.status();
  if (context.ok()) f.context = *context;
  return f;
}

// A mapped target: its destinations laid back to back from offset 0, and the typed work to use
// when it is not the compiled contract (work a compiler never makes, or work that lies).
struct Scenario {
  std::vector<Destination> dsts;
  uint64_t total = 0;
  std::optional<TypedRepresentationWork> work;
};

// Destinations of one name are one tensor (its bindings), placed where its first one is.
inline Scenario lay_out(std::vector<Destination> dsts) {
  Scenario s;
  std::map<std::string, uint64_t> placed;
  for (Destination& d : dsts) {
    auto [it, first] = placed.try_emplace(d.dst.name, s.total);
    d.dst.logical_offset = it->second;
    if (first) s.total += d.dst.logical_length;
  }
  s.dsts = std::move(dsts);
  return s;
}

inline TensorSpec dst_tensor(const std::string& name, std::vector<int64_t> shape, uint64_t es) {
  return tensor(name, std::move(shape), es, 0);
}

inline Placement place(const TensorSpec& src, std::vector<AxisRange> src_range,
                       std::vector<AxisRange> dst_range) {
  return Placement{src, sel(std::move(src_range)), sel(std::move(dst_range))};
}

// Rows [row, row + 4) of a [n, 64] and a [n, 32] source side by side along dim 1 in a [4, 96]
// destination, one source row per block: work a compiler makes none of, by hand.
inline TypedWorkItem side_by_side(const TensorSpec& dst, const TensorSpec& a, const TensorSpec& b,
                                  int64_t row = 0) {
  TypedWorkItem item;
  item.kind = TypedWorkKind::kConcat;
  item.dst_name = dst.name;
  item.dst_spec = dst;
  for (const auto& [src, offset, block] : {std::tuple{a, 0, 128}, std::tuple{b, 128, 64}}) {
    WorkFragment w;
    w.source_spec = src;
    w.source_range = sel({{0, row, row + 1}});
    w.destination_range = sel({{1, offset / 2, (offset + block) / 2}});
    w.repeat_count = 4;
    w.dst_byte_offset = static_cast<uint64_t>(offset);
    w.dst_period_bytes = 192;
    w.block_bytes = static_cast<uint64_t>(block);
    item.fragments.push_back(w);
  }
  item.covered_bytes = 768;
  return item;
}

// "a" [4, 64] and "b" [4, 32] side by side along dim 1.
inline Scenario dim1_concat(const ScenarioFile& f) {
  const TensorSpec& a = f.spec.at("a");
  const TensorSpec& b = f.spec.at("b");
  Scenario s = lay_out({{dst_tensor("cat", {4, 96}, 2),
                         BindingOpKind::kConcat,
                         {place(a, {}, {{1, 0, 64}}), place(b, {}, {{1, 64, 96}})}}});
  s.work = work_of({side_by_side(s.dsts[0].dst, a, b)});
  return s;
}

// Rows of "p" and "q" interleaved along dim 0, `k` rows of "p" and one of "q" per period.
inline Scenario row_periods(const ScenarioFile& f, int64_t k) {
  const TensorSpec& p = f.spec.at("p");
  const TensorSpec& q = f.spec.at("q");
  const int64_t periods = 6 / k;
  std::vector<Placement> parts;
  for (int64_t i = 0; i < periods; ++i) {
    parts.push_back(place(p, {{0, i * k, (i + 1) * k}}, {{0, i * (k + 1), i * (k + 1) + k}}));
    parts.push_back(place(q, {{0, i, i + 1}}, {{0, i * (k + 1) + k, (i + 1) * (k + 1)}}));
  }
  return lay_out({{dst_tensor("rows", {periods * (k + 1), 16}, 1), BindingOpKind::kConcat, parts}});
}

// "p" and "q" stacked along dim 0: one block of rows each.
inline Scenario stacked_rows(const ScenarioFile& f) {
  return lay_out({{dst_tensor("stacked", {9, 16}, 1),
                   BindingOpKind::kConcat,
                   {place(f.spec.at("p"), {{0, 0, 6}}, {{0, 0, 6}}),
                    place(f.spec.at("q"), {{0, 0, 3}}, {{0, 6, 9}})}}});
}

// Rows of "e" and "f" placed row by row into the two column halves of one tensor, listed out of
// order.
inline Scenario expert_rows(const ScenarioFile& f) {
  const std::vector<int64_t> order = {3, 1, 7, 0, 2, 6, 4, 5};
  std::vector<Destination> dsts;
  Scenario s = lay_out({{dst_tensor("experts", {8, 64}, 2), BindingOpKind::kSliceCopy, {}}});
  TensorSpec d = s.dsts[0].dst;
  s.dsts.clear();
  for (int64_t row : order) {
    for (const auto& [name, col] : {std::pair{"e", 0}, std::pair{"f", 32}}) {
      s.dsts.push_back(Destination{
          d,
          BindingOpKind::kSliceCopy,
          {place(f.spec.at(name), {{0, row, row + 1}}, {{0, row, row + 1}, {1, col, col + 32}})}});
    }
  }
  return s;
}

// "r" (8-byte elements) in two parts, rows [7, 10) first, then rows [0, 7).
inline Scenario dim0_parts(const ScenarioFile& f) {
  const TensorSpec& r = f.spec.at("r");
  Scenario s = lay_out({{dst_tensor("rolled", {10, 6}, 8), BindingOpKind::kSliceCopy, {}}});
  const TensorSpec d = s.dsts[0].dst;
  s.dsts = {{d, BindingOpKind::kSliceCopy, {place(r, {{0, 7, 10}}, {{0, 0, 3}})}},
            {d, BindingOpKind::kSliceCopy, {place(r, {{0, 0, 7}}, {{0, 3, 10}})}}};
  return s;
}

// A band of columns of "w" and a block of its rows and columns.
inline Scenario band_and_block(const ScenarioFile& f) {
  const TensorSpec& w = f.spec.at("w");
  return lay_out({{dst_tensor("band", {16, 16}, 4),
                   BindingOpKind::kSliceCopy,
                   {place(w, {{1, 8, 24}}, {{1, 0, 16}})}},
                  {dst_tensor("block", {8, 16}, 4),
                   BindingOpKind::kSliceCopy,
                   {place(w, {{0, 2, 10}, {1, 4, 20}}, {})}}});
}

// Whole tensors, one larger than a 4 KiB chunk.
inline Scenario whole_tensors(const ScenarioFile& f) {
  return lay_out(
      {{dst_tensor("z", {5000}, 1), BindingOpKind::kExactCopy, {place(f.spec.at("z"), {}, {})}},
       {dst_tensor("a", {4, 64}, 2), BindingOpKind::kExactCopy, {place(f.spec.at("a"), {}, {})}}});
}

// Row periods of blocks of two 3000-byte rows (a block larger than a 4 KiB chunk), and, unless
// `alone`, a whole tensor beside them.
inline Scenario wide_blocks(const ScenarioFile& f, bool alone = false) {
  const TensorSpec& x = f.spec.at("big");
  const TensorSpec& y = f.spec.at("big2");
  std::vector<Destination> dsts = {
      {dst_tensor("wide", {8, 3000}, 1),
       BindingOpKind::kConcat,
       {place(x, {{0, 0, 2}}, {{0, 0, 2}}), place(y, {{0, 0, 2}}, {{0, 2, 4}}),
        place(x, {{0, 2, 4}}, {{0, 4, 6}}), place(y, {{0, 2, 4}}, {{0, 6, 8}})}}};
  if (!alone) {
    dsts.push_back(
        {dst_tensor("a", {4, 64}, 2), BindingOpKind::kExactCopy, {place(f.spec.at("a"), {}, {})}});
  }
  return lay_out(std::move(dsts));
}

// A whole tensor beside the scenario's destinations (so that some job is left when theirs are
// not taken).
inline Scenario with_whole_a(const ScenarioFile& f, Scenario s) {
  std::vector<Destination> dsts = s.dsts;
  dsts.push_back({dst_tensor("whole_a", {4, 64}, 2),
                  BindingOpKind::kExactCopy,
                  {place(f.spec.at("a"), {}, {})}});
  return lay_out(std::move(dsts));
}

// Row periods whose typed work says other rows of "q" than the map (inside "q"): the work lies.
inline Scenario shifted_rows(const ScenarioFile& f) {
  Scenario s = with_whole_a(f, row_periods(f, 3));
  TypedRepresentationWork w = compile_work(s.dsts);
  for (TypedWorkItem& item : w.items) {
    for (WorkFragment& frag : item.fragments) {
      if (frag.source_spec.name == "q") {
        frag.source_range.axes[0].start += 1;
        frag.source_range.axes[0].end += 1;
      }
    }
  }
  s.work = std::move(w);
  return s;
}

// The parts of "r" whose typed work says rows [1, 8) for the part the map fills from rows
// [0, 7): inside the tensor, but not what the map says.
inline Scenario shifted_part(const ScenarioFile& f) {
  Scenario s = dim0_parts(f);
  TypedRepresentationWork w = compile_work(s.dsts);
  w.items[1].fragments[0].source_range.axes[0] = {0, 1, 8};
  s.work = std::move(w);
  return s;
}

// Rows of "q" whose typed work claims rows [1, 4) of its three: past the tensor; unless `alone`,
// a whole tensor beside them.
inline Scenario rows_past_tensor(const ScenarioFile& f, bool alone = false) {
  const TensorSpec& q = f.spec.at("q");
  Scenario rows = lay_out({{dst_tensor("q", {3, 16}, 1),
                            BindingOpKind::kSliceCopy,
                            {place(q, {{0, 0, 3}}, {{0, 0, 3}})}}});
  Scenario s = alone ? std::move(rows) : with_whole_a(f, std::move(rows));
  TypedRepresentationWork w = compile_work(s.dsts);
  w.items[0].fragments[0].source_range.axes[0] = {0, 1, 4};
  s.work = std::move(w);
  return s;
}

// Over the unaligned scenario file: every tensor whole; "embed.weight" and "layers.1.up" (both
// [n, 37] of 2 bytes, each longer than a chunk) stacked along dim 0; the same two interleaved in
// periods of 20 and 5 rows; a run of rows of "layers.0.attn"; and a band of columns of
// "layers.1.gate".
inline Scenario unaligned_mix(const ScenarioFile& f) {
  std::vector<Destination> dsts;
  for (const auto& [name, spec] : f.spec) {
    TensorSpec d = dst_tensor("whole_" + name, spec.shape, spec.element_size);
    d.dtype = spec.dtype;
    dsts.push_back({d, BindingOpKind::kExactCopy, {place(spec, {}, {})}});
  }
  const TensorSpec& embed = f.spec.at("embed.weight");
  const TensorSpec& up = f.spec.at("layers.1.up");
  const int64_t e = embed.shape[0], u = up.shape[0];
  dsts.push_back(
      {dst_tensor("stacked", {e + u, 37}, 2),
       BindingOpKind::kConcat,
       {place(embed, {{0, 0, e}}, {{0, 0, e}}), place(up, {{0, 0, u}}, {{0, e, e + u}})}});
  std::vector<Placement> periods;
  for (int64_t i = 0; i < 5; ++i) {
    periods.push_back(place(embed, {{0, 20 * i, 20 * i + 20}}, {{0, 25 * i, 25 * i + 20}}));
    periods.push_back(place(up, {{0, 5 * i, 5 * i + 5}}, {{0, 25 * i + 20, 25 * i + 25}}));
  }
  dsts.push_back({dst_tensor("periods", {125, 37}, 2), BindingOpKind::kConcat, periods});
  const TensorSpec& attn = f.spec.at("layers.0.attn");
  dsts.push_back({dst_tensor("attn_rows", {95, 9}, 4),
                  BindingOpKind::kSliceCopy,
                  {place(attn, {{0, 5, 100}}, {})}});
  const TensorSpec& gate = f.spec.at("layers.1.gate");
  dsts.push_back({dst_tensor("gate_band", {3, 1223}, 1),
                  BindingOpKind::kSliceCopy,
                  {place(gate, {{1, 777, 2000}}, {})}});
  return lay_out(std::move(dsts));
}

}  // namespace marrowgate::store::replica::testing
