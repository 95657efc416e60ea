#include "core/store/materialization/dataplane/view/view_plan_source.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/sinks/testing/host_memory_sink.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/sources/safetensors_source.h"
#include "core/store/materialization/dataplane/sources/testing/bytes_source.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/view/view_transform.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader {
namespace {

using common::memory::MemoryLocation;
using materialization::view::make_narrow_op;
using materialization::view::make_transpose_op;
using materialization::view::SelectionPlan;
using materialization::view::ViewOp;
using materialization::view::ViewOpsByTensor;
using materialization::view::ViewPlan;
using nlohmann::json;

// A tensor of the test artifact: its canonical layout over the bytes of one safetensors blob.
struct Tensor {
  std::string name, dtype;
  std::vector<int64_t> shape, stride;
  uint64_t storage_offset, bytes;
};

const std::vector<Tensor>& tensors() {
  static const auto* t = new std::vector<Tensor>{
      {"a_scalar", "torch.float64", {}, {}, 0, 8},
      {"b_vec", "torch.int8", {5}, {1}, 0, 5},
      {"c_mat", "torch.float16", {4, 6}, {6, 1}, 0, 48},
      {"d_padded", "torch.float32", {3, 4}, {6, 1}, 0, 72},
      {"e_columns", "torch.int16", {4, 3}, {1, 4}, 0, 24},
      {"f_rank3", "torch.float32", {2, 3, 4}, {}, 8, 104},
      {"g_rank4", "torch.int8", {2, 2, 3, 2}, {12, 6, 2, 1}, 0, 24},
      {"h_empty", "torch.float16", {3, 0, 2}, {0, 2, 1}, 0, 0},
      {"i_long", "torch.int64", {3, 2}, {2, 1}, 0, 48},
      {"z_wide", "torch.uint8", {1025, 4100}, {4100, 1}, 0, 1025 * 4100},
  };
  return *t;
}

// The artifact: one safetensors file of U8 blobs and the canonical index over its data section.
struct Artifact {
  std::filesystem::path path;
  std::string data;
  std::string index;
};

const Artifact& artifact() {
  static const Artifact* a = [] {
    auto* out = new Artifact;
    out->path = testing::make_test_dir("view_plan_source") / "model.safetensors";
    std::vector<testing::FixtureTensor> blobs;
    for (const Tensor& t : tensors()) {
      blobs.push_back({t.name, "U8", {static_cast<int64_t>(t.bytes)}, t.bytes});
    }
    out->data = testing::write_safetensors(out->path, blobs, 11);
    json index = json::object();
    uint64_t at = 0;
    for (const Tensor& t : tensors()) {
      index[t.name] = json::array({at, t.bytes, t.shape, t.stride, t.dtype, t.storage_offset});
      at += t.bytes;
    }
    out->index = index.dump();
    return out;
  }();
  return *a;
}

struct Entry {
  uint64_t offset, size;
  std::vector<int64_t> shape, stride;
  std::string dtype;
  uint64_t storage_offset;
};

std::map<std::string, Entry> parse(const std::string& text) {
  std::map<std::string, Entry> out;
  const json parsed = json::parse(text);
  for (const auto& [name, v] : parsed.items()) {
    Entry e{v[0], v[1], v[2].get<std::vector<int64_t>>(), v[3].get<std::vector<int64_t>>(),
            v[4], v[5]};
    if (e.stride.empty()) {
      e.stride.resize(e.shape.size());
      int64_t p = 1;
      for (size_t k = e.shape.size(); k-- > 0;) e.stride[k] = p, p *= e.shape[k];
    }
    out[name] = e;
  }
  return out;
}

uint64_t element_size(const std::string& dtype) {
  if (dtype == "torch.float64" || dtype == "torch.int64") return 8;
  if (dtype == "torch.float32") return 4;
  if (dtype == "torch.float16" || dtype == "torch.int16") return 2;
  return 1;
}

uint64_t position(const Entry& e, const std::vector<int64_t>& index) {
  int64_t elements = 0;
  for (size_t q = 0; q < index.size(); ++q) elements += index[q] * e.stride[q];
  return e.offset + e.storage_offset + static_cast<uint64_t>(elements) * element_size(e.dtype);
}

// Compares every element of every view tensor with the canonical element it names, and checks
// that bytes outside the view's tensors are zero.
void expect_view_matches(const std::string& view_bytes, const ViewPlan& plan,
                         const ViewOpsByTensor& ops) {
  const std::map<std::string, Entry> canonical = parse(artifact().index);
  const std::map<std::string, Entry> view = parse(plan.index_json);
  ASSERT_EQ(view_bytes.size(), plan.total_bytes);
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // [begin, end) of every view tensor
  for (const auto& [name, v] : view) {
    SCOPED_TRACE(name);
    const Entry& c = canonical.at(name);
    const uint64_t e = element_size(c.dtype);
    spans.emplace_back(v.offset, v.offset + v.size);
    std::vector<ViewOp> list;
    if (auto it = ops.find(name); it != ops.end()) list = it->second;
    std::vector<int64_t> perm(c.shape.size());
    for (size_t k = 0; k < perm.size(); ++k) perm[k] = static_cast<int64_t>(k);
    int64_t narrow_dim = -1, narrow_start = 0;
    for (const ViewOp& op : list) {
      if (op.kind == materialization::view::ViewOpKind::kTranspose) {
        std::swap(perm[op.dim0], perm[op.dim1]);
      } else {
        narrow_dim = op.dim;
        narrow_start = op.start < 0 ? op.start + c.shape[op.dim] : op.start;
      }
    }
    // Walk the view's elements row by row; a row whose elements are adjacent on both sides is
    // compared at once.
    uint64_t count = 1;
    for (int64_t d : v.shape) count *= static_cast<uint64_t>(d);
    const size_t rank = v.shape.size();
    const int64_t row = rank == 0 ? 1 : v.shape[rank - 1];
    const bool adjacent = rank > 0 && v.stride[rank - 1] == 1 &&
                          c.stride[static_cast<size_t>(perm[rank - 1])] == 1;
    std::vector<int64_t> vi(rank, 0), ci(c.shape.size());
    for (uint64_t k = 0; k < count; k += adjacent ? static_cast<uint64_t>(row) : 1) {
      for (size_t q = 0; q < rank; ++q) ci[static_cast<size_t>(perm[q])] = vi[q];
      if (narrow_dim >= 0) ci[static_cast<size_t>(narrow_dim)] += narrow_start;
      const uint64_t vp = position(v, vi), cp = position(c, ci);
      const uint64_t n = adjacent ? e * static_cast<uint64_t>(row) : e;
      ASSERT_LE(vp + n, view_bytes.size());
      ASSERT_EQ(std::memcmp(view_bytes.data() + vp, artifact().data.data() + cp, n), 0)
          << "element " << k;
      for (size_t q = rank - (adjacent ? 1 : 0); q-- > 0;) {  // next index, row-major
        if (++vi[q] < v.shape[q]) break;
        vi[q] = 0;
      }
    }
  }
  std::sort(spans.begin(), spans.end());
  uint64_t at = 0;
  for (auto [begin, end] : spans) {
    for (uint64_t b = at; b < begin; ++b) ASSERT_EQ(view_bytes[b], '\0') << "pad byte " << b;
    at = std::max(at, end);
  }
  for (uint64_t b = at; b < view_bytes.size(); ++b) ASSERT_EQ(view_bytes[b], '\0');
}

std::string read_all(SeekableSource& source, uint64_t piece) {
  std::string out(source.total_bytes(), '\x5a');
  for (uint64_t at = 0; at < out.size();) {
    absl::StatusOr<uint64_t> n = source.read_at(at, out.data() + at, std::min(piece, out.size() - at));
    EXPECT_TRUE(n.ok()) << n.status();
    if (!n.ok() || *n == 0) return "";
    at += *n;
  }
  return out;
}

struct Case {
  const char* name;
  ViewOpsByTensor ops;
  std::vector<std::string> subset;
};

std::vector<Case> cases() {
  return {
      {"identity", {}, {}},
      {"narrow_outer_dims",
       {{"c_mat", {make_narrow_op(0, -3, 2)}},
        {"d_padded", {make_narrow_op(0, -2, 1)}},
        {"f_rank3", {make_narrow_op(0, -1, 1)}},
        {"g_rank4", {make_narrow_op(0, -2, 1)}},
        {"i_long", {make_narrow_op(0, -2, 2)}},
        {"h_empty", {make_narrow_op(0, -2, 1)}},
        {"b_vec", {make_narrow_op(0, -4, 3)}}},
       {}},
      {"narrow_inner_dims",
       {{"c_mat", {make_narrow_op(1, -4, 3)}},
        {"d_padded", {make_narrow_op(1, -3, 2)}},
        {"f_rank3", {make_narrow_op(1, -2, 2)}},
        {"g_rank4", {make_narrow_op(1, -1, 1)}},
        {"i_long", {make_narrow_op(1, -1, 1)}}},
       {}},
      {"narrow_innermost_dims",
       {{"f_rank3", {make_narrow_op(2, -3, 2)}}, {"g_rank4", {make_narrow_op(2, -3, 2)}}}, {}},
      {"narrow_last_of_rank4", {{"g_rank4", {make_narrow_op(3, -1, 1)}}}, {}},
      {"transposes",
       {{"c_mat", {make_transpose_op(0, 1)}},
        {"e_columns", {make_transpose_op(0, 1)}},
        {"f_rank3", {make_transpose_op(0, 2)}},
        {"g_rank4", {make_transpose_op(1, 3), make_transpose_op(0, 1)}},
        {"i_long", {make_transpose_op(1, 0)}}},
       {}},
      {"transpose_back_to_identity",
       {{"c_mat", {make_transpose_op(0, 1), make_transpose_op(0, 1)}}}, {}},
      {"subset_with_repeats",
       {{"f_rank3", {make_narrow_op(1, -2, 1)}}, {"e_columns", {make_transpose_op(0, 1)}}},
       {"f_rank3", "b_vec", "f_rank3", "d_padded", "a_scalar", "e_columns", "h_empty", "i_long"}},
      {"wide_rows_halved", {{"z_wide", {make_narrow_op(1, -4096, 4096)}}}, {"z_wide", "b_vec"}},
  };
}

TEST(ViewPlanSourceTest, ViewsReadAsTheirOwnByteSpace) {
  const Artifact& a = artifact();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<ViewPlan> plan =
        materialization::view::compile_view_plan_for_subset(a.index, c.ops, c.subset);
    ASSERT_TRUE(plan.ok()) << plan.status();
    ByteMappingConfig config;

    // From the file, in 1 MiB pieces (strided runs through the block cache).
    absl::StatusOr<std::unique_ptr<SeekableSource>> file =
        make_view_plan_source(std::make_unique<SafetensorsSource>(a.path), plan->selection, config);
    ASSERT_TRUE(file.ok()) << file.status();
    ASSERT_EQ((*file)->total_bytes(), plan->total_bytes);
    std::string from_file = read_all(**file, 1 << 20);

    // From host memory in one read (strided runs gathered directly).
    absl::StatusOr<std::unique_ptr<SeekableSource>> host = make_view_plan_source(
        std::make_unique<CpuMemorySource>(a.data.data(), a.data.size()), plan->selection, config);
    ASSERT_TRUE(host.ok()) << host.status();
    EXPECT_EQ((*host)->host_data(), reinterpret_cast<const uint8_t*>(a.data.data()));
    std::string from_host = read_all(**host, plan->total_bytes + 1);
    ASSERT_EQ(from_file, from_host);

    // A direct write through the pump into a host grant gives the read path's bytes.
    auto direct_base = std::make_unique<testing::BytesSource>(a.data);
    direct_base->direct = true;
    direct_base->batched = true;
    absl::StatusOr<std::unique_ptr<SeekableSource>> direct =
        make_view_plan_source(std::move(direct_base), plan->selection, config);
    ASSERT_TRUE(direct.ok());
    const bool strided = std::string(c.name) == "wide_rows_halved";
    EXPECT_EQ((*direct)->supports_direct_write(), !strided);
    EXPECT_FALSE((*direct)->supports_batched_direct_write());
    if (!strided && plan->total_bytes > 0) {
      testing::DirectHostMemorySink sink(plan->total_bytes, /*window_split=*/1000);
      ByteRange all{0, plan->total_bytes};
      ASSERT_TRUE(pump_ranges_direct_write(**direct, sink, &all, 1, 4096, 1).ok());
      EXPECT_EQ(sink.bytes, from_host);
    }

    // The forward transform puts transposed tensors in view order.
    std::string view = from_host;
    ASSERT_TRUE(execute_transform(plan->transform, MemoryLocation::kCpu, view.data(), view.size(), -1)
                    .ok());
    expect_view_matches(view, *plan, c.ops);

    // The inverse transform turns each transposed tensor, placed at its canonical offset, back
    // into its stored bytes.
    if (plan->inverse_transform.tensors.empty()) continue;
    std::string canonical(a.data.size(), '\xee');
    const std::map<std::string, Entry> view_index = parse(plan->index_json);
    const std::map<std::string, Entry> canonical_index = parse(a.index);
    for (const auto& t : plan->inverse_transform.tensors) {
      const Entry& v = view_index.at(t.name);
      std::memcpy(canonical.data() + t.dst_offset, view.data() + v.offset, v.size);
    }
    ASSERT_TRUE(execute_inverse_transform(plan->inverse_transform, MemoryLocation::kCpu,
                                          canonical.data(), canonical.size(), -1)
                    .ok());
    for (const auto& t : plan->inverse_transform.tensors) {
      SCOPED_TRACE(t.name);
      const Entry& c_entry = canonical_index.at(t.name);
      const uint64_t begin = c_entry.offset + c_entry.storage_offset;
      EXPECT_EQ(canonical.substr(begin, c_entry.size - c_entry.storage_offset),
                a.data.substr(begin, c_entry.size - c_entry.storage_offset));
    }
  }
}

