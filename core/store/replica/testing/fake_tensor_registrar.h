#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/store/replica/tensor_registrar.h"

namespace marrowgate::store::replica::testing {

// An in-memory communicator: remembers registered ranges, reads them back as a peer would (host
// ranges only), and fails the Nth registration or every unregistration on request.
class FakeTensorRegistrar final : public ITensorRegistrar {
 public:
  struct Tensor {
    uint64_t address = 0;
    uint64_t bytes = 0;
    int32_t mem_type = 0;
    int32_t device = 0;
    TensorRegistrationOptions options;
  };

  explicit FakeTensorRegistrar(bool rdma = false) : rdma_(rdma) {}

  bool rdma_enabled() const override { return rdma_; }

  absl::Status register_tensor(const std::string& key, uint64_t address, uint64_t bytes,
                               int32_t mem_type, int32_t device,
                               const TensorRegistrationOptions& options) override {
    absl::MutexLock lock(&mu_);
    if (fail_register_at_ == registrations_++) return absl::InternalError("register refused");
    tensors_[key] = Tensor{address, bytes, mem_type, device, options};
    order_.push_back(key);
    return absl::OkStatus();
  }

  absl::Status unregister_tensor(const std::string& key) override {
    absl::MutexLock lock(&mu_);
    if (!unregister_error_.ok()) return unregister_error_;
    tensors_.erase(key);
    return absl::OkStatus();
  }

  // The registration with this number (from 0, counted over the registrar's life) fails.
  void fail_register_at(int64_t n) {
    absl::MutexLock lock(&mu_);
    fail_register_at_ = n;
  }
  void fail_unregister(absl::Status status) {
    absl::MutexLock lock(&mu_);
    unregister_error_ = std::move(status);
  }

  bool has(const std::string& key) const {
    absl::MutexLock lock(&mu_);
    return tensors_.contains(key);
  }
  size_t size() const {
    absl::MutexLock lock(&mu_);
    return tensors_.size();
  }
  Tensor tensor(const std::string& key) const {
    absl::MutexLock lock(&mu_);
    auto it = tensors_.find(key);
    return it == tensors_.end() ? Tensor{} : it->second;
  }
  // The bytes a peer would read from a registered host tensor.
  std::string read_host(const std::string& key) const {
    Tensor t = tensor(key);
    if (t.address == 0) return "";
    return std::string(reinterpret_cast<const char*>(t.address), t.bytes);
  }
  // The bytes a peer would be sent from a registered tensor's file; empty without a file.
  std::string read_file(const std::string& key) const {
    Tensor t = tensor(key);
    if (t.options.file_fd < 0) return "";
    std::string out(t.bytes, '\0');
    const ssize_t n =
        pread(t.options.file_fd, out.data(), out.size(), static_cast<off_t>(t.options.file_offset));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

 private:
  const bool rdma_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Tensor> tensors_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> order_ ABSL_GUARDED_BY(mu_);
  int64_t registrations_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t fail_register_at_ ABSL_GUARDED_BY(mu_) = -1;
  absl::Status unregister_error_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::store::replica::testing
