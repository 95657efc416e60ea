/*
 * Pins the metadata text format, the atomic file write, the per-key guard and the buffer-reading
 * primitives through their public functions. The format tests serialise one sample record, edit
 * the text as JSON or as a plain string, and compare the status the parser gives back. The guard
 * tests run real threads against a registry shared by the process, so a test that left
 * "artifact-a" held would block or miscount in the other. The reading tests compare two routes to
 * the same host bytes: copying them out and using them where they lie.
 */
#include "core/store/materialization/dataplane/verification/verification_metadata.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_replace.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/testing/eventually.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace marrowgate::store::loader::verification {
namespace {

namespace fs = std::filesystem;
using loader::testing::make_test_dir;

// The full hash is 2^64 - 1, which a trip through a signed integer or a double would not give
// back. The lone nonzero values at segment 3 and sample 15 show up an element stored at the wrong
// index.
VerificationInfo sample_info() {
  VerificationInfo info;
  info.artifact_size = 1000;
  info.full_hash = 18446744073709551615ull;
  info.segment_hashes[3] = 33;
  info.sample_values[15] = 7;
  info.key_values = {1, 2, 3};
  return info;
}

TEST(VerificationMetadataTest, SerialisesDeterministicallyAndRoundTrips) {
  const VerificationInfo info = sample_info();
  const std::string text = serialize_verification_metadata(info);
  EXPECT_EQ(text, serialize_verification_metadata(info));
  // The sample has an empty id, and the key is then left out of the text instead of being written
  // as an empty string.
  EXPECT_EQ(text.find("byte_space_id"), std::string::npos);
  // These 25 characters fix the two-space indent and the sorted order: with no byte_space_id,
  // "artifact_size" is the first key.
  EXPECT_EQ(text.substr(0, 25), "{\n  \"artifact_size\": 1000");
  EXPECT_NE(text.back(), '\n');
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["segment_hashes"].size(), 8u);
  EXPECT_EQ(j["sample_values"].size(), 16u);
  EXPECT_EQ(j["key_values"].size(), 3u);
  EXPECT_EQ(j["version"], "1.0");

  auto parsed = parse_verification_metadata(text);
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  EXPECT_EQ(parsed->full_hash, info.full_hash);
  EXPECT_EQ(parsed->segment_hashes, info.segment_hashes);
  EXPECT_EQ(parsed->sample_values, info.sample_values);
  EXPECT_EQ(parsed->key_values, info.key_values);
  EXPECT_TRUE(parsed->has_metadata_signature);
  EXPECT_TRUE(parsed->metadata_signature_verified);
  EXPECT_EQ(parsed->metadata_signature, j["metadata_signature"]);

  VerificationInfo view = info;
  // The slash and the space must come back unchanged: the id is replaced character by character in
  // the file name, not in the JSON.
  view.byte_space_id = "view/a b";
  auto parsed_view = parse_verification_metadata(serialize_verification_metadata(view));
  ASSERT_TRUE(parsed_view.ok());
  EXPECT_EQ(parsed_view->byte_space_id, "view/a b");
}

