#include "core/store/materialization/dataplane/metadata/index_reader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/call_bound.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/request_context.h"
#include "core/common/testing/document_bounds_fixtures.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_format.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader {
namespace {

using common::testing::cbor_array_of;
using common::testing::cbor_head;
using common::testing::cbor_text;
using common::testing::json_array_of;
using common::testing::repeat;
using testing::make_test_dir;
using testing::write_file;
using testing::write_safetensors;
using testing::write_sparse_file;

constexpr char kCanonical[] =
    R"({"a":[0,8,[2],[1],"torch.float32",0],"b":[8,4,[2,1],[1,1],"torch.float16",0]})";

std::string multihash_of(const std::string& text) {
  return common::encode_multihash(common::sha256(text.data(), text.size()));
}

TEST(IndexReaderTest, JsonAndCborGiveTheSameIndexAndHash) {
  const auto json_dir = make_test_dir("json");
  write_file(json_dir / "tensor_index.json",
             "{ \"b\": [8, 4, [2,1], [1,1], \"torch.float16\", 0],\n \"a\": [0,8,[2],[1],"
             "\"torch.float32\",0] }");
  const auto cbor_dir = make_test_dir("cbor");
  auto cbor = nlohmann::json::to_cbor(nlohmann::json::parse(kCanonical));
  write_file(cbor_dir / "tensor_index.cbor", std::string(cbor.begin(), cbor.end()));

  for (const auto& dir : {json_dir, cbor_dir}) {
    SCOPED_TRACE(dir.string());
    auto index = read_tensor_index(dir);
    ASSERT_TRUE(index.ok()) << index.status();
    EXPECT_EQ(index->canonical_index_json, kCanonical);
    EXPECT_EQ(index->index_multihash, multihash_of(kCanonical));
    EXPECT_EQ(index->total_size, 12u);
    EXPECT_EQ(index->origin, kCanonicalJson);
    EXPECT_FALSE(index->source_index_json.has_value());
  }
}

TEST(IndexReaderTest, SafetensorsGiveBothIndexesAndIndexFileWins) {
  const auto dir = make_test_dir("st");
  write_safetensors(dir / "b.safetensors", {{"y", "U8", {5}, 5}});
  write_safetensors(dir / "a.safetensors", {{"x", "U8", {3}, 3}});
  auto index = read_tensor_index(dir);
  ASSERT_TRUE(index.ok()) << index.status();
  EXPECT_EQ(index->origin, kSafetensors);
  EXPECT_EQ(index->canonical_index_json,
            R"({"x":[0,3,[3],[1],"torch.uint8",0],"y":[8,5,[5],[1],"torch.uint8",0]})");
  EXPECT_EQ(index->total_size, 13u);
  ASSERT_TRUE(index->source_index_json.has_value());
  EXPECT_EQ(index->source_total_size, 8u);

  write_file(dir / "tensor_index.json", index->canonical_index_json);
  auto from_file = read_tensor_index(dir);
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file->origin, kCanonicalJson);
  EXPECT_EQ(from_file->index_multihash, index->index_multihash);
  EXPECT_EQ(from_file->source_index_json, index->source_index_json);

  // A broken safetensors file beside the index costs only the source index.
  write_safetensors(dir / "c.safetensors", {{"z", "Q4", {1}, 1}});
  auto degraded = read_tensor_index(dir);
  ASSERT_TRUE(degraded.ok()) << degraded.status();
  EXPECT_FALSE(degraded->source_index_json.has_value());

  // Safetensors files without a tensor beside the index give the source index "null".
  const auto meta_only = make_test_dir("meta-only");
  write_file(meta_only / "tensor_index.json", kCanonical);
  const std::string header = R"({"__metadata__":{"format":"pt"}})";
  write_file(meta_only / "m.safetensors", testing::length_prefix(header.size()) + header + "xy");
  auto null_source = read_tensor_index(meta_only);
  ASSERT_TRUE(null_source.ok()) << null_source.status();
  EXPECT_EQ(null_source->source_index_json, "null");
  EXPECT_EQ(null_source->source_total_size, 0u);
  EXPECT_EQ(null_source->total_size, 12u);
}

