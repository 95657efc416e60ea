#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

namespace fs = std::filesystem;
using testing::length_prefix;
using testing::make_test_dir;
using testing::write_file;
using testing::write_safetensors;

TEST(DiskArtifactContextTest, CachesUntilAnArtifactFileChanges) {
  const auto dir = make_test_dir("cached");
  write_file(dir / "tensor.data_0", "abcd");
  auto first = DiskArtifactContext::get_or_create(dir);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(*DiskArtifactContext::get_or_create(dir), *first);
  // Every name of the directory shares the entry: it is keyed by the directory opened, not by
  // the text of its path.
  fs::current_path(dir.parent_path());
  EXPECT_EQ(*DiskArtifactContext::get_or_create(fs::path("cached")), *first);
  EXPECT_EQ(*DiskArtifactContext::get_or_create(fs::path(dir.string() + "/")), *first);
  fs::create_directory_symlink(dir, dir.parent_path() / "cached-link");
  EXPECT_EQ(*DiskArtifactContext::get_or_create(dir.parent_path() / "cached-link"), *first);

  write_file(dir / "notes.txt", "x");
  write_file(dir / "verification.json", "{}");
  EXPECT_EQ(*DiskArtifactContext::get_or_create(dir), *first);
  write_file(dir / "tensor.data_0", "abcdef");
  auto changed = DiskArtifactContext::get_or_create(dir);
  ASSERT_TRUE(changed.ok());
  EXPECT_NE(*changed, *first);
  EXPECT_EQ((*changed)->total_bytes, 6u);
}

