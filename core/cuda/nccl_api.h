#pragma once

// The NCCL calls the daemon makes, as one table of entry points: communicators of several GPUs
// created together in this process (one per device, rank = position in the device list), groups,
// broadcast and point-to-point transfers of bytes. Declared here from what the daemon calls, without
// the library's headers; the library is opened with dlopen on first use, never linked.
//
// With the simulated GPU backend the table is the simulated one (nccl_fake.h): transfers are
// copies between simulated devices, run on the members' simulated streams.

#include <cstddef>
#include <string>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/cuda/cuda_types.h"
#include "core/cuda/nvrtc_library.h"

struct NcclComm_st;

namespace marrowgate::cuda {

using ncclComm_t = ::NcclComm_st*;
using ncclResult_t = int;
using ncclDataType_t = int;

// The result codes the daemon tells apart (the library's values).
inline constexpr ncclResult_t kNcclSuccess = 0;
inline constexpr ncclResult_t kNcclUnhandledCudaError = 1;
inline constexpr ncclResult_t kNcclSystemError = 2;
inline constexpr ncclResult_t kNcclInternalError = 3;
inline constexpr ncclResult_t kNcclInvalidArgument = 4;
inline constexpr ncclResult_t kNcclInvalidUsage = 5;
// Every transfer of the daemon moves bytes.
inline constexpr ncclDataType_t kNcclUint8 = 1;

// One entry per library function, each with the library's calling convention. A table handed
// out by nccl_api() has every entry set.
struct NcclApi {
  // ncclCommInitAll(comms, ndev, devlist): ndev communicators of one clique, comms[i] on
  // devlist[i] with rank i.
  ncclResult_t (*comm_init_all)(ncclComm_t* comms, int ndev, const int* devlist) = nullptr;
  ncclResult_t (*comm_destroy)(ncclComm_t comm) = nullptr;
  const char* (*get_error_string)(ncclResult_t result) = nullptr;
  // Calls between a start and its end (they nest) are issued together at the outermost end.
  ncclResult_t (*group_start)() = nullptr;
  ncclResult_t (*group_end)() = nullptr;
  // Every rank calls it; the root's sendbuff reaches every rank's recvbuff (in place at the root
  // when the two are equal).
  ncclResult_t (*broadcast)(const void* sendbuff, void* recvbuff, size_t count,
                            ncclDataType_t datatype, int root, ncclComm_t comm,
                            cudaStream_t stream) = nullptr;
  ncclResult_t (*send)(const void* sendbuff, size_t count, ncclDataType_t datatype, int peer,
                       ncclComm_t comm, cudaStream_t stream) = nullptr;
  ncclResult_t (*recv)(void* recvbuff, size_t count, ncclDataType_t datatype, int peer,
                       ncclComm_t comm, cudaStream_t stream) = nullptr;
};

// The process's table: the simulated one when the simulated GPU backend is selected, else the
// library's (NcclLibrary::instance()). Errors: the backend selection's; UNAVAILABLE when no NCCL
// library opens on this host; FAILED_PRECONDITION when one opens but lacks an entry.
absl::StatusOr<const NcclApi*> nccl_api();

// The text of `result` from the table's get_error_string ("unknown NCCL result <n>" when it has
// none for it).
std::string nccl_error_text(const NcclApi& api, ncclResult_t result);

// The NCCL library loader. The load runs once: the first candidate that opens is kept open for
// the life of the process and all eight entries are looked up in it at once. Thread-safe; logs
// nothing.
class NcclLibrary {
 public:
  // Tries "libnccl.so.2", then "libnccl.so".
  static NcclLibrary& instance();

  explicit NcclLibrary(std::vector<std::string> candidates);
  NcclLibrary(const NcclLibrary&) = delete;
  NcclLibrary& operator=(const NcclLibrary&) = delete;

  // UNAVAILABLE "Failed to load NCCL library (tried ...): ..." when none opens; FAILED_PRECONDITION
  // naming the library and the missing symbol when one opens without every entry.
  absl::StatusOr<const NcclApi*> api();

 private:
  void load_();

  const std::vector<std::string> candidates_;
  absl::once_flag load_once_;
  absl::Mutex mu_;
  absl::Status status_ ABSL_GUARDED_BY(mu_);
  DynamicLibrary library_ ABSL_GUARDED_BY(mu_);
  NcclApi table_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::cuda
