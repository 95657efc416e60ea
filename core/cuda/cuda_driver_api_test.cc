/*
 * Drives the table load with fake entry points, checking where it stops, which status comes back
 * and how error text is built, then exercises the real process-wide load from several threads.
 * FakeDriver supplies the lookup and logs each name requested, while the fake functions count
 * their calls in globals. Tests that assert on a counter reset it first, since it is shared across
 * the whole binary.
 */
#include "core/cuda/cuda_driver_api.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace marrowgate::cuda {
namespace {

int g_init_calls = 0;
int g_error_name_calls = 0;

// Fails on purpose: a complete table then still ends in an error, which lets a test see both that
// cuInit ran and how its result is worded.
CUresult fake_init(unsigned int) {
  ++g_init_calls;
  return 3;  // not initialised
}
CUresult fake_error_name(CUresult, const char** text) {
  ++g_error_name_calls;
  *text = "CUDA_ERROR_NOT_INITIALIZED";
  return 0;
}
// Reports success but hands back a null text, to reach the branch that turns null into an empty
// description.
CUresult fake_error_string(CUresult, const char** text) {
  *text = nullptr;
  return 0;
}
// Fills the seventeen entries that have no dedicated fake. Its signature does not match theirs, so
// it may only be stored and compared with null, never called through the table.
CUresult other_entry() { return 0; }

// A driver offering every entry point except those named in missing.
struct FakeDriver {
  std::vector<std::string> missing;
  std::vector<std::string> asked;

  absl::Status lookup(const char* name, void** entry) {
    asked.push_back(name);
    *entry = nullptr;
    for (const std::string& m : missing) {
      // OK with a null entry is how a lookup says that the driver lacks the name; an error status
      // would take the other failure path.
      if (m == name) return absl::OkStatus();
    }
    if (std::strcmp(name, "cuInit") == 0) {
      *entry = reinterpret_cast<void*>(&fake_init);
    } else if (std::strcmp(name, "cuGetErrorName") == 0) {
      *entry = reinterpret_cast<void*>(&fake_error_name);
    } else if (std::strcmp(name, "cuGetErrorString") == 0) {
      *entry = reinterpret_cast<void*>(&fake_error_string);
    } else {
      *entry = reinterpret_cast<void*>(&other_entry);
    }
    return absl::OkStatus();
  }
};

TEST(DriverApiLoadTest, OneMissingEntryPointFailsTheWholeLoad) {
  g_init_calls = 0;
  FakeDriver driver{{"cuMemGetHandleForAddressRange"}};
  DriverApi table;
  absl::Status s = load_driver_api(
      table, [&](const char* name, void** entry) { return driver.lookup(name, entry); });
  EXPECT_EQ(s.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(s.message(), "missing CUDA driver entrypoint: cuMemGetHandleForAddressRange");
  // The missing name is thirteenth in load order, so cuMemAddressFree, twelfth, is already stored
  // and cuModuleLoadData, fourteenth, is still null. Reordering the entry list changes these
  // expectations.
  EXPECT_EQ(driver.asked.size(), 13u);  // stopped at the missing one
  EXPECT_NE(table.cuMemAddressFree, nullptr);
  EXPECT_EQ(table.cuModuleLoadData, nullptr);
  // cuInit was stored first, yet it must not be called unless the whole table is filled.
  EXPECT_EQ(g_init_calls, 0);
}

TEST(DriverApiLoadTest, AFailedLookupIsReturnedAsIs) {
  DriverApi table;
  absl::Status s = load_driver_api(table, [](const char* name, void**) {
    return absl::UnavailableError(std::string("lookup refused ") + name);
  });
  // The lookup refuses every name, so the text naming cuInit shows that the first failure came
  // back unaltered and ended the load.
  EXPECT_EQ(s.message(), "lookup refused cuInit");
}

TEST(DriverApiLoadTest, CompleteTableRunsCuInitAndNamesItsError) {
  g_init_calls = 0;
  FakeDriver driver;
  DriverApi table;
  absl::Status s = load_driver_api(
      table, [&](const char* name, void** entry) { return driver.lookup(name, entry); });
  // One lookup per table entry; adding an entry to the list means raising this number.
  EXPECT_EQ(driver.asked.size(), 20u);
  EXPECT_EQ(g_init_calls, 1);
  EXPECT_EQ(s.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(s.message(), "cuInit - CUDA_ERROR_NOT_INITIALIZED: ");  // null description: empty
}

TEST(DriverApiLoadTest, StatusFromCuResult) {
  g_error_name_calls = 0;
  DriverApi empty;
  EXPECT_TRUE(status_from_cu_result(empty, CUDA_SUCCESS, "cuMemMap").ok());
  EXPECT_EQ(status_from_cu_result(empty, 1, "cuMemMap").message(), "cuMemMap - unknown: unknown");
  DriverApi named;
  named.cuGetErrorName = fake_error_name;
  EXPECT_TRUE(status_from_cu_result(named, CUDA_SUCCESS, "cuInit").ok());
  // A success code must not cost a call for the error name, even when that entry is present.
  EXPECT_EQ(g_error_name_calls, 0);
  // Only the name entry is set, so the description half keeps its "unknown" default.
  EXPECT_EQ(status_from_cu_result(named, 3, "cuInit").message(),
            "cuInit - CUDA_ERROR_NOT_INITIALIZED: unknown");
}

// This host has no GPU driver: the process-wide load fails, once, with the same status for every
// caller.
TEST(DriverApiLoadTest, ProcessLoadFailsOnceWithoutADriver) {
  // Each thread writes its own element and all are joined before the reads, so the vector needs no
  // lock.
  std::vector<absl::Status> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = ensure_loaded(); });
  for (auto& t : threads) t.join();
  if (seen[0].ok()) GTEST_SKIP() << "a CUDA driver is present on this host";
  for (const absl::Status& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(seen[0].code(), absl::StatusCode::kUnavailable);
  const std::string want =
      MG_HAVE_CUDA_RUNTIME
          ? "cudaGetDriverEntryPoint(cuInit) failed: CUDA driver version is insufficient for CUDA "
            "runtime version"
          : "cudaGetDriverEntryPoint(cuInit) failed: this build has no CUDA runtime (no CUDA "
            "toolkit at build time)";
  EXPECT_EQ(seen[0].message(), want);
  // The death test runs the call in a child process, so the fatal log ends that child and not the
  // test binary. The parentheses are escaped because the expected text is a regular expression.
  EXPECT_DEATH(driver_api_table(), "ensure_loaded\\(\\) is OK");
}

}  // namespace
}  // namespace marrowgate::cuda
