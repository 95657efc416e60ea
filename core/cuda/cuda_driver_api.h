#pragma once

// CUDA driver functions, reached through the runtime's driver entry-point lookup: the daemon
// links the runtime only. The table is loaded once per process on first use; a failed load stays
// failed. Declared without the CUDA headers, so every target builds without the toolkit (where
// the build has no CUDA runtime the load fails with UNAVAILABLE).

#include <cstddef>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "core/cuda/cuda_types.h"

struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;

namespace marrowgate::cuda {

using CUresult = int;  // 0 is CUDA_SUCCESS
using CUcontext = ::CUctx_st*;
using CUmodule = ::CUmod_st*;
using CUfunction = ::CUfunc_st*;
inline constexpr CUresult CUDA_SUCCESS = 0;

struct DriverApi {
  CUresult (*cuInit)(unsigned int flags) = nullptr;
  CUresult (*cuDeviceGet)(CUdevice* device, int ordinal) = nullptr;
  CUresult (*cuDeviceGetAttribute)(int* value, CUdevice_attribute attribute,
                                   CUdevice device) = nullptr;
  CUresult (*cuMemGetAddressRange)(CUdeviceptr* base, size_t* size, CUdeviceptr ptr) = nullptr;
  CUresult (*cuMemGetAllocationGranularity)(size_t* granularity, const CUmemAllocationProp* prop,
                                            CUmemAllocationGranularity_flags option) = nullptr;
  CUresult (*cuMemAddressReserve)(CUdeviceptr* ptr, size_t size, size_t alignment, CUdeviceptr addr,
                                  unsigned long long flags) = nullptr;
  CUresult (*cuMemCreate)(CUmemGenericAllocationHandle* handle, size_t size,
                          const CUmemAllocationProp* prop, unsigned long long flags) = nullptr;
  CUresult (*cuMemMap)(CUdeviceptr ptr, size_t size, size_t offset,
                       CUmemGenericAllocationHandle handle, unsigned long long flags) = nullptr;
  CUresult (*cuMemSetAccess)(CUdeviceptr ptr, size_t size, const CUmemAccessDesc* desc,
                             size_t count) = nullptr;
  CUresult (*cuMemUnmap)(CUdeviceptr ptr, size_t size) = nullptr;
  CUresult (*cuMemRelease)(CUmemGenericAllocationHandle handle) = nullptr;
  CUresult (*cuMemAddressFree)(CUdeviceptr ptr, size_t size) = nullptr;
  CUresult (*cuMemGetHandleForAddressRange)(void* handle, CUdeviceptr dptr, size_t size,
                                            CUmemRangeHandleType handle_type,
                                            unsigned long long flags) = nullptr;
  CUresult (*cuModuleLoadData)(CUmodule* module, const void* image) = nullptr;
  CUresult (*cuModuleGetFunction)(CUfunction* function, CUmodule module,
                                  const char* name) = nullptr;
  CUresult (*cuLaunchKernel)(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                             unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                             unsigned int block_z, unsigned int shared_mem_bytes,
                             cudaStream_t stream, void** kernel_params, void** extra) = nullptr;
  CUresult (*cuModuleUnload)(CUmodule module) = nullptr;
  CUresult (*cuCtxGetCurrent)(CUcontext* context) = nullptr;
  CUresult (*cuGetErrorName)(CUresult error, const char** text) = nullptr;
  CUresult (*cuGetErrorString)(CUresult error, const char** text) = nullptr;
};

// Runs the one load on first call; returns its status (the same on every call).
absl::Status ensure_loaded();

// The loaded table. Ends the process when the load failed: call ensure_loaded() first.
const DriverApi& driver_api_table();

// OK for CUDA_SUCCESS; otherwise INTERNAL "<context> - <error name>: <error description>", the
// two texts from the table's error entries ("unknown" where an entry is missing).
absl::Status status_from_cu_result(const DriverApi& table, CUresult result,
                                   std::string_view context);

// One entry-point lookup: OK with *entry set (null when the driver lacks the name), or the
// lookup's own failure.
using DriverEntryLookup = absl::FunctionRef<absl::Status(const char* name, void** entry)>;

// The load itself: fills table in order with lookup, stopping at the first failure, then calls
// cuInit(0). ensure_loaded() runs it once with the runtime's lookup.
absl::Status load_driver_api(DriverApi& table, DriverEntryLookup lookup);

}  // namespace marrowgate::cuda
