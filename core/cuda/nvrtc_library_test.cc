/*
 * Tests the dlopen wrapper and the NVRTC loader, mostly against a small stub library, and finally
 * against a real NVRTC where one is installed. The stub gives fixed answers and lacks
 * nvrtcGetProgramLog, so success, a missing symbol and a missing library can each be produced on
 * any machine. Ownership is checked by asking the dynamic loader whether the stub is still mapped,
 * which relies on each test closing what it opened.
 */
#include "core/cuda/nvrtc_library.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "gtest/gtest.h"

namespace marrowgate::cuda {
namespace {

constexpr char kStub[] = MG_NVRTC_STUB;

// RTLD_NOLOAD never loads the library; it returns a handle only if the library is already present.
// That handle adds a reference, so it is closed again to leave the count as it was.
bool loaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

TEST(DynamicLibraryTest, OpenAndSymbolErrors) {
  absl::StatusOr<DynamicLibrary> missing = DynamicLibrary::open("libmg_does_not_exist.so");
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kUnavailable);
  // Only the prefix is compared, since the text after it comes from the system's loader.
  EXPECT_TRUE(
      absl::StartsWith(missing.status().message(), "Failed to load libmg_does_not_exist.so: "))
      << missing.status();

  DynamicLibrary empty;
  EXPECT_EQ(empty.symbol("nvrtcVersion").status().message(), "dynamic library handle is null");

  absl::StatusOr<DynamicLibrary> stub = DynamicLibrary::open(kStub);
  ASSERT_TRUE(stub.ok()) << stub.status();
  EXPECT_TRUE(stub->symbol("nvrtcVersion").ok());
  absl::Status absent = stub->symbol("nvrtcGetProgramLog").status();
  EXPECT_EQ(absent.code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(absl::StartsWith(absent.message(), "Failed to resolve symbol nvrtcGetProgramLog: "))
      << absent;
}

TEST(DynamicLibraryTest, MovedFromLibraryClosesNothing) {
  // The check after the block means something only if nothing else in the process holds the stub
  // open.
  ASSERT_FALSE(loaded(kStub));
  {
    absl::StatusOr<DynamicLibrary> opened = DynamicLibrary::open(kStub);
    ASSERT_TRUE(opened.ok()) << opened.status();
    DynamicLibrary target;
    {
      DynamicLibrary source = *std::move(opened);
      // The handle has now passed from opened through source to target. Had a move left it behind,
      // source's destructor would unload the stub at the end of this block.
      target = std::move(source);
    }
    EXPECT_TRUE(loaded(kStub));
    EXPECT_TRUE(target.symbol("nvrtcVersion").ok());
  }
  // All three owners are gone, and the single reference was dropped with target.
  EXPECT_FALSE(loaded(kStub));
}

TEST(NvrtcLibraryTest, LoadsTheFirstNameThatOpens) {
  // The stub sits between two names that cannot open, so the load must pass over a failure and
  // then stop at the first success.
  NvrtcLibrary library({"libmg_no_nvrtc.so.13", kStub, "libmg_no_nvrtc.so"});
  ASSERT_TRUE(library.load_status().ok()) << library.load_status();
  absl::StatusOr<NvrtcVersionFn> version = library.nvrtc_version_fn();
  ASSERT_TRUE(version.ok()) << version.status();
  int major = 0, minor = 0;
  EXPECT_EQ((*version)(&major, &minor), 0);
  // The stub's fixed major version shows that the call really reached the stub.
  EXPECT_EQ(major, 99);
  EXPECT_EQ(*library.nvrtc_version_fn(), *version);  // cached

  // The stub lacks one function: only that resolver fails, and it fails again when asked again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(library.get_program_log_fn().status().code(), absl::StatusCode::kUnavailable);
  }
  EXPECT_TRUE(library.get_error_string_fn().ok());
  EXPECT_TRUE(library.destroy_program_fn().ok());
}

TEST(NvrtcLibraryTest, NoLoadableNameFailsEveryResolver) {
  NvrtcLibrary library({"libmg_no_a.so", "libmg_no_b.so", "libmg_no_c.so"});
  absl::Status s = library.load_status();
  EXPECT_EQ(s.code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(absl::StartsWith(
      s.message(),
      "Failed to load NVRTC library (tried libmg_no_a.so, libmg_no_b.so, libmg_no_c.so): "
      "Failed to load libmg_no_a.so: "))
      << s;
  // Three failures are joined by two semicolons, so every candidate's error is in the message.
  EXPECT_EQ(std::count(s.message().begin(), s.message().end(), ';'), 2);
  // Resolvers return the stored load status unchanged, not an error about their own symbol.
  EXPECT_EQ(library.compile_program_fn().status(), s);
  EXPECT_EQ(library.get_ptx_fn().status(), s);
}

TEST(NvrtcLibraryTest, CompilesAKernelToPtxWithTheToolkitLibrary) {
  NvrtcLibrary& nvrtc = NvrtcLibrary::instance();
  if (!nvrtc.load_status().ok()) {
    GTEST_SKIP() << "NVRTC is not installed here: " << nvrtc.load_status();
  }
  auto version = nvrtc.nvrtc_version_fn();
  auto create = nvrtc.create_program_fn();
  auto compile = nvrtc.compile_program_fn();
  auto ptx_size = nvrtc.get_ptx_size_fn();
  auto get_ptx = nvrtc.get_ptx_fn();
  auto log_size = nvrtc.get_program_log_size_fn();
  auto get_log = nvrtc.get_program_log_fn();
  auto destroy = nvrtc.destroy_program_fn();
  auto error_string = nvrtc.get_error_string_fn();
  // All the pointers are checked before the first call, because each is dereferenced below.
  for (const absl::Status& s :
       {version.status(), create.status(), compile.status(), ptx_size.status(), get_ptx.status(),
        log_size.status(), get_log.status(), destroy.status(), error_string.status()}) {
    ASSERT_TRUE(s.ok()) << s;
  }
  int major = 0, minor = 0;
  ASSERT_EQ((*version)(&major, &minor), 0);
  EXPECT_GE(major, 12);

  // extern "C" keeps the kernel's name unmangled, so the PTX can be searched for add_one.
  const char* source = "extern \"C\" __global__ void add_one(int* x) { x[threadIdx.x] += 1; }";
  nvrtcProgram program = nullptr;
  ASSERT_EQ((*create)(&program, source, "add_one.cu", 0, nullptr, nullptr), 0);
  const char* options[] = {"--gpu-architecture=compute_75"};
  // The result is kept and checked only after the log has been read, so a compile failure prints
  // the compiler's own messages.
  const nvrtcResult compiled = (*compile)(program, 1, options);
  size_t log_bytes = 0;
  ASSERT_EQ((*log_size)(program, &log_bytes), 0);
  // The reported size includes the terminating NUL, so the string has room for everything the
  // library writes.
  std::string log(log_bytes, '\0');
  ASSERT_EQ((*get_log)(program, log.data()), 0);
  ASSERT_EQ(compiled, 0) << (*error_string)(compiled) << "\n" << log;
  size_t bytes = 0;
  ASSERT_EQ((*ptx_size)(program, &bytes), 0);
  std::string ptx(bytes, '\0');
  ASSERT_EQ((*get_ptx)(program, ptx.data()), 0);
  EXPECT_NE(ptx.find(".entry add_one"), std::string::npos) << ptx.substr(0, 400);
  // Takes the program's address, unlike the calls above that take the handle by value.
  EXPECT_EQ((*destroy)(&program), 0);
}

}  // namespace
}  // namespace marrowgate::cuda
