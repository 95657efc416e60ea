#include "core/cuda/device_guard.h"

#include "core/cuda/cuda_backend.h"
#include "glog/logging.h"

namespace marrowgate::cuda {
namespace {

// Where a failed switch back is reported: a fixed place, so that crash reports name it alike in
// every build of this file.
constexpr char kRestoreFailureFile[] = "core/cuda/device_guard";
constexpr int kRestoreFailureLine = 45;

}  // namespace

DeviceGuard::DeviceGuard(int device) : device_(device) {
  status_ = ::marrowgate::cuda::get_device(&original_device_);
  if (!status_.ok()) return;
  active_ = true;
  if (device_ != original_device_) status_ = ::marrowgate::cuda::set_device(device_);
}

DeviceGuard::~DeviceGuard() {
  if (!active_ || device_ == original_device_) return;
  absl::Status restored = ::marrowgate::cuda::set_device(original_device_);
  if (!restored.ok()) {
    google::LogMessageFatal(kRestoreFailureFile, kRestoreFailureLine).stream()
        << "Check failed: ::marrowgate::cuda::set_device(original_device_) is OK (" << restored
        << ")";
  }
}

}  // namespace marrowgate::cuda