TEST(IndexReaderTest, ReportsEachFailure) {
  const auto root = make_test_dir("failures");
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    absl::StatusCode code;
    std::string message;
    uint64_t sparse_size = 0;  // non-zero: the file is then made this long by a hole
  };
  const std::string past_bound =
      absl::StrCat(" is too large to read whole: ", kMaxTensorIndexFileBytes + 1,
                   " bytes, more than ", kMaxTensorIndexFileBytes);
  const Case cases[] = {
      {"json_array", "tensor_index.json", "[]", absl::StatusCode::kInvalidArgument,
       "tensor_index must be a JSON object"},
      {"json_invalid", "tensor_index.json", "{", absl::StatusCode::kInternal,
       "Failed to parse tensor_index.json"},
      {"json_empty", "tensor_index.json", "", absl::StatusCode::kInternal,
       "Failed to parse tensor_index.json"},
      {"json_negative_offset", "tensor_index.json", R"({"a":[-1,4,[4],[1],"torch.uint8",0]})",
       absl::StatusCode::kInvalidArgument, "tensor_index entry 'a': offset must be"},
      {"cbor_empty", "tensor_index.cbor", "", absl::StatusCode::kInternal,
       "tensor_index.cbor is empty"},
      {"cbor_tagged", "tensor_index.cbor", "\xc1\x00", absl::StatusCode::kInternal,
       "Failed to parse tensor_index.cbor"},
      {"cbor_trailing", "tensor_index.cbor", std::string("\xa0\x00", 2),
       absl::StatusCode::kInternal, "Failed to parse tensor_index.cbor"},
      {"nothing", "notes.txt", "x", absl::StatusCode::kNotFound,
       "tensor_index.json/tensor_index.cbor not found and no .safetensors files"},
      // At its bound an index is read (and these zeros do not parse); one byte past it, it is
      // refused by its size without being read, and the refusal says why.
      {"json_at_its_bound", "tensor_index.json", "", absl::StatusCode::kInternal,
       "Failed to parse tensor_index.json", kMaxTensorIndexFileBytes},
      {"json_past_its_bound", "tensor_index.json", "", absl::StatusCode::kInternal,
       "tensor_index.json" + past_bound, kMaxTensorIndexFileBytes + 1},
      {"cbor_past_its_bound", "tensor_index.cbor", "", absl::StatusCode::kInternal,
       "tensor_index.cbor" + past_bound, kMaxTensorIndexFileBytes + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    std::filesystem::create_directories(dir);
    if (c.sparse_size != 0) {
      write_sparse_file(dir / c.file, c.sparse_size, c.content);
    } else {
      write_file(dir / c.file, c.content);
    }
    auto got = read_tensor_index(dir);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), c.code);
    EXPECT_NE(got.status().message().find(c.message), std::string::npos) << got.status();
  }
  // An index file that is a link out of the directory is never followed: for the reader the
  // directory has no index it may open.
  write_file(root / "outside.json", kCanonical);
  for (const char* name : {"tensor_index.json", "tensor_index.cbor"}) {
    SCOPED_TRACE(name);
    const auto dir = root / (std::string("link-") + name);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(root / "outside.json", dir / name);
    auto got = read_tensor_index(dir);
    EXPECT_EQ(got.status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(got.status().message(), absl::StrCat(name, " not found at ", (dir / name).string()));
  }
  EXPECT_EQ(read_tensor_index(root / "missing").status().message(),
            "Artifact directory not found: " + (root / "missing").string());
  write_file(root / "file", "x");
  EXPECT_EQ(read_tensor_index(root / "file").status().code(),
            absl::StatusCode::kFailedPrecondition);
}

