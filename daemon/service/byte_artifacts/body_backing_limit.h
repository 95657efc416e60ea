#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"

namespace marrowgate::daemon {

// A body's place under the limit: held by the body's handle core, given back when the last
// holder of the core lets go of it. Null when the limit is off.
using BodyPlace = std::shared_ptr<const void>;

// The bound on the byte-artifact bodies this daemon holds at once: its home bodies and those it
// stages for other homes. Each costs a store replica (host memory and bookkeeping; no descriptor,
// whatever its size), so a client that puts without end must meet a clear refusal, not the
// daemon's memory limit. A staging reserves its body's
// place before it makes anything; bodies already held are never touched.
//
// A reservation past the bound fails ResourceExhausted "byte-artifact body limit reached:
// byte_artifact_routing.max_bodies=<bound>" (an INTERNAL_ERROR item, the text naming the bound).
// The first refusal logs one WARNING line; another is logged only after the bodies held fell to
// nine tenths of the bound, so a flood of refused puts logs once.
//
// Thread-safe (atomics only). Places may outlive the limit.
class BodyBackingLimit {
 public:
  // 0: no bound (places are null).
  explicit BodyBackingLimit(uint64_t max_bodies);

  // `count` places at once, or none.
  absl::StatusOr<std::vector<BodyPlace>> reserve(size_t count) const;
  absl::StatusOr<BodyPlace> reserve_one() const;
  // OK while a place is free, else the refusal a reservation would meet (without reserving:
  // a put refused before any of its bytes is read).
  absl::Status check_room() const;

  uint64_t max_bodies() const;
  uint64_t held() const;
  // Places a reservation could still take; UINT64_MAX without a bound.
  uint64_t available() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace marrowgate::daemon
