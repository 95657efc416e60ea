#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"

namespace marrowgate::store::replica {

// How a range is registered for remote reads.
struct TensorRegistrationOptions {
  bool register_mr = false;        // register memory regions for RDMA
  bool gpu_staging_route = false;  // reads go through the GPU's staging channel
  bool skip_mr_wait = false;       // do not wait for memory-region registration
  bool direct_rdma_enabled = false;
  bool direct_rdma_required = false;
  // Host memory mapped from a file (a memfd), whose range starts at `file_offset` of `file_fd`:
  // peers' TCP reads are sent from the file. The registrar keeps its own descriptor; -1: none.
  int file_fd = -1;
  uint64_t file_offset = 0;
  // What keeps the range's memory mapped (and its pages in place), held by the registration and
  // by every send from the range's memory until its lane lets go: a lane still sending when the
  // range is withdrawn never reads memory that was unmapped or mapped anew. Null: the caller
  // keeps the memory until unregister_tensor returns OK.
  std::shared_ptr<const void> keepalive;
};

// What exporting replica memory needs of the daemon's communicator: registering a local range as
// a source tensor that peers read under a key, and withdrawing it. The daemon's communicator
// outlives every replica, so exports keep a plain reference to it. Thread-safe.
class ITensorRegistrar {
 public:
  virtual ~ITensorRegistrar() = default;
  virtual bool rdma_enabled() const = 0;
  // mem_type 1 GPU memory, 0 host memory.
  virtual absl::Status register_tensor(const std::string& key, uint64_t address, uint64_t bytes,
                                       int32_t mem_type, int32_t device,
                                       const TensorRegistrationOptions& options) = 0;
  // Waits for reads of the key in flight; a key not registered is OK. A registration with a
  // keep-alive is withdrawn even when its reads outlast the wait: they hold the keep-alive.
  virtual absl::Status unregister_tensor(const std::string& key) = 0;
};

}  // namespace marrowgate::store::replica
