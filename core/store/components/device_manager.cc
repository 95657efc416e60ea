/*
 * Builds a table of GPUs at start-up, one entry per ordinal, and answers lookups, free-memory
 * reads and metric callbacks from it. initialize walks the ordinals upwards from 0 and fills the
 * entries, so it must run before lookups can find anything. GPU access goes through the injected
 * GpuCalls, and the stream calls, which take no ordinal, rely on the set_device made just before
 * them. The destructor detaches the metric callback first and then releases the streams.
 */
#include "core/store/components/device_manager.h"

#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/status_macros.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "glog/logging.h"

namespace marrowgate::store::components {
namespace {

// Bytes are printed in storage order, two digits each, so 47 50 55 2d 01 followed by zeros becomes
// 4750552d-0100-0000-0000-000000000000. find_device_by_uuid compares against exactly this text.
std::string format_uuid(const cuda::cudaUUID_t& uuid) {
  const auto* b = reinterpret_cast<const unsigned char*>(uuid.bytes);
  return absl::StrFormat("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                         b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                         b[12], b[13], b[14], b[15]);
}

absl::Status device_not_found(int32_t ordinal) {
  return absl::NotFoundError(absl::StrCat("GPU device ", ordinal, " not found"));
}

}  // namespace

DeviceManager::GpuCalls DeviceManager::GpuCalls::process_backend() {
  GpuCalls calls;
  calls.get_device_count = [](int* count) { return cuda::get_device_count(count); };
  calls.set_device = [](int ordinal) { return cuda::set_device(ordinal); };
  calls.get_device_properties = [](int ordinal, cuda::cudaDeviceProp* prop) {
    return cuda::get_device_properties(ordinal, prop);
  };
  calls.stream_create = [](cuda::cudaStream_t* stream) { return cuda::stream_create(stream); };
  calls.stream_destroy = [](cuda::cudaStream_t stream) { return cuda::stream_destroy(stream); };
  calls.mem_get_info = [](size_t* free_bytes, size_t* total_bytes, int ordinal) {
    return cuda::mem_get_info(free_bytes, total_bytes, ordinal);
  };
  return calls;
}

DeviceManager::DeviceManager() : DeviceManager(GpuCalls::process_backend()) {}

// Each entry of calls must hold a function, since invoking an empty std::function throws
// std::bad_function_call. gpu_ is const, so the destructor goes through the same calls as
// initialize.
DeviceManager::DeviceManager(GpuCalls calls) : gpu_(std::move(calls)) {}

DeviceManager::~DeviceManager() {
  // The callback holds a raw pointer to this object, so it is removed while the table still
  // exists. A non-null gauge implies the callback was added, because initialize adds it on every
  // return after creating the gauge.
  if (memory_gauge_ != nullptr) memory_gauge_->remove_callback(&observe_, this);
  for (auto& [ordinal, info] : devices_) {
    // An entry is inserted before its stream is created, so a failed stream_create can leave one
    // with no stream to destroy.
    if (info.stream == nullptr) continue;
    if (absl::Status s = gpu_.set_device(ordinal); !s.ok()) {
      LOG(ERROR) << "Failed to set device " << ordinal << " during cleanup: " << s;
      continue;
    }
    if (absl::Status s = gpu_.stream_destroy(info.stream); !s.ok()) {
      LOG(ERROR) << "Failed to destroy stream for device " << ordinal << ": " << s;
    }
    info.stream = nullptr;
  }
}

absl::Status DeviceManager::initialize() {
  int count = 0;
  MG_RETURN_IF_ERROR(gpu_.get_device_count(&count));
  if (count <= 0) return absl::FailedPreconditionError("No GPUs found");
  device_count_ = count;
  LOG(INFO) << "Initializing DeviceManager with " << count << " GPUs";

  meter_ = common::otel::get_meter_provider()->get_meter(common::otel::kInstrumentationName,
                                                         common::otel::kInstrumentationVersion, "");
  if (meter_ != nullptr) {
    memory_gauge_ = meter_->create_double_observable_gauge("mw_memory_pool_bytes", "", "");
  }
  // The callback reads the table without a lock, so it is attached only once the table stops
  // changing: when the loop below ends, on success or at its first failure.
  absl::Cleanup attach_callback = [this] {
    if (memory_gauge_ != nullptr) memory_gauge_->add_callback(&observe_, this);
  };

  replica::GpuUuidRegistry& registry = replica::GpuUuidRegistry::instance();
  for (int32_t ordinal = 0; ordinal < count; ++ordinal) {
    MG_RETURN_IF_ERROR(gpu_.set_device(ordinal));
    cuda::cudaDeviceProp prop{};
    MG_RETURN_IF_ERROR(gpu_.get_device_properties(ordinal, &prop));
    // Forces a terminator so that logging the name cannot run past the array.
    prop.name[sizeof(prop.name) - 1] = '\0';
    // Inserting later ordinals does not move this entry, because the map is node-based; pointers
    // from get_device_info rely on that too.
    DeviceInfo& info = devices_[ordinal];
    info.uuid = format_uuid(prop.uuid);
    registry.register_device(ordinal, info.uuid);
    LOG(INFO) << "GPU " << ordinal << ": " << prop.name << ", UUID: " << info.uuid;
    MG_RETURN_IF_ERROR(gpu_.stream_create(&info.stream));
    size_t free_bytes = 0;
    size_t total_bytes = 0;
    MG_RETURN_IF_ERROR(gpu_.mem_get_info(&free_bytes, &total_bytes, ordinal));
    info.total_memory_bytes = total_bytes;
    // Relaxed order is enough because the figure stands alone: no other data is published through
    // it.
    info.free_memory_bytes.store(free_bytes, std::memory_order_relaxed);
  }
  return absl::OkStatus();
}

absl::StatusOr<const DeviceManager::DeviceInfo*> DeviceManager::get_device_info(
    int32_t ordinal) const {
  auto it = devices_.find(ordinal);
  if (it == devices_.end()) return device_not_found(ordinal);
  return &it->second;
}

// Scans the whole table, which costs one string comparison per GPU in no particular order.
absl::StatusOr<int32_t> DeviceManager::find_device_by_uuid(const std::string& uuid) const {
  for (const auto& [ordinal, info] : devices_) {
    if (info.uuid == uuid) return ordinal;
  }
  return absl::NotFoundError(absl::StrCat("No GPU found with UUID: ", uuid));
}

// The lookup comes first, so an unknown ordinal leaves the current device unchanged. The cache is
// written only after both GPU calls succeed, and the total read here is dropped.
absl::StatusOr<uint64_t> DeviceManager::query_free_memory(int32_t ordinal) {
  auto it = devices_.find(ordinal);
  if (it == devices_.end()) return device_not_found(ordinal);
  MG_RETURN_IF_ERROR(gpu_.set_device(ordinal));
  size_t free_bytes = 0;
  size_t total_bytes = 0;
  MG_RETURN_IF_ERROR(gpu_.mem_get_info(&free_bytes, &total_bytes, ordinal));
  it->second.free_memory_bytes.store(free_bytes, std::memory_order_relaxed);
  return static_cast<uint64_t>(free_bytes);
}

// Static so that it can be registered as a plain function, with the manager passed back through
// state. It makes no GPU call: the free figure is as old as the last initialize or
// query_free_memory. Doubles hold byte counts exactly up to 2^53.
void DeviceManager::observe_(common::otel::IObserverResult& result, void* state) {
  if (state == nullptr) return;
  const auto* manager = static_cast<const DeviceManager*>(state);
  for (const auto& [ordinal, info] : manager->devices_) {
    const std::string device_id = absl::StrCat(ordinal);
    result.observe(static_cast<double>(info.total_memory_bytes),
                   {{"location", std::string("gpu")},
                    {"device_id", device_id},
                    {"memory_type", std::string("total")}});
    result.observe(static_cast<double>(info.free_memory_bytes.load(std::memory_order_relaxed)),
                   {{"location", std::string("gpu")},
                    {"device_id", device_id},
                    {"memory_type", std::string("free")}});
  }
}

}  // namespace marrowgate::store::components
