#pragma once

#include <cstdint>
#include <memory>

#include "absl/time/time.h"

namespace marrowgate::store::replica {

// One sealable memory file of a fixed size whose pages were allocated and written (zeros)
// beforehand through a shared mapping that is handed over with it, and that was never sealed or
// handed to anyone, so that the host region made from it pays for no first touch of its pages,
// neither for the page nor for its entry in the mapping. take() hands the file over; a background thread
// makes the next one (one at a time) once the taker calls refill(), after the load into the file,
// so that writing the next file's pages takes no memory bandwidth from that load (take() on an
// empty reserve starts it too). A file that was taken never comes back, since its descriptor may
// have reached a client. The reserve holds `bytes` of host memory while idle, mapped (it counts in
// the process's resident shared memory).
//
// Thread-safety: any thread. Destruction stops a refill in progress and joins its thread.
class HostMemfdReserve {
 public:
  // Makes the first file before returning (one INFO line with its size and the time it took);
  // a failure is logged and leaves the reserve empty until the next take() starts a refill.
  // Null for 0 bytes.
  static std::shared_ptr<HostMemfdReserve> create(uint64_t bytes);

  HostMemfdReserve(const HostMemfdReserve&) = delete;
  HostMemfdReserve& operator=(const HostMemfdReserve&) = delete;
  ~HostMemfdReserve();

  // A taken file and its mapping, both the taker's (close, munmap): the file `bytes()` long,
  // unsealed, MFD_ALLOW_SEALING and close-on-exec; the mapping of all of it, shared, read-write.
  struct File {
    int fd = -1;
    uint8_t* base = nullptr;
  };

  uint64_t bytes() const;
  // The ready file, or {-1, null} when none is ready; then it starts a refill unless one runs.
  File take();
  // Starts making the next file unless one is ready or being made.
  void refill();
  bool ready() const;
  // Files handed out so far.
  uint64_t taken() const;
  // Whether a file is ready within `timeout`.
  bool wait_ready(absl::Duration timeout) const;

 private:
  struct State;
  explicit HostMemfdReserve(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace marrowgate::store::replica
