/*
 * Checks the simulated CUDA backend on device memory, IPC handles, pinned host ranges, virtual
 * memory mappings, injected failures and 2-D copies, by comparing statuses and reading the bytes
 * back. Simulated device memory is shared memory of the host, so a test can write through one
 * pointer or process and look for the bytes through another. Copies queued on a stream are
 * followed by a synchronize before their target is read, since until then the bytes may not have
 * moved. The current device and the armed call failures outlive a single backend object, so the
 * fixture resets both around its tests. Output variables often start at a value the call must
 * replace, or must leave alone when it refuses.
 */
#include "core/cuda/cuda_backend_fake.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "gtest/gtest.h"

#if MG_HAVE_CUDA_RUNTIME
#include "core/cuda/cuda_backend_real.h"
#endif

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawn so
// that the peer process starts with the same environment as the test.
extern char** environ;

namespace marrowgate::cuda {
namespace {

// Typed as size_t so that sums stay in 64 bits on the usual targets: 2 * kGiB is 2^31, one more
// than a 32-bit int can hold.
constexpr size_t kGiB = size_t{1} << 30;

// A raw handle is 64 bytes: the size in the first 8, the object's name in the other 56. The length
// is bounded because a name that fills all 56 bytes has no terminator, and a plain strlen would
// read past the handle.
std::string handle_name(const cudaIpcMemHandle_t& h) {
  return std::string(h.reserved + 8, strnlen(h.reserved + 8, 56));
}

// Linux shows POSIX shared memory objects as files under /dev/shm. The name brings its own leading
// slash, so it is appended as it is. A stat that fails for whatever reason counts as absent.
bool shm_exists(const std::string& name) {
  struct stat st;
  return stat(("/dev/shm" + name).c_str(), &st) == 0;
}

// Builds a handle by hand, so that a test can pair a size and a name that no export would give.
// The size goes in lowest byte first: 8192 is 0x2000, so byte 0 is 0x00 and byte 1 is 0x20. A name
// longer than 56 bytes is cut, one of exactly 56 ends without a terminator, and a shorter one is
// followed by the zeros from the memset.
cudaIpcMemHandle_t make_handle(uint64_t size, const std::string& name) {
  cudaIpcMemHandle_t h;
  std::memset(h.reserved, 0, sizeof(h.reserved));
  for (int i = 0; i < 8; ++i) h.reserved[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  std::memcpy(h.reserved + 8, name.data(), std::min<size_t>(name.size(), 56));
  return h;
}

// Each test starts on device 0, whatever device an earlier test of the program left current.
class FakeBackendTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.set_device(0).ok()); }
  // Runs even when an ASSERT ended the test early. Failures are armed through free functions and
  // not through backend_, so one left over would otherwise refuse a call of some later test, or
  // the set_device right below.
  void TearDown() override {
    fake_backend::clear_call_failures();
    ASSERT_TRUE(backend_.set_device(0).ok());
  }
  FakeCudaBackend backend_;
};

// Fills device 0 to its last byte, then checks that the limit, the refusal and the bytes given
// back are all counted for that device alone.
TEST_F(FakeBackendTest, DeviceMemoryIsLimitedPerDevice) {
  // Starts as a non-null value, so the null check below proves that a zero-byte malloc writes null
  // and does not merely leave the pointer as it was.
  void* zero = reinterpret_cast<void*>(1);
  ASSERT_TRUE(backend_.malloc(&zero, 0).ok());
  EXPECT_EQ(zero, nullptr);

  void* a = nullptr;
  void* b = nullptr;
  ASSERT_TRUE(backend_.malloc(&a, kGiB).ok());
  ASSERT_TRUE(backend_.malloc(&b, kGiB).ok());  // exactly the device's 2 GiB
  void* c = nullptr;
  absl::Status over = backend_.malloc(&c, 1);
  EXPECT_EQ(over.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(over.message(), "Out of GPU memory");
  size_t free_bytes = 1, total = 0;
  ASSERT_TRUE(backend_.mem_get_info(&free_bytes, &total, 0).ok());
  EXPECT_EQ(free_bytes, 0u);
  EXPECT_EQ(total, 2 * kGiB);

  ASSERT_TRUE(backend_.set_device(1).ok());  // the counter is per device
  ASSERT_TRUE(backend_.malloc(&c, 1).ok());
  ASSERT_TRUE(backend_.free(c).ok());

  // Device 1 is current here, yet the bytes go back to device 0, which made the allocation: its
  // free count rises from 0 to 1 GiB. Crediting the current device would leave device 0 looking
  // full.
  ASSERT_TRUE(backend_.free(a).ok());
  ASSERT_TRUE(backend_.mem_get_info(&free_bytes, &total, 0).ok());
  EXPECT_EQ(free_bytes, kGiB);
  ASSERT_TRUE(backend_.free(b).ok());
  EXPECT_TRUE(backend_.free(nullptr).ok());
}

// Follows one allocation from malloc to free through its shared memory object, whose name can be
// learned only from an exported handle. The name is copied out first because it is still needed
// after the free, to show that the object is gone.
TEST_F(FakeBackendTest, AllocationIsZeroedSharedMemoryUntilFreed) {
  void* p = nullptr;
  ASSERT_TRUE(backend_.malloc(&p, 8192).ok());
  cudaIpcMemHandle_t h;
  ASSERT_TRUE(backend_.get_ipc_mem_handle(&h, p).ok());
  const std::string name = handle_name(h);
  EXPECT_TRUE(is_fake_shm_name(name)) << name;
  EXPECT_TRUE(shm_exists(name));
  // malloc wrote the zeros itself: the object holds every page before anything reads it.
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &st), 0);
  // st_blocks counts units of 512 bytes, so 8192 bytes need at least 16 of them. An object that
  // was only given its length, with no page written, would show fewer. The stat must come before
  // the memcmp below, because reading the mapping could itself bring pages in.
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 8192u);
  const std::vector<char> zeros(8192, 0);
  EXPECT_EQ(std::memcmp(p, zeros.data(), zeros.size()), 0);

  // Only the exact base address frees an allocation. The refused free one byte in must leave it
  // alive, or the real free on the next lines would fail.
  absl::Status interior = backend_.free(static_cast<char*>(p) + 1);
  EXPECT_EQ(interior.message(), "Pointer not found in allocations");
  ASSERT_TRUE(backend_.free(p).ok());
  EXPECT_FALSE(shm_exists(name));
  absl::Status twice = backend_.free(p);
  EXPECT_EQ(twice.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(twice.message(), "Pointer not found in allocations");
}