TEST(VerificationMetadataTest, RefusesTamperedFiles) {
  const std::string text = serialize_verification_metadata(sample_info());
  auto j = nlohmann::json::parse(text);
  const std::string sig = j["metadata_signature"];
  // Each edit starts from a fresh copy of the parsed text, so the cases do not build on each
  // other. The old signature stays unless the edit itself replaces it.
  auto edit = [&](auto f) {
    auto copy = j;
    f(copy);
    return copy.dump(2);
  };
  struct Case {
    const char* name;
    std::string text;
    absl::StatusCode code;
  };
  // The signature here is still the one made over "1.0", and the text is accepted. With the next
  // case refused, this pins that the version read from the text takes no part in the signature
  // check.
  std::string other_version = edit([](auto& c) { c["version"] = "2.0"; });
  // Signed as a writer of another format would sign it: over its own "version" text.
  std::string signed_over_other_version = edit([](auto& c) {
    // The signature covers the values without itself, so it has to go before the digest is taken.
    // dump() without an indent gives the compact form, with keys sorted.
    c.erase("metadata_signature");
    c["version"] = "2.0";
    const std::string compact = c.dump();
    const std::vector<uint8_t> digest = common::sha256(compact.data(), compact.size());
    c["metadata_signature"] = common::to_lower_hex(digest.data(), digest.size());
  });
  // The codes fall into three groups. DataLoss means a signature is there but does not match,
  // which includes a missing array element and a signature in the wrong letter case.
  // FailedPrecondition means there is no signature to check, as with a top-level array.
  // InvalidArgument means the text or the signature's type cannot be read. An unknown key is
  // accepted because the signature is computed over the known values.
  const Case cases[] = {
      {"changed_number", edit([](auto& c) { c["artifact_size"] = 1001; }),
       absl::StatusCode::kDataLoss},
      {"deleted_element", edit([](auto& c) { c["segment_hashes"].erase(3); }),
       absl::StatusCode::kDataLoss},
      {"upper_case_signature",
       edit([&](auto& c) { c["metadata_signature"] = absl::AsciiStrToUpper(sig); }),
       absl::StatusCode::kDataLoss},
      {"unknown_key", edit([](auto& c) { c["extra"] = 1; }), absl::StatusCode::kOk},
      {"version_text_edited", other_version, absl::StatusCode::kOk},
      {"signed_over_other_version", signed_over_other_version, absl::StatusCode::kDataLoss},
      {"no_signature", edit([](auto& c) { c.erase("metadata_signature"); }),
       absl::StatusCode::kFailedPrecondition},
      {"numeric_signature", edit([](auto& c) { c["metadata_signature"] = 5; }),
       absl::StatusCode::kInvalidArgument},
      {"top_level_array", "[1,2]", absl::StatusCode::kFailedPrecondition},
      {"syntax_error", "{\"metadata_signature\":", absl::StatusCode::kInvalidArgument},
      // An unknown key, but refused unparsed: a tree this deep runs a recursive walk out of
      // stack.
      {"nested_too_deep",
       std::string(text).insert(
           1, "\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + ","),
       absl::StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_verification_metadata(c.text).status().code(), c.code)
        << parse_verification_metadata(c.text).status();
  }
}

TEST(VerificationMetadataTest, NamesViewFilesAfterSanitisedIds) {
  EXPECT_EQ(verification_metadata_file_name(""), "verification.json");
  // The slash and the space each become an underscore, while '-', '.' and '_' stay, so different
  // ids can share one file name.
  EXPECT_EQ(verification_metadata_file_name("a/b c-1.x_y"), "verification.view_a_b_c-1.x_y.json");
  // At 161 characters the id is one too long: the leading "x" is dropped and the last 160 are
  // kept.
  const std::string long_id = "x" + std::string(160, 'y');
  EXPECT_EQ(verification_metadata_file_name(long_id),
            "verification.view_" + std::string(160, 'y') + ".json");
}

TEST(VerificationMetadataTest, WritesAtomicallyAndCleansUpFailures) {
  const auto dir = make_test_dir("atomic");
  const std::string target = (dir / "verification.json").string();
  ASSERT_TRUE(write_verification_metadata_atomically(target, "abc", 3).ok());
  EXPECT_EQ(loader::testing::read_file(target), "abc");
  ASSERT_TRUE(write_verification_metadata_atomically(target, "defg", 4).ok());
  EXPECT_EQ(loader::testing::read_file(target), "defg");

  // The temporary file goes beside the target, so a missing parent directory already fails at the
  // open, before a rename is tried.
  auto missing = write_verification_metadata_atomically((dir / "no/such").string(), "x", 1);
  EXPECT_TRUE(absl::StartsWith(missing.message(),
                               "Failed to open temporary file for verification metadata: "))
      << missing;
  // A file cannot be renamed onto a directory. This failure comes after the temporary file was
  // written, so it is the case that would leave one behind.
  fs::create_directories(dir / "is_dir" / "child");
  auto onto_dir = write_verification_metadata_atomically((dir / "is_dir").string(), "x", 1);
  EXPECT_TRUE(
      absl::StartsWith(onto_dir.message(), "Failed to atomically rename verification metadata to "))
      << onto_dir;
  int files = 0;
  // The iterator does not descend, so "child" is not counted; the comparison adds 1 for each entry
  // other than "is_dir".
  for (const auto& e : fs::directory_iterator(dir)) files += e.path().filename() != "is_dir";
  EXPECT_EQ(files, 1);  // only verification.json; no temporary file left behind
}

TEST(VerificationMetadataTest, GuardsWithDifferentKeysDoNotInteract) {
  auto held = std::make_unique<VerificationMetadataGuard>("artifact-a", absl::ZeroDuration());
  // The other keys are taken on a thread within a bound: a lock shared between keys fails the
  // test here instead of deadlocking it.
  absl::Notification taken;
  std::thread other([&] {
    VerificationMetadataGuard b("artifact-b", absl::ZeroDuration());
    // The empty string is a key like the others and gets a mutex of its own.
    VerificationMetadataGuard unknown("", absl::ZeroDuration());
    taken.Notify();
  });
  // This must not be an ASSERT: returning here would destroy a thread that is still joinable,
  // which ends the process.
  EXPECT_TRUE(taken.WaitForNotificationWithTimeout(absl::Seconds(60)))
      << "a guard on another key waited for artifact-a";
  held.reset();  // frees a wrongly blocked thread, so the test ends either way
  other.join();
}

// Guards on one key exclude each other: the ones that queue behind the holder wait at least as
// long as it goes on holding once they are waiting; past the threshold the wait is warned about
// once for the key.
TEST(VerificationMetadataTest, GuardOnOneKeyWaitsForTheHolder) {
  // The guard cannot be moved, so it sits behind a pointer that lets the test release it at a
  // chosen moment.
  auto first = std::make_unique<VerificationMetadataGuard>("artifact-a", absl::ZeroDuration());
  // Each waiter writes its own element and the test reads them after the joins, so no lock is
  // needed.
  absl::Duration waited[2];
  std::vector<std::thread> waiters;
  common::memory::testing::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&waited, i] {
      // The 1 ms threshold is below the 3 ms the holder stays on, so both waiters pass it, yet one
      // warning is expected.
      VerificationMetadataGuard guard("artifact-a", absl::Milliseconds(1));
      waited[i] = guard.wait();
    });
  }
  // Both are registered, so both wait on the key from here on (or hold it, if they do not
  // exclude each other).
  ASSERT_TRUE(common::testing::eventually(
      [] { return VerificationMetadataGuard::registered("artifact-a") == 3; }));
  // Timing starts once both waiters are registered (the holder and two waiters make 3), so the
  // measured time is a lower bound for each wait.
  const absl::Time held_from = absl::Now();
  while (absl::Now() - held_from < absl::Milliseconds(3)) {
  }
  const absl::Duration held = absl::Now() - held_from;
  first.reset();
  for (std::thread& t : waiters) t.join();
  EXPECT_GE(waited[0], held);
  EXPECT_GE(waited[1], held);
  EXPECT_EQ(logs.count("verification_metadata_guard_wait_exceeded artifact_id=artifact-a"), 1);
  EXPECT_EQ(VerificationMetadataGuard::registered("artifact-a"), 0);
}

