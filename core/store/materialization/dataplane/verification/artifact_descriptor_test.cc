#include "core/store/materialization/dataplane/verification/artifact_descriptor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/testing/document_budget_use.h"
#include "core/store/materialization/dataplane/metadata/artifact_file_bounds.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/verification_metadata.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::verification {
namespace {

namespace fs = std::filesystem;
using loader::testing::make_test_dir;
using loader::testing::read_file;
using loader::testing::write_file;
using loader::testing::write_safetensors;
using loader::testing::write_sparse_file;

TEST(ArtifactDescriptorTest, WritesDescriptorAndIndexOnlyWhenMissing) {
  const auto root = make_test_dir("descriptor");
  struct Case {
    const char* name;
    std::vector<std::string> safetensors;  // file names with one tensor each
    bool existing_descriptor, existing_index, want_index;
  };
  const Case cases[] = {
      {"two_safetensors", {"a.safetensors", "b.safetensors"}, false, false, true},
      {"no_safetensors", {}, false, false, false},
      {"upper_case_suffix", {"a.SAFETENSORS"}, false, false, false},
      {"existing_index_kept", {"a.safetensors"}, false, true, true},
      {"existing_descriptor", {"a.safetensors"}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    fs::create_directories(dir);
    int n = 0;
    for (const auto& name : c.safetensors) {
      write_safetensors(dir / name, {{"t" + std::to_string(n++), "U8", {3}, 3}});
    }
    if (c.existing_descriptor) write_file(dir / "artifact_descriptor.json", "not json");
    if (c.existing_index) write_file(dir / "tensor_index.json", "{}");
    ASSERT_TRUE(write_artifact_descriptor(dir, "bindex", "bdata", {26, "json"}).ok());
    if (c.existing_descriptor) {
      EXPECT_EQ(read_file(dir / "artifact_descriptor.json"), "not json");
    } else {
      auto j = nlohmann::json::parse(read_file(dir / "artifact_descriptor.json"));
      EXPECT_EQ(j.size(), 5u);
      EXPECT_EQ(j["hash_params"].size(), 5u);
      EXPECT_EQ(j["hash_params"]["chunk_size"], 4194304);
      EXPECT_EQ(j["hash_params"]["total_size"], 26);
      EXPECT_EQ(j["schema_version"], "v3");
      EXPECT_EQ(*read_descriptor_artifact_id(dir), "mi2:bindex:bdata");
    }
    EXPECT_EQ(fs::exists(dir / "tensor_index.json"), c.want_index);
    if (c.existing_index) {
      EXPECT_EQ(read_file(dir / "tensor_index.json"), "{}");
    }
    if (std::string(c.name) == "two_safetensors") {
      EXPECT_EQ(read_file(dir / "tensor_index.json"),
                R"({"t0":[0,3,[3],[1],"torch.uint8",0],"t1":[8,3,[3],[1],"torch.uint8",0]})");
    }
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
    }
  }
}

// The directory's metadata files are parsed once each, within the budget all parses share, and
// read as before; a missing index written from one the caller built of the headers reads none of
// them again. Before, the descriptor and the verification metadata were walked to be bounded and
// parsed outside the budget, and the index was always built of the headers read anew.
TEST(ArtifactDescriptorTest, ItsFilesAreParsedOnceWithinTheBudget) {
  const auto dir = make_test_dir("descriptor_once");
  write_safetensors(dir / "a.safetensors", {{"t", "U8", {3}, 3}});
  const std::string built = R"({"t":[0,3,[3],[1],"torch.uint8",0]})";
  loader::verification::VerificationInfo info;
  info.artifact_size = 3;
  const std::string verification = loader::verification::serialize_verification_metadata(info);
  struct Reader {
    const char* name;
    std::function<bool()> read;  // whether it read or wrote what it did before
    uint64_t want_parses;
  };
  const Reader readers[] = {
      {"descriptor",
       [&] {
         absl::StatusOr<std::optional<std::string>> id = read_descriptor_artifact_id(dir);
         return id.ok() && *id == "mi2:bindex:bdata";
       },
       1},
      {"verification_metadata",
       [&] {
         auto parsed = loader::verification::parse_verification_metadata(verification);
         return parsed.ok() && parsed->artifact_size == 3 && parsed->metadata_signature_verified;
       },
       1},
      {"index_of_the_headers",
       [&] {
         fs::remove(dir / "tensor_index.json");
         return write_missing_tensor_index(dir).ok() &&
                read_file(dir / "tensor_index.json") == built;
       },
       1},
      {"index_the_caller_built",
       [&] {
         fs::remove(dir / "tensor_index.json");
         return write_missing_tensor_index(dir, built).ok() &&
                read_file(dir / "tensor_index.json") == built;
       },
       0},
  };
  ASSERT_TRUE(write_artifact_descriptor(dir, "bindex", "bdata", {3, "json"}).ok());
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    bool read = false;
    const common::testing::DocumentBudgetUse use =
        common::testing::document_budget_use([&] { read = r.read(); });
    EXPECT_TRUE(read);
    EXPECT_EQ(use.parses, r.want_parses);
  }
}

