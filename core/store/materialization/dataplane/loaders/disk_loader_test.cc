/*
 * Exercises the disk loader against real directories written for each test, checking sizes, loaded
 * bytes, error messages and open descriptors. The artifact fixtures hang together: the index text,
 * the partition split at byte 6000 and the hashes in the descriptor describe the same 10000 bytes,
 * so changing one means changing the others. Loading goes through one helper that opens a source,
 * pumps it into host memory and drops the source on return, so a test can count what is still open
 * afterwards.
 */
#include "core/store/materialization/dataplane/loaders/disk_loader.h"

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/memory/testing/pinned_fixtures.h"
#include "core/common/path_beneath.h"
#include "core/common/testing/document_budget_use.h"
#include "core/common/thread_pool_executor.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/runtime/pump.h"
#include "core/store/materialization/dataplane/runtime/streaming_buffer_adapter.h"
#include "core/store/materialization/dataplane/sinks/testing/host_memory_sink.h"
#include "core/store/materialization/dataplane/sources/file_partition_source.h"
#include "core/store/materialization/dataplane/sources/multi_safetensors_source.h"
#include "core/store/materialization/dataplane/sources/safetensors_source.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "core/store/materialization/dataplane/verification/verify_metadata.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store {
namespace {

namespace fs = std::filesystem;
using loader::testing::descriptors_under;
using loader::testing::make_test_dir;
using loader::testing::pattern_bytes;
using loader::testing::write_file;
using loader::testing::write_safetensors;
using loader::testing::write_sparse_file;

// Tensor a covers bytes 0 to 5999 and b covers 6000 to 9999, so together they fill 10000 bytes
// with no gap. The descriptor carries a hash of this exact text, so even a change of spacing
// changes that hash.
constexpr char kIndex[] =
    R"({"a":[0,6000,[6000],[1],"torch.uint8",0],"b":[6000,4000,[4000],[1],"torch.uint8",0]})";

// Reads the loader's whole byte space through the pump and returns it. It uses EXPECT because
// ASSERT needs a function that returns void. The source is a local, so its hold on the files ends
// before the caller sees the bytes.
std::string load_all(IArtifactLoader& loader) {
  auto source = loader.open_source();
  EXPECT_TRUE(source.ok()) << source.status();
  // Must follow open_source, which initializes the loader: on a fresh loader size_bytes returns an
  // error, and dereferencing that would abort the test run.
  const uint64_t total = *loader.size_bytes();
  auto buffer = common::memory::testing::make_test_buffer(4);
  loader::StreamingBufferAdapter pool(buffer);
  loader::testing::HostMemorySink sink(total);
  common::CpuThreadPoolExecutor executor(2, std::make_shared<common::NamedThreadFactory>("load"));
  auto keep_alive = common::Executor::get_keep_alive_token(&executor);
  loader::ByteRange all{0, total};
  absl::Status pumped = loader::pump_ranges(**source, sink, pool, &all, 1, 2, keep_alive);
  EXPECT_TRUE(pumped.ok()) << pumped;
  return sink.bytes;
}

// An artifact directory as the daemon writes it: two partitions (the second longer than its
// logical size), the canonical index and the descriptor naming its content.
fs::path write_artifact_dir(const std::string& name, const std::string& bytes) {
  const auto dir = make_test_dir(name);
  write_file(dir / "tensor.data_0", bytes.substr(0, 6000));
  // The file is 4007 bytes long: 4000 of tensor b and 7 of padding. A loader that added up file
  // lengths would report 10007 instead of 10000.
  write_file(dir / "tensor.data_1", bytes.substr(6000) + "padding");
  write_file(dir / "tensor_index.json", kIndex);
  const std::string index = kIndex;
  // Taken over the unpadded bytes in memory, so the descriptor is a record of the content made
  // without any loader.
  auto data_hash = verification::compute_data_multihash(
      {verification::kMemoryLocationCpu, bytes.data(), bytes.size(), {}});
  EXPECT_TRUE(data_hash.ok());
  EXPECT_TRUE(verification::write_artifact_descriptor(
                  dir, common::encode_multihash(common::sha256(index.data(), index.size())),
                  *data_hash, {bytes.size(), "json"})
                  .ok());
  return dir;
}

// Follows one directory from load to verification. The order matters: the size is asked for before
// anything has initialized the loader, and the verification calls work on the bytes that the
// loader returned, not on the ones written.
TEST(DiskLoaderTest, LoadsAndVerifiesAnArtifactDirectory) {
  const std::string bytes = pattern_bytes(10000);
  const auto dir = write_artifact_dir("artifact", bytes);
  DiskLoader loader({dir.string(), std::nullopt, true});
  EXPECT_EQ(loader.size_bytes().status().message(), "DiskLoader not initialized");
  const std::string loaded = load_all(loader);  // open_source initializes first
  EXPECT_EQ(*loader.size_bytes(), 10000u);
  EXPECT_EQ(loaded, bytes);
  // A second open after the first source has ended. The dynamic_cast checks which kind of source
  // the scan chose for partitions, which equal bytes alone would not show.
  auto source = loader.open_source();
  EXPECT_NE(dynamic_cast<loader::FilePartitionSource*>(source->get()), nullptr);
  EXPECT_EQ((*loader.shared_context())->directory, dir);

  const verification::MemoryView view{
      verification::kMemoryLocationCpu, loaded.data(), loaded.size(), {}};
  // The first call leaves verification.json behind and the second, with the file in place, must
  // accept the same bytes. The third gets a copy of equal length with one bit flipped at byte
  // 5000, so only a check of content can tell it apart and report data loss.
  ASSERT_TRUE(verification::verify_or_generate_verification_metadata(dir, "", view).ok());
  EXPECT_TRUE(fs::exists(dir / "verification.json"));
  ASSERT_TRUE(verification::verify_or_generate_verification_metadata(dir, "", view).ok());
  std::string corrupted = loaded;
  corrupted[5000] ^= 1;
  EXPECT_EQ(verification::verify_or_generate_verification_metadata(
                dir, "", {verification::kMemoryLocationCpu, corrupted.data(), corrupted.size(), {}})
                .code(),
            absl::StatusCode::kDataLoss);

  // The data multihash of what was loaded is the descriptor's.
  auto id = verification::read_descriptor_artifact_id(dir);
  // The check of has_value keeps the double dereference below valid: the id is an optional inside
  // a StatusOr.
  ASSERT_TRUE(id.ok() && id->has_value());
  EXPECT_TRUE(absl::EndsWith(**id, ":" + *verification::compute_data_multihash(view)));
}

// Initializing reads the index and the descriptor with one parse each, within the budget all
// parses share. Before, the descriptor was walked to be bounded and parsed outside the budget.
TEST(DiskLoaderTest, InitializingParsesEachMetadataFileOnceWithinTheBudget) {
  const auto dir = write_artifact_dir("artifact_once", pattern_bytes(10000));
  // The descriptor is required here so that it is read at all; with the index that makes the two
  // parses expected below. The fixture writes no verification.json, which would be a further
  // metadata file to read.
  DiskLoader loader({dir.string(), std::nullopt, true});
  absl::Status initialized;
  const common::testing::DocumentBudgetUse use =
      common::testing::document_budget_use([&] { initialized = loader.initialize(); });
  ASSERT_TRUE(initialized.ok()) << initialized;
  EXPECT_EQ(use.parses, 2u);
  EXPECT_EQ(*loader.size_bytes(), 10000u);
}

// The line of a loaded verification file names it in the directory as the caller named it, also
// when the directory is read through a descriptor opened beneath its root.
TEST(DiskLoaderTest, TheVerificationLineNamesTheModelDirectory) {
  const std::string bytes = pattern_bytes(10000);
  const fs::path dir = write_artifact_dir("verified-line", bytes);
  const verification::MemoryView view{
      verification::kMemoryLocationCpu, bytes.data(), bytes.size(), {}};
  // Writes verification.json before any loader exists, since the log line under test is about
  // loading that file during initialization.
  ASSERT_TRUE(verification::verify_or_generate_verification_metadata(dir, "", view).ok());
  for (const bool beneath : {false, true}) {
    SCOPED_TRACE(beneath ? "beneath_its_root" : "by_path");
    DiskLoader::Options options{dir.string(), std::nullopt, true};
    if (beneath) {
      // O_PATH gives a descriptor that only names the directory and cannot be read itself; files
      // are opened relative to it. The directory goes into the options as a shared pointer, and
      // with no reopen_directory set it stays open as long as the loader.
      absl::StatusOr<common::PathBeneath> opened =
          common::open_beneath(dir.parent_path(), dir, O_PATH | O_DIRECTORY);
      ASSERT_TRUE(opened.ok()) << opened.status();
      options.directory = std::make_shared<const common::PathBeneath>(*std::move(opened));
    }
    DiskLoader loader(std::move(options));
    // Starts capturing just before initialize, so lines logged while the fixture was verified do
    // not count towards the single match.
    common::memory::testing::LogCapture log;
    ASSERT_TRUE(loader.initialize().ok());
    EXPECT_EQ(log.count(absl::StrCat("Successfully loaded verification info from ",
                                     (dir / "verification.json").string(), " (artifact_size: ")),
              1)
        << log.text();
    // Reading through a descriptor makes paths under /proc/self/fd, which mean nothing to someone
    // reading the log later. The by-path round passes trivially; the other one is the real check.
    EXPECT_EQ(log.count("/proc/self/fd/"), 0) << log.text();
  }
}

// Each row damages a complete artifact directory in one way and names the start of the message
// that initialize must give. An empty message means that initialization succeeds, so the valid row
// also shows that the undamaged fixture is accepted.
TEST(DiskLoaderTest, EnforcesTheDescriptorWhenAsked) {
  const std::string bytes = pattern_bytes(10000);
  struct Case {
    const char* name;
    std::string descriptor;  // "-" keeps the written one, "" removes it
    bool cbor_only;
    bool require;
    std::string message;       // empty: initializes
    uint64_t sparse_size = 0;  // non-zero: `descriptor` and then a hole up to this size
  };
  // In the bare_word row, column 17 is the S of SECRET: the brace is column 1, the quoted key
  // fills 2 to 14, the colon is 15 and the space 16. The nested row opens 100000 arrays inside one
  // object, far past the limit of 64.
  const Case cases[] = {
      {"valid", "-", false, true, ""},
      {"not_required", "", false, false, ""},
      {"missing", "", true, true,
       "ARTIFACT_DESCRIPTOR_REQUIRED: missing artifact_descriptor.json or "
       "tensor_index.(json|cbor)"},
      {"cgid", R"({"artifact_id":"cgid:x","index_multihash":"i","data_multihash":"d"})", false,
       true, "Invalid artifact_descriptor.json: artifact_id must start with 'mi2:'"},
      {"numeric_hash", R"({"artifact_id":"mi2:x","index_multihash":"i","data_multihash":5})", false,
       true, "Invalid artifact_descriptor.json: fields must be strings"},
      {"missing_field", R"({"artifact_id":"mi2:x"})", false, true,
       "Invalid artifact_descriptor.json: missing required fields"},
      {"not_json", "{", false, true, "Failed to parse artifact_descriptor.json: "},
      // What is wrong, not the bytes read: "invalid literal", never "SECRET".
      {"bare_word", R"({"artifact_id": SECRET})", false, true,
       "Failed to parse artifact_descriptor.json: parse error at line 1, column 17: syntax error "
       "while parsing value - invalid literal"},
      // Refused unparsed: a tree this deep runs a recursive walk out of stack.
      {"nested_too_deep",
       R"({"artifact_id":"mi2:x","index_multihash":"i","data_multihash":"d","x":)" +
           std::string(100000, '[') + std::string(100000, ']') + "}",
       false, true, "artifact_descriptor.json nests containers deeper than 64 levels"},
      // Refused by its size, unread, as a file that does not parse.
      {"past_its_bound", "{", false, true,
       "Failed to parse artifact_descriptor.json: ", loader::kMaxArtifactDescriptorFileBytes + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a directory of its own, so files removed or replaced for one row cannot
    // affect the next.
    const auto dir = write_artifact_dir(std::string("enforce_") + c.name, bytes);
    if (c.descriptor.empty()) fs::remove(dir / "artifact_descriptor.json");
    // Tested first because a sparse row also has descriptor text. It writes that text and then a
    // hole, which gives a file one byte over the bound without storing that many bytes.
    if (c.sparse_size != 0) {
      write_sparse_file(dir / "artifact_descriptor.json", c.sparse_size, c.descriptor);
    } else if (c.descriptor != "-" && !c.descriptor.empty()) {
      write_file(dir / "artifact_descriptor.json", c.descriptor);
    }
    // Swaps the JSON index for a CBOR one with the same content. An index is therefore still
    // present in the missing row, and the absent descriptor is what causes the refusal.
    if (c.cbor_only) {
      fs::remove(dir / "tensor_index.json");
      auto cbor = nlohmann::json::to_cbor(nlohmann::json::parse(kIndex));
      write_file(dir / "tensor_index.cbor", std::string(cbor.begin(), cbor.end()));
    }
    write_file(dir / "verification.json", "corrupt");  // never fails initialization
    DiskLoader loader({dir.string(), std::nullopt, c.require});
    absl::Status s = loader.initialize();
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << s;
    } else {
      // Compares only the beginning, as parse failures go on with detail from the parser.
      EXPECT_TRUE(absl::StartsWith(s.message(), c.message)) << s;
    }
    // The oversized row shares its prefix with the not_json row, so this second check on the two
    // sizes proves that the size was the reason and not the lone brace.
    if (c.sparse_size != 0) {
      EXPECT_TRUE(absl::StrContains(
          s.message(),
          absl::StrCat("artifact_descriptor.json is too large to read whole: ", c.sparse_size,
                       " bytes, more than ", loader::kMaxArtifactDescriptorFileBytes)))
          << s;
    }
    EXPECT_EQ(s.message().find("SECRET"), std::string::npos) << s;
  }
}

// Both loaders ask for a descriptor and neither directory has one, so success shows that the
// requirement applies to partition directories alone. One file and several files lead to different
// source types.
TEST(DiskLoaderTest, SafetensorsDirectoriesNeedNoDescriptor) {
  const auto one = make_test_dir("one");
  const std::string data = write_safetensors(one / "m.safetensors", {{"w", "F32", {4}, 16}});
  DiskLoader single({one.string(), std::nullopt, true});
  ASSERT_TRUE(single.initialize().ok());
  // The source is a temporary that ends with this statement, so load_all below opens another one.
  EXPECT_NE(dynamic_cast<loader::SafetensorsSource*>(single.open_source()->get()), nullptr);
  EXPECT_EQ(load_all(single), data);

  const auto three = make_test_dir("three");
  std::string all;
  // Files are created in the order c, a, b but expected back as a, b, c, so the byte space must
  // follow file names and not creation order. The first letter seeds each pattern, which makes the
  // three blocks of 10 bytes differ and a wrong order visible.
  for (const char* name : {"c", "a", "b"}) {
    write_safetensors(three / (std::string(name) + ".safetensors"),
                      {{std::string("w_") + name, "U8", {10}, 10}}, name[0]);
  }
  for (const char* name : {"a", "b", "c"}) all += pattern_bytes(10, name[0]);
  DiskLoader multi({three.string(), std::nullopt, true});
  ASSERT_TRUE(multi.initialize().ok());
  EXPECT_NE(dynamic_cast<loader::MultiSafetensorsSource*>(multi.open_source()->get()), nullptr);
  EXPECT_EQ(load_all(multi), all);
}

TEST(DiskLoaderTest, ResolvesRelativeDirectories) {
  const auto root = make_test_dir("relative");
  fs::create_directories(root / "a" / "c");
  write_file(root / "a" / "c" / "tensor.data", "bytes");
  // The working directory belongs to the whole process and must be set before the loader resolves
  // its relative path.
  fs::current_path(root);
  // The directory b is never created, so the path has to be reduced to a/c by its text; walking
  // through b on disk would fail.
  DiskLoader loader({"a/./b/../c", std::nullopt, false});
  ASSERT_TRUE(loader.initialize().ok());
  EXPECT_EQ((*loader.shared_context())->directory, root / "a" / "c");
  // The size still answers after shared_context has taken the loader's hold away, because the
  // number is kept apart from the context. The 5 is the length of the text written above.
  EXPECT_EQ(*loader.size_bytes(), 5u);
  EXPECT_EQ(DiskLoader({(root / "missing").string(), std::nullopt, false}).initialize().code(),
            absl::StatusCode::kNotFound);
}

// A replica keeps its loader for as long as it is registered, loaded or not: once a source has
// ended, nothing of its directory stays open (partitions named through the directory, safetensors
// files held by handles), nor once a context it handed out has gone; the next source opens the
// directory again beneath its root, and a directory whose byte space changed size meanwhile is
// refused.
TEST(DiskLoaderTest, AnEndedSourceLeavesNoFileOpenAndTheNextOpensTheDirectoryAgain) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& dir, size_t bytes)> write;
  };
  // Each writer returns the data it expects to be loaded. Partitions split at half the size,
  // rounded down: 3000 gives 1500 and 1500, while 3001 gives 1500 and 1501.
  const Case cases[] = {
      {"partitions",
       [](const fs::path& dir, size_t bytes) {
         const std::string data = pattern_bytes(bytes);
         write_file(dir / "tensor.data_0", data.substr(0, bytes / 2));
         write_file(dir / "tensor.data_1", data.substr(bytes / 2));
         return data;
       }},
      {"safetensors",
       [](const fs::path& dir, size_t bytes) {
         return write_safetensors(dir / "m.safetensors",
                                  {{"w", "U8", {static_cast<int64_t>(bytes)}, bytes}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = make_test_dir(std::string("reopened-") + c.name);
    const fs::path dir = root / "model";
    fs::create_directories(dir);
    const std::string bytes = c.write(dir, 3000);
    int opens = 0;
    // Counts its calls so that the test can tell a fresh open from a reused one. It captures
    // locals by reference, and they are declared before the loader so that they outlive the copy
    // it keeps.
    const auto open_dir = [&]() -> absl::StatusOr<common::PathBeneath> {
      ++opens;
      return common::open_beneath(root, dir, O_PATH | O_DIRECTORY);
    };
    absl::StatusOr<common::PathBeneath> first = open_dir();
    ASSERT_TRUE(first.ok()) << first.status();
    DiskLoader::Options options{dir.string(), std::nullopt, false};
    // Moves the first open out of the test's hands. A copy left here would keep the directory open
    // and spoil the descriptor counts below.
    options.directory = std::make_shared<const common::PathBeneath>(*std::move(first));
    options.reopen_directory = open_dir;
    DiskLoader loader(std::move(options));
    ASSERT_TRUE(loader.initialize().ok());

    EXPECT_EQ(load_all(loader), bytes);
    EXPECT_EQ(descriptors_under(dir), 0);
    EXPECT_EQ(load_all(loader), bytes);
    // One open was made by the test itself and served the first load; the second came from the
    // loader for the second load.
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(descriptors_under(dir), 0);
    {  // a context handed out is the caller's alone, as a source is
      absl::StatusOr<std::shared_ptr<loader::DiskArtifactContext>> context =
          loader.shared_context();
      ASSERT_TRUE(context.ok()) << context.status();
      EXPECT_EQ((*context)->total_bytes, bytes.size());
    }
    EXPECT_EQ(descriptors_under(dir), 0);

    // The directory is made anew under the same name with one byte more, 3001 against the 3000
    // recorded at the first scan, which is enough for a refusal.
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.write(dir, 3001);
    absl::StatusOr<std::unique_ptr<loader::SeekableSource>> changed = loader.open_source();
    EXPECT_EQ(changed.status().code(), absl::StatusCode::kFailedPrecondition);
    EXPECT_TRUE(absl::StrContains(changed.status().message(), "changed since its replica was made"))
        << changed.status();
    // A refused scan must not overwrite the recorded size, and the next line checks that it leaves
    // nothing open either.
    EXPECT_EQ(*loader.size_bytes(), bytes.size());
    EXPECT_EQ(descriptors_under(dir), 0);

    // Every later scan goes through the directory opened again beneath the root, never through
    // its name: a name swapped for a link out of the root, to bytes of the same size, is refused.
    const fs::path outside = make_test_dir(std::string("reopened-outside-") + c.name);
    // Uses 3000 bytes again so that the size check would pass; the refusal has to come from the
    // link leading out of the root.
    c.write(outside, 3000);
    fs::remove_all(dir);
    fs::create_directory_symlink(outside, dir);
    const int opens_before = opens;
    absl::StatusOr<std::unique_ptr<loader::SeekableSource>> linked = loader.open_source();
    EXPECT_FALSE(linked.ok());
    // Exactly one more call shows that the loader tried to open the directory beneath its root and
    // stopped there.
    EXPECT_EQ(opens, opens_before + 1);
  }
}

}  // namespace
}  // namespace marrowgate::store