TEST(ReadFromDataPtrsTest, ReadsAcrossBuffers) {
  const std::string a = "abcd", b = "efgh";
  const std::vector<const void*> ptrs{a.data(), b.data()};
  const std::vector<uint64_t> sizes{4, 4};
  char out[8] = {0};
  // Offset 3, length 2 takes the last byte of "abcd" and the first of "efgh".
  ASSERT_TRUE(read_from_data_ptrs(out, ptrs, sizes, 3, 2, -1).ok());
  EXPECT_EQ(std::string(out, 2), "de");
  // Offset 8 equals the total size, so it is already out of range.
  EXPECT_EQ(read_from_data_ptrs(out, ptrs, sizes, 8, 1, -1).message(),
            "Global offset exceeds total data size");
  EXPECT_EQ(read_from_data_ptrs(out, ptrs, sizes, 6, 4, -1).message(),
            "Not enough data to read requested size");
  // The failed read of 4 bytes at offset 6 had copied the 2 that exist, so the destination may be
  // partly written on error.
  EXPECT_EQ(std::string(out, 2), "gh");
  EXPECT_EQ(read_from_data_ptrs(nullptr, ptrs, sizes, 0, 1, -1).message(),
            "Destination pointer is null");
  EXPECT_EQ(read_from_data_ptrs(out, {}, {}, 0, 1, -1).message(), "Empty data pointers or sizes");
  EXPECT_EQ(read_from_data_ptrs(out, ptrs, {4}, 0, 1, -1).message(),
            "data_ptrs and data_sizes length mismatch");
  EXPECT_EQ(read_from_data_ptrs(out, {a.data(), nullptr}, sizes, 3, 2, -1).message(),
            "Null source pointer in data_ptrs");
}

