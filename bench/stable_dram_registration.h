#pragma once

// A registration backend of its own (a replica registry and a small runtime) for the benches that
// register one stable-DRAM artifact of uint8 bytes, and the registration of `size` such bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/replica/replica.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/metadata/registration_backend.h"

namespace marrowgate::bench {

class StableDramRegistration {
 public:
  explicit StableDramRegistration(const std::string& runtime_name)
      : runtime_(std::make_shared<common::AsyncRuntime>(
            common::AsyncRuntime::Options{2, 2, runtime_name})),
        backend_(resources(registry_, runtime_), &make_replica, {}, nullptr) {}
  ~StableDramRegistration() { registry_.take_all(); }

  store::runtime::metadata::RegistrationBackend& backend() { return backend_; }

  // One tensor "w" of `size` uint8 bytes in stable DRAM, under `key`.
  static store::runtime::metadata::ArtifactRegistration request(std::string key, uint64_t size) {
    store::runtime::metadata::ArtifactRegistration r;
    r.registration_key = std::move(key);
    r.tensor_index_data =
        absl::StrCat("{\"w\":[0,", size, ",[", size, "],[1],\"torch.uint8\",0]}");
    r.total_size_bytes = size;
    r.stable_dram = true;
    return r;
  }

 private:
  static store::runtime::metadata::RegistrationResources resources(
      store::runtime::ReplicaInstanceRegistry& registry,
      std::shared_ptr<common::AsyncRuntime> runtime) {
    store::runtime::metadata::RegistrationResources out;
    out.replica_registry = &registry;
    out.async_runtime = std::move(runtime);
    out.cpu_shared_memory = true;
    return out;
  }
  static absl::StatusOr<std::shared_ptr<store::replica::Replica>> make_replica(
      const store::replica::ReplicaConfig& config) {
    auto made = store::replica::Replica::create(config);
    if (!made.ok()) return made.status();
    return std::shared_ptr<store::replica::Replica>(std::move(*made));
  }

  std::shared_ptr<common::AsyncRuntime> runtime_;
  store::runtime::ReplicaInstanceRegistry registry_;  // before the backend, which points at it
  store::runtime::metadata::RegistrationBackend backend_;
};

}  // namespace marrowgate::bench
