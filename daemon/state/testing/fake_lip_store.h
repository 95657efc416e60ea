/*
 * Backs the lease-in-place manager with two independent parts, each under its own mutex. The
 * communicator maps keys to address ranges it doesn't own, and reads them directly when a test
 * asks what a peer would see. The registration side does own memory: begin allocates and fills it,
 * commit only marks the entry, and abort or the destructor frees it. Errors armed for commit and
 * unregister last until replaced, whereas a registration failure hits a single call picked by
 * number.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_ipc.h"
#include "core/cuda/device_guard.h"
#include "daemon/state/lease_in_place/lip_store.h"

namespace marrowgate::daemon::testing {

// An in-memory store engine for the lease-in-place manager: a communicator that remembers the
// ranges registered with it and reads them back as a peer would (simulated GPU memory is host
// memory), and a registration backend that allocates on the simulated GPU. Calls can be made to
// fail on request.
class FakeLipStore final : public ILipStore {
 public:
  // An address of 0 means no such tensor: tensor() returns this default for an unknown key, and
  // read() tests for it.
  struct Tensor {
    uint64_t address = 0;
    uint64_t bytes = 0;
    int32_t device = 0;
    TensorOptions options;
  };

  class FakeCommunicator final : public Communicator {
   public:
    bool rdma_enabled() const override { return false; }
    absl::Status register_tensor(const std::string& key, uint64_t address, uint64_t bytes,
                                 int32_t device, const TensorOptions& options) override {
      absl::MutexLock lock(&mu_);
      // The counter moves on before either check, so refused and zero-size calls use up a number
      // as well. After fail_register_at(2) the calls numbered 0 and 1 go through and the third one
      // fails; the initial -1 matches no call.
      if (fail_register_at_ == registrations_++) return absl::InternalError("register refused");
      if (bytes == 0) return absl::InvalidArgumentError("zero-size tensor");
      // Registering a key again replaces its range.
      tensors_[key] = Tensor{address, bytes, device, options};
      return absl::OkStatus();
    }
    absl::Status unregister_tensor(const std::string& key) override {
      absl::MutexLock lock(&mu_);
      tensors_.erase(key);
      ++unregistrations_;
      return unregister_error_;
    }

    // The registration with this number (from 0, counted over the fake's life) fails.
    void fail_register_at(int64_t n) {
      absl::MutexLock lock(&mu_);
      fail_register_at_ = n;
    }
    // This is also the number the next call will get, so fail_register_at(registrations()) makes
    // the next registration fail.
    int64_t registrations() const {
      absl::MutexLock lock(&mu_);
      return registrations_;
    }
    // Unregistering still withdraws the key but reports `status`.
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
    // The bytes a peer reading the key would get.
    std::string read(const std::string& key) const {
      // tensor() locks and returns a copy, so mu_ must not be held here. The bytes are then read
      // without the lock, and the range must still be allocated at that point, even if the key is
      // withdrawn meanwhile.
      const Tensor t = tensor(key);
      if (t.address == 0) return "";
      return std::string(reinterpret_cast<const char*>(t.address), t.bytes);
    }

   private:
    mutable absl::Mutex mu_;
    absl::flat_hash_map<std::string, Tensor> tensors_ ABSL_GUARDED_BY(mu_);
    int64_t registrations_ ABSL_GUARDED_BY(mu_) = 0;
    int64_t unregistrations_ ABSL_GUARDED_BY(mu_) = 0;
    int64_t fail_register_at_ ABSL_GUARDED_BY(mu_) = -1;
    absl::Status unregister_error_ ABSL_GUARDED_BY(mu_);
  };

  // ptr belongs to the store. The copies given out by committed() share it and must not free it,
  // and it dangles once the registration is aborted or the store is destroyed.
  struct Registration {
    RegistrationRequest request;
    void* ptr = nullptr;
    bool committed = false;
  };

  // The default chunk size is 256 shifted left by 20 bits, which is 268435456 bytes or 256 MiB.
  explicit FakeLipStore(uint64_t chunk_bytes = uint64_t{256} << 20, bool communicator = true)
      : chunk_bytes_(chunk_bytes), with_communicator_(communicator) {}
  // Frees committed and open registrations alike. Aborted ones have left the map, so they aren't
  // freed a second time. No lock is taken, so other threads must be done with the store.
  ~FakeLipStore() override {
    for (auto& [id, reg] : registrations_) (void)cuda::free(reg.ptr);
  }

  // `communicator` (not owned) serves in place of the in-memory one.
  void use_communicator(Communicator* communicator) { external_ = communicator; }
  Communicator* communicator() override {
    // An outside communicator wins even if the store was built without one. With neither, the
    // caller gets null.
    if (external_ != nullptr) return external_;
    return with_communicator_ ? &comm_ : nullptr;
  }
  uint64_t artifact_chunk_bytes() const override { return chunk_bytes_; }

  absl::StatusOr<BegunRegistration> begin_registration(
      const RegistrationRequest& request) override {
    absl::MutexLock lock(&mu_);
    // Makes the requested GPU current for the allocation, fill and handle calls below, which act
    // on the current device.
    cuda::DeviceGuard device(request.device_id);
    if (!device.status().ok()) return device.status();
    void* ptr = nullptr;
    if (absl::Status s = cuda::malloc(&ptr, request.total_size); !s.ok()) return s;
    // Fresh device memory holds whatever was there before.
    if (absl::Status s = cuda::memset(ptr, 0xA5, request.total_size); !s.ok()) return s;
    cuda::cudaIpcMemHandle_t handle;
    if (absl::Status s = cuda::get_ipc_mem_handle(&handle, ptr); !s.ok()) return s;
    // Recorded only after every step has succeeded, so a failed begin leaves no entry to commit or
    // abort. The caller gets the bytes of the IPC handle, while the pointer stays here for the
    // later free.
    registrations_[request.registration_id] = Registration{request, ptr, false};
    return BegunRegistration{request.registration_id, std::string(cuda::ipc_handle_bytes(handle))};
  }
  absl::Status commit_registration(const std::string& registration_id) override {
    absl::MutexLock lock(&mu_);
    // Checked before the lookup, so it also hides an unknown id. The entry stays uncommitted,
    // still counts in open_registrations() and can still be aborted.
    if (!commit_error_.ok()) return commit_error_;
    auto it = registrations_.find(registration_id);
    if (it == registrations_.end()) return absl::NotFoundError("unknown registration");
    it->second.committed = true;
    return absl::OkStatus();
  }
  // The committed flag isn't looked at, so a committed registration is freed and removed in the
  // same way. A second abort of the same id is NotFound.
  absl::Status abort_registration(const std::string& registration_id) override {
    absl::MutexLock lock(&mu_);
    auto it = registrations_.find(registration_id);
    if (it == registrations_.end()) return absl::NotFoundError("unknown registration");
    (void)cuda::free(it->second.ptr);
    registrations_.erase(it);
    return absl::OkStatus();
  }

  void fail_commit(absl::Status status) {
    absl::MutexLock lock(&mu_);
    commit_error_ = std::move(status);
  }
  // Registrations begun and neither committed nor aborted.
  size_t open_registrations() const {
    absl::MutexLock lock(&mu_);
    size_t n = 0;
    for (const auto& [id, reg] : registrations_) n += reg.committed ? 0 : 1;
    return n;
  }
  std::vector<Registration> committed() const {
    absl::MutexLock lock(&mu_);
    std::vector<Registration> out;
    for (const auto& [id, reg] : registrations_) {
      if (reg.committed) out.push_back(reg);
    }
    return out;
  }

  FakeCommunicator& comm() { return comm_; }

 private:
  const uint64_t chunk_bytes_;
  const bool with_communicator_;
  FakeCommunicator comm_;
  Communicator* external_ = nullptr;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Registration> registrations_ ABSL_GUARDED_BY(mu_);
  absl::Status commit_error_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon::testing