// What an import reads of a hostile directory is refused by its parse as soon as it passes a
// bound: a hundred thousand levels crashed the reader's walk of the parsed tree (SIGSEGV), and a
// file of small values took about forty times its size.
TEST(IndexReaderTest, RefusesHostileDocumentsAtTheirBounds) {
  const auto root = make_test_dir("hostile");
  const std::string deep_json = repeat("[", 100000) + repeat("]", 100000);
  const std::string deep_cbor = repeat("\x81", 100000) + std::string(1, '\0');
  // Two MiB of "{}," within an object: past the floor of the tree bound, under any file bound.
  const std::string small_objects = "{\"a\":[" + repeat("{},", 700000) + "{}]}";
  // A CBOR map {"a": [700,000 empty maps]}.
  const std::string small_maps = cbor_head(5, 1) + cbor_text("a") + cbor_array_of('\xa0', 700000);
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    std::string message;
  };
  const std::string too_deep = " nests containers deeper than 64 levels";
  const Case cases[] = {
      {"deep_json", "tensor_index.json", deep_json, "tensor_index.json" + too_deep},
      {"deep_json_in_an_entry", "tensor_index.json",
       "{\"a\":[0,1," + deep_json + ",[1],\"torch.uint8\",0]}", "tensor_index.json" + too_deep},
      {"deep_cbor", "tensor_index.cbor", deep_cbor, "tensor_index.cbor" + too_deep},
      {"deep_indefinite_cbor", "tensor_index.cbor", repeat("\x9f", 100000),
       "tensor_index.cbor" + too_deep},
      {"json_of_small_objects", "tensor_index.json", small_objects,
       absl::StrCat("tensor_index.json would take more than ", 12 * small_objects.size(),
                    " bytes to parse")},
      {"cbor_of_small_maps", "tensor_index.cbor", small_maps,
       absl::StrCat("tensor_index.cbor would take more than ", 24 * small_maps.size(),
                    " bytes to parse")},
      {"json_array_of_small_objects", "tensor_index.json", "[" + repeat("{},", 1000) + "{}]",
       "tensor_index must be a JSON object"},
      {"cbor_array", "tensor_index.cbor", "\x81\xa0", "tensor_index must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    std::filesystem::create_directories(dir);
    write_file(dir / c.file, c.content);
    auto got = read_tensor_index(dir);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument) << got.status();
    EXPECT_NE(got.status().message().find(c.message), std::string::npos) << got.status();
  }
}

// The canonical index the reader gave before of an index file: the file parsed (the CBOR form
// written out as JSON text) and that text rebuilt.
std::string canonical_of(const std::string& bytes, bool cbor) {
  const nlohmann::json parsed =
      cbor ? nlohmann::json::from_cbor(bytes, true, true, nlohmann::json::cbor_tag_handler_t::error)
           : nlohmann::json::parse(bytes);
  return *rebuild_canonical_index(parsed.dump());
}

// Each document is parsed once, into the tree the reader needs, within its bound: the most tree
// that parses held at once during one read (as they count it) is the tree of that document, no
// second copy, dump or parse beside it; a safetensors header's "__metadata__" is never built,
// whatever it holds. Before, the CBOR form was dumped and parsed again (64 MiB took 2.4 GiB), the
// JSON form parsed twice, and a header's metadata built whole (or refused).
TEST(IndexReaderTest, ParsesEachDocumentOnceWithinItsBound) {
  const auto root = make_test_dir("once");
  auto index_entry = [](const std::string& shape) {
    return "{\"w\":[0,4096," + shape + ",[1],\"torch.uint8\",0]}";
  };
  // Bytes of three digits: the JSON text of the index it gives is read within its bound too.
  auto byte_string_index = [](uint64_t n) {
    return cbor_head(5, 1) + cbor_text("w") + cbor_head(4, 6) + cbor_head(0, 0) +
           cbor_head(0, 4096) + cbor_head(2, n) + std::string(n, '\xc8') + cbor_head(4, 1) +
           cbor_head(0, 1) + cbor_text("torch.uint8") + cbor_head(0, 0);
  };
  auto safetensors = [](const std::string& metadata) {
    const std::string header = "{\"__metadata__\":" + metadata +
                               ",\"x\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1]}}";
    return testing::length_prefix(header.size()) + header + "x";
  };
  const std::string small_objects = "[" + repeat("{},", 700000) + "{}]";
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    std::string refusal;        // empty: read, with the canonical index it gave before
    double most_tree_per_byte;  // of the file, counted at the peak
  };
  const Case cases[] = {
      // Its JSON form {"bytes":[...],"subtype":null} is what the index holds.
      {"cbor_byte_string", "tensor_index.cbor", byte_string_index(1 << 20), "", 17},
      {"cbor_byte_string_past_its_bound", "tensor_index.cbor", byte_string_index(5 << 20),
       "tensor_index.cbor would take more than ", 0.01},
      // Eight bytes of tree for each byte, and for a moment twelve and more while the shape's
      // buffer grows to its last size: refused, having built no more.
      {"json_shape_of_ones", "tensor_index.json", index_entry(json_array_of("1", 1 << 19)),
       "tensor_index.json would take more than ", 9},
      {"json_shape_of_tens", "tensor_index.json", index_entry(json_array_of("10", 1 << 19)), "", 6},
      {"json_real_index", "tensor_index.json", common::testing::real_index_json(10000), "", 6},
      // Refused before at 16 bytes of tree for each byte.
      {"cbor_eight_dimension_ones", "tensor_index.cbor", common::testing::ones8_index_cbor(10000),
       "", 16},
      {"safetensors_metadata_of_small_objects", "m.safetensors", safetensors(small_objects), "",
       0.01},
      {"safetensors_deep_metadata", "m.safetensors",
       safetensors(repeat("[", 100000) + repeat("]", 100000)), "", 0.01},
      {"safetensors_metadata_of_long_strings", "m.safetensors",
       safetensors("[" + json_array_of("\"" + std::string(1000, 'm') + "\"", 2000) + "]"), "",
       0.01},
  };
  common::DocumentBudget& budget = common::DocumentBudget::process();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    std::filesystem::create_directories(dir);
    write_file(dir / c.file, c.content);
    budget.reset_peak_tree_bytes();
    auto got = read_tensor_index(dir);
    const uint64_t peak = budget.peak_tree_bytes();
    EXPECT_LE(static_cast<double>(peak), c.most_tree_per_byte * c.content.size())
        << "peak " << peak << " for " << c.content.size() << " bytes";
    if (!c.refusal.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_NE(got.status().message().find(c.refusal), std::string::npos) << got.status();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status();
    if (std::string_view(c.file).ends_with(".safetensors")) {
      EXPECT_EQ(got->canonical_index_json, R"({"x":[0,1,[1],[1],"torch.uint8",0]})");
    } else {
      const bool cbor = std::string_view(c.file).ends_with(".cbor");
      EXPECT_EQ(got->canonical_index_json, canonical_of(c.content, cbor));
    }
    EXPECT_EQ(budget.available(), budget.total());  // nothing is held after the read
  }
}

