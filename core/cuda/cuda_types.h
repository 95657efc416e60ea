#pragma once

// The CUDA runtime and driver types that the GPU backend interface uses, declared without the
// CUDA headers so that every target builds on hosts without the toolkit.
//
// Stream and event handles name the same opaque struct tags as the CUDA headers, so in a
// translation unit that also includes them `cuda::cudaStream_t` and `::cudaStream_t` are one
// type. The records (IPC handle, pointer attributes, device properties) are our own: the real
// backend converts between them and the runtime's records, the simulated backend fills them
// directly.

#include <cstddef>
#include <cstdint>

struct CUstream_st;
struct CUevent_st;
struct CUmemAllocationProp_st;
struct CUmemAccessDesc_st;

namespace marrowgate::cuda {

using cudaStream_t = ::CUstream_st*;
using cudaEvent_t = ::CUevent_st*;

// Host function run in stream order (`launch_host_func`).
using cudaHostFn_t = void (*)(void* user_data);
// Stream callback (`stream_add_callback`); status is the runtime's error code, 0 on success.
using cudaStreamCallback_t = void (*)(cudaStream_t stream, int status, void* user_data);

enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

enum cudaMemoryType : int {
  cudaMemoryTypeUnregistered = 0,
  cudaMemoryTypeHost = 1,
  cudaMemoryTypeDevice = 2,
  cudaMemoryTypeManaged = 3,
};

inline constexpr unsigned int cudaStreamNonBlocking = 1;
inline constexpr unsigned int cudaIpcMemLazyEnablePeerAccess = 1;
inline constexpr size_t kIpcHandleSize = 64;

// The runtime's 64-byte IPC memory handle; all zero means "no handle".
struct cudaIpcMemHandle_t {
  char reserved[kIpcHandleSize];
};

struct cudaPointerAttributes {
  cudaMemoryType type;
  int device;
  void* devicePointer;
  void* hostPointer;
};

struct cudaUUID_t {
  char bytes[16];
};

// The device properties the daemon reads; `get_device_properties` fills one of these through its
// untyped pointer argument.
struct cudaDeviceProp {
  char name[256];
  cudaUUID_t uuid;
  size_t totalGlobalMem;
  int major;
  int minor;
  int multiProcessorCount;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
};

// Driver interface types.
using CUdevice = int;
using CUdeviceptr = unsigned long long;
using CUmemGenericAllocationHandle = unsigned long long;
using CUdevice_attribute = int;
using CUmemAllocationGranularity_flags = int;
using CUmemRangeHandleType = int;
using CUmemAllocationProp = ::CUmemAllocationProp_st;
using CUmemAccessDesc = ::CUmemAccessDesc_st;

}  // namespace marrowgate::cuda
