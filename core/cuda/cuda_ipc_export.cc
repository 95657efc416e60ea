/*
 * Converts IPC handles to and from hex text and remembers which pointers this process exported
 * under which text. The registry keeps a map from text to record and a set of pointer keys, both
 * changed together under one mutex. Exports add to both, freeing an allocation removes from both,
 * and with_record_of() runs its callback while the lock still holds off a concurrent forget(). A
 * separate check on device numbers decides whether a recorded pointer may be reused.
 */
#include "core/cuda/cuda_ipc_export.h"

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/hex.h"

namespace marrowgate::cuda {
namespace {

// Returns -1 for a non-digit, which no valid digit can produce, so callers test for a negative
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Records and the pointer set both store this integer form, which is what lets forget() match one
// against the other.
uint64_t pointer_key(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace

std::string encode_ipc_handle_hex(const cudaIpcMemHandle_t& handle) {
  return common::to_lower_hex(handle.reserved, kIpcHandleSize);
}

absl::Status decode_ipc_handle_hex(std::string_view text, cudaIpcMemHandle_t* handle) {
  if (text.size() != 2 * kIpcHandleSize) {
    return absl::InvalidArgumentError("Invalid IPC handle size");
  }
  // Decoding goes into a local, so the caller's handle stays untouched when a later character is
  // bad.
  cudaIpcMemHandle_t decoded;
  for (size_t i = 0; i < kIpcHandleSize; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The index counts handle bytes, not characters: a bad character at text offset 7 is
      // reported as byte 3.
      return absl::InvalidArgumentError(
          absl::StrCat("Invalid IPC handle text: non-hexadecimal character at byte ", i));
    }
    // The first digit is the high half: "4f" gives 4 and 15, so (4 << 4) | 15 = 79.
    decoded.reserved[i] = static_cast<char>((high << 4) | low);
  }
  *handle = decoded;
  return absl::OkStatus();
}

void IpcExportRegistry::record(const std::string& text, const void* pointer, int device,
                               pid_t process_id) {
  absl::MutexLock lock(&mu_);
  records_[text] = IpcExportRecord{pointer_key(pointer), device, process_id};
  pointers_.insert(pointer_key(pointer));
}

void IpcExportRegistry::record(const std::string& text, const void* pointer,
                               absl::FunctionRef<int()> current_device, pid_t process_id) {
  absl::MutexLock lock(&mu_);
  // current_device() runs with the mutex held, and absl::Mutex is not reentrant, so a callback
  // that calls back into this registry would deadlock.
  records_[text] = IpcExportRecord{pointer_key(pointer), current_device(), process_id};
  pointers_.insert(pointer_key(pointer));
}

std::optional<absl::Status> IpcExportRegistry::with_record_of(
    const std::string& text, pid_t process_id,
    absl::FunctionRef<absl::Status(const IpcExportRecord&)> fallback) const {
  absl::MutexLock lock(&mu_);
  auto it = records_.find(text);
  // An unknown text and a record made by another process id give the same nullopt, which callers
  // can tell apart from any status the callback returns.
  if (it == records_.end() || it->second.process_id != process_id) return std::nullopt;
  return fallback(it->second);
}

bool IpcExportRegistry::locked_for_testing() const {
  // TryLock does not wait, so failing to get the mutex is itself the answer; on success it must be
  // released again at once.
  if (!mu_.TryLock()) return true;
  mu_.Unlock();
  return false;
}

std::optional<IpcExportRecord> IpcExportRegistry::find(const std::string& text) const {
  absl::MutexLock lock(&mu_);
  auto it = records_.find(text);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

bool IpcExportRegistry::is_exported(const void* pointer) const {
  absl::MutexLock lock(&mu_);
  return pointers_.contains(pointer_key(pointer));
}

void IpcExportRegistry::forget(const void* pointer) {
  absl::MutexLock lock(&mu_);
  // A pointer that was never exported stops here, which spares ordinary frees the scan below.
  if (pointers_.erase(pointer_key(pointer)) == 0 || records_.empty()) return;
  // The map is keyed by text, so finding records by pointer means visiting all of them; several
  // texts may name the same pointer.
  absl::erase_if(records_, [p = pointer_key(pointer)](const auto& entry) {
    return entry.second.device_pointer == p;
  });
}

IpcExportRegistry& ipc_export_registry() {
  // Allocated once and never destroyed, so calls made during process exit still find a live
  // registry.
  static IpcExportRegistry* const registry = new IpcExportRegistry();
  return *registry;
}

absl::Status check_ipc_fallback(int current_device, bool attributes_ok, int attributes_device,
                                int recorded_device) {
  if (!attributes_ok) {
    // A negative number means the device is unknown, and an unknown side cannot cause a mismatch:
    // current 0 with recorded 1 is refused, current -1 with recorded 1 is accepted.
    if (current_device >= 0 && recorded_device >= 0 && current_device != recorded_device) {
      return absl::FailedPreconditionError("IPC fallback rejected: recorded device mismatch");
    }
    return absl::OkStatus();
  }
  // With a successful pointer query, the device it reported is compared instead of the recorded
  // one.
  if (current_device >= 0 && current_device != attributes_device) {
    return absl::FailedPreconditionError(
        "IPC fallback rejected: device mismatch with current device");
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::cuda