// A safetensors header the reader could not wait to read (the caller's deadline passed while
// the budget was held) ends the read: the index without its source index would read as the
// directory's.
TEST(IndexReaderTest, AReadWhoseCallerStopsWaitingEndsWithIt) {
  const auto dir = make_test_dir("caller_gone");
  write_file(dir / "tensor_index.json", R"({"x":[0,1,[1],[1],"torch.uint8",0]})");
  // Its bound is 12 bytes for each of its 500 KB: more than the 4 MiB the index file takes.
  const std::string header = "{\"__metadata__\":{\"m\":\"" + std::string(500000, 'm') +
                             "\"},\"x\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1]}}";
  write_file(dir / "m.safetensors", testing::length_prefix(header.size()) + header + "x");
  common::DocumentBudget& budget = common::DocumentBudget::process();
  std::optional<common::DocumentBudget::Reservation> held;
  std::thread([&] {
    held = *budget.reserve(budget.total() - (5 << 20), "others", nullptr);
  }).join();
  class Late final : public common::CallBound {
   public:
    absl::Time deadline() const override { return absl::Now() - absl::Seconds(1); }
    bool cancelled() const override { return false; }
  };
  absl::StatusOr<ArtifactTensorIndex> got;
  {
    common::RequestContextScopeGuard scope;
    common::set_call_bound(*common::RequestContext::get(), std::make_shared<Late>());
    got = read_tensor_index(dir);
  }
  held.reset();
  ASSERT_FALSE(got.ok()) << "source index: " << got->source_index_json.has_value();
  EXPECT_EQ(got.status().code(), absl::StatusCode::kDeadlineExceeded) << got.status();
  EXPECT_EQ(budget.available(), budget.total());
  EXPECT_TRUE(read_tensor_index(dir)->source_index_json.has_value());  // read again in time
}

TEST(IndexReaderTest, ListsOnlyRegularSafetensorsFiles) {
  const auto dir = make_test_dir("list");
  write_file(dir / ".safetensors", "x");
  write_file(dir / "model.safetensors.tmp", "x");
  std::filesystem::create_directories(dir / "x.safetensors");
  auto files = list_safetensors_files(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), ".safetensors");
}

TEST(IndexTotalSizeTest, LargestEnd) {
  EXPECT_EQ(index_total_size("{}"), 0u);
  EXPECT_EQ(index_total_size(R"({"a":[30,10],"b":[0,13]})"), 40u);
  EXPECT_EQ(index_total_size("not json"), 0u);
  EXPECT_EQ(index_total_size(R"({"a":[1e300,5],"b":[-4,2]})"), 0u);
}

}  // namespace
}  // namespace marrowgate::store::loader