// Either file that cannot be written is refused PERMISSION_DENIED naming it; a descriptor that
// cannot be written leaves the index unwritten too.
TEST(ArtifactDescriptorTest, AFileThatCannotBeWrittenIsRefusedByName) {
  const auto root = make_test_dir("descriptor_unwritable");
  struct Case {
    const char* name;
    rlim_t cap;
    const char* refused;
    bool descriptor_written;
  };
  const Case cases[] = {
      {"descriptor", 16, "artifact_descriptor.json", false},
      {"index", 2048, "tensor_index.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    fs::create_directories(dir);
    std::vector<loader::testing::FixtureTensor> tensors;
    for (int i = 0; i < 200; ++i) tensors.push_back({"tensor_" + std::to_string(i), "U8", {1}, 1});
    write_safetensors(dir / "a.safetensors", tensors);
    absl::Status status;
    {
      loader::testing::FileSizeCap cap(c.cap);
      status = write_artifact_descriptor(dir, "bindex", "bdata", {200, "json"});
    }
    EXPECT_EQ(status, absl::PermissionDeniedError(
                          std::string("DESCRIPTOR_NOT_WRITABLE: cannot write ") + c.refused));
    EXPECT_EQ(fs::exists(dir / "artifact_descriptor.json"), c.descriptor_written);
    EXPECT_FALSE(fs::exists(dir / "tensor_index.json"));
  }
}

// A Unix socket bound at `path` (an entry that exists but that open refuses); -1 on failure.
int bind_socket(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.string().size() >= sizeof(address.sun_path)) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.string().size());
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A refuted mark holds a directory, not its name (one made anew under the name is not marked),
// until it is cleared; the newest 1024 are kept, the oldest going first.
TEST(ArtifactDescriptorTest, RefutedMarksFollowTheirDirectoryAndKeepTheNewest) {
  const fs::path root = make_test_dir("refuted");
  const fs::path dir = root / "model";
  fs::create_directories(dir);
  EXPECT_FALSE(descriptor_refuted(dir));
  mark_descriptor_refuted(dir);
  EXPECT_TRUE(descriptor_refuted(dir));
  clear_descriptor_refuted(dir);
  EXPECT_FALSE(descriptor_refuted(dir));

  mark_descriptor_refuted(dir);
  fs::rename(dir, root / "moved");
  fs::create_directories(dir);
  EXPECT_TRUE(descriptor_refuted(root / "moved"));
  EXPECT_FALSE(descriptor_refuted(dir));

  std::vector<fs::path> later;
  for (int i = 0; i < 1024; ++i) {
    later.push_back(root / absl::StrCat("later-", i));
    fs::create_directories(later.back());
    mark_descriptor_refuted(later.back());
  }
  EXPECT_FALSE(descriptor_refuted(root / "moved"));
  EXPECT_TRUE(descriptor_refuted(later.front()));
  EXPECT_TRUE(descriptor_refuted(later.back()));
}

