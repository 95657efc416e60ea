#pragma once

// What the real backend knows about the IPC handles this process exported. CUDA refuses to open
// a handle in the process that exported it, so the backend recognises such handles by their text
// here and either refuses them clearly or, with the same-process fallback enabled, hands back the
// exporting pointer. The text form is also how handles travel as strings.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "core/cuda/cuda_types.h"

namespace marrowgate::cuda {

// The 64 bytes in order, two lower-case hex digits each: 128 characters.
std::string encode_ipc_handle_hex(const cudaIpcMemHandle_t& handle);
// Inverse of encode_ipc_handle_hex; upper-case digits decode too. Errors: INVALID_ARGUMENT
// "Invalid IPC handle size" unless 128 characters; INVALID_ARGUMENT for a non-hex character.
absl::Status decode_ipc_handle_hex(std::string_view text, cudaIpcMemHandle_t* handle);

struct IpcExportRecord {
  uint64_t device_pointer = 0;
  int32_t device = -1;  // current device of the exporting thread
  int32_t process_id = 0;
};

// Process-wide record of exported handles: text -> record, and the set of exported pointers.
// Thread-safe; one mutex guards both containers. The callbacks below run with that mutex held, so
// that a concurrent forget (the allocation being freed) cannot fall between reading the device or
// the record and handing the recorded pointer back; they must take no other lock of this registry.
class IpcExportRegistry {
 public:
  // Inserts or overwrites the record of text and marks the pointer exported.
  void record(const std::string& text, const void* pointer, int device, pid_t process_id);
  // As record, with the device read by current_device under the registry's mutex.
  void record(const std::string& text, const void* pointer, absl::FunctionRef<int()> current_device,
              pid_t process_id);
  std::optional<IpcExportRecord> find(const std::string& text) const;
  // When text has a record made by process_id, runs fallback on it under the mutex and returns
  // its result; nullopt (and nothing run) otherwise.
  std::optional<absl::Status> with_record_of(
      const std::string& text, pid_t process_id,
      absl::FunctionRef<absl::Status(const IpcExportRecord&)> fallback) const;
  bool is_exported(const void* pointer) const;
  // Drops the pointer and every record naming it (called when the allocation is freed).
  void forget(const void* pointer);

  // Whether some thread holds the mutex right now (tests only).
  bool locked_for_testing() const;

 private:
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, IpcExportRecord> records_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_set<uint64_t> pointers_ ABSL_GUARDED_BY(mu_);
};

IpcExportRegistry& ipc_export_registry();

// Whether a same-process open may be answered with the recorded pointer. current_device is the
// calling thread's device; attributes_ok/attributes_device are the pointer query's outcome.
// Errors: FAILED_PRECONDITION naming the mismatch.
absl::Status check_ipc_fallback(int current_device, bool attributes_ok, int attributes_device,
                                int recorded_device);

}  // namespace marrowgate::cuda