TEST(ViewPlanSourceTest, WrapsOnlyWhatNeedsWrapping) {
  const Artifact& a = artifact();
  ByteMappingConfig config;
  absl::StatusOr<std::unique_ptr<SeekableSource>> none =
      make_view_plan_source(nullptr, SelectionPlan{}, config);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  auto base = std::make_unique<CpuMemorySource>(a.data.data(), a.data.size());
  SeekableSource* raw = base.get();
  absl::StatusOr<std::unique_ptr<SeekableSource>> same =
      make_view_plan_source(std::move(base), SelectionPlan{}, config);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), raw);

  // A plan that needs more bytes than the base holds is refused, not served half-mapped.
  absl::StatusOr<ViewPlan> plan = materialization::view::compile_view_plan(a.index, {});
  ASSERT_TRUE(plan.ok());
  absl::StatusOr<std::unique_ptr<SeekableSource>> small = make_view_plan_source(
      std::make_unique<CpuMemorySource>(a.data.data(), 100), plan->selection, config);
  EXPECT_EQ(small.status().message(),
            "ByteRangeMappedSource map references out-of-bounds source bytes");

  // The mapped source is labelled as a view; narrowed bytes come back in view order.
  common::memory::testing::LogCapture log(1);
  absl::StatusOr<ViewPlan> narrowed = materialization::view::compile_view_plan_for_subset(
      a.index, {{"c_mat", {make_narrow_op(1, 2, 2)}}}, {"c_mat"});
  ASSERT_TRUE(narrowed.ok());
  absl::StatusOr<std::unique_ptr<SeekableSource>> view = make_view_plan_source(
      std::make_unique<CpuMemorySource>(a.data.data(), a.data.size()), narrowed->selection,
      config);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ((*view)->total_bytes(), 4u * 2 * 2);
  EXPECT_EQ(log.count("ByteRangeMappedSource::Create path=view "), 1);
  const uint64_t c_offset = parse(a.index).at("c_mat").offset;
  std::string want;
  for (int row = 0; row < 4; ++row) want += a.data.substr(c_offset + row * 12 + 4, 4);
  EXPECT_EQ(read_all(**view, 5), want);
}

}  // namespace
}  // namespace marrowgate::store::loader