TEST(ArtifactDescriptorTest, ReadsAndValidatesTheArtifactId) {
  const auto root = make_test_dir("read_id");
  struct Case {
    const char* name;
    std::string content;  // empty: no descriptor
    absl::StatusCode code;
    std::string message;
    uint64_t sparse_size = 0;  // non-zero: `content` and then a hole up to this size
    bool socket = false;       // the descriptor is a bound socket: it exists, no open succeeds
  };
  const Case cases[] = {
      {"absent", "", absl::StatusCode::kOk, ""},
      // Refused by its size, unread, as a file that does not parse.
      {"past_its_bound", "{", absl::StatusCode::kInvalidArgument,
       absl::StrCat("artifact_descriptor.json is too large to read whole: ",
                    loader::kMaxArtifactDescriptorFileBytes + 1, " bytes, more than ",
                    loader::kMaxArtifactDescriptorFileBytes),
       loader::kMaxArtifactDescriptorFileBytes + 1},
      {"exact_prefix", R"({"artifact_id":"mi2:"})", absl::StatusCode::kOk, ""},
      {"cgid", R"({"artifact_id":"cgid:x"})", absl::StatusCode::kInvalidArgument,
       "artifact_id must start with 'mi2:' (got cgid:x)"},
      {"not_json", "{", absl::StatusCode::kInvalidArgument,
       "Failed to parse artifact_descriptor.json at "},
      {"no_id", R"({"x":1})", absl::StatusCode::kFailedPrecondition,
       "artifact_descriptor.json missing artifact_id at "},
      {"numeric_id", R"({"artifact_id":5})", absl::StatusCode::kInvalidArgument,
       "artifact_descriptor.json artifact_id must be string at "},
      // Refused unparsed: serialising or comparing a tree this deep ran out of stack.
      {"nested_too_deep",
       R"({"artifact_id":"mi2:x","extra":)" + std::string(100000, '[') + std::string(100000, ']') +
           "}",
       absl::StatusCode::kInvalidArgument, " nests containers deeper than 64 levels"},
      {"not_openable", "", absl::StatusCode::kPermissionDenied,
       "DESCRIPTOR_NOT_READABLE: cannot open ", 0, /*socket=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    fs::create_directories(dir);
    const fs::path path = dir / "artifact_descriptor.json";
    const int bound = c.socket ? bind_socket(path) : -1;
    if (c.socket) {
      ASSERT_GE(bound, 0) << path;
    }
    if (c.sparse_size != 0) {
      write_sparse_file(dir / "artifact_descriptor.json", c.sparse_size, c.content);
    } else if (!c.content.empty()) {
      write_file(dir / "artifact_descriptor.json", c.content);
    }
    auto got = read_descriptor_artifact_id(dir);
    if (bound >= 0) close(bound);
    EXPECT_EQ(got.status().code(), c.code) << got.status();
    if (c.socket) {
      EXPECT_EQ(got.status().message(), "DESCRIPTOR_NOT_READABLE: cannot open " + path.string());
    }
    if (!got.ok()) {
      EXPECT_NE(got.status().message().find(c.message), std::string::npos) << got.status();
    } else {
      EXPECT_EQ(got->has_value(), !c.content.empty());
    }
  }
}

// A descriptor that is no JSON gets an error naming where parsing stopped and why, never the
// bytes read there: the descriptor may be a link to another file.
TEST(ArtifactDescriptorTest, AParseErrorSaysWhatIsWrongWithoutQuotingTheFile) {
  const auto root = make_test_dir("parse_error");
  write_file(root / "elsewhere", "SECRET-in-another-file\n");
  struct Case {
    const char* name;
    std::string content;  // empty: a link to `elsewhere`
    std::string reason;   // what the message says after the path
  };
  const Case cases[] = {
      {"linked_to_another_file", "",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      {"bare_word", R"({"artifact_id": SECRET})",
       "parse error at line 1, column 17: syntax error while parsing value - invalid literal"},
      {"unterminated_string", R"({"artifact_id":"mi2:SECRET)",
       "parse error at line 1, column 27: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"cut_short", R"({"artifact_id":)",
       "parse error at line 1, column 16: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = root / c.name;
    fs::create_directories(dir);
    const auto file = dir / "artifact_descriptor.json";
    if (c.content.empty()) {
      fs::create_symlink(root / "elsewhere", file);
    } else {
      write_file(file, c.content);
    }
    auto got = read_descriptor_artifact_id(dir);
    EXPECT_EQ(got.status(),
              absl::InvalidArgumentError("Failed to parse artifact_descriptor.json at " +
                                         file.string() + ": " + c.reason));
    EXPECT_EQ(got.status().message().find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace marrowgate::store::verification
