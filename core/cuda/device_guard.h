#pragma once

#include "absl/status/status.h"

namespace marrowgate::cuda {

// Makes a device current for the calling thread for the guard's scope. The constructor reads the
// current device and switches only when the requested one differs; the owner checks status()
// before doing device work. The destructor switches back when the guard switched, and ends the
// process when that fails (the thread would go on with the wrong device). Not copyable.
class DeviceGuard {
 public:
  explicit DeviceGuard(int device);
  ~DeviceGuard();
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;

  const absl::Status& status() const { return status_; }

 private:
  int original_device_ = -1;
  int device_;
  bool active_ = false;
  absl::Status status_;
};

}  // namespace marrowgate::cuda
