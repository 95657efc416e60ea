/*
 * Checks which place is chosen to supply an index, what that place returns, how ids are split and
 * how device memory is hashed. The index test pairs a temporary directory with a lambda serving as
 * the store; the two hold different indexes, so the returned JSON shows which one answered. The
 * hash test compares ranges in device memory with the same bytes hashed from host memory. Its
 * buffers are allocated, hashed and freed around explicit changes of the current device, so the
 * order of those calls matters.
 */
#include "daemon/service/materialization/disk_import/materialization_index_source_utils.h"

#include <cstring>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "core/store/materialization/dataplane/verification/content_hash.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::materialization_index_source {
namespace {

namespace fs = std::filesystem;
using store::loader::testing::make_test_dir;
using store::loader::testing::pattern_bytes;
using store::loader::testing::write_file;

// All four combinations of the two flags are listed: only connected (true) without a source entry
// (false) selects the store.
TEST(CanonicalIndexAuthorityTest, StoreEngineOnlyWhenConnectedWithoutASourceEntry) {
  EXPECT_EQ(canonical_index_authority_for(true, false), kIndexFromStoreEngine);
  EXPECT_EQ(canonical_index_authority_for(true, true), kIndexFromDisk);
  EXPECT_EQ(canonical_index_authority_for(false, false), kIndexFromDisk);
  EXPECT_EQ(canonical_index_authority_for(false, true), kIndexFromDisk);
}

TEST(CanonicalIndexAuthorityTest, ResolvesFromTheChosenPlace) {
  const fs::path dir = make_test_dir("index_authority");
  // A lone 12-byte tensor.data names no tensors, so its index is a single uint8 entry "payload" at
  // offset 0 with length 12.
  write_file(dir / "tensor.data", std::string(12, 'x'));
  StoreIndexLookup store = [](std::string_view id) -> absl::StatusOr<std::string> {
    if (id == "mi2:known") return std::string("{\"a\":[0,4,[4],[1],\"torch.uint8\",0]}");
    return absl::NotFoundError("local canonical index not found");
  };
  // The store knows this id too, so getting the payload index shows that the store's answer was
  // not used.
  absl::StatusOr<std::string> disk =
      resolve_canonical_index_json(store, "mi2:known", dir, 0, kIndexFromDisk);
  ASSERT_TRUE(disk.ok()) << disk.status();
  EXPECT_EQ(*disk, R"({"payload":[0,12,[12],[1],"torch.uint8",0]})");
  absl::StatusOr<std::string> engine =
      resolve_canonical_index_json(store, "mi2:known", std::nullopt, 0, kIndexFromStoreEngine);
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(*engine, "{\"a\":[0,4,[4],[1],\"torch.uint8\",0]}");
  // A readable directory is passed, yet the store's NotFound comes back: a failed lookup does not
  // fall back to the disk.
  EXPECT_EQ(resolve_canonical_index_json(store, "mi2:other", dir, 0, kIndexFromStoreEngine)
                .status()
                .code(),
            absl::StatusCode::kNotFound);
  absl::StatusOr<std::string> no_path =
      resolve_canonical_index_json(store, "mi2:known", std::nullopt, 0, kIndexFromDisk);
  EXPECT_EQ(no_path.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(no_path.status().message(),
            "disk source path required for disk-authoritative canonical index");
  // The authority parameter is a plain uint8_t, so 3, which matches neither enumerator, compiles
  // and must be refused at run time.
  absl::StatusOr<std::string> unknown = resolve_canonical_index_json(store, "mi2:known", dir, 0, 3);
  EXPECT_EQ(unknown.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(unknown.status().message(), "unknown canonical index authority");
}

TEST(DataMultihashFromIdTest, TakesEverythingAfterTheIndexPart) {
  // The index part may be empty ("mi2::data" gives "data"), but an empty data part gives no value
  // rather than an empty string.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"mi2:idx:data", "data"},
      {"mi2:idx:da:ta", "da:ta"},
      {"mi2:idx:", std::nullopt},
      {"mi2:idx", std::nullopt},
      {"mi2:", std::nullopt},
      {"msa1:a:b", std::nullopt},
      {"mi2::data", "data"},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(data_multihash_from_artifact_id(id), expected);
  }
}

// Device memory on the simulated backend holding `bytes`.
void* device_copy_of(const std::string& bytes, int device) {
  // Leaves `device` current for the calling thread; the caller owns the returned memory and has to
  // free it.
  EXPECT_TRUE(cuda::set_device(device).ok());
  void* ptr = nullptr;
  EXPECT_TRUE(cuda::malloc(&ptr, bytes.size()).ok());
  EXPECT_TRUE(cuda::memcpy(ptr, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice).ok());
  return ptr;
}

TEST(TargetLayoutHashTest, HashesRangesAsOneByteSequenceAndKeepsTheCurrentDevice) {
  // Two storages whose boundary falls inside the first 4 MiB leaf.
  const uint64_t first = 3u << 20, second = (2u << 20) + 7;
  // The total is 5 MiB + 7 bytes: the first leaf takes all 3 MiB of the first storage and 1 MiB of
  // the second, and the last leaf is a short one of 1 MiB + 7 bytes.
  const std::string bytes = pattern_bytes(first + second, 3);
  void* a = device_copy_of(bytes.substr(0, first), 1);
  void* b = device_copy_of(bytes.substr(first), 1);
  // device_copy_of left device 1 current. Selecting 0 makes the current device differ from the
  // hashed one, so the check below can notice a missing restore.
  ASSERT_TRUE(cuda::set_device(0).ok());

  absl::StatusOr<std::string> hashed = compute_target_layout_data_multihash(
      {{reinterpret_cast<uint64_t>(a), 0, first}, {reinterpret_cast<uint64_t>(b), first, second}},
      first + second, 1);
  ASSERT_TRUE(hashed.ok()) << hashed.status();
  absl::StatusOr<std::string> expected = store::verification::compute_data_multihash_from_cpu_memory(
      bytes.data(), bytes.size(), store::verification::kHashLeafChunkBytes);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(*hashed, *expected);
  int current = -1;
  ASSERT_TRUE(cuda::get_device(&current).ok());
  EXPECT_EQ(current, 0);

  // More bytes announced than the ranges hold: the hash fails on the short read.
  EXPECT_FALSE(compute_target_layout_data_multihash({{reinterpret_cast<uint64_t>(a), 0, first}},
                                                    first + 1, 1)
                   .ok());
  ASSERT_TRUE(cuda::set_device(1).ok());
  ASSERT_TRUE(cuda::free(a).ok());
  ASSERT_TRUE(cuda::free(b).ok());
  ASSERT_TRUE(cuda::set_device(0).ok());
}

TEST(TargetLayoutHashTest, RefusesEmptyTargets) {
  // Size and ranges are both empty here and the size is reported, which fixes the order of the two
  // checks.
  absl::StatusOr<std::string> zero = compute_target_layout_data_multihash({}, 0, 0);
  EXPECT_EQ(zero.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(zero.status().message(), "target layout total_size is zero");
  absl::StatusOr<std::string> none = compute_target_layout_data_multihash({}, 8, 0);
  EXPECT_EQ(none.status().message(), "target layout spans are empty");
}

}  // namespace
}  // namespace marrowgate::daemon::materialization_index_source