// Host bytes are handed where they lie only when one buffer holds them all and their pages can be
// mapped for reading, among them a memfd filled through its file and never touched through the
// mapping (what a reader of such a replica meets); anything else is left to read_from_data_ptrs.
TEST(ReadFromDataPtrsTest, HostBytesInPlaceOnlyWhereOneMappedBufferHoldsThemAll) {
  const std::string a = "abcd", b = "efgh";
  const int fd = ::memfd_create("in-place", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string filed(3 * 4096 + 5, 'f');
  // Writing through the descriptor fills the file without touching the mapping, so its pages are
  // not yet mapped for reading when the function is called.
  ASSERT_EQ(::pwrite(fd, filed.data(), filed.size(), 0), static_cast<ssize_t>(filed.size()));
  void* mapped = ::mmap(nullptr, filed.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  void* no_access = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(no_access, MAP_FAILED);
  struct Case {
    const char* name;
    std::vector<const void*> ptrs;
    std::vector<uint64_t> sizes;
    uint64_t offset, length;
    const char* want;  // null: not in place
  };
  // The memfd range starts at 4090, 6 bytes before the end of its first 4096-byte page, and ends
  // at 8201, 9 bytes into the third. It covers an unaligned start and several pages in one call.
  const Case cases[] = {
      {"inside_the_second_buffer", {a.data(), b.data()}, {4, 4}, 5, 3, "fgh"},
      {"across_two_buffers", {a.data(), b.data()}, {4, 4}, 3, 2, nullptr},
      {"past_the_end", {a.data(), b.data()}, {4, 4}, 6, 4, nullptr},
      {"null_buffer", {a.data(), nullptr}, {4, 4}, 5, 1, nullptr},
      {"empty", {a.data()}, {4}, 1, 0, nullptr},
      {"no_access_mapping", {no_access}, {4096}, 0, 16, nullptr},
      {"memfd_filled_through_its_file", {mapped}, {filed.size()}, 4090, 4096 + 15, "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* got = host_bytes_in_place(c.ptrs, c.sizes, c.offset, c.length);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    // A case with expected text needs a kernel that has MADV_POPULATE_READ, since the function
    // returns null without it.
    ASSERT_NE(got, nullptr);
    std::string copied(c.length, '\0');
    ASSERT_TRUE(read_from_data_ptrs(copied.data(), c.ptrs, c.sizes, c.offset, c.length, -1).ok());
    // The full range is compared with the copying route; the expected text is just a prefix that
    // ties both to known content.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), c.length), copied);
    EXPECT_EQ(copied.substr(0, std::strlen(c.want)), c.want);
  }
  ::munmap(no_access, 4096);
  ::munmap(mapped, filed.size());
  ::close(fd);
}

// The published XXH64 result for empty input with seed 0.
TEST(PrimitivesTest, Xxhash) { EXPECT_EQ(xxhash64("", 0, 0), 0xEF46DB3751D8E999ull); }

}  // namespace
}  // namespace marrowgate::store::loader::verification