// A descriptor path ("/proc/self/fd/N", as a load reads the directory it opened) that comes to
// name another directory, with files alike in name, size and time, finds a context of its own,
// and the first context still reads the directory it was scanned from.
TEST(DiskArtifactContextTest, ANameThatComesToMeanAnotherDirectoryFindsItsOwnContext) {
  const auto root = make_test_dir("reused");
  const fs::path a = root / "a";
  const fs::path b = root / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  write_file(a / "tensor.data", "aaaa");
  write_file(b / "tensor.data", "bbbb");
  fs::last_write_time(b / "tensor.data", fs::last_write_time(a / "tensor.data"));
  const int a_fd = ::open(a.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(a_fd, 0);
  const std::string name = absl::StrCat("/proc/self/fd/", a_fd);
  auto first = DiskArtifactContext::get_or_create(name);
  ASSERT_TRUE(first.ok()) << first.status();
  const int b_fd = ::open(b.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(b_fd, 0);
  ASSERT_EQ(::dup2(b_fd, a_fd), a_fd);  // the same name now means b
  ::close(b_fd);
  auto second = DiskArtifactContext::get_or_create(name);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_NE(*second, *first);
  ::close(a_fd);
  auto read = [](const fs::path& file) {
    std::string text;
    std::ifstream(file) >> text;
    return text;
  };
  EXPECT_EQ(read((*first)->data_files.at(0)), "aaaa");
  EXPECT_EQ(read((*second)->data_files.at(0)), "bbbb");
}

// A context scanned through the caller's descriptor path reads the directory it was scanned from
// after that name has come to mean another directory with a file of the same name (the caller
// closed it and the number was given to the next directory opened): its index, and its entries'
// files by their paths, also once the context itself has gone.
TEST(DiskArtifactContextTest, TheScannedDirectoryIsReadWhateverItsNamesComeToMean) {
  const auto root = make_test_dir("renumbered");
  for (const char* name : {"a", "b"}) {
    fs::create_directories(root / name);
    write_safetensors(root / name / "model.safetensors", {{name, "U8", {16}, 16}}, name[0]);
  }
  const int a_fd = ::open((root / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(a_fd, 0);
  auto ctx = DiskArtifactContext::get_or_create(absl::StrCat("/proc/self/fd/", a_fd));
  ASSERT_TRUE(ctx.ok()) << ctx.status();
  const int b_fd = ::open((root / "b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(b_fd, 0);
  ASSERT_EQ(::dup2(b_fd, a_fd), a_fd);  // the caller's name means b now
  ::close(b_fd);

  EXPECT_EQ((*ctx)->directory, fs::canonical(root / "a"));
  absl::StatusOr<ArtifactTensorIndex> index =
      (*ctx)->tensor_index(DiskArtifactContext::kNoTargetDevice);
  ASSERT_TRUE(index.ok()) << index.status();
  EXPECT_TRUE(absl::StrContains(index->canonical_index_json, "\"a\""))
      << index->canonical_index_json;
  EXPECT_FALSE(absl::StrContains(index->canonical_index_json, "\"b\""))
      << index->canonical_index_json;

  const std::vector<SafetensorsFileEntry> entries = (*ctx)->safetensors_files;
  ctx->reset();
  ASSERT_EQ(entries.size(), 1u);
  std::ifstream file(entries[0].path, std::ios::binary);
  ASSERT_TRUE(file) << "the entry's path names nothing now: " << entries[0].path;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::ifstream scanned(root / "a" / "model.safetensors", std::ios::binary);
  EXPECT_EQ(bytes, std::string((std::istreambuf_iterator<char>(scanned)),
                               std::istreambuf_iterator<char>()));
  ::close(a_fd);
}

TEST(DiskArtifactContextTest, KeepsTheSixteenMostRecentlyUsed) {
  const auto root = make_test_dir("lru");
  auto get = [&](int i) {
    return *DiskArtifactContext::get_or_create(root / absl::StrCat("d", i));
  };
  std::vector<std::shared_ptr<DiskArtifactContext>> contexts;
  for (int i = 0; i < 17; ++i) {
    const auto dir = root / absl::StrCat("d", i);
    fs::create_directories(dir);
    write_file(dir / "tensor.data", "x");
    // The first one made is used again before the 17th comes: the second is the least recently
    // used then, and the one the 17th pushes out.
    if (i == 16) {
      EXPECT_EQ(get(0), contexts[0]);
    }
    contexts.push_back(get(i));
  }
  EXPECT_EQ(get(16), contexts[16]);
  EXPECT_EQ(get(0), contexts[0]);
  EXPECT_EQ(get(2), contexts[2]);
  EXPECT_NE(get(1), contexts[1]);
}

// Whether this process holds a descriptor or a mapping of `file`, deleted or not.
bool holds(const fs::path& file) {
  const std::string name = file.string();
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().rfind(name, 0) == 0) return true;
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// The cache never keeps a directory's files open on its own: a context its last user let go is
// closed (and unmapped) at once, also when its file was replaced or removed meanwhile; one still
// held is shared by the next lookup of the unchanged directory.
TEST(DiskArtifactContextTest, FilesCloseWithTheContextsLastUser) {
  const auto dir = make_test_dir("released");
  const fs::path file = dir / "model.safetensors";
  write_safetensors(file, {{"a", "F32", {4}, 16}}, 1);
  auto held = DiskArtifactContext::get_or_create(dir);
  ASSERT_TRUE(held.ok()) << held.status();
  ASSERT_NE((*held)->safetensors_files.at(0).handle->mapping(), nullptr);
  EXPECT_EQ(*DiskArtifactContext::get_or_create(dir), *held);
  EXPECT_TRUE(holds(file));
  held->reset();
  EXPECT_FALSE(holds(file));

  held = DiskArtifactContext::get_or_create(dir);
  ASSERT_TRUE(held.ok()) << held.status();
  const fs::path beside = dir / "beside.tmp";
  write_safetensors(beside, {{"a", "F32", {8}, 32}}, 2);
  fs::rename(beside, file);  // the held file is deleted now
  auto replaced = DiskArtifactContext::get_or_create(dir);
  ASSERT_TRUE(replaced.ok()) << replaced.status();
  EXPECT_NE(*replaced, *held);
  held->reset();
  replaced->reset();
  EXPECT_FALSE(holds(file));
}

TEST(DiskArtifactContextTest, ClassifiesFilesAndChoosesTheMode) {
  const auto root = make_test_dir("modes");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> want_files;
    bool safetensors;
  };
  const std::string st_header = R"({"t":{"dtype":"U8","shape":[5],"data_offsets":[0,5]}})";
  const std::string st = length_prefix(st_header.size()) + st_header + "datas";
  const Case cases[] = {
      {"numeric_order",
       {{"tensor.data_10", "c"},
        {"tensor.data_2", "b"},
        {"tensor.data_0", "a"},
        {"tensor.data_", "x"},
        {"tensor.data_x", "x"}},
       {"tensor.data_0", "tensor.data_2", "tensor.data_10"},
       false},
      {"equal_numbers_by_name",
       {{"tensor.data_1", "b"}, {"tensor.data_01", "a"}},
       {"tensor.data_01", "tensor.data_1"},
       false},
      {"numbered_over_single",
       {{"tensor.data", "s"}, {"tensor.data_0", "a"}},
       {"tensor.data_0"},
       false},
      {"single_over_safetensors",
       {{"tensor.data", "s"}, {"m.safetensors", st}},
       {"tensor.data"},
       false},
      {"safetensors_by_name",
       {{"b.safetensors", st}, {"a.safetensors", st}},
       {"a.safetensors", "b.safetensors"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    fs::create_directories(dir);
    for (const auto& [name, content] : c.files) write_file(dir / name, content);
    auto ctx = DiskArtifactContext::load_uncached(dir);
    ASSERT_TRUE(ctx.ok()) << ctx.status();
    std::vector<std::string> names;
    for (const auto& p : (*ctx)->data_files) names.push_back(p.filename().string());
    EXPECT_EQ(names, c.want_files);
    EXPECT_EQ((*ctx)->is_safetensors, c.safetensors);
    if (c.safetensors) {
      ASSERT_EQ((*ctx)->safetensors_files.size(), 2u);
      EXPECT_EQ((*ctx)->safetensors_files[0].base_offset, 0u);
      EXPECT_EQ((*ctx)->safetensors_files[1].base_offset, 5u);
      EXPECT_EQ((*ctx)->total_bytes, 10u);
    }
  }
}

TEST(DiskArtifactContextTest, RefusesBadDirectories) {
  const auto root = make_test_dir("bad");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    absl::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, absl::StatusCode::kNotFound, "No replica partition files found in: "},
      {"header_len_zero",
       {{"m.safetensors", length_prefix(0)}},
       absl::StatusCode::kInvalidArgument,
       "Malformed safetensors header: must start with '{'"},
      {"header_space",
       {{"m.safetensors", length_prefix(3) + " {}"}},
       absl::StatusCode::kInvalidArgument,
       "Malformed safetensors header: must start with '{'"},
      {"header_cut",
       {{"m.safetensors", length_prefix(100) + "{}"}},
       absl::StatusCode::kInvalidArgument,
       "Invalid safetensors file: data starts beyond EOF"},
      // The index names bytes beyond the partitions.
      {"index_beyond_partitions",
       {{"tensor.data_0", "12345678"},
        {"tensor.data_1", "12345678"},
        {"tensor_index.json", R"({"a":[0,20,[20],[1],"torch.uint8",0]})"}},
       absl::StatusCode::kFailedPrecondition,
       "disk artifact logical total size 20 exceeds physical partition bytes 16 for artifact"},
      {"index_before_last_partition",
       {{"tensor.data_0", "12345678"},
        {"tensor.data_1", "12345678"},
        {"tensor_index.json", R"({"a":[0,7,[7],[1],"torch.uint8",0]})"}},
       absl::StatusCode::kFailedPrecondition,
       "falls before the final partition"},
      {"overlapping_tensors",
       {{"tensor.data_0", "1234567890123456"},
        {"tensor_index.json",
         R"({"a":[0,10,[10],[1],"torch.uint8",0],"b":[8,2,[2],[1],"torch.uint8",0]})"}},
       absl::StatusCode::kFailedPrecondition,
       "occupied bytes 8 smaller than tensor size 10 at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    fs::create_directories(dir);
    for (const auto& [name, content] : c.files) write_file(dir / name, content);
    auto ctx = DiskArtifactContext::get_or_create(dir);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.status().code(), c.code);
    EXPECT_NE(ctx.status().message().find(c.message), std::string::npos) << ctx.status();
  }
  // The index packs 6 GiB tensors at 0 and 6 GiB: they split into two 6 GiB partitions, but the
  // first file holds 1 KiB (both files are sparse).
  {
    const auto dir = root / "partition_shorter_than_its_layout";
    fs::create_directories(dir);
    write_file(dir / "tensor_index.json",
               R"({"a":[0,6442450944,[1],[1],"torch.uint8",0],)"
               R"("b":[6442450944,6442450944,[1],[1],"torch.uint8",0]})");
    write_file(dir / "tensor.data_0", "");
    write_file(dir / "tensor.data_1", "");
    fs::resize_file(dir / "tensor.data_0", 1024);
    fs::resize_file(dir / "tensor.data_1", 20ull << 30);
    const absl::Status short_partition = DiskArtifactContext::get_or_create(dir).status();
    EXPECT_EQ(short_partition.code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_EQ(short_partition.message(),
              "disk artifact partition file is smaller than index-defined logical layout: path=" +
                  (dir / "tensor.data_0").string() +
                  " physical_size=1024 logical_size=6442450944")
        << short_partition;
  }
  // The directory itself, in the order it is checked.
  write_file(root / "plain", "x");
  fs::create_symlink(root / "loop", root / "loop");
  const struct {
    const char* name;
    fs::path dir;
    absl::StatusCode code;
    std::string message;
  } directories[] = {
      {"missing", root / "missing", absl::StatusCode::kNotFound,
       "Artifact directory not found: " + (root / "missing").string()},
      {"beneath_a_file", root / "plain" / "sub", absl::StatusCode::kNotFound,
       "Artifact directory not found: " + (root / "plain" / "sub").string()},
      {"link_loop", root / "loop", absl::StatusCode::kUnknown,
       "Failed to access artifact directory '" + (root / "loop").string() +
           "': " + std::strerror(ELOOP)},
      {"regular_file", root / "plain", absl::StatusCode::kFailedPrecondition,
       "Expected artifact path to be a directory: " + (root / "plain").string()},
  };
  for (const auto& d : directories) {
    SCOPED_TRACE(d.name);
    for (const auto& got : {DiskArtifactContext::get_or_create(d.dir).status(),
                            DiskArtifactContext::load_uncached(d.dir).status()}) {
      EXPECT_EQ(got.code(), d.code) << got;
      EXPECT_EQ(got.message(), d.message);
    }
  }
  // A dangling link: the fingerprint refuses it by name (the scan alone would say "No replica
  // partition files found in:", also NotFound).
  fs::create_symlink(root / "nowhere", root / "empty" / "tensor.data_0");
  const absl::Status dangling = DiskArtifactContext::get_or_create(root / "empty").status();
  EXPECT_EQ(dangling.code(), absl::StatusCode::kNotFound);
  EXPECT_TRUE(absl::StartsWith(
      dangling.message(), "Failed to stat '" + (root / "empty" / "tensor.data_0").string() + "'"))
      << dangling;
  // The scan alone skips such a link.
  write_file(root / "empty" / "tensor.data", "abc");
  auto uncached = DiskArtifactContext::load_uncached(root / "empty");
  ASSERT_TRUE(uncached.ok()) << uncached.status();
  ASSERT_EQ((*uncached)->data_files.size(), 1u);
  EXPECT_EQ((*uncached)->data_files[0].filename(), "tensor.data");
  EXPECT_EQ((*uncached)->total_bytes, 3u);
}

// An empty file is never mapped and costs no attempt; a mapping that fails is reported once,
// naming the file where it lies, and never tried again on that handle.
TEST(SharedFileHandleTest, MapsLazilyAndNeverRetriesAFailedMapping) {
  const auto dir = make_test_dir("mapping");
  write_file(dir / "empty.safetensors", "");
  write_file(dir / "m.safetensors", "0123456789");
  const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const fs::path through = fs::path(absl::StrCat("/proc/self/fd/", dir_fd)) / "m.safetensors";
  common::memory::testing::LogCapture sink;

  SharedFileHandle empty(dir / "empty.safetensors",
                         ::open((dir / "empty.safetensors").c_str(), O_RDONLY | O_CLOEXEC), 0);
  EXPECT_EQ(empty.mapping(), nullptr);

  // A write-only descriptor cannot be mapped for reading.
  SharedFileHandle failing(through, ::open(through.c_str(), O_WRONLY | O_CLOEXEC), 10);
  ASSERT_GE(failing.fd, 0);
  EXPECT_EQ(failing.mapping(), nullptr);
  // Made readable, the descriptor would map now; the handle does not try again.
  const int readable = ::open(through.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(readable, failing.fd), failing.fd);
  ::close(readable);
  EXPECT_EQ(failing.mapping(), nullptr);

  SharedFileHandle mapped(through, ::open(through.c_str(), O_RDONLY | O_CLOEXEC), 10);
  const uint8_t* base = mapped.mapping();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(base), 10), "0123456789");
  EXPECT_EQ(mapped.mapping(), base);

  const std::string warning = "SharedFileHandle mmap failed for " +
                              (fs::canonical(dir) / "m.safetensors").string() + ": ";
  size_t first = sink.text().find(warning);
  EXPECT_NE(first, std::string::npos) << sink.text();
  EXPECT_EQ(sink.text().find(warning, first + 1), std::string::npos) << sink.text();
  EXPECT_EQ(sink.text().find("/proc/self/fd"), std::string::npos) << sink.text();
  ::close(dir_fd);
}

TEST(PartitionLayoutTest, UsesTheIndexForLogicalSizes) {
  const auto root = make_test_dir("layout");
  struct Case {
    const char* name;
    std::vector<uint64_t> physical;
    std::string index;  // empty: no index file
    std::vector<uint64_t> want;
    uint64_t want_total;
  };
  const Case cases[] = {
      {"no_index", {1000}, "", {}, 0},
      {"one_partition", {1000}, R"({"a":[0,900,[900],[1],"torch.uint8",0]})", {900}, 900},
      {"numeric_concatenation", {8, 8}, R"({"a":[0,12,[12],[1],"torch.uint8",0]})", {8, 4}, 12},
      {"checkpoint_split",
       {6ull << 30, 6ull << 30},
       R"({"a":[0,6442450944,[1],[1],"torch.uint8",0],"b":[6442450944,6442450944,[1],[1],"torch.uint8",0]})",
       {6ull << 30, 6ull << 30},
       12ull << 30},
      {"same_offset_largest",
       {16},
       R"({"a":[0,8,[8],[1],"torch.uint8",0],"b":[0,16,[16],[1],"torch.uint8",0]})",
       {16},
       16},
      {"no_entries", {4, 4}, "{}", {0, 0}, 0},
      // b ends exactly at 10 GiB and stays in the first partition; c, past it, starts the next.
      {"ends_at_10_gib",
       {10ull << 30, 8},
       R"({"a":[0,4294967296,[1],[1],"torch.uint8",0],)"
       R"("b":[4294967296,6442450944,[1],[1],"torch.uint8",0],)"
       R"("c":[10737418240,8,[1],[1],"torch.uint8",0]})",
       {10ull << 30, 8},
       (10ull << 30) + 8},
      // One byte more and b starts the second partition, c stays with it.
      {"one_byte_past_10_gib",
       {4ull << 30, 7ull << 30},
       R"({"a":[0,4294967296,[1],[1],"torch.uint8",0],)"
       R"("b":[4294967296,6442450945,[1],[1],"torch.uint8",0],)"
       R"("c":[10737418248,8,[1],[1],"torch.uint8",0]})",
       {4ull << 30, (6ull << 30) + 16},
       (10ull << 30) + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    fs::create_directories(dir);
    if (!c.index.empty()) write_file(dir / "tensor_index.json", c.index);
    auto layout = reconstruct_partition_layout(dir, c.physical);
    ASSERT_TRUE(layout.ok()) << layout.status();
    if (c.want.empty()) {
      EXPECT_FALSE(layout->has_value());
      continue;
    }
    ASSERT_TRUE(layout->has_value());
    EXPECT_EQ((*layout)->partition_sizes, c.want);
    EXPECT_EQ((*layout)->total_bytes, c.want_total);
  }
}

// The index a partition scan reads is read through the directory's descriptor; what the reader
// warns about names the directory where it lies.
TEST(PartitionLayoutTest, WarningsOfTheIndexReadNameTheDirectory) {
  const auto dir = make_test_dir("warned");
  write_file(dir / "tensor.data_0", "12345678");
  write_file(dir / "tensor_index.json", R"({"a":[0,8,[8],[1],"torch.uint8",0]})");
  write_safetensors(dir / "bad.safetensors", {{"z", "Q4", {1}, 1}});
  common::memory::testing::LogCapture sink;
  auto ctx = DiskArtifactContext::load_uncached(dir);
  ASSERT_TRUE(ctx.ok()) << ctx.status();
  EXPECT_NE(sink.text().find("Failed to build safetensors source index for '" +
                           fs::canonical(dir).string() + "': "),
            std::string::npos)
      << sink.text();
  EXPECT_EQ(sink.text().find("/proc/self/fd"), std::string::npos) << sink.text();
}

// Safetensors files without a tensor beside the index give the source index "null", which the
// layout reads in place of the canonical one and refuses.
TEST(PartitionLayoutTest, RefusesASourceIndexThatIsNoObject) {
  const auto dir = make_test_dir("null_source");
  write_file(dir / "tensor_index.json", R"({"a":[0,8,[8],[1],"torch.uint8",0]})");
  const std::string header = R"({"__metadata__":{}})";
  write_file(dir / "m.safetensors", length_prefix(header.size()) + header);
  const absl::Status got = reconstruct_partition_layout(dir, {16}).status();
  EXPECT_EQ(got.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(got.message(), "disk artifact index must be a JSON object");
}

// Index text the layout cannot be read from, as a caller may hold it (the index reader refuses
// most of it before the scan sees it): each refusal names what is wrong.
TEST(PartitionLayoutTest, RefusesIndexTextItCannotLayOut) {
  constexpr char kParseFailure[] =
      "Failed to parse disk artifact index for checkpoint-style layout reconstruction: ";
  const std::string bad_b =
      "disk artifact index entry must contain [offset,size,...] for tensor 'b'";
  const std::string a = R"("a":[0,8,[8],[1],"torch.uint8",0])";
  struct Case {
    const char* name;
    std::string text;
    uint64_t total;
    absl::StatusCode code;
    std::string message;  // the whole message, or its start for a parse failure
  };
  const Case cases[] = {
      {"empty", "", 8, absl::StatusCode::kInvalidArgument,
       "disk artifact index is empty for standard partition artifact"},
      {"cut_short", "{" + a, 8, absl::StatusCode::kInvalidArgument, kParseFailure},
      {"not_an_object", "[" + a.substr(4) + "]", 8, absl::StatusCode::kInvalidArgument,
       "disk artifact index must be a JSON object"},
      {"entry_a_number", "{" + a + R"(,"b":8})", 16, absl::StatusCode::kInvalidArgument, bad_b},
      {"entry_an_object", "{" + a + R"(,"b":{"offset":8,"size":8}})", 16,
       absl::StatusCode::kInvalidArgument, bad_b},
      {"entry_of_one_item", "{" + a + R"(,"b":[8]})", 16, absl::StatusCode::kInvalidArgument,
       bad_b},
      {"entry_with_a_negative_size", "{" + a + R"(,"b":[8,-8]})", 16,
       absl::StatusCode::kInvalidArgument, bad_b},
      {"entry_with_an_array_offset", "{" + a + R"(,"b":[[8],8]})", 16,
       absl::StatusCode::kInvalidArgument, bad_b},
      // b starts a second partition past 10 GiB, but the index's total ends before it.
      {"total_before_the_last_partition",
       R"({"a":[0,6442450944,[1],[1],"torch.uint8",0],)"
       R"("b":[6442450944,6442450944,[1],[1],"torch.uint8",0]})",
       1000, absl::StatusCode::kFailedPrecondition,
       "disk artifact logical total size 1000 is smaller than reconstructed last partition start "
       "6442450944"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArtifactTensorIndex index;
    index.canonical_index_json = c.text;
    index.total_size = c.total;
    const absl::Status got =
        partition_layout_of_index(index, fs::path("/held/by/the/caller"), {c.total}).status();
    EXPECT_EQ(got.code(), c.code) << got;
    if (c.message == kParseFailure) {
      EXPECT_TRUE(absl::StartsWith(got.message(), c.message)) << got;
    } else {
      EXPECT_EQ(std::string(got.message()), c.message);
    }
  }
}

TEST(DiskArtifactContextTest, CachesTheIndexPerDevice) {
  const auto dir = make_test_dir("index_cache");
  write_file(dir / "tensor.data_0", "12345678");
  write_file(dir / "tensor_index.json", R"({"a":[0,8,[8],[1],"torch.uint8",0]})");
  auto ctx = *DiskArtifactContext::load_uncached(dir);
  EXPECT_EQ(ctx->total_bytes, 8u);
  auto first = ctx->tensor_index(0);
  ASSERT_TRUE(first.ok());
  fs::remove(dir / "tensor_index.json");  // a hit reads no file
  auto again = ctx->tensor_index(0);
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->index_multihash, first->index_multihash);
  EXPECT_FALSE(ctx->tensor_index(1).ok());  // device 1 misses and finds no index
}

// The index a partition scan read is the one the context gives first: the file is read and
// parsed once for a scan and the import that asks for the index next (twice before), and the
// index agrees with the layout the scan derived from it even when the file changes between.
TEST(DiskArtifactContextTest, TheFirstLookupTakesTheIndexTheScanRead) {
  const auto dir = make_test_dir("scanned_index");
  write_file(dir / "tensor.data_0", "12345678");
  const std::string scanned = R"({"a":[0,8,[8],[1],"torch.uint8",0]})";
  write_file(dir / "tensor_index.json", scanned);
  auto ctx = *DiskArtifactContext::load_uncached(dir);
  write_file(dir / "tensor_index.json", R"({"b":[0,4,[4],[1],"torch.uint8",0]})");
  common::memory::testing::LogCapture sink;
  auto first = ctx->tensor_index(0);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(first->canonical_index_json, scanned);
  EXPECT_EQ(first->total_size, 8u);
  EXPECT_NE(sink.text().find("DiskArtifactContext index cache miss path="), std::string::npos);
  // Taken once: another device reads the file as it is now.
  auto other = ctx->tensor_index(1);
  ASSERT_TRUE(other.ok()) << other.status();
  EXPECT_EQ(other->canonical_index_json, R"({"b":[0,4,[4],[1],"torch.uint8",0]})");
}

}  // namespace
}  // namespace marrowgate::store::loader
