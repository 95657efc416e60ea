/*
 * Picks the process's NCCL entry table: the simulated one under the fake GPU backend, otherwise
 * one filled from a dynamically opened library. The loader runs once, on the first request, and
 * its outcome, table or error, is kept for later callers, so a failed load is not retried.
 * nccl_api() settles the backend selection before it touches the loader.
 */
#include "core/cuda/nccl_api.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/nccl_fake.h"

namespace marrowgate::cuda {

absl::StatusOr<const NcclApi*> nccl_api() {
  // A failed backend selection is this call's error, not the end of the process.
  if (absl::Status selected = get_backend().status(); !selected.ok()) return selected;
  if (is_fake_backend()) return fake_nccl::api();
  return NcclLibrary::instance().api();
}

std::string nccl_error_text(const NcclApi& api, ncclResult_t result) {
  // A null entry or a null text falls back to the number.
  const char* text = api.get_error_string != nullptr ? api.get_error_string(result) : nullptr;
  if (text == nullptr) return absl::StrCat("unknown NCCL result ", result);
  return text;
}

NcclLibrary& NcclLibrary::instance() {
  static NcclLibrary* const library = new NcclLibrary({"libnccl.so.2", "libnccl.so"});
  return *library;
}

NcclLibrary::NcclLibrary(std::vector<std::string> candidates)
    : candidates_(std::move(candidates)) {}

void NcclLibrary::load_() {
  std::string failures;
  for (const std::string& name : candidates_) {
    absl::StatusOr<DynamicLibrary> opened = DynamicLibrary::open(name);
    if (!opened.ok()) {
      if (!failures.empty()) failures += "; ";
      failures += std::string(opened.status().message());
      continue;
    }
    NcclApi table;
    absl::Status resolved;
    // After the first missing symbol the other lookups are skipped, so the status names that one.
    auto bind = [&](const char* symbol, auto& entry) {
      if (!resolved.ok()) return;
      absl::StatusOr<void*> address = opened->symbol(symbol);
      if (!address.ok()) {
        resolved = absl::FailedPreconditionError(
            absl::StrCat("NCCL library ", name, " lacks ", symbol, ": ", address.status().message()));
        return;
      }
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(*address);
    };
    bind("ncclCommInitAll", table.comm_init_all);
    bind("ncclCommDestroy", table.comm_destroy);
    bind("ncclGetErrorString", table.get_error_string);
    bind("ncclGroupStart", table.group_start);
    bind("ncclGroupEnd", table.group_end);
    bind("ncclBroadcast", table.broadcast);
    bind("ncclSend", table.send);
    bind("ncclRecv", table.recv);
    absl::MutexLock lock(&mu_);
    status_ = resolved;
    if (resolved.ok()) {
      // The handle must outlive the table, whose pointers lead into the opened library.
      library_ = *std::move(opened);
      table_ = table;
    }
    // A candidate that opens ends the search even when it lacks a symbol; later names are tried
    // only after a failed open.
    return;
  }
  absl::MutexLock lock(&mu_);
  status_ = absl::UnavailableError(absl::StrCat(
      "Failed to load NCCL library (tried ", absl::StrJoin(candidates_, ", "), "): ", failures));
}

absl::StatusOr<const NcclApi*> NcclLibrary::api() {
  absl::call_once(load_once_, [this] { load_(); });
  absl::MutexLock lock(&mu_);
  if (!status_.ok()) return status_;
  // The pointer is used after the lock is released; this holds because table_ is not written again
  // once load_() has run.
  return &table_;
}

}  // namespace marrowgate::cuda
