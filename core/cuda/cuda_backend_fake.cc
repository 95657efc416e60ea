/*
 * Simulates a CUDA runtime and driver in ordinary host memory, so that code written against the
 * backend interface runs without a GPU. One process-wide state object holds tables of allocations,
 * opened IPC mappings, IPC tokens, host registrations and virtual-memory handles; methods look
 * pointers up there by address under its mutex, then make or undo the matching mmap and shm calls.
 * The current device is kept per thread and decides which device a new allocation or IPC mapping
 * is charged to or labelled with. Tests steer the outcome through armed call failures and denied
 * peer pairs, which sit behind two mutexes of their own. An exported raw handle carries a size and
 * an object name, and opening it maps the same object again at a new address.
 */
#include "core/cuda/cuda_backend_fake.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/errno_status.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "core/cuda/fake_cuda_state.h"
#include "glog/logging.h"

// Device allocations are shared-memory objects created exclusively under fresh random names and
// kept linked until freed, so another process can open them from a raw IPC handle. The state's
// mutex serialises every table change together with the system calls made for it and the
// zero-fill of a new allocation.

namespace marrowgate::cuda {
namespace {

using common::errno_status;
using fake_backend::FakeAllocation;
using fake_backend::FakeCall;
using fake_backend::FakeCudaState;
using fake_backend::FakeIpcMapping;
using fake_backend::FakeVmmAllocation;
using fake_backend::state;

// Both prefix constants must hold the same text: make_fake_shm_name builds names from the array,
// and is_fake_shm_name checks them against the view. If they differed, handles exported here would
// be refused when opened.
constexpr std::string_view kShmPrefix = "/mwfake_";
constexpr char kShmPrefixText[] = "/mwfake_";
constexpr size_t kShmDigits = 24;
// A raw handle is the allocation's size (bytes 0 to 7, little-endian) and its object's name from
// byte 8 to the end, zero-padded; nothing else. Export writes names shorter than the field, so a
// zero byte always ends them; open reads at most the whole field.
constexpr size_t kIpcNameOffset = 8;
// A generated name has 8 prefix characters and 24 digits, 32 in all, so 24 zero bytes follow it in
// the 56-byte field.
constexpr size_t kIpcNameCapacity = kIpcHandleSize - kIpcNameOffset;  // 56

// Each thread starts on device 0, and set_device changes the value for the calling thread alone. A
// worker thread therefore has to select its own device before it allocates or opens a handle.
thread_local int t_current_device = 0;

// The unsigned cast lets one comparison reject both ends of the range: -1 becomes 4294967295,
// which is far above the device count.
bool valid_ordinal(int device) {
  return static_cast<unsigned>(device) < static_cast<unsigned>(FakeCudaBackend::kDeviceCount);
}

absl::Status invalid_device(int device) {
  return absl::InvalidArgumentError(absl::StrCat("Invalid device ID: ", device));
}

// Every address-keyed table in the state uses this integer form, which also allows the offset
// arithmetic in the range lookups.
uintptr_t key(const void* ptr) { return reinterpret_cast<uintptr_t>(ptr); }

// The (device, peer) pairs a test denied peer access; every other pair has it.
struct PeerAccessDenials {
  absl::Mutex mu;
  std::set<std::pair<int, int>> denied ABSL_GUARDED_BY(mu);
};

// The object is created on first use and never destroyed, so calls made while static objects are
// being torn down still find a live mutex and set.
PeerAccessDenials& peer_access_denials() {
  static PeerAccessDenials* const denials = new PeerAccessDenials();
  return *denials;
}

// Creates a new shared-memory object of size bytes under name (exclusively, mode 0600) and
// returns its descriptor; a failure leaves no object behind.
absl::StatusOr<int> create_shm_object(const std::string& name, size_t size, const char* open_what,
                                      const char* truncate_what) {
  // O_EXCL makes a name that already exists an error, so two allocations can never end up sharing
  // one object.
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return errno_status(errno, open_what);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // errno is saved first because close and shm_unlink may overwrite it, and the caller should
    // see why ftruncate failed. The other cleanup paths here that close or unlink after a failure
    // do the same.
    const int err = errno;
    close(fd);
    shm_unlink(name.c_str());
    return errno_status(err, truncate_what);
  }
  return fd;
}

// Enters a finished allocation in the table under its base address. Kind 0 is device memory backed
// by a shared-memory object, and kind 1 is a host block owned by host_buffer. The device is read
// from the calling thread, so this must run on the thread that made the allocation.
void record_allocation(FakeCudaState& s, void* base, size_t size, int kind,
                       std::unique_ptr<char[]> host_buffer, std::string shm_name)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mutex) {
  FakeAllocation& a = s.allocations[key(base)];
  a.base = base;
  a.size = size;
  a.kind = kind;
  a.device = t_current_device;
  a.host_buffer = std::move(host_buffer);
  // Only device memory has an object that another process can open. free also relies on this flag
  // to decide whether there is a mapping to remove.
  a.shareable = kind == 0;
  a.shm_name = std::move(shm_name);
}

