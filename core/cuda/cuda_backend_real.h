#pragma once

// The GPU backend on the CUDA runtime (built only where the CUDA toolkit is found). Each
// operation makes its runtime call and turns a failure into INTERNAL naming the call; the cu_*
// operations go through the driver entry points (cuda_driver_api.h). IPC exports are recorded
// so that a handle opened in its own exporting process is recognised (cuda_ipc_export.h).
// Stateless; thread-safe as the CUDA runtime is.

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::cuda {

class RealCudaBackend final : public CudaBackend {
 public:
  ~RealCudaBackend() override = default;

  MG_CUDA_BACKEND_OVERRIDES
};

// The one instance; the selection constructs it on first use.
CudaBackend* real_cuda_backend();

// cudaDriverGetVersion, failures as status_from_cuda_error gives them.
absl::StatusOr<int> real_driver_version();

// OK for 0 (cudaSuccess); otherwise INTERNAL "<context> - <error name>: <error description>"
// from the runtime's texts. Takes a cudaError_t. Neither logs nor clears the last error.
absl::Status status_from_cuda_error(int error, std::string_view context);

}  // namespace marrowgate::cuda
