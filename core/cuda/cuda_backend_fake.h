#pragma once

// The simulated GPU backend: four devices (of 2 GiB unless MARROWGATE_FAKE_CUDA_DEVICE_BYTES says
// otherwise, see device_memory_bytes) whose memory is POSIX shared memory mapped
// into the process, streams that are worker threads running queued host tasks in order, events
// completed by those tasks, and the driver's virtual-memory calls emulated with reserved and
// shared mappings. Device pointers are ordinary host addresses, so host code may read and write
// them and a raw IPC handle exported here opens in any process on the host. Host registrations
// page-lock nothing; they are recorded, so tests can see what is registered and fail a call.
//
// Only test environments select it (see cuda_backend.h). All state is process-wide and lives
// until the process exits; the object has no fields. Thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::cuda {

class FakeCudaBackend final : public CudaBackend {
 public:
  static constexpr int kDeviceCount = 4;
  static constexpr size_t kDefaultDeviceMemoryBytes = size_t{2} << 30;
  static constexpr size_t kVmmGranularity = 65536;

  ~FakeCudaBackend() override = default;

  MG_CUDA_BACKEND_OVERRIDES
};

// True when name has the form of the simulated backend's shared-memory objects: "/mwfake_"
// followed by 24 lower-case hexadecimal digits.
bool is_fake_shm_name(std::string_view name);

namespace fake_backend {

// The memory of each simulated device: the decimal byte count in the environment variable
// MARROWGATE_FAKE_CUDA_DEVICE_BYTES when it holds one above 0, else kDefaultDeviceMemoryBytes.
// It exists for what 2 GiB devices cannot do within a test's means: a daemon test that fills a
// device (4 MiB devices; filling 2 GiB would take gigabytes of files and memory per run) and
// benchmarks of models larger than 2 GiB. Read once; an unusable value is logged and the default
// kept.
size_t device_memory_bytes();

// Whether [ptr, ptr + bytes) lies inside one device allocation of this process, or inside one
// mapping opened from an IPC handle; the allocation's device (for a mapping, the device that was
// current when it was opened) when it does. InvalidArgument naming `what` otherwise
// (bytes 0 only needs the pointer inside an allocation or null).
absl::StatusOr<int> device_range(const void* ptr, size_t bytes, const char* what);

// Test hooks of peer access: whether `device` may access `peer_device` (what
// device_can_access_peer answers; every pair may until a test says otherwise), and every pair
// allowed again.
void set_peer_access(int device, int peer_device, bool allowed);
void allow_all_peer_access();

// Test hook: the next `count` stream callbacks armed (stream_add_callback) report `cuda_status`
// instead of success, as the GPU runtime reports a copy queued before them that failed on the
// device. Process-wide; the count is taken when a callback is armed, not when it runs.
void fail_next_stream_callbacks(int count, int cuda_status);

// Test hooks of call failures: after `after` more calls of `call` succeed, the next `count` answer
// `status` (which must not be OK) instead of doing their work, as the GPU runtime refuses them; a
// count of 0 clears the hook. A refused copy, export, device switch or query, IPC close or stream
// creation changes nothing. A refused free or stream destruction still releases the allocation or
// the stream (the runtime reports errors of earlier work there too) so that tests leak no
// simulated memory or stream threads.
// Process-wide; the count is taken when the call is made.
enum class FakeCall {
  kMalloc,
  kFree,
  kMemcpy,           // the synchronous copy
  kMemcpyAsync,      // memcpy_async
  kMemcpy2DAsync,    // memcpy_2d_async
  kMemcpyPeerAsync,  // memcpy_peer_async
  kIpcExport,        // get_ipc_mem_handle and ipc_get_mem_handle_string
  kIpcClose,         // close_ipc_mem_handle of an open mapping (the mapping stays open)
  kSetDevice,        // set_device to a valid ordinal
  kGetDevice,        // get_device: the calling thread's current device cannot be read
  kStreamCreateWithFlags,
  kStreamCreateWithPriority,
  kStreamSynchronize,
  kStreamDestroy,
  kEventSynchronize,
  kDeviceSynchronize,  // device_synchronize; reported after the wait, as stream_synchronize
  kGetLastError,       // last: sizes the table of hooks. get_last_error: the error an earlier
                       // asynchronous operation left behind
};
void fail_next_calls(FakeCall call, int count, absl::Status status, int after = 0);
// Every call hook cleared (the host-register and stream-callback hooks are their own).
void clear_call_failures();

// Test hooks of host registration. The next `count` host_register calls fail with `status`
// (which must not be OK) and register nothing; a count of 0 clears the hook.
void fail_next_host_registers(int count, absl::Status status);
// The length registered at exactly `base` by host_register and not yet unregistered, if any.
std::optional<size_t> host_registration(const void* base);
// Number of host ranges registered now.
size_t host_registration_count();

// Device memory comes uninitialised from a real device; the fake zero-fills it. With a non-zero
// `byte`, every later malloc fills its allocation with that byte instead, so that a test shows
// code that needs zeros writing them itself. Process-wide; 0 restores the zero fill.
void fill_new_allocations_with(uint8_t byte);

}  // namespace fake_backend

}  // namespace marrowgate::cuda