TEST_F(FakeBackendTest, DevicesAndProperties) {
  for (int bad : {4, -1}) {
    absl::Status s = backend_.set_device(bad);
    EXPECT_EQ(s.message(), "Invalid device ID: " + std::to_string(bad));
  }
  int device = -1;
  ASSERT_TRUE(backend_.set_device(2).ok());
  // A refused device number must leave the earlier choice in place, so get_device still answers 2
  // and not 4 or 0.
  ASSERT_TRUE(backend_.set_device(4).code() == absl::StatusCode::kInvalidArgument);
  ASSERT_TRUE(backend_.get_device(&device).ok());
  EXPECT_EQ(device, 2);
  // Device 2 is current on this thread, but a new thread with a backend of its own begins at
  // device 0. The join keeps the check inside this test.
  std::thread([&] {
    FakeCudaBackend other;
    int fresh = -1;
    EXPECT_TRUE(other.get_device(&fresh).ok());
    EXPECT_EQ(fresh, 0);
  }).join();

  // The two name lookups give different answers for the same device 3: this one says GPU 0, while
  // the property struct below says GPU 3. Code that tells devices apart by name needs the latter.
  EXPECT_EQ(*backend_.get_device_name(3), "FakeCuda GPU 0");
  cudaDeviceProp prop;
  // Filled with a nonzero pattern so that the fields expected to be 0, such as pciDomainID and
  // multiProcessorCount, pass only if the call really wrote them.
  std::memset(&prop, 0x7f, sizeof(prop));
  ASSERT_TRUE(backend_.get_device_properties(3, &prop).ok());
  EXPECT_STREQ(prop.name, "FakeCuda GPU 3");
  // Both sides are built with an explicit length of 16, since the id holds zero bytes and a C
  // string would stop at the first. The expected bytes are the 4 of the prefix, one byte with the
  // device number 3, and 11 zeros.
  EXPECT_EQ(std::string(prop.uuid.bytes, 16), std::string("GPU-\x03\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(prop.totalGlobalMem, 2 * kGiB);
  EXPECT_EQ(prop.major, 7);
  EXPECT_EQ(prop.minor, 5);
  EXPECT_EQ(prop.pciBusID, 4);
  EXPECT_EQ(prop.pciDeviceID, 3);
  EXPECT_EQ(prop.pciDomainID, 0);
  EXPECT_EQ(prop.multiProcessorCount, 0);
  EXPECT_EQ(backend_.get_device_properties(4, &prop).message(), "Invalid device ID: 4");
  EXPECT_EQ(backend_.get_device_properties(0, nullptr).message(), "prop is null");
  int count = 0;
  ASSERT_TRUE(backend_.get_device_count(&count).ok());
  EXPECT_EQ(count, 4);
}

// Two lookups with different reach: the attribute query matches only the exact base of an
// allocation, while the address range query finds the allocation around any address inside it.
TEST_F(FakeBackendTest, PointerQueriesKnowOnlyAllocationBases) {
  ASSERT_TRUE(backend_.set_device(1).ok());
  void* dev = nullptr;
  void* host = nullptr;
  ASSERT_TRUE(backend_.malloc(&dev, 4096).ok());
  ASSERT_TRUE(backend_.malloc_host(&host, 64).ok());
  cudaIpcMemHandle_t h;
  ASSERT_TRUE(backend_.get_ipc_mem_handle(&h, dev).ok());
  void* mapped = nullptr;
  ASSERT_TRUE(backend_.open_ipc_mem_handle(&mapped, 1, h).ok());
  int stack_value = 0;

  struct Case {
    const char* name;
    const void* ptr;
    cudaMemoryType type;
    int device;
    const void* device_pointer;
  };
  // A pointer the attribute query does not know is no error: it comes back as host memory with
  // device -1. That covers an address 8 bytes into a device allocation and a mapping opened from a
  // handle too. The host allocation reports device 1, the device current when it was made.
  const Case cases[] = {
      {"device_base", dev, cudaMemoryTypeDevice, 1, dev},
      {"host_base", host, cudaMemoryTypeHost, 1, nullptr},
      {"interior", static_cast<char*>(dev) + 8, cudaMemoryTypeHost, -1, nullptr},
      {"stack", &stack_value, cudaMemoryTypeHost, -1, nullptr},
      {"ipc_mapping", mapped, cudaMemoryTypeHost, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cudaPointerAttributes attrs;
    ASSERT_TRUE(backend_.pointer_get_attributes(c.ptr, &attrs).ok());
    EXPECT_EQ(attrs.type, c.type);
    EXPECT_EQ(attrs.device, c.device);
    EXPECT_EQ(attrs.devicePointer, c.device_pointer);
    EXPECT_EQ(attrs.hostPointer, c.ptr);
  }

  const auto base = reinterpret_cast<CUdeviceptr>(dev);
  CUdeviceptr found = 0;
  size_t size = 0;
  // The range is half open: 4095 is the last byte of the 4096 and still resolves to the base,
  // while base + 4096 is one past the end and is not found.
  ASSERT_TRUE(backend_.cu_mem_get_address_range(&found, &size, base + 4095).ok());
  EXPECT_EQ(found, base);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(backend_.cu_mem_get_address_range(&found, &size, base + 4096).code(),
            absl::StatusCode::kNotFound);
  EXPECT_EQ(backend_.cu_mem_get_address_range(&found, nullptr, base).message(),
            "base/range_bytes/ptr must be non-null");

  ASSERT_TRUE(backend_.close_ipc_mem_handle(mapped).ok());
  ASSERT_TRUE(backend_.free(dev).ok());
  ASSERT_TRUE(backend_.free_host(host).ok());
}

TEST_F(FakeBackendTest, RawHandleOpenedInTheSameProcessSharesBytes) {
  void* p = nullptr;
  ASSERT_TRUE(backend_.malloc(&p, 4096).ok());
  cudaIpcMemHandle_t h;
  ASSERT_TRUE(backend_.get_ipc_mem_handle(&h, p).ok());
  uint64_t size = 0;
  std::memcpy(&size, h.reserved, 8);
  EXPECT_EQ(size, 4096u);
  void* q = nullptr;
  ASSERT_TRUE(backend_.open_ipc_mem_handle(&q, 1, h).ok());
  // The open must give a second mapping at another address. Were q equal to p, the byte checks
  // below would hold trivially and would say nothing about sharing through the object.
  ASSERT_NE(p, q);
  std::memcpy(p, "abc", 3);
  EXPECT_EQ(std::memcmp(q, "abc", 3), 0);
  std::memcpy(static_cast<char*>(q) + 100, "xyz", 3);
  EXPECT_EQ(std::memcmp(static_cast<char*>(p) + 100, "xyz", 3), 0);
  ASSERT_TRUE(backend_.close_ipc_mem_handle(q).ok());
  ASSERT_TRUE(backend_.close_ipc_mem_handle(q).ok());  // a second close does nothing
  EXPECT_EQ(std::memcmp(p, "abc", 3), 0);

  void* host = nullptr;
  ASSERT_TRUE(backend_.malloc_host(&host, 16).ok());
  absl::Status host_export = backend_.get_ipc_mem_handle(&h, host);
  EXPECT_EQ(host_export.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(host_export.message(), "fake cuda IPC requested for non-shareable allocation");
  // free takes a pointer from malloc_host as well, so the refused export above did not cost the
  // allocation its entry.
  ASSERT_TRUE(backend_.free(host).ok());
  ASSERT_TRUE(backend_.free(p).ok());
}

// Each refusal is matched by its code and the start of its message, which tells which check
// stopped the handle. The stale handle comes from a real allocation freed before the open, so its
// name is well formed and it fails only when the object is looked up.
TEST_F(FakeBackendTest, RawHandleFromAnotherProcessIsCheckedBeforeMapping) {
  void* p = nullptr;
  ASSERT_TRUE(backend_.malloc(&p, 4096).ok());
  cudaIpcMemHandle_t exported;
  ASSERT_TRUE(backend_.get_ipc_mem_handle(&exported, p).ok());
  const std::string name = handle_name(exported);
  void* freed = nullptr;
  ASSERT_TRUE(backend_.malloc(&freed, 4096).ok());
  cudaIpcMemHandle_t stale;
  ASSERT_TRUE(backend_.get_ipc_mem_handle(&stale, freed).ok());
  ASSERT_TRUE(backend_.free(freed).ok());

  struct Case {
    const char* name;
    cudaIpcMemHandle_t handle;
    absl::StatusCode code;
    std::string message_prefix;
  };
  // The digits case has the length of a real name, 8 + 24 = 32 characters, and differs only in
  // letter case. The 56-byte case is 8 + 48 characters and leaves no room for a terminator, so
  // decoding has to stop at the end of the handle. The oversized case asks for 8192 bytes of a
  // 4096-byte object; touching pages past the end of an object raises SIGBUS, so it must be
  // refused before mapping.
  const Case cases[] = {
      {"zero_size", make_handle(0, name), absl::StatusCode::kInvalidArgument,
       "decoded IPC size is zero"},
      {"empty_name", make_handle(16, ""), absl::StatusCode::kInvalidArgument,
       "decoded shared memory name is empty"},
      {"foreign_name", make_handle(16, "/some_other_object"), absl::StatusCode::kInvalidArgument,
       "decoded shared memory name is not a simulated device allocation"},
      {"upper_case_digits", make_handle(16, "/mwfake_" + std::string(24, 'A')),
       absl::StatusCode::kInvalidArgument, "decoded shared memory name is not"},
      {"name_fills_all_56_bytes", make_handle(16, "/mwfake_" + std::string(48, 'a')),
       absl::StatusCode::kInvalidArgument, "decoded shared memory name is not"},
      {"larger_than_object", make_handle(8192, name), absl::StatusCode::kInvalidArgument,
       "decoded IPC size exceeds the shared memory object"},
      {"freed_allocation", stale, absl::StatusCode::kNotFound,
       "shm_open failed in fake open_ipc_mem_handle: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value that is neither null nor a valid mapping: finding it unchanged shows that a refused
    // open does not write its output at all.
    void* q = reinterpret_cast<void*>(1);
    absl::Status s = backend_.open_ipc_mem_handle(&q, 1, c.handle);
    EXPECT_EQ(s.code(), c.code) << s;
    EXPECT_TRUE(absl::StartsWith(s.message(), c.message_prefix)) << s;
    EXPECT_EQ(q, reinterpret_cast<void*>(1));
  }
  // A smaller size than the object maps just that prefix.
  void* q = nullptr;
  ASSERT_TRUE(backend_.open_ipc_mem_handle(&q, 1, make_handle(100, name)).ok());
  ASSERT_TRUE(backend_.close_ipc_mem_handle(q).ok());
  ASSERT_TRUE(backend_.free(p).ok());
}

// Proves that the 64 handle bytes alone are enough to reach the memory. A spawned program inherits
// none of this process's mappings, so the peer can see the text only by opening the object, and
// its answer must appear through the exporter's own pointer.
TEST_F(FakeBackendTest, RawHandleOpensInAnotherProcess) {
  void* p = nullptr;
  ASSERT_TRUE(backend_.malloc(&p, 1 << 20).ok());
  std::memcpy(p, "from-exporter", 13);
  cudaIpcMemHandle_t h;
  ASSERT_TRUE(backend_.get_ipc_mem_handle(&h, p).ok());
  // The handle holds zero bytes, at which a command line argument would end. As hex the 64 bytes
  // become 128 characters that pass whole.
  const std::string hex = absl::BytesToHexString(absl::string_view(h.reserved, 64));

  std::vector<std::string> args = {MG_FAKE_IPC_PEER, hex, "from-exporter", "FROM-IMPORTER"};
  // These pointers reach into the strings of args, so args must not grow or change until the spawn
  // has returned. The list must end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int wstatus = 0;
  // Waiting first makes sure the peer has finished writing before p is read. The exit status has a
  // meaning only if the process ended normally, so WIFEXITED is asserted before it is used.
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_EQ(std::string(static_cast<char*>(p), 13), "FROM-IMPORTER");
  ASSERT_TRUE(backend_.free(p).ok());
}

// A string handle differs from a raw one: opening it here gives back the exporter's own pointer
// and no second mapping. Each export makes a new token, and making a second one leaves the first
// usable.
TEST_F(FakeBackendTest, StringHandlesResolveOnlyInThisProcess) {
  void* p = nullptr;
  ASSERT_TRUE(backend_.malloc(&p, 64).ok());
  std::string token;
  ASSERT_TRUE(backend_.ipc_get_mem_handle_string(p, &token).ok());
  ASSERT_EQ(token.size(), 128u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string second;
  ASSERT_TRUE(backend_.ipc_get_mem_handle_string(p, &second).ok());
  EXPECT_NE(token, second);
  // Opened and closed twice, because q is p itself: a close that unmapped the memory or used up
  // the token would break the second round and the free at the end.
  for (int i = 0; i < 2; ++i) {
    void* q = nullptr;
    ASSERT_TRUE(backend_.ipc_open_mem_handle_string(token, &q).ok());
    EXPECT_EQ(q, p);
    EXPECT_TRUE(backend_.ipc_close_mem_handle(q).ok());
  }
  void* q = nullptr;
  EXPECT_EQ(backend_.ipc_open_mem_handle_string(std::string(128, '0'), &q).code(),
            absl::StatusCode::kNotFound);
  int local = 0;
  EXPECT_EQ(backend_.ipc_get_mem_handle_string(&local, &token).message(),
            "Pointer not found in allocations");
  ASSERT_TRUE(backend_.free(p).ok());
}

TEST_F(FakeBackendTest, ImmediateOperationsAndArgumentChecks) {
  EXPECT_TRUE(backend_.memcpy(nullptr, nullptr, 0, cudaMemcpyDeviceToHost).ok());
  EXPECT_EQ(backend_.memcpy(nullptr, "x", 1, cudaMemcpyHostToDevice).message(),
            "null pointer passed to fake cudaMemcpy");
  char buf[8] = {};
  // As with the C memset, only the low byte of the value counts: 0x1ab writes 0xab.
  ASSERT_TRUE(backend_.memset(buf, 0x1ab, sizeof(buf)).ok());
  EXPECT_EQ(static_cast<unsigned char>(buf[7]), 0xab);
  EXPECT_FALSE(backend_.memset(nullptr, 0, 1).ok());
  EXPECT_EQ(backend_.host_register(buf, 0, 0).message(),
            "fake cuda host_register: size must be > 0");
  // Any other size registers, even memory the backend never allocated, a range inside one already
  // registered or no memory at all; unregistering always succeeds.
  EXPECT_TRUE(backend_.host_register(buf, sizeof(buf), 0).ok());
  EXPECT_EQ(fake_backend::host_registration(buf), sizeof(buf));
  EXPECT_TRUE(backend_.host_register(buf + 4, 2, 0).ok());
  EXPECT_TRUE(backend_.host_register(nullptr, 1, 0).ok());
  EXPECT_TRUE(backend_.host_unregister(buf).ok());
  EXPECT_EQ(fake_backend::host_registration(buf), std::nullopt);
  EXPECT_TRUE(backend_.host_unregister(buf).ok());
  EXPECT_TRUE(backend_.host_unregister(buf + 4).ok());
  EXPECT_TRUE(backend_.host_unregister(nullptr).ok());
  fake_backend::fail_next_host_registers(1, absl::UnavailableError("injected"));
  EXPECT_EQ(backend_.host_register(buf, sizeof(buf), 0), absl::UnavailableError("injected"));
  // Zero shows two things: the refused call recorded nothing, and the unregister calls above
  // removed the entries for buf, buf + 4 and null.
  EXPECT_EQ(fake_backend::host_registration_count(), 0u);
  int can = 0;
  // The answer is yes even for peer 7, although the backend has only devices 0 to 3: this query
  // does not check the device numbers.
  EXPECT_TRUE(backend_.device_can_access_peer(&can, 0, 7).ok());
  EXPECT_EQ(can, 1);
  EXPECT_EQ(backend_.device_can_access_peer(nullptr, 0, 1).message(), "can_access pointer is null");
  CUdevice dev = 0;
  EXPECT_EQ(backend_.cu_device_get(&dev, 0).code(), absl::StatusCode::kUnimplemented);
  EXPECT_EQ(backend_.cu_device_get(nullptr, 0).message(), "device pointer is null");
  EXPECT_EQ(backend_.cu_device_get_attribute(nullptr, 0, 0).message(), "value pointer is null");
}

// Each hook refuses exactly the armed number of calls with the armed status, changes nothing a
// refused copy or export would have touched, and the next call works again.
TEST_F(FakeBackendTest, ArmedCallFailuresRefuseTheirCallsOnly) {
  using fake_backend::FakeCall;
  void* dev = nullptr;
  ASSERT_TRUE(backend_.malloc(&dev, 4096).ok());
  cudaStream_t stream = nullptr;
  ASSERT_TRUE(backend_.stream_create(&stream).ok());
  // Sevens, while fresh device memory is zero, so the first byte of dev tells whether a copy took
  // place.
  char host[64];
  std::memset(host, 7, sizeof(host));
  const absl::Status injected = absl::InternalError("injected");
  struct Case {
    const char* name;
    FakeCall call;
    std::function<absl::Status()> run;
  };
  const std::vector<Case> cases = {
      {"memcpy", FakeCall::kMemcpy,
       [&] { return backend_.memcpy(dev, host, sizeof(host), cudaMemcpyHostToDevice); }},
      {"memcpy_async", FakeCall::kMemcpyAsync,
       [&] {
         return backend_.memcpy_async(dev, host, sizeof(host), cudaMemcpyHostToDevice, stream);
       }},
      {"memcpy_2d_async", FakeCall::kMemcpy2DAsync,
       [&] {
         // Two rows of 32 bytes at a pitch of 32 cover exactly the 64 bytes of host.
         return backend_.memcpy_2d_async(dev, 32, host, 32, 32, 2, cudaMemcpyHostToDevice, stream,
                                         "");
       }},
      {"memcpy_peer_async", FakeCall::kMemcpyPeerAsync,
       [&] { return backend_.memcpy_peer_async(dev, 0, host, 0, sizeof(host), stream); }},
      {"ipc string export", FakeCall::kIpcExport,
       [&] {
         std::string handle;
         return backend_.ipc_get_mem_handle_string(dev, &handle);
       }},
      {"ipc raw export", FakeCall::kIpcExport,
       [&] {
         cudaIpcMemHandle_t handle;
         return backend_.get_ipc_mem_handle(&handle, dev);
       }},
  };
  // Two failures are armed and three calls made, so the count must run out exactly after the
  // second. The synchronize before the byte check gives a copy that was queued despite its refusal
  // the time to land and be seen. The one after the third call must precede the memset, or a late
  // copy could put sevens back and spoil the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_backend::fail_next_calls(c.call, 2, injected);
    EXPECT_EQ(c.run(), injected);
    EXPECT_EQ(c.run(), injected);
    ASSERT_TRUE(backend_.stream_synchronize(stream).ok());
    EXPECT_EQ(static_cast<const char*>(dev)[0], 0) << "a refused call wrote nothing";
    EXPECT_TRUE(c.run().ok());
    ASSERT_TRUE(backend_.stream_synchronize(stream).ok());
    std::memset(dev, 0, 4096);
  }

  // A refused synchronize still waits; a refused malloc allocates nothing; a refused free still
  // releases the allocation.
  fake_backend::fail_next_calls(FakeCall::kStreamSynchronize, 1, injected);
  EXPECT_EQ(backend_.stream_synchronize(stream), injected);
  fake_backend::fail_next_calls(FakeCall::kMalloc, 1, injected);
  void* other = nullptr;
  EXPECT_EQ(backend_.malloc(&other, 4096), injected);
  EXPECT_EQ(other, nullptr);
  fake_backend::fail_next_calls(FakeCall::kFree, 1, injected);
  EXPECT_EQ(backend_.free(dev), injected);
  EXPECT_EQ(backend_.free(dev).message(), "Pointer not found in allocations")
      << "the refused free released the allocation";
  // A refused event or device synchronize still waits.
  cudaEvent_t event = nullptr;
  ASSERT_TRUE(backend_.event_create(&event).ok());
  ASSERT_TRUE(backend_.event_record(event, stream).ok());
  fake_backend::fail_next_calls(FakeCall::kEventSynchronize, 1, injected);
  EXPECT_EQ(backend_.event_synchronize(event), injected);
  EXPECT_TRUE(backend_.event_synchronize(event).ok());
  ASSERT_TRUE(backend_.event_destroy(event).ok());
  fake_backend::fail_next_calls(FakeCall::kDeviceSynchronize, 1, injected);
  EXPECT_EQ(backend_.device_synchronize(), injected);
  EXPECT_TRUE(backend_.device_synchronize().ok());
  // A hook may let calls through first; a refused stream destruction still destroys the stream.
  fake_backend::fail_next_calls(FakeCall::kStreamDestroy, 1, injected, /*after=*/1);
  cudaStream_t first = nullptr;
  ASSERT_TRUE(backend_.stream_create(&first).ok());
  EXPECT_TRUE(backend_.stream_destroy(first).ok());
  EXPECT_EQ(backend_.stream_destroy(stream), injected);
  EXPECT_EQ(backend_.stream_destroy(stream).message(), "unknown fake CUDA stream handle")
      << "the refused destruction destroyed the stream";
}

// Argument checks of the virtual memory calls, made with one real reservation and one real
// allocation so that each refusal comes from the argument under test.
TEST_F(FakeBackendTest, VirtualMemoryArgumentChecks) {
  size_t granularity = 0;
  ASSERT_TRUE(backend_.cu_mem_get_allocation_granularity(&granularity, nullptr, 0).ok());
  EXPECT_EQ(granularity, 65536u);
  EXPECT_EQ(backend_.cu_mem_get_allocation_granularity(nullptr, nullptr, 0).message(),
            "granularity pointer is null");
  CUdeviceptr range = 0;
  EXPECT_EQ(backend_.cu_mem_address_reserve(&range, 0, 0, 0, 0).message(), "size must be > 0");
  EXPECT_EQ(backend_.cu_mem_address_reserve(nullptr, 4096, 0, 0, 0).message(), "ptr is null");
  CUmemGenericAllocationHandle h = 0;
  EXPECT_EQ(backend_.cu_mem_create(&h, 0, nullptr, 0).message(), "size must be > 0");
  EXPECT_EQ(backend_.cu_mem_create(nullptr, 4096, nullptr, 0).message(), "handle is null");

  ASSERT_TRUE(backend_.cu_mem_address_reserve(&range, 1 << 20, 0, 0, 0).ok());
  ASSERT_TRUE(backend_.cu_mem_create(&h, 65536, nullptr, 0).ok());
  CUmemGenericAllocationHandle released = 0;
  // A length no object can have fails at the truncate step and uses up no handle.
  CUmemGenericAllocationHandle untouched = 77;
  const absl::Status too_long = backend_.cu_mem_create(&untouched, SIZE_MAX, nullptr, 0);
  EXPECT_EQ(too_long.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StartsWith(too_long.message(), "ftruncate failed in fake cu_mem_create: "))
      << too_long;
  EXPECT_EQ(untouched, 77u);
  ASSERT_TRUE(backend_.cu_mem_create(&released, 65536, nullptr, 0).ok());
  // Handles are numbered in sequence. The next one is h + 1 and not h + 2, so the failed create in
  // between took no number.
  EXPECT_EQ(released, h + 1);
  ASSERT_TRUE(backend_.cu_mem_release(released).ok());
  struct Case {
    const char* name;
    CUdeviceptr ptr;
    size_t size, offset;
    CUmemGenericAllocationHandle handle;
    std::string message;
  };
  // The first row breaks two rules, an unknown handle and a nonzero offset, and the message shows
  // that the handle is checked first. The oversized row asks for one byte more than the 65536 of
  // the allocation; the reservation is 1 MiB, so it is the allocation that sets the limit.
  const Case cases[] = {
      {"handle_zero_before_offset", range, 65536, 4096, 0, "unknown VMM allocation handle"},
      {"released_handle", range, 65536, 0, released, "unknown VMM allocation handle"},
      {"offset", range, 65536, 4096, h, "fake cu_mem_map only supports offset=0"},
      {"too_large", range, 65537, 0, h, "invalid mapping size"},
      {"zero_size", range, 0, 0, h, "invalid mapping size"},
      {"null_address", 0, 65536, 0, h, "ptr is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::Status s = backend_.cu_mem_map(c.ptr, c.size, c.offset, c.handle, 0);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(s.message(), c.message);
  }
  EXPECT_EQ(backend_.cu_mem_unmap(0, 4096).message(), "ptr/size invalid");
  EXPECT_EQ(backend_.cu_mem_unmap(range, 0).message(), "ptr/size invalid");
  EXPECT_EQ(backend_.cu_mem_address_free(0, 4096).message(), "ptr/size invalid");
  EXPECT_EQ(backend_.cu_mem_address_free(range, 0).message(), "ptr/size invalid");
  EXPECT_EQ(backend_.cu_mem_get_handle_for_address_range(nullptr, range, 1, 0, 0).code(),
            absl::StatusCode::kUnimplemented);
  ASSERT_TRUE(backend_.cu_mem_release(h).ok());
  ASSERT_TRUE(backend_.cu_mem_address_free(range, 1 << 20).ok());
}

// Maps one allocation at two places of a reservation of four chunks, at chunk 0 and chunk 2, so
// that a write through one address can be looked for through the other.
TEST_F(FakeBackendTest, VirtualMemoryMappingsShareTheirAllocation) {
  constexpr size_t kChunk = 65536;
  CUdeviceptr range = 0;
  ASSERT_TRUE(backend_.cu_mem_address_reserve(&range, 4 * kChunk, 0, 0, 0).ok());
  CUmemGenericAllocationHandle h = 0;
  ASSERT_TRUE(backend_.cu_mem_create(&h, kChunk, nullptr, 0).ok());
  const CUdeviceptr first = range;
  const CUdeviceptr second = range + 2 * kChunk;
  ASSERT_TRUE(backend_.cu_mem_map(first, kChunk, 0, h, 0).ok());
  ASSERT_TRUE(backend_.cu_mem_map(second, kChunk, 0, h, 0).ok());
  ASSERT_TRUE(backend_.cu_mem_set_access(first, kChunk, nullptr, 0).ok());
  // The simulated device addresses are plain addresses of this process, so they can be cast and
  // used directly.
  auto* a = reinterpret_cast<char*>(first);
  auto* b = reinterpret_cast<char*>(second);
  const std::vector<char> zeros(kChunk, 0);
  EXPECT_EQ(std::memcmp(a, zeros.data(), kChunk), 0);
  std::memcpy(a + 10, "shared", 6);
  EXPECT_EQ(std::memcmp(b + 10, "shared", 6), 0);

  // Released while mapped: the mapped bytes stay usable until unmapped.
  ASSERT_TRUE(backend_.cu_mem_release(h).ok());
  ASSERT_TRUE(backend_.cu_mem_release(h).ok());
  EXPECT_EQ(std::memcmp(b + 10, "shared", 6), 0);
  ASSERT_TRUE(backend_.cu_mem_unmap(first, kChunk).ok());
  ASSERT_TRUE(backend_.cu_mem_unmap(second, kChunk).ok());

  // An unmapped part of the reservation can be mapped again.
  CUmemGenericAllocationHandle again = 0;
  ASSERT_TRUE(backend_.cu_mem_create(&again, kChunk, nullptr, 0).ok());
  ASSERT_TRUE(backend_.cu_mem_map(first, kChunk, 0, again, 0).ok());
  // The same address now shows zeros and not the text written before: the new mapping reaches the
  // new allocation, and nothing of the old one shines through.
  EXPECT_EQ(std::memcmp(a, zeros.data(), kChunk), 0);
  ASSERT_TRUE(backend_.cu_mem_unmap(first, kChunk).ok());
  ASSERT_TRUE(backend_.cu_mem_release(again).ok());
  // The reservation is given back last and whole, with the length it was reserved with, after both
  // mappings in it are gone.
  ASSERT_TRUE(backend_.cu_mem_address_free(range, 4 * kChunk).ok());
}

// Rows of a 2-D copy land at their pitches; a span past either allocation is refused before
// anything is queued, so a wrong pitch or height never writes next to the allocation.
TEST_F(FakeBackendTest, TwoDimensionalCopiesMoveRowsWithinTheirAllocations) {
  char* src = nullptr;
  char* dst = nullptr;
  ASSERT_TRUE(backend_.malloc(reinterpret_cast<void**>(&src), 64).ok());
  ASSERT_TRUE(backend_.malloc(reinterpret_cast<void**>(&dst), 64).ok());
  for (int i = 0; i < 64; ++i) src[i] = static_cast<char>('a' + i % 26);
  std::memset(dst, '.', 64);
  cudaStream_t stream = nullptr;
  ASSERT_TRUE(backend_.stream_create_with_flags(&stream, cudaStreamNonBlocking).ok());
  // Columns 2..4 of four rows of 16 bytes, packed 3 bytes apart.
  ASSERT_TRUE(
      backend_.memcpy_2d_async(dst, 3, src + 2, 16, 3, 4, cudaMemcpyDeviceToDevice, stream, "")
          .ok());
  ASSERT_TRUE(backend_.stream_synchronize(stream).ok());
  // The source repeats the alphabet every 26 bytes. The rows start at offsets 2, 18, 34 and 50,
  // which give cde, stu, ijk (34 - 26 = 8) and yza (50 - 26 = 24, wrapping after z). That is 12
  // bytes; the dot after them shows that the copy stopped there.
  EXPECT_EQ(std::string(dst, 13), "cdestuijkyza.");

  struct Case {
    const char* name;
    size_t dst_pitch, src_pitch, width, height;
    const char* needle;
  };
  // A span ends at (height - 1) * pitch + width. With pitch 21 that is 3 * 21 + 4 = 67, past the
  // 64 bytes allocated, while pitch 20 would end at exactly 64. In each of the first two rows the
  // other side fits, so the message must name the right one.
  const Case cases[] = {
      {"dst_past_end", 21, 16, 4, 4, "dst runs past"},
      {"src_past_end", 4, 21, 4, 4, "src runs past"},
      {"pitch_below_width", 2, 16, 3, 2, "pitch below width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(dst, '.', 64);
    const absl::Status s = backend_.memcpy_2d_async(dst, c.dst_pitch, src, c.src_pitch, c.width,
                                                    c.height, cudaMemcpyDeviceToDevice, stream, "");
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_TRUE(absl::StrContains(s.message(), c.needle)) << s;
    // Without this wait a copy queued despite the refusal could land after the comparison and go
    // unnoticed.
    ASSERT_TRUE(backend_.stream_synchronize(stream).ok());
    EXPECT_EQ(std::string(dst, 64), std::string(64, '.'));
  }
  EXPECT_TRUE(backend_.stream_destroy(stream).ok());
  EXPECT_TRUE(backend_.free(src).ok());
  EXPECT_TRUE(backend_.free(dst).ok());
}

// A raw handle carries the size and the object's name only, whatever device exported it; memory
// opened from it is device memory of the device current at the open: 2-D copies land in it within
// its bounds, and it answers for that device.
TEST_F(FakeBackendTest, TwoDimensionalCopiesReachMemoryOpenedFromAHandle) {
  ASSERT_TRUE(backend_.set_device(2).ok());
  char* exported = nullptr;
  ASSERT_TRUE(backend_.malloc(reinterpret_cast<void**>(&exported), 64).ok());
  std::memset(exported, '.', 64);
  cudaIpcMemHandle_t h;
  ASSERT_TRUE(backend_.get_ipc_mem_handle(&h, exported).ok());
  const std::string name = handle_name(h);
  EXPECT_EQ(name.size(), 32u);
  EXPECT_EQ(std::string(h.reserved + 8 + name.size(), 56 - name.size()),
            std::string(56 - name.size(), '\0'));  // no device or anything else after the name
  // Three devices are used so that the answer is unambiguous: 2 exports, 1 is current at the open
  // and 0 at the copy. The lookup below must say 1.
  ASSERT_TRUE(backend_.set_device(1).ok());
  char* opened = nullptr;
  ASSERT_TRUE(backend_.open_ipc_mem_handle(reinterpret_cast<void**>(&opened), 1, h).ok());
  ASSERT_TRUE(backend_.set_device(0).ok());
  char* src = nullptr;
  ASSERT_TRUE(backend_.malloc(reinterpret_cast<void**>(&src), 64).ok());
  for (int i = 0; i < 64; ++i) src[i] = static_cast<char>('a' + i % 26);
  cudaStream_t stream = nullptr;
  ASSERT_TRUE(backend_.stream_create_with_flags(&stream, cudaStreamNonBlocking).ok());
  ASSERT_TRUE(
      backend_.memcpy_2d_async(opened, 3, src + 2, 16, 3, 4, cudaMemcpyDeviceToDevice, stream, "")
          .ok());
  ASSERT_TRUE(backend_.stream_synchronize(stream).ok());
  EXPECT_EQ(std::string(exported, 13), "cdestuijkyza.");
  // The range starts 8 bytes in and is 56 long, so it ends at byte 64, the very end of the
  // mapping. The fallback -9 is no device number, so a failed lookup cannot pass for an answer.
  EXPECT_EQ(fake_backend::device_range(opened + 8, 56, "opened").value_or(-9), 1);
  const absl::Status past =
      backend_.memcpy_2d_async(opened, 21, src, 16, 4, 4, cudaMemcpyDeviceToDevice, stream, "");
  EXPECT_TRUE(absl::StrContains(past.message(), "runs past its simulated IPC mapping")) << past;
  EXPECT_TRUE(backend_.stream_destroy(stream).ok());
  ASSERT_TRUE(backend_.close_ipc_mem_handle(opened).ok());
  EXPECT_TRUE(backend_.free(src).ok());
  EXPECT_TRUE(backend_.free(exported).ok());
}

// A refused 2-D copy names the call site that asked for it: the simulated backend puts the site's
// text before the refusal, as the real backend words a runtime error; without a text both answer
// as before.
TEST_F(FakeBackendTest, ARefusedTwoDimensionalCopyNamesItsCallSite) {
  using fake_backend::FakeCall;
  void* dev = nullptr;
  ASSERT_TRUE(backend_.malloc(&dev, 4096).ok());
  cudaStream_t stream = nullptr;
  ASSERT_TRUE(backend_.stream_create(&stream).ok());
  char host[64] = {};
  const absl::Status refused = absl::InternalError("cudaErrorInvalidPitchValue: pitch");
  fake_backend::fail_next_calls(FakeCall::kMemcpy2DAsync, 2, refused);
  // Comparing whole statuses checks the code as well as the text: the site's words are put in
  // front, joined by a dash, and the injected code stays internal. The second armed failure serves
  // the call without a site, whose status must come back unchanged.
  EXPECT_EQ(backend_.memcpy_2d_async(dev, 32, host, 32, 32, 2, cudaMemcpyHostToDevice, stream,
                                     "cudaMemcpy2DAsync( site )"),
            absl::InternalError("cudaMemcpy2DAsync( site ) - cudaErrorInvalidPitchValue: pitch"));
  EXPECT_EQ(backend_.memcpy_2d_async(dev, 32, host, 32, 32, 2, cudaMemcpyHostToDevice, stream, ""),
            refused);
  ASSERT_TRUE(backend_.stream_destroy(stream).ok());
  ASSERT_TRUE(backend_.free(dev).ok());

#if MG_HAVE_CUDA_RUNTIME
  // The real runtime refuses a copy between null pointers (and, on a host without a driver,
  // every call): its error follows the site's text, or the generic text without one.
  CudaBackend* real = real_cuda_backend();
  const absl::Status named = real->memcpy_2d_async(
      nullptr, 1, nullptr, 1, 1, 1, cudaMemcpyDeviceToDevice, nullptr, "cudaMemcpy2DAsync( site )");
  EXPECT_EQ(named.code(), absl::StatusCode::kInternal);
  // The match stops at the start of the error's name, since which error the runtime reports
  // depends on the host.
  EXPECT_TRUE(absl::StartsWith(named.message(), "cudaMemcpy2DAsync( site ) - cuda")) << named;
  const absl::Status generic =
      real->memcpy_2d_async(nullptr, 1, nullptr, 1, 1, 1, cudaMemcpyDeviceToDevice, nullptr, "");
  EXPECT_TRUE(absl::StartsWith(
      generic.message(),
      "cudaMemcpy2DAsync(dst, dst_pitch, src, src_pitch, width, height, kind, stream) - cuda"))
      << generic;
#endif
}

}  // namespace
}  // namespace marrowgate::cuda
