/*
 * Fills a table of driver function pointers by asking a lookup for each name, then initialises the
 * driver through that same table. The process-wide table and its load status are created under a
 * once flag; ensure_loaded() hands out the status and driver_api_table() the table. The lookup is
 * passed in, so load_driver_api() can run on a caller's own table with any source of entry points.
 * Driver result codes become statuses in status_from_cu_result(), which reads its error texts from
 * the table it is given.
 */
#include "core/cuda/cuda_driver_api.h"

#include <string>
#include <string_view>

#include "absl/base/call_once.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "core/common/string_view.h"
#include "glog/logging.h"

#if MG_HAVE_CUDA_RUNTIME
#include <cuda_runtime_api.h>
#endif

namespace marrowgate::cuda {
namespace {

// Fn is deduced from the slot, so the cast takes exactly the field's declared signature and no
// type has to be repeated per entry.
template <typename Fn>
void assign(Fn& slot, void* entry) {
  slot = reinterpret_cast<Fn>(entry);
}

// Both pointers below are written only inside this once call; callers that arrive meanwhile wait
// for it, so they can read them without a lock afterwards. Neither object is deleted, which keeps
// the table usable during process exit.
absl::once_flag g_load_once;
DriverApi* g_table = nullptr;
absl::Status* g_load_status = nullptr;

absl::Status runtime_lookup(const char* name, void** entry) {
#if MG_HAVE_CUDA_RUNTIME
  cudaDriverEntryPointQueryResult query = cudaDriverEntryPointSymbolNotFound;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const cudaError_t err = cudaGetDriverEntryPoint(name, entry, cudaEnableDefault, &query);
#pragma GCC diagnostic pop
  if (err != cudaSuccess) {
    const char* text = cudaGetErrorString(err);
    return absl::UnavailableError(
        absl::StrCat("cudaGetDriverEntryPoint(", name, ") failed: ", text == nullptr ? "" : text));
  }
  // A name the driver lacks is reported as OK with a null entry, which leaves load_driver_api() to
  // word the missing-entry error; a non-OK status means the query itself failed.
  if (query != cudaDriverEntryPointSuccess) *entry = nullptr;
  return absl::OkStatus();
#else
  return absl::UnavailableError(
      absl::StrCat("cudaGetDriverEntryPoint(", name,
                   ") failed: this build has no CUDA runtime (no CUDA toolkit at build time)"));
#endif
}

void load_once() {
  g_table = new DriverApi();
  g_load_status = new absl::Status(load_driver_api(*g_table, runtime_lookup));
}

}  // namespace

absl::Status load_driver_api(DriverApi& table, DriverEntryLookup lookup) {
  struct Entry {
    const char* name;
    void (*store)(DriverApi&, void*);
  };
// One token gives both the name looked up and the field stored into, so the two cannot drift
// apart. The lambda captures nothing, which lets it convert to the plain function pointer in
// Entry.
#define MG_DRIVER_ENTRY(fn)                              \
  Entry {                                                \
#fn, [](DriverApi & t, void* e) { assign(t.fn, e); } \
  }
  const Entry entries[] = {
      MG_DRIVER_ENTRY(cuInit),
      MG_DRIVER_ENTRY(cuDeviceGet),
      MG_DRIVER_ENTRY(cuDeviceGetAttribute),
      MG_DRIVER_ENTRY(cuMemGetAddressRange),
      MG_DRIVER_ENTRY(cuMemGetAllocationGranularity),
      MG_DRIVER_ENTRY(cuMemAddressReserve),
      MG_DRIVER_ENTRY(cuMemCreate),
      MG_DRIVER_ENTRY(cuMemMap),
      MG_DRIVER_ENTRY(cuMemSetAccess),
      MG_DRIVER_ENTRY(cuMemUnmap),
      MG_DRIVER_ENTRY(cuMemRelease),
      MG_DRIVER_ENTRY(cuMemAddressFree),
      MG_DRIVER_ENTRY(cuMemGetHandleForAddressRange),
      MG_DRIVER_ENTRY(cuModuleLoadData),
      MG_DRIVER_ENTRY(cuModuleGetFunction),
      MG_DRIVER_ENTRY(cuLaunchKernel),
      MG_DRIVER_ENTRY(cuModuleUnload),
      MG_DRIVER_ENTRY(cuCtxGetCurrent),
      MG_DRIVER_ENTRY(cuGetErrorName),
      MG_DRIVER_ENTRY(cuGetErrorString),
  };
#undef MG_DRIVER_ENTRY
  for (const Entry& e : entries) {
    void* entry = nullptr;
    absl::Status looked_up = lookup(e.name, &entry);
    // Returning here or below leaves the table partly filled: earlier entries are set, later ones
    // keep their previous value.
    if (!looked_up.ok()) return looked_up;
    if (entry == nullptr) {
      return absl::UnavailableError(absl::StrCat("missing CUDA driver entrypoint: ", e.name));
    }
    e.store(table, entry);
  }
  // Runs last because turning a cuInit failure into text needs the error entries, which are the
  // final two in the list.
  return status_from_cu_result(table, table.cuInit(0), "cuInit");
}

absl::Status ensure_loaded() {
  absl::call_once(g_load_once, load_once);
  return *g_load_status;
}

const DriverApi& driver_api_table() {
  absl::Status status = ensure_loaded();
  if (!status.ok()) LOG(FATAL) << "Check failed: ensure_loaded() is OK (" << status << ")";
  return *g_table;
}

absl::Status status_from_cu_result(const DriverApi& table, CUresult result,
                                   std::string_view context) {
  // Success returns before any entry is touched, so even an empty table works here.
  if (result == CUDA_SUCCESS) return absl::OkStatus();
  std::string name = "unknown";
  std::string description = "unknown";
  const char* text = nullptr;
  if (table.cuGetErrorName != nullptr) {
    text = nullptr;
    // An entry that is present but yields no text gives an empty string, while an absent entry
    // leaves "unknown".
    table.cuGetErrorName(result, &text);
    name = text == nullptr ? "" : text;
  }
  if (table.cuGetErrorString != nullptr) {
    text = nullptr;
    table.cuGetErrorString(result, &text);
    description = text == nullptr ? "" : text;
  }
  return absl::InternalError(absl::StrCat(common::av(context), " - ", name, ": ", description));
}

}  // namespace marrowgate::cuda