// The byte each new device allocation is filled with (fake_backend::fill_new_allocations_with).
std::atomic<uint8_t> allocation_fill{0};

}  // namespace

// Accepts exactly what make_fake_shm_name produces: the prefix followed by 24 lowercase hex
// digits. The exact length and narrow alphabet also rule out a second slash or a dot in the name.
// Uppercase digits are refused because the generator never writes them.
bool is_fake_shm_name(std::string_view name) {
  if (name.size() != kShmPrefix.size() + kShmDigits ||
      name.substr(0, kShmPrefix.size()) != kShmPrefix) {
    return false;
  }
  for (char c : name.substr(kShmPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace fake_backend {

void fill_new_allocations_with(uint8_t byte) {
  // Relaxed order is enough because the byte stands alone and publishes no other data. Only later
  // malloc calls read it; memory already handed out keeps its contents.
  allocation_fill.store(byte, std::memory_order_relaxed);
}

// Pairs are ordered, so denying (0, 1) leaves (1, 0) allowed. Repeating a call changes nothing,
// since the denials form a set.
void set_peer_access(int device, int peer_device, bool allowed) {
  PeerAccessDenials& d = peer_access_denials();
  absl::MutexLock lock(&d.mu);
  if (allowed) {
    d.denied.erase({device, peer_device});
  } else {
    d.denied.insert({device, peer_device});
  }
}

void allow_all_peer_access() {
  PeerAccessDenials& d = peer_access_denials();
  absl::MutexLock lock(&d.mu);
  d.denied.clear();
}

// The environment is read once, on the first call, and the result is kept for the life of the
// process, so a test must set the variable before anything asks for the size. An unset or empty
// variable selects the default silently, while a malformed one selects it with a warning.
size_t device_memory_bytes() {
  static const size_t bytes = [] {
    const char* raw = std::getenv("MARROWGATE_FAKE_CUDA_DEVICE_BYTES");
    if (raw == nullptr || *raw == '\0') return FakeCudaBackend::kDefaultDeviceMemoryBytes;
    char* end = nullptr;
    // strtoull reports overflow only through errno, so a value left by an earlier call has to be
    // cleared first.
    errno = 0;
    const unsigned long long parsed = std::strtoull(raw, &end, 10);
    // Trailing text fails the end check, so "10k" is refused rather than read as 10. The minus
    // sign needs its own test because strtoull accepts "-1" and wraps it to a huge positive
    // number.
    if (errno != 0 || end == raw || *end != '\0' || parsed == 0 || raw[0] == '-') {
      LOG(WARNING) << "MARROWGATE_FAKE_CUDA_DEVICE_BYTES=" << raw
                   << " is not a byte count above 0; simulated devices keep "
                   << FakeCudaBackend::kDefaultDeviceMemoryBytes << " bytes";
      return FakeCudaBackend::kDefaultDeviceMemoryBytes;
    }
    return static_cast<size_t>(parsed);
  }();
  return bytes;
}

// Returns the device that holds all of [ptr, ptr + bytes), or an error naming the argument through
// what. A null pointer with zero bytes is an empty range that belongs to no device and gives -1.
// Host blocks from malloc_host are passed over, so a pointer into one is reported as outside
// device memory.
absl::StatusOr<int> device_range(const void* ptr, size_t bytes, const char* what) {
  if (ptr == nullptr && bytes == 0) return -1;
  const uintptr_t p = key(ptr);
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  for (const auto& [base, a] : s.allocations) {
    // Comparing the offset with the size, instead of computing an end address, avoids overflow
    // near the top of the address space. In a 4096-byte allocation at offset 4000, 96 bytes fit
    // and 97 are rejected by the next check.
    if (a.kind != 0 || p < base || p - base >= a.size) continue;
    if (bytes > a.size - (p - base)) {
      return absl::InvalidArgumentError(
          absl::StrCat(what, " runs past its simulated device allocation: offset=", p - base,
                       " bytes=", bytes, " allocation=", a.size));
    }
    return a.device;
  }
  // Memory opened from a handle lies on the device it was opened on.
  for (const auto& [base, m] : s.ipc_mappings) {
    if (p < base || p - base >= m.size) continue;
    if (bytes > m.size - (p - base)) {
      return absl::InvalidArgumentError(
          absl::StrCat(what, " runs past its simulated IPC mapping: offset=", p - base,
                       " bytes=", bytes, " mapping=", m.size));
    }
    return m.device;
  }
  return absl::InvalidArgumentError(
      absl::StrCat(what, " is not inside a simulated device allocation"));
}

// The state is created on first use and never destroyed, so it outlives every static destructor
// that may still free memory through this backend.
FakeCudaState& state() {
  static FakeCudaState* const s = new FakeCudaState();
  return *s;
}

// Returns 128 hex digits made from 64 random bytes. The caller must hold the state's mutex,
// because the generator and its seeded flag live in the state; absl::Mutex is not reentrant, so
// this function must not lock it again.
std::string random_hex_string(FakeCudaState& s) {
  if (!s.rng_seeded) {
    std::random_device device;
    s.rng.seed(device());
    s.rng_seeded = true;
  }
  // The distribution draws int because the standard does not allow uniform_int_distribution over
  // 8-bit types.
  std::uniform_int_distribution<int> byte(0, 255);
  uint8_t bytes[64];
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(s.rng));
  return common::to_lower_hex(bytes, sizeof(bytes));
}

// Keeps the first 24 of the 128 digits, which is 96 random bits per name. The state's mutex must
// be held, as for random_hex_string.
std::string make_fake_shm_name(FakeCudaState& s) {
  return absl::StrCat(kShmPrefixText, random_hex_string(s).substr(0, kShmDigits));
}

}  // namespace fake_backend

// The ordinal is checked before the armed failure is taken, so a call with a bad device does not
// use up a failure meant for a valid one.
absl::Status FakeCudaBackend::set_device(int device_id) {
  if (!valid_ordinal(device_id)) return invalid_device(device_id);
  MG_RETURN_IF_ERROR(fake_backend::take_call_failure(FakeCall::kSetDevice));
  t_current_device = device_id;
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::get_device(int* device_id) {
  if (device_id == nullptr) return absl::InvalidArgumentError("device_id is null");
  MG_RETURN_IF_ERROR(fake_backend::take_call_failure(FakeCall::kGetDevice));
  *device_id = t_current_device;
  return absl::OkStatus();
}

// Builds a device allocation in an order that can be undone: create the object, map it, close the
// descriptor, fill the bytes, then record and charge it. Any system call that fails removes what
// came before it, so neither the table nor the used-byte count ever shows a half-made allocation.
// A zero-byte request succeeds with a null pointer and does not consume an armed failure.
absl::Status FakeCudaBackend::malloc(void** ptr, size_t bytes) {
  if (bytes == 0) {
    if (ptr != nullptr) *ptr = nullptr;
    return absl::OkStatus();
  }
  if (ptr == nullptr) return absl::InvalidArgumentError("ptr is null");
  if (absl::Status injected = fake_backend::take_call_failure(FakeCall::kMalloc); !injected.ok()) {
    return injected;
  }
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  const int device = t_current_device;
  // Subtracting from the total avoids the overflow that adding bytes to the used count could
  // cause. With 1000 bytes in total and 600 used, a request for 400 passes and one for 401 is
  // refused.
  if (bytes > fake_backend::device_memory_bytes() - s.used_bytes[device]) {
    return absl::ResourceExhaustedError("Out of GPU memory");
  }
  std::string name = fake_backend::make_fake_shm_name(s);
  absl::StatusOr<int> created = create_shm_object(
      name, bytes, "shm_open failed in fake cuda malloc", "ftruncate failed in fake cuda malloc");
  if (!created.ok()) return created.status();
  const int fd = *created;
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    close(fd);
    shm_unlink(name.c_str());
    return errno_status(err, "mmap failed in fake cuda malloc");
  }
  // The mapping stays valid after its descriptor is closed, and other processes open the object by
  // name, so nothing needs the descriptor any more.
  if (close(fd) != 0) {
    const int err = errno;
    munmap(base, bytes);
    shm_unlink(name.c_str());
    return errno_status(err, "close failed in fake cuda malloc");
  }
  std::memset(base, allocation_fill.load(std::memory_order_relaxed), bytes);
  record_allocation(s, base, bytes, 0, nullptr, std::move(name));
  s.used_bytes[device] += bytes;
  *ptr = base;
  return absl::OkStatus();
}

// Host blocks come zeroed from the ordinary heap and are recorded as kind 1. They have no
// shared-memory name, are not charged against device memory and take no armed failure.
absl::Status FakeCudaBackend::malloc_host(void** ptr, size_t bytes) {
  if (bytes == 0) {
    if (ptr != nullptr) *ptr = nullptr;
    return absl::OkStatus();
  }
  if (ptr == nullptr) return absl::InvalidArgumentError("ptr is null");
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  // The nothrow form turns exhaustion into a status instead of an exception, and the trailing
  // parentheses zero the block.
  std::unique_ptr<char[]> block(new (std::nothrow) char[bytes]());
  if (block == nullptr) return absl::ResourceExhaustedError("Out of host memory");
  void* base = block.get();
  record_allocation(s, base, bytes, 1, std::move(block), "");
  *ptr = base;
  return absl::OkStatus();
}

// Releases either kind of allocation, given its exact base address; an interior pointer is not
// found. An armed failure is reported only after the memory has really been released, so the
// caller must not free the pointer again on that error. Null succeeds without using up an armed
// failure.
absl::Status FakeCudaBackend::free(void* ptr) {
  if (ptr == nullptr) return absl::OkStatus();
  absl::Status injected = fake_backend::take_call_failure(FakeCall::kFree);
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.allocations.find(key(ptr));
  if (it == s.allocations.end()) {
    return absl::InvalidArgumentError("Pointer not found in allocations");
  }
  FakeAllocation& a = it->second;
  if (a.kind == 0) {
    size_t& used = s.used_bytes[a.device];
    // The clamp keeps the unsigned counter from wrapping round to a huge value, which would make
    // the free space computed from it meaningless.
    used = used > a.size ? used - a.size : 0;
  }
  absl::Status result;
  if (a.shareable) {
    if (munmap(a.base, a.size) != 0)
      result = errno_status(errno, "munmap failed in fake cuda free");
    // Unlinking is attempted even when munmap failed, and the first error is the one kept. A
    // process that already mapped the object keeps its memory, because unlinking removes only the
    // name.
    if (!a.shm_name.empty() && shm_unlink(a.shm_name.c_str()) != 0 && result.ok()) {
      result = errno_status(errno, "shm_unlink failed in fake cuda free");
    }
  }
  // Erasing comes last because a refers into this entry. For a host block, this is the step that
  // frees the memory, through the entry's host_buffer.
  s.allocations.erase(it);
  return injected.ok() ? result : injected;
}

// Sharing free means that failures armed for kFree strike host blocks too.
absl::Status FakeCudaBackend::free_host(void* ptr) { return free(ptr); }

// Simulated device memory is ordinary process memory, so one plain copy serves every direction and
// kind is not consulted. The copy runs without the state's mutex, so large copies do not hold up
// other calls.
absl::Status FakeCudaBackend::memcpy(void* dst, const void* src, size_t bytes,
                                     cudaMemcpyKind kind) {
  if (bytes == 0) return absl::OkStatus();
  if (absl::Status injected = fake_backend::take_call_failure(FakeCall::kMemcpy); !injected.ok()) {
    return injected;
  }
  if (dst == nullptr || src == nullptr) {
    return absl::InvalidArgumentError("null pointer passed to fake cudaMemcpy");
  }
  std::memcpy(dst, src, bytes);
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::memset(void* ptr, int value, size_t bytes) {
  if (bytes == 0) return absl::OkStatus();
  if (ptr == nullptr) return absl::InvalidArgumentError("null pointer passed to fake cudaMemset");
  std::memset(ptr, value & 0xff, bytes);
  return absl::OkStatus();
}

// Page-locks nothing: any range of a size above 0 registers, whatever memory it is. The range is
// recorded only so that tests can see what is registered; unregister forgets it and succeeds
// whether or not it was registered.
absl::Status FakeCudaBackend::host_register(void* ptr, size_t size, unsigned int flags) {
  if (size == 0) return absl::InvalidArgumentError("fake cuda host_register: size must be > 0");
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  if (s.host_register_failures > 0) {
    --s.host_register_failures;
    return s.host_register_failure;
  }
  // Registering the same address again replaces the recorded size and does not add a second entry.
  s.host_registrations[key(ptr)] = size;
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::host_unregister(void* ptr) {
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  s.host_registrations.erase(key(ptr));
  return absl::OkStatus();
}

namespace fake_backend {

namespace {

// Holds one armed failure per FakeCall, separately from the allocation state and under its own
// mutex.
struct CallFaults {
  absl::Mutex mu;
  struct Armed {
    int count = 0;
    absl::Status status;
    int after = 0;  // calls that still do their work before the first failure
  };
  // The array is indexed by the enumerator's value, so kGetLastError must remain the highest one;
  // a call added after it would index past the end.
  Armed armed[static_cast<int>(FakeCall::kGetLastError) + 1] ABSL_GUARDED_BY(mu);
};

CallFaults& call_faults() {
  static auto* faults = new CallFaults();
  return *faults;
}

}  // namespace

// Arming a call replaces whatever was armed for it before; counts do not add up.
void fail_next_calls(FakeCall call, int count, absl::Status status, int after) {
  CallFaults& f = call_faults();
  absl::MutexLock lock(&f.mu);
  f.armed[static_cast<int>(call)] = {count, std::move(status), after};
}

void clear_call_failures() {
  CallFaults& f = call_faults();
  absl::MutexLock lock(&f.mu);
  for (auto& armed : f.armed) armed = {};
}

// Uses up one step of what is armed for call and returns the status to report. With count 2 and
// after 1, the first call succeeds, the second and third fail, and the fourth succeeds again. It
// never takes the state's mutex, so it may be called with that mutex held, as close_ipc_mem_handle
// does.
absl::Status take_call_failure(FakeCall call) {
  CallFaults& f = call_faults();
  absl::MutexLock lock(&f.mu);
  CallFaults::Armed& armed = f.armed[static_cast<int>(call)];
  if (armed.count <= 0) return absl::OkStatus();
  if (armed.after > 0) {
    --armed.after;
    return absl::OkStatus();
  }
  --armed.count;
  return armed.status;
}

// Host registration keeps its failure count in the shared state, apart from the armed calls, so
// clear_call_failures does not reset it.
void fail_next_host_registers(int count, absl::Status status) {
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  s.host_register_failures = count;
  s.host_register_failure = std::move(status);
}

// Finds a registration by the exact address it was made with; an address inside a registered range
// gives nullopt.
std::optional<size_t> host_registration(const void* base) {
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.host_registrations.find(key(base));
  if (it == s.host_registrations.end()) return std::nullopt;
  return it->second;
}

size_t host_registration_count() {
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  return s.host_registrations.size();
}

}  // namespace fake_backend

absl::Status FakeCudaBackend::get_device_count(int* count) {
  if (count == nullptr) return absl::InvalidArgumentError("count is null");
  *count = kDeviceCount;
  return absl::OkStatus();
}

// Either output may be null when the caller wants only the other. The used count covers what
// malloc handed out; host blocks and memory from cu_mem_create do not lower the free figure.
absl::Status FakeCudaBackend::mem_get_info(size_t* free_bytes, size_t* total_bytes, int device_id) {
  if (!valid_ordinal(device_id)) return invalid_device(device_id);
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  const size_t total = fake_backend::device_memory_bytes();
  if (free_bytes != nullptr) *free_bytes = total - s.used_bytes[device_id];
  if (total_bytes != nullptr) *total_bytes = total;
  return absl::OkStatus();
}

absl::StatusOr<std::string> FakeCudaBackend::get_device_name(int device_id) {
  if (!valid_ordinal(device_id)) return invalid_device(device_id);
  return std::string("FakeCuda GPU 0");
}

absl::Status FakeCudaBackend::get_device_properties(int device_id, void* prop) {
  if (prop == nullptr) return absl::InvalidArgumentError("prop is null");
  if (!valid_ordinal(device_id)) return invalid_device(device_id);
  auto* p = static_cast<cudaDeviceProp*>(prop);
  // Zeroing the whole structure first gives every property not set below a defined value of 0.
  std::memset(p, 0, sizeof(*p));
  const std::string name = absl::StrCat("FakeCuda GPU ", device_id);
  std::strncpy(p->name, name.c_str(), sizeof(p->name) - 1);
  p->name[sizeof(p->name) - 1] = '\0';
  std::memcpy(p->uuid.bytes, "GPU-", 4);
  const uint32_t n = static_cast<uint32_t>(device_id);
  // The ordinal goes in little-endian after the four-character prefix, so devices have distinct
  // UUIDs: device 1 gets the bytes 1, 0, 0, 0 there, and the remaining bytes stay zero.
  for (int i = 0; i < 4; ++i) p->uuid.bytes[4 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  p->totalGlobalMem = fake_backend::device_memory_bytes();
  p->major = 7;
  p->minor = 5;
  p->pciBusID = device_id + 1;
  p->pciDeviceID = device_id;
  p->pciDomainID = 0;
  return absl::OkStatus();
}

// Matches base addresses only. Any other pointer, including one inside an allocation, still
// returns OK, with device -1 and a null device pointer, so callers must look at the outputs and
// not just the status.
absl::Status FakeCudaBackend::pointer_get_info(const void* ptr, int* device,
                                               void** device_pointer) {
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.allocations.find(key(ptr));
  const bool found = it != s.allocations.end();
  if (device != nullptr) *device = found ? it->second.device : -1;
  if (device_pointer != nullptr) *device_pointer = found ? const_cast<void*>(ptr) : nullptr;
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::pointer_get_attributes(const void* ptr,
                                                     cudaPointerAttributes* attrs) {
  if (attrs == nullptr) return absl::InvalidArgumentError("attrs is null");
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.allocations.find(key(ptr));
  void* p = const_cast<void*>(ptr);
  // An unknown address is described as plain host memory on device -1, not as an error.
  if (it == s.allocations.end()) {
    std::memset(attrs, 0, sizeof(*attrs));
    attrs->type = cudaMemoryTypeHost;
    attrs->device = -1;
    attrs->devicePointer = nullptr;
    attrs->hostPointer = p;
  } else if (it->second.kind == 0) {
    attrs->type = cudaMemoryTypeDevice;
    attrs->device = it->second.device;
    attrs->devicePointer = p;
    attrs->hostPointer = p;
  } else {
    attrs->type = cudaMemoryTypeHost;
    attrs->device = it->second.device;
    attrs->devicePointer = nullptr;
    attrs->hostPointer = p;
  }
  return absl::OkStatus();
}

// Unlike the pointer queries above, this accepts any address inside an allocation and reports the
// whole of it. For an allocation of 4096 bytes, a pointer at offset 100 gives the start and 4096,
// not the 3996 bytes that remain.
absl::Status FakeCudaBackend::cu_mem_get_address_range(CUdeviceptr* base, size_t* range_bytes,
                                                       CUdeviceptr ptr) {
  if (base == nullptr || range_bytes == nullptr || ptr == 0) {
    return absl::InvalidArgumentError("base/range_bytes/ptr must be non-null");
  }
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  for (const auto& [start, a] : s.allocations) {
    if (ptr >= start && ptr - start < a.size) {
      *base = start;
      *range_bytes = a.size;
      return absl::OkStatus();
    }
  }
  // A mapping opened from a handle spans the exporter's allocation, as the driver answers for it.
  // The daemon bounds the size a client declares for its GPU memory by this range (else a client
  // could have the daemon write past the end of its allocation); were mappings unknown here, the
  // bound could not hold under this backend.
  for (const auto& [start, m] : s.ipc_mappings) {
    if (ptr >= start && ptr - start < m.size) {
      *base = start;
      *range_bytes = m.size;
      return absl::OkStatus();
    }
  }
  return absl::NotFoundError("pointer not found in fake CUDA allocations");
}

// A string handle is a random token that stands for the pointer in this process's own table, so it
// means nothing to another process. Each export adds a new token, even for the same pointer.
absl::Status FakeCudaBackend::ipc_get_mem_handle_string(const void* ptr, std::string* handle) {
  if (handle == nullptr) return absl::InvalidArgumentError("handle is null");
  if (absl::Status injected = fake_backend::take_call_failure(FakeCall::kIpcExport);
      !injected.ok()) {
    return injected;
  }
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  if (!s.allocations.contains(key(ptr))) {
    return absl::InvalidArgumentError("Pointer not found in allocations");
  }
  std::string token = fake_backend::random_hex_string(s);
  s.ipc_tokens[token] = const_cast<void*>(ptr);
  *handle = std::move(token);
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::ipc_open_mem_handle_string(const std::string& handle,
                                                         void** dev_ptr) {
  if (dev_ptr == nullptr) return absl::InvalidArgumentError("dev_ptr is null");
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.ipc_tokens.find(handle);
  if (it == s.ipc_tokens.end()) return absl::NotFoundError("IPC handle not found");
  *dev_ptr = it->second;
  return absl::OkStatus();
}

// Opening a string handle returns the original pointer and maps nothing, so there is nothing to
// undo here.
absl::Status FakeCudaBackend::ipc_close_mem_handle(void* dev_ptr) { return absl::OkStatus(); }

absl::Status FakeCudaBackend::get_ipc_mem_handle(cudaIpcMemHandle_t* handle, void* dev_ptr) {
  if (absl::Status injected = fake_backend::take_call_failure(FakeCall::kIpcExport);
      !injected.ok()) {
    return injected;
  }
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.allocations.find(key(dev_ptr));
  if (it == s.allocations.end()) {
    return absl::InvalidArgumentError("Pointer not found in allocations");
  }
  const FakeAllocation& a = it->second;
  if (!a.shareable || a.shm_name.empty()) {
    return absl::FailedPreconditionError("fake cuda IPC requested for non-shareable allocation");
  }
  if (handle == nullptr) return absl::InvalidArgumentError("handle is null");
  if (a.shm_name.size() >= kIpcNameCapacity) {
    return absl::InvalidArgumentError("shared memory name too long for cudaIpcMemHandle_t");
  }
  // Clearing the whole field first supplies the zero bytes that end the name.
  std::memset(handle->reserved, 0, sizeof(handle->reserved));
  const uint64_t size = a.size;
  // The size is written byte by byte so that the layout does not depend on the machine's byte
  // order: 4096 is 0x1000 and becomes 0, 16, then six zeros.
  for (int i = 0; i < 8; ++i) handle->reserved[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  std::memcpy(handle->reserved + kIpcNameOffset, a.shm_name.data(), a.shm_name.size());
  return absl::OkStatus();
}

// The handle bytes come from another process (a client), so two checks stand before the mapping:
// the name must have the form this backend creates (else a handle would have the daemon map, and
// then write into, any shared-memory object on the host), and the object must really be as large
// as the handle claims (else the mapping runs past the object's end, and the first write there
// kills the daemon with SIGBUS). The mapping belongs to the device current at the open, as a
// runtime's IPC mapping belongs to the context it was opened in.
absl::Status FakeCudaBackend::open_ipc_mem_handle(void** dev_ptr, unsigned int flags,
                                                  cudaIpcMemHandle_t handle) {
  if (dev_ptr == nullptr) return absl::InvalidArgumentError("dev_ptr is null");
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) {
    // Plain char may be signed, so each byte passes through unsigned char; otherwise a byte such
    // as 0x80 would be sign-extended and set every higher bit of the size.
    size |= uint64_t{static_cast<unsigned char>(handle.reserved[i])} << (8 * i);
  }
  if (size == 0) return absl::InvalidArgumentError("decoded IPC size is zero");
  const char* raw_name = handle.reserved + kIpcNameOffset;
  // strnlen stops at the end of the field, so a handle with no zero byte yields a 56-character
  // name, which the form check then refuses.
  std::string name(raw_name, strnlen(raw_name, kIpcNameCapacity));
  if (name.empty()) return absl::InvalidArgumentError("decoded shared memory name is empty");
  if (!is_fake_shm_name(name)) {
    return absl::InvalidArgumentError(
        "decoded shared memory name is not a simulated device allocation");
  }
  // Without O_CREAT, the name of an allocation that has since been freed fails here instead of
  // bringing an empty object into being.
  const int fd = shm_open(name.c_str(), O_RDWR, 0600);
  if (fd < 0) return errno_status(errno, "shm_open failed in fake open_ipc_mem_handle");
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return errno_status(err, "fstat failed in fake open_ipc_mem_handle");
  }
  // The sign is tested first because casting a negative size to unsigned would make it look
  // enormous. A claimed size smaller than the object is accepted and maps only that much.
  if (st.st_size < 0 || size > static_cast<uint64_t>(st.st_size)) {
    close(fd);
    return absl::InvalidArgumentError(absl::StrCat(
        "decoded IPC size exceeds the shared memory object: size=", size, " object=", st.st_size));
  }
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    const int err = errno;
    close(fd);
    return errno_status(err, "mmap failed in fake open_ipc_mem_handle");
  }
  // Every open makes its own mapping at its own address, so opening one handle twice gives two
  // entries, and each must be closed separately. The descriptor stays open with the entry until
  // then.
  FakeIpcMapping& m = s.ipc_mappings[key(address)];
  m.address = address;
  m.size = size;
  m.shm_name = std::move(name);
  m.fd = fd;
  m.device = t_current_device;
  *dev_ptr = address;
  return absl::OkStatus();
}

namespace fake_backend {

// memcpy requires valid pointers even for a length of zero, so returning early lets callers pass
// null with an empty range.
void copy_bytes(void* dst, const void* src, size_t bytes) {
  if (bytes == 0) return;
  std::memcpy(dst, src, bytes);
}

}  // namespace fake_backend

// An address that is not an open mapping succeeds and leaves any armed failure untouched. An armed
// failure returns before anything is released, so the mapping stays in the table and a later close
// can still remove it; free, by contrast, releases first and reports afterwards.
absl::Status FakeCudaBackend::close_ipc_mem_handle(void* dev_ptr) {
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.ipc_mappings.find(key(dev_ptr));
  if (it == s.ipc_mappings.end()) return absl::OkStatus();
  MG_RETURN_IF_ERROR(fake_backend::take_call_failure(FakeCall::kIpcClose));
  // The entry leaves the table before the system calls, so the address is forgotten even if one of
  // them fails. Both are attempted, and the first error is returned.
  FakeIpcMapping m = std::move(it->second);
  s.ipc_mappings.erase(it);
  absl::Status result;
  if (munmap(m.address, m.size) != 0) {
    result = errno_status(errno, "munmap failed in fake close_ipc_mem_handle");
  }
  if (m.fd >= 0 && close(m.fd) != 0 && result.ok()) {
    result = errno_status(errno, "close failed in fake close_ipc_mem_handle");
  }
  return result;
}

// The simulation records no errors of its own, so this reports only what a test armed for
// kGetLastError, and each read uses up one failure. Peeking never reports or consumes any.
absl::Status FakeCudaBackend::get_last_error() {
  return fake_backend::take_call_failure(FakeCall::kGetLastError);
}
absl::Status FakeCudaBackend::peek_at_last_error() { return absl::OkStatus(); }
bool FakeCudaBackend::is_fake() { return true; }
bool FakeCudaBackend::is_available() { return true; }
void FakeCudaBackend::set_record_ipc_device(bool enabled) {}

absl::Status FakeCudaBackend::device_can_access_peer(int* can_access, int device, int peer_device) {
  if (can_access == nullptr) return absl::InvalidArgumentError("can_access pointer is null");
  PeerAccessDenials& d = peer_access_denials();
  absl::MutexLock lock(&d.mu);
  *can_access = d.denied.contains({device, peer_device}) ? 0 : 1;
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::enable_peer_access(int device, int peer_device) {
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::cu_init(unsigned int flags) { return absl::OkStatus(); }

absl::Status FakeCudaBackend::cu_device_get(CUdevice* device, int ordinal) {
  if (device == nullptr) return absl::InvalidArgumentError("device pointer is null");
  return absl::UnimplementedError("cuDeviceGet not supported in FakeCuda");
}

absl::Status FakeCudaBackend::cu_device_get_attribute(int* value, CUdevice_attribute attribute,
                                                      CUdevice device) {
  if (value == nullptr) return absl::InvalidArgumentError("value pointer is null");
  return absl::UnimplementedError("cuDeviceGetAttribute not supported in FakeCuda");
}

// Virtual memory: a reservation is an inaccessible anonymous mapping; physical memory is a
// shared-memory object mapped over part of it. Reservations and mappings belong to the caller
// and are not tracked; only the physical allocations are.

absl::Status FakeCudaBackend::cu_mem_get_allocation_granularity(
    size_t* granularity, const CUmemAllocationProp* prop, CUmemAllocationGranularity_flags option) {
  if (granularity == nullptr) return absl::InvalidArgumentError("granularity pointer is null");
  *granularity = kVmmGranularity;
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::cu_mem_address_reserve(CUdeviceptr* ptr, size_t size,
                                                     size_t alignment, CUdeviceptr addr,
                                                     unsigned long long flags) {
  if (ptr == nullptr) return absl::InvalidArgumentError("ptr is null");
  if (size == 0) return absl::InvalidArgumentError("size must be > 0");
  // PROT_NONE makes any access fault until cu_mem_map places memory there, and MAP_NORESERVE keeps
  // a large reservation from claiming swap space.
  int map_flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  // With an address given, the reservation lands exactly there or fails, and it replaces whatever
  // was mapped in that range. The caller must therefore own the range.
  if (addr != 0) map_flags |= MAP_FIXED;
  void* p = mmap(reinterpret_cast<void*>(addr), size, PROT_NONE, map_flags, -1, 0);
  if (p == MAP_FAILED) return errno_status(errno, "mmap failed in fake cu_mem_address_reserve");
  *ptr = reinterpret_cast<CUdeviceptr>(p);
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::cu_mem_create(CUmemGenericAllocationHandle* handle, size_t size,
                                            const CUmemAllocationProp* prop,
                                            unsigned long long flags) {
  if (handle == nullptr) return absl::InvalidArgumentError("handle is null");
  if (size == 0) return absl::InvalidArgumentError("size must be > 0");
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  std::string name = fake_backend::make_fake_shm_name(s);
  absl::StatusOr<int> created =
      create_shm_object(name, size, "shm_open failed in fake cu_mem_create",
                        "ftruncate failed in fake cu_mem_create");
  if (!created.ok()) return created.status();
  // Handles come from a counter that only moves forward, so a released handle is not issued again
  // and later lookups of it fail. The descriptor stays open in the entry because cu_mem_map needs
  // it each time.
  const uint64_t h = s.next_vmm_handle++;
  FakeVmmAllocation& a = s.vmm_allocations[h];
  a.shm_name = std::move(name);
  a.fd = *created;
  a.size = size;
  *handle = h;
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::cu_mem_map(CUdeviceptr ptr, size_t size, size_t offset,
                                         CUmemGenericAllocationHandle handle,
                                         unsigned long long flags) {
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.vmm_allocations.find(handle);
  if (it == s.vmm_allocations.end()) {
    return absl::InvalidArgumentError("unknown VMM allocation handle");
  }
  if (offset != 0) return absl::InvalidArgumentError("fake cu_mem_map only supports offset=0");
  if (size == 0 || size > it->second.size) {
    return absl::InvalidArgumentError("invalid mapping size");
  }
  if (ptr == 0) return absl::InvalidArgumentError("ptr is null");
  // MAP_FIXED swaps the reserved pages for the shared object at exactly ptr, which is why the
  // returned address only needs checking for failure. Mapping one handle at two addresses gives
  // two views of the same bytes.
  void* p = mmap(reinterpret_cast<void*>(ptr), size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                 it->second.fd, 0);
  if (p == MAP_FAILED) return errno_status(errno, "mmap failed in fake cu_mem_map");
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::cu_mem_set_access(CUdeviceptr ptr, size_t size,
                                                const CUmemAccessDesc* desc, size_t count) {
  // Nothing is left to do, as cu_mem_map already maps the pages readable and writable.
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::cu_mem_unmap(CUdeviceptr ptr, size_t size) {
  if (ptr == 0 || size == 0) return absl::InvalidArgumentError("ptr/size invalid");
  // Laying an inaccessible mapping over the range, rather than calling munmap, keeps the addresses
  // reserved. A real hole could be taken by an unrelated mmap before the caller maps there again.
  void* p = mmap(reinterpret_cast<void*>(ptr), size, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) return errno_status(errno, "mmap(PROT_NONE) failed in fake cu_mem_unmap");
  return absl::OkStatus();
}

// Drops the handle, its descriptor and the object's name; an unknown handle succeeds. Mappings
// already made from it stay usable, because the system keeps the memory until the last one goes,
// so releasing before unmapping is allowed.
absl::Status FakeCudaBackend::cu_mem_release(CUmemGenericAllocationHandle handle) {
  FakeCudaState& s = state();
  absl::MutexLock lock(&s.mutex);
  auto it = s.vmm_allocations.find(handle);
  if (it == s.vmm_allocations.end()) return absl::OkStatus();
  FakeVmmAllocation a = std::move(it->second);
  s.vmm_allocations.erase(it);
  absl::Status result;
  if (a.fd >= 0 && close(a.fd) != 0) {
    result = errno_status(errno, "close failed in fake cu_mem_release");
  }
  if (shm_unlink(a.shm_name.c_str()) != 0 && result.ok()) {
    result = errno_status(errno, "shm_unlink failed in fake cu_mem_release");
  }
  return result;
}

// Gives the addresses back to the system, along with anything still mapped within the range.
absl::Status FakeCudaBackend::cu_mem_address_free(CUdeviceptr ptr, size_t size) {
  if (ptr == 0 || size == 0) return absl::InvalidArgumentError("ptr/size invalid");
  if (munmap(reinterpret_cast<void*>(ptr), size) != 0) {
    return errno_status(errno, "munmap failed in fake cu_mem_address_free");
  }
  return absl::OkStatus();
}

absl::Status FakeCudaBackend::cu_mem_get_handle_for_address_range(void* handle, CUdeviceptr dptr,
                                                                  size_t size,
                                                                  CUmemRangeHandleType handle_type,
                                                                  unsigned long long flags) {
  return absl::UnimplementedError("cuMemGetHandleForAddressRange not supported in FakeCuda");
}

}  // namespace marrowgate::cuda
